/*
 * Lays out the account block at the top of the sidebar and redraws it from store snapshots. The
 * constructor fills in no account data; updateHeader does that and ends in updateStatus, which
 * also runs on clock ticks and at both ends of a refresh. Nothing here subscribes to the store, so
 * the owner has to call these methods after a change. The lifecycle pointer gates log-out and
 * refresh, and refreshing_ ties the button, the spinner and the status display together while a
 * refresh runs.
 */
#include "shell/ui/sidebarHeader.h"

#include "core/clock.h"
#include "core/error.h"

#include "core/log.h"
#include "shell/sidebarRules.h"
#include "shell/syncStatusText.h"
#include "shell/ui/sidebarParts.h"
#include "shell/ui/sidebarUserMenu.h"
#include "store/dialogs.h"
#include "store/services.h"
#include "store/startup.h"
#include "widgets/themedStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace bc::shell {

using store::OptText;

namespace {

// In milliseconds: the age of the last sync is redrawn every 30 seconds while the clock runs.
constexpr int kClockMs = 30000;

} // namespace

// removeLocalFile_ is set in the initializer list, before buildAccount() hands it to the user
// menu. The order of the calls below is the order of the rows from top to bottom.
SidebarHeader::SidebarHeader(store::Store &store, std::function<void(const QString &path)> removeLocalFile, QWidget *parent)
    : QWidget(parent), store_(store), removeLocalFile_(std::move(removeLocalFile))
{
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    col->addLayout(buildAccount());
    col->addWidget(buildControls());

    searchEverywhere_ = flatButton(QStringLiteral("⌕  ") + tr("Search Everywhere"), this, QStringLiteral("searchEverywhere"));
    searchEverywhere_->setAccessibleName(tr("Search Everywhere"));
    searchEverywhere_->setToolTip(tr("Search everywhere (Ctrl+F)"));
    // The opener is looked up at click time, so setSearchEverywhere can replace it without a new
    // connection.
    connect(searchEverywhere_, &QPushButton::clicked, this, [this] {
        if (openSearchEverywhere_)
            openSearchEverywhere_();
    });
    searchEverywhere_->hide();
    col->addWidget(searchEverywhere_);

    menuToggle_ = flatButton(tr("▲ Hide menu"), this, QStringLiteral("sidebarToggle"));
    connect(menuToggle_, &QPushButton::clicked, this, &SidebarHeader::menuToggleClicked);
    col->addWidget(menuToggle_);

    // Neither timer starts here: startClock() starts this one, and runRefresh() starts the
    // spinner.
    clock_ = new QTimer(this);
    clock_->setInterval(kClockMs);
    connect(clock_, &QTimer::timeout, this, &SidebarHeader::updateStatus);
    spinner_ = new QTimer(this);
    spinner_->setInterval(150);
    connect(spinner_, &QTimer::timeout, this, [this] {
        static const QStringList frames = {QStringLiteral("◐"), QStringLiteral("◓"), QStringLiteral("◑"), QStringLiteral("◒")};
        // Steps through the four frames and wraps: from frame 3, (3 + 1) % 4 gives 0. At 150 ms a
        // step, one turn takes 600 ms.
        spinFrame_ = (spinFrame_ + 1) % int(frames.size());
        // The word gives way when the progress label is visible, so the two share the row's width.
        refresh_->setText(frames[spinFrame_] + (syncing_->isVisible() ? QString() : QStringLiteral(" Refresh")));
    });
}

// The user menu, and beside it the name with the status dot, the role and the sync status.
QLayout *SidebarHeader::buildAccount()
{
    // The layout has no parent yet; the constructor's addLayout takes it over. The widgets get
    // this header as their parent straight away.
    auto *top = new QHBoxLayout;
    top->setSpacing(10);
    userMenu_ = new UserMenu(this);
    userMenu_->setFileRemover(removeLocalFile_);
    top->addWidget(userMenu_, 0, Qt::AlignTop);
    auto *who = new QVBoxLayout;
    who->setSpacing(2);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("sidebarTitle"));
    statusDot_ = new QLabel(this);
    statusDot_->setObjectName(QStringLiteral("statusDot"));
    statusDot_->setFixedSize(7, 7);
    titleRow->addWidget(title_);
    titleRow->addWidget(statusDot_, 0, Qt::AlignVCenter);
    titleRow->addStretch();
    who->addLayout(titleRow);
    roleLine_ = new QLabel(this);
    roleLine_->setObjectName(QStringLiteral("sidebarRole"));
    who->addWidget(roleLine_);
    statusText_ = new QLabel(this);
    statusText_->setObjectName(QStringLiteral("statusText"));
    statusText_->setWordWrap(true);
    who->addWidget(statusText_);
    who->addStretch();
    // The stretch gives the text column all the width the user menu leaves, which the wrapping
    // status text needs.
    top->addLayout(who, 1);
    return top;
}

