// The one network access manager every outbound request of the program goes through. It refuses,
// before any connection is made, a request to an origin outside the allow-list (the cloud project,
// the literature and AI services, the update and icon services, the product's web origin, the
// crash-report ingest), all taken from settings so tests can point them at loopback. A redirect is
// checked hop by hop against the same list, so a listed service cannot send a request elsewhere.
#pragma once

#include <QNetworkAccessManager>
#include <QStringList>
#include <QUrl>
#include <functional>

class QNetworkReply;

namespace bc {

// Bounds the body of a reply: once more than maxBytes of it has arrived, or its announced length
// is larger, the reply is aborted, and replyTooLarge() says why it ended. For a reply its caller
// reads as it arrives.
void limitReplyBody(QNetworkReply *reply, qint64 maxBytes);
bool replyTooLarge(const QNetworkReply *reply);
// Bounds the body as limitReplyBody does, and takes it off the reply as it arrives, through a small
// read buffer: the network is read only as fast as the body is taken, so no more than maxBytes and
// that buffer are ever held. Every reply the program reads whole goes through this, with a limit fit
// for what it carries; collectedBody() answers the body once the reply has finished.
void collectReplyBody(QNetworkReply *reply, qint64 maxBytes);
QByteArray collectedBody(QNetworkReply *reply);
// "512 KB", "64 MB": a limit as error texts name it.
QString replyLimitText(qint64 maxBytes);

// Origins ("scheme://host[:port]") that outbound requests may reach. An entry "scheme://*.host"
// admits every subdomain of host (not host itself).
QStringList outboundOrigins();
bool outboundAllowed(const QUrl &url, const QStringList &origins);
QString originOf(const QUrl &url);
// The entries of a comma-separated origins setting, as outboundAllowed matches them.
QStringList originList(const QString &commaSeparated);

// What a video window's page, and every frame, picture, script and stream it loads, may reach: the
// video sites and the origins they serve from (video_origins, video_resource_origins). data: and
// blob: addresses never leave the machine and pass; every other address is refused.
QStringList videoPageOrigins();
bool videoPageRequestAllowed(const QUrl &url, const QStringList &origins);

// A reply the allow-list stopped, at its first address or at a redirect hop; nothing was sent to the
// refused origin, and the search text or body it carried went nowhere. replyErrorText() answers that
// refusal ("Blocked: ... is not an allowed destination"), else the reply's own error text.
bool replyRefused(const QNetworkReply *reply);
QString replyErrorText(const QNetworkReply *reply);

// Called with the address of every request an allow-listed manager is asked for, before its check;
// empty (the default) for none. Lets a test see that a call went through the allow-list.
void setOutboundWatcher(std::function<void(const QUrl &)> watcher);

// Redirects: a request that asks for manual redirects gets the 3xx reply itself; any other is
// followed only to an allowed origin, never from https to http (and, when asked, only within its
// origin). A refused hop ends the reply as refused. Callers cannot choose to follow unchecked.
class AllowListNetworkManager : public QNetworkAccessManager {
public:
    explicit AllowListNetworkManager(QObject *parent = nullptr) : QNetworkAccessManager(parent) {}

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;
};

// Shared manager of the GUI thread.
QNetworkAccessManager &sharedNetwork();

} // namespace bc
