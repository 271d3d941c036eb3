#include "sync/pushWriters.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "core/localStorage.h"
#include "core/log.h"
#include "db/sqlite.h"
#include "db/vaultCrypto.h"
#include "store/devicePrefs.h"
#include "sync/pagedSelect.h"
#include "sync/stepCloudKeys.h"

#include <QDateTime>
#include <QJsonDocument>
#include <algorithm>
#include <vector>

namespace bc::sync {

namespace {

constexpr const char *kTag = "BrambleSync";
constexpr int kPageSize = 1000;
constexpr int kRetireBatch = 100;
constexpr int kPatchParallel = 8;
constexpr qint64 kPulledMarkSlackMs = 15000;

const QString kRemovedElsewhere = QStringLiteral("removed_elsewhere");

QString nowStamp() { return cloudTimestamp(bc::clock().nowMs()); }

qint64 msOf(const QJsonValue &v)
{
    if (v.isDouble())
        return qint64(v.toDouble());
    const QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
    if (t.isValid())
        return t.toMSecsSinceEpoch();
    const QDateTime t2 = QDateTime::fromString(v.toString(), Qt::ISODate);
    return t2.isValid() ? t2.toMSecsSinceEpoch() : -1;
}

QJsonObject parseObject(const QJsonValue &v)
{
    if (v.isObject())
        return v.toObject();
    const QJsonDocument doc = QJsonDocument::fromJson(v.toString().toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}

bc::Error removedElsewhere(const QString &message) { return bc::Error(message, kRemovedElsewhere); }

QStringList stringList(const QJsonValue &v)
{
    QStringList out;
    for (const QJsonValue &e : v.toArray())
        out << payloadText(e);
    return out;
}

PushOptions optionsFrom(const QString &op, const QJsonObject &p)
{
    PushOptions o;
    o.insertOnly = op == QLatin1String("insertMissing");
    if (p.value(QStringLiteral("columns")).isArray())
        o.columns = stringList(p.value(QStringLiteral("columns")));
    if (p.value(QStringLiteral("postopBoxes")).isArray())
        o.postopBoxes = stringList(p.value(QStringLiteral("postopBoxes")));
    o.allowEmpty = p.value(QStringLiteral("allowEmpty")).toBool();
    return o;
}

// The wrote and retired marks of every card live in a small database of their own in the app data
// folder, one row per (mark key, card), rather than as one text per key in the device store: that
// store rewrites its whole file on every change, and the marks of 2000 cards run to megabytes, so a
// push would cost a rewrite of them all. A row changes with the card it belongs to, and each change
// is committed before the write it guards is sent.
class MarksStore {
public:
    static MarksStore &instance()
    {
        static MarksStore store;
        return store;
    }

    QJsonArray entries(const QString &key, const QString &card)
    {
        const db::Connection c = connection(key);
        const QVariant v = c.scalar(QStringLiteral("SELECT entries FROM card_marks WHERE mark_key = ? AND card = ?"), {key, card});
        return v.isNull() ? QJsonArray() : QJsonDocument::fromJson(v.toString().toUtf8()).array();
    }

    // Makes the card the newest of its key with these entries, dropping the oldest cards past the cap.
    void put(const QString &key, const QString &card, const QJsonArray &entries)
    {
        const db::Connection c = connection(key);
        db::withTransaction(c, [&] {
            c.execute(QStringLiteral("INSERT INTO card_marks (mark_key, card, seq, entries) VALUES (?1, ?2, "
                                     "(SELECT coalesce(max(seq), 0) + 1 FROM card_marks WHERE mark_key = ?1), ?3) "
                                     "ON CONFLICT (mark_key, card) DO UPDATE SET seq = excluded.seq, entries = excluded.entries"),
                      {key, card, QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact))});
            c.execute(QStringLiteral("DELETE FROM card_marks WHERE mark_key = ?1 AND seq < (SELECT seq FROM card_marks "
                                     "WHERE mark_key = ?1 ORDER BY seq DESC LIMIT 1 OFFSET ?2)"),
                      {key, CardMarks::kMaxCards - 1});
        });
    }

private:
    db::Connection connection(const QString &key)
    {
        const QString path = appDataDir() + QStringLiteral("/sync_marks.sqlite");
        if (!conn_.isOpen() || path_ != path) {
            db::Connection c = db::openConnection(path);
            for (const char *pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"})
                c.select(QString::fromLatin1(pragma));
            c.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS card_marks (mark_key TEXT NOT NULL, card TEXT NOT NULL, "
                                     "seq INTEGER NOT NULL, entries TEXT NOT NULL, PRIMARY KEY (mark_key, card))"));
            c.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS card_marks_age ON card_marks (mark_key, seq)"));
            conn_ = c;
            path_ = path;
            imported_.clear();
        }
        if (!imported_.contains(key)) {
            imported_.insert(key);
            importFromDeviceStore(key);
        }
        return conn_;
    }

    // Marks kept in the device store by earlier versions move here once, oldest card first.
    void importFromDeviceStore(const QString &key)
    {
        const auto stored = localStorage().getItem(key);
        if (!stored)
            return;
        db::withTransaction(conn_, [&] {
            qint64 seq = conn_.scalar(QStringLiteral("SELECT coalesce(max(seq), 0) FROM card_marks WHERE mark_key = ?"), {key}).toLongLong();
            for (const QJsonValue &e : QJsonDocument::fromJson(stored->toUtf8()).array()) {
                const QJsonArray pair = e.toArray();
                if (pair.size() != 2 || !pair[0].isString())
                    continue;
                conn_.execute(QStringLiteral("INSERT OR IGNORE INTO card_marks (mark_key, card, seq, entries) VALUES (?, ?, ?, ?)"),
                              {key, pair[0].toString(), ++seq,
                               QString::fromUtf8(QJsonDocument(pair[1].toArray()).toJson(QJsonDocument::Compact))});
            }
        });
        localStorage().removeItem(key);
    }

