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

const QString kSteps = QStringLiteral("sync_procedure_steps");
const QString kImplants = QStringLiteral("sync_implants");
const QString kInstruments = QStringLiteral("sync_instruments");
const QString kOverrides = QStringLiteral("sync_procedure_overrides");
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

QString text(const QJsonValue &v, const QString &fallback = {})
{
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    return fallback;
}

QJsonValue textOrNull(const QJsonValue &v)
{
    if (v.isNull() || v.isUndefined())
        return QJsonValue::Null;
    return text(v);
}

// JSON kept as text in the cloud: texts pass through, values are written compactly.
QString jsonText(const QJsonValue &v, const QString &fallback)
{
    if (v.isString())
        return v.toString();
    if (v.isArray())
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    if (v.isObject())
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    return fallback;
}

QJsonObject parseObject(const QJsonValue &v)
{
    if (v.isObject())
        return v.toObject();
    const QJsonDocument doc = QJsonDocument::fromJson(v.toString().toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}

// Flags: 1 when truthy and not "0".
int flag(const QJsonValue &v)
{
    if (v.isBool())
        return v.toBool() ? 1 : 0;
    if (v.isDouble())
        return v.toDouble() != 0 ? 1 : 0;
    if (v.isString())
        return !v.toString().isEmpty() && v.toString() != QLatin1String("0") ? 1 : 0;
    return 0;
}

double number(const QJsonValue &v, double fallback = 0)
{
    if (v.isDouble())
        return v.toDouble();
    bool ok = false;
    const double d = v.toString().toDouble(&ok);
    return ok ? d : fallback;
}

bc::Error removedElsewhere(const QString &message) { return bc::Error(message, kRemovedElsewhere); }

const QStringList &overrideColumns()
{
    static const QStringList c{"setup", "draping", "postop", "pearls", "glove_size", "gown_size", "music",
                               "suture_preference", "general_notes", "operative_note", "selected_position", "tourniquet",
                               "tourniquet_sterile", "xray_preop_notes", "xray_intraop_notes", "xray_postop_notes",
                               "custom_cpt", "bump_type", "positioning_extras", "fluoroscopy", "txa_used", "txa_predose",
                               "txa_enddose", "table_type", "imaging_notes"};
    return c;
}

const QStringList &sharedColumns()
{
    static const QStringList c{"overview", "indications", "contraindications", "anatomy", "general_notes",
                               "evidence", "evidence_notes", "video_links"};
    return c;
}

QJsonObject overrideRow(const QString &procId, const QString &surgeonId, const QJsonObject &f)
{
    QJsonObject row{{"id", procId + QStringLiteral("__") + surgeonId}, {"procedure_id", procId}, {"surgeon_id", surgeonId}};
    for (const QString &c : overrideColumns()) {
        if (!f.contains(c))
            continue;
        const QJsonValue v = f.value(c);
        if (c == QLatin1String("postop"))
            row.insert(c, jsonText(v, QStringLiteral("{}")));
        else if (c == QLatin1String("pearls") || c == QLatin1String("custom_cpt"))
            row.insert(c, jsonText(v, QStringLiteral("[]")));
        else if (c == QLatin1String("tourniquet") || c.startsWith(QLatin1String("txa_")))
            row.insert(c, flag(v));
        else
            row.insert(c, v.isNull() || v.isUndefined() ? QJsonValue(QJsonValue::Null) : QJsonValue(text(v)));
    }
    return row;
}

QJsonObject sharedRow(const QString &procId, const QJsonObject &f)
{
    QJsonObject row{{"id", procId}};
    for (const QString &c : sharedColumns()) {
        if (c == QLatin1String("evidence") || c == QLatin1String("video_links"))
            row.insert(c, jsonText(f.value(c), QStringLiteral("[]")));
        else
            row.insert(c, text(f.value(c)));
    }
    return row;
}

QStringList stringList(const QJsonValue &v)
{
    QStringList out;
    for (const QJsonValue &e : v.toArray())
        out << text(e);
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

QString entityTable(const QString &entity)
{
    if (entity == QLatin1String("procedure_steps"))
        return kSteps;
    if (entity == QLatin1String("implants"))
        return kImplants;
    if (entity == QLatin1String("instruments"))
        return kInstruments;
    return {};
}

} // namespace

// ---- Messages and marks ---------------------------------------------------------------------------

QString itemNoun(const QString &t)
{
    if (t == kSteps)
        return QStringLiteral("A step");
    if (t == kImplants)
        return QStringLiteral("An implant");
    if (t == kInstruments)
        return QStringLiteral("A case-cart item");
    return QStringLiteral("An item");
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

QCoro::Task<CloudResponse> PushWriters::upsertRows(QString table, QJsonArray rows, Scope s, bool insertOnly, bool returning)
{
    RestQuery q(table);
    q.onConflict({s.filter.column, QStringLiteral("id")});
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

QCoro::Task<void> PushWriters::plainUpsert(QString personalTable, QJsonObject row, PushOptions o)
{
    if (!ports_.syncEnabled())
        co_return;
    QCoro::Task<Scope> checking = requireLiveSession();
    const Scope s = co_await checking;
    if (isPersonalOnlyTable(personalTable) && !s.workspaceId.isEmpty())
        co_return;
    if (!passesPlaceholderCheck(personalTable, row))
        co_return;
    const QString table = cloudTableFor(personalTable, s.workspaceId);
    row.insert(QStringLiteral("deleted"), false);
    status(QStringLiteral("syncing"));
    try {
        QCoro::Task<CloudResponse> writing = upsertRows(table, QJsonArray{row}, s, o.insertOnly, false);
        co_await writing;
    } catch (const bc::Error &e) {
        log::error(kTag, QStringLiteral("%1: %2").arg(table, e.message()));
        status(QStringLiteral("error"));
        throw;
    }
    status(QStringLiteral("synced"));
}

QCoro::Task<void> PushWriters::columnPush(QString personalTable, QJsonObject row, QStringList keys, PushOptions o)
{
    QJsonObject send;
    for (const QString &k : keys)
        send.insert(k, row.value(k));
    int added = 0;
    for (const QString &c : *o.columns) {
        if (c == QLatin1String("deleted") || c == QLatin1String("updated_at") || c == QLatin1String("user_id") ||
            keys.contains(c) || !row.contains(c))
            continue;
        send.insert(c, row.value(c));
        ++added;
    }
    if (added == 0)
        co_return;
    QCoro::Task<Scope> checking = requireLiveSession();
    const Scope s = co_await checking;
    if (!passesPlaceholderCheck(personalTable, send))
        co_return;
    const QString table = cloudTableFor(personalTable, s.workspaceId);
    if (send.contains(QStringLiteral("postop")) && o.postopBoxes) {
        // Only the listed boxes come from this device; the others stay as the cloud has them.
        RestQuery q = scoped(table, s);
        q.select(QStringLiteral("postop")).eq(QStringLiteral("id"), row.value(QStringLiteral("id")).toString());
        QCoro::Task<QJsonArray> reading = ports_.client->select(q);
        const QJsonArray current = co_await reading;
        QJsonObject merged = current.isEmpty() ? QJsonObject() : parseObject(current[0].toObject().value(QStringLiteral("postop")));
        const QJsonObject mine = parseObject(row.value(QStringLiteral("postop")));
        for (const QString &box : *o.postopBoxes) {
            if (mine.contains(box))
                merged.insert(box, mine.value(box));
            else
                merged.remove(box);
        }
        send.insert(QStringLiteral("postop"), jsonText(merged, QStringLiteral("{}")));
    }
    send.insert(QStringLiteral("updated_at"), nowStamp());
    checkScope(s);
    status(QStringLiteral("syncing"));
    try {
        QCoro::Task<CloudResponse> writing = upsertRows(table, QJsonArray{send}, s, false, false);
        co_await writing;
    } catch (const bc::Error &e) {
        log::error(kTag, QStringLiteral("%1: %2").arg(table, e.message()));
        status(QStringLiteral("error"));
        throw;
    }
    status(QStringLiteral("synced"));
}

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
    const QString card = procedureId + QStringLiteral("__") + surgeonId;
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

QCoro::Task<void> PushWriters::retire(QString personalTable, QString procedureId, QString surgeonId, QSet<QString> keep,
                                      Scope s)
{
    const QString card = procedureId + QStringLiteral("__") + surgeonId;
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
    const QString card = procedureId + QStringLiteral("__") + surgeonId;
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
        RestQuery patch = scoped(table, s);
        patch.eq(QStringLiteral("procedure_id"), procedureId)
            .eq(QStringLiteral("surgeon_id"), surgeonId)
            .in(QStringLiteral("id"), ids.mid(i, kRetireBatch))
            .eq(QStringLiteral("deleted"), QStringLiteral("false"));
        QJsonObject body{{"deleted", true}, {"updated_at", nowStamp()}};
        if (!s.workspaceId.isEmpty())
            body.insert(QStringLiteral("last_editor_id"), s.userId);
        QCoro::Task<CloudResponse> writing = ports_.client->rest("PATCH", patch, body);
        co_await writing;
    }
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

QCoro::Task<void> PushWriters::pushWholeList(QString personalTable, QString procedureId, QString surgeonId,
                                             QJsonArray items, PushOptions o)
{
    if (!ports_.syncEnabled())
        co_return;
    const QString card = procedureId + QStringLiteral("__") + surgeonId;
    const QString prefix = card + QStringLiteral("__");
    const bool steps = personalTable == kSteps;
    const QString what = steps ? QStringLiteral("steps") : personalTable == kImplants ? QStringLiteral("implants")
                                                                                   : QStringLiteral("instruments");
    if (items.isEmpty()) {
        if (!o.allowEmpty || o.insertOnly)
            co_return;
        QCoro::Task<Scope> checking = requireLiveSession();
        const Scope s = co_await checking;
        QCoro::Task<std::optional<bc::Error>> judging = changedSinceVerdict(personalTable, procedureId, surgeonId, s, true);
        if (const std::optional<bc::Error> refused = co_await judging)
            throw *refused;
        checkScope(s);
        QCoro::Task<void> retiring = retire(personalTable, procedureId, surgeonId, {}, s);
        co_await retiring;
        co_return;
    }

    const QString stamp = nowStamp();
    QJsonArray rows;
    QSet<QString> taken;
    bool anyNew = false;
    int dropped = 0;
    for (int i = 0; i < items.size(); ++i) {
        const QJsonObject item = items[i].toObject();
        QJsonObject row{{"procedure_id", procedureId}, {"surgeon_id", surgeonId}, {"deleted", false}, {"updated_at", stamp}};
        QString id;
        if (steps) {
            id = o.insertOnly ? prefix + QString::number(i + 1) : newStepCloudId(card);
            anyNew = true;
            row.insert(QStringLiteral("step_number"), double((i + 1) * kStepKeySpacing));
            row.insert(QStringLiteral("step_text"), text(item.value(QStringLiteral("step_text"))));
            row.insert(QStringLiteral("is_critical"), flag(item.value(QStringLiteral("is_critical"))));
            row.insert(QStringLiteral("comment"), text(item.value(QStringLiteral("comment"))));
            row.insert(QStringLiteral("is_highlighted"), flag(item.value(QStringLiteral("is_highlighted"))));
        } else {
            QString own = text(item.value(QStringLiteral("cloud_id")));
            if (own.isEmpty())
                own = text(item.value(QStringLiteral("id")));
            if (own.startsWith(prefix) && !taken.contains(own)) {
                id = own;
            } else {
                const QString local = text(item.value(QStringLiteral("id")));
                const QString candidate = prefix + (local.isEmpty() || local.contains(QLatin1String("__")) ? QString::number(i) : local);
                id = o.insertOnly && !taken.contains(candidate) ? candidate : newStepCloudId(card);
                anyNew = true;
            }
            row.insert(QStringLiteral("sort_order"), number(item.value(QStringLiteral("sort_order")), i));
            const QStringList cols = personalTable == kImplants
                                         ? QStringList{"implant_name", "size", "detail"}
                                         : QStringList{"name", "category", "vendor", "notes"};
            for (const QString &c : cols)
                row.insert(c, text(item.value(c)));
        }
        taken.insert(id);
        row.insert(QStringLiteral("id"), id);
        if (!passesPlaceholderCheck(personalTable, row)) {
            ++dropped;
            continue;
        }
        rows.append(row);
    }
    if (rows.isEmpty() || (o.insertOnly && dropped > 0))
        co_return;
    // Rows that could not be read would be retired with the rest: refuse, unless every row kept its id
    // (then the unreadable ones stay in the cloud as they are).
    if (dropped > 0 && anyNew)
        throw removedElsewhere(itemUnreadableMessage(personalTable));
    const bool retireOthers = !o.insertOnly && dropped == 0;

    QCoro::Task<Scope> checking = requireLiveSession();
    const Scope s = co_await checking;
    checkScope(s);
    const QString table = cloudTableFor(personalTable, s.workspaceId);
    QJsonArray live;
    if (o.insertOnly) {
        RestQuery q = scoped(table, s);
        q.select(QStringLiteral("id")).like(QStringLiteral("id"), likeEscape(prefix) + u'*').limit(1);
        QCoro::Task<QJsonArray> reading = ports_.client->select(q);
        if (!(co_await reading).isEmpty())
            co_return;
    } else {
        // Every check reads at once: the card's live rows (which also give the rows this push
        // retires), its surgeon and procedure (they count only when no live row is left) and the
        // rows changed since the pull. The verdicts then apply in their order.
        QCoro::Task<QJsonArray> readingLive = selectAll(liveRowsQuery(table, procedureId, surgeonId, s).order(QStringLiteral("id")));
        QCoro::Task<bool> readingOwners = ownerRemovedElsewhere(procedureId, surgeonId, s);
        QCoro::Task<std::optional<bc::Error>> judging = changedSinceVerdict(personalTable, procedureId, surgeonId, s, false);
        std::exception_ptr liveFailed, ownersFailed;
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
                throw removedElsewhere(cardGoneMessage(what));
        }
        if (changed)
            throw *changed;
        checkScope(s);
    }

    QList<QPair<QString, qint64>> sent;
    QSet<QString> written;
    for (const QJsonValue &r : rows) {
        sent << qMakePair(r.toObject().value(QStringLiteral("id")).toString(), msOf(stamp));
        written.insert(sent.last().first);
    }
    CardMarks::recordWrote(s.w, personalTable, card, sent);
    status(QStringLiteral("syncing"));
    try {
        QCoro::Task<CloudResponse> writing = upsertRows(table, rows, s, o.insertOnly, true);
        const CloudResponse r = co_await writing;
        // The server stamps updated_at: keep what it returned, not what was sent.
        recordReturned(s, personalTable, card, r.json().toArray());
    } catch (const bc::Error &e) {
        log::error(kTag, QStringLiteral("%1: %2").arg(what, e.message()));
        status(QStringLiteral("error"));
        throw;
    }
    if (retireOthers) {
        QCoro::Task<void> retiring = retireRows(personalTable, procedureId, surgeonId, live, written, s);
        co_await retiring;
    }
    status(QStringLiteral("synced"));
}

QCoro::Task<void> PushWriters::pushSteps(QString procedureId, QString surgeonId, QJsonArray steps, PushOptions o)
{
    QCoro::Task<void> pushing = pushWholeList(kSteps, procedureId, surgeonId, steps, o);
    co_await pushing;
}

QCoro::Task<void> PushWriters::pushImplants(QString procedureId, QString surgeonId, QJsonArray items, PushOptions o)
{
    QCoro::Task<void> pushing = pushWholeList(kImplants, procedureId, surgeonId, items, o);
    co_await pushing;
}

QCoro::Task<void> PushWriters::pushInstruments(QString procedureId, QString surgeonId, QJsonArray items, PushOptions o)
{
    QCoro::Task<void> pushing = pushWholeList(kInstruments, procedureId, surgeonId, items, o);
    co_await pushing;
}

QCoro::Task<void> PushWriters::pushListItems(QString entity, QString procedureId, QString surgeonId, QJsonArray ops)
{
    const QString personalTable = entityTable(entity);
    if (personalTable.isEmpty())
        throw bc::Error(QStringLiteral("%1: no per-item saves for this list").arg(entity));
    if (!ports_.syncEnabled())
        co_return;
    const QString card = procedureId + QStringLiteral("__") + surgeonId;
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
    QList<QJsonObject> adds, patches;
    QStringList deletes;
    for (const QJsonObject &op : kept) {
        const QString kind = op.value(QStringLiteral("op")).toString();
        if (kind == QLatin1String("add"))
            adds << op;
        else if (kind == QLatin1String("patch"))
            patches << op;
        else if (kind == QLatin1String("delete")) {
            if (!deletes.contains(op.value(QStringLiteral("id")).toString()))
                deletes << op.value(QStringLiteral("id")).toString();
        } else
            throw bc::Error(QStringLiteral("%1: unknown item op \"%2\"").arg(entity, kind));
    }

    QCoro::Task<Scope> checking = requireLiveSession();
    const Scope s = co_await checking;
    const QString table = cloudTableFor(personalTable, s.workspaceId);
    const bool steps = personalTable == kSteps;
    std::optional<bc::Error> refused;
    auto normalised = [&](const QJsonObject &fields) {
        QJsonObject out;
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            const QString c = it.key();
            if (c == QLatin1String("sort_order") || c == QLatin1String("step_number"))
                out.insert(c, number(it.value()));
            else if (c == QLatin1String("is_critical") || c == QLatin1String("is_highlighted"))
                out.insert(c, flag(it.value()));
            else if ((steps && (c == "step_text" || c == "comment")) ||
                     (personalTable == kImplants && (c == "implant_name" || c == "size" || c == "detail")) ||
                     (personalTable == kInstruments && (c == "name" || c == "category" || c == "vendor" || c == "notes")))
                out.insert(c, text(it.value()));
        }
        return out;
    };

    // Adds, in one upsert.
    if (!adds.isEmpty()) {
        QJsonObject defaults = steps ? QJsonObject{{"step_number", 0}, {"step_text", ""}, {"is_critical", 0}, {"comment", ""}, {"is_highlighted", 0}}
                               : personalTable == kImplants
                                   ? QJsonObject{{"implant_name", ""}, {"size", ""}, {"detail", ""}, {"sort_order", 0}}
                                   : QJsonObject{{"name", ""}, {"category", ""}, {"vendor", ""}, {"notes", ""}, {"sort_order", 0}};
        const QString stamp = nowStamp();
        QJsonArray rows;
        for (const QJsonObject &op : adds) {
            QJsonObject row = defaults;
            const QJsonObject given = normalised(op.value(QStringLiteral("row")).toObject());
            for (auto it = given.begin(); it != given.end(); ++it)
                row.insert(it.key(), it.value());
            row.insert(QStringLiteral("id"), op.value(QStringLiteral("id")).toString());
            row.insert(QStringLiteral("procedure_id"), procedureId);
            row.insert(QStringLiteral("surgeon_id"), surgeonId);
            row.insert(QStringLiteral("deleted"), false);
            row.insert(QStringLiteral("updated_at"), stamp);
            if (passesPlaceholderCheck(personalTable, row))
                rows.append(row);
        }
        if (!rows.isEmpty()) {
            QCoro::Task<bool> gone = cardRemovedElsewhere(personalTable, procedureId, surgeonId, s);
            if (co_await gone) {
                refused = removedElsewhere(cardGoneMessage(steps ? QStringLiteral("steps")
                                                                 : personalTable == kImplants ? QStringLiteral("implants")
                                                                                              : QStringLiteral("instruments")));
            } else {
                QList<QPair<QString, qint64>> sent;
                for (const QJsonValue &r : rows)
                    sent << qMakePair(r.toObject().value(QStringLiteral("id")).toString(), msOf(stamp));
                CardMarks::recordWrote(s.w, personalTable, card, sent);
                checkScope(s);
                QCoro::Task<CloudResponse> writing = upsertRows(table, rows, s, false, true);
                const CloudResponse r = co_await writing;
                recordReturned(s, personalTable, card, r.json().toArray());
            }
        }
    }

    // Patches, eight at a time.
    for (int i = 0; i < patches.size(); i += kPatchParallel) {
        checkScope(s);
        std::vector<std::pair<QString, QCoro::Task<CloudResponse>>> running;
        for (int j = i; j < std::min<int>(i + kPatchParallel, patches.size()); ++j) {
            const QString id = patches[j].value(QStringLiteral("id")).toString();
            QJsonObject body = normalised(patches[j].value(QStringLiteral("fields")).toObject());
            if (body.isEmpty() || !passesPlaceholderCheck(personalTable, body))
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
                        groupError = removedElsewhere(itemRemovedMessage(personalTable));
                    continue;
                }
                recordReturned(s, personalTable, card, rows);
            } catch (const bc::Error &e) {
                if (!groupError)
                    groupError = e;
            }
        }
        if (groupError) {
            if (groupError->code() != kRemovedElsewhere)
                throw *groupError;
            if (!refused)
                refused = groupError;
        }
    }

    // Deletes, one statement for all.
    if (!deletes.isEmpty()) {
        checkScope(s);
        CardMarks::recordRetired(s.w, personalTable, card, deletes);
        RestQuery q = scoped(table, s);
        q.eq(QStringLiteral("procedure_id"), procedureId)
            .eq(QStringLiteral("surgeon_id"), surgeonId)
            .in(QStringLiteral("id"), deletes)
            .eq(QStringLiteral("deleted"), QStringLiteral("false"));
        QJsonObject body{{"deleted", true}, {"updated_at", nowStamp()}};
        if (!s.workspaceId.isEmpty())
            body.insert(QStringLiteral("last_editor_id"), s.userId);
        QCoro::Task<CloudResponse> writing = ports_.client->rest("PATCH", q, body);
        co_await writing;
    }
    if (refused)
        throw *refused;
}