// "Log Out" and "⟳ Refresh", with the sync progress at the right end of the row.
QWidget *SidebarHeader::buildControls()
{
    // The row is a widget rather than a bare layout so that updateHeader can hide all of its
    // controls with one call.
    controlsRow_ = new QWidget(this);
    auto *controls = new QHBoxLayout(controlsRow_);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(6);
    logout_ = flatButton(tr("Log Out"), controlsRow_, QStringLiteral("sidebarControl"));
    connect(logout_, &QPushButton::clicked, this, &SidebarHeader::askLogout);
    refresh_ = flatButton(QStringLiteral("⟳ Refresh"), controlsRow_, QStringLiteral("sidebarControl"));
    refresh_->setAccessibleName(tr("Refresh"));
    refresh_->setToolTip(tr("Pull the latest changes from the cloud"));
    connect(refresh_, &QPushButton::clicked, this, &SidebarHeader::runRefresh);
    syncing_ = new QLabel(controlsRow_);
    syncing_->setObjectName(QStringLiteral("syncingLabel"));
    widgets::setThemedStyle(syncing_, QStringLiteral("color: {--sidebar-warn-text}; font-size: 11px;"));
    controls->addWidget(logout_);
    controls->addWidget(refresh_);
    controls->addStretch();
    controls->addWidget(syncing_);
    return controlsRow_;
}

void SidebarHeader::setSearchEverywhere(std::function<void()> open)
{
    openSearchEverywhere_ = std::move(open);
    // An empty function hides the button again.
    searchEverywhere_->setVisible(bool(openSearchEverywhere_));
}

void SidebarHeader::setVaultSwitcher(QWidget *switcher)
{
    auto *col = static_cast<QVBoxLayout *>(layout());
    // Deleting the old switcher also takes it out of the layout, and deleting null does nothing
    // when there was none.
    delete vaultSwitcher_;
    vaultSwitcher_ = switcher;
    // The position is looked up from the search button. With the account block at 0, the controls
    // at 1 and the button at 2, the switcher goes in at 2 and the button moves to 3. Inserting
    // also makes the switcher a child of this header.
    if (switcher)
        col->insertWidget(col->indexOf(searchEverywhere_), switcher);
}

// The pointer is kept but not owned, so it must stay valid while set. Passing null hides the
// controls row and turns askLogout and runRefresh into no-ops.
void SidebarHeader::setLifecycle(store::AppLifecycle *lifecycle)
{
    lifecycle_ = lifecycle;
    updateHeader();
}

void SidebarHeader::updateHeader()
{
    // The snapshot is held for the whole method because user points into it.
    const auto held = store_.snapshot();
    const store::AuthUser *user = held->authUser.get();
    const QString display = userDisplayName(user);
    userMenu_->setDisplayName(display);
    title_->setText(userTitle(user));
    title_->setAccessibleName(title_->text());
    // A role of only spaces counts as missing and the email is shown instead. With no user the
    // text is empty and the line is hidden.
    const QString roleOrEmail = user ? (!user->role.trimmed().isEmpty() ? user->role : user->email) : QString();
    roleLine_->setText(roleOrEmail);
    roleLine_->setAccessibleName(roleOrEmail);
    roleLine_->setVisible(!roleOrEmail.isEmpty());
    const bool signedIn = held->isAuthenticated;
    statusDot_->setVisible(signedIn);
    statusText_->setVisible(signedIn);
    // Log-out and refresh belong to an account; without one there is nothing to leave or pull.
    controlsRow_->setVisible(signedIn && lifecycle_);
    updateStatus();
}

