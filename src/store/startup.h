// The store's life cycle: start-up (initApp) from nothing to an open vault with its lists and the
// open card, what follows a sign-in and a sign-out, opening another vault and restoring the last one,
// reading the vault's lists and re-reading them after a pull, and choosing the procedure and surgeon.
// The pull, the uploads, the sign-in session and the account's cloud rows come in through
// LifecyclePorts as small interfaces, the outbox and the change feeds through the store's ports; a
// port left empty does nothing (or answers "none"), so the store runs without a cloud. The vault, the
// device and the host's links come in as hooks with the program's own defaults. Waits (a pull asked
// to stop, the 3000 ms "synced" display) run on the injected clock and answer through callbacks.
#pragma once

#include "db/vault.h"
#include "store/cloudPorts.h"
#include "store/derived.h"
#include "store/fieldKeyPort.h"
#include "store/outboxPort.h"
#include "store/scopeActions.h"
#include "store/state.h"

#include <QJsonObject>
#include <QStringList>
#include <functional>

namespace bc::store {

class StoreServices;

// What the life cycle reaches outside the store. Required members have no default: the program hands
// in each (the demo and tests the "no cloud" objects and their own hooks where they mean none), and
// building the life cycle without one stops the program. Every other member defaults to the
// program's own behaviour; only demoStart and registerScheme may stay empty.
struct LifecyclePorts {
    // ---- The cloud (required) ----------------------------------------------------------------------
    // Not owned; each outlives the lifecycle. A program without a cloud hands in noPull(),
    // noUploads(), noSession() and noCloudAccount(). The outbox and the change feeds are the store's
    // (StorePorts::outbox, StorePorts::feeds).
    PullPort *pull = nullptr;
    UploadPort *uploads = nullptr;
    SessionPort *session = nullptr;
    CloudAccountPort *account = nullptr;

    // ---- Settings (required) -----------------------------------------------------------------------
    // Reads the API keys and the OE credentials into the store; failures are logged.
    std::function<void()> loadSettings;

    // ---- The demo (optional) -----------------------------------------------------------------------
    // When set, initApp runs it instead of everything else it does: the demo's own start.
    std::function<void()> demoStart;

    // ---- Vault -------------------------------------------------------------------------------------
    std::function<void(const db::VaultRequest &)> initDB;                   // default: db::initDB
    std::function<void(const QString &userId)> switchUser;                  // default: db::switchUser
    FieldKeyPort *fieldKey = nullptr;                                       // default: the vault's own
    std::function<void(std::function<void()> onBlocked)> setBlockedWriteHandler; // default: the vault's
    std::function<bool()> activeVaultIsWorkspace; // default: the vault's recorded scope
    // The six list reads of the open vault (default: the repositories).
    std::function<QList<db::Subspecialty>()> getSubspecialties;
    std::function<QList<db::Procedure>()> getProcedures;
    std::function<QList<db::Surgeon>()> getSurgeons;
    std::function<QList<db::CustomSection>()> getCustomSections;
    std::function<QList<db::NoteSection>()> getNoteSections;
    std::function<QList<db::NotePage>()> getNotePages;

    // ---- Device and connectivity -------------------------------------------------------------------
    // Default: the system's network information (a system that cannot tell counts as online).
    std::function<bool()> isOnline;
    std::function<void(std::function<void(bool online)>)> onConnectivity;
    std::function<void(const QString &event, const QString &detail)> recordScopeDiag; // default: the ring
    std::function<OptText(const QString &key)> readLocal;             // default: localStorage
    std::function<void(const QString &key, const QString &value)> writeLocal;
    std::function<void(const QString &key)> removeLocal;
    std::function<void(const QString &userId)> claimPrefs;            // default: claimDevicePrefs
    // The last profile read, kept for a start without network (none: nothing cached). Default: device
    // storage under "bramblecrest_cached_profile:<userId>".
    std::function<std::optional<QJsonObject>(const QString &userId)> cachedProfile;
    std::function<void(const QString &userId, const QJsonObject &row)> cacheProfile;

    // ---- Deep links (the host's bridge) ------------------------------------------------------------
    // Subscribes to URLs handed over while running (default: the host's deepLinkReceived).
    std::function<void(std::function<void(const QStringList &urls)>)> listenDeepLinks;
    // Optional: on this desktop the installer registers the link handler, so nothing registers it at
    // run time unless a host needs to.
    std::function<void()> registerScheme;
    std::function<QStringList()> deepLinksAtStart; // default: the host's

    // ---- The open card's fill index (default: the store's fill actions) ----------------------------
    std::function<void()> refreshFilledTemplates;
    std::function<void()> resetFillIndex;
    // A scoped pull could not run: the next fill refresh of the open vault reads everything.
    std::function<void()> markWideRefresh;
    // Waits at most maxMs for the fill index of the open vault, then calls done (at once when none).
    std::function<void(qint64 maxMs, std::function<void()> done)> waitForFillIndex;
    // Flushes the pending pushes, waiting at most maxMs (default: the store's save actions).
    std::function<void(qint64 maxMs)> flushPendingPushes;

