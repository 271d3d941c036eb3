/*
 * Shows a popup menu as a child widget of the window, not as a window of its own. open() builds
 * the rows, places and focuses the menu, and from then on it looks after itself: a chosen row,
 * Escape or a press elsewhere all end in dismiss(), which runs once, reports the close and
 * schedules deletion. Presses elsewhere are seen through an event filter on the whole application,
 * held from construction until the menu closes.
 */
#include "shell/ui/contextMenu.h"

#include "core/theme.h"
#include "shell/contextMenuPlacement.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace bc::shell {

namespace {
// Colours are read when the menu is built, so an open menu keeps the theme it was opened with.
QString tok(const char *name) { return theme::token(QString::fromLatin1(name), theme::currentMode()); }
} // namespace

// The point is in the window's coordinates, as is the final position. The window owns the menu,
// but dismiss() deletes it earlier, so a caller must not rely on the returned pointer after the
// close.
ContextMenu *ContextMenu::open(QWidget *window, QPoint at, std::vector<ContextMenuItem> items, std::function<void()> onClose)
{
    auto *menu = new ContextMenu(window, std::move(items), std::move(onClose));
    const ContextMenuGeometry g = placeContextMenu(at.x(), at.y(), int(menu->items_.size()), window->size());
    // A separator is 9 high: its 1 pixel line plus margins of 4 above and below. Heights must be
    // set before adjustSize(), which derives the menu's height from them.
    for (auto *row : menu->findChildren<QWidget *>(QStringLiteral("menuRow"), Qt::FindDirectChildrenOnly))
        row->setFixedHeight(row->property("separator").toBool() ? 9 : g.rowHeight);
    menu->setFixedWidth(g.width);
    menu->adjustSize();
    menu->move(g.left, g.top);
    menu->show();
    menu->raise();
    const auto buttons = menu->actionButtons();
    // Focus has to be inside the menu for its keys to work; without an action row the menu takes
    // it itself, so Escape still closes it.
    if (!buttons.isEmpty())
        buttons.first()->setFocus(Qt::PopupFocusReason);
    else
        menu->setFocus(Qt::PopupFocusReason);
    return menu;
}

ContextMenu::ContextMenu(QWidget *window, std::vector<ContextMenuItem> items, std::function<void()> onClose)
    : QFrame(window), items_(std::move(items)), onClose_(std::move(onClose))
{
    setObjectName(QStringLiteral("contextMenu"));
    setAccessibleName(tr("Menu"));
    setFocusPolicy(Qt::StrongFocus);
    setStyleSheet(QStringLiteral("#contextMenu { background: %1; border: 1px solid %2; border-radius: 8px; }"
                                 "QPushButton#menuRow { text-align: left; border: none; border-radius: 4px; padding: 0 10px;"
                                 " background: transparent; color: %3; font-size: 13px; }"
                                 "QPushButton#menuRow:hover, QPushButton#menuRow:focus { background: %4; outline: none; }"
                                 "QPushButton#menuRow[danger=\"true\"] { color: %5; }"
                                 "QLabel#menuRow { color: %6; font-size: 10px; font-weight: 700; padding: 0 10px; letter-spacing: 0.5px; }"
                                 "QFrame#menuLine { background: %2; max-height: 1px; }")
                      .arg(tok("--bg-white"), tok("--border"), tok("--text-primary"), tok("--bg-hover"), tok("--danger-text"),
                           tok("--text-muted")));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 8, 4, 8);
    layout->setSpacing(0);
    for (size_t i = 0; i < items_.size(); ++i) {
        const ContextMenuItem &item = items_[i];
        QWidget *row = nullptr;
        if (item.type == ContextMenuItem::Separator) {
            row = new QWidget(this);
            row->setProperty("separator", true);
            auto *l = new QVBoxLayout(row);
            l->setContentsMargins(6, 4, 6, 4);
            auto *line = new QFrame(row);
            line->setObjectName(QStringLiteral("menuLine"));
            line->setFixedHeight(1);
            l->addWidget(line);
        } else if (item.type == ContextMenuItem::Header) {
            auto *label = new QLabel(item.label.toUpper(), this);
            label->setAccessibleName(item.label);
            row = label;
        } else {
            auto *button = new QPushButton(item.icon.isEmpty() ? item.label : item.icon + QStringLiteral("  ") + item.label, this);
            button->setAccessibleName(item.label);
            button->setProperty("danger", item.danger);
            button->setCursor(Qt::PointingHandCursor);
            button->setAutoDefault(false);
            // The index is that of the item, not of the button: with a header first, the first
            // button passes 1.
            connect(button, &QPushButton::clicked, this, [this, i] { choose(i); });
            row = button;
        }
        // The shared name is what the style rules, open() and actionButtons() find rows by; the
        // widget type tells the kinds apart.
        row->setObjectName(QStringLiteral("menuRow"));
        layout->addWidget(row);
    }
    qApp->installEventFilter(this);
}

