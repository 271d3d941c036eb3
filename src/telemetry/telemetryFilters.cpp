/*
 * Decides which parts of analytics events, breadcrumbs and crash events may be sent, then checks
 * the keys and builds the settings of both services. filterAnalyticsEvent builds a new event and
 * copies in what its rules admit, whereas scrubCrashEvent edits a copy of its input, so a field it
 * does not handle passes through; it hands each breadcrumb to scrubBreadcrumb. Free text goes
 * through scrubTelemetryText, addresses through stripUrlQuery, which keeps the path, or urlOrigin,
 * which drops it. Apart from analyticsConfig, which reads a setting, results rest on the arguments
 * and constant tables, so no order of calls is needed.
 */
#include "telemetry/telemetryFilters.h"

#include "core/config.h"

#include <QJsonArray>

namespace bc::telemetry {

// An event with an empty map may be sent but carries no properties of its own. A value not listed
// costs only that property: card_created with source "other" still goes out, without source.
const std::map<QString, AllowedProperties> ANALYTICS_EVENTS = {
    {QStringLiteral("signed_up"), {}},
    {QStringLiteral("surgeon_added"), {{QStringLiteral("source"), {QStringLiteral("own"), QStringLiteral("library")}}}},
    {QStringLiteral("card_created"), {{QStringLiteral("source"), {QStringLiteral("own"), QStringLiteral("library")}}}},
    {QStringLiteral("email_link_opened"),
     {{QStringLiteral("campaign"), {QStringLiteral("sunday")}},
      {QStringLiteral("target"), {QStringLiteral("card"), QStringLiteral("surgeon"), QStringLiteral("add_attending")}}}},
    {QStringLiteral("share_created"), {}},
    {QStringLiteral("share_saved"), {{QStringLiteral("attending"), {QStringLiteral("new"), QStringLiteral("existing")}}}},
};

// Names here must begin with "$", because filterAnalyticsEvent looks in this list only for names
// with that prefix.
const QStringList kSystemEvents = {QStringLiteral("$identify"), QStringLiteral("$snapshot"),
                                   QStringLiteral("$feature_flag_called"), QStringLiteral("$opt_in")};

namespace {

const QRegularExpression &uuidPattern()
{
    static const QRegularExpression re(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

// One pass over a text: quoted text, addresses, e-mail addresses and file paths, leftmost first.
// A character that ends an address or a path: a blank, a quote mark, a backquote or ")".
#define BC_STOP "\\s\"'`)\\x{201C}\\x{201D}\\x{2018}\\x{2019}"
const QRegularExpression &scrubPattern()
{
    // At one position the first alternative that fits wins, and a match consumes its text, so an
    // address inside quotes vanishes with the quote. A path needs two separators with text after
    // the last: "/a/b" matches, while "and/or" stays as it is. The group names tell
    // scrubTelemetryText which replacement to use.
    static const QRegularExpression re(QStringLiteral(
        "(?<quoted>\"[^\"\\n]*\"|\\x{201C}[^\\x{201D}\\n]*\\x{201D})"
        "|(?<address>[A-Za-z][A-Za-z0-9+.\\-]*://[^" BC_STOP "]*)"
        "|(?<email>[A-Za-z0-9._%+\\-]+@[A-Za-z0-9\\-]+(?:\\.[A-Za-z0-9\\-]+)+)"
        "|(?<path>(?:[A-Za-z]:)?[/\\\\][^" BC_STOP "]*[/\\\\][^" BC_STOP "]+)"));
    return re;
}

// Must list the same characters as BC_STOP, since extendPath carries on from where the pattern
// stopped.
bool isStop(QChar c)
{
    static const QString stops = QStringLiteral("\"'`)\u201C\u201D\u2018\u2019");
    return c.isSpace() || stops.contains(c);
}
#undef BC_STOP

// A path runs on across a blank while the next word holds "/" or "\" ("C:\Users\First Last\op.pdf").
qsizetype extendPath(const QString &text, qsizetype end)
{
    for (;;) {
        qsizetype i = end;
        if (i >= text.size() || text.at(i) != QLatin1Char(' '))
            return end;
        while (i < text.size() && text.at(i) == QLatin1Char(' '))
            ++i;
        qsizetype j = i;
        bool slash = false;
        while (j < text.size() && !isStop(text.at(j))) {
            slash = slash || text.at(j) == QLatin1Char('/') || text.at(j) == QLatin1Char('\\');
            ++j;
        }
        if (!slash || j == i)
            return end;
        end = j;
    }
}

QString cutToLimit(const QString &text)
{
    if (text.size() <= kTextLimit)
        return text;
    qsizetype n = kTextLimit;
    // The limit counts UTF-16 units, so the cut could fall inside a surrogate pair. If unit 200 is
    // the first half of one, it is left out too and 199 units remain.
    if (text.at(n - 1).isHighSurrogate())
        --n;
    return text.left(n);
}

// A missing key gives an undefined value, which stripUrlQuery returns unchanged; callers test
// contains() first so that no field is added.
QJsonValue stripField(const QJsonObject &o, const QString &key) { return stripUrlQuery(o.value(key)); }

} // namespace

bool isUrlLikeName(const QString &name)
{
    const QString n = name.toLower();
    return n.endsWith(QLatin1String("url")) || n.endsWith(QLatin1String("referrer")) || n.endsWith(QLatin1String("href"));
}

bool isAccountUuid(const QString &id) { return uuidPattern().match(id).hasMatch(); }

QString stripUrlQuery(const QString &text)
{
    qsizetype cut = text.size();
    // The earlier of the two marks wins, whatever their order: in "/a#b?c" the "?" is at 4 and the
    // "#" at 2, so "/a" remains.
    for (QChar c : {QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = text.indexOf(c);
        if (at >= 0 && at < cut)
            cut = at;
    }
    return text.left(cut);
}

QJsonValue stripUrlQuery(const QJsonValue &value)
{
    return value.isString() ? QJsonValue(stripUrlQuery(value.toString())) : value;
}

QString urlOrigin(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("^([A-Za-z][A-Za-z0-9+.\\-]*)://([^/?#\\s]*)"));
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        return QStringLiteral("[relative]");
    QString authority = m.captured(2);
    // A user name and password before the host are not part of the origin.
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    // Searching for the last "@" also removes a password that itself contains one.
    if (at >= 0)
        authority = authority.mid(at + 1);
    return m.captured(1) + QStringLiteral("://") + authority;
}

QJsonValue urlOrigin(const QJsonValue &value) { return value.isString() ? QJsonValue(urlOrigin(value.toString())) : value; }

QString scrubTelemetryText(const QString &text)
{
    QString out;
    out.reserve(qMin<qsizetype>(text.size(), 4 * kTextLimit));
    qsizetype pos = 0;
    auto it = scrubPattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (m.capturedStart() < pos)
            continue; // inside a path that ran on across a blank
        out += QStringView(text).mid(pos, m.capturedStart() - pos);
        qsizetype end = m.capturedEnd();
        if (m.capturedStart(u"quoted") >= 0) {
            out += QStringLiteral("[text]");
        } else if (m.capturedStart(u"address") >= 0) {
            out += urlOrigin(m.captured()) + QStringLiteral("/[path]");
        } else if (m.capturedStart(u"email") >= 0) {
            out += QStringLiteral("[email]");
        } else {
            // The iterator knows nothing of this longer end, so it may still deliver matches from
            // inside the path; the test against pos at the top of the loop skips them.
            end = extendPath(text, end);
            out += QStringLiteral("[path]");
        }
        pos = end;
        // Nothing past the cut matters; stop early on long texts.
        if (out.size() > kTextLimit)
            return cutToLimit(out);
    }
    out += QStringView(text).mid(pos);
    return cutToLimit(out);
}

QJsonValue scrubTelemetryText(const QJsonValue &value)
{
    return value.isString() ? QJsonValue(scrubTelemetryText(value.toString())) : value;
}

QJsonObject allowedEventProperties(const QString &event, const QJsonObject &properties)
{
    QJsonObject out;
    const auto spec = ANALYTICS_EVENTS.find(event);
    if (spec == ANALYTICS_EVENTS.end())
        return out;
    // Walks the allowed names rather than the incoming ones, so an unknown property is never
    // looked at. Values must be text and match exactly, case included: for surgeon_added, {source:
    // "own", name: "x"} gives {source: "own"}.
    for (const auto &[name, values] : spec->second) {
        const QJsonValue v = properties.value(name);
        if (v.isString() && values.contains(v.toString()))
            out.insert(name, v);
    }
    return out;
}

// Works in steps: check the name, copy the service's own fields, add the allowed properties of a
// product event, strip the addresses in snapshot data, then assemble the result. A value that is
// no object, or has no text as its name, is dropped.
std::optional<QJsonObject> filterAnalyticsEvent(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject event = value.toObject();
    const QJsonValue nameValue = event.value(QStringLiteral("event"));
    if (!nameValue.isString())
        return std::nullopt;
    const QString name = nameValue.toString();
    const bool system = name.startsWith(QLatin1Char('$'));
    // The "$" prefix alone picks the list, so a "$" name missing from kSystemEvents is dropped
    // even if it were in ANALYTICS_EVENTS.
    if (system ? !kSystemEvents.contains(name) : ANALYTICS_EVENTS.find(name) == ANALYTICS_EVENTS.end())
        return std::nullopt;

    const QJsonObject incoming = event.value(QStringLiteral("properties")).toObject();
    QJsonObject props;
    for (auto it = incoming.begin(); it != incoming.end(); ++it) {
        const QString &key = it.key();
        // Person-property sets are never sent: they are where names and addresses would travel.
        if (key == QLatin1String("$set") || key == QLatin1String("$set_once"))
            continue;
        // Properties without "$" are held back here, except the two the service itself uses. Those
        // of a product event can return only through allowedEventProperties below; those of a
        // system event do not return.
        if (!key.startsWith(QLatin1Char('$')) && key != QLatin1String("token") && key != QLatin1String("distinct_id"))
            continue;
        props.insert(key, isUrlLikeName(key) ? stripUrlQuery(it.value()) : it.value());
    }
    if (!system) {
        // Reads incoming, not props, because the loop above has already left the product
        // properties out of props.
        const QJsonObject allowed = allowedEventProperties(name, incoming);
        for (auto it = allowed.begin(); it != allowed.end(); ++it)
            props.insert(it.key(), it.value());
    }
    if (props.contains(QStringLiteral("$snapshot_data"))) {
        QJsonArray items;
        // Qt's JSON getters return copies, so each changed object must be put back into its
        // parent: payload into data, data into the item, the item into the new array. Without
        // these inserts the stripped href would be lost and the old one sent. A "$snapshot_data"
        // that is no array becomes an empty one.
        for (const QJsonValue &item : props.value(QStringLiteral("$snapshot_data")).toArray()) {
            QJsonObject o = item.toObject();
            QJsonObject data = o.value(QStringLiteral("data")).toObject();
            if (data.contains(QStringLiteral("href")))
                data.insert(QStringLiteral("href"), stripField(data, QStringLiteral("href")));
            QJsonObject payload = data.value(QStringLiteral("payload")).toObject();
            if (payload.contains(QStringLiteral("href"))) {
                payload.insert(QStringLiteral("href"), stripField(payload, QStringLiteral("href")));
                data.insert(QStringLiteral("payload"), payload);
            }
            if (o.contains(QStringLiteral("data")))
                o.insert(QStringLiteral("data"), data);
            items.append(item.isObject() ? QJsonValue(o) : item);
        }
        props.insert(QStringLiteral("$snapshot_data"), items);
    }

    QJsonObject out;
    out.insert(QStringLiteral("event"), name);
    out.insert(QStringLiteral("properties"), props);
    // Only these two outer fields are carried over, and only as text; other fields beside "event"
    // and "properties" stay behind.
    for (const char *key : {"uuid", "timestamp"})
        if (event.value(QLatin1String(key)).isString())
            out.insert(QLatin1String(key), event.value(QLatin1String(key)));
    return out;
}

// The category picks the treatment: "console" is dropped, "ui." crumbs are rebuilt from four
// fields, navigation loses its queries, and requests lose their message and the path of their url.
// A crumb of another category, or with none, is returned unchanged.
std::optional<QJsonObject> scrubBreadcrumb(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    QJsonObject crumb = value.toObject();
    const QString category = crumb.value(QStringLiteral("category")).toString();
    if (category == QLatin1String("console"))
        return std::nullopt;
    if (category.startsWith(QLatin1String("ui."))) {
        // Starting from an empty object keeps message and data out, whatever they hold.
        QJsonObject kept;
        for (const char *key : {"category", "type", "level", "timestamp"})
            if (crumb.contains(QLatin1String(key)))
                kept.insert(QLatin1String(key), crumb.value(QLatin1String(key)));
        return kept;
    }
    QJsonObject data = crumb.value(QStringLiteral("data")).toObject();
    if (category == QLatin1String("navigation")) {
        for (const char *key : {"from", "to"})
            if (data.contains(QLatin1String(key)))
                data.insert(QLatin1String(key), stripUrlQuery(data.value(QLatin1String(key))));
        // Written back only if the crumb had data, so that no empty object is added.
        if (crumb.contains(QStringLiteral("data")))
            crumb.insert(QStringLiteral("data"), data);
    } else if (category == QLatin1String("fetch") || category == QLatin1String("xhr")) {
        crumb.remove(QStringLiteral("message"));
        if (data.contains(QStringLiteral("url"))) {
            data.insert(QStringLiteral("url"), urlOrigin(data.value(QStringLiteral("url"))));
            crumb.insert(QStringLiteral("data"), data);
        }
    }
    return crumb;
}

// Handles each section only when it is present, and always returns an event; unlike the analytics
// filter it cannot drop one.
QJsonObject scrubCrashEvent(const QJsonObject &incoming)
{
    QJsonObject event = incoming;
    if (event.value(QStringLiteral("request")).isObject()) {
        QJsonObject request = event.value(QStringLiteral("request")).toObject();
        // query_string must go as well, or it would repeat what is cut from the url below.
        for (const char *key : {"data", "cookies", "headers", "query_string"})
            request.remove(QLatin1String(key));
        if (request.contains(QStringLiteral("url")))
            request.insert(QStringLiteral("url"), stripField(request, QStringLiteral("url")));
        event.insert(QStringLiteral("request"), request);
    }
    if (event.contains(QStringLiteral("user"))) {
        const QJsonValue id = event.value(QStringLiteral("user")).toObject().value(QStringLiteral("id"));
        // Only the id survives: {id: "7", email: "x"} becomes {id: "7"}. Without a usable id the
        // whole user is removed, also when it is no object.
        if (id.isUndefined() || id.isNull() || (id.isString() && id.toString().isEmpty()))
            event.remove(QStringLiteral("user"));
        else
            event.insert(QStringLiteral("user"), QJsonObject{{QStringLiteral("id"), id}});
    }
    const QJsonValue message = event.value(QStringLiteral("message"));
    if (message.isString()) {
        event.insert(QStringLiteral("message"), scrubTelemetryText(message));
    } else if (message.isObject()) {
        QJsonObject m = message.toObject();
        // params is removed whole, since only message and formatted go through the text scrubbing.
        m.remove(QStringLiteral("params"));
        for (const char *key : {"message", "formatted"})
            if (m.contains(QLatin1String(key)))
                m.insert(QLatin1String(key), scrubTelemetryText(m.value(QLatin1String(key))));
        event.insert(QStringLiteral("message"), m);
    }
    if (event.value(QStringLiteral("exception")).isObject()) {
        QJsonObject exception = event.value(QStringLiteral("exception")).toObject();
        QJsonArray values;
        for (const QJsonValue &v : exception.value(QStringLiteral("values")).toArray()) {
            QJsonObject e = v.toObject();
            if (e.contains(QStringLiteral("value")))
                e.insert(QStringLiteral("value"), scrubTelemetryText(e.value(QStringLiteral("value"))));
            values.append(e);
        }
        exception.insert(QStringLiteral("values"), values);
        event.insert(QStringLiteral("exception"), exception);
    }
    const QJsonValue crumbs = event.value(QStringLiteral("breadcrumbs"));
    if (!crumbs.isUndefined()) {
        // Breadcrumbs come either as a bare list or as {values: [...]}, and the result keeps the
        // shape it came in. Dropped crumbs leave no gap in the list.
        const bool wrapped = crumbs.isObject();
        const QJsonArray list = wrapped ? crumbs.toObject().value(QStringLiteral("values")).toArray() : crumbs.toArray();
        QJsonArray kept;
        for (const QJsonValue &c : list)
            if (auto scrubbed = scrubBreadcrumb(c))
                kept.append(*scrubbed);
        event.insert(QStringLiteral("breadcrumbs"), wrapped ? QJsonValue(QJsonObject{{QStringLiteral("values"), kept}}) : QJsonValue(kept));
    }
    return event;
}

bool analyticsKeyWellFormed(const QString &key)
{
    static const QRegularExpression re(QStringLiteral("^[a-z]{3}_[A-Za-z0-9]{44}$"));
    return re.match(key).hasMatch();
}

std::optional<CrashDsn> parseCrashDsn(const QString &dsn)
{
    // The three groups fill CrashDsn in order. Only https, a lowercase hexadecimal key and a host
    // that begins and ends with a letter or digit are accepted; ":" is not allowed in the host, so
    // a port makes the whole text fail.
    static const QRegularExpression re(
        QStringLiteral("^https://([0-9a-f]{32})@([A-Za-z0-9](?:[A-Za-z0-9.\\-]*[A-Za-z0-9])?)/([0-9]{16})$"));
    const QRegularExpressionMatch m = re.match(dsn);
    if (!m.hasMatch())
        return std::nullopt;
    return CrashDsn{m.captured(1), m.captured(2), m.captured(3)};
}

AnalyticsConfig analyticsConfig()
{
    AnalyticsConfig c;
    QString origin = config(cfg::productOrigin).trimmed();
    while (origin.endsWith(QLatin1Char('/')))
        origin.chop(1);
    c.apiHost = origin + QStringLiteral("/ingest");
    return c;
}

CrashReportConfig crashReportConfig(const QString &dsn)
{
    CrashReportConfig c;
    c.dsn = dsn;
    c.environment = QStringLiteral("desktop");
    c.release = QString::fromLatin1(kProductShortName) + QLatin1Char('@') + QString::fromLatin1(kProductVersion);
    // The pattern has no anchors, so crashMessageIgnored also finds it in the middle of a longer
    // message.
    c.ignoreErrors = QRegularExpression(
        QStringLiteral("Object Not Found Matching Id:\\d+, MethodName:\\w+, ParamCount:\\d+"));
    return c;
}

bool crashMessageIgnored(const CrashReportConfig &config, const QString &message)
{
    // Validity is tested first, so an invalid pattern ignores nothing and its messages are still
    // reported.
    return config.ignoreErrors.isValid() && config.ignoreErrors.match(message).hasMatch();
}

} // namespace bc::telemetry