void SidebarHeader::updateStatus()
{
    const auto held = store_.snapshot();
    SyncStatusInput in;
    in.cloudConfigured = cloudConfigured();
    in.cloudSyncEnabled = held->cloudSyncEnabled;
    in.syncStatus = held->syncStatus;
    in.realtimeLive = held->realtimeLive;
    in.lastSyncedAt = held->lastSyncedAt;
    in.pendingCount = held->syncPendingCount;
    // A fresh sync never shows a negative age.
    in.now = std::max(bc::clock().nowMs(), held->lastSyncedAt.value_or(0));
    const SyncStatusLine line = describeSyncStatus(in);
    const QString dot = syncToneDotColor(line.tone);
    // The glow is appended to the declarations in the style below, hence its leading space.
    const QString glow = line.tone == SyncTone::Working ? QStringLiteral(" border: 1px solid {--sidebar-sync-glow};") : QString();
    widgets::setThemedStyle(statusDot_, QStringLiteral("background: %1; border-radius: 3px;%2").arg(dot, glow));
    statusDot_->setToolTip(line.text);
    statusDot_->setAccessibleName(line.text);
    const QFontMetrics fm(statusText_->font());
    // Caps the text at two lines: a line spacing of 14 gives 14 * 2 + 2 = 30 pixels. The tooltip
    // carries the full text.
    statusText_->setMaximumHeight(fm.lineSpacing() * 2 + 2);
    statusText_->setText(line.text);
    statusText_->setToolTip(line.text);
    statusText_->setAccessibleName(line.text);
    statusText_->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(syncToneTextColor(line.tone)));

    // The refresh control: its hint, and the progress at the right end of the row.
    const bool running = refreshing_;
    // Progress needs both an activity and a value. A percentage left in the store after syncing
    // stops is not shown, and a sync without a percentage shows no label.
    const bool showProgress = (running || held->syncStatus == QLatin1String("syncing")) && held->syncProgress.has_value();
    syncing_->setText(showProgress ? tr("Syncing… %1%").arg(held->syncProgress.value_or(0)) : QString());
    syncing_->setVisible(showProgress);
    // While a refresh runs, the spinner owns the button's text, so only the tooltip changes here.
    // The other branch restores the text once refreshing_ is false.
    if (running)
        refresh_->setToolTip(held->syncProgress ? tr("Refreshing… %1%").arg(*held->syncProgress) : tr("Refreshing…"));
    else {
        refresh_->setToolTip(tr("Pull the latest changes from the cloud"));
        refresh_->setText(showProgress ? QStringLiteral("⟳") : QStringLiteral("⟳ Refresh"));
    }
}

// The first tick comes a full interval later, so a caller that needs the current age at once must
// also call updateStatus().
void SidebarHeader::startClock() { clock_->start(); }

void SidebarHeader::stopClock() { clock_->stop(); }

// Changes the texts only. The header neither hides the rail nor remembers its state; a click just
// emits menuToggleClicked.
void SidebarHeader::showRailHidden(bool hidden)
{
    menuToggle_->setText(hidden ? tr("▼ Show menu") : tr("▲ Hide menu"));
    menuToggle_->setAccessibleName(menuToggle_->text());
    menuToggle_->setToolTip(hidden ? tr("Show navigation") : tr("Hide navigation"));
}

void SidebarHeader::askLogout()
{
    if (!lifecycle_)
        return;
    if (!store::confirmDialog(QStringLiteral("Log out of Bramblecrest?"), QStringLiteral("Log Out")))
        return;
    // An exception must not travel out of a slot into Qt's event loop, so a failure is logged and
    // shown here.
    try {
        lifecycle_->logout();
    } catch (...) {
        const QString reason = bc::errorText(std::current_exception());
        log::warn(kSidebarLogTag, QStringLiteral("Log out failed: ") + reason);
        store::messageDialog(QStringLiteral("Failed to log out: ") + reason);
    }
}

void SidebarHeader::runRefresh()
{
    // refreshing_ keeps a second refresh from starting before the first one has reported back.
    if (!lifecycle_ || refreshing_)
        return;
    // Set before updateStatus() so that the call takes its running branch and leaves the button's
    // text to the spinner.
    refreshing_ = true;
    refresh_->setEnabled(false);
    spinner_->start();
    updateStatus();
    // The refresh may report back after this header is gone; the guarded pointer is then null and
    // finish does nothing.
    QPointer<SidebarHeader> self(this);
    auto finish = [self](const OptText &) {
        if (!self)
            return;
        // Cleared before updateStatus(), which would otherwise keep the refreshing tooltip and
        // leave the last spinner frame on the button.
        self->refreshing_ = false;
        self->spinner_->stop();
        self->refresh_->setEnabled(true);
        self->updateStatus();
    };
    try {
        lifecycle_->refreshFromCloud(finish);
    } catch (...) {
        log::warn(kSidebarLogTag, QStringLiteral("Refresh failed: ") + bc::errorText(std::current_exception()));
        // If the call throws, the clean-up runs here. Without it the button would stay disabled
        // and the guard at the top would turn away every later refresh.
        finish(std::nullopt);
    }
}

} // namespace bc::shell
