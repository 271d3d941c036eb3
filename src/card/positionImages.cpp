/*
 * Holds the table of built-in positions and the list of names derived from it. Both are built on
 * first use and returned by reference for the rest of the run. A position is added or moved only
 * in the table, and the names follow.
 */
#include "card/positionImages.h"

namespace bc::card {

QString assetPath(const QString &name)
{
    QString n = name;
    // Removes every leading slash, so "x.jpg", "/x.jpg" and "//x.jpg" all give "/x.jpg". An empty
    // name gives "/".
    while (n.startsWith(u'/'))
        n.remove(0, 1);
    return u'/' + n;
}

const QList<QPair<QString, QString>> &positionImages()
{
    static const QList<QPair<QString, QString>> images = {
        {QStringLiteral("Supine"), assetPath(QStringLiteral("positions/supine.jpg"))},
        {QStringLiteral("Prone"), assetPath(QStringLiteral("positions/prone.jpg"))},
        {QStringLiteral("Lateral Decubitus"), assetPath(QStringLiteral("positions/lateral-decubitus.jpg"))},
        {QStringLiteral("Lazy Lateral"), assetPath(QStringLiteral("positions/lazy-lateral.jpg"))},
        {QStringLiteral("Beach Chair"), assetPath(QStringLiteral("positions/beach-chair.jpg"))},
        {QStringLiteral("Traction Table"), assetPath(QStringLiteral("positions/traction-table.jpg"))},
        {QStringLiteral("Knee Arthroscopy — With Leg Holder"),
         assetPath(QStringLiteral("positions/knee-arthroscopy-with-leg-holder.jpg"))},
        {QStringLiteral("Knee Arthroscopy — Without Leg Holder"),
         assetPath(QStringLiteral("positions/knee-arthroscopy-without-leg-holder.jpg"))},
        {QStringLiteral("Supine With Bump"), assetPath(QStringLiteral("positions/supine-with-bump.jpg"))},
    };
    return images;
}

const QStringList &positionNames()
{
    // Filled by a lambda so that the list can be const; name i belongs to entry i of
    // positionImages().
    static const QStringList names = [] {
        QStringList out;
        for (const auto &[label, path] : positionImages())
            out << label;
        return out;
    }();
    return names;
}

} // namespace bc::card