QCoro::Task<void> PushWriters::pushSubspecialty(QJsonObject row, PushOptions o)
{
    QCoro::Task<void> writing = plainUpsert(QStringLiteral("sync_subspecialties"),
                                            {{"id", text(row.value("id"))},
                                             {"name", text(row.value("name"))},
                                             {"sort_order", number(row.value("sort_order"))},
                                             {"updated_at", nowStamp()}},
                                            o);
    co_await writing;
}

QCoro::Task<void> PushWriters::pushProcedure(QJsonObject row, PushOptions o)
{
    QJsonValue sub = row.contains("subspecialty_id") ? row.value("subspecialty_id") : row.value("subspecialtyId");
    QCoro::Task<void> writing = plainUpsert(QStringLiteral("sync_procedures"),
                                            {{"id", text(row.value("id"))},
                                             {"subspecialty_id", text(sub)},
                                             {"name", text(row.value("name"))},
                                             {"cpt_codes", jsonText(row.value("cpt_codes"), QStringLiteral("[]"))},
                                             {"sort_order", number(row.value("sort_order"))},
                                             {"body_part", textOrNull(row.value("body_part"))},
                                             {"updated_at", nowStamp()}},
                                            o);
    co_await writing;
}

QCoro::Task<void> PushWriters::pushSharedContent(QString procedureId, QJsonObject fields, PushOptions o)
{
    if (!ports_.syncEnabled())
        co_return;
    QJsonObject row = sharedRow(procedureId, fields);
    if (o.columns && !o.insertOnly) {
        QCoro::Task<void> pushing = columnPush(QStringLiteral("sync_procedure_shared"), row, {QStringLiteral("id")}, o);
        co_await pushing;
        co_return;
    }
    row.insert(QStringLiteral("updated_at"), nowStamp());
    QCoro::Task<void> writing = plainUpsert(QStringLiteral("sync_procedure_shared"), row, o);
    co_await writing;
}

