// The cloud table families: personal tables `sync_<name>` keyed by the account, their workspace
// twins `ws_<name>` keyed by workspace, the scope column every read and write filters on, and the
// shape every written row takes.
//
// Each synced table has one descriptor: where it exists, its conflict target, the rows it lives under,
// what a write does with the cloud's copy of a row, how an outbox payload becomes a cloud row, and
// how a pulled row reaches the vault. The push writers and the pull's appliers run one generic path
// per kind of write and apply, driven by these descriptors; a new table is a new descriptor.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

namespace bc::db {
class Row;
}

namespace bc::sync {

// A cloud value as an integer (a number, a boolean or numeric text), else fallback.
qint64 intOf(const QJsonValue &v, qint64 fallback);
// A cloud value as a 0/1 flag: true, a non-zero number, or text other than "", "0" and "false".
int flagOf(const QJsonValue &v);

// Where a table exists.
enum class TableScope {
    PersonalAndWorkspace, // `sync_<name>` and its twin `ws_<name>`
    PersonalOnly,         // `sync_<name>` only: never written or read in a workspace
};

// What a write does with the cloud's copy of a row.
enum class ConflictRule {
    MergeRow,   // upsert on (scope, keys), merging; an insert-only write leaves an existing row alone
    CardRow,    // MergeRow, refused when the card was removed on another device
    WholeList,  // a card's list written whole (fresh ids, its other rows retired) or item by item,
                // refused when the card was removed, or its rows changed on another device since this device last saw them
    ReplaceSet, // the owner's rows deleted, then the new set inserted
};

// What a push does with a row another device changed since this device last saw it (rows of
// ConflictRule::MergeRow tables; the card tables have their own rules).
enum class RowMerge {
    LastWrite, // written over: the last write wins
    Columns,   // only the columns changed here are written, the others stay as the cloud has them; a
               // column changed on both devices is refused and quoted; lists of entries are united
    WholeRow,  // refused and quoted whole when both devices changed it; the other device's row stays
};

// How pulled rows reach the vault.
enum class ApplyKind {
    KeyedRows,    // upserted or deleted by the local key
    IdMappedRows, // integer local ids: a whole-number cloud id is the local id, any other the cloud_id
    LinkSet,      // each owner's set of links replaced
    DevicePrefs,  // preferences: the device store and the synced settings
    CardRow,      // one row per card, read per card group
    CardList,     // a card's list, read per card group and merged card by card
};

// How a card's pulled list is merged into the vault.
enum class ListMerge {
    Numbered,       // positions planned over the whole card, written in one transaction per card
    ByCloudId,      // rows matched by cloud id; changed content rewritten, rows gone from the cloud deleted
    CatalogueLinks, // rows linking into a shared catalogue, matched by cloud id or adopted by content
};

// When a pulled row is left alone because this device still has to push it.
enum class PendingCheck {
    None,
    Always,         // while "<entity>:push:<key>" is pending
    WhenPushQueued, // the same, asked only while a push of the entity is queued
};

// A row's parent: the row of another synced table it lives under. A write under a parent another
// device deleted is refused (nothing is written, the author is told what was not saved); a pulled
// row whose parent was deleted in the cloud is removed there and never stored here; a parent the
// pull deletes takes its children on this device with it, as deleting it here does.
struct ParentLink {
    QString table;          // the parent's personal table, "sync_note_sections"
    QString column;         // the cloud column holding the parent's id, "section_id"
    QString noun;           // "notebook section", in the texts a refused write shows
    QString localColumn{};  // the vault's column, when it is not named like the cloud's
    // The parent stays while rows of this table live under it, and a row whose parent is missing
    // here waits for it (held back and told) instead of being removed.
    bool keepsParent = false;
    QString local() const { return localColumn.isEmpty() ? column : localColumn; }
};

// A statement a pulled row is routed to instead of its own table (an empty sql: the row is skipped).
struct LocalStatement {
    QString sql;
    QVariantList params;
};

// Local column values of a pulled row, in the local table's column order.
using LocalValues = QList<QPair<QString, QVariant>>;
// Outbox payload -> cloud row (without the scope columns, deleted and updated_at).
using CloudRowMapper = QJsonObject (*)(const QJsonObject &payload);
// Pulled cloud row -> local values, given the row the vault holds under the same key (null when the
// table keeps no encrypted columns, or there is none).
using LocalRowMapper = LocalValues (*)(const QJsonObject &cloudRow, const db::Row *stored);
// Pulled rows some of which belong elsewhere: the statement to run instead, if the row is one.
using RowRoute = std::optional<LocalStatement> (*)(const QJsonObject &cloudRow);
// What a cloud row holds as the user would recognise it (a title, a file name, a label), quoted when
// a write of it is refused.
using RowQuote = QStringList (*)(const QJsonObject &cloudRow);
// Keeps a row of this device (in its cloud form) that another device's row replaces, so the user can
// bring it back; true when that very row was not kept already.
using RowKeep = bool (*)(const QJsonObject &cloudRow);

// The shape of a card's list.
struct ListShape {
    QString payloadField{};    // the outbox payload's field holding the whole list
    QString itemNoun{};        // "A step", in the removed-elsewhere texts
    QString orderColumn{};     // "step_number" or "sort_order"
    bool numbered = false;     // order keys spaced by position and every whole push under fresh ids;
                               // otherwise each item keeps its own id and sort order
    QStringList textColumns{}; // item text, sent as text
    QStringList flagColumns{}; // item flags, sent as 0/1
    ListMerge merge = ListMerge::ByCloudId;
};

// Where pulled rows go in the vault.
struct LocalTable {
    QString name{};
    QStringList keys{QStringLiteral("id")}; // the local key (the conflict target of the local upsert)
    QString keyFrom = QStringLiteral("id"); // the cloud column holding the local key of a keyed row
    bool wholeNumberKey = false;            // the key must be a whole number (stored as an integer)
    QString badKeyNote{};                   // logged once when it is not (empty: skipped silently)
    bool touchesUpdatedAt = false;
    // Clinical text columns, encrypted when stored. A table with any reads the row it already holds
    // before writing (a pulled decrypt placeholder falls back on it); toLocal gets that row.
    QStringList encrypted{};
    PendingCheck pending = PendingCheck::None;
    LocalRowMapper toLocal = nullptr;
    // Deleted rows wait for the steps of the child tables that keep them (ParentLink::keepsParent).
    bool deletesAfterChildren = false;
    // Id-mapped rows: a column holding the cloud id of a row of refTable, stored as its local id
    // (rows whose referenced row is not here are skipped); the values of the other columns an
    // insert sets; rows routed elsewhere.
    QString refColumn{};
    QString refTable{};
    QList<QPair<QString, QString>> insertDefaults{}; // column -> SQL expression
    RowRoute route = nullptr;
};

struct CloudTable {
    QString name{};   // the personal table, "sync_procedures"
    QString entity{}; // the outbox entity, "procedures"
    TableScope scope = TableScope::PersonalAndWorkspace;
    QStringList keys{QStringLiteral("id")}; // the conflict target after the scope column
    ConflictRule rule = ConflictRule::MergeRow;
    QStringList columns{};  // the known cloud columns besides the scope and bookkeeping ones
    QStringList richText{}; // columns holding HTML fragments, sanitised when pulled
    // Pushing.
    CloudRowMapper toCloud = nullptr;
    bool stampsUpdatedAt = true;             // the writer sends updated_at (the server stamps the others)
    bool deletable = false;                  // rows are soft-deleted one by one
    QString deleteId = QStringLiteral("id"); // the payload field naming the row to delete
    QStringList columnKeys{};                // column pushes send these with the chosen columns (none: whole rows only)
    QString cardNoun{};                      // "This surgeon's <noun> were removed on another device"
    // The rows this table's rows live under (card tables: the surgeon first, then the procedure).
    QList<ParentLink> parents{};
    QString rowNoun{};     // "this page", in the texts a refused write shows
    RowQuote quote = nullptr;
    RowMerge merge = RowMerge::LastWrite;
    QStringList unionColumns{}; // Columns: lists of entries with ids, united when both devices changed them
    // WholeRow: this device's row that another device's replaces is kept (refused when pushed, or
    // replaced by the pull while changed here), and the user told where to find it.
    RowKeep keepReplaced = nullptr;
    QString keptNote{};        // "Yours is kept on this device: …"
    QString replacedNotice{};  // the pull's text when it replaces a row changed here
    ListShape list{};                        // CardList tables
    // Pulling.
    int pullStep = 0; // the applying order
    ApplyKind apply = ApplyKind::KeyedRows;
    LocalTable local{};

