// What the REST layer may name: the exposed tables with their columns and types, their keys,
// many-to-one links for embedding, and the remote procedures. Read once from PostgreSQL's
// catalog, so identifiers in SQL text only ever come from here.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

namespace bc::cloud {

class PgConn;

struct TableInfo {
    QString name;
    QStringList columns;               // in table order
    QHash<QString, QString> types;     // column -> SQL type name (format_type)
    QStringList primaryKey;
    QHash<QString, QPair<QString, QString>> links;  // embed name (target table) -> (local column, target column)
    bool hasColumn(const QString &c) const { return types.contains(c); }
};

struct RpcInfo {
    QString name;
    QStringList argNames;
    QStringList argTypes;
    bool returnsSet = false;
};

struct Catalog {
    QHash<QString, TableInfo> tables;
    QHash<QString, RpcInfo> rpcs;
    const TableInfo *table(const QString &name) const;
};

// Reads the public schema; err is set on failure.
Catalog loadCatalog(PgConn &db, QString *err);

} // namespace bc::cloud
