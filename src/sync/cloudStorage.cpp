/*
 * Connects the media code's storage ports to a CloudClient. The two public functions fill structs
 * of callbacks, and each callback starts one of the coroutines below, which awaits the matching
 * client call. Errors thrown by the client pass through to whoever awaits the port, while a
 * refused fetch comes back as an empty optional.
 */
#include "sync/cloudStorage.h"

#include "core/error.h"

namespace bc::sync {

namespace {

// Coroutines of their own, so that no call depends on the lambda that started it staying alive.
QCoro::Task<QString> signWith(CloudClient *client, QString key)
{
    QCoro::Task<QString> signing = client->createSignedUrl(key, 3600);
    co_return co_await signing;
}

QCoro::Task<std::optional<QByteArray>> fetchWith(CloudClient *client, QString url)
{
    const QString base = client->url() + QStringLiteral("/storage/v1/");
    // The empty-address check has to stand beside the prefix check: with no project address the
    // base is just "/storage/v1/", which a bare path would match.
    if (client->url().isEmpty() || !url.startsWith(base))
        throw Error(QStringLiteral("Not an address of the cloud storage."));
    // Cuts the project address off again, since request takes a path under the project.
    QCoro::Task<CloudResponse> fetching = client->request("GET", url.mid(client->url().size()));
    const CloudResponse r = co_await fetching;
    if (r.status < 200 || r.status >= 300)
        co_return std::nullopt;
    co_return r.body;
}

QCoro::Task<void> uploadWith(CloudClient *client, QString key, QByteArray bytes, QString contentType)
{
    QCoro::Task<void> uploading = client->upload(key, bytes, contentType, true);
    co_await uploading;
}

QCoro::Task<QByteArray> downloadWith(CloudClient *client, QString key)
{
    QCoro::Task<QByteArray> downloading = client->download(key);
    co_return co_await downloading;
}

QCoro::Task<void> removeWith(CloudClient *client, QStringList keys)
{
    QCoro::Task<QJsonArray> removing = client->remove(keys);
    co_await removing;
}

QCoro::Task<void> copyWith(CloudClient *client, QString fromKey, QString toKey)
{
    QCoro::Task<void> copying = client->copy(fromKey, toKey);
    co_await copying;
}

} // namespace

media::StoragePorts cloudStoragePorts(CloudClient &client)
{
    // The callbacks keep only this pointer, so the client must outlive the ports and every task
    // they started.
    CloudClient *c = &client;
    media::StoragePorts p;
    p.signedUrl = [c](QString key) { return signWith(c, std::move(key)); };
    p.fetch = [c](QString url) { return fetchWith(c, std::move(url)); };
    return p;
}

media::BucketPorts cloudBucketPorts(CloudClient &client)
{
    CloudClient *c = &client;
    media::BucketPorts p;
    p.upload = [c](QString key, QByteArray bytes, QString type) { return uploadWith(c, std::move(key), std::move(bytes), std::move(type)); };
    p.download = [c](QString key) { return downloadWith(c, std::move(key)); };
    p.remove = [c](QStringList keys) { return removeWith(c, std::move(keys)); };
    p.copy = [c](QString fromKey, QString toKey) { return copyWith(c, std::move(fromKey), std::move(toKey)); };
    return p;
}

} // namespace bc::sync
