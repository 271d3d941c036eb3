/*
 * Supplies the shared behaviour of the export dialogs: styled buttons and labels, ways of closing
 * the dialog, and the option lists drawn from the store state. BackdropCloser watches the shell
 * and the card through one event filter and passes a press outside the card on to the dialog's
 * callback. It is created first and then handed to addCloseButton, which makes the cross and gives
 * it to the closer to position. The option and lookup functions only read the state they are
 * given.
 */
#include "formats/ui/exportDialogParts.h"

#include "store/fillIndex.h"
#include "widgets/dialogShell.h"
#include "widgets/searchableSelect.h"
#include "widgets/themedStyle.h"
#include "widgets/literalText.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace bc::formats::exportui {

QPushButton *dialogButton(const QString &text, int looks)
{
    // "&" would mark a shortcut letter.
    auto *b = new QPushButton(widgets::literalText(text));
    QString css = widgets::buttonStyle(looks);
    // Only a button with the Primary bit gets its own disabled colours.
    if (looks & widgets::Primary)
        css += QStringLiteral("QPushButton:disabled { background: %1; border-color: %1; color: %2; }")
                   .arg(widgets::themeToken("--border"), widgets::themeToken("--text-muted"));
    b->setStyleSheet(css);
    b->setAccessibleName(text);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QLabel *dialogLabel(const QString &text, const QString &style, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    if (!style.isEmpty())
        widgets::setThemedStyle(l, QStringLiteral("QLabel { %1 }").arg(style));
    return l;
}

void addCloseButton(widgets::DialogShell *shell, BackdropCloser *closer, std::function<void()> onClose)
{
    auto *x = new QToolButton(shell->card());
    x->setText(QStringLiteral("✕"));
    x->setAccessibleName(QStringLiteral("Close"));
    x->setToolTip(QStringLiteral("Close"));
    x->setCursor(Qt::PointingHandCursor);
    widgets::setThemedStyle(x, QStringLiteral("QToolButton { color: {--text-muted}; background: transparent; border: none;"
                                              " font-size: 15px; padding: 2px 6px; border-radius: 4px; }"
                                              "QToolButton:hover { color: {--text-primary}; background: {--bg-hover}; }"));
    // The button is the connection's context, so the callback and all it captured go when the
    // button is destroyed.
    QObject::connect(x, &QToolButton::clicked, x, [onClose = std::move(onClose)] { onClose(); });
    closer->setCloseButton(x);
}

BackdropCloser::BackdropCloser(widgets::DialogShell *shell, std::function<void()> onClose)
    : QObject(shell), shell_(shell), onClose_(std::move(onClose))
{
    // Only the shell is watched at first; the card joins in setCloseButton, once there is a button
    // to move.
    shell->installEventFilter(this);
}

void BackdropCloser::setCloseButton(QWidget *button)
{
    closeButton_ = button;
    shell_->card()->installEventFilter(this);
    button->adjustSize();
    button->show();
    button->move(shell_->card()->width() - button->width() - 14, 14);
    button->raise();
}

bool BackdropCloser::eventFilter(QObject *watched, QEvent *event)
{
    // The event's type is asked first: while the dialog is being destroyed its parts still send
    // events, and the shell must not be looked at then.
    if (event->type() == QEvent::MouseButtonPress && watched == shell_) {
        const auto *press = static_cast<QMouseEvent *>(event);
        // geometry() is in the coordinates of the card's parent, while the press is in the
        // shell's, so the test relies on the card lying directly in the shell.
        if (!shell_->card()->geometry().contains(press->position().toPoint())) {
            // Closing waits for the next turn of the event loop, because the callback may destroy
            // the shell that is still delivering this press. With this as context, the timer is
            // dropped if the closer goes first.
            QTimer::singleShot(0, this, [this] {
                if (onClose_)
                    onClose_();
            });
            return true;
        }
    }
    if (event->type() == QEvent::Resize && closeButton_ && shell_ && watched == shell_->card()) {
        closeButton_->move(shell_->card()->width() - closeButton_->width() - 14, 14);
        closeButton_->raise();
    }
    // Only a watched widget carrying the "exportBody" property triggers a refit. It is delayed
    // until the layout pass is over, and the shell is checked again because it may be gone by
    // then.
    if (event->type() == QEvent::LayoutRequest && watched->property("exportBody").isValid())
        QTimer::singleShot(0, this, [this] {
            if (shell_)
                shell_->refit();
        });
    return QObject::eventFilter(watched, event);
}

QList<widgets::SelectOption> surgeonOptions(const store::StoreState &state)
{
    QList<widgets::SelectOption> out;
    for (const auto &s : *state.surgeons)
        out.append({s->id, s->name});
    return out;
}

QStringList surgeonSpecialties(const db::Surgeon &surgeon)
{
    QStringList out = surgeon.subspecialty_ids;
    // The single specialty counts only when the list is empty; the two are never merged. With
    // neither, the result is empty, which procedureOptions takes as no filter.
    if (out.isEmpty() && surgeon.subspecialty_id && !surgeon.subspecialty_id->isEmpty())
        out << *surgeon.subspecialty_id;
    return out;
}

QList<widgets::SelectOption> procedureOptions(const store::StoreState &state, const QString &surgeonId,
                                              const QStringList &specialties)
{
    const auto index = store::mergedFillIndexSelector()(state);
    // An empty id means no surgeon, and is turned into an empty optional rather than a search for
    // "".
    const store::OptText surgeon = surgeonId.isEmpty() ? store::OptText() : store::OptText(surgeonId);
    QList<widgets::SelectOption> out;
    for (const auto &p : *state.procedures) {
        if (!specialties.isEmpty() && !specialties.contains(p->subspecialty_id))
            continue;
        // Without an index no procedure is marked, but all that pass the filter are still listed.
        const bool filled = index && store::hasCardContent(*index, p->id, surgeon);
        out.append({p->id, filled ? p->name + QStringLiteral(" *") : p->name});
    }
    return out;
}

store::Rec<db::Surgeon> findSurgeon(const store::StoreState &state, const QString &id)
{
    // A linear search; an id that is not found, such as that of a deleted record, gives null,
    // which callers must check.
    for (const auto &s : *state.surgeons)
        if (s->id == id)
            return s;
    return nullptr;
}

store::Rec<db::Procedure> findProcedure(const store::StoreState &state, const QString &id)
{
    for (const auto &p : *state.procedures)
        if (p->id == id)
            return p;
    return nullptr;
}

} // namespace bc::formats::exportui
