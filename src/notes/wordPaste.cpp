/*
 * Recognises HTML copied from Word and rewrites it as plain markup. cleanWordHtml first cuts
 * conditional comments, XML and style blocks out of the text, then parses the rest with Gumbo and
 * writes the body out again. On the way serialize turns styled spans into formatting tags and
 * drops local pictures, while the top loop gathers Word's list paragraphs into real lists. If
 * parsing fails or something throws, the caller gets the input back unchanged. cleanWordHtml does
 * not call isWordHtml itself; that check is up to the caller.
 */
#include "notes/wordPaste.h"

#include <QByteArray>
#include <QRegularExpression>
#include <gumbo.h>
#include <memory>

namespace bc::notes {

namespace {

// Gumbo has no name for tags it does not know, such as Word's o:p. For those the name is cut from
// the source text, so "<O:P class=x>" gives "o:p".
QByteArray tagName(const GumboElement &el)
{
    if (el.tag != GUMBO_TAG_UNKNOWN)
        return QByteArray(gumbo_normalized_tagname(el.tag));
    GumboStringPiece piece = el.original_tag;
    gumbo_tag_from_original_text(&piece);
    return QByteArray(piece.data, int(piece.length)).toLower();
}

// A missing attribute and an empty one both give an empty result.
QByteArray attr(const GumboElement &el, const char *name)
{
    const GumboAttribute *a = gumbo_get_attribute(&el.attributes, name);
    return a ? QByteArray(a->value) : QByteArray();
}

// Gumbo has decoded the entities, so they are encoded again here. The text a < "b" becomes a &lt;
// "b", while as an attribute value it becomes a < &quot;b&quot;, since there only & and the
// enclosing quote need it. Going byte by byte suits UTF-8, whose multi-byte characters contain
// none of these bytes.
void escape(QByteArray &out, const char *text, bool attribute)
{
    for (const char *p = text; *p; ++p) {
        switch (*p) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += attribute ? "<" : "&lt;";
            break;
        case '>':
            out += attribute ? ">" : "&gt;";
            break;
        case '"':
            out += attribute ? "&quot;" : "\"";
            break;
        default:
            out += *p;
        }
    }
}

bool isVoid(const QByteArray &name)
{
    return name == "br" || name == "img" || name == "hr" || name == "col" || name == "wbr" || name == "area";
}

// Whether a picture's address points at the copying machine's own files (or nowhere).
bool isLocalPicture(const QByteArray &src)
{
    // Matches a path such as C:\pictures\a.png; the four backslashes in the source stand for one
    // in the path.
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:\\\\"));
    const QString s = QString::fromUtf8(src).trimmed();
    return s.isEmpty() || s.startsWith(QStringLiteral("file://"), Qt::CaseInsensitive) || drive.match(s).hasMatch();
}

// Looks at the node itself and then at everything below it, stopping at the first picture.
bool holdsPicture(const GumboNode *node)
{
    if (node->type != GUMBO_NODE_ELEMENT)
        return false;
    if (node->v.element.tag == GUMBO_TAG_IMG)
        return true;
    const GumboVector &c = node->v.element.children;
    for (unsigned i = 0; i < c.length; ++i)
        if (holdsPicture(static_cast<const GumboNode *>(c.data[i])))
            return true;
    return false;
}

void textOf(const GumboNode *node, QByteArray &out)
{
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
        out += node->v.text.text;
        return;
    }
    if (node->type != GUMBO_NODE_ELEMENT)
        return;
    const GumboVector &c = node->v.element.children;
    for (unsigned i = 0; i < c.length; ++i)
        textOf(static_cast<const GumboNode *>(c.data[i]), out);
}

// No-break spaces count as blank, so a span holding only &nbsp; passes, as does an element with no
// text at all.
bool onlyWhiteSpace(const GumboNode *node)
{
    QByteArray text;
    textOf(node, text);
    QString t = QString::fromUtf8(text);
    t.remove(QChar(0xA0));
    return t.trimmed().isEmpty();
}

