/*
 * Converts between stored HTML fragments and a QTextDocument that can be edited, and applies the
 * formatting commands to it. Reading sanitises the markup, parses it with Gumbo and walks the
 * tree, turning inline elements into character formats and block elements into lines. Custom
 * format properties remember what Qt's own ones cannot: the line's tag, the nesting order of
 * wrappers, the font stack as written, and whether size or colour came from a font element.
 * Writing uses those properties to rebuild similar markup, and the editing commands set them too,
 * so edited and loaded text go through the same writer. FragmentWriter keeps finished lines on the
 * document and rewrites just those an edit has touched.
 */
#include "card/richTextFragment.h"

#include "core/theme.h"
#include "text/sanitizeHtml.h"

#include <QRegularExpression>
#include <QAbstractTextDocumentLayout>
#include <QHash>
#include <QSet>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <cmath>
#include <gumbo.h>

namespace bc::card {

namespace {

constexpr QChar kLineSeparator(0x2028);
constexpr QChar kNbsp(0x00a0);

// Names for the kinds of wrapper, as stored in WrapperOrderProperty; they are internal keys and
// not tag names to be written out.
const QString kBold = QStringLiteral("b");
const QString kItalic = QStringLiteral("i");
const QString kUnderline = QStringLiteral("u");
const QString kFamily = QStringLiteral("family");
const QString kSize = QStringLiteral("size");
const QString kColour = QStringLiteral("fg");
const QString kBackground = QStringLiteral("bg");

// The nesting used for wrappers that were not read from markup (outer first).
const QStringList &canonicalOrder()
{
    static const QStringList order = {kBold, kItalic, kUnderline, kFamily, kSize, kColour, kBackground};
    return order;
}

// The element's name in lower case. For a tag Gumbo does not know, the name is cut out of the
// source text, which must therefore still be in memory.
QString tagOf(const GumboElement &el)
{
    if (el.tag != GUMBO_TAG_UNKNOWN)
        return QString::fromLatin1(gumbo_normalized_tagname(el.tag));
    GumboStringPiece piece = el.original_tag;
    gumbo_tag_from_original_text(&piece);
    return QString::fromUtf8(piece.data, qsizetype(piece.length)).toLower();
}

QString attributeOf(const GumboElement &el, const char *name)
{
    const GumboAttribute *attr = gumbo_get_attribute(&el.attributes, name);
    return attr ? QString::fromUtf8(attr->value) : QString();
}

// Tags that begin and end a line. Table cells (td, th) are not listed, so the cells of a row share
// its line unless they hold block elements themselves.
bool isBlockTag(const QString &tag)
{
    static const QSet<QString> blocks = {
        QStringLiteral("div"),        QStringLiteral("p"),       QStringLiteral("li"),      QStringLiteral("ul"),
        QStringLiteral("ol"),         QStringLiteral("h1"),      QStringLiteral("h2"),      QStringLiteral("h3"),
        QStringLiteral("h4"),         QStringLiteral("h5"),      QStringLiteral("h6"),      QStringLiteral("blockquote"),
        QStringLiteral("pre"),        QStringLiteral("table"),   QStringLiteral("tr"),      QStringLiteral("section"),
        QStringLiteral("article"),    QStringLiteral("header"),  QStringLiteral("footer"),  QStringLiteral("address"),
        QStringLiteral("dl"),         QStringLiteral("dt"),      QStringLiteral("dd"),      QStringLiteral("figure"),
        QStringLiteral("figcaption"), QStringLiteral("hr"),      QStringLiteral("center"),  QStringLiteral("details"),
        QStringLiteral("summary"),    QStringLiteral("main"),    QStringLiteral("nav"),     QStringLiteral("aside"),
        QStringLiteral("fieldset"),   QStringLiteral("legend"),  QStringLiteral("caption"), QStringLiteral("menu"),
        QStringLiteral("dir"),        QStringLiteral("hgroup"),  QStringLiteral("tbody"),   QStringLiteral("thead"),
        QStringLiteral("tfoot"),
    };
    return blocks.contains(tag);
}

// Records kind as the innermost wrapper so far. A kind already listed keeps its place, so text
// inside <i><b> carries the order i, b and is written back with the same nesting.
void noteWrapper(QTextCharFormat &fmt, const QString &kind)
{
    QStringList order = fmt.property(WrapperOrderProperty).toStringList();
    if (!order.contains(kind)) {
        order << kind;
        fmt.setProperty(WrapperOrderProperty, order);
    }
}

// A size in whole pixels from a plain number, px or pt: "12pt" gives 12 * 4 / 3 = 16. Other units
// give nothing, as do results outside 1 to 400, so "0.4px", which rounds to 0, is ignored.
std::optional<int> pixelSize(const QString &value)
{
    static const QRegularExpression re(QStringLiteral("^([0-9]*\\.?[0-9]+)\\s*(px|pt)?$"));
    const auto m = re.match(value.trimmed().toLower());
    if (!m.hasMatch())
        return std::nullopt;
    double n = m.captured(1).toDouble();
    if (m.captured(2) == QLatin1String("pt"))
        n = n * 4.0 / 3.0;
    const int px = int(std::lround(n));
    return px > 0 && px <= 400 ? std::optional<int>(px) : std::nullopt;
}

// Splits a font stack into bare names, dropping matching outer quotes and empty parts: "'Open
// Sans', Arial" gives Open Sans and Arial.
QStringList familiesOf(const QString &stack)
{
    QStringList out;
    for (QString part : stack.split(u',')) {
        part = part.trimmed();
        if (part.size() >= 2 && (part.startsWith(u'"') || part.startsWith(u'\'')) && part.endsWith(part.front()))
            part = part.mid(1, part.size() - 2);
        if (!part.isEmpty())
            out << part;
    }
    return out;
}

// Keeps two forms of the family: the stack as text for writing back, and the split names for Qt to
// draw with. An empty stack or "inherit" clears both, so callers test FamilyStackProperty
// afterwards to learn whether a family was set.
void setFamily(QTextCharFormat &fmt, const QString &stack)
{
    const QString trimmed = stack.trimmed();
    if (trimmed.isEmpty() || trimmed.compare(QLatin1String("inherit"), Qt::CaseInsensitive) == 0) {
        fmt.clearProperty(FamilyStackProperty);
        fmt.clearProperty(QTextFormat::FontFamilies);
        return;
    }
    fmt.setProperty(FamilyStackProperty, trimmed);
    fmt.setFontFamilies(familiesOf(trimmed));
}

// Applies the formatting the stored form carries from one style attribute.
void applyStyle(QTextCharFormat &fmt, const QString &style)
{
    for (const QString &decl : style.split(u';')) {
        const qsizetype colon = decl.indexOf(u':');
        if (colon < 0)
            continue;
        const QString prop = decl.left(colon).trimmed().toLower();
        QString value = decl.mid(colon + 1).trimmed();
        // Taken off before the comparisons below, since "bold !important" would otherwise match no
        // known value.
        value.remove(QRegularExpression(QStringLiteral("\\s*!important\\s*$"), QRegularExpression::CaseInsensitiveOption));
        const QString lower = value.toLower();
        if (prop == QLatin1String("font-weight")) {
            // toInt() gives 0 for a word, so "normal" falls through to not bold, while "600" and
            // above count as bold, in line with the DemiBold limit used when writing.
            const bool bold = lower == QLatin1String("bold") || lower == QLatin1String("bolder") || lower.toInt() >= 600;
            // Normal is set outright instead of leaving the weight alone, so a span can undo the
            // bold inherited from an outer <b>. The recorded order may still hold "b"; wrappersOf
            // skips it when the weight is not bold.
            fmt.setFontWeight(bold ? QFont::Bold : QFont::Normal);
            if (bold)
                noteWrapper(fmt, kBold);
        } else if (prop == QLatin1String("font-style")) {
            const bool italic = lower == QLatin1String("italic") || lower == QLatin1String("oblique");
            fmt.setFontItalic(italic);
            if (italic)
                noteWrapper(fmt, kItalic);
        } else if (prop == QLatin1String("text-decoration") || prop == QLatin1String("text-decoration-line")) {
            const bool underline = lower.contains(QLatin1String("underline"));
            fmt.setFontUnderline(underline);
            if (underline)
                noteWrapper(fmt, kUnderline);
        } else if (prop == QLatin1String("color")) {
            const QColor c = parseColour(value);
            if (c.isValid()) {
                fmt.setForeground(c);
                // Overrides a true flag inherited from an outer <font>, because this colour came
                // from a style and is written as a span.
                fmt.setProperty(ColourAsFontProperty, false);
                noteWrapper(fmt, kColour);
            }
        } else if (prop == QLatin1String("background-color") || prop == QLatin1String("background")) {
            const QColor c = parseColour(value);
            // A see-through background removes an inherited highlight, whereas a colour that
            // cannot be read leaves it in place.
            if (lower == QLatin1String("transparent") || (c.isValid() && c.alpha() == 0)) {
                fmt.clearBackground();
            } else if (c.isValid()) {
                fmt.setBackground(c);
                noteWrapper(fmt, kBackground);
            }
        } else if (prop == QLatin1String("font-size")) {
            if (const auto px = pixelSize(value)) {
                fmt.setProperty(QTextFormat::FontPixelSize, *px);
                // The pixel size replaces any point size, so the format does not hold two
                // competing sizes.
                fmt.clearProperty(QTextFormat::FontPointSize);
                fmt.setProperty(SizeAsFontProperty, false);
                noteWrapper(fmt, kSize);
            }
        } else if (prop == QLatin1String("font-family")) {
            setFamily(fmt, value);
            if (fmt.hasProperty(FamilyStackProperty))
                noteWrapper(fmt, kFamily);
        }
    }
}

// The format for an element's children: a copy of the parent's, changed first by the tag and then
// by the style attribute. With that order <b style="font-weight: normal"> ends up not bold.
QTextCharFormat childFormat(const QTextCharFormat &parent, const QString &tag, const GumboElement &el)
{
    QTextCharFormat fmt = parent;
    if (tag == QLatin1String("b") || tag == QLatin1String("strong")) {
        fmt.setFontWeight(QFont::Bold);
        noteWrapper(fmt, kBold);
    } else if (tag == QLatin1String("i") || tag == QLatin1String("em")) {
        fmt.setFontItalic(true);
        noteWrapper(fmt, kItalic);
    } else if (tag == QLatin1String("u")) {
        fmt.setFontUnderline(true);
        noteWrapper(fmt, kUnderline);
    } else if (tag == QLatin1String("font")) {
        const QColor c = parseColour(attributeOf(el, "color"));
        if (c.isValid()) {
            fmt.setForeground(c);
            fmt.setProperty(ColourAsFontProperty, true);
            noteWrapper(fmt, kColour);
        }
        const QString face = attributeOf(el, "face");
        if (!face.isEmpty()) {
            setFamily(fmt, face);
            if (fmt.hasProperty(FamilyStackProperty))
                noteWrapper(fmt, kFamily);
        }
    }
    const QString style = attributeOf(el, "style");
    if (!style.isEmpty()) {
        const bool font = tag == QLatin1String("font");
        applyStyle(fmt, style);
        // Has to follow applyStyle, which sets this flag to false for a size it accepts; a size
        // given on a <font> is written back on a <font>.
        if (font && style.contains(QLatin1String("font-size"), Qt::CaseInsensitive) &&
            fmt.hasProperty(QTextFormat::FontPixelSize))
            fmt.setProperty(SizeAsFontProperty, true);
    }
    return fmt;
}

// Recognises a span that stands for a tab, either by its class or because its sole child is
// exactly one tab character. The caller then inserts one tab and does not read the children.
bool isTabSpan(const QString &tag, const GumboElement &el)
{
    if (tag != QLatin1String("span"))
        return false;
    if (attributeOf(el, "class").split(u' ').contains(QLatin1String("Apple-tab-span")))
        return true;
    if (el.children.length != 1)
        return false;
    const auto *child = static_cast<const GumboNode *>(el.children.data[0]);
    return (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE) &&
           qstrcmp(child->v.text.text, "\t") == 0;
}

// Walks the sanitised tree and builds the document with a cursor.
class Reader {
public:
    explicit Reader(QTextCursor cursor) : c_(std::move(cursor)) {}

