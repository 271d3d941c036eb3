// Applying what the pull read, step by step, to the active vault: one path per kind of table
// (ApplyKind), each driven by the table's descriptor.
#include "sync/cloudTables.h"
#include "sync/pullRun.h"
#include "sync/pushWriters.h"

#include "core/clock.h"
#include "core/error.h"
#include "core/localStorage.h"
#include "core/log.h"
#include "db/annotationRepo.h"
#include "db/settingsRepo.h"
#include "db/vault.h"
#include "db/vaultCrypto.h"
#include "text/sanitizeHtml.h"
#include "store/devicePrefs.h"

#include <QJsonDocument>
#include <qcoro/qcorotimer.h>
#include <algorithm>

namespace bc::sync {

namespace {

using Run = PullEngine::Run;

void warn(const QString &m) { log::warn(kPullTag, m); }

QString str(const QJsonObject &row, const char *column) { return jsonText(row.value(QLatin1String(column))); }
QString str(const QJsonObject &row, const QString &column) { return jsonText(row.value(column)); }

qint64 intOr(const QJsonObject &row, const char *column, qint64 fallback) { return intOf(row.value(QLatin1String(column)), fallback); }
qint64 intOr(const QJsonObject &row, const QString &column, qint64 fallback) { return intOf(row.value(column), fallback); }

// Tells a local id from a cloud_id. "42" passes, while "4a", "+42", " 42" and a number too large
// for qint64 do not. toLongLong alone would accept the plus sign and the outer spaces, hence the
// extra checks.
bool isWholeNumber(const QString &s)
{
    if (s.isEmpty())
        return false;
    bool ok = false;
    s.toLongLong(&ok);
    return ok && !s.startsWith(u'+') && !s.contains(u' ');
}

// Rich text is sanitised before it is stored for display.
QVariant sanitised(Run &run, const CloudTable &t, const QString &column, const QString &id, const QVariant &value)
{
    if (!t.richText.contains(column) || value.isNull())
        return value;
    const QString text = value.toString();
    // Text without a "<" holds no tag, so it is returned as it came and the sanitiser is not run.
    if (!text.contains(u'<'))
        return value;
    const QString safe = text::sanitizeHtml(text);
    if (safe != text)
        run.noteOnce(QStringLiteral("%1: sanitised HTML in %2 of %3").arg(t.name, column, id));
    return safe;
}

// The values to store for a pulled row: rich text sanitised, clinical text encrypted, and a decrypt
// placeholder replaced by the stored row's value.
LocalValues storedValues(Run &run, const CloudTable &t, const QString &id, const LocalValues &pulled,
                         const std::optional<db::Row> &stored)
{
    LocalValues out;
    QStringList placeholders;
    bool encrypting = true;
    for (const auto &[column, value] : pulled) {
        // Sanitising comes before encryption, because the sanitiser must see the plain text.
        QVariant v = sanitised(run, t, column, id, value);
        if (t.local.encrypted.contains(column) && !v.isNull()) {
            // A placeholder is not encrypted: the value taken from the stored row is already in
            // its stored form, and encrypting it again would wrap it twice.
            if (db::isVaultPlaceholder(v)) {
                placeholders << column;
                if (stored && stored->contains(column))
                    v = stored->value(column);
            } else if (encrypting) {
                try {
                    v = db::encryptValue(v);
                } catch (const std::exception &e) {
                    warn(QStringLiteral("skipped re-encrypting a pulled row: ") + errorText(e));
                    encrypting = false;
                }
            }
        }
        out.append({column, v});
    }
    if (!placeholders.isEmpty()) {
        placeholders.sort();
        warn(QStringLiteral("cloud row has a decrypt placeholder in [%1] — %2")
                 .arg(placeholders.join(QStringLiteral(", ")),
                      stored ? QStringLiteral("kept the local copy instead of overwriting it") : QStringLiteral("no local row to fall back on")));
    }
    return out;
}

// "a = ? AND b = ?"
QString keyWhere(const QStringList &keys)
{
    QStringList parts;
    for (const QString &k : keys)
        parts << k + QStringLiteral(" = ?");
    return parts.join(QStringLiteral(" AND "));
}

// The row the vault holds under a key, read for the tables that keep encrypted columns (a pulled
// decrypt placeholder falls back on it; note pages also keep its local-only attachments).
std::optional<db::Row> storedRow(Run &run, const LocalTable &l, const QVariantList &key)
{
    // Tables without encrypted columns get no old row, which spares them a read for each pulled
    // row.
    if (l.encrypted.isEmpty())
        return std::nullopt;
    const db::Rows rows = run.read(QStringLiteral("SELECT * FROM %1 WHERE %2").arg(l.name, keyWhere(l.keys)), key);
    if (rows.isEmpty())
        return std::nullopt;
    return rows.first();
}

// An upsert of one row keyed by keyColumns.
QString upsertSql(const QString &table, const QStringList &columns, const QStringList &keyColumns, const QString &extraSet = {})
{
    // Key columns are inserted but left out of the SET part. Table t with columns id and name and
    // key id gives INSERT INTO t (id,name) VALUES (?,?) ON CONFLICT(id) DO UPDATE SET name =
    // excluded.name. At least one non-key column or an extraSet is needed, or the SET part would
    // be empty and the SQL invalid.
    QStringList marks, sets;
    for (const QString &c : columns) {
        marks << QStringLiteral("?");
        if (!keyColumns.contains(c))
            sets << QStringLiteral("%1 = excluded.%1").arg(c);
    }
    if (!extraSet.isEmpty())
        sets << extraSet;
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3) ON CONFLICT(%4) DO UPDATE SET %5")
        .arg(table, columns.join(u','), marks.join(u','), keyColumns.join(u','), sets.join(u','));
}

bool upsertLocal(Run &run, const LocalTable &l, const LocalValues &values)
{
    // Columns and parameters are filled in one pass, so each value lines up with its question
    // mark. The updated_at expression belongs to the conflict part, so it takes effect only when
    // an existing row is updated.
    QStringList columns;
    QVariantList params;
    for (const auto &[column, value] : values) {
        columns << column;
        params << value;
    }
    return run.write(upsertSql(l.name, columns, l.keys, l.touchesUpdatedAt ? QStringLiteral("updated_at = datetime('now')") : QString()),
                     params);
}

// The local values of a pulled row stored under key, ready to write.
LocalValues valuesToStore(Run &run, const CloudTable &t, const QString &id, const QJsonObject &row, const QVariantList &key)
{
    // The old row is read once and used twice: toLocal receives it when building the values, and
    // storedValues falls back on it for decrypt placeholders.
    const std::optional<db::Row> stored = storedRow(run, t.local, key);
    return storedValues(run, t, id, t.local.toLocal(row, stored ? &*stored : nullptr), stored);
}

// ---- Parents --------------------------------------------------------------------------------------

const CloudTable &parentTable(const ParentLink &p) { return *cloudTable(p.table); }

// A parent kept while live children remain (a procedure's specialty): its children wait for it.
bool keptWhileChildrenLive(const ParentLink &p) { return p.keepsParent; }

// The local row a cloud id addresses: a whole number is the local id, anything else the cloud_id.
std::optional<qint64> localIdOf(Run &run, const QString &table, const QString &cloudId)
{
    // A cloud id of "42" is looked up as id 42, while one such as "a-17" is matched against
    // cloud_id. writeIdMapped makes the same split when it inserts, so a row it stored is found
    // here again.
    const db::Rows rows = isWholeNumber(cloudId) ? run.read(QStringLiteral("SELECT id FROM %1 WHERE id = ?").arg(table), {cloudId.toLongLong()})
                                                 : run.read(QStringLiteral("SELECT id FROM %1 WHERE cloud_id = ?").arg(table), {cloudId});
    if (rows.isEmpty())
        return std::nullopt;
    return rows.first().value(QStringLiteral("id")).toLongLong();
}

// Whether the parent a cloud row names is in the vault.
bool parentHere(Run &run, const ParentLink &p, const QString &cloudId)
{
    // Id-mapped parents may have a local id that differs from the cloud's, so they go through
    // localIdOf; other parents are matched on their first key column.
    const CloudTable &pt = parentTable(p);
    if (pt.apply == ApplyKind::IdMappedRows)
        return localIdOf(run, pt.local.name, cloudId).has_value();
    return !run.read(QStringLiteral("SELECT 1 FROM %1 WHERE %2 = ? LIMIT 1").arg(pt.local.name, pt.local.keys.value(0)), {cloudId}).isEmpty();
}

// What the pull found of the parents of a step's live rows that are not in the vault, by the rows'
// keys: rows under a parent deleted in the cloud (removed there, never stored here), rows whose parent
// is live in the cloud but not here yet (read again next time), and rows whose parent the cloud
// does not hold at all (skipped).
struct Lineage {
    // checkParents puts a row key in at most one of these sets. A key in none of them had all its
    // checked parents in the vault.
    QSet<QString> orphans;
    QSet<QString> waiting;
    QSet<QString> absent;
    bool skips(const QString &key) const { return orphans.contains(key) || waiting.contains(key) || absent.contains(key); }
};

// The cloud's rows of the ids: true for a live one, false when every row of the id is deleted
// (absent ids are missing). Throws when a read fails.
QCoro::Task<QHash<QString, bool>> cloudParents(std::shared_ptr<Run> run, ParentLink p, QStringList ids)
{
    constexpr int kIdsPerRead = 100;
    QHash<QString, bool> live;
    // Ids go out in slices of 100, so 250 ids take three reads of 100, 100 and 50.
    for (qsizetype i = 0; i < ids.size(); i += kIdsPerRead) {
        RestQuery q(cloudTableFor(p.table, run->workspaceId));
        q.eq(run->filter.column, run->filter.value).select(QStringLiteral("id,deleted")).in(QStringLiteral("id"), ids.mid(i, kIdsPerRead));
        QCoro::Task<QJsonArray> reading = run->client->select(q);
        const QJsonArray rows = co_await reading;
        for (const QJsonValue &v : rows) {
            const QJsonObject r = v.toObject();
            // A new id starts as false, and one live row turns it true for good. An id with a
            // deleted and a live row therefore counts as live, whatever order they arrive in.
            bool &l = live[str(r, "id")];
            l = l || !isDeletedRow(r);
        }
    }
    co_return live;
}

// Looks up in the cloud the parents of the live rows (key, row) that are not here. Works outside
// the run's batch: it waits on the network.
QCoro::Task<Lineage> checkParents(std::shared_ptr<Run> run, const CloudTable &t, QList<QPair<QString, QJsonObject>> rows)
{
    Lineage out;
    QHash<QString, QSet<QString>> missing;        // parent table -> ids not here
    QHash<QString, QList<QPair<QString, QString>>> needs; // row key -> (parent table, id) not here
    QHash<QString, bool> hereCache;
    for (const auto &[key, r] : rows) {
        for (const ParentLink &p : t.parents) {
            // These parents are left to missingParent, which holds the row back instead of
            // treating it as an orphan.
            if (keptWhileChildrenLive(p))
                continue;
            const QString id = str(r, p.column);
            if (id.isEmpty())
                continue;
            // Many rows can share a parent, so each pair of table and id is looked up in the vault
            // once.
            const QString cacheKey = p.table + u'\n' + id;
            auto cached = hereCache.constFind(cacheKey);
            const bool here = cached != hereCache.cend() ? *cached : *hereCache.insert(cacheKey, parentHere(*run, p, id));
            if (here)
                continue;
            missing[p.table].insert(id);
            needs[key] << qMakePair(p.table, id);
        }
    }
    if (needs.isEmpty())
        co_return out;
    // The batch is ended before waiting on the network and reopened only if one was open, so the
    // caller gets the run back as it was.
    const bool hadBatch = run->tx.has_value();
    run->endBatch();
    QHash<QString, QHash<QString, bool>> cloud;
    bool readFailed = false;
    for (auto it = missing.begin(); it != missing.end(); ++it) {
        const ParentLink *link = nullptr;
        for (const ParentLink &p : t.parents)
            if (p.table == it.key())
                link = &p;
        try {
            QCoro::Task<QHash<QString, bool>> reading = cloudParents(run, *link, QStringList(it->begin(), it->end()));
            cloud.insert(it.key(), co_await reading);
        } catch (const std::exception &e) {
            // One failed lookup makes every row with a missing parent wait, even those whose
            // parents could be read. No row is then taken for an orphan, and removed, on partial
            // knowledge.
            readFailed = true;
            run->noteOnce(QStringLiteral("%1: could not look up the parents of rows missing here: %2").arg(t.name, errorText(e)));
        }
    }
    if (hadBatch)
        run->beginBatch();
    // A row may miss several parents, and the verdicts rank deleted, then live, then absent. With
    // one parent deleted and another live in the cloud, the row is an orphan; with one live and
    // one absent, it waits.
    for (auto it = needs.begin(); it != needs.end(); ++it) {
        bool deleted = false, live = false;
        for (const auto &[table, id] : *it) {
            const QHash<QString, bool> &known = cloud[table];
            const auto found = known.constFind(id);
            if (readFailed || (found != known.cend() && *found))
                live = true;
            else if (found != known.cend())
                deleted = true;
        }
        if (deleted)
            out.orphans.insert(it.key());
        else if (live)
            out.waiting.insert(it.key());
        else
            out.absent.insert(it.key());
    }
    if (!out.waiting.isEmpty()) {
        // Read again next time, when the parent may be here.
        run->holdWatermark = true;
        run->noteOnce(QStringLiteral("%1: %2 row(s) wait for a parent that is not on this device yet").arg(t.name).arg(out.waiting.size()));
    }
    // Unlike waiting rows, these do not hold the watermark, so they alone do not make the next
    // pull read the same rows again.
    if (!out.absent.isEmpty())
        run->noteOnce(QStringLiteral("%1: skipped %2 row(s) whose parent is in neither this vault nor the cloud").arg(t.name).arg(out.absent.size()));
    co_return out;
}

// The live rows of a plain step by their cloud id (links: by their two ids).
QList<QPair<QString, QJsonObject>> liveRowsByKey(const CloudTable &t, const QJsonArray &rows)
{
    QList<QPair<QString, QJsonObject>> out;
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        // Deleted rows need no parent, and a table without parent links yields an empty list,
        // which lets checkParents return before it touches the batch or the network.
        if (isDeletedRow(r) || t.parents.isEmpty())
            continue;
        // This key must be built as the apply steps build theirs, or Lineage::skips would not find
        // it. A link joins its ids with a line break, so that "a" with "bc" and "ab" with "c" stay
        // apart.
        const QString key = t.apply == ApplyKind::LinkSet ? str(r, t.keys.value(0)) + u'\n' + str(r, t.keys.value(1)) : str(r, "id");
        out << qMakePair(key, r);
    }
    return out;
}

