/*
 * Sends this device's changes to the cloud tables and refuses those that would overwrite what
 * another device did meanwhile. dispatch and dispatchMany look up an entity's table descriptor and
 * route its payload to a row write, a set replacement, a whole-list write, item operations or a
 * soft delete. Guarded writes read the cloud, compare it with the marks that CardMarks and
 * RowMarks keep in a local SQLite file, record what they are about to send, send it, then record
 * the server's answer. That order lets a retry after a lost reply recognise its own rows. A
 * process-wide generation counter keeps a running pull from overwriting marks recorded since it
 * began.
 */
#include "sync/pushWriters.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "core/localStorage.h"
#include "core/log.h"
#include "db/sqlite.h"
#include "db/vaultCrypto.h"
#include "store/devicePrefs.h"
#include "sync/outboxDrain.h"
#include "sync/pagedSelect.h"
#include "sync/stepCloudKeys.h"

#include <QCryptographicHash>
#include <qcoro/qcorotimer.h>
#include <QDateTime>
#include <QJsonDocument>
#include <algorithm>
#include <vector>

namespace bc::sync {

namespace {

constexpr const char *kTag = "BrambleSync";
// Rows asked for per page by selectAll, which goes on reading pages until the whole result is
// there.
constexpr int kPageSize = 1000;
// Ids put into one filter by the soft deletes of retireRows and pushWholeListsMany and by the
// reads of goneParents. 250 ids go out as requests of 100, 100 and 50.
constexpr int kRetireBatch = 100;
// Patches of one card in flight at a time. pushListItems awaits a group before starting the next,
// so 20 patches run as groups of 8, 8 and 4.
constexpr int kPatchParallel = 8;
// Longest quoted passage in a refusal notice, counted in QString characters and including the
// ellipsis that marks a cut.
constexpr int kUnsavedNoticeChars = 300;

// The error code that tells a refusal from a failure. mergedWrite, patchItems and checkListWrite
// compare against it to choose the status shown and whether other work goes on, so a refusal must
// carry exactly this text.
const QString kRemovedElsewhere = QStringLiteral("removed_elsewhere");

// Goes through the application clock, the same one requireLiveSession compares the session's
// expiry with, rather than through the system time directly.
QString nowStamp() { return cloudTimestamp(bc::clock().nowMs()); }

// A number is taken as milliseconds as it stands and a text is parsed as an ISO date. Anything
// else, null and an empty text included, gives -1, which recordReturned and pulledMark treat as no
// time at all.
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

// Accepts a structured column either as an object or as its JSON text. Text that does not parse to
// an object gives an empty one, so mergedPostop then starts from no boxes instead of failing.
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
    // A value that is not an array yields an empty list, because toArray() answers an empty array
    // for it.
    QStringList out;
    for (const QJsonValue &e : v.toArray())
        out << payloadText(e);
    return out;
}

PushOptions optionsFrom(const QString &op, const QJsonObject &p)
{
    // The column lists stay unset unless the payload holds arrays, and the difference counts: with
    // no columns pushRow writes the whole row, while an empty array leads to columnPush, which
    // finds nothing to add and writes nothing.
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
    // One store per process, created on first use. Sharing it means one connection and one record
    // of which keys were already imported.
    static MarksStore &instance()
    {
        static MarksStore store;
        return store;
    }

    // A card without a row and a card with an empty list look the same here. That suits the wrote
    // and retired marks; snapshots go through lookup, because there the difference decides how a
    // write is judged.
    QJsonArray entries(const QString &key, const QString &card) { return lookup(key, card).value_or(QJsonArray()); }

    // The entries of many cards under the key in one read; a card without a row is absent.
    QHash<QString, QJsonArray> entriesMany(const QString &key, const QStringList &cards)
    {
        QHash<QString, QJsonArray> out;
        // Returns before the database is opened, since an empty list has nothing to look up.
        if (cards.isEmpty())
            return out;
        const db::Connection c = connection(key);
        // The cards travel as one JSON text that json_each unpacks, so the statement has two
        // parameters however many cards are asked for and cannot run into SQLite's limit on bound
        // variables.
        const db::Rows rows = c.select(QStringLiteral("SELECT card, entries FROM card_marks WHERE mark_key = ? AND card IN "
                                                      "(SELECT value FROM json_each(?))"),
                                       {key, QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(cards)).toJson(QJsonDocument::Compact))});
        for (const db::Row &r : rows)
            out.insert(r.text(QStringLiteral("card")), QJsonDocument::fromJson(r.text(QStringLiteral("entries")).toUtf8()).array());
        return out;
    }

    // The card's entries, none when the card has no row under the key.
    std::optional<QJsonArray> lookup(const QString &key, const QString &card)
    {
        const db::Connection c = connection(key);
        const QVariant v = c.scalar(QStringLiteral("SELECT entries FROM card_marks WHERE mark_key = ? AND card = ?"), {key, card});
        // The entries column is declared NOT NULL, so a null answer means that there is no row,
        // not a row without entries.
        if (v.isNull())
            return std::nullopt;
        return QJsonDocument::fromJson(v.toString().toUtf8()).array();
    }

    // Makes the card the newest of its key with these entries, dropping the oldest cards past the cap.
    void put(const QString &key, const QString &card, const QJsonArray &entries, int maxCards = CardMarks::kMaxCards)
    {
        putMany(key, {qMakePair(card, entries)}, maxCards);
    }

    // The cap counts the cards of this one key, not those of the whole table. Snapshots and row
    // marks pass their own cap; the wrote and retired marks use the default.
    void putMany(const QString &key, const QList<QPair<QString, QJsonArray>> &cards, int maxCards = CardMarks::kMaxCards)
    {
        // The connection is fetched before the transaction starts, because fetching it may import
        // a key from the device store, which runs a transaction of its own.
        const db::Connection c = connection(key);
        db::withTransaction(c, [&] {
            // The newest sequence is read once: a pull records thousands of cards in one go.
            qint64 seq = c.scalar(QStringLiteral("SELECT coalesce(max(seq), 0) FROM card_marks WHERE mark_key = ?"), {key}).toLongLong();
            // Cards take rising sequence numbers in list order, so the last of the list counts as
            // the newest. If the highest number under the key is 41, three cards get 42, 43 and
            // 44, and a card that already had a row moves up to its new number.
            for (const auto &[card, entries] : cards)
                c.execute(QStringLiteral("INSERT INTO card_marks (mark_key, card, seq, entries) VALUES (?1, ?2, ?3, ?4) "
                                         "ON CONFLICT (mark_key, card) DO UPDATE SET seq = excluded.seq, entries = excluded.entries"),
                          {key, card, ++seq, QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact))});
            // The subquery finds the sequence number of the last card to keep, and older ones go.
            // With a cap of 3 and numbers 5, 6, 7 and 9, OFFSET 2 lands on 6 and row 5 is deleted.
            // With fewer cards than the cap the subquery is null, the comparison is not true and
            // nothing is deleted.
            c.execute(QStringLiteral("DELETE FROM card_marks WHERE mark_key = ?1 AND seq < (SELECT seq FROM card_marks "
                                     "WHERE mark_key = ?1 ORDER BY seq DESC LIMIT 1 OFFSET ?2)"),
                      {key, maxCards - 1});
        });
    }

private:
    db::Connection connection(const QString &key)
    {
        const QString path = appDataDir() + QStringLiteral("/sync_marks.sqlite");
        // The path is worked out on each call, so a changed app data folder leads to a new
        // connection instead of marks going to the old file.
        if (!conn_.isOpen() || path_ != path) {
            db::Connection c = db::openConnection(path);
            // Run through select because setting the journal mode answers with a row. Write-ahead
            // logging with synchronous NORMAL makes the many small commits cheaper than a full
            // sync each time.
            for (const char *pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"})
                c.select(QString::fromLatin1(pragma));
            c.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS card_marks (mark_key TEXT NOT NULL, card TEXT NOT NULL, "
                                     "seq INTEGER NOT NULL, entries TEXT NOT NULL, PRIMARY KEY (mark_key, card))"));
            // Serves the newest-number lookup and the ordering by age in putMany, both of which
            // work within one key.
            c.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS card_marks_age ON card_marks (mark_key, seq)"));
            conn_ = c;
            path_ = path;
            // What was imported belongs to one database file. After a switch to another file, each
            // key has to be looked for in the device store again.
            imported_.clear();
        }
        // The device store is asked once per key for an open database; later calls skip straight
        // to the connection.
        if (!imported_.contains(key)) {
            imported_.insert(key);
            importFromDeviceStore(key);
        }
        return conn_;
    }

    // Marks kept in the device store by earlier versions move here once, oldest card first.
    void importFromDeviceStore(const QString &key)
    {
        // Works on conn_ directly rather than through connection(), which is the caller and has
        // already set it.
        const auto stored = localStorage().getItem(key);
        if (!stored)
            return;
        db::withTransaction(conn_, [&] {
            // Imported cards are numbered after those already under the key, in the order of the
            // stored array, so that order becomes their age.
            qint64 seq = conn_.scalar(QStringLiteral("SELECT coalesce(max(seq), 0) FROM card_marks WHERE mark_key = ?"), {key}).toLongLong();
            for (const QJsonValue &e : QJsonDocument::fromJson(stored->toUtf8()).array()) {
                const QJsonArray pair = e.toArray();
                // An element that is not a pair of a card and its entries is passed over, so one
                // damaged element does not lose the others.
                if (pair.size() != 2 || !pair[0].isString())
                    continue;
                // A card that already has a row here keeps it; the text from the device store does
                // not replace it. The sequence number is used up all the same, which is harmless
                // because gaps in it mean nothing.
                conn_.execute(QStringLiteral("INSERT OR IGNORE INTO card_marks (mark_key, card, seq, entries) VALUES (?, ?, ?, ?)"),
                              {key, pair[0].toString(), ++seq,
                               QString::fromUtf8(QJsonDocument(pair[1].toArray()).toJson(QJsonDocument::Compact))});
            }
        });
        // Removed only once the transaction has gone through. An exception inside it leaves the
        // stored text where it was.
        localStorage().removeItem(key);
    }

    db::Connection conn_;
    // The file conn_ was opened on, compared with the current data folder on each call.
    QString path_;
    // Mark keys whose device-store text has already been looked for in this database.
    QSet<QString> imported_;
};

// Adds entries (each [id, ms] or an id) to the card's list, newest last, within the caps.
// The card's entries with added put last (an id added again moves to the end), the oldest dropped past the cap.
QJsonArray withAdded(const QJsonArray &entries, const QJsonArray &added)
{
    // Reads both shapes of entry: wrote marks are [id, ms] pairs, retired marks are plain ids.
    auto idOf = [](const QJsonValue &e) { return e.isArray() ? e.toArray().at(0).toString() : e.toString(); };
    QSet<QString> addedIds;
    for (const QJsonValue &e : added)
        addedIds.insert(idOf(e));
    // Old entries whose id is added again are left out here and return at the end with their new
    // value. Stored [a, 10], [b, 20] with [a, 30] added becomes [b, 20], [a, 30], so an id has one
    // entry and the front of the list is the oldest.
    QJsonArray kept;
    for (const QJsonValue &e : entries)
        if (!addedIds.contains(idOf(e)))
            kept.append(e);
    for (const QJsonValue &e : added)
        kept.append(e);
    while (kept.size() > CardMarks::kMaxIdsPerCard)
        kept.removeFirst();
    return kept;
}

// Reads the card's entries, merges and writes them back. A failure is logged and the push goes on:
// the price is that a later check may take this device's own row for someone else's and refuse,
// not that something is overwritten.
void addMarks(const QString &key, const QString &card, const QJsonArray &added)
{
    try {
        MarksStore &store = MarksStore::instance();
        store.put(key, card, withAdded(store.entries(key, card), added));
    } catch (const std::exception &e) {
        log::warn(kTag, QStringLiteral("could not keep %1: %2").arg(key, errorText(e)));
    }
}

// addMarks for many cards in one write.
void addMarksMany(const QString &key, const QList<QPair<QString, QJsonArray>> &cards)
{
    try {
        MarksStore &store = MarksStore::instance();
        // Cards with nothing to add are left out of the read and of the write, so their place in
        // the order of age does not change either.
        QStringList touched;
        for (const auto &[card, added] : cards)
            if (!added.isEmpty())
                touched.append(card);
        // One read for all the cards, then one write below, instead of a pair of statements for
        // each card as addMarks would make.
        const QHash<QString, QJsonArray> stored = store.entriesMany(key, touched);
        QList<QPair<QString, QJsonArray>> rows;
        for (const auto &[card, added] : cards)
            if (!added.isEmpty())
                rows.append({card, withAdded(stored.value(card), added)});
        if (!rows.isEmpty())
            store.putMany(key, rows);
    } catch (const std::exception &e) {
        log::warn(kTag, QStringLiteral("could not keep %1: %2").arg(key, errorText(e)));
    }
}

// A failed read answers no marks. The checks then find none of the changed rows to be this
// device's own, so the error leans towards refusing a write rather than overwriting.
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
    // Holds the last key and its text. Asking for one table's cards in a row parses the JSON once;
    // another key or a changed text replaces what is held.
    static QString lastKey, lastText;
    static QJsonObject parsed;
    const auto stored = localStorage().getItem(key);
    if (!stored)
        return {};
    // Comparing the whole text notices a rewrite by the pull without the pull having to announce
    // it.
    if (key != lastKey || *stored != lastText) {
        lastKey = key;
        lastText = *stored;
        parsed = QJsonDocument::fromJson(stored->toUtf8()).object();
    }
    return parsed;
}

// A card is one procedure as done for one surgeon: procedure p1 and surgeon s1 give "p1__s1". The
// ids of its list rows add another "__" and a suffix, and many checks here rely on that prefix, so
// the separator must not change.
QString cardOf(const QString &procedureId, const QString &surgeonId) { return procedureId + QStringLiteral("__") + surgeonId; }

// The descriptor of a table this file names.
const CloudTable &tableNamed(const QString &personalTable) { return *cloudTable(personalTable); }

// Item-by-item saves exist for the card lists.
const CloudTable *listTableOf(const QString &entity)
{
    // Null both for an unknown entity and for a table that is not a list; pushListItems turns
    // either into an error.
    const CloudTable *t = cloudTableOfEntity(entity);
    return t && t->isList() ? t : nullptr;
}

// When each card's snapshot was last recorded by a write, in a counter of this process.
quint64 marksGeneration = 0;
QHash<QString, quint64> &writtenAt()
{
    // Keyed by mark key, newline and card or row id, with the counter's value at the last recorded
    // write. A pull hands in the value it noted at its start, and recordPulled skips the entries
    // with a higher one. It lives in memory only and starts empty with the process.
    static QHash<QString, quint64> at;
    return at;
}

// The columns a list's rows are compared by, with their id and stamp.
QString listSelect(const CloudTable &t)
{
    // Used both for reading the live rows and for the replies to list writes, so that knownRows
    // works out its digests from the same columns in both cases. With different columns a row just
    // written would look changed at the next check.
    return (QStringList{QStringLiteral("id"), QStringLiteral("updated_at"), t.list.orderColumn} + t.list.textColumns +
            t.list.flagColumns)
        .join(u',');
}

