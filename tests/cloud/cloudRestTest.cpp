// Table requests against the real server: row-level security (foreign writes, invisible rows),
// upsert resolutions, counting, single-object reads, hostile filter values, workspace roles
// and the two remote procedures.
#include "cloudTestHelpers.h"

#include <QUrl>

namespace {

// Builds the smallest procedure row these tests post. The updated_at value is deliberately old:
// the upsert test checks that the server's answer no longer starts with 2024-01-01, which it could
// not tell if the row carried the current time.
QJsonObject procRow(const QString &user, const QString &id, const QString &name)
{
    return {{"user_id", user}, {"id", id}, {"name", name}, {"deleted", false}, {"updated_at", "2024-01-01T00:00:00.000Z"}};
}

// Posts rows as one request, with conflict naming the comma-separated key columns that decide
// whether a row already exists. The prefer text carries the resolution and, if wanted,
// return=representation; without the latter, callers here look at the status alone.
HttpResult upsert(CloudFixture &f, const TestAccount &a, const QString &table, const QString &conflict, const QJsonValue &rows,
                  const QByteArray &prefer)
{
    return f.call("POST", QStringLiteral("/rest/v1/%1?on_conflict=%2").arg(table, conflict), toJson(rows), a.accessToken,
                  {{"Prefer", prefer}});
}

// Percent-encodes everything but letters, digits and "-._~", so commas, quotes, parentheses and
// backslashes reach the server as part of the filter value instead of being changed or split while
// the URL is parsed.
QString enc(const QString &v) { return QString::fromUtf8(QUrl::toPercentEncoding(v)); }

} // namespace

// Account b sends every request in the table while the workspace and the borrowed ids belong to a.
// The last write reuses the id p1 that b was refused, so its 201 also shows that the refused
// insert left no row behind: a leftover would have made it a duplicate key.
TEST(CloudRest, ForeignWritesAreRefusedWith42501)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("owner");
    const TestAccount b = f.createAccount("intruder");
    const QString ws = createWorkspace(f, a);

    struct Case {
        // Names the case in failure output, because several cases share the same status and code.
        // In the invite case created_by is b's own id, so the refusal there can come only from b's
        // lack of rights in the workspace, not from a borrowed identity.
        const char *what;
        QString path;
        QJsonObject body;
    } cases[] = {
        {"personal row for another account", "/rest/v1/sync_procedures", procRow(a.id, "p1", "Knee")},
        {"workspace row without membership", "/rest/v1/ws_procedures", {{"workspace_id", ws}, {"id", "p1"}, {"name", "Knee"}}},
        {"workspace owned by another account", "/rest/v1/workspaces", {{"name", "Mine"}, {"owner_id", a.id}}},
        {"activity in someone else's name", "/rest/v1/workspace_activity",
         {{"workspace_id", ws}, {"actor_id", a.id}, {"entity", "procedure"}, {"action", "published"}}},
        {"invite for a workspace one does not manage", "/rest/v1/workspace_invites", {{"workspace_id", ws}, {"created_by", b.id}}},
        {"another account's profile", "/rest/v1/profiles", {{"id", a.id}, {"name", "x"}}},
    };
    for (const Case &c : cases) {
        const HttpResult r = f.call("POST", c.path, toJson(c.body), b.accessToken);
        EXPECT_EQ(r.status, 403) << c.what << ": " << r.body.toStdString();
        EXPECT_EQ(errorCode(r), "42501") << c.what;
    }
    // Without a session nothing is written either.
    const HttpResult anon = f.call("POST", "/rest/v1/sync_procedures", toJson(procRow(a.id, "p9", "x")));
    // The code is the same as for a signed-in stranger, but the status differs: 401 says that
    // there is no session, 403 that the session lacks the right.
    EXPECT_EQ(anon.status, 401);
    EXPECT_EQ(errorCode(anon), "42501");
    // The owner's own write goes through.
    EXPECT_EQ(f.call("POST", "/rest/v1/sync_procedures", toJson(procRow(a.id, "p1", "Knee")), a.accessToken).status, 201);
}