    db::Connection conn_;
    QString path_;
    QSet<QString> imported_;
};

// Adds entries (each [id, ms] or an id) to the card's list, newest last, within the caps.
void addMarks(const QString &key, const QString &card, const QJsonArray &added)
{
    try {
        MarksStore &store = MarksStore::instance();
        const QJsonArray entries = store.entries(key, card);
        auto idOf = [](const QJsonValue &e) { return e.isArray() ? e.toArray().at(0).toString() : e.toString(); };
        QSet<QString> addedIds;
        for (const QJsonValue &e : added)
            addedIds.insert(idOf(e));
        QJsonArray kept;
        for (const QJsonValue &e : entries)
            if (!addedIds.contains(idOf(e)))
                kept.append(e);
        for (const QJsonValue &e : added)
            kept.append(e);
        while (kept.size() > CardMarks::kMaxIdsPerCard)
            kept.removeFirst();
        store.put(key, card, kept);
    } catch (const std::exception &e) {
        log::warn(kTag, QStringLiteral("could not keep %1: %2").arg(key, errorText(e)));
    }
}

QJsonArray marksOf(const QString &key, const QString &card)
{
    try {
        return MarksStore::instance().entries(key, card);
    } catch (const std::exception &e) {
        log::warn(kTag, QStringLiteral("could not read %1: %2").arg(key, errorText(e)));
        return {};
    }
}

// The pull's card marks of a key, parsed once per stored text (the map holds up to 5000 cards).
QJsonObject pulledCards(const QString &key)
{
    static QString lastKey, lastText;
    static QJsonObject parsed;
    const auto stored = localStorage().getItem(key);
    if (!stored)
        return {};
    if (key != lastKey || *stored != lastText) {
        lastKey = key;
        lastText = *stored;
        parsed = QJsonDocument::fromJson(stored->toUtf8()).object();
    }
    return parsed;
}

QString cardOf(const QString &procedureId, const QString &surgeonId) { return procedureId + QStringLiteral("__") + surgeonId; }

// The descriptor of a table this file names.
const CloudTable &tableNamed(const QString &personalTable) { return *cloudTable(personalTable); }

// Item-by-item saves exist for the card lists.
const CloudTable *listTableOf(const QString &entity)
{
    const CloudTable *t = cloudTableOfEntity(entity);
    return t && t->isList() ? t : nullptr;
}

} // namespace

// ---- Messages and marks ---------------------------------------------------------------------------

QString itemNoun(const QString &t)
{
    const CloudTable *d = cloudTable(t);
    return d && d->isList() ? d->list.itemNoun : QStringLiteral("An item");
}

QString cardGoneMessage(const QString &what)
{
    return QStringLiteral("This surgeon's %1 were removed on another device, so this edit was not saved.").arg(what);
}

QString itemRemovedMessage(const QString &t)
{
    return itemNoun(t) + QStringLiteral(" on this card was removed on another device, so this change was not saved. "
                                         "The card now shows it as it is there.");
}

QString itemChangedMessage(const QString &t)
{
    return itemNoun(t) + QStringLiteral(" on this card was added or changed on another device, so this change was not "
                                         "saved. The card now shows it as it is there.");
}

QString itemUnreadableMessage(const QString &t)
{
    return itemNoun(t) + QStringLiteral(" on this card could not be read on this device, so this change was not saved. "
                                         "The card will show it as it is in the cloud.");
}

QString pullWatermarkKey(const QString &userId, const QString &workspaceId)
{
    QString w = QStringLiteral("bramblecrest_pull_watermark_v1_") + userId;
    if (!workspaceId.isEmpty())
        w += QStringLiteral("_ws_") + workspaceId;
    return w;
}

void CardMarks::recordWrote(const QString &w, const QString &table, const QString &card,
                            const QList<QPair<QString, qint64>> &ids)
{
    if (ids.isEmpty())
        return;
    QJsonArray added;
    for (const auto &[id, ms] : ids)
        added.append(QJsonArray{id, double(ms)});
    addMarks(w + QStringLiteral("_wrote_") + table, card, added);
}

QHash<QString, qint64> CardMarks::wrote(const QString &w, const QString &table, const QString &card)
{
    QHash<QString, qint64> out;
    for (const QJsonValue &e : marksOf(w + QStringLiteral("_wrote_") + table, card))
        out.insert(e.toArray().at(0).toString(), qint64(e.toArray().at(1).toDouble()));
    return out;
}

void CardMarks::recordRetired(const QString &w, const QString &table, const QString &card, const QStringList &ids)
{
    if (!ids.isEmpty())
        addMarks(w + QStringLiteral("_retired_") + table, card, QJsonArray::fromStringList(ids));
}

QSet<QString> CardMarks::retired(const QString &w, const QString &table, const QString &card)
{
    QSet<QString> out;
    for (const QJsonValue &e : marksOf(w + QStringLiteral("_retired_") + table, card))
        out.insert(e.toString());
    return out;
}