// Keyed by row id. With sent set, the time becomes -1, so listChangeSince can recognise such a row
// only by its content and order, never by its stamp.
QHash<QString, KnownRow> knownRows(const CloudTable &t, const QJsonArray &rows, bool sent = false)
{
    QHash<QString, KnownRow> out;
    for (const QJsonValue &v : rows) {
        KnownRow k = knownRowOf(t, v.toObject());
        if (sent)
            k.ms = -1; // the cloud stamps its own time
        out.insert(v.toObject().value(QStringLiteral("id")).toString(), k);
    }
    return out;
}

// Each row becomes a five-part array: kind, id, time, order and content digest, with "s" for a row
// seen and "p" for one sent. Times go in as doubles, which hold millisecond values exactly up to
// 2^53.
QJsonArray snapshotEntries(const CardSnapshot &known)
{
    QJsonArray out;
    auto add = [&out](const char *kind, const QHash<QString, KnownRow> &rows) {
        for (auto it = rows.begin(); it != rows.end(); ++it)
            out.append(QJsonArray{QLatin1String(kind), it.key(), double(it->ms), double(it->order), it->content});
    };
    add("s", known.seen);
    add("p", known.sent);
    return out;
}

CardSnapshot snapshotOf(const QJsonArray &entries)
{
    // The reverse of snapshotEntries, and tied to its element order. An absent time reads as -1,
    // which is the value for unknown, and any kind other than "p" counts as seen.
    CardSnapshot out;
    for (const QJsonValue &v : entries) {
        const QJsonArray e = v.toArray();
        const KnownRow k{qint64(e.at(2).toDouble(-1)), e.at(4).toString(), qint64(e.at(3).toDouble())};
        (e.at(0).toString() == QLatin1String("p") ? out.sent : out.seen).insert(e.at(1).toString(), k);
    }
    return out;
}

// What a refused write would have saved, for the notice and the log: the texts of its rows that the
// list this device started from (what it last saw, else the cloud's live rows) does not hold.
QStringList unsavedTexts(const CloudTable &t, const QJsonArray &rows, const QHash<QString, KnownRow> &startedFrom)
{
    // Counts copies rather than noting presence. If the starting list held the same item once and
    // the refused list holds it twice, the first copy is used up and the second is reported as
    // unsaved.
    QHash<QString, int> there;
    for (const KnownRow &k : startedFrom)
        ++there[k.content];
    QStringList out;
    for (const QJsonValue &v : rows) {
        const QJsonObject row = v.toObject();
        // Indexing creates a zero count for content the starting list did not hold, so such a row
        // falls through to being quoted.
        int &count = there[knownRowOf(t, row).content];
        if (count > 0) {
            --count;
            continue;
        }
        QStringList texts;
        for (const QString &c : t.list.textColumns)
            if (const QString text = payloadText(row.value(c)).trimmed(); !text.isEmpty())
                texts << text;
        // A row whose text columns are all blank is left out, since there would be nothing to
        // quote.
        if (!texts.isEmpty())
            out << texts.join(QStringLiteral(" — "));
    }
    return out;
}

// The texts of a card row's fields, what a refused card write would have saved.
QString fieldText(const QJsonValue &v)
{
    if (v.isString()) {
        // Post-op boxes and other structured fields: their texts only.
        const QJsonDocument doc = QJsonDocument::fromJson(v.toString().toUtf8());
        // Ordinary text, and JSON that is not an object, is quoted as it stands. Only an object is
        // taken apart, and then value by value.
        if (!doc.isObject())
            return v.toString().trimmed();
        QStringList parts;
        for (const QJsonValue &e : doc.object())
            if (const QString p = fieldText(e); !p.isEmpty())
                parts << p;
        return parts.join(QStringLiteral(" — "));
    }
    // An object is turned into its JSON text so that the branch above handles it too, at any
    // depth. Numbers, booleans, null and arrays give an empty text and so are not quoted.
    return v.isObject() ? fieldText(QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact))) : QString();
}

// The key columns and the stamp are passed over because they say which row it is, not what the
// user wrote.
QStringList cardFieldTexts(const CloudTable &t, const QJsonObject &row)
{
    QStringList out;
    for (auto it = row.begin(); it != row.end(); ++it)
        if (!t.columnKeys.contains(it.key()) && it.key() != QLatin1String("updated_at"))
            if (const QString text = fieldText(it.value()); !text.isEmpty())
                out << text;
    return out;
}

// The refusal's text with what was not saved quoted after it (bounded; the log keeps it whole).
QString withUnsaved(const QString &message, const QStringList &unsaved)
{
    if (unsaved.isEmpty())
        return message;
    QString quoted;
    for (const QString &text : unsaved)
        quoted += (quoted.isEmpty() ? QString() : QStringLiteral(", ")) + u'\u201c' + text + u'\u201d';
    // The limit applies to the joined quotes, not to each text. With a limit of 300, a passage of
    // 350 characters is cut to its first 299 and an ellipsis.
    if (quoted.size() > kUnsavedNoticeChars)
        quoted = quoted.left(kUnsavedNoticeChars - 1) + u'\u2026';
    return message + QStringLiteral(" Not saved: ") + quoted + u'.';
}

// Logs the texts in full, then builds the error with the shortened quotes. It does not throw: the
// one-card writers throw the result, while the batch writer stores it in that entry's slot.
bc::Error refusal(const QString &message, const QString &card, const QString &table, const QStringList &unsaved)
{
    if (!unsaved.isEmpty())
        log::warn(kTag, QStringLiteral("%1 %2: not saved: %3").arg(table, card, unsaved.join(QStringLiteral(" | "))));
    return removedElsewhere(withUnsaved(message, unsaved));
}

QString listChangeMessage(ListChange change, const QString &personalTable)
{
    // The default branch stands for Changed. None would land there too, so callers test for it
    // first.
    switch (change) {
    case ListChange::Added:
        return itemAddedMessage(personalTable);
    case ListChange::Removed:
        return itemRemovedMessage(personalTable);
    default:
        return itemChangedMessage(personalTable);
    }
}


// ---- Rows whose writes merge ----------------------------------------------------------------------

QString digestOf(const QString &text)
{
    // Sixteen base64 characters hold 96 bits of the hash. The digest serves to notice that two
    // values differ and keeps the marks small; the text cannot be read back from it.
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toBase64().left(16));
}

QJsonArray entriesOf(const QJsonValue &v)
{
    // Takes the list as an array or as its JSON text. Text that is not an array counts as no
    // entries.
    if (v.isArray())
        return v.toArray();
    return QJsonDocument::fromJson(v.toString().toUtf8()).array();
}

QString entryId(const QJsonValue &e) { return jsonText(e.toObject().value(QStringLiteral("id"))); }

// A column's value as compared between devices: a list of entries by id, without the path of its
// file on one device; anything else as its text.
QString comparedText(const CloudTable &t, const QString &column, const QJsonValue &v)
{
    // Columns that are not lists of entries are compared as plain text, so there any difference in
    // the text counts as a change.
    if (!t.unionColumns.contains(column))
        return jsonText(v);
    QList<QJsonObject> entries;
    for (const QJsonValue &e : entriesOf(v)) {
        QJsonObject o = e.toObject();
        o.remove(QStringLiteral("filePath"));
        entries << o;
    }
    // Sorting by id keeps a mere change of order from counting as an edit.
    std::sort(entries.begin(), entries.end(), [](const QJsonObject &a, const QJsonObject &b) { return entryId(a) < entryId(b); });
    QJsonArray sorted;
    for (const QJsonObject &o : entries)
        sorted.append(o);
    return QString::fromUtf8(QJsonDocument(sorted).toJson(QJsonDocument::Compact));
}

// The columns a merge compares: the table's known columns but the id.
QStringList mergedColumns(const CloudTable &t)
{
    QStringList out = t.columns;
    out.removeAll(QStringLiteral("id"));
    return out;
}

// The states are stored by position, the seen one first and the sent one second, so an unknown
// state has to be written as null rather than left out.
QJsonValue rowStateJson(const std::optional<RowState> &state)
{
    if (!state)
        return QJsonValue::Null;
    QJsonObject columns;
    for (auto it = state->columns.begin(); it != state->columns.end(); ++it)
        columns.insert(it.key(), it.value());
    return QJsonObject{{"ms", double(state->ms)}, {"d", state->deleted}, {"c", columns}};
}

std::optional<RowState> rowStateFrom(const QJsonValue &v)
{
    if (!v.isObject())
        return std::nullopt;
    const QJsonObject o = v.toObject();
    RowState out;
    // Stored as a double because JSON has no integers; an absent time reads as -1, the same value
    // rowStateOf gives a row without a stamp.
    out.ms = qint64(o.value(QStringLiteral("ms")).toDouble(-1));
    out.deleted = o.value(QStringLiteral("d")).toBool();
    const QJsonObject columns = o.value(QStringLiteral("c")).toObject();
    for (auto it = columns.begin(); it != columns.end(); ++it)
        out.columns.insert(it.key(), it.value().toString());
    return out;
}

QString capitalised(const QString &text) { return text.isEmpty() ? text : text.left(1).toUpper() + text.mid(1); }

// What a refused row write would have saved: the quoted texts of its columns (all of them when none is named).
QStringList quotedColumns(const CloudTable &t, const QJsonObject &row, const QStringList &columns)
{
    // A table without a quote function gives no texts, and the refusal then stands without a "Not
    // saved" part.
    if (!t.quote)
        return {};
    if (columns.isEmpty())
        return t.quote(row);
    // Builds a row of just the named columns and its id, so that the table's own quote function
    // words the partial refusal too.
    QJsonObject only{{"id", row.value(QStringLiteral("id"))}};
    for (const QString &c : columns)
        only.insert(c, row.value(c));
    QStringList out = t.quote(only);
    // A column named sort_order, for example, is quoted as "the sort order", so the user still
    // learns which part was not saved.
    if (out.isEmpty())
        for (const QString &c : columns) // a column without words of its own (an order, a link): its name
            out << QStringLiteral("the ") + QString(c).replace(u'_', u' ');
    return out;
}
} // namespace

// ---- Messages and marks ---------------------------------------------------------------------------

QString itemNoun(const QString &t)
{
    const CloudTable *d = cloudTable(t);
    // The general noun covers tables that are unknown or not lists, so the messages built on it
    // always read as a sentence.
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

QString itemAddedMessage(const QString &t)
{
    return itemNoun(t) + QStringLiteral(" on this card was added on another device, so this change was not saved. "
                                         "The card now shows it as it is there.");
}

QString itemChangedMessage(const QString &t)
{
    return itemNoun(t) + QStringLiteral(" on this card was changed on another device, so this change was not saved. "
                                         "The card now shows it as it is there.");
}

QString itemAddedOrChangedMessage(const QString &t)
{
    return itemNoun(t) + QStringLiteral(" on this card was added or changed on another device, so this change was not "
                                         "saved. The card now shows it as it is there.");
}

// The digest covers the item's content and the order is kept beside it, not inside it.
// listChangeSince needs the two apart to tell an item that moved from one that was rewritten.
KnownRow knownRowOf(const CloudTable &t, const QJsonObject &cloudRow)
{
    const QByteArray digest = QCryptographicHash::hash(listItemContent(t, cloudRow).toUtf8(), QCryptographicHash::Sha1);
    return {msOf(cloudRow.value(QStringLiteral("updated_at"))), QString::fromLatin1(digest.toBase64().left(16)),
            listItemOrder(t, cloudRow)};
}

// Finds what others did to a card since this device last knew it. It first drops the live rows it
// can explain, then weighs the new rows against the vanished ones by content. None means that the
// write may go on.
ListChange listChangeSince(const CardSnapshot &known, const QHash<QString, KnownRow> &live, const QSet<QString> &retiredHere,
                           bool emptying)
{
    // Ignores id and stamp, so it answers whether two rows show the user the same thing in the
    // same place.
    auto sameItem = [](const KnownRow &a, const KnownRow &b) { return a.content == b.content && a.order == b.order; };
    // Rows this device did not see or send as they are now, and rows it saw that someone else removed.
    QList<KnownRow> appeared, gone;
    for (auto it = live.begin(); it != live.end(); ++it) {
        // A live row that matches one this device sent is its own write, perhaps one whose reply
        // never came, and does not count as someone else's.
        const auto sent = known.sent.constFind(it.key());
        if (sent != known.sent.cend() && sameItem(*sent, *it))
            continue;
        // A known stamp that is unchanged settles it, and so does equal content under a new stamp,
        // because a row written again without a change is no conflict. A time of -1 cannot match
        // and leaves the content to decide.
        const auto seen = known.seen.constFind(it.key());
        if (seen != known.seen.cend() && ((seen->ms >= 0 && seen->ms == it->ms) || sameItem(*seen, *it)))
            continue;
        appeared << *it;
        // A row edited elsewhere counts on both sides: its new form appeared and its old one is
        // gone. The counts below then come out as one added and one removed, which reads as
        // Changed.
        if (seen != known.seen.cend())
            gone << *seen;
    }
    // A row no longer live counts as removed elsewhere unless this device retired it itself, which
    // is what retiredHere is for.
    for (auto it = known.seen.begin(); it != known.seen.end(); ++it)
        if (!live.contains(it.key()) && !retiredHere.contains(it.key()))
            gone << *it;
    if (appeared.isEmpty() && gone.isEmpty())
        return ListChange::None;
    // What the items hold decides what happened, whatever their ids: a list rewritten elsewhere
    // carries its items under new ids.
    QHash<QString, int> held, placed;
    // Items A and B rewritten under new ids appear twice and vanish twice, so both counts return
    // to 0 and nothing changed. If A moved from place 0 to 1, its content count is 0 but "A@1"
    // stands at +1 and "A@0" at -1, which makes it a change of place.
    for (const KnownRow &r : appeared) {
        ++held[r.content];
        ++placed[r.content + u'@' + QString::number(r.order)];
    }
    for (const KnownRow &r : gone) {
        --held[r.content];
        --placed[r.content + u'@' + QString::number(r.order)];
    }
    const auto any = [](const QHash<QString, int> &counts, auto test) {
        return std::any_of(counts.begin(), counts.end(), test);
    };
    const bool added = any(held, [](int n) { return n > 0; });
    const bool removed = any(held, [](int n) { return n < 0; });
    if (added && removed)
        return ListChange::Changed;
    if (added)
        return ListChange::Added;
    // When this write empties the list, an item someone else removed is no conflict, because both
    // want it gone. One added elsewhere still is, and was answered above.
    if (removed)
        return emptying ? ListChange::None : ListChange::Removed;
    // The same items: a change only when some moved.
    return any(placed, [](int n) { return n != 0; }) ? ListChange::Changed : ListChange::None;
}

QString itemUnreadableMessage(const QString &t)
{
    return itemNoun(t) + QStringLiteral(" on this card could not be read on this device, so this change was not saved. "
                                         "The card will show it as it is in the cloud.");
}

// The stem of the mark keys: the suffixes _wrote_, _retired_, _seen_, _cards_ and _rows_ with a
// table name follow it. User u1 in workspace w9 gets a stem ending in "u1_ws_w9", so the marks of
// different users and workspaces stay apart. Changing this text would cut existing marks off from
// their keys.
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
    // An entry is the pair of row id and stamp. changedSinceVerdict later asks whether the cloud's
    // stamp is still exactly this one.
    QJsonArray added;
    for (const auto &[id, ms] : ids)
        added.append(QJsonArray{id, double(ms)});
    addMarks(w + QStringLiteral("_wrote_") + table, card, added);
}

