/*
 * Brings files from the open dialog, from a drop or from memory into the app's data folder, and
 * starts their upload. A picked file passes the size guard, gets a free stamped name and is copied
 * off the calling thread, whereas the functions that are handed bytes write them directly. Gallery
 * files go into a folder for their procedure and context, the others into a common staging folder.
 * startMediaUpload takes a staged file, returns at once and lets the upload report through notices
 * posted to the application's thread.
 */
#include "media/mediaIntake.h"

#include "core/appFiles.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "media/fileLimits.h"
#include "media/mediaPaths.h"
#include "media/mediaRecords.h"
#include "media/mediaUpload.h"
#include "media/offThread.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QPointer>
#include <cmath>

namespace bc::media {

// At most two jobs run at once and further ones queue. The pool is created on first use and never
// deleted, so no destructor waits for running jobs when the program exits.
QThreadPool &mediaWorkers()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(2);
        return p;
    }();
    return *pool;
}

namespace intakeDetail {

// The full path and its last part, kept together because some callers hand on the stamped name and
// others the original one.
struct Target {
    QString path;
    QString stampedName;
};

// "<folder>/<ms>_<name>", the stamp moved on while that name is taken.
Target stampedTarget(Host &h, const QString &folder, const QString &name)
{
    const QString root = h.appDataDir();
    const QString safeName = safeSegment(name);
    qint64 ms = clock().nowMs();
    auto make = [&] {
        const QString stamped = QStringLiteral("%1_%2").arg(ms).arg(safeName);
        return Target{QDir(folder).filePath(stamped), stamped};
    };
    Target t = make();
    // If 1000_a.png exists, 1001_a.png is tried next, and so on until a name is free.
    while (h.exists(t.path)) {
        ++ms;
        t = make();
    }
    // Checked on the finished path, after folder and name are joined and before the callers create
    // or write anything. The exception reaches whoever asked for the file.
    if (!isInsideFolder(t.path, root))
        throw Error(QStringLiteral("Could not store %1 in the program's data folder").arg(name));
    return t;
}

// Both the procedure and the context become single folder names here, so neither is used in the
// path as it was given.
QString galleryFolder(Host &h, const QString &context, const QString &procId)
{
    return QDir(h.appDataDir())
        .filePath(PROCEDURE_MEDIA_FOLDER + u'/' + procFolderName(procId) + u'/' + safeSegment(context));
}

QString stagingFolder(Host &h) { return QDir(h.appDataDir()).filePath(STAGING_FOLDER); }

QString pickedName(const QString &path)
{
    const QString name = fileNameOf(path);
    return name.isEmpty() ? QStringLiteral("file") : name;
}

// One file from the host's open dialog (empty: cancelled).
QString pickOne(const FileFilter &filter)
{
    // value(0) gives an empty string for an empty list, where at(0) would assert.
    return fileHost().openFiles(QStringLiteral("Open"), {filter}, false).value(0);
}

QCoro::Task<std::optional<PickedLocalFile>> pickIntoStaging(FileFilter filter)
{
    const QString path = pickOne(filter);
    if (path.isEmpty())
        co_return std::nullopt;
    const QString name = pickedName(path);
    // Comes before the copy, so a file that is too large takes up no space in the data folder. The
    // caller sees the same empty result as for a cancel, the user having already been shown the
    // reason.
    if (guardFileSize(getLocalFileSize(path), name))
        co_return std::nullopt;
    Host &h = fileHost();
    const Target target = stampedTarget(h, stagingFolder(h), name);
    // The path and target are copied into the job, but the host is held by reference and must
    // outlive it.
    QCoro::Task<bool> copying = awaitOffThread<bool>([&h, path, target] {
        h.makeDir(QFileInfo(target.path).path());
        h.copyFile(path, target.path);
        return true;
    });
    co_await copying;
    // Hands back the name the user knows, while the path ends in the stamped one.
    co_return PickedLocalFile{target.path, name};
}

} // namespace intakeDetail

using namespace intakeDetail;

// Turns an accept list into bare lower-case extensions without repeats: " .PNG, ..jpg,png" gives
// png and jpg. A part made up of dots alone is dropped.
QStringList acceptExtensions(const QString &accept)
{
    QStringList out;
    for (QString part : accept.split(u',', Qt::SkipEmptyParts)) {
        part = part.trimmed().toLower();
        while (part.startsWith(u'.'))
            part.remove(0, 1);
        if (!part.isEmpty() && !out.contains(part))
            out << part;
    }
    return out;
}

FileFilter pickerFilter(const QString &name, const QString &accept) { return FileFilter{name, acceptExtensions(accept)}; }

