/*
 * Collects a table request through chained calls and renders it to a path in pathAndQuery(). Names
 * are checked as they come in, and a bad one throws. Values stay raw in params_ and are
 * percent-encoded at rendering, so callers must not encode them beforehand. Sort columns gather in
 * order_ instead, since they share one parameter.
 */
#include "sync/restQuery.h"

#include "core/error.h"

#include <QRegularExpression>
#include <QUrl>

namespace bc::sync {

bool isPlainIdentifier(const QString &name)
{
    // One leading character plus up to 62 more makes 63 the longest name; an empty name fails.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]{0,62}$"));
    return re.match(name).hasMatch();
}

static void requireIdentifier(const QString &name)
{
    if (!isPlainIdentifier(name))
        throw Error(QStringLiteral("Not a column name: %1").arg(name));
}

QString quoteListItem(const QString &value)
{
    QString out = QStringLiteral("\"");
    for (QChar c : value) {
        // The backslash needs escaping too, or a value ending in one would escape the closing
        // quote. The value a"b becomes "a\"b".
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        out += c;
    }
    return out + QLatin1Char('"');
}

QString likeEscape(const QString &literal)
{
    QString out;
    for (QChar c : literal) {
        // The table API turns every "*" into "%", escaped or not, so a literal star can only be
        // matched as any one character.
        if (c == QLatin1Char('*')) {
            out += QLatin1Char('_');
            continue;
        }
        if (c == QLatin1Char('%') || c == QLatin1Char('_') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

RestQuery::RestQuery(QString table) : table_(std::move(table)) { requireIdentifier(table_); }

RestQuery &RestQuery::select(const QString &columns)
{
    // Column lists may hold "*" and one embedded resource "name(a,b)"; nothing else.
    static const QRegularExpression re(QStringLiteral("^(\\*|[A-Za-z_][A-Za-z0-9_]*(\\([A-Za-z0-9_,*]+\\))?)"
                                                      "(,(\\*|[A-Za-z_][A-Za-z0-9_]*(\\([A-Za-z0-9_,*]+\\))?))*$"));
    if (!re.match(columns).hasMatch())
        throw Error(QStringLiteral("Not a column list: %1").arg(columns));
    params_.append({QStringLiteral("select"), columns});
    return *this;
}

RestQuery &RestQuery::filter(const QString &column, const QString &opAndValue)
{
    requireIdentifier(column);
    // Appends rather than replaces, so two filters on one column, such as gt and neq, both reach
    // the request.
    params_.append({column, opAndValue});
    return *this;
}

RestQuery &RestQuery::eq(const QString &c, const QString &v) { return filter(c, QStringLiteral("eq.") + v); }
RestQuery &RestQuery::neq(const QString &c, const QString &v) { return filter(c, QStringLiteral("neq.") + v); }
RestQuery &RestQuery::gt(const QString &c, const QString &v) { return filter(c, QStringLiteral("gt.") + v); }
RestQuery &RestQuery::like(const QString &c, const QString &p) { return filter(c, QStringLiteral("like.") + p); }
RestQuery &RestQuery::isNull(const QString &c) { return filter(c, QStringLiteral("is.null")); }

RestQuery &RestQuery::in(const QString &column, const QStringList &values)
{
    QStringList items;
    for (const QString &v : values)
        items << quoteListItem(v);
    // The values a and b,c give in.("a","b,c"). An empty list still adds the filter, as in.().
    return filter(column, QStringLiteral("in.(") + items.join(QLatin1Char(',')) + QLatin1Char(')'));
}

RestQuery &RestQuery::order(const QString &column, bool ascending)
{
    requireIdentifier(column);
    // Repeated calls add up, and the column given first stays first in the list.
    order_ << column + (ascending ? QStringLiteral(".asc") : QStringLiteral(".desc"));
    return *this;
}

RestQuery &RestQuery::limit(int n)
{
    // A negative count is sent as 0, not left out.
    params_.append({QStringLiteral("limit"), QString::number(std::max(0, n))});
    return *this;
}

RestQuery &RestQuery::offset(int n)
{
    params_.append({QStringLiteral("offset"), QString::number(std::max(0, n))});
    return *this;
}

RestQuery &RestQuery::onConflict(const QStringList &columns)
{
    for (const QString &c : columns)
        requireIdentifier(c);
    params_.append({QStringLiteral("on_conflict"), columns.join(QLatin1Char(','))});
    return *this;
}

QString RestQuery::pathAndQuery() const
{
    QStringList parts;
    // The characters kept literal serve the grammar's lists and operators. An "&" or "=" inside a
    // value is encoded, so it cannot start another parameter.
    auto enc = [](const QString &s) { return QString::fromLatin1(QUrl::toPercentEncoding(s, "*(),.")); };
    for (const auto &[k, v] : params_)
        parts << enc(k) + QLatin1Char('=') + enc(v);
    if (!order_.isEmpty())
        parts << QStringLiteral("order=") + enc(order_.join(QLatin1Char(',')));
    QString out = QStringLiteral("/rest/v1/") + table_;
    if (!parts.isEmpty())
        out += QLatin1Char('?') + parts.join(QLatin1Char('&'));
    return out;
}

} // namespace bc::sync