// The same marks as recordWrote for many cards, handed over together so that a batch costs one
// read and one write. Cards without ids are dropped further down, in addMarksMany.
void CardMarks::recordWroteMany(const QString &w, const QString &table, const QList<QPair<QString, QList<QPair<QString, qint64>>>> &cards)
{
    QList<QPair<QString, QJsonArray>> added;
    for (const auto &[card, ids] : cards) {
        QJsonArray entries;
        for (const auto &[id, ms] : ids)
            entries.append(QJsonArray{id, double(ms)});
        added.append({card, entries});
    }
    addMarksMany(w + QStringLiteral("_wrote_") + table, added);
}

// Row id to the stamp last recorded for it. An id this device has no mark for is absent, and
// callers use -1 in its place, which no readable stamp equals.
QHash<QString, qint64> CardMarks::wrote(const QString &w, const QString &table, const QString &card)
{
    QHash<QString, qint64> out;
    for (const QJsonValue &e : marksOf(w + QStringLiteral("_wrote_") + table, card))
        out.insert(e.toArray().at(0).toString(), qint64(e.toArray().at(1).toDouble()));
    return out;
}

// Callers record the ids before they send the soft delete, so that rows found deleted later are
// known as this device's doing even if the reply was lost.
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

// No value means that this device has no record of the card, or could not read it, and
// checkListWrite then turns to the pull's mark. An empty snapshot is something else: the card is
// known to have no rows.
std::optional<CardSnapshot> CardMarks::snapshot(const QString &w, const QString &table, const QString &card)
{
    try {
        const std::optional<QJsonArray> entries = MarksStore::instance().lookup(w + QStringLiteral("_seen_") + table, card);
        return entries ? std::optional<CardSnapshot>(snapshotOf(*entries)) : std::nullopt;
    } catch (const std::exception &e) {
        log::warn(kTag, QStringLiteral("could not read what was seen of %1: %2").arg(card, errorText(e)));
        return std::nullopt;
    }
}

// Taken at the start of a pull and handed back as since, it divides the marks recorded before the
// pull's reads from those recorded during them.
quint64 CardMarks::generation() { return marksGeneration; }

void CardMarks::recordSnapshot(const QString &w, const QString &table, const QString &card, const CardSnapshot &known)
{
    // Kept before the write it guards is sent: a write whose reply is lost is still known as this device's.
    const QString key = w + QStringLiteral("_seen_") + table;
    // Not caught here, unlike in recordPulled: when the snapshot cannot be stored, the exception
    // keeps the caller from sending a write it could not recognise afterwards.
    MarksStore::instance().put(key, card, snapshotEntries(known), kMaxSnapshotCards);
    // The counter is raised before its value is stored, so the number is higher than what any pull
    // already under way noted at its start.
    writtenAt().insert(key + u'\n' + card, ++marksGeneration);
}

void CardMarks::recordPulled(const QString &w, const QString &table, const QHash<QString, QList<QJsonObject>> &liveByCard,
                             quint64 since)
{
    const CloudTable *t = cloudTable(table);
    if (!t || !t->isList() || liveByCard.isEmpty())
        return;
    const QString key = w + QStringLiteral("_seen_") + table;
    QList<QPair<QString, QJsonArray>> cards;
    for (auto it = liveByCard.begin(); it != liveByCard.end(); ++it) {
        // A pull that began at generation 7 may have read this card before a push recorded it at
        // 8. Since 8 is greater than 7, the pull's older view is dropped and the push's snapshot
        // stays.
        if (writtenAt().value(key + u'\n' + it.key()) > since)
            continue;
        // Holds live rows alone and no sent ones: a complete read of the card replaces whatever
        // was in doubt about earlier writes.
        CardSnapshot known;
        for (const QJsonObject &row : *it)
            if (!isDeletedRow(row))
                known.seen.insert(row.value(QStringLiteral("id")).toString(), knownRowOf(*t, row));
        cards << qMakePair(it.key(), snapshotEntries(known));
    }
    try {
        // A failure costs only the refreshed snapshots, so it is logged and the pull goes on.
        MarksStore::instance().putMany(key, cards, kMaxSnapshotCards);
    } catch (const std::exception &e) {
        log::warn(kTag, QStringLiteral("could not keep what the pull saw of %1: %2").arg(table, errorText(e)));
    }
}

// The time up to which the pull had seen the card. Without a readable one there is nothing to
// compare against, and changedSinceVerdict raises no objection.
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

// Gives a row from either side the same form, with one digest per compared column, so that
// mergedWrite can set the local row, the cloud's row and the remembered ones side by side.
RowState rowStateOf(const CloudTable &t, const QJsonObject &cloudRow)
{
    RowState out;
    out.ms = cloudRow.contains(QStringLiteral("updated_at")) ? msOf(cloudRow.value(QStringLiteral("updated_at"))) : -1;
    out.deleted = isDeletedRow(cloudRow);
    // Columns the row lacks get a digest as well, so the states have the same keys and can be
    // compared column by column.
    for (const QString &c : mergedColumns(t))
        out.columns.insert(c, digestOf(comparedText(t, c, cloudRow.value(c))));
    return out;
}

QJsonValue unitedEntries(const QJsonValue &cloud, const QJsonValue &mine)
{
    // The cloud's entries come first and stay as they are; this device's are added when their id
    // is not there yet. Cloud [a, b] with local [b, c] gives [a, b, c], and b is the cloud's
    // version. The result is JSON text, not an array.
    QJsonArray united = entriesOf(cloud);
    QSet<QString> ids;
    for (const QJsonValue &e : united)
        ids.insert(entryId(e));
    for (const QJsonValue &e : entriesOf(mine))
        if (!ids.contains(entryId(e)))
            united.append(e);
    return QString::fromUtf8(QJsonDocument(united).toJson(QJsonDocument::Compact));
}

RowKnown RowMarks::known(const QString &w, const QString &table, const QString &id)
{
    try {
        const std::optional<QJsonArray> entries = MarksStore::instance().lookup(w + QStringLiteral("_rows_") + table, id);
        if (!entries)
            return {};
        // The stored array holds the seen state first and the sent state second; either may be
        // null. When nothing is known or the read fails, both are unset, and mergedWrite takes the
        // cloud's present row as its base.
        return {rowStateFrom(entries->at(0)), rowStateFrom(entries->at(1))};
    } catch (const std::exception &e) {
        log::warn(kTag, QStringLiteral("could not read what was seen of %1 %2: %3").arg(table, id, errorText(e)));
        return {};
    }
}

void RowMarks::recordSeen(const QString &w, const QString &table, const QString &id, const RowState &seen)
{
    const QString key = w + QStringLiteral("_rows_") + table;
    try {
        // The second place is set to null: once the row has been seen as it stands, what was sent
        // before no longer needs explaining.
        MarksStore::instance().put(key, id, QJsonArray{rowStateJson(seen), QJsonValue::Null}, kMaxRows);
    } catch (const std::exception &e) {
        log::warn(kTag, QStringLiteral("could not keep what was seen of %1 %2: %3").arg(table, id, errorText(e)));
    }
    // Noted even when the store failed, so a pull already under way still leaves this row's marks
    // alone.
    writtenAt().insert(key + u'\n' + id, ++marksGeneration);
}

void RowMarks::recordSent(const QString &w, const QString &table, const QString &id, const RowState &sent)
{
    // Kept before the write is sent; a failure to keep it stops the write.
    const QString key = w + QStringLiteral("_rows_") + table;
    // The seen state is read back and stored again with the new sent one. Until the reply arrives,
    // the next comparison needs both: the base to merge from and the write that may or may not
    // have landed.
    const RowKnown before = known(w, table, id);
    MarksStore::instance().put(key, id, QJsonArray{rowStateJson(before.seen), rowStateJson(sent)}, kMaxRows);
    writtenAt().insert(key + u'\n' + id, ++marksGeneration);
}

void RowMarks::recordPulled(const QString &w, const QString &table, const QList<QJsonObject> &rows, quint64 since)
{
    const CloudTable *t = cloudTable(table);
    if (!t || rows.isEmpty())
        return;
    const QString key = w + QStringLiteral("_rows_") + table;
    QList<QPair<QString, QJsonArray>> seen;
    for (const QJsonObject &row : rows) {
        const QString id = payloadText(row.value(QStringLiteral("id")));
        // The same test as for the card snapshots: a row written or deleted here since the pull
        // began keeps its newer marks.
        if (writtenAt().value(key + u'\n' + id) > since)
            continue;
        seen << qMakePair(id, QJsonArray{rowStateJson(rowStateOf(*t, row)), QJsonValue::Null});
    }
    try {
        MarksStore::instance().putMany(key, seen, kMaxRows);
    } catch (const std::exception &e) {
        log::warn(kTag, QStringLiteral("could not keep what the pull saw of %1: %2").arg(table, errorText(e)));
    }
}

// ---- Writers ---------------------------------------------------------------------------------------

PushWriters::PushWriters(WriterPorts ports) : ports_(std::move(ports))
{
    // Only the ports left empty are filled in, so a caller can replace any one of them and keep
    // the usual ones for the rest. The workspace defaults to none, which is the personal scope.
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

// Takes workspace, user, row filter and mark key together as one value. Writers carry this copy
// through their awaits, so that all the requests of a write keep to the scope it began in.
PushWriters::Scope PushWriters::currentScope() const
{
    Scope s;
    s.workspaceId = ports_.workspaceId();
    // Without a session the user id is empty, so writers call requireLiveSession, which refuses
    // that case, rather than this directly.
    const auto session = ports_.client->session();
    s.userId = session ? session->user.id : QString();
    s.filter = scopeFilterFor(s.workspaceId, s.userId);
    s.w = pullWatermarkKey(s.userId, s.workspaceId);
    return s;
}

// The workspace can change while a write is waiting for the cloud. Called between the last read
// and the send, this stops the write; the error has no refusal code, so it counts as something to
// retry.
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
    // The expiry is in seconds and the clock in milliseconds, hence the factor of 1000. A session
    // that ends exactly now counts as expired.
    if (session->expires_at * 1000 <= bc::clock().nowMs()) {
        try {
            QCoro::Task<CloudSession> refreshing = ports_.client->refreshSession();
            co_await refreshing;
        } catch (const bc::Error &e) {
            // Tells an unreachable server from a rejected session. A reply of 503, or none at all,
            // becomes NETWORK; a 400 becomes NO_SESSION, which a retry alone would not cure.
            if (e.code() == QLatin1String("NETWORK") || e.status() == 0 || e.status() >= 500)
                throw bc::Error(QStringLiteral("fetch failed — auth server unreachable, write held"), QStringLiteral("NETWORK"));
            throw bc::Error(QStringLiteral("not authenticated — no live session, write held"), QStringLiteral("NO_SESSION"));
        }
    }
    // The scope is built after the refresh, from the session as it stands then.
    co_return currentScope();
}

