// One surgeon's card on one procedure as a document word processors open as a Word document: an HTML
// file with the Office namespaces, a Letter page section and the chosen sections of the card, its
// pictures embedded as data addresses, saved as ".doc". Pictures are read, measured and re-encoded on
// the media worker threads; the document text is built there too, so a card with many large pictures
// never holds the window.
#pragma once

#include "db/records.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QSize>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace bc::formats {

// ---- Sections ------------------------------------------------------------------------------------

struct ExportSection {
    QString key;
    QString label;
};
// The section check boxes, in order (all ticked by default).
extern const std::vector<ExportSection> CARD_EXPORT_SECTIONS;
QSet<QString> allExportSections();

// The section a picture of this media context belongs to; "other" (which follows "xrays") for any
// context no section owns.
QString exportSectionFor(const QString &context);
// Whether a picture of the context goes into a document with these sections ticked.
bool exportSectionTicked(const QString &context, const QSet<QString> &sections);

// ---- Pictures ------------------------------------------------------------------------------------

// The largest a picture is given in the document, and the width limits where it is shown.
inline constexpr int kExportFitWidth = 624;
inline constexpr int kExportFitHeight = 768;
inline constexpr int kExportStepWidth = 576;
// Files above this are not read for a document; all pictures of one document together stay below the
// second (as data addresses); a picture beyond it is left out with a log line.
inline constexpr qint64 kExportPictureBytes = 64LL * 1024 * 1024;
inline constexpr qint64 kExportDocumentPictureBytes = 400LL * 1024 * 1024;

struct ExportImage {
    QByteArray dataUri;
    std::optional<int> width; // after fitting; none when the size could not be learned
    std::optional<int> height;
    QString caption;
    bool annotated = false; // stands for a planned picture
    QString context;
};

// The size fitted into 624 × 768 (never enlarged, both sides rounded).
QSize fitExportSize(QSize size);
// "png", "jpeg", "gif" or "webp" by the bytes; else the stored type's subtype when it is an image type
// ("image/bmp" gives "bmp"); else empty: not a picture.
QString sniffImageFormat(const QByteArray &bytes, const QString &storedType = {});
// The caption of a file name: without a leading run of digits and "_"; "image" when nothing is left.
QString exportCaption(const QString &fileName);

// A picture's bytes ready for the document (safe on any thread).
struct DecodedExportImage {
    QByteArray dataUri;
    std::optional<QSize> size; // as decoded, before fitting
};
// PNG, JPEG and GIF travel as they are (their size read from the header); any other decodable picture
// is re-encoded as PNG. A picture that does not decode keeps its bytes without a size (logged "Export:
// could not decode image"). None when the bytes are not a picture at all.
std::optional<DecodedExportImage> decodeExportImage(const QByteArray &bytes, const QString &storedType = {});

// One media row's picture: its local file (below the app data folder), else the cloud copy by a
// signed address. Read and decoded off the GUI thread; none (logged "Export: could not read image")
// when neither gives bytes.
QCoro::Task<std::optional<DecodedExportImage>> readExportImage(db::MediaItem row);

// The pictures of the procedure (and of the surgeon, when one is given) in document form. A picture
// with a pre-operative plan is shown once, through its plan picture, marked annotated; the plan
// picture is not listed on its own. Pictures that cannot be read are left out with a log line.
// keep (when set) picks the pictures by media row before anything is read.
QCoro::Task<QList<ExportImage>> collectExportImages(QString procedureId, std::optional<QString> surgeonId,
                                                    std::function<bool(const db::MediaItem &)> keep = {});

// ---- Rich text -----------------------------------------------------------------------------------

// A run of rich text as the document writes it: paragraphs, and bullets gathered into lists.
struct TextBlock {
    bool list = false;
    QStringList lines; // one for a paragraph; the items of a list
    bool operator==(const TextBlock &) const = default;
};
QList<TextBlock> richTextBlocks(const QString &html);

// ---- The document --------------------------------------------------------------------------------

struct ExportShared {
    QString overview;
    QString indications;
    QString contraindications;
};

// The card fields the document was given: a field absent here was not asked for.
struct ExportOverride {
    std::optional<QString> setup;
    std::optional<QString> draping;
    std::optional<QString> position;
    std::optional<bool> tourniquet;
    std::optional<QString> tourniquetSterile;
    std::optional<QString> tableType;
    std::optional<QString> bumpType;
    std::optional<QString> positioningExtras;
    std::optional<QString> fluoroscopy;
    std::optional<QJsonArray> pearls;
    std::optional<QJsonObject> postop;
};

struct ExportStep {
    QString text;
    bool critical = false;
    QString comment;
};

struct ExportInstrument {
    QString name;
    int quantity = 1;
};

struct ExportImplant {
    QString name;
    QString size;
    QString detail;
};

struct CardExportInput {
    std::optional<QString> procedureName;
    std::optional<QString> surgeonName;
    std::optional<ExportShared> shared;
    ExportOverride override_;
    QList<ExportStep> steps;
    QList<ExportInstrument> instruments;
    QList<ExportImplant> implants;
    QList<ExportImage> images;
    QString generatedOn; // the local date of the last line (empty: today)
};

// The document text (UTF-8).
QByteArray buildCardExportHtml(const CardExportInput &input);

// A title between two dashes ("— Closure —"); none for any other step text.
std::optional<QString> dividerTitle(const QString &stepText);
// "Custom Position" for a "custom_…" value, else the value.
QString positionText(const QString &position);

// ---- File names and saving -----------------------------------------------------------------------

// Every character outside a-z, A-Z and 0-9 becomes "_".
QString exportNamePart(const QString &text);
// "Bramblecrest_<procedure>.doc" or "Bramblecrest_<procedure>_<surgeon>.doc" ("export" without a
// procedure name).
QString cardExportFileName(const QString &procedureName, const std::optional<QString> &surgeonName);

// Asks where to save ("Word Document": doc, html), writes the text off the GUI thread and opens the
// file with the system's default application through the shell-open gate (a failure to open is only
// logged). False when the dialog was cancelled; throws bc::Error when the file cannot be written.
QCoro::Task<bool> saveWordDocument(QByteArray text, QString fileName);

// ---- Reading a card for the document --------------------------------------------------------------

// Reads the card (shared content, card fields, steps, instruments and implants; no card reads
// without a surgeon) and the pictures of the ticked sections, keeps what the ticked sections take,
// and builds the document text off the GUI thread.
QCoro::Task<QByteArray> exportCardDocument(db::Procedure procedure, std::optional<db::Surgeon> surgeon,
                                           QSet<QString> sections);

} // namespace bc::formats
