// The push writers: each turns one queued outbox payload into writes to the cloud tables of the
// active scope. Most are one upsert; the card lists (steps, implants, case cart) are written whole
// (fresh ids, the card's other rows retired afterwards) or item by item, and before a card-list write
// the writer checks that no other device removed the card or changed its rows since this device last
// saw them, refusing the write with the code "removed_elsewhere" when one did. Every table's rows are
// refused the same way under a parent another device deleted, and a row of a table whose writes merge
// (RowMerge) is compared with what this device last saw of it: only what changed here is written, a
// clash with another device's change is refused and quoted. A writer never writes a decrypt
// placeholder over cloud content, writes nothing while cloud sync is off, and needs a live session.
// Writers never retry: every failure goes back to the drain.
#pragma once

#include "sync/cloudClient.h"
#include "sync/cloudTables.h"
#include "core/error.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <functional>
#include <vector>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::sync {

struct PushOptions {
    bool insertOnly = false;
    // A column push: only these columns of the row are sent.
    std::optional<QStringList> columns;
    // With postop among the columns: only these post-op boxes (none: the whole post-op object).
    std::optional<QStringList> postopBoxes;
    // A whole-list push of an empty list retires the card's rows.
    bool allowEmpty = false;
};

struct WriterPorts {
    CloudClient *client = nullptr;              // default: the shared client
    std::function<bool()> syncEnabled;          // default: the device's switch
    std::function<QString()> workspaceId;       // the active workspace, empty in the personal scope
    std::function<bool()> hasVaultKey;          // default: the vault's key
};

// The removed-elsewhere texts (code "removed_elsewhere").
QString itemNoun(const QString &personalTable);
QString cardGoneMessage(const QString &what);
QString itemRemovedMessage(const QString &personalTable);
QString itemAddedMessage(const QString &personalTable);
QString itemChangedMessage(const QString &personalTable);
// Without a record of what this device saw, an unknown row may be new or changed.
QString itemAddedOrChangedMessage(const QString &personalTable);
QString itemUnreadableMessage(const QString &personalTable);

// One row of a card's list as this device knows it: its server updated_at in ms (-1: not known),
// what it holds (texts and flags, as a digest) and its ordering key.
struct KnownRow {
    qint64 ms = -1;
    QString content;
    qint64 order = 0;
    bool operator==(const KnownRow &) const = default;
};
KnownRow knownRowOf(const CloudTable &t, const QJsonObject &cloudRow);

// What this device knows of a card's list in the cloud: the live rows it last saw there (at its
// last pull of the card or its last answered write), and the rows it sent whose answer has not come
// back (a lost reply leaves them in the cloud all the same).
struct CardSnapshot {
    QHash<QString, KnownRow> seen;
    QHash<QString, KnownRow> sent;
};

// What another device did to a card's list since this device last saw it, judged from the live
// rows now: rows this device neither saw nor sent, and rows it saw that are gone without it having
// retired them. A list rewritten elsewhere with the same items in the same places counts as no
// change; an emptying write is not refused for rows removed elsewhere.
enum class ListChange { None, Added, Changed, Removed };
ListChange listChangeSince(const CardSnapshot &known, const QHash<QString, KnownRow> &live, const QSet<QString> &retiredHere,
                           bool emptying);

