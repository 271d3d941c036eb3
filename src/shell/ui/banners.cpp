/*
 * Builds three strips that show or hide themselves from the store's state. Each constructor lays
 * out its widgets, subscribes to the store and ends with refresh(), which reads a fresh snapshot
 * and sets the visibility, so a caller need not show or hide them. The profile strip also keeps
 * state of its own: wanted() combines the account, its draft, a snooze in local storage and the
 * closed_ flag, while two inner widgets swap between question and form. Saving and logging out are
 * left to the callbacks passed in.
 */
#include "shell/ui/banners.h"

#include "core/error.h"

#include "core/clock.h"
#include "core/localStorage.h"
#include "widgets/themedStyle.h"
#include "store/dialogs.h"
#include "store/selectors.h"
#include "store/services.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace bc::shell {

// Each name is both the text and the data of a form entry, so renaming one also changes which
// drafts findData() can match in openForm().
const QStringList &profileSubspecialties()
{
    static const QStringList list = {"Adult Reconstruction",   "Trauma",      "Sports Medicine",
                                     "Shoulder & Elbow",       "Hand & Upper Extremity", "Foot & Ankle",
                                     "Spine",                  "Pediatric Orthopaedics", "Oncology",
                                     "General Orthopaedics",   "Other"};
    return list;
}

// The user id in the key keeps one account's snooze from hiding the reminder for another on the
// same device.
QString profileNudgeSnoozeKey(const QString &userId) { return QStringLiteral("brcr_profile_nudge_snoozed_") + userId; }

namespace {

// Call it after setObjectName(): the name is read here for the #id selector, which keeps the
// background and border off child widgets. The colours are token names, so "--warn-bg" turns {%1}
// into {--warn-bg} in the text passed to setThemedStyle().
void styleBanner(QWidget *w, const char *bg, const char *border, const char *text)
{
    // A QWidget subclass paints a style sheet background only with this attribute or a
    // paintEvent() of its own.
    w->setAttribute(Qt::WA_StyledBackground, true);
    widgets::setThemedStyle(w, QStringLiteral("QWidget#%4 { background: {%1}; border-bottom: 1px solid {%2}; } QLabel { color: {%3}; }")
                          .arg(QLatin1String(bg), QLatin1String(border), QLatin1String(text), w->objectName()));
}

} // namespace

CloudSessionBanner::CloudSessionBanner(store::Store &store, std::function<void()> logout, QWidget *parent)
    : QWidget(parent), store_(store)
{
    setObjectName(QStringLiteral("cloudSessionBanner"));
    setAccessibleName(QStringLiteral("Cloud sync is signed out"));
    styleBanner(this, "--warn-bg", "--warn-border", "--text-primary");
    auto *l = new QHBoxLayout(this);
    l->setContentsMargins(16, 6, 16, 6);
    text_ = new QLabel;
    text_->setWordWrap(true);
    auto *out = new QPushButton(QStringLiteral("Log out now"));
    connect(out, &QPushButton::clicked, this, [logout] {
        if (logout)
            logout();
    });
    l->addWidget(text_, 1);
    l->addWidget(out);
    // The callback ignores the selected pair and lets refresh() read the store again. The pair
    // must name the fields refresh() uses, so a new field used there belongs here too.
    store::bindSelector(
        this, store_, [](const store::StoreState &s) { return std::pair(s.cloudSessionDead, s.syncPendingCount); },
        [this](const auto &) { refresh(); }, false);
    refresh();
}

void CloudSessionBanner::refresh()
{
    const auto held = store_.snapshot();
    setVisible(held->cloudSessionDead);
    QString t = QStringLiteral("Cloud sync is signed out — your changes are saved on this device");
    // With 3 pending the text reads "saved on this device (3 waiting) but not syncing"; with 0 the
    // bracket is left out.
    if (held->syncPendingCount > 0)
        t += QStringLiteral(" (%1 waiting)").arg(held->syncPendingCount);
    t += QStringLiteral(" but not syncing. Log out and back in to reconnect.");
    text_->setText(t);
}