// Goes by the extension alone; the content is not looked at. Anything that matches no group is
// Other.
FileKind classifyFileKind(const QString &fileName)
{
    const QString ext = fileExtension(fileName);
    if (ext == QLatin1String("pdf"))
        return FileKind::Pdf;
    if (IMAGE_EXTENSIONS.contains(ext))
        return FileKind::Image;
    if (ext == QLatin1String("doc") || ext == QLatin1String("docx"))
        return FileKind::Word;
    if (ext == QLatin1String("ppt") || ext == QLatin1String("pptx"))
        return FileKind::Presentation;
    if (VIDEO_EXTENSIONS.contains(ext))
        return FileKind::Video;
    return FileKind::Other;
}

FileIcon fileIconFor(const QString &fileName)
{
    switch (classifyFileKind(fileName)) {
    case FileKind::Pdf:
        return FileIcon::Pdf;
    case FileKind::Image:
        return FileIcon::Picture;
    case FileKind::Presentation:
        return FileIcon::Presentation;
    // Word files, videos and unknown kinds share the document icon.
    default:
        return FileIcon::Document;
    }
}

// Differs from pickIntoStaging in three ways: the file goes to the gallery folder, the result
// carries the stamped name, and the bytes come along.
QCoro::Task<std::optional<StagedFile>> pickMediaFile(MediaAccept accept, QString context, QString procId)
{
    const FileFilter filter =
        accept == MediaAccept::Image
            ? FileFilter{QStringLiteral("Images"),
                         {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("webp"),
                          QStringLiteral("gif")}}
            : FileFilter{QStringLiteral("Files"),
                         {QStringLiteral("pdf"), QStringLiteral("doc"), QStringLiteral("docx"), QStringLiteral("png"),
                          QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("webp")}};
    const QString path = pickOne(filter);
    if (path.isEmpty())
        co_return std::nullopt;
    const QString name = pickedName(path);
    if (guardFileSize(getLocalFileSize(path), name))
        co_return std::nullopt;
    Host &h = fileHost();
    const Target target = stampedTarget(h, galleryFolder(h, context, procId), name);
    QCoro::Task<QByteArray> copying = awaitOffThread<QByteArray>([&h, path, target] {
        h.makeDir(QFileInfo(target.path).path());
        h.copyFile(path, target.path);
        // Read back from the copy, so the bytes match the stored file even if the original changes
        // afterwards.
        return h.readFile(target.path);
    });
    QByteArray bytes = co_await copying;
    co_return StagedFile{target.path, target.stampedName, std::move(bytes)};
}

QCoro::Task<std::optional<PickedLocalFile>> pickDocumentFile()
{
    return pickIntoStaging(FileFilter{QStringLiteral("Documents & Images"), DOCUMENT_EXTENSIONS});
}

QCoro::Task<std::optional<PickedLocalFile>> pickVideoFile()
{
    return pickIntoStaging(FileFilter{QStringLiteral("Video Files"), VIDEO_EXTENSIONS});
}

// Writes on the calling thread and returns the stamped name, as pickMediaFile does.
StagedFile saveFileToAppData(const QByteArray &bytes, const QString &fileName, const QString &context, const QString &procId)
{
    Host &h = fileHost();
    const Target target = stampedTarget(h, galleryFolder(h, context, procId), fileName);
    h.makeDir(QFileInfo(target.path).path());
    h.writeFile(target.path, bytes);
    return StagedFile{target.path, target.stampedName, bytes};
}

// Empty bytes and a refused size both give no result, but only the refused size shows a message.
// Unlike saveFileToAppData, it returns the name as given and not the stamped one.
std::optional<StagedFile> stageBytesInMediaFolder(const QString &fileName, const QByteArray &bytes)
{
    if (bytes.isEmpty() || guardFileSize(bytes.size(), fileName))
        return std::nullopt;
    Host &h = fileHost();
    const Target target = stampedTarget(h, stagingFolder(h), fileName);
    h.makeDir(QFileInfo(target.path).path());
    h.writeFile(target.path, bytes);
    return StagedFile{target.path, fileName, bytes};
}

// The host answers either with raw bytes or with a JSON array of numbers, and both end up as the
// same QByteArray. A failed command is thrown as an Error with the host's text.
QCoro::Task<QByteArray> readDroppedFile(QString path)
{
    Host &h = fileHost();
    QCoro::Task<CommandResult> asking = h.invoke(QStringLiteral("read_dropped_file"), QJsonObject{{QStringLiteral("path"), path}});
    CommandResult answer = co_await asking;
    if (!answer.ok)
        throw Error(answer.error);
    if (answer.isBytes)
        co_return answer.bytes;
    // The answer as a list of byte values.
    const QJsonArray values = answer.value.toArray();
    QByteArray bytes;
    bytes.reserve(values.size());
    // Values from 128 to 255 become negative where char is signed, but the stored bits are the
    // same: 255 is kept as FF.
    for (const QJsonValue &v : values)
        bytes.append(char(v.toInt()));
    co_return bytes;
}

