// The built-in catalogue of procedure names, grouped by subspecialty, each name with the CPT code
// numbers that bill it (numbers only, no descriptors), and the reader of files in its format.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace bc::catalogue {

inline constexpr const char *kCatalogType = "procedure_names_only";

struct CatalogEntry {
    QString name;
    QStringList cpt; // five-digit code texts, in the order given
    bool operator==(const CatalogEntry &) const = default;
};

struct CatalogGroup {
    QString subspecialty;
    QList<CatalogEntry> procedures;
    bool operator==(const CatalogGroup &) const = default;
};

struct ProcedureCatalog {
    QString version;
    QString app;
    QString type;
    QString exportedAt;
    QString cptNote;
    int proceduresWithCpt = 0;
    QList<CatalogGroup> subspecialties;
};

// A catalogue file read: nullopt when its type is not procedure_names_only or it has no subspecialties
// list. A bare text in place of an entry is a name without codes; entries without a name are skipped.
std::optional<ProcedureCatalog> readCatalogFile(const QJsonObject &file);

// The built-in catalogue, read once from the shipped file and shared read-only.
const ProcedureCatalog &procedureNameCatalog();
// The shipped file as it is (the template import accepts it like any catalogue file).
const QJsonObject &procedureNameCatalogFile();

// Trimmed and lower-cased: the key names are compared by.
QString normalizeCatalogName(const QString &name);
// The subspecialty whose group lists the name (the first group in catalogue order), or none.
std::optional<QString> catalogSubspecialtyFor(const QString &name);
// Distinct names of a catalogue after normalizeCatalogName.
int distinctCatalogNames(const ProcedureCatalog &catalog);

} // namespace bc::catalogue