QCoro::Task<void> PushWriters::pushSurgeon(QJsonObject row, PushOptions o)
{
    QCoro::Task<void> writing = plainUpsert(QStringLiteral("sync_surgeons"),
                                            {{"id", text(row.value("id"))},
                                             {"name", text(row.value("name"))},
                                             {"role", text(row.value("role"), QStringLiteral("surgeon"))},
                                             {"primary_specialty_id", textOrNull(row.value("primary_specialty_id"))},
                                             {"updated_at", nowStamp()}},
                                            o);
    co_await writing;
}

QCoro::Task<void> PushWriters::pushSurgeonSubspecialties(QString surgeonId, QStringList subspecialtyIds, PushOptions o)
{
    if (!ports_.syncEnabled())
        co_return;
    if (o.insertOnly && subspecialtyIds.isEmpty())
        co_return;
    QCoro::Task<Scope> checking = requireLiveSession();
    const Scope s = co_await checking;
    const QString table = cloudTableFor(QStringLiteral("sync_surgeon_subspecialties"), s.workspaceId);
    status(QStringLiteral("syncing"));
    if (!o.insertOnly) {
        try {
            checkScope(s);
            RestQuery del = scoped(table, s);
            del.eq(QStringLiteral("surgeon_id"), surgeonId);
            QCoro::Task<CloudResponse> deleting = ports_.client->rest("DELETE", del);
            co_await deleting;
        } catch (const bc::Error &e) {
            log::error(kTag, QStringLiteral("surgeon_subspecialties delete: ") + e.message());
            status(QStringLiteral("error"));
            throw;
        }
    }
    if (!subspecialtyIds.isEmpty()) {
        QJsonArray rows;
        for (const QString &sub : subspecialtyIds)
            rows.append(withScopeKey({{"surgeon_id", surgeonId}, {"subspecialty_id", sub}}, s.workspaceId, s.userId));
        RestQuery q(table);
        q.onConflict({s.filter.column, QStringLiteral("surgeon_id"), QStringLiteral("subspecialty_id")});
        try {
            checkScope(s);
            QCoro::Task<CloudResponse> writing = ports_.client->rest(
                "POST", q, rows,
                RestOptions{{o.insertOnly ? QStringLiteral("resolution=ignore-duplicates") : QStringLiteral("resolution=merge-duplicates")}, false});
            co_await writing;
        } catch (const bc::Error &e) {
            log::error(kTag, QStringLiteral("surgeon_subspecialties: ") + e.message());
            status(QStringLiteral("error"));
            throw;
        }
    }
    status(QStringLiteral("synced"));
}

