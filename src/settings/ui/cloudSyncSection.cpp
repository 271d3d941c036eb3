// The Cloud Sync section: status chip, live-connection diagnostics, the device switch, the legend,
// what syncs and what stays, and the footer with the manual pull.
#include "core/config.h"
#include "demo/demoMode.h"
#include "settings/cloudSyncView.h"
#include "settings/settingsActions.h"
#include "settings/ui/pageSections.h"
#include "settings/ui/settingsPage.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "store/services.h"
#include "widgets/themedStyle.h"
#include "widgets/toggleSwitch.h"

#include <QDateTime>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::settings {

namespace {

// The slice of store state this section draws from. The defaulted equality compares all the
// fields, so two snapshots are equal only when nothing drawn here differs; a new value that
// refresh() shows belongs in this struct, or a change to it will not count as one.
struct SyncView {
    bool signedIn = false;
    QString email;
    QString status;
    int pending = 0;
    bool live = false;
    bool syncOn = true;
    bool demo = false;
    bool operator==(const SyncView &) const = default;
};

// Reduces the store to the values refresh() needs, without touching a widget. It is handed to
// bindSelector() in the constructor, and its result replaces view_ as a whole.
SyncView selectSync(const store::StoreState &s)
{
    SyncView v;
    // Both halves matter: the flag alone does not prove that there is a user, and the next line
    // reads authUser only when signedIn holds. A signed-out state leaves email empty.
    v.signedIn = s.isAuthenticated && s.authUser;
    v.email = v.signedIn ? s.authUser->email : QString();
    v.status = s.syncStatus;
    v.pending = s.syncPendingCount;
    v.live = s.realtimeLive;
    // The demo never syncs, whatever this device's switch holds.
    v.demo = demo::isDemoMode();
    // syncOn is the effective state, not the stored switch: with cloudSyncEnabled true in a demo
    // it is still false, so the chip, the title and the pull button all follow the demo rule
    // without testing for it.
    v.syncOn = s.cloudSyncEnabled && !v.demo;
    return v;
}

// Makes a 10 px circle, since a radius of 5 is half the side. The glow is a border within the same
// fixed size, so a glowing dot does not shift its neighbours. It is created without a parent; the
// layout it is added to supplies one.
QLabel *dot(const QString &color, bool glow = false)
{
    auto *d = new QLabel;
    d->setFixedSize(10, 10);
    d->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px; %2")
                         .arg(color, glow ? QStringLiteral("border: 2px solid rgba(245,158,11,0.45);") : QString()));
    return d;
}

// The look comes from the dynamic "tone" property, not from a style set here. It is set before the
// label is shown because Qt evaluates property selectors when it polishes a widget; changing the
// property later would need a new polish.
QLabel *muted(const QString &text)
{
    auto *l = new QLabel(text);
    l->setWordWrap(true);
    l->setProperty("tone", QStringLiteral("muted"));
    return l;
}

QWidget *bulletList(const QString &title, const QStringList &items)
{
    auto *box = new QWidget;
    auto *l = new QVBoxLayout(box);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(3);
    auto *t = new QLabel(title);
    t->setStyleSheet(QStringLiteral("font-weight: 600;"));
    l->addWidget(t);
    for (const QString &item : items)
        l->addWidget(muted(QStringLiteral("• ") + item));
    // The stretch takes up the spare height, so a short list stays at the top when it stands
    // beside a long one. Here the lists have 11 items and 1 item.
    l->addStretch(1);
    return box;
}

