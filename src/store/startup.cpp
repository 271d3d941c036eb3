/*
 * Takes the store from program start to an open vault, and handles sign-in, sign-out, the profile
 * and the stored session file. initApp restores the account, opens its vault, loads lists and
 * settings, and then pulls from the cloud; afterLogin does the same for an account signing in
 * while the program runs, and logout empties the store again. Outside calls go through the ports
 * in p_, which the constructor completes, and results land in the shared store. Callbacks handed
 * out hold a weak pointer to d_->alive, so one that arrives after destruction does nothing. A
 * failing step is usually logged and passed over, but a vault that cannot be opened sets dbError
 * and ends the sequence before any sync.
 */
#include "store/startup.h"

#include "core/clock.h"
#include "core/error.h"
#include "core/localStorage.h"
#include "core/host.h"
#include "core/log.h"
#include "core/requiredHooks.h"
#include "db/catalogueRepo.h"
#include "db/notesRepo.h"
#include "db/sectionRepo.h"
#include "media/settingsState.h"
#include "store/connectivity.h"
#include "store/devicePrefs.h"
#include "store/dialogs.h"
#include "store/keys.h"
#include "store/lifecycleImpl.h"
#include "store/aiPanelState.h"
#include "store/services.h"
#include "store/shareState.h"

#include <QDateTime>
#include <QFile>
#include <QTimeZone>
#include <QJsonDocument>
#include <QUrl>
#include <QUrlQuery>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bc::store {

namespace {

// Holds "0" when the user chose not to be remembered; a missing or unreadable value counts as
// remembered.
const QString kRememberMe = QStringLiteral("bramblecrest_remember_me");
// Settings that pushSyncedSettingsOnce queues for the cloud. A name added here does not reach a
// device that already carries the backfill mark unless the version in that mark's key changes too.
const QStringList kSyncedSettings = {QStringLiteral("anthropic_api_key"), QStringLiteral("gemini_api_key"),
                                     QStringLiteral("oe_email")};


// A missing key, JSON null, a value that is not a string and a text of spaces all count as blank,
// because toString() gives an empty text for the first three and trimming empties the last.
bool blank(const QJsonObject &row, const char *key) { return row.value(QLatin1String(key)).toString().trimmed().isEmpty(); }

} // namespace

// Names the ports that have no default, so the constructor can refuse to go on without them. The
// other ports may stay empty and are filled or checked where they are used.
QStringList LifecyclePorts::missingRequired() const
{
    QStringList missing;
    checkHook(missing, pull, "pull");
    checkHook(missing, uploads, "uploads");
    checkHook(missing, session, "session");
    checkHook(missing, account, "account");
    checkHook(missing, loadSettings, "loadSettings");
    return missing;
}

// The required ports are checked first; then each empty optional port gets the program's own
// implementation. A port the caller set is left alone, which is how a test replaces a single call.
// Several defaults capture this, so they must not outlive the object.
AppLifecycle::AppLifecycle(StoreServices &s, LifecyclePorts ports) : s_(s), p_(std::move(ports)), d_(std::make_unique<Impl>())
{
    requireHooks("LifecyclePorts", p_.missingRequired());
    if (!p_.fieldKey)
        p_.fieldKey = &vaultFieldKey();
    if (!p_.setBlockedWriteHandler)
        p_.setBlockedWriteHandler = [](std::function<void()> onBlocked) { db::setBlockedWriteHandler(std::move(onBlocked)); };
    // These two are replaced only as a pair, so the answer and the change notice come from the
    // same source. If a caller gives just one, the other stays empty: online() then answers true,
    // and ensureSyncCallback registers no reconnect handler.
    if (!p_.isOnline && !p_.onConnectivity) {
        p_.isOnline = [] { return systemOnline(); };
        p_.onConnectivity = [](std::function<void(bool)> changed) { watchSystemOnline(std::move(changed)); };
    }
    if (!p_.recordScopeDiag)
        p_.recordScopeDiag = [](const QString &event, const QString &detail) { store::recordScopeDiag(event, detail); };
    if (!p_.listenDeepLinks)
        p_.listenDeepLinks = [](std::function<void(const QStringList &)> onLinks) {
            // The host is also the connection's context object, so Qt ends the connection when the
            // host goes. Each link arrives alone and is wrapped in a list, the form
            // handleDeepLinks takes.
            if (Host *host = Host::instance())
                QObject::connect(host, &Host::deepLinkReceived, host, [onLinks](const QString &url) { onLinks({url}); });
        };
    if (!p_.deepLinksAtStart)
        p_.deepLinksAtStart = [] { return Host::instance() ? Host::instance()->deepLinksAtStart() : QStringList(); };
    if (!p_.initDB)
        p_.initDB = [](const db::VaultRequest &r) { db::initDB(r); };
    if (!p_.switchUser)
        p_.switchUser = [](const QString &u) { db::switchUser(u); };
    if (!p_.getSubspecialties)
        p_.getSubspecialties = [] { return db::getSubspecialties(); };
    if (!p_.getProcedures)
        p_.getProcedures = [] { return db::getProcedures(); };
    if (!p_.getSurgeons)
        p_.getSurgeons = [] { return db::getSurgeons(); };
    if (!p_.getCustomSections)
        p_.getCustomSections = [] { return db::getCustomSections(); };
    if (!p_.getNoteSections)
        p_.getNoteSections = [] { return db::getNoteSections(); };
    if (!p_.getNotePages)
        p_.getNotePages = [] { return db::getAllNotePages(); };
    if (!p_.readLocal)
        p_.readLocal = [](const QString &k) { return localStorage().getItem(k); };
    if (!p_.writeLocal)
        p_.writeLocal = [](const QString &k, const QString &v) { localStorage().setItem(k, v); };
    if (!p_.removeLocal)
        p_.removeLocal = [](const QString &k) { localStorage().removeItem(k); };
    if (!p_.claimPrefs)
        p_.claimPrefs = [](const QString &u) { claimDevicePrefs(u); };
    if (!p_.activeVaultIsWorkspace)
        p_.activeVaultIsWorkspace = [] { return db::getActiveScope().isWorkspace(); };
    // The last profile read is kept on the device, so a start without network keeps the account's name.
    if (!p_.cachedProfile && !p_.cacheProfile) {
        // Goes through readLocal, so a storage error reads as no cached profile instead of
        // throwing. Broken JSON and an empty object also give none, which keeps an empty row from
        // passing as a profile that was read.
        p_.cachedProfile = [this](const QString &userId) -> std::optional<QJsonObject> {
            const OptText raw = readLocal(QStringLiteral("bramblecrest_cached_profile:") + userId);
            const QJsonObject o = raw ? QJsonDocument::fromJson(raw->toUtf8()).object() : QJsonObject{};
            return o.isEmpty() ? std::nullopt : std::optional(o);
        };
        p_.cacheProfile = [this](const QString &userId, const QJsonObject &row) {
            writeLocal(QStringLiteral("bramblecrest_cached_profile:") + userId,
                       QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact)));
        };
    }
    // The content-fill index lives in the store's fill actions. A selection waits (at most the given
    // time, never blocking) only while the index of the open vault has not landed yet.
    if (!p_.refreshFilledTemplates)
        p_.refreshFilledTemplates = [this] { s_.fill.refreshFilledTemplates(); };
    if (!p_.resetFillIndex)
        p_.resetFillIndex = [this] { s_.fill.resetStars(); };
    if (!p_.markWideRefresh)
        p_.markWideRefresh = [this] { s_.fill.markWideRefresh(); };
    // The default ignores the time limit it is given and leaves the flush to the save actions.
    if (!p_.flushPendingPushes)
        p_.flushPendingPushes = [this](qint64) { s_.save.flushPendingPushes(); };
    if (!p_.waitForFillIndex)
        p_.waitForFillIndex = [this](qint64 maxMs, std::function<void()> done) {
            s_.fill.whenLanded(maxMs, std::move(done));
        };
    // Set only when nobody else has, and remembered in ownsReloadLists_, because the lambda
    // captures this and the destructor must take back exactly what was installed here.
    if (!s_.fill.reloadLists) {
        ownsReloadLists_ = true;
        s_.fill.reloadLists = [this] {
            readLists({QStringLiteral("subspecialties"), QStringLiteral("procedures"), QStringLiteral("surgeons")});
        };
    }
    if (!s_.ports.selectCard) {
        ownsSelectCard_ = true;
        // A procedure decides the selection whenever one is given; the surgeon counts only without
        // a procedure, and with neither the selection stays as it is.
        s_.ports.selectCard = [this](const OptText &procId, const OptText &surgeonId) {
            if (procId)
                setSelectedProc(procId);
            else if (surgeonId)
                setSurgeon(*surgeonId);
        };
    }
}