QCoro::Task<void> PushWriters::pushOverride(QString procedureId, QString surgeonId, QJsonObject fields, PushOptions o)
{
    if (!ports_.syncEnabled())
        co_return;
    QJsonObject row = overrideRow(procedureId, surgeonId, fields);
    if (o.columns && !o.insertOnly) {
        QCoro::Task<void> pushing = columnPush(kOverrides, row,
                                               {QStringLiteral("id"), QStringLiteral("procedure_id"), QStringLiteral("surgeon_id")}, o);
        co_await pushing;
        co_return;
    }
    row.insert(QStringLiteral("updated_at"), nowStamp());
    if (!o.insertOnly) {
        QCoro::Task<Scope> checking = requireLiveSession();
        const Scope s = co_await checking;
        QCoro::Task<bool> gone = cardRemovedElsewhere(kOverrides, procedureId, surgeonId, s);
        if (co_await gone)
            throw removedElsewhere(cardGoneMessage(QStringLiteral("preferences")));
    }
    QCoro::Task<void> writing = plainUpsert(kOverrides, row, o);
    co_await writing;
}

QCoro::Task<void> PushWriters::pushCustomSection(QJsonObject row, PushOptions o)
{
    const QJsonValue type = row.contains("section_type") ? row.value("section_type") : row.value("type");
    QCoro::Task<void> writing = plainUpsert(QStringLiteral("sync_custom_sections"),
                                            {{"id", text(row.value("id"))},
                                             {"name", text(row.value("name"))},
                                             {"sort_order", number(row.value("sort_order"))},
                                             {"section_type", text(type, QStringLiteral("evidence"))},
                                             {"evidence", jsonText(row.value("evidence"), QStringLiteral("[]"))},
                                             {"notes", text(row.value("notes"))},
                                             {"video_links", jsonText(row.value("video_links"), QStringLiteral("[]"))},
                                             {"updated_at", nowStamp()}},
                                            o);
    co_await writing;
}

