/*
 * Turns one procedure, with or without a surgeon's card, into a single HTML document for Word with
 * its pictures embedded as data URIs. exportCardDocument leads: it reads the texts of the ticked
 * sections from the database, lets collectExportImages read the matching pictures, then has
 * buildCardExportHtml put the text together on a worker. saveWordDocument is a separate later step
 * that asks for a path and writes the finished bytes. Picture reading, decoding, building and
 * writing run off the calling thread, and large results come back in shared boxes so that they can
 * be moved out. A picture that cannot be used is logged and left out, while a failed build or
 * write throws.
 */
#include "formats/cardExport.h"

#include "core/appFiles.h"
#include "core/error.h"
#include "core/host.h"
#include "core/log.h"
#include "db/annotationRepo.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "import/reportText.h"
#include "media/mediaPlaces.h"
#include "media/mediaUrl.h"
#include "media/offThread.h"

#include <QBuffer>
#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QLocale>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QSaveFile>
#include <cmath>

namespace bc::formats {

namespace {

constexpr char kExportTag[] = "Bramblecrest";

// Escapes text for the inside of an element. A line feed becomes a break and a carriage return is
// dropped, so "a<b\r\nc" gives "a&lt;b<br>c" with one break. Double quotes stay as they are, so a
// caller writing an attribute must replace them itself.
QByteArray docEsc(const QString &text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QStringLiteral("&amp;"); break;
        case '<': out += QStringLiteral("&lt;"); break;
        case '>': out += QStringLiteral("&gt;"); break;
        case '\n': out += QStringLiteral("<br>"); break;
        case '\r': break;
        default: out += c;
        }
    }
    return out.toUtf8();
}

// Blank text counts as none, so a field holding only spaces brings out neither its label nor its
// section.
bool docHasText(const std::optional<QString> &v) { return v && !v->trimmed().isEmpty(); }

// The named picture groups.
// The picture type a file name stands for ("image/png"), or another type.
QString storedTypeOf(const QString &fileName)
{
    // Matches on the extension alone and never opens the file, so it also serves for bytes fetched
    // from the cloud, where there is only a name.
    return QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension).name();
}

// Each of these names is both the printed heading and the key in DocPictures::groups, so filing
// and printing must use the same constant.
const QString kPositioningGroup = QStringLiteral("Additional Positioning Diagrams");
const QString kDrapingGroup = QStringLiteral("Draping Diagrams");
const QString kStepReferenceGroup = QStringLiteral("Step Reference Images");
const QString kChangedStepGroup = QStringLiteral("Step pictures whose step changed");
const QString kCaseCartGroup = QStringLiteral("Case Cart Photos");
const QString kImplantGroup = QStringLiteral("Implant Images");
const QString kPostOpGroup = QStringLiteral("Post-Op Protocols");
const QString kOtherGroup = QStringLiteral("Other Pictures");
// Pairs a stored context with its group name. The order of the rows is the order in which the
// X-ray section prints its groups.
const QList<QPair<QString, QString>> kXrayGroups = {
    {QStringLiteral("xray_preop"), QStringLiteral("Preoperative X-Rays")},
    {QStringLiteral("xray_intraop"), QStringLiteral("Intraoperative Fluoroscopy")},
    {QStringLiteral("xray_postop"), QStringLiteral("Postoperative X-Rays")},
    {QStringLiteral("postop_imaging"), QStringLiteral("Post-Operative Images")},
};

// Gives an empty text for a context without a group of its own; groupDocPictures then files the
// picture under kOtherGroup. Step pictures are sorted out before this is asked.
QString docGroupOfContext(const QString &context)
{
    if (context == QLatin1String("positioning") || context == QLatin1String("position"))
        return kPositioningGroup;
    if (context == QLatin1String("draping"))
        return kDrapingGroup;
    if (context == QLatin1String("steps_reference"))
        return kStepReferenceGroup;
    if (context == QLatin1String("case_cart"))
        return kCaseCartGroup;
    if (context == QLatin1String("implant"))
        return kImplantGroup;
    if (context == QLatin1String("postop_protocol"))
        return kPostOpGroup;
    for (const auto &[ctx, name] : kXrayGroups)
        if (context == ctx)
            return name;
    return {};
}

// The pictures of a document sorted into the step pictures (by step) and the named groups.
struct DocPictures {
    // Indexed like the input's steps. Both members hold pointers into the input's image list, so
    // that list must outlive this object and must not change meanwhile.
    std::vector<QList<const ExportImage *>> byStep;
    QHash<QString, QList<const ExportImage *>> groups;
    const QList<const ExportImage *> &group(const QString &name) const
    {
        // A missing group yields this shared empty list, so asking for one neither adds an entry
        // to the hash nor returns a dangling reference.
        static const QList<const ExportImage *> none;
        const auto it = groups.constFind(name);
        return it == groups.constEnd() ? none : *it;
    }
    bool has(const QString &name) const { return !group(name).isEmpty(); }
};

DocPictures groupDocPictures(const CardExportInput &in)
{
    DocPictures g;
    QStringList texts;
    for (const ExportStep &s : in.steps)
        texts << s.text;
    // The contexts are worked out from the current step texts. buildCardExportHtml indexes byStep
    // by step number and so relies on getting one context for each text, in the same order.
    const QStringList stepContexts = media::stepPictureContexts(texts);
    g.byStep.resize(size_t(stepContexts.size()));
    for (const ExportImage &image : in.images) {
        const qsizetype step = stepContexts.indexOf(image.context);
        if (step >= 0) {
            g.byStep[size_t(step)].append(&image);
            continue;
        }
        // Must come after the lookup above: what reaches this point looks like a step picture but
        // matches no current step. It gets a group of its own, so the picture still shows when its
        // step was reworded.
        if (media::isStepPictureContext(image.context)) {
            g.groups[kChangedStepGroup].append(&image);
            continue;
        }
        const QString named = docGroupOfContext(image.context);
        g.groups[named.isEmpty() ? kOtherGroup : named].append(&image);
    }
    return g;
}

