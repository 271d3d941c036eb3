// The outbox: the durable queue of cloud writes in the active vault's `sync_outbox` table. Rows wait
// there, in id order, until the cloud has accepted or refused them for good. Every write here passes
// the read-only guard.
#pragma once

#include "db/sqlite.h"

#include <QJsonValue>
#include <QSet>
#include <optional>

namespace bc::db {

struct OutboxRow {
    qint64 id = 0;
    QString userId;
    QString entity;
    QString op;
    QString dedupeKey;       // "<entity>:<op>:<key>"
    QString payload;         // JSON text, "{}" for none
    int attempts = 0;
    QString lastError;       // null when none
    QString nextAttemptAt;   // vault time
    QString createdAt;
};

struct OutboxEntry {
    QString userId;
    QString entity;
    QString op;
    QString dedupeKey;       // the key part only; stored as "<entity>:<op>:<dedupeKey>"
    QJsonValue payload;      // undefined or null: "{}"
};

// Replaces every row of the same full dedupe key with one new row (attempts 0, due now), in one
// transaction; returns the new row id.
qint64 enqueueOutbox(const OutboxEntry &entry);
// Parsed payload of the newest row with that full key; nullopt when none or unreadable.
std::optional<QJsonValue> getQueuedOutboxPayload(const QString &fullDedupeKey);
// Whether a row older than rowId has a dedupe key equal to one of keys or beginning with one of prefixes.
bool hasOlderOutboxRow(qint64 rowId, const QStringList &keys = {}, const QStringList &prefixes = {});
QList<OutboxRow> getDueOutboxRows(int limit = 25, qint64 afterId = 0);
// Every dedupe key in the outbox; a failed read gives the empty set.
QSet<QString> getPendingOutboxKeys();
// Rows still to send (rows set aside as rejected do not count).
int getOutboxPendingCount();
void deleteOutboxRow(qint64 id);
// Deletes the rows queued by other accounts; returns how many there were (0 for an empty id).
int deleteOutboxRowsForOtherUsers(const QString &accountId);
void clearOutboxBackoff();
// Records a failed attempt: attempts, the error text cut to 500 characters, due again after delaySeconds.
void bumpOutboxFailure(qint64 id, int attempts, const QString &error, double delaySeconds);

// Rows the cloud refused for good are kept, set aside: their dedupe key gets kRejectedPrefix (so a
// later entry of the same key neither replaces them nor waits behind them) and they are never due
// until clearOutboxBackoff makes every row due again (a manual retry).
inline const QString kRejectedPrefix = QStringLiteral("rejected:");
void markOutboxRejected(qint64 id, int attempts, const QString &error);
// The rows set aside as rejected, oldest first.
QList<OutboxRow> getRejectedOutboxRows();

OutboxRow outboxRowFrom(const Row &row);

} // namespace bc::db
