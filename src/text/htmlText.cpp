/*
 * Turns HTML into text in two ways. htmlToText puts a blank where a block tag stood and leaves
 * other spacing alone, while htmlToPlainText keeps line breaks and trims the result. Both decode
 * character references through entity in a single pass, so "&amp;lt;" becomes "&lt;" and not "<".
 */
#include "text/htmlText.h"

#include <QHash>
#include <QRegularExpression>

namespace bc::text {

namespace {

bool isBlockTag(QStringView name)
{
    static const QStringList blocks = {
        QStringLiteral("br"), QStringLiteral("p"),  QStringLiteral("div"), QStringLiteral("li"), QStringLiteral("ul"),
        QStringLiteral("ol"), QStringLiteral("tr"), QStringLiteral("td"),  QStringLiteral("th"), QStringLiteral("h1"),
        QStringLiteral("h2"), QStringLiteral("h3"), QStringLiteral("h4"),  QStringLiteral("h5"), QStringLiteral("h6"),
        QStringLiteral("blockquote"), QStringLiteral("pre"), QStringLiteral("hr"), QStringLiteral("table"),
    };
    for (const QString &b : blocks)
        if (name.compare(b, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// The character a reference ("amp", "#39", "#x2019") stands for; none when unknown.
std::optional<char32_t> entity(QStringView ref)
{
    static const QHash<QString, char32_t> named = {
        {QStringLiteral("amp"), U'&'},  {QStringLiteral("lt"), U'<'},    {QStringLiteral("gt"), U'>'},
        {QStringLiteral("quot"), U'"'}, {QStringLiteral("apos"), U'\''}, {QStringLiteral("nbsp"), U' '},
    };
    if (ref.startsWith(QLatin1Char('#'))) {
        bool ok = false;
        // "#x2019" is read from its third character in base 16, "#39" from its second in base 10.
        // A lone "#" leaves no digits, so ok stays false.
        const uint code = ref.size() > 1 && (ref[1] == QLatin1Char('x') || ref[1] == QLatin1Char('X'))
                              ? ref.mid(2).toUInt(&ok, 16)
                              : ref.mid(1).toUInt(&ok, 10);
        if (ok && code > 0 && code <= 0x10FFFF)
            return char32_t(code);
        return std::nullopt;
    }
    const auto it = named.constFind(ref.toString().toLower());
    if (it == named.constEnd())
        return std::nullopt;
    return *it;
}

} // namespace

// For example, "<b>Tie</b><br>knot &amp; cut" becomes "Tie knot & cut": b leaves nothing, br a
// blank.
QString htmlToText(const QString &html)
{
    if (!html.contains(QLatin1Char('<')) && !html.contains(QLatin1Char('&')))
        return html;
    QString out;
    out.reserve(html.size());
    const qsizetype n = html.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = html[i];
        if (c == QLatin1Char('<')) {
            const qsizetype end = html.indexOf(QLatin1Char('>'), i + 1);
            // A "<" that is never closed is no tag; the rest is copied as it stands, references
            // included, so "a < b &amp; c" is unchanged.
            if (end < 0) {
                out += html.mid(i);
                break;
            }
            QStringView tag = QStringView(html).mid(i + 1, end - i - 1).trimmed();
            if (tag.startsWith(QLatin1Char('/')))
                tag = tag.mid(1);
            // The name is the run of letters and digits after an optional slash, so "br/" and "/P
            // " give "br" and "P".
            qsizetype len = 0;
            while (len < tag.size() && tag[len].isLetterOrNumber())
                ++len;
            if (isBlockTag(tag.left(len)))
                out += QLatin1Char(' ');
            i = end;
        } else if (c == QLatin1Char('&')) {
            const qsizetype semi = html.indexOf(QLatin1Char(';'), i + 1);
            std::optional<char32_t> ch;
            // Allows at most nine characters between "&" and ";", so that a stray "&" is not
            // paired with a distant semicolon. An unknown reference keeps its "&", and the loop
            // copies the rest as ordinary text.
            if (semi > i + 1 && semi - i <= 10)
                ch = entity(QStringView(html).mid(i + 1, semi - i - 1));
            if (ch) {
                out += QString::fromUcs4(&*ch, 1);
                i = semi;
            } else {
                out += c;
            }
        } else {
            out += c;
        }
    }
    return out;
}

// The order matters. Breaks are replaced before the tags are removed, or nothing would mark them;
// tags go before decoding, or the text "&lt;b&gt;" would be removed as a tag.
QString htmlToPlainText(const QString &html)
{
    // Only the closing p and div give a break, so "<p>a</p><p>b</p>" becomes "a" and "b" on
    // consecutive lines.
    static const QRegularExpression lineBreak(QStringLiteral(R"(<br\b[^>]*>|</(?:p|div)\s*>)"),
                                              QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    static const QRegularExpression manyBreaks(QStringLiteral("\n{3,}"));
    QString s = html;
    s.replace(lineBreak, QStringLiteral("\n"));
    s.remove(tag);
    // One pass over the references: what one decodes is never read again.
    QString out;
    out.reserve(s.size());
    const qsizetype n = s.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = s[i];
        if (c == QLatin1Char('&')) {
            const qsizetype semi = s.indexOf(QLatin1Char(';'), i + 1);
            std::optional<char32_t> ch;
            if (semi > i + 1 && semi - i <= 10)
                ch = entity(QStringView(s).mid(i + 1, semi - i - 1));
            if (ch) {
                out += QString::fromUcs4(&*ch, 1);
                i = semi;
                continue;
            }
        }
        out += c;
    }
    // Runs after decoding, so breaks written as "&#10;" count too; three or more shrink to one
    // empty line.
    out.replace(manyBreaks, QStringLiteral("\n\n"));
    return out.trimmed();
}

} // namespace bc::text
