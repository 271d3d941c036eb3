/*
 * Talks to one cloud function, where the "action" in the request body picks the operation. Each
 * method builds its body, hands it to call() and turns the JSON answer into a struct. call() is
 * where failures of the transport, the HTTP status or the answer itself become thrown errors, so
 * the methods read an answer that has passed those checks. Fields are read leniently, with absent
 * ones turning empty, false, zero or none, except for a new link's token and a shared card's
 * procedures, without which the result is refused.
 */
#include "workspaces/cardShareClient.h"

#include "core/config.h"
#include "core/error.h"
#include "sync/cloudClient.h"
#include "workspaces/shareCard.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace bc::workspaces {

namespace {

// Parsing is only a check: the text is returned as it came, not reformatted. A value that is no
// string or no date gives none.
std::optional<QString> isoOrNone(const QJsonValue &v)
{
    if (!v.isString())
        return std::nullopt;
    QDateTime at = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
    if (!at.isValid())
        at = QDateTime::fromString(v.toString(), Qt::ISODate);
    if (!at.isValid())
        return std::nullopt;
    return v.toString();
}

// The string "true" or the number 1 counts as false, so a malformed answer never switches anything
// on.
bool exactlyTrue(const QJsonValue &v) { return v.isBool() && v.toBool(); }

// toInteger gives 0 for a number that is not whole, so 2.5 becomes 0 as well.
qint64 numberOr0(const QJsonValue &v) { return v.isDouble() ? v.toInteger() : 0; }

[[noreturn]] void raise(const ShareError &e) { throw bc::Error(e.message, e.code, e.status.value_or(0)); }

} // namespace

bool isShareToken(const QString &token)
{
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{32}$"));
    return re.match(token).hasMatch();
}

QCoro::Task<QJsonObject> CardShareClient::call(QJsonObject body)
{
    sync::CloudResponse r;
    // Tells a request that threw from one that was answered. The first has neither status nor
    // body, so the error is chosen from two empty values.
    bool reached = false;
    try {
        QCoro::Task<sync::CloudResponse> asking =
            client_.request("POST", QStringLiteral("/functions/v1/card-share"), QJsonDocument(body).toJson(QJsonDocument::Compact),
                            {{"Content-Type", "application/json"}});
        r = co_await asking;
        reached = true;
    } catch (...) {
        bc::logCaught(QStringLiteral("[Bramblecrest] card-share call failed"));
    }
    if (!reached)
        raise(shareErrorFor(std::nullopt, std::nullopt));
    // A body that is not JSON, or is JSON but not an object, leaves json empty; the status then
    // decides alone.
    const QJsonDocument doc = QJsonDocument::fromJson(r.body);
    const std::optional<QJsonObject> json = doc.isObject() ? std::optional<QJsonObject>(doc.object()) : std::nullopt;
    if (r.status < 200 || r.status > 299)
        raise(shareErrorFor(r.status, json));
    // An answer in the 200s can still carry an error. The status is left out here, because it
    // would speak of success.
    if (json && json->contains(QStringLiteral("error")))
        raise(shareErrorFor(std::nullopt, json));
    // A success without a JSON object becomes an empty one, so status() then reports three times
    // false and list() no links.
    co_return json.value_or(QJsonObject());
}

QCoro::Task<ShareStatusAnswer> CardShareClient::status()
{
    QCoro::Task<QJsonObject> asking = call({{QStringLiteral("action"), QStringLiteral("status")}});
    const QJsonObject o = co_await asking;
    co_return ShareStatusAnswer{exactlyTrue(o.value(QStringLiteral("enabled"))), exactlyTrue(o.value(QStringLiteral("canCreate"))),
                                exactlyTrue(o.value(QStringLiteral("paused")))};
}

QCoro::Task<ShareLink> CardShareClient::create(formats::Json bundle)
{
    // consent is always sent as true and nothing here asks for it, so that has to be settled
    // before create() is called.
    QCoro::Task<QJsonObject> asking = call({{QStringLiteral("action"), QStringLiteral("create")},
                                            {QStringLiteral("consent"), true},
                                            {QStringLiteral("bundle"), bundle.toQt()}});
    const QJsonObject o = co_await asking;
    ShareLink l;
    l.token = o.value(QStringLiteral("token")).toString();
    // The link is built from the token, so an answer without a well-formed one is treated like a
    // server failure with status 500, although the request itself succeeded.
    if (!isShareToken(l.token))
        raise(shareErrorFor(500, std::nullopt));
    l.id = o.value(QStringLiteral("id")).toString();
    l.slug = o.value(QStringLiteral("slug")).toString();
    // The token stands after the "#": browsers do not send that part of an address to the web
    // server.
    l.link = config(cfg::productOrigin) + QStringLiteral("/c#") + l.token;
    l.procedureName = o.value(QStringLiteral("procedureName")).toString();
    l.surgeonName = o.value(QStringLiteral("surgeonName")).toString();
    l.expiresAt = isoOrNone(o.value(QStringLiteral("expiresAt")));
    co_return l;
}

