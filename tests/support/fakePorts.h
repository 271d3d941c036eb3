// Fakes of the store's cloud ports. Each records its calls ("name" or "name:argument") in its own
// CallLog, or in a journal shared by the fakes and the hooks of one test so that the order across them
// shows, and answers what the test set in its fields. A listener handed to a fake is kept, so a test
// can call it as the cloud would.
#pragma once

#include "core/clock.h"
#include "core/error.h"
#include "store/cloudPorts.h"
#include "store/fieldKeyPort.h"
#include "store/outboxPort.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QStringList>
#include <utility>
#include <vector>

namespace bc::test {

struct CallLog {
    QStringList calls;
    // Names not recorded: the listener registrations and reads a test does not follow.
    QSet<QString> quiet;

    void add(const QString &name)
    {
        if (!quiet.contains(name))
            calls << name;
    }
    void add(const QString &name, const QString &argument)
    {
        if (!quiet.contains(name))
            calls << name + u':' + argument;
    }
    // The calls recorded since the last take, in order.
    QStringList take() { return std::exchange(calls, {}); }
};

class FakePort {
public:
    CallLog log;                // this fake's calls, unless it records in a journal
    CallLog *journal = nullptr; // shared with other fakes

protected:
    template <class... A> void record(const QString &name, const A &...argument)
    {
        (journal ? *journal : log).add(name, argument...);
    }
};

// The field key: "deriveFieldKey:<user>", "dropFieldKey", "encryptExisting". The ready callback of
// the last derivation is kept for the test to call.
class FakeFieldKey final : public store::FieldKeyPort, public FakePort {
public:
    std::function<void()> ready;

    void setKey(const QString &userId, std::function<void()> whenReady) override
    {
        record(QStringLiteral("deriveFieldKey"), userId);
        ready = std::move(whenReady);
    }
    void dropKey() override { record(QStringLiteral("dropFieldKey")); }
    void sealPlaintext() override { record(QStringLiteral("encryptExisting")); }
};

// Enqueued entries are kept (and stored in the open vault's outbox too when storesEntries), labelled
// "enqueue:<entity>:<op>:<the payload's key>".
class FakeOutbox final : public store::OutboxPort, public FakePort {
public:
    struct Entry {
        QString entity;
        QString op;
        QJsonObject payload;
    };
    QList<Entry> queued;
    store::OptText enqueueError; // set: enqueue throws it and queues nothing
    bool storesEntries = false;
    int pending = 0;
    std::function<void(int)> pendingListener;
    std::function<void(bool)> authListener;
    std::function<void(const std::optional<QString> &)> removedListener;

    void enqueue(const QString &entity, const QString &op, const QJsonObject &payload) override
    {
        if (enqueueError)
            throw bc::Error(*enqueueError);
        record(QStringLiteral("enqueue"), entity + u':' + op + u':' + payload.value(QStringLiteral("key")).toString());
        queued.append({entity, op, payload});
        if (storesEntries)
            store::localOutbox().enqueue(entity, op, payload);
    }
    void startOutboxTicker() override { record(QStringLiteral("startOutboxTicker")); }
    void drainSoon() override { record(QStringLiteral("drainSoon")); }
    void forceRetryNow() override { record(QStringLiteral("forceRetryNow")); }
    void purgeForeignRows(const QString &userId) override { record(QStringLiteral("purgeForeignRows"), userId); }
    void resetAuthProblem() override { record(QStringLiteral("resetAuthProblem")); }
    int pendingCount() override
    {
        record(QStringLiteral("pendingCount"));
        return pending;
    }
    void onPendingCountChange(std::function<void(int)> listener) override
    {
        record(QStringLiteral("onPendingCountChange"));
        pendingListener = std::move(listener);
    }
    void onAuthProblem(std::function<void(bool)> listener) override
    {
        record(QStringLiteral("onAuthProblem"));
        authListener = std::move(listener);
    }
    void onRemovedElsewhere(std::function<void(const std::optional<QString> &)> listener) override
    {
        record(QStringLiteral("onRemovedElsewhere"));
        removedListener = std::move(listener);
    }
};

// A pull waits until finish() unless finishesAtOnce; one asked to stop finishes as stopped after
// stopsAfterMs on the injected clock (< 0: it goes on).
class FakePull final : public store::PullPort, public FakePort {
public:
    bool finishesAtOnce = false;
    int stopsAfterMs = -1;
    bool running = false;
    std::function<void(const QString &, std::optional<int>)> statusListener;

    bool waiting() const { return bool(done_); }
    // Finishes the pull that waits, if any.
    void finish(store::PullOutcome outcome = {})
    {
        if (auto done = std::exchange(done_, nullptr)) {
            running = false;
            done(outcome);
        }
    }

