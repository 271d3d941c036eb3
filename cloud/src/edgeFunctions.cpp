/*
 * Answers the signed-in app's named JSON calls: a mail about a new sign-in, sharing one card by
 * link, and reading the library cards held in the configuration. handle() parses the body and
 * picks the handler by function name; each handler then refuses callers who are not users and, for
 * cards, branches on the body's "action". A bundle to be shared passes a table-driven shape check
 * before it is stored, so the later code can index into it without testing again. Links live in
 * bc.share_links and are reached through m_db; limits come from m_cfg.
 */
#include "edgeFunctions.h"

#include "jwt.h"
#include "mailSink.h"
#include "pgConn.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace bc::cloud {

// Gives failures one form, for example {"error":"not_found","message":"Function not found"}, so a
// client can branch on the code and show the message.
HttpReply functionError(int status, const QString &code, const QString &message)
{
    return jsonReply(status, QJsonObject{{QStringLiteral("error"), code}, {QStringLiteral("message"), message}});
}

// The method and body are checked before the name, so an unknown function called with a malformed
// or empty body gets 400, not 404. The sign-in check comes later still, inside each handler, so a
// new handler must make its own.
HttpReply EdgeFunctions::handle(const Caller &caller, const HttpRequest &req, const QString &name)
{
    if (req.method != "POST") return functionError(405, QStringLiteral("method_not_allowed"), QStringLiteral("Use POST"));
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(req.body, &perr);
    if (perr.error != QJsonParseError::NoError || !doc.isObject())
        return functionError(400, QStringLiteral("bad_request"), QStringLiteral("The body must be a JSON object"));
    if (name == QLatin1String("notify-security-alert")) return notifySecurityAlert(caller, doc.object());
    if (name == QLatin1String("card-share")) return cardShare(caller, doc.object());
    if (name == QLatin1String("library-cards")) return libraryCards(caller, doc.object());
    return functionError(404, QStringLiteral("not_found"), QStringLiteral("Function not found"));
}

HttpReply EdgeFunctions::notifySecurityAlert(const Caller &caller, const QJsonObject &body)
{
    if (!caller.isUser()) return functionError(401, QStringLiteral("unauthorized"), QStringLiteral("Sign in first"));
    const QString event = body.value(QLatin1String("event")).toString();
    // The device id is the client's own text, so it is cut to 64 characters before it goes into
    // the mail's data; a missing one becomes an empty string.
    const QString device = body.value(QLatin1String("device_id")).toString().left(64);
    // Checked before the hourly allowance is drawn on, so a request with a wrong event does not
    // use up one of the account's alerts.
    if (event != QLatin1String("sign_in"))
        return functionError(400, QStringLiteral("bad_request"), QStringLiteral("Unknown event"));
    // A few alerts an hour tell the account holder all there is to know; more would be mail
    // sent on an abuser's behalf.
    if (!m_cfg.alertMails->take(caller.sub, m_cfg.usage.alertMailsPerHour, 3600 * 1000, nowMillis()))
        return functionError(429, QStringLiteral("over_email_send_rate_limit"),
                             QStringLiteral("Security alerts for this account are limited to %1 an hour").arg(m_cfg.usage.alertMailsPerHour));
    writeMail(m_cfg.mailDir, caller.email, QStringLiteral("security-alert"), QStringLiteral("New sign-in to your account"),
              QStringLiteral("Your account was just used to sign in on a device."), QString(),
              QJsonObject{{QStringLiteral("device_id"), device}, {QStringLiteral("user_id"), caller.sub}});
    return jsonReply(200, QJsonObject{{QStringLiteral("ok"), true}});
}