TEST(CloudRest, ForeignRowsAreInvisibleAndUntouchable)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("alice");
    const TestAccount b = f.createAccount("bob");
    // Both accounts store a row with the id "shared-id". The key is the pair of user_id and id, so
    // the second upsert must insert b's own row and not merge into a's. The checks below need both
    // rows to exist, hence the ASSERTs.
    ASSERT_EQ(upsert(f, a, "sync_procedures", "user_id,id", QJsonArray{procRow(a.id, "shared-id", "Alice knee")},
                     "resolution=merge-duplicates").status,
              201);
    ASSERT_EQ(upsert(f, b, "sync_procedures", "user_id,id", QJsonArray{procRow(b.id, "shared-id", "Bob knee")},
                     "resolution=merge-duplicates").status,
              201);

    // No user filter at all: each sees only their own row.
    const HttpResult mine = f.call("GET", "/rest/v1/sync_procedures?select=user_id,name", {}, b.accessToken);
    ASSERT_EQ(mine.status, 200);
    ASSERT_EQ(mine.json().toArray().size(), 1);
    EXPECT_EQ(mine.json().toArray()[0].toObject().value("name").toString(), "Bob knee");
    // Naming the other account in the filter does not widen what is visible; the answer is an
    // empty list, not an error.
    EXPECT_EQ(f.call("GET", "/rest/v1/sync_procedures?user_id=eq." + a.id, {}, b.accessToken).json().toArray().size(), 0);

    // Updates and deletes of invisible rows succeed with no rows.
    const HttpResult patch = f.call("PATCH", "/rest/v1/sync_procedures?user_id=eq." + a.id + "&id=eq.shared-id&select=id",
                                    toJson(QJsonObject{{"name", "hijacked"}}), b.accessToken, {{"Prefer", "return=representation"}});
    // The Prefer header asks for the changed rows, which gives 200 with an array and makes
    // "nothing matched" visible as size 0. The DELETE below sends no such header and so answers
    // 204 without saying how many rows went.
    EXPECT_EQ(patch.status, 200);
    EXPECT_EQ(patch.json().toArray().size(), 0);
    EXPECT_EQ(f.call("DELETE", "/rest/v1/sync_procedures?user_id=eq." + a.id, {}, b.accessToken).status, 204);
    // Moving one's own row into another account is a foreign write.
    const HttpResult move = f.call("PATCH", "/rest/v1/sync_procedures?id=eq.shared-id", toJson(QJsonObject{{"user_id", a.id}}), b.accessToken);
    // The filter names just the id, yet it reaches b's row alone, since a's is invisible. The new
    // key (a, shared-id) is also taken already, so the expected code pins down that the refusal is
    // reported as a missing right and not as the duplicate 23505.
    EXPECT_EQ(errorCode(move), "42501");

    // Read back as a, because b could not see damage to this row. The one read covers the
    // attempted rename, delete and move: each of them would have changed the name, removed the row
    // or collided with it.
    const HttpResult still = f.call("GET", "/rest/v1/sync_procedures?select=name&id=eq.shared-id", {}, a.accessToken,
                                    {{"Accept", "application/vnd.pgrst.object+json"}});
    ASSERT_EQ(still.status, 200) << still.body.toStdString();
    EXPECT_EQ(still.json().toObject().value("name").toString(), "Alice knee");
}