// Local-storage marks of a scope (W: the pull watermark key of the account and scope).
QString pullWatermarkKey(const QString &userId, const QString &workspaceId);
class CardMarks {
public:
    static constexpr int kMaxIdsPerCard = 500;
    static constexpr int kMaxCards = 2000;
    // Snapshots of what was seen: one per card the pull applies, as many as it keeps marks for.
    static constexpr int kMaxSnapshotCards = 5000;
    // W + "_wrote_<table>": per card, the ids written with the ms of the updated_at kept for them.
    static void recordWrote(const QString &w, const QString &table, const QString &card,
                            const QList<QPair<QString, qint64>> &ids);
    static QHash<QString, qint64> wrote(const QString &w, const QString &table, const QString &card);
    // recordWrote for many cards (card, ids) in one write.
    static void recordWroteMany(const QString &w, const QString &table, const QList<QPair<QString, QList<QPair<QString, qint64>>>> &cards);
    // W + "_retired_<table>": per card, the ids this device soft-deleted.
    static void recordRetired(const QString &w, const QString &table, const QString &card, const QStringList &ids);
    static QSet<QString> retired(const QString &w, const QString &table, const QString &card);
    // W + "_cards_<table>" (written by the pull): the card's pulled mark in ms, if any.
    static std::optional<qint64> pulledMark(const QString &w, const QString &table, const QString &card);
    // W + "_seen_<table>": per card, what this device knows of the card's list (none: nothing kept).
    static std::optional<CardSnapshot> snapshot(const QString &w, const QString &table, const QString &card);
    static void recordSnapshot(const QString &w, const QString &table, const QString &card, const CardSnapshot &known);
    // The pull's: the live rows it read and applied, by card, all in one write. A card this device
    // wrote since the pull began (generation) keeps what its write recorded.
    static quint64 generation();
    static void recordPulled(const QString &w, const QString &table, const QHash<QString, QList<QJsonObject>> &liveByCard,
                             quint64 since);
};

// What this device knows of one row of a table whose writes merge (RowMerge other than LastWrite):
// the row as it last saw it in the cloud (at its last pull of the row or its last answered write),
// and what it sent last whose answer may have been lost. Columns are kept as digests, never as text.
struct RowState {
    qint64 ms = -1; // the cloud's updated_at, -1 when not known
    bool deleted = false;
    QHash<QString, QString> columns; // column -> digest of its value
    bool operator==(const RowState &) const = default;
};
struct RowKnown {
    std::optional<RowState> seen;
    std::optional<RowState> sent; // only the columns sent (and deleted when a delete was sent)
};
// A cloud row of the table as a RowState.
RowState rowStateOf(const CloudTable &t, const QJsonObject &cloudRow);
// The merged value of a list of entries with ids: the cloud's, then this device's entries it lacks.
QJsonValue unitedEntries(const QJsonValue &cloud, const QJsonValue &mine);

class RowMarks {
public:
    static constexpr int kMaxRows = 5000;
    // W + "_rows_<table>": per row id.
    static RowKnown known(const QString &w, const QString &table, const QString &id);
    // Seen: what was sent is settled.
    static void recordSeen(const QString &w, const QString &table, const QString &id, const RowState &seen);
    // Kept before the write it describes is sent: a write whose reply is lost is still known as this device's.
    static void recordSent(const QString &w, const QString &table, const QString &id, const RowState &sent);
    // The pull's: the rows it read and applied, in one write. A row this device wrote since the pull
    // began (CardMarks::generation) keeps what its write recorded.
    static void recordPulled(const QString &w, const QString &table, const QList<QJsonObject> &rows, quint64 since);
};

class PushWriters {
public:
    explicit PushWriters(WriterPorts ports = {});

    // The one status callback: (status, progress) with "syncing" before a write, "synced" or "error".
    void setSyncStatusCallback(std::function<void(const QString &status, std::optional<int> progress)> callback);

    bool hasWriter(const QString &entity, const QString &op) const;
    // Runs the writer of (entity, op) with the payload's fields; insertMissing is push, insert-only.
    QCoro::Task<void> dispatch(QString entity, QString op, QJsonObject payload);