// Before a row deleted in the cloud goes from the vault, the rows that live under it go (and theirs),
// as deleting it on this device removes them. A parent kept while children live keeps those.
void deleteLocalChildren(Run &run, const CloudTable &parent, const QVariant &localKey)
{
    // Walks down the tables depth first: what hangs below a child row goes before the child row
    // itself. Deleting the child rows first would lose the keys needed to find the rows under
    // them.
    for (const CloudTable *child : childTablesOf(parent.name)) {
        if (child->local.name.isEmpty())
            continue;
        for (const ParentLink &p : child->parents) {
            if (p.table != parent.name || p.keepsParent)
                continue;
            // The child keys are read only when some table hangs below this one; a table at the
            // bottom needs just the one DELETE.
            if (!childTablesOf(child->name).isEmpty())
                for (const db::Row &r : run.read(QStringLiteral("SELECT %1 AS k FROM %2 WHERE %3 = ?")
                                                     .arg(child->local.keys.value(0), child->local.name, p.local()),
                                                 {localKey}))
                    deleteLocalChildren(run, *child, r.value(QStringLiteral("k")));
            run.write(QStringLiteral("DELETE FROM %1 WHERE %2 = ?").arg(child->local.name, p.local()), {localKey});
        }
    }
}

// Removes rows whose parent was deleted in the cloud: soft-deleted there (a link set's rows deleted),
// and gone from the vault if it holds them. Works outside the run's batch.
QCoro::Task<void> removeOrphans(std::shared_ptr<Run> run, const CloudTable &t, QList<QJsonObject> orphans)
{
    if (orphans.isEmpty())
        co_return;
    constexpr int kIdsPerWrite = 100;
    const bool hadBatch = run->tx.has_value();
    run->endBatch();
    const QString table = cloudTableFor(t.name, run->workspaceId);
    // One time stamp and one patch serve all soft deletes of this call. Link sets do not use the
    // patch, as their rows are really deleted.
    QJsonObject gone{{"deleted", true}, {"updated_at", cloudTimestamp(bc::clock().nowMs())}};
    if (!run->personal())
        gone.insert(QStringLiteral("last_editor_id"), run->accountId);
    auto scoped = [&] {
        RestQuery q(table);
        q.eq(run->filter.column, run->filter.value);
        return q;
    };
    std::vector<std::pair<RestQuery, bool>> writes; // (query, a hard delete)
    if (t.rule == ConflictRule::ReplaceSet) {
        // One DELETE per owner lists its members. If A links to x and y, and B to z, there are two
        // writes; a single query over all owners and all members would also hit a link from A to
        // z.
        QHash<QString, QStringList> byOwner;
        for (const QJsonObject &r : orphans)
            byOwner[str(r, t.keys.value(0))] << str(r, t.keys.value(1));
        for (auto it = byOwner.begin(); it != byOwner.end(); ++it) {
            RestQuery q = scoped();
            q.eq(t.keys.value(0), it.key()).in(t.keys.value(1), *it);
            writes.push_back({q, true});
        }
    } else if (t.isCardGroup()) {
        // A card goes as a whole, so several orphan rows of one card lead to one write that marks
        // all its live rows.
        QSet<QString> cards;
        for (const QJsonObject &r : orphans) {
            if (cards.contains(cardOf(str(r, "procedure_id"), str(r, "surgeon_id"))))
                continue;
            cards.insert(cardOf(str(r, "procedure_id"), str(r, "surgeon_id")));
            RestQuery q = scoped();
            q.eq(QStringLiteral("procedure_id"), str(r, "procedure_id")).eq(QStringLiteral("surgeon_id"), str(r, "surgeon_id"))
                .eq(QStringLiteral("deleted"), QStringLiteral("false"));
            writes.push_back({q, false});
        }
    } else {
        QStringList ids;
        for (const QJsonObject &r : orphans)
            ids << str(r, "id");
        for (qsizetype i = 0; i < ids.size(); i += kIdsPerWrite) {
            RestQuery q = scoped();
            // The deleted filter keeps rows that are already marked from getting a new updated_at.
            // Ids go in slices of 100, as in the parent lookup.
            q.in(QStringLiteral("id"), ids.mid(i, kIdsPerWrite)).eq(QStringLiteral("deleted"), QStringLiteral("false"));
            writes.push_back({q, false});
        }
    }
    try {
        for (const auto &[q, hard] : writes) {
            QCoro::Task<CloudResponse> writing = hard ? run->client->rest("DELETE", q) : run->client->rest("PATCH", q, gone);
            co_await writing;
        }
        warn(QStringLiteral("%1: removed %2 row(s) whose parent was deleted on another device").arg(t.name).arg(orphans.size()));
    } catch (const std::exception &e) {
        // Found again, and removed, by a later pull.
        run->noteOnce(QStringLiteral("%1: could not remove rows whose parent was deleted: %2").arg(t.name, errorText(e)));
    }
    // Opened for the vault deletes below even if the caller had no batch; the last lines end it
    // again in that case.
    run->beginBatch();
    // Rows the vault still holds under a parent it no longer has.
    if (!t.isCardGroup() && t.rule != ConflictRule::ReplaceSet) {
        for (const QJsonObject &r : orphans) {
            // The cloud id is mapped to the local one first, because the children point at the
            // local id. A row that is not here needs no delete.
            if (t.apply == ApplyKind::IdMappedRows) {
                if (const std::optional<qint64> local = localIdOf(*run, t.local.name, str(r, "id"))) {
                    deleteLocalChildren(*run, t, *local);
                    run->write(QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(t.local.name), {*local});
                }
            } else if (!t.local.name.isEmpty()) {
                const QString key = str(r, t.local.keyFrom);
                const QVariant keyValue = t.local.wholeNumberKey ? QVariant(key.toLongLong()) : QVariant(key);
                deleteLocalChildren(*run, t, keyValue);
                run->write(QStringLiteral("DELETE FROM %1 WHERE %2 = ?").arg(t.local.name, t.local.keys.value(0)), {keyValue});
            }
        }
    }
    if (!hadBatch)
        run->endBatch();
}