std::optional<qint64> CardMarks::pulledMark(const QString &w, const QString &table, const QString &card)
{
    try {
        const QJsonValue v = pulledCards(w + QStringLiteral("_cards_") + table).value(card);
        const qint64 ms = msOf(v);
        return ms >= 0 && !v.isUndefined() && !v.isNull() ? std::optional<qint64>(ms) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

// ---- Writers ---------------------------------------------------------------------------------------

PushWriters::PushWriters(WriterPorts ports) : ports_(std::move(ports))
{
    if (!ports_.client)
        ports_.client = &cloudClient();
    if (!ports_.syncEnabled)
        ports_.syncEnabled = store::isCloudSyncEnabled;
    if (!ports_.workspaceId)
        ports_.workspaceId = [] { return QString(); };
    if (!ports_.hasVaultKey)
        ports_.hasVaultKey = db::hasVaultKey;
}

void PushWriters::setSyncStatusCallback(std::function<void(const QString &, std::optional<int>)> callback)
{
    statusCallback_ = std::move(callback);
}

void PushWriters::status(const QString &s, std::optional<int> progress) const
{
    if (statusCallback_)
        statusCallback_(s, progress);
}

PushWriters::Scope PushWriters::currentScope() const
{
    Scope s;
    s.workspaceId = ports_.workspaceId();
    const auto session = ports_.client->session();
    s.userId = session ? session->user.id : QString();
    s.filter = scopeFilterFor(s.workspaceId, s.userId);
    s.w = pullWatermarkKey(s.userId, s.workspaceId);
    return s;
}

void PushWriters::checkScope(const Scope &s) const
{
    if (ports_.workspaceId() != s.workspaceId)
        throw bc::Error(QStringLiteral("vault switched mid-push — nothing written, will retry"));
}

QCoro::Task<PushWriters::Scope> PushWriters::requireLiveSession()
{
    const auto session = ports_.client->session();
    if (!session)
        throw bc::Error(QStringLiteral("not authenticated — no live session, write held"), QStringLiteral("NO_SESSION"));
    if (session->expires_at * 1000 <= bc::clock().nowMs()) {
        try {
            QCoro::Task<CloudSession> refreshing = ports_.client->refreshSession();
            co_await refreshing;
        } catch (const bc::Error &e) {
            if (e.code() == QLatin1String("NETWORK") || e.status() == 0 || e.status() >= 500)
                throw bc::Error(QStringLiteral("fetch failed — auth server unreachable, write held"), QStringLiteral("NETWORK"));
            throw bc::Error(QStringLiteral("not authenticated — no live session, write held"), QStringLiteral("NO_SESSION"));
        }
    }
    co_return currentScope();
}

bool PushWriters::passesPlaceholderCheck(const QString &table, const QJsonObject &row) const
{
    for (auto it = row.begin(); it != row.end(); ++it) {
        if (!it.value().isString() || !db::isVaultPlaceholder(it.value().toString()))
            continue;
        if (!ports_.hasVaultKey())
            throw bc::Error(QStringLiteral("Deferring push of %1.%2 — value is a decrypt placeholder and the vault key is "
                                           "not ready yet. Will retry.")
                                .arg(table, it.key()));
        log::error(kTag, QStringLiteral("SKIPPING push of %1.%2 — the stored value is a decrypt placeholder even though the "
                                        "vault key is available, so the local content is already lost. Not overwriting "
                                        "the cloud copy.")
                             .arg(table, it.key()));
        return false;
    }
    return true;
}

RestQuery PushWriters::scoped(const QString &table, const Scope &s) const
{
    RestQuery q(table);
    q.eq(s.filter.column, s.filter.value);
    return q;
}

QCoro::Task<QJsonArray> PushWriters::selectAll(RestQuery q)
{
    // Plain pages (no count asked), as the writers have always read; any failed page fails the write.
    PagedSelectOptions opts;
    opts.exactCount = false;
    opts.pageRows = kPageSize;
    QCoro::Task<PagedSelect> reading = pagedSelect(*ports_.client, std::move(q), opts);
    PagedSelect read = co_await reading;
    if (read.failure)
        std::rethrow_exception(read.failure);
    if (!read.complete)
        throw bc::Error(read.problem);
    co_return read.rows;
}

QCoro::Task<CloudResponse> PushWriters::upsertRows(QString table, QStringList keys, QJsonArray rows, Scope s, bool insertOnly,
                                                   bool returning)
{
    RestQuery q(table);
    q.onConflict(QStringList{s.filter.column} + keys);
    RestOptions opts;
    opts.prefer << (insertOnly ? QStringLiteral("resolution=ignore-duplicates") : QStringLiteral("resolution=merge-duplicates"));
    if (returning) {
        q.select(QStringLiteral("id,updated_at"));
        opts.prefer << QStringLiteral("return=representation");
    }
    QJsonArray scopedRows;
    for (const QJsonValue &r : rows)
        scopedRows.append(withScopeKey(r.toObject(), s.workspaceId, s.userId));
    QCoro::Task<CloudResponse> writing =
        ports_.client->rest("POST", q, scopedRows.size() == 1 ? QJsonValue(scopedRows[0]) : QJsonValue(scopedRows), opts);
    CloudResponse r = co_await writing;
    co_return r;
}

// ---- Rows ------------------------------------------------------------------------------------------

QCoro::Task<void> PushWriters::pushRow(const CloudTable &t, QJsonObject payload, PushOptions o)
{
    if (t.isPersonalOnly() && !ports_.workspaceId().isEmpty())
        co_return;
    // Tables with column pushes or card checks read the cloud before they write: the switch first.
    if ((!t.columnKeys.isEmpty() || t.rule == ConflictRule::CardRow) && !ports_.syncEnabled())
        co_return;
    QJsonObject row = t.toCloud(payload);
    if (!t.columnKeys.isEmpty() && o.columns && !o.insertOnly) {
        QCoro::Task<void> pushing = columnPush(t, row, o);
        co_await pushing;
        co_return;
    }
    if (t.stampsUpdatedAt)
        row.insert(QStringLiteral("updated_at"), nowStamp());
    if (t.rule == ConflictRule::CardRow && !o.insertOnly) {
        QCoro::Task<Scope> checking = requireLiveSession();
        const Scope s = co_await checking;
        QCoro::Task<bool> gone = cardRemovedElsewhere(t.name, row.value(QStringLiteral("procedure_id")).toString(),
                                                      row.value(QStringLiteral("surgeon_id")).toString(), s);
        if (co_await gone)
            throw removedElsewhere(cardGoneMessage(t.cardNoun));
    }
    QCoro::Task<void> writing = plainUpsert(t, row, o);
    co_await writing;
}

QCoro::Task<void> PushWriters::plainUpsert(const CloudTable &t, QJsonObject row, PushOptions o)
{
    if (!ports_.syncEnabled())
        co_return;
    QCoro::Task<Scope> checking = requireLiveSession();
    const Scope s = co_await checking;
    if (t.isPersonalOnly() && !s.workspaceId.isEmpty())
        co_return;
    if (!passesPlaceholderCheck(t.name, row))
        co_return;
    const QString table = cloudTableFor(t.name, s.workspaceId);
    row.insert(QStringLiteral("deleted"), false);
    status(QStringLiteral("syncing"));
    try {
        QCoro::Task<CloudResponse> writing = upsertRows(table, t.keys, QJsonArray{row}, s, o.insertOnly, false);
        co_await writing;
    } catch (const bc::Error &e) {
        log::error(kTag, QStringLiteral("%1: %2").arg(table, e.message()));
        status(QStringLiteral("error"));
        throw;
    }
    status(QStringLiteral("synced"));
}

QCoro::Task<void> PushWriters::columnPush(const CloudTable &t, QJsonObject row, PushOptions o)
{
    QJsonObject send;
    for (const QString &k : t.columnKeys)
        send.insert(k, row.value(k));
    int added = 0;
    for (const QString &c : *o.columns) {
        if (c == QLatin1String("deleted") || c == QLatin1String("updated_at") || c == QLatin1String("user_id") ||
            t.columnKeys.contains(c) || !row.contains(c))
            continue;
        send.insert(c, row.value(c));
        ++added;
    }
    if (added == 0)
        co_return;
    QCoro::Task<Scope> checking = requireLiveSession();
    const Scope s = co_await checking;
    if (!passesPlaceholderCheck(t.name, send))
        co_return;
    const QString table = cloudTableFor(t.name, s.workspaceId);
    if (send.contains(QStringLiteral("postop")) && o.postopBoxes) {
        QCoro::Task<QString> merging = mergedPostop(table, row, *o.postopBoxes, s);
        send.insert(QStringLiteral("postop"), co_await merging);
    }
    send.insert(QStringLiteral("updated_at"), nowStamp());
    checkScope(s);
    status(QStringLiteral("syncing"));
    try {
        QCoro::Task<CloudResponse> writing = upsertRows(table, t.keys, QJsonArray{send}, s, false, false);
        co_await writing;
    } catch (const bc::Error &e) {
        log::error(kTag, QStringLiteral("%1: %2").arg(table, e.message()));
        status(QStringLiteral("error"));
        throw;
    }
    status(QStringLiteral("synced"));
}

QCoro::Task<QString> PushWriters::mergedPostop(QString table, QJsonObject row, QStringList boxes, Scope s)
{
    // Only the listed boxes come from this device; the others stay as the cloud has them.
    RestQuery q = scoped(table, s);
    q.select(QStringLiteral("postop")).eq(QStringLiteral("id"), row.value(QStringLiteral("id")).toString());
    QCoro::Task<QJsonArray> reading = ports_.client->select(q);
    const QJsonArray current = co_await reading;
    QJsonObject merged = current.isEmpty() ? QJsonObject() : parseObject(current[0].toObject().value(QStringLiteral("postop")));
    const QJsonObject mine = parseObject(row.value(QStringLiteral("postop")));
    for (const QString &box : boxes) {
        if (mine.contains(box))
            merged.insert(box, mine.value(box));
        else
            merged.remove(box);
    }
    co_return QString::fromUtf8(QJsonDocument(merged).toJson(QJsonDocument::Compact));
}

QCoro::Task<void> PushWriters::replaceSet(const CloudTable &t, QString ownerId, QStringList memberIds, PushOptions o)
{
    if (!ports_.syncEnabled())
        co_return;
    if (o.insertOnly && memberIds.isEmpty())
        co_return;
    QCoro::Task<Scope> checking = requireLiveSession();
    const Scope s = co_await checking;
    const QString table = cloudTableFor(t.name, s.workspaceId);
    const QString owner = t.keys.value(0);
    const QString member = t.keys.value(1);
    status(QStringLiteral("syncing"));
    if (!o.insertOnly) {
        try {
            checkScope(s);
            RestQuery del = scoped(table, s);
            del.eq(owner, ownerId);
            QCoro::Task<CloudResponse> deleting = ports_.client->rest("DELETE", del);
            co_await deleting;
        } catch (const bc::Error &e) {
            log::error(kTag, t.entity + QStringLiteral(" delete: ") + e.message());
            status(QStringLiteral("error"));
            throw;
        }
    }
    if (!memberIds.isEmpty()) {
        QJsonArray rows;
        for (const QString &id : memberIds)
            rows.append(withScopeKey({{owner, ownerId}, {member, id}}, s.workspaceId, s.userId));
        RestQuery q(table);
        q.onConflict(QStringList{s.filter.column} + t.keys);
        try {
            checkScope(s);
            QCoro::Task<CloudResponse> writing = ports_.client->rest(
                "POST", q, rows,
                RestOptions{{o.insertOnly ? QStringLiteral("resolution=ignore-duplicates") : QStringLiteral("resolution=merge-duplicates")}, false});
            co_await writing;
        } catch (const bc::Error &e) {
            log::error(kTag, t.entity + QStringLiteral(": ") + e.message());
            status(QStringLiteral("error"));
            throw;
        }
    }
    status(QStringLiteral("synced"));
}

QCoro::Task<void> PushWriters::softDelete(QString personalTable, QString id)
{
    if (!ports_.syncEnabled())
        co_return;
    if (isPersonalOnlyTable(personalTable) && !ports_.workspaceId().isEmpty())
        co_return;
    QCoro::Task<Scope> checking = requireLiveSession();
    const Scope s = co_await checking;
    const QString table = cloudTableFor(personalTable, s.workspaceId);
    RestQuery q = scoped(table, s);
    q.eq(QStringLiteral("id"), id);
    QJsonObject body{{"deleted", true}, {"updated_at", nowStamp()}};
    if (!s.workspaceId.isEmpty())
        body.insert(QStringLiteral("last_editor_id"), s.userId);
    try {
        checkScope(s);
        QCoro::Task<CloudResponse> writing = ports_.client->rest("PATCH", q, body);
        co_await writing;
    } catch (const bc::Error &e) {
        log::error(kTag, QStringLiteral("softDelete %1: %2").arg(table, e.message()));
        throw;
    }
}

// ---- Card checks -----------------------------------------------------------------------------------

RestQuery PushWriters::liveRowsQuery(const QString &table, const QString &procedureId, const QString &surgeonId,
                                     const Scope &s) const
{
    RestQuery q = scoped(table, s);
    q.select(QStringLiteral("id"))
        .eq(QStringLiteral("procedure_id"), procedureId)
        .eq(QStringLiteral("surgeon_id"), surgeonId)
        .eq(QStringLiteral("deleted"), QStringLiteral("false"));
    return q;
}

QCoro::Task<bool> PushWriters::ownerRemovedElsewhere(QString procedureId, QString surgeonId, Scope s)
{
    // The surgeon and the procedure are read together; the surgeon's verdict counts first.
    auto allDeleted = [this, s](const QString &owner, const QString &id) {
        RestQuery q = scoped(cloudTableFor(owner, s.workspaceId), s);
        q.select(QStringLiteral("id,deleted")).eq(QStringLiteral("id"), id);
        return ports_.client->select(q);
    };
    QCoro::Task<QJsonArray> readingSurgeon = allDeleted(QStringLiteral("sync_surgeons"), surgeonId);
    QCoro::Task<QJsonArray> readingProcedure = allDeleted(QStringLiteral("sync_procedures"), procedureId);
    std::exception_ptr failed;
    QJsonArray surgeonRows, procedureRows;
    try {
        surgeonRows = co_await readingSurgeon;
    } catch (...) {
        failed = std::current_exception();
    }
    try {
        procedureRows = co_await readingProcedure;
    } catch (...) {
        if (!failed)
            failed = std::current_exception();
    }
    if (failed)
        std::rethrow_exception(failed);
    auto gone = [](const QJsonArray &rows) {
        return !rows.isEmpty() && std::all_of(rows.begin(), rows.end(), [](const QJsonValue &r) {
            return r.toObject().value(QStringLiteral("deleted")).toBool();
        });
    };
    co_return gone(surgeonRows) || gone(procedureRows);
}

QCoro::Task<bool> PushWriters::cardRemovedElsewhere(QString personalTable, QString procedureId, QString surgeonId, Scope s)
{
    // The owners are read alongside the card's rows: they count only when no live row is left.
    RestQuery live = liveRowsQuery(cloudTableFor(personalTable, s.workspaceId), procedureId, surgeonId, s);
    live.limit(1);
    QCoro::Task<QJsonArray> readingLive = ports_.client->select(live);
    QCoro::Task<bool> readingOwners = ownerRemovedElsewhere(procedureId, surgeonId, s);
    std::exception_ptr liveFailed, ownersFailed;
    QJsonArray liveRows;
    bool ownersGone = false;
    try {
        liveRows = co_await readingLive;
    } catch (...) {
        liveFailed = std::current_exception();
    }
    try {
        ownersGone = co_await readingOwners;
    } catch (...) {
        ownersFailed = std::current_exception();
    }
    if (liveFailed)
        std::rethrow_exception(liveFailed);
    if (!liveRows.isEmpty())
        co_return false;
    if (ownersFailed)
        std::rethrow_exception(ownersFailed);
    co_return ownersGone;
}

QCoro::Task<std::optional<bc::Error>> PushWriters::changedSinceVerdict(QString personalTable, QString procedureId,
                                                                       QString surgeonId, Scope s, bool emptying)
{
    const QString card = cardOf(procedureId, surgeonId);
    const std::optional<qint64> mark = CardMarks::pulledMark(s.w, personalTable, card);
    if (!mark)
        co_return std::nullopt;
    const QString table = cloudTableFor(personalTable, s.workspaceId);
    RestQuery q = scoped(table, s);
    q.select(QStringLiteral("id,deleted,updated_at"))
        .eq(QStringLiteral("procedure_id"), procedureId)
        .eq(QStringLiteral("surgeon_id"), surgeonId)
        .gt(QStringLiteral("updated_at"), cloudTimestamp(*mark + kPulledMarkSlackMs))
        .order(QStringLiteral("id"));
    QJsonArray rows;
    try {
        QCoro::Task<QJsonArray> reading = selectAll(q);
        rows = co_await reading;
    } catch (const std::exception &) {
        co_return bc::Error(QStringLiteral("%1: could not list the changed rows of %2 — will retry").arg(table, card));
    }
    const QSet<QString> retired = CardMarks::retired(s.w, personalTable, card);
    const QHash<QString, qint64> wrote = CardMarks::wrote(s.w, personalTable, card);
    bool removed = false;
    bool changed = false;
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        const QString id = r.value(QStringLiteral("id")).toString();
        if (r.value(QStringLiteral("deleted")).toBool())
            removed |= !retired.contains(id);
        else
            changed |= msOf(r.value(QStringLiteral("updated_at"))) != wrote.value(id, -1);
    }
    if (removed && !emptying)
        co_return removedElsewhere(itemRemovedMessage(personalTable));
    if (changed)
        co_return removedElsewhere(itemChangedMessage(personalTable));
    co_return std::nullopt;
}

// ---- Whole lists -----------------------------------------------------------------------------------

namespace {

// The id of a whole list's item: steps always get fresh ids (positional ones when only filling in a
// missing card); other items keep their own id when it belongs to the card and is not taken yet.
QString listItemId(const CloudTable &t, const QJsonObject &item, int position, const QString &card, bool insertOnly,
                   const QSet<QString> &taken, bool *anyNew)
{
    const QString prefix = card + QStringLiteral("__");
    if (t.list.numbered) {
        *anyNew = true;
        return insertOnly ? prefix + QString::number(position + 1) : newStepCloudId(card);
    }
    QString own = payloadText(item.value(QStringLiteral("cloud_id")));
    if (own.isEmpty())
        own = payloadText(item.value(QStringLiteral("id")));
    if (own.startsWith(prefix) && !taken.contains(own))
        return own;
    const QString local = payloadText(item.value(QStringLiteral("id")));
    const QString candidate = prefix + (local.isEmpty() || local.contains(QLatin1String("__")) ? QString::number(position) : local);
    *anyNew = true;
    return insertOnly && !taken.contains(candidate) ? candidate : newStepCloudId(card);
}

struct ItemOps {
    QList<QJsonObject> adds, patches;
    QStringList deletes;
};

ItemOps splitItemOps(const QString &entity, const QList<QJsonObject> &ops)
{
    ItemOps out;
    for (const QJsonObject &op : ops) {
        const QString kind = op.value(QStringLiteral("op")).toString();
        if (kind == QLatin1String("add"))
            out.adds << op;
        else if (kind == QLatin1String("patch"))
            out.patches << op;
        else if (kind == QLatin1String("delete")) {
            if (!out.deletes.contains(op.value(QStringLiteral("id")).toString()))
                out.deletes << op.value(QStringLiteral("id")).toString();
        } else
            throw bc::Error(QStringLiteral("%1: unknown item op \"%2\"").arg(entity, kind));
    }
    return out;
}

} // namespace

QCoro::Task<void> PushWriters::retire(QString personalTable, QString procedureId, QString surgeonId, QSet<QString> keep,
                                      Scope s)
{
    const QString card = cardOf(procedureId, surgeonId);
    const QString table = cloudTableFor(personalTable, s.workspaceId);
    RestQuery q = liveRowsQuery(table, procedureId, surgeonId, s);
    q.like(QStringLiteral("id"), likeEscape(card + QStringLiteral("__")) + u'*').order(QStringLiteral("id"));
    QJsonArray rows;
    try {
        QCoro::Task<QJsonArray> reading = selectAll(q);
        rows = co_await reading;
    } catch (const std::exception &) {
        throw bc::Error(QStringLiteral("%1: could not list the existing rows for %2 — retiring nothing, will retry").arg(table, card));
    }
    QCoro::Task<void> retiring = retireRows(personalTable, procedureId, surgeonId, rows, keep, s);
    co_await retiring;
}

QCoro::Task<void> PushWriters::retireRows(QString personalTable, QString procedureId, QString surgeonId, QJsonArray live,
                                          QSet<QString> keep, Scope s)
{
    const QString card = cardOf(procedureId, surgeonId);
    const QString prefix = card + QStringLiteral("__");
    const QString table = cloudTableFor(personalTable, s.workspaceId);
    QStringList ids;
    for (const QJsonValue &v : live) {
        const QString id = v.toObject().value(QStringLiteral("id")).toString();
        if (id.startsWith(prefix) && !keep.contains(id))
            ids << id;
    }
    if (ids.isEmpty())
        co_return;
    CardMarks::recordRetired(s.w, personalTable, card, ids);
    for (int i = 0; i < ids.size(); i += kRetireBatch) {
        checkScope(s);
        QCoro::Task<CloudResponse> writing = ports_.client->rest("PATCH", softDeleteQuery(table, procedureId, surgeonId, ids.mid(i, kRetireBatch), s),
                                                                 softDeleteBody(s));
        co_await writing;
    }
}

RestQuery PushWriters::softDeleteQuery(const QString &table, const QString &procedureId, const QString &surgeonId,
                                       const QStringList &ids, const Scope &s) const
{
    RestQuery q = scoped(table, s);
    q.eq(QStringLiteral("procedure_id"), procedureId)
        .eq(QStringLiteral("surgeon_id"), surgeonId)
        .in(QStringLiteral("id"), ids)
        .eq(QStringLiteral("deleted"), QStringLiteral("false"));
    return q;
}

QJsonObject PushWriters::softDeleteBody(const Scope &s) const
{
    QJsonObject body{{"deleted", true}, {"updated_at", nowStamp()}};
    if (!s.workspaceId.isEmpty())
        body.insert(QStringLiteral("last_editor_id"), s.userId);
    return body;
}

void PushWriters::recordReturned(const Scope &s, const QString &personalTable, const QString &card, const QJsonArray &rows)
{
    QList<QPair<QString, qint64>> ids;
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        const qint64 ms = msOf(r.value(QStringLiteral("updated_at")));
        if (ms >= 0)
            ids << qMakePair(r.value(QStringLiteral("id")).toString(), ms);
    }
    CardMarks::recordWrote(s.w, personalTable, card, ids);
}

