/*
 * Converts between plain lines and simple HTML, and joins new text to old in either form. Going to
 * HTML, blank lines vanish and the rest is escaped; coming back, closing block tags and breaks
 * become line ends, other tags go and character references are decoded. The append functions treat
 * text made only of blanks as empty, so no separator or empty block appears when one side has
 * nothing. The functions keep no state apart from constant patterns and tables.
 */
#include "import/reportText.h"

#include <QHash>
#include <QRegularExpression>

namespace bc::opreport {

namespace {

QString collapse(const QString &line) { return line.simplified(); }

QString wrapBlock(const QString &html)
{
    // Only the start is looked at, so HTML that opens with a block is left alone whatever follows.
    // The word boundary lets "<p class" count as a block but not "<pre", which gets wrapped.
    static const QRegularExpression block(QStringLiteral("^\\s*<(?:div|p|ul|ol|h[1-6]|blockquote|table)\\b"),
                                          QRegularExpression::CaseInsensitiveOption);
    if (block.match(html).hasMatch())
        return html;
    return QStringLiteral("<div>") + html + QStringLiteral("</div>");
}

// One character reference at html[i] ('&'), decoded; *length is how many characters it spans.
// Unknown or malformed references stay as written.
QString decodeReference(const QString &html, qsizetype i, qsizetype *length)
{
    // A non-breaking blank becomes an ordinary one, here and for code 0xA0 below.
    static const QHash<QString, QString> named = {
        {QStringLiteral("amp"), QStringLiteral("&")},   {QStringLiteral("lt"), QStringLiteral("<")},
        {QStringLiteral("gt"), QStringLiteral(">")},    {QStringLiteral("quot"), QStringLiteral("\"")},
        {QStringLiteral("apos"), QStringLiteral("'")},  {QStringLiteral("nbsp"), QStringLiteral(" ")},
    };
    const qsizetype semi = html.indexOf(u';', i + 1);
    // A semicolon more than 12 characters on is taken as unrelated to this ampersand, which then
    // stands for itself.
    if (semi < 0 || semi - i > 12) {
        *length = 1;
        return QStringLiteral("&");
    }
    const QString name = html.mid(i + 1, semi - i - 1);
    *length = semi - i + 1;
    if (name.startsWith(u'#')) {
        bool ok = false;
        // "&#x27;" and "&#39;" both give code 39, the apostrophe.
        const uint code = name.startsWith(QLatin1String("#x"), Qt::CaseInsensitive) ? name.mid(2).toUInt(&ok, 16)
                                                                                    : name.mid(1).toUInt(&ok, 10);
        // Zero, surrogate halves and values past 0x10FFFF are no characters and stay as written.
        if (ok && code > 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
            const char32_t c = char32_t(code);
            return code == 0xA0 ? QStringLiteral(" ") : QString::fromUcs4(&c, 1);
        }
    } else if (const auto it = named.constFind(name); it != named.constEnd()) {
        return *it;
    }
    *length = 1;
    // With a length of 1 the caller steps over the ampersand alone and copies the rest as plain
    // text.
    return QStringLiteral("&");
}

} // namespace

// Works in one pass, so the ampersand of an entity it has just written is not escaped again.
// Quotes are left as they are: the result suits text between tags, not attribute values.
QString escapeHtmlText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'&')
            out += QStringLiteral("&amp;");
        else if (c == u'<')
            out += QStringLiteral("&lt;");
        else if (c == u'>')
            out += QStringLiteral("&gt;");
        else
            out += c;
    }
    return out;
}

QString linesToHtml(const QString &lines)
{
    QStringList kept;
    for (const QString &line : lines.split(u'\n')) {
        const QString l = collapse(line);
        if (!l.isEmpty())
            kept << escapeHtmlText(l);
    }
    if (kept.isEmpty())
        return {};
    // A single line stays without a div, while "a" and "b" give "<div>a</div><div>b</div>".
    if (kept.size() == 1)
        return kept.front();
    QString out;
    for (const QString &l : kept)
        out += QStringLiteral("<div>") + l + QStringLiteral("</div>");
    return out;
}

QStringList htmlToLines(const QString &html)
{
    static const QRegularExpression breakTag(
        QStringLiteral("<br\\s*/?>|</(?:p|div|li|h[1-6]|blockquote|tr)\\s*>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression anyTag(QStringLiteral("<[^>]*>"));
    QString text = html;
    // The order matters: line ends are taken from the tags before all tags are removed, and
    // references are decoded last. Decoded earlier, "&lt;b&gt;" would be removed as a tag instead
    // of reading "<b>".
    text.replace(breakTag, QStringLiteral("\n"));
    text.remove(anyTag);
    QString decoded;
    decoded.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        if (text.at(i) != u'&') {
            decoded += text.at(i++);
            continue;
        }
        qsizetype length = 1;
        decoded += decodeReference(text, i, &length);
        i += length;
    }
    QStringList out;
    for (const QString &line : decoded.split(u'\n')) {
        const QString l = line.trimmed();
        if (!l.isEmpty())
            out << l;
    }
    return out;
}

QString appendHtmlBlock(const QString &existing, const QString &added)
{
    if (added.trimmed().isEmpty())
        return existing;
    if (existing.trimmed().isEmpty())
        return added;
    // Both sides are wrapped so the added text starts on its own line even when the existing text
    // is bare.
    return wrapBlock(existing) + wrapBlock(added);
}

QString appendText(const QString &existing, const QString &added)
{
    if (added.trimmed().isEmpty())
        return existing;
    if (existing.trimmed().isEmpty())
        return added.trimmed();
    return existing.trimmed() + QStringLiteral("\n\n") + added.trimmed();
}

// Quantities of one or less are not shown: 2 with "locking" gives "×2 — locking", 1 without notes
// gives an empty text.
QString implantDetail(int quantity, const QString &notes)
{
    QStringList parts;
    if (quantity > 1)
        parts << QStringLiteral("×") + QString::number(quantity);
    if (const QString n = notes.trimmed(); !n.isEmpty())
        parts << n;
    return parts.join(QStringLiteral(" — "));
}

} // namespace bc::opreport
