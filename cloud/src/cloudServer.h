// The cloud server: one HTTP listener on loopback that routes /auth/v1, /rest/v1, /storage/v1,
// /functions/v1 and the realtime websocket, over one PostgreSQL connection for requests and
// one for the change feed.
#pragma once

#include "authService.h"
#include "catalog.h"
#include "edgeFunctions.h"
#include "httpTypes.h"
#include "pgConn.h"
#include "storageService.h"

#include <QAbstractHttpServer>
#include <memory>

class RealtimeHub;

class CloudServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    explicit CloudServer(CloudConfig cfg, QObject *parent = nullptr);
    ~CloudServer() override;
    // Connects, brings the schema up to date and starts listening; false with err on failure.
    bool start(QString *err);
    quint16 port() const { return m_port; }
    // Routes one parsed request (also used directly by tests of the routing).
    HttpReply dispatch(const HttpRequest &req);

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    void onWebSocket();

    CloudConfig m_cfg;
    std::unique_ptr<PgConn> m_db;
    Catalog m_catalog;
    std::unique_ptr<AuthService> m_auth;
    std::unique_ptr<StorageService> m_storage;
    std::unique_ptr<EdgeFunctions> m_functions;
    std::unique_ptr<RealtimeHub> m_realtime;
    quint16 m_port = 0;
};

// Creates the schema or upgrades it to the newest version; false with err on failure.
bool migrateSchema(PgConn &db, QString *err);
