// The one sanitiser every stored rich text passes through before it is shown or saved: an HTML
// parse (gumbo) and an allow-list serialiser. HTML elements and attributes only (no SVG or MathML),
// `target` allowed on links; scripts, style elements, form controls, event-handler attributes and
// script addresses never survive.
#pragma once

#include <QString>

namespace bc::text {

// Safe HTML for the given HTML text (the empty text for empty input).
QString sanitizeHtml(const QString &html);

// Whether an address may stay in an href/src: relative, or http(s), mailto, tel, ftp (data: only
// for pictures when imageSource is set). Control characters and blanks are ignored when reading the
// scheme, as browsers do.
bool isSafeUrl(const QString &url, bool imageSource = false);

} // namespace bc::text
