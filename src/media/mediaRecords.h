// What a media row means to the screens: the places (contexts) a row can belong to with the labels
// of their galleries, the name a row is shown under, its thumbnail width, its cloud id and the kind
// of tile a gallery draws for it.
#pragma once

#include "db/records.h"

#include <QString>

namespace bc::media {

// The closed set of places a media row can belong to (the row's `context`).
namespace contexts {
inline const QString procedure = QStringLiteral("procedure");
inline const QString positioning = QStringLiteral("positioning");
inline const QString draping = QStringLiteral("draping");
inline const QString position = QStringLiteral("position");
inline const QString stepsReference = QStringLiteral("steps_reference");
inline const QString xrayPreop = QStringLiteral("xray_preop");
inline const QString xrayIntraop = QStringLiteral("xray_intraop");
inline const QString xrayPostop = QStringLiteral("xray_postop");
inline const QString caseCart = QStringLiteral("case_cart");
inline const QString implant = QStringLiteral("implant");
inline const QString techniqueGuide = QStringLiteral("technique_guide");
inline const QString postopProtocol = QStringLiteral("postop_protocol");
inline const QString evidence = QStringLiteral("evidence");
inline const QString video = QStringLiteral("video");
inline const QString notes = QStringLiteral("notes");
inline const QString surgeonPhoto = QStringLiteral("surgeon_photo");
inline const QString postopImaging = QStringLiteral("postop_imaging");
} // namespace contexts

// The title of the gallery that shows a place ("Case Cart Photos"); empty for places no gallery shows.
QString galleryLabel(const QString &context);

// The name a row is shown under: the stored name without a leading run of digits and one underscore.
QString displayName(const QString &fileName);

inline constexpr int MIN_TILE_WIDTH = 80;
inline constexpr int MAX_TILE_WIDTH = 500;
inline constexpr int DEFAULT_TILE_WIDTH = 120;
// The thumbnail width of a row's display_size: named sizes (sm/small, md/medium, lg/large, xl), else a
// whole number of pixels clamped to 80..500; unreadable text gives 120.
int displaySizePx(const QString &displaySize);

// The id the cloud knows a row by: its cloud_id when set, else its local id as text.
QString mediaCloudId(const db::MediaItem &row);

// The lower-cased text after the last dot of a name; empty without a dot.
QString fileExtension(const QString &fileName);

// "image", "video" or "document", decided from the name's extension when a row is added.
QString mediaTypeFor(const QString &fileName);

// What a gallery tile draws: the picture itself, or the icon of a PDF, Word or other document.
enum class GalleryKind { Image, Pdf, Word, Other };
GalleryKind galleryKind(const QString &fileName, const QString &mediaType);

} // namespace bc::media