ProfileNudge::ProfileNudge(store::Store &store, bool demo,
                           std::function<void(const QString &, const QString &)> saveDetails, QWidget *parent)
    : QWidget(parent), store_(store), demo_(demo), saveDetails_(std::move(saveDetails))
{
    setObjectName(QStringLiteral("profileNudge"));
    setAccessibleName(QStringLiteral("Finish your profile"));
    styleBanner(this, "--accent-light", "--accent-border", "--text-primary");
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 6, 16, 6);

    prompt_ = new QWidget;
    auto *p = new QHBoxLayout(prompt_);
    p->setContentsMargins(0, 0, 0, 0);
    auto *text = new QLabel(QStringLiteral(
        "Finish your profile — add your subspecialty and program so Bramblecrest fits how you train."));
    text->setWordWrap(true);
    auto *add = new QPushButton(QStringLiteral("Add now"));
    add->setProperty("primary", true);
    auto *later = new QPushButton(QStringLiteral("Not now"));
    connect(add, &QPushButton::clicked, this, &ProfileNudge::openForm);
    connect(later, &QPushButton::clicked, this, &ProfileNudge::snooze);
    p->addWidget(text, 1);
    p->addWidget(add);
    p->addWidget(later);
    outer->addWidget(prompt_);

    form_ = new QWidget;
    auto *f = new QHBoxLayout(form_);
    f->setContentsMargins(0, 0, 0, 0);
    subspecialty_ = new QComboBox;
    subspecialty_->setAccessibleName(QStringLiteral("Subspecialty…"));
    // The first row carries empty data, which submit() reads as no choice made.
    subspecialty_->addItem(QStringLiteral("Subspecialty…"), QString());
    for (const QString &name : profileSubspecialties())
        subspecialty_->addItem(name, name);
    institution_ = new QLineEdit;
    institution_->setMaxLength(200);
    institution_->setPlaceholderText(QStringLiteral("Program or institution"));
    institution_->setAccessibleName(QStringLiteral("Program or institution"));
    save_ = new QPushButton(QStringLiteral("Save"));
    save_->setProperty("primary", true);
    auto *formLater = new QPushButton(QStringLiteral("Not now"));
    error_ = new QLabel;
    widgets::setThemedStyle(error_, QStringLiteral("color: {--danger-text};"));
    error_->hide();
    connect(save_, &QPushButton::clicked, this, &ProfileNudge::submit);
    connect(formLater, &QPushButton::clicked, this, &ProfileNudge::snooze);
    f->addWidget(subspecialty_);
    f->addWidget(institution_, 1);
    f->addWidget(save_);
    f->addWidget(formLater);
    f->addWidget(error_);
    form_->hide();
    outer->addWidget(form_);

    // Whether it is wanted also asks the clock (the snooze ends), on every change as the store goes.
    store::bindSelector(this, store_, store::selectWholeState, [this](const auto &) { refresh(); }, false);
    refresh();
}

// Asking needs a signed-in account with a non-empty id other than "demo" and a loaded draft. The
// snooze is looked up last, since its key needs that id.
bool ProfileNudge::wanted() const
{
    const auto held = store_.snapshot();
    const store::StoreState &st = *held;
    if (demo_ || closed_ || !st.isAuthenticated || !st.authUser || st.authUser->id.isEmpty() ||
        st.authUser->id == QLatin1String("demo") || !st.profileDraft)
        return false;
    // Both fields must be filled to end the reminder. An institution of spaces only counts as
    // missing.
    if (!st.profileDraft->subspecialty.isEmpty() && !st.profileDraft->institution.trimmed().isEmpty())
        return false;
    try {
        const std::optional<QString> raw = localStorage().getItem(profileNudgeSnoozeKey(st.authUser->id));
        bool ok = false;
        // A missing or non-numeric value leaves ok false and counts as no snooze. The number is
        // the end time in milliseconds: with 5000 stored, the reminder stays away at 4999 and may
        // return at 5000.
        const qint64 until = raw ? raw->toLongLong(&ok) : 0;
        if (ok && until > bc::clock().nowMs())
            return false;
    } catch (...) {
        // An unreadable snooze counts as none.
    }
    return true;
}

