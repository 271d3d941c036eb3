// The sign-in session and the account's cloud rows as the store's start-up reaches them: the session
// kept in a file on this device with the provider sign-in waiting for its link, and the account's
// profile, read ahead of the start-up and written to the cloud in the background.
#pragma once

#include "store/cloudPorts.h"
#include "sync/authActions.h"

namespace bc::store {
class StoreServices;
} // namespace bc::store

namespace bc::sync {

class CloudClient;

// The sign-in session the client keeps in sessionFile, and the provider sign-in of the AuthActions
// attached once they exist.
class StoredSession final : public store::SessionPort {
public:
    StoredSession(CloudClient &client, QString sessionFile);
    // nullptr: no sign-in started here waits for a link.
    void attach(AuthActions *auth) { auth_ = auth; }

    std::optional<store::AccountInfo> readStoredSession() override;
    // Ends the session here at once and revokes it at the server when online.
    void signOutLocal() override;
    // The share token found by the reader the program sets (none without one).
    void setPendingShareReader(std::function<store::OptText(const store::AccountInfo &)> reader) { pendingShare_ = std::move(reader); }
    store::OptText readPendingShareToken(const store::AccountInfo &user) override { return pendingShare_ ? pendingShare_(user) : std::nullopt; }
    bool pkceVerifierPending() override;
    void completeOAuthLogin(const QString &url) override;

private:
    CloudClient &client_;
    QString sessionFile_;
    AuthActions *auth_ = nullptr;
    std::function<store::OptText(const store::AccountInfo &)> pendingShare_;
};

// The account's profile: the start-up reads the row fetched ahead of it (profiles()); a write is kept
// in that row and sent to the cloud in the background, and a failure is told. Workspaces and their
// members are not read from here: none.
class CloudAccount final : public store::CloudAccountPort {
public:
    CloudAccount(CloudClient &client, store::StoreServices &services);

    ProfileCache &profiles() { return profiles_; }
    // Fetches the account's row into profiles(); throws the cloud's error.
    QCoro::Task<std::optional<QJsonObject>> fetchProfile(QString userId);

    std::optional<QJsonObject> readProfile(const QString &userId) override { return profiles_.read(userId); }
    void updateProfile(const QString &userId, const QJsonObject &fields) override;
    void loadWorkspaces(std::function<void(store::List<store::WorkspaceSummary>, store::OptText)> done) override
    {
        if (done)
            done(store::emptyList<store::WorkspaceSummary>(), std::nullopt);
    }
    void loadWorkspaceMembers() override {}

private:
    CloudClient &client_;
    store::StoreServices &services_;
    ProfileCache profiles_;
};

} // namespace bc::sync
