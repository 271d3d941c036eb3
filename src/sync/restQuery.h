// Builds table requests in the REST grammar of the cloud (select, filters, order, paging, upsert
// target). Column names must be plain identifiers; values are quoted and percent-encoded so that an
// id with commas, parentheses, quotes or "*" can never change what a filter means.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrlQuery>

namespace bc::sync {

class RestQuery {
public:
    explicit RestQuery(QString table);

    RestQuery &select(const QString &columns);
    RestQuery &eq(const QString &column, const QString &value);
    RestQuery &neq(const QString &column, const QString &value);
    RestQuery &gt(const QString &column, const QString &value);
    RestQuery &in(const QString &column, const QStringList &values);
    // A LIKE pattern: "*" is the wildcard; use likeEscape() on literal parts.
    RestQuery &like(const QString &column, const QString &pattern);
    RestQuery &isNull(const QString &column);
    RestQuery &order(const QString &column, bool ascending = true);
    RestQuery &limit(int n);
    RestQuery &offset(int n);
    RestQuery &onConflict(const QStringList &columns);

    const QString &table() const { return table_; }
    // "/rest/v1/<table>?<query>" with every part percent-encoded.
    QString pathAndQuery() const;

private:
    RestQuery &filter(const QString &column, const QString &opAndValue);

    QString table_;
    QList<QPair<QString, QString>> params_;
    QStringList order_;
};

// True for identifiers the builder accepts as table or column names.
bool isPlainIdentifier(const QString &name);
// One item of an in.(…) list, double-quoted with backslash escapes.
QString quoteListItem(const QString &value);
// Escapes LIKE metacharacters (% _ \) in a literal part of a pattern. The grammar has no escape
// for "*": it becomes "_" (any one character), so a pattern made from a literal holding "*" may
// also match other ids at that position; callers needing an exact prefix check the ids returned.
QString likeEscape(const QString &literal);

} // namespace bc::sync