QCoro::Task<void> PushWriters::pushNoteSection(QJsonObject row, PushOptions o)
{
    QCoro::Task<void> writing = plainUpsert(QStringLiteral("sync_note_sections"),
                                            {{"id", text(row.value("id"))},
                                             {"name", text(row.value("name"), QStringLiteral("New Section"))},
                                             {"sort_order", number(row.value("sort_order"))},
                                             {"updated_at", nowStamp()}},
                                            o);
    co_await writing;
}

QCoro::Task<void> PushWriters::pushNotePage(QJsonObject row, PushOptions o)
{
    QJsonValue attachments = row.value("attachments");
    if (attachments.isString())
        attachments = QJsonDocument::fromJson(attachments.toString().toUtf8()).array();
    QJsonArray stored;
    for (const QJsonValue &a : attachments.toArray())
        if (a.isObject() && !text(a.toObject().value("storagePath")).isEmpty())
            stored.append(a);
    QCoro::Task<void> writing = plainUpsert(QStringLiteral("sync_note_pages"),
                                            {{"id", text(row.value("id"))},
                                             {"section_id", text(row.value("section_id"))},
                                             {"title", text(row.value("title"), QStringLiteral("Untitled"))},
                                             {"content", jsonText(row.value("content"), QString())},
                                             {"sort_order", number(row.value("sort_order"))},
                                             {"attachments", jsonText(stored, QStringLiteral("[]"))},
                                             {"updated_at", nowStamp()}},
                                            o);
    co_await writing;
}

