// The template bundle: the exchange file of procedures and preference cards (and the in-memory form
// passed between vaults), its reduced one-card ShareBundle form, the procedure-catalogue file it can
// be converted from, and the checks a bundle from outside passes before anything of it is used.
#pragma once

#include "formats/json.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace bc::formats {

using OptText = std::optional<QString>;

// One size limit for every single file: 150 MB; Base64 text counts 4/3 of its bytes.
inline constexpr qint64 kMaxFileBytes = 157286400;
inline constexpr qint64 kMaxBase64Chars = kMaxFileBytes * 4 / 3;
// The files picked for one import, together: 300 MB. Each is read and imported on its own, so the
// memory held stays that of one file; this bounds how much one pick can write into the vault.
inline constexpr qint64 kMaxImportTotalBytes = 2 * kMaxFileBytes;

struct TemplateMedia {
    qint64 export_key = 0;
    QString file_name;
    OptText context;
    QString media_type = QStringLiteral("image");
    std::optional<qint64> sort_order;
    OptText surgeon_id; // none: procedure-level
    QString data;       // Base64 of the bytes
    Json image_annotation = Json(nullptr);
    Json doc_annotations = Json::array();
    // Written by single-card template files when the row has them.
    OptText display_size;
    OptText caption;
    OptText section;
};

struct BundleVideoRef {
    qint64 export_key = 0;
    QString file_name;
    QString context = QStringLiteral("video");
    qint64 sort_order = 0;
    OptText surgeon_id;
    QString storage_path;
};

struct BundleSurgeonCard {
    OptText surgeon_id;
    OptText surgeon_name;
    Json override_ = Json(nullptr); // the card row, whole; null when the card has none
    Json steps = Json::array();     // rows, whole
    Json instruments = Json::array();
    Json implants = Json::array();
    std::optional<QStringList> specialty_names;
    OptText surgeon_photo;
    OptText surgeon_photo_name;
};

struct BundleProcedure {
    OptText id;
    OptText name;
    OptText subspecialty_id;
    OptText subspecialty_name; // present (an empty text included) or absent
    QString body_part;
    Json shared_content = Json::object();
    std::vector<BundleSurgeonCard> surgeon_data;
    std::vector<TemplateMedia> media;
    std::vector<BundleVideoRef> video_refs;
    qint64 skipped_videos = 0;
    std::optional<QStringList> cpt_codes; // only when the document has an array here
};

struct TemplateBundle {
    QString version = QStringLiteral("1.0");
    QString app = QStringLiteral("Bramblecrest");
    QString exported_at;
    OptText exported_surgeon;
    std::vector<BundleProcedure> procedures;
};

// Size limits of what a bundle may carry (the defaults are the program's; tests use small ones).
struct BundleLimits {
    qint64 maxBase64Chars = kMaxBase64Chars; // one picture, document or photo
    qint64 maxFileBytes = kMaxFileBytes;     // one bundle file
    qint64 maxTotalBytes = kMaxImportTotalBytes; // the files of one import together
};

// ---- Writing -----------------------------------------------------------------------------------

Json toJson(const TemplateMedia &m);
Json toJson(const BundleVideoRef &v);
Json toJson(const BundleSurgeonCard &c);
Json toJson(const BundleProcedure &p);
Json toJson(const TemplateBundle &b);
// The bundle as file text: two-space indentation, keys in the format's order.
QByteArray bundleText(const TemplateBundle &b);

// ---- Reading -----------------------------------------------------------------------------------

// Reads one procedure of a document. A field of the wrong type, a media item or photo over the size
// limit, or a file name, context or surgeon id that could reach outside its folder throws bc::Error
// with a message that names it. Unknown keys are ignored; rows carried whole keep theirs.
BundleProcedure readProcedure(const Json &procedure, const BundleLimits &limits = {});
// The whole bundle (for callers that pass bundles in memory); throws as readProcedure does.
TemplateBundle readBundle(const Json &document, const BundleLimits &limits = {});

// A catalogue file ({type "procedure_names_only", subspecialties}) converted to a bundle-like
// document; any other document is returned as it is.
Json normalizeCatalogFile(Json document);

// " <N> video file(s) left out to keep the file small — video links are included." or "".
QString skippedVideosNote(const std::vector<BundleProcedure> &procedures);

// ---- Names that reach paths and storage keys ---------------------------------------------------

// A single path segment made safe: nullopt for an empty text, ".", "..", or a text holding "/", "\"
// or NUL; otherwise every character outside a-z, A-Z, 0-9, "_", "." and "-" becomes "_".
std::optional<QString> safeSegment(const QString &text);
// A media context safe for folders and keys: the characters a-z, A-Z, 0-9, "_" and "-" only.
bool isSafeContext(const QString &context);

// ---- The one-card share form -------------------------------------------------------------------

// Limits of a shared card: items per list, characters per text, UTF-8 bytes of the whole snapshot.
inline constexpr int kShareMaxItems = 200;
inline constexpr int kShareMaxText = 4000;
inline constexpr int kShareMaxBytes = 65536;

// Reads a received ShareBundle: exactly one procedure with exactly one card, within the share limits,
// as a bundle ready for the importer (no shared content, media or export time). Throws bc::Error
// naming what is wrong.
TemplateBundle readShareBundle(const Json &document);

} // namespace bc::formats

namespace bc {
// The summary of one import (kept by the store for the Templates page).
struct TemplateImportResult {
    int imported = 0;
    int updated = 0;
    int annotations = 0;
    QStringList errors;
    int kept = 0;
    int duplicates = 0;
    int mediaSkipped = 0;
    int videosCopied = 0;
    int videosFailed = 0;
    std::optional<int> mediaFailed; // only when the uploads were awaited
};
} // namespace bc
