/*
 * Null objects for the store's cloud interfaces, so that code holding a port can call it without
 * checking for null. The classes are private to this source, and each is reached through an
 * accessor that returns a reference to one function-local static. They have no fields, so nothing
 * is shared or remembered between calls. pullAll and loadWorkspaces still complete their callback,
 * before they return; listeners passed to the other methods are dropped and never run.
 */
#include "store/cloudPorts.h"

namespace bc::store {

namespace {

class NoPull final : public PullPort {
public:
    void pullAll(const QString &, std::function<void(PullOutcome)> done) override
    {
        // An empty std::function would throw when called, hence the test. done runs inside
        // pullAll, so a caller must have its own state ready beforehand. The default outcome has
        // no stop and no error, and leaves changed at true.
        if (done)
            done(PullOutcome{});
    }
    bool isPullRunning() override { return false; }
    void requestPullStop() override {}
    void resetPullWatermark() override {}
    void setSyncStatusCallback(std::function<void(const QString &, std::optional<int>)>) override {}
};

class NoFeeds final : public ChangeFeedPort {
public:
    void startPersonalRealtime(const QString &) override {}
    void stopPersonalRealtime() override {}
    void startWorkspaceRealtime(const QString &) override {}
    void stopWorkspaceRealtime() override {}
    void trackEditingPresence(const std::optional<EditingTarget> &) override {}
    void onOwnWriteEcho(std::function<void()>) override {}
    void onRealtimeLiveness(std::function<void(bool)>) override {}
    // The newer batch replaces the queued one: merging A with B gives B, and A's data is gone.
    ChangeBatch mergeChanges(const ChangeBatch &, const ChangeBatch &next) override { return next; }
    bool reloadForChanges(const ChangeBatch &) override { return false; }
};

class NoUploads final : public UploadPort {
public:
    // False means not finished, so a one-time backfill is not taken as done while there is no
    // cloud.
    bool pushFullBackfill(const QString &) override { return false; }
    QHash<QString, QString> readSyncedSettings() override { return {}; }
    void retryMedia() override {}
    void retryPhotos() override {}
};

class NoSession final : public SessionPort {
public:
    std::optional<AccountInfo> readStoredSession() override { return std::nullopt; }
    void signOutLocal() override {}
    OptText readPendingShareToken(const AccountInfo &) override { return std::nullopt; }
    bool pkceVerifierPending() override { return false; }
    void completeOAuthLogin(const QString &) override {}
};

class NoCloudAccount final : public CloudAccountPort {
public:
    std::optional<QJsonObject> readProfile(const QString &) override { return std::nullopt; }
    void updateProfile(const QString &, const QJsonObject &) override {}
    void loadWorkspaces(std::function<void(List<WorkspaceSummary>, OptText)> done) override
    {
        // An empty list without an error reads as an account with no workspaces, not as a failed
        // read.
        if (done)
            done(emptyList<WorkspaceSummary>(), std::nullopt);
    }
    void loadWorkspaceMembers() override {}
};

} // namespace

PullPort &noPull()
{
    // Built on the first call and kept until the process exits; callers borrow the reference and
    // must not delete it.
    static NoPull none;
    return none;
}

ChangeFeedPort &noFeeds()
{
    static NoFeeds none;
    return none;
}

UploadPort &noUploads()
{
    static NoUploads none;
    return none;
}

SessionPort &noSession()
{
    static NoSession none;
    return none;
}

CloudAccountPort &noCloudAccount()
{
    static NoCloudAccount none;
    return none;
}

} // namespace bc::store