// Checks that a request is one unit: if the answer cannot be given in the form asked for, the
// change behind it is rolled back. Each refused write is followed by a fresh read compared with
// the seeded state.
TEST(CloudRest, AWriteStandsOrFallsWithItsAnswer)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("tx");
    ASSERT_EQ(upsert(f, a, "sync_procedures", "user_id,id", QJsonArray{procRow(a.id, "t1", "one"), procRow(a.id, "t2", "two")},
                     "resolution=merge-duplicates").status, 201);
    // The explicit order matters, because the arrays are compared position by position. Selecting
    // just id and name keeps the server-stamped updated_at out of the comparison.
    const QString rowsOf = "/rest/v1/sync_procedures?select=id,name&user_id=eq." + a.id + "&order=id.asc";
    const QJsonArray before{QJsonObject{{"id", "t1"}, {"name", "one"}}, QJsonObject{{"id", "t2"}, {"name", "two"}}};
    // Asks for the changed rows back and, through Accept, for a single object instead of an array.
    // Such an answer exists only if exactly one row was changed.
    const QList<QPair<QByteArray, QByteArray>> oneRow{{"Prefer", "return=representation"}, {"Accept", "application/vnd.pgrst.object+json"}};

    // Two rows changed where one was asked for: refused, and nothing stays changed.
    const HttpResult many = f.call("PATCH", "/rest/v1/sync_procedures?user_id=eq." + a.id + "&id=in.(t1,t2)",
                                   toJson(QJsonObject{{"name", "both"}}), a.accessToken, oneRow);
    // The update matches t1 and t2, so two rows would have to fit in one object. The count is
    // known only after the update has run, which is why the read below has to prove that both
    // names are back to "one" and "two".
    EXPECT_EQ(many.status, 406) << many.body.toStdString();
    EXPECT_EQ(f.call("GET", rowsOf, {}, a.accessToken).json().toArray(), before);
    // A failed statement leaves nothing open behind it for the next request.
    EXPECT_EQ(errorCode(f.call("POST", "/rest/v1/sync_procedures", toJson(procRow(a.id, "t1", "dup")), a.accessToken)), "23505");
    // The refused insert carried the name "dup" for t1. Finding "one" there shows that the
    // existing row was kept and that the next request works normally after a failed statement.
    EXPECT_EQ(f.call("GET", rowsOf, {}, a.accessToken).json().toArray(), before);

    const HttpResult one = f.call("PATCH", "/rest/v1/sync_procedures?user_id=eq." + a.id + "&id=eq.t1",
                                  toJson(QJsonObject{{"name", "first"}}), a.accessToken, oneRow);
    EXPECT_EQ(one.status, 200) << one.body.toStdString();
    // Without a Prefer header the same kind of update answers 204 and no body. Both paths are
    // exercised, so the final read shows that each of them really commits.
    ASSERT_EQ(f.call("PATCH", "/rest/v1/sync_procedures?user_id=eq." + a.id + "&id=eq.t2", toJson(QJsonObject{{"name", "second"}}),
                     a.accessToken).status, 204);
    // The extra parentheses around the expected array are needed: the preprocessor does not treat
    // braces as grouping, so the commas inside would otherwise split it into several macro
    // arguments.
    EXPECT_EQ(f.call("GET", rowsOf, {}, a.accessToken).json().toArray(),
              (QJsonArray{QJsonObject{{"id", "t1"}, {"name", "first"}}, QJsonObject{{"id", "t2"}, {"name", "second"}}}));
}

