/*
 * Turns a picked file into an attachment entry, and such an entry back into an address that can be
 * opened. Creation fills filePath when the file has a local path, or storagePath once its bytes
 * were uploaded. Resolution tries the local copy, then a signed address of the stored copy, then a
 * web address held in filePath.
 */
#include "notes/noteAttachments.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "core/idStamp.h"
#include "db/notesRepo.h"
#include "media/fileLimits.h"
#include "media/mediaStorage.h"
#include "media/settingsMediaActions.h"
#include "media/storagePaths.h"
#include "store/services.h"

#include <QDateTime>
#include <QFileInfo>
#include <QUrl>

namespace bc::notes {

namespace {

bool isDirectAddress(const QString &path)
{
    return path.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           path.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

} // namespace

QCoro::Task<NoteAttachment> createNoteAttachment(shell::PickedFile picked, AttachOptions options)
{
    const qint64 ms = bc::clock().nowMs();
    NoteAttachment att;
    att.id = QStringLiteral("att_%1").arg(bc::nextIdStamp());
    att.fileName = picked.fileName;
    att.uploadedAt = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
    // A local path wins even when bytes came along, so the sign-in and size checks below apply to
    // uploads only.
    if (!picked.localPath.isEmpty()) {
        att.filePath = picked.localPath;
        co_return att;
    }
    if (!picked.bytes || picked.bytes->isEmpty())
        throw bc::Error(QStringLiteral("Could not read that file."));
    if (!options.userId || options.userId->isEmpty())
        throw bc::Error(QStringLiteral("Sign in before attaching a file."));
    const media::FileLimitCheck limit = media::checkSingleFileLimit(picked.bytes->size(), picked.fileName);
    if (!limit.ok)
        throw bc::Error(limit.error);
    const QString key = media::mediaStoragePath(*options.userId, options.pageId, QStringLiteral("note_attachment"), picked.fileName);
    const QString type = media::guessContentType(picked.fileName);
    std::optional<QString> stored;
    if (options.upload) {
        QCoro::Task<std::optional<QString>> uploading = options.upload(key, *picked.bytes, type);
        stored = co_await uploading;
    } else {
        QCoro::Task<std::optional<QString>> uploading = media::uploadToStorage(key, *picked.bytes, type, media::StorageUploadOptions{false, {}});
        stored = co_await uploading;
    }
    // An upload that gives no path, or an empty one, fails here, so an entry is not returned with
    // neither a local path nor a storage path.
    if (!stored || stored->isEmpty())
        throw bc::Error(QStringLiteral("That file could not be uploaded — it was not attached."));
    att.filePath = QString();
    att.storagePath = *stored;
    co_return att;
}

QCoro::Task<std::optional<QString>> resolveAttachmentSource(NoteAttachment att, ResolveOptions options)
{
    // A web address is kept out of this branch because it would be turned into a file address; it
    // is left for the last step.
    if (options.isDesktop && !att.filePath.isEmpty() && !isDirectAddress(att.filePath) &&
        media::isInsideMediaFolders(att.filePath, options.mediaFolders)) {
        // The file is looked up only when a cloud copy could replace it. Without one, the local
        // address is returned even if the file is gone.
        bool there = true;
        if (att.storagePath) {
            try {
                there = options.exists ? options.exists(att.filePath) : QFileInfo::exists(att.filePath);
            } catch (...) {
                bc::logCaught(QStringLiteral("Could not check an attachment's local copy"));
                there = true;
            }
        }
        if (there)
            co_return QUrl::fromLocalFile(att.filePath).toString();
    }
    if (att.storagePath) {
        std::optional<QString> signedUrl;
        if (options.sign) {
            QCoro::Task<std::optional<QString>> signing = options.sign(*att.storagePath);
            signedUrl = co_await signing;
        } else {
            QCoro::Task<std::optional<QString>> signing = media::getSignedUrl(*att.storagePath);
            signedUrl = co_await signing;
        }
        // A missing or empty signed address is not the end: filePath may still hold a web address.
        if (signedUrl && !signedUrl->isEmpty())
            co_return signedUrl;
    }
    if (isDirectAddress(att.filePath))
        co_return att.filePath;
    co_return std::nullopt;
}

QList<NoteAttachment> NotesActions::pageAttachments(const QString &pageId) const
{
    return attachmentsFromJson(db::getNotePageAttachments(pageId));
}

std::optional<QString> NotesActions::userId() const { return s_.userId(); }

QStringList NotesActions::mediaFolders() const { return media::mediaFolders(bc::appDataDir()); }

} // namespace bc::notes