// ---- The specialty and procedure hierarchy --------------------------------------------------------

// A row whose parent kept while children live (its specialty) is not here: its held-back entry.
std::optional<QString> missingParent(Run &run, const CloudTable &t, const QJsonObject &r)
{
    // Looks only at the parents that checkParents passes over. The first one that is not here
    // decides, and its entry becomes part of the message in reportHeldBack.
    for (const ParentLink &p : t.parents) {
        if (!keptWhileChildrenLive(p))
            continue;
        const QString parent = str(r, p.column);
        if (!parentHere(run, p, parent))
            return QStringLiteral("\"%1\" (needs subspecialty %2)").arg(str(r, "name"), parent);
    }
    return std::nullopt;
}

// Called once after all rows of a step, so the user gets one message for all held-back rows
// instead of one for each. Holding the watermark is what makes the next pull read these rows
// again; without it they could be passed over.
void reportHeldBack(Run &run, const QStringList &heldBack)
{
    if (heldBack.isEmpty())
        return;
    const QString message = QStringLiteral("%1 cloud procedure(s) could NOT be filed on this device — their parent specialty "
                                           "is missing locally and they will not appear anywhere: %2. Fix: on the device "
                                           "that owns them, rename the specialty (any edit re-pushes it).")
                                .arg(heldBack.size())
                                .arg(heldBack.join(QStringLiteral("; ")));
    log::error(kPullTag, message);
    // Read again by the next pull (the watermark stays), and the user is told.
    run.holdWatermark = true;
    run.engine->tell(QStringLiteral("%1 procedure(s) from the cloud could not be shown on this device yet: their "
                                    "specialty is missing here. The next sync tries again.")
                         .arg(heldBack.size()));
}

// The parents deleted in the cloud that wait for their children go once the children are applied,
// unless live children remain.
void removeDeletedParents(Run &run, const CloudTable &child)
{
    for (const ParentLink &p : child.parents) {
        if (!keptWhileChildrenLive(p))
            continue;
        const QString parentLocal = parentTable(p).local.name;
        // applyKeyedRows fills deferredDeletes in the parent table's own step, under the parent's
        // local table name. That step therefore has to run before the child's, or there is nothing
        // to remove here.
        for (const QString &parent : run.deferredDeletes.value(parentLocal)) {
            // Counted after the child rows were applied, so children deleted in the same pull no
            // longer count. If specialty 7 had three procedures here and the pull deleted two, the
            // count is 1 and the specialty stays.
            const qint64 n = run.read(QStringLiteral("SELECT COUNT(*) AS n FROM %1 WHERE %2 = ?").arg(child.local.name, p.local()), {parent})
                                 .value(0)
                                 .value(QStringLiteral("n"))
                                 .toLongLong();
            if (n > 0) {
                warn(QStringLiteral("subspecialty %1 is deleted in the cloud but still holds %2 live procedure(s) there — keeping it "
                                    "locally rather than cascade-deleting them.")
                         .arg(parent)
                         .arg(n));
                continue;
            }
            run.write(QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(parentLocal), {parent});
        }
    }
}

// ---- Keyed rows -----------------------------------------------------------------------------------

// A row changed on this device since it last saw the cloud's, about to be replaced by another
// device's newer row: kept for the one who changed it, who is told where to find it.
void keepChangedHere(Run &run, const CloudTable &t, const QVariant &keyValue, const QJsonObject &incoming)
{
    const db::Rows rows = run.read(QStringLiteral("SELECT * FROM %1 WHERE %2 = ?").arg(t.local.name, t.local.keys.value(0)), {keyValue});
    if (rows.isEmpty())
        return;
    // The stored row is put into the cloud's shape, with just the table's cloud columns and the
    // incoming id, so that rowStateOf can compare both sides alike.
    QJsonObject here{{"id", incoming.value(QStringLiteral("id"))}};
    for (const QString &c : t.columns)
        if (c != QLatin1String("id") && rows.first().contains(c))
            here.insert(c, QJsonValue::fromVariant(rows.first().value(c)));
    const RowState mine = rowStateOf(t, here);
    // With equal columns the replacement loses nothing, so nothing is kept and nobody is told.
    if (mine.columns == rowStateOf(t, incoming).columns)
        return;
    // Without a record of what this device saw, a difference may as well be the other device's edit.
    const RowKnown known = RowMarks::known(run.w, t.name, str(incoming, "id"));
    // The last seen state tells whose edit it was. Seen A, here A, incoming B: only the cloud
    // changed, and the row is replaced silently. Seen A, here C, incoming B: C was written here,
    // so it is handed to keepReplaced first.
    if (!known.seen || known.seen->columns == mine.columns)
        return;
    try {
        // The user is told only if keepReplaced returns true, since the notice speaks of a kept
        // copy.
        if (t.keepReplaced(here))
            run.engine->tell(t.replacedNotice + u' ' + t.keptNote);
    } catch (const std::exception &e) {
        run.noteOnce(QStringLiteral("%1: could not keep a row changed here before replacing it: %2").arg(t.name, errorText(e)));
    }
}

