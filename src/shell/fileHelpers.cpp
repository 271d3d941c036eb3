/*
 * Moves files between the user's disk, the app data folder and the cloud, and answers a few
 * questions about media and content. The pickers get a path from the host and can copy the file
 * into an app folder under a name built from cleaned parts. Exporting and resolving media prefer a
 * local file inside the app data folder and fall back to a signed cloud address, obtained through
 * the functions installed with setStoragePorts. The hasContent overloads pass values to one
 * another until a plain value decides.
 */
#include "shell/fileHelpers.h"

#include "core/clock.h"
#include "core/error.h"
#include "core/host.h"
#include "core/localStorage.h"
#include "core/log.h"
#include "store/dialogs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>
#include <algorithm>
#include <cmath>

namespace bc::shell {

namespace {

// Throws instead of answering null, so callers can use the reference unchecked; isUnderAppData
// catches the error and answers false.
Host &host()
{
    Host *h = Host::instance();
    if (!h)
        throw Error(QStringLiteral("The file bridge is not available here"));
    return *h;
}

StoragePorts &storagePorts()
{
    // One shared set, created on first use and filled by setStoragePorts. Callers test the
    // functions they need before using them.
    static StoragePorts ports;
    return ports;
}

QString inFolder(const QString &folder, const QString &name)
{
    return QDir(appDataFolder()).filePath(folder + u'/' + name);
}

// A file name safe to use as one segment of a path we build.
QString safeSegment(QString name)
{
    // A separator left in the name would add a folder level to the path: "a/b" becomes "a_b", ".."
    // becomes "_.." and an empty name becomes "_".
    name.replace(u'/', u'_').replace(u'\\', u'_').replace(QChar(0), u'_');
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name = QStringLiteral("_") + name;
    return name;
}

QString extensionOf(const QString &fileName)
{
    // "photo.JPG" gives "jpg"; "photo" and "photo." have no extension to take and fall back to
    // "jpg".
    const qsizetype dot = fileName.lastIndexOf(u'.');
    const QString ext = dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
    return ext.isEmpty() ? QStringLiteral("jpg") : safeSegment(ext);
}

const QList<FileFilter> imageFilter()
{
    return {FileFilter{QStringLiteral("Images"),
                       {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("webp")}}};
}

QString pickOneImage()
{
    const QStringList picked = host().openFiles(QStringLiteral("Choose a photo"), imageFilter(), false);
    return picked.isEmpty() ? QString() : picked.first();
}

int megabytes(double bytes) { return int(std::lround(bytes / 1048576.0)); }

} // namespace

// ---- Size limit ----

FileLimitCheck checkSingleFileLimit(std::optional<qint64> sizeBytes, const QString &fileName, bool base64)
{
    // An unknown size passes, so a file whose size cannot be read is not blocked.
    if (!sizeBytes)
        return {};
    // Base64 turns every 3 bytes into 4, so a 30 MB file counts as 40 MB. The message still names
    // the plain size and adds the encoded one in brackets.
    const double counted = base64 ? double(*sizeBytes) * 4.0 / 3.0 : double(*sizeBytes);
    if (counted <= double(SINGLE_FILE_LIMIT_BYTES))
        return {};
    const QString extra =
        base64 ? QStringLiteral(" (%1 MB once encoded for transfer)").arg(megabytes(counted)) : QString();
    return {false, QStringLiteral("“%1” is %2 MB%3, over the %4 MB limit for a single file. It was not uploaded. Record at "
                                  "1080p instead of 4K, or trim the clip to something shorter, then try again.")
                       .arg(fileName)
                       .arg(megabytes(double(*sizeBytes)))
                       .arg(extra)
                       .arg(SINGLE_FILE_LIMIT_BYTES / 1048576)};
}

// Answers true when the file must be turned away, the reverse of check.ok; the message has been
// raised by then, so callers just stop or skip.
bool guardFileSize(std::optional<qint64> size, const QString &fileName, GuardOptions options)
{
    const FileLimitCheck check = checkSingleFileLimit(size, fileName, options.base64);
    if (check.ok)
        return false;
    store::messageDialog(check.error, QStringLiteral("File too large"));
    return true;
}

std::optional<qint64> getLocalFileSize(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) {
        log::warn("BrambleUpload", QStringLiteral("could not read file size, allowing upload: %1")
                                       .arg(QStringLiteral("No such file: %1").arg(path)));
        return std::nullopt;
    }
    return info.size();
}

// ---- Folders ----

QString appDataFolder() { return host().appDataDir(); }

