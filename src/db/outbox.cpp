/*
 * Keeps the queue of cloud writes in sync_outbox. enqueueOutbox adds a row under a full key built
 * from entity, op and key; getDueOutboxRows hands out due rows in id order, and each then ends in
 * deleteOutboxRow, bumpOutboxFailure or markOutboxRejected. The key and next_attempt_at carry a
 * row's whole state: a "rejected:" prefix sets it aside, and a time in the future holds it back.
 * Reads use the active vault directly, while writes first pass the read-only check.
 */
#include "db/outbox.h"

#include "db/query.h"
#include "db/vault.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>

namespace bc::db {

namespace {

constexpr int kMaxErrorLength = 500;

QString payloadText(const QJsonValue &payload)
{
    if (payload.isUndefined() || payload.isNull())
        return QStringLiteral("{}");
    if (payload.isObject())
        return QString::fromUtf8(QJsonDocument(payload.toObject()).toJson(QJsonDocument::Compact));
    if (payload.isArray())
        return QString::fromUtf8(QJsonDocument(payload.toArray()).toJson(QJsonDocument::Compact));
    // A bare value: wrap it in a list to let Qt write it, then take the list apart.
    const QByteArray list = QJsonDocument(QJsonArray{payload}).toJson(QJsonDocument::Compact);
    // Compact output has exactly one bracket at each end, so the text "a" is written as ["a"] and
    // comes back as "a" with its quotes, which parsePayload can read.
    return QString::fromUtf8(list.mid(1, list.size() - 2));
}

std::optional<QJsonValue> parsePayload(const QString &text)
{
    // Parsed inside a list so bare values ("null", "3") read like objects and lists do.
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + text.toUtf8() + "]", &error);
    // The size test catches text that is valid only because of the added brackets: empty text
    // gives a list of none, and "1,2" a list of two. Both count as unreadable.
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return std::nullopt;
    return doc.array().first();
}

} // namespace

OutboxRow outboxRowFrom(const Row &row)
{
    OutboxRow r;
    r.id = row.value(QStringLiteral("id")).toLongLong();
    r.userId = row.text(QStringLiteral("user_id"));
    r.entity = row.text(QStringLiteral("entity"));
    r.op = row.text(QStringLiteral("op"));
    r.dedupeKey = row.text(QStringLiteral("dedupe_key"));
    r.payload = row.text(QStringLiteral("payload"));
    r.attempts = row.value(QStringLiteral("attempts")).toInt();
    const QVariant lastError = row.value(QStringLiteral("last_error"));
    r.lastError = lastError.isNull() ? QString() : lastError.toString();
    r.nextAttemptAt = row.text(QStringLiteral("next_attempt_at"));
    r.createdAt = row.text(QStringLiteral("created_at"));
    return r;
}

qint64 enqueueOutbox(const OutboxEntry &entry)
{
    // Checked once up front, because the statements below run on the connection itself and do not
    // pass guardedWrite.
    checkWritable();
    const Connection conn = getActiveDb();
    // Entity "note", op "save" and key "7" give "note:save:7". getQueuedOutboxPayload and
    // hasOlderOutboxRow compare with this full form, not with the bare key.
    const QString key = entry.entity + u':' + entry.op + u':' + entry.dedupeKey;
    return withTransaction(conn, [&] {
        // Deleting and inserting, rather than updating, gives the entry a new id at the back of
        // the queue and resets its attempts and due time to the table's defaults. A rejected row
        // survives because its prefixed key does not equal this one.
        conn.execute(QStringLiteral("DELETE FROM sync_outbox WHERE dedupe_key = ?"), {key});
        return conn
            .execute(QStringLiteral("INSERT INTO sync_outbox (user_id, entity, op, dedupe_key, payload) "
                                    "VALUES (?, ?, ?, ?, ?)"),
                     {entry.userId, entry.entity, entry.op, key, payloadText(entry.payload)})
            .lastInsertId;
    });
}

std::optional<QJsonValue> getQueuedOutboxPayload(const QString &fullDedupeKey)
{
    const Rows rows = dbSelect(
        QStringLiteral("SELECT payload FROM sync_outbox WHERE dedupe_key = ? ORDER BY id DESC LIMIT 1"), {fullDedupeKey});
    if (rows.isEmpty())
        return std::nullopt;
    return parsePayload(rows.first().text(QStringLiteral("payload")));
}

bool hasOlderOutboxRow(qint64 rowId, const QStringList &keys, const QStringList &prefixes)
{
    // Without this return the SQL would hold an empty "AND ()", which does not parse.
    if (keys.isEmpty() && prefixes.isEmpty())
        return false;
    QStringList conditions;
    // rowId is bound first, for "id < ?"; each condition then adds its own values in order. The
    // key "a:b:1" and the prefix "a:b:" give the parameters rowId, "a:b:1", 4, "a:b:".
    QVariantList params{rowId};
    for (const QString &k : keys) {
        conditions << QStringLiteral("dedupe_key = ?");
        params << k;
    }
    for (const QString &p : prefixes) {
        // substr() compares the prefix literally, where LIKE would read "_" and "%" as wildcards.
        conditions << QStringLiteral("substr(dedupe_key, 1, ?) = ?");
        params << p.size() << p;
    }
    const QString sql = QStringLiteral("SELECT 1 FROM sync_outbox WHERE id < ? AND (%1) LIMIT 1")
                            .arg(conditions.join(QStringLiteral(" OR ")));
    return !dbSelect(sql, params).isEmpty();
}