// Parents are checked for the whole step first, as that may need the network; then each row is
// skipped, deleted, held back or upserted. What depends on the final state of all rows comes after
// the loop: the held-back message, the deferred parent deletes and the removal of orphans.
// seenRows gets a row only if its write succeeded and the table's merge is not LastWrite.
QCoro::Task<void> applyKeyedRows(std::shared_ptr<Run> run, const CloudTable &t, QJsonArray rows)
{
    const LocalTable &l = t.local;
    const bool checksPending = l.pending == PendingCheck::Always;
    QCoro::Task<Lineage> checking = checkParents(run, t, liveRowsByKey(t, rows));
    const Lineage lineage = co_await checking;
    QList<QJsonObject> orphans;
    QStringList heldBack;
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        const QString key = str(r, l.keyFrom);
        // Orphans are collected for removeOrphans; waiting and absent rows are just passed over,
        // as checkParents has already noted them. Deleted rows skip this test, because a delete
        // needs no parent.
        if (!isDeletedRow(r) && lineage.skips(str(r, "id"))) {
            if (lineage.orphans.contains(str(r, "id")))
                orphans << r;
            continue;
        }
        // toLongLong would turn a key such as "abc" into 0 and address the wrong row, so a bad key
        // is dropped here.
        if (l.wholeNumberKey && !isWholeNumber(key)) {
            if (!l.badKeyNote.isEmpty())
                run->noteOnce(l.badKeyNote);
            continue;
        }
        const QVariant keyValue = l.wholeNumberKey ? QVariant(key.toLongLong()) : QVariant(key);
        const QString pendingKey = t.entity + QStringLiteral(":push:") + key;
        // A key with a push pending keeps its local row, so that the cloud's version does not
        // overwrite a change that has yet to be sent.
        if (checksPending && run->isPendingKey(pendingKey))
            continue;
        if (isDeletedRow(r)) {
            if (l.deletesAfterChildren) {
                // Children that are still live may hang on this row, so it waits in
                // deferredDeletes until removeDeletedParents has counted them.
                run->deferredDeletes[l.name].insert(key);
                continue;
            }
            deleteLocalChildren(*run, t, keyValue);
            // Only one value is bound, so a table applied this way must have exactly one key
            // column.
            if (run->write(QStringLiteral("DELETE FROM %1 WHERE %2").arg(l.name, keyWhere(l.keys)), {keyValue}) &&
                t.merge != RowMerge::LastWrite)
                run->seenRows[t.name] << r;
        } else if (const std::optional<QString> held = missingParent(*run, t, r)) {
            heldBack << *held;
        } else {
            // This has to come before the upsert, which overwrites the very row that
            // keepChangedHere reads.
            if (t.keepReplaced)
                keepChangedHere(*run, t, keyValue, r);
            const LocalValues values = valuesToStore(*run, t, key, r, {keyValue});
            // The pending key is tested again right before the write, in case it became pending
            // while the values were prepared.
            if (!(checksPending && run->isPendingKey(pendingKey)) && upsertLocal(*run, l, values) && t.merge != RowMerge::LastWrite)
                run->seenRows[t.name] << r;
        }
        QCoro::Task<void> b = run->breathe();
        co_await b;
    }
    reportHeldBack(*run, heldBack);
    removeDeletedParents(*run, t);
    QCoro::Task<void> removing = removeOrphans(run, t, orphans);
    co_await removing;
}

// ---- Id-mapped rows -------------------------------------------------------------------------------

// Updates the local row, or inserts one under the cloud's whole-number id or with the cloud_id.
bool writeIdMapped(Run &run, const LocalTable &l, const LocalValues &values, std::optional<qint64> local, const QString &id)
{
    // The lists are built side by side and must stay in step, since each question mark takes the
    // parameter at its position. An update therefore adds the local id last, for the WHERE part.
    QStringList columns, sets, marks;
    QVariantList params;
    for (const auto &[column, value] : values) {
        columns << column;
        sets << column + QStringLiteral(" = ?");
        marks << QStringLiteral("?");
        params << value;
    }
    if (local) {
        params << *local;
        return run.write(QStringLiteral("UPDATE %1 SET %2 WHERE id = ?").arg(l.name, sets.join(QStringLiteral(", "))), params);
    }
    // A whole-number cloud id becomes the local id itself: for "42" and one column name, the
    // statement is INSERT INTO t (id, name) VALUES (?, ?). Any other id leaves the local id to the
    // database and is kept in cloud_id, where localIdOf looks for it.
    if (isWholeNumber(id)) {
        columns.prepend(QStringLiteral("id"));
        marks.prepend(QStringLiteral("?"));
        params.prepend(id.toLongLong());
    } else {
        columns << QStringLiteral("cloud_id");
        marks << QStringLiteral("?");
        params << id;
    }
    // These are SQL expressions written into the statement, not bound, so they add no parameter.
    // They apply to new rows only.
    for (const auto &[column, expression] : l.insertDefaults) {
        columns << column;
        marks << expression;
    }
    return run.write(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(l.name, columns.join(QStringLiteral(", ")), marks.join(QStringLiteral(", "))),
                     params);
}

// Works like applyKeyedRows, except that the cloud id and the local id may differ. The order
// inside the loop matters: the parent check comes before the table's route, the route before the
// reference lookup, and the local id is resolved before the pending test, which is keyed by it.
QCoro::Task<void> applyIdMappedRows(std::shared_ptr<Run> run, const CloudTable &t, QJsonArray rows)
{
    const LocalTable &l = t.local;
    // WhenPushQueued tables are tested only if their entity is in queuedPushes when the step
    // begins; otherwise the loop makes no pending lookups for them.
    const bool checksPending = l.pending == PendingCheck::Always ||
                               (l.pending == PendingCheck::WhenPushQueued && run->queuedPushes.contains(t.entity));
    QCoro::Task<Lineage> checking = checkParents(run, t, liveRowsByKey(t, rows));
    const Lineage lineage = co_await checking;
    QList<QJsonObject> orphans;
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        const QString id = str(r, "id");
        if (!isDeletedRow(r) && lineage.skips(id)) {
            if (lineage.orphans.contains(id))
                orphans << r;
            continue;
        }
        if (l.route) {
            // A route may claim the row. No result means the row is handled below as usual, a
            // statement is run in its place, and a statement with empty SQL claims the row without
            // writing anything.
            if (const std::optional<LocalStatement> routed = l.route(r)) {
                if (!routed->sql.isEmpty())
                    run->write(routed->sql, routed->params);
                continue;
            }
        }
        std::optional<qint64> ref;
        if (!l.refColumn.isEmpty()) {
            ref = localIdOf(*run, l.refTable, str(r, l.refColumn));
            // Without the referenced row there is no local id to store, so the row is passed over.
            if (!ref)
                continue;
        }
        const std::optional<qint64> local = localIdOf(*run, l.name, id);
        if (checksPending && local && run->isPendingKey(QStringLiteral("%1:push:%2").arg(t.entity).arg(*local)))
            continue;
        if (isDeletedRow(r)) {
            if (local) {
                deleteLocalChildren(*run, t, *local);
                run->write(QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(l.name), {*local});
            }
            // Recorded even if the vault had no such row: the cloud's deletion has been seen
            // either way.
            if (t.merge != RowMerge::LastWrite)
                run->seenRows[t.name] << r;
            continue;
        }
        LocalValues values = storedValues(*run, t, id, l.toLocal(r, nullptr), std::nullopt);
        // The cloud's reference is swapped for the local one: if the cloud's "a-17" is row 12
        // here, the column gets 12.
        for (auto &[column, value] : values)
            if (ref && column == l.refColumn)
                value = *ref;
        if (writeIdMapped(*run, l, values, local, id) && t.merge != RowMerge::LastWrite)
            run->seenRows[t.name] << r;
        QCoro::Task<void> b = run->breathe();
        co_await b;
    }
    QCoro::Task<void> removing = removeOrphans(run, t, orphans);
    co_await removing;
}

// ---- Link sets ------------------------------------------------------------------------------------

