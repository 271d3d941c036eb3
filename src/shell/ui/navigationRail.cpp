/*
 * Builds one button per navigation item and later only adjusts them. The constructor creates the
 * rows in the order of navItems() and files them in buttons_ by item id; showState() looks them up
 * there to set visibility, the current mark, the badge and the descriptions. A click, or Enter
 * through the event filter, emits navActivated with the id. The rail does not mark a row as
 * current itself: that waits for the next showState().
 */
#include "shell/ui/navigationRail.h"

#include "shell/sidebarRules.h"
#include "shell/ui/sidebarParts.h"
#include "store/state.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace bc::shell {

NavigationRail::NavigationRail(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("rail"));
    setAccessibleName(tr("Navigation"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(1);
    for (const NavItem &item : navItems()) {
        if (item.kind == NavKind::Action)
            addActionRow(item, col);
        else
            addScreenRow(item, col);
    }
}

void NavigationRail::addActionRow(const NavItem &item, QVBoxLayout *col)
{
    auto *divider = new QFrame(this);
    divider->setObjectName(QStringLiteral("sidebarDivider"));
    // Kept so that showState() can hide the line together with the import row.
    importDivider_ = divider;
    col->addSpacing(4);
    col->addWidget(divider);
    auto *b = flatButton(item.icon + QStringLiteral("  ") + item.label + QStringLiteral("…"), this, QStringLiteral("railImport"));
    b->setAccessibleName(item.label + QStringLiteral("…"));
    // The id is copied into the lambda, because item is a reference that is valid only while the
    // constructor's loop runs.
    connect(b, &QPushButton::clicked, this, [this, id = item.id] { emit navActivated(id); });
    buttons_.insert(item.id, b);
    b->installEventFilter(this);
    col->addWidget(b);
}

void NavigationRail::addScreenRow(const NavItem &item, QVBoxLayout *col)
{
    auto *b = flatButton(item.icon + QStringLiteral("  ") + item.label, this, QStringLiteral("railRow"));
    b->setAccessibleName(item.label);
    connect(b, &QPushButton::clicked, this, [this, id = item.id] { emit navActivated(id); });
    // showState() writes to this badge on every call, so navItems() must keep a screen row with
    // this id.
    if (item.id == QLatin1String("favorites"))
        addFavouritesBadge(b);
    buttons_.insert(item.id, b);
    b->installEventFilter(this);
    col->addWidget(b);
}

// The count of starred procedures at the right end of their row.
void NavigationRail::addFavouritesBadge(QPushButton *row)
{
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 10, 0);
    layout->addStretch();
    favBadge_ = new QLabel(row);
    favBadge_->setObjectName(QStringLiteral("favBadge"));
    // Without this the label would take the clicks that land on the number, and the row beneath
    // would not react.
    favBadge_->setAttribute(Qt::WA_TransparentForMouseEvents);
    favBadge_->setFixedHeight(16);
    favBadge_->setMinimumWidth(18);
    favBadge_->setAlignment(Qt::AlignCenter);
    layout->addWidget(favBadge_, 0, Qt::AlignVCenter);
}

// Screen rows follow the available set, action rows follow canImport alone, whether or not their
// id is in the set.
void NavigationRail::showState(const store::StoreState &state, const QSet<QString> &available, bool canImport)
{
    for (const NavItem &item : navItems()) {
        QPushButton *b = buttons_.value(item.id);
        if (!b)
            continue;
        bool visible = available.contains(item.id);
        if (item.kind == NavKind::Action)
            visible = canImport;
        b->setVisible(visible);
        if (item.kind == NavKind::Screen) {
            const bool current = state.activeNav == item.id;
            // Style sheet rules that test a property are applied when a widget is polished, so a
            // changed value needs unpolish and polish to show. The comparison spares the rows that
            // did not change.
            if (b->property("current").toBool() != current) {
                b->setProperty("current", current);
                b->style()->unpolish(b);
                b->style()->polish(b);
            }
        }
    }
    if (importDivider_)
        importDivider_->setVisible(canImport);
    const int n = favouriteCount(*state.favorites, *state.procedures);
    favBadge_->setText(QString::number(n));
    // With nothing starred the badge disappears instead of showing 0.
    favBadge_->setVisible(n > 0);
    // A row's description: whether it is the current screen, and for Favorites how many are starred.
    for (const NavItem &item : navItems()) {
        QPushButton *b = buttons_.value(item.id);
        if (!b || item.kind != NavKind::Screen)
            continue;
        // The Favorites row, when it is current and three procedures are starred, reads "Current
        // screen, 3 starred"; a row with neither part gets an empty description, which also clears
        // an earlier one.
        QStringList parts;
        if (state.activeNav == item.id)
            parts << tr("Current screen");
        if (item.id == QLatin1String("favorites") && n > 0)
            parts << tr("%1 starred").arg(n);
        b->setAccessibleDescription(parts.join(QStringLiteral(", ")));
    }
}

bool NavigationRail::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        // Rail rows take Enter as well as Space.
        const int key = static_cast<QKeyEvent *>(event)->key();
        auto *button = qobject_cast<QPushButton *>(watched);
        // key() gives an empty string for a button that is not in the map, so only registered rows
        // react. click() sends the same signal as the mouse, and returning true keeps the key from
        // being handled a second time.
        if (button && (key == Qt::Key_Return || key == Qt::Key_Enter) && buttons_.key(button).size() > 0) {
            button->click();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace bc::shell
