/*
 * Pulls the cloud rows of one account or workspace into the local vault, one run at a time.
 * pullAll starts a run or joins the one queued behind it. runOnce starts the reads side by side,
 * then applies their results one table after another in pullSteps order, so a read may finish long
 * before its turn. One Run object, shared by the coroutines, holds the read slots, the pending
 * local keys, the error state and the queued device-store writes. The watermark and group marks
 * are written last, and only after complete reads, so a stopped or failed run is covered again by
 * the next one.
 */
#include "sync/pullEngine.h"

#include "core/clock.h"
#include "core/error.h"
#include "core/localStorage.h"
#include "core/log.h"
#include "core/requiredHooks.h"
#include "db/outbox.h"
#include "db/query.h"
#include "db/vault.h"
#include "db/vaultCrypto.h"
#include "store/devicePrefs.h"
#include "sync/pullRun.h"
#include "sync/pushWriters.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QPromise>
#include <QTimer>
#include <QThreadPool>
#include <QtConcurrent>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>
#include <algorithm>
#include <cmath>

namespace bc::sync {

namespace {

void info(const QString &m) { log::info(kPullTag, m); }
void warn(const QString &m) { log::warn(kPullTag, m); }
void error(const QString &m) { log::error(kPullTag, m); }

// The lookup result is dereferenced without a check, so the name must be a personal table that
// cloudTable knows; richTextColumns and cleanRows do their own lookup because they accept other
// names.
const CloudTable &describe(const QString &personalTable) { return *cloudTable(personalTable); }

// The tables read per card group.
const QList<const CloudTable *> &cardGroupTables()
{
    // Built on first use and kept for the life of the process. It holds pointers into the list
    // returned by cloudTables(), so that list must stay where it is.
    static const QList<const CloudTable *> t = [] {
        QList<const CloudTable *> out;
        for (const CloudTable &d : cloudTables())
            if (d.isCardGroup())
                out << &d;
        return out;
    }();
    return t;
}

// A card group's rows in the order they are applied: a list by its order column, then by id.
RestQuery &ordered(RestQuery &q, const CloudTable &t)
{
    const QString first = t.isList() ? t.list.orderColumn : QStringLiteral("id");
    q.order(first);
    // The order column alone can hold equal values, and pages are cut by offset. Without id as the
    // tie-breaker, two page requests could order the tied rows differently and one row would come
    // twice while another is missed.
    if (first != QLatin1String("id"))
        q.order(QStringLiteral("id"));
    return q;
}

// Gives a value only for a stored JSON object or array. A missing key, broken JSON and a failing
// store all come back as nullopt, so callers treat a damaged mark like one that was never saved.
std::optional<QJsonValue> readJson(const QString &key)
{
    try {
        const auto stored = localStorage().getItem(key);
        if (!stored)
            return std::nullopt;
        const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8());
        if (doc.isObject())
            return QJsonValue(doc.object());
        if (doc.isArray())
            return QJsonValue(doc.array());
    } catch (const std::exception &e) {
        warn(QStringLiteral("could not read %1: %2").arg(key, errorText(e)));
    }
    return std::nullopt;
}

// A store that fails to read looks like a missing key. For the watermark and the group marks this
// leads to a full read, which costs time but loses no rows.
std::optional<QString> readText(const QString &key)
{
    try {
        return localStorage().getItem(key);
    } catch (...) {
        return std::nullopt;
    }
}

// A failed write is logged and dropped. The run goes on, and the next one starts from the older
// mark that is still stored.
void writeText(const QString &key, const QString &value)
{
    try {
        localStorage().setItem(key, value);
    } catch (const std::exception &e) {
        warn(QStringLiteral("could not keep %1: %2").arg(key, errorText(e)));
    }
}

void removeKey(const QString &key)
{
    try {
        localStorage().removeItem(key);
    } catch (...) {
        bc::logCaught(QStringLiteral("Pull: could not remove ") + key);
    }
}

// An empty stamp loses to the other one, so a running maximum can begin with an empty string.
// Times are compared as milliseconds and not as text, and on equal times the first argument is
// kept.
QString newerOf(const QString &a, const QString &b)
{
    if (a.isEmpty())
        return b;
    if (b.isEmpty())
        return a;
    return cloudTimeMs(b) > cloudTimeMs(a) ? b : a;
}

// A stamp for which cloudTimeMs gives a negative time comes back unchanged, so the caller still
// has a cutoff, only without the look-back.
QString minusMs(const QString &stamp, qint64 ms)
{
    const qint64 t = cloudTimeMs(stamp);
    return t < 0 ? stamp : cloudTimestamp(t - ms);
}

// Columns the cloud may send that a table's own column list need not name. cleanRows lets them
// through silently, and later steps depend on it: updated_at feeds the marks.
bool isBookkeepingColumn(const QString &c)
{
    static const QSet<QString> b{"user_id", "workspace_id", "last_editor_id", "deleted", "updated_at", "created_at"};
    return b.contains(c);
}

// Keeps the rows of the expected shape: an object with a text id (links: both ids); unknown columns
// are dropped. Each problem is noted once per table and kind. Touches nothing shared: pages are
// checked on a worker thread.
QJsonArray cleanRows(const QString &table, const QJsonArray &rows, QStringList *notes)
{
    const CloudTable *d = cloudTable(table);
    const QStringList known = d ? d->columns : QStringList();
    // Rows are keyed by a text id, or (a link set) by their key columns.
    const QStringList keys = d ? d->keys : QStringList{QStringLiteral("id")};
    // A table cloudTable does not know is treated as keyed by id and, its column list being empty,
    // keeps all its columns.
    const bool byId = keys == QStringList{QStringLiteral("id")};
    const auto note = [notes](const QString &m) {
        if (!notes->contains(m))
            *notes << m;
    };
    QJsonArray out;
    for (const QJsonValue &v : rows) {
        if (!v.isObject()) {
            note(QStringLiteral("%1: skipped a row that is not an object").arg(table));
            continue;
        }
        QJsonObject row = v.toObject();
        // A row keyed by id needs a non-empty text id. A link row only needs each of its key
        // columns to be text, so one numeric key is enough to skip it.
        const bool ok = byId ? (row.value(QStringLiteral("id")).isString() && !row.value(QStringLiteral("id")).toString().isEmpty())
                             : std::all_of(keys.begin(), keys.end(), [&](const QString &k) { return row.value(k).isString(); });
        if (!ok) {
            note(QStringLiteral("%1: skipped a row without a valid id").arg(table));
            continue;
        }
        if (!known.isEmpty()) {
            // The names are copied first because the loop removes columns from the row it is
            // looking at.
            const QStringList keys = row.keys();
            for (const QString &k : keys)
                if (!known.contains(k) && !isBookkeepingColumn(k)) {
                    note(QStringLiteral("%1: ignored unknown column %2").arg(table, k));
                    row.remove(k);
                }
        }
        out.append(row);
    }
    return out;
}

// One page as it came: its rows (checked when cleanAs names a table), how many the cloud sent, and
// what the check noted.
struct ParsedPage {
    QJsonArray rows;
    qsizetype read = 0;
    QStringList notes;
};

ParsedPage parsePage(const QByteArray &body, const QString &cleanAs)
{
    ParsedPage p;
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    // A body that is not a JSON array counts as zero rows instead of an error. When the cloud
    // announced a larger count, readAllPages finds the shortfall and marks the read incomplete.
    QJsonArray rows = doc.isArray() ? doc.array() : QJsonArray();
    // Taken before cleaning. If the cloud sends 1000 rows and 3 are dropped, read stays 1000;
    // counting the 997 kept rows would make a full page look like the last one.
    p.read = rows.size();
    p.rows = cleanAs.isEmpty() ? std::move(rows) : cleanRows(cleanAs, rows, &p.notes);
    return p;
}

// Parses and checks a page on a worker thread (a page of a thousand rows takes tens of milliseconds),
// then logs its notes here, once per run.
QCoro::Task<ParsedPage> parseOffThread(std::shared_ptr<PullEngine::Run> run, QByteArray body, QString cleanAs)
{
    // The body is moved into the job, so the worker owns it and shares nothing with the run. The
    // notes travel back in the result because noteOnce changes the run's sets, which have no lock.
    QFuture<ParsedPage> parsing = QtConcurrent::run([body = std::move(body), cleanAs] { return parsePage(body, cleanAs); });
    ParsedPage p = co_await parsing;
    for (const QString &n : std::as_const(p.notes))
        run->noteOnce(n);
    co_return p;
}

QString trimmed300(const QString &s) { return s.left(300); }

// The device-store writes of the runs, one after another on one worker thread: each rewrites and
// syncs the store's file, which can take tens of milliseconds.
QThreadPool &storeWriter()
{
    static QThreadPool pool;
    // The limit is set before the pool is first handed out. With a single thread the jobs run one
    // after another in the order they were queued, which settleReads and the diagnostics ring
    // depend on.
    static const bool once = [] {
        pool.setMaxThreadCount(1);
        return true;
    }();
    Q_UNUSED(once);
    return pool;
}

// Reads the ring, adds one entry and writes it back, so two calls at once could lose an entry.
// Both callers therefore queue it on storeWriter. When the ring is over kPullDiagMax the oldest
// entries go first.
void appendDiag(const QJsonObject &entry)
{
    QJsonArray ring = readJson(kPullDiagKey).value_or(QJsonValue(QJsonArray())).toArray();
    ring.append(entry);
    while (ring.size() > kPullDiagMax)
        ring.removeFirst();
    writeText(kPullDiagKey, QString::fromUtf8(QJsonDocument(ring).toJson(QJsonDocument::Compact)));
}

// Takes one of the kPullParallelReads slots, looking again every millisecond while they are all in
// use. The caller must lower inFlight on each way out, or the slot stays taken for the rest of the
// run.
QCoro::Task<void> waitForSlot(std::shared_ptr<PullEngine::Run> run)
{
    while (run->inFlight >= kPullParallelReads) {
        QCoro::Task<void> waiting = QCoro::sleepFor(std::chrono::milliseconds(1));
        co_await waiting;
    }
    // The stop is checked before the slot is taken, so throwing here leaves the count right.
    // Nothing is awaited between the loop's last test and the increment, so no other coroutine can
    // take the same slot in between.
    run->checkStop();
    ++run->inFlight;
}

// The pages of one read after its first: the offsets still to read and the pages read, by offset.
struct LaterPages {
    QList<int> offsets;
    int next = 0;                   // the next offset to take
    std::map<int, QJsonArray> rows; // read (and cleaned), by offset
    QHash<int, qsizetype> readRows; // rows each page brought
    std::optional<int> failedAt;    // the first page that failed
    bool shortPage = false;         // without a count: a short page ended the read
    bool counted = false;
    std::vector<QCoro::Task<bool>> helpers;
    int helping = 0; // helpers still reading
    QString clean;   // the table whose rows are checked as they arrive (none: kept as they are)
};

// Reads the next page in line until none is left; false when a stop was asked for. The read's own
// reader (own) takes free slots for helpers before each page, when the count says how many pages
// there are; a helper never waits for a slot, so reads that hold one never wait for each other, and
// it gives its slot back when it ends.
QCoro::Task<bool> readLaterPages(std::shared_ptr<PullEngine::Run> run, std::shared_ptr<LaterPages> pages, RestQuery q, QString label, bool own)
{
    bool stopped = false;
    while (pages->next < pages->offsets.size() && !pages->failedAt && !pages->shortPage) {
        if (run->stopAsked()) {
            stopped = true;
            break;
        }
        // A helper is added only while there are more pages left than readers. With 3 pages left
        // and no helper, 1 < 3 starts one; it runs as soon as it is created and takes a page,
        // leaving 2, and 2 < 2 ends the loop. Without a count the end is unknown, so the pages are
        // read one by one.
        if (own && pages->counted)
            while (run->inFlight < kPullParallelReads && pages->helping + 1 < pages->offsets.size() - pages->next) {
                // Slot and helper are counted before the coroutine is created, because it starts
                // at once and gives both back when it ends.
                ++run->inFlight;
                ++pages->helping;
                pages->helpers.push_back(readLaterPages(run, pages, q, label, false));
            }
        // The helpers just started have taken offsets from the same line, so it is checked again
        // before the own reader takes one.
        if (pages->next >= pages->offsets.size())
            break;
        // The offset is taken and the position moved on before the first await, so two readers
        // cannot get the same page.
        const int offset = pages->offsets[pages->next++];
        RestQuery page = q;
        page.limit(kPullPageSize).offset(offset);
        try {
            QCoro::Task<CloudResponse> reading = run->client->rest("GET", page);
            CloudResponse r = co_await reading;
            QCoro::Task<ParsedPage> parsing = parseOffThread(run, std::move(r.body), pages->clean);
            ParsedPage p = co_await parsing;
            // Without a count, a page below the page size is the only sign of the end. With a
            // count it is not needed: the offsets already stop there.
            if (!pages->counted && p.read < kPullPageSize)
                pages->shortPage = true;
            pages->readRows.insert(offset, p.read);
            pages->rows[offset] = std::move(p.rows);
        } catch (const std::exception &e) {
            warn(QStringLiteral("%1 page at %2 failed: %3").arg(label).arg(offset).arg(errorText(e)));
            // Readers finish in any order, so the smallest failed offset is kept: if 3000 fails
            // first and 2000 later, failedAt becomes 2000. Readers also stop taking new pages once
            // it is set, while pages already under way still finish.
            if (!pages->failedAt || offset < *pages->failedAt)
                pages->failedAt = offset;
        }
        // Let the event loop run between pages.
        QCoro::Task<void> yielded = QCoro::sleepFor(std::chrono::milliseconds(0));
        co_await yielded;
    }
    if (!own) {
        // Only helpers give a slot back here. The own reader works on the slot that readAllPages
        // took and will release itself.
        --run->inFlight;
        --pages->helping;
    }
    co_return !stopped;
}

// Every page of a read: 1000 rows a page, the first with the exact count; stops at an empty page,
// when the count is reached, or at the cap. Once the count is known, the later pages are read side by
// side while slots are free.
QCoro::Task<PagedResult> readAllPages(std::shared_ptr<PullEngine::Run> run, RestQuery q, QString label, QString cleanAs = {})
{
    PagedResult out;
    // This one slot is held for the first page and the own reader's later pages, and it is
    // released once on either way out below.
    QCoro::Task<void> slot = waitForSlot(run);
    co_await slot;
    ReadStat stat;
    stat.label = label;
    stat.startMs = run->wall.elapsed();
    qint64 count = -1;
    qint64 received = 0;
    // The first page, with the count.
    {
        RestQuery page = q;
        page.limit(kPullPageSize).offset(0);
        try {
            // The exact count comes back in the response's content range. A negative value means
            // that none was given, and the read then relies on short pages.
            QCoro::Task<CloudResponse> reading = run->client->rest("GET", page, {}, RestOptions{{QStringLiteral("count=exact")}, false});
            CloudResponse r = co_await reading;
            count = r.contentRangeTotal();
            QCoro::Task<ParsedPage> parsing = parseOffThread(run, std::move(r.body), cleanAs);
            const ParsedPage p = co_await parsing;
            ++stat.pages;
            received += p.read;
            out.rows = p.rows;
        } catch (const std::exception &e) {
            warn(QStringLiteral("%1 page at %2 failed: %3").arg(label).arg(0).arg(errorText(e)));
            out.complete = false;
        }
    }
    // Later pages are read only after a full first page. A count of 1000 with 1000 rows received
    // ends here without another request, while a full page with no count has to go on to find the
    // end.
    if (out.complete && received >= kPullPageSize && (count < 0 || received < count)) {
        auto pages = std::make_shared<LaterPages>();
        pages->counted = count >= 0;
        pages->clean = cleanAs;
        // With 1000 rows a page and a count of 3500 below the cap, the offsets are 1000, 2000 and
        // 3000. Without a count, offsets up to the cap are lined up and the first short page ends
        // the read.
        const qint64 end = pages->counted ? std::min<qint64>(count, kPullRowCap) : kPullRowCap;
        for (qint64 offset = kPullPageSize; offset < end; offset += kPullPageSize)
            pages->offsets << int(offset);
        QCoro::Task<bool> own = readLaterPages(run, pages, q, label, true);
        bool stopped = !(co_await own);
        // Only the own reader starts helpers, so the list is whole now. Taken out of the shared record:
        // each helper's frame holds that record, and the record holding the helpers would keep both alive.
        std::vector<QCoro::Task<bool>> helpers = std::move(pages->helpers);
        pages->helpers.clear();
        for (QCoro::Task<bool> &h : helpers)
            stopped = !(co_await h) || stopped;
        // Every helper has been awaited by now, so none still uses a slot when the stop is thrown.
        // The slot is released first because the throw skips the normal release.
        if (stopped || run->stopAsked()) {
            --run->inFlight;
            throw PullStopped{};
        }
        if (pages->failedAt)
            out.complete = false;
        // The pages in order, up to the first one that failed or came back short (a cleaned page may
        // hold fewer rows than were read: the count is taken before cleaning).
        int joined = 0;
        // The map is sorted by offset, so rows are joined in query order whatever order the pages
        // arrived in. If 2000 failed while 1000 and 3000 came through, only 1000 is joined: rows
        // after a gap are left out.
        for (auto &[offset, rows] : pages->rows) {
            if (pages->failedAt && offset > *pages->failedAt)
                break;
            if (++joined % 4 == 0) {
                QCoro::Task<void> yielded = QCoro::sleepFor(std::chrono::milliseconds(0));
                co_await yielded;
            }
            ++stat.pages;
            const qsizetype read = pages->readRows.value(offset);
            received += read;
            for (const QJsonValue &v : rows)
                out.rows.append(v);
            if (read < kPullPageSize)
                break;
        }
    }
    --run->inFlight;
    if (run->stopAsked())
        throw PullStopped{};
    // Catches rows that went missing without an error, for example 2900 received of a count of
    // 3000. A table whose count goes beyond the row cap can end here too. The rows are still
    // returned, but callers must not take a missing row for a deleted one.
    if (out.complete && count >= 0 && received < count) {
        warn(QStringLiteral("%1 INCOMPLETE read: %2 of %3 rows — skipping deletes").arg(label).arg(received).arg(count));
        out.complete = false;
    }
    stat.endMs = run->wall.elapsed();
    stat.rows = int(received);
    // Reached by complete and failed reads alike, but not by stopped ones. One incomplete read is
    // enough for finishRun to hold back all the marks of the run.
    run->reads << stat;
    if (!out.complete)
        run->anyIncomplete = true;
    co_return out;
}

// The start of the queries here: the cloud table that stands for this personal table in the run's
// scope, limited to the rows of that account or workspace.
RestQuery scopedQuery(const PullEngine::Run &run, const QString &personalTable)
{
    RestQuery q(cloudTableFor(personalTable, run.workspaceId));
    q.eq(run.filter.column, run.filter.value);
    return q;
}

QCoro::Task<PagedResult> readPlain(std::shared_ptr<PullEngine::Run> run, QString table)
{
    const bool linkSet = describe(table).apply == ApplyKind::LinkSet;
    RestQuery q = scopedQuery(*run, table);
    q.select(QStringLiteral("*"));
    if (linkSet) {
        // Always read whole, by their key.
        for (const QString &k : describe(table).keys)
            q.order(k);
    } else {
        // The same look-back as the card groups: a row stamped just before the last run but committed
        // after its read is read again now. Applying a row twice changes nothing.
        if (run->incremental && !run->watermark.isEmpty())
            q.gt(QStringLiteral("updated_at"), minusMs(run->watermark, kCardGroupLookBackMs));
        q.order(QStringLiteral("id"));
    }
    QCoro::Task<PagedResult> reading = readAllPages(run, q, table, table);
    PagedResult r = co_await reading;
    // The newest stamp over all plain tables becomes the next watermark. Link sets are left out
    // because they are read whole each time and need no mark. A partial read may raise the value
    // too, but finishRun then does not save it.
    if (!linkSet)
        for (const QJsonValue &v : r.rows)
            run->newestPlain = newerOf(run->newestPlain, v.toObject().value(QStringLiteral("updated_at")).toString());
    co_return r;
}

// The local cards of a card-group table.
QSet<QString> localCards(PullEngine::Run &run, const QString &table)
{
    QSet<QString> out;
    for (const db::Row &r : run.read(QStringLiteral("SELECT DISTINCT procedure_id, surgeon_id FROM %1").arg(describe(table).local.name)))
        out.insert(cardOf(r.text(QStringLiteral("procedure_id")), r.text(QStringLiteral("surgeon_id"))));
    return out;
}

// The two ids behind a card key, kept apart so that rereadCards can ask by procedure without
// taking the key apart.
struct CardIds {
    QString proc;
    QString surgeon;
};

// Maps a card key to its entry with proc, surgeon and attempts. An entry that is not an object is
// skipped, and anything unreadable gives an empty map.
QHash<QString, QJsonObject> readRetryMap(const QString &key)
{
    QHash<QString, QJsonObject> out;
    const auto v = readJson(key);
    if (!v || !v->isObject())
        return out;
    const QJsonObject o = v->toObject();
    for (auto it = o.begin(); it != o.end(); ++it)
        if (it.value().isObject())
            out.insert(it.key(), it.value().toObject());
    return out;
}

// Cards whose rows exist only as deleted rows in the cloud, for the given procedure ids.
QCoro::Task<std::optional<QSet<QString>>> deletedCards(std::shared_ptr<PullEngine::Run> run, QString table, QStringList procIds)
{
    // One incomplete chunk makes the whole answer nullopt, because the caller would otherwise work
    // from a partial list.
    QSet<QString> out;
    bool complete = true;
    for (int i = 0; i < procIds.size(); i += kPullChunk) {
        run->checkStop();
        RestQuery q = scopedQuery(*run, table);
        q.select(QStringLiteral("procedure_id,surgeon_id"))
            .in(QStringLiteral("procedure_id"), procIds.mid(i, kPullChunk))
            .eq(QStringLiteral("deleted"), QStringLiteral("true"))
            .order(QStringLiteral("id"));
        // No table is named for the check, since the two selected columns do not include the id
        // that cleanRows asks for in a table keyed by id, and it would drop each such row.
        QCoro::Task<PagedResult> reading = readAllPages(run, q, table + QStringLiteral(" deleted"));
        const PagedResult r = co_await reading;
        complete = complete && r.complete;
        for (const QJsonValue &v : r.rows)
            out.insert(cardOf(v.toObject().value(QStringLiteral("procedure_id")).toString(),
                              v.toObject().value(QStringLiteral("surgeon_id")).toString()));
    }
    if (!complete)
        co_return std::nullopt;
    co_return out;
}

// The local cards the cloud list lacks are emptied when the cloud holds only deleted rows for them.
QCoro::Task<void> findEmptiedCards(std::shared_ptr<PullEngine::Run> run, GroupResult *g, QSet<QString> cloudCards)
{
    QStringList procs;
    QSet<QString> missing;
    // A card's rows can be gone from the cloud or never have been sent there. A local card without
    // live cloud rows is therefore only a candidate here, and the query below decides between the
    // two cases.
    for (const QString &card : localCards(*run, g->table))
        if (!cloudCards.contains(card)) {
            missing.insert(card);
            const QString proc = card.section(QStringLiteral("__"), 0, 0);
            if (!procs.contains(proc))
                procs << proc;
        }
    if (missing.isEmpty())
        co_return;
    QCoro::Task<std::optional<QSet<QString>>> looking = deletedCards(run, g->table, procs);
    const std::optional<QSet<QString>> deleted = co_await looking;
    // Only cards with deleted rows in the cloud are emptied. A card the cloud knows nothing about
    // stays, and when the lookup was incomplete no card is emptied in this run.
    if (deleted)
        for (const QString &card : missing)
            if (deleted->contains(card))
                g->emptied.insert(card);
}

// A card group read whole: the first run, or a list with local rows still to adopt.
QCoro::Task<void> readWholeGroup(std::shared_ptr<PullEngine::Run> run, GroupResult *g, QHash<QString, QJsonObject> retry)
{
    const CloudTable &d = describe(g->table);
    g->full = true;
    RestQuery q = scopedQuery(*run, g->table);
    q.select(QStringLiteral("*"));
    // Lists are asked for live rows only, so a list whose rows were all deleted does not show up
    // in the result. findEmptiedCards closes that gap. Other card groups bring their deleted rows
    // along.
    if (d.isList())
        q.eq(QStringLiteral("deleted"), QStringLiteral("false"));
    ordered(q, d);
    QCoro::Task<PagedResult> reading = readAllPages(run, q, g->table, g->table);
    PagedResult r = co_await reading;
    g->complete = r.complete;
    g->rows = r.rows;
    QSet<QString> cloudCards;
    int seen = 0;
    for (const QJsonValue &v : g->rows) {
        // A whole group can be large, so the event loop gets a turn after each 1000 rows.
        if (++seen % 1000 == 0) {
            QCoro::Task<void> yielded = QCoro::sleepFor(std::chrono::milliseconds(0));
            co_await yielded;
        }
        const QJsonObject row = v.toObject();
        const QString card = cardOf(row.value(QStringLiteral("procedure_id")).toString(), row.value(QStringLiteral("surgeon_id")).toString());
        const QString at = row.value(QStringLiteral("updated_at")).toString();
        // The card's newest stamp becomes its mark, which a later incremental run compares with
        // its window. Deleted rows count for the mark but not for cloudCards.
        g->cardMarks[card] = newerOf(g->cardMarks.value(card), at);
        g->high = newerOf(g->high, at);
        if (!isDeletedRow(row))
            cloudCards.insert(card);
    }
    for (auto it = retry.begin(); it != retry.end(); ++it)
        g->retryCards.insert(it.key());
    // A card missing from a partial read may just be on a page that did not arrive, so emptied
    // cards are looked for only after a complete one.
    if (g->complete) {
        QCoro::Task<void> finding = findEmptiedCards(run, g, cloudCards);
        co_await finding;
    }
}

// The counting probe: the rows stamped after the cutoff, and the newest of them; nothing on a failure.
QCoro::Task<std::optional<ProbeResult>> probeGroup(std::shared_ptr<PullEngine::Run> run, QString table, QString cutoff)
{
    RestQuery q = scopedQuery(*run, table);
    // One request answers two questions: the newest row comes first and is the only one returned,
    // while the exact count covers all rows after the cutoff.
    q.select(QStringLiteral("updated_at")).gt(QStringLiteral("updated_at"), cutoff).order(QStringLiteral("updated_at"), false).limit(1);
    QCoro::Task<void> slot = waitForSlot(run);
    co_await slot;
    ReadStat stat{table + QStringLiteral(" probe"), run->wall.elapsed(), 0, 0, 1};
    std::optional<ProbeResult> probe;
    try {
        QCoro::Task<CloudResponse> reading = run->client->rest("GET", q, {}, RestOptions{{QStringLiteral("count=exact")}, false});
        const CloudResponse r = co_await reading;
        const QJsonArray rows = r.json().toArray();
        probe = ProbeResult{cutoff, std::max<qint64>(0, r.contentRangeTotal()),
                            rows.isEmpty() ? QString() : rows[0].toObject().value(QStringLiteral("updated_at")).toString()};
        stat.rows = int(rows.size());
    } catch (const std::exception &e) {
        // A failed probe does not mark the run incomplete. It returns nothing, and
        // readGroupChanges goes on to the window as if something had changed.
        warn(QStringLiteral("%1 probe failed: %2").arg(table, errorText(e)));
    }
    --run->inFlight;
    stat.endMs = run->wall.elapsed();
    run->reads << stat;
    co_return probe;
}

// The window: which cards have rows stamped after the cutoff, and how new.
struct WindowRead {
    bool complete = true;
    qsizetype rows = 0;
    QHash<QString, QString> newestByCard;
    QHash<QString, CardIds> ids;
    QString newest;
};

QCoro::Task<WindowRead> readWindow(std::shared_ptr<PullEngine::Run> run, QString table, QString cutoff)
{
    RestQuery wq = scopedQuery(*run, table);
    wq.select(QStringLiteral("id,procedure_id,surgeon_id,updated_at")).gt(QStringLiteral("updated_at"), cutoff).order(QStringLiteral("id"));
    QCoro::Task<PagedResult> windowReading = readAllPages(run, wq, table + QStringLiteral(" window"));
    const PagedResult window = co_await windowReading;
    WindowRead out;
    out.complete = window.complete;
    // Counts the rows as they came, including those skipped below for lack of an id, because the
    // probe's count that it is later compared with includes them as well.
    out.rows = window.rows.size();
    for (const QJsonValue &v : window.rows) {
        const QJsonObject row = v.toObject();
        const QString proc = row.value(QStringLiteral("procedure_id")).toString();
        const QString surgeon = row.value(QStringLiteral("surgeon_id")).toString();
        if (proc.isEmpty() || surgeon.isEmpty())
            continue;
        const QString card = cardOf(proc, surgeon);
        const QString at = row.value(QStringLiteral("updated_at")).toString();
        out.newestByCard[card] = newerOf(out.newestByCard.value(card), at);
        out.ids.insert(card, {proc, surgeon});
        out.newest = newerOf(out.newest, at);
    }
    co_return out;
}

// Re-reads the changed cards whole, by procedure, 50 procedures a request.
QCoro::Task<void> rereadCards(std::shared_ptr<PullEngine::Run> run, GroupResult *g, QSet<QString> changed, WindowRead window)
{
    const CloudTable &d = describe(g->table);
    QStringList procs;
    for (const QString &card : changed) {
        // The procedure comes from the window's ids, where readGroupChanges has also put the retry
        // cards. A card without a procedure id cannot be asked for and is left out of the
        // requests.
        const QString proc = window.ids.value(card).proc;
        if (!proc.isEmpty() && !procs.contains(proc))
            procs << proc;
    }
    std::sort(procs.begin(), procs.end());
    bool rereadComplete = true;
    QSet<QString> liveCards;
    // The chunks are read side by side (each read waits for one of the run's read slots), then
    // taken in order; every read is awaited before a failure or a stop goes on.
    std::vector<QCoro::Task<PagedResult>> reads;
    // Each read starts when it is created, so the chunks overlap as far as slots allow. With 120
    // procedures and 50 a request, the chunks hold 50, 50 and 20.
    for (int i = 0; i < procs.size(); i += kPullChunk) {
        if (run->stopAsked())
            break;
        RestQuery q = scopedQuery(*run, g->table);
        q.select(QStringLiteral("*")).in(QStringLiteral("procedure_id"), procs.mid(i, kPullChunk));
        if (d.isList())
            q.eq(QStringLiteral("deleted"), QStringLiteral("false"));
        ordered(q, d);
        reads.push_back(readAllPages(run, q, g->table + QStringLiteral(" cards"), g->table));
    }
    std::vector<PagedResult> results;
    std::exception_ptr failed;
    // The first error is kept and thrown only after the loop, so no chunk is still running when
    // this coroutine ends.
    for (QCoro::Task<PagedResult> &reading : reads) {
        try {
            results.push_back(co_await reading);
        } catch (...) {
            if (!failed)
                failed = std::current_exception();
        }
    }
    if (failed)
        std::rethrow_exception(failed);
    // The loop above may have ended early on a stop, and the missing chunks would then look like
    // emptied cards. The check has to come before the results are used.
    run->checkStop();
    for (const PagedResult &r : results) {
        rereadComplete = rereadComplete && r.complete;
        for (const QJsonValue &v : r.rows) {
            const QJsonObject row = v.toObject();
            const QString card = cardOf(row.value(QStringLiteral("procedure_id")).toString(), row.value(QStringLiteral("surgeon_id")).toString());
            // The request goes by procedure, so it also returns the cards of other surgeons for
            // the same procedure. Those did not change and are not applied.
            if (!changed.contains(card))
                continue;
            g->rows.append(row);
            if (!isDeletedRow(row))
                liveCards.insert(card);
            // A card that is here only for a retry has no stamp in the window, so its mark is
            // taken from its own rows.
            if (!window.newestByCard.contains(card))
                g->cardMarks[card] = newerOf(g->cardMarks.value(card), row.value(QStringLiteral("updated_at")).toString());
        }
    }
    g->complete = g->complete && rereadComplete;
    // The window's stamp is used because it includes deleted rows, which a list's re-read leaves
    // out. If the live rows end at 10:00 and a deletion was stamped 10:05, a mark of 10:00 would
    // differ from the window each time and the card would be read again and again.
    for (const QString &card : changed)
        if (window.newestByCard.contains(card))
            g->cardMarks[card] = window.newestByCard.value(card);
    // For a list, a changed card with no live row left has been emptied in the cloud. This holds
    // only if every chunk arrived whole.
    if (rereadComplete && d.isList())
        for (const QString &card : changed)
            if (!liveCards.contains(card))
                g->emptied.insert(card);
}

// What changed in a card group since its mark: the probe, then (unless it shows nothing new) the
// window and the changed cards read whole.
QCoro::Task<void> readGroupChanges(std::shared_ptr<PullEngine::Run> run, GroupResult *g, QString since, QJsonObject savedMarks,
                                   QHash<QString, QJsonObject> retry)
{
    g->full = false;
    // Starting from the old mark means a window without rows cannot move the group's mark back or
    // clear it.
    g->high = since;
    const QString cutoff = minusMs(since, kCardGroupLookBackMs);
    const auto savedWindowJson = readJson(run->w + QStringLiteral("_win_") + g->table);
    const std::optional<CardWindow> savedWindow =
        savedWindowJson && savedWindowJson->isObject() ? CardWindow::fromJson(savedWindowJson->toObject()) : std::nullopt;
    QCoro::Task<std::optional<ProbeResult>> probing = probeGroup(run, g->table, cutoff);
    const std::optional<ProbeResult> probe = co_await probing;
    // The usual case when nothing happened: one small request, and the group is neither read nor
    // applied. The stored marks also stay as they are, since unchanged keeps saveGroupMarks from
    // writing a new group mark.
    if (probe && windowUnchanged(savedWindow, *probe, !retry.isEmpty())) {
        g->unchanged = true;
        co_return;
    }
    QCoro::Task<WindowRead> windowReading = readWindow(run, g->table, cutoff);
    WindowRead window = co_await windowReading;
    g->complete = window.complete;
    QSet<QString> changed;
    // The look-back brings back cards that were already applied. A card whose saved mark is 10:05
    // and whose newest window stamp is 10:05 is left alone, while 10:07, or no mark at all, has it
    // read again. Milliseconds are compared, so a different spelling of the same time is no
    // change.
    for (auto it = window.newestByCard.begin(); it != window.newestByCard.end(); ++it) {
        const QJsonValue mark = savedMarks.value(it.key());
        if (!mark.isString() || cloudTimeMs(mark.toString()) != cloudTimeMs(it.value()))
            changed.insert(it.key());
    }
    // Cards that could not be written earlier are read again even if the cloud did not change
    // them. Their ids are added to the window here because rereadCards finds the procedure there.
    for (auto it = retry.begin(); it != retry.end(); ++it) {
        changed.insert(it.key());
        g->retryCards.insert(it.key());
        window.ids.insert(it.key(), {it.value().value(QStringLiteral("proc")).toString(), it.value().value(QStringLiteral("surgeon")).toString()});
    }
    g->high = newerOf(since, window.newest);
    // Only a complete window is remembered, as the next run compares its probe with it. This has
    // to happen before the window is moved into rereadCards.
    if (window.complete)
        g->window = nextWindow(savedWindow, ProbeResult{cutoff, qint64(window.rows), window.newest}, bc::clock().nowMs());
    QCoro::Task<void> rereading = rereadCards(run, g, changed, std::move(window));
    co_await rereading;
}

// Chooses between the whole read and the changes since the group's own mark. Without a saved mark
// an incremental call still reads the whole group. The helpers get a pointer to g, which is valid
// because each is awaited before g is returned.
QCoro::Task<GroupResult> pullCardGroup(std::shared_ptr<PullEngine::Run> run, QString table, bool incremental)
{
    GroupResult g;
    g.table = table;
    const QString groupKey = run->w + QStringLiteral("_grp_") + table;
    const std::optional<QString> s = incremental ? readText(groupKey) : std::nullopt;
    const QJsonObject savedMarks = readJson(run->w + QStringLiteral("_cards_") + table).value_or(QJsonValue(QJsonObject())).toObject();
    const QHash<QString, QJsonObject> retry = readRetryMap(run->w + QStringLiteral("_retry_") + table);
    if (!s || s->isEmpty()) {
        QCoro::Task<void> reading = readWholeGroup(run, &g, retry);
        co_await reading;
    } else {
        QCoro::Task<void> reading = readGroupChanges(run, &g, *s, savedMarks, retry);
        co_await reading;
    }
    co_return g;
}

// Local lists that still hold a row without a cloud id need a full read to adopt them.
bool hasRowsWithoutCloudId(PullEngine::Run &run, const QString &table)
{
    // Only lists are asked for a cloud id, so the other card groups skip the query and can be read
    // incrementally whatever their rows hold.
    if (!describe(table).isList())
        return false;
    const db::Rows r = run.read(QStringLiteral("SELECT 1 FROM %1 WHERE cloud_id IS NULL OR cloud_id = '' LIMIT 1").arg(describe(table).local.name));
    return !r.isEmpty();
}

// Queues a device-store write unless the store already holds that value (nullopt: remove).
void queueText(PullEngine::Run &run, const QString &key, const std::optional<QString> &value)
{
    // The comparison is with the stored value, not with earlier queued ones, since the queue is
    // written only at the end of saveRunMarks. Leaving out equal values saves rewriting the
    // store's file.
    if (readText(key) == value)
        return;
    run.storeWrites << qMakePair(key, value);
}

void queueJson(PullEngine::Run &run, const QString &key, const QJsonObject &o)
{
    queueText(run, key, QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
}

// Turns a group's outcome into queued store writes. The order matters: the retry map is settled
// first, because it decides which card marks may be saved and whether the window is kept.
void saveGroupMarks(PullEngine::Run &run, const GroupResult &g)
{
    const QString t = g.table;
    if (!g.complete)
        return;
    const QString retryKey = run.w + QStringLiteral("_retry_") + t;
    // After a whole read of a list without failed cards, the cards listed as pending join the
    // retry map with 0 attempts, and entries already there keep their count. The mark "1" then
    // allows later incremental reads even if some local rows still have no cloud id.
    if (g.full && describe(t).isList() && g.failed.isEmpty()) {
        QJsonObject retry;
        for (const QString &card : g.pendingCards)
            retry.insert(card, QJsonObject{{"proc", card.section(QStringLiteral("__"), 0, 0)},
                                           {"surgeon", card.section(QStringLiteral("__"), 1)},
                                           {"attempts", 0}});
        if (!retry.isEmpty()) {
            QHash<QString, QJsonObject> old = readRetryMap(retryKey);
            for (auto it = retry.begin(); it != retry.end(); ++it)
                if (!old.contains(it.key()))
                    old.insert(it.key(), it.value().toObject());
            QJsonObject all;
            for (auto it = old.begin(); it != old.end(); ++it)
                all.insert(it.key(), it.value());
            queueJson(run, retryKey, all);
        }
        queueText(run, run.w + QStringLiteral("_cloudids_") + t, QStringLiteral("1"));
    }
    // Returning here leaves the stored group mark, card marks and window as they were, so the next
    // run covers the same range again.
    if (g.skippedPending)
        return;
    if (!g.unchanged && !g.high.isEmpty())
        queueText(run, run.w + QStringLiteral("_grp_") + t, g.high);
    // The retry map.
    QHash<QString, QJsonObject> retry = readRetryMap(retryKey);
    // A card that was tried and did not fail is done and leaves the map. Entries that were not
    // tried in this run stay with their count.
    for (const QString &card : g.attempted)
        if (!g.failed.contains(card))
            retry.remove(card);
    for (const QString &card : g.failed) {
        QJsonObject e = retry.value(card, QJsonObject{{"proc", card.section(QStringLiteral("__"), 0, 0)},
                                                      {"surgeon", card.section(QStringLiteral("__"), 1)},
                                                      {"attempts", 0}});
        // With a limit of 3, a stored count of 2 becomes 3 and the card stays, and the next
        // failure makes it 4 and drops it. Once it is out of the map its mark is saved below, so
        // it is not read again for its own sake until the cloud stamp changes or the marks are
        // reset.
        const int attempts = e.value(QStringLiteral("attempts")).toInt() + 1;
        if (attempts > kCardRetryLimit) {
            warn(QStringLiteral("%1: %2 still cannot be written here after %3 tries — Refresh will try again")
                     .arg(t, card).arg(kCardRetryLimit));
            retry.remove(card);
            continue;
        }
        e.insert(QStringLiteral("attempts"), attempts);
        retry.insert(card, e);
    }
    QJsonObject retryJson;
    for (auto it = retry.begin(); it != retry.end(); ++it)
        retryJson.insert(it.key(), it.value());
    if (retryJson.isEmpty())
        queueText(run, retryKey, std::nullopt);
    else
        queueJson(run, retryKey, retryJson);
    // Card marks, minus the cards still retrying; at most kCardMarksMax, the oldest dropped.
    const QString marksKey = run.w + QStringLiteral("_cards_") + t;
    QJsonObject marks = readJson(marksKey).value_or(QJsonValue(QJsonObject())).toObject();
    // A card that is still waiting gets no mark, and an old one is removed below. Its cloud stamp
    // then has nothing to match, so it counts as changed when the window shows it.
    for (auto it = g.cardMarks.begin(); it != g.cardMarks.end(); ++it)
        if (!retry.contains(it.key()))
            marks.insert(it.key(), it.value());
    for (auto it = retry.begin(); it != retry.end(); ++it)
        marks.remove(it.key());
    // Sorted by time, the oldest come first: with a maximum of 1000 and 1003 marks, the first 3
    // are removed. A card without a mark is simply read again if the window shows it.
    if (marks.size() > kCardMarksMax) {
        QList<QPair<qint64, QString>> byAge;
        for (auto it = marks.begin(); it != marks.end(); ++it)
            byAge << qMakePair(cloudTimeMs(it.value().toString()), it.key());
        std::sort(byAge.begin(), byAge.end());
        for (int i = 0; i < byAge.size() - kCardMarksMax; ++i)
            marks.remove(byAge[i].second);
    }
    queueJson(run, marksKey, marks);
    // The window lets a later run skip the group, so a new one is stored only when no card waits
    // for a retry.
    if (retry.isEmpty() && g.window)
        queueJson(run, run.w + QStringLiteral("_win_") + t, g.window->toJson());
}

QString scopeText(const PullEngine::Run &run)
{
    return run.personal() ? QStringLiteral("personal") : QStringLiteral("workspace:") + run.workspaceId;
}

// The run's last diagnostics entry: its time, its reads' cloud time (summed, and as wall time with
// overlapping reads counted once) and its slowest reads.
void recordRunEnd(const PullEngine::Run &run, const QString &event, const QString &detail)
{
    qint64 cloudMs = 0;
    QList<QPair<qint64, qint64>> spans;
    for (const ReadStat &r : run.reads) {
        cloudMs += r.endMs - r.startMs;
        spans << qMakePair(r.startMs, r.endMs);
    }
    std::sort(spans.begin(), spans.end());
    qint64 wallMs = 0, curS = -1, curE = -1;
    // Merges overlapping reads. For 0–100, 50–120 and 200–250 ms, the first two join into 0–120
    // and the third starts a new span, so wallMs is 120 + 50 = 170, while cloudMs is 100 + 70 + 50
    // = 220.
    for (const auto &[s, e] : spans) {
        if (s > curE) {
            if (curE >= 0)
                wallMs += curE - curS;
            curS = s;
            curE = e;
        } else {
            curE = std::max(curE, e);
        }
    }
    if (curE >= 0)
        wallMs += curE - curS;
    QList<ReadStat> slow = run.reads;
    std::sort(slow.begin(), slow.end(), [](const ReadStat &a, const ReadStat &b) { return a.endMs - a.startMs > b.endMs - b.startMs; });
    QJsonArray slowest;
    for (int i = 0; i < slow.size() && i < 8; ++i)
        slowest.append(QStringLiteral("%1:%2ms/%3r/%4p").arg(slow[i].label).arg(slow[i].endMs - slow[i].startMs).arg(slow[i].rows).arg(slow[i].pages));
    const QJsonObject entry{{"event", event}, {"scope", scopeText(run)}, {"at", cloudTimestamp(bc::clock().nowMs())},
                            {"ms", double(run.wall.elapsed())}, {"detail", trimmed300(detail)}, {"cloudMs", double(cloudMs)},
                            {"cloudWallMs", double(wallMs)}, {"reads", run.reads.size()}, {"slowest", slowest}};
    // Queued without waiting, as this is also called from catch blocks, where a coroutine cannot
    // await. The entry is complete by then, so the job does not touch the run.
    storeWriter().start([entry] { appendDiag(entry); });
}

// Every dedupe key queued while the run goes on joins its pending set.
Unsubscribe watchLocalWrites(const std::shared_ptr<PullEngine::Run> &run)
{
    // The weak pointer keeps the subscription from holding the run alive. A write announced after
    // the run is gone does nothing.
    return onLocalWrite([weak = std::weak_ptr<PullEngine::Run>(run)](const QString &key) {
        if (const auto r = weak.lock())
            r->notePending(key);
    });
}

// The pending set: the outbox's keys (an items key also as its batch-less form).
void collectPending(PullEngine::Run &run)
{
    const QSet<QString> outboxKeys = db::getPendingOutboxKeys();
    for (const QString &k : outboxKeys) {
        run.notePending(k);
        // A key such as e:items:p__s#3 is also stored as e:items:p__s. isCardPending asks for that
        // shorter form, which would not match the key with its batch suffix.
        const int items = k.indexOf(QLatin1String(":items:"));
        if (items >= 0) {
            const int hash = k.indexOf(u'#', items);
            run.pending.insert(hash < 0 ? k : k.left(hash));
        }
    }
    if (!outboxKeys.isEmpty())
        info(QStringLiteral("pull will skip %1 group(s) with unpushed local changes").arg(outboxKeys.size()));
}

// Set once a complete run has read every row whole since rows under deleted parents are removed:
// the rows left behind before then are found by that one full run.
QString lineageMarkKey(const PullEngine::Run &run) { return run.w + QStringLiteral("_lineage_v1"); }

// Full or incremental: an empty vault, one without a watermark, or one not yet read whole for rows
// under deleted parents is read whole.
void chooseMode(PullEngine::Run &run)
{
    // The vault is checked before the watermark. An empty vault with an old watermark would
    // otherwise receive only the latest changes and never the rows before them.
    const bool emptyVault = run.read(QStringLiteral("SELECT 1 FROM subspecialties LIMIT 1")).isEmpty();
    const std::optional<QString> watermark = readText(run.w);
    if (emptyVault) {
        info(QStringLiteral("seeding empty local DB from cloud (full pull)"));
    } else if (watermark && !watermark->isEmpty() && !readText(lineageMarkKey(run))) {
        info(QStringLiteral("full pull, once: looking for rows whose parent was deleted"));
    } else if (watermark && !watermark->isEmpty()) {
        run.incremental = true;
        run.watermark = *watermark;
        info(QStringLiteral("incremental pull, changes since ") + *watermark);
    } else {
        info(QStringLiteral("full pull (no watermark yet)"));
    }
}

// All reads at once (at most six in flight).
void startReads(const std::shared_ptr<PullEngine::Run> &run, PendingReads &reads)
{
    // Each task starts running when it is created, so this loop sets all the reads going and
    // returns without waiting. Their results are taken later in applyInOrder.
    for (const QString &step : pullSteps()) {
        const CloudTable &t = describe(QStringLiteral("sync_") + step);
        if (t.isCardGroup()) {
            // A list with rows that still lack a cloud id is read whole, unless an earlier whole
            // read has already left its mark. The other groups follow the mode of the run.
            const bool incremental = run->incremental &&
                                     (!hasRowsWithoutCloudId(*run, t.name) ||
                                      readText(run->w + QStringLiteral("_cloudids_") + t.name) == QStringLiteral("1"));
            reads.groups[step].emplace(pullCardGroup(run, t.name, incremental));
        } else if (t.isPersonalOnly() && !run->personal()) {
            continue;
        } else {
            reads.plain[step].emplace(readPlain(run, t.name));
        }
    }
}

// The diagnostics entries are stored, and the reads still in flight after a stop or a failure (they
// use the client) have ended.
QCoro::Task<void> settleReads(PendingReads &reads)
{
    // An empty job on the one-thread pool finishes only after those queued before it, so awaiting
    // it means the diagnostics entries have been written.
    QFuture<void> stored = QtConcurrent::run(&storeWriter(), [] {});
    co_await stored;
    // Reads whose result was taken have been reset and are passed over. The rest are awaited
    // because they refer to the client and the run, and their errors must not replace the outcome
    // already chosen.
    for (auto &[step, reading] : reads.plain)
        if (reading) {
            try {
                co_await *reading;
            } catch (...) {
                // The run has already ended with its own outcome; only this read's end matters here.
            }
        }
    for (auto &[step, reading] : reads.groups)
        if (reading) {
            try {
                co_await *reading;
            } catch (...) {
                // As above.
            }
        }
}

} // namespace

// ---- Helpers shared with the appliers -------------------------------------------------------------

QVariant sqlValue(const QJsonValue &v)
{
    if (v.isNull() || v.isUndefined())
        return QVariant();
    if (v.isBool())
        return qint64(v.toBool() ? 1 : 0);
    if (v.isDouble()) {
        const double d = v.toDouble();
        // JSON has only one number type, so whole values are stored as integers: 3.0 becomes 3,
        // while 2.5 stays a double.
        return d == double(qint64(d)) ? QVariant(qint64(d)) : QVariant(d);
    }
    if (v.isString())
        return v.toString();
    // Arrays and objects are what is left here, and they are stored as JSON text.
    return jsonText(v);
}

// The card key used in the marks, the retry map and the pending keys. Where it is split again, the
// text before the first "__" is the procedure and all the rest the surgeon, so p1__s2 gives p1 and
// s2.
QString cardOf(const QString &procId, const QString &surgeonId) { return procId + QStringLiteral("__") + surgeonId; }

// Ends the run by throwing; runOnce turns PullStopped into a normal stopped result. Code that
// holds a read slot asks stopAsked instead and releases the slot before it throws.
void PullEngine::Run::checkStop() const
{
    if (engine->stopRequested_)
        throw PullStopped{};
}

bool PullEngine::Run::stopAsked() const { return engine->stopRequested_; }

void PullEngine::Run::notePending(const QString &key)
{
    pending.insert(key);
    // A key such as e:push:p__s also records e, so that a table with any queued push can be found
    // without searching the keys.
    const int push = key.indexOf(QLatin1String(":push:"));
    if (push > 0)
        queuedPushes.insert(key.left(push));
}

bool PullEngine::Run::isPendingKey(const QString &key) const
{
    if (pending.contains(key))
        return true;
    // The set covers the outbox and the writes announced during the run; the tester can add
    // changes known only elsewhere. If it throws, the key counts as not pending.
    if (engine->pendingTester_) {
        try {
            return engine->pendingTester_(key);
        } catch (...) {
            return false;
        }
    }
    return false;
}

// A local change to a card can wait under any of three operations, and one of them is enough to
// make the card pending.
bool PullEngine::Run::isCardPending(const QString &entity, const QString &card) const
{
    for (const char *op : {":push:", ":insertMissing:", ":items:"})
        if (isPendingKey(entity + QLatin1String(op) + card))
            return true;
    return false;
}

// The same message is logged once per run. A fault that hits thousands of rows would otherwise
// write as many lines.
void PullEngine::Run::logWriteError(const QString &message)
{
    if (loggedErrors.contains(message))
        return;
    loggedErrors.insert(message);
    warn(QStringLiteral("local write skipped during pull (further identical errors suppressed): ") + message);
}

void PullEngine::Run::noteOnce(const QString &message)
{
    if (loggedNotes.contains(message))
        return;
    loggedNotes.insert(message);
    warn(message);
}

// Recognised by its text, so a wrapper around the error has to keep db::BUSY_MESSAGE in the
// message.
bool isVaultBusy(const std::exception &e) { return errorText(e).contains(db::BUSY_MESSAGE); }

// Shared by write and writeOrThrow. Only a busy vault holds the watermark back, since that passes
// by itself. Other errors are just logged, so a row that can never be written does not stop the
// watermark for good.
void PullEngine::Run::noteWriteFailure(const std::exception &e)
{
    logWriteError(errorText(e));
    // A row skipped only because another connection held the vault is read again by the next run.
    if (isVaultBusy(e))
        holdWatermark = true;
}

bool PullEngine::Run::write(const QString &sql, const QVariantList &params)
{
    try {
        rowsWritten += db::rawExecute(sql, params).rowsAffected;
        return true;
    } catch (const std::exception &e) {
        noteWriteFailure(e);
        return false;
    }
}

// For callers that must know a statement failed, for instance to give up the rest of a group. The
// failure is recorded just as in write before it is thrown on.
db::ExecResult PullEngine::Run::writeOrThrow(const QString &sql, const QVariantList &params)
{
    try {
        const db::ExecResult r = db::rawExecute(sql, params);
        rowsWritten += r.rowsAffected;
        return r;
    } catch (const std::exception &e) {
        noteWriteFailure(e);
        throw;
    }
}

// Errors are not caught here, unlike in write, so a failing query goes up to the caller.
db::Rows PullEngine::Run::read(const QString &sql, const QVariantList &params) { return db::rawQuery(sql, params); }

// Does not nest: with a transaction already open only the time slice starts again, and the first
// endBatch commits everything.
void PullEngine::Run::beginBatch()
{
    if (!tx)
        tx.emplace(db::getActiveDb());
    slice.start();
}

void PullEngine::Run::endBatch()
{
    if (tx) {
        try {
            tx->commit();
        } catch (const std::exception &e) {
            logWriteError(errorText(e));
        }
        tx.reset();
    }
}

QCoro::Task<void> PullEngine::Run::breathe()
{
    // Cheap enough to call for each row: at 5 ms into the slice nothing happens, and from 12 ms on
    // the loop gets its turn. A timer that was never started goes straight on to yield.
    if (slice.isValid() && slice.elapsed() < 12)
        co_return;
    const bool hadBatch = tx.has_value();
    // Committed before yielding, so that whatever the event loop runs in the meantime does not
    // find this transaction open.
    endBatch();
    QCoro::Task<void> yielded = QCoro::sleepFor(std::chrono::milliseconds(0));
    co_await yielded;
    // The stop is checked while no batch is open. A run that ends here has committed its earlier
    // slices, and they are read again later because the marks have not moved.
    checkStop();
    if (hadBatch)
        beginBatch();
    else
        slice.start();
}

// ---- Constants ------------------------------------------------------------------------------------

const QStringList &pullSteps()
{
    static const QStringList s = [] {
        QList<const CloudTable *> tables;
        for (const CloudTable &t : cloudTables())
            tables << &t;
        // The order comes from pullStep and not from the place in the table list. Callers put
        // "sync_" in front of a step and look the table up again, so step() has to be the table
        // name without that prefix.
        std::sort(tables.begin(), tables.end(), [](const CloudTable *a, const CloudTable *b) { return a->pullStep < b->pullStep; });
        QStringList steps;
        for (const CloudTable *t : tables)
            steps << t->step();
        return steps;
    }();
    return s;
}

const QStringList &pulledDevicePrefKeys()
{
    static const QStringList k{QStringLiteral("bramblecrest_theme")};
    return k;
}

bool isAccountScopedPrefKey(const QString &key)
{
    static const QStringList base{"bramble_last_proc", "bramble_last_surgeon", "bramblecrest_favorites", "bramblecrest_lit_history"};
    // Matches the key itself or its workspace form: bramble_last_proc and bramble_last_proc_ws_7
    // do, bramble_last_procs does not.
    for (const QString &b : base)
        if (key == b || key.startsWith(b + QStringLiteral("_ws_")))
            return true;
    return false;
}

const QStringList &richTextColumns(const QString &personalTable)
{
    static const QStringList none;
    const CloudTable *t = cloudTable(personalTable);
    return t ? t->richText : none;
}

// ---- The engine -----------------------------------------------------------------------------------

std::shared_ptr<PullEngine> PullEngine::create(PullPorts ports)
{
    // A run calls shared_from_this, so the engine has to belong to a shared_ptr from the
    // beginning.
    return std::shared_ptr<PullEngine>(new PullEngine(std::move(ports)));
}

// Only these three ports have a default. checkWired reports the missing hooks that have none.
PullEngine::PullEngine(PullPorts ports) : ports_(std::move(ports))
{
    if (!ports_.client)
        ports_.client = &cloudClient();
    if (!ports_.syncEnabled)
        ports_.syncEnabled = store::isCloudSyncEnabled;
    if (!ports_.workspaceId)
        ports_.workspaceId = [] { return QString(); };
}

PullEngine::~PullEngine() = default;

void PullEngine::setSyncStatusCallback(std::function<void(const QString &, std::optional<int>)> callback)
{
    statusCallback_ = std::move(callback);
}

void PullEngine::setPendingChangeTester(std::function<bool(const QString &)> tester) { pendingTester_ = std::move(tester); }

void PullEngine::checkWired() const
{
    QStringList missing;
    checkHook(missing, ports_.syncedSettingPulled, "syncedSettingPulled");
    checkHook(missing, ports_.setTheme, "setTheme");
    checkHook(missing, pendingTester_, "pendingChangeTester");
    requireHooks("PullPorts", missing);
}

Unsubscribe PullEngine::onNotice(std::function<void(const QString &)> listener)
{
    // The id, not the function, identifies a listener, since two std::function objects cannot be
    // compared. The returned call holds the engine weakly and does nothing once it is gone.
    const quint64 id = nextListener_++;
    noticeListeners_.emplace(id, std::move(listener));
    std::weak_ptr<PullEngine> weak = weak_from_this();
    return [weak, id] {
        if (const auto self = weak.lock())
            self->noticeListeners_.erase(id);
    };
}

void PullEngine::tell(const QString &message)
{
    // Works on a copy, so a listener may unsubscribe itself or add another while the message is
    // being delivered.
    const auto listeners = noticeListeners_;
    for (const auto &[id, fn] : listeners)
        fn(message);
}

void PullEngine::status(const QString &s, std::optional<int> progress) const
{
    if (statusCallback_)
        statusCallback_(s, progress);
}

QJsonArray PullEngine::readPullDiag() { return readJson(kPullDiagKey).value_or(QJsonValue(QJsonArray())).toArray(); }

// At most one run is active and one is waiting. Three calls made during a run share a single
// follow-up run, which answers all three. They do not join the active run because it may already
// have read past the change they ask for.
void PullEngine::pullAll(const QString &accountId, std::function<void(PullResult)> done)
{
    if (!done)
        done = [](PullResult) {};
    if (!running_) {
        running_ = true;
        start(accountId, {std::move(done)});
        return;
    }
    if (!queued_)
        queued_ = Queued{accountId, {}};
    queued_->waiters.push_back(std::move(done));
}

QCoro::Task<PullResult> PullEngine::pull(QString accountId)
{
    // Shared because std::function needs a callable that can be copied, and a QPromise can only be
    // moved.
    auto promise = std::make_shared<QPromise<PullResult>>();
    QFuture<PullResult> future = promise->future();
    promise->start();
    pullAll(accountId, [promise](PullResult r) {
        promise->addResult(r);
        promise->finish();
    });
    const PullResult r = co_await future;
    co_return r;
}

// The active run is only asked to stop and ends at its next check. A waiting run is cancelled, and
// its callers get the same result as those of a stopped run.
void PullEngine::requestPullStop()
{
    if (running_)
        stopRequested_ = true;
    if (queued_) {
        // The queue is emptied before the callers are told, so one that calls pullAll again opens
        // a new queue entry instead of joining the cancelled one.
        const auto waiters = std::move(queued_->waiters);
        queued_.reset();
        for (const auto &w : waiters)
            w(PullResult{true, std::nullopt});
    }
}

void PullEngine::resetPullWatermark(const QString &accountId)
{
    const QString w = pullWatermarkKey(accountId, ports_.workspaceId());
    // The same lock surrounds each store write of a finishing run. Removing the keys and raising
    // the generation therefore happen as one step for that writer, which drops its remaining marks
    // afterwards.
    std::lock_guard lock(resetMutex_);
    removeKey(w);
    removeKey(w + QStringLiteral("_lineage_v1"));
    for (const CloudTable *t : cardGroupTables())
        for (const char *suffix : {"_grp_", "_cards_", "_win_", "_retry_"})
            removeKey(w + QLatin1String(suffix) + t->name);
    ++resetGeneration_;
}

void PullEngine::start(QString accountId, std::vector<std::function<void(PullResult)>> waiters)
{
    // A stop request belongs to the run that was active when it came, so the next run starts
    // without it.
    stopRequested_ = false;
    // The coroutine goes on after this Task object is dropped and keeps its own reference to the
    // engine.
    QCoro::Task<void> running = runAndFinish(std::move(accountId), std::move(waiters));
    Q_UNUSED(running);
}

QCoro::Task<void> PullEngine::runAndFinish(QString accountId, std::vector<std::function<void(PullResult)>> waiters)
{
    const std::shared_ptr<PullEngine> self = shared_from_this();
    PullResult result;
    try {
        QCoro::Task<PullResult> running = runOnce(accountId);
        result = co_await running;
    } catch (...) {
        result.error = errorText(std::current_exception());
    }
    // running_ is still true here, so a waiter that calls pullAll is queued and picked up just
    // below instead of starting a second run. An exception from one waiter does not keep the
    // others from being told.
    for (const auto &w : waiters) {
        try {
            w(result);
        } catch (...) {
            warn(QStringLiteral("a pull listener failed: ") + errorText(std::current_exception()));
        }
    }
    // running_ stays true when the next run follows directly, so no call can slip in between the
    // two.
    if (queued_) {
        Queued next = std::move(*queued_);
        queued_.reset();
        start(next.accountId, std::move(next.waiters));
    } else {
        running_ = false;
        stopRequested_ = false;
    }
}

// ---- One run --------------------------------------------------------------------------------------

// Ends a subscription when the run's frame goes. Outside the anonymous namespace: the coroutine frame
// that holds it must not have a member of a type without linkage.
struct UnsubscribeOnExit {
    Unsubscribe fn;
    ~UnsubscribeOnExit()
    {
        if (fn)
            fn();
    }
};

QCoro::Task<PullResult> PullEngine::runOnce(QString accountId)
{
    if (accountId.isEmpty())
        co_return PullResult{};
    if (!syncAllowed()) {
        info(QStringLiteral("pull skipped - cloud sync is off"));
        co_return PullResult{};
    }
    const std::shared_ptr<Run> run = beginRun(accountId);
    // Subscribed before collectPending reads the outbox, and kept to the end of the run. A key
    // queued between those two moments would be missed if the order were reversed.
    const UnsubscribeOnExit watching{watchLocalWrites(run)};

    PendingReads reads;
    PullResult outcome;
    try {
        // The vault is first read in collectPending and chooseMode, so its key has to be ready
        // before them.
        QCoro::Task<void> keyReady = db::vaultKeyReady();
        co_await keyReady;
        run->checkStop();
        collectPending(*run);
        chooseMode(*run);
        startReads(run, reads);
        // Apply in order.
        QCoro::Task<std::vector<GroupResult>> applying = applyInOrder(run, reads);
        std::vector<GroupResult> applied = co_await applying;
        QCoro::Task<void> finishing = finishRun(run, std::move(applied));
        co_await finishing;
    } catch (const PullStopped &) {
        // Commits the open batch, if there is one. Rows applied so far stay in the vault, and as
        // the watermark is not moved the next run reads them again.
        run->endBatch();
        info(QStringLiteral("pull stopped for a vault switch"));
        status(QStringLiteral("idle"), std::nullopt);
        recordRunEnd(*run, QStringLiteral("end"), QStringLiteral("stopped"));
        outcome = PullResult{true, std::nullopt};
    } catch (...) {
        run->endBatch();
        const QString message = errorText(std::current_exception());
        error(QStringLiteral("pullAll error: ") + message);
        status(QStringLiteral("error"), std::nullopt);
        recordRunEnd(*run, QStringLiteral("error"), message);
        outcome = PullResult{false, message};
    }
    // Stands after the try block because a coroutine cannot await inside a catch. reads is a local
    // that the read tasks live in, so it must not go away before they have ended.
    QCoro::Task<void> settling = settleReads(reads);
    co_await settling;
    // Set for stopped and failed runs too, since the rows they committed did change the vault.
    outcome.changed = run->rowsWritten > 0;
    co_return outcome;
}

// If the setting cannot be read, the pull goes ahead.
bool PullEngine::syncAllowed() const
{
    try {
        return ports_.syncEnabled();
    } catch (...) {
        return true;
    }
}

std::shared_ptr<PullEngine::Run> PullEngine::beginRun(const QString &accountId)
{
    auto run = std::make_shared<Run>();
    run->engine = shared_from_this();
    run->client = ports_.client;
    run->accountId = accountId;
    // The scope is fixed at the start: the filter and the store keys are built from this one
    // value, so a later change of workspace does not mix two scopes in a run.
    run->workspaceId = ports_.workspaceId();
    run->filter = scopeFilterFor(run->workspaceId, accountId);
    run->w = pullWatermarkKey(accountId, run->workspaceId);
    run->wall.start();
    // The two generations are remembered here and compared or passed on when marks are saved, so
    // that marks reset during the run are not brought back by it.
    run->resetAtStart = resetGeneration_;
    run->marksGeneration = CardMarks::generation();
    info(QStringLiteral("pulling data for ") + accountId);
    const QJsonObject entry{{"event", "start"}, {"scope", scopeText(*run)}, {"at", cloudTimestamp(bc::clock().nowMs())}};
    storeWriter().start([entry] { appendDiag(entry); });
    status(QStringLiteral("syncing"), 0);
    return run;
}

QCoro::Task<std::vector<GroupResult>> PullEngine::applyInOrder(std::shared_ptr<Run> run, PendingReads &reads)
{
    std::vector<GroupResult> applied;
    applied.reserve(cardGroupTables().size());
    const QStringList steps = pullSteps();
    int done = 0;
    for (const QString &step : steps) {
        run->checkStop();
        const CloudTable &t = describe(QStringLiteral("sync_") + step);
        if (reads.groups.count(step)) {
            QCoro::Task<GroupResult> &reading = *reads.groups[step];
            applied.push_back(co_await reading);
            // Frees the finished read and also tells settleReads that its result has been taken.
            reads.groups[step].reset();
            GroupResult *g = &applied.back();
            run->beginBatch();
            // An unchanged group has no rows to apply, yet it stays in the applied list, so
            // saveRunMarks still goes through it.
            if (!g->unchanged) {
                QCoro::Task<void> a = applyCardGroup(run, t, g);
                co_await a;
            }
            run->endBatch();
        } else if (reads.plain.count(step)) {
            QCoro::Task<PagedResult> &reading = *reads.plain[step];
            PagedResult r = co_await reading;
            reads.plain[step].reset();
            run->beginBatch();
            QCoro::Task<void> a = applyPlainStep(run, t, std::move(r));
            co_await a;
            run->endBatch();
            // What was seen of the rows is kept once they are in the vault, never before.
            RowMarks::recordPulled(run->w, t.name, run->seenRows.take(t.name), run->marksGeneration);
        }
        ++done;
        // With 20 steps, the fifth gives 25. The last would give 100 but is held at 99, because
        // 100 is reported only when finishRun has saved the marks.
        status(QStringLiteral("syncing"), std::min(99, int(std::lround(done * 100.0 / steps.size()))));
        run->checkStop();
    }
    // Done after all steps, when both parents and children have been applied; earlier, a row could
    // look orphaned only because its parent's turn had not come.
    run->beginBatch();
    sweepLocalOrphans(*run);
    run->endBatch();
    co_return applied;
}

QCoro::Task<void> PullEngine::finishRun(std::shared_ptr<Run> run, std::vector<GroupResult> applied)
{
    if (run->anyIncomplete) {
        warn(QStringLiteral("pull finished with an incomplete read — watermark held back so the next pull retries this window"));
        // An incomplete pull is not reported as synced: the next pull reads this window again.
        status(QStringLiteral("error"), std::nullopt);
        recordRunEnd(*run, QStringLiteral("end"), QStringLiteral("incomplete read"));
        co_return;
    }
    // If the marks were reset during the run, saving the new ones would undo the reset and the
    // next pull would skip the full read it asked for. The rows already applied are kept, and the
    // run still counts as synced.
    if (resetGeneration_ != run->resetAtStart) {
        info(QStringLiteral("Refresh cleared the watermarks while this pull ran — saving none, so the next pull reads everything"));
    } else {
        QCoro::Task<void> saving = saveRunMarks(run, std::move(applied));
        co_await saving;
    }
    status(QStringLiteral("synced"), 100);
    recordRunEnd(*run, QStringLiteral("end"), QString());
}

QCoro::Task<void> PullEngine::saveRunMarks(std::shared_ptr<Run> run, std::vector<GroupResult> applied)
{
    constexpr int kSeenCardsPerTurn = 100;
    // A held watermark stays at the value the run started from, which is empty for a full run;
    // nothing is queued in that case. Otherwise it only moves forward, as newerOf keeps the later
    // of the two.
    const QString newWatermark = run->holdWatermark ? run->watermark : newerOf(run->watermark, run->newestPlain);
    if (!newWatermark.isEmpty())
        queueText(*run, run->w, newWatermark);
    if (!run->incremental)
        queueText(*run, lineageMarkKey(*run), QStringLiteral("1"));
    for (const GroupResult &g : applied) {
        saveGroupMarks(*run, g); // a few thousand card marks each: one table per event-loop turn
        // What was seen of each card, a few hundred cards per event-loop turn.
        QHash<QString, QList<QJsonObject>> part;
        for (auto it = g.seen.cbegin(); it != g.seen.cend(); ++it) {
            part.insert(it.key(), it.value());
            // Sends a part when it holds 100 cards or the last card was added: 250 cards go as
            // 100, 100 and 50.
            if (part.size() < kSeenCardsPerTurn && std::next(it) != g.seen.cend())
                continue;
            CardMarks::recordPulled(run->w, g.table, part, run->marksGeneration);
            part.clear();
            QCoro::Task<void> yielded = QCoro::sleepFor(std::chrono::milliseconds(0));
            co_await yielded;
        }
        QCoro::Task<void> yielded = QCoro::sleepFor(std::chrono::milliseconds(0));
        co_await yielded;
    }
    const int resetAtStart = run->resetAtStart;
    // The job holds the engine and its own copy of the writes, so it needs nothing from the run
    // while it works on the other thread.
    QFuture<void> writing = QtConcurrent::run(&storeWriter(), [engine = shared_from_this(), writes = run->storeWrites, resetAtStart] {
        for (const auto &[key, value] : writes) {
            // Locked once per write and not around the loop, so a reset waits for one write at
            // most. Testing the generation under the same lock means a reset cannot come between
            // the test and the write.
            const std::lock_guard lock(engine->resetMutex_);
            if (engine->resetGeneration_ != resetAtStart)
                break; // a Refresh cleared the marks meanwhile: keep none of this run's
            if (value)
                writeText(key, *value);
            else
                removeKey(key);
        }
    });
    co_await writing;
    info(QStringLiteral("pull complete %1 → watermark %2")
             .arg(run->incremental ? QStringLiteral("(incremental)") : QStringLiteral("(full)"), newWatermark));
}

} // namespace bc::sync