// True lets the row through, false means leave it out quietly, and an exception means try again
// later. The placeholder stands in for content this device could not decrypt, so sending it would
// replace the real text in the cloud.
bool PushWriters::passesPlaceholderCheck(const QString &table, const QJsonObject &row) const
{
    for (auto it = row.begin(); it != row.end(); ++it) {
        if (!it.value().isString() || !db::isVaultPlaceholder(it.value().toString()))
            continue;
        // While the key is not there yet the content may still become readable, so the push is put
        // off. With the key at hand the text will not come back, and the row is skipped for good.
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

// Starts a query with the filter on the owner of the rows, user or workspace. Reads, patches and
// deletes begin here; upserts carry the scope in their rows instead.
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
    // The original exception is passed on with its code and status, which callers use to tell a
    // lost connection from a rejected request.
    if (read.failure)
        std::rethrow_exception(read.failure);
    // A list cut short must not be returned: the rows absent from it would look to listChangeSince
    // like items removed on another device.
    if (!read.complete)
        throw bc::Error(read.problem);
    co_return read.rows;
}

QCoro::Task<CloudResponse> PushWriters::upsertRows(QString table, QStringList keys, QJsonArray rows, Scope s, bool insertOnly,
                                                   QString returning)
{
    RestQuery q(table);
    // A row counts as already present when the scope column and the table's own keys match, so the
    // same id under another scope is a different row.
    q.onConflict(QStringList{s.filter.column} + keys);
    RestOptions opts;
    // Ignoring duplicates leaves an existing row untouched, which is what an insert-only push
    // needs; merging them writes the sent columns over it.
    opts.prefer << (insertOnly ? QStringLiteral("resolution=ignore-duplicates") : QStringLiteral("resolution=merge-duplicates"));
    // The written rows come back only when columns are named. List writes ask for them to learn
    // the server's stamps; plain upserts do without.
    if (!returning.isEmpty()) {
        q.select(returning);
        opts.prefer << QStringLiteral("return=representation");
    }
    QJsonArray scopedRows;
    // The scope is put into the rows here, so callers build theirs without it.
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
    // Some tables exist for the personal scope alone, so within a workspace there is nothing to
    // write and the push counts as done.
    if (t.isPersonalOnly() && !ports_.workspaceId().isEmpty())
        co_return;
    // Tables with column pushes or card checks read the cloud before they write: the switch first.
    if ((!t.columnKeys.isEmpty() || t.rule == ConflictRule::CardRow) && !ports_.syncEnabled())
        co_return;
    QJsonObject row = t.toCloud(payload);
    // A row under a parent another device deleted is refused before anything is written.
    if (!o.insertOnly && !t.parents.isEmpty() && t.cardNoun.isEmpty() && ports_.syncEnabled()) {
        // Tables with a card noun are left out of this check because refuseIfCardGone asks about
        // their surgeon and procedure. Insert-only pushes skip it too.
        QCoro::Task<Scope> checking = requireLiveSession();
        const Scope s = co_await checking;
        QCoro::Task<void> refusing = refuseIfParentGone(t, QJsonArray{row}, s);
        co_await refusing;
    }
    // A push of named columns goes its own way, ahead of the merge and the whole-row upsert, so
    // that columns the user did not touch are not sent from this device's copy.
    if (!t.columnKeys.isEmpty() && o.columns && !o.insertOnly) {
        QCoro::Task<void> pushing = columnPush(t, row, o);
        co_await pushing;
        co_return;
    }
    // Goes before the row is stamped, because mergedWrite adds a stamp only if something is left
    // to send. Insert-only rows go on to the plain upsert, which cannot overwrite anything.
    if (t.merge != RowMerge::LastWrite && !o.insertOnly) {
        QCoro::Task<void> writing = mergedWrite(t, row);
        co_await writing;
        co_return;
    }
    if (t.stampsUpdatedAt)
        row.insert(QStringLiteral("updated_at"), nowStamp());
    // The whole card row is about to be written, so the card's surgeon and procedure are checked
    // first. The texts of the row go along so that a refusal can quote what was not saved.
    if (t.rule == ConflictRule::CardRow && !o.insertOnly) {
        QCoro::Task<Scope> checking = requireLiveSession();
        const Scope s = co_await checking;
        QCoro::Task<void> refusing = refuseIfCardGone(t, row.value(QStringLiteral("procedure_id")).toString(),
                                                      row.value(QStringLiteral("surgeon_id")).toString(), s, cardFieldTexts(t, row));
        co_await refusing;
    }
    QCoro::Task<void> writing = plainUpsert(t, row, o);
    co_await writing;
}

// Writes the row whole without comparing it with the cloud first; pushRow has made whatever checks
// the table asks for.
QCoro::Task<void> PushWriters::plainUpsert(const CloudTable &t, QJsonObject row, PushOptions o)
{
    if (!ports_.syncEnabled())
        co_return;
    QCoro::Task<Scope> checking = requireLiveSession();
    const Scope s = co_await checking;
    // The workspace is tested again on the scope in use, since it may have changed while the
    // session was being refreshed.
    if (t.isPersonalOnly() && !s.workspaceId.isEmpty())
        co_return;
    if (!passesPlaceholderCheck(t.name, row))
        co_return;
    const QString table = cloudTableFor(t.name, s.workspaceId);
    // Writing a row also marks it as live, so with merged duplicates a row that was deleted in the
    // cloud comes back.
    row.insert(QStringLiteral("deleted"), false);
    status(QStringLiteral("syncing"));
    try {
        QCoro::Task<CloudResponse> writing = upsertRows(table, t.keys, QJsonArray{row}, s, o.insertOnly, {});
        co_await writing;
    } catch (const bc::Error &e) {
        log::error(kTag, QStringLiteral("%1: %2").arg(table, e.message()));
        status(QStringLiteral("error"));
        throw;
    }
    status(QStringLiteral("synced"));
}

// Merges one row column by column. For each column it weighs the local value, the cloud's value
// and the value this device last saw, sends what changed here alone, unites lists of entries, and
// refuses what changed on both sides. Digests serve for the comparison; the values sent are the
// real ones.
QCoro::Task<void> PushWriters::mergedWrite(const CloudTable &t, QJsonObject mine)
{
    if (!ports_.syncEnabled())
        co_return;
    QCoro::Task<Scope> checking = requireLiveSession();
    const Scope s = co_await checking;
    if (t.isPersonalOnly() && !s.workspaceId.isEmpty())
        co_return;
    if (!passesPlaceholderCheck(t.name, mine))
        co_return;
    const QString table = cloudTableFor(t.name, s.workspaceId);
    const QString id = payloadText(mine.value(QStringLiteral("id")));
    status(QStringLiteral("syncing"));
    try {
        // The row is read with its deleted mark and its stamp: the first decides whether a change
        // is refused, the second guards the update further down.
        RestQuery read = scoped(table, s);
        read.select(QStringLiteral("*")).eq(QStringLiteral("id"), id);
        QCoro::Task<QJsonArray> reading = ports_.client->select(read);
        const QJsonArray found = co_await reading;
        const RowKnown known = RowMarks::known(s.w, t.name, id);
        const RowState here = rowStateOf(t, mine);

        // Per column: changed here (since this device last saw the row, and not what the cloud holds
        // now) and changed elsewhere (not to a value this device sent itself).
        QJsonObject send;
        QStringList clashing;
        bool anyElsewhere = false;
        // Stays empty when the cloud does not have the row, which makes this write a first insert
        // rather than a merge.
        const std::optional<QJsonObject> cloud = found.isEmpty() ? std::nullopt : std::optional<QJsonObject>(found[0].toObject());
        if (!cloud) {
            // With no row in the cloud there is nothing to clash with, so the compared columns all
            // go.
            for (const QString &c : mergedColumns(t))
                send.insert(c, mine.value(c));
        } else {
            const RowState now = rowStateOf(t, *cloud);
            // Without a record of what this device saw, the cloud's row is the base: what differs is written.
            const RowState base = known.seen.value_or(now);
            // A deletion this device sent itself is no reason to refuse. Writing the row again
            // then means that the user brought it back.
            const bool deletedHere = known.sent && known.sent->deleted;
            // Refused only if the deletion is news here: the base was live and this device did not
            // send the deletion. Without a record the base is the cloud's own row, so this test
            // does not fire.
            if (now.deleted && !base.deleted && !deletedHere)
                throw refusal(capitalised(t.rowNoun) + QStringLiteral(" was deleted on another device, so this change was not saved."),
                              id, t.name, quotedColumns(t, mine, {}));
            for (const QString &c : mergedColumns(t)) {
                const QString mineNow = here.columns.value(c);
                const QString cloudNow = now.columns.value(c);
                // A column the record does not hold takes the cloud's present value as its base,
                // so it cannot count as changed elsewhere.
                const QString seen = base.columns.value(c, cloudNow);
                const QString sent = known.sent ? known.sent->columns.value(c) : QString();
                // Base A, cloud B and sent B means that the cloud holds this device's own earlier
                // write, so nothing happened elsewhere. Base A, cloud C and sent B means that
                // someone else wrote C.
                const bool elsewhere = cloudNow != seen && cloudNow != sent;
                anyElsewhere = anyElsewhere || elsewhere;
                if (now.deleted) {
                    send.insert(c, mine.value(c)); // written again whole after this device's own delete
                    continue;
                }
                // Nothing to send if the value was not touched here or if the cloud already holds
                // the same one. In the first case a newer cloud value is left for the pull to
                // bring.
                if (mineNow == seen || mineNow == cloudNow)
                    continue;
                // With base A and local B, a cloud still at A takes B. A cloud at C makes it a
                // clash, unless the column is a list of entries, where both sides' entries can be
                // kept.
                if (!elsewhere)
                    send.insert(c, mine.value(c));
                else if (t.unionColumns.contains(c))
                    send.insert(c, unitedEntries(cloud->value(c), mine.value(c)));
                else
                    clashing << c;
            }
        }
        // Applies to tables whose rows must not be mixed from two devices. If this device has
        // nothing of its own to write, a change elsewhere is not a conflict and the write simply
        // ends without sending.
        if (t.merge == RowMerge::WholeRow && anyElsewhere && (!send.isEmpty() || !clashing.isEmpty())) {
            // The row is one piece: the other device's stays, and nothing of this one is written.
            clashing = mergedColumns(t);
            send = {};
        }
        if (!send.isEmpty()) {
            if (t.stampsUpdatedAt)
                send.insert(QStringLiteral("updated_at"), nowStamp());
            send.insert(QStringLiteral("deleted"), false);
            RowState sent;
            // Digests are made of the compared columns alone. A united list is recorded as united,
            // so the next read recognises it as this device's value.
            for (auto it = send.begin(); it != send.end(); ++it)
                if (mergedColumns(t).contains(it.key()))
                    sent.columns.insert(it.key(), digestOf(comparedText(t, it.key(), it.value())));
            // Recorded ahead of the request. If the reply is lost, the next attempt finds these
            // values in the cloud and does not take them for someone else's.
            RowMarks::recordSent(s.w, t.name, id, sent);
            // The last test before sending, after the read during which the workspace may have
            // changed.
            checkScope(s);
            RestOptions opts{{QStringLiteral("return=representation")}, false};
            std::optional<QCoro::Task<CloudResponse>> writing;
            if (cloud) {
                // Only over the row as it was read: a write made meanwhile on another device is met on the retry.
                RestQuery q = scoped(table, s);
                // The stamp works as a lock without locking: if another device wrote the row after
                // it was read here, the stamp differs, the filter matches no row and the reply
                // comes back empty.
                q.eq(QStringLiteral("id"), id).eq(QStringLiteral("updated_at"), cloud->value(QStringLiteral("updated_at")).toString()).select(QStringLiteral("*"));
                writing.emplace(ports_.client->rest("PATCH", q, withScopeKey(send, s.workspaceId, s.userId), opts));
            } else {
                send.insert(QStringLiteral("id"), id);
                RestQuery q(table);
                q.onConflict(QStringList{s.filter.column} + t.keys).select(QStringLiteral("*"));
                // The counterpart for a new row: if another device inserted the same id first, the
                // duplicate is ignored, nothing is written over it and the reply is empty.
                opts.prefer.prepend(QStringLiteral("resolution=ignore-duplicates"));
                writing.emplace(ports_.client->rest("POST", q, withScopeKey(send, s.workspaceId, s.userId), opts));
            }
            const CloudResponse r = co_await *writing;
            const QJsonArray written = r.json().toArray();
            // An empty reply means that another write came in between. The error has no refusal
            // code because nothing is decided yet: the retry reads the new row and merges against
            // that.
            if (written.isEmpty())
                throw bc::Error(QStringLiteral("%1: %2 changed on another device while it was being written — will retry").arg(table, id));
            // The server's version of the row, its own stamp included, becomes the base of the
            // next merge, and the sent state is cleared.
            RowMarks::recordSeen(s.w, t.name, id, rowStateOf(t, written[0].toObject()));
        }
        // Comes after the write, so the columns without a clash are saved even though the push
        // ends in a refusal. The message says whether nothing or only a part was lost.
        if (!clashing.isEmpty()) {
            const QString noun = capitalised(t.rowNoun);
            QString message = send.isEmpty() ? noun + QStringLiteral(" was changed on another device, so this change was not saved.")
                                             : noun + QStringLiteral(" was changed on another device too, so part of this change was not saved.");
            if (t.merge == RowMerge::WholeRow && t.keepReplaced) {
                // The pull brings the other device's row over this one: this one is kept first.
                try {
                    // Given the local row whole, before the refusal is thrown. If keeping it
                    // fails, the note is left off the message, so the user is not told of a copy
                    // that was not made.
                    t.keepReplaced(mine);
                    message += u' ' + t.keptNote;
                } catch (const std::exception &e) {
                    log::warn(kTag, QStringLiteral("%1 %2: could not keep this device's row: %3").arg(t.name, id, errorText(e)));
                }
            }
            // For a whole-row table the empty column list asks for quotes of the entire row;
            // otherwise just the clashing columns are quoted.
            throw refusal(message, id, t.name, quotedColumns(t, mine, t.merge == RowMerge::WholeRow ? QStringList() : clashing));
        }
    } catch (const bc::Error &e) {
        // A refusal is an answer, not a failure of the sync: the user is told through the drain.
        const bool refused = e.code() == kRemovedElsewhere;
        if (!refused)
            log::error(kTag, QStringLiteral("%1: %2").arg(table, e.message()));
        status(refused ? QStringLiteral("synced") : QStringLiteral("error"));
        throw;
    }
    status(QStringLiteral("synced"));
}

QCoro::Task<void> PushWriters::columnPush(const CloudTable &t, QJsonObject row, PushOptions o)
{
    QJsonObject send;
    // The key columns go in first and are not counted, since by themselves they would change
    // nothing.
    for (const QString &k : t.columnKeys)
        send.insert(k, row.value(k));
    int added = 0;
    for (const QString &c : *o.columns) {
        // Bookkeeping columns a caller might name are passed over, as are keys already in and
        // columns the row does not hold. Leaving out deleted means that a column push does not
        // state whether the row is live.
        if (c == QLatin1String("deleted") || c == QLatin1String("updated_at") || c == QLatin1String("user_id") ||
            t.columnKeys.contains(c) || !row.contains(c))
            continue;
        send.insert(c, row.value(c));
        ++added;
    }
    // Ends before any request when none of the named columns can be sent.
    if (added == 0)
        co_return;
    QCoro::Task<Scope> checking = requireLiveSession();
    const Scope s = co_await checking;
    if (!passesPlaceholderCheck(t.name, send))
        co_return;
    if (t.rule == ConflictRule::CardRow) {
        QCoro::Task<void> refusing = refuseIfCardGone(t, send.value(QStringLiteral("procedure_id")).toString(),
                                                      send.value(QStringLiteral("surgeon_id")).toString(), s, cardFieldTexts(t, send));
        co_await refusing;
    }
    const QString table = cloudTableFor(t.name, s.workspaceId);
    // When the boxes are named, the column is rebuilt from the cloud's current boxes and these.
    // Without that list the local text of the column is sent whole.
    if (send.contains(QStringLiteral("postop")) && o.postopBoxes) {
        QCoro::Task<QString> merging = mergedPostop(table, row, *o.postopBoxes, s);
        send.insert(QStringLiteral("postop"), co_await merging);
    }
    send.insert(QStringLiteral("updated_at"), nowStamp());
    // The reads above may have taken a while, so the workspace is compared once more before the
    // first write.
    checkScope(s);
    status(QStringLiteral("syncing"));
    try {
        QCoro::Task<CloudResponse> writing = upsertRows(table, t.keys, QJsonArray{send}, s, false, {});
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
    // Starts from the cloud's boxes, or from none when the row is not there yet.
    QJsonObject merged = current.isEmpty() ? QJsonObject() : parseObject(current[0].toObject().value(QStringLiteral("postop")));
    const QJsonObject mine = parseObject(row.value(QStringLiteral("postop")));
    for (const QString &box : boxes) {
        // A listed box this device does not have was cleared here, so it is taken out. Cloud {a:
        // 1, b: 2}, local {a: 9, c: 3} and boxes a and b give {a: 9}; c is not listed and stays
        // out.
        if (mine.contains(box))
            merged.insert(box, mine.value(box));
        else
            merged.remove(box);
    }
    co_return QString::fromUtf8(QJsonDocument(merged).toJson(QJsonDocument::Compact));
}

// Makes the owner's links in the cloud equal to the given members by deleting all of them and
// inserting the new ones. Insert-only pushes skip the deletion and merely add links not there yet.
QCoro::Task<void> PushWriters::replaceSet(const CloudTable &t, QString ownerId, QStringList memberIds, PushOptions o)
{
    if (!ports_.syncEnabled())
        co_return;
    // An empty insert-only push has nothing to add. An empty replacement, by contrast, goes on and
    // clears the set.
    if (o.insertOnly && memberIds.isEmpty())
        co_return;
    QCoro::Task<Scope> checking = requireLiveSession();
    const Scope s = co_await checking;
    const QString table = cloudTableFor(t.name, s.workspaceId);
    // Relies on the order of the descriptor's keys: the owner of the set first, the member second.
    const QString owner = t.keys.value(0);
    const QString member = t.keys.value(1);
    // The parents are checked before the deletion, so a refusal leaves the links in the cloud as
    // they were.
    if (!o.insertOnly && !memberIds.isEmpty()) {
        QJsonArray links;
        for (const QString &id : memberIds)
            links.append(QJsonObject{{owner, ownerId}, {member, id}});
        QCoro::Task<void> refusing = refuseIfParentGone(t, links, s);
        co_await refusing;
    }
    status(QStringLiteral("syncing"));
    // The deletion comes first so that members taken off here do not linger. Both steps can be
    // repeated: after an error the retry deletes whatever is there and inserts the full set again.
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
            // Checked again between the two requests, because the deletion was awaited and the
            // workspace may have changed.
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

// Marks the row as deleted and leaves it in the table, so that other devices can learn of the
// deletion from its new stamp.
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
    // Rows of a workspace carry who changed them last; personal rows have one owner and no such
    // column is sent.
    if (!s.workspaceId.isEmpty())
        body.insert(QStringLiteral("last_editor_id"), s.userId);
    // A row whose writes merge remembers that this device deleted it: writing it again later is not
    // a write over a row deleted elsewhere.
    const CloudTable *t = cloudTable(personalTable);
    const bool merges = t && t->merge != RowMerge::LastWrite;
    RowState gone;
    gone.deleted = true;
    // Before the request, so that mergedWrite finds this device's own deletion in the sent state
    // even if the reply is lost.
    if (merges)
        RowMarks::recordSent(s.w, personalTable, id, gone);
    try {
        checkScope(s);
        QCoro::Task<CloudResponse> writing = ports_.client->rest("PATCH", q, body);
        co_await writing;
    } catch (const bc::Error &e) {
        log::error(kTag, QStringLiteral("softDelete %1: %2").arg(table, e.message()));
        throw;
    }
    // Once the cloud has answered, the deletion also becomes the base, and a later write of the
    // row starts from a deleted one.
    if (merges)
        RowMarks::recordSeen(s.w, personalTable, id, gone);
}

// ---- Card checks -----------------------------------------------------------------------------------

RestQuery PushWriters::liveRowsQuery(const QString &table, const QString &procedureId, const QString &surgeonId,
                                     const Scope &s) const
{
    RestQuery q = scoped(table, s);
    // Asks for ids; checkListWrite sets its own longer column list on the query afterwards.
    q.select(QStringLiteral("id"))
        .eq(QStringLiteral("procedure_id"), procedureId)
        .eq(QStringLiteral("surgeon_id"), surgeonId)
        .eq(QStringLiteral("deleted"), QStringLiteral("false"));
    return q;
}

QCoro::Task<QSet<QString>> PushWriters::goneParents(ParentLink parent, QStringList ids, Scope s)
{
    // A parent is gone when the cloud holds it and every row of that id is deleted; one absent
    // from the cloud (not pushed yet) is not.
    ids.removeAll(QString());
    ids.removeDuplicates();
    QHash<QString, bool> live;
    // The ids are asked for in groups, and the answers of all groups gather in the same map.
    for (qsizetype i = 0; i < ids.size(); i += kRetireBatch) {
        RestQuery q = scoped(cloudTableFor(parent.table, s.workspaceId), s);
        q.select(QStringLiteral("id,deleted")).in(QStringLiteral("id"), ids.mid(i, kRetireBatch));
        QCoro::Task<QJsonArray> reading = ports_.client->select(q);
        const QJsonArray rows = co_await reading;
        for (const QJsonValue &v : rows) {
            const QJsonObject r = v.toObject();
            // Starts as false for an id not met before and turns true with its first live row. An
            // id whose rows are one deleted and one live is therefore not gone, and an id without
            // rows never enters the map.
            bool &l = live[payloadText(r.value(QStringLiteral("id")))];
            l = l || !r.value(QStringLiteral("deleted")).toBool();
        }
    }
    QSet<QString> gone;
    for (auto it = live.begin(); it != live.end(); ++it)
        if (!it.value())
            gone.insert(it.key());
    co_return gone;
}

// Answers a pointer into the given list, or null when no parent is gone, so that list has to
// outlive the result. The callers pass a descriptor's own links.
QCoro::Task<const ParentLink *> PushWriters::parentGone(const QList<ParentLink> &parents, QJsonArray rows, Scope s)
{
    // Every parent table is asked at once; the first gone parent in the table's order counts.
    std::vector<QCoro::Task<QSet<QString>>> reading;
    for (const ParentLink &p : parents) {
        QStringList ids;
        for (const QJsonValue &r : rows)
            ids << payloadText(r.toObject().value(p.column));
        // The tasks run as soon as they are made, so the reads of different parent tables overlap
        // instead of following one another.
        reading.push_back(goneParents(p, ids, s));
    }
    std::exception_ptr failed;
    const ParentLink *gone = nullptr;
    for (size_t i = 0; i < reading.size(); ++i) {
        try {
            const QSet<QString> ids = co_await reading[i];
            if (!gone && !ids.isEmpty())
                gone = &parents[qsizetype(i)];
        } catch (...) {
            // The first failure is kept and the loop goes on, so that the reads already started
            // are all awaited before this coroutine ends.
            if (!failed)
                failed = std::current_exception();
        }
    }
    // A failed read outranks a parent found gone: the write is then retried rather than refused on
    // half an answer.
    if (failed)
        std::rethrow_exception(failed);
    co_return gone;
}

QCoro::Task<bool> PushWriters::cardRemovedElsewhere(QString procedureId, QString surgeonId, Scope s)
{
    // Card tables share the same two owners, so the links of the steps table serve for all of
    // them, and one made-up row carrying both ids stands for the card.
    QCoro::Task<const ParentLink *> looking =
        parentGone(tableNamed(QStringLiteral("sync_procedure_steps")).parents,
                   QJsonArray{QJsonObject{{"procedure_id", procedureId}, {"surgeon_id", surgeonId}}}, s);
    co_return co_await looking != nullptr;
}

QCoro::Task<void> PushWriters::refuseIfParentGone(const CloudTable &t, QJsonArray rows, Scope s)
{
    QCoro::Task<const ParentLink *> looking = parentGone(t.parents, rows, s);
    const ParentLink *gone = co_await looking;
    if (!gone)
        co_return;
    // The texts and ids are gathered only after a parent proved to be gone; they serve for the
    // message and the log.
    QStringList unsaved;
    QStringList ids;
    for (const QJsonValue &r : rows) {
        if (t.quote)
            unsaved << t.quote(r.toObject());
        ids << payloadText(r.toObject().value(QStringLiteral("id")));
    }
    throw refusal(parentGoneMessage(t, *gone), ids.join(u','), t.name, unsaved);
}

QCoro::Task<void> PushWriters::refuseIfCardGone(const CloudTable &t, QString procedureId, QString surgeonId, Scope s,
                                                QStringList unsaved)
{
    QCoro::Task<bool> looking = cardRemovedElsewhere(procedureId, surgeonId, s);
    // The refusal is logged under the card's combined id and quotes the texts the caller collected
    // before the check.
    if (co_await looking)
        throw refusal(cardGoneMessage(t.cardNoun), cardOf(procedureId, surgeonId), t.name, unsaved);
}

// Judges a card without a snapshot by what changed in the cloud after the pull's mark. It hands
// its verdict back instead of throwing: nothing for no objection, a refusal, or a plain error when
// the cloud could not be asked.
QCoro::Task<std::optional<bc::Error>> PushWriters::changedSinceVerdict(QString personalTable, QString procedureId,
                                                                       QString surgeonId, Scope s, bool emptying)
{
    const QString card = cardOf(procedureId, surgeonId);
    const std::optional<qint64> mark = CardMarks::pulledMark(s.w, personalTable, card);
    // Never pulled here as far as is known, so there is no point in time to compare from and the
    // write is not held up.
    if (!mark)
        co_return std::nullopt;
    const QString table = cloudTableFor(personalTable, s.workspaceId);
    RestQuery q = scoped(table, s);
    // Deleted rows are asked for too, since a removal elsewhere shows only as a deleted row with a
    // newer stamp.
    q.select(QStringLiteral("id,deleted,updated_at"))
        .eq(QStringLiteral("procedure_id"), procedureId)
        .eq(QStringLiteral("surgeon_id"), surgeonId)
        .gt(QStringLiteral("updated_at"), cloudTimestamp(*mark))
        .order(QStringLiteral("id"));
    QJsonArray rows;
    try {
        QCoro::Task<QJsonArray> reading = selectAll(q);
        rows = co_await reading;
    } catch (const std::exception &) {
        // Not a refusal: the card's state is unknown, so the write has to be tried again rather
        // than given up.
        co_return bc::Error(QStringLiteral("%1: could not list the changed rows of %2 — will retry").arg(table, card));
    }
    const QSet<QString> retired = CardMarks::retired(s.w, personalTable, card);
    const QHash<QString, qint64> wrote = CardMarks::wrote(s.w, personalTable, card);
    bool removed = false;
    bool changed = false;
    for (const QJsonValue &v : rows) {
        const QJsonObject r = v.toObject();
        const QString id = r.value(QStringLiteral("id")).toString();
        // A deleted row counts against the write unless this device retired it. A live row counts
        // unless its stamp is exactly the one recorded for this device's write: recorded 5000 and
        // found 5000 is its own, found 6000 is someone else's.
        if (r.value(QStringLiteral("deleted")).toBool())
            removed |= !retired.contains(id);
        else
            changed |= msOf(r.value(QStringLiteral("updated_at"))) != wrote.value(id, -1);
    }
    // An emptying write does not mind that items are gone already, but it still stops below for
    // items added or changed.
    if (removed && !emptying)
        co_return removedElsewhere(itemRemovedMessage(personalTable));
    if (changed)
        co_return removedElsewhere(itemAddedOrChangedMessage(personalTable));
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
    // A whole write of a numbered list gives each row a new id, and the old rows are retired
    // afterwards. When only filling in, the ids come from the position, "p1__s1__1" for the first,
    // so two devices filling the same card make the same ids and the second insert is ignored.
    if (t.list.numbered) {
        *anyNew = true;
        return insertOnly ? prefix + QString::number(position + 1) : newStepCloudId(card);
    }
    // The id the item has in the cloud goes before its local one.
    QString own = payloadText(item.value(QStringLiteral("cloud_id")));
    if (own.isEmpty())
        own = payloadText(item.value(QStringLiteral("id")));
    // Kept only if it belongs to this card and no earlier item took it. An item copied from
    // another card, or twice in the list, must not claim someone else's row.
    if (own.startsWith(prefix) && !taken.contains(own))
        return own;
    const QString local = payloadText(item.value(QStringLiteral("id")));
    // Local id 12 gives "p1__s1__12". An empty one, or one that already contains "__" and so names
    // some card, gives way to the item's position, counted from 0.
    const QString candidate = prefix + (local.isEmpty() || local.contains(QLatin1String("__")) ? QString::number(position) : local);
    *anyNew = true;
    return insertOnly && !taken.contains(candidate) ? candidate : newStepCloudId(card);
}

// The operations of one call by kind. Adds and patches keep the order they came in; deletes are
// reduced to ids.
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
            // The same id deleted twice is listed once.
            if (!out.deletes.contains(op.value(QStringLiteral("id")).toString()))
                out.deletes << op.value(QStringLiteral("id")).toString();
        } else
            throw bc::Error(QStringLiteral("%1: unknown item op \"%2\"").arg(entity, kind));
    }
    return out;
}