void ProfileNudge::refresh() { setVisible(wanted()); }

// Stores the end time, not the start, so wanted() needs no knowledge of the duration: a snooze
// taken at 1000 ms is stored as 604801000.
void ProfileNudge::snooze()
{
    const auto held = store_.snapshot();
    if (held->authUser) {
        try {
            localStorage().setItem(profileNudgeSnoozeKey(held->authUser->id),
                                   QString::number(bc::clock().nowMs() + kProfileNudgeSnoozeMs));
        } catch (...) {
            bc::logCaught(QStringLiteral("Could not snooze the profile reminder"));
        }
    }
    // Set even when there is no account or the write failed, so the strip goes away for the life
    // of this widget either way.
    closed_ = true;
    refresh();
}

void ProfileNudge::openForm()
{
    const auto held = store_.snapshot();
    const QString sub = held->profileDraft ? held->profileDraft->subspecialty : QString();
    // findData() gives -1 for a value not in the list, and max() turns that into row 0, the
    // placeholder.
    subspecialty_->setCurrentIndex(std::max(0, subspecialty_->findData(sub)));
    institution_->setText(held->profileDraft ? held->profileDraft->institution : QString());
    error_->hide();
    prompt_->hide();
    form_->show();
}

// Either field alone can be saved, although wanted() asks until both are filled, so closed_ is
// what hides the strip after a partial save. A failure leaves the form open with the entries in
// place for another try.
void ProfileNudge::submit()
{
    const QString sub = subspecialty_->currentData().toString();
    const QString inst = institution_->text().trimmed();
    if (sub.isEmpty() && inst.isEmpty()) {
        error_->setText(QStringLiteral("Add at least one of the two."));
        error_->show();
        return;
    }
    save_->setText(QStringLiteral("Saving…"));
    save_->setEnabled(false);
    QString failure;
    bool failed = false;
    try {
        if (saveDetails_)
            saveDetails_(sub, inst);
    } catch (...) {
        failed = true;
        // An error without text gets the general message; one whose text is "offline" shows as
        // "Could not save: offline".
        const QString msg = bc::errorText(std::current_exception(), QString());
        failure = msg.isEmpty() ? QStringLiteral("Could not save. Try again.") : QStringLiteral("Could not save: ") + msg;
    }
    // The button is restored before the outcome is looked at, so it works again after a failure
    // too.
    save_->setText(QStringLiteral("Save"));
    save_->setEnabled(true);
    if (failed) {
        error_->setText(failure);
        error_->show();
        return;
    }
    closed_ = true;
    refresh();
}

OrQuickModeBanner::OrQuickModeBanner(store::Store &store, QWidget *parent) : QWidget(parent), store_(store)
{
    setObjectName(QStringLiteral("orQuickModeBanner"));
    setAccessibleName(QStringLiteral("OR Quick Mode — Live Intraoperative Checklist Active"));
    styleBanner(this, "--danger-bg", "--danger-border", "--danger-text");
    auto *l = new QHBoxLayout(this);
    l->setContentsMargins(16, 6, 16, 6);
    // The accessible name gives a screen reader a word in place of the bullet character.
    auto *dot = new QLabel(QStringLiteral("●"));
    dot->setAccessibleName(QStringLiteral("Live"));
    auto *text = new QLabel(QStringLiteral("OR Quick Mode — Live Intraoperative Checklist Active").toUpper());
    text->setStyleSheet(QStringLiteral("font-weight: 700; letter-spacing: 1px;"));
    l->addWidget(dot);
    l->addWidget(text, 1);
    store::bindSelector(
        this, store_, [](const store::StoreState &s) { return std::tuple(s.mode, s.activeNav, s.selectedProcId); },
        [this](const auto &) { refresh(); }, false);
    refresh();
}

// All three conditions must hold, so moving to another page or clearing the selected procedure
// hides the strip even while the mode stays "or".
void OrQuickModeBanner::refresh()
{
    const auto held = store_.snapshot();
    setVisible(held->mode == QLatin1String("or") && held->activeNav == QLatin1String("procedures") &&
               held->selectedProcId.has_value());
}

} // namespace bc::shell
