#include "text/sanitizeHtml.h"

#include <QByteArray>
#include <QSet>
#include <gumbo.h>

namespace bc::text {

namespace {

// Elements kept (with their allowed attributes). Anything else is unwrapped: its content stays.
const QSet<QByteArray> &allowedElements()
{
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
    static const QSet<QByteArray> set = {
        "script",   "style",  "template", "noscript", "noembed", "noframes", "iframe", "frame",  "frameset",
        "object",   "embed",  "applet",   "xmp",      "plaintext", "title",  "head",   "meta",   "link",
        "base",     "input",  "textarea", "select",   "button",  "option",   "optgroup", "datalist",
        "audio",    "video",  "source",   "track",    "canvas",  "dialog",   "portal",  "slot",  "math",
        "svg",      "param",  "keygen",   "output",   "progress", "meter",
    };
    return set;
}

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

const QSet<QByteArray> &voidElements()
{
    static const QSet<QByteArray> set = {"area", "br", "col", "hr", "img", "wbr"};
    return set;
}

QByteArray tagName(const GumboElement &el)
{
    if (el.tag != GUMBO_TAG_UNKNOWN)
        return QByteArray(gumbo_normalized_tagname(el.tag));
    GumboStringPiece piece = el.original_tag;
    gumbo_tag_from_original_text(&piece);
    return QByteArray(piece.data, int(piece.length)).toLower();
}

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

void serialize(QByteArray &out, const GumboNode *node);

void serializeChildren(QByteArray &out, const GumboVector &children)
{
    for (unsigned i = 0; i < children.length; ++i)
        serialize(out, static_cast<const GumboNode *>(children.data[i]));
}

void serialize(QByteArray &out, const GumboNode *node)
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
    if (el.tag_namespace != GUMBO_NAMESPACE_HTML)
        return; // SVG and MathML with all they hold
    const QByteArray name = tagName(el);
    if (droppedWithContent().contains(name))
        return;
    if (!allowedElements().contains(name)) {
        serializeChildren(out, el.children);
        return;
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
        if (isUrlAttribute(attrName) && !isSafeUrl(QString::fromUtf8(attr->value), name == "img" && attrName == "src"))
            continue;
        out += ' ';
        out += attrName;
        out += "=\"";
        escapeAttribute(out, attr->value);
        out += '"';
    }
    out += '>';
    if (voidElements().contains(name))
        return;
    serializeChildren(out, el.children);
    out += "</";
    out += name;
    out += '>';
}

} // namespace

bool isSafeUrl(const QString &url, bool imageSource)
{
    QString compact;
    compact.reserve(url.size());
    for (const QChar c : url) {
        if (c.unicode() > 0x20 && c.unicode() != 0x7f && !c.isSpace())
            compact += c.toLower();
    }
    const qsizetype colon = compact.indexOf(u':');
    if (colon < 0)
        return true;
    // A colon after the first "/", "?" or "#" is part of a relative address, not a scheme.
    for (qsizetype i = 0; i < colon; ++i) {
        const QChar c = compact.at(i);
        if (c == u'/' || c == u'?' || c == u'#')
            return true;
    }
    const QString scheme = compact.left(colon);
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto") ||
        scheme == QLatin1String("tel") || scheme == QLatin1String("ftp"))
        return true;
    return imageSource && scheme == QLatin1String("data") && compact.startsWith(QLatin1String("data:image/")) &&
           !compact.startsWith(QLatin1String("data:image/svg"));
}

QString sanitizeHtml(const QString &html)
{
    if (html.isEmpty())
        return {};
    const QByteArray utf8 = html.toUtf8();
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    options.max_errors = 0;
    GumboOutput *output = gumbo_parse_with_options(&options, utf8.constData(), size_t(utf8.size()));
    QByteArray out;
    out.reserve(utf8.size());
    if (output && output->root && output->root->type == GUMBO_NODE_ELEMENT)
        serializeChildren(out, output->root->v.element.children);
    if (output)
        gumbo_destroy_output(&options, output);
    return QString::fromUtf8(out);
}

} // namespace bc::text