// What item ops would have saved: the texts of the added rows and of the patched fields.
QStringList itemOpTexts(const CloudTable &t, const ItemOps &ops)
{
    QStringList out;
    for (const QJsonObject &op : ops.adds + ops.patches) {
        // Adds carry their values under "row" and patches under "fields", so the key that is
        // present decides where to look.
        const QJsonObject fields = listItemFields(t, op.value(op.contains(QStringLiteral("row")) ? QStringLiteral("row") : QStringLiteral("fields")).toObject());
        QStringList texts;
        for (const QString &c : t.list.textColumns)
            if (const QString text = payloadText(fields.value(c)).trimmed(); !text.isEmpty())
                texts << text;
        if (!texts.isEmpty())
            out << texts.join(QStringLiteral(" — "));
    }
    return out;
}

// Item writes the cloud answered, kept in what this device knows of the card (when it keeps any).
void noteItemsKnown(const QString &w, const CloudTable &t, const QString &card, const QJsonArray &written, const QStringList &deleted)
{
    std::optional<CardSnapshot> known = CardMarks::snapshot(w, t.name, card);
    // A card without a snapshot stays without one. A snapshot of just these items would make the
    // card's other rows look as if they had been added elsewhere.
    if (!known)
        return;
    // Written rows replace their old entries, so this device's own edit does not look like a
    // foreign one at the next whole-list check.
    known->seen.insert(knownRows(t, written));
    for (const QString &id : deleted)
        known->seen.remove(id);
    try {
        CardMarks::recordSnapshot(w, t.name, card, *known);
    } catch (const std::exception &e) {
        // The items are already in the cloud at this point, so failing to note them is logged and
        // does not fail the push.
        log::warn(kTag, QStringLiteral("could not keep what was written to %1: %2").arg(card, errorText(e)));
    }
}

} // namespace

// Soft-deletes those rows of live that keep does not name. Callers pass the live rows read before
// the write, so an item another device adds after that read is not touched.
QCoro::Task<void> PushWriters::retireRows(QString personalTable, QString procedureId, QString surgeonId, QJsonArray live,
                                          QSet<QString> keep, Scope s)
{
    const QString card = cardOf(procedureId, surgeonId);
    const QString prefix = card + QStringLiteral("__");
    const QString table = cloudTableFor(personalTable, s.workspaceId);
    QStringList ids;
    for (const QJsonValue &v : live) {
        const QString id = v.toObject().value(QStringLiteral("id")).toString();
        // Rows whose id does not begin with this card's prefix are left alone, even if they were
        // read as belonging to it.
        if (id.startsWith(prefix) && !keep.contains(id))
            ids << id;
    }
    if (ids.isEmpty())
        co_return;
    // All the ids are recorded before the first request, so a deletion that reaches the cloud
    // without a reply is still known as this device's.
    CardMarks::recordRetired(s.w, personalTable, card, ids);
    for (int i = 0; i < ids.size(); i += kRetireBatch) {
        // Tested before each batch, because the one before it was awaited.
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
    // The card's ids narrow the deletion beyond the row ids, and the filter on live rows leaves
    // those already deleted with the stamp they got then.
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

// Puts the server's stamps into the wrote marks. These are the times a later read will show, so
// they must come from the reply; rows without a readable time are left out.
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

// Notes the rows under this device's own stamp before they are sent. When the reply arrives,
// recordReturned adds the same ids again, which replaces these entries.
void PushWriters::recordSent(const Scope &s, const QString &personalTable, const QString &card, const QJsonArray &rows,
                             const QString &stamp)
{
    QList<QPair<QString, qint64>> sent;
    for (const QJsonValue &r : rows)
        sent << qMakePair(r.toObject().value(QStringLiteral("id")).toString(), msOf(stamp));
    CardMarks::recordWrote(s.w, personalTable, card, sent);
}

// Turns the items into cloud rows and reports two things the callers decide by: how many rows
// could not be read here, and whether some item got an id it did not already have in the cloud.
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
        // Taken before the placeholder check, so the id of a row that is dropped stays reserved
        // and no later item can claim it.
        taken.insert(id);
        row.insert(QStringLiteral("id"), id);
        if (!passesPlaceholderCheck(t.name, row)) {
            // Dropped rows are counted rather than passed over in silence, because a list with
            // gaps must not lead to the deletion of what it lacks.
            ++out.dropped;
            continue;
        }
        out.rows.append(row);
    }
    return out;
}

