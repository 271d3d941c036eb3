/*
 * Connects the store's start-up with the cloud client: it turns the session file into an account,
 * passes a sign-in link on to the attached AuthActions, and moves profile rows between the cloud
 * and a cache. Profile reads are answered from that cache, which fetchProfile fills and
 * updateProfile changes before the cloud has answered.
 */
#include "sync/cloudAccount.h"

#include "core/error.h"
#include "store/services.h"
#include "store/startup.h"
#include "sync/cloudClient.h"

namespace bc::sync {

StoredSession::StoredSession(CloudClient &client, QString sessionFile) : client_(client), sessionFile_(std::move(sessionFile))
{
}

std::optional<store::AccountInfo> StoredSession::readStoredSession()
{
    const std::optional<CloudSession> session = CloudSession::fromJson(store::loadSessionFile(sessionFile_));
    // A session that names no user cannot be tied to an account and counts as signed out.
    if (!session || session->user.id.isEmpty())
        return std::nullopt;
    store::AccountInfo a;
    a.id = session->user.id;
    a.email = session->user.email;
    if (!session->user.created_at.isEmpty())
        a.created_at = session->user.created_at;
    if (!session->user.last_sign_in_at.isEmpty())
        a.last_sign_in_at = session->user.last_sign_in_at;
    a.user_metadata = session->user.user_metadata;
    return a;
}

void StoredSession::signOutLocal() { endCloudSession(client_); }

bool StoredSession::pkceVerifierPending() { return auth_ && auth_->oauthPending(); }

void StoredSession::completeOAuthLogin(const QString &url)
{
    if (auth_)
        auth_->completeOAuthLogin(url);
}

CloudAccount::CloudAccount(CloudClient &client, store::StoreServices &services) : client_(client), services_(services) {}

QCoro::Task<std::optional<QJsonObject>> CloudAccount::fetchProfile(QString userId)
{
    auto pending = fetchCloudProfile(client_, userId);
    const std::optional<QJsonObject> row = co_await pending;
    // A missing row is put too; a failed fetch throws before this and leaves the cache as it was.
    profiles_.put(userId, row);
    co_return row;
}

void CloudAccount::updateProfile(const QString &userId, const QJsonObject &fields)
{
    // Merged first, so that readProfile is served from the changed cache at once; a failed write
    // does not undo it.
    profiles_.merge(userId, fields);
    // The values are passed as parameters because the coroutine keeps its own copies of them,
    // while captures would die with the temporary lambda at the first suspension. The client and
    // services are held by reference and must outlive the write.
    [](CloudClient &client, store::StoreServices &s, QString uid, QJsonObject f) -> QCoro::Task<void> {
        try {
            auto pending = patchCloudProfile(client, uid, f);
            co_await pending;
        } catch (...) {
            s.nav.setUploadNotice(QStringLiteral("Your profile could not be saved to the cloud: ") +
                                  errorText(std::current_exception()));
        }
    }(client_, services_, userId, fields);
}

} // namespace bc::sync