// Makes styles comparable by plain search: "Font-Weight: Bold" becomes "font-weight:bold".
QByteArray lowerStyle(const GumboElement &el) { return attr(el, "style").toLower().replace(' ', ""); }

// Declared ahead because children and serialize call each other.
void serialize(QByteArray &out, const GumboNode *node);

// The node must be an element, as this reads the element member of Gumbo's union without checking.
void children(QByteArray &out, const GumboNode *node)
{
    const GumboVector &c = node->v.element.children;
    for (unsigned i = 0; i < c.length; ++i)
        serialize(out, static_cast<const GumboNode *>(c.data[i]));
}

// Appends the node and all below it to out as HTML. Comments and other nodes that are neither text
// nor elements are left out.
void serialize(QByteArray &out, const GumboNode *node)
{
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
        escape(out, node->v.text.text, false);
        return;
    }
    if (node->type != GUMBO_NODE_ELEMENT)
        return;
    const GumboElement &el = node->v.element;
    QByteArray name = tagName(el);
    if (name == "span" || name == "b" || name == "i" || name == "u" || name == "strong" || name == "em") {
        // Word leaves many formatting elements with nothing in them; they are dropped unless a
        // picture sits inside.
        if (onlyWhiteSpace(node) && !holdsPicture(node))
            return;
    }
    if (name == "span") {
        // The style attribute is not written out below, so its meaning moves into the tag name
        // here. A span gets one tag, the first match of bold, italic and underline. For underline
        // only the text-decoration value up to the next semicolon counts, so the word elsewhere in
        // the style has no effect.
        const QByteArray style = lowerStyle(el);
        if (style.contains("font-weight:bold") || style.contains("font-weight:700"))
            name = "strong";
        else if (style.contains("font-style:italic"))
            name = "em";
        else if (style.contains("text-decoration:") && style.mid(style.indexOf("text-decoration:")).split(';').first().contains("underline"))
            name = "u";
    }
    if (name == "img") {
        const QByteArray src = attr(el, "src");
        if (isLocalPicture(src))
            return;
        out += "<img";
        // A picture keeps these four attributes only, in this order, and is finished here without
        // an end tag.
        for (const char *keep : {"src", "alt", "width", "height"}) {
            if (const GumboAttribute *a = gumbo_get_attribute(&el.attributes, keep)) {
                out += ' ';
                out += keep;
                out += "=\"";
                escape(out, a->value, true);
                out += '"';
            }
        }
        out += '>';
        return;
    }
    out += '<';
    out += name;
    for (unsigned i = 0; i < el.attributes.length; ++i) {
        const auto *a = static_cast<const GumboAttribute *>(el.attributes.data[i]);
        // The parser can rename attributes with a prefix inside embedded SVG or MathML, so both
        // the source spelling and the parsed name are checked.
        const QByteArray an = QByteArray(a->original_name.data, int(a->original_name.length)).toLower();
        const QByteArray n = QByteArray(a->name).toLower();
        if (n == "class" || n == "style" || n == "lang" || an == "xml:lang" || n == "xml:lang" || an == "v:shapes" || n == "v:shapes")
            continue;
        out += ' ';
        out += n;
        out += "=\"";
        escape(out, a->value, true);
        out += '"';
    }
    out += '>';
    if (isVoid(name))
        return;
    children(out, node);
    out += "</";
    out += name;
    out += '>';
}

enum class ListKind { None, Bullet, Numbered };