namespace {

// Applies to each list separately, not to the bundle as a whole: 200 items pass, 201 are refused.
constexpr int kMaxItems = 200;
// Counted in QString units (UTF-16), so a character outside the basic plane, such as most emoji,
// counts as two.
constexpr int kMaxText = 4000;
// Measured on the compact JSON in UTF-8 bytes, so the client's own spacing does not count against
// it.
constexpr int kMaxBytes = 65536;

// Shape of a snapshot: for each object kind, its allowed keys and what each holds.
enum class Kind { Text, Flag, Object, List };
// For Object fields, and for List fields that hold records, child must equal the name of a Shape
// in shapes(); otherwise checkObject() answers "unknown part" when it follows the field.
struct Field {
    const char *key;
    Kind kind;
    const char *child;  // object kind of an Object, or of List items ("" for texts)
};
struct Shape {
    const char *name;
    QList<Field> fields;
};

// This is an allow-list: a key the app adds to its snapshots must be added here too, or
// checkObject() refuses the whole share. No shape leads back to itself (the deepest path is
// bundle, procedure, card, override, postop), which bounds the recursion in checkObject(); keep it
// that way when adding kinds. The list is built once and never changes, so pointers into it stay
// valid.
const QList<Shape> &shapes()
{
    static const QList<Shape> all = {
        {"bundle", {{"version", Kind::Text, ""}, {"app", Kind::Text, ""}, {"procedures", Kind::List, "procedure"}}},
        {"procedure", {{"id", Kind::Text, ""}, {"name", Kind::Text, ""}, {"subspecialty_id", Kind::Text, ""},
                       {"subspecialty_name", Kind::Text, ""}, {"cpt_codes", Kind::List, ""}, {"surgeon_data", Kind::List, "card"}}},
        {"card", {{"surgeon_name", Kind::Text, ""}, {"override", Kind::Object, "override"}, {"steps", Kind::List, "step"},
                  {"instruments", Kind::List, "instrument"}, {"implants", Kind::List, "implant"}}},
        {"override", {{"setup", Kind::Text, ""}, {"draping", Kind::Text, ""}, {"selected_position", Kind::Text, ""},
                      {"table_type", Kind::Text, ""}, {"bump_type", Kind::Text, ""}, {"positioning_extras", Kind::Text, ""},
                      {"fluoroscopy", Kind::Text, ""}, {"tourniquet_sterile", Kind::Text, ""}, {"tourniquet", Kind::Flag, ""},
                      {"pearls", Kind::List, "pearl"}, {"postop", Kind::Object, "postop"}, {"custom_cpt", Kind::List, "cpt"}}},
        {"step", {{"step_number", Kind::Flag, ""}, {"step_text", Kind::Text, ""}, {"is_critical", Kind::Flag, ""},
                  {"is_highlighted", Kind::Flag, ""}}},
        {"instrument", {{"name", Kind::Text, ""}, {"category", Kind::Text, ""}}},
        {"implant", {{"implant_name", Kind::Text, ""}, {"size", Kind::Text, ""}, {"detail", Kind::Text, ""}}},
        {"pearl", {{"type", Kind::Text, ""}, {"text", Kind::Text, ""}}},
        {"postop", {{"weightbearing", Kind::Text, ""}, {"brace", Kind::Text, ""}, {"PT", Kind::Text, ""}, {"DVT", Kind::Text, ""},
                    {"followup", Kind::Text, ""}}},
        {"cpt", {{"code", Kind::Text, ""}, {"name", Kind::Text, ""}}},
    };
    return all;
}

// Walks the keys that are present, recursing into nested records, and returns the first problem as
// a phrase that cardShare() puts into its message; an empty string means the object fits. Missing
// keys are not reported, so an empty object passes for every known kind, and required parts have
// to be tested by the caller.
QString checkObject(const QJsonObject &o, const QString &kind)
{
    const Shape *shape = nullptr;
    for (const Shape &s : shapes())
        if (kind == QLatin1String(s.name)) shape = &s;
    if (!shape) return QStringLiteral("unknown part");
    for (auto it = o.begin(); it != o.end(); ++it) {
        const Field *field = nullptr;
        for (const Field &f : shape->fields)
            if (it.key() == QLatin1String(f.key)) field = &f;
        if (!field) return QStringLiteral("unexpected key %1 in %2").arg(it.key(), kind);
        const QJsonValue v = it.value();
        switch (field->kind) {
        case Kind::Text:
            // Null counts as an empty text. It passes the length test below because toString()
            // yields an empty string for it.
            if (!v.isString() && !v.isNull()) return QStringLiteral("%1 must be text").arg(it.key());
            if (v.toString().size() > kMaxText) return QStringLiteral("%1 is over %2 characters").arg(it.key()).arg(kMaxText);
            break;
        case Kind::Flag:
            // Wider than its message says: numbers, booleans, strings and null all pass, so
            // step_number may arrive as 3 or "3".
            if (!v.isDouble() && !v.isBool() && !v.isString() && !v.isNull()) return QStringLiteral("%1 must be a number").arg(it.key());
            // toString() is empty for anything but a string, so this limit only bites on strings:
            // a number passes whatever its digits, a string of 33 characters does not.
            if (v.toString().size() > 32) return QStringLiteral("%1 is too long").arg(it.key());
            break;
        case Kind::Object: {
            // Unlike a text, a nested object may not be null: "override": null is refused, while
            // leaving the key out is accepted.
            if (!v.isObject()) return QStringLiteral("%1 must be an object").arg(it.key());
            const QString e = checkObject(v.toObject(), QLatin1String(field->child));
            if (!e.isEmpty()) return e;
            break;
        }
        case Kind::List: {
            if (!v.isArray()) return QStringLiteral("%1 must be a list").arg(it.key());
            const QJsonArray a = v.toArray();
            if (a.size() > kMaxItems) return QStringLiteral("more than %1 %2").arg(kMaxItems).arg(it.key());
            for (const QJsonValue &item : a) {
                // Three lists may hold plain strings: cpt_codes, whose child is empty, and pearls
                // and custom_cpt, which accept a string or a record item by item. So pearls may
                // mix "Keep dry" with {"type":"tip","text":"Keep dry"}; a number in it falls
                // through to the record test and is refused there.
                if (QLatin1String(field->child).isEmpty() || (QLatin1String(field->child) == QLatin1String("pearl") && item.isString()) ||
                    (QLatin1String(field->child) == QLatin1String("cpt") && item.isString())) {
                    if (!item.isString() || item.toString().size() > kMaxText) return QStringLiteral("%1 holds something other than text").arg(it.key());
                    continue;
                }
                if (!item.isObject()) return QStringLiteral("%1 holds something other than records").arg(it.key());
                const QString e = checkObject(item.toObject(), QLatin1String(field->child));
                if (!e.isEmpty()) return e;
            }
            break;
        }
        }
    }
    return {};
}

// Only decodes UTF-8: an empty value comes out as an empty string, not as a JSON null.
QString isoOrNull(const QByteArray &v) { return QString::fromUtf8(v); }

} // namespace