// Replaces a card's list: checks it against the cloud, upserts the new rows, then retires the old
// ones. The new rows go in before the old ones leave, so an interruption between the two steps
// leaves too many rows rather than too few.
QCoro::Task<void> PushWriters::pushWholeList(const CloudTable &t, QString procedureId, QString surgeonId, QJsonArray items,
                                             PushOptions o)
{
    if (!ports_.syncEnabled())
        co_return;
    const QString card = cardOf(procedureId, surgeonId);
    if (items.isEmpty()) {
        // An empty list is taken as an order to clear the card only if the caller says so.
        // Otherwise it might just mean that nothing was loaded, and it is ignored.
        if (!o.allowEmpty || o.insertOnly)
            co_return;
        QCoro::Task<void> emptying = emptyList(t, procedureId, surgeonId);
        co_await emptying;
        co_return;
    }
    const QString stamp = nowStamp();
    const ListRows built = listRows(t, procedureId, surgeonId, items, o.insertOnly, stamp);
    // When only filling in a card, a list with unreadable rows is not sent at all, since a partly
    // filled card would afterwards count as present.
    if (built.rows.isEmpty() || (o.insertOnly && built.dropped > 0))
        co_return;
    // Rows that could not be read would be retired with the rest: refuse, unless every row kept its id
    // (then the unreadable ones stay in the cloud as they are).
    if (built.dropped > 0 && built.anyNew)
        throw removedElsewhere(itemUnreadableMessage(t.name));
    // With dropped rows the set of ids is not complete, and retiring the others would delete the
    // very rows this device could not read.
    const bool retireOthers = !o.insertOnly && built.dropped == 0;

    QCoro::Task<Scope> checking = requireLiveSession();
    const Scope s = co_await checking;
    checkScope(s);
    if (o.insertOnly) {
        // Insert-only pushes stop if the card has ever had rows in the cloud. They skip the check
        // for changes because nothing is overwritten or retired.
        QCoro::Task<bool> looking = cardHasRows(t.name, card, s);
        if (co_await looking)
            co_return;
        QCoro::Task<QJsonArray> writing = writeList(t, card, built.rows, stamp, s, true);
        co_await writing;
        status(QStringLiteral("synced"));
        co_return;
    }
    // Throws when the card changed or was removed elsewhere. Otherwise it hands back the live
    // rows, which are later the candidates for retiring.
    QCoro::Task<QJsonArray> checkingList = checkListWrite(t, procedureId, surgeonId, s, built.rows);
    const QJsonArray live = co_await checkingList;
    checkScope(s);
    // What this write leaves known of the card, kept before it is sent: when its reply is lost, the
    // next attempt finds these rows in the cloud as its own and retires them with the rest.
    CardSnapshot known{knownRows(t, live), knownRows(t, built.rows, true)};
    CardMarks::recordSnapshot(s.w, t.name, card, known);
    QCoro::Task<QJsonArray> writing = writeList(t, card, built.rows, stamp, s, false);
    const QJsonArray written = co_await writing;
    // The old rows and the new ones are both in the cloud for the moment, so both are recorded as
    // seen. If the retiring fails, the next attempt knows all of them.
    known.seen.insert(knownRows(t, written));
    known.sent.clear();
    CardMarks::recordSnapshot(s.w, t.name, card, known);
    if (retireOthers) {
        QSet<QString> ids;
        for (const QJsonValue &r : built.rows)
            ids.insert(r.toObject().value(QStringLiteral("id")).toString());
        QCoro::Task<void> retiring = retireRows(t.name, procedureId, surgeonId, live, ids, s);
        co_await retiring;
        // After the retiring, the snapshot shrinks to the rows of this list, which is what the
        // card now holds.
        for (auto it = known.seen.begin(); it != known.seen.end();)
            it = ids.contains(it.key()) ? std::next(it) : known.seen.erase(it);
        CardMarks::recordSnapshot(s.w, t.name, card, known);
    }
    status(QStringLiteral("synced"));
}

QCoro::Task<void> PushWriters::emptyList(const CloudTable &t, QString procedureId, QString surgeonId)
{
    QCoro::Task<Scope> checking = requireLiveSession();
    const Scope s = co_await checking;
    QCoro::Task<QJsonArray> checkingList = checkListWrite(t, procedureId, surgeonId, s, {});
    // Called without rows, which checkListWrite takes as emptying: items removed elsewhere are
    // then no conflict, items added elsewhere are.
    const QJsonArray live = co_await checkingList;
    checkScope(s);
    const QString card = cardOf(procedureId, surgeonId);
    // The live rows are recorded as seen before the deletion, so a retry after a partial one
    // recognises the rest.
    CardMarks::recordSnapshot(s.w, t.name, card, CardSnapshot{knownRows(t, live), {}});
    QCoro::Task<void> retiring = retireRows(t.name, procedureId, surgeonId, live, {}, s);
    co_await retiring;
    // An empty snapshot, not an absent one: the next write knows that the card had no rows and
    // notices any that appear.
    CardMarks::recordSnapshot(s.w, t.name, card, CardSnapshot{});
}

QCoro::Task<bool> PushWriters::cardHasRows(QString personalTable, QString card, Scope s)
{
    RestQuery q = scoped(cloudTableFor(personalTable, s.workspaceId), s);
    // The prefix is escaped because its underscores would otherwise match any character; the star
    // is the wildcard. Deleted rows count as well, so a card that was emptied on purpose is not
    // filled in again.
    q.select(QStringLiteral("id")).like(QStringLiteral("id"), likeEscape(card + QStringLiteral("__")) + u'*').limit(1);
    QCoro::Task<QJsonArray> reading = ports_.client->select(q);
    co_return !(co_await reading).isEmpty();
}

QCoro::Task<QJsonArray> PushWriters::checkListWrite(const CloudTable &t, QString procedureId, QString surgeonId, Scope s,
                                                    QJsonArray rows)
{
    // The card's live rows (which also give the rows this write retires) and its surgeon and procedure
    // are read together. What changed elsewhere is judged against what this device last saw of the
    // card; a card it has no record of falls back on the pull's mark of it.
    const bool emptying = rows.isEmpty();
    const QString card = cardOf(procedureId, surgeonId);
    const QString table = cloudTableFor(t.name, s.workspaceId);
    RestQuery liveQuery = liveRowsQuery(table, procedureId, surgeonId, s);
    liveQuery.select(listSelect(t)).order(QStringLiteral("id"));
    QCoro::Task<QJsonArray> readingLive = selectAll(liveQuery);
    QCoro::Task<bool> readingOwners = cardRemovedElsewhere(procedureId, surgeonId, s);
    const std::optional<CardSnapshot> known = CardMarks::snapshot(s.w, t.name, card);
    std::optional<QCoro::Task<std::optional<bc::Error>>> judging;
    // Only a card without a snapshot needs this further read; with one, the comparison below uses
    // the live rows already asked for.
    if (!known)
        judging.emplace(changedSinceVerdict(t.name, procedureId, surgeonId, s, emptying));
    std::exception_ptr failed;
    QJsonArray live;
    bool gone = false;
    try {
        live = co_await readingLive;
    } catch (...) {
        // The failure is held back so that the other reads, already under way, are awaited before
        // this coroutine ends.
        failed = std::current_exception();
    }
    try {
        gone = co_await readingOwners;
    } catch (...) {
        if (!failed)
            failed = std::current_exception();
    }
    std::optional<bc::Error> changed;
    if (judging)
        changed = co_await *judging;
    // A failed read goes before any verdict, since a judgement on an incomplete picture could
    // refuse a good write.
    if (failed)
        std::rethrow_exception(failed);
    // Without a snapshot the cloud's own live rows are the base, so the user is told only of texts
    // that are not in the cloud anyway.
    const QStringList unsaved = unsavedTexts(t, rows, known ? known->seen : knownRows(t, live));
    // The missing owner is reported ahead of changed items, because it explains them: the whole
    // card is gone.
    if (gone)
        throw refusal(cardGoneMessage(t.cardNoun), card, t.name, unsaved);
    if (known) {
        const ListChange change = listChangeSince(*known, knownRows(t, live), CardMarks::retired(s.w, t.name, card), emptying);
        if (change != ListChange::None)
            throw refusal(listChangeMessage(change, t.name), card, t.name, unsaved);
    }
    if (changed && changed->code() == kRemovedElsewhere)
        throw refusal(changed->message(), card, t.name, unsaved);
    // Whatever is left is a failure to ask the cloud, thrown as it is so that the write is tried
    // again.
    if (changed)
        throw *changed;
    co_return live;
}

QCoro::Task<QJsonArray> PushWriters::writeList(const CloudTable &t, QString card, QJsonArray rows, QString stamp, Scope s,
                                               bool insertOnly)
{
    // Before the upsert, so that a lost reply still leaves the ids on record.
    recordSent(s, t.name, card, rows, stamp);
    status(QStringLiteral("syncing"));
    try {
        QCoro::Task<CloudResponse> writing =
            upsertRows(cloudTableFor(t.name, s.workspaceId), t.keys, rows, s, insertOnly, listSelect(t));
        const CloudResponse r = co_await writing;
        // The server stamps updated_at: keep what it returned, not what was sent.
        const QJsonArray written = r.json().toArray();
        recordReturned(s, t.name, card, written);
        // The returned rows let the caller build the card's snapshot with the server's stamps. In
        // an insert-only write, rows ignored as duplicates are not among them.
        co_return written;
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
        // Ids have to begin with the card's prefix; an operation without one, or with another
        // card's, could touch a foreign row and is dropped with a warning.
        if (id.isString() && id.toString().startsWith(prefix))
            kept << op;
        else
            ++skipped;
    }
    if (skipped > 0)
        log::warn(kTag, QStringLiteral("%1 skipped %2 item op(s) not of %3").arg(entity).arg(skipped).arg(card));
    if (kept.isEmpty())
        co_return;
    // An unknown kind of operation throws here, before the first request, so a malformed entry
    // does not end up half applied.
    const ItemOps split = splitItemOps(entity, kept);

    QCoro::Task<Scope> checking = requireLiveSession();
    const Scope s = co_await checking;
    QCoro::Task<void> refusing = refuseIfCardGone(*t, procedureId, surgeonId, s, itemOpTexts(*t, split));
    co_await refusing;
    // The first refusal is remembered while the remaining patches and the deletes still go out,
    // and it is thrown at the end. One item removed elsewhere thus does not hold up edits to the
    // others.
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
        // Ahead of the request, as in retireRows: the ids must be known as this device's deletions
        // even without a reply.
        CardMarks::recordRetired(s.w, t->name, card, split.deletes);
        const QString table = cloudTableFor(t->name, s.workspaceId);
        QCoro::Task<CloudResponse> writing =
            ports_.client->rest("PATCH", softDeleteQuery(table, procedureId, surgeonId, split.deletes, s), softDeleteBody(s));
        co_await writing;
        // Takes the deleted items out of the snapshot, so that the next whole-list check does not
        // miss them.
        noteItemsKnown(s.w, *t, card, {}, split.deletes);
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
        // Starts from the table's defaults and lays the given fields over them, so that an item
        // added with few fields still makes a complete row.
        QJsonObject row = defaults;
        const QJsonObject given = listItemFields(t, op.value(QStringLiteral("row")).toObject());
        for (auto it = given.begin(); it != given.end(); ++it)
            row.insert(it.key(), it.value());
        row.insert(QStringLiteral("id"), op.value(QStringLiteral("id")).toString());
        row.insert(QStringLiteral("procedure_id"), procedureId);
        row.insert(QStringLiteral("surgeon_id"), surgeonId);
        row.insert(QStringLiteral("deleted"), false);
        row.insert(QStringLiteral("updated_at"), stamp);
        // A row with unreadable content is left out and the others go on. While the vault key is
        // not ready, the check throws instead and the whole call is retried.
        if (passesPlaceholderCheck(t.name, row))
            rows.append(row);
    }
    if (rows.isEmpty())
        co_return std::nullopt;
    recordSent(s, t.name, card, rows, stamp);
    checkScope(s);
    QCoro::Task<CloudResponse> writing = upsertRows(cloudTableFor(t.name, s.workspaceId), t.keys, rows, s, false, listSelect(t));
    const CloudResponse r = co_await writing;
    recordReturned(s, t.name, card, r.json().toArray());
    noteItemsKnown(s.w, t, card, r.json().toArray(), {});
    // There is no refusal to report for adds; failures leave through exceptions.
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
        // A patch without any known field, or with unreadable content, is passed over and sends
        // nothing.
        if (body.isEmpty() || !passesPlaceholderCheck(t.name, body))
            continue;
        if (!s.workspaceId.isEmpty())
            body.insert(QStringLiteral("last_editor_id"), s.userId);
        body.insert(QStringLiteral("updated_at"), nowStamp());
        RestQuery q = scoped(table, s);
        // The filter on live rows is what detects a conflict: a patch of an item deleted elsewhere
        // matches nothing and brings back no row.
        q.eq(QStringLiteral("id"), id)
            .eq(QStringLiteral("procedure_id"), procedureId)
            .eq(QStringLiteral("surgeon_id"), surgeonId)
            .eq(QStringLiteral("deleted"), QStringLiteral("false"))
            .select(listSelect(t));
        // The request starts here and is awaited in the loop below, so the patches of a group
        // overlap.
        running.emplace_back(id, ports_.client->rest("PATCH", q, body, RestOptions{{QStringLiteral("return=representation")}, false}));
    }
    std::optional<bc::Error> groupError;
    for (auto &[id, task] : running) {
        try {
            const CloudResponse r = co_await task;
            const QJsonArray rows = r.json().toArray();
            // No row came back, so the item is no longer live. This is noted as a refusal and the
            // other patches of the group are still collected.
            if (rows.isEmpty()) {
                if (!groupError)
                    groupError = removedElsewhere(itemRemovedMessage(t.name));
                continue;
            }
            recordReturned(s, t.name, card, rows);
            noteItemsKnown(s.w, t, card, rows, {});
        } catch (const bc::Error &e) {
            if (!groupError)
                groupError = e;
        }
    }
    // A real failure is thrown and ends the call, while a refusal is handed back so that
    // pushListItems can carry on with the next group.
    if (groupError && groupError->code() != kRemovedElsewhere)
        throw *groupError;
    co_return groupError;
}

// ---- The writers by table --------------------------------------------------------------------------

QCoro::Task<void> PushWriters::pushSubspecialty(QJsonObject row, PushOptions o)
{
    // The payload has the shape the table's toCloud reads. dispatch passes stored payloads to
    // pushRow unchanged, so the named writers have to build the same keys. Returning the task
    // directly is possible because the descriptor it refers to is not a local of this method.
    return pushRow(tableNamed(QStringLiteral("sync_subspecialties")), {{"row", row}}, o);
}

QCoro::Task<void> PushWriters::pushProcedure(QJsonObject row, PushOptions o)
{
    return pushRow(tableNamed(QStringLiteral("sync_procedures")), {{"row", row}}, o);
}

QCoro::Task<void> PushWriters::pushSharedContent(QString procedureId, QJsonObject fields, PushOptions o)
{
    // Keyed by the procedure instead of an id of its own, hence the separate procedureId next to
    // the fields.
    return pushRow(tableNamed(QStringLiteral("sync_procedure_shared")), {{"procedureId", procedureId}, {"fields", fields}}, o);
}

QCoro::Task<void> PushWriters::pushSurgeon(QJsonObject row, PushOptions o)
{
    return pushRow(tableNamed(QStringLiteral("sync_surgeons")), {{"row", row}}, o);
}

