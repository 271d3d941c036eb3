/*
 * Turns catalogue JSON into groups of named entries and answers lookups by procedure name. The
 * shipped file is loaded once, parsed once by the same reader that serves other catalogue files,
 * and then indexed by name; each of these stages is a function-local static that pulls in the one
 * before it on first use. A stage that throws stays unbuilt, so the next call tries it again.
 */
#include "catalogue/catalog.h"

#include "core/assets.h"
#include "core/error.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

namespace bc::catalogue {

namespace {

const QString kCatalogPath = QStringLiteral("/assets/catalogue/procedureNameCatalog.json");

QJsonObject loadShippedFile()
{
    const auto bytes = assets::read(kCatalogPath);
    if (!bytes)
        throw bc::Error(QStringLiteral("The procedure catalogue is missing from this build."));
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        throw bc::Error(QStringLiteral("The procedure catalogue could not be read: ") + err.errorString());
    return doc.object();
}

} // namespace

std::optional<ProcedureCatalog> readCatalogFile(const QJsonObject &file)
{
    const QJsonValue groups = file.value(QStringLiteral("subspecialties"));
    if (file.value(QStringLiteral("type")).toString() != QLatin1String(kCatalogType) || !groups.isArray())
        return std::nullopt;
    ProcedureCatalog out;
    out.version = file.value(QStringLiteral("version")).toString();
    out.app = file.value(QStringLiteral("app")).toString();
    out.type = file.value(QStringLiteral("type")).toString();
    out.exportedAt = file.value(QStringLiteral("exported_at")).toString();
    out.cptNote = file.value(QStringLiteral("cpt_note")).toString();
    // Taken from the file as stated, not counted from the entries; 0 when it is absent or not a
    // number.
    out.proceduresWithCpt = file.value(QStringLiteral("procedures_with_cpt")).toInt();
    for (const QJsonValue &g : groups.toArray()) {
        const QJsonObject group = g.toObject();
        CatalogGroup cg;
        cg.subspecialty = group.value(QStringLiteral("subspecialty")).toString();
        for (const QJsonValue &e : group.value(QStringLiteral("procedures")).toArray()) {
            CatalogEntry entry;
            if (e.isString()) {
                entry.name = e.toString();
            } else {
                const QJsonObject o = e.toObject();
                entry.name = o.value(QStringLiteral("name")).toString();
                // Only non-empty texts count as codes: ["12345", 12345, ""] gives the single code
                // "12345". Order and repeats are kept.
                for (const QJsonValue &c : o.value(QStringLiteral("cpt")).toArray())
                    if (c.isString() && !c.toString().isEmpty())
                        entry.cpt << c.toString();
            }
            // The trimmed name is only tested; the entry keeps the name with its outer blanks,
            // which normalizeCatalogName removes whenever names are compared.
            if (entry.name.trimmed().isEmpty())
                continue;
            cg.procedures.append(entry);
        }
        // A group is kept even when none of its entries were, so a group's procedures may be
        // empty.
        out.subspecialties.append(cg);
    }
    return out;
}

const QJsonObject &procedureNameCatalogFile()
{
    static const QJsonObject file = loadShippedFile();
    return file;
}

const ProcedureCatalog &procedureNameCatalog()
{
    static const ProcedureCatalog catalog = [] {
        auto read = readCatalogFile(procedureNameCatalogFile());
        if (!read)
            throw bc::Error(QStringLiteral("The shipped procedure catalogue is not a catalogue file."));
        return *read;
    }();
    return catalog;
}

// Only outer white space goes; inner runs stay, so "Knee  Scope" with two blanks and "knee scope"
// are different keys.
QString normalizeCatalogName(const QString &name) { return name.trimmed().toLower(); }

std::optional<QString> catalogSubspecialtyFor(const QString &name)
{
    // Keys go through the same normalisation as the name looked up below; the two must stay alike
    // or lookups would miss.
    static const QHash<QString, QString> bySubspecialty = [] {
        QHash<QString, QString> map;
        for (const CatalogGroup &g : procedureNameCatalog().subspecialties)
            for (const CatalogEntry &e : g.procedures)
                // The first group that lists a name keeps it.
                if (const QString key = normalizeCatalogName(e.name); !map.contains(key))
                    map.insert(key, g.subspecialty);
        return map;
    }();
    const auto it = bySubspecialty.constFind(normalizeCatalogName(name));
    if (it == bySubspecialty.constEnd())
        return std::nullopt;
    return *it;
}

int distinctCatalogNames(const ProcedureCatalog &catalog)
{
    // A name listed in several groups counts once, so the result can be smaller than the sum of
    // the groups' sizes.
    QSet<QString> names;
    for (const CatalogGroup &g : catalog.subspecialties)
        for (const CatalogEntry &e : g.procedures)
            names.insert(normalizeCatalogName(e.name));
    return int(names.size());
}

} // namespace bc::catalogue