// Returns an empty string when the bundle may be shared, otherwise the reason. The size test comes
// first so that the walk over the keys works on at most 64 KB. checkObject() settles the types but
// would allow 0 to 200 procedures; the tests after it narrow that to one named procedure with one
// card, which cardShare() relies on when it takes element 0 of both lists.
QString shareBundleProblem(const QJsonObject &bundle)
{
    if (QJsonDocument(bundle).toJson(QJsonDocument::Compact).size() > kMaxBytes) return QStringLiteral("it is over 64 KB");
    const QString e = checkObject(bundle, QStringLiteral("bundle"));
    if (!e.isEmpty()) return e;
    const QJsonArray procs = bundle.value(QLatin1String("procedures")).toArray();
    if (procs.size() != 1) return QStringLiteral("a share holds exactly one procedure");
    const QJsonObject proc = procs[0].toObject();
    if (proc.value(QLatin1String("surgeon_data")).toArray().size() != 1) return QStringLiteral("a share holds exactly one card");
    if (proc.value(QLatin1String("name")).toString().trimmed().isEmpty()) return QStringLiteral("the procedure has no name");
    return {};
}

// The caller's links that still open (neither stopped nor expired); nothing when the database cannot say.
std::optional<int> EdgeFunctions::liveShareLinks(const Caller &caller)
{
    PgResult r = m_db.exec(QStringLiteral(
        "SELECT count(*) FROM bc.share_links WHERE owner_id = $1 AND revoked_at IS NULL AND expires_at > now()"), {caller.sub.toUtf8()});
    // A failed query must stay distinct from a count of zero: taken as zero, it would let
    // cardShare() create a link without knowing whether the limit was reached.
    if (!r.ok() || r.rows() != 1) return std::nullopt;
    return r.value(0, 0).toInt();
}

