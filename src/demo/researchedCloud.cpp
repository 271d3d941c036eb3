/*
 * Wraps the cloud client as a LibraryTransport that reports exceptions as failed replies. The
 * transport holds only a pointer, so the client must outlive it and its running calls.
 */
#include "demo/researchedCloud.h"

#include "core/error.h"
#include "sync/cloudClient.h"

namespace bc::demo {

namespace {

QCoro::Task<LibraryReply> invokeLibraryCards(sync::CloudClient *client, QJsonObject body)
{
    try {
        QCoro::Task<QJsonObject> calling = client->invokeFunction(QStringLiteral("library-cards"), std::move(body));
        const QJsonObject reply = co_await calling;
        co_return LibraryReply{true, reply, {}};
    } catch (...) {
        // The null body leaves callLibraryCards no fields to read, so it falls through to this
        // message.
        co_return LibraryReply{false, QJsonValue(), errorText(std::current_exception(), QString())};
    }
}

} // namespace

LibraryTransport cloudLibraryTransport(sync::CloudClient &client)
{
    return [c = &client](QJsonObject body) { return invokeLibraryCards(c, std::move(body)); };
}

} // namespace bc::demo