QCoro::Task<void> PushWriters::pushSurgeonSubspecialties(QString surgeonId, QStringList subspecialtyIds, PushOptions o)
{
    // The links of one surgeon form a set without content, so they are replaced as a whole instead
    // of being pushed as rows.
    return replaceSet(tableNamed(QStringLiteral("sync_surgeon_subspecialties")), surgeonId, subspecialtyIds, o);
}

QCoro::Task<void> PushWriters::pushOverride(QString procedureId, QString surgeonId, QJsonObject fields, PushOptions o)
{
    return pushRow(tableNamed(QStringLiteral("sync_procedure_overrides")),
                   {{"procedureId", procedureId}, {"surgeonId", surgeonId}, {"fields", fields}}, o);
}

QCoro::Task<void> PushWriters::pushSteps(QString procedureId, QString surgeonId, QJsonArray steps, PushOptions o)
{
    // The three card lists, steps, implants and instruments, differ only in their table;
    // pushWholeList reads the rest from the descriptor.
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
    // Whether an entity can be deleted and whether it takes item operations is stated by its
    // table, so a new table needs no change here.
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
    // Cannot be null at this point, since hasWriter has just found the same entity.
    const CloudTable &t = *cloudTableOfEntity(entity);
    const PushOptions o = optionsFrom(op, p);
    const QString procId = payloadText(p.value(QStringLiteral("procedureId")));
    const QString surgeonId = payloadText(p.value(QStringLiteral("surgeonId")));
    std::optional<QCoro::Task<void>> task;
    // Deletes and item operations are told apart by the op and come first. The table's conflict
    // rule then chooses among the writers for push and insertMissing.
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
    // The payload and the ids are locals of this coroutine, which stays alive until the chosen
    // writer is done.
    co_await *task;
}


// ---- Many entries at once ------------------------------------------------------------------------

namespace {

constexpr int kCardsPerRead = 100; // procedure ids in one in.(…) filter: the request line stays short
constexpr int kCardsPerTurn = 4;   // cards whose bookkeeping shares one turn of the event loop

// A failure the cloud would give every entry of a batch alike: the batch as a whole fails.
bool failsEveryEntry(const bc::Error &e) { return isTransientError(e) || isAuthError(e); }

} // namespace

bool PushWriters::canWriteMany(const QString &entity, const QString &op) const
{
    // The insert-only entries, which never overwrite, and whole lists, whose per-card checks are made
    // for the batch as set operations. Other pushes keep the one-entry path.
    if (op == QLatin1String("insertMissing"))
        return hasWriter(entity, op);
    // A push qualifies only for tables written as whole lists; for the others dispatchMany throws.
    const CloudTable *t = cloudTableOfEntity(entity);
    return op == QLatin1String("push") && t && t->rule == ConflictRule::WholeList;
}

QCoro::Task<QSet<QString>> PushWriters::cardsWithRows(const CloudTable &t, QList<QPair<QString, QString>> cards, Scope s)
{
    // The rows of the batch's procedures, then by id prefix: the same question as the one-card read
    // ("any id beginning with <card>__", deleted rows included), asked once for many cards.
    QHash<QString, QStringList> cardsOfProc;
    // Several surgeons can share a procedure, so a procedure asked for once may answer for several
    // cards.
    for (const auto &[proc, surgeon] : cards)
        cardsOfProc[proc] << cardOf(proc, surgeon);
    const QStringList procs = cardsOfProc.keys();
    QSet<QString> out;
    for (int i = 0; i < procs.size(); i += kCardsPerRead) {
        RestQuery q = scoped(cloudTableFor(t.name, s.workspaceId), s);
        q.select(QStringLiteral("id,procedure_id")).in(QStringLiteral("procedure_id"), procs.mid(i, kCardsPerRead)).order(QStringLiteral("id"));
        QCoro::Task<QJsonArray> reading = selectAll(q);
        const QJsonArray rows = co_await reading;
        for (const QJsonValue &v : rows) {
            const QJsonObject r = v.toObject();
            const QString id = r.value(QStringLiteral("id")).toString();
            // The rows of a procedure include those of surgeons outside the batch; the prefix test
            // assigns a row to its card and leaves those unmatched.
            for (const QString &card : cardsOfProc.value(r.value(QStringLiteral("procedure_id")).toString()))
                if (id.startsWith(card + QStringLiteral("__")))
                    out.insert(card);
        }
    }
    co_return out;
}

// The result has one slot per payload, in the same order. An empty slot means done, which includes
// entries with nothing to write; an error in a slot belongs to that entry alone. An exception
// means that the batch as a whole has to be tried again.
QCoro::Task<std::vector<std::optional<bc::Error>>> PushWriters::dispatchMany(QString entity, QString op, QList<QJsonObject> payloads)
{
    std::vector<std::optional<bc::Error>> out(size_t(payloads.size()));
    if (!canWriteMany(entity, op))
        throw bc::Error(QStringLiteral("no writer for many %1:%2").arg(entity, op));
    const CloudTable &t = *cloudTableOfEntity(entity);
    if (op == QLatin1String("push")) {
        QCoro::Task<std::vector<std::optional<bc::Error>>> lists = pushWholeListsMany(t, entity, payloads);
        co_return co_await lists;
    }
    // The guards every one of the entries' writers would meet first.
    if (!ports_.syncEnabled())
        co_return out;
    if (t.isPersonalOnly() && !ports_.workspaceId().isEmpty())
        co_return out;
    QCoro::Task<Scope> checking = requireLiveSession();
    const Scope s = co_await checking;
    // Repeated after the wait for the session, because the workspace may have changed in between.
    if (t.isPersonalOnly() && !s.workspaceId.isEmpty())
        co_return out;

    // Each entry's rows, as its own writer would make them; an entry whose rows cannot be made
    // fails alone, one with nothing to write is done.
    const QString stamp = nowStamp();
    // Both vectors run parallel to the payloads. An entry left without rows counts as done, and
    // the card stays empty for tables that are not lists.
    std::vector<QJsonArray> rowsOf(out.size());
    std::vector<QString> cardOfEntry(out.size());
    QList<QPair<QString, QString>> cards;
    for (qsizetype i = 0; i < payloads.size(); ++i) {
        const QJsonObject &p = payloads[i];
        const QString procId = payloadText(p.value(QStringLiteral("procedureId")));
        const QString surgeonId = payloadText(p.value(QStringLiteral("surgeonId")));
        try {
            QJsonArray rows;
            if (t.rule == ConflictRule::WholeList) {
                const QJsonArray items = p.value(t.list.payloadField).toArray();
                if (items.isEmpty())
                    continue;
                const ListRows built = listRows(t, procId, surgeonId, items, true, stamp);
                // The same rule as in pushWholeList: a list with an unreadable row is not used to
                // fill in a card.
                if (built.rows.isEmpty() || built.dropped > 0)
                    continue;
                rows = built.rows;
                cardOfEntry[size_t(i)] = cardOf(procId, surgeonId);
                cards << qMakePair(procId, surgeonId);
            } else if (t.rule == ConflictRule::ReplaceSet) {
                const QString owner = t.keys.value(0), member = t.keys.value(1);
                for (const QString &id : stringList(p.value(QStringLiteral("subspecialtyIds"))))
                    rows.append(QJsonObject{{owner, surgeonId}, {member, id}});
            } else {
                QJsonObject row = t.toCloud(p);
                if (t.stampsUpdatedAt)
                    row.insert(QStringLiteral("updated_at"), stamp);
                if (!passesPlaceholderCheck(t.name, row))
                    continue;
                row.insert(QStringLiteral("deleted"), false);
                rows.append(row);
            }
            rowsOf[size_t(i)] = rows;
        } catch (const bc::Error &e) {
            // Caught per entry, so that one payload whose rows cannot be built does not stop the
            // batch.
            out[size_t(i)] = e;
        } catch (const std::exception &e) {
            out[size_t(i)] = bc::Error(errorText(e));
        }
    }
    // Whole lists: a card the cloud already has rows for is left alone.
    if (!cards.isEmpty()) {
        QCoro::Task<QSet<QString>> looking = cardsWithRows(t, cards, s);
        const QSet<QString> present = co_await looking;
        // Clearing the rows turns the entry into one with nothing to write, and its slot stays
        // empty, which reports it as done.
        for (size_t i = 0; i < out.size(); ++i)
            if (present.contains(cardOfEntry[i]))
                rowsOf[i] = {};
    }

    QJsonArray rows;
    std::vector<size_t> writing;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] || rowsOf[i].isEmpty())
            continue;
        // The indexes of the entries that take part in the combined request; the marks, the
        // fallback and the errors below go by them.
        writing.push_back(i);
        for (const QJsonValue &r : rowsOf[i])
            rows.append(r);
    }
    if (writing.empty())
        co_return out;
    checkScope(s);
    const bool list = t.rule == ConflictRule::WholeList;
    if (list) {
        // What is about to be sent, kept first (all cards in one write of the marks).
        QList<QPair<QString, QList<QPair<QString, qint64>>>> sent;
        for (size_t i : writing) {
            QList<QPair<QString, qint64>> ids;
            for (const QJsonValue &r : rowsOf[i])
                ids << qMakePair(r.toObject().value(QStringLiteral("id")).toString(), msOf(stamp));
            sent.append({cardOfEntry[i], ids});
        }
        CardMarks::recordWroteMany(s.w, t.name, sent);
    }
    const QString table = cloudTableFor(t.name, s.workspaceId);
    status(QStringLiteral("syncing"));
    std::optional<bc::Error> refused;
    try {
        // Always sent as insert-only, whatever the table, so rows that exist already stay as they
        // are.
        QCoro::Task<CloudResponse> sending = upsertRows(table, t.keys, rows, s, true, list ? listSelect(t) : QString());
        const CloudResponse r = co_await sending;
        if (list) {
            // The server stamps updated_at: keep what it returned, card by card.
            QHash<QString, QString> cardOfId;
            // The reply has the list columns but not the card, so each returned row is traced back
            // through its id.
            for (size_t i : writing)
                for (const QJsonValue &v : rowsOf[i])
                    cardOfId.insert(v.toObject().value(QStringLiteral("id")).toString(), cardOfEntry[i]);
            QHash<QString, QJsonArray> returned;
            for (const QJsonValue &v : r.json().toArray()) {
                const QJsonObject row = v.toObject();
                returned[cardOfId.value(row.value(QStringLiteral("id")).toString())].append(row);
            }
            QList<QPair<QString, QList<QPair<QString, qint64>>>> kept;
            for (auto it = returned.cbegin(); it != returned.cend(); ++it) {
                QList<QPair<QString, qint64>> ids;
                for (const QJsonValue &v : it.value()) {
                    const QJsonObject row = v.toObject();
                    if (const qint64 ms = msOf(row.value(QStringLiteral("updated_at"))); ms >= 0)
                        ids << qMakePair(row.value(QStringLiteral("id")).toString(), ms);
                }
                kept.append({it.key(), ids});
            }
            CardMarks::recordWroteMany(s.w, t.name, kept);
        }
    } catch (const bc::Error &e) {
        log::error(kTag, QStringLiteral("%1: %2").arg(table, e.message()));
        status(QStringLiteral("error"));
        // With the connection or the session gone, trying the entries one by one would fail the
        // same way, so the batch ends here.
        if (failsEveryEntry(e))
            throw;
        refused = e;
    }
    if (refused) {
        // A batch of one needs no second attempt: the error can only be about this entry.
        if (writing.size() == 1) {
            out[writing.front()] = *refused;
            co_return out;
        }
        // One entry's rows can spoil the combined write: each entry alone, as its own writer sends it.
        for (size_t i : writing) {
            try {
                // Goes through the one-entry path with its own checks. The op is still
                // insertMissing, so rows that did get in are ignored as duplicates.
                QCoro::Task<void> one = dispatch(entity, op, payloads[qsizetype(i)]);
                co_await one;
            } catch (const bc::Error &each) {
                // The cloud gone or the session lost part way: the run fails as a whole, and the
                // entries already written are ignored as duplicates when it is sent again.
                if (failsEveryEntry(each))
                    throw;
                out[i] = each;
            } catch (const std::exception &each) {
                out[i] = bc::Error(errorText(each));
            }
        }
        co_return out;
    }
    status(QStringLiteral("synced"));
    co_return out;
}