QCoro::Task<void> PushWriters::pushMedia(QJsonObject row, PushOptions o)
{
    const QString id = text(row.value("cloud_id")).isEmpty() ? text(row.value("id")) : text(row.value("cloud_id"));
    QCoro::Task<void> writing = plainUpsert(QStringLiteral("sync_media"),
                                            {{"id", id},
                                             {"procedure_id", text(row.value("procedure_id"))},
                                             {"surgeon_id", text(row.value("surgeon_id"))},
                                             {"custom_section_id", text(row.value("custom_section_id"))},
                                             {"storage_path", textOrNull(row.value("storage_path"))},
                                             {"file_name", textOrNull(row.value("file_name"))},
                                             {"context", textOrNull(row.value("context"))},
                                             {"media_type", text(row.value("media_type"), QStringLiteral("image"))},
                                             {"sort_order", number(row.value("sort_order"))},
                                             {"display_size", text(row.value("display_size"), QStringLiteral("120"))}},
                                            o);
    co_await writing;
}

QCoro::Task<void> PushWriters::pushImageAnnotation(QString mediaId, QJsonValue layer, PushOptions o)
{
    QCoro::Task<void> writing = plainUpsert(QStringLiteral("sync_image_annotations"),
                                            {{"id", mediaId}, {"media_id", mediaId}, {"layer_data", jsonText(layer, QStringLiteral("{}"))}},
                                            o);
    co_await writing;
}