// Builds its widgets once in the constructor and afterwards only updates them. Store changes,
// diagnostics lines and finished pulls each write their own members and then call refresh(), which
// redraws everything from those members; the event handlers never set texts themselves.
class CloudSyncSection : public QWidget {
public:
    // page is used only for its shown and hidden signals and is not made the parent. The signal
    // connections have this section as their context, so Qt drops them when it is destroyed.
    CloudSyncSection(SettingsGroups &groups, SettingsPage *page) : g_(groups)
    {
        setObjectName(QStringLiteral("cloudSyncSection"));
        auto *l = new QVBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(10);
        auto *head = new QHBoxLayout;
        head->addWidget(sectionTitle(QStringLiteral(" Cloud Sync")));
        head->addStretch(1);
        chip_ = new QFrame;
        chip_->setObjectName(QStringLiteral("syncChip"));
        chip_->setAttribute(Qt::WA_StyledBackground, true);
        // The style names the frame by its id because QLabel derives from QFrame: a plain QFrame
        // selector would also draw the border and background around the label inside the chip.
        widgets::setThemedStyle(chip_, QStringLiteral("QFrame#syncChip { background: {--neutral-chip-bg}; border: 1px solid {--border};"
                                                      " border-radius: 12px; }"));
        // Kept as a member because refresh() inserts a newly made dot at the front of this row
        // each time.
        chipRow_ = new QHBoxLayout(chip_);
        chipRow_->setContentsMargins(10, 4, 12, 4);
        chipRow_->setSpacing(6);
        chipLabel_ = new QLabel;
        chipLabel_->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: 600;"));
        chipRow_->addWidget(chipLabel_);
        head->addWidget(chip_);
        l->addLayout(head);
        intro_ = sectionText(QString());
        l->addWidget(intro_);
        diag_ = muted(QString());
        diag_->setObjectName(QStringLiteral("syncDiagnostics"));
        // Lets the user select the diagnostics with the mouse and copy them.
        diag_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        l->addWidget(diag_);

        // The device switch.
        switchBox_ = new QFrame;
        switchBox_->setObjectName(QStringLiteral("syncSwitchBox"));
        switchBox_->setAttribute(Qt::WA_StyledBackground, true);
        auto *sw = new QHBoxLayout(switchBox_);
        sw->setContentsMargins(14, 12, 14, 12);
        sw->setSpacing(12);
        auto *words = new QVBoxLayout;
        words->setSpacing(3);
        switchTitle_ = new QLabel;
        switchTitle_->setStyleSheet(QStringLiteral("font-weight: 700;"));
        switchText_ = new QLabel;
        switchText_->setWordWrap(true);
        switchText_->setStyleSheet(QStringLiteral("font-size: 13px;"));
        switchPending_ = new QLabel;
        switchPending_->setStyleSheet(QStringLiteral("font-size: 13px;"));
        words->addWidget(switchTitle_);
        words->addWidget(switchText_);
        words->addWidget(switchPending_);
        sw->addLayout(words, 1);
        switch_ = new widgets::ToggleSwitch(QStringLiteral("Cloud sync"));
        switch_->setObjectName(QStringLiteral("cloudSyncSwitch"));
        sw->addWidget(switch_, 0, Qt::AlignTop);
        l->addWidget(switchBox_);
        // The switch reports a request and requestSync() decides. What the switch shows is set
        // again by refresh() from the store's value, so a declined request does not leave it in
        // the wrong position.
        connect(switch_, &widgets::ToggleSwitch::changeRequested, this, [this](bool on) { requestSync(on); });

        // The legend.
        auto *legend = new QFrame;
        legend->setObjectName(QStringLiteral("syncLegend"));
        legend->setAttribute(Qt::WA_StyledBackground, true);
        widgets::setThemedStyle(legend, QStringLiteral("QFrame#syncLegend { background: {--bg-hover}; border: 1px solid {--border-light};"
                                                       " border-radius: 8px; }"));
        auto *lg = new QGridLayout(legend);
        lg->setContentsMargins(14, 10, 14, 12);
        lg->setHorizontalSpacing(10);
        lg->setVerticalSpacing(6);
        auto *legendTitle = new QLabel(QStringLiteral("What the dot in your sidebar means"));
        legendTitle->setStyleSheet(QStringLiteral("font-weight: 600;"));
        // The title spans the three columns of row 0, so the entries start at row 1: dot, name,
        // meaning.
        lg->addWidget(legendTitle, 0, 0, 1, 3);
        int r = 1;
        for (const LegendRow &row : syncLegend()) {
            // The dot sits on the first line of its row, even when the meaning wraps.
            auto *dotBox = new QWidget;
            auto *dotLine = new QVBoxLayout(dotBox);
            // The 4 px top margin brings the 10 px dot down to the middle of the first text line,
            // as the cell itself is aligned to the top.
            dotLine->setContentsMargins(0, 4, 0, 0);
            dotLine->addWidget(dot(row.color));
            lg->addWidget(dotBox, r, 0, Qt::AlignTop);
            auto *name = new QLabel(row.label);
            name->setStyleSheet(QStringLiteral("font-weight: 600; font-size: 12px;"));
            lg->addWidget(name, r, 1, Qt::AlignTop);
            lg->addWidget(muted(row.meaning), r, 2);
            ++r;
        }
        // The meaning column takes the spare width, which keeps the dots and names narrow and
        // gives the wrapping text the most room.
        lg->setColumnStretch(2, 1);
        l->addWidget(legend);

        // What syncs and what stays.
        auto *lists = new QHBoxLayout;
        lists->setSpacing(24);
        lists->addWidget(bulletList(QStringLiteral("✓ Syncs across devices"),
                                    {QStringLiteral("Procedures & steps"), QStringLiteral("Surgeon preferences"),
                                     QStringLiteral("Implant lists"), QStringLiteral("Evidence & video links"),
                                     QStringLiteral("Notes"), QStringLiteral("Custom sections"),
                                     QStringLiteral("Uploaded media files"), QStringLiteral("OR session history"),
                                     QStringLiteral("Theme & last-viewed procedure"),
                                     QStringLiteral("Recent Literature Search questions"),
                                     QStringLiteral("AI API keys (between your computers)")}),
                         1);
        lists->addWidget(bulletList(QStringLiteral("✗ Stays local only"), {QStringLiteral("Per-device viewer settings (zoom, layout)")}), 1);
        l->addLayout(lists);

        // The footer.
        auto *line = new QFrame;
        line->setFixedHeight(1);
        widgets::setThemedStyle(line, QStringLiteral("background: {--border};"));
        l->addWidget(line);
        auto *foot = new QHBoxLayout;
        auto *who = new QVBoxLayout;
        who->setSpacing(2);
        account_ = new QLabel;
        account_->setWordWrap(true);
        lastPull_ = muted(QString());
        who->addWidget(account_);
        who->addWidget(lastPull_);
        foot->addLayout(who, 1);
        pull_ = pageButton(QStringLiteral("⟳ Pull now"), QStringLiteral("ghost"));
        pull_->setObjectName(QStringLiteral("pullNow"));
        auto *manage = pageButton(QStringLiteral("Manage account ↗"), QStringLiteral("link"));
        manage->setObjectName(QStringLiteral("manageAccount"));
        foot->addWidget(pull_, 0, Qt::AlignVCenter);
        foot->addWidget(manage, 0, Qt::AlignVCenter);
        l->addLayout(foot);
        connect(pull_, &QPushButton::clicked, this, [this] { pullNow(); });
        connect(manage, &QPushButton::clicked, this, [] { store::openExternalLink(config(cfg::accountPageUrl)); });

        // Bound only after the widgets that refresh() writes to have been created. Moving this
        // above any of them would let a store update reach a null pointer.
        store::bindSelector(this, g_.store, selectSync, [this](const SyncView &v) {
            view_ = v;
            refresh();
        });
        // The diagnostics are followed only while the page is shown.
        connect(page, &SettingsPage::pageShown, this, [this] { followDiagnostics(true); });
        // Hiding the page ends the subscription and drops the lines, so the next visit starts with
        // fresh diagnostics.
        connect(page, &SettingsPage::pageHidden, this, [this] { followDiagnostics(false); });
    }