bool isUnderAppData(const QString &path)
{
    if (path.isEmpty() || QDir::isRelativePath(path))
        return false;
    auto resolved = [](const QString &p) {
        const QFileInfo info(p);
        // canonicalFilePath resolves links and ".." but is empty for a path that does not exist,
        // so a missing file is compared by its cleaned absolute path instead.
        const QString canonical = info.exists() ? info.canonicalFilePath() : QString();
        return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
    };
    QString root;
    try {
        root = appDataFolder();
    } catch (const std::exception &) {
        return false;
    }
    if (root.isEmpty())
        return false;
    const QString base = resolved(root);
    const QString file = resolved(path);
    // The slash keeps "/data/app2/x" from matching the root "/data/app", and the length test
    // leaves out the folder itself.
    return file.startsWith(base + u'/') && file.size() > base.size() + 1;
}

QString fileNameOf(const QString &path)
{
    QString p = path;
    // Backslashes count as separators on every platform. A path that ends in a separator gives an
    // empty name.
    p.replace(u'\\', u'/');
    return p.section(u'/', -1);
}

QString stageFile(const QString &path, const QString &fileName)
{
    Host &h = host();
    const QString folder = QDir(h.appDataDir()).filePath(STAGED_MEDIA_FOLDER);
    h.makeDir(folder);
    const QString name = safeSegment(fileName);
    qint64 ms = clock().nowMs();
    QString target = QDir(folder).filePath(QStringLiteral("%1_%2").arg(ms).arg(name));
    // Two files of the same name staged in the same millisecond would collide, so the stamp counts
    // up until the name is free: with "1000_a.jpg" taken, the next is "1001_a.jpg".
    while (h.exists(target))
        target = QDir(folder).filePath(QStringLiteral("%1_%2").arg(++ms).arg(name));
    h.copyFile(path, target);
    return target;
}

// ---- Pickers and savers ----

QList<PickedFile> pickFiles(const PickFilesOptions &options)
{
    QList<FileFilter> filters;
    if (!options.extensions.isEmpty())
        filters.append(FileFilter{options.filterName, options.extensions});
    const QStringList picked = host().openFiles(QStringLiteral("Open"), filters, options.multiple);
    QList<PickedFile> out;
    for (const QString &path : picked) {
        PickedFile file;
        file.fileName = fileNameOf(path);
        // An oversized file ends a single pick with an empty list; in a multiple pick it is left
        // out and the others go on. The check comes before staging, so nothing too large is
        // copied.
        if (guardFileSize(getLocalFileSize(path), file.fileName)) {
            if (!options.multiple)
                return {};
            continue;
        }
        file.localPath = options.stage ? stageFile(path, file.fileName) : path;
        if (options.withBytes) {
            try {
                // A staged copy is read through the host, a file left in its place directly. The
                // lambda runs at once and throws when the file cannot be opened, which brings both
                // ways to the same handler.
                file.bytes = options.stage ? host().readFile(file.localPath) : [&] {
                    QFile f(file.localPath);
                    if (!f.open(QIODevice::ReadOnly))
                        throw Error(f.errorString());
                    return f.readAll();
                }();
            } catch (const std::exception &e) {
                // A failed read does not drop the file: it is still returned with its name and
                // path, so a caller that asked for bytes must be ready to find none.
                log::warn("platform/files", QStringLiteral("staged file read failed: %1").arg(errorText(e)));
            }
        }
        out.append(file);
        if (!options.multiple)
            break;
    }
    return out;
}

// False means that the user cancelled; a failed write throws.
bool saveFileAs(const SaveFileOptions &options)
{
    QList<FileFilter> filters;
    if (!options.extensions.isEmpty())
        filters.append(FileFilter{QStringLiteral("File"), options.extensions});
    const QString target = host().saveFile(QStringLiteral("Save"), options.suggestedName, filters);
    if (target.isEmpty())
        return false;
    // The user chose this place, so it is written as chosen (not confined to the app data folder).
    const QByteArray bytes = options.text ? options.text->toUtf8() : options.bytes;
    QSaveFile f(target);
    // QSaveFile writes to a temporary file and replaces the target at commit, which is reached
    // only after a full write, so a failure leaves an existing file as it was.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        throw Error(QStringLiteral("Could not write %1: %2").arg(QFileInfo(target).fileName(), f.errorString()));
    return true;
}

