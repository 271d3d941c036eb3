/*
 * Turns the JSON vocabulary into groups and keeps one parsed copy for the whole program. The first
 * call of the accessor reads the asset and hands its bytes to the parser, which accepts the table
 * as a whole or throws; later calls return the same vector.
 */
#include "catalogue/shorthand.h"

#include "core/assets.h"
#include "core/error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace bc::catalogue {

namespace {

const QString kDataFile = QStringLiteral("/assets/catalogue/shorthand.json");

// A value that is no array gives an empty list, so the optional lists may be left out of the data.
QStringList texts(const QJsonValue &v)
{
    QStringList out;
    for (const QJsonValue &e : v.toArray())
        out << e.toString();
    return out;
}

} // namespace

std::vector<ShorthandGroup> parseShorthandGroups(const QByteArray &json)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    // A document whose top level is no object yields an empty object here, so it fails the same
    // test as one without groups.
    if (err.error != QJsonParseError::NoError || !doc.object().value(QLatin1String("groups")).isArray())
        throw Error(QStringLiteral("The shorthand data file is not readable: ") + err.errorString());
    std::vector<ShorthandGroup> groups;
    for (const QJsonValue &v : doc.object().value(QLatin1String("groups")).toArray()) {
        const QJsonObject o = v.toObject();
        ShorthandGroup g;
        g.key = o.value(QLatin1String("key")).toString();
        g.full = o.value(QLatin1String("full")).toString();
        g.phrases = texts(o.value(QLatin1String("phrases")));
        g.includes = texts(o.value(QLatin1String("includes")));
        g.fractureOf = o.value(QLatin1String("fractureOf")).toString();
        g.fractureWith = texts(o.value(QLatin1String("fractureWith")));
        // The emptiness tests must come before front(), which needs a non-empty list. An entry
        // that is no object has an empty key and is refused here too.
        if (g.key.isEmpty() || g.phrases.isEmpty() || g.phrases.front() != g.key)
            throw Error(QStringLiteral("The shorthand data file has a group without its key as first phrase"));
        groups.push_back(std::move(g));
    }
    return groups;
}

const std::vector<ShorthandGroup> &shorthandGroups()
{
    // If the initialiser throws, the static stays unset and the next call tries again.
    static const std::vector<ShorthandGroup> groups = [] {
        const auto bytes = assets::read(kDataFile);
        if (!bytes)
            throw Error(QStringLiteral("Missing data file ") + kDataFile);
        return parseShorthandGroups(*bytes);
    }();
    return groups;
}

} // namespace bc::catalogue
