/*
 * Builds the whole shortcut overlay once, in the constructor, from the shortcut table: a heading
 * for each group, then a row for each command with its label on the left and its key caps on the
 * right. The mac flag and the offered test are read only at that time, so a change in either needs
 * a new dialog. The overlay starts hidden and its owner shows it and gives it its geometry; after
 * that only the dimmed area around the card is handled here.
 */
#include "shell/ui/shortcutsDialog.h"

#include "core/theme.h"
#include "widgets/themedStyle.h"

#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace bc::shell {

namespace {

// The cap is returned without a parent; the layout it is added to passes it to the widget that
// holds the grid, which then owns it.
QLabel *keyCap(const QString &text)
{
    auto *l = new QLabel(text);
    l->setAlignment(Qt::AlignCenter);
    widgets::setThemedStyle(l, QStringLiteral("border: 1px solid {--border}; border-radius: 4px; padding: 1px 6px; background: {--bg-hover};"));
    return l;
}

} // namespace

KeyboardShortcutsDialog::KeyboardShortcutsDialog(bool mac, const std::function<bool(ShortcutCommand)> &offered,
                                                 QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("keyboardShortcutsOverlay"));
    // The backdrop is filled in paintEvent, so the style sheet is kept from painting one.
    setAttribute(Qt::WA_StyledBackground, false);
    auto *outer = new QVBoxLayout(this);
    card_ = new QFrame;
    card_->setObjectName(QStringLiteral("keyboardShortcuts"));
    card_->setProperty("card", true);
    card_->setAccessibleName(QStringLiteral("Keyboard shortcuts"));
    card_->setMaximumWidth(560);
    auto *c = new QVBoxLayout(card_);
    auto *head = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("⌨ Keyboard shortcuts"));
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 700;"));
    auto *close = new QPushButton(QStringLiteral("✕"));
    close->setAccessibleName(QStringLiteral("Close"));
    close->setToolTip(QStringLiteral("Close"));
    // Closing only hides the overlay, so the same object can be shown again.
    connect(close, &QPushButton::clicked, this, &QWidget::hide);
    head->addWidget(title, 1);
    head->addWidget(close);
    c->addLayout(head);

    auto *body = new QWidget;
    auto *grid = new QGridLayout(body);
    int row = 0;
    for (const ShortcutGroup &g : shortcutGroups()) {
        auto *gt = new QLabel(g.title);
        widgets::setThemedStyle(gt, QStringLiteral("font-weight: 700; color: {--text-secondary}; padding-top: 8px;"));
        // row counts grid rows, not table items: a heading takes one across both columns and a
        // skipped command takes none. With the heading in row 0 and the second of three commands
        // left out, the first and third land in rows 1 and 2.
        grid->addWidget(gt, row++, 0, 1, 2);
        for (const ShortcutItem &item : g.items) {
            const auto command = shortcutCommandOf(item);
            // An item that maps to no command is listed whatever offered says.
            if (command && offered && !offered(*command))
                continue;
            auto *labelBox = new QVBoxLayout;
            labelBox->addWidget(new QLabel(item.label));
            if (!item.note.isEmpty()) {
                auto *note = new QLabel(item.note);
                widgets::setThemedStyle(note, QStringLiteral("color: {--text-muted}; font-size: 11px;"));
                labelBox->addWidget(note);
            }
            grid->addLayout(labelBox, row, 0);
            auto *keys = new QHBoxLayout;
            keys->addStretch();
            for (const QString &k : item.keys)
                keys->addWidget(keyCap(shortcutKeyLabel(k, mac)));
            // The alternative keys are shown only off the Mac.
            if (!item.alt.isEmpty() && !mac) {
                keys->addWidget(new QLabel(QStringLiteral("or")));
                for (const QString &k : item.alt)
                    keys->addWidget(keyCap(shortcutKeyLabel(k, mac)));
            }
            grid->addLayout(keys, row, 1);
            ++row;
        }
    }
    auto *scroll = new QScrollArea;
    scroll->setWidget(body);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setAccessibleName(QStringLiteral("Keyboard shortcuts"));
    c->addWidget(scroll);
    // Centring keeps the card from filling the overlay; the margin left around it is what a click
    // can close.
    outer->addWidget(card_, 0, Qt::AlignCenter);
    // An explicit hide keeps the overlay from appearing together with its parent.
    hide();
}

void KeyboardShortcutsDialog::mousePressEvent(QMouseEvent *event)
{
    // A press that a label inside the card ignores travels up to here as well, so the position has
    // to be tested. Both the geometry and the position are in the overlay's coordinates.
    if (!card_->geometry().contains(event->position().toPoint()))
        hide();
}

void KeyboardShortcutsDialog::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The colour is looked up at each paint, so after a theme change a repaint is enough.
    p.fillRect(rect(), theme::color(QStringLiteral("--scrim"), theme::currentMode()));
}

} // namespace bc::shell