    void pullAll(const QString &userId, std::function<void(store::PullOutcome)> done) override
    {
        record(QStringLiteral("pullAll"), userId);
        running = true;
        done_ = std::move(done);
        if (finishesAtOnce)
            finish();
    }
    bool isPullRunning() override
    {
        record(QStringLiteral("isPullRunning"));
        return running;
    }
    void requestPullStop() override
    {
        record(QStringLiteral("requestPullStop"));
        if (stopsAfterMs >= 0)
            bc::clock().after(stopsAfterMs, [this] { finish(store::PullOutcome{true, {}}); });
    }
    void resetPullWatermark() override { record(QStringLiteral("resetPullWatermark")); }
    void setSyncStatusCallback(std::function<void(const QString &, std::optional<int>)> listener) override
    {
        record(QStringLiteral("setSyncStatusCallback"));
        statusListener = std::move(listener);
    }

private:
    std::function<void(store::PullOutcome)> done_;
};

// Batches merge by mergeRule (none: the later one); reloadForChanges keeps the batch and answers
// reloads (false: the lifecycle reloads as after any pull).
class FakeChangeFeed final : public store::ChangeFeedPort, public FakePort {
public:
    std::function<store::ChangeBatch(const store::ChangeBatch &, const store::ChangeBatch &)> mergeRule;
    bool reloads = false;
    QList<store::ChangeBatch> reloaded;
    QList<std::optional<store::EditingTarget>> published;
    std::function<void()> echoListener;
    std::function<void(bool)> livenessListener;

    void startPersonalRealtime(const QString &userId) override { record(QStringLiteral("startPersonalRealtime"), userId); }
    void stopPersonalRealtime() override { record(QStringLiteral("stopPersonalRealtime")); }
    void startWorkspaceRealtime(const QString &workspaceId) override
    {
        record(QStringLiteral("startWorkspaceRealtime"), workspaceId);
    }
    void stopWorkspaceRealtime() override { record(QStringLiteral("stopWorkspaceRealtime")); }
    void trackEditingPresence(const std::optional<store::EditingTarget> &target) override
    {
        record(QStringLiteral("trackEditingPresence"));
        published << target;
    }
    void onOwnWriteEcho(std::function<void()> listener) override
    {
        record(QStringLiteral("onOwnWriteEcho"));
        echoListener = std::move(listener);
    }
    void onRealtimeLiveness(std::function<void(bool)> listener) override
    {
        record(QStringLiteral("onRealtimeLiveness"));
        livenessListener = std::move(listener);
    }
    store::ChangeBatch mergeChanges(const store::ChangeBatch &queued, const store::ChangeBatch &next) override
    {
        record(QStringLiteral("mergeChanges"));
        return mergeRule ? mergeRule(queued, next) : next;
    }
    bool reloadForChanges(const store::ChangeBatch &changes) override
    {
        record(QStringLiteral("reloadForChanges"));
        reloaded << changes;
        return reloads;
    }
};

class FakeUploads final : public store::UploadPort, public FakePort {
public:
    bool backfillFinishes = false;
    QHash<QString, QString> syncedSettings;

    bool pushFullBackfill(const QString &userId) override
    {
        record(QStringLiteral("pushFullBackfill"), userId);
        return backfillFinishes;
    }
    QHash<QString, QString> readSyncedSettings() override
    {
        record(QStringLiteral("readSyncedSettings"));
        return syncedSettings;
    }
    void retryMedia() override { record(QStringLiteral("retryMedia")); }
    void retryPhotos() override { record(QStringLiteral("retryPhotos")); }
};

// The stored session is account while signedIn; unreadable: reading it throws.
class FakeSession final : public store::SessionPort, public FakePort {
public:
    store::AccountInfo account;
    bool signedIn = false;
    bool unreadable = false;
    store::OptText pendingShareToken;
    bool verifierPending = false;

    std::optional<store::AccountInfo> readStoredSession() override
    {
        record(QStringLiteral("readStoredSession"));
        if (unreadable)
            throw bc::Error(QStringLiteral("session store unreadable"));
        return signedIn ? std::optional(account) : std::nullopt;
    }
    void signOutLocal() override { record(QStringLiteral("signOutLocal")); }
    store::OptText readPendingShareToken(const store::AccountInfo &) override
    {
        record(QStringLiteral("readPendingShareToken"));
        return pendingShareToken;
    }
    bool pkceVerifierPending() override
    {
        record(QStringLiteral("pkceVerifierPending"));
        return verifierPending;
    }
    void completeOAuthLogin(const QString &url) override { record(QStringLiteral("completeOAuthLogin"), url); }
};

// The profile row is profile; unreachable (reachable false), a read throws a network failure. A write
// throws updateError when set, else it is kept in writes and labelled by its field names.
class FakeCloudAccount final : public store::CloudAccountPort, public FakePort {
public:
    std::optional<QJsonObject> profile;
    bool reachable = true;
    store::OptText updateError;
    QList<QJsonObject> writes;
    std::vector<store::Rec<store::WorkspaceSummary>> workspaces;

    std::optional<QJsonObject> readProfile(const QString &userId) override
    {
        record(QStringLiteral("readProfile"), userId);
        if (!reachable)
            throw bc::Error(QStringLiteral("Network request failed"));
        return profile;
    }
    void updateProfile(const QString &, const QJsonObject &fields) override
    {
        if (updateError)
            throw bc::Error(*updateError);
        record(QStringLiteral("updateProfile"), fields.keys().join(u','));
        writes << fields;
    }
    void loadWorkspaces(std::function<void(store::List<store::WorkspaceSummary>, store::OptText)> done) override
    {
        record(QStringLiteral("loadWorkspaces"));
        if (done)
            done(store::makeList(workspaces), std::nullopt);
    }
    void loadWorkspaceMembers() override { record(QStringLiteral("loadWorkspaceMembers")); }
};

} // namespace bc::test