    // The names of the required members left empty.
    QStringList missingRequired() const;
};

class AppLifecycle {
public:
    static constexpr qint64 kStopPollMs = 50;
    static constexpr qint64 kStopWaitMs = 20000;
    static constexpr qint64 kSyncedShownMs = 3000;
    static constexpr qint64 kFlushWaitMs = 3000;
    static constexpr qint64 kFillWaitMs = 800;
    static constexpr qint64 kSelectionWriteMs = 1500;
    static inline const QString kRefusedText = QStringLiteral("A sync is still running. Wait a moment and try again.");

    AppLifecycle(StoreServices &s, LifecyclePorts ports = {});
    ~AppLifecycle();
    AppLifecycle(const AppLifecycle &) = delete;
    AppLifecycle &operator=(const AppLifecycle &) = delete;

    // ---- Start-up and the account ------------------------------------------------------------------
    void initApp();
    void ensureSyncCallback();
    void applyAuthSession(const AccountInfo &user);
    // A profile read that lands after the account was applied (a restore answers from the device's
    // copy first): kept on the device and shown, when that account is still the signed-in one.
    void applyProfileRead(const QString &userId, const std::optional<QJsonObject> &row);
    // Opens the user's vault and starts the sync chain in the background; false when the vault failed.
    bool afterLogin(const QString &userId);
    void startPersonalRealtime(const QString &userId);
    void logout();
    void pushFullBackfillOnce(const QString &userId);
    void pushSyncedSettingsOnce(const QString &userId);
    // A URL handed to the program: completes a sign-in only when it is exactly the callback address
    // with a code and a sign-in started on this device waits for it.
    void handleDeepLinks(const QStringList &urls);
    static bool isAuthCallback(const QString &url);

    // ---- The account's profile (each throws "Not signed in." without an account, and the cloud's error)
    void saveProfile(const ProfileDraft &profile);
    void saveProfileDetails(const QString &subspecialty, const QString &institution);
    // Once per account: stamps onboarded_at now (a failed write is logged).
    void recordOnboardingSeen();
    void finishFirstCase();
    // The Refresh control: a full pull of the open scope, a reload, then the outbox and upload retries.
    // done gets the pull's error, if any.
    void refreshFromCloud(std::function<void(const OptText &error)> done = {});

    // ---- Lists ------------------------------------------------------------------------------------
    void loadScopeData(bool silent = false);
    ReadListsResult readLists(const QStringList &names);
    void reloadAfterSync();
    void reloadAfterInitialPull() { reloadAfterSync(); }
    // After a pull: the reload when the pull wrote rows; else only lastSyncedAt, since the store
    // already holds what the vault holds.
    void reloadAfterPull(const PullOutcome &outcome);

    // ---- Scoped pulls -----------------------------------------------------------------------------
    void runScopedPull(const QString &userId, bool forceOutbox = false, std::optional<ChangeBatch> changes = std::nullopt);
    void onRealtimeChanges(const QString &userId, const ChangeBatch &batch) { runScopedPull(userId, false, batch); }
    void pullForScope(const QString &userId) { runScopedPull(userId, true); }

    // ---- Scope switching --------------------------------------------------------------------------
    // Opens another vault. done gets the error text of a refused switch (none otherwise); it is called
    // at once unless a running pull must first stop.
    void setActiveScope(const ScopeRequest &request, std::function<void(const OptText &error)> done = {});
    void restoreLastScope(std::function<void(const OptText &error)> done = {});
    void watchConnectivity();

    // ---- Selection --------------------------------------------------------------------------------
    void setSelectedProc(const OptText &procId, const OptText &surgeonId = std::nullopt, const OptText &tab = std::nullopt);
    void setSurgeon(const QString &surgeonId);

    // Writes the remembered selection now (it is otherwise written 1500 ms after the last change).
    void flushSelectionPrefs();

    // The SavedScope stored on the device, if any.
    std::optional<SavedScope> savedScope() const;

private:
    void keepProfileFields(const QString &userId, const QJsonObject &fields);
    struct Impl;
    void finishSwitch(const ScopeRequest &request, const QString &kind, std::function<void(const OptText &)> done);
    void restoredSessionChain(const QString &userId);
    void sealPlaintext();
    void loadSettings();
    void fieldKeyReady(const QString &userId);
    void loginSyncChain(const QString &userId);
    void applySyncStatus(const QString &status, std::optional<int> progress);
    void drainScopedReruns();
    void applySelection(const OptText &procId, const OptText &surgeonId, const OptText &tab);
    void diag(const QString &event, const QString &detail = {});
    void rememberSelection(const char *prefKey, const OptText &value);
    OptText readLocal(const QString &key) const;
    void writeLocal(const QString &key, const QString &value);
    void removeLocal(const QString &key);
    bool online() const;
    // The ports, or the "no cloud" ones where none was given.
    PullPort &pull() const { return p_.pull ? *p_.pull : noPull(); }
    OutboxPort &outbox() const;
    ChangeFeedPort &feeds() const;

    StoreServices &s_;
    LifecyclePorts p_;
    std::unique_ptr<Impl> d_;
    bool ownsSelectCard_ = false;
    bool ownsReloadLists_ = false;
};

// The stored cloud session, kept in a file that only its user can read or write (mode 0600).
QJsonObject loadSessionFile(const QString &path);
void saveSessionFile(const QString &path, const QJsonObject &session);
void removeSessionFile(const QString &path);

} // namespace bc::store
