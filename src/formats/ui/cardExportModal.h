// "Export Preferences": picks a surgeon (or none: shared content only), a procedure and the sections,
// and saves the card as a Word document. The card is read and the document built off the GUI thread;
// while it runs the button reads "Exporting…", and "✓ Exported!" for 3 seconds after a save.
#pragma once

#include "db/records.h"

#include <QObject>
#include <QSet>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QCheckBox;
class QPushButton;
class QWidget;

namespace bc::store {
class Store;
}

namespace bc::widgets {
class DialogShell;
class SearchableSelect;
} // namespace bc::widgets

namespace bc::formats {

struct CardExportDeps {
    // Builds the document (exportCardDocument in the program).
    std::function<QCoro::Task<QByteArray>(db::Procedure, std::optional<db::Surgeon>, QSet<QString>)> build;
    // Saves it; false when the user cancelled (saveWordDocument in the program).
    std::function<QCoro::Task<bool>(QByteArray, QString)> save;
};
CardExportDeps programCardExportDeps();

class CardExportModal : public QObject {
    Q_OBJECT
public:
    // Opens over window with the card preselected where given; deletes itself when closed.
    CardExportModal(QWidget *window, store::Store &store, CardExportDeps deps, std::optional<QString> procId = {},
                    std::optional<QString> surgeonId = {}, std::function<void()> onClose = {});
    ~CardExportModal() override;

    void close();
    widgets::DialogShell *frame() const;
    widgets::SearchableSelect *surgeonSelect() const;
    widgets::SearchableSelect *procedureSelect() const;
    QPushButton *exportButton() const;
    QCheckBox *sectionBox(const QString &key) const;
    QSet<QString> sections() const;
    QString procedureLabel() const;

signals:
    void closed();
    // The export ended: saved, cancelled at the save dialog, or failed.
    void finished(bool saved);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace bc::formats
