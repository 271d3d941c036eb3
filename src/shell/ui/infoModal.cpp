/*
 * Shows a message card over a window and looks after its own lifetime. open() is the only way to
 * create one, as the constructor is private. Escape, the button and a press outside the card all
 * end in close(), which hides the dialog, schedules its deletion and then calls onClose.
 */
#include "shell/ui/infoModal.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

namespace bc::shell {

InfoModal *InfoModal::open(QWidget *window, const QString &title, const QString &message, std::function<void()> onClose)
{
    auto *modal = new InfoModal(window, title, message, std::move(onClose));
    modal->show();
    return modal;
}

InfoModal::InfoModal(QWidget *window, const QString &title, const QString &message, std::function<void()> onClose)
    : widgets::DialogShell(window, {QStringLiteral("infoModalTitle"), title, {}, {}, 420}), onClose_(std::move(onClose))
{
    setOnEscape([this] { close(); });
    auto *body = new QWidget;
    auto *row = new QHBoxLayout(body);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto *icon = new QLabel(QStringLiteral("ℹ"), body);
    icon->setAccessibleName(tr("Information"));
    icon->setStyleSheet(QStringLiteral("font-size: 22px; color: %1;").arg(theme::token(QStringLiteral("--accent-text"), theme::currentMode())));
    icon->setAlignment(Qt::AlignTop);
    auto *text = new QLabel(message, body);
    text->setObjectName(QStringLiteral("infoModalMessage"));
    text->setWordWrap(true);
    text->setAccessibleName(message);
    row->addWidget(icon);
    row->addWidget(text, 1);
    setBody(body);
    auto *ok = new QPushButton(tr("Got it"));
    ok->setStyleSheet(widgets::buttonStyle(widgets::Primary) +
                      QStringLiteral("QPushButton:focus { outline: none; border: 2px solid %1; }")
                          .arg(theme::token(QStringLiteral("--accent-text"), theme::currentMode())));
    ok->setAccessibleName(tr("Got it"));
    connect(ok, &QPushButton::clicked, this, [this] { close(); });
    setFooter({ok});
    // Set last, after setFooter() has taken the button in, so the keyboard can dismiss the dialog
    // at once.
    ok->setFocus();
}

void InfoModal::close()
{
    // The object lives on until the event loop deletes it, so a second close in that time must not
    // call onClose again.
    if (closed_)
        return;
    closed_ = true;
    hide();
    // Deferred because close() can run inside the button's own clicked signal.
    deleteLater();
    // Moved into a local, so the callback no longer depends on the member while it runs.
    if (auto done = std::move(onClose_))
        done();
}

// Accepts each press so that it does not travel on to the parent window; only one outside the
// card's rectangle closes.
void InfoModal::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    if (!card()->geometry().contains(event->position().toPoint()))
        close();
}

} // namespace bc::shell