// Writes one picture with its caption, scaled down to maxWidth where needed. Only the displayed
// size changes; the embedded bytes stay whole.
void writeDocPicture(QByteArray &out, const ExportImage &image, int maxWidth)
{
    out += "<div style=\"page-break-inside:avoid;margin:6pt 0 10pt 0\">";
    out += "<img src=\"";
    out += image.dataUri;
    out += '"';
    // The size is given both as attributes and as style. The height follows the width: 1200 by 800
    // with a maxWidth of 600 becomes 600 by 400. A smaller picture keeps its size, and the test
    // for a positive width keeps the division valid.
    if (image.width && image.height && *image.width > 0) {
        int w = *image.width;
        int h = *image.height;
        if (w > maxWidth) {
            h = int(std::lround(double(h) * maxWidth / w));
            w = maxWidth;
        }
        out += " width=\"" + QByteArray::number(w) + "\" height=\"" + QByteArray::number(h) +
               "\" style=\"width:" + QByteArray::number(w) + "px;height:" + QByteArray::number(h) +
               "px;border:1px solid #d4d4d4\"";
    } else {
        // Without a known size no height is written, which leaves the proportions to the program
        // that shows the document.
        out += " width=\"" + QByteArray::number(maxWidth) + "\" style=\"max-width:" + QByteArray::number(maxWidth) +
               "px;border:1px solid #d4d4d4\"";
    }
    // docEsc leaves double quotes alone, and one in a file name would end the attribute early, so
    // they are replaced here.
    out += " alt=\"" + docEsc(image.caption).replace('"', "&quot;") + "\">";
    out += "<div style=\"font-size:9pt;color:#777777\">" + docEsc(image.caption);
    if (image.annotated)
        out += " — <span style=\"color:#8c1515\">annotated pre-op plan</span>";
    out += "</div></div>\n";
}

void writeDocGroup(QByteArray &out, const QString &name, const QList<const ExportImage *> &pictures, int maxWidth = kExportFitWidth)
{
    // An empty group leaves no trace, not even its name, so callers can pass any group without
    // asking first.
    if (pictures.isEmpty())
        return;
    out += "<p class=\"group\">" + docEsc(name) + "</p>\n";
    for (const ExportImage *p : pictures)
        writeDocPicture(out, *p, maxWidth);
}

void writeDocBlocks(QByteArray &out, const QString &html)
{
    for (const TextBlock &b : richTextBlocks(html)) {
        if (!b.list) {
            // A block that is no list carries a single line; value(0) gives an empty text instead
            // of failing should there be none.
            out += "<p class=\"para\">" + docEsc(b.lines.value(0)) + "</p>\n";
            continue;
        }
        out += "<ul class=\"blocks\">";
        for (const QString &line : b.lines)
            out += "<li>" + docEsc(line) + "</li>";
        out += "</ul>\n";
    }
}

// The heading is written unescaped, so callers pass ready HTML such as "Pearls &amp; Pitfalls".
void docHeading(QByteArray &out, const char *text) { out += QByteArray("<h2>") + text + "</h2>\n"; }

QString docJsonText(const QJsonValue &v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(v.toDouble());
    if (v.isBool())
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // Null, lists and objects have no plain text form here; their row in the post-op table keeps
    // its key and gets an empty cell.
    return {};
}

// The page name WordSection1 must match the class of the div that buildCardExportHtml wraps round
// the body, or the page size and margins apply to nothing. The mso- properties are Word's own.
// Headings and group names avoid a page break after them, so they stay with what they introduce.
const char kDocumentStyle[] =
    "@page WordSection1 { size: 8.5in 11.0in; margin: 1.0in 1.0in 1.0in 1.0in; mso-header-margin: 0.5in;"
    " mso-footer-margin: 0.5in; mso-paper-source: 0; }\n"
    "div.WordSection1 { page: WordSection1; }\n"
    "body { font-family: Calibri, Arial, sans-serif; font-size: 11pt; color: #1a1a1a; }\n"
    "h1 { font-size: 18pt; color: #8c1515; margin: 0 0 4pt 0; }\n"
    "h2 { font-size: 13pt; color: #8c1515; border-bottom: 1px solid #e5e5e5; margin: 18pt 0 6pt 0;"
    " page-break-after: avoid; mso-pagination: widow-orphan; }\n"
    "h3 { font-size: 11pt; color: #333333; margin: 8pt 0 4pt 0; page-break-after: avoid; }\n"
    "p, li { font-size: 11pt; line-height: 1.5; }\n"
    "li { margin-bottom: 3pt; }\n"
    "p.para { margin: 0 0 4pt 0; }\n"
    "ul.blocks { margin-top: 0; margin-bottom: 6pt; }\n"
    "p.group { font-weight: bold; margin: 10pt 0 4pt 0; page-break-after: avoid; }\n"
    "hr { border: none; border-top: 1px solid #dddddd; }\n"
    "table.postop { border-collapse: collapse; }\n"
    "table.postop td { border: 1px solid #dddddd; padding: 4pt 8pt; vertical-align: top; }\n"
    "td.key { font-weight: bold; text-transform: capitalize; }\n";

} // namespace

// ---- Sections ------------------------------------------------------------------------------------

const std::vector<ExportSection> CARD_EXPORT_SECTIONS = {
    {QStringLiteral("overview"), QStringLiteral("Overview / Indications / Contraindications")},
    {QStringLiteral("positioning"), QStringLiteral("Positioning & Draping")},
    {QStringLiteral("steps"), QStringLiteral("Procedural Steps")},
    {QStringLiteral("xrays"), QStringLiteral("X-Rays / Images")},
    {QStringLiteral("case_cart"), QStringLiteral("Case Cart / Instruments")},
    {QStringLiteral("implants"), QStringLiteral("Implants")},
    {QStringLiteral("pearls"), QStringLiteral("Pearls & Pitfalls")},
    {QStringLiteral("post_op"), QStringLiteral("Post-Op Protocol")},
};

