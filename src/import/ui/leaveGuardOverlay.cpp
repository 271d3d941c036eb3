/*
 * Asks on a card over a dimmed layer whether to leave, and passes the answer on by signal. The
 * constructor builds the card once and leaves the layer hidden; each showing puts it on top and
 * focuses the button that stays. That button and Escape both end in stayRequested, the other
 * button in leaveRequested. Neither answer hides the layer here, so the receiver of the signals
 * has to do that.
 */
#include "import/ui/leaveGuardOverlay.h"

#include "core/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::opreport {

namespace {
// Resolves the token in the mode current at the time of the call, so a style sheet built from it
// keeps those colours.
QString tok(const char *name) { return theme::token(QString::fromLatin1(name), theme::currentMode()); }
} // namespace

LeaveGuardOverlay::LeaveGuardOverlay(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("leaveGuardOverlay"));
    setAccessibleName(QStringLiteral("Leave without saving?"));
    setAttribute(Qt::WA_StyledBackground, false);
    auto *outer = new QVBoxLayout(this);
    outer->setAlignment(Qt::AlignCenter);
    auto *card = new QWidget(this);
    card->setObjectName(QStringLiteral("leaveGuardCard"));
    card->setAttribute(Qt::WA_StyledBackground, true);
    card->setMaximumWidth(380);
    // The id selector keeps the background and border on the card itself; without it the widgets
    // inside would take them too.
    card->setStyleSheet(QStringLiteral("#leaveGuardCard { background: %1; border: 1px solid %2; border-radius: 10px; }")
                            .arg(tok("--bg-white"), tok("--border")));
    auto *col = new QVBoxLayout(card);
    col->setContentsMargins(24, 20, 24, 20);
    col->setSpacing(10);
    auto *icon = new QLabel(QStringLiteral("⚠"), card);
    icon->setAlignment(Qt::AlignCenter);
    icon->setStyleSheet(QStringLiteral("font-size: 28px; color: %1;").arg(tok("--warn-text-strong")));
    auto *title = new QLabel(QStringLiteral("Leave without saving?"), card);
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600; color: %1;").arg(tok("--text-primary")));
    auto *text = new QLabel(QStringLiteral("You have unsaved changes. If you leave now, your work will be lost."), card);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    text->setStyleSheet(QStringLiteral("color: %1;").arg(tok("--text-secondary")));
    auto *buttons = new QHBoxLayout;
    stay_ = new QPushButton(QStringLiteral("Keep editing"), card);
    leave_ = new QPushButton(QStringLiteral("Leave anyway"), card);
    stay_->setDefault(true);
    leave_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; padding: 6px 14px; "
                                         "border-radius: 6px; }")
                              .arg(tok("--danger-bg"), tok("--danger-text-strong"), tok("--danger-border")));
    buttons->addWidget(stay_);
    buttons->addWidget(leave_);
    col->addWidget(icon);
    col->addWidget(title);
    col->addWidget(text);
    col->addLayout(buttons);
    outer->addWidget(card);
    connect(stay_, &QPushButton::clicked, this, &LeaveGuardOverlay::stayRequested);
    connect(leave_, &QPushButton::clicked, this, &LeaveGuardOverlay::leaveRequested);
    // No layout manages the overlay, so it learns of a new size only by watching the parent's
    // events; parent must not be null.
    parent->installEventFilter(this);
    setGeometry(parent->rect());
    hide();
}

// The base class returns false, so the parent still handles its own resize.
bool LeaveGuardOverlay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void LeaveGuardOverlay::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), theme::color(QStringLiteral("--scrim"), theme::currentMode()));
}

// A focused button ignores Escape, so the key travels up through the card to here; returning
// without the base call stops it from reaching the parent dialog.
void LeaveGuardOverlay::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        emit stayRequested();
        return;
    }
    QWidget::keyPressEvent(event);
}

// The question takes the keyboard: Escape and Enter answer it, not the editor behind it.
void LeaveGuardOverlay::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Siblings created after the overlay would otherwise be stacked above it.
    raise();
    stay_->setFocus(Qt::OtherFocusReason);
}

} // namespace bc::opreport
