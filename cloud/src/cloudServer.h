// The cloud server: one HTTP/1.1 listener on loopback that routes /auth/v1, /rest/v1,
// /storage/v1, /functions/v1 and the realtime websocket. The serving thread only reads and
// writes sockets, within limits (header and body sizes, open connections, header and idle
// time-outs, connections per address, a minimum pace for bodies); every request runs on a pool of
// workers, each with its own PostgreSQL connection, opened again when the database ended it.
// A worker sends a small answer to its socket itself when nothing else is queued on it, so the
// answer does not wait for the serving thread; the serving thread then only takes up the next request.
// Uploads are spooled to disk while they arrive and downloads are streamed from disk.
#pragma once

#include "authService.h"
#include "catalog.h"
#include "edgeFunctions.h"
#include "httpTypes.h"
#include "pgConn.h"
#include "signInGuard.h"
#include "storageService.h"

#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QObject>
#include <QTcpServer>
#include <QThreadPool>
#include <QTimer>
#include <QWaitCondition>
#include <QWebSocketServer>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace bc::cloud {

class RealtimeHub;

class CloudServer : public QObject {
    Q_OBJECT
public:
    explicit CloudServer(CloudConfig cfg, QObject *parent = nullptr);
    ~CloudServer() override;
    // Connects, brings the schema up to date and starts listening; false with err on failure.
    bool start(QString *err);
    quint16 port() const { return m_port; }

private:
    struct Worker;
    struct Conn;

    void onNewConnection();
    bool makeRoom(const QHostAddress &peer);
    bool closeLongestIdle(const QHostAddress *peer);
    void forgetAddress(const QHostAddress &peer);
    void onReadyRead(quint64 id);
    void onBytesWritten(quint64 id);
    bool readHeaders(Conn &c);
    void handOverWebsocket(Conn &c);
    bool startBody(Conn &c, HttpRequest req, qint64 length, bool upload);
    void readBody(Conn &c);
    void submit(Conn &c);
    void startGated(Conn &c, const QString &account, const QString &path, std::function<void()> job);
    void onReply(quint64 id, HttpReply reply);
    void onReplySent(quint64 id, QByteArray unsent, bool close);
    bool sendDirect(quint64 id, const QByteArray &bytes, QByteArray *unsent);
    void writeReply(Conn &c, const HttpReply &r, bool close);
    void pumpFile(Conn &c);
    void pumpBody(Conn &c);
    void finishReply(Conn &c);
    void closeConn(quint64 id);
    void sweep();
    bool bodyTooSlow(const Conn &c, qint64 now) const;
    void onWebSocket();
    std::optional<HttpReply> refuseBeforeBody(const HttpRequest &req, qint64 length, bool upload) const;
    HttpReply serve(Worker &w, const HttpRequest &req);
    HttpReply dispatch(Worker &w, const HttpRequest &req);
    Worker *takeWorker();
    void giveBack(Worker *w);

    CloudConfig m_cfg;
    QTcpServer m_tcp;
    QWebSocketServer m_wsServer;
    std::unique_ptr<SignInGuard> m_guard;
    std::unique_ptr<AccountGate> m_gate;
    Catalog m_catalog;
    std::vector<std::unique_ptr<Worker>> m_workers;
    QMutex m_workerMutex;
    QWaitCondition m_workerFree;
    QList<Worker *> m_idle;
    QThreadPool m_pool;
    std::unique_ptr<RealtimeHub> m_realtime;
    std::map<quint64, std::unique_ptr<Conn>> m_conns;
    QHash<QHostAddress, int> m_perAddress;  // open HTTP connections by peer address
    std::atomic<bool> m_trimPending{false};  // a large answer was freed: return the memory
    // Busy connections whose answer a worker may write itself, with their descriptors. A connection
    // leaves this map (under the lock) before its socket closes, so a worker never writes to a
    // descriptor that was closed or given to another connection.
    QMutex m_directMutex;
    std::map<quint64, qintptr> m_direct;
    quint64 m_nextId = 1;
    QTimer m_sweep;
    quint16 m_port = 0;
};

// Creates the schema or upgrades it to the newest version; false with err on failure.
bool migrateSchema(PgConn &db, QString *err);

} // namespace bc::cloud
