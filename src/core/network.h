// The one network access manager every outbound request of the program goes through. It refuses,
// before any connection is made, a request to an origin outside the allow-list (the cloud project,
// the literature and AI services, the product's web origin, the crash-report ingest), all taken from
// settings so tests can point them at loopback.
#pragma once

#include <QNetworkAccessManager>
#include <QStringList>
#include <QUrl>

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

// Origins ("scheme://host[:port]") that outbound requests may reach.
QStringList outboundOrigins();
bool outboundAllowed(const QUrl &url, const QStringList &origins);
QString originOf(const QUrl &url);

class AllowListNetworkManager : public QNetworkAccessManager {
public:
    explicit AllowListNetworkManager(QObject *parent = nullptr) : QNetworkAccessManager(parent) {}

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;
};

// Shared manager of the GUI thread.
QNetworkAccessManager &sharedNetwork();

} // namespace bc