// The selection is written out first, while ports and services are still whole. Then the hooks
// that point into this object are removed from the services, which live on, and both timers are
// cancelled so that neither fires into a destroyed object.
AppLifecycle::~AppLifecycle()
{
    flushSelectionPrefs();
    if (ownsSelectCard_)
        s_.ports.selectCard = nullptr;
    if (ownsReloadLists_)
        s_.fill.reloadLists = nullptr;
    if (d_->syncedTimer)
        bc::clock().cancel(*d_->syncedTimer);
    if (d_->stopPoll)
        bc::clock().cancel(*d_->stopPoll);
}

// ---- Small helpers --------------------------------------------------------------------------------

OptText AppLifecycle::readLocal(const QString &key) const
{
    try {
        return p_.readLocal(key);
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("could not read %1: %2").arg(key, errorText(std::current_exception())));
        return std::nullopt;
    }
}

// A failed write is logged and not reported to the caller, so use it only where losing the value
// does no harm beyond this run.
void AppLifecycle::writeLocal(const QString &key, const QString &value)
{
    try {
        p_.writeLocal(key, value);
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("could not store %1: %2").arg(key, errorText(std::current_exception())));
    }
}

void AppLifecycle::removeLocal(const QString &key)
{
    try {
        p_.removeLocal(key);
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("could not remove %1: %2").arg(key, errorText(std::current_exception())));
    }
}

// Without a port to ask, the device counts as online, so work is tried and not held back.
bool AppLifecycle::online() const { return !p_.isOnline || p_.isOnline(); }

OutboxPort &AppLifecycle::outbox() const { return *s_.ports.outbox; }

ChangeFeedPort &AppLifecycle::feeds() const { return *s_.ports.feeds; }

void AppLifecycle::diag(const QString &event, const QString &detail)
{
    p_.recordScopeDiag(event, detail);
}

// Gives the scope kept on the device, or none when the text is missing, unreadable, not a JSON
// object or empty. The kind is not checked here, and workspaceId stays unset unless it is stored
// as a string, so callers must handle both.
std::optional<SavedScope> AppLifecycle::savedScope() const
{
    const OptText raw = readLocal(QString::fromLatin1(keys::kActiveScope));
    if (!raw)
        return std::nullopt;
    const QJsonObject o = QJsonDocument::fromJson(raw->toUtf8()).object();
    if (o.isEmpty())
        return std::nullopt;
    SavedScope s;
    s.kind = o.value(QStringLiteral("kind")).toString();
    if (o.value(QStringLiteral("workspaceId")).isString())
        s.workspaceId = o.value(QStringLiteral("workspaceId")).toString();
    s.name = o.value(QStringLiteral("name")).toString();
    return s;
}

// ---- Start-up -------------------------------------------------------------------------------------

