/*
 * Rebuilds rich text from a parse tree instead of editing the string, so the output holds only
 * tags and attributes written here. sanitizeHtml parses the input with gumbo, and a Serializer
 * walks the tree recursively, appending to one UTF-8 buffer: it drops an element with its content,
 * unwraps it, or writes it with filtered attributes. Picture addresses go through
 * safePictureSource and then the caller's filter if there is one, other addresses through
 * isSafeUrl, and styles through safeStyle. The tree and the input bytes must both live until the
 * walk is over.
 */
#include "text/sanitizeHtml.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QSet>
#include <QStringList>
#include <QUrl>
#include <cctype>
#include <gumbo.h>

namespace bc::text {

namespace {

// Elements kept (with their allowed attributes). Anything else is unwrapped: its content stays.
const QSet<QByteArray> &allowedElements()
{
    // Names are in lower case because tagName returns them so. A name that also stood in
    // droppedWithContent would be dropped, since node tests that set first.
    static const QSet<QByteArray> set = {
        "a",       "abbr",    "acronym", "address",  "area",       "article", "aside",  "b",       "bdi",
        "bdo",     "big",     "blink",   "blockquote", "br",       "caption", "center", "cite",    "code",
        "col",     "colgroup", "data",   "dd",       "del",        "details", "dfn",    "dir",     "div",
        "dl",      "dt",      "em",      "fieldset", "figcaption", "figure",  "font",   "footer",  "h1",
        "h2",      "h3",      "h4",      "h5",       "h6",         "header",  "hgroup", "hr",      "i",
        "img",     "ins",     "kbd",     "label",    "legend",     "li",      "main",   "map",     "mark",
        "menu",    "nav",     "nobr",    "ol",       "p",          "picture", "pre",    "q",       "rp",
        "rt",      "ruby",    "s",       "samp",     "section",    "small",   "span",   "strike",  "strong",
        "sub",     "summary", "sup",     "table",    "tbody",      "td",      "tfoot",  "th",      "thead",
        "time",    "tr",      "tt",      "u",        "ul",         "var",     "wbr",
    };
    return set;
}

// Elements removed together with everything inside them: scripts and their kin, style blocks,
// embedded documents and plug-ins, and the form controls whose content is not text a person wrote.
const QSet<QByteArray> &droppedWithContent()
{
    // An element in neither set is unwrapped, so a name has to be listed here for its text to go:
    // without "style", the CSS inside it would come out as words.
    static const QSet<QByteArray> set = {
        "script",   "style",  "template", "noscript", "noembed", "noframes", "iframe", "frame",  "frameset",
        "object",   "embed",  "applet",   "xmp",      "plaintext", "title",  "head",   "meta",   "link",
        "base",     "input",  "textarea", "select",   "button",  "option",   "optgroup", "datalist",
        "audio",    "video",  "source",   "track",    "canvas",  "dialog",   "portal",  "slot",  "math",
        "svg",      "param",  "keygen",   "output",   "progress", "meter",
    };
    return set;
}

// Matched by lower-case name whatever the element, so onclick and its like go simply because they
// are not listed; data- and aria- names are let through separately in Serializer::node. A name
// that carries an address must also be added to isUrlAttribute, or its value is written unchecked.
const QSet<QByteArray> &allowedAttributes()
{
    static const QSet<QByteArray> set = {
        "abbr",    "align",   "alt",      "bgcolor", "border",   "cellpadding", "cellspacing", "cite",
        "class",   "clear",   "color",    "cols",    "colspan",  "coords",      "datetime",    "dir",
        "face",    "headers", "height",   "href",    "hreflang", "id",          "lang",        "name",
        "noshade", "nowrap",  "rel",      "rev",     "reversed", "rows",        "rowspan",     "scope",
        "shape",   "size",    "span",     "src",     "start",    "style",       "summary",     "tabindex",
        "target",  "title",   "type",     "usemap",  "valign",   "value",       "width",       "xml:lang",
    };
    return set;
}

bool isUrlAttribute(const QByteArray &name)
{
    return name == "href" || name == "src" || name == "cite" || name == "usemap";
}

// Elements written without an end tag; node returns before looking at their children.
const QSet<QByteArray> &voidElements()
{
    static const QSet<QByteArray> set = {"area", "br", "col", "hr", "img", "wbr"};
    return set;
}

QByteArray tagName(const GumboElement &el)
{
    if (el.tag != GUMBO_TAG_UNKNOWN)
        return QByteArray(gumbo_normalized_tagname(el.tag));
    // A tag gumbo has no constant for is read from the source text: the piece shrinks from the
    // whole "<Foo x=1>" to "Foo" and is lowered to "foo". It points into the parsed input, not
    // into a copy.
    GumboStringPiece piece = el.original_tag;
    gumbo_tag_from_original_text(&piece);
    return QByteArray(piece.data, int(piece.length)).toLower();
}

// A no-break space is the two bytes C2 A0 in UTF-8, so both are consumed and one reference is
// written. Reading p[1] stays in bounds because the text ends in a zero byte.
void escapeText(QByteArray &out, const char *text)
{
    for (const char *p = text; *p; ++p) {
        const char c = *p;
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '\xC2' && p[1] == '\xA0') {
            out += "&nbsp;";
            ++p;
        } else
            out += c;
    }
}

// Values are written between double quotes, so the quote has to be escaped here while < and > may
// stay.
void escapeAttribute(QByteArray &out, const char *text)
{
    for (const char *p = text; *p; ++p) {
        const char c = *p;
        if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else if (c == '\xC2' && p[1] == '\xA0') {
            out += "&nbsp;";
            ++p;
        } else
            out += c;
    }
}

// Lower case, with blanks, control characters and CSS comments taken out: the form in which a style
// value is searched for resource references, so "U R L (" or "u/**/rl(" cannot hide one.
QByteArray compactStyle(const QByteArray &value)
{
    QByteArray out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value.at(i);
        if (c == '/' && i + 1 < value.size() && value.at(i + 1) == '*') {
            const qsizetype end = value.indexOf("*/", i + 2);
            // An unclosed comment runs to the end of the value, so nothing after it counts.
            if (end < 0)
                break;
            // Stops on the closing slash; the loop's own ++i then steps past it.
            i = end + 1;
            continue;
        }
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            continue;
        out += char(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Whether a style text could make the text engine load a resource (a background or list picture,
// an import) or hides its words behind CSS escapes.
bool styleNamesResource(const QByteArray &value)
{
    const QByteArray compact = compactStyle(value);
    return compact.contains("url(") || compact.contains('\\') || compact.contains("image") ||
           compact.contains("@import") || compact.contains("expression(") || compact.contains("src:");
}

// The style value without its resource-naming declarations; empty when nothing safe is left.
QByteArray safeStyle(const QByteArray &value)
{
    if (!styleNamesResource(value))
        return value;
    // Works declaration by declaration: "color: red; background: url(x)" keeps "color: red".
    QByteArrayList kept;
    for (const QByteArray &declaration : value.split(';')) {
        if (!styleNamesResource(declaration) && !declaration.trimmed().isEmpty())
            kept += declaration.trimmed();
    }
    const QByteArray joined = kept.join("; ");
    return styleNamesResource(joined) ? QByteArray() : joined;
}

// A picture's width or height: a plain number of pixels (or percent) within a sane bound, so a tiny
// picture cannot be stretched over a screen-sized layout of millions of pixels.
bool isSanePictureSize(const char *value)
{
    // "640px" and "50%" pass as 640 and 50; "5000", "auto" and an empty value are refused, and
    // node then leaves out just that attribute.
    QByteArray v = QByteArray(value).trimmed();
    if (v.endsWith('%'))
        v.chop(1);
    else if (v.endsWith("px"))
        v.chop(2);
    bool ok = false;
    const double n = v.toDouble(&ok);
    return ok && n >= 0 && n <= 4096;
}

// The value of an element's attribute (null when it has none).
const char *attributeValue(const GumboElement &el, const char *name)
{
    for (unsigned i = 0; i < el.attributes.length; ++i) {
        const auto *attr = static_cast<const GumboAttribute *>(el.attributes.data[i]);
        if (attr->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && QByteArray(attr->name).toLower() == name)
            return attr->value;
    }
    return nullptr;
}

// Carries the output buffer and the picture filter through the recursion; it owns neither, so both
// must outlive the walk.
struct Serializer {
    const PictureSourceFilter *pictureSource = nullptr;
    QByteArray &out;

    void children(const GumboVector &list);
    void node(const GumboNode *node);
    // The built-in check runs first, so a filter can narrow or rewrite what it accepts but is
    // never asked about an address it refused. With no filter, or an empty one, the checked
    // address is used as it is.
    QString picture(const char *src) const
    {
        const QString safe = safePictureSource(QString::fromUtf8(src));
        if (safe.isEmpty() || !pictureSource || !*pictureSource)
            return safe;
        return (*pictureSource)(safe);
    }
};

void Serializer::children(const GumboVector &list)
{
    for (unsigned i = 0; i < list.length; ++i)
        node(static_cast<const GumboNode *>(list.data[i]));
}

void Serializer::node(const GumboNode *node)
{
    switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
        escapeText(out, node->v.text.text);
        return;
    case GUMBO_NODE_ELEMENT:
        break;
    default: // comments, the document, templates
        return;
    }
    const GumboElement &el = node->v.element;
    // Tested before the name, because foreign content can hold elements whose names are on the
    // allowed list.
    if (el.tag_namespace != GUMBO_NAMESPACE_HTML)
        return; // SVG and MathML with all they hold
    const QByteArray name = tagName(el);
    if (droppedWithContent().contains(name))
        return;
    if (!allowedElements().contains(name)) {
        // Unwrapping: the tags vanish, but the children go through the same checks as any others.
        children(el.children);
        return;
    }
    // A picture whose address is refused is dropped whole: an <img> without its address would
    // still be laid out as a broken-picture mark.
    QByteArray pictureSrc;
    if (name == "img") {
        const char *src = attributeValue(el, "src");
        const QString kept = src ? picture(src) : QString();
        if (kept.isEmpty())
            return;
        pictureSrc = kept.toUtf8();
    }
    out += '<';
    out += name;
    for (unsigned i = 0; i < el.attributes.length; ++i) {
        const auto *attr = static_cast<const GumboAttribute *>(el.attributes.data[i]);
        if (attr->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE)
            continue;
        const QByteArray attrName = QByteArray(attr->name).toLower();
        const bool dataOrAria = attrName.startsWith("data-") || attrName.startsWith("aria-");
        if (!dataOrAria && !allowedAttributes().contains(attrName))
            continue;
        QByteArray value = attr->value;
        // Uses the address settled above, not the attribute's own text, so what is written is
        // exactly what the checks and the filter returned.
        if (name == "img" && attrName == "src")
            value = pictureSrc;
        else if (isUrlAttribute(attrName) && !isSafeUrl(QString::fromUtf8(attr->value)))
            continue;
        else if (attrName == "style" && (value = safeStyle(value)).isEmpty())
            continue;
        else if (name == "img" && (attrName == "width" || attrName == "height") && !isSanePictureSize(attr->value))
            continue;
        out += ' ';
        out += attrName;
        out += "=\"";
        escapeAttribute(out, value.constData());
        out += '"';
    }
    out += '>';
    if (voidElements().contains(name))
        return;
    children(el.children);
    out += "</";
    out += name;
    out += '>';
}

bool isBase64(QStringView text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+' || u == '/' ||
              u == '='))
            return false;
    }
    return !text.isEmpty();
}

} // namespace

