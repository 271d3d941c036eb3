/*
 * Shows which vault is open and lets the user move between the personal vault and shared programs.
 * The widget keeps no copy of the data: selectView() reads a snapshot from the store, bind() ties
 * store changes to refresh(), and refresh() redraws the button, the status line and an open menu
 * from a new snapshot. The menu is otherwise rebuilt each time it is about to show. Picking an
 * entry goes through choose() to the workspace actions, and the result comes back as a change in
 * the store. A timer asks for the list again while a membership is pending.
 */
#include "workspaces/ui/vaultSwitcher.h"

#include "core/theme.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "workspaces/ui/programIcons.h"
#include "workspaces/workspaceActions.h"
#include "workspaces/workspacesState.h"
#include "widgets/themedStyle.h"
#include "widgets/literalText.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <algorithm>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace bc::workspaces {

namespace {

// In pixels; a longer menu scrolls.
constexpr int kMenuMaxHeight = 320;
// 60 * 1000 ms, so one read a minute while a request is pending.
constexpr int kPendingPollMs = 60 * 1000;

// What the switcher shows, selected from the store.
struct SwitcherView {
    QString scope;
    store::OptText workspaceId;
    QString workspaceName;
    store::List<WorkspaceSummary> workspaces;
    bool switching = false;
    bool readOnly = false;
    QStringList others; // names of the other members here
    // The default comparison covers each field, so a field added to this struct takes part in it
    // without further work.
    bool operator==(const SwitcherView &) const = default;
};

// Builds the snapshot from the store alone, without side effects, so both bindSelector and the
// drawing methods can use it.
SwitcherView selectView(const store::StoreState &s)
{
    SwitcherView v;
    v.scope = s.activeScope;
    v.workspaceId = s.activeWorkspaceId;
    v.workspaceName = s.activeWorkspaceName;
    const auto slice = store::sliceOf<WorkspacesState>(s);
    v.workspaces = slice->workspaces;
    v.switching = s.scopeSwitching;
    v.readOnly = s.scopeReadOnly;
    // Empty when nobody is signed in; then no presence row with a user id is taken for the user's
    // own.
    const QString self = s.authUser ? s.authUser->id : QString();
    // One person can have several presence rows, so ids are counted once. With rows for the user,
    // A, A and a nameless B, the result is "A" and "Someone".
    QSet<QString> seen;
    for (const auto &p : *slice->workspacePresence)
        if (p->userId != self && !seen.contains(p->userId)) {
            seen.insert(p->userId);
            v.others << (p->name.trimmed().isEmpty() ? QStringLiteral("Someone") : p->name);
        }
    return v;
}

// Makes a heading inside the menu. The menu is the action's parent, so QMenu::clear() deletes it
// on the next rebuild, and the action in turn owns the label.
QWidgetAction *sectionLabel(const QString &text, QMenu *menu)
{
    auto *action = new QWidgetAction(menu);
    auto *label = new QLabel(text);
    label->setObjectName(QStringLiteral("switcherSection"));
    label->setAccessibleName(text);
    widgets::setThemedStyle(label, QStringLiteral("QLabel { color: {--text-muted}; font-size: 11px; font-weight: 700;"
                                                  " padding: 8px 14px 2px 14px; text-transform: uppercase; }"));
    action->setDefaultWidget(label);
    // Disabled, so that the heading can't be picked and closes nothing when clicked.
    action->setEnabled(false);
    return action;
}

} // namespace