QCoro::Task<QList<ShareLinkEntry>> CardShareClient::list()
{
    QCoro::Task<QJsonObject> asking = call({{QStringLiteral("action"), QStringLiteral("list")}});
    const QJsonObject o = co_await asking;
    QList<ShareLinkEntry> out;
    // A missing "links" gives an empty list. An element that is no object still gives an entry,
    // with empty texts and the status "stopped".
    for (const QJsonValue &v : o.value(QStringLiteral("links")).toArray()) {
        const QJsonObject e = v.toObject();
        ShareLinkEntry x;
        x.id = e.value(QStringLiteral("id")).toString();
        x.procedureName = e.value(QStringLiteral("procedureName")).toString();
        x.surgeonName = e.value(QStringLiteral("surgeonName")).toString();
        x.createdAt = isoOrNone(e.value(QStringLiteral("createdAt")));
        x.expiresAt = isoOrNone(e.value(QStringLiteral("expiresAt")));
        x.revokedAt = isoOrNone(e.value(QStringLiteral("revokedAt")));
        const QString status = e.value(QStringLiteral("status")).toString();
        // Only the two known words pass. An unknown or missing status becomes "stopped", so a link
        // is never shown as live by mistake.
        x.status = status == QLatin1String("live") || status == QLatin1String("expired") ? status : QStringLiteral("stopped");
        x.views = numberOr0(e.value(QStringLiteral("views")));
        x.saves = numberOr0(e.value(QStringLiteral("saves")));
        out << x;
    }
    co_return out;
}

QCoro::Task<StoppedLink> CardShareClient::revoke(QString id)
{
    QCoro::Task<QJsonObject> asking = call({{QStringLiteral("action"), QStringLiteral("revoke")}, {QStringLiteral("id"), id}});
    const QJsonObject o = co_await asking;
    // Where the answer leaves them out, the id asked for and "stopped" are filled in.
    co_return StoppedLink{o.value(QStringLiteral("id")).toString(id), o.value(QStringLiteral("status")).toString(QStringLiteral("stopped")),
                          isoOrNone(o.value(QStringLiteral("revokedAt")))};
}

QCoro::Task<SharedCard> CardShareClient::save(QString token)
{
    QCoro::Task<QJsonObject> asking = call({{QStringLiteral("action"), QStringLiteral("save")}, {QStringLiteral("token"), token}});
    const QJsonObject o = co_await asking;
    const QJsonObject bundle = o.value(QStringLiteral("bundle")).toObject();
    const QJsonArray procedures = bundle.value(QStringLiteral("procedures")).toArray();
    // A missing or malformed bundle ends here too, since it reads as an object without procedures.
    // The names below fall back on the first procedure, so there must be one.
    if (procedures.isEmpty())
        throw bc::Error(QStringLiteral("That card could not be read. Try again."), QStringLiteral("bad_bundle"));
    const QJsonObject first = procedures.at(0).toObject();
    SharedCard c;
    c.bundle = formats::Json::fromQt(bundle);
    // The answer's own name comes first, then the one inside the bundle. The fallback applies when
    // the field is missing or no string; an empty string is kept.
    c.procedureName = o.value(QStringLiteral("procedureName")).toString(first.value(QStringLiteral("name")).toString());
    // With no surgeon_data, at(0) gives an undefined value, which reads as an empty object and so
    // an empty name.
    c.surgeonName = o.value(QStringLiteral("surgeonName"))
                        .toString(first.value(QStringLiteral("surgeon_data")).toArray().at(0).toObject().value(QStringLiteral("surgeon_name")).toString());
    c.expiresAt = isoOrNone(o.value(QStringLiteral("expiresAt")));
    co_return c;
}

QCoro::Task<SavedAnswer> CardShareClient::saved(QString token)
{
    QCoro::Task<QJsonObject> asking = call({{QStringLiteral("action"), QStringLiteral("saved")}, {QStringLiteral("token"), token}});
    const QJsonObject o = co_await asking;
    co_return SavedAnswer{exactlyTrue(o.value(QStringLiteral("recorded"))), exactlyTrue(o.value(QStringLiteral("newAccount")))};
}

} // namespace bc::workspaces