// Blanks are removed before any test, so the address returned is the very one that was tested.
QString safePictureSource(const QString &src)
{
    // A first bound that avoids copying a huge text; the extra 64 characters leave a little room
    // for blanks, and the exact limit is tested again on the compact form.
    if (src.size() > MAX_INLINE_PICTURE_CHARS + 64)
        return {};
    QString compact;
    compact.reserve(src.size());
    for (const QChar c : src) {
        if (c.unicode() > 0x20 && c.unicode() != 0x7f && !c.isSpace())
            compact += c;
    }
    const QString lower = compact.toLower();
    if (lower.startsWith(QLatin1String("data:"))) {
        static const char *const types[] = {"png", "jpeg", "jpg", "gif", "webp", "bmp"};
        for (const char *type : types) {
            // The head is matched without regard to case and written back in lower case, while the
            // data keeps its case because base64 depends on it. For png the head is 22 characters
            // long and the rest must be non-empty base64.
            const QString head = QStringLiteral("data:image/%1;base64,").arg(QLatin1String(type));
            if (lower.startsWith(head) && compact.size() <= MAX_INLINE_PICTURE_CHARS &&
                isBase64(QStringView(compact).mid(head.size())))
                return head + compact.mid(head.size());
        }
        return {};
    }
    if (lower.startsWith(QLatin1String("asset:"))) {
        // Read the path as the loader will: percent escapes decoded, both slashes, no climbing.
        const QString path = QUrl::fromPercentEncoding(compact.mid(6).toUtf8());
        if (path.contains(u'\\') || path.contains(QChar(0)) || path.contains(u'?') || path.contains(u'#'))
            return {};
        const QStringList segments = path.split(u'/');
        for (const QString &segment : segments) {
            if (segment == QLatin1String("..") || segment == QLatin1String("."))
                return {};
        }
        return compact;
    }
    return {};
}