    void read(const GumboVector &children, const QTextCharFormat &fmt)
    {
        for (unsigned i = 0; i < children.length; ++i)
            visit(static_cast<const GumboNode *>(children.data[i]), fmt);
    }

    // Call once after the last read(): breaks still pending at the end of the last line are
    // settled here.
    void finish() { finishBlock(); }

private:
    void visit(const GumboNode *node, const QTextCharFormat &fmt)
    {
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
            text(QString::fromUtf8(node->v.text.text), fmt);
            return;
        }
        if (node->type != GUMBO_NODE_ELEMENT)
            return;
        const GumboElement &el = node->v.element;
        const QString tag = tagOf(el);
        if (tag == QLatin1String("br")) {
            // The line is opened before the break is counted, since ensureBlock resets the count
            // to 0. This is also how <div><br></div> yields an empty line, while <div></div>
            // yields none.
            ensureBlock();
            ++pendingBreaks_;
            return;
        }
        if (isTabSpan(tag, el)) {
            text(QStringLiteral("\t"), fmt);
            return;
        }
        const bool block = isBlockTag(tag);
        if (block) {
            // Ends the line before this element, and must come before the tag is set because
            // finishBlock clears nextTag_. With nested blocks such as <div><p>x</p></div> no line
            // is open yet at the <p>, so one line results and the inner tag wins.
            finishBlock();
            // Just p and div survive as line tags; a list item or heading becomes a div line.
            nextTag_ = tag == QLatin1String("p") ? tag : QStringLiteral("div");
        }
        read(el.children, childFormat(fmt, tag, el));
        if (block)
            finishBlock();
    }

