// The one-time full backfill: at an account's first sign-in on a device, everything in the personal
// vault that the cloud lacks is queued in the outbox as insert-only writes. What the cloud holds is
// read first (the backfill index: the ids of every cloud row per table); a local specialty,
// procedure or surgeon whose name the cloud already uses under another id stays local-only, so the
// backfill never creates a duplicate. Also the paged cloud reads the backfill and the links sync
// share, and the store's upload port over the backfill.
#pragma once

#include "db/records.h"
#include "store/cloudPorts.h"
#include "sync/cloudClient.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::store {
class StoreServices;
} // namespace bc::store

namespace bc::sync {

// ---- Paged reads ------------------------------------------------------------------------------------

// Every row of the query through pagedSelect. Throws when a page fails (its own error) or when the
// read is incomplete.
QCoro::Task<QJsonArray> readAllPages(CloudClient &client, RestQuery query);

// ---- The backfill index -------------------------------------------------------------------------------

struct BackfillIndex {
    // Cloud row ids per personal table ("sync_procedures" → ids), deleted rows included.
    QHash<QString, QSet<QString>> ids;
    // Ids whose cloud row is soft-deleted.
    QSet<QString> deletedSpecialties, deletedProcedures, deletedSurgeons, deletedCustomSections, deletedNoteSections;
    QSet<QString> surgeonsWithLinks;
    // Cards ("<procedureId>__<surgeonId>") with any cloud row in the list table.
    QSet<QString> cardsWithSteps, cardsWithImplants, cardsWithInstruments;

    bool has(const QString &personalTable, const QString &id) const { return ids.value(personalTable).contains(id); }
};

// Reads the index of the scope (the personal-only tables read as empty in a workspace). None, with a
// log line, when sync is off, there is no session, or any read fails or comes back incomplete.
QCoro::Task<std::optional<BackfillIndex>> cloudBackfillIndex(CloudClient &client, QString userId, QString workspaceId,
                                                            bool syncEnabled);

// The cloud's live (id, name) rows of the specialties, procedures and surgeons.
struct CloudNames {
    QList<QPair<QString, QString>> specialties, procedures, surgeons;
};

// ---- The plan -----------------------------------------------------------------------------------------

// What the backfill reads from the personal vault.
struct LocalVault {
    QList<db::Subspecialty> specialties;
    QList<db::Procedure> procedures;
    QList<db::Surgeon> surgeons; // with their subspecialty_ids
    QHash<QString, db::SharedContent> shared; // by procedure id
    QList<db::ProcedureOverride> overrides;
    QList<db::ProcedureStep> steps;
    QList<db::Implant> implants;
    QList<db::CardInstrument> instruments;
    QList<db::CustomSection> customSections;
    QList<db::NoteSection> noteSections;
    QList<db::NotePage> notePages;
    QList<db::MediaItem> media;
    QList<db::ImageAnnotation> imageAnnotations;
    QList<db::DocumentAnnotation> documentAnnotations;
    QList<db::OrSession> orSessions;
    // Device preferences that have a value: bramblecrest_theme, bramble_last_proc, bramble_last_surgeon,
    // bramblecrest_favorites.
    QList<QPair<QString, QString>> preferences;
};

// Reads the open vault and the device preferences of userId (the per-account ones only when the
// device's preferences are the account's).
LocalVault readLocalVault(const QString &userId);
// The vault's part of it, through the calling thread's connection.
LocalVault readVaultRows();
// The device preferences the backfill uploads (device storage: read on the GUI thread).
QList<QPair<QString, QString>> readBackfillPreferences(const QString &userId);

struct OutboxEntry {
    QString entity;
    QString op;
    QJsonObject payload;
};

struct BackfillPlan {
    QList<OutboxEntry> entries; // every one "insertMissing", in queue order
    int skippedForName = 0;     // local rows left local-only for a name clash
};

// The insert-only entries for every local row the cloud lacks (pure; no reads, no writes).
BackfillPlan planFullBackfill(const LocalVault &local, const BackfillIndex &index, const CloudNames &cloud,
                              const QString &userId);

// Reads the open vault on a worker through its own read-only connection (decrypting there) and makes
// the plan there; the calling thread reads only the device preferences and receives the plan. An
// in-memory vault has no file for a second connection and is read on the calling thread.
QCoro::Task<BackfillPlan> planFullBackfillInBackground(QString userId, BackfillIndex index, CloudNames cloud);

// ---- The run ------------------------------------------------------------------------------------------

struct BackfillPorts {
    CloudClient *client = nullptr;            // default: the shared client
    std::function<bool()> syncEnabled;        // default: the device's switch
    // The account's personal vault is open and no switch is under way (checked before and after
    // each wait).
    std::function<bool(const QString &userId)> personalScopeSteady;
    // Reads the vault and plans; default: planFullBackfillInBackground.
    std::function<QCoro::Task<BackfillPlan>(QString userId, BackfillIndex index, CloudNames cloud)> plan;
    std::function<void(const QString &entity, const QString &op, const QJsonObject &payload)> enqueue; // default: the store's outbox
    // The queueing returns to the event loop after this long (each entry is a vault write), and goes
    // on only while the scope is steady.
    int queueSliceMs = 8;
};

class Backfiller : public std::enable_shared_from_this<Backfiller> {
public:
    static std::shared_ptr<Backfiller> create(BackfillPorts ports);

    // Queues everything the cloud lacks; true when it finished in the personal scope. Never throws:
    // failures are logged and give false (the next sign-in tries again).
    QCoro::Task<bool> pushFullBackfill(QString userId);
    // Unless the account's full-backfill key is "1", starts a run (one per account at a time) and sets
    // the key when it finished. done (if any) gets the run's outcome, or false when none was started.
    void pushFullBackfillOnce(const QString &userId, std::function<void(bool)> done = {});
    bool isRunning(const QString &userId) const { return running_.contains(userId); }

private:
    explicit Backfiller(BackfillPorts ports);
    BackfillPorts ports_;
    QSet<QString> running_;
};

// The store's upload port: the full backfill, run while the account's personal vault is open and
// steady (started in the background; its key is set when it finished), and the synced settings'
// stored values. No pending upload is retried from here: retryMedia and retryPhotos do nothing.
class BackfillUploads final : public store::UploadPort {
public:
    explicit BackfillUploads(store::StoreServices &services);

    // Starts the run and answers false: the start-up never waits on the cloud.
    bool pushFullBackfill(const QString &userId) override;
    // Runs the pass now whatever the account's key says (a template import that pushes everything);
    // true when it finished in the personal vault. Never throws.
    QCoro::Task<bool> pushFullBackfillNow(QString userId);
    QHash<QString, QString> readSyncedSettings() override;
    void retryMedia() override {}
    void retryPhotos() override {}

private:
    std::shared_ptr<Backfiller> backfiller_;
};

} // namespace bc::sync
