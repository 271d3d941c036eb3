/*
 * Turns stored media fields into what the screens show: gallery titles, names, tile widths, cloud
 * ids and tile kinds. The functions share no changing state, only constant tables filled on first
 * use, and the code here opens no file, so galleryKind judges by the name and the stored type
 * rather than the content. displayName and mediaTypeFor pass straight on to shared helpers, while
 * galleryKind relies on fileExtension returning lower case.
 */
#include "media/mediaRecords.h"

#include "db/mediaRepo.h"
#include "core/names.h"

#include <QHash>
#include <QRegularExpression>
#include <algorithm>

namespace bc::media {

QString galleryLabel(const QString &context)
{
    static const QHash<QString, QString> labels = {
        {contexts::positioning, QStringLiteral("Additional Positioning Diagrams")},
        {contexts::draping, QStringLiteral("Draping Diagrams")},
        {contexts::stepsReference, QStringLiteral("Step Reference Images")},
        {contexts::xrayPreop, QStringLiteral("Preoperative X-Rays")},
        {contexts::xrayIntraop, QStringLiteral("Intraoperative Fluoroscopy")},
        {contexts::xrayPostop, QStringLiteral("Postoperative X-Rays")},
        {contexts::caseCart, QStringLiteral("Case Cart Photos")},
        {contexts::implant, QStringLiteral("Implant Images")},
        {contexts::postopProtocol, QStringLiteral("Post-Op Protocols")},
    };
    // A context outside the table, such as "video", gives an empty string.
    return labels.value(context);
}

QString displayName(const QString &fileName) { return names::storedFileDisplayName(fileName); }

int displaySizePx(const QString &displaySize)
{
    static const QHash<QString, int> named = {
        {QStringLiteral("sm"), 80},  {QStringLiteral("small"), 80},  {QStringLiteral("md"), 120},
        {QStringLiteral("medium"), 120}, {QStringLiteral("lg"), 180}, {QStringLiteral("large"), 180},
        {QStringLiteral("xl"), 260},
    };
    // Named sizes are matched with their case, so "XL" is not found and, having no leading digits,
    // ends at the default of 120.
    const QString text = displaySize.trimmed();
    if (const auto it = named.constFind(text); it != named.constEnd())
        return *it;
    // Read as a whole number from its leading digits ("240px" is 240), as stored widths are written.
    static const QRegularExpression leading(QStringLiteral("^[+-]?\\d+"));
    const QRegularExpressionMatch m = leading.match(text);
    if (!m.hasMatch())
        return DEFAULT_TILE_WIDTH;
    bool ok = false;
    const qlonglong px = m.captured().toLongLong(&ok);
    if (!ok) // more digits than a number holds: clamp by sign
        return text.startsWith(u'-') ? MIN_TILE_WIDTH : MAX_TILE_WIDTH;
    // The clamp runs on 64 bits before the cast, so a large number cannot wrap in int: "2000"
    // gives 500 and "-5" gives 80.
    return int(std::clamp<qlonglong>(px, MIN_TILE_WIDTH, MAX_TILE_WIDTH));
}

QString mediaCloudId(const db::MediaItem &row)
{
    // An empty cloud_id counts as unset, so the result is never an empty text.
    if (row.cloud_id && !row.cloud_id->isEmpty())
        return *row.cloud_id;
    return QString::number(row.id);
}

QString fileExtension(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(u'.');
    // "Scan.v2.PDF" gives "pdf"; a name that ends in a dot gives an empty text, as one without a
    // dot does.
    return dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
}

QString mediaTypeFor(const QString &fileName) { return db::mediaTypeForFileName(fileName); }

GalleryKind galleryKind(const QString &fileName, const QString &mediaType)
{
    const QString ext = fileExtension(fileName);
    static const QStringList pictures = {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
                                         QStringLiteral("gif"), QStringLiteral("webp")};
    if (pictures.contains(ext))
        return GalleryKind::Image;
    if (ext == QLatin1String("pdf"))
        return GalleryKind::Pdf;
    if (ext == QLatin1String("doc") || ext == QLatin1String("docx"))
        return GalleryKind::Word;
    // The stored type counts only when the extension decided nothing: "scan.heic" stored as
    // "image" is an Image, while "a.docx" stored as "image" has already returned Word.
    if (mediaType == QLatin1String("image"))
        return GalleryKind::Image;
    if (mediaType == QLatin1String("pdf"))
        return GalleryKind::Pdf;
    return GalleryKind::Other;
}

} // namespace bc::media