    void text(const QString &t, const QTextCharFormat &fmt)
    {
        // Runs of blanks (not tabs, not non-breaking spaces) read as one space, as a browser shows
        // them; blanks at the start of a line are not shown at all.
        const QChar start = needBlock_ ? QChar() : (pendingBreaks_ > 0 ? kLineSeparator : lastChar_);
        QString collapsed;
        collapsed.reserve(t.size());
        for (const QChar ch : t) {
            const bool blank = ch == u' ' || ch == u'\n' || ch == u'\r' || ch == u'\f' || ch == u'\v';
            if (blank) {
                const QChar prev = collapsed.isEmpty() ? start : collapsed.back();
                if (prev.isNull() || prev == u' ' || prev == kLineSeparator)
                    continue;
                collapsed += u' ';
            } else {
                collapsed += ch;
            }
        }
        // Text that folds to nothing opens no line, so the newline between </div> and <div> in the
        // source leaves no trace.
        if (collapsed.isEmpty())
            return;
        ensureBlock();
        // Waiting breaks belong before this text, and it is now certain that they are not the last
        // thing on the line.
        flushBreaks();
        c_.insertText(collapsed, fmt);
        lastChar_ = collapsed.back();
    }

    void ensureBlock()
    {
        if (!needBlock_)
            return;
        QTextBlockFormat bf;
        bf.setTopMargin(0);
        bf.setBottomMargin(0);
        // An empty tag is kept on the first line alone, marking text that stood outside any block
        // element; assembleFragment writes such a line without a wrapper. Later lines without a
        // tag become div.
        bf.setProperty(BlockTagProperty, first_ ? nextTag_ : (nextTag_.isEmpty() ? QStringLiteral("div") : nextTag_));
        // A cleared document already has one block, so the first line reuses it; inserting there
        // would leave an empty line on top. Later blocks start with a plain character format so
        // the previous line's formatting does not run on.
        if (first_)
            c_.setBlockFormat(bf);
        else
            c_.insertBlock(bf, QTextCharFormat());
        first_ = false;
        needBlock_ = false;
        nextTag_.clear();
        lastChar_ = QChar();
        pendingBreaks_ = 0;
    }