bool isSafeUrl(const QString &url, bool imageSource)
{
    QString compact;
    compact.reserve(url.size());
    for (const QChar c : url) {
        if (c.unicode() > 0x20 && c.unicode() != 0x7f && !c.isSpace())
            compact += c.toLower();
    }
    // Without a colon there is no scheme, so the address is relative and passes, as does an empty
    // one.
    const qsizetype colon = compact.indexOf(u':');
    if (colon < 0)
        return true;
    // A colon after the first "/", "?" or "#" is part of a relative address, not a scheme.
    for (qsizetype i = 0; i < colon; ++i) {
        const QChar c = compact.at(i);
        if (c == u'/' || c == u'?' || c == u'#')
            return true;
    }
    // By now "Java Script:x" has been reduced to the scheme "javascript", which is not on the list
    // and is refused.
    const QString scheme = compact.left(colon);
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto") ||
        scheme == QLatin1String("tel") || scheme == QLatin1String("ftp"))
        return true;
    return imageSource && scheme == QLatin1String("data") && compact.startsWith(QLatin1String("data:image/")) &&
           !compact.startsWith(QLatin1String("data:image/svg"));
}

// An empty filter makes Serializer::picture fall back on safePictureSource alone.
QString sanitizeHtml(const QString &html) { return sanitizeHtml(html, PictureSourceFilter()); }

QString sanitizeHtml(const QString &html, const PictureSourceFilter &pictureSource)
{
    if (html.isEmpty())
        return {};
    // Kept in a variable because gumbo's tree refers back to these bytes, which tagName reads
    // during the walk.
    const QByteArray utf8 = html.toUtf8();
    GumboOptions options = kGumboDefaultOptions;
    // Parses the text as the inside of a div, so a bare fragment is accepted; only the root's
    // children are written, not the root gumbo adds.
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    options.max_errors = 0;
    GumboOutput *output = gumbo_parse_with_options(&options, utf8.constData(), size_t(utf8.size()));
    QByteArray out;
    out.reserve(utf8.size());
    if (output && output->root && output->root->type == GUMBO_NODE_ELEMENT)
        Serializer{&pictureSource, out}.children(output->root->v.element.children);
    // Freed only after the walk, with the same options that allocated it. A failed parse leaves
    // the result empty.
    if (output)
        gumbo_destroy_output(&options, output);
    return QString::fromUtf8(out);
}

} // namespace bc::text