// The options are taken by value because the coroutine still needs them after it has been
// suspended. False covers a cancelled dialog as well as an export that found no usable copy; a
// failed write of the fetched bytes throws.
QCoro::Task<bool> exportMedia(ExportMediaOptions options)
{
    const QString target = host().saveFile(QStringLiteral("Save a copy"), options.suggestedName, {});
    if (target.isEmpty())
        co_return false;
    if (!options.sourcePath.isEmpty() && isUnderAppData(options.sourcePath)) {
        QFile::remove(target);
        if (QFile::copy(options.sourcePath, target))
            co_return true;
        log::warn("platform/files", QStringLiteral("local copy failed, trying the cloud copy: %1").arg(options.suggestedName));
    }
    const StoragePorts &ports = storagePorts();
    // The cloud copy needs a storage path and both functions: one to sign the address, one to
    // fetch from it.
    if (options.storagePath.isEmpty() || !ports.signedUrl || !ports.fetch)
        co_return false;
    QString url;
    try {
        QCoro::Task<QString> signing = ports.signedUrl(options.storagePath);
        url = co_await signing;
    } catch (const std::exception &e) {
        log::warn("platform/files", QStringLiteral("could not sign the cloud copy: %1").arg(errorText(e)));
        co_return false;
    }
    std::optional<QByteArray> bytes;
    try {
        QCoro::Task<std::optional<QByteArray>> fetching = ports.fetch(url);
        bytes = co_await fetching;
    } catch (const std::exception &e) {
        log::warn("platform/files", QStringLiteral("could not fetch the cloud copy: %1").arg(errorText(e)));
        co_return false;
    }
    // The fetch can also report failure by answering no value; an empty array is a value and is
    // written as an empty file.
    if (!bytes)
        co_return false;
    QSaveFile f(target);
    if (!f.open(QIODevice::WriteOnly) || f.write(*bytes) != bytes->size() || !f.commit())
        throw Error(QStringLiteral("Could not write %1: %2").arg(QFileInfo(target).fileName(), f.errorString()));
    co_return true;
}

std::optional<QString> pickProfilePhoto()
{
    const QString path = pickOneImage();
    if (path.isEmpty())
        return std::nullopt;
    Host &h = host();
    const QString folder = QDir(h.appDataDir()).filePath(PROFILE_PHOTO_FOLDER);
    h.makeDir(folder);
    // Only the extension varies, so a second jpg is copied to the same path as the first.
    const QString target = QDir(folder).filePath(QStringLiteral("profile_photo.") + extensionOf(fileNameOf(path)));
    h.copyFile(path, target);
    // Recorded after the copy, so a copy that throws leaves the earlier path in the settings.
    localStorage().setItem(PROFILE_PHOTO_PATH_KEY, target);
    return target;
}

void removeProfilePhoto()
{
    // Read before the key is removed, since the path is needed below to find the file.
    const std::optional<QString> path = localStorage().getItem(PROFILE_PHOTO_PATH_KEY);
    localStorage().removeItem(PROFILE_PHOTO_PATH_KEY);
    localStorage().removeItem(PROFILE_PHOTO_DATA_KEY);
    // Just files inside the app data folder are deleted; for a stored path elsewhere, the settings
    // are cleared and the file stays.
    if (path && isUnderAppData(*path) && QFileInfo::exists(*path))
        host().removePath(*path);
}

std::optional<PickedSurgeonPhoto> pickSurgeonPhoto(const QString &surgeonId)
{
    const QString path = pickOneImage();
    if (path.isEmpty())
        return std::nullopt;
    const QString name = fileNameOf(path);
    // Checked before the folder is made and the copy taken, so a refused photo leaves nothing
    // behind.
    if (guardFileSize(getLocalFileSize(path), name))
        return std::nullopt;
    Host &h = host();
    const QString folder = QDir(h.appDataDir()).filePath(SURGEON_PICTURES_FOLDER);
    h.makeDir(folder);
    const QString fileName =
        QStringLiteral("%1_%2.%3").arg(safeSegment(surgeonId)).arg(clock().nowMs()).arg(extensionOf(name));
    const QString target = QDir(folder).filePath(fileName);
    h.copyFile(path, target);
    // The bytes come from the copy, so they match the file at the returned path even if the
    // original changes afterwards.
    return PickedSurgeonPhoto{target, h.readFile(target), fileName};
}

// Replaces the whole set, so a function left empty switches off the cloud steps that need it.
void setStoragePorts(StoragePorts ports) { storagePorts() = std::move(ports); }

