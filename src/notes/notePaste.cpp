#include "notes/notePaste.h"

#include "notes/noteDocument.h"
#include "notes/wordPaste.h"
#include "text/sanitizeHtml.h"

#include "core/richTextResources.h"

namespace bc::notes {

QJsonObject noteDocumentFromHtml(const QString &html)
{
    const QString cleaned = isWordHtml(html) ? cleanWordHtml(html) : html;
    // Pictures and style sheets an address names are answered by our own stores only.
    RichTextDocument doc;
    doc.setHtml(text::sanitizeHtml(cleaned));
    adoptImportedFormats(&doc);
    return textDocumentToNoteDoc(&doc);
}

} // namespace bc::notes