QCoro::Task<void> PushWriters::pushDocumentAnnotation(QJsonObject row, PushOptions o)
{
    const QString id = text(row.value("cloud_id")).isEmpty() ? text(row.value("id")) : text(row.value("cloud_id"));
    QCoro::Task<void> writing = plainUpsert(QStringLiteral("sync_document_annotations"),
                                            {{"id", id},
                                             {"media_id", text(row.value("cloudMediaId"))},
                                             {"type", text(row.value("type"), QStringLiteral("highlight"))},
                                             {"page", row.value("page").isDouble() ? row.value("page") : QJsonValue(QJsonValue::Null)},
                                             {"anchor", jsonText(row.value("anchor"), QStringLiteral("{}"))},
                                             {"color", text(row.value("color"), QStringLiteral("#fde047"))},
                                             {"text", textOrNull(row.value("text"))}},
                                            o);
    co_await writing;
}

QCoro::Task<void> PushWriters::pushOrSession(QJsonObject row, PushOptions o)
{
    if (!ports_.workspaceId().isEmpty())
        co_return;
    QCoro::Task<void> writing = plainUpsert(QStringLiteral("sync_or_sessions"),
                                            {{"id", text(row.value("id"))},
                                             {"procedure_id", text(row.value("procedure_id"))},
                                             {"surgeon_id", text(row.value("surgeon_id"))},
                                             {"started_at", textOrNull(row.value("started_at"))},
                                             {"completed_at", textOrNull(row.value("completed_at"))},
                                             {"steps_done", jsonText(row.value("steps_done"), QStringLiteral("[]"))},
                                             {"notes", textOrNull(row.value("notes"))},
                                             {"updated_at", nowStamp()}},
                                            o);
    co_await writing;
}

