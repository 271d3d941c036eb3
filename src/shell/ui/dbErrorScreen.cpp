/*
 * Builds a centred page of fixed texts in which only the reason changes. The constructor lays
 * everything out and keeps the reason label, which setReason fills later. Retry just runs the
 * callback it was given; the page neither hides itself nor opens anything.
 */
#include "shell/ui/dbErrorScreen.h"

#include "widgets/themedStyle.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace bc::shell {

DbErrorScreen::DbErrorScreen(std::function<void()> onRetry, QWidget *parent) : QWidget(parent)
{
    setAccessibleName(QStringLiteral("Database failed to load"));
    auto *outer = new QVBoxLayout(this);
    // The widgets from here on start without a parent; the layouts and the scroll area adopt them,
    // so they are deleted with the screen.
    auto *column = new QWidget;
    column->setMaximumWidth(640);
    auto *l = new QVBoxLayout(column);
    l->setSpacing(12);
    auto *icon = new QLabel(QStringLiteral("⚠"));
    icon->setAccessibleName(QStringLiteral("Warning"));
    icon->setAlignment(Qt::AlignCenter);
    widgets::setThemedStyle(icon, QStringLiteral("font-size: 48px; color: {--danger-text};"));
    auto *title = new QLabel(QStringLiteral("Database failed to load"));
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 700;"));
    auto *text = new QLabel(QStringLiteral("Bramblecrest could not open its database. Your data is safe — this is usually a "
                                           "permissions issue or a first-launch quirk."));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    reason_ = new QLabel;
    reason_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    reason_->setStyleSheet(QStringLiteral("font-family: monospace; padding: 8px;"));
    // The reason does not wrap, so a long line scrolls sideways in a box of fixed height instead
    // of widening the column.
    auto *scroll = new QScrollArea;
    scroll->setWidget(reason_);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFixedHeight(64);
    scroll->setAccessibleName(QStringLiteral("Error details"));
    auto *hint = new QLabel(
        QStringLiteral("Try quitting and relaunching. If the problem persists, contact support with the error above."));
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignCenter);
    auto *retry = new QPushButton(QStringLiteral("Retry"));
    widgets::setThemedStyle(retry, QStringLiteral("background: {--danger-text}; color: {--text-inverse}; border: none;"));
    // The lambda keeps its own copy of the callback. Calling an empty std::function throws, hence
    // the test.
    connect(retry, &QPushButton::clicked, this, [onRetry] {
        if (onRetry)
            onRetry();
    });
    l->addWidget(icon);
    l->addWidget(title);
    l->addWidget(text);
    l->addWidget(scroll);
    l->addWidget(hint);
    l->addWidget(retry, 0, Qt::AlignCenter);
    outer->addStretch();
    outer->addWidget(column, 0, Qt::AlignHCenter);
    outer->addStretch();
}

void DbErrorScreen::setReason(const QString &reason)
{
    reason_->setText(reason);
    // An explicit accessible name replaces the label's text for a screen reader, so it is renewed
    // with each reason.
    reason_->setAccessibleName(reason);
}

} // namespace bc::shell
