/*
 * Plain text reductions with no shared state: a string goes in and a new one comes out. The id
 * makers are stacked, surgeon on procedure on slug, so a change to the slug changes the ids both
 * of them give.
 */
#include "core/names.h"

#include <QRegularExpression>

#include <QChar>

namespace bc::names {

namespace {

bool isCombiningMark(char32_t c)
{
    const auto cat = QChar::category(c);
    return cat == QChar::Mark_NonSpacing || cat == QChar::Mark_SpacingCombining || cat == QChar::Mark_Enclosing;
}

} // namespace

QString nameKey(const QString &text) { return text.trimmed().toLower(); }

QString spacingKey(const QString &text) { return text.toLower().simplified(); }

QStringList spaceSeparatedWords(const QString &text)
{
    // simplified() turns every run of Unicode white space into one blank.
    return text.simplified().split(u' ', Qt::SkipEmptyParts);
}

QString slug(const QString &name)
{
    // Compatibility decomposition splits "ü" into "u" and a combining mark, which the loop drops.
    const QString decomposed = name.toLower().normalized(QString::NormalizationForm_KD);
    QString out;
    bool inSpace = false;
    for (const char32_t c : decomposed.toUcs4()) {
        if (QChar::isSpace(c)) {
            if (!inSpace)
                out += u'_';
            inSpace = true;
            continue;
        }
        // A dropped character also ends a run of white space, so "a - b" gives "a__b".
        inSpace = false;
        if (isCombiningMark(c))
            continue;
        if (c == U'_' || QChar::isLetterOrNumber(c)) {
            // Lower again: a decomposed capital (a compatibility form) may still be upper case.
            out += QString::fromUcs4(&c, 1).toLower();
        }
    }
    return out;
}

// "__" has two underscores in two characters and fails; the empty slug, zero of zero, fails too.
bool hasLetterOrDigit(const QString &slug) { return slug.count(u'_') != slug.size(); }

QString procedureIdFromName(const QString &name)
{
    const QString id = slug(name);
    return hasLetterOrDigit(id) ? id : QString();
}

QString surgeonIdFromName(const QString &name)
{
    const QString reduced = procedureIdFromName(name);
    return reduced.isEmpty() ? QString() : QStringLiteral("dr_") + reduced;
}

QString storedFileDisplayName(const QString &fileName)
{
    // Anchored at the start, so one number goes at most: "1_2_x.png" becomes "2_x.png".
    static const QRegularExpression prefix(QStringLiteral("^\\d+_"));
    QString out = fileName;
    out.remove(prefix);
    return out;
}

} // namespace bc::names
