// One run of the pull: its scope, pending set, reads and their statistics, the local writes with
// their once-per-message error log, and what each card-group table read. Shared by the engine and the
// appliers; not part of the engine's interface.
#pragma once

#include "db/sqlite.h"
#include "sync/cloudTables.h"
#include "sync/pullEngine.h"
#include "sync/pullMerge.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QVariant>
#include <map>
#include <memory>
#include <optional>

namespace bc::sync {

inline constexpr const char *kPullTag = "BrambleSync";

// Thrown at a stop check when a stop was asked for.
struct PullStopped {};

struct PagedResult {
    QJsonArray rows;
    bool complete = true;
};

struct ReadStat {
    QString label;
    qint64 startMs = 0;
    qint64 endMs = 0;
    int rows = 0;
    int pages = 0;
};

// What one card-group table brought.
struct GroupResult {
    QString table;                 // personal table name
    bool full = true;
    bool complete = true;
    bool unchanged = false;        // the probe showed nothing new
    QJsonArray rows;               // rows of the cards to merge
    QHash<QString, QString> cardMarks; // card -> newest updated_at seen
    QString high;                  // newest updated_at of the table seen (the new group watermark)
    QSet<QString> emptied;         // cards whose rows are all gone in the cloud
    std::optional<CardWindow> window; // the window to save
    QSet<QString> retryCards;      // cards retried in this run
    // Filled while applying.
    QSet<QString> attempted;
    QSet<QString> failed;
    QSet<QString> pendingCards;
    bool skippedPending = false;
    // List cards applied from a complete read: their live rows as read (what this device now saw).
    QHash<QString, QList<QJsonObject>> seen;
};

struct PullEngine::Run {
    std::shared_ptr<PullEngine> engine;
    CloudClient *client = nullptr;
    QString accountId;
    QString workspaceId;
    ScopeFilter filter;
    QString w; // the watermark key
    bool incremental = false;
    QString watermark;
    QString newestPlain;
    QSet<QString> pending;
    // By local table: rows deleted in the cloud whose removal waits for the child table's step.
    QHash<QString, QSet<QString>> deferredDeletes;
    QSet<QString> queuedPushes; // entities with a push in the outbox or queued during the run
    // By personal table: the rows of tables whose writes merge that this run applied (what this
    // device now saw of them), kept once the step's batch is committed.
    QHash<QString, QList<QJsonObject>> seenRows;
    bool anyIncomplete = false;
    bool holdWatermark = false; // rows were held back: read the same window again next time
    int inFlight = 0;
    QElapsedTimer wall;
    QList<ReadStat> reads;
    QSet<QString> loggedErrors;
    QSet<QString> loggedNotes;
    std::optional<db::Transaction> tx;
    // Device-store writes of the marks, made one per event-loop turn (each rewrites the store's file).
    QList<QPair<QString, std::optional<QString>>> storeWrites;
    QElapsedTimer slice;
    qint64 rowsWritten = 0; // rows the local writes inserted, changed or deleted

    int resetAtStart = 0; // the engine's reset generation when the run began
    quint64 marksGeneration = 0; // the writers' card marks when the run began

    bool personal() const { return workspaceId.isEmpty(); }
    void checkStop() const;
    bool stopAsked() const;
    // A dedupe key with unpushed changes: the row or card it names is left alone.
    void notePending(const QString &key);
    // The pending test of one dedupe key (the set, the items prefix, the store's test).
    bool isPendingKey(const QString &key) const;
    // A card is pending for an entity when its push, insertMissing or items key is pending.
    bool isCardPending(const QString &entity, const QString &card) const;
    // Runs a local statement; a failure is logged once per message and answered false.
    bool write(const QString &sql, const QVariantList &params = {});
    // Like write, but a failure is thrown (for work that must stop as a whole).
    db::ExecResult writeOrThrow(const QString &sql, const QVariantList &params = {});
    db::Rows read(const QString &sql, const QVariantList &params = {});
    void noteOnce(const QString &message); // a log line once per run
    void logWriteError(const QString &message);
    void noteWriteFailure(const std::exception &e);
    // Commits the open batch and returns to the event loop when this slice has run long enough.
    QCoro::Task<void> breathe();
    void beginBatch();
    void endBatch();
};

// The reads of a run, started together and awaited in the applying order, by step.
struct PendingReads {
    std::map<QString, std::optional<QCoro::Task<PagedResult>>> plain;
    std::map<QString, std::optional<QCoro::Task<GroupResult>>> groups;
};

// A statement that gave up waiting for another connection's lock.
bool isVaultBusy(const std::exception &e);

// Row helpers (and jsonText, isDeletedRow from the table descriptors).
QVariant sqlValue(const QJsonValue &v);     // null/undefined -> null, bool -> 0/1, numbers, strings
QString cardOf(const QString &procId, const QString &surgeonId);

// Applying the steps by the table's descriptor; each runs with the run's batches and never throws
// except for a stop. The descriptors are static: holding them by reference is safe.
QCoro::Task<void> applyPlainStep(std::shared_ptr<PullEngine::Run> run, const CloudTable &t, PagedResult result);
QCoro::Task<void> applyCardGroup(std::shared_ptr<PullEngine::Run> run, const CloudTable &t, GroupResult *g);
// Removes the vault's rows whose parent (by a link the vault does not enforce) is gone.
void sweepLocalOrphans(PullEngine::Run &run);

} // namespace bc::sync
