// The outbox drain: every cloud write is queued in the active vault first (enqueue) and sent later by
// a drain pass, which hands each due row to its push writer. Rows of one card list go in queue order,
// a failed row backs off (5 s doubling to 900 s), and the breaker stops the whole queue while the cloud
// is unreachable. A pass runs every 7 s, after each enqueue, when the device comes online and on
// demand; one pass at a time.
#pragma once

#include "core/clock.h"
#include "core/error.h"
#include "db/outbox.h"
#include "db/vault.h"
#include "sync/circuitBreaker.h"
#include "sync/localWrites.h"

#include <QJsonObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>
#include <qcoro/qcorotask.h>

namespace bc::sync {

// Error classes of a failed write.
bool isAuthError(const bc::Error &e);
bool isTransientError(const bc::Error &e);
bool isRowLevelSecurityError(const bc::Error &e);
// The back-off after a row's attempts-th failure: 5 · 2^(attempts − 1) s, at most 900 s.
int outboxBackoffSeconds(int attempts);
// The failure's text as kept on the row: message, details, hint and code (those present) joined by " | ".
QString outboxErrorText(const bc::Error &e);

// What the notice says when the cloud refuses a write for good.
inline const QString kCloudRefusedMessage =
    QStringLiteral("The cloud refused a change, so it was not saved there. It is kept on this device.");

class CloudClient;

struct DrainPorts {
    // The device's cloud sync switch (default: the stored switch).
    std::function<bool()> syncEnabled;
    // The active vault's scope (default: the open vault's).
    std::function<db::VaultScope()> activeScope;
    // The signed-in account, empty when none: rows queued by another account are never sent.
    // Default: the account of client's session.
    std::function<QString()> accountId;
    // The client whose session names the signed-in account (default: the shared client).
    CloudClient *client = nullptr;
    // The writer of an (entity, op) pair; write runs it with the row's payload.
    std::function<bool(const QString &entity, const QString &op)> hasWriter;
    std::function<QCoro::Task<void>(QString entity, QString op, QJsonObject payload)> write;
    // Writers that take a run of queued rows of one (entity, op) at once (unset: every row alone).
    // writeMany answers each payload's outcome (none: written) and throws for the run as a whole.
    std::function<bool(const QString &entity, const QString &op)> canWriteMany;
    std::function<QCoro::Task<std::vector<std::optional<bc::Error>>>(QString entity, QString op, QList<QJsonObject> payloads)>
        writeMany;
};

class OutboxDrain : public std::enable_shared_from_this<OutboxDrain> {
public:
    static constexpr int kBatchSize = 25;
    // Rows read at a time (and the most rows of one window of rows that may go out together) once
    // such rows are met, and the bounds of one run: rows of one entity sent in one request.
    static constexpr int kRunReadSize = 500;
    static constexpr int kMaxRunRows = 250;
    static constexpr qsizetype kMaxRunBytes = 1024 * 1024;
    static constexpr qint64 kTickMs = 7000;

    static std::shared_ptr<OutboxDrain> create(DrainPorts ports);
    ~OutboxDrain();
    OutboxDrain(const OutboxDrain &) = delete;
    OutboxDrain &operator=(const OutboxDrain &) = delete;

    // Announces the dedupe key to a running pull, stores the row (a column push merged with the one
    // queued under its key) and starts a pass in the background. Throws when the row cannot be stored.
    void enqueue(const QString &entity, const QString &op, const QJsonObject &payload);
    // One pass; returns at once when sync is off or a pass is running.
    QCoro::Task<void> runOutboxTick();
    // Starts a pass without waiting for it.
    void drainSoon();
    // Once: a pass every intervalMs, and one now.
    void startOutboxTicker(qint64 intervalMs = kTickMs);
    void stopOutboxTicker();
    // Every row due now (rejected ones included), the breaker closed, then a pass.
    QCoro::Task<void> forceRetryNow();
    // Deletes the rows queued by other accounts; returns how many (0 on failure or without an id).
    int purgeForeignRows(const QString &accountId);
    bool isRunning() const { return running_; }

    Unsubscribe onPendingCountChange(std::function<void(int)> listener);
    Unsubscribe onAuthProblem(std::function<void(bool)> listener);
    // Told the message of a write refused as removed elsewhere, or refused by the cloud for good.
    Unsubscribe onRemovedElsewhere(std::function<void(const QString &message)> listener);
    bool authProblem() const { return authProblem_; }
    void resetAuthProblem() { setAuthProblem(false); }

    CircuitBreaker &breaker() { return breaker_; }

private:
    explicit OutboxDrain(DrainPorts ports);
    enum class RowOutcome { Next, EndPass };
    QCoro::Task<RowOutcome> handleRow(db::OutboxRow row, db::VaultScope scope);
    // The rows of one run (one entity and op, the signed-in account's) written together.
    QCoro::Task<RowOutcome> handleRun(QList<db::OutboxRow> run, db::VaultScope scope);
    bool waitsForOlderRow(const db::OutboxRow &row) const;
    // Whether next may go out in the same window as first (same op and account, both writable many at once).
    bool joinsRun(const db::OutboxRow &first, const db::OutboxRow &next) const;
    // The failure's bookkeeping on the row: refused for good, dropped as removed elsewhere, or backed off.
    void keepFailure(const db::OutboxRow &row, const bc::Error &e);
    // The breaker and the auth flag after one request's failure.
    void noteFailure(const bc::Error &e);
    void setAuthProblem(bool on);
    void tellPendingCount();
    void tick();
    bool scopeChanged(const db::VaultScope &scope) const;

    DrainPorts ports_;
    CircuitBreaker breaker_;
    bool running_ = false;
    bool authProblem_ = false;
    bool tickerStarted_ = false;
    qint64 tickMs_ = kTickMs;
    TimerId timer_ = 0;
    quint64 nextListener_ = 1;
    std::map<quint64, std::function<void(int)>> pendingListeners_;
    std::map<quint64, std::function<void(bool)>> authListeners_;
    std::map<quint64, std::function<void(const QString &)>> removedListeners_;
};

// One pass, then done, whatever came of it (a failed pass is logged): the close sequence's "send the
// pending pushes" and the manual pull's outbox half.
QCoro::Task<void> outboxPassThen(OutboxDrain &drain, std::function<void()> done);

} // namespace bc::sync