    QCoro::Task<void> pushSubspecialty(QJsonObject row, PushOptions o = {});
    QCoro::Task<void> pushProcedure(QJsonObject row, PushOptions o = {});
    QCoro::Task<void> pushSharedContent(QString procedureId, QJsonObject fields, PushOptions o = {});
    QCoro::Task<void> pushSurgeon(QJsonObject row, PushOptions o = {});
    QCoro::Task<void> pushSurgeonSubspecialties(QString surgeonId, QStringList subspecialtyIds, PushOptions o = {});
    QCoro::Task<void> pushOverride(QString procedureId, QString surgeonId, QJsonObject fields, PushOptions o = {});
    QCoro::Task<void> pushSteps(QString procedureId, QString surgeonId, QJsonArray steps, PushOptions o = {});
    QCoro::Task<void> pushImplants(QString procedureId, QString surgeonId, QJsonArray items, PushOptions o = {});
    QCoro::Task<void> pushInstruments(QString procedureId, QString surgeonId, QJsonArray items, PushOptions o = {});
    QCoro::Task<void> pushListItems(QString entity, QString procedureId, QString surgeonId, QJsonArray ops);
    QCoro::Task<void> pushCustomSection(QJsonObject row, PushOptions o = {});
    QCoro::Task<void> pushNoteSection(QJsonObject row, PushOptions o = {});
    QCoro::Task<void> pushNotePage(QJsonObject row, PushOptions o = {});
    QCoro::Task<void> pushMedia(QJsonObject row, PushOptions o = {});
    QCoro::Task<void> pushImageAnnotation(QString mediaId, QJsonValue layer, PushOptions o = {});
    QCoro::Task<void> pushDocumentAnnotation(QJsonObject row, PushOptions o = {});
    QCoro::Task<void> pushOrSession(QJsonObject row, PushOptions o = {});
    QCoro::Task<void> pushPreference(QString key, QJsonValue value, PushOptions o = {});
    // Soft delete of one row of a personal table (its twin in a workspace).
    QCoro::Task<void> softDelete(QString personalTable, QString id);

    // Many queued entries of one (entity, op) written together: the insert-only entries of a table go
    // out as one upsert of all their rows (the whole lists' "cloud already has rows" check is one read
    // for them all). Each entry gets its own outcome (none: written, or nothing to write); when the
    // cloud refuses the combined write, the entries are written one by one so that each gets its own
    // verdict. Throws, for the batch as a whole, a failure that would have struck every entry alike
    // (no session, the cloud unreachable, the vault switched).
    // Whole-list pushes of many cards (an import's cards) go together too: each card meets the same
    // checks as alone, made as one read per question for them all, then one upsert of every card's
    // rows and one retiring of the rows they drop; a card a check refuses fails alone.
    bool canWriteMany(const QString &entity, const QString &op) const;
    QCoro::Task<std::vector<std::optional<bc::Error>>> dispatchMany(QString entity, QString op, QList<QJsonObject> payloads);

private:
    struct Scope {
        QString workspaceId;
        QString userId;
        ScopeFilter filter;
        QString w; // the marks' key
    };
    // The rows of a whole list, with what building them found.
    struct ListRows {
        QJsonArray rows;
        bool anyNew = false; // some row got an id it did not have
        int dropped = 0;     // rows left out for a decrypt placeholder
    };
    Scope currentScope() const;
    void checkScope(const Scope &s) const;
    QCoro::Task<Scope> requireLiveSession();
    void status(const QString &s, std::optional<int> progress = std::nullopt) const;
    bool passesPlaceholderCheck(const QString &table, const QJsonObject &row) const;
    RestQuery scoped(const QString &table, const Scope &s) const;
    QCoro::Task<QJsonArray> selectAll(RestQuery q);
    // returning: the columns the cloud sends back (none: no rows come back).
    QCoro::Task<CloudResponse> upsertRows(QString table, QStringList keys, QJsonArray rows, Scope s, bool insertOnly, QString returning);

    // One path per kind of write; the descriptors are static, so holding them by reference is safe.
    QCoro::Task<void> pushRow(const CloudTable &t, QJsonObject payload, PushOptions o);
    QCoro::Task<void> plainUpsert(const CloudTable &t, QJsonObject row, PushOptions o);
    // A row of a table whose writes merge: compared with the cloud's row and what this device last
    // saw of it, then written (conditionally on the cloud row not changing meanwhile), merged or refused.
    QCoro::Task<void> mergedWrite(const CloudTable &t, QJsonObject row);
    QCoro::Task<void> columnPush(const CloudTable &t, QJsonObject row, PushOptions o);
    // The post-op object with the listed boxes taken from row and the others as the cloud has them.
    QCoro::Task<QString> mergedPostop(QString table, QJsonObject row, QStringList boxes, Scope s);
    QCoro::Task<void> replaceSet(const CloudTable &t, QString ownerId, QStringList memberIds, PushOptions o);
    QCoro::Task<void> pushWholeList(const CloudTable &t, QString procedureId, QString surgeonId, QJsonArray items, PushOptions o);
    QCoro::Task<std::vector<std::optional<bc::Error>>> pushWholeListsMany(const CloudTable &t, QString entity, QList<QJsonObject> payloads);