    // "procedures": the pull step, and the name the realtime feed and the backfill use.
    QString step() const { return name.mid(5); }
    bool isPersonalOnly() const { return scope == TableScope::PersonalOnly; }
    bool isCardGroup() const { return apply == ApplyKind::CardRow || apply == ApplyKind::CardList; }
    bool isList() const { return apply == ApplyKind::CardList; }
};

// Every synced table, in the order the realtime channel binds them.
const QList<CloudTable> &cloudTables();
// The descriptor of a personal table ("sync_procedures"), of an outbox entity ("procedures",
// "preferences"), or null.
const CloudTable *cloudTable(const QString &personalTable);
const CloudTable *cloudTableOfEntity(const QString &entity);

// The tables whose rows live under rows of this one.
QList<const CloudTable *> childTablesOf(const QString &personalTable);
// "This notebook section was deleted on another device, so this page was not saved."
QString parentGoneMessage(const CloudTable &child, const ParentLink &parent);
// A text value as the user reads it: the texts of a document or layer kept as JSON, else the text.
QString plainTextOf(const QJsonValue &v);

// Every personal table the client writes, in the order the realtime channel binds them.
const QStringList &syncedTables();
// Tables that exist only in the personal family.
bool isPersonalOnlyTable(const QString &personalTable);

// "sync_procedures" → "ws_procedures" while a workspace is active (workspaceId not empty).
// Throws bc::Error for a personal-only table in a workspace scope.
QString cloudTableFor(const QString &personalTable, const QString &workspaceId);

struct ScopeFilter {
    QString column; // "user_id" or "workspace_id"
    QString value;
};
ScopeFilter scopeFilterFor(const QString &workspaceId, const QString &userId);

// Adds the scope columns to a row: user_id in the personal family; workspace_id and
// last_editor_id (the acting account) in the workspace family, with no user_id.
QJsonObject withScopeKey(QJsonObject row, const QString &workspaceId, const QString &userId);

// Cloud time text: ISO-8601 UTC with milliseconds and "Z".
QString cloudTimestamp(qint64 ms);

// A pushed value as text: strings as they are, numbers as integers, anything else the fallback.
QString payloadText(const QJsonValue &v, const QString &fallback = {});
// A pulled value as the vault keeps it: strings as they are, numbers in full, booleans 1/0, objects
// and arrays compact, anything else empty.
QString jsonText(const QJsonValue &v);
// A pulled row the cloud marks deleted.
bool isDeletedRow(const QJsonObject &row);

// Card-list rows as pushed: one item of a whole list at a position (without id and card columns),
// the changed fields of an item op, and the values of an added item's unset columns.
QJsonObject listItemRow(const CloudTable &t, const QJsonObject &item, int position);
QJsonObject listItemFields(const CloudTable &t, const QJsonObject &fields);
QJsonObject listItemDefaults(const CloudTable &t);
// What a list row holds, as one comparable text (its texts and flags, not its place or stamps), and
// its ordering key.
QString listItemContent(const CloudTable &t, const QJsonObject &row);
qint64 listItemOrder(const CloudTable &t, const QJsonObject &row);

} // namespace bc::sync