void AppLifecycle::initApp()
{
    // A demo start replaces the whole sequence: no callbacks, links, session or vault are set up
    // here.
    if (p_.demoStart) {
        p_.demoStart();
        return;
    }
    s_.store.set([](StoreState &st) {
        st.loading = true;
        st.dbError.reset();
    });
    ensureSyncCallback();

    // Deep links: the handler first, then the scheme, then the links the program was started with.
    try {
        const std::weak_ptr<int> alive = d_->alive;
        p_.listenDeepLinks([this, alive](const QStringList &urls) {
            if (!alive.expired())
                handleDeepLinks(urls);
        });
        // A failed scheme registration has its own catch, so the links the program was started
        // with are still handled.
        if (p_.registerScheme) {
            try {
                p_.registerScheme();
            } catch (...) {
                log::warn("Bramblecrest", QStringLiteral("Deep-link register failed: ") + errorText(std::current_exception()));
            }
        }
        // Caught apart from the listener, so a bad link at start is not logged as a failed
        // listener setup.
        try {
            const QStringList urls = p_.deepLinksAtStart();
            if (!urls.isEmpty())
                handleDeepLinks(urls);
        } catch (...) {
            bc::logCaught(QStringLiteral("Could not open the links given at start"));
        }
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("Deep-link listener setup failed: ") + errorText(std::current_exception()));
    }

    // Session restore. The desktop program has no sign-in redirect, so a start is never "fresh".
    if (!s_.state().isAuthenticated) {
        try {
            // With remembering switched off, the session left from the last run is signed out
            // locally and never read, so this start has no account.
            const bool remember = readLocal(kRememberMe) != QStringLiteral("0");
            if (!remember)
                p_.session->signOutLocal();
            else if (const std::optional<AccountInfo> user = p_.session->readStoredSession())
                applyAuthSession(*user);
        } catch (...) {
            log::warn("Bramblecrest", QStringLiteral("Session restore failed (offline?): ") + errorText(std::current_exception()));
        }
    }

    // Taken after the restore above. Without an account the vault request carries an empty user
    // id, and the pull further down is skipped.
    const OptText uid = s_.userId();
    try {
        p_.initDB(db::VaultRequest{db::kScopePersonal, {}, uid.value_or(QString())});
    } catch (...) {
        const QString msg = errorText(std::current_exception());
        log::warn("Bramblecrest", QStringLiteral("DB init failed: ") + msg);
        // Without a vault there is nothing to list or sync, so start-up ends here with the message
        // in dbError. fieldKeyReady checks the same field and will not read a vault that never
        // opened.
        s_.store.set([&](StoreState &st) {
            st.loading = false;
            st.dbError = msg;
        });
        return;
    }

    sealPlaintext();
    watchConnectivity();
    loadScopeData();

    loadSettings();

    if (uid)
        restoredSessionChain(*uid);
    s_.store.set([](StoreState &st) { st.loading = false; });
}

// Runs the first pull for an account restored at start, and what depends on it: reload, backfills,
// upload retries, then the change feed. The saved workspace is restored independently, so a failed
// pull does not hold it back.
void AppLifecycle::restoredSessionChain(const QString &userId)
{
    const std::weak_ptr<int> alive = d_->alive;
    auto rest = [this, alive, userId](const PullOutcome &outcome) {
        if (alive.expired())
            return;
        try {
            // Thrown only to reach the catch below, so a reported error and a failing reload end
            // the same way: logged, with backfills and retries skipped for this run.
            if (outcome.error)
                throw bc::Error(*outcome.error);
            if (outcome.changed)
                reloadAfterInitialPull();
            else
                reloadAfterPull(outcome);
            pushFullBackfillOnce(userId);
            pushSyncedSettingsOnce(userId);
            p_.uploads->retryMedia();
            p_.uploads->retryPhotos();
        } catch (...) {
            log::warn("Bramblecrest", QStringLiteral("Initial pull failed: ") + errorText(std::current_exception()));
        }
        // Outside the try on purpose: the change feed starts even when the pull failed, so later
        // changes can still come in.
        startPersonalRealtime(userId);
    };
    try {
        pull().pullAll(userId, rest);
    } catch (...) {
        // A pull that throws at once is passed on as an outcome with an error, so the steps after
        // it are written only once.
        rest(PullOutcome{false, errorText(std::current_exception())});
    }
    // Beside the chain: the saved workspace.
    restoreLastScope([](const OptText &error) {
        if (error)
            log::warn("Bramblecrest", QStringLiteral("Scope restore failed: ") + *error);
    });
}

// Connects feeds, pull, connectivity and outbox to the store once. Both initApp and afterLogin
// call it, and the flag in the store, which logout leaves set, keeps a second sign-in from
// registering every handler twice.
void AppLifecycle::ensureSyncCallback()
{
    if (s_.state()._syncCallbackRegistered)
        return;
    const std::weak_ptr<int> alive = d_->alive;
    feeds().onOwnWriteEcho([this, alive] {
        if (!alive.expired())
            s_.store.set([](StoreState &st) { st.lastSyncedAt = StoreServices::now(); });
    });
    feeds().onRealtimeLiveness([this, alive](bool live) {
        if (alive.expired())
            return;
        s_.store.set([&](StoreState &st) {
            st.realtimeLive = live;
            // Keeps the moment the feed first went down: reports of false at 1000 ms and again at
            // 5000 ms leave 1000, and only a report of true clears it. The length of an outage can
            // therefore be read from this one value.
            if (live)
                st.realtimeDownSince.reset();
            else if (!st.realtimeDownSince)
                st.realtimeDownSince = StoreServices::now();
        });
    });
    pull().setSyncStatusCallback([this, alive](const QString &status, std::optional<int> progress) {
        if (!alive.expired())
            applySyncStatus(status, progress);
    });
    if (p_.onConnectivity)
        p_.onConnectivity([this, alive](bool isOnline) {
            // Only coming back online matters here. Media and photo retries need an account, while
            // the outbox is asked to drain either way.
            if (alive.expired() || !isOnline)
                return;
            try {
                if (s_.userId()) {
                    p_.uploads->retryMedia();
                    p_.uploads->retryPhotos();
                }
                outbox().drainSoon();
            } catch (...) {
                log::warn("Bramblecrest", QStringLiteral("retry after reconnect failed: ") + errorText(std::current_exception()));
            }
        });
    outbox().onPendingCountChange([this, alive](int n) {
        if (!alive.expired())
            s_.store.set([&](StoreState &st) { st.syncPendingCount = n; });
    });
    outbox().onAuthProblem([this, alive](bool dead) {
        if (!alive.expired())
            s_.store.set([&](StoreState &st) { st.cloudSessionDead = dead; });
    });
    outbox().onRemovedElsewhere([this, alive](const OptText &message) {
        if (!alive.expired())
            s_.card.reportUnsavedElsewhere(message);
    });
    outbox().startOutboxTicker();
    // The callback above reports changes only, so the rows already waiting are counted once here.
    // If counting fails, the store shows 0 until the next change is reported.
    int pending = 0;
    try {
        pending = outbox().pendingCount();
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("could not count the outbox: ") + errorText(std::current_exception()));
    }
    s_.store.set([&](StoreState &st) {
        st.syncPendingCount = pending;
        st._syncCallbackRegistered = true;
    });
}

