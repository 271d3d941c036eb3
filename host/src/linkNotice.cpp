/*
 * Builds the notice for a link that did not open and manages its short life. The constructor fills
 * the shell's body with the reason and the address, then picks the footer buttons by Reason. Both
 * Escape and the Close button end in close(), which hides the notice and schedules its deletion.
 */
#include "linkNotice.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::host {

// The notice must live on the heap, since close() ends in deleteLater(); a caller that keeps the
// pointer must expect it to dangle after that.
LinkNotice *LinkNotice::open(QWidget *window, const QString &address, Reason reason)
{
    auto *notice = new LinkNotice(window, address, reason);
    notice->show();
    return notice;
}

LinkNotice::LinkNotice(QWidget *window, const QString &address, Reason reason)
    : widgets::DialogShell(window, {QStringLiteral("linkNoticeTitle"), QStringLiteral("Couldn't open the link"), {}, {}, 480}),
      addressText_(address)
{
    setOnEscape([this] { close(); });
    const bool noBrowser = reason == Reason::NoBrowser;
    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    const QString why = noBrowser ? QStringLiteral("No web browser could be started on this computer. Copy the address and open it in a browser:")
                                  : QStringLiteral("Bramblecrest does not open this kind of address:");
    auto *text = new QLabel(why, body);
    text->setObjectName(QStringLiteral("linkNoticeMessage"));
    text->setWordWrap(true);
    column->addWidget(text);
    address_ = new QLineEdit(address, body);
    address_->setObjectName(QStringLiteral("linkNoticeAddress"));
    address_->setReadOnly(true);
    address_->setAccessibleName(QStringLiteral("Address"));
    // With the cursor at the start, a long address shows its scheme and host rather than its tail.
    address_->setCursorPosition(0);
    address_->setMinimumHeight(30);
    column->addWidget(address_);
    setBody(body);

    const theme::Mode mode = theme::currentMode();
    const QString focusRing = QStringLiteral("QPushButton:focus { outline: none; border: 2px solid %1; }")
                                  .arg(theme::token(QStringLiteral("--accent-text"), mode));
    close_ = new QPushButton(QStringLiteral("Close"));
    // Close takes the primary style only when it is the sole button; otherwise Copy address has
    // it.
    close_->setStyleSheet(widgets::buttonStyle(noBrowser ? widgets::Base : widgets::Primary) + focusRing);
    connect(close_, &QPushButton::clicked, this, [this] { close(); });
    // For Refused, copy_ stays null and so does copyButton(); copy() can use it unchecked because
    // only this branch connects it.
    if (noBrowser) {
        copy_ = new QPushButton(QStringLiteral("Copy address"));
        copy_->setStyleSheet(widgets::buttonStyle(widgets::Primary) + focusRing);
        connect(copy_, &QPushButton::clicked, this, &LinkNotice::copy);
        setFooter({close_, copy_});
        copy_->setFocus();
    } else {
        setFooter({close_});
        close_->setFocus();
    }
}

void LinkNotice::copy()
{
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(addressText_);
    copy_->setText(QStringLiteral("Copied ✓"));
    copy_->setAccessibleName(QStringLiteral("Address copied"));
}

void LinkNotice::close()
{
    // A second call, such as Escape after a click, does nothing. Deletion waits for the event
    // loop, so the button whose click led here outlives its own signal.
    if (closed_)
        return;
    closed_ = true;
    hide();
    deleteLater();
}

} // namespace bc::host