void PushWriters::recordSent(const Scope &s, const QString &personalTable, const QString &card, const QJsonArray &rows,
                             const QString &stamp)
{
    QList<QPair<QString, qint64>> sent;
    for (const QJsonValue &r : rows)
        sent << qMakePair(r.toObject().value(QStringLiteral("id")).toString(), msOf(stamp));
    CardMarks::recordWrote(s.w, personalTable, card, sent);
}

PushWriters::ListRows PushWriters::listRows(const CloudTable &t, const QString &procedureId, const QString &surgeonId,
                                            const QJsonArray &items, bool insertOnly, const QString &stamp) const
{
    const QString card = cardOf(procedureId, surgeonId);
    ListRows out;
    QSet<QString> taken;
    for (int i = 0; i < items.size(); ++i) {
        const QJsonObject item = items[i].toObject();
        const QString id = listItemId(t, item, i, card, insertOnly, taken, &out.anyNew);
        QJsonObject row = listItemRow(t, item, i);
        row.insert(QStringLiteral("procedure_id"), procedureId);
        row.insert(QStringLiteral("surgeon_id"), surgeonId);
        row.insert(QStringLiteral("deleted"), false);
        row.insert(QStringLiteral("updated_at"), stamp);
        taken.insert(id);
        row.insert(QStringLiteral("id"), id);
        if (!passesPlaceholderCheck(t.name, row)) {
            ++out.dropped;
            continue;
        }
        out.rows.append(row);
    }
    return out;
}