// Built from the table, so a section added there is included here without further change.
QSet<QString> allExportSections()
{
    QSet<QString> out;
    for (const auto &s : CARD_EXPORT_SECTIONS)
        out.insert(s.key);
    return out;
}

// Maps a picture's context to the key of the section that carries it. The keys must match those in
// CARD_EXPORT_SECTIONS; "other" is the exception, as it has no entry there and exportSectionTicked
// handles it.
QString exportSectionFor(const QString &context)
{
    if (media::isStepPictureContext(context) || context == QLatin1String("steps_reference"))
        return QStringLiteral("steps");
    if (context == QLatin1String("positioning") || context == QLatin1String("position") || context == QLatin1String("draping"))
        return QStringLiteral("positioning");
    if (context == QLatin1String("xray_preop") || context == QLatin1String("xray_intraop") ||
        context == QLatin1String("xray_postop") || context == QLatin1String("postop_imaging"))
        return QStringLiteral("xrays");
    if (context == QLatin1String("case_cart"))
        return QStringLiteral("case_cart");
    if (context == QLatin1String("implant"))
        return QStringLiteral("implants");
    if (context == QLatin1String("postop_protocol"))
        return QStringLiteral("post_op");
    return QStringLiteral("other");
}

bool exportSectionTicked(const QString &context, const QSet<QString> &sections)
{
    const QString section = exportSectionFor(context);
    // Pictures without a section of their own cannot be ticked by themselves, so they go in or
    // stay out with "xrays".
    return sections.contains(section == QLatin1String("other") ? QStringLiteral("xrays") : section);
}

// ---- Pictures ------------------------------------------------------------------------------------

QSize fitExportSize(QSize size)
{
    // Returned unchanged, since a zero side would otherwise be divided by below.
    if (size.width() <= 0 || size.height() <= 0)
        return size;
    // The smallest factor wins, so both sides fit and the proportions hold: if the width needs 0.5
    // and the height 0.8, both sides are halved. The 1.0 in the list keeps a small picture from
    // being enlarged.
    const double scale = std::min({1.0, double(kExportFitWidth) / size.width(), double(kExportFitHeight) / size.height()});
    return {int(std::lround(size.width() * scale)), int(std::lround(size.height() * scale))};
}