// Does for many cards what pushWholeList does for one, in the same order: build the rows, ask the
// cloud, judge each card, record, upsert, record the reply, retire the old rows, record again.
// Cards that do not fit the common path are left to dispatch at the end.
QCoro::Task<std::vector<std::optional<bc::Error>>> PushWriters::pushWholeListsMany(const CloudTable &t, QString entity,
                                                                                   QList<QJsonObject> payloads)
{
    std::vector<std::optional<bc::Error>> out(size_t(payloads.size()));
    if (!ports_.syncEnabled())
        co_return out;
    const QString stamp = nowStamp();
    // Each card's bookkeeping (its marks in the vault) is a few small writes: a few cards per turn of
    // the event loop, so a batch of many cards never holds the GUI thread for long.
    int sinceBreath = 0;
    auto breathe = [&sinceBreath]() -> QCoro::Task<void> {
        // With four cards per turn, the first three calls return at once and the fourth resets the
        // count and yields.
        if (++sinceBreath < kCardsPerTurn)
            co_return;
        sinceBreath = 0;
        // A pause of zero milliseconds still goes through the event loop, which gives waiting
        // events their turn.
        QCoro::Task<void> yielded = QCoro::sleepFor(std::chrono::milliseconds(0));
        co_await yielded;
    };

    // The entries that go together: a plain list of a card not met before in the batch. An emptying
    // list, one with unreadable rows or a card's second entry goes alone, after them, in queue order.
    struct Entry {
        size_t index;
        QString proc, surgeon, card;
        QJsonArray rows;
        QSet<QString> ids;
        QJsonArray live;
        std::optional<CardSnapshot> known;
    };
    std::vector<Entry> batch;
    std::vector<size_t> alone;
    QSet<QString> cardsMet;
    for (qsizetype i = 0; i < payloads.size(); ++i) {
        {
            QCoro::Task<void> breath = breathe();
            co_await breath;
        }
        const QJsonObject &p = payloads[i];
        const QString proc = payloadText(p.value(QStringLiteral("procedureId")));
        const QString surgeon = payloadText(p.value(QStringLiteral("surgeonId")));
        const QString card = cardOf(proc, surgeon);
        const QJsonArray items = p.value(t.list.payloadField).toArray();
        const bool first = !cardsMet.contains(card);
        // The card is noted before anything else is decided about its entry. A later entry for it
        // goes alone even if this one fails or is set aside, so it cannot overtake the earlier
        // one.
        cardsMet.insert(card);
        if (items.isEmpty() || !first) {
            alone.push_back(size_t(i));
            continue;
        }
        try {
            const ListRows built = listRows(t, proc, surgeon, items, false, stamp);
            // pushWholeList decides what to do about unreadable rows; here the entry is only put
            // aside for it.
            if (built.dropped > 0) {
                alone.push_back(size_t(i));
                continue;
            }
            if (built.rows.isEmpty())
                continue; // nothing to write
            // Holds the entry's place in the result, its ids, the rows to send and their id set.
            // The live rows and the snapshot are filled in once the cloud has been asked.
            Entry e{size_t(i), proc, surgeon, card, built.rows, {}, {}, {}};
            for (const QJsonValue &r : built.rows)
                e.ids.insert(r.toObject().value(QStringLiteral("id")).toString());
            batch.push_back(std::move(e));
        } catch (const bc::Error &e) {
            out[size_t(i)] = e;
        } catch (const std::exception &e) {
            out[size_t(i)] = bc::Error(errorText(e));
        }
    }

    if (!batch.empty()) {
        QCoro::Task<Scope> checking = requireLiveSession();
        const Scope s = co_await checking;
        checkScope(s);
        const QString table = cloudTableFor(t.name, s.workspaceId);

        // The questions each card's write asks first, each asked once for the batch: the cards' live
        // rows, whether their surgeon or procedure was deleted, and, for a card this device holds no
        // snapshot of, what changed in the cloud since its pull.
        QStringList procs, surgeons, verdictProcs;
        std::optional<qint64> oldestMark;
        QHash<QString, qint64> markOf;
        for (Entry &e : batch) {
            {
                QCoro::Task<void> breath = breathe();
                co_await breath;
            }
            if (!procs.contains(e.proc))
                procs << e.proc;
            if (!surgeons.contains(e.surgeon))
                surgeons << e.surgeon;
            e.known = CardMarks::snapshot(s.w, t.name, e.card);
            // A card with a snapshot is judged by that alone, so its pull mark is not needed and
            // does not widen the read below.
            if (e.known)
                continue;
            if (const std::optional<qint64> mark = CardMarks::pulledMark(s.w, t.name, e.card)) {
                markOf.insert(e.card, *mark);
                // One read serves all the cards, so it has to begin at the earliest mark. With
                // marks 100 and 300 it asks for rows after 100, and a row of the second card at
                // 200 is sorted out further down.
                oldestMark = std::min(oldestMark.value_or(*mark), *mark);
                if (!verdictProcs.contains(e.proc))
                    verdictProcs << e.proc;
            }
        }
        QHash<QString, QJsonArray> liveOf, changedOf;
        QSet<QString> goneSurgeons, goneProcs;
        std::optional<bc::Error> verdictFailed;
        // The filters on procedures and surgeons also match pairs that are not in the batch. Their
        // rows land under cards nobody looks up, so they do no harm.
        for (int i = 0; i < procs.size(); i += kCardsPerRead) {
            const QStringList chunk = procs.mid(i, kCardsPerRead);
            RestQuery q = scoped(table, s);
            q.select(listSelect(t) + QStringLiteral(",procedure_id,surgeon_id"))
                .in(QStringLiteral("procedure_id"), chunk)
                .in(QStringLiteral("surgeon_id"), surgeons)
                .eq(QStringLiteral("deleted"), QStringLiteral("false"))
                .order(QStringLiteral("id"));
            QCoro::Task<QJsonArray> reading = selectAll(q);
            for (const QJsonValue &v : co_await reading) {
                const QJsonObject r = v.toObject();
                liveOf[cardOf(r.value(QStringLiteral("procedure_id")).toString(), r.value(QStringLiteral("surgeon_id")).toString())]
                    .append(r);
            }
        }
        // A surgeon or procedure is gone when it has rows and all of them are deleted.
        auto readGone = [this, &s](QString owner, QStringList ids) -> QCoro::Task<QSet<QString>> {
            QHash<QString, bool> allDeleted;
            for (int i = 0; i < ids.size(); i += kCardsPerRead) {
                RestQuery q = scoped(cloudTableFor(owner, s.workspaceId), s);
                q.select(QStringLiteral("id,deleted")).in(QStringLiteral("id"), ids.mid(i, kCardsPerRead));
                QCoro::Task<QJsonArray> reading = selectAll(q);
                for (const QJsonValue &v : co_await reading) {
                    const QJsonObject r = v.toObject();
                    const QString id = r.value(QStringLiteral("id")).toString();
                    // An id starts as all deleted and stays so while its rows are. One live row
                    // turns it false for good, and an id without any row is not in the map and so
                    // not gone.
                    allDeleted[id] = allDeleted.value(id, true) && r.value(QStringLiteral("deleted")).toBool();
                }
            }
            QSet<QString> gone;
            for (auto it = allDeleted.cbegin(); it != allDeleted.cend(); ++it)
                if (it.value())
                    gone.insert(it.key());
            co_return gone;
        };
        {
            QCoro::Task<QSet<QString>> readingSurgeons = readGone(QStringLiteral("sync_surgeons"), surgeons);
            goneSurgeons = co_await readingSurgeons;
            QCoro::Task<QSet<QString>> readingProcs = readGone(QStringLiteral("sync_procedures"), procs);
            goneProcs = co_await readingProcs;
        }
        // Skipped when every card has a snapshot or none has a mark, as there is then nothing to
        // judge by time.
        if (oldestMark) {
            try {
                for (int i = 0; i < verdictProcs.size(); i += kCardsPerRead) {
                    RestQuery q = scoped(table, s);
                    q.select(QStringLiteral("id,deleted,updated_at,procedure_id,surgeon_id"))
                        .in(QStringLiteral("procedure_id"), verdictProcs.mid(i, kCardsPerRead))
                        .in(QStringLiteral("surgeon_id"), surgeons)
                        .gt(QStringLiteral("updated_at"), cloudTimestamp(*oldestMark))
                        .order(QStringLiteral("id"));
                    QCoro::Task<QJsonArray> reading = selectAll(q);
                    for (const QJsonValue &v : co_await reading) {
                        const QJsonObject r = v.toObject();
                        const QString card =
                            cardOf(r.value(QStringLiteral("procedure_id")).toString(), r.value(QStringLiteral("surgeon_id")).toString());
                        // Compares the row with its own card's mark, since the query used the
                        // oldest one. Rows of cards outside the map are dropped too.
                        if (markOf.contains(card) && msOf(r.value(QStringLiteral("updated_at"))) > markOf.value(card))
                            changedOf[card].append(r);
                    }
                }
            } catch (const std::exception &) {
                // Kept instead of thrown, because it concerns only the cards judged by their mark;
                // those with a snapshot can still be written.
                verdictFailed = bc::Error(QStringLiteral("%1: could not list the changed rows — will retry").arg(table));
            }
        }
        // The reads are done and the writes come next, so this is where a change of workspace is
        // noticed.
        checkScope(s);

        // Each card's verdict, as its own write would reach it.
        std::vector<Entry> passing;
        for (Entry &e : batch) {
            {
                QCoro::Task<void> breath = breathe();
                co_await breath;
            }
            e.live = liveOf.value(e.card);
            // The same choice of base as in checkListWrite: the snapshot if there is one, else the
            // live rows.
            const QStringList unsaved = unsavedTexts(t, e.rows, e.known ? e.known->seen : knownRows(t, e.live));
            std::optional<bc::Error> refused;
            // The order of the tests follows checkListWrite: a removed owner first, then the
            // snapshot, then the changes since the mark. A card with neither snapshot nor mark
            // passes.
            if (goneSurgeons.contains(e.surgeon) || goneProcs.contains(e.proc)) {
                refused = refusal(cardGoneMessage(t.cardNoun), e.card, t.name, unsaved);
            } else if (e.known) {
                // Emptying is false because empty lists were put aside at the start, so an item
                // removed elsewhere does count here.
                const ListChange change = listChangeSince(*e.known, knownRows(t, e.live), CardMarks::retired(s.w, t.name, e.card), false);
                if (change != ListChange::None)
                    refused = refusal(listChangeMessage(change, t.name), e.card, t.name, unsaved);
            } else if (markOf.contains(e.card)) {
                if (verdictFailed) {
                    refused = *verdictFailed;
                } else {
                    const QSet<QString> retired = CardMarks::retired(s.w, t.name, e.card);
                    const QHash<QString, qint64> wrote = CardMarks::wrote(s.w, t.name, e.card);
                    bool removed = false, changed = false;
                    // The same test as in changedSinceVerdict: deletions this device retired and
                    // stamps it recorded itself are its own, anything else is not.
                    for (const QJsonValue &v : changedOf.value(e.card)) {
                        const QJsonObject r = v.toObject();
                        const QString id = r.value(QStringLiteral("id")).toString();
                        if (r.value(QStringLiteral("deleted")).toBool())
                            removed |= !retired.contains(id);
                        else
                            changed |= msOf(r.value(QStringLiteral("updated_at"))) != wrote.value(id, -1);
                    }
                    if (removed)
                        refused = refusal(itemRemovedMessage(t.name), e.card, t.name, unsaved);
                    else if (changed)
                        refused = refusal(itemAddedOrChangedMessage(t.name), e.card, t.name, unsaved);
                }
            }
            // The index points back to the payload, so the refusal reaches the right slot whatever
            // was left out before it.
            if (refused)
                out[e.index] = *refused;
            else
                passing.push_back(std::move(e));
        }

        if (!passing.empty()) {
            // What each write leaves known of its card, kept before it is sent (see pushWholeList).
            QJsonArray rows;
            // Leads from a row id to its entry in passing, for sorting out the combined reply.
            QHash<QString, size_t> entryOfId;
            for (size_t k = 0; k < passing.size(); ++k) {
                {
                    QCoro::Task<void> breath = breathe();
                    co_await breath;
                }
                Entry &e = passing[k];
                CardSnapshot known{knownRows(t, e.live), knownRows(t, e.rows, true)};
                // Stored before the common request, and not caught here: if a snapshot cannot be
                // kept, no card of the batch is sent.
                CardMarks::recordSnapshot(s.w, t.name, e.card, known);
                e.known = known;
                recordSent(s, t.name, e.card, e.rows, stamp);
                for (const QJsonValue &r : e.rows) {
                    rows.append(r);
                    entryOfId.insert(r.toObject().value(QStringLiteral("id")).toString(), k);
                }
            }
            checkScope(s);
            status(QStringLiteral("syncing"));
            std::optional<bc::Error> upsertRefused;
            try {
                // Merging upsert of all the cards' rows at once; the checks above have already
                // cleared each card.
                QCoro::Task<CloudResponse> sending = upsertRows(table, t.keys, rows, s, false, listSelect(t));
                const CloudResponse r = co_await sending;
                // The server stamps updated_at: keep what it returned, card by card.
                std::vector<QJsonArray> written(passing.size());
                for (const QJsonValue &v : r.json().toArray()) {
                    const auto at = entryOfId.constFind(v.toObject().value(QStringLiteral("id")).toString());
                    if (at != entryOfId.cend())
                        written[*at].append(v);
                }
                for (size_t k = 0; k < passing.size(); ++k) {
                    {
                        QCoro::Task<void> breath = breathe();
                        co_await breath;
                    }
                    Entry &e = passing[k];
                    recordReturned(s, t.name, e.card, written[k]);
                    // As in pushWholeList, old and new rows are both known until the retiring is
                    // done. Clearing the sent rows marks the reply as received.
                    e.known->seen.insert(knownRows(t, written[k]));
                    e.known->sent.clear();
                    CardMarks::recordSnapshot(s.w, t.name, e.card, *e.known);
                }
            } catch (const bc::Error &e) {
                log::error(kTag, QStringLiteral("%1: %2").arg(table, e.message()));
                status(QStringLiteral("error"));
                if (failsEveryEntry(e))
                    throw;
                // The error may come from a single card's rows, so it is not yet laid to any of
                // them.
                upsertRefused = e;
            }
            if (upsertRefused) {
                // One card's rows can spoil the combined write: each card alone, as its own writer sends it.
                for (const Entry &e : passing)
                    alone.push_back(e.index);
                // Emptied so that the retiring and the final snapshots below find nothing to do;
                // the one-by-one writes at the end take care of these cards.
                passing.clear();
            }

            // The rows each card no longer has, retired for all the cards together (ids name their card).
            QStringList retiring;
            QHash<QString, size_t> entryOfRetired;
            for (size_t k = 0; k < passing.size(); ++k) {
                {
                    QCoro::Task<void> breath = breathe();
                    co_await breath;
                }
                const Entry &e = passing[k];
                const QString prefix = e.card + QStringLiteral("__");
                QStringList ids;
                for (const QJsonValue &v : e.live) {
                    const QString id = v.toObject().value(QStringLiteral("id")).toString();
                    // The same two conditions as in retireRows: an id of this card that the new
                    // list does not hold.
                    if (id.startsWith(prefix) && !e.ids.contains(id))
                        ids << id;
                }
                if (ids.isEmpty())
                    continue;
                CardMarks::recordRetired(s.w, t.name, e.card, ids);
                for (const QString &id : ids)
                    entryOfRetired.insert(id, k);
                retiring << ids;
            }
            std::vector<bool> retireFailed(passing.size(), false);
            for (int i = 0; i < retiring.size(); i += kRetireBatch) {
                checkScope(s);
                const QStringList chunk = retiring.mid(i, kRetireBatch);
                RestQuery q = scoped(table, s);
                // No filter on procedure or surgeon is needed, as the ids were checked against
                // their card's prefix when they were collected.
                q.in(QStringLiteral("id"), chunk).eq(QStringLiteral("deleted"), QStringLiteral("false"));
                try {
                    QCoro::Task<CloudResponse> patching = ports_.client->rest("PATCH", q, softDeleteBody(s));
                    co_await patching;
                } catch (const bc::Error &e) {
                    if (failsEveryEntry(e))
                        throw;
                    // A batch can hold ids of several cards, and one card's ids can be spread over
                    // two batches, so each card with an id in the failed one is marked.
                    for (const QString &id : chunk) {
                        const size_t k = entryOfRetired.value(id);
                        retireFailed[k] = true;
                        out[passing[k].index] = e;
                    }
                }
            }
            for (size_t k = 0; k < passing.size(); ++k) {
                {
                    QCoro::Task<void> breath = breathe();
                    co_await breath;
                }
                Entry &e = passing[k];
                // The snapshot stored after the upsert still lists the old rows as seen, so the
                // retry finds them familiar and retires them then.
                if (retireFailed[k])
                    continue;
                // Brings the snapshot down to the rows just written, now that the others are
                // deleted in the cloud.
                for (auto it = e.known->seen.begin(); it != e.known->seen.end();)
                    it = e.ids.contains(it.key()) ? std::next(it) : e.known->seen.erase(it);
                CardMarks::recordSnapshot(s.w, t.name, e.card, *e.known);
            }
            if (!passing.empty())
                status(QStringLiteral("synced"));
        }
    }

    // The rest one by one, in queue order, as their own writer sends them.
    std::sort(alone.begin(), alone.end());
    // Goes through dispatch, so each of these entries reads the cloud afresh and meets the marks
    // the batch has just recorded.
    for (size_t i : alone) {
        try {
            QCoro::Task<void> one = dispatch(entity, QStringLiteral("push"), payloads[qsizetype(i)]);
            co_await one;
        } catch (const bc::Error &each) {
            // Without connection or session the remaining entries would fail as well. The
            // exception ends the run, and the results gathered so far are not returned.
            if (failsEveryEntry(each))
                throw;
            out[i] = each;
        } catch (const std::exception &each) {
            out[i] = bc::Error(errorText(each));
        }
    }
    co_return out;
}

} // namespace bc::sync
