/*
 * Stores each write as a row in the active vault, then sends the due rows in passes through the
 * writers given in the ports. A pass walks the rows by id, gathers neighbours that may travel
 * together into windows, splits those by entity into runs, and gives single rows and runs to
 * separate handlers. Both handlers share the breaker, the auth flag and the failure bookkeeping.
 * Row ids mean something only in the vault they were read from, so the scope is compared again
 * after a wait and before a row is changed.
 */
#include "sync/outboxDrain.h"

#include "core/error.h"
#include "core/log.h"
#include "store/devicePrefs.h"
#include "store/outboxPort.h"
#include "db/sqlite.h"
#include "sync/cloudClient.h"

#include <QJsonDocument>
#include <algorithm>
#include <qcoro/qcorotimer.h>

namespace bc::sync {

namespace {

constexpr const char *kOutboxTag = "BrambleOutbox";

bool containsAny(const QString &text, std::initializer_list<const char *> needles)
{
    for (const char *n : needles)
        if (text.contains(QLatin1String(n), Qt::CaseInsensitive))
            return true;
    return false;
}

bool isCardListEntity(const QString &entity)
{
    return entity == QLatin1String("procedure_steps") || entity == QLatin1String("implants") ||
           entity == QLatin1String("instruments");
}

// Text that is not a JSON object gives an empty object, so the writer is still called and decides
// what becomes of the row.
QJsonObject parsePayload(const QString &text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}

// The card part of a list row's key: "<procId>__<surgeonId>" (items keys carry "#<unique>" after it).
QString cardOfKey(const QString &dedupeKey)
{
    // Takes all that follows the second colon: "implants:items:p1__s1#ab" gives "p1__s1#ab", and
    // cutting at the hash leaves "p1__s1". A push key has no hash and is kept whole.
    const QString part = dedupeKey.section(QLatin1Char(':'), 2);
    const int hash = part.indexOf(QLatin1Char('#'));
    return hash < 0 ? part : part.left(hash);
}

// The returned function refers to a map that is a member of the drain, so it touches the map only
// while the drain still exists. Unsubscribing after that does nothing.
template <class Map, class Fn> Unsubscribe subscribe(std::weak_ptr<OutboxDrain> self, Map &map, quint64 id, Fn fn)
{
    map.emplace(id, std::move(fn));
    return [self, &map, id] {
        if (self.lock())
            map.erase(id);
    };
}

} // namespace

// Codes are compared exactly, the message without regard to case. An error can be both an auth and
// a transient one; noteFailure then acts on both.
bool isAuthError(const bc::Error &e)
{
    return e.status() == 401 || e.code() == QLatin1String("PGRST301") || e.code() == QLatin1String("NO_SESSION") ||
           containsAny(e.message(), {"jwt", "refresh token", "not authenticated"});
}

bool isTransientError(const bc::Error &e)
{
    if (e.code() == QLatin1String("NETWORK"))
        return true;
    // Besides server errors, 408 (request timeout) and 429 (too many requests) pass with time, so
    // they count as transient although they are 4xx.
    const int s = e.status();
    if (s >= 500 || s == 408 || s == 429)
        return true;
    for (const QString &text : {e.message(), e.details()})
        if (containsAny(text, {"failed to fetch", "networkerror", "network request failed", "econnrefused", "enotfound",
                               "etimedout", "econnreset", "timeout", "socket hang up", "service unavailable",
                               "upstream connect"}))
            return true;
    return false;
}

// 42501 is PostgreSQL's code for insufficient privilege. keepFailure sets such a row aside instead
// of backing it off, so a wider test here would take more rows out of the ordinary retries.
bool isRowLevelSecurityError(const bc::Error &e)
{
    return e.code() == QLatin1String("42501") || e.message().contains(QLatin1String("row-level security")) ||
           e.details().contains(QLatin1String("row-level security"));
}

int outboxBackoffSeconds(int attempts)
{
    // Covers zero and negative counts too, which would otherwise make the shift below negative.
    if (attempts <= 1)
        return 5;
    if (attempts >= 10)
        return 900;
    // The second failure gives 5 << 1 = 10 s, the eighth 640 s, and the ninth 1280 s, cut to 900.
    // The test above keeps large counts from shifting out of the int's range.
    return std::min(900, 5 << (attempts - 1));
}

QString outboxErrorText(const bc::Error &e)
{
    QStringList parts;
    for (const QString &p : {e.message(), e.details(), e.hint(), e.code()})
        if (!p.isEmpty())
            parts << p;
    return parts.join(QStringLiteral(" | "));
}

std::shared_ptr<OutboxDrain> OutboxDrain::create(DrainPorts ports)
{
    return std::shared_ptr<OutboxDrain>(new OutboxDrain(std::move(ports)));
}

OutboxDrain::OutboxDrain(DrainPorts ports) : ports_(std::move(ports))
{
    if (!ports_.syncEnabled)
        ports_.syncEnabled = store::isCloudSyncEnabled;
    if (!ports_.activeScope)
        ports_.activeScope = db::getActiveScope;
    // Without an account every row would go out, another account's too.
    if (!ports_.accountId) {
        // The client is captured as a plain pointer and asked for its session at each call, so a
        // sign-in or sign-out counts from the next row on. The client must outlive the drain.
        CloudClient *client = ports_.client ? ports_.client : &cloudClient();
        ports_.accountId = [client] {
            const auto s = client->session();
            return s ? s->user.id : QString();
        };
    }
}

OutboxDrain::~OutboxDrain() { stopOutboxTicker(); }

void OutboxDrain::enqueue(const QString &entity, const QString &op, const QJsonObject &payload)
{
    // The key is announced before the row is stored, so a running pull knows of the change before
    // the queue holds it. If storing throws, the announcement has already gone out and no pass
    // starts.
    notifyLocalWrite(entity + u':' + op + u':' + store::outboxKeyPart(entity, op, payload));
    store::storeOutboxEntry(entity, op, payload);
    drainSoon();
}

void OutboxDrain::drainSoon()
{
    // The pass keeps the drain alive itself; it catches everything.
    QCoro::Task<void> pass = runOutboxTick();
    Q_UNUSED(pass);
}

// A scope that cannot be read counts as changed: the pass then stops instead of changing rows in a
// vault it cannot identify.
bool OutboxDrain::scopeChanged(const db::VaultScope &scope) const
{
    try {
        return ports_.activeScope() != scope;
    } catch (...) {
        return true;
    }
}

QCoro::Task<void> OutboxDrain::runOutboxTick()
{
    // Holds the drain alive across every wait below, since drainSoon drops the task and the owner
    // may let go of the drain meanwhile.
    const std::shared_ptr<OutboxDrain> self = shared_from_this();
    bool enabled = false;
    try {
        enabled = ports_.syncEnabled();
    } catch (...) {
        bc::logCaught(QStringLiteral("Outbox drain: could not read the sync switch"));
    }
    // The flag is set before the first wait, so two passes cannot overlap. A row queued during a
    // pass goes out with a later read of that pass or with the next one, because its own drainSoon
    // returns here.
    if (!enabled || running_)
        co_return;
    running_ = true;
    try {
        const db::VaultScope scope = ports_.activeScope();
        qint64 lastId = 0;
        int readSize = kBatchSize;
        bool ended = false;
        while (!ended) {
            const QList<db::OutboxRow> rows = db::getDueOutboxRows(readSize, lastId);
            if (rows.isEmpty() || scopeChanged(scope))
                break;
            // A full read means more rows may follow; a shorter one is the end of the queue, and
            // the pass stops once its rows are handled.
            const bool full = rows.size() == readSize;
            qsizetype i = 0;
            while (i < rows.size()) {
                if (scopeChanged(scope)) {
                    ended = true;
                    break;
                }
                // A window: this row and the ones right after it that may go out together (the
                // backfill's insert-only rows). Any other row ends it, so nothing overtakes a user's edit.
                qsizetype end = i + 1;
                while (end < rows.size() && end - i < kRunReadSize && joinsRun(rows[i], rows[end]))
                    ++end;
                // A window may go on past the end of a full read: read from its start again, more at a time.
                if (end == rows.size() && full && readSize < kRunReadSize && joinsRun(rows[i], rows[i])) {
                    readSize = kRunReadSize;
                    break;
                }
                // The window's rows by entity, each in queue order, the entities in the order first met:
                // each table's rows keep their order, and the tables theirs.
                QList<QList<db::OutboxRow>> groups;
                QHash<QString, qsizetype> groupOf;
                for (qsizetype k = i; k < end; ++k) {
                    qsizetype g = groupOf.value(rows[k].entity, -1);
                    if (g < 0) {
                        g = groups.size();
                        groupOf.insert(rows[k].entity, g);
                        groups.append(QList<db::OutboxRow>());
                    }
                    groups[g].append(rows[k]);
                }
                for (const QList<db::OutboxRow> &group : groups) {
                    for (qsizetype k = 0; k < group.size() && !ended;) {
                        // A run: as many of the group's rows as fit in one request.
                        qsizetype runEnd = k + 1;
                        // The first row is taken whatever its size, so a payload above
                        // kMaxRunBytes still goes out, alone. Later rows join only while both the
                        // row count and the size stay within their bounds.
                        qsizetype bytes = group[k].payload.size();
                        while (runEnd < group.size() && runEnd - k < kMaxRunRows && bytes + group[runEnd].payload.size() <= kMaxRunBytes)
                            bytes += group[runEnd++].payload.size();
                        std::optional<QCoro::Task<RowOutcome>> handling;
                        if (runEnd - k > 1)
                            handling.emplace(handleRun(group.mid(k, runEnd - k), scope));
                        else
                            handling.emplace(handleRow(group[k], scope));
                        // EndPass comes from a closed door at the breaker or a changed scope. The
                        // scope is tested here as well because it may have changed during a wait
                        // that ended in Next.
                        ended = co_await *handling == RowOutcome::EndPass || scopeChanged(scope);
                        if (runEnd - k > 1 && !ended) {
                            // A run's bookkeeping and the next run's rows are made in separate turns
                            // of the event loop.
                            QCoro::Task<void> yielded = QCoro::sleepFor(std::chrono::milliseconds(0));
                            co_await yielded;
                        }
                        k = runEnd;
                    }
                    if (ended)
                        break;
                }
                // Moves past the whole window, whether its rows were sent, kept or skipped, so a
                // row that failed is not read again in this pass.
                lastId = rows[end - 1].id;
                i = end;
                if (ended)
                    break;
            }
            if (i == rows.size() && !full)
                break;
        }
    } catch (const std::exception &e) {
        log::warn(kOutboxTag, QStringLiteral("drain pass failed: ") + errorText(e));
    } catch (...) {
        log::warn(kOutboxTag, QStringLiteral("drain pass failed: ") + errorText(std::current_exception()));
    }
    // Reached after a caught failure too; otherwise no later pass could start. It is cleared
    // before the listeners are told, so a listener that asks for a new pass gets one.
    running_ = false;
    tellPendingCount();
}

QCoro::Task<OutboxDrain::RowOutcome> OutboxDrain::handleRow(db::OutboxRow row, db::VaultScope scope)
{
    const QJsonObject payload = parsePayload(row.payload);
    // Without a writer the row would come due again and again with no way to leave the queue.
    if (!ports_.hasWriter || !ports_.hasWriter(row.entity, row.op)) {
        log::warn(kOutboxTag, QStringLiteral("no dispatcher for %1:%2 — dropping row %3").arg(row.entity, row.op).arg(row.id));
        db::deleteOutboxRow(row.id);
        co_return RowOutcome::Next;
    }
    // Only the signed-in account's rows are sent; another account's wait for a purge or a sign-in.
    const QString account = ports_.accountId();
    if (!account.isEmpty() && row.userId != account)
        co_return RowOutcome::Next;
    // A waiting row is passed over without ending the pass, so other cards' rows behind it still
    // go out.
    if (waitsForOlderRow(row))
        co_return RowOutcome::Next;
    // Asked after the checks that can skip the row, so permission is always followed by a write
    // whose result is reported back to the breaker.
    if (!breaker_.canAttempt())
        co_return RowOutcome::EndPass;

    std::optional<bc::Error> failure;
    try {
        QCoro::Task<void> writing = ports_.write(row.entity, row.op, payload);
        co_await writing;
    } catch (const bc::Error &e) {
        failure = e;
    } catch (const std::exception &e) {
        failure = bc::Error(errorText(e));
    } catch (...) {
        failure = bc::Error(errorText(std::current_exception()));
    }
    if (!failure) {
        // The auth flag and the breaker describe the cloud, so they are updated even if the vault
        // has changed. The row is deleted only in its own vault; after a switch it stays queued
        // there and can be sent again, so a write must bear being repeated.
        setAuthProblem(false);
        breaker_.recordSuccess();
        if (scopeChanged(scope))
            co_return RowOutcome::EndPass;
        db::deleteOutboxRow(row.id);
        co_return RowOutcome::Next;
    }

    noteFailure(*failure);
    if (scopeChanged(scope))
        co_return RowOutcome::EndPass;
    keepFailure(row, *failure);
    co_return RowOutcome::Next;
}

// The breaker measures whether the cloud can be reached. A 503 counts as a failure, while a
// refusal such as 42501 counts as a success because the cloud did answer. An auth error that is
// not transient counts as neither and only gives back the probe.
void OutboxDrain::noteFailure(const bc::Error &e)
{
    const bool auth = isAuthError(e);
    const bool transient = isTransientError(e);
    if (auth)
        setAuthProblem(true);
    if (transient)
        breaker_.recordFailure();
    else if (auth)
        breaker_.releaseProbe();
    else
        breaker_.recordSuccess();
}

void OutboxDrain::keepFailure(const db::OutboxRow &row, const bc::Error &e)
{
    // The stored count excludes this failure: a row with 0 attempts becomes 1 and waits 5 s, one
    // with 3 becomes 4 and waits 40 s. Auth and network failures take this back-off as well.
    const int attempts = row.attempts + 1;
    const QString text = outboxErrorText(e);
    const QString what = QStringLiteral("row %1 (%2:%3)").arg(row.id).arg(row.entity, row.op);
    try {
        if (isRowLevelSecurityError(e)) {
            // Refused for good: kept on the device (set aside, not retried by itself) and the user told.
            db::markOutboxRejected(row.id, attempts, text);
            log::warn(kOutboxTag, QStringLiteral("keeping %1 as rejected — permanently refused: %2").arg(what, text));
            // The listeners are copied, so one may unsubscribe while being told. They run after
            // the row's new state is stored, and an exception from one ends in the catch below.
            const auto listeners = removedListeners_;
            for (const auto &[id, fn] : listeners)
                fn(kCloudRefusedMessage);
        } else if (e.code() == QLatin1String("removed_elsewhere")) {
            db::deleteOutboxRow(row.id);
            log::warn(kOutboxTag, QStringLiteral("dropping %1 — refused: it was removed or changed on another device").arg(what));
            const auto listeners = removedListeners_;
            for (const auto &[id, fn] : listeners)
                fn(e.message());
        } else {
            db::bumpOutboxFailure(row.id, attempts, text, outboxBackoffSeconds(attempts));
        }
    } catch (...) {
        // Bookkeeping that cannot be written (a read-only scope) leaves the row as it was.
    }
}

// The entities may differ, since the pass splits a window by entity afterwards. Only the first
// row's account is compared with the signed-in one, because next has already been found to share
// it.
bool OutboxDrain::joinsRun(const db::OutboxRow &first, const db::OutboxRow &next) const
{
    if (!ports_.canWriteMany || !ports_.writeMany || next.op != first.op || next.userId != first.userId ||
        !ports_.canWriteMany(first.entity, first.op) || !ports_.canWriteMany(next.entity, next.op))
        return false;
    // Only the signed-in account's rows are sent.
    const QString account = ports_.accountId();
    return account.isEmpty() || first.userId == account;
}

bool OutboxDrain::waitsForOlderRow(const db::OutboxRow &row) const
{
    // A card's list entry waits while an older entry of the same card's list is still queued (one
    // held back by a failure), so the card's writes reach the cloud in the order they were made.
    if ((row.op != QLatin1String("push") && row.op != QLatin1String("items")) || !isCardListEntity(row.entity))
        return false;
    const QString card = cardOfKey(row.dedupeKey);
    try {
        // A push key is given whole, while the items key stops at the hash because each items row
        // adds its own unique ending. Either kind of older row holds this one back.
        return db::hasOlderOutboxRow(row.id, {row.entity + QStringLiteral(":push:") + card},
                                     {row.entity + QStringLiteral(":items:") + card + u'#'});
    } catch (...) {
        bc::logCaught(QStringLiteral("Outbox drain: could not look for older rows"));
        // If the lookup fails the row is sent anyway, so an unreadable queue costs the order
        // rather than blocking the card.
        return false;
    }
}

// The rows are taken by value because the caller passes a temporary list, which is gone by the
// time this coroutine resumes.
QCoro::Task<OutboxDrain::RowOutcome> OutboxDrain::handleRun(QList<db::OutboxRow> run, db::VaultScope scope)
{
    // An older row of the same card holds a row back even when both are in this run: the older one
    // goes now, the later one stays queued for another pass.
    run.removeIf([this](const db::OutboxRow &row) { return waitsForOlderRow(row); });
    if (run.isEmpty())
        co_return RowOutcome::Next;
    // One request for the run: the breaker is asked once and told once.
    if (!breaker_.canAttempt())
        co_return RowOutcome::EndPass;
    QList<QJsonObject> payloads;
    for (const db::OutboxRow &row : run)
        payloads << parsePayload(row.payload);
    std::vector<std::optional<bc::Error>> outcomes;
    std::optional<bc::Error> failure;
    try {
        QCoro::Task<std::vector<std::optional<bc::Error>>> writing = ports_.writeMany(run.first().entity, run.first().op, payloads);
        outcomes = co_await writing;
        // Outcomes are matched to rows by position, so a differing count makes them unusable. The
        // whole run then counts as failed and no row is deleted.
        if (outcomes.size() != size_t(run.size()))
            failure = bc::Error(QStringLiteral("the writer answered %1 outcomes for %2 rows").arg(outcomes.size()).arg(run.size()));
    } catch (const bc::Error &e) {
        failure = e;
    } catch (const std::exception &e) {
        failure = bc::Error(errorText(e));
    } catch (...) {
        failure = bc::Error(errorText(std::current_exception()));
    }
    if (failure) {
        // Every row of the run failed alike.
        noteFailure(*failure);
        if (scopeChanged(scope))
            co_return RowOutcome::EndPass;
        for (const db::OutboxRow &row : run)
            keepFailure(row, *failure);
        co_return RowOutcome::Next;
    }
    // The cloud answered: the rows it took leave the queue, each other row is kept as its failure says.
    setAuthProblem(false);
    // Counts as a success even if each row was refused, because the request itself was answered.
    breaker_.recordSuccess();
    if (scopeChanged(scope))
        co_return RowOutcome::EndPass;
    // If the transaction fails, the sent rows stay queued and go out again later; the refused rows
    // are still dealt with below.
    try {
        // One vault transaction for the run's rows, not one per row.
        db::withTransaction(db::getActiveDb(), [&] {
            for (qsizetype i = 0; i < run.size(); ++i)
                if (!outcomes[size_t(i)])
                    db::deleteOutboxRow(run[i].id);
        });
    } catch (...) {
        bc::logCaught(QStringLiteral("Outbox drain: could not remove the rows sent"));
    }
    for (qsizetype i = 0; i < run.size(); ++i) {
        const std::optional<bc::Error> &e = outcomes[size_t(i)];
        if (!e)
            continue;
        // One row's auth error raises the flag again after it was cleared above, so listeners may
        // hear false and then true for one run.
        if (isAuthError(*e))
            setAuthProblem(true);
        keepFailure(run[i], *e);
    }
    co_return RowOutcome::Next;
}

void OutboxDrain::setAuthProblem(bool on)
{
    // Listeners hear changes only, not repeats. The flag is set before they are called, so
    // authProblem() already gives them the new value.
    if (authProblem_ == on)
        return;
    authProblem_ = on;
    const auto listeners = authListeners_;
    for (const auto &[id, fn] : listeners)
        fn(on);
}

// Runs at the end of each pass, even when the count is unchanged. A count that cannot be read is
// reported as 0.
void OutboxDrain::tellPendingCount()
{
    int n = 0;
    try {
        n = db::getOutboxPendingCount();
    } catch (...) {
        n = 0;
    }
    const auto listeners = pendingListeners_;
    for (const auto &[id, fn] : listeners)
        fn(n);
}

void OutboxDrain::tick()
{
    // The timer that led here has fired, so its id must not be cancelled later.
    timer_ = 0;
    drainSoon();
    // The timer holds only a weak pointer, so a waiting tick does not keep the drain alive. The
    // next tick is set without waiting for the pass; if that pass is still running then, the tick
    // starts no second one.
    std::weak_ptr<OutboxDrain> weak = weak_from_this();
    timer_ = bc::clock().after(tickMs_, [weak] {
        if (auto self = weak.lock())
            self->tick();
    });
}

void OutboxDrain::startOutboxTicker(qint64 intervalMs)
{
    // A second start is ignored, even with another interval; stop first to change it.
    if (tickerStarted_)
        return;
    tickerStarted_ = true;
    tickMs_ = intervalMs;
    tick();
}

// Cancels the coming tick only; a pass under way runs to its end.
void OutboxDrain::stopOutboxTicker()
{
    if (timer_)
        bc::clock().cancel(timer_);
    timer_ = 0;
    tickerStarted_ = false;
}

QCoro::Task<void> OutboxDrain::forceRetryNow()
{
    const std::shared_ptr<OutboxDrain> self = shared_from_this();
    try {
        db::clearOutboxBackoff();
    } catch (...) {
        bc::logCaught(QStringLiteral("Outbox drain: could not clear the back-off"));
    }
    // A breaker still open would end the pass at its first row, even with the back-off cleared.
    breaker_.reset();
    QCoro::Task<void> pass = runOutboxTick();
    co_await pass;
}

int OutboxDrain::purgeForeignRows(const QString &accountId)
{
    // With no account id every queued row would count as another account's, so nothing is deleted.
    if (accountId.isEmpty())
        return 0;
    try {
        const int n = db::deleteOutboxRowsForOtherUsers(accountId);
        if (n > 0)
            log::warn(kOutboxTag, QStringLiteral("dropped %1 queued row(s) belonging to another account — they could never pass "
                                           "RLS under this session.")
                                .arg(n));
        return n;
    } catch (const std::exception &e) {
        log::warn(kOutboxTag, QStringLiteral("foreign-row purge failed: ") + errorText(e));
        return 0;
    }
}

Unsubscribe OutboxDrain::onPendingCountChange(std::function<void(int)> listener)
{
    // The three listener tables draw their ids from one counter, so an id is unique across them.
    return subscribe(weak_from_this(), pendingListeners_, nextListener_++, std::move(listener));
}

Unsubscribe OutboxDrain::onAuthProblem(std::function<void(bool)> listener)
{
    return subscribe(weak_from_this(), authListeners_, nextListener_++, std::move(listener));
}

Unsubscribe OutboxDrain::onRemovedElsewhere(std::function<void(const QString &)> listener)
{
    return subscribe(weak_from_this(), removedListeners_, nextListener_++, std::move(listener));
}

QCoro::Task<void> outboxPassThen(OutboxDrain &drain, std::function<void()> done)
{
    try {
        QCoro::Task<void> pass = drain.runOutboxTick();
        co_await pass;
    } catch (...) {
        bc::logCaught(QStringLiteral("Outbox pass failed"));
    }
    // Also called when the pass returned at once because sync is off or another pass is running,
    // so done does not prove that the queue was sent.
    if (done)
        done();
}

} // namespace bc::sync
