#include "notes/notePaste.h"

#include "notes/noteDocument.h"
#include "notes/wordPaste.h"
#include "text/sanitizeHtml.h"

#include <QTextDocument>
#include <QVariant>

namespace bc::notes {

namespace {

// An HTML import that answers every resource request with nothing: pictures, style sheets and
// anything else an address names are never read from disk or the network.
class NoFetchDocument : public QTextDocument {
protected:
    QVariant loadResource(int, const QUrl &) override { return {}; }
};

} // namespace

QJsonObject noteDocumentFromHtml(const QString &html)
{
    const QString cleaned = isWordHtml(html) ? cleanWordHtml(html) : html;
    NoFetchDocument doc;
    doc.setHtml(text::sanitizeHtml(cleaned));
    adoptImportedFormats(&doc);
    return textDocumentToNoteDoc(&doc);
}

} // namespace bc::notes
