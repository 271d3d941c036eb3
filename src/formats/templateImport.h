// Reading procedures out of the open vault into bundles, and importing bundles into the open vault:
// matching specialties, procedures and surgeons by id or name, the replace / fill / append modes with
// per-surgeon choices, media restore with its upload queue, surgeon photos, and the cloud writes of
// what the import created or changed. What the engine reaches outside the vault (the account, the
// outbox, media storage, the cloud peek, the store's reload and backfill) comes in through
// TemplatePorts, so tests and the program plug in their own.
#pragma once

#include "db/records.h"
#include "formats/bundle.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <functional>
#include <qcoro/qcorotask.h>

namespace bc::formats {

using ImportResult = bc::TemplateImportResult;

// The scope whose cloud tables are peeked: kind "personal" or "workspace".
struct PeekScope {
    QString kind = QStringLiteral("personal");
    QString workspaceId;
};

// One page of a cloud table read: rows [offset, offset + limit) of the rows that match, with the
// exact count of all of them.
struct PeekQuery {
    QString table;
    QList<QPair<QString, QString>> equals; // column = value filters
    qint64 offset = 0;
    qint64 limit = 1000;
};
struct PeekPage {
    QString error; // the backend's message; empty on success
    QList<QJsonObject> rows;
    std::optional<qint64> count;
};

// One picture or document to send to the cloud after an import.
struct MediaUploadJob {
    qint64 mediaId = 0;
    QString localPath;
    QString fileName;
    QString procedureId;
    QString context;
    QString userId;
};

// The engine works on the device alone (the demo), or with the cloud: then the members marked
// "cloud" are required (missingCloud), since an empty one would quietly leave the cloud out, the peek
// answering "nothing there" and an import minting ids the cloud already has under another.
struct TemplatePorts {
    // The signed-in account, if any.
    std::function<std::optional<QString>()> userId;
    // Queues a cloud write in the open vault's outbox (may throw; failures are ignored).
    std::function<void(const QString &entity, const QString &op, const QJsonObject &payload)> enqueue;
    // The store's re-read of every list after a sync.
    std::function<void()> reloadAfterSync;
    // Cloud: the account's full "insert what the cloud lacks" pass, after an import that pushes all.
    std::function<QCoro::Task<void>(QString userId)> pushFullBackfill;
    // Cloud: uploads one media row's bytes and records the cloud copy; false (or a throw) when it failed.
    std::function<QCoro::Task<bool>(MediaUploadJob job)> uploadMediaBytes;
    // Cloud: copies an object inside the media bucket; throws on failure.
    std::function<QCoro::Task<void>(QString from, QString to)> copyStorageObject;
    // Cloud: puts bytes under an object key; throws on failure.
    std::function<QCoro::Task<void>(QString key, QByteArray bytes, QString contentType)> uploadToStorage;
    // Sets media columns and queues the row's push (the store's updateMediaMeta in the program).
    std::function<void(qint64 mediaId, const QJsonObject &changes)> updateMediaMeta;
    // Cloud: reads one page of a cloud table of the open scope's family (none: every peek reads as empty).
    std::function<QCoro::Task<PeekPage>(PeekQuery query)> peekPage;
    std::function<PeekScope()> scope;
    // A media row's bytes as Base64 (none when they cannot be read); default: its local file.
    std::function<QCoro::Task<std::optional<QString>>(db::MediaItem row)> readMediaAsBase64;
    // The app data folder: the only place the engine writes files (empty: the program's).
    QString appDataDir;

