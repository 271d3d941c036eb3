// The table-request grammar the cloud accepts under /rest/v1 (select with one level of embedding,
// col=op.value filters, order, limit/offset, on_conflict, columns, and the Prefer header),
// parsed into plain records. Nothing here touches SQL.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

namespace bc::cloud {

struct RestError {
    int status = 400;
    QByteArray code;
    QString message;
    QString details;
    QString hint;
};

struct SelectItem {
    QString column;          // a column, or "*"
    QString embed;           // set for an embedded resource: its name
    QStringList embedColumns;  // columns of the embedded resource ("*" allowed)
};

struct Filter {
    QString column;
    bool negate = false;
    QString op;              // eq neq gt gte lt lte like ilike in is
    QString value;           // for scalar ops and is
    QStringList list;        // for in
};

struct OrderItem {
    QString column;
    bool desc = false;
    int nulls = 0;           // 0 default, 1 first, 2 last
};

struct RestQuery {
    QList<SelectItem> select;  // empty: "*"
    QList<Filter> filters;
    QList<OrderItem> order;
    std::optional<qint64> limit;
    std::optional<qint64> offset;
    QStringList onConflict;
    QStringList columns;
};

struct Prefer {
    QString resolution;      // "", merge-duplicates, ignore-duplicates
    bool representation = false;
    bool countExact = false;
    bool missingDefault = false;
};

// Parses the query pairs of a table request. Answers the error for a malformed one.
std::optional<RestError> parseRestQuery(const QList<QPair<QString, QString>> &query, RestQuery *out);
std::optional<RestError> parseSelect(const QString &text, QList<SelectItem> *out);
std::optional<RestError> parseFilter(const QString &column, const QString &text, Filter *out);
// The items of an in.(…) list: comma separated, double quotes with backslash escapes.
std::optional<QStringList> parseInList(const QString &text);
Prefer parsePrefer(const QList<QByteArray> &headers);

} // namespace bc::cloud