QCoro::Task<void> PushWriters::pushWholeList(const CloudTable &t, QString procedureId, QString surgeonId, QJsonArray items,
                                             PushOptions o)
{
    if (!ports_.syncEnabled())
        co_return;
    const QString card = cardOf(procedureId, surgeonId);
    if (items.isEmpty()) {
        if (!o.allowEmpty || o.insertOnly)
            co_return;
        QCoro::Task<void> emptying = emptyList(t, procedureId, surgeonId);
        co_await emptying;
        co_return;
    }
    const QString stamp = nowStamp();
    const ListRows built = listRows(t, procedureId, surgeonId, items, o.insertOnly, stamp);
    if (built.rows.isEmpty() || (o.insertOnly && built.dropped > 0))
        co_return;
    // Rows that could not be read would be retired with the rest: refuse, unless every row kept its id
    // (then the unreadable ones stay in the cloud as they are).
    if (built.dropped > 0 && built.anyNew)
        throw removedElsewhere(itemUnreadableMessage(t.name));
    const bool retireOthers = !o.insertOnly && built.dropped == 0;

    QCoro::Task<Scope> checking = requireLiveSession();
    const Scope s = co_await checking;
    checkScope(s);
    QJsonArray live;
    if (o.insertOnly) {
        QCoro::Task<bool> looking = cardHasRows(t.name, card, s);
        if (co_await looking)
            co_return;
    } else {
        QCoro::Task<QJsonArray> checkingList = checkListWrite(t, procedureId, surgeonId, s);
        live = co_await checkingList;
        checkScope(s);
    }
    QCoro::Task<void> writing = writeList(t, card, built.rows, stamp, s, o.insertOnly);
    co_await writing;
    if (retireOthers) {
        QSet<QString> written;
        for (const QJsonValue &r : built.rows)
            written.insert(r.toObject().value(QStringLiteral("id")).toString());
        QCoro::Task<void> retiring = retireRows(t.name, procedureId, surgeonId, live, written, s);
        co_await retiring;
    }
    status(QStringLiteral("synced"));
}