    // The names of the cloud members left empty.
    QStringList missingCloud() const;
};

// ---- Building -----------------------------------------------------------------------------------

struct BuildOptions {
    std::optional<QStringList> keepSurgeonIds;
    bool withVideoRefs = false;
    bool withMedia = true;
};

QCoro::Task<BundleProcedure> buildProcedureTemplate(db::Procedure procedure, QList<db::Subspecialty> specialties,
                                                    QHash<QString, QString> surgeonNames,
                                                    std::optional<QString> surgeonId, BuildOptions options,
                                                    TemplatePorts ports);

// A media row as a bundle entry: its bytes (Base64), its plan layer and its document annotations.
TemplateMedia templateMedia(const db::MediaItem &row, const QString &data);

// ---- Importing ----------------------------------------------------------------------------------

struct SurgeonChoice {
    std::optional<QString> action; // "keep", "replace" or "append"
    std::optional<QString> photo;  // "mine" or "theirs"
};

struct ImportOptions {
    bool awaitMedia = false;
    QString mode = QStringLiteral("replace"); // "replace", "fill" or "append"
    // Keyed by the name key of the surgeon's name.
    std::optional<QHash<QString, SurgeonChoice>> surgeonChoices;
    QString push = QStringLiteral("all"); // "all" or "touched"
    // Procedures done so far of all the documents' procedures; called after each one.
    std::function<void(int done, int total)> progress;
    BundleLimits limits;
};

// Imports every document into the open vault. The vault writes of one procedure's rows and cards run
// in one go; its pictures are stored one per turn of the event loop, and the import yields between
// procedures.
QCoro::Task<ImportResult> importTemplates(QList<Json> documents, ImportOptions options, TemplatePorts ports);
// Imports bundle files as importTemplates does, reading each file only when the one before it is
// imported, so that one parsed file is held at a time. A file that cannot be read, or is over the
// size limit, adds its reason to the result's errors ("<name> is larger than 150 MB and was not
// imported.") and the next file goes on. The progress total grows as each file is read. A pick larger
// together than limits.maxTotalBytes is refused before any file is read (checkTemplateFilesTotal).
QCoro::Task<ImportResult> importTemplateFiles(QStringList paths, ImportOptions options, TemplatePorts ports);

// Runs the uploads with min(3, jobs) workers, then tries each failed one once more, one at a time.
// Answers how many still failed.
QCoro::Task<int> uploadImportQueue(QList<MediaUploadJob> jobs, TemplatePorts ports, int workers = 3);

// Stores a surgeon's photo locally (under surgeon_pictures of the app data folder) and, signed in,
// in the cloud. Throws on a failure to store it.
QCoro::Task<void> importSurgeonPhoto(QString surgeonId, QString base64, QString fileName, bool skipIfHasPhoto,
                                     TemplatePorts ports);

// ---- Cloud peeks ----------------------------------------------------------------------------------

// The cloud table's name in the scope's family: sync_<x> in the personal scope, ws_<x> in a workspace.
QString peekTableName(const PeekScope &scope, const QString &table);
// Every non-deleted row of the table for the scope, in pages of 1000; none when a page could not be
// read (logged) or no page reader is plugged in.
QCoro::Task<std::optional<QList<QJsonObject>>> tryCloudPeek(PeekScope scope, QString table,
                                                            QList<QPair<QString, QString>> filter, TemplatePorts ports);
// As tryCloudPeek, with [] on any failure.
QCoro::Task<QList<QJsonObject>> cloudPeek(PeekScope scope, QString table, QList<QPair<QString, QString>> filter,
                                          TemplatePorts ports);
QCoro::Task<std::optional<QJsonObject>> cloudPeekSpecialty(PeekScope scope, QString name, TemplatePorts ports);
// The ids of the live procedures the cloud lists under the specialty; none when the cloud could not
// be read, which is not the same as an empty list.
QCoro::Task<std::optional<QStringList>> cloudPeekSpecialtyProcedures(PeekScope scope, QString specialtyId, TemplatePorts ports);
struct PeekedCard {
    std::optional<QJsonObject> override_;
    std::optional<QString> photoStoragePath;
};
struct PeekedCards {
    std::optional<QString> procId;
    QHash<QString, PeekedCard> bySurgeon; // by name key
};
QCoro::Task<PeekedCards> cloudPeekSurgeonCards(PeekScope scope, QString procedureName, QStringList surgeonNames,
                                               TemplatePorts ports);

// ---- Storage keys and names ----------------------------------------------------------------------

// "<owner>/<procedure or unsorted>/<context>/<ms><counter>_<name>"; owner the user id or ws/<id>.
QString mediaStoragePath(const QString &owner, const QString &procedureId, const QString &context,
                         const QString &fileName);
QString surgeonPhotoStoragePath(const QString &owner, const QString &surgeonId, const QString &fileName);
QString guessContentType(const QString &fileName);
// Every character outside a-z, A-Z, 0-9, "_", "." and "-" becomes "_".
QString safeFileName(const QString &name);
// The path of name inside folder under root; nullopt when a segment is unsafe or the result would
// leave root.
std::optional<QString> confinedPath(const QString &root, const QString &folder, const QString &name);

} // namespace bc::formats