VaultSwitcher::VaultSwitcher(store::Store &store, WorkspaceActions &actions, std::function<void()> openManage, QWidget *parent)
    : QWidget(parent), store_(store), actions_(actions), openManage_(std::move(openManage))
{
    setObjectName(QStringLiteral("vaultSwitcher"));
    setAccessibleName(QStringLiteral("Vault switcher"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    auto *row = new QHBoxLayout;
    row->setSpacing(4);
    trigger_ = new QToolButton(this);
    trigger_->setObjectName(QStringLiteral("vaultSwitcherTrigger"));
    trigger_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    trigger_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    trigger_->setToolTip(QStringLiteral("Switch between your vault and a shared program"));
    trigger_->setIconSize(QSize(16, 16));
    // A press opens the menu straight away; the button has no click action beside it.
    trigger_->setPopupMode(QToolButton::InstantPopup);
    trigger_->setCursor(Qt::PointingHandCursor);
    menu_ = new QMenu(this);
    menu_->setObjectName(QStringLiteral("vaultSwitcherMenu"));
    menu_->setAccessibleName(QStringLiteral("Vaults"));
    widgets::styleMenu(menu_);
    // Added to the sheet that styleMenu set rather than replacing it. Without the scrollable
    // property a menu taller than its maximum could be laid out in several columns.
    menu_->setStyleSheet(menu_->styleSheet() + QStringLiteral(" QMenu { menu-scrollable: 1; }"));
    menu_->setMaximumHeight(kMenuMaxHeight);
    connect(menu_, &QMenu::aboutToShow, this, [this] {
        // The read may answer at once (then the menu is built from it) or while the menu is open
        // (then refresh builds it again).
        if (pendingPoll_->isActive())
            actions_.refreshWorkspaces();
        rebuildMenu();
    });
    pendingPoll_ = new QTimer(this);
    pendingPoll_->setInterval(kPendingPollMs);
    connect(pendingPoll_, &QTimer::timeout, this, [this] { actions_.refreshWorkspaces(); });
    trigger_->setMenu(menu_);
    row->addWidget(trigger_, 1);
    // A second way to the dialog, reachable without the menu (keyboard and assistive tools).
    manage_ = new QToolButton(this);
    manage_->setObjectName(QStringLiteral("vaultSwitcherManage"));
    manage_->setText(QStringLiteral("⋯"));
    manage_->setAccessibleName(QStringLiteral("Manage programs…"));
    manage_->setToolTip(QStringLiteral("Manage programs…"));
    manage_->setCursor(Qt::PointingHandCursor);
    connect(manage_, &QToolButton::clicked, this, &VaultSwitcher::openManage);
    row->addWidget(manage_);
    col->addLayout(row);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("vaultSwitcherStatus"));
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    status_->hide();
    col->addWidget(status_);
    // Comes after all the child widgets, the menu and the timer have been made, because refresh()
    // uses each of them without a null check.
    bind();
    // An invite handed over by a link opens the dialog on its join form.
    QPointer<VaultSwitcher> self(this);
    // The listener is registered under this widget's address and has to be dropped under the same
    // key in the destructor.
    actions_.onInviteOffered(this, [self] {
        if (self)
            self->openManage();
    });
    // Covers an invite that was offered before this widget existed. The zero timer opens the
    // dialog after the constructor has returned and the widget has its place in the window.
    if (actions_.hasOfferedInvite())
        QTimer::singleShot(0, this, [self] {
            if (self)
                self->openManage();
        });
}

// Without this the actions object, which this widget doesn't own, would keep a listener for a
// widget that is gone.
VaultSwitcher::~VaultSwitcher() { actions_.dropInviteListener(this); }

void VaultSwitcher::bind()
{
    store::bindSelector(this, store_, selectView, [this](const SwitcherView &) { refresh(); });
}

// The first read of the list waits until the switcher is shown; later shows, for example after the
// sidebar was hidden, don't repeat it.
void VaultSwitcher::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!loaded_) {
        loaded_ = true;
        actions_.refreshWorkspaces();
    }
}