    void flushBreaks()
    {
        for (; pendingBreaks_ > 0; --pendingBreaks_) {
            c_.insertText(QString(kLineSeparator));
            lastChar_ = kLineSeparator;
        }
    }

    // Ends the open line, if there is one, and makes the next text or <br> start a new one. For
    // "a<br><br>" the count drops from 2 to 1 and one separator is inserted: the line "a" and an
    // empty line below it.
    void finishBlock()
    {
        if (!needBlock_) {
            // A last <br> only keeps the line open; the ones before it are line breaks.
            if (pendingBreaks_ > 0)
                --pendingBreaks_;
            flushBreaks();
        }
        needBlock_ = true;
        nextTag_.clear();
    }

    QTextCursor c_;
    bool first_ = true;
    // True while no line is open; the block is made when content arrives, so empty elements add
    // nothing.
    bool needBlock_ = true;
    QString nextTag_;
    // Breaks seen but not yet inserted, held back because the last one before a line's end is
    // dropped.
    int pendingBreaks_ = 0;
    // Last character inserted on the open line, null at its start; it carries the folding of
    // blanks across elements.
    QChar lastChar_;
};

// Sanitises and parses html, then hands the top-level nodes to fn. The nodes are freed on return,
// so fn must not keep pointers to them; if no tree comes back, fn is not called.
template <typename Fn> void withParsed(const QString &html, Fn fn)
{
    // Named so that it lives until the tree is destroyed: Gumbo's nodes point into this buffer,
    // and tagOf reads through them.
    const QByteArray utf8 = text::sanitizeHtml(html).toUtf8();
    GumboOptions options = kGumboDefaultOptions;
    // Parsed as the inside of a div, so the root's children are the fragment's own nodes without
    // html, head or body around them.
    options.fragment_context = GUMBO_TAG_DIV;
    options.max_errors = 0;
    GumboOutput *output = gumbo_parse_with_options(&options, utf8.constData(), size_t(utf8.size()));
    if (output && output->root && output->root->type == GUMBO_NODE_ELEMENT)
        fn(output->root->v.element.children);
    if (output)
        gumbo_destroy_output(&options, output);
}

// ---- Writer ----

struct Wrapper {
    QString kind;
    // The complete opening tag. writeBlock compares this text, so two spans with different colours
    // count as different wrappers.
    QString open;
    QString close;
};

// Opaque colours as #rrggbb, others as rgba with alpha to three significant digits: 128 is written
// 0.502, which parseColour turns back into 128.
QString colourText(const QColor &c)
{
    if (c.alpha() == 255)
        return c.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'g', 3);
}

QString escapeAttr(QString s)
{
    // The ampersand goes first; later it would also escape the ones in &quot; and &nbsp;.
    return s.replace(u'&', QLatin1String("&amp;")).replace(u'"', QLatin1String("&quot;")).replace(kNbsp, QLatin1String("&nbsp;"));
}