// Word writes list items as paragraphs marked by class or style. Only the three listed style types
// make a Numbered item; a marked paragraph without one of them counts as Bullet.
ListKind listKindOf(const GumboNode *node)
{
    if (node->type != GUMBO_NODE_ELEMENT || node->v.element.tag != GUMBO_TAG_P)
        return ListKind::None;
    const GumboElement &el = node->v.element;
    const QByteArray cls = attr(el, "class");
    const QByteArray style = lowerStyle(el);
    if (!cls.contains("MsoList") && !style.contains("mso-list"))
        return ListKind::None;
    for (const char *numbered : {"list-style-type:decimal", "list-style-type:lower-alpha", "list-style-type:upper-roman"})
        if (style.contains(numbered))
            return ListKind::Numbered;
    return ListKind::Bullet;
}

const GumboNode *findBody(const GumboNode *node)
{
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT)
        return nullptr;
    if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_BODY)
        return node;
    // Document and element nodes keep their children in different union members, so the type
    // decides which one is read.
    const GumboVector &c = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    for (unsigned i = 0; i < c.length; ++i)
        if (const GumboNode *b = findBody(static_cast<const GumboNode *>(c.data[i])))
            return b;
    return nullptr;
}

} // namespace

bool isWordHtml(const QString &html)
{
    // One of these marks anywhere in the HTML, in upper or lower case, is enough.
    static const QRegularExpression word(QStringLiteral("mso-|MsoList|urn:schemas-microsoft|WordDocument"),
                                         QRegularExpression::CaseInsensitiveOption);
    return word.match(html).hasMatch();
}

QString cleanWordHtml(const QString &html)
{
    try {
        QString text = html;
        // The lazy match ends at the first closing mark and runs across line breaks, so text
        // between two such blocks survives.
        static const QRegularExpression conditional(QStringLiteral("<!--\\[if[\\s\\S]*?\\[endif\\]-->"), QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression xml(QStringLiteral("<xml[\\s\\S]*?</xml>"), QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression style(QStringLiteral("<style[\\s\\S]*?</style>"), QRegularExpression::CaseInsensitiveOption);
        text.remove(conditional);
        text.remove(xml);
        text.remove(style);

        // The parse tree points into this buffer for original tag and attribute names, so it must
        // live longer than parsed; being declared first, it is destroyed last.
        const QByteArray utf8 = text.toUtf8();
        std::unique_ptr<GumboOutput, void (*)(GumboOutput *)> parsed(gumbo_parse_with_options(&kGumboDefaultOptions, utf8.constData(), size_t(utf8.size())),
                                                                     [](GumboOutput *o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
        if (!parsed)
            return html;
        const GumboNode *body = findBody(parsed->document);
        if (!body)
            return html;

        QByteArray out;
        ListKind running = ListKind::None;
        // Ends the list being written, if there is one; calling it with none open adds nothing.
        const auto closeList = [&] {
            if (running == ListKind::Numbered)
                out += "</ol>";
            else if (running == ListKind::Bullet)
                out += "</ul>";
            running = ListKind::None;
        };
        const GumboVector &top = body->v.element.children;
        for (unsigned i = 0; i < top.length; ++i) {
            const auto *node = static_cast<const GumboNode *>(top.data[i]);
            const ListKind kind = listKindOf(node);
            if (kind == ListKind::None) {
                // Only an element ends the list. The line breaks Word puts between list paragraphs
                // are text nodes and must not split one list into many.
                if (node->type == GUMBO_NODE_ELEMENT)
                    closeList();
                serialize(out, node);
                continue;
            }
            // A change of kind closes one list and opens the other: bullets a and b followed by a
            // numbered c give <ul><li>a</li><li>b</li></ul><ol><li>c</li>, and the ol stays open
            // for the next item.
            if (kind != running) {
                closeList();
                out += kind == ListKind::Numbered ? "<ol>" : "<ul>";
                running = kind;
            }
            out += "<li>";
            // Only the contents are written, so the paragraph tag and its Word attributes
            // disappear.
            children(out, node);
            out += "</li>";
        }
        // Closes a list that runs to the end of the body.
        closeList();
        return QString::fromUtf8(out);
    } catch (...) {
        return html;
    }
}

} // namespace bc::notes