    // Ends the subscription if the section is destroyed while its page is still shown; no hidden
    // signal would do it then.
    ~CloudSyncSection() override { followDiagnostics(false); }

private:
    // Redraws the whole section from view_, diagLines_, pulling_ and lastPullAt_. It may be called
    // at any time and any number of times after construction, and it changes none of those
    // members.
    void refresh()
    {
        const SyncView &v = view_;
        QString intro = QStringLiteral("Your data syncs automatically in the background whenever you make changes. Sign in to the "
                                       "same account on any machine to access your full library.");
        if (v.pending > 0)
            intro += QStringLiteral(" ") + changeCount(v.pending) + QStringLiteral(" waiting to sync.");
        intro_->setText(intro);

        const SyncChip chip = syncChip({v.syncOn, v.status, v.pending, v.live});
        // The dot's colour and glow are fixed when it is made, so a new chip state needs a new
        // dot. The old one is deleted once control returns to the event loop, and its layout then
        // lets go of it. Index 0 keeps the new dot before the label.
        if (chipDot_)
            chipDot_->deleteLater();
        chipDot_ = dot(chip.color, chip.glow);
        chipRow_->insertWidget(0, chipDot_);
        chipLabel_->setText(chip.label);
        chip_->setAccessibleName(QStringLiteral("Sync status: ") + chip.label);

        diag_->setText(diagLines_.join(QLatin1Char('\n')));
        // The lines are shown only where they explain something: sync is meant to run but the live
        // connection is down. With sync off, with a live connection or with no lines, the label
        // takes no space.
        diag_->setVisible(v.syncOn && !v.live && !diagLines_.isEmpty());

        switch_->setChecked(v.syncOn);
        // In the demo syncOn is forced to false, so the switch shows off and cannot be moved.
        switch_->setEnabled(!v.demo);
        switchTitle_->setText(v.syncOn ? QStringLiteral("Cloud sync is on") : QStringLiteral("Cloud sync is off"));
        switchText_->setText(v.demo ? QStringLiteral("This is the demo: nothing is sent or received, and nothing is kept after "
                                                     "you close Bramblecrest.")
                             : v.syncOn ? QStringLiteral("This machine sends its changes up and pulls changes down automatically.")
                                      : QStringLiteral("Nothing is sent or received on this machine. Your work still saves normally "
                                                       "and is queued, so turning sync back on sends the backlog rather than losing "
                                                       "it. Changes made on your other devices will not appear here."));
        switchPending_->setText(changeCount(v.pending) + QStringLiteral(" waiting to send."));
        // Here the count is shown only while sync is off, when the changes are held back. With 3
        // pending changes and sync on, the intro text alone mentions them.
        switchPending_->setVisible(!v.syncOn && v.pending > 0);
        widgets::setThemedStyle(switchBox_, v.syncOn ? QStringLiteral("QFrame#syncSwitchBox { background: {--bg-hover}; border: 1px solid {--border};"
                                                                      " border-radius: 8px; }")
                                                     : QStringLiteral("QFrame#syncSwitchBox { background: {--warn-bg}; border: 1px solid {--warn-border};"
                                                                      " border-radius: 8px; } QFrame#syncSwitchBox QLabel { color: {--warn-text-strong}; }"));

        // An account without an email is handled like no account: the offline text appears, and
        // both the last pull and the pull button are hidden.
        const bool withEmail = v.signedIn && !v.email.isEmpty();
        account_->setText(withEmail ? QStringLiteral("Signed in as ") + v.email
                                    : QStringLiteral("Running offline — sign in to enable sync."));
        // lastPullAt_ holds milliseconds since the epoch and is shown as local time of day.
        // Without a pull in this section's lifetime it is empty, and the label is cleared and
        // hidden.
        lastPull_->setText(lastPullAt_ ? QStringLiteral("Last manual pull: ") +
                                             QDateTime::fromMSecsSinceEpoch(*lastPullAt_).toLocalTime().toString(QStringLiteral("HH:mm:ss"))
                                       : QString());
        lastPull_->setVisible(withEmail && lastPullAt_.has_value());
        pull_->setVisible(withEmail && v.syncOn);
        // Disabled for the length of a pull; the guard in pullNow() covers calls that do not come
        // through the button.
        pull_->setEnabled(!pulling_);
        pull_->setText(pulling_ ? QStringLiteral("⟳ Pulling…") : QStringLiteral("⟳ Pull now"));
        // The accessible name follows the visible text, so assistive tools also learn that a pull
        // is running.
        pull_->setAccessibleName(pull_->text());
    }

