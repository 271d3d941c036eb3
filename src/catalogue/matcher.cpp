#include "catalogue/matcher.h"

#include <QRegularExpression>

namespace bc::catalogue {

QString normalizeText(const QString &text)
{
    QString decomposed = text.normalized(QString::NormalizationForm_D);
    QString out;
    out.reserve(decomposed.size());
    for (QChar c : decomposed) {
        const ushort u = c.unicode();
        if (u >= 0x0300 && u <= 0x036F)
            continue;
        if (c == QLatin1Char('\'') || u == 0x2019)
            continue;
        if (c == QLatin1Char('&')) {
            out += QLatin1String(" and ");
            continue;
        }
        out += c.toLower();
    }
    static const QRegularExpression nonWord(QStringLiteral("[^a-z0-9]+"));
    out.replace(nonWord, QStringLiteral(" "));
    return out.trimmed();
}

// Interim scoring until the shorthand vocabulary lands: every query word must appear in the name.
int procedureMatchScore(const QString &name, const QString &query)
{
    const QString q = normalizeText(query);
    if (q.isEmpty())
        return 0;
    const QString n = normalizeText(name);
    if (n == q)
        return 3;
    const QStringList words = q.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &w : words)
        if (!n.contains(w))
            return 0;
    return 1;
}

bool procedureNameMatches(const QString &name, const QString &query)
{
    return normalizeText(query).isEmpty() || procedureMatchScore(name, query) > 0;
}

} // namespace bc::catalogue