// Works out the wrappers for a format, outermost first: which kinds are in force, in what order,
// and then their tags.
QList<Wrapper> wrappersOf(const QTextCharFormat &fmt)
{
    QStringList present;
    if (fmt.hasProperty(QTextFormat::FontWeight) && fmt.fontWeight() >= QFont::DemiBold)
        present << kBold;
    if (fmt.fontItalic())
        present << kItalic;
    if (fmt.fontUnderline())
        present << kUnderline;
    if (!fmt.stringProperty(FamilyStackProperty).isEmpty())
        present << kFamily;
    if (fmt.intProperty(QTextFormat::FontPixelSize) > 0)
        present << kSize;
    if (fmt.hasProperty(QTextFormat::ForegroundBrush) && fmt.foreground().style() != Qt::NoBrush)
        present << kColour;
    if (fmt.hasProperty(QTextFormat::BackgroundBrush) && fmt.background().style() != Qt::NoBrush)
        present << kBackground;
    if (present.isEmpty())
        return {};

    // Recorded kinds come first, then those added by an editing command, which records no order.
    // Text read from <i> and made bold later is thus written <i><b>, although the fixed order
    // alone would put b outside.
    QStringList order;
    for (const QString &k : fmt.property(WrapperOrderProperty).toStringList())
        if (present.contains(k) && !order.contains(k))
            order << k;
    for (const QString &k : canonicalOrder())
        if (present.contains(k) && !order.contains(k))
            order << k;

    QList<Wrapper> out;
    for (const QString &k : order) {
        if (k == kBold)
            out.append({k, QStringLiteral("<b>"), QStringLiteral("</b>")});
        else if (k == kItalic)
            out.append({k, QStringLiteral("<i>"), QStringLiteral("</i>")});
        else if (k == kUnderline)
            out.append({k, QStringLiteral("<u>"), QStringLiteral("</u>")});
        else if (k == kFamily)
            out.append({k,
                        QStringLiteral("<span style=\"font-family: %1\">").arg(escapeAttr(fmt.stringProperty(FamilyStackProperty))),
                        QStringLiteral("</span>")});
        else if (k == kSize) {
            const bool font = fmt.boolProperty(SizeAsFontProperty);
            const QString tag = font ? QStringLiteral("font") : QStringLiteral("span");
            out.append({k, QStringLiteral("<%1 style=\"font-size: %2px\">").arg(tag).arg(fmt.intProperty(QTextFormat::FontPixelSize)),
                        QStringLiteral("</%1>").arg(tag)});
        } else if (k == kColour) {
            const QString c = colourText(fmt.foreground().color());
            if (fmt.boolProperty(ColourAsFontProperty))
                out.append({k, QStringLiteral("<font color=\"%1\">").arg(c), QStringLiteral("</font>")});
            else
                out.append({k, QStringLiteral("<span style=\"color: %1\">").arg(c), QStringLiteral("</span>")});
        } else if (k == kBackground) {
            out.append({k, QStringLiteral("<span style=\"background-color: %1\">").arg(colourText(fmt.background().color())),
                        QStringLiteral("</span>")});
        }
    }
    return out;
}

// Writes one block's text with its wrappers; open holds the wrappers open at the moment.
// Wrappers are worked out once per distinct format of the document (fragments share them).
using WrapperCache = QHash<int, QList<Wrapper>>;

// Appends the line's text as markup, keeping wrappers open across neighbouring fragments that
// share them. "x" in bold followed by "y" in bold italic gives <b>x<i>y</i></b>.
void writeBlock(QString &out, const QTextBlock &block, WrapperCache &cache)
{
    QList<Wrapper> open;
    const QString text = block.text();
    qsizetype pos = 0;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment frag = it.fragment();
        if (!frag.isValid())
            continue;
        // An index into this document's own formats, so a cache must not be used for another
        // document.
        const int formatIndex = frag.charFormatIndex();
        auto cached = cache.constFind(formatIndex);
        if (cached == cache.constEnd())
            cached = cache.insert(formatIndex, wrappersOf(frag.charFormat()));
        const QList<Wrapper> &wanted = *cached;
        // Length of the outer part that the open and wanted wrappers share. What lies beyond it is
        // closed from the inside out before anything new is opened, which keeps the tags properly
        // nested.
        qsizetype common = 0;
        while (common < open.size() && common < wanted.size() && open[common].open == wanted[common].open)
            ++common;
        while (open.size() > common)
            out += open.takeLast().close;
        for (qsizetype i = common; i < wanted.size(); ++i) {
            out += wanted[i].open;
            // Stored as a copy, because a later insert into the cache may move its entries.
            open.append(wanted[i]);
        }
        const qsizetype end = pos + frag.length();
        for (; pos < end && pos < text.size(); ++pos) {
            const QChar ch = text.at(pos);
            switch (ch.unicode()) {
            case u'&': out += QLatin1String("&amp;"); break;
            case u'<': out += QLatin1String("&lt;"); break;
            case u'>': out += QLatin1String("&gt;"); break;
            case 0x00a0: out += QLatin1String("&nbsp;"); break;
            case 0x2028:
            case 0x2029: out += QLatin1String("<br>"); break;
            case u' ': {
                // A space a browser would fold away is written as a non-breaking one.
                const bool atStart = pos == 0 || text.at(pos - 1) == u' ' || text.at(pos - 1) == kLineSeparator;
                const bool atEnd = pos + 1 == text.size() || text.at(pos + 1) == kLineSeparator;
                out += atStart || atEnd ? QStringLiteral("&nbsp;") : QStringLiteral(" ");
                break;
            }
            default: out += ch;
            }
        }
    }
    while (!open.isEmpty())
        out += open.takeLast().close;
    // A trailing line break needs one more <br> to keep its empty line.
    if (!text.isEmpty() && (text.back() == kLineSeparator || text.back() == QChar(0x2029)))
        out += QLatin1String("<br>");
}

