// Text pasted from Word arrives as HTML full of Word's own markup: conditional comments, style
// blocks, list paragraphs that are not lists, spans that carry bold and italic as styles, and
// pictures that point at files on the copying machine. cleanWordHtml turns it into plain HTML that
// the sanitiser and the editor understand.
#pragma once

#include <QString>

namespace bc::notes {

// Whether the HTML on the clipboard came from Word.
bool isWordHtml(const QString &html);

// The HTML with Word's markup cleaned away: list paragraphs as lists, styled spans as strong, em and
// u, local pictures dropped, presentation attributes removed, empty spans removed. Any failure gives
// the input back unchanged.
QString cleanWordHtml(const QString &html);

} // namespace bc::notes