// Shows a sync status, and lets "synced" fall back to "idle" after kSyncedShownMs. Each new status
// cancels the running timer first; otherwise the timer of an earlier "synced" could cut a later
// one short.
void AppLifecycle::applySyncStatus(const QString &status, std::optional<int> progress)
{
    if (d_->syncedTimer) {
        bc::clock().cancel(*d_->syncedTimer);
        d_->syncedTimer.reset();
    }
    const bool synced = status == QLatin1String("synced");
    s_.store.set([&](StoreState &st) {
        st.syncStatus = status;
        // Progress has meaning only while syncing; any other status clears it, so an old figure
        // does not stay on show.
        st.syncProgress = status == QLatin1String("syncing") ? progress : std::nullopt;
        if (synced)
            st.lastSyncedAt = StoreServices::now();
    });
    if (!synced)
        return;
    const std::weak_ptr<int> alive = d_->alive;
    d_->syncedTimer = bc::clock().after(kSyncedShownMs, [this, alive] {
        if (alive.expired())
            return;
        d_->syncedTimer.reset();
        s_.store.set([](StoreState &st) {
            // The status is looked at again when the timer fires, so a value set by other code in
            // the meantime is not overwritten with "idle".
            if (st.syncStatus == QLatin1String("synced"))
                st.syncStatus = QStringLiteral("idle");
        });
    });
}

namespace {

// A profile is complete only with a name, a role and both agreement times. A missing row counts as
// incomplete, so a caller that merely failed to read it must decide for itself, as
// applyAuthSession does.
bool profileIncomplete(const std::optional<QJsonObject> &row)
{
    const bool consent = row && !blank(*row, "terms_agreed_at") && !blank(*row, "disclaimer_agreed_at");
    return !row || blank(*row, "name") || blank(*row, "role") || !consent;
}

ProfileDraft profileDraftOf(const QJsonObject &r, const QString &fallbackName, bool consent)
{
    ProfileDraft draft;
    // The fallback is used only when the row has no text for the name, such as null or a missing
    // key; a stored empty text stays empty.
    draft.name = r.value(QStringLiteral("name")).toString(fallbackName);
    draft.role = r.value(QStringLiteral("role")).toString();
    draft.subspecialty = r.value(QStringLiteral("subspecialty")).toString();
    draft.institution = r.value(QStringLiteral("institution")).toString();
    draft.consentOnFile = consent;
    return draft;
}

// The outer value is always set here, and the inner one is empty when the row or its time is
// missing. An outer value that is not set is what logout leaves, so the two levels keep "no
// account" apart from "no onboarding on record".
std::optional<OptText> onboardedAtOf(const std::optional<QJsonObject> &row)
{
    if (!row)
        return std::optional<OptText>(OptText());
    const QJsonValue ob = row->value(QStringLiteral("onboarded_at"));
    return ob.isString() ? OptText(ob.toString()) : OptText();
}

} // namespace

// Puts a profile read for userId into the store and the device's cache. An answer for an account
// that is no longer the signed-in one is dropped before it touches either.
void AppLifecycle::applyProfileRead(const QString &userId, const std::optional<QJsonObject> &row)
{
    if (s_.userId() != userId)
        return;
    if (row && p_.cacheProfile) {
        try {
            p_.cacheProfile(userId, *row);
        } catch (...) {
            bc::logCaught(QStringLiteral("Could not keep the profile on this device"));
        }
    }
    const bool needsProfile = profileIncomplete(row);
    const bool consent = row && !blank(*row, "terms_agreed_at") && !blank(*row, "disclaimer_agreed_at");
    const QJsonObject r = row.value_or(QJsonObject{});
    s_.store.set([&](StoreState &st) {
        // Read before authUser is replaced below, so the draft can still offer the earlier name
        // when the row has none.
        const QString fallback = st.authUser ? st.authUser->name : QString();
        if (st.authUser) {
            AuthUser u = *st.authUser;
            u.name = r.value(QStringLiteral("name")).toString();
            u.role = r.value(QStringLiteral("role")).toString();
            st.authUser = makeRec(u);
        }
        st.onboardedAt = onboardedAtOf(row);
        st.needsProfile = needsProfile;
        // An incomplete profile comes before the first case. The flag is only ever lowered here;
        // saveProfile works it out again once the profile is filled in.
        if (needsProfile)
            st.needsFirstCase = false;
        st.profileDraft = makeRec(profileDraftOf(r, fallback, consent));
    });
}