// Handles one action per call. The caller's id is used as the owner in the queries for create,
// list and revoke, so these touch only the caller's own links; save and saved find a link by its
// token instead.
HttpReply EdgeFunctions::cardShare(const Caller &caller, const QJsonObject &body)
{
    if (!caller.isUser()) return functionError(401, QStringLiteral("unauthorized"), QStringLiteral("Sign in to share cards."));
    const QString action = body.value(QLatin1String("action")).toString();
    const QByteArray me = caller.sub.toUtf8();
    if (action == QLatin1String("status")) {
        // Only a hint for the client: with a limit of 3, two live links give canCreate true and
        // three give false. The create action counts again under its lock, since another link may
        // have been made in between.
        const std::optional<int> live = liveShareLinks(caller);
        if (!live) return functionError(500, QStringLiteral("server_error"), QStringLiteral("Something went wrong. Please try again."));
        return jsonReply(200, QJsonObject{{QStringLiteral("enabled"), true},
                                          {QStringLiteral("canCreate"), *live < m_cfg.usage.maxShareLinks},
                                          {QStringLiteral("paused"), false}});
    }
    if (action == QLatin1String("create")) {
        // Only the JSON value true is accepted; "true", 1 or a missing key are refused, before a
        // transaction is opened.
        if (body.value(QLatin1String("consent")) != QJsonValue(true))
            return functionError(400, QStringLiteral("consent_required"), QStringLiteral("Confirm that the card holds no patient data."));
        // Counted and added under one lock per account, so creations at once cannot pass the limit together.
        PgTransaction tx(m_db);
        // The lock lasts until the transaction ends, so it needs no unlock. It has to be a
        // statement of its own ahead of the count: under PostgreSQL's default isolation level, a
        // request that waited here then counts the row the previous holder committed. Two accounts
        // whose hashes collide merely wait for each other.
        tx.exec(QStringLiteral("SELECT pg_advisory_xact_lock(hashtext('bc.share_links:' || $1))"), {me});
        const std::optional<int> live = tx.ok() ? liveShareLinks(caller) : std::nullopt;
        if (!live) return functionError(500, QStringLiteral("server_error"), QStringLiteral("Something went wrong. Please try again."));
        if (*live >= m_cfg.usage.maxShareLinks)
            return functionError(429, QStringLiteral("share_limit_reached"),
                                 QStringLiteral("You have %1 live shared links, the most you can have. Stop one you no longer need first.")
                                     .arg(m_cfg.usage.maxShareLinks));
        // A missing or non-object bundle becomes an empty object, which passes the shape check but
        // has zero procedures, so it is answered with "a share holds exactly one procedure".
        const QJsonObject bundle = body.value(QLatin1String("bundle")).toObject();
        const QString problem = shareBundleProblem(bundle);
        if (!problem.isEmpty()) return functionError(400, QStringLiteral("bad_bundle"), QStringLiteral("That card could not be shared: %1.").arg(problem));
        // Both lists were just shown to hold exactly one element, so index 0 exists in each. The
        // surgeon's name is not required and may end up empty.
        const QJsonObject proc = bundle.value(QLatin1String("procedures")).toArray()[0].toObject();
        const QString procName = proc.value(QLatin1String("name")).toString().trimmed();
        const QString surgeonName = proc.value(QLatin1String("surgeon_data")).toArray()[0].toObject().value(QLatin1String("surgeon_name")).toString().trimmed();
        // Only the token's hash is stored, so the plain token can be given out in this answer and
        // not read back from the table later. The save and saved actions hash what the client
        // sends and look for the same value.
        const QByteArray token = randomHex(16);
        // The insert does not set expires_at, so its value has to come back from the database. The
        // to_json(...)#>>'{}' form turns the timestamp into ISO 8601 text without the JSON quotes.
        PgResult r = m_db.exec(QStringLiteral(
            "INSERT INTO bc.share_links (slug, token_hash, owner_id, bundle, procedure_name, surgeon_name) VALUES ($1, $2, $3, $4, $5, $6) "
            "RETURNING id, slug, to_json(expires_at)#>>'{}'"),
            {randomHex(5), sha256Hex(token), me, QJsonDocument(bundle).toJson(QJsonDocument::Compact), procName.toUtf8(), surgeonName.toUtf8()});
        // The commit is tried only after a good insert, and the token is handed out only once the
        // commit succeeded, so a client never holds a token for a link that was not stored.
        if (!r.ok() || !tx.commit()) return functionError(500, QStringLiteral("server_error"), QStringLiteral("Something went wrong. Please try again."));
        return jsonReply(200, QJsonObject{{QStringLiteral("id"), r.text(0, 0)}, {QStringLiteral("slug"), r.text(0, 1)},
                                          {QStringLiteral("token"), QString::fromLatin1(token)}, {QStringLiteral("procedureName"), procName},
                                          {QStringLiteral("surgeonName"), surgeonName}, {QStringLiteral("expiresAt"), isoOrNull(r.value(0, 2))}});
    }
    if (action == QLatin1String("list")) {
        // The database builds the JSON, which goes into the answer unparsed. json_agg over no rows
        // is NULL, hence the coalesce that makes an account without links get an empty list. A
        // link both stopped and past its expiry reads "stopped", because that case is tested
        // first.
        PgResult r = m_db.exec(QStringLiteral(
            "SELECT coalesce(json_agg(json_build_object('id', id, 'procedureName', procedure_name, 'surgeonName', surgeon_name, "
            "'createdAt', created_at, 'expiresAt', expires_at, 'revokedAt', revoked_at, "
            "'status', CASE WHEN revoked_at IS NOT NULL THEN 'stopped' WHEN expires_at <= now() THEN 'expired' ELSE 'live' END, "
            "'views', views, 'saves', saves) ORDER BY created_at DESC), '[]')::text FROM bc.share_links WHERE owner_id = $1"),
            {me});
        return rawJsonReply(200, "{\"links\":" + r.value(0, 0) + "}");
    }
    if (action == QLatin1String("revoke")) {
        // The coalesce keeps the first stop time, so revoking twice succeeds and returns the same
        // revokedAt. The owner condition makes another account's link look the same as one that
        // does not exist: both give 404.
        PgResult r = m_db.exec(QStringLiteral(
            "UPDATE bc.share_links SET revoked_at = coalesce(revoked_at, now()) WHERE id = $1 AND owner_id = $2 "
            "RETURNING id, to_json(revoked_at)#>>'{}'"),
            {body.value(QLatin1String("id")).toString().toUtf8(), me});
        if (r.rows() != 1) return functionError(404, QStringLiteral("not_found"), QStringLiteral("That link was not found."));
        return jsonReply(200, QJsonObject{{QStringLiteral("id"), r.text(0, 0)}, {QStringLiteral("status"), QStringLiteral("stopped")},
                                          {QStringLiteral("revokedAt"), r.text(0, 1)}});
    }
    // The two names differ in more than tense: "save" hands over the card and raises views, while
    // "saved" records that the caller kept it and raises saves. They share the lookup and the
    // refusals below.
    if (action == QLatin1String("save") || action == QLatin1String("saved")) {
        const QByteArray token = body.value(QLatin1String("token")).toString().toUtf8();
        PgResult link = m_db.exec(QStringLiteral(
            "SELECT id, owner_id, bundle, procedure_name, surgeon_name, to_json(expires_at)#>>'{}', revoked_at IS NOT NULL, expires_at <= now() "
            "FROM bc.share_links WHERE token_hash = $1"), {sha256Hex(token)});
        if (link.rows() != 1) return functionError(404, QStringLiteral("not_found"), QStringLiteral("This link does not exist."));
        // "t" is PostgreSQL's text form of true. Both flags are computed in the query, so expiry
        // is judged by the database's clock, the same one the live count uses.
        if (link.value(0, 6) == "t" || link.value(0, 7) == "t")
            return functionError(410, QStringLiteral("gone"), QStringLiteral("This link has stopped working."));
        // Turning the owner away here keeps their own visits out of both counters. It comes after
        // the test above, so an owner opening their own expired link gets 410, not 409.
        if (link.value(0, 1) == me) return functionError(409, QStringLiteral("own_link"), QStringLiteral("This is your own card."));
        if (action == QLatin1String("save")) {
            // Counts calls, not people: the same user fetching the card twice adds 2. The result
            // is not looked at, so a failed count does not keep the card from the caller.
            m_db.exec(QStringLiteral("UPDATE bc.share_links SET views = views + 1 WHERE id = $1"), {link.value(0, 0)});
            return jsonReply(200, QJsonObject{{QStringLiteral("bundle"), QJsonDocument::fromJson(link.value(0, 2)).object()},
                                              {QStringLiteral("procedureName"), link.text(0, 3)},
                                              {QStringLiteral("surgeonName"), link.text(0, 4)},
                                              {QStringLiteral("expiresAt"), link.text(0, 5)}});
        }
        // The saver's row and the link's count change together.
        PgTransaction tx(m_db);
        // A row that conflicts with an existing one is skipped and affected() is then 0, so saves
        // is not raised again; the repeated call still answers recorded: true.
        PgResult ins = tx.exec(QStringLiteral("INSERT INTO bc.share_saves (link_id, user_id) VALUES ($1, $2) ON CONFLICT DO NOTHING"),
                               {link.value(0, 0), me});
        if (ins.affected() == 1) tx.exec(QStringLiteral("UPDATE bc.share_links SET saves = saves + 1 WHERE id = $1"), {link.value(0, 0)});
        if (!tx.commit()) return functionError(500, QStringLiteral("server_error"), QStringLiteral("Could not record the save."));
        // Asks whether the saver's account is under a day old: one made 23 hours ago gives true,
        // 25 hours ago false. The id is cast to text because the caller's id is passed as text.
        PgResult fresh = m_db.exec(QStringLiteral("SELECT created_at > now() - interval '1 day' FROM auth.users WHERE id::text = $1"), {me});
        return jsonReply(200, QJsonObject{{QStringLiteral("recorded"), true}, {QStringLiteral("newAccount"), fresh.value(0, 0) == "t"}});
    }
    return functionError(400, QStringLiteral("bad_request"), QStringLiteral("Unknown action"));
}

