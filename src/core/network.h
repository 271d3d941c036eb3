// The one network access manager every outbound request of the program goes through. It refuses,
// before any connection is made, a request to an origin outside the allow-list (the cloud project,
// the literature and AI services, the product's web origin, the crash-report ingest), all taken from
// settings so tests can point them at loopback.
#pragma once

#include <QNetworkAccessManager>
#include <QStringList>
#include <QUrl>

namespace bc {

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
