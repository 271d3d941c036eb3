// Small pieces shared by the catalogue and card repositories: guarded transactions on the active
// vault, JSON text of lists and objects, id lists bound as one parameter, and checked one-statement
// updates built from a field map.
#pragma once

#include "db/mediaRepo.h"
#include "db/query.h"
#include "db/vault.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <utility>

namespace bc::db {

// Runs fn() in one transaction on the active vault after checking that writes are allowed.
template <typename Fn> auto guardedTransaction(Fn &&fn) -> decltype(fn())
{
    checkWritable();
    return withTransaction(getActiveDb(), std::forward<Fn>(fn));
}

inline QString compactJson(const QJsonArray &list)
{
    return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
}
inline QString compactJson(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A list of ids as one parameter, for "x IN (SELECT value FROM json_each(?))".
inline QString idListParam(const QStringList &ids) { return compactJson(QJsonArray::fromStringList(ids)); }

// A text parameter that is never NULL (a null QString binds as "").
inline QVariant textParam(const QString &text) { return text.isNull() ? QVariant(QStringLiteral("")) : QVariant(text); }

// "UPDATE <table> SET <col> = ?, ... WHERE <keyColumn> = ?" for the given values, guarded. table and
// keyColumn are the repository's own constants; the column names must have been checked against the
// table (requireKnownColumns) by the caller. Nothing is written for no values.
inline void updateColumns(const QString &table, const QString &keyColumn, const QVariant &key,
                          const QList<std::pair<QString, QVariant>> &values)
{
    if (values.isEmpty())
        return;
    QStringList sets;
    QVariantList params;
    for (const auto &[column, value] : values) {
        sets << column + QStringLiteral(" = ?");
        params << value;
    }
    params << key;
    guardedWrite(QStringLiteral("UPDATE %1 SET %2 WHERE %3 = ?").arg(table, sets.join(QStringLiteral(", ")), keyColumn),
                 params);
}

} // namespace bc::db