// Tells the format from the leading bytes first and falls back on the stored type only when none
// of the known signatures match. A PNG file named ".jpg" is therefore labelled png, which the data
// URI needs. An empty result means that nothing speaks for a picture.
QString sniffImageFormat(const QByteArray &bytes, const QString &storedType)
{
    static const QByteArray png("\x89PNG\r\n\x1a\n", 8);
    if (bytes.startsWith(png))
        return QStringLiteral("png");
    if (bytes.size() >= 3 && uchar(bytes[0]) == 0xFF && uchar(bytes[1]) == 0xD8 && uchar(bytes[2]) == 0xFF)
        return QStringLiteral("jpeg");
    if (bytes.startsWith("GIF8"))
        return QStringLiteral("gif");
    // A WebP file starts with "RIFF", four bytes of length and then "WEBP", so twelve bytes are
    // needed before the name can be compared.
    if (bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP")
        return QStringLiteral("webp");
    const QString type = storedType.trimmed().toLower();
    // Takes what follows the six characters of "image/", so "image/bmp" gives "bmp". A bare
    // "image/" names no format and falls through to the empty result.
    if (type.startsWith(QLatin1String("image/")) && type.size() > 6)
        return type.mid(6);
    return {};
}

// Drops one leading run of digits with its underscore: "1234_knee.png" becomes "knee.png" and
// "12_34_x.png" becomes "34_x.png". If nothing is left, as with "1234_", the caption is "image".
QString exportCaption(const QString &fileName)
{
    static const QRegularExpression leading(QStringLiteral("^[0-9]+_"));
    QString out = fileName;
    out.remove(leading);
    return out.isEmpty() ? QStringLiteral("image") : out;
}

// Makes a data URI from raw bytes. PNG, JPEG and GIF are embedded byte for byte, and other formats
// are re-encoded as PNG. Only empty bytes or an unknown format give nullopt; a picture that cannot
// be decoded is still returned in its own format, without a size.
std::optional<DecodedExportImage> decodeExportImage(const QByteArray &bytes, const QString &storedType)
{
    const QString format = sniffImageFormat(bytes, storedType);
    if (format.isEmpty() || bytes.isEmpty())
        return std::nullopt;
    const bool kept = format == QLatin1String("png") || format == QLatin1String("jpeg") || format == QLatin1String("gif");
    const auto asIs = [&](std::optional<QSize> size) {
        return DecodedExportImage{"data:image/" + format.toLatin1() + ";base64," + bytes.toBase64(), size};
    };
    QBuffer in;
    in.setData(bytes);
    in.open(QIODevice::ReadOnly);
    QImageReader reader(&in);
    // The reader is to go by the bytes, as sniffImageFormat does, so a misleading name does not
    // stop the size from being read.
    reader.setDecideFormatFromContent(true);
    // The header alone gives the size; only a picture that is re-encoded is decoded.
    const QSize size = reader.size();
    if (kept && size.isValid() && !size.isEmpty())
        return asIs(size);
    // Reached by a kept format whose size cannot be read, and by the other formats when their size
    // is unknown or above 100 million pixels. 20000 by 6000 is 120 million, so it is embedded
    // undecoded instead of being unpacked in memory. The product is taken in 64 bits because two
    // int sides could overflow.
    if (kept || !size.isValid() || qint64(size.width()) * size.height() > 100LL * 1000 * 1000) {
        log::warn(kExportTag, QStringLiteral("Export: could not decode image"));
        return asIs(std::nullopt);
    }
    const QImage image = reader.read();
    if (image.isNull()) {
        log::warn(kExportTag, QStringLiteral("Export: could not decode image"));
        return asIs(std::nullopt);
    }
    QByteArray pngBytes;
    QBuffer out(&pngBytes);
    out.open(QIODevice::WriteOnly);
    if (!image.save(&out, "PNG")) {
        log::warn(kExportTag, QStringLiteral("Export: could not decode image"));
        return asIs(std::nullopt);
    }
    return DecodedExportImage{"data:image/png;base64," + pngBytes.toBase64(), image.size()};
}

namespace exportdetail {

// What a worker hands back in a box. A future keeps its own copy of its result until its watcher is
// deleted, which may be on a later turn of the event loop; the awaiting side moves the bytes out of
// the box, so that copy never ends up releasing a large buffer on the window's thread.
using DecodedBox = std::shared_ptr<std::optional<DecodedExportImage>>;
using BytesBox = std::shared_ptr<QByteArray>;

} // namespace exportdetail

// Tries the local file first, then the cloud copy, and gives nullopt after logging the last reason
// when neither delivers. The row is taken by value, so the coroutine holds its own copy while it
// is suspended.
QCoro::Task<std::optional<DecodedExportImage>> readExportImage(db::MediaItem row)
{
    // The type the file name gives is looked up on the worker (the first look-up loads the type tables).
    const QString fileName = row.file_name;
    const QString storagePath = row.storage_path.value_or(QString());
    QString why;
    try {
        // A path outside the app's data folder is not opened; such a row goes straight on to the
        // cloud copy.
        if (!row.file_path.isEmpty() && isUnderAppData(row.file_path)) {
            const QString path = row.file_path;
            QFuture<media::WorkerResult<exportdetail::DecodedBox>> reading =
                QtConcurrent::run(&media::mediaWorkers(), [path, fileName]() {
                    media::WorkerResult<exportdetail::DecodedBox> out;
                    QFile f(path);
                    // The size is tested before reading, and the read itself is capped too, so a
                    // file that grows in between cannot bring in more than the limit.
                    if (!f.open(QIODevice::ReadOnly))
                        out.error = f.errorString();
                    else if (f.size() > kExportPictureBytes)
                        out.error = QStringLiteral("larger than the picture limit");
                    else
                        out.value = std::make_shared<std::optional<DecodedExportImage>>(
                            decodeExportImage(f.read(kExportPictureBytes), storedTypeOf(fileName)));
                    return out;
                });
            media::WorkerResult<exportdetail::DecodedBox> read = co_await reading;
            // The box is filled whenever the file could be read, even if its bytes are no picture;
            // then the inner optional is empty and the cloud copy is not tried. Only a file that
            // could not be opened or is too large leads on to the cloud.
            if (read.value) // a picture, or bytes that are none
                co_return std::move(**read.value);
            why = read.error;
        }
        const media::StoragePorts &ports = media::storagePorts();
        // The storage functions are optional hooks. Without them, or without a storage path, there
        // is no second source and the reason from the local attempt stands.
        if (!storagePath.isEmpty() && ports.signedUrl && ports.fetch) {
            QCoro::Task<QString> signing = ports.signedUrl(storagePath);
            const QString url = co_await signing;
            QCoro::Task<std::optional<QByteArray>> fetching = ports.fetch(url);
            std::optional<QByteArray> bytes = co_await fetching;
            // The same size limit holds for the cloud copy, but it is tested only once the bytes
            // have arrived.
            if (bytes && bytes->size() <= kExportPictureBytes) {
                QFuture<media::WorkerResult<exportdetail::DecodedBox>> decoding =
                    media::offThread([b = std::move(*bytes), fileName]() {
                        return std::make_shared<std::optional<DecodedExportImage>>(decodeExportImage(b, storedTypeOf(fileName)));
                    });
                media::WorkerResult<exportdetail::DecodedBox> decoded = co_await decoding;
                if (decoded.value)
                    co_return std::move(**decoded.value);
                why = decoded.error;
            } else {
                why = bytes ? QStringLiteral("larger than the picture limit") : QStringLiteral("the cloud copy could not be fetched");
            }
        }
    } catch (const std::exception &e) {
        // A failed signing or download ends here as a reason for the log, so one bad picture does
        // not stop the whole export.
        why = errorText(e);
    }
    log::warn(kExportTag, QStringLiteral("Export: could not read image %1%2")
                              .arg(row.file_path.isEmpty() ? storagePath : row.file_path,
                                   why.isEmpty() ? QString() : QStringLiteral(" (") + why + QLatin1Char(')')));
    co_return std::nullopt;
}

namespace exportdetail {

// A picture as the document lists it: the row it is named by and the row whose bytes it shows.
struct ListedPicture {
    // The caption and context come from row and the bytes from source. The two differ only where a
    // picture is shown through its plan.
    db::MediaItem row;
    db::MediaItem source;
    bool annotated = false;
};

// The pictures of the procedure (and surgeon) to read, plan pictures shown through their source.
QList<ListedPicture> listExportPictures(const QString &procedureId, const std::optional<QString> &surgeonId,
                                        const std::function<bool(const db::MediaItem &)> &keep)
{
    static const QRegularExpression pictureName(QStringLiteral("\\.(jpe?g|png|gif|webp)$"), QRegularExpression::CaseInsensitiveOption);
    QList<db::MediaItem> pictures;
    for (const db::MediaItem &m : db::getMediaForProcedure(procedureId, std::nullopt, surgeonId)) {
        const QString owner = m.surgeon_id.value_or(QString());
        // A picture without an owner belongs to the procedure and is kept. One with an owner is
        // kept only for that same surgeon, so an export without a surgeon holds no surgeon's
        // pictures.
        if (!owner.isEmpty() && (!surgeonId || owner != *surgeonId))
            continue;
        // A row stored under another media type still counts when its file name ends like a
        // picture's.
        if (m.media_type == QLatin1String("image") || pictureName.match(m.file_name).hasMatch())
            pictures << m;
    }
    QHash<qint64, qint64> planOf;
    // Maps a source picture to its plan. If a source has several links, the last one replaces the
    // earlier ones.
    for (const db::PlanLink &link : db::getPlanLinks(procedureId))
        planOf.insert(link.sourceId, link.planId);
    QHash<qint64, qsizetype> byId;
    for (qsizetype i = 0; i < pictures.size(); ++i)
        byId.insert(pictures[i].id, i);
    QSet<qint64> planPictures;
    // A plan picture is held back only if its source is in the list, since it then appears in the
    // source's place. Without the source it is listed as an ordinary picture and is not lost.
    for (auto it = planOf.cbegin(); it != planOf.cend(); ++it)
        if (byId.contains(it.key()))
            planPictures.insert(it.value());

    QList<ListedPicture> listed;
    for (const db::MediaItem &m : pictures) {
        // The keep filter is asked about the source's row, so a plan goes in or stays out by the
        // context of the picture it was drawn on.
        if (planPictures.contains(m.id) || (keep && !keep(m)))
            continue;
        const auto plan = planOf.constFind(m.id);
        if (plan == planOf.constEnd()) {
            listed.append({m, m, false});
            continue;
        }
        // With source 5 and plan 9, one entry results: named by row 5, with the bytes of row 9. If
        // the plan is not among the pictures, the source's own bytes are used.
        const auto planAt = byId.constFind(*plan);
        listed.append({m, planAt == byId.constEnd() ? m : pictures[*planAt], true});
    }
    return listed;
}

} // namespace exportdetail

QCoro::Task<QList<ExportImage>> collectExportImages(QString procedureId, std::optional<QString> surgeonId,
                                                    std::function<bool(const db::MediaItem &)> keep)
{
    const QList<exportdetail::ListedPicture> listed = exportdetail::listExportPictures(procedureId, surgeonId, keep);
    // Every picture is read at once; the media worker pool bounds how many run together.
    std::vector<QCoro::Task<std::optional<DecodedExportImage>>> reads;
    reads.reserve(size_t(listed.size()));
    for (qsizetype i = 0; i < listed.size(); ++i)
        reads.push_back(readExportImage(listed[i].source));
    QList<ExportImage> out;
    qint64 total = 0;
    for (qsizetype i = 0; i < listed.size(); ++i) {
        // Awaited in list order, so the document keeps that order whichever read finishes first.
        std::optional<DecodedExportImage> decoded = co_await reads[size_t(i)];
        const db::MediaItem &row = listed[i].row;
        if (!decoded) {
            log::warn(kExportTag, QStringLiteral("Export: left out a picture that could not be read as an image %1").arg(row.id));
            continue;
        }
        total += decoded->dataUri.size();
        // The total counts data URI bytes, which Base64 makes about a third larger than the files.
        // A picture that would exceed the limit is taken off the total again, so a later, smaller
        // one can still fit: with a limit of 10 and sizes 6, 5 and 3, the first and third go in.
        if (total > kExportDocumentPictureBytes) {
            log::warn(kExportTag, QStringLiteral("Export: left out a picture beyond the document's size limit %1").arg(row.id));
            total -= decoded->dataUri.size();
            continue;
        }
        ExportImage image;
        image.dataUri = std::move(decoded->dataUri);
        if (decoded->size) {
            // Only the size to display is reduced here. Without a decoded size both fields stay
            // unset, and writeDocPicture falls back to a width alone.
            const QSize fitted = fitExportSize(*decoded->size);
            image.width = fitted.width();
            image.height = fitted.height();
        }
        image.caption = exportCaption(row.file_name);
        image.annotated = listed[i].annotated;
        image.context = row.context;
        out << std::move(image);
    }
    co_return out;
}

// ---- Rich text -----------------------------------------------------------------------------------

QList<TextBlock> richTextBlocks(const QString &html)
{
    // Splits rich text into paragraphs and lists. Each opening li tag gets a bullet mark put
    // behind it, because the tags are gone once htmlToLines has made plain lines, and the mark is
    // then what shows an item.
    static const QRegularExpression item(QStringLiteral("(<li\\b[^>]*>)"), QRegularExpression::CaseInsensitiveOption);
    // A typed mark counts only with white space after it, so "- gauze" is a list item while "-5
    // degrees" stays a paragraph.
    static const QRegularExpression marked(QStringLiteral("^[•●▪◦‣⁃*·–-]\\s+(.*)$"), QRegularExpression::DotMatchesEverythingOption);
    QString text = html;
    text.replace(item, QStringLiteral("\\1• "));
    QList<TextBlock> out;
    const auto add = [&out](bool bullet, const QString &line) {
        // Bullets that follow one another join the same list block. Any plain line makes a block
        // of its own, so the next bullet after it starts a new list.
        if (bullet && !out.isEmpty() && out.last().list) {
            out.last().lines << line;
            return;
        }
        out.append({bullet, {line}});
    };
    for (const QString &line : opreport::htmlToLines(text)) {
        // One line may hold several items: "Prep • drape • mark" gives the paragraph "Prep" and
        // then a list of "drape" and "mark". Empty pieces are dropped.
        if (line.contains(u'•')) {
            const QStringList parts = line.split(u'•');
            const QString before = parts.first().trimmed();
            if (!before.isEmpty())
                add(false, before);
            for (qsizetype i = 1; i < parts.size(); ++i) {
                const QString part = parts[i].trimmed();
                if (!part.isEmpty())
                    add(true, part);
            }
            continue;
        }
        const auto m = marked.match(line);
        if (m.hasMatch() && !m.captured(1).trimmed().isEmpty())
            add(true, m.captured(1).trimmed());
        else
            add(false, line);
    }
    return out;
}

// ---- The document --------------------------------------------------------------------------------

std::optional<QString> dividerTitle(const QString &stepText)
{
    // A divider is a step text set between two dashes: "— Exposure —" gives "Exposure", without
    // the blanks round it. En and em dashes count, plain hyphens do not. Dashes with nothing
    // between them are no divider, so such a step stays an ordinary numbered one.
    static const QRegularExpression divider(QStringLiteral("^\\s*[—–]\\s*(.*?)\\s*[—–]\\s*$"));
    const auto m = divider.match(stepText);
    if (!m.hasMatch() || m.captured(1).isEmpty())
        return std::nullopt;
    return m.captured(1);
}

QString positionText(const QString &position)
{
    // A stored value such as "custom_12" is a key and not a readable position, so a general label
    // is printed for it.
    return position.startsWith(QLatin1String("custom_")) ? QStringLiteral("Custom Position") : position;
}

// Builds the whole document from the input alone, without database or file access, which lets it
// run on a worker. Sections come in a fixed order, and a heading is written only when something
// belongs under it. The grouped pictures point into the input, which must therefore stay unchanged
// until the function returns.
QByteArray buildCardExportHtml(const CardExportInput &in)
{
    const DocPictures g = groupDocPictures(in);
    const ExportOverride &o = in.override_;
    QByteArray body;

    // 1. The title block.
    body += "<h1>" + docEsc(docHasText(in.procedureName) ? *in.procedureName : QStringLiteral("Procedure")) + "</h1>\n";
    body += "<p>Surgeon: <b>" + docEsc(docHasText(in.surgeonName) ? *in.surgeonName : QStringLiteral("N/A")) + "</b></p>\n<hr>\n";

    // 2. Overview.
    if (in.shared) {
        const ExportShared &s = *in.shared;
        const bool overview = !s.overview.trimmed().isEmpty();
        const bool indications = !s.indications.trimmed().isEmpty();
        const bool contra = !s.contraindications.trimmed().isEmpty();
        // The heading waits for at least one filled text, since the shared part may be present
        // with all of its texts empty.
        if (overview || indications || contra) {
            docHeading(body, "Overview");
            if (overview)
                body += "<p>" + docEsc(s.overview) + "</p>\n";
            if (indications) {
                body += "<h3>Indications</h3>\n";
                writeDocBlocks(body, s.indications);
            }
            if (contra) {
                body += "<h3>Contraindications</h3>\n";
                writeDocBlocks(body, s.contraindications);
            }
        }
    }

    // 4. Positioning and draping.
    const bool positioningPictures = g.has(kPositioningGroup) || g.has(kDrapingGroup);
    if (docHasText(o.setup) || docHasText(o.draping) || docHasText(o.position) || docHasText(o.tableType) || docHasText(o.bumpType) ||
        docHasText(o.positioningExtras) || positioningPictures) {
        docHeading(body, "Positioning &amp; Draping");
        const auto line = [&body](const char *label, const std::optional<QString> &value) {
            if (docHasText(value))
                body += QByteArray("<p><b>") + label + "</b> " + docEsc(*value) + "</p>\n";
        };
        if (docHasText(o.position))
            line("Position:", positionText(*o.position));
        line("Table Type:", o.tableType);
        line("Bumps:", o.bumpType);
        line("Positioning Extras:", o.positioningExtras);
        line("Fluoroscopy:", o.fluoroscopy);
        // Tests whether fields were given at all, not whether they hold text. Without a surgeon
        // none are set, so a section opened only by pictures does not claim "No Tourniquet" for a
        // card that was never read.
        const bool givenCardFields = o.setup || o.draping || o.position || o.tourniquet || o.tourniquetSterile ||
                                     o.tableType || o.bumpType || o.positioningExtras || o.fluoroscopy;
        if (givenCardFields) {
            body += "<p><b>Tourniquet:</b> ";
            if (o.tourniquet.value_or(false)) {
                body += "<span style=\"color:#dc2626;font-weight:bold\">Tourniquet Used</span>";
                if (docHasText(o.tourniquetSterile))
                    body += " — " + docEsc(*o.tourniquetSterile);
            } else {
                body += "No Tourniquet";
            }
            body += "</p>\n";
        }
        if (docHasText(o.setup)) {
            body += "<p><b>Setup Notes:</b></p>\n";
            writeDocBlocks(body, *o.setup);
        }
        writeDocGroup(body, kPositioningGroup, g.group(kPositioningGroup));
        if (docHasText(o.draping)) {
            body += "<p><b>Draping:</b></p>\n";
            writeDocBlocks(body, *o.draping);
        }
        writeDocGroup(body, kDrapingGroup, g.group(kDrapingGroup));
    }

    // 5. Steps: dividers end a numbered list; the list after one starts at its step's place.
    if (!in.steps.isEmpty() || g.has(kStepReferenceGroup) || g.has(kChangedStepGroup)) {
        docHeading(body, "Procedural Steps");
        bool listOpen = false;
        for (qsizetype i = 0; i < in.steps.size(); ++i) {
            const ExportStep &step = in.steps[i];
            const auto &pictures = g.byStep[size_t(i)];
            // A divider cannot sit inside a numbered list, so an open list is closed first. Its
            // pictures follow its title directly, as there is no list item to hold them.
            if (const auto title = dividerTitle(step.text)) {
                if (listOpen)
                    body += "</ol>\n";
                listOpen = false;
                body += "<p style=\"font-weight:bold;margin:10pt 0 4pt 0;page-break-after:avoid\">" + docEsc(*title) + "</p>\n";
                for (const ExportImage *p : pictures)
                    writeDocPicture(body, *p, kExportStepWidth);
                continue;
            }
            if (!listOpen) {
                // The number is the step's place in the whole list, with dividers counted: for a
                // step, a divider and another step, the second list starts at 3.
                body += i == 0 ? QByteArray("<ol>\n") : "<ol start=\"" + QByteArray::number(i + 1) + "\">\n";
                listOpen = true;
            }
            static const QRegularExpression leadMark(QStringLiteral("^[⁃•]\\s*"));
            QString text = step.text;
            // A bullet typed or pasted at the start of a step is removed, since the list already
            // puts a number there.
            text.remove(leadMark);
            body += "<li>" + docEsc(text);
            if (step.critical)
                body += " <i style=\"color:#d97706\">(critical)</i>";
            if (!step.comment.trimmed().isEmpty())
                body += "<br><span style=\"font-size:9pt;color:#6b7280\">" + docEsc(step.comment) + "</span>";
            // Written before the item is closed, so the pictures stay with their step and do not
            // break the numbering.
            for (const ExportImage *p : pictures)
                writeDocPicture(body, *p, kExportStepWidth);
            body += "</li>\n";
        }
        if (listOpen)
            body += "</ol>\n";
        writeDocGroup(body, kStepReferenceGroup, g.group(kStepReferenceGroup));
        writeDocGroup(body, kChangedStepGroup, g.group(kChangedStepGroup));
    }

    // 6. X-rays.
    bool xrays = false;
    // The section needs only one filled group; the groups that are empty then write nothing of
    // their own.
    for (const auto &[ctx, name] : kXrayGroups)
        xrays = xrays || g.has(name);
    if (xrays) {
        docHeading(body, "X-Rays");
        for (const auto &[ctx, name] : kXrayGroups)
            writeDocGroup(body, name, g.group(name));
    }

    // 7. Case cart.
    if (!in.instruments.isEmpty() || g.has(kCaseCartGroup)) {
        docHeading(body, "Case Cart / Instruments");
        if (!in.instruments.isEmpty()) {
            body += "<ul>";
            for (const ExportInstrument &i : in.instruments) {
                body += "<li>" + docEsc(i.name);
                // The count is shown only from two upwards. readExportInput passes 1 for each
                // instrument, so its cards list plain names.
                if (i.quantity > 1)
                    body += " × " + QByteArray::number(i.quantity);
                body += "</li>";
            }
            body += "</ul>\n";
        }
        writeDocGroup(body, kCaseCartGroup, g.group(kCaseCartGroup));
    }

    // 8. Implants.
    if (!in.implants.isEmpty() || g.has(kImplantGroup)) {
        docHeading(body, "Implants");
        if (!in.implants.isEmpty()) {
            body += "<ul>";
            for (const ExportImplant &i : in.implants) {
                body += "<li>" + docEsc(i.name);
                // Size and detail are each optional: a name with size "4.5 mm" and detail
                // "locking" gives "Screw — 4.5 mm (locking)".
                if (!i.size.trimmed().isEmpty())
                    body += " — " + docEsc(i.size);
                if (!i.detail.trimmed().isEmpty())
                    body += " (" + docEsc(i.detail) + ")";
                body += "</li>";
            }
            body += "</ul>\n";
        }
        writeDocGroup(body, kImplantGroup, g.group(kImplantGroup));
    }

    // 9. Pearls and pitfalls.
    if (o.pearls && !o.pearls->isEmpty()) {
        docHeading(body, "Pearls &amp; Pitfalls");
        body += "<ul>";
        for (const QJsonValue &v : *o.pearls) {
            const QJsonObject p = v.toObject();
            const QString text = v.isString() ? v.toString() : p.value(QStringLiteral("text")).toString();
            // Only the exact type "pearl" gets the Pearl label; an entry with another type, or
            // with none, is labelled as a pitfall.
            if (p.value(QStringLiteral("type")).toString() == QLatin1String("pearl"))
                body += "<li><b style=\"color:#1d4ed8\">Pearl:</b> ";
            else
                body += "<li><b style=\"color:#d97706\">Pitfall:</b> ";
            body += docEsc(text) + "</li>";
        }
        body += "</ul>\n";
    }

    // 10. Post-op.
    if ((o.postop && !o.postop->isEmpty()) || g.has(kPostOpGroup)) {
        docHeading(body, "Post-Op Protocol");
        if (o.postop && !o.postop->isEmpty()) {
            body += "<table class=\"postop\">";
            // The key is printed as stored, and the td.key style capitalises it for display. Both
            // cells are escaped, as both come from the card.
            for (auto it = o.postop->constBegin(); it != o.postop->constEnd(); ++it)
                body += "<tr><td class=\"key\">" + docEsc(it.key()) + "</td><td>" + docEsc(docJsonText(it.value())) + "</td></tr>";
            body += "</table>\n";
        }
        writeDocGroup(body, kPostOpGroup, g.group(kPostOpGroup));
    }

    // 11. Everything else.
    writeDocGroup(body, kOtherGroup, g.group(kOtherGroup));

    // A date given by the caller is printed unchanged, which makes the output repeatable.
    // Otherwise today's date is written in the short form of the default locale.
    const QString date = in.generatedOn.isEmpty() ? QLocale().toString(QDate::currentDate(), QLocale::ShortFormat) : in.generatedOn;
    body += "<p style=\"font-size:9pt;color:#aaaaaa;margin-top:24pt\">Generated by Bramblecrest · " + docEsc(date) + "</p>\n";

    QByteArray doc;
    // The body may hold many embedded pictures, so the space is taken in one go to avoid copying
    // it again as the text grows.
    doc.reserve(body.size() + 2048);
    doc += "<html xmlns:o=\"urn:schemas-microsoft-com:office:office\" xmlns:w=\"urn:schemas-microsoft-com:office:word\""
           " xmlns=\"http://www.w3.org/TR/REC-html40\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n<title>";
    doc += docEsc(docHasText(in.procedureName) ? *in.procedureName : QStringLiteral("Bramblecrest Export"));
    // Office programs read this conditional block and open the document in print view at 90
    // percent zoom; browsers treat it as a comment.
    doc += "</title>\n<!--[if gte mso 9]><xml><w:WordDocument><w:View>Print</w:View><w:Zoom>90</w:Zoom>"
           "<w:DoNotOptimizeForBrowser/></w:WordDocument></xml><![endif]-->\n<style>\n";
    doc += kDocumentStyle;
    doc += "</style>\n</head>\n<body>\n<div class=\"WordSection1\">\n";
    doc += body;
    doc += "</div>\n</body>\n</html>\n";
    return doc;
}

// ---- File names and saving -----------------------------------------------------------------------

QString exportNamePart(const QString &text)
{
    // Replaces everything but ASCII letters and digits, one UTF-16 unit at a time, so the length
    // stays the same: "Hip/Knee 2" becomes "Hip_Knee_2". An accented letter also turns into an
    // underscore.
    QString out = text;
    for (QChar &c : out) {
        const char16_t u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')))
            c = u'_';
    }
    return out;
}

QString cardExportFileName(const QString &procedureName, const std::optional<QString> &surgeonName)
{
    // "Hip Pin" with the surgeon "A. B." gives "Bramblecrest_Hip_Pin_A__B_.doc". An empty
    // procedure name gives "export", and an absent or empty surgeon adds nothing, not even the
    // underscore.
    QString name = QStringLiteral("Bramblecrest_") + (procedureName.isEmpty() ? QStringLiteral("export") : exportNamePart(procedureName));
    if (surgeonName && !surgeonName->isEmpty())
        name += QLatin1Char('_') + exportNamePart(*surgeonName);
    return name + QStringLiteral(".doc");
}

// Asks for a path, writes the document on a worker and then opens it. Returns true once the file
// is saved and false when no path was chosen; a missing host or a failed write throws.
QCoro::Task<bool> saveWordDocument(QByteArray text, QString fileName)
{
    Host *host = Host::instance();
    if (!host)
        throw bc::Error(QStringLiteral("no file dialog available"));
    const QString path = host->saveFile(QStringLiteral("Save Word Document"), fileName,
                                        {{QStringLiteral("Word Document"), {QStringLiteral("doc"), QStringLiteral("html")}}});
    if (path.isEmpty()) {
        // A large document is let go on a worker, as a written one is.
        [[maybe_unused]] QFuture<media::WorkerResult<bool>> dropping = media::offThread([t = std::move(text)]() { return t.isEmpty(); });
        co_return false;
    }
    QFuture<media::WorkerResult<bool>> writing = media::offThread([path, text = std::move(text)]() {
        // QSaveFile writes to a temporary file and puts it in place on commit, so a failed or
        // short write leaves an existing file of that name as it was.
        QSaveFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size() || !f.commit())
            throw bc::Error(f.errorString());
        return true;
    });
    media::WorkerResult<bool> written = co_await writing;
    // An error thrown on the worker arrives as a missing value with its text, and is thrown again
    // here for the caller.
    if (!written.value)
        throw bc::Error(written.error);
    // The document is already saved at this point, so a failure to open it is only logged and the
    // result stays true.
    try {
        if (Host *h = Host::instance())
            h->openExternal(path);
    } catch (...) {
        bc::logCaught(QStringLiteral("Opening the exported document"));
    }
    co_return true;
}