QCoro::Task<void> PushWriters::emptyList(const CloudTable &t, QString procedureId, QString surgeonId)
{
    QCoro::Task<Scope> checking = requireLiveSession();
    const Scope s = co_await checking;
    QCoro::Task<std::optional<bc::Error>> judging = changedSinceVerdict(t.name, procedureId, surgeonId, s, true);
    if (const std::optional<bc::Error> refused = co_await judging)
        throw *refused;
    checkScope(s);
    QCoro::Task<void> retiring = retire(t.name, procedureId, surgeonId, {}, s);
    co_await retiring;
}

QCoro::Task<bool> PushWriters::cardHasRows(QString personalTable, QString card, Scope s)
{
    RestQuery q = scoped(cloudTableFor(personalTable, s.workspaceId), s);
    q.select(QStringLiteral("id")).like(QStringLiteral("id"), likeEscape(card + QStringLiteral("__")) + u'*').limit(1);
    QCoro::Task<QJsonArray> reading = ports_.client->select(q);
    co_return !(co_await reading).isEmpty();
}

QCoro::Task<QJsonArray> PushWriters::checkListWrite(const CloudTable &t, QString procedureId, QString surgeonId, Scope s)
{
    // Every check reads at once: the card's live rows (which also give the rows this push retires),
    // its surgeon and procedure (they count only when no live row is left) and the rows changed
    // since the pull. The verdicts then apply in their order.
    const QString table = cloudTableFor(t.name, s.workspaceId);
    QCoro::Task<QJsonArray> readingLive = selectAll(liveRowsQuery(table, procedureId, surgeonId, s).order(QStringLiteral("id")));
    QCoro::Task<bool> readingOwners = ownerRemovedElsewhere(procedureId, surgeonId, s);
    QCoro::Task<std::optional<bc::Error>> judging = changedSinceVerdict(t.name, procedureId, surgeonId, s, false);
    std::exception_ptr liveFailed, ownersFailed;
    QJsonArray live;
    bool ownersGone = false;
    try {
        live = co_await readingLive;
    } catch (...) {
        liveFailed = std::current_exception();
    }
    try {
        ownersGone = co_await readingOwners;
    } catch (...) {
        ownersFailed = std::current_exception();
    }
    const std::optional<bc::Error> changed = co_await judging;
    if (liveFailed)
        std::rethrow_exception(liveFailed);
    if (live.isEmpty()) {
        if (ownersFailed)
            std::rethrow_exception(ownersFailed);
        if (ownersGone)
            throw removedElsewhere(cardGoneMessage(t.cardNoun));
    }
    if (changed)
        throw *changed;
    co_return live;
}