QCoro::Task<void> applyLinkSet(std::shared_ptr<Run> run, const CloudTable &t, PagedResult result)
{
    // Links are replaced as a set: an owner's rows are deleted and written anew. After an
    // incomplete read the links not received would be lost, so nothing is touched.
    if (!result.complete)
        co_return;
    const QString owner = t.local.keys.value(0);
    const QString member = t.local.keys.value(1);
    QCoro::Task<Lineage> checking = checkParents(run, t, liveRowsByKey(t, result.rows));
    const Lineage lineage = co_await checking;
    QList<QJsonObject> orphans;
    // Only owners with a live link in the read are cleared. If A comes with links to x and y, all
    // of A's local links go and those two are inserted; an owner that does not appear keeps its
    // links.
    QSet<QString> owners;
    for (const QJsonValue &v : result.rows)
        if (!isDeletedRow(v.toObject()))
            owners.insert(str(v.toObject(), owner));
    for (const QString &o : owners)
        run->write(QStringLiteral("DELETE FROM %1 WHERE %2 = ?").arg(t.local.name, owner), {o});
    for (const QJsonValue &v : result.rows) {
        const QJsonObject r = v.toObject();
        if (isDeletedRow(r))
            continue;
        // This is the key of liveRowsByKey, so t.keys and t.local.keys must name the same pair in
        // the same order.
        const QString key = str(r, owner) + u'\n' + str(r, member);
        if (lineage.skips(key)) {
            if (lineage.orphans.contains(key))
                orphans << r;
            continue;
        }
        run->write(QStringLiteral("INSERT OR IGNORE INTO %1 (%2, %3) VALUES (?, ?)").arg(t.local.name, owner, member),
                   {str(r, owner), str(r, member)});
        QCoro::Task<void> b = run->breathe();
        co_await b;
    }
    QCoro::Task<void> removing = removeOrphans(run, t, orphans);
    co_await removing;
}

// ---- Preferences ----------------------------------------------------------------------------------

const QStringList kSyncedSettingNames{"anthropic_api_key", "gemini_api_key", "oe_email"};

// Sorts each row by its id into one of five outcomes: a link signal, an account-scoped preference,
// a synced setting, a device preference, or an unknown name that is only noted. The tests run in
// that order and the first match wins. Each row has its own try, so one that fails is logged and
// the rest still apply.
void applyPreferences(Run &run, const QJsonArray &rows)
{
    bool links = false;
    const PullPorts &ports = run.engine->ports();
    std::optional<QString> owner;
    try {
        owner = localStorage().getItem(QStringLiteral("bramblecrest_user_prefs_owner"));
    } catch (...) {
        // No readable owner: the account-scoped preferences are left alone below.
    }
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        const QString id = str(r, "id");
        const bool deleted = isDeletedRow(r);
        const QString value = str(r, "value");
        // Link rows are not stored here. They only raise a flag, so linksChanged is called once at
        // the end however many there are.
        if (id.startsWith(QLatin1String("bramble_link:")) || id.startsWith(QLatin1String("bramble_link_hidden:"))) {
            links = true;
            continue;
        }
        try {
            if (isAccountScopedPrefKey(id)) {
                // An owner that could not be read equals no account id, so these rows are then
                // skipped. The test keeps one account's preferences out of a device store that
                // belongs to another.
                if (owner != run.accountId)
                    continue;
                if (deleted)
                    localStorage().removeItem(id);
                else
                    localStorage().setItem(id, value);
            } else if (id.startsWith(QLatin1String("bramblecrest_setting_")) &&
                       kSyncedSettingNames.contains(id.mid(int(qstrlen("bramblecrest_setting_"))))) {
                // The prefix is cut off, so bramblecrest_setting_oe_email sets oe_email.
                const QString name = id.mid(int(qstrlen("bramblecrest_setting_")));
                const QString stored = deleted ? QString() : value;
                // The port is called after setSetting, so it hears only of values that were
                // stored. The inner catch logs a failure as a warning instead of passing it to
                // logWriteError.
                try {
                    db::setSetting(name, stored);
                    if (ports.syncedSettingPulled)
                        ports.syncedSettingPulled(name, stored);
                } catch (const std::exception &e) {
                    log::warn("Bramblecrest", QStringLiteral("Could not apply synced setting %1: %2").arg(name, errorText(e)));
                }
            } else if (pulledDevicePrefKeys().contains(id)) {
                if (deleted) {
                    localStorage().removeItem(id);
                } else {
                    localStorage().setItem(id, value);
                    if (id == QLatin1String("bramblecrest_theme") && ports.setTheme)
                        ports.setTheme(value);
                }
            } else {
                // Only known preferences reach the device store (never, say, the vault's salt).
                run.noteOnce(QStringLiteral("app_preferences: skipped unknown preference %1").arg(id.left(80)));
            }
        } catch (const std::exception &e) {
            run.logWriteError(errorText(e));
        }
    }
    if (links && ports.linksChanged)
        ports.linksChanged();
}

// ---- Card rows ------------------------------------------------------------------------------------

// The rows by card, cards in the order of their first row; a table's tens of thousands of rows are
// grouped a thousand per event-loop turn.
QCoro::Task<QHash<QString, QList<QJsonObject>>> byCard(QJsonArray rows, QStringList *order)
{
    // A hash keeps no order, so the cards are also listed in order as they first appear. The
    // caller's list must outlive this task, which goes on writing to it after each pause.
    QHash<QString, QList<QJsonObject>> out;
    int seen = 0;
    for (const QJsonValue &v : rows) {
        // With 2500 rows this yields twice, at rows 1000 and 2000.
        if (++seen % 1000 == 0) {
            QCoro::Task<void> yielded = QCoro::sleepFor(std::chrono::milliseconds(0));
            co_await yielded;
        }
        const QJsonObject r = v.toObject();
        const QString card = cardOf(str(r, "procedure_id"), str(r, "surgeon_id"));
        if (!out.contains(card))
            *order << card;
        out[card] << r;
    }
    co_return out;
}

// Cuts at the first double underscore: "p1__s2" gives p1 and s2. The card must hold the separator,
// and a procedure id that held one itself would be cut too early.
QPair<QString, QString> splitCard(const QString &card)
{
    const int at = card.indexOf(QLatin1String("__"));
    return {card.left(at), card.mid(at + 2)};
}

// Deletes the local rows of the emptied cards that are not pending.
void deleteEmptied(Run &run, GroupResult *g, const QString &entity, const QString &localTable)
{
    // Cards with a push pending keep their rows and are reported in pendingCards. For the others
    // an empty list goes into seen, but only after a complete read, as an incomplete one does not
    // prove the card empty.
    for (const QString &card : g->emptied) {
        if (run.isCardPending(entity, card)) {
            g->skippedPending = true;
            g->pendingCards.insert(card);
            continue;
        }
        const auto [proc, surgeon] = splitCard(card);
        if (run.write(QStringLiteral("DELETE FROM %1 WHERE procedure_id = ? AND surgeon_id = ?").arg(localTable), {proc, surgeon}) &&
            g->complete)
            g->seen.insert(card, {});
    }
}

// The cards of a group's live rows, each with one of its rows (which names its parents).
QList<QPair<QString, QJsonObject>> liveCards(const QJsonArray &rows)
{
    // One row per card is enough for checkParents, because a card's key is made of the procedure
    // and surgeon that its rows share.
    QList<QPair<QString, QJsonObject>> out;
    QSet<QString> seen;
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        const QString card = cardOf(str(r, "procedure_id"), str(r, "surgeon_id"));
        if (!isDeletedRow(r) && !seen.contains(card)) {
            seen.insert(card);
            out << qMakePair(card, r);
        }
    }
    return out;
}

// A card whose surgeon or procedure is not here: one under a parent deleted in the cloud is noted
// for removal there (and counts as applied), any other is retried by a later run. True when the
// card is left out.
bool leftOutForItsParents(const Lineage &lineage, const QString &card, const QJsonObject &row, GroupResult *g,
                          QList<QJsonObject> &orphans, QSet<QString> &noted)
{
    if (!lineage.skips(card))
        return false;
    // Both outcomes count as attempted; adding the card to failed is what marks it for a retry.
    // noted matters when the caller goes row by row, as it keeps a card with several rows from
    // being listed as an orphan more than once.
    g->attempted.insert(card);
    if (!lineage.orphans.contains(card))
        g->failed.insert(card);
    else if (!noted.contains(card)) {
        noted.insert(card);
        orphans << row;
    }
    return true;
}