// ---- Reading a card for the document --------------------------------------------------------------

namespace exportdetail {

// The card's texts and lists that the ticked sections take (no pictures yet).
CardExportInput readExportInput(const db::Procedure &procedure, const std::optional<db::Surgeon> &surgeon,
                                const QSet<QString> &sections)
{
    const auto on = [&sections](const char *key) { return sections.contains(QLatin1String(key)); };
    CardExportInput in;
    in.procedureName = procedure.name;
    if (surgeon)
        in.surgeonName = surgeon->name;
    if (on("overview")) {
        const auto shared = db::getSharedContent(procedure.id);
        ExportShared s;
        if (shared) {
            s.overview = shared->overview;
            s.indications = shared->indications;
            s.contraindications = shared->contraindications;
        }
        // Set even when the procedure has no shared row; the texts are then empty and the builder
        // leaves the heading out.
        in.shared = s;
    }
    // Everything below belongs to a surgeon's card, so without one the input holds only the
    // procedure name and the shared texts.
    if (!surgeon)
        return in;
    const QString sid = surgeon->id;
    // A surgeon without a stored override gets the defaults of an empty one, so the fields below
    // can be copied without further tests.
    const db::ProcedureOverride o = db::getOverride(procedure.id, sid).value_or(db::ProcedureOverride{});
    if (on("positioning")) {
        in.override_.setup = o.setup;
        in.override_.draping = o.draping;
        in.override_.position = o.selected_position;
        // The flag is stored as a number and any value but 0 counts as used. Ticking the section
        // always sets this field, so the tourniquet line then appears for a surgeon's card
        // whenever the section is printed.
        in.override_.tourniquet = o.tourniquet != 0;
        in.override_.tourniquetSterile = o.tourniquet_sterile;
        in.override_.tableType = o.table_type;
        in.override_.bumpType = o.bump_type;
        in.override_.positioningExtras = o.positioning_extras;
        in.override_.fluoroscopy = o.fluoroscopy;
    }
    if (on("pearls"))
        in.override_.pearls = o.pearls;
    if (on("post_op"))
        in.override_.postop = o.postop;
    if (on("steps"))
        for (const db::ProcedureStep &s : db::getSteps(procedure.id, sid))
            in.steps << ExportStep{s.step_text, s.is_critical, s.comment};
    if (on("case_cart"))
        for (const db::CardInstrument &i : db::getInstrumentsForProcedure(procedure.id, sid))
            in.instruments << ExportInstrument{i.name, 1};
    if (on("implants"))
        for (const db::Implant &i : db::getImplants(procedure.id, sid))
            in.implants << ExportImplant{i.implant_name, i.size.value_or(QString()), i.detail.value_or(QString())};
    return in;
}

} // namespace exportdetail

QCoro::Task<QByteArray> exportCardDocument(db::Procedure procedure, std::optional<db::Surgeon> surgeon,
                                           QSet<QString> sections)
{
    CardExportInput in = exportdetail::readExportInput(procedure, surgeon, sections);
    // With nothing ticked the filter would turn every picture away, so none are listed or read.
    // The title block and the date line still make a valid document.
    if (!sections.isEmpty()) {
        QCoro::Task<QList<ExportImage>> collecting = collectExportImages(
            procedure.id, surgeon ? std::optional<QString>(surgeon->id) : std::nullopt,
            [sections](const db::MediaItem &m) { return exportSectionTicked(m.context, sections); });
        in.images = co_await collecting;
    }
    QFuture<media::WorkerResult<exportdetail::BytesBox>> building =
        media::offThread([in = std::move(in)]() { return std::make_shared<QByteArray>(buildCardExportHtml(in)); });
    media::WorkerResult<exportdetail::BytesBox> built = co_await building;
    if (!built.value)
        throw bc::Error(built.error);
    // The bytes are moved out of the box, so what the future still holds until it is deleted is an
    // empty array.
    co_return std::move(**built.value);
}

} // namespace bc::formats