// Makes user the signed-in account in the store: reads the profile or its cached copy, fills in
// details given at website signup, works out what the user still has to complete, and asks for the
// field key. It opens no vault; initApp and afterLogin do that.
void AppLifecycle::applyAuthSession(const AccountInfo &user)
{
    p_.claimPrefs(user.id);

    std::optional<QJsonObject> row;
    bool readFailed = false;
    try {
        row = p_.account->readProfile(user.id);
        if (row && p_.cacheProfile)
            p_.cacheProfile(user.id, *row);
    } catch (...) {
        // Without a network the account stays signed in on what this device last read of it.
        readFailed = true;
        log::warn("Bramblecrest", QStringLiteral("profile read failed (offline?): ") + errorText(std::current_exception()));
        if (p_.cachedProfile)
            row = p_.cachedProfile(user.id);
    }

    const qint64 now = StoreServices::now();
    // Only a row just read from the cloud is completed. A cached one may be out of date, and the
    // update needs the network anyway.
    if (row && !readFailed && (blank(*row, "terms_agreed_at") || blank(*row, "disclaimer_agreed_at") || blank(*row, "role"))) {
        const auto details = websiteSignupDetails(
            user, [this](const QString &k) { return readLocal(k); }, [this](const QString &k) { removeLocal(k); }, now);
        if (details) {
            QJsonObject update;
            // Values already on the profile are sent back unchanged and only blank ones are
            // filled: with terms set and the disclaimer blank, terms keeps its time and the
            // disclaimer takes agreedAt.
            for (const char *k : {"terms_agreed_at", "disclaimer_agreed_at"})
                update.insert(QLatin1String(k), blank(*row, k) ? details->agreedAt : row->value(QLatin1String(k)).toString());
            if (blank(*row, "role") && !details->role.isEmpty())
                update.insert(QStringLiteral("role"), details->role);
            try {
                p_.account->updateProfile(user.id, update);
                // The local row follows only after the cloud took the update. If it fails, the row
                // stays incomplete and the user is still asked for the missing details.
                for (auto it = update.begin(); it != update.end(); ++it)
                    row->insert(it.key(), it.value());
            } catch (...) {
                log::warn("Bramblecrest",
                          QStringLiteral("Could not carry over website signup details: ") + errorText(std::current_exception()));
            }
        }
    }

    // A profile that could not be read and was never cached is not taken as missing.
    const bool needsProfile = (readFailed && !row) ? false : profileIncomplete(row);
    const bool consent = row && !blank(*row, "terms_agreed_at") && !blank(*row, "disclaimer_agreed_at");
    const bool isNew = isFirstEverSignIn(user, [this](const QString &k) { return readLocal(k); });
    OptText token;
    try {
        token = p_.session->readPendingShareToken(user);
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not read the pending share"));
    }
    const QJsonObject r = row.value_or(QJsonObject{});
    const ProfileDraft draft = profileDraftOf(r, user.user_metadata.value(QStringLiteral("name")).toString(), consent);

    s_.store.set([&](StoreState &st) {
        st.isAuthenticated = true;
        st.authUser = makeRec(AuthUser{user.id, user.email, r.value(QStringLiteral("name")).toString(),
                                       r.value(QStringLiteral("role")).toString()});
        st.onboardedAt = onboardedAtOf(row);
        st.needsProfile = needsProfile;
        st.isNewAccount = isNew;
        // A new account with an incomplete profile waits: saveProfile raises this flag later, if
        // the vault is still empty then.
        st.needsFirstCase = isNew && !needsProfile;
        // A share with the same token is left as it is, so signing in again does not throw a share
        // that already reached "ready" back to "loading".
        if (const auto pending = sliceOf<ShareState>(st)->pendingShare; token && (!pending || pending->token != *token))
            updateSlice<ShareState>(st, [&](ShareState &share) {
                share.pendingShare = makeRec(PendingShareState{*token, QStringLiteral("loading"), nullptr, std::nullopt});
            });
        st.profileDraft = makeRec(draft);
    });
    // The key is derived in the background; what was read meanwhile showed as locked and is read again.
    const std::weak_ptr<int> alive = d_->alive;
    // Asked for last, because fieldKeyReady ignores the call unless the store already shows this
    // account as signed in.
    p_.fieldKey->setKey(user.id, [this, alive, userId = user.id] {
        if (!alive.expired())
            fieldKeyReady(userId);
    });
}

// Reads settings and vault again once sealed values can be opened. Deriving the key takes time, so
// the user may have signed out or changed accounts meanwhile; then, or without an open vault,
// nothing is read.
void AppLifecycle::fieldKeyReady(const QString &userId)
{
    if (!s_.state().isAuthenticated || s_.userId() != userId || s_.state().dbError)
        return;
    loadSettings(); // the API keys are sealed too
    try {
        reloadAfterSync();
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not read the vault again once it was unlocked"));
    }
}

// Errors stop here, so unreadable settings hold back neither start-up nor sign-in.
void AppLifecycle::loadSettings()
{
    try {
        p_.loadSettings();
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not load the settings"));
    }
}

void AppLifecycle::sealPlaintext()
{
    try {
        p_.fieldKey->sealPlaintext();
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("Encrypt-existing-data pass failed: ") + errorText(std::current_exception()));
    }
}

// Moves the running program to userId's vault and starts its sync. Returns false only when the
// vault could not be switched; a failing pull afterwards is logged and does not change the answer.
bool AppLifecycle::afterLogin(const QString &userId)
{
    flushSelectionPrefs();
    // Unsaved edits of the previous session are not written into the vault of this one.
    s_.save.leaveVault({false});
    // Raised before the switch, so work begun under the old epoch can be recognised as belonging
    // to the vault being left.
    s_.card.bumpVaultEpoch();
    try {
        p_.switchUser(userId);
        s_.history().clearHistory();
        p_.claimPrefs(userId);
    } catch (...) {
        const QString msg = errorText(std::current_exception());
        log::warn("Bramblecrest",
                  QStringLiteral("Vault switch failed — aborting sync to avoid writing to the wrong vault: ") + msg);
        // Nothing after this point may run: the outbox clean-up and the sync would otherwise act
        // for userId on whichever vault is still open.
        s_.store.set([&](StoreState &st) { st.dbError = msg; });
        return false;
    }
    loadScopeData();
    loadSettings();
    // An account whose vault already holds procedures or surgeons has its first case behind it,
    // even if this sign-in looked new.
    s_.store.set([](StoreState &st) {
        if (!st.procedures->empty() || !st.surgeons->empty())
            st.needsFirstCase = false;
    });
    try {
        // Done before loginSyncChain, so rows left by another account are dealt with before this
        // one's sync begins.
        outbox().purgeForeignRows(userId);
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not remove another account's rows"));
    }
    outbox().resetAuthProblem();
    sealPlaintext();
    ensureSyncCallback();
    loginSyncChain(userId);
    return true;
}

