// The one sanitiser every stored rich text passes through before it is shown or saved: an HTML
// parse (gumbo) and an allow-list serialiser. HTML elements and attributes only (no SVG or MathML),
// `target` allowed on links; scripts, style elements, form controls, event-handler attributes and
// script addresses never survive. A picture keeps its address only when it is an inline picture or
// names the program's own asset and media stores; any other address (a path, file:, a share, qrc:,
// the network) would let a rich-text widget read it on its own, so the picture is dropped, and so
// is every style declaration that names a resource.
#pragma once

#include <QString>
#include <functional>

namespace bc::text {

// The longest inline picture kept, as written (a data: address of about 12 MB of picture bytes).
inline constexpr qsizetype MAX_INLINE_PICTURE_CHARS = 16 * 1024 * 1024;

// Decides a picture's address: the address to write, or the empty text to drop the picture.
using PictureSourceFilter = std::function<QString(const QString &src)>;

// Safe HTML for the given HTML text (the empty text for empty input).
QString sanitizeHtml(const QString &html);
// The same, with the picture addresses decided by the filter instead of safePictureSource (the
// filter only sees addresses safePictureSource keeps).
QString sanitizeHtml(const QString &html, const PictureSourceFilter &pictureSource);

// The form of a picture address that may stay, or the empty text: a base64 data: picture (PNG,
// JPEG, GIF, WebP or BMP, at most MAX_INLINE_PICTURE_CHARS, written without blanks) or an asset:
// address whose path climbs no folder. Everything else is refused: relative and absolute paths,
// file:, "//host/share", "\\host\share", qrc:, blob:, http(s) and any other scheme.
QString safePictureSource(const QString &src);

// Whether an address may stay in an href: relative, or http(s), mailto, tel, ftp (data: only
// for pictures when imageSource is set; picture addresses themselves go through safePictureSource). Control characters and blanks are ignored when reading the
// scheme, as browsers do.
bool isSafeUrl(const QString &url, bool imageSource = false);

} // namespace bc::text