// Covers a menu destroyed along with its window, where dismiss() never ran. In that case onClose_
// is not called.
ContextMenu::~ContextMenu()
{
    qApp->removeEventFilter(this);
}

QList<QPushButton *> ContextMenu::actionButtons() const
{
    QList<QPushButton *> out;
    for (auto *b : findChildren<QPushButton *>(QStringLiteral("menuRow"), Qt::FindDirectChildrenOnly))
        out << b;
    return out;
}

void ContextMenu::dismiss()
{
    if (closed_)
        return;
    // Set before anything else, so a second call, from a queued press or from the callback itself,
    // returns at once.
    closed_ = true;
    qApp->removeEventFilter(this);
    hide();
    // Deletion waits for the event loop because this may run inside a click of one of the menu's
    // own buttons.
    deleteLater();
    if (auto done = std::move(onClose_))
        done();
}

// The action is copied out first and runs last, after the menu is hidden and onClose_ has been
// called.
void ContextMenu::choose(size_t index)
{
    if (closed_ || index >= items_.size())
        return;
    auto action = items_[index].action;
    dismiss();
    if (action)
        action();
}

bool ContextMenu::eventFilter(QObject *watched, QEvent *event)
{
    if (!closed_ && event->type() == QEvent::MouseButtonPress) {
        auto *w = qobject_cast<QWidget *>(watched);
        bool inside = false;
        for (; w; w = w->parentWidget())
            if (w == this)
                inside = true;
        // The application filter also sees presses sent to non-widget objects such as the native
        // window, which say nothing about the widget hit, so they are skipped.
        if (!inside && watched->isWidgetType()) {
            // Closed after the press is delivered, so the press still reaches what it landed on.
            QTimer::singleShot(0, this, [this] { dismiss(); });
        }
    }
    return QFrame::eventFilter(watched, event);
}

void ContextMenu::keyPressEvent(QKeyEvent *event)
{
    const auto buttons = actionButtons();
    // The position is -1 when no action row has the focus; Enter then does nothing.
    const int at = int(buttons.indexOf(qobject_cast<QPushButton *>(focusWidget())));
    switch (event->key()) {
    case Qt::Key_Escape:
        dismiss();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (at >= 0)
            buttons[at]->click();
        return;
    case Qt::Key_Down:
        // Wraps at the end: with 3 buttons, 2 leads to (2 + 1) % 3 = 0. From -1 it lands on the
        // first.
        if (!buttons.isEmpty())
            buttons[(at + 1) % buttons.size()]->setFocus();
        return;
    case Qt::Key_Up:
        if (!buttons.isEmpty())
            buttons[(at - 1 + buttons.size()) % buttons.size()]->setFocus();
        return;
    default:
        QFrame::keyPressEvent(event);
    }
}

} // namespace bc::shell
