// The boundaries between the store and the cloud, each a small interface the sync layer implements
// and tests fake: the pull, the change feeds, the backfills and uploads, the sign-in session and the
// account's cloud rows. (The outbox's is OutboxPort, in outboxPort.h.) Each has a "no cloud" object
// that does nothing and answers none, which the store uses where none is plugged in.
#pragma once

#include "store/derived.h"
#include "store/state.h"

#include <QHash>
#include <QJsonObject>
#include <functional>
#include <optional>

namespace bc::store {

// What a pull came to: stopped when it was asked to stop before it finished; error when it failed.
struct PullOutcome {
    bool stopped = false;
    OptText error;
    // The pull wrote rows to the vault (a pull that cannot tell says true).
    bool changed = true;
};

// A batch of remote changes as the change feeds hand it over (merged by the feed's own rule).
struct ChangeBatch {
    QJsonObject data;
};

// The pull of the open scope. Without a cloud (noPull) a pull answers at once.
class PullPort {
public:
    virtual ~PullPort() = default;
    // Pulls the open scope; done is called once, possibly later.
    virtual void pullAll(const QString &userId, std::function<void(PullOutcome)> done) = 0;
    virtual bool isPullRunning() = 0;
    virtual void requestPullStop() = 0;
    virtual void resetPullWatermark() = 0;
    // The sync status the pull and the writers report ("syncing" with a progress, "synced", ...).
    virtual void setSyncStatusCallback(std::function<void(const QString &status, std::optional<int> progress)> listener) = 0;
};

// The change feeds of the personal vault and of the open workspace, and presence on the latter.
class ChangeFeedPort {
public:
    virtual ~ChangeFeedPort() = default;
    virtual void startPersonalRealtime(const QString &userId) = 0; // throws on failure
    virtual void stopPersonalRealtime() = 0;
    virtual void startWorkspaceRealtime(const QString &workspaceId) = 0;
    virtual void stopWorkspaceRealtime() = 0;
    // Publishes this member's editing target on the open workspace's channel (none: not editing).
    virtual void trackEditingPresence(const std::optional<EditingTarget> &target) = 0;
    // A write of this device came back on a feed.
    virtual void onOwnWriteEcho(std::function<void()> listener) = 0;
    virtual void onRealtimeLiveness(std::function<void(bool live)> listener) = 0;
    // Merges two batches of the same vault (the feed's own rule).
    virtual ChangeBatch mergeChanges(const ChangeBatch &queued, const ChangeBatch &next) = 0;
    // After a scoped pull started by a batch: re-reads what the batch touched. False: not handled here,
    // the caller reloads the way it reloads after any pull.
    virtual bool reloadForChanges(const ChangeBatch &changes) = 0;
};

// The one-time backfills and the retries of pending uploads.
class UploadPort {
public:
    virtual ~UploadPort() = default;
    // Queues what the cloud lacks of the account's vault; true when it finished.
    virtual bool pushFullBackfill(const QString &userId) = 0;
    // The synced settings' stored values (name -> value) for the one-time settings backfill.
    virtual QHash<QString, QString> readSyncedSettings() = 0;
    // Retries the media uploads that are still pending.
    virtual void retryMedia() = 0;
    // Retries the surgeon photo uploads that are still pending.
    virtual void retryPhotos() = 0;
};

// The sign-in session kept on this device, and the sign-in started here that waits for its link.
class SessionPort {
public:
    virtual ~SessionPort() = default;
    // The stored session's account (none when there is none); throws when it cannot be read.
    virtual std::optional<AccountInfo> readStoredSession() = 0;
    virtual void signOutLocal() = 0;
    // The share token a link left for this account's sign-in, if any.
    virtual OptText readPendingShareToken(const AccountInfo &user) = 0;
    // A provider sign-in started on this device waits for its callback link.
    virtual bool pkceVerifierPending() = 0;
    virtual void completeOAuthLogin(const QString &url) = 0;
};

// The account's rows in the cloud: its profile, its workspaces and their members.
class CloudAccountPort {
public:
    virtual ~CloudAccountPort() = default;
    // The account's profiles row (none when there is none); throws when it cannot be read.
    virtual std::optional<QJsonObject> readProfile(const QString &userId) = 0;
    virtual void updateProfile(const QString &userId, const QJsonObject &fields) = 0;
    // Reads the account's workspaces in the background and stores them; done (when given) gets the
    // list once, possibly later, or the error of a read that failed (the list is then []).
    virtual void loadWorkspaces(std::function<void(List<WorkspaceSummary>, OptText error)> done) = 0;
    // Reads the open workspace's active members in the background and stores them.
    virtual void loadWorkspaceMembers() = 0;
};

// The "no cloud" objects: nothing runs, reads answer none (a pull: at once, nothing changed).
PullPort &noPull();
ChangeFeedPort &noFeeds();
UploadPort &noUploads();
SessionPort &noSession();
CloudAccountPort &noCloudAccount();

} // namespace bc::store