bool isBoldFormat(const QTextCharFormat &f) { return f.fontWeight() >= QFont::DemiBold; }

// Whether every character of the selection (or the typing format without one) passes.
template <typename Pred> bool selectionAll(const QTextCursor &cursor, Pred pred)
{
    // Without a selection the format for text typed next decides.
    if (!cursor.hasSelection())
        return pred(cursor.charFormat());
    const int start = cursor.selectionStart();
    const int end = cursor.selectionEnd();
    const QTextDocument *doc = cursor.document();
    // A block that starts exactly at the selection's end is not looked at. Empty lines hold no
    // fragments, so a selection made up of nothing else passes.
    for (QTextBlock b = doc->findBlock(start); b.isValid() && b.position() < end; b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            if (f.position() + f.length() <= start || f.position() >= end)
                continue;
            if (!pred(f.charFormat()))
                return false;
        }
    }
    return true;
}

// Lays fmt over the existing formatting and leaves other properties alone. Without a selection it
// changes just the cursor's typing format, not the text in the document.
void merge(QTextCursor &cursor, const QTextCharFormat &fmt)
{
    if (cursor.hasSelection()) {
        cursor.mergeCharFormat(fmt);
    } else {
        QTextCharFormat typing = cursor.charFormat();
        typing.merge(fmt);
        cursor.setCharFormat(typing);
    }
}

} // namespace

// Reads a CSS colour. "transparent" gives a valid colour with alpha 0, which applyStyle needs in
// order to tell it from an unreadable value, for which the result is invalid.
QColor parseColour(const QString &css)
{
    const QString v = css.trimmed().toLower();
    if (v.isEmpty())
        return {};
    if (v == QLatin1String("transparent"))
        return QColor(0, 0, 0, 0);
    static const QRegularExpression rgbRe(
        QStringLiteral("^rgba?\\(\\s*([0-9.]+)\\s*,\\s*([0-9.]+)\\s*,\\s*([0-9.]+)\\s*(?:,\\s*([0-9.]+)\\s*)?\\)$"));
    if (const auto m = rgbRe.match(v); m.hasMatch()) {
        // Rounds and limits a channel to 0 to 255, so 300 becomes 255. Alpha is limited to 0 to 1
        // and scaled: 0.5 gives 127.5, rounded to 128.
        auto channel = [](const QString &s) { return qBound(0, int(std::lround(s.toDouble())), 255); };
        const double a = m.captured(4).isEmpty() ? 1.0 : qBound(0.0, m.captured(4).toDouble(), 1.0);
        return QColor(channel(m.captured(1)), channel(m.captured(2)), channel(m.captured(3)), int(std::lround(a * 255)));
    }
    const QColor c = theme::parseCssColor(v);
    return c.isValid() ? c : QColor();
}

void readFragment(QTextDocument &doc, const QString &html)
{
    doc.clear();
    QTextCursor cursor(&doc);
    QTextBlockFormat bf;
    bf.setTopMargin(0);
    bf.setBottomMargin(0);
    // The empty tag is set before parsing, so markup without any content still leaves one bare
    // line that is written back as "".
    bf.setProperty(BlockTagProperty, QString());
    cursor.setBlockFormat(bf);
    withParsed(html, [&](const GumboVector &children) {
        Reader reader(cursor);
        reader.read(children, QTextCharFormat());
        reader.finish();
    });
}

void insertFragment(QTextCursor &cursor, const QString &html)
{
    // Read into a document of its own first, so pasted markup goes through the same sanitising and
    // folding as stored markup. When nothing remains, the target and its selection are left alone.
    SafeTextDocument pasted;
    readFragment(pasted, html);
    if (pasted.isEmpty())
        return;
    cursor.insertFragment(QTextDocumentFragment(&pasted));
}