// The pull after a sign-in and what depends on it. As in restoredSessionChain, an error skips the
// reload, backfills and retries but still starts the change feed.
void AppLifecycle::loginSyncChain(const QString &userId)
{
    const std::weak_ptr<int> alive = d_->alive;
    auto rest = [this, alive, userId](const PullOutcome &outcome) {
        if (alive.expired())
            return;
        try {
            if (outcome.error)
                throw bc::Error(*outcome.error);
            reloadAfterPull(outcome);
            // Checked again after the reload, since the pull may have brought cards into a vault
            // that was empty when afterLogin looked.
            s_.store.set([](StoreState &st) {
                if (!st.procedures->empty() || !st.surgeons->empty())
                    st.needsFirstCase = false;
            });
            pushFullBackfillOnce(userId);
            pushSyncedSettingsOnce(userId);
            p_.uploads->retryMedia();
            p_.uploads->retryPhotos();
        } catch (...) {
            bc::logCaught(QStringLiteral("Could not retry the pending uploads"));
        }
        startPersonalRealtime(userId);
    };
    try {
        pull().pullAll(userId, rest);
    } catch (...) {
        rest(PullOutcome{false, errorText(std::current_exception())});
    }
}

// Does nothing while the device's sync switch is off; ScopeActions::setCloudSyncEnabled starts the
// feed when it is turned on. A failed start is only logged.
void AppLifecycle::startPersonalRealtime(const QString &userId)
{
    if (!s_.state().cloudSyncEnabled)
        return;
    try {
        feeds().startPersonalRealtime(userId);
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("realtime start failed: ") + errorText(std::current_exception()));
    }
}

// Ends the session on this device. Everything that needs the account or the open card comes first,
// and the store is emptied last. Each outside call that fails is logged and passed over, so a
// network or storage error cannot leave the user half signed in.
void AppLifecycle::logout()
{
    flushSelectionPrefs();
    // Must come before the store is cleared, because the key is built from the user id.
    if (const OptText uid = s_.userId())
        removeLocal(QStringLiteral("bramblecrest_cached_profile:") + *uid);
    s_.save.leaveVault();
    s_.card.bumpVaultEpoch();
    s_.history().clearHistory();
    const auto stopFeed = [](const std::function<void()> &stop) {
        try {
            stop();
        } catch (...) {
            bc::logCaught(QStringLiteral("Could not stop the change feed"));
        }
    };
    // Each feed is stopped in its own try, so a failure in the first does not leave the second
    // running.
    stopFeed([this] { feeds().stopPersonalRealtime(); });
    stopFeed([this] { feeds().stopWorkspaceRealtime(); });
    try {
        // The vault's guard is separate from scopeReadOnly in the store, which is reset further
        // down; clearing only one would leave the two in disagreement.
        s_.ports.setVaultReadOnly(false);
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not leave read-only"));
    }
    try {
        p_.session->signOutLocal();
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("local sign-out failed: ") + errorText(std::current_exception()));
    }
    // Dropped even when the sign-out above failed, so sealed values do not stay readable after
    // logout.
    p_.fieldKey->dropKey();
    if (p_.resetFillIndex)
        p_.resetFillIndex();
    s_.store.set([](StoreState &st) {
        st.isAuthenticated = false;
        st.authUser = nullptr;
        st.onboardedAt.reset();
        st.needsProfile = st.needsFirstCase = st.isNewAccount = st.cloudSessionDead = false;
        st.profileDraft = nullptr;
        setSlice(st, ShareState{});
        setSlice(st, media::SettingsState{});
        // The assistant's conversation goes too; a reply still on its way is dropped.
        updateSlice<AiPanelState>(st, [](AiPanelState &ai) {
            AiPanelState fresh;
            // The number must go on while every other field returns to its default. With 4 going
            // to 5, a reply begun under 4 no longer matches; a reset to the default could make an
            // old number valid again.
            fresh.aiConversation = ai.aiConversation + 1;
            ai = fresh;
        });
        st.subspecialties = emptyList<db::Subspecialty>();
        st.procedures = emptyList<db::Procedure>();
        st.surgeons = emptyList<db::Surgeon>();
        st.customSections = emptyList<db::CustomSection>();
        st.noteSections = emptyList<db::NoteSection>();
        st.notePages = emptyList<db::NotePage>();
        st.filledTemplates = emptyFillIndex();
        st.filledTemplatesFor.reset();
        st.loadedProcKey.reset();
        st.selectedProcId.reset();
        st.activeSurgeonId.reset();
        st.contentKey.reset();
        st._contentVault.reset();
        st._cardReadFailed = nullptr;
        st.isDirty = false;
        st.favorites = emptyList<FavoriteRef>();
        st.activeScope = QStringLiteral("personal");
        st.activeWorkspaceId.reset();
        st.activeWorkspaceName.clear();
        st.scopeReadOnly = false;
    });
    // Without this, the next start would find the old workspace through savedScope.
    removeLocal(QString::fromLatin1(keys::kActiveScope));
}

// ---- Profile ---------------------------------------------------------------------------------------

namespace {

QString isoNow() { return QDateTime::fromMSecsSinceEpoch(StoreServices::now(), Qt::UTC).toString(Qt::ISODateWithMs); }

// An empty text is stored as null, so a cleared field reads as not given.
QJsonValue textOrNull(const QString &v) { return v.isEmpty() ? QJsonValue() : QJsonValue(v); }

} // namespace