QCoro::Task<void> PushWriters::writeList(const CloudTable &t, QString card, QJsonArray rows, QString stamp, Scope s,
                                         bool insertOnly)
{
    recordSent(s, t.name, card, rows, stamp);
    status(QStringLiteral("syncing"));
    try {
        QCoro::Task<CloudResponse> writing = upsertRows(cloudTableFor(t.name, s.workspaceId), t.keys, rows, s, insertOnly, true);
        const CloudResponse r = co_await writing;
        // The server stamps updated_at: keep what it returned, not what was sent.
        recordReturned(s, t.name, card, r.json().toArray());
    } catch (const bc::Error &e) {
        log::error(kTag, QStringLiteral("%1: %2").arg(t.cardNoun, e.message()));
        status(QStringLiteral("error"));
        throw;
    }
}

// ---- List items ------------------------------------------------------------------------------------

QCoro::Task<void> PushWriters::pushListItems(QString entity, QString procedureId, QString surgeonId, QJsonArray ops)
{
    const CloudTable *t = listTableOf(entity);
    if (!t)
        throw bc::Error(QStringLiteral("%1: no per-item saves for this list").arg(entity));
    if (!ports_.syncEnabled())
        co_return;
    const QString card = cardOf(procedureId, surgeonId);
    const QString prefix = card + QStringLiteral("__");
    QList<QJsonObject> kept;
    int skipped = 0;
    for (const QJsonValue &v : ops) {
        const QJsonObject op = v.toObject();
        const QJsonValue id = op.value(QStringLiteral("id"));
        if (id.isString() && id.toString().startsWith(prefix))
            kept << op;
        else
            ++skipped;
    }
    if (skipped > 0)
        log::warn(kTag, QStringLiteral("%1 skipped %2 item op(s) not of %3").arg(entity).arg(skipped).arg(card));
    if (kept.isEmpty())
        co_return;
    const ItemOps split = splitItemOps(entity, kept);

    QCoro::Task<Scope> checking = requireLiveSession();
    const Scope s = co_await checking;
    std::optional<bc::Error> refused;
    if (!split.adds.isEmpty()) {
        QCoro::Task<std::optional<bc::Error>> adding = addItems(*t, procedureId, surgeonId, split.adds, s);
        refused = co_await adding;
    }
    for (int i = 0; i < split.patches.size(); i += kPatchParallel) {
        QCoro::Task<std::optional<bc::Error>> patching = patchItems(*t, procedureId, surgeonId, split.patches.mid(i, kPatchParallel), s);
        const std::optional<bc::Error> groupRefused = co_await patching;
        if (groupRefused && !refused)
            refused = groupRefused;
    }
    if (!split.deletes.isEmpty()) {
        // Deletes, one statement for all.
        checkScope(s);
        CardMarks::recordRetired(s.w, t->name, card, split.deletes);
        const QString table = cloudTableFor(t->name, s.workspaceId);
        QCoro::Task<CloudResponse> writing =
            ports_.client->rest("PATCH", softDeleteQuery(table, procedureId, surgeonId, split.deletes, s), softDeleteBody(s));
        co_await writing;
    }
    if (refused)
        throw *refused;
}

QCoro::Task<std::optional<bc::Error>> PushWriters::addItems(const CloudTable &t, QString procedureId, QString surgeonId,
                                                            QList<QJsonObject> adds, Scope s)
{
    // Adds, in one upsert.
    const QString card = cardOf(procedureId, surgeonId);
    const QJsonObject defaults = listItemDefaults(t);
    const QString stamp = nowStamp();
    QJsonArray rows;
    for (const QJsonObject &op : adds) {
        QJsonObject row = defaults;
        const QJsonObject given = listItemFields(t, op.value(QStringLiteral("row")).toObject());
        for (auto it = given.begin(); it != given.end(); ++it)
            row.insert(it.key(), it.value());
        row.insert(QStringLiteral("id"), op.value(QStringLiteral("id")).toString());
        row.insert(QStringLiteral("procedure_id"), procedureId);
        row.insert(QStringLiteral("surgeon_id"), surgeonId);
        row.insert(QStringLiteral("deleted"), false);
        row.insert(QStringLiteral("updated_at"), stamp);
        if (passesPlaceholderCheck(t.name, row))
            rows.append(row);
    }
    if (rows.isEmpty())
        co_return std::nullopt;
    QCoro::Task<bool> gone = cardRemovedElsewhere(t.name, procedureId, surgeonId, s);
    if (co_await gone)
        co_return removedElsewhere(cardGoneMessage(t.cardNoun));
    recordSent(s, t.name, card, rows, stamp);
    checkScope(s);
    QCoro::Task<CloudResponse> writing = upsertRows(cloudTableFor(t.name, s.workspaceId), t.keys, rows, s, false, true);
    const CloudResponse r = co_await writing;
    recordReturned(s, t.name, card, r.json().toArray());
    co_return std::nullopt;
}

QCoro::Task<std::optional<bc::Error>> PushWriters::patchItems(const CloudTable &t, QString procedureId, QString surgeonId,
                                                              QList<QJsonObject> patches, Scope s)
{
    // One group of patches, sent side by side.
    checkScope(s);
    const QString card = cardOf(procedureId, surgeonId);
    const QString table = cloudTableFor(t.name, s.workspaceId);
    std::vector<std::pair<QString, QCoro::Task<CloudResponse>>> running;
    for (const QJsonObject &patch : patches) {
        const QString id = patch.value(QStringLiteral("id")).toString();
        QJsonObject body = listItemFields(t, patch.value(QStringLiteral("fields")).toObject());
        if (body.isEmpty() || !passesPlaceholderCheck(t.name, body))
            continue;
        if (!s.workspaceId.isEmpty())
            body.insert(QStringLiteral("last_editor_id"), s.userId);
        body.insert(QStringLiteral("updated_at"), nowStamp());
        RestQuery q = scoped(table, s);
        q.eq(QStringLiteral("id"), id)
            .eq(QStringLiteral("procedure_id"), procedureId)
            .eq(QStringLiteral("surgeon_id"), surgeonId)
            .eq(QStringLiteral("deleted"), QStringLiteral("false"))
            .select(QStringLiteral("id,updated_at"));
        running.emplace_back(id, ports_.client->rest("PATCH", q, body, RestOptions{{QStringLiteral("return=representation")}, false}));
    }
    std::optional<bc::Error> groupError;
    for (auto &[id, task] : running) {
        try {
            const CloudResponse r = co_await task;
            const QJsonArray rows = r.json().toArray();
            if (rows.isEmpty()) {
                if (!groupError)
                    groupError = removedElsewhere(itemRemovedMessage(t.name));
                continue;
            }
            recordReturned(s, t.name, card, rows);
        } catch (const bc::Error &e) {
            if (!groupError)
                groupError = e;
        }
    }
    if (groupError && groupError->code() != kRemovedElsewhere)
        throw *groupError;
    co_return groupError;
}

