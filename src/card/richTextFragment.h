// The stored rich-text fragment and the editor's document: our own reader (fragment → document,
// sanitised first) and writer (document → fragment), plus the formatting commands the field
// widgets run. The writer produces only b, i, u, font colour, span colour, background, font size
// in px, font family, div, p, br and literal tabs, so a field always reads back the way it was saved.
#pragma once

#include "core/richTextResources.h"

#include <QColor>
#include <QString>
#include <QTextDocument>
#include <QTextFormat>
#include <QObject>
#include <optional>

class QTextCursor;

namespace bc::card {

// Properties the reader and the commands record on formats.
enum FragmentProperty {
    // Character formats: the wrapper kinds in the order they were nested when read (outer first).
    WrapperOrderProperty = QTextFormat::UserProperty + 0x4200,
    // Character formats: whether colour and size were written as <font> (else as a span).
    ColourAsFontProperty,
    SizeAsFontProperty,
    // Character formats: the font-family value exactly as stored ("\"Times New Roman\", serif").
    FamilyStackProperty,
    // Block formats: the element the line came from ("div", "p"; empty: bare text at the start).
    BlockTagProperty,
};

// How a colour or size command writes its markup.
enum class MarkupForm { Span, Font };

// A text document that never fetches anything: no remote, file: or other resource is loaded, only
// what the program's own stores answer.
class SafeTextDocument : public RichTextDocument {
    Q_OBJECT
public:
    using RichTextDocument::RichTextDocument;
};

// Replaces the document's content with the fragment (sanitised on the way in). Tab spans become
// plain tab characters.
void readFragment(QTextDocument &doc, const QString &html);
// Inserts foreign or stored HTML at the cursor: only the allowed formatting of the pasted text is
// kept, and the text around it keeps its own.
void insertFragment(QTextCursor &cursor, const QString &html);
// The stored fragment for the document.
QString writeFragment(const QTextDocument &doc);
// Writes a document's fragment again after each edit while re-writing only the lines the edits
// touched: a line keeps its written markup until the document reports a change in it. Same result
// as writeFragment; the editable regions use it so a keystroke costs one line, not the whole field.
class FragmentWriter : public QObject {
public:
    explicit FragmentWriter(QTextDocument *doc);
    QString fragment() const;
    // Drops every kept line (after the content was replaced).
    void forgetAll();

private:
    void touched(int position, int removed, int added);
    QTextDocument *doc_;
};

// The fragment as plain text (OR view, exports, content checks): each line break and each line of
// the fragment becomes "\n", every other tag is dropped, entities read as their characters.
QString fragmentToPlainText(const QString &html);
// Whether nothing is left once every tag is removed and the rest trimmed (the placeholder rule).
bool isBlankFragment(const QString &html);

// ---- Formatting commands (on the cursor's selection, or the typing format without one) ----
void toggleBold(QTextCursor &cursor);
void toggleItalic(QTextCursor &cursor);
void toggleUnderline(QTextCursor &cursor);
void applyTextColour(QTextCursor &cursor, const QColor &colour, MarkupForm form);
// None removes the highlight.
void applyHighlight(QTextCursor &cursor, const std::optional<QColor> &colour);
void applyFontSize(QTextCursor &cursor, int px, MarkupForm form);
// "inherit" removes the font choice.
void applyFontFamily(QTextCursor &cursor, const QString &stack);

// CSS colour text (#rgb, #rrggbb, rgb(), rgba(), names); invalid when unreadable.
QColor parseColour(const QString &css);

} // namespace bc::card