    // Turning sync off takes effect without a question, as local work goes on being saved. Turning
    // it on asks first, because the pull that follows reconciles local data with the server's.
    void requestSync(bool on)
    {
        if (!on) {
            g_.scope.setCloudSyncEnabled(false);
            return;
        }
        // confirmDialog() returns only when the user has answered, and this section can be
        // destroyed in the meantime. The guarded pointer turns null in that case, and no member
        // may be touched after it.
        QPointer<CloudSyncSection> self(this);
        const bool yes = store::confirmDialog(
            QStringLiteral("This machine will start sending its changes up and pulling changes down again.\nIf your local library "
                           "is currently the good copy, back it up first — a pull reconciles local data against what the server holds."),
            QStringLiteral("Turn cloud sync back on?"));
        if (!self)
            return;
        if (yes)
            g_.scope.setCloudSyncEnabled(true);
        // Runs for both answers. After a "no" the store has not changed, so no update would arrive
        // to put the switch back; this call resets it from view_.
        refresh();
    }

    // Runs one pull at a time: a second call during a pull returns at once. The flag is set and
    // drawn before the action starts, so a callback that comes back immediately still finds the
    // right order of states.
    void pullNow()
    {
        if (pulling_)
            return;
        pulling_ = true;
        refresh();
        QPointer<CloudSyncSection> self(this);
        // The callback may outlive the section, so it holds a guarded pointer and not this. It is
        // the only place that clears pulling_, so the action has to call it for the button to
        // become usable again.
        g_.actions.pullNow([self](qint64 at) {
            if (!self)
                return;
            self->pulling_ = false;
            self->lastPullAt_ = at;
            self->refresh();
        });
    }