TEST(CloudRest, UpsertResolutionsCountsAndSingleObjects)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("upsert");
    QJsonArray rows;
    // Makes p00 to p24, padded to two digits so that text order equals numeric order and the
    // patterns p0* and p1* match ten rows each.
    for (int i = 0; i < 25; ++i) rows.append(procRow(a.id, QStringLiteral("p%1").arg(i, 2, 10, QLatin1Char('0')), "first"));
    const HttpResult created = upsert(f, a, "sync_procedures", "user_id,id", rows, "resolution=merge-duplicates,return=representation");
    ASSERT_EQ(created.status, 201) << created.body.toStdString();
    ASSERT_EQ(created.json().toArray().size(), 25);
    // The server stamps updated_at with its own clock, to the millisecond.
    const QString stamped = created.json().toArray()[0].toObject().value("updated_at").toString();
    // procRow sent a 2024-01-01 stamp, so any answer still starting with it would mean that the
    // client's value was stored.
    EXPECT_FALSE(stamped.startsWith("2024-01-01")) << stamped.toStdString();

    // One row that exists and one that does not, so each resolution has to handle a mixed batch.
    // "new" is inserted by the first pass and brings the total to the 26 rows that the counts
    // below expect.
    const QJsonArray two{procRow(a.id, "p00", "second"), procRow(a.id, "new", "second")};
    struct Case {
        QByteArray prefer;
        QString expectP00;
    } cases[] = {{"resolution=ignore-duplicates", "first"}, {"resolution=merge-duplicates", "second"}};
    // The order of the two cases matters. Ignoring duplicates comes first and must leave p00 at
    // "first"; merging then turns it into "second". The other way round, p00 would already be
    // "second" when the ignoring case looks for "first".
    for (const Case &c : cases) {
        // The status is 201 even when part or all of the batch met existing rows, so it cannot
        // tell the two resolutions apart; the read that follows does.
        ASSERT_EQ(upsert(f, a, "sync_procedures", "user_id,id", two, c.prefer).status, 201);
        const HttpResult r = f.call("GET", "/rest/v1/sync_procedures?select=name&id=eq.p00", {}, a.accessToken,
                                    {{"Accept", "application/vnd.pgrst.object+json"}});
        EXPECT_EQ(r.json().toObject().value("name").toString(), c.expectP00) << c.prefer.toStdString();
    }
    // A plain insert of an existing key is a conflict.
    EXPECT_EQ(errorCode(f.call("POST", "/rest/v1/sync_procedures", toJson(procRow(a.id, "p00", "x")), a.accessToken)), "23505");

    struct Page {
        QString query;
        QByteArray range;
        int status;
        int rows;
    } pages[] = {
        {"select=id&order=id.asc&offset=0&limit=10", "0-9/26", 206, 10},
        {"select=id&order=id.asc&offset=20&limit=10", "20-25/26", 206, 6},
        {"select=id&id=like.p1*", "0-9/10", 200, 10},
        {"select=id&id=eq.none", "*/0", 200, 0},
    };
    for (const Page &p : pages) {
        // count=exact asks for the total, which is the part after the slash. It counts the rows
        // that match the filter, so like.p1* gives 10 and not 26.
        const HttpResult r = f.call("GET", "/rest/v1/sync_procedures?" + p.query, {}, a.accessToken, {{"Prefer", "count=exact"}});
        EXPECT_EQ(r.status, p.status) << p.query.toStdString();
        EXPECT_EQ(r.header("Content-Range"), p.range) << p.query.toStdString();
        EXPECT_EQ(r.json().toArray().size(), p.rows) << p.query.toStdString();
    }
    const HttpResult head = f.call("HEAD", "/rest/v1/sync_procedures?select=updated_at&order=updated_at.desc&limit=1", {}, a.accessToken,
                                   {{"Prefer", "count=exact"}});
    // HEAD gives the same range as a GET with limit=1, position 0 of 26 rows, so a client can
    // learn the count without receiving any row.
    EXPECT_EQ(head.header("Content-Range"), "0-0/26");
    EXPECT_TRUE(head.body.isEmpty());

    // The two ways to miss exactly one row: eq.none matches zero, like.p0* matches the ten rows
    // p00 to p09. Both give the same status and code.
    for (const QString &q : {QStringLiteral("id=eq.none"), QStringLiteral("id=like.p0*")}) {
        const HttpResult r = f.call("GET", "/rest/v1/sync_procedures?" + q, {}, a.accessToken, {{"Accept", "application/vnd.pgrst.object+json"}});
        EXPECT_EQ(r.status, 406) << q.toStdString();
        EXPECT_EQ(errorCode(r), "PGRST116");
    }
}

