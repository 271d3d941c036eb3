// The outbox as the store sees it (OutboxPort: queueing a cloud write, the drain's controls and what
// it reports), and queueing cloud writes from the store into the open vault's outbox: the dedupe key
// part of each entity's payload, and the merge of a column push with the row already queued under the
// same key (so a second push of other columns never drops the first one's columns before it was sent).
#pragma once

#include <QJsonObject>
#include <QString>
#include <functional>
#include <optional>

namespace bc::store {

// The open vault's outbox and the drain that sends it. The sync layer implements it; without it
// (localOutbox) a write is only stored, nothing drains, and the count reads 0.
class OutboxPort {
public:
    virtual ~OutboxPort() = default;
    // Queues a cloud write in the outbox of the open vault.
    virtual void enqueue(const QString &entity, const QString &op, const QJsonObject &payload) = 0;
    virtual void startOutboxTicker() = 0;
    // Runs the drain soon (after a reconnect, or when sync is switched on).
    virtual void drainSoon() = 0;
    // Sends everything waiting now, the entries waiting for a retry included.
    virtual void forceRetryNow() = 0;
    // Removes the queued rows of accounts other than userId.
    virtual void purgeForeignRows(const QString &userId) = 0;
    virtual void resetAuthProblem() = 0;
    virtual int pendingCount() = 0;
    virtual void onPendingCountChange(std::function<void(int count)> listener) = 0;
    // listener(true) while the cloud refuses the session.
    virtual void onAuthProblem(std::function<void(bool dead)> listener) = 0;
    // What the user must be told of a write (or a pulled change) that did not land as made here.
    virtual void onRemovedElsewhere(std::function<void(const std::optional<QString> &message)> listener) = 0;
};

// The outbox without the sync layer: enqueue stores the entry (queueOutbox), the rest does nothing.
OutboxPort &localOutbox();

// "<procedureId>__<surgeonId>" for card tables, the procedure id for shared content, the key for
// preferences, the row's id for row entities, ...; an items batch gets a key of its own.
QString outboxKeyPart(const QString &entity, const QString &op, const QJsonObject &payload);

// The payload to store when next is queued over queued (the payload already waiting under the same
// dedupe key): next as it is unless both are column pushes, whose columns (and post-op boxes) unite;
// a column push over a whole-row push stays a whole-row push.
QJsonObject mergeColumnPush(const std::optional<QJsonObject> &queued, const QJsonObject &next);

// Stores the entry in the open vault's outbox (the account is the payload's userId): a column push is
// merged with the payload already queued under its key, and the row replaces that one. Returns the
// new row id. Sending is the drain's business.
qint64 storeOutboxEntry(const QString &entity, const QString &op, const QJsonObject &payload);

// The queue the store's actions hand their cloud writes to. The sync layer installs its drain's
// enqueue at start-up; until then (and in a store without the sync layer) the entry is only stored,
// and the drain sends it once it runs.
using OutboxQueue = std::function<void(const QString &entity, const QString &op, const QJsonObject &payload)>;
void setOutboxQueue(OutboxQueue queue);
void queueOutbox(const QString &entity, const QString &op, const QJsonObject &payload);

} // namespace bc::store
