/*
 * Turns a picture address into bounded bytes and those into a decoded image. A document's
 * loadResource calls richTextResource, which asks richTextPictureBytes; that chooses by scheme and
 * host between inline data, shipped assets and media folders. A refusal travels back as an empty
 * optional and becomes a transparent pixel only at the last step.
 */
#include "core/richTextResources.h"

#include "core/appFiles.h"
#include "core/assets.h"
#include "core/log.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QStringList>

namespace bc {

namespace {

// Media folders of the app data folder a rich text may show a picture from.
const QStringList &mediaFolders()
{
    static const QStringList folders = {QStringLiteral("procedure_media"), QStringLiteral("bramblecrest_media"),
                                        QStringLiteral("surgeon_pictures"), QStringLiteral("user_profile")};
    return folders;
}

// Compares whole segments, so "a..b" passes and "a/../b" does not. It needs the decoded path:
// "%2E%2E" would slip by as written.
bool climbs(const QString &path)
{
    if (path.contains(u'\\') || path.contains(QChar(0)))
        return true;
    const QStringList segments = path.split(u'/');
    for (const QString &segment : segments) {
        if (segment == QLatin1String("..") || segment == QLatin1String("."))
            return true;
    }
    return false;
}

std::optional<QByteArray> inlinePicture(const QUrl &url)
{
    const QString text = url.toString(QUrl::FullyEncoded);
    // Base64 spends 4 characters on 3 bytes, so longer text cannot fit the limit; 64 leaves room
    // for the head and padding. Tested before the decoder allocates anything.
    if (text.size() > MAX_RICH_TEXT_PICTURE_BYTES * 4 / 3 + 64)
        return std::nullopt;
    static const char *const types[] = {"png", "jpeg", "jpg", "gif", "webp", "bmp"};
    for (const char *type : types) {
        const QString head = QStringLiteral("data:image/%1;base64,").arg(QLatin1String(type));
        if (!text.startsWith(head, Qt::CaseInsensitive))
            continue;
        auto decoded = QByteArray::fromBase64Encoding(text.mid(head.size()).toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || decoded.decoded.size() > MAX_RICH_TEXT_PICTURE_BYTES)
            return std::nullopt;
        return decoded.decoded;
    }
    return std::nullopt;
}

std::optional<QByteArray> mediaPicture(const QString &absolutePath)
{
    QString root;
    try {
        root = QDir::cleanPath(appDataFolder());
    } catch (const std::exception &) {
        logCaught(QStringLiteral("Rich-text picture without an app data folder"));
        return std::nullopt;
    }
    const QString path = QDir::cleanPath(absolutePath);
    if (root.isEmpty() || QDir::isRelativePath(path) || !isUnderAppData(path))
        return std::nullopt;
    // Resolves symbolic links, so a link in a media folder that leads elsewhere is judged by its
    // target. The base is resolved as well, or a linked data folder would never match. A missing
    // file gives an empty path and fails the folder test.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QString base = QFileInfo(root).canonicalFilePath();
    bool inMedia = false;
    // The closing slash keeps out a sibling such as "procedure_media2".
    for (const QString &folder : mediaFolders())
        inMedia = inMedia || canonical.startsWith(base + u'/' + folder + u'/');
    const QFileInfo info(canonical);
    // A plain file only: a device, pipe or socket has no size to trust and may never end.
    if (!inMedia || !info.isFile() || info.size() > MAX_RICH_TEXT_PICTURE_BYTES)
        return std::nullopt;
    QFile file(canonical);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // One byte more than allowed is asked for, which catches a file that grew after its size was
    // read.
    QByteArray bytes = file.read(MAX_RICH_TEXT_PICTURE_BYTES + 1);
    if (bytes.size() > MAX_RICH_TEXT_PICTURE_BYTES)
        return std::nullopt;
    return bytes;
}

QImage emptyPicture()
{
    QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

} // namespace

std::optional<QByteArray> richTextPictureBytes(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("data"))
        return inlinePicture(url);
    if (scheme != QLatin1String("asset"))
        return std::nullopt;
    const QString path = url.path(QUrl::FullyDecoded);
    if (climbs(path) || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    const QString host = url.host().toLower();
    if (host.isEmpty()) {
        auto bytes = assets::read(assets::absoluteName(path));
        if (!bytes || bytes->size() > MAX_RICH_TEXT_PICTURE_BYTES)
            return std::nullopt;
        return bytes;
    }
    if (host != QLatin1String("localhost"))
        return std::nullopt;
    // "asset://localhost/%2Fhome%2F..." decodes to "//home/...": one leading slash is the path's own.
    QString absolute = path;
    while (absolute.startsWith(QLatin1String("//")))
        absolute.remove(0, 1);
    return mediaPicture(absolute);
}

QVariant richTextResource(int type, const QUrl &url)
{
    // An empty QString is still a valid QVariant, unlike QVariant().
    if (type != QTextDocument::ImageResource)
        return QString();
    const auto bytes = richTextPictureBytes(url);
    if (!bytes)
        return emptyPicture();
    QBuffer buffer;
    buffer.setData(*bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // In megabytes of decoded pixels: a small file can declare huge dimensions. At 4 bytes a
    // pixel, 256 MB is 8192 by 8192.
    reader.setAllocationLimit(256);
    const QImage image = reader.read();
    return image.isNull() ? emptyPicture() : image;
}

QVariant RichTextDocument::loadResource(int type, const QUrl &name) { return richTextResource(type, name); }

} // namespace bc
