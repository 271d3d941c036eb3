// At the root, once the shell is shown and settled: when a researched-catalogue load was left
// unfinished for the signed-in account (its pending mark is on the device), offers the cards it did
// not load. At most once per account while the program runs; never in the demo.
#pragma once

#include "demo/ui/researchedLoadDialog.h"

#include <QObject>
#include <QPointer>
#include <QSet>

namespace bc::demo {

// Every member named in missingRequired is required: building the prompt without one stops the program.
struct CatalogResumePorts {
    std::function<store::OptText()> accountId; // the signed-in account (none: signed out)
    std::function<bool()> personalScope;        // whether the personal vault is open
    PendingMarkStorage marks;
    std::function<QCoro::Task<QList<ResearchedCard>>()> listCards;
    ResearchedDialogPorts dialog;
    std::function<QWidget *()> window; // where the dialog opens

    // The names of the required members left empty (the dialog's pending marks and its refresh may be).
    QStringList missingRequired() const;
};

class CatalogResumePrompt : public QObject {
    Q_OBJECT
public:
    explicit CatalogResumePrompt(CatalogResumePorts ports, QObject *parent = nullptr);
    // The shell is shown and no start-up prompt is open or pending (true), or not any more (false).
    void setReady(bool ready);
    ResearchedCatalogLoadDialog *dialog() const { return dialog_; }

private:
    QCoro::Task<void> offer(QString account);

    CatalogResumePorts ports_;
    QSet<QString> handled_;
    bool running_ = false;
    QPointer<ResearchedCatalogLoadDialog> dialog_;
};

} // namespace bc::demo