namespace {

// The stored fragment from each line's written markup: lines after the first (and a first line read
// from a div or p) are wrapped in their element, an empty one holds a <br>.
template <class InnerOf> QString assembleFragment(const QTextDocument &doc, InnerOf innerOf)
{
    QString out;
    out.reserve(doc.characterCount() * 2);
    int index = 0;
    const int count = doc.blockCount();
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next(), ++index) {
        QString inner = innerOf(b);
        const QString tag = b.blockFormat().stringProperty(BlockTagProperty);
        // Text "a" above a div "b" comes out as a<div>b</div>. An empty bare first line gets a
        // <br> when others follow, because it would vanish on the next read; a lone empty line
        // stays "".
        if (index == 0 && tag.isEmpty()) {
            if (inner.isEmpty() && count > 1)
                inner = QStringLiteral("<br>");
            out += inner;
            continue;
        }
        // Whatever is not p becomes div, including a later line with an empty tag, such as one
        // split off from a bare first line.
        const QString name = tag == QLatin1String("p") ? tag : QStringLiteral("div");
        out += u'<' + name + u'>' + (inner.isEmpty() ? QStringLiteral("<br>") : inner) + QStringLiteral("</") + name + u'>';
    }
    return out;
}

// A line's markup as last written, kept on the line until an edit touches it.
struct WrittenLine : QTextBlockUserData {
    QString inner;
};

} // namespace

// Works out the whole document afresh and stores nothing on it; FragmentWriter::fragment gives the
// same form from kept lines.
QString writeFragment(const QTextDocument &doc)
{
    WrapperCache cache;
    return assembleFragment(doc, [&cache](const QTextBlock &b) {
        QString inner;
        writeBlock(inner, b, cache);
        return inner;
    });
}

// The document is the parent, so the writer is deleted along with it and doc_ does not dangle.
FragmentWriter::FragmentWriter(QTextDocument *doc)
    : QObject(doc), doc_(doc)
{
    // A document reports where it changed only once it has a layout.
    doc->documentLayout();
    // Direct: the lines are marked before anyone hears that the text changed.
    connect(doc, &QTextDocument::contentsChange, this, &FragmentWriter::touched, Qt::DirectConnection);
}

// Drops the kept markup from the line at position up to the one holding position + added. Pressing
// Enter adds one character and so clears both halves of the split line; a pure deletion clears the
// line where the text was joined. If the end lies past the last block, the loop runs to the end of
// the document.
void FragmentWriter::touched(int position, int, int added)
{
    QTextBlock b = doc_->findBlock(position);
    const QTextBlock last = doc_->findBlock(position + added);
    for (; b.isValid(); b = b.next()) {
        // Setting null user data also deletes the old WrittenLine, which the block owns.
        b.setUserData(nullptr);
        if (b == last)
            break;
    }
}

// Makes the next fragment() write all lines anew.
void FragmentWriter::forgetAll()
{
    for (QTextBlock b = doc_->begin(); b.isValid(); b = b.next())
        b.setUserData(nullptr);
}

// Reuses the markup kept on untouched lines and writes the rest, so typing in one line does not
// cost a pass over the text of the others. The surrounding tag is not kept with it;
// assembleFragment reads that from the block format again.
QString FragmentWriter::fragment() const
{
    WrapperCache cache;
    return assembleFragment(*doc_, [&cache](const QTextBlock &b) {
        // A QTextBlock is a handle, so user data set through this copy lands on the document's own
        // line, even from a const method.
        QTextBlock line = b;
        // The cast relies on WrittenLine being the sole kind of user data on this document's
        // lines; other code must not store its own there.
        if (auto *written = static_cast<WrittenLine *>(line.userData()))
            return written->inner;
        auto *written = new WrittenLine;
        writeBlock(written->inner, line, cache);
        line.setUserData(written);
        return written->inner;
    });
}

// Goes through the same reader as the editor, so blanks and breaks match what is shown:
// "a<br>b<div>c</div>" gives a, b and c on three lines.
QString fragmentToPlainText(const QString &html)
{
    SafeTextDocument doc;
    readFragment(doc, html);
    QString text;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        if (b != doc.begin())
            text += u'\n';
        text += b.text();
    }
    text.replace(kLineSeparator, u'\n').replace(kNbsp, u' ');
    return text;
}

// Looks at the markup as text without parsing it; tags and breaks alone, as in <div><br></div>,
// count as blank.
bool isBlankFragment(const QString &html)
{
    static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
    return QString(html).remove(tags).trimmed().isEmpty();
}

