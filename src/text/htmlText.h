// Plain text of the rich text a card field holds: tags dropped (a block-level tag or a line break
// counts as a blank), character references decoded. For searching and comparing, not for display.
#pragma once

#include <QString>

namespace bc::text {

QString htmlToText(const QString &html);

// Stored rich text as plain text to show: <br>, </p> and </div> become line breaks, every other tag
// goes, character references (&nbsp;, &amp;, &lt;, &gt;, &quot;, &#39;, numeric) are decoded in one
// pass after the tags are gone (so an escaped "&lt;b&gt;" stays as text), runs of three or more line
// breaks become two, and the ends are trimmed. For labels drawn as plain text only.
QString htmlToPlainText(const QString &html);

} // namespace bc::text