    // Starts or stops the diagnostics subscription. An existing one is ended first in either case,
    // so two shown signals in a row still leave just one listener.
    void followDiagnostics(bool on)
    {
        if (unsubscribe_) {
            // The function is moved out and the member cleared before the call, so a nested call
            // of followDiagnostics() from within stop() finds nothing to stop and cannot run it
            // twice.
            auto stop = std::move(unsubscribe_);
            unsubscribe_ = nullptr;
            stop();
        }
        if (!on) {
            diagLines_.clear();
            return;
        }
        const SettingsPorts &ports = g_.actions.ports();
        // The port is optional. Without it there are no lines, and refresh() keeps the diagnostics
        // label hidden.
        if (!ports.onRealtimeDiag)
            return;
        QPointer<CloudSyncSection> self(this);
        unsubscribe_ = ports.onRealtimeDiag([self](const QStringList &lines) {
            if (!self)
                return;
            self->diagLines_ = lines;
            self->refresh();
        });
    }

    // Held by value, so the reference given to the constructor need not outlive this section.
    SettingsGroups g_;
    // The last snapshot from the store; refresh() can run from it when the store itself has not
    // changed.
    SyncView view_;
    QFrame *chip_ = nullptr;
    QHBoxLayout *chipRow_ = nullptr;
    // The dot now in use, null until the first refresh().
    QLabel *chipDot_ = nullptr;
    QLabel *chipLabel_ = nullptr;
    QLabel *intro_ = nullptr;
    QLabel *diag_ = nullptr;
    QFrame *switchBox_ = nullptr;
    QLabel *switchTitle_ = nullptr;
    QLabel *switchText_ = nullptr;
    QLabel *switchPending_ = nullptr;
    widgets::ToggleSwitch *switch_ = nullptr;
    QLabel *account_ = nullptr;
    QLabel *lastPull_ = nullptr;
    QPushButton *pull_ = nullptr;
    bool pulling_ = false;
    // Set by a finished manual pull only, and kept in memory, so a newly created section starts
    // without it.
    std::optional<qint64> lastPullAt_;
    QStringList diagLines_;
    // Ends the current diagnostics subscription; empty when there is none.
    std::function<void()> unsubscribe_;
};

} // namespace

// The section is returned without a parent, so the caller has to place it in a layout or give it a
// parent to own it.
QWidget *createCloudSyncSection(SettingsGroups &groups, SettingsPage *page) { return new CloudSyncSection(groups, page); }

} // namespace bc::settings