void toggleBold(QTextCursor &cursor)
{
    QTextCharFormat f;
    // A selection that is only partly bold becomes bold throughout; only a fully bold one is
    // switched off. Normal is set explicitly because merging a format can add or change a property
    // but not remove one.
    f.setFontWeight(selectionAll(cursor, isBoldFormat) ? QFont::Normal : QFont::Bold);
    merge(cursor, f);
}

void toggleItalic(QTextCursor &cursor)
{
    QTextCharFormat f;
    // Same rule as for bold: a mixed selection is switched on first.
    f.setFontItalic(!selectionAll(cursor, [](const QTextCharFormat &c) { return c.fontItalic(); }));
    merge(cursor, f);
}

void toggleUnderline(QTextCursor &cursor)
{
    QTextCharFormat f;
    f.setFontUnderline(!selectionAll(cursor, [](const QTextCharFormat &c) { return c.fontUnderline(); }));
    merge(cursor, f);
}

void applyTextColour(QTextCursor &cursor, const QColor &colour, MarkupForm form)
{
    QTextCharFormat f;
    f.setForeground(colour);
    // Set along with the colour so that a flag left from an earlier colour cannot decide the
    // markup: true writes <font color>, false a span with a style.
    f.setProperty(ColourAsFontProperty, form == MarkupForm::Font);
    merge(cursor, f);
}

void applyHighlight(QTextCursor &cursor, const std::optional<QColor> &colour)
{
    // No colour, or one with alpha 0, means taking the highlight away, which the rest of the
    // method does.
    if (colour && colour->alpha() > 0) {
        QTextCharFormat f;
        f.setBackground(*colour);
        merge(cursor, f);
        return;
    }
    // Removing a property needs each fragment's own format.
    if (!cursor.hasSelection()) {
        QTextCharFormat typing = cursor.charFormat();
        typing.clearBackground();
        cursor.setCharFormat(typing);
        return;
    }
    const int start = cursor.selectionStart();
    const int end = cursor.selectionEnd();
    QTextDocument *doc = cursor.document();
    // The stretches are gathered before anything is changed, since setting formats splits and
    // joins fragments under a running iterator. The positions stay right afterwards because
    // formatting moves no characters.
    QList<QPair<int, int>> ranges;
    for (QTextBlock b = doc->findBlock(start); b.isValid() && b.position() < end; b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment fr = it.fragment();
            const int s = qMax(start, fr.position());
            const int e = qMin(end, fr.position() + fr.length());
            // Cut to the selection, and stretches without a highlight are passed over.
            if (s < e && fr.charFormat().hasProperty(QTextFormat::BackgroundBrush))
                ranges.append({s, e});
        }
    QTextCursor edit(doc);
    edit.beginEditBlock();
    for (const auto &[s, e] : ranges) {
        edit.setPosition(s);
        edit.setPosition(e, QTextCursor::KeepAnchor);
        // The range lies within one fragment, so this one format holds for all of it and can be
        // set back whole without losing bold, colour or size.
        QTextCharFormat f = edit.charFormat();
        f.clearBackground();
        edit.setCharFormat(f);
    }
    // Grouped as one edit, so a single undo restores the highlight everywhere.
    edit.endEditBlock();
}

void applyFontSize(QTextCursor &cursor, int px, MarkupForm form)
{
    QTextCharFormat f;
    f.setProperty(QTextFormat::FontPixelSize, px);
    // Chooses between <font> and <span> for the written size, replacing the flag of any earlier
    // size.
    f.setProperty(SizeAsFontProperty, form == MarkupForm::Font);
    merge(cursor, f);
}

void applyFontFamily(QTextCursor &cursor, const QString &stack)
{
    // Starts empty, so after setFamily the property is present only if stack names a family;
    // "inherit" and an empty stack go on to the removal below.
    QTextCharFormat f;
    setFamily(f, stack);
    if (f.hasProperty(FamilyStackProperty)) {
        merge(cursor, f);
        return;
    }
    // "inherit": the family is removed from each part of the selection.
    const int start = cursor.selectionStart();
    const int end = cursor.selectionEnd();
    QTextCursor edit(cursor.document());
    edit.beginEditBlock();
    for (int p = start; p < end;) {
        edit.setPosition(p);
        const QTextBlock b = cursor.document()->findBlock(p);
        int stop = end;
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment fr = it.fragment();
            if (fr.position() <= p && p < fr.position() + fr.length()) {
                stop = qMin(end, fr.position() + fr.length());
                break;
            }
        }
        if (stop <= p)
            stop = p + 1;
        edit.setPosition(stop, QTextCursor::KeepAnchor);
        // Read, cleared and set as a whole, since a merge could not take the family away.
        QTextCharFormat g = edit.charFormat();
        g.clearProperty(FamilyStackProperty);
        g.clearProperty(QTextFormat::FontFamilies);
        edit.setCharFormat(g);
        p = stop;
    }
    edit.endEditBlock();
}

} // namespace bc::card