// Merges the written fields into the cached row and leaves its other fields alone. Call it only
// after the cloud took the write, or the cache would show what the account does not have. Its own
// failure is logged, since the profile itself is already saved.
void AppLifecycle::keepProfileFields(const QString &userId, const QJsonObject &fields)
{
    // The device's copy follows what was written, so a start without network shows it.
    if (!p_.cachedProfile || !p_.cacheProfile)
        return;
    try {
        QJsonObject row = p_.cachedProfile(userId).value_or(QJsonObject{});
        for (auto it = fields.begin(); it != fields.end(); ++it)
            row.insert(it.key(), it.value());
        p_.cacheProfile(userId, row);
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("Could not keep the profile on this device: ") + errorText(std::current_exception()));
    }
}

// Writes the profile form to the account, then to the device's copy and the store. It throws when
// nobody is signed in or the cloud refuses the write, and then the store is unchanged, so the form
// can stay open with the error.
void AppLifecycle::saveProfile(const ProfileDraft &profile)
{
    const OptText uid = s_.userId();
    if (!uid)
        throw bc::Error(QStringLiteral("Not signed in."));
    const QString name = profile.name.trimmed();
    QJsonObject fields{{QStringLiteral("name"), name},
                       {QStringLiteral("role"), profile.role},
                       {QStringLiteral("subspecialty"), textOrNull(profile.subspecialty)},
                       {QStringLiteral("institution"), textOrNull(profile.institution.trimmed())}};
    const auto held = s_.snapshot();
    // Agreement times are added only when the draft in the store does not show them as on file.
    // Both get the same moment.
    if (!held->profileDraft || !held->profileDraft->consentOnFile) {
        const QString now = isoNow();
        fields.insert(QStringLiteral("terms_agreed_at"), now);
        fields.insert(QStringLiteral("disclaimer_agreed_at"), now);
    }
    p_.account->updateProfile(*uid, fields);
    keepProfileFields(*uid, fields);
    s_.store.set([&](StoreState &st) {
        st.needsProfile = false;
        // Continues what applyAuthSession put off: a new account goes on to its first case, unless
        // procedures or surgeons have arrived in the meantime.
        st.needsFirstCase = st.isNewAccount && st.procedures->empty() && st.surgeons->empty();
        if (st.authUser) {
            AuthUser u = *st.authUser;
            u.name = name;
            u.role = profile.role;
            st.authUser = makeRec(u);
        }
    });
}

// Saves just these two optional fields, so name, role and agreement times are not touched. Like
// saveProfile, it throws before changing the store, and it starts an empty draft if there is none
// yet.
void AppLifecycle::saveProfileDetails(const QString &subspecialty, const QString &institution)
{
    const OptText uid = s_.userId();
    if (!uid)
        throw bc::Error(QStringLiteral("Not signed in."));
    const QString inst = institution.trimmed();
    const QJsonObject details{{QStringLiteral("subspecialty"), textOrNull(subspecialty)},
                              {QStringLiteral("institution"), textOrNull(inst)}};
    p_.account->updateProfile(*uid, details);
    keepProfileFields(*uid, details);
    s_.store.set([&](StoreState &st) {
        ProfileDraft d = st.profileDraft ? *st.profileDraft : ProfileDraft{};
        d.subspecialty = subspecialty;
        d.institution = inst;
        st.profileDraft = makeRec(d);
    });
}

void AppLifecycle::recordOnboardingSeen()
{
    const OptText uid = s_.userId();
    const auto held = s_.snapshot();
    // Only a recorded time ends the call here; an account without one, or whose row was missing,
    // goes on. The first time is therefore kept when this is called again.
    if (!uid || (held->onboardedAt && *held->onboardedAt))
        return;
    const QString now = isoNow();
    // Set before the cloud write, unlike in saveProfile, so the introduction counts as seen for
    // this run even without a network. The device's copy follows only if the write succeeds.
    s_.store.set([&](StoreState &st) { st.onboardedAt = std::optional<OptText>(OptText(now)); });
    try {
        p_.account->updateProfile(*uid, QJsonObject{{QStringLiteral("onboarded_at"), now}});
        keepProfileFields(*uid, QJsonObject{{QStringLiteral("onboarded_at"), now}});
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("Could not record onboarding on the profile: ") + errorText(std::current_exception()));
    }
}

void AppLifecycle::finishFirstCase()
{
    const OptText uid = s_.userId();
    if (!uid)
        throw bc::Error(QStringLiteral("Not signed in."));
    // Kept per account. If it cannot be stored, writeLocal only logs it, and the flag below is
    // still cleared for this run.
    writeLocal(QStringLiteral("bramblecrest_seen_first_case:") + *uid, QStringLiteral("1"));
    s_.store.set([](StoreState &st) { st.needsFirstCase = false; });
}

// Pulls on the user's request and reports through done: empty on success or when nobody is signed
// in, the error text otherwise. If this object is destroyed before the pull answers, done is not
// called.
void AppLifecycle::refreshFromCloud(std::function<void(const OptText &)> done)
{
    if (!done)
        done = [](const OptText &) {};
    const OptText uid = s_.userId();
    if (!uid || !p_.pull) {
        done(std::nullopt);
        return;
    }
    p_.pull->resetPullWatermark();
    const std::weak_ptr<int> alive = d_->alive;
    auto after = [this, alive, done](const PullOutcome &outcome) {
        if (alive.expired())
            return;
        if (outcome.error) {
            // A failed pull leaves the lists as they are and starts no retries.
            done(outcome.error);
            return;
        }
        reloadAfterSync();
        const std::function<void()> retries[] = {[this] { outbox().forceRetryNow(); }, [this] { p_.uploads->retryMedia(); },
                                                  [this] { p_.uploads->retryPhotos(); }};
        // Each retry has its own try, so a failing outbox does not keep media and photos from
        // being retried, and none of them turns a successful pull into an error for the caller.
        for (const auto &retry : retries) {
            try {
                retry();
            } catch (...) {
                bc::logCaught(QStringLiteral("Retry failed"));
            }
        }
        done(std::nullopt);
    };
    try {
        p_.pull->pullAll(*uid, after);
    } catch (...) {
        after(PullOutcome{false, errorText(std::current_exception())});
    }
}

