/*
 * Turns the query pairs and Prefer headers of a table request into plain records, checking form
 * only: whether a column exists is left to the code that builds the SQL. parseRestQuery walks the
 * pairs in order, gives select to parseSelect and takes a key that is no known parameter as a
 * column for parseFilter, which in turn uses parseInList for in lists. Parsing stops at the first
 * malformed piece, and an empty optional means success. After an error the output record may be
 * partly filled, so a caller may use it only on success.
 */
#include "restQuery.h"

namespace bc::cloud {

namespace {

// Most columns one select (embedded ones included) or columns list may name. The widest table has
// a few dozen; PostgreSQL refuses a target list past 1664 entries with an error of its own.
constexpr int kMaxListedColumns = 250;

RestError parseError(const QString &message, const QString &details = {})
{
    return RestError{400, "PGRST100", message, details, {}};
}

RestError tooManyColumns(const char *parameter)
{
    return parseError(QStringLiteral("\"too many columns in %1 parameter\"").arg(QLatin1String(parameter)),
                      QStringLiteral("at most %1 columns may be named").arg(kMaxListedColumns));
}

// Splits on commas outside parentheses and double quotes.
QStringList splitTopLevel(const QString &text)
{
    QStringList out;
    QString cur;
    int depth = 0;
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Inside quotes commas and parentheses are plain text. A backslash takes the next
        // character along, so an escaped quote does not end the quoted part.
        if (quoted) {
            cur += c;
            if (c == QLatin1Char('\\') && i + 1 < text.size())
                cur += text.at(++i);
            else if (c == QLatin1Char('"'))
                quoted = false;
            continue;
        }
        if (c == QLatin1Char('"'))
            quoted = true;
        else if (c == QLatin1Char('('))
            ++depth;
        else if (c == QLatin1Char(')'))
            --depth;
        // Only a comma at depth 0 ends an item: id,owner(name,email) gives id and
        // owner(name,email). Quotes and parentheses stay in the item for the caller to read.
        if (c == QLatin1Char(',') && depth == 0) {
            out.append(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last item has no comma behind it. Empty text thus gives one empty item, not an empty
    // list, and parseSelect refuses it.
    out.append(cur);
    return out;
}

// Letters and digits are judged by Unicode, not just ASCII, and the empty string fails. This keeps
// out the dots, quotes and parentheses that mean something in the grammar.
bool isPlainName(const QString &s)
{
    if (s.isEmpty())
        return false;
    for (QChar c : s)
        if (!(c.isLetterOrNumber() || c == QLatin1Char('_')))
            return false;
    return true;
}

// The ok flag turns down empty text, stray letters and numbers past the qint64 range; the second
// test turns down negatives. Zero passes, so limit=0 is a valid request.
std::optional<qint64> parseCount(const QString &s)
{
    bool ok = false;
    const qint64 v = s.toLongLong(&ok);
    if (!ok || v < 0)
        return std::nullopt;
    return v;
}

} // namespace

// Malformed quoting gives no list at all, while blank text gives an empty one. Traced example:
// a,"b,c", gives three items: a, then b,c, then an empty one for the comma at the end.
std::optional<QStringList> parseInList(const QString &text)
{
    // An item in double quotes may hold anything (backslash escapes the next character); a bare
    // item runs to the next comma and may hold anything else, a double quote included.
    QStringList items;
    if (text.trimmed().isEmpty())
        return items;
    int i = 0;
    const int n = int(text.size());
    while (true) {
        QString cur;
        if (i < n && text.at(i) == QLatin1Char('"')) {
            ++i;
            bool closed = false;
            while (i < n) {
                const QChar c = text.at(i++);
                // A backslash as the very last character has nothing to escape and is kept as
                // text; the closing quote is then missing, so the list is refused.
                if (c == QLatin1Char('\\') && i < n) {
                    cur += text.at(i++);
                } else if (c == QLatin1Char('"')) {
                    closed = true;
                    break;
                } else {
                    cur += c;
                }
            }
            if (!closed || (i < n && text.at(i) != QLatin1Char(',')))
                return std::nullopt;  // unterminated, or text after the closing quote
        } else {
            while (i < n && text.at(i) != QLatin1Char(','))
                cur += text.at(i++);
        }
        items.append(cur);
        if (i >= n)
            break;
        ++i;  // the comma
        if (i == n) {
            items.append(QString());
            break;
        }
    }
    return items;
}

std::optional<RestError> parseSelect(const QString &text, QList<SelectItem> *out)
{
    out->clear();
    // Counts top-level items and embedded columns together against the limit: id,owner(name,email)
    // costs four, for id, owner, name and email.
    int named = 0;
    for (QString item : splitTopLevel(text)) {
        if (++named > kMaxListedColumns) return tooManyColumns("select");
        item = item.trimmed();
        if (item.isEmpty())
            return parseError(QStringLiteral("\"failed to parse select parameter (%1)\"").arg(text));
        SelectItem s;
        const int paren = item.indexOf(QLatin1Char('('));
        if (paren >= 0) {
            if (!item.endsWith(QLatin1Char(')')))
                return parseError(QStringLiteral("\"failed to parse select parameter (%1)\"").arg(text));
            s.embed = item.left(paren).trimmed();
            if (!isPlainName(s.embed))
                return parseError(QStringLiteral("\"failed to parse select parameter (%1)\"").arg(text));
            // The inner text is cut at every comma with no regard to nesting. A second level such
            // as a(b(c)) therefore fails the name check on b(c), and a() fails on the empty name,
            // so an accepted embed has at least one column.
            for (QString c : item.mid(paren + 1, item.size() - paren - 2).split(QLatin1Char(','))) {
                c = c.trimmed();
                if (c != QLatin1String("*") && !isPlainName(c))
                    return parseError(QStringLiteral("\"failed to parse select parameter (%1)\"").arg(text));
                if (++named > kMaxListedColumns) return tooManyColumns("select");
                s.embedColumns.append(c);
            }
        } else {
            if (item != QLatin1String("*") && !isPlainName(item))
                return parseError(QStringLiteral("\"failed to parse select parameter (%1)\"").arg(text));
            s.column = item;
        }
        out->append(s);
    }
    return std::nullopt;
}

// Reads an optional not. prefix, the operator and the value. Only the first dot after the prefix
// splits, so a value may hold dots: not.eq.1.5 gives negate, operator eq and value 1.5. The output
// is written only on success.
std::optional<RestError> parseFilter(const QString &column, const QString &text, Filter *out)
{
    auto fail = [&] {
        return parseError(QStringLiteral("\"failed to parse filter (%1)\"").arg(text),
                          QStringLiteral("unexpected input in filter on %1").arg(column));
    };
    if (!isPlainName(column))
        return parseError(QStringLiteral("\"failed to parse filter (%1)\"").arg(text),
                          QStringLiteral("filters on embedded or unnamed columns are not supported"));
    Filter f;
    f.column = column;
    QString rest = text;
    if (rest.startsWith(QLatin1String("not."))) {
        f.negate = true;
        rest = rest.mid(4);
    }
    const int dot = rest.indexOf(QLatin1Char('.'));
    // Covers both a missing dot (-1) and an empty operator (0).
    if (dot <= 0)
        return fail();
    f.op = rest.left(dot);
    const QString value = rest.mid(dot + 1);
    static const QStringList scalarOps = {QStringLiteral("eq"), QStringLiteral("neq"), QStringLiteral("gt"),
                                          QStringLiteral("gte"), QStringLiteral("lt"), QStringLiteral("lte"),
                                          QStringLiteral("like"), QStringLiteral("ilike")};
    // Scalar values pass unchanged, the empty one included; whether a value suits the column's
    // type shows only when the database casts it.
    if (scalarOps.contains(f.op)) {
        f.value = value;
    } else if (f.op == QLatin1String("in")) {
        if (!value.startsWith(QLatin1Char('(')) || !value.endsWith(QLatin1Char(')')))
            return fail();
        // The outer parentheses go first. in.() is valid and gives an empty list, which matches no
        // row unless negated.
        auto items = parseInList(value.mid(1, value.size() - 2));
        if (!items)
            return fail();
        f.list = *items;
    } else if (f.op == QLatin1String("is")) {
        static const QStringList words = {QStringLiteral("null"), QStringLiteral("not_null"), QStringLiteral("true"),
                                          QStringLiteral("false"), QStringLiteral("unknown")};
        // Any letter case is accepted but lower case is stored, because buildWhere compares with
        // lower-case words and takes what it does not recognise as unknown. A word added here
        // needs a branch there.
        if (!words.contains(value.toLower()))
            return fail();
        f.value = value.toLower();
    } else {
        return fail();
    }
    *out = f;
    return std::nullopt;
}

// When a parameter is repeated, the last select, limit or offset wins, while order, on_conflict,
// columns and filters add up.
std::optional<RestError> parseRestQuery(const QList<QPair<QString, QString>> &query, RestQuery *out)
{
    *out = RestQuery{};
    for (const auto &[key, value] : query) {
        if (key == QLatin1String("select")) {
            if (auto e = parseSelect(value, &out->select))
                return e;
        } else if (key == QLatin1String("order")) {
            for (QString item : value.split(QLatin1Char(','))) {
                const QStringList parts = item.trimmed().split(QLatin1Char('.'));
                OrderItem o;
                o.column = parts.value(0);
                if (!isPlainName(o.column) || parts.size() > 3)
                    return parseError(QStringLiteral("\"failed to parse order (%1)\"").arg(value));
                // The words after the column may come in either order, and of two that clash the
                // later wins: name.nullslast.desc means the same as name.desc.nullslast.
                for (int i = 1; i < parts.size(); ++i) {
                    const QString &p = parts[i];
                    if (p == QLatin1String("asc")) o.desc = false;
                    else if (p == QLatin1String("desc")) o.desc = true;
                    else if (p == QLatin1String("nullsfirst")) o.nulls = 1;
                    else if (p == QLatin1String("nullslast")) o.nulls = 2;
                    else return parseError(QStringLiteral("\"failed to parse order (%1)\"").arg(value));
                }
                out->order.append(o);
            }
        } else if (key == QLatin1String("limit") || key == QLatin1String("offset")) {
            auto n = parseCount(value);
            if (!n)
                return parseError(QStringLiteral("\"failed to parse %1 (%2)\"").arg(key, value));
            (key == QLatin1String("limit") ? out->limit : out->offset) = n;
        } else if (key == QLatin1String("on_conflict")) {
            for (const QString &c : value.split(QLatin1Char(','))) {
                if (!isPlainName(c.trimmed()))
                    return parseError(QStringLiteral("\"failed to parse on_conflict (%1)\"").arg(value));
                out->onConflict.append(c.trimmed());
            }
        } else if (key == QLatin1String("columns")) {
            // Names may be quoted here, but must still be plain once unquoted. An empty value
            // leaves the list empty, which handleInsert reads as no columns parameter at all.
            auto items = parseInList(value);
            if (!items)
                return parseError(QStringLiteral("\"failed to parse columns (%1)\"").arg(value));
            if (items->size() > kMaxListedColumns) return tooManyColumns("columns");
            for (const QString &c : *items) {
                if (!isPlainName(c.trimmed()))
                    return parseError(QStringLiteral("\"failed to parse columns (%1)\"").arg(value));
                out->columns.append(c.trimmed());
            }
        } else {
            // A column may be filtered more than once, which is how a range is written: age=gte.18
            // and age=lt.65 become two filters, later joined with AND.
            Filter f;
            if (auto e = parseFilter(key, value, &f))
                return e;
            out->filters.append(f);
        }
    }
    return std::nullopt;
}

// Tokens must match exactly, lower case included, and unknown ones are passed over without an
// error. They are read in order, so a later resolution or return token overrides an earlier one.
Prefer parsePrefer(const QList<QByteArray> &headers)
{
    Prefer p;
    for (const QByteArray &h : headers) {
        for (QByteArray token : h.split(',')) {
            token = token.trimmed();
            if (token == "resolution=merge-duplicates") p.resolution = QStringLiteral("merge-duplicates");
            else if (token == "resolution=ignore-duplicates") p.resolution = QStringLiteral("ignore-duplicates");
            else if (token == "return=representation") p.representation = true;
            else if (token == "return=minimal") p.representation = false;
            else if (token == "count=exact") p.countExact = true;
            else if (token == "missing=default") p.missingDefault = true;
        }
    }
    return p;
}

} // namespace bc::cloud
