/*
 * Keeps an in-memory set of ended session ids, filled from two sides: noteEnded() with ends learnt
 * locally and refreshIfDue() with rows read from the database. Both pass through addLocked(),
 * which picks out the ids not yet held, and hand those to notify(), so a session met both ways is
 * announced once while its entry is kept. m_mutex guards the set and the read position and is
 * released before the database is queried or listeners are posted to; m_listenerMutex guards the
 * listener table.
 */
#include "sessionRevocations.h"

#include "httpTypes.h"
#include "pgConn.h"

namespace bc::cloud {

bool SessionRevocations::isEnded(const QString &sessionId) const
{
    if (sessionId.isEmpty()) return false;
    QMutexLocker lock(&m_mutex);
    return m_ended.contains(sessionId);
}

int SessionRevocations::size() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_ended.size());
}

// The caller holds m_mutex. A known id keeps its first time, so hearing of it again does not
// lengthen its stay.
void SessionRevocations::addLocked(const QStringList &ids, qint64 nowSecs, QStringList *fresh)
{
    for (const QString &id : ids) {
        if (id.isEmpty() || m_ended.contains(id)) continue;
        m_ended.insert(id, nowSecs);
        fresh->append(id);
    }
}

void SessionRevocations::noteEnded(const QStringList &sessionIds)
{
    QStringList fresh;
    {
        QMutexLocker lock(&m_mutex);
        addLocked(sessionIds, nowSeconds(), &fresh);
    }
    notify(fresh);
}

void SessionRevocations::refreshIfDue(PgConn &db, qint64 keepSecs)
{
    // One worker at a time claims the refresh; the others go on at once.
    const qint64 now = nowMillis();
    qint64 due = m_nextRefreshMs.load();
    // A worker that loses the exchange finds m_nextRefreshMs already moved on: claimed at 10000,
    // the next read is due at 12000.
    if (now < due || !m_nextRefreshMs.compare_exchange_strong(due, now + kRefreshMs)) return;
    qint64 after = 0;
    bool prune = false;
    {
        QMutexLocker lock(&m_mutex);
        after = m_lastRowId;
        prune = now / 1000 - m_lastPruneSecs >= kPruneSecs;
    }
    // A token lives at most keepSecs; a minute more covers clocks and requests under way.
    const QByteArray keep = QByteArray::number(keepSecs + 60);
    if (prune) db.exec(QStringLiteral("DELETE FROM auth.ended_sessions WHERE ended_at < now() - make_interval(secs => $1::bigint)"), {keep});
    PgResult r = db.exec(QStringLiteral("SELECT id, session_id::text FROM auth.ended_sessions "
                                        "WHERE id > $1::bigint AND ended_at >= now() - make_interval(secs => $2::bigint) ORDER BY id"),
                         {QByteArray::number(after), keep});
    // m_lastRowId and m_lastPruneSecs are still unchanged here, so the next attempt asks for the
    // same rows.
    if (!r.ok()) {
        m_nextRefreshMs.store(0);  // try again with the next request
        return;
    }
    QStringList fresh;
    {
        QMutexLocker lock(&m_mutex);
        const qint64 nowSecs = now / 1000;
        QStringList ids;
        for (int i = 0; i < r.rows(); ++i) {
            m_lastRowId = std::max(m_lastRowId, r.value(i, 0).toLongLong());
            ids.append(r.text(i, 1));
        }
        addLocked(ids, nowSecs, &fresh);
        if (prune) {
            m_lastPruneSecs = nowSecs;
            // With keepSecs 3600, an entry noted at second 1000 is erased once nowSecs passes
            // 4660.
            for (auto it = m_ended.begin(); it != m_ended.end();)
                it = nowSecs - it.value() > keepSecs + 60 ? m_ended.erase(it) : std::next(it);
        }
    }
    notify(fresh);
}

int SessionRevocations::subscribe(QObject *context, Listener fn)
{
    QMutexLocker lock(&m_listenerMutex);
    const int id = m_nextListener++;
    m_listeners.emplace(id, std::make_pair(context, std::move(fn)));
    return id;
}

void SessionRevocations::unsubscribe(int id)
{
    QMutexLocker lock(&m_listenerMutex);
    m_listeners.erase(id);
}

void SessionRevocations::notify(const QStringList &fresh)
{
    if (fresh.isEmpty()) return;
    // Posting under the lock: a listener's context leaves only through unsubscribe(), which waits.
    QMutexLocker lock(&m_listenerMutex);
    for (const auto &[id, listener] : m_listeners) {
        // The queued call owns copies of the function and the ids, because it runs after this loop
        // and perhaps after the listener's entry is erased.
        const Listener fn = listener.second;
        QMetaObject::invokeMethod(listener.first, [fn, fresh] { fn(fresh); }, Qt::QueuedConnection);
    }
}

} // namespace bc::cloud
