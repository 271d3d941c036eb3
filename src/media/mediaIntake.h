// How files enter the program: the file pickers of the galleries, documents and videos, bytes the
// program already holds (pasted and plan pictures), dropped files, and the upload that follows. Each
// way ends in a StagedFile: a copy in the app data folder with the name the media row gets.
#pragma once

#include "core/host.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::media {

struct StagedFile {
    QString filePath;                // absolute path of the staged copy
    QString fileName;                // the name the media row gets
    std::optional<QByteArray> bytes; // when this way of intake read them
};

// A file dropped on the window: its name, bytes and own location.
struct DroppedFile {
    QString fileName;
    QByteArray bytes;
    QString path;
};

inline const QStringList IMAGE_EXTENSIONS = {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                             QStringLiteral("webp"), QStringLiteral("gif")};
inline const QStringList DOCUMENT_EXTENSIONS = {QStringLiteral("pdf"), QStringLiteral("doc"), QStringLiteral("docx"),
                                                QStringLiteral("ppt"), QStringLiteral("pptx"), QStringLiteral("jpg"),
                                                QStringLiteral("jpeg"), QStringLiteral("png")};
inline const QString DOCUMENT_ACCEPT = QStringLiteral(".pdf,.doc,.docx,.ppt,.pptx,.jpg,.jpeg,.png");
inline const QStringList VIDEO_EXTENSIONS = {QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("avi"),
                                             QStringLiteral("m4v"), QStringLiteral("mkv"), QStringLiteral("wmv")};
inline const QString VIDEO_ACCEPT = QStringLiteral(".mp4,.mov,.avi,.m4v,.mkv,.wmv");

// The extensions of an accept string (".pdf,.doc" → pdf, doc), lower-cased, without dots.
QStringList acceptExtensions(const QString &accept);
// A picker filter for an accept string.
FileFilter pickerFilter(const QString &name, const QString &accept);

enum class FileKind { Pdf, Image, Word, Presentation, Video, Other };
FileKind classifyFileKind(const QString &fileName);
enum class FileIcon { Pdf, Picture, Presentation, Document };
FileIcon fileIconFor(const QString &fileName);

// What a gallery takes.
enum class MediaAccept { Image, Document };

// One file picked in a card gallery ("Images" or "Files"), size-guarded, copied to
// procedure_media/<proc>/<context>/<ms>_<name> and read back; none when cancelled or refused. The
// copy and the read run off the GUI thread; a failed copy throws.
QCoro::Task<std::optional<StagedFile>> pickMediaFile(MediaAccept accept, QString context, QString procId);

struct PickedLocalFile {
    QString filePath; // the copy in bramblecrest_media
    QString fileName; // the file's own name
};
// One document ("Documents & Images") or video ("Video Files"), size-guarded and copied to
// bramblecrest_media/<ms>_<name>; none when cancelled or refused.
QCoro::Task<std::optional<PickedLocalFile>> pickDocumentFile();
QCoro::Task<std::optional<PickedLocalFile>> pickVideoFile();

// Writes bytes the program holds to procedure_media/<proc>/<context>/<ms>_<name>; the staged name
// carries the prefix. No size check. Throws when the write fails.
StagedFile saveFileToAppData(const QByteArray &bytes, const QString &fileName, const QString &context,
                             const QString &procId);
// Writes dropped bytes to bramblecrest_media/<ms>_<name> under the file's own name; none when there
// are no bytes or the size guard refuses. Throws when the write fails.
std::optional<StagedFile> stageBytesInMediaFolder(const QString &fileName, const QByteArray &bytes);

// The bytes of a dropped file, read by the host; throws with the host's refusal text.
QCoro::Task<QByteArray> readDroppedFile(QString path);

// Dropped files sorted by an accept list (extensions compared lower-case, leading dots ignored; an
// empty list takes everything): the files kept, in drop order (only the first when not multiple), and
// the one rejection text for the others ("Can't add .txt, .tiff here."), empty when none.
struct DropSorting {
    QList<DroppedFile> accepted;
    QString rejection;
};
DropSorting sortDroppedFiles(const QList<DroppedFile> &files, const QStringList &accept, bool multiple);
// A gallery's notice for a rejection: the text, then " This area accepts .png, .jpg." for its list.
QString rejectionNotice(const QString &rejection, const QStringList &accept);
inline const QString UNREADABLE_DROP = QStringLiteral("That file could not be read.");

// What the upload of a new row needs from the open vault's session.
struct UploadSession {
    QString userId; // nothing is uploaded without it
    std::function<void(qint64 id, QJsonObject fields)> updateMediaMeta;
    std::function<void(QString)> notify; // the upload notice
};
// Starts the upload of a new row (nothing without a user or an id); the notice follows a video's
// re-encode ("Making "<name>" smaller — <n>%") and then says `Uploading "<name>"…`.
void startMediaUpload(qint64 mediaId, const StagedFile &staged, const QString &procId, const QString &context,
                      UploadSession session);
// The progress notice of an upload at progress 0..1.
QString uploadProgressNotice(const QString &stagedName, double progress);

// Opens a local file or an address with the system's default program, through the host's shell-open
// gate; a refusal is logged.
void openWithSystem(const QString &pathOrUrl, const QString &fileName = {});

} // namespace bc::media