// Gives a file address when the local file is present, else a signed cloud address. No row, no
// storage path, no signing function and a failed signing all end in no value, without throwing.
QCoro::Task<std::optional<QString>> resolveMediaUrl(std::optional<db::MediaItem> row)
{
    if (!row)
        co_return std::nullopt;
    if (!row->file_path.isEmpty() && isUnderAppData(row->file_path) && QFileInfo(row->file_path).isFile())
        co_return QUrl::fromLocalFile(row->file_path).toString();
    const QString storagePath = row->storage_path.value_or(QString());
    const StoragePorts &ports = storagePorts();
    if (storagePath.isEmpty() || !ports.signedUrl)
        co_return std::nullopt;
    try {
        QCoro::Task<QString> signing = ports.signedUrl(storagePath);
        const QString url = co_await signing;
        // An empty address is turned into no value, so callers have one case to test.
        co_return url.isEmpty() ? std::nullopt : std::optional<QString>(url);
    } catch (const std::exception &e) {
        log::warn("platform/files", QStringLiteral("could not sign a media address: %1").arg(errorText(e)));
        co_return std::nullopt;
    }
}

// ---- Patient positions ----

QString assetPath(const QString &name)
{
    QString n = name;
    // "a.jpg", "/a.jpg" and "//a.jpg" all come out as "/a.jpg".
    while (n.startsWith(u'/'))
        n.remove(0, 1);
    return u'/' + n;
}

const QList<QPair<QString, QString>> &positionImages()
{
    // The order here is also the order of positionNames().
    static const QList<QPair<QString, QString>> images = {
        {QStringLiteral("Supine"), assetPath(QStringLiteral("positions/supine.jpg"))},
        {QStringLiteral("Prone"), assetPath(QStringLiteral("positions/prone.jpg"))},
        {QStringLiteral("Lateral Decubitus"), assetPath(QStringLiteral("positions/lateral-decubitus.jpg"))},
        {QStringLiteral("Lazy Lateral"), assetPath(QStringLiteral("positions/lazy-lateral.jpg"))},
        {QStringLiteral("Beach Chair"), assetPath(QStringLiteral("positions/beach-chair.jpg"))},
        {QStringLiteral("Traction Table"), assetPath(QStringLiteral("positions/traction-table.jpg"))},
        {QStringLiteral("Knee Arthroscopy — With Leg Holder"),
         assetPath(QStringLiteral("positions/knee-arthroscopy-with-leg-holder.jpg"))},
        {QStringLiteral("Knee Arthroscopy — Without Leg Holder"),
         assetPath(QStringLiteral("positions/knee-arthroscopy-without-leg-holder.jpg"))},
        {QStringLiteral("Supine With Bump"), assetPath(QStringLiteral("positions/supine-with-bump.jpg"))},
    };
    return images;
}

const QStringList &positionNames()
{
    // Built once from positionImages(), so a position added there appears here without a second
    // edit.
    static const QStringList names = [] {
        QStringList out;
        for (const auto &[label, path] : positionImages())
            out << label;
        return out;
    }();
    return names;
}

// ---- Content ----

bool hasContent(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return false;
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double:
        // Zero counts as empty, in line with the text "0" below.
        return value.toDouble() != 0;
    case QJsonValue::String:
        // Goes to the text overload, so a string that itself holds JSON or markup is judged by
        // what is inside it.
        return hasContent(value.toString());
    case QJsonValue::Array: {
        const QJsonArray a = value.toArray();
        // One filled element is enough: [] and [0, ""] are empty, [0, "x"] is not.
        return std::any_of(a.begin(), a.end(), [](const QJsonValue &v) { return hasContent(v); });
    }
    case QJsonValue::Object: {
        const QJsonObject o = value.toObject();
        // Looks at the values and not the keys, so {"a": null} is empty.
        return std::any_of(o.begin(), o.end(), [](const QJsonValue &v) { return hasContent(v); });
    }
    }
    return false;
}

bool hasContent(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty() || t == QLatin1String("0"))
        return false;
    // Text that parses as JSON is decided by its values, so "[]" is empty although it has
    // characters. Text such as "[note" fails to parse and goes on as ordinary text.
    if (t.startsWith(u'[') || t.startsWith(u'{')) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(t.toUtf8(), &error);
        if (error.error == QJsonParseError::NoError)
            return hasContent(doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object()));
    }
    static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
    QString rest = t;
    // Markup without words must not count: "<p>&nbsp;</p>" leaves nothing, "<p>Hi</p>" leaves
    // "Hi".
    rest.remove(tags).remove(QStringLiteral("&nbsp;"));
    return !rest.trimmed().isEmpty();
}

bool hasContent(const QVariant &value)
{
    // Both tests are needed: a variant can hold a type and still be null.
    if (!value.isValid() || value.isNull())
        return false;
    switch (value.typeId()) {
    case QMetaType::QString:
        return hasContent(value.toString());
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return value.toDouble() != 0;
    default:
        // Lists, maps and other types are converted to JSON and follow the element rules above.
        return hasContent(QJsonValue::fromVariant(value));
    }
}

} // namespace bc::shell