// ---- The writers by table --------------------------------------------------------------------------

QCoro::Task<void> PushWriters::pushSubspecialty(QJsonObject row, PushOptions o)
{
    return pushRow(tableNamed(QStringLiteral("sync_subspecialties")), {{"row", row}}, o);
}

QCoro::Task<void> PushWriters::pushProcedure(QJsonObject row, PushOptions o)
{
    return pushRow(tableNamed(QStringLiteral("sync_procedures")), {{"row", row}}, o);
}

QCoro::Task<void> PushWriters::pushSharedContent(QString procedureId, QJsonObject fields, PushOptions o)
{
    return pushRow(tableNamed(QStringLiteral("sync_procedure_shared")), {{"procedureId", procedureId}, {"fields", fields}}, o);
}

QCoro::Task<void> PushWriters::pushSurgeon(QJsonObject row, PushOptions o)
{
    return pushRow(tableNamed(QStringLiteral("sync_surgeons")), {{"row", row}}, o);
}

QCoro::Task<void> PushWriters::pushSurgeonSubspecialties(QString surgeonId, QStringList subspecialtyIds, PushOptions o)
{
    return replaceSet(tableNamed(QStringLiteral("sync_surgeon_subspecialties")), surgeonId, subspecialtyIds, o);
}

QCoro::Task<void> PushWriters::pushOverride(QString procedureId, QString surgeonId, QJsonObject fields, PushOptions o)
{
    return pushRow(tableNamed(QStringLiteral("sync_procedure_overrides")),
                   {{"procedureId", procedureId}, {"surgeonId", surgeonId}, {"fields", fields}}, o);
}

QCoro::Task<void> PushWriters::pushSteps(QString procedureId, QString surgeonId, QJsonArray steps, PushOptions o)
{
    return pushWholeList(tableNamed(QStringLiteral("sync_procedure_steps")), procedureId, surgeonId, steps, o);
}

QCoro::Task<void> PushWriters::pushImplants(QString procedureId, QString surgeonId, QJsonArray items, PushOptions o)
{
    return pushWholeList(tableNamed(QStringLiteral("sync_implants")), procedureId, surgeonId, items, o);
}

QCoro::Task<void> PushWriters::pushInstruments(QString procedureId, QString surgeonId, QJsonArray items, PushOptions o)
{
    return pushWholeList(tableNamed(QStringLiteral("sync_instruments")), procedureId, surgeonId, items, o);
}

QCoro::Task<void> PushWriters::pushCustomSection(QJsonObject row, PushOptions o)
{
    return pushRow(tableNamed(QStringLiteral("sync_custom_sections")), {{"row", row}}, o);
}

QCoro::Task<void> PushWriters::pushNoteSection(QJsonObject row, PushOptions o)
{
    return pushRow(tableNamed(QStringLiteral("sync_note_sections")), {{"row", row}}, o);
}

QCoro::Task<void> PushWriters::pushNotePage(QJsonObject row, PushOptions o)
{
    return pushRow(tableNamed(QStringLiteral("sync_note_pages")), {{"row", row}}, o);
}

QCoro::Task<void> PushWriters::pushMedia(QJsonObject row, PushOptions o)
{
    return pushRow(tableNamed(QStringLiteral("sync_media")), {{"row", row}}, o);
}

QCoro::Task<void> PushWriters::pushImageAnnotation(QString mediaId, QJsonValue layer, PushOptions o)
{
    return pushRow(tableNamed(QStringLiteral("sync_image_annotations")), {{"mediaId", mediaId}, {"layerData", layer}}, o);
}

QCoro::Task<void> PushWriters::pushDocumentAnnotation(QJsonObject row, PushOptions o)
{
    return pushRow(tableNamed(QStringLiteral("sync_document_annotations")), {{"row", row}}, o);
}

QCoro::Task<void> PushWriters::pushOrSession(QJsonObject row, PushOptions o)
{
    return pushRow(tableNamed(QStringLiteral("sync_or_sessions")), {{"row", row}}, o);
}

QCoro::Task<void> PushWriters::pushPreference(QString key, QJsonValue value, PushOptions o)
{
    return pushRow(tableNamed(QStringLiteral("sync_app_preferences")), {{"key", key}, {"value", value}}, o);
}

// ---- Dispatch --------------------------------------------------------------------------------------

bool PushWriters::hasWriter(const QString &entity, const QString &op) const
{
    const CloudTable *t = cloudTableOfEntity(entity);
    if (!t)
        return false;
    if (op == QLatin1String("push") || op == QLatin1String("insertMissing"))
        return true;
    if (op == QLatin1String("delete"))
        return t->deletable;
    if (op == QLatin1String("items"))
        return t->isList();
    return false;
}

QCoro::Task<void> PushWriters::dispatch(QString entity, QString op, QJsonObject p)
{
    if (!hasWriter(entity, op))
        throw bc::Error(QStringLiteral("no writer for %1:%2").arg(entity, op));
    const CloudTable &t = *cloudTableOfEntity(entity);
    const PushOptions o = optionsFrom(op, p);
    const QString procId = payloadText(p.value(QStringLiteral("procedureId")));
    const QString surgeonId = payloadText(p.value(QStringLiteral("surgeonId")));
    std::optional<QCoro::Task<void>> task;
    if (op == QLatin1String("delete"))
        task.emplace(softDelete(t.name, payloadText(p.value(t.deleteId))));
    else if (op == QLatin1String("items"))
        task.emplace(pushListItems(entity, procId, surgeonId, p.value(QStringLiteral("ops")).toArray()));
    else if (t.rule == ConflictRule::WholeList)
        task.emplace(pushWholeList(t, procId, surgeonId, p.value(t.list.payloadField).toArray(), o));
    else if (t.rule == ConflictRule::ReplaceSet)
        task.emplace(replaceSet(t, surgeonId, stringList(p.value(QStringLiteral("subspecialtyIds"))), o));
    else
        task.emplace(pushRow(t, p, o));
    co_await *task;
}

} // namespace bc::sync
