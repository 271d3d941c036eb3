// Pieces the card export and checklist dialogs share: the frame with its close button and backdrop,
// the surgeon and procedure selects, and the labels and buttons in the widget kit's looks.
#pragma once

#include "db/records.h"
#include "store/state.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

class QLabel;
class QPushButton;
class QWidget;

namespace bc::widgets {
class DialogShell;
struct SelectOption;
} // namespace bc::widgets

namespace bc::formats::exportui {

class BackdropCloser;

QPushButton *dialogButton(const QString &text, int looks);
QLabel *dialogLabel(const QString &text, const QString &style, QWidget *parent);
// The close button in the card's top right corner, calling onClose.
void addCloseButton(widgets::DialogShell *shell, BackdropCloser *closer, std::function<void()> onClose);

// Places the close button, closes the dialog on a press on the backdrop (outside the card) and fits the frame again when the
// body's layout settles.
class BackdropCloser : public QObject {
public:
    BackdropCloser(widgets::DialogShell *shell, std::function<void()> onClose);
    // Keeps the close button in the card's corner.
    void setCloseButton(QWidget *button);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<widgets::DialogShell> shell_;
    QPointer<QWidget> closeButton_;
    std::function<void()> onClose_;
};

// The surgeons as select options, in store order.
QList<widgets::SelectOption> surgeonOptions(const store::StoreState &state);
// The procedures as select options, " *" after those with content (for the surgeon, or any card
// without one); only those of specialties when given.
QList<widgets::SelectOption> procedureOptions(const store::StoreState &state, const QString &surgeonId,
                                              const QStringList &specialties = {});
// The specialties of a surgeon (its link rows, else its own specialty).
QStringList surgeonSpecialties(const db::Surgeon &surgeon);
store::Rec<db::Surgeon> findSurgeon(const store::StoreState &state, const QString &id);
store::Rec<db::Procedure> findProcedure(const store::StoreState &state, const QString &id);

} // namespace bc::formats::exportui
