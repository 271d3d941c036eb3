// A notebook page's body is stored as the editor's document JSON ({"type": "doc", "content": [...]}).
// These converters map it onto a QTextDocument for editing and back. The stored JSON stays the
// truth: every node attribute and mark is kept as a property of the text format it maps onto, so a
// page opened and saved back without an edit gives the same JSON.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QTextFormat>

class QTextDocument;
class QTextCursor;
class QTextCharFormat;
class QTextBlock;

namespace bc::notes {

// Text format properties that carry the document's nodes and marks.
namespace prop {
enum : int {
    // Marks (character formats): their presence is the truth; the look follows from them.
    Bold = QTextFormat::UserProperty + 0x4e00,
    Italic,
    Underline,
    Strike,
    Code,
    LinkHref,
    LinkTarget,
    LinkRel,
    LinkClass,
    LinkTitle,
    TextColor,
    HighlightColor,
    // Blocks.
    BlockKind,  // BlockKindValue; a plain paragraph or heading has none
    CodeLanguage,
    QuoteDepth,       // blockquotes around the block
    ListContinuation, // a further paragraph of the list item at this nesting level (1 = outermost)
    TaskChecked,
    RawAttrs, // the stored attributes of the node a block or list came from (JSON text)
    // Lists (QTextListFormat).
    ListKind, // ListKindValue
    ListStart,
    // Table cells (QTextTableCellFormat).
    CellHeader,
    CellColwidth, // JSON text of the cell's colwidth list
    CellAlign,
    // Pictures (the object character's format).
    ImageSrc,
    ImageAlt,
    ImageWidth, // absent: natural size
    ImageMediaId,
};
} // namespace prop

enum class BlockKindValue : int { Paragraph = 0, CodeBlock = 1, Rule = 2 };
enum class ListKindValue : int { Bullet = 0, Ordered = 1, Task = 2 };

// The object type of a picture's object character (QTextCharFormat::objectType()).
inline constexpr int LOCAL_IMAGE_OBJECT = QTextFormat::UserObject + 0x4e;

// One empty paragraph: what a page shows when its body is missing or not a document.
QJsonObject emptyNoteDocument();

// Replaces the content of out with the document. The undo history of out is not touched.
void noteDocToTextDocument(const QJsonObject &doc, QTextDocument *out);
// The stored JSON of a text document: tabs kept, equal neighbours merged, no empty text node, and
// ending with a paragraph.
QJsonObject textDocumentToNoteDoc(const QTextDocument *doc);

// Turns what an HTML import produced (font weight, anchors, heading sizes, pictures, list styles)
// into the properties above, and drops every format the document cannot store.
void adoptImportedFormats(QTextDocument *doc);

// The look of a character format for its marks (and a heading's level or a code block).
void applyMarkLook(QTextCharFormat &format, int headingLevel, bool codeBlock);
// Restyles every fragment of a block after its kind or heading level changed.
void restyleBlock(const QTextBlock &block);
// The block format of a heading level (0: paragraph) kept together with its look.
void setHeadingLevel(QTextCursor &cursor, int level);

// The address a link is stored with: as typed, with "http://" in front when it has no scheme.
QString linkHrefFor(const QString &typed);

// Size of one heading level's text in pixels (the body text is 14 px).
int headingPixelSize(int level);
inline constexpr int BODY_PIXEL_SIZE = 14;

} // namespace bc::notes
