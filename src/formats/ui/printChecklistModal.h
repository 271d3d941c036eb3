// "OR-Ready Print Checklist": picks a surgeon (or none) and a procedure, builds the one-page checklist
// and saves it as an HTML page that opens in the browser; when that fails, the same checklist is
// printed (Letter, 0.6 in margins) through the print dialog.
#pragma once

#include "formats/orChecklist.h"

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QPrinter;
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

struct ChecklistDeps {
    // Saves and opens the page; false when cancelled, throws on failure (writeChecklistFile).
    std::function<QCoro::Task<bool>(QByteArray, QString)> save;
    // Prints the checklist; false when the user cancelled the print dialog (printChecklist).
    std::function<bool(const ChecklistInput &)> print;
};
ChecklistDeps programChecklistDeps(QWidget *window);

// Letter, 0.6 in margins: the printer set up for the checklist.
void setUpChecklistPrinter(QPrinter &printer);
// Paints the checklist on the printer.
void printChecklistTo(const ChecklistInput &input, QPrinter &printer);
// The print dialog over parent, then the checklist on the chosen printer; false when cancelled.
bool printChecklist(const ChecklistInput &input, QWidget *parent);

// Saves the page; when saving fails (logged "Print checklist export failed:") the checklist is printed.
QCoro::Task<void> saveChecklistHtml(ChecklistInput input, ChecklistDeps deps);

class PrintChecklistModal : public QObject {
    Q_OBJECT
public:
    // Opens over window; the initial choices are taken only when they exist. Deletes itself when closed.
    PrintChecklistModal(QWidget *window, store::Store &store, ChecklistDeps deps, std::optional<QString> procId = {},
                        std::optional<QString> surgeonId = {}, std::function<void()> onClose = {});
    ~PrintChecklistModal() override;

    void close();
    widgets::DialogShell *frame() const;
    widgets::SearchableSelect *surgeonSelect() const;
    widgets::SearchableSelect *procedureSelect() const;
    QPushButton *printButton() const;

signals:
    void closed();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace bc::formats