// Redraws everything but a closed menu from the current store state. It can run at any time after
// construction and as often as wanted, since each branch also undoes what its opposite set.
void VaultSwitcher::refresh()
{
    const SwitcherView v = selectView(store_.get());
    const bool waiting = std::any_of(v.workspaces->begin(), v.workspaces->end(),
                                     [](const auto &w) { return w->status == QLatin1String("pending"); });
    // Started only when idle: start() on a running timer begins the interval again, so frequent
    // store changes could put off the next read for good.
    if (waiting && !pendingPoll_->isActive())
        pendingPoll_->start();
    else if (!waiting)
        pendingPoll_->stop();
    if (menu_->isVisible())
        rebuildMenu();
    const bool program = v.scope == QLatin1String("workspace");
    QString label;
    if (v.switching)
        label = QStringLiteral("Switching…");
    else if (program)
        label = v.workspaceName.trimmed().isEmpty() ? QStringLiteral("Program") : v.workspaceName;
    else
        label = QStringLiteral("My Vault");
    const QFontMetrics fm(trigger_->font());
    // The name is cut to 170 pixels with an ellipsis, while the accessible name below keeps it
    // whole.
    trigger_->setText(fm.elidedText(label, Qt::ElideRight, 170) + QStringLiteral("  ▾"));
    trigger_->setAccessibleName(QStringLiteral("Vault: ") + label);
    const theme::Mode mode = theme::currentMode();
    const QColor ink = theme::color(QStringLiteral("--sidebar-text-strong"), mode);
    trigger_->setIcon(program ? programIcon(ink) : vaultIcon(ink));
    trigger_->setEnabled(!v.switching);
    trigger_->setCursor(v.switching ? Qt::WaitCursor : Qt::PointingHandCursor);
    // The effect itself tells whether the button is already faded, so repeated refreshes during a
    // switch don't create a new one each time.
    auto *fade = qobject_cast<QGraphicsOpacityEffect *>(trigger_->graphicsEffect());
    if (v.switching && !fade) {
        fade = new QGraphicsOpacityEffect(trigger_);
        fade->setOpacity(0.6);
        trigger_->setGraphicsEffect(fade);
    } else if (!v.switching && fade) {
        // Setting null also deletes the effect, which the button had taken over.
        trigger_->setGraphicsEffect(nullptr);
    }
    const QString look = QStringLiteral(
        "QToolButton#vaultSwitcherTrigger { text-align: left; padding: 6px 10px; border-radius: 8px; font-size: 13px;"
        " font-weight: 600; color: {--sidebar-text-strong}; background: %1; border: 1px solid %2; }"
        " QToolButton#vaultSwitcherTrigger:hover { background: {--sidebar-control-hover}; }"
        " QToolButton#vaultSwitcherTrigger::menu-indicator { image: none; width: 0; }"
        " QToolButton#vaultSwitcherManage { padding: 6px 8px; border-radius: 8px; font-size: 13px; font-weight: 700;"
        " color: {--sidebar-text-soft}; background: {--sidebar-box-bg}; border: 1px solid {--sidebar-line}; }"
        " QToolButton#vaultSwitcherManage:hover { background: {--sidebar-control-hover}; color: {--sidebar-text-strong}; }"
        " QLabel#vaultSwitcherStatus { font-size: 11px; padding: 0 4px; }");
    // The two placeholders are the trigger's background and border, which differ between a program
    // and the personal vault. The tokens in braces stay for setThemedStyle.
    widgets::setThemedStyle(this, look.arg(program ? QStringLiteral("{--sidebar-accent-bg}") : QStringLiteral("{--sidebar-box-bg}"),
                                           program ? QStringLiteral("{--sidebar-accent}") : QStringLiteral("{--sidebar-line}")));
    // One line serves two messages, and being offline wins over presence. With one other person it
    // names them, with three it reads "3 others here" and lists the names in the tooltip;
    // otherwise it is hidden and takes no room.
    if (v.readOnly) {
        status_->setText(QStringLiteral("Offline — program content is read-only"));
        status_->setToolTip(QString());
        status_->setStyleSheet(QStringLiteral("color: %1;").arg(theme::color(QStringLiteral("--sidebar-warn-text"), mode).name()));
        status_->show();
    } else if (program && !v.others.isEmpty()) {
        status_->setText(QStringLiteral("● ") + (v.others.size() == 1 ? QStringLiteral("%1 is here").arg(v.others.front())
                                                                      : QStringLiteral("%1 others here").arg(v.others.size())));
        status_->setToolTip(v.others.join(QStringLiteral(", ")));
        status_->setStyleSheet(QStringLiteral("color: #4ade80;"));
        status_->show();
    } else {
        status_->clear();
        status_->hide();
    }
    status_->setAccessibleName(status_->text());
}

