// Settings and media actions: the AI keys and the other per-user settings (with their cloud copy in
// the account's preferences), the media rows of the open card, and the x-ray plan layers. Media
// writes of the open card are tracked writes of its media slice, so a card read landing meanwhile
// keeps what the store shows. Deleting media removes a local file only when it lies under the
// program's media folders and no other row still points at it; the cloud object goes through the
// outbox, which retries it.
#pragma once

#include "db/mediaRepo.h"
#include "db/records.h"
#include "store/saveActions.h"
#include "store/state.h"

#include <QJsonObject>
#include <QStringList>
#include <functional>
#include <qcoro/qcorotask.h>

namespace bc::store {
class StoreServices;
} // namespace bc::store

namespace bc::media {

// Settings whose value follows the account to its other devices, and their preference id there.
bool isSyncedSetting(const QString &name);
QString syncedSettingPrefId(const QString &name);
inline const QString SETTING_OE_EMAIL = QStringLiteral("oe_email");

// The outbox entity of a cloud storage object to delete ({userId, id: the object's key}).
inline const QString MEDIA_OBJECT_ENTITY = QStringLiteral("media_objects");

// Folders of the app data folder that hold the program's own media copies.
QStringList mediaFolders(const QString &appDataDir);
// Whether path (after resolving "." / ".." and links) lies inside one of the folders.
bool isInsideMediaFolders(const QString &path, const QStringList &folders);

// Where moved pictures go: a procedure, the chosen surgeon (none: shared) and a place.
struct MediaDestination {
    QString procedureId;
    store::OptText surgeonId;
    QString context = QStringLiteral("procedure");
};

struct MoveMediaOptions {
    // Announces the move with an undo button: the text for the number of pictures moved.
    std::function<QString(int count)> announce;
    bool record = true;
};

// The surgeon a row is filed under when rows are moved or copied to a card (none: shared).
store::OptText mediaSurgeonFor(const db::MediaItem &row, const store::OptText &chosenSurgeon, const QList<qint64> &pickedIds,
                        bool single, const std::optional<QStringList> &listedSurgeonIds);

// A photo the user picked: its file name and bytes.
struct PickedPhoto {
    QString fileName;
    QByteArray bytes;
};

struct CardMediaInput {
    QString filePath;
    QString fileName;
    QString context = QStringLiteral("procedure");
};

class SettingsMediaActions {
public:
    explicit SettingsMediaActions(store::StoreServices &s) : s_(s) {}

    // ---- Settings (vault failures are thrown to the caller) ----
    void loadApiKey();
    void loadGeminiKey();
    void loadOECredentials();
    void saveApiKey(const QString &key);
    void saveGeminiKey(const QString &key);
    void saveSyncedSetting(const QString &name, const store::OptText &value);

    // ---- Surgeon photos ----
    // Sets the surgeon's local photo; signed in with picked bytes, uploads it and, on success, keeps
    // only the cloud copy (the local file removed) and queues the photo's media row. A failed upload
    // keeps the local photo, which the upload queue retries; the user is told so.
    QCoro::Task<void> updateSurgeonPhoto(QString surgeonId, QString localPath, std::optional<PickedPhoto> picked);
    // Uploads a surgeon photo and answers its object key (the media storage's upload in the program);
    // throws on failure. Without it photos stay on the device until the upload queue sends them.
    std::function<QCoro::Task<QString>(QString userId, QString surgeonId, PickedPhoto photo)> uploadSurgeonPhoto;

    // ---- Media of the open card ----
    // Reads the card's media, annotated ids and plan ids; stored only while that card is still the
    // open content under the same vault epoch.
    void loadMedia(const QString &procId, const store::OptText &surgeonId);
    void loadMedia(const QString &procId);
    // Adds a row to the open card (selected procedure, active surgeon); returns its id.
    qint64 addMedia(const CardMediaInput &input);
    void deleteMedia(qint64 id);
    void updateMediaMeta(qint64 id, const QJsonObject &fields);
    // Moves the pictures (with the plan picture or x-ray linked to each) to the destination; true when
    // anything moved. One undo entry puts them all back.
    bool moveMedia(const QList<qint64> &ids, const MediaDestination &to, const MoveMediaOptions &options = {});
    void loadAnnotatedImageIds(const store::OptText &procId = std::nullopt);
    std::optional<QJsonObject> getImageAnnotation(qint64 mediaId);
    // For the plan editor: a stored layer that does not parse throws rather than reading as none.
    std::optional<QJsonObject> getImageAnnotationForEditing(qint64 mediaId);
    bool saveImageAnnotation(qint64 mediaId, const QJsonObject &layer);
    bool deleteImageAnnotation(qint64 mediaId);
    // The plan of this device that a newer plan from another device replaced, kept until the user
    // brings it back and saves, or discards it.
    std::optional<QJsonObject> getReplacedPlan(qint64 mediaId);
    void dropReplacedPlan(qint64 mediaId);

    // The bytes a reader shows: the row's local copy, else its cloud copy through a signed address
    // (kept in a bounded cache); none when neither can be had or the file is over the single-file limit.
    QCoro::Task<std::optional<QByteArray>> fileBytes(db::MediaItem row) const;
    // The forms widgets call: never throw; a failure is shown ("Couldn't save: <reason>") and answered.
    store::ActionResult tryAddMedia(const CardMediaInput &input, qint64 *id = nullptr);
    store::ActionResult tryDeleteMedia(qint64 id);
    store::ActionResult tryUpdateMediaMeta(qint64 id, const QJsonObject &fields);
    store::ActionResult tryMoveMedia(const QList<qint64> &ids, const MediaDestination &to, const MoveMediaOptions &options = {});
    store::ActionResult trySaveImageAnnotation(qint64 mediaId, const QJsonObject &layer);
    store::ActionResult tryDeleteImageAnnotation(qint64 mediaId);

    // Where the program's own media copies live (tests point it elsewhere).
    std::function<QStringList()> mediaRoots;

private:
    void deleteMediaRow(qint64 id);
    void applyMediaMoves(const QList<db::MediaMove> &moves);
    void rereadIfOpen(const QString &vault, int epoch, const QString &procId, const store::OptText &surgeonId);
    void reloadPlanIds(const QString &procId);
    void queue(const QString &entity, const QString &op, const QJsonObject &payload);
    store::StoreServices &s_;
};

} // namespace bc::media