QList<OutboxRow> getDueOutboxRows(int limit, qint64 afterId)
{
    // Times are compared as text, which works because the "YYYY-MM-DD hh:mm:ss" form sorts by
    // time. Passing the last id of one batch as afterId fetches the next one without repeating
    // rows that are still due.
    const Rows rows = dbSelect(QStringLiteral("SELECT * FROM sync_outbox WHERE next_attempt_at <= datetime('now') "
                                              "AND id > ? ORDER BY id ASC LIMIT ?"),
                               {afterId, limit});
    QList<OutboxRow> out;
    out.reserve(rows.size());
    for (const Row &r : rows)
        out << outboxRowFrom(r);
    return out;
}

// Rows set aside appear with their "rejected:" prefix, so looking up a plain full key does not
// find them.
QSet<QString> getPendingOutboxKeys()
{
    QSet<QString> keys;
    try {
        for (const Row &r : dbSelect(QStringLiteral("SELECT dedupe_key FROM sync_outbox")))
            keys.insert(r.text(QStringLiteral("dedupe_key")));
    } catch (const std::exception &) {
        return {};
    }
    return keys;
}

int getOutboxPendingCount()
{
    return int(getActiveDb()
                   .scalar(QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE substr(dedupe_key, 1, ?) != ?"),
                           {kRejectedPrefix.size(), kRejectedPrefix})
                   .toLongLong());
}

void deleteOutboxRow(qint64 id) { guardedWrite(QStringLiteral("DELETE FROM sync_outbox WHERE id = ?"), {id}); }

int deleteOutboxRowsForOtherUsers(const QString &accountId)
{
    // With an empty id the condition below would match each row that has a non-empty user_id and
    // delete it.
    if (accountId.isEmpty())
        return 0;
    const int count = int(
        getActiveDb().scalar(QStringLiteral("SELECT COUNT(*) FROM sync_outbox WHERE user_id != ?"), {accountId}).toLongLong());
    // When there is nothing to delete the guard is not reached, so the call returns 0 instead of
    // throwing in a read-only scope.
    if (count > 0)
        guardedWrite(QStringLiteral("DELETE FROM sync_outbox WHERE user_id != ?"), {accountId});
    return count;
}

void clearOutboxBackoff()
{
    // Attempts, last_error and the key stay as they are, so a rejected row becomes due but keeps
    // its prefix.
    guardedWrite(QStringLiteral("UPDATE sync_outbox SET next_attempt_at = datetime('now')"));
}

void bumpOutboxFailure(qint64 id, int attempts, const QString &error, double delaySeconds)
{
    // SQLite takes the delay as a signed modifier: 90.4 becomes "+90 seconds". A negative number
    // brings its own minus sign, so only the plus is added by hand.
    const qint64 seconds = qint64(std::llround(delaySeconds));
    guardedWrite(QStringLiteral("UPDATE sync_outbox SET attempts = ?, last_error = ?, "
                                "next_attempt_at = datetime('now', ?) WHERE id = ?"),
                 {attempts, error.left(kMaxErrorLength), QStringLiteral("%1%2 seconds").arg(seconds < 0 ? "" : "+").arg(seconds), id});
}

void markOutboxRejected(qint64 id, int attempts, const QString &error)
{
    // The far-off date keeps the row out of getDueOutboxRows. The CASE stops a second rejection
    // from doubling the prefix: "note:save:7" becomes "rejected:note:save:7" and then stays so.
    // The prefix is bound twice, once to compare and once to prepend.
    guardedWrite(QStringLiteral("UPDATE sync_outbox SET attempts = ?, last_error = ?, next_attempt_at = '9999-12-31 23:59:59', "
                                "dedupe_key = CASE WHEN substr(dedupe_key, 1, ?) = ? THEN dedupe_key ELSE ? || dedupe_key END "
                                "WHERE id = ?"),
                 {attempts, error.left(kMaxErrorLength), kRejectedPrefix.size(), kRejectedPrefix, kRejectedPrefix, id});
}

QList<OutboxRow> getRejectedOutboxRows()
{
    QList<OutboxRow> out;
    // Selected by prefix and not by due time, so rows that clearOutboxBackoff made due again are
    // still listed.
    for (const Row &r : dbSelect(QStringLiteral("SELECT * FROM sync_outbox WHERE substr(dedupe_key, 1, ?) = ? ORDER BY id"),
                                 {kRejectedPrefix.size(), kRejectedPrefix}))
        out << outboxRowFrom(r);
    return out;
}

} // namespace bc::db