QCoro::Task<void> PushWriters::pushPreference(QString key, QJsonValue value, PushOptions o)
{
    if (!ports_.workspaceId().isEmpty())
        co_return;
    QCoro::Task<void> writing = plainUpsert(QStringLiteral("sync_app_preferences"),
                                            {{"id", key}, {"value", textOrNull(value)}, {"updated_at", nowStamp()}}, o);
    co_await writing;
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

// ---- Dispatch --------------------------------------------------------------------------------------

namespace {
const QHash<QString, QStringList> &writerOps()
{
    static const QHash<QString, QStringList> ops{
        {"subspecialties", {"push", "delete", "insertMissing"}},
        {"procedures", {"push", "delete", "insertMissing"}},
        {"surgeons", {"push", "delete", "insertMissing"}},
        {"custom_sections", {"push", "delete", "insertMissing"}},
        {"note_sections", {"push", "delete", "insertMissing"}},
        {"note_pages", {"push", "delete", "insertMissing"}},
        {"media", {"push", "delete", "insertMissing"}},
        {"document_annotations", {"push", "delete", "insertMissing"}},
        {"image_annotations", {"push", "delete", "insertMissing"}},
        {"procedure_shared", {"push", "insertMissing"}},
        {"procedure_overrides", {"push", "insertMissing"}},
        {"surgeon_subspecialties", {"push", "insertMissing"}},
        {"procedure_steps", {"push", "items", "insertMissing"}},
        {"implants", {"push", "items", "insertMissing"}},
        {"instruments", {"push", "items", "insertMissing"}},
        {"or_sessions", {"push", "insertMissing"}},
        {"preferences", {"push", "insertMissing"}},
    };
    return ops;
}
} // namespace

bool PushWriters::hasWriter(const QString &entity, const QString &op) const
{
    return writerOps().value(entity).contains(op);
}

QCoro::Task<void> PushWriters::dispatch(QString entity, QString op, QJsonObject p)
{
    if (!hasWriter(entity, op))
        throw bc::Error(QStringLiteral("no writer for %1:%2").arg(entity, op));
    const PushOptions o = optionsFrom(op, p);
    const QJsonObject row = p.value(QStringLiteral("row")).toObject();
    const QString procId = text(p.value(QStringLiteral("procedureId")));
    const QString surgeonId = text(p.value(QStringLiteral("surgeonId")));
    const QString e = entity;
    std::optional<QCoro::Task<void>> task;
    if (op == QLatin1String("delete")) {
        const QString id = e == QLatin1String("image_annotations") ? text(p.value(QStringLiteral("mediaId")))
                                                                   : text(p.value(QStringLiteral("id")));
        task.emplace(softDelete(QStringLiteral("sync_") + e, id));
    } else if (op == QLatin1String("items")) {
        task.emplace(pushListItems(e, procId, surgeonId, p.value(QStringLiteral("ops")).toArray()));
    } else if (e == QLatin1String("subspecialties")) {
        task.emplace(pushSubspecialty(row, o));
    } else if (e == QLatin1String("procedures")) {
        task.emplace(pushProcedure(row, o));
    } else if (e == QLatin1String("surgeons")) {
        task.emplace(pushSurgeon(row, o));
    } else if (e == QLatin1String("custom_sections")) {
        task.emplace(pushCustomSection(row, o));
    } else if (e == QLatin1String("note_sections")) {
        task.emplace(pushNoteSection(row, o));
    } else if (e == QLatin1String("note_pages")) {
        task.emplace(pushNotePage(row, o));
    } else if (e == QLatin1String("media")) {
        task.emplace(pushMedia(row, o));
    } else if (e == QLatin1String("document_annotations")) {
        task.emplace(pushDocumentAnnotation(row, o));
    } else if (e == QLatin1String("image_annotations")) {
        task.emplace(pushImageAnnotation(text(p.value(QStringLiteral("mediaId"))), p.value(QStringLiteral("layerData")), o));
    } else if (e == QLatin1String("procedure_shared")) {
        task.emplace(pushSharedContent(procId, p.value(QStringLiteral("fields")).toObject(), o));
    } else if (e == QLatin1String("procedure_overrides")) {
        task.emplace(pushOverride(procId, surgeonId, p.value(QStringLiteral("fields")).toObject(), o));
    } else if (e == QLatin1String("surgeon_subspecialties")) {
        task.emplace(pushSurgeonSubspecialties(text(p.value(QStringLiteral("surgeonId"))),
                                               stringList(p.value(QStringLiteral("subspecialtyIds"))), o));
    } else if (e == QLatin1String("procedure_steps")) {
        task.emplace(pushSteps(procId, surgeonId, p.value(QStringLiteral("steps")).toArray(), o));
    } else if (e == QLatin1String("implants")) {
        task.emplace(pushImplants(procId, surgeonId, p.value(QStringLiteral("implants")).toArray(), o));
    } else if (e == QLatin1String("instruments")) {
        task.emplace(pushInstruments(procId, surgeonId, p.value(QStringLiteral("instruments")).toArray(), o));
    } else if (e == QLatin1String("or_sessions")) {
        task.emplace(pushOrSession(row, o));
    } else if (e == QLatin1String("preferences")) {
        task.emplace(pushPreference(text(p.value(QStringLiteral("key"))), p.value(QStringLiteral("value")), o));
    }
    co_await *task;
}

} // namespace bc::sync