// Each row is written on its own under the card's procedure and surgeon, so a failed write marks
// just that card and the loop goes on. The function does not need a complete read, since cards
// missing from the rows are not touched.
QCoro::Task<void> applyCardRows(std::shared_ptr<Run> run, const CloudTable &t, GroupResult *g)
{
    const LocalTable &l = t.local;
    QCoro::Task<Lineage> checking = checkParents(run, t, liveCards(g->rows));
    const Lineage lineage = co_await checking;
    QList<QJsonObject> orphans;
    QSet<QString> noted;
    for (const QJsonValue &v : g->rows) {
        const QJsonObject r = v.toObject();
        const QString proc = str(r, "procedure_id");
        const QString surgeon = str(r, "surgeon_id");
        const QString card = cardOf(proc, surgeon);
        if (run->isCardPending(t.entity, card)) {
            g->skippedPending = true;
            g->pendingCards.insert(card);
            continue;
        }
        if (leftOutForItsParents(lineage, card, r, g, orphans, noted))
            continue;
        g->attempted.insert(card);
        bool ok = true;
        if (isDeletedRow(r)) {
            // The values are bound in this order, so l.keys must list the procedure before the
            // surgeon.
            ok = run->write(QStringLiteral("DELETE FROM %1 WHERE %2").arg(l.name, keyWhere(l.keys)), {proc, surgeon});
        } else {
            const LocalValues values = valuesToStore(*run, t, card, r, {proc, surgeon});
            // Tested again because valuesToStore did its work in between; a card that turned
            // pending meanwhile must keep its local rows. It has already been counted as
            // attempted.
            if (run->isCardPending(t.entity, card)) {
                g->skippedPending = true;
                g->pendingCards.insert(card);
                continue;
            }
            ok = upsertLocal(*run, l, values);
        }
        if (!ok)
            g->failed.insert(card);
        QCoro::Task<void> b = run->breathe();
        co_await b;
    }
    QCoro::Task<void> removing = removeOrphans(run, t, orphans);
    co_await removing;
}

// ---- Card lists: steps ----------------------------------------------------------------------------

StepContent cloudStepContent(const QJsonObject &r)
{
    return {str(r, "step_text"), str(r, "comment"), flagOf(r.value(QStringLiteral("is_critical"))) != 0,
            flagOf(r.value(QStringLiteral("is_highlighted"))) != 0};
}

