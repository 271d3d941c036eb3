/*
 * Runs the demo's start, choice and restart by changing the shared store and calling the supplied
 * ports. The stored choice drives it: start() reads it back through demoMode() and either shows
 * the chooser or signs in the demo user, opens a vault and loads the lists. chooseDemoMode()
 * stores a choice and runs start() again, while restartDemo() removes it and returns the store to
 * the chooser. The lifecycle must be set before start(), or the list loading and card selection
 * are skipped.
 */
#include "demo/demoActions.h"

#include "core/error.h"
#include "core/log.h"
#include "core/requiredHooks.h"
#include "db/vault.h"
#include "demo/demoDataset.h"
#include "store/cardActions.h"
#include "store/services.h"
#include "store/startup.h"

namespace bc::demo {

store::AuthUser demoUser()
{
    store::AuthUser u;
    u.id = QStringLiteral("demo");
    u.name = QStringLiteral("Demo");
    return u;
}

QStringList DemoPorts::missingRequired() const
{
    QStringList missing;
    checkHook(missing, readLocal, "readLocal");
    checkHook(missing, writeLocal, "writeLocal");
    checkHook(missing, removeLocal, "removeLocal");
    return missing;
}

// The required hooks are checked before the defaults go in; openVault and seedSample may be left
// empty because they get theirs here.
DemoActions::DemoActions(store::StoreServices &services, DemoPorts ports) : s_(services), p_(std::move(ports))
{
    requireHooks("DemoPorts", p_.missingRequired());
    if (!p_.openVault)
        p_.openVault = [] {
            db::initMemoryVault();
            clearLibrary();
        };
    if (!p_.seedSample)
        p_.seedSample = [] { seedVault(demoDataset()); };
}

store::OptText DemoActions::demoMode() const
{
    // A failed read is logged and counts as no choice, so start() falls back to the chooser. The
    // comparison is exact: a stored "Sample" also gives none.
    try {
        const store::OptText v = p_.readLocal(QString::fromLatin1(kDemoModeKey));
        if (v == QLatin1String(kSampleMode) || v == QLatin1String(kBlankMode))
            return v;
    } catch (...) {
        bc::logCaught(QStringLiteral("the demo choice could not be read"));
    }
    return std::nullopt;
}

void DemoActions::start()
{
    // 1.
    s_.store.set([](store::StoreState &st) {
        st.loading = true;
        st.dbError.reset();
    });
    // 2. Nothing chosen yet: the chooser.
    const store::OptText mode = demoMode();
    if (!mode) {
        s_.store.set([](store::StoreState &st) {
            st.needsDemoChoice = true;
            st.loading = false;
        });
        return;
    }
    // 3. The demo user.
    s_.store.set([](store::StoreState &st) {
        st.needsDemoChoice = false;
        st.isAuthenticated = true;
        st.authUser = store::makeRec(demoUser());
        st.needsProfile = false;
        st.needsFirstCase = false;
        st.isNewAccount = false;
    });
    // 4. A fresh vault, with the sample library when that was chosen.
    try {
        // Opening comes before seeding, since the sample goes into the vault just opened. If
        // either throws, loading ends, dbError holds the message and the lists are not loaded, but
        // the demo user stays signed in.
        p_.openVault();
        if (*mode == QLatin1String(kSampleMode))
            p_.seedSample();
    } catch (...) {
        const QString msg = errorText(std::current_exception());
        log::warn("Bramblecrest", QStringLiteral("Demo init failed: ") + msg);
        s_.store.set([&](store::StoreState &st) {
            st.loading = false;
            st.dbError = msg;
        });
        return;
    }
    // 5. The lists; 6. the sample's worked-up card, or nothing open.
    if (life_) {
        life_->loadScopeData();
        if (*mode == QLatin1String(kSampleMode)) {
            s_.store.set([](store::StoreState &st) { st.activeSurgeonId = QStringLiteral("dr_alpha"); });
            life_->setSelectedProc(QStringLiteral("tka"), QStringLiteral("dr_alpha"));
        }
    }
    // Clears a selection left in the store, which a blank library could not match.
    if (*mode == QLatin1String(kBlankMode))
        s_.store.set([](store::StoreState &st) {
            st.selectedProcId.reset();
            st.activeSurgeonId.reset();
        });
    // 7.
    s_.store.set([](store::StoreState &st) { st.loading = false; });
}

void DemoActions::chooseDemoMode(const QString &choice)
{
    // Checked before anything is written, so an unknown choice leaves both storage and store
    // unchanged.
    if (choice != QLatin1String(kSampleMode) && choice != QLatin1String(kBlankMode))
        throw Error(QStringLiteral("Unknown demo choice: ") + choice);
    // Must precede start(), which takes the mode from storage and not from this argument.
    p_.writeLocal(QString::fromLatin1(kDemoModeKey), choice);
    s_.store.set([](store::StoreState &st) { st.needsDemoChoice = false; });
    start();
}

void DemoActions::restartDemo()
{
    // A failed removal does not stop the restart; the chooser still appears because
    // needsDemoChoice is set directly below.
    try {
        p_.removeLocal(QString::fromLatin1(kDemoModeKey));
    } catch (...) {
        bc::logCaught(QStringLiteral("the demo choice could not be removed"));
    }
    // A fresh vault: what the visitor added is gone with the old one, and so is its undo history.
    p_.openVault();
    s_.beginNextSession();
    if (life_)
        life_->loadScopeData(true);
    s_.store.set([](store::StoreState &st) {
        store::clearOpenCard(st);
        // A fresh start opens where a first start does: on the procedures.
        st.activeNav = QStringLiteral("procedures");
        st.needsDemoChoice = true;
        st.isAuthenticated = false;
        st.authUser.reset();
        st.loading = false;
    });
}

} // namespace bc::demo