// Works from the configured library alone, without the database. "list" leaves the bundles out to
// keep the answer small; the client then asks for the ones it wants with "fetch".
HttpReply EdgeFunctions::libraryCards(const Caller &caller, const QJsonObject &body)
{
    if (!caller.isUser()) return functionError(401, QStringLiteral("unauthorized"), QStringLiteral("Sign in first"));
    const QString action = body.value(QLatin1String("action")).toString();
    if (action == QLatin1String("list")) {
        QJsonArray cards;
        for (const QJsonValue &v : m_cfg.libraryCards) {
            const QJsonObject c = v.toObject();
            cards.append(QJsonObject{{QStringLiteral("id"), c.value(QLatin1String("id"))},
                                     {QStringLiteral("name"), c.value(QLatin1String("name"))},
                                     {QStringLiteral("subspecialty"), c.value(QLatin1String("subspecialty"))}});
        }
        return jsonReply(200, QJsonObject{{QStringLiteral("cards"), cards}});
    }
    if (action == QLatin1String("fetch")) {
        const QJsonArray ids = body.value(QLatin1String("ids")).toArray();
        // Counts the ids as sent, duplicates included. Something other than a list becomes an
        // empty one and yields an empty result rather than an error.
        if (ids.size() > 20) return functionError(400, QStringLiteral("too_many"), QStringLiteral("Ask for at most 20 cards at once."));
        QJsonArray bundles;
        // The answer follows the order of the ids, skips unknown ones without an error and repeats
        // duplicates: for ["a","x","a"] with only "a" in the library once, it holds "a" twice.
        // Clients must match by id, not by position. Values of different JSON types do not match,
        // so 7 does not find "7".
        for (const QJsonValue &id : ids)
            for (const QJsonValue &v : m_cfg.libraryCards)
                if (v.toObject().value(QLatin1String("id")) == id)
                    bundles.append(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("bundle"), v.toObject().value(QLatin1String("bundle"))}});
        return jsonReply(200, QJsonObject{{QStringLiteral("bundles"), bundles}});
    }
    return functionError(400, QStringLiteral("bad_request"), QStringLiteral("Unknown action"));
}

} // namespace bc::cloud