// Gathers the card's live cloud steps and its local steps, lets planStepMerge decide, and carries
// the plan out in one transaction. Failure is reported by throwing, so that either the whole list
// changes or none of it; mergeCard catches.
void mergeStepsOfCard(Run &run, const QString &card, const QList<QJsonObject> &rows, bool complete)
{
    const auto [proc, surgeon] = splitCard(card);
    QList<CloudStep> cloud;
    for (const QJsonObject &r : rows)
        if (!isDeletedRow(r))
            cloud << CloudStep{str(r, "id"), intOr(r, "step_number", 0), cloudStepContent(r)};
    QList<LocalStep> local;
    for (const db::Row &l : run.read(QStringLiteral("SELECT id, step_number, step_text, comment, is_critical, is_highlighted, cloud_id, "
                                                    "cloud_order FROM procedure_steps WHERE procedure_id = ? AND surgeon_id = ? "
                                                    "ORDER BY step_number, id"),
                                     {proc, surgeon})) {
        LocalStep s;
        s.id = l.value(QStringLiteral("id")).toLongLong();
        s.stepNumber = l.value(QStringLiteral("step_number")).toLongLong();
        s.cloudId = l.text(QStringLiteral("cloud_id"));
        // Set only when the column holds a value, since toLongLong would turn a null into 0, which
        // could pass for a real position.
        if (!l.value(QStringLiteral("cloud_order")).isNull())
            s.cloudOrder = l.value(QStringLiteral("cloud_order")).toLongLong();
        // Local text is decrypted so that the plan works on plain text; the writes below encrypt
        // it again.
        s.content = {db::decryptValue(l.value(QStringLiteral("step_text"))).toString(),
                     db::decryptValue(l.value(QStringLiteral("comment"))).toString(),
                     l.value(QStringLiteral("is_critical")).toInt() != 0, l.value(QStringLiteral("is_highlighted")).toInt() != 0};
        local << s;
    }
    const StepMergePlan plan = planStepMerge(cloud, local, complete);
    if (plan.leaveAlone)
        return;
    db::withTransaction(db::getActiveDb(), [&] {
        auto idList = [](const QList<qint64> &ids) {
            QStringList s;
            for (qint64 id : ids)
                s << QString::number(id);
            return s.join(u',');
        };
        // The shift comes before any step gets its new position, which moves the listed rows aside
        // first. Ids go into the SQL in groups of 500, so 1200 ids make three statements.
        for (int i = 0; i < plan.shiftIds.size(); i += 500)
            run.writeOrThrow(QStringLiteral("UPDATE procedure_steps SET step_number = step_number + ? WHERE id IN (%1)").arg(idList(plan.shiftIds.mid(i, 500))),
                             {plan.shiftBy});
        for (const StepWrite &w : plan.writes) {
            const QVariant text = db::encryptValue(w.content.text);
            const QVariant comment = db::encryptValue(w.content.comment);
            // A localId of 0 means a new step. For an existing one the text is rewritten only if
            // the plan says it changed; a mere move updates the position and the cloud columns
            // alone.
            if (w.localId == 0)
                run.writeOrThrow(QStringLiteral("INSERT INTO procedure_steps (procedure_id, surgeon_id, step_number, step_text, comment, "
                                                "is_critical, is_highlighted, cloud_id, cloud_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                                 {proc, surgeon, w.position, text, comment, int(w.content.critical), int(w.content.highlighted), w.cloudId, w.cloudOrder});
            else if (w.textChanged)
                run.writeOrThrow(QStringLiteral("UPDATE procedure_steps SET step_number = ?, cloud_id = ?, cloud_order = ?, step_text = ?, "
                                                "comment = ?, is_critical = ?, is_highlighted = ? WHERE id = ?"),
                                 {w.position, w.cloudId, w.cloudOrder, text, comment, int(w.content.critical), int(w.content.highlighted), w.localId});
            else
                run.writeOrThrow(QStringLiteral("UPDATE procedure_steps SET step_number = ?, cloud_id = ?, cloud_order = ? WHERE id = ?"),
                                 {w.position, w.cloudId, w.cloudOrder, w.localId});
        }
        for (int i = 0; i < plan.deleteIds.size(); i += 500)
            run.writeOrThrow(QStringLiteral("DELETE FROM procedure_steps WHERE id IN (%1)").arg(idList(plan.deleteIds.mid(i, 500))));
        for (const auto &[id, number] : plan.renumber)
            run.writeOrThrow(QStringLiteral("UPDATE procedure_steps SET step_number = ? WHERE id = ?"), {number, id});
    });
}

// ---- Card lists: rows by cloud id -----------------------------------------------------------------

// The card's rows as the cloud has them: matched by cloud id, content rewritten where it differs,
// new rows inserted; after a complete read the rows gone from the cloud (and those without a cloud
// id) are deleted. False when a write failed.
bool mergeRowsOfCard(Run &run, const CloudTable &t, const QString &card, const QList<QJsonObject> &rows, bool complete)
{
    const auto [proc, surgeon] = splitCard(card);
    const QString table = t.local.name;
    const QStringList content = t.list.textColumns;
    const QString order = t.list.orderColumn;
    const QStringList encrypted = t.local.encrypted;
    QHash<QString, db::Row> byCloudId;
    QList<qint64> stale;
    for (const db::Row &l : run.read(QStringLiteral("SELECT id, %1, %2, cloud_id FROM %3 WHERE procedure_id = ? AND surgeon_id = ?")
                                         .arg(content.join(QStringLiteral(", ")), order, table),
                                     {proc, surgeon})) {
        const QString cid = l.text(QStringLiteral("cloud_id"));
        // Rows without a cloud id cannot be matched, so they are set aside and dropped at the end
        // if the read was complete and the writes worked.
        if (cid.isEmpty())
            stale << l.value(QStringLiteral("id")).toLongLong();
        else
            byCloudId.insert(cid, l);
    }
    // Encrypted columns are compared in plain text and stored encrypted, so the comparison does
    // not depend on the ciphertext.
    auto stored = [&](const QString &c, const QVariant &v) { return encrypted.contains(c) ? db::encryptValue(v.toString()) : v; };
    auto readable = [&](const QString &c, const QVariant &v) { return encrypted.contains(c) ? db::decryptValue(v) : v; };
    // The parameters of the UPDATE must follow this order: the content columns, then the order
    // column, then the id.
    QStringList sets;
    for (const QString &c : content)
        sets << c + QStringLiteral(" = ?");
    sets << order + QStringLiteral(" = ?");
    bool ok = true;
    QSet<QString> cloudIds;
    for (const QJsonObject &r : rows) {
        if (isDeletedRow(r))
            continue;
        const QString cid = str(r, "id");
        // Deleted rows do not get into cloudIds, so after a complete read the local copy of one
        // counts as gone and is removed below.
        cloudIds.insert(cid);
        const qint64 sort = intOr(r, order, 0);
        try {
            if (byCloudId.contains(cid)) {
                const db::Row l = byCloudId.value(cid);
                bool same = true;
                for (const QString &c : content)
                    same = same && readable(c, l.value(c)).toString() == str(r, c);
                same = same && l.value(order).toLongLong() == sort;
                if (same)
                    continue;
                QVariantList params;
                for (const QString &c : content)
                    params << stored(c, str(r, c));
                params << sort << l.value(QStringLiteral("id"));
                // The write stands before "&& ok" so that it still runs after an earlier failure;
                // the other way round, one failed row would stop all later writes.
                ok = run.write(QStringLiteral("UPDATE %1 SET %2 WHERE id = ?").arg(table, sets.join(QStringLiteral(", "))), params) && ok;
            } else {
                QVariantList params{proc, surgeon};
                QStringList marks{QStringLiteral("?"), QStringLiteral("?")};
                for (const QString &c : content) {
                    params << stored(c, str(r, c));
                    marks << QStringLiteral("?");
                }
                params << sort << cid;
                marks << QStringLiteral("?") << QStringLiteral("?");
                ok = run.write(QStringLiteral("INSERT INTO %1 (procedure_id, surgeon_id, %2, %3, cloud_id) VALUES (%4)")
                                   .arg(table, content.join(QStringLiteral(", ")), order, marks.join(QStringLiteral(", "))),
                               params) && ok;
            }
        } catch (const std::exception &e) {
            run.logWriteError(errorText(e));
            ok = false;
        }
    }
    // An incomplete read or a failed write leaves old rows in place. Otherwise, with local cloud
    // ids A and B plus a row that has none, and A and C in the cloud, A is compared, C inserted,
    // and B and the row without an id are deleted.
    if (complete && ok) {
        QList<qint64> gone = stale;
        for (auto it = byCloudId.begin(); it != byCloudId.end(); ++it)
            if (!cloudIds.contains(it.key()))
                gone << it.value().value(QStringLiteral("id")).toLongLong();
        for (qint64 id : gone)
            ok = run.write(QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(table), {id}) && ok;
    }
    return ok;
}

// ---- Card lists: links into the instrument catalogue ----------------------------------------------

struct Content {
    // The default comparison checks all four fields, and QString treats null and empty as equal,
    // so a vendor that is null on one side and blank on the other still matches.
    QString name, category, vendor, notes;
    bool operator==(const Content &) const = default;
};

// An instrument with exactly this content that the card does not use yet, else a new custom one.
std::optional<qint64> instrumentFor(Run &run, const Content &c, const QString &proc, const QString &surgeon)
{
    // COALESCE makes a null column match empty text. Instruments already on the card are excluded,
    // so two rows with the same content get two instruments instead of sharing one. Of several
    // candidates the lowest id is taken, which makes the choice repeatable.
    const db::Rows found = run.read(
        QStringLiteral("SELECT id FROM instruments WHERE name = ? AND COALESCE(category, '') = ? AND COALESCE(vendor, '') = ? AND "
                       "COALESCE(notes, '') = ? AND id NOT IN (SELECT instrument_id FROM procedure_instruments WHERE procedure_id = ? "
                       "AND surgeon_id = ?) ORDER BY id LIMIT 1"),
        {c.name, c.category, c.vendor, c.notes, proc, surgeon});
    if (!found.isEmpty())
        return found.first().value(QStringLiteral("id")).toLongLong();
    try {
        return run.writeOrThrow(QStringLiteral("INSERT INTO instruments (name, category, vendor, notes, is_custom) VALUES (?, ?, ?, ?, 1)"),
                                {c.name, c.category, c.vendor, c.notes})
            .lastInsertId;
    } catch (...) {
        return std::nullopt;
    }
}


// A card's link to a catalogue instrument.
struct Link {
    // id is the link's own row and instrument the catalogue row it points to; relink may write to
    // either, so both are carried.
    qint64 id;
    qint64 instrument;
    qint64 sort;
    QString cloudId;
    Content content;
};

QList<Link> cardLinks(Run &run, const QString &proc, const QString &surgeon)
{
    // The inner join leaves out links whose instrument does not exist. Sorting by sort_order and
    // then id lets mergeCatalogueLinksOfCard adopt the earliest matching link first.
    QList<Link> out;
    for (const db::Row &l : run.read(QStringLiteral("SELECT pi.id, pi.instrument_id, pi.sort_order, pi.cloud_id, i.name, i.category, "
                                                    "i.vendor, i.notes FROM procedure_instruments pi JOIN instruments i ON "
                                                    "i.id = pi.instrument_id WHERE pi.procedure_id = ? AND pi.surgeon_id = ? ORDER BY pi.sort_order, pi.id"),
                                     {proc, surgeon}))
        out << Link{l.value(QStringLiteral("id")).toLongLong(), l.value(QStringLiteral("instrument_id")).toLongLong(),
                    l.value(QStringLiteral("sort_order")).toLongLong(), l.text(QStringLiteral("cloud_id")),
                    {l.text(QStringLiteral("name")), l.text(QStringLiteral("category")), l.text(QStringLiteral("vendor")), l.text(QStringLiteral("notes"))}};
    return out;
}

// A matched link whose cloud row changed: the sort order follows; changed content edits the
// instrument itself when no other link uses it, else moves the link to an instrument with that
// content. False when a write failed.
bool relink(Run &run, const Link &l, const Content &c, qint64 sort, const QString &proc, const QString &surgeon)
{
    if (l.content == c) {
        if (l.sort != sort)
            return run.write(QStringLiteral("UPDATE procedure_instruments SET sort_order = ? WHERE id = ?"), {sort, l.id});
        return true;
    }
    // Counts links on any card, as the catalogue is shared. If instrument 5 is used by links 10
    // and 11 and link 10 changes, the count is 1, so link 10 moves to another instrument and link
    // 11 keeps the old content. If only link 10 used it, instrument 5 would be edited in place.
    const qint64 others = run.read(QStringLiteral("SELECT COUNT(*) AS n FROM procedure_instruments WHERE instrument_id = ? AND id != ?"),
                                   {l.instrument, l.id})
                              .value(0)
                              .value(QStringLiteral("n"))
                              .toLongLong();
    if (others == 0) {
        bool ok = run.write(QStringLiteral("UPDATE instruments SET name = ?, category = ?, vendor = ?, notes = ? WHERE id = ?"),
                            {c.name, c.category, c.vendor, c.notes, l.instrument});
        ok = run.write(QStringLiteral("UPDATE procedure_instruments SET sort_order = ? WHERE id = ?"), {sort, l.id}) && ok;
        return ok;
    }
    if (const auto inst = instrumentFor(run, c, proc, surgeon))
        return run.write(QStringLiteral("UPDATE procedure_instruments SET instrument_id = ?, sort_order = ? WHERE id = ?"), {*inst, sort, l.id});
    return false;
}

// The card's links as the cloud has them: matched by cloud id, else a link without one holding the
// same content is adopted, else a new link; after a complete read the links gone from the cloud
// are deleted. False when a write failed.
bool mergeCatalogueLinksOfCard(Run &run, const QString &card, const QList<QJsonObject> &rows, bool complete)
{
    const auto [proc, surgeon] = splitCard(card);
    QHash<QString, Link> matched;
    QList<Link> stale;
    for (const Link &k : cardLinks(run, proc, surgeon)) {
        if (k.cloudId.isEmpty())
            stale << k;
        else
            matched.insert(k.cloudId, k);
    }
    bool ok = true;
    QSet<QString> cloudIds;
    // Keeps a link from being adopted twice when the cloud holds two rows with the same content.
    QSet<qint64> adopted;
    for (const QJsonObject &r : rows) {
        if (isDeletedRow(r))
            continue;
        const QString cid = str(r, "id");
        cloudIds.insert(cid);
        const Content c{str(r, "name"), str(r, "category"), str(r, "vendor"), str(r, "notes")};
        const qint64 sort = intOr(r, "sort_order", 0);
        if (matched.contains(cid)) {
            ok = relink(run, matched.value(cid), c, sort, proc, surgeon) && ok;
            continue;
        }
        // A link with the same content but no cloud id just takes over the row's id. Inserting
        // instead would put the item on the card twice until the old link was removed.
        const auto same = std::find_if(stale.begin(), stale.end(), [&](const Link &s) { return !adopted.contains(s.id) && s.content == c; });
        if (same != stale.end()) {
            adopted.insert(same->id);
            ok = run.write(QStringLiteral("UPDATE procedure_instruments SET cloud_id = ?, sort_order = ? WHERE id = ?"), {cid, sort, same->id}) && ok;
            continue;
        }
        if (const auto inst = instrumentFor(run, c, proc, surgeon))
            ok = run.write(QStringLiteral("INSERT INTO procedure_instruments (procedure_id, surgeon_id, instrument_id, sort_order, cloud_id) "
                                          "VALUES (?, ?, ?, ?, ?)"),
                           {proc, surgeon, *inst, sort, cid}) && ok;
        else
            ok = false;
    }
    // Only links are deleted here, not instruments, which other cards may use. A partial read or a
    // failed write removes nothing, because a link that was not received may still exist in the
    // cloud.
    if (complete && ok) {
        for (const Link &s : stale)
            if (!adopted.contains(s.id))
                ok = run.write(QStringLiteral("DELETE FROM procedure_instruments WHERE id = ?"), {s.id}) && ok;
        for (auto it = matched.begin(); it != matched.end(); ++it)
            if (!cloudIds.contains(it.key()))
                ok = run.write(QStringLiteral("DELETE FROM procedure_instruments WHERE id = ?"), {it.value().id}) && ok;
    }
    return ok;
}

// ---- Card lists -----------------------------------------------------------------------------------

// Merges one card; a failed card is marked for the retry map.
QCoro::Task<void> mergeCard(std::shared_ptr<Run> run, const CloudTable &t, QString card, QList<QJsonObject> rows, GroupResult *g)
{
    // These two merges report failure by their return value and write row by row, so part of a
    // card may be stored when it is marked failed. A later merge finds those rows by their cloud
    // ids.
    if (t.list.merge == ListMerge::ByCloudId || t.list.merge == ListMerge::CatalogueLinks) {
        const bool ok = t.list.merge == ListMerge::ByCloudId ? mergeRowsOfCard(*run, t, card, rows, g->complete)
                                                             : mergeCatalogueLinksOfCard(*run, card, rows, g->complete);
        if (!ok)
            g->failed.insert(card);
        co_return;
    }
    // A numbered list is written in one transaction per card, which fails as a whole.
    bool busy = false;
    try {
        mergeStepsOfCard(*run, card, rows, g->complete);
    } catch (const std::exception &e) {
        // C++ does not allow co_await inside a catch block, so the handler only notes that the
        // vault was busy and the waiting happens after it.
        busy = isVaultBusy(e);
        if (!busy) {
            run->logWriteError(errorText(e));
            g->failed.insert(card);
        }
    }
    if (busy) {
        // Another connection held the vault: give it a moment (off this thread's clock) and try once more.
        run->endBatch();
        QCoro::Task<void> waiting = QCoro::sleepFor(std::chrono::milliseconds(50));
        co_await waiting;
        run->beginBatch();
        // This is the last try: an error now, busy or not, marks the card as failed.
        try {
            mergeStepsOfCard(*run, card, rows, g->complete);
        } catch (const std::exception &e) {
            run->logWriteError(errorText(e));
            g->failed.insert(card);
        }
    }
}

// Goes card by card, not row by row, because a list has to be merged as a whole. Rows are grouped
// first, the parents of all cards are then looked up together, and the cards are merged one after
// another. g is written across pauses, so it must live until the task ends.
QCoro::Task<void> applyCardList(std::shared_ptr<Run> run, const CloudTable &t, GroupResult *g)
{
    QStringList order;
    QCoro::Task<QHash<QString, QList<QJsonObject>>> grouping = byCard(g->rows, &order);
    const auto cards = co_await grouping;
    QCoro::Task<Lineage> checking = checkParents(run, t, liveCards(g->rows));
    const Lineage lineage = co_await checking;
    QList<QJsonObject> orphans;
    QSet<QString> noted;
    for (const QString &card : order) {
        run->checkStop();
        if (run->isCardPending(t.entity, card)) {
            g->skippedPending = true;
            g->pendingCards.insert(card);
            continue;
        }
        // Any row names the card's parents, and order holds only cards with at least one row, so
        // value(0) is a real row.
        if (leftOutForItsParents(lineage, card, cards.value(card).value(0), g, orphans, noted))
            continue;
        g->attempted.insert(card);
        QCoro::Task<void> merging = mergeCard(run, t, card, cards.value(card), g);
        co_await merging;
        // seen takes the cloud's rows only for a card that was fully read and stored; a partial
        // list there would pass for the whole card.
        if (g->complete && !g->failed.contains(card))
            g->seen.insert(card, cards.value(card));
        QCoro::Task<void> b = run->breathe();
        co_await b;
    }
    deleteEmptied(*run, g, t.entity, t.local.name);
    QCoro::Task<void> removing = removeOrphans(run, t, orphans);
    co_await removing;
}

} // namespace

// Picks the path by the table's kind. The link set gets the whole result because it must know
// whether the read was complete; the others act on the rows they got. A kind not named here does
// nothing.
QCoro::Task<void> applyPlainStep(std::shared_ptr<Run> run, const CloudTable &t, PagedResult result)
{
    if (t.apply == ApplyKind::KeyedRows) {
        QCoro::Task<void> a = applyKeyedRows(run, t, result.rows);
        co_await a;
    } else if (t.apply == ApplyKind::IdMappedRows) {
        QCoro::Task<void> a = applyIdMappedRows(run, t, result.rows);
        co_await a;
    } else if (t.apply == ApplyKind::LinkSet) {
        QCoro::Task<void> a = applyLinkSet(run, t, result);
        co_await a;
    } else if (t.apply == ApplyKind::DevicePrefs) {
        applyPreferences(*run, result.rows);
    }
}

// Deletes local rows whose parent row is missing, table by table in the order of cloudTables. A
// row deleted here can orphan others in turn, and those are caught in the same pass only if their
// table comes later.
void sweepLocalOrphans(Run &run)
{
    try {
        if (const int n = db::dropReplacedPlansWithoutPicture(); n > 0)
            warn(QStringLiteral("removed %1 kept plan(s) of pictures this vault no longer has").arg(n));
    } catch (const std::exception &e) {
        run.logWriteError(errorText(e));
    }
    // Only links the vault does not enforce itself can leave such rows behind.
    for (const CloudTable &t : cloudTables()) {
        if (t.local.name.isEmpty())
            continue;
        QSet<QString> enforced;
        // Each foreign key is noted as parent table, dot, column, the same form in which the loop
        // below looks it up.
        for (const db::Row &fk : run.read(QStringLiteral("SELECT \"table\" AS parent, \"from\" AS col FROM pragma_foreign_key_list('%1')").arg(t.local.name)))
            enforced.insert(fk.text(QStringLiteral("parent")) + u'.' + fk.text(QStringLiteral("col")));
        for (const ParentLink &p : t.parents) {
            const LocalTable &parent = cloudTable(p.table)->local;
            if (p.keepsParent || enforced.contains(parent.name + u'.' + p.local()))
                continue;
            // A null or empty reference means the row names no parent, so it is not an orphan. The
            // same text serves the count and the delete, so both speak of the same rows.
            const QString orphaned = QStringLiteral("FROM %1 WHERE %2 IS NOT NULL AND %2 <> '' AND %2 NOT IN (SELECT %3 FROM %4)")
                                         .arg(t.local.name, p.local(), parent.keys.value(0), parent.name);
            const qint64 n = run.read(QStringLiteral("SELECT COUNT(*) AS n ") + orphaned).value(0).value(QStringLiteral("n")).toLongLong();
            if (n == 0)
                continue;
            if (run.write(QStringLiteral("DELETE ") + orphaned))
                warn(QStringLiteral("%1: removed %2 row(s) of this vault whose %3 is gone").arg(t.local.name).arg(n).arg(p.noun));
        }
    }
}

// CardRow tables are applied row by row; every other kind is treated as a list and merged card by
// card.
QCoro::Task<void> applyCardGroup(std::shared_ptr<Run> run, const CloudTable &t, GroupResult *g)
{
    if (t.apply == ApplyKind::CardRow) {
        QCoro::Task<void> a = applyCardRows(run, t, g);
        co_await a;
    } else {
        QCoro::Task<void> a = applyCardList(run, t, g);
        co_await a;
    }
}

} // namespace bc::sync