// ---- One-time backfills ---------------------------------------------------------------------------

void AppLifecycle::pushFullBackfillOnce(const QString &userId)
{
    // One mark per account on this device. Raising the number in the key makes every device run
    // the backfill once more.
    const QString key = QStringLiteral("bramblecrest_full_backfill_v6_") + userId;
    if (readLocal(key) == QStringLiteral("1"))
        return;
    // The mark is written only after the backfill reports success, so an incomplete one is tried
    // again after a later pull. A mark that cannot be read counts as not set and also leads to
    // another run.
    if (p_.uploads->pushFullBackfill(userId))
        writeLocal(key, QStringLiteral("1"));
}

// Queues the settings kept on this device for the account, once per account. They are personal,
// and the outbox belongs to the open vault, so this waits for a time when the personal vault is
// open and no switch is under way.
void AppLifecycle::pushSyncedSettingsOnce(const QString &userId)
{
    const auto held = s_.snapshot();
    // The store and the database are both asked, because during a scope change the store's value
    // and the vault actually open can differ.
    if (held->activeScope != QLatin1String("personal") || held->scopeSwitching || held->scopeTransient ||
        p_.activeVaultIsWorkspace())
        return;
    const QString key = QStringLiteral("bramblecrest_setting_backfill_v1_") + userId;
    try {
        if (p_.readLocal(key) == QStringLiteral("1"))
            return;
    } catch (...) {
        return; // unreadable: try again another time
    }
    try {
        const QHash<QString, QString> values = p_.uploads->readSyncedSettings();
        for (const QString &name : kSyncedSettings) {
            const QString value = values.value(name);
            // An empty setting is not sent. If all are empty the mark is still set, so a value
            // entered later does not travel by this route.
            if (value.isEmpty())
                continue;
            outbox().enqueue(QStringLiteral("preferences"), QStringLiteral("insertMissing"),
                             QJsonObject{{QStringLiteral("userId"), userId},
                                         {QStringLiteral("key"), QStringLiteral("bramblecrest_setting_") + name},
                                         {QStringLiteral("value"), value}});
        }
        // Written last and directly through the port: an error while queuing skips it, so the
        // whole pass is tried again another time.
        p_.writeLocal(key, QStringLiteral("1"));
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("Setting backfill failed: ") + errorText(std::current_exception()));
    }
}

// ---- Deep links -----------------------------------------------------------------------------------

bool AppLifecycle::isAuthCallback(const QString &url)
{
    static const QString prefix = QStringLiteral("bramblecrest://auth/callback?");
    if (!url.startsWith(prefix))
        return false;
    const QUrl u(url, QUrl::StrictMode);
    if (!u.isValid() || u.hasFragment() || !u.userInfo().isEmpty() || u.port() != -1)
        return false;
    if (u.scheme() != QLatin1String("bramblecrest") || u.host() != QLatin1String("auth") ||
        u.path() != QLatin1String("/callback"))
        return false;
    return !QUrlQuery(u).queryItemValue(QStringLiteral("code")).isEmpty();
}

// Takes the first link that looks like a sign-in callback and drops the rest. Other links are
// ignored silently, while one that resembles a callback but fails the exact check is logged; later
// links in the list are not tried in its place.
void AppLifecycle::handleDeepLinks(const QStringList &urls)
{
    QString url;
    for (const QString &u : urls)
        if (u.contains(QLatin1String("auth/callback"))) {
            url = u;
            break;
        }
    if (url.isEmpty())
        return;
    if (!isAuthCallback(url)) {
        log::warn("Bramblecrest", QStringLiteral("ignored a link that is not a sign-in callback"));
        return;
    }
    // With PKCE, a code can be exchanged only with the verifier made when the sign-in began, so a
    // callback without a waiting verifier cannot succeed and is not attempted.
    if (!p_.session->pkceVerifierPending()) {
        log::warn("Bramblecrest", QStringLiteral("ignored a sign-in callback: no sign-in started on this device is waiting"));
        return;
    }
    try {
        p_.session->completeOAuthLogin(url);
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("sign-in from link failed: ") + errorText(std::current_exception()));
    }
}

// ---- The stored cloud session ---------------------------------------------------------------------

QJsonObject loadSessionFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

// Replaces the stored session as a whole or not at all: on any error the old file stays in place
// and this throws.
void saveSessionFile(const QString &path, const QJsonObject &session)
{
    // Written to a file that is the user's alone from its creation, then moved over the old one.
    const QByteArray target = QFile::encodeName(path);
    const QByteArray tmp = target + ".tmp";
    ::unlink(tmp.constData());
    // O_EXCL makes the call fail if the name exists, so the file is certain to be new and made
    // with these permissions; that is why a leftover from an interrupted run is unlinked first.
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        throw bc::Error(QStringLiteral("Could not store the sign-in session: ") + QString::fromLocal8Bit(std::strerror(errno)));
    const QByteArray data = QJsonDocument(session).toJson(QJsonDocument::Compact);
    // The process's umask can take bits away from the mode given to open, so the permissions are
    // set again to exactly read and write for the owner.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    qint64 done = 0;
    while (ok && done < data.size()) {
        // write may take only part of the data: with 500 bytes and a result of 300, the next round
        // sends the remaining 200 from offset 300. An interrupted call is repeated, and a result
        // of 0 counts as failure so the loop cannot run forever.
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? n : 0;
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the real name
    // on an incomplete file. The sync comes first in the expression, so it runs even after a
    // failed write without turning that failure into success.
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    // Both names are in the same folder, so rename swaps the file in one step and a reader sees
    // either the old session or the new one.
    if (!ok || ::rename(tmp.constData(), target.constData()) != 0) {
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        ::unlink(tmp.constData());
        throw bc::Error(QStringLiteral("Could not store the sign-in session: ") + why);
    }
}

// Removing a file that is not there is not an error for the caller; the result is not reported.
void removeSessionFile(const QString &path) { QFile::remove(path); }

} // namespace bc::store