// Stores ids made of characters that mean something in the filter syntax or in SQL, then checks
// that they act purely as data. The last read counts the rows again, so a request that slipped
// through and added or removed one would show.
TEST(CloudRest, HostileFilterValuesAndUnknownNamesChangeNothing)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("hostile");
    // Each id brings its own risk: comma and parentheses delimit in-lists, quotes and backslash
    // delimit or escape text, "*" is the wildcard of like, and the last one would widen a
    // condition if it were pasted into SQL.
    const QStringList ids = {"plain", "a,b", "c(d)", "e\"f", "g'h", "i*j", "k\\l", "m) OR (1=1"};
    QJsonArray rows;
    for (const QString &id : ids) rows.append(procRow(a.id, id, "n"));
    ASSERT_EQ(upsert(f, a, "sync_procedures", "user_id,id", rows, "resolution=merge-duplicates").status, 201);

    // eq with any of these values finds exactly that row.
    for (const QString &id : ids) {
        const HttpResult r = f.call("GET", "/rest/v1/sync_procedures?select=id&id=eq." + enc(id), {}, a.accessToken);
        ASSERT_EQ(r.status, 200) << id.toStdString();
        ASSERT_EQ(r.json().toArray().size(), 1) << id.toStdString();
        EXPECT_EQ(r.json().toArray()[0].toObject().value("id").toString(), id);
    }
    // A quoted in-list keeps commas, parentheses and quotes inside the item.
    const HttpResult in = f.call("GET", "/rest/v1/sync_procedures?select=id&order=id.asc&id=in." + enc(R"x(("a,b","c(d)","e\"f",zzz))x"),
                                 {}, a.accessToken);
    ASSERT_EQ(in.status, 200) << in.body.toStdString();
    EXPECT_EQ(in.json().toArray().size(), 3);
    // Bare items need no quotes for a quote or a dot inside, as the platform's own client sends them.
    const HttpResult bare = f.call("GET", "/rest/v1/sync_procedures?select=id&id=in." + enc(R"x((e"f,g'h,i*j,nope.x))x"), {}, a.accessToken);
    ASSERT_EQ(bare.status, 200) << bare.body.toStdString();
    EXPECT_EQ(bare.json().toArray().size(), 3);
    // An empty PATCH changes nothing and is not an error.
    const HttpResult empty = f.call("PATCH", "/rest/v1/sync_procedures?id=eq.plain", "{}", a.accessToken, {{"Prefer", "return=representation"}});
    EXPECT_EQ(empty.status, 200) << empty.body.toStdString();
    // The filter does match the row "plain", but with no columns to set no row counts as changed,
    // so the list is empty. The next line repeats this without filter or Prefer and expects 204.
    EXPECT_EQ(empty.json().toArray().size(), 0);
    EXPECT_EQ(f.call("PATCH", "/rest/v1/sync_procedures", "{}", a.accessToken).status, 204);
    // An unquoted in-list value cannot add items or close the list early.
    EXPECT_EQ(f.call("GET", "/rest/v1/sync_procedures?id=in." + enc("(a,b)"), {}, a.accessToken).json().toArray().size(), 0);

    // An empty code means that the request is expected to succeed, so just the status is compared.
    // That is the case for id=gt.(select 1), where the text is an ordinary value to compare with.
    // The same sort of text against sort_order fails with 22P02, because it cannot be read as that
    // column's type.
    struct Refusal {
        QByteArray method;
        QString query;
        QByteArray body;
        int status;
        QString code;
    } refusals[] = {
        {"GET", "select=id,secret", {}, 400, "42703"},
        {"GET", "select=id&secret=eq.1", {}, 400, "42703"},
        {"GET", "select=id&order=secret.asc", {}, 400, "42703"},
        {"GET", "select=id&id=gt.(select 1)", {}, 200, ""},
        {"GET", "select=id&sort_order=eq.1;drop table x", {}, 400, "22P02"},
        {"GET", "select=id&id=regex.x", {}, 400, "PGRST100"},
        {"POST", "", toJson(QJsonObject{{"user_id", a.id}, {"id", "x"}, {"secret", 1}}), 400, "PGRST204"},
        {"PATCH", "id=eq.plain", toJson(QJsonObject{{"\"name\" = 'x', id", "y"}}), 400, "PGRST204"},
        {"GET", "select=workspaces(id)", {}, 400, "PGRST200"},
    };
    for (const Refusal &r : refusals) {
        const HttpResult got = f.call(r.method, "/rest/v1/sync_procedures?" + r.query, r.body, a.accessToken);
        EXPECT_EQ(got.status, r.status) << r.query.toStdString() << " " << got.body.toStdString();
        if (!r.code.isEmpty()) {
            EXPECT_EQ(errorCode(got), r.code) << r.query.toStdString();
        }
    }
    // pg_user is a system view that exists in every PostgreSQL database. The 404 shows that a
    // relation has to be offered by the API, not merely exist, to be reachable.
    EXPECT_EQ(f.call("GET", "/rest/v1/pg_user", {}, a.accessToken).status, 404);
    EXPECT_EQ(f.call("GET", "/rest/v1/sync_procedures?select=id", {}, a.accessToken).json().toArray().size(), ids.size());
}

// One long scenario whose steps build on each other: pending joins through the invite, is approved
// in the role table, and member is promoted there before it writes and is removed. Moving a step
// changes what the later ones may expect.
TEST(CloudRest, WorkspaceMembershipRolesAndProcedures)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    // The full name given here is what the member list must show for the owner near the end of the
    // test.
    const TestAccount owner = f.createAccount("wsowner", QJsonObject{{"full_name", "Olga Owner"}});
    const TestAccount admin = f.createAccount("wsadmin");
    const TestAccount member = f.createAccount("wsmember");
    const TestAccount pending = f.createAccount("wspending");
    const QString ws = createWorkspace(f, owner, "Sports program");
    ASSERT_FALSE(ws.isEmpty());
    addMember(f, ws, owner, admin, "admin");
    addMember(f, ws, owner, member);

    // The creator is the active owner; the embed shows the workspace.
    const HttpResult mine = f.call("GET", "/rest/v1/workspace_members?select=workspace_id,role,status,joined_at,workspaces(id,name,program_name,owner_id)"
                                          "&user_id=eq." + owner.id + "&status=neq.removed", {}, owner.accessToken);
    ASSERT_EQ(mine.status, 200) << mine.body.toStdString();
    ASSERT_EQ(mine.json().toArray().size(), 1);
    const QJsonObject row = mine.json().toArray()[0].toObject();
    EXPECT_EQ(row.value("role").toString(), "owner");
    EXPECT_EQ(row.value("workspaces").toObject().value("name").toString(), "Sports program");

    // Only one open invite: the server refuses a second one until the open one is revoked;
    // redeeming a revoked one fails.
    const HttpResult second = f.call("POST", "/rest/v1/workspace_invites", toJson(QJsonObject{{"workspace_id", ws}, {"created_by", admin.id}}),
                                     admin.accessToken);
    EXPECT_EQ(second.status, 409) << second.body.toStdString();
    EXPECT_EQ(errorCode(second), "23505");
    // Revokes whatever invite is open, matched by workspace and not by id. The insert below
    // depends on it, as it would otherwise meet the same 409 as the one above.
    ASSERT_EQ(f.call("PATCH", "/rest/v1/workspace_invites?workspace_id=eq." + ws + "&revoked=eq.false", toJson(QJsonObject{{"revoked", true}}),
                     admin.accessToken).status, 204);
    const HttpResult inv = f.call("POST", "/rest/v1/workspace_invites?select=token,created_at", toJson(QJsonObject{{"workspace_id", ws}, {"created_by", admin.id}}),
                                  admin.accessToken, {{"Prefer", "return=representation"}, {"Accept", "application/vnd.pgrst.object+json"}});
    ASSERT_EQ(inv.status, 201) << inv.body.toStdString();
    const QString token = inv.json().toObject().value("token").toString();
    EXPECT_GE(token.size(), 16);
    // An ordinary active member gets an empty list, so the token can be seen by those who manage
    // the workspace but not by everyone in it.
    EXPECT_EQ(f.call("GET", "/rest/v1/workspace_invites?workspace_id=eq." + ws, {}, member.accessToken).json().toArray().size(), 0);
    // Redeeming does not grant access by itself: the account becomes pending, and the role table
    // below has an admin approve it. The function reports its failures in an "error" field of the
    // JSON answer, which is what the next two calls read.
    const HttpResult red = f.call("POST", "/rest/v1/rpc/redeem_workspace_invite", toJson(QJsonObject{{"p_token", token}}), pending.accessToken);
    EXPECT_EQ(red.json().toObject().value("status").toString(), "pending");
    EXPECT_EQ(red.json().toObject().value("workspace_id").toString(), ws);
    const HttpResult bad = f.call("POST", "/rest/v1/rpc/redeem_workspace_invite", toJson(QJsonObject{{"p_token", "0123456789abcdef"}}), member.accessToken);
    EXPECT_EQ(bad.json().toObject().value("error").toString(), "invalid_or_revoked");
    EXPECT_EQ(f.call("POST", "/rest/v1/rpc/redeem_workspace_invite", toJson(QJsonObject{{"p_token", token}})).json().toObject().value("error").toString(),
              "not_signed_in");

    // A pending member sees its own membership, not the workspace row, and no content.
    const HttpResult pend = f.call("GET", "/rest/v1/workspace_members?select=status,workspaces(id,name)&user_id=eq." + pending.id, {}, pending.accessToken);
    ASSERT_EQ(pend.json().toArray().size(), 1);
    EXPECT_TRUE(pend.json().toArray()[0].toObject().value("workspaces").isNull());
    // The function answers to POST and is not found by GET. The POST below then reaches it and is
    // refused, because a pending member may not list the others.
    EXPECT_EQ(f.call("GET", "/rest/v1/rpc/ws_list_members", {}, pending.accessToken).status, 404);
    EXPECT_EQ(f.call("POST", "/rest/v1/rpc/ws_list_members", toJson(QJsonObject{{"p_workspace", ws}}), pending.accessToken).status, 403);

    // Role rules: table of (actor, change on a member row, expected rows changed or error).
    auto patchMember = [&](const TestAccount &actor, const TestAccount &target, const QJsonObject &body) {
        return f.call("PATCH", QStringLiteral("/rest/v1/workspace_members?workspace_id=eq.%1&user_id=eq.%2").arg(ws, target.id), toJson(body),
                      actor.accessToken, {{"Prefer", "return=representation"}});
    };
    // A refusal takes two forms. An actor who may not update the row gets 200 with 0 rows; one who
    // may, but not in this way, gets 403 with 42501, and rows is then not looked at. The order
    // counts: "member approves" must run while member is still ordinary and pending still pending,
    // so the two successful changes come last.
    struct RoleCase {
        const char *what;
        const TestAccount *actor;
        const TestAccount *target;
        QJsonObject body;
        int status;
        int rows;
    } roleCases[] = {
        {"member approves", &member, &pending, {{"status", "active"}}, 200, 0},
        {"admin changes a role", &admin, &member, {{"role", "admin"}}, 403, 0},
        {"admin touches the owner", &admin, &owner, {{"status", "removed"}}, 403, 0},
        {"owner changes own role", &owner, &owner, {{"role", "member"}}, 403, 0},
        {"owner makes someone owner", &owner, &member, {{"role", "owner"}}, 403, 0},
        {"admin approves", &admin, &pending, {{"status", "active"}, {"joined_at", "2024-02-02T00:00:00.000Z"}}, 200, 1},
        {"owner makes admin", &owner, &member, {{"role", "admin"}}, 200, 1},
    };
    for (const RoleCase &c : roleCases) {
        const HttpResult r = patchMember(*c.actor, *c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.toStdString();
        if (r.status == 200) {
            EXPECT_EQ(r.json().toArray().size(), c.rows) << c.what;
        } else {
            EXPECT_EQ(errorCode(r), "42501") << c.what;
        }
    }
    const HttpResult list = f.call("POST", "/rest/v1/rpc/ws_list_members", toJson(QJsonObject{{"p_workspace", ws}}), member.accessToken);
    ASSERT_EQ(list.status, 200) << list.body.toStdString();
    // Owner, admin, member and the account approved above make 4. The caller may read the list
    // because it is an active member.
    EXPECT_EQ(list.json().toArray().size(), 4);
    // Stays false both when the owner is absent from the list and when the name is wrong, so one
    // check covers both.
    bool sawOwnerName = false;
    for (const QJsonValue &v : list.json().toArray())
        if (v.toObject().value("user_id").toString() == owner.id) sawOwnerName = v.toObject().value("name").toString() == "Olga Owner";
    EXPECT_TRUE(sawOwnerName);

    // Workspace rows carry the writer as last editor whatever the body says.
    const HttpResult w = f.call("POST", "/rest/v1/ws_procedures?select=last_editor_id",
                                toJson(QJsonObject{{"workspace_id", ws}, {"id", "p1"}, {"name", "ACL"}, {"last_editor_id", owner.id}}),
                                member.accessToken, {{"Prefer", "return=representation"}});
    ASSERT_EQ(w.status, 201) << w.body.toStdString();
    // The body claimed the owner as last editor; the answer has to name the account whose token
    // sent the request.
    EXPECT_EQ(w.json().toArray()[0].toObject().value("last_editor_id").toString(), member.id);

    // Nobody removes the owner; the owner removes a member, who then loses the content.
    EXPECT_EQ(f.call("DELETE", QStringLiteral("/rest/v1/workspace_members?workspace_id=eq.%1&user_id=eq.%2").arg(ws, owner.id), {},
                     owner.accessToken, {{"Prefer", "return=representation"}}).json().toArray().size(), 0);
    EXPECT_EQ(f.call("DELETE", QStringLiteral("/rest/v1/workspace_members?workspace_id=eq.%1&user_id=eq.%2").arg(ws, member.id), {},
                     owner.accessToken, {{"Prefer", "return=representation"}}).json().toArray().size(), 1);
    // Losing membership shows as an empty list, not as an error. The admin's read below still
    // finds the row, which proves that it was hidden from its writer and not deleted along with
    // the membership.
    EXPECT_EQ(f.call("GET", "/rest/v1/ws_procedures?workspace_id=eq." + ws, {}, member.accessToken).json().toArray().size(), 0);
    EXPECT_EQ(f.call("GET", "/rest/v1/ws_procedures?workspace_id=eq." + ws, {}, admin.accessToken).json().toArray().size(), 1);
}