    RestQuery liveRowsQuery(const QString &table, const QString &procedureId, const QString &surgeonId, const Scope &s) const;
    // The ids among those given whose parent rows of that link are all deleted in the cloud.
    QCoro::Task<QSet<QString>> goneParents(ParentLink parent, QStringList ids, Scope s);
    // The first of the parents (in their order) deleted in the cloud for any of the rows, or null.
    QCoro::Task<const ParentLink *> parentGone(const QList<ParentLink> &parents, QJsonArray rows, Scope s);
    // Refuses the write of rows under a parent deleted elsewhere, quoting what was not saved.
    QCoro::Task<void> refuseIfParentGone(const CloudTable &t, QJsonArray rows, Scope s);
    // A card is gone when its surgeon or its procedure was deleted in the cloud, live rows or not.
    QCoro::Task<bool> cardRemovedElsewhere(QString procedureId, QString surgeonId, Scope s);
    // Refuses a write to a gone card with the card-gone text, naming what was not saved.
    QCoro::Task<void> refuseIfCardGone(const CloudTable &t, QString procedureId, QString surgeonId, Scope s, QStringList unsaved);
    // The removed-elsewhere refusal, if any, for a card with no snapshot: by the pull's mark and this device's marks.
    QCoro::Task<std::optional<bc::Error>> changedSinceVerdict(QString personalTable, QString procedureId, QString surgeonId,
                                                              Scope s, bool emptying);
    // Soft-deletes the card's live rows that are not kept, 100 per statement.
    QCoro::Task<void> retireRows(QString personalTable, QString procedureId, QString surgeonId, QJsonArray live,
                                 QSet<QString> keep, Scope s);
    RestQuery softDeleteQuery(const QString &table, const QString &procedureId, const QString &surgeonId, const QStringList &ids,
                              const Scope &s) const;
    QJsonObject softDeleteBody(const Scope &s) const;
    void recordReturned(const Scope &s, const QString &personalTable, const QString &card, const QJsonArray &rows);
    void recordSent(const Scope &s, const QString &personalTable, const QString &card, const QJsonArray &rows, const QString &stamp);

    ListRows listRows(const CloudTable &t, const QString &procedureId, const QString &surgeonId, const QJsonArray &items,
                      bool insertOnly, const QString &stamp) const;
    // An emptying push: retires the card's rows unless they changed elsewhere since the pull.
    QCoro::Task<void> emptyList(const CloudTable &t, QString procedureId, QString surgeonId);
    QCoro::Task<bool> cardHasRows(QString personalTable, QString card, Scope s);
    // The card's live rows, once no check refuses the whole-list write of rows (empty: an emptying write).
    QCoro::Task<QJsonArray> checkListWrite(const CloudTable &t, QString procedureId, QString surgeonId, Scope s, QJsonArray rows);
    // Writes the rows; answers the rows as the cloud returned them.
    QCoro::Task<QJsonArray> writeList(const CloudTable &t, QString card, QJsonArray rows, QString stamp, Scope s, bool insertOnly);
    // The refusal of the adds, if any; of a group of patches, a removed-elsewhere one (others are thrown).
    QCoro::Task<std::optional<bc::Error>> addItems(const CloudTable &t, QString procedureId, QString surgeonId,
                                                   QList<QJsonObject> adds, Scope s);
    QCoro::Task<std::optional<bc::Error>> patchItems(const CloudTable &t, QString procedureId, QString surgeonId,
                                                     QList<QJsonObject> patches, Scope s);
    // The cards of the batch that already have rows in the list's table (any id "<card>__…").
    QCoro::Task<QSet<QString>> cardsWithRows(const CloudTable &t, QList<QPair<QString, QString>> cards, Scope s);

    WriterPorts ports_;
    std::function<void(const QString &, std::optional<int>)> statusCallback_;
};

} // namespace bc::sync
