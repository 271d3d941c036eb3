// Sessions that ended while access tokens issued for them may still be unexpired. An access token
// names its session (the session_id claim); REST, storage and realtime refuse a token whose session
// is in this set. Ends made by this server are noted at once; ends made elsewhere (another server
// on the same database, an account removed by hand) arrive through auth.ended_sessions, which a
// request worker reads for new rows at most every couple of seconds. Entries are forgotten once every
// token of their session has expired. Safe to use from every thread.
#pragma once

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <map>

namespace bc::cloud {

class PgConn;

class SessionRevocations {
public:
    using Listener = std::function<void(const QStringList &endedIds)>;

    bool isEnded(const QString &sessionId) const;
    // Notes sessions this server ended; listeners hear of those not known yet.
    void noteEnded(const QStringList &sessionIds);
    // Reads the ends noted in the database since the last read, when the last read is older than
    // the interval; keepSecs is the access token lifetime (older entries are dropped).
    void refreshIfDue(PgConn &db, qint64 keepSecs);
    // Calls fn on context's thread with each batch of newly ended sessions, until unsubscribed.
    int subscribe(QObject *context, Listener fn);
    void unsubscribe(int id);
    int size() const;

private:
    void addLocked(const QStringList &ids, qint64 nowSecs, QStringList *fresh);
    void notify(const QStringList &fresh);

    static constexpr qint64 kRefreshMs = 2000;
    static constexpr qint64 kPruneSecs = 60;
    mutable QMutex m_mutex;
    QHash<QString, qint64> m_ended;  // session id -> when this server learnt of its end
    qint64 m_lastRowId = 0;          // newest auth.ended_sessions row read
    qint64 m_lastPruneSecs = 0;
    std::atomic<qint64> m_nextRefreshMs{0};
    QMutex m_listenerMutex;
    std::map<int, std::pair<QObject *, Listener>> m_listeners;
    int m_nextListener = 1;
};

} // namespace bc::cloud