// Rebuilds without opening, so the caller sees the entries for the current state even if the menu
// was never shown.
QMenu *VaultSwitcher::menu()
{
    rebuildMenu();
    return menu_;
}

void VaultSwitcher::rebuildMenu()
{
    // Deletes the old actions, so no pointer to a menu entry may be kept across a rebuild.
    menu_->clear();
    const SwitcherView v = selectView(store_.get());
    const bool program = v.scope == QLatin1String("workspace");
    const theme::Mode mode = theme::currentMode();
    // Checkable items carry no icon: the style draws the check mark in the icon's place.
    QAction *mine = menu_->addAction(QStringLiteral("My Vault"));
    mine->setCheckable(true);
    mine->setChecked(!program);
    connect(mine, &QAction::triggered, this, [this] { choose(std::nullopt, QString()); });
    // Sorted into two groups by status; a program with some other status is left out of the menu.
    std::vector<store::Rec<WorkspaceSummary>> active, pending;
    for (const auto &w : *v.workspaces) {
        if (w->status == QLatin1String("active"))
            active.push_back(w);
        else if (w->status == QLatin1String("pending"))
            pending.push_back(w);
    }
    if (!active.empty()) {
        menu_->addAction(sectionLabel(QStringLiteral("Programs"), menu_));
        for (const auto &w : active) {
            QString text = w->name;
            text = widgets::literalText(text);
            // A menu shows what follows a tab in its shortcut column, so an owner sees "OWNER" at
            // the right edge. Plain members get no tag. The tab is added after literalText so that
            // it isn't part of the text handed to it.
            if (w->role != QLatin1String("member") && !w->role.isEmpty())
                text += QLatin1Char('\t') + w->role.toUpper();
            QAction *a = menu_->addAction(text);
            a->setCheckable(true);
            // The id alone doesn't decide: the scope must also be that of a program, or an entry
            // could be checked alongside "My Vault".
            a->setChecked(program && v.workspaceId == w->id);
            // Copied, because the action fires long after this snapshot and its records have gone
            // out of scope.
            const QString id = w->id, name = w->name;
            connect(a, &QAction::triggered, this, [this, id, name] { choose(id, name); });
        }
    }
    if (!pending.empty()) {
        menu_->addAction(sectionLabel(QStringLiteral("Awaiting approval"), menu_));
        for (const auto &w : pending) {
            QString text = w->name;
            text = widgets::literalText(text);
            QAction *a = menu_->addAction(clockIcon(theme::color(QStringLiteral("--text-muted"), mode)), text);
            a->setEnabled(false);
        }
    }
    menu_->addSeparator();
    QAction *manage = menu_->addAction(QStringLiteral("Manage programs…"));
    connect(manage, &QAction::triggered, this, &VaultSwitcher::openManage);
}

void VaultSwitcher::openManage()
{
    // Hidden first, so that the popup doesn't stay open over the dialog.
    menu_->hide();
    if (openManage_)
        openManage_();
}

void VaultSwitcher::choose(const std::optional<QString> &workspaceId, const QString &name)
{
    menu_->hide();
    // The callback gets a message on failure and nothing on success. It captures nothing from this
    // widget, so it can still run after the widget is gone.
    actions_.switchVault(workspaceId, name, [](std::optional<QString> failure) {
        if (failure)
            store::messageDialog(*failure, kCouldNotOpenTitle);
    });
}

} // namespace bc::workspaces