// Splits a drop into files to take and one message about the rest. With ".png,.jpg" accepted and
// multiple off, dropping a.png, b.jpg and c.txt takes a.png, passes over b.jpg without a word and
// reports "Can't add .txt here."
DropSorting sortDroppedFiles(const QList<DroppedFile> &files, const QStringList &accept, bool multiple)
{
    QStringList wanted;
    // An entry may itself be a comma-separated list, so the entries are taken apart and normalised
    // before comparing.
    for (const QString &a : accept)
        wanted << acceptExtensions(a);
    DropSorting out;
    QStringList rejectedExts;
    bool rejectedAny = false;
    for (const DroppedFile &f : files) {
        const QString ext = fileExtension(f.fileName);
        // An empty accept list takes any file, even one without an extension; with a list, a file
        // without an extension is rejected.
        if (wanted.isEmpty() || (!ext.isEmpty() && wanted.contains(ext))) {
            if (multiple || out.accepted.isEmpty())
                out.accepted << f;
            continue;
        }
        rejectedAny = true;
        if (!ext.isEmpty() && !rejectedExts.contains(u'.' + ext))
            rejectedExts << u'.' + ext;
    }
    // When none of the rejected files has an extension there is nothing to name, so the general
    // wording is used.
    if (rejectedAny)
        out.rejection = rejectedExts.isEmpty() ? QStringLiteral("Can't add that file here.")
                                               : QStringLiteral("Can't add %1 here.").arg(rejectedExts.join(QStringLiteral(", ")));
    return out;
}

// Expects bare extensions, since it adds the dot itself: png and pdf read ".png, .pdf".
QString rejectionNotice(const QString &rejection, const QStringList &accept)
{
    QStringList dotted;
    for (const QString &a : accept)
        dotted << u'.' + a;
    return rejection + QStringLiteral(" This area accepts ") + dotted.join(QStringLiteral(", ")) + u'.';
}

// Progress runs from 0 to 1 and describes the re-encoding: 0.426 shows as 43%. From 1.0 on, the
// wording changes to uploading.
QString uploadProgressNotice(const QString &stagedName, double progress)
{
    QString name = displayName(stagedName);
    if (name.isEmpty())
        name = QStringLiteral("video");
    if (progress >= 1.0)
        return QStringLiteral("Uploading \"%1\"…").arg(name);
    return QStringLiteral("Making \"%1\" smaller — %2%").arg(name).arg(std::lround(progress * 100.0));
}

void startMediaUpload(qint64 mediaId, const StagedFile &staged, const QString &procId, const QString &context,
                      UploadSession session)
{
    // Without a signed-in user or a media row there is nothing to attach an upload to, so none is
    // started and no notice appears.
    if (session.userId.isEmpty() || mediaId == 0)
        return;
    MediaUploadRequest request;
    request.bytes = staged.bytes;
    request.filePath = staged.filePath;
    request.fileName = staged.fileName;
    request.procId = procId;
    request.context = context;
    request.userId = session.userId;
    request.updateMediaMeta = session.updateMediaMeta;
    // A re-encode reports from its own thread: the notice is set on the GUI thread.
    const std::function<void(QString)> notify = session.notify;
    const QString name = staged.fileName;
    // Captures copies, as it is called after this function has returned. Without a notify function
    // or an application object the report is dropped.
    request.onProgress = [notify, name](double progress) {
        if (!notify || !QCoreApplication::instance())
            return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [notify, name, progress] { notify(uploadProgressNotice(name, progress)); },
            Qt::QueuedConnection);
    };
    // Captures nothing on purpose: the closure is gone once this function returns, while the
    // coroutine may still be suspended. Parameters taken by value live in the coroutine's own
    // frame.
    auto run = [](qint64 id, MediaUploadRequest req, UploadOrRollbackOptions options) -> QCoro::Task<> {
        try {
            QCoro::Task<UploadOutcome> uploading = uploadOrRollback(id, std::move(req), std::move(options));
            co_await uploading;
        } catch (...) {
            // Nobody awaits this coroutine, so an exception has to end here in the log.
            logCaught(QStringLiteral("media upload"));
        }
    };
    // The returned task is dropped; a QCoro task starts at once and runs to its end without it.
    run(mediaId, std::move(request), UploadOrRollbackOptions{notify});
}

void openWithSystem(const QString &pathOrUrl, const QString &)
{
    if (pathOrUrl.isEmpty())
        return;
    // A leading slash marks a local path, which is repaired first; anything else, such as a web
    // address, is passed on unchanged.
    const QString target = pathOrUrl.startsWith(u'/') ? repairMediaPath(pathOrUrl) : pathOrUrl;
    try {
        fileHost().openExternal(target);
    } catch (...) {
        logCaught(QStringLiteral("Could not open a file with the system"));
    }
}

} // namespace bc::media
