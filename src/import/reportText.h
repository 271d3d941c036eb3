// Text conversions of the report import: card rich text to editable plain lines and back, and the
// rules that add imported text to what a card already holds without removing anything.
#pragma once

#include <QString>
#include <QStringList>

namespace bc::opreport {

// Escapes "&", "<" and ">".
QString escapeHtmlText(const QString &text);
// Plain lines to card rich text: each line collapsed to single blanks and trimmed, empty ones dropped;
// none gives "", one gives the escaped line, several give each escaped line wrapped in <div>…</div>.
QString linesToHtml(const QString &lines);
// Card rich text to plain lines: a line break for <br> and each closing </p>, </div>, </li> and
// heading, every other tag removed, character references decoded in one pass (so the decoding is the
// exact inverse of escapeHtmlText: "&amp;lt;" reads as "&lt;"), lines trimmed, empty ones dropped.
QStringList htmlToLines(const QString &html);
// Appends a rich-text block: the existing text when the new one is blank, the new one when the
// existing one is blank, else both, each wrapped in <div>…</div> unless it already starts with a
// block element.
QString appendHtmlBlock(const QString &existing, const QString &added);
// Appends plain text after a blank line; the existing text when the new one is blank.
QString appendText(const QString &existing, const QString &added);
// An implant's detail: "×<quantity>" when above 1 and the trimmed notes, joined by " — ".
QString implantDetail(int quantity, const QString &notes);

} // namespace bc::opreport
