// "Borrow from Template": copies chosen sections of another surgeon's card (or another procedure of
// the same surgeon) into the open card. Steps: choose the source, choose the sections, settle what
// both cards fill (review), and the report. The copy itself is the catalogue's borrow pass; while it
// runs the dialog shows "Applying preferences…" and cannot be closed.
#pragma once

#include "catalogue/borrowVault.h"

#include <QObject>
#include <functional>
#include <memory>

class QWidget;

namespace bc::store {
class Store;
}

namespace bc::media {
class SettingsMediaActions;
}

namespace bc::shell {
class ScreenRegistry;
}

namespace bc::widgets {
class DialogShell;
class SearchableSelect;
} // namespace bc::widgets

namespace bc::catalogue {

struct BorrowDeps {
    store::Store &store;
    BorrowPorts ports;
    // Reads a source card off the GUI thread (readBorrowSource in the program).
    std::function<void(QObject *receiver, QString procId, QString surgeonId, std::function<void(BorrowSourceRead)> done)>
        readSource;
};

class BorrowTemplate : public QObject {
    Q_OBJECT
public:
    // Opens over window; deletes itself when closed.
    BorrowTemplate(QWidget *window, BorrowDeps deps);
    ~BorrowTemplate() override;

    // Closes unless a copy is running.
    void close();
    // "select", "sections", "review", "copying" or "done".
    QString step() const;
    widgets::DialogShell *frame() const;
    widgets::SearchableSelect *surgeonSelect() const;
    widgets::SearchableSelect *procedureSelect() const;

signals:
    void closed();
    void stepChanged(const QString &step);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// Registers the dialog behind the top bar's "Borrow Template…".
void registerBorrowTemplate(shell::ScreenRegistry &screens, media::SettingsMediaActions &media);

} // namespace bc::catalogue
