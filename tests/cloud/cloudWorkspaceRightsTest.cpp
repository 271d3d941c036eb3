// Workspace rights against the real server: ids chosen by the server and never reused, a deleted
// workspace's objects gone with it, clean stored header values, the activity log's entries and
// clearing, signed addresses bounded by time and membership, and who may hard-delete what.
#include "cloudServerTools.h"
#include "cloudTestHelpers.h"

#include <QDateTime>
#include <QFileInfo>
#include <QUrlQuery>

namespace {

// Sends requests to the shared server as owner, admin, member and former member, and judges each
// right by the status or by the number of rows that come back. Every test makes its own accounts,
// so the tests do not count each other's rows or objects. Most requests go through
// CloudFixture::call; raw sockets carry header bytes that must arrive unchanged, and runSql
// reaches the database behind the HTTP rules. A step that should be refused is usually paired with
// one that succeeds, so that the refusal has a single cause.
const QString kRightsObj = QStringLiteral("/storage/v1/object/bramblecrest-media/");
// With this header a DELETE answers the rows it removed, which is what rowCount() counts.
const HeaderList kRightsRepresentation{{"Prefer", "return=representation"}};

// Overwriting is asked for on every upload, so a 403 on an existing key comes from the caller's
// rights and not from the key being taken.
HttpResult putRightsObject(CloudFixture &f, const TestAccount &a, const QString &key, const QByteArray &bytes)
{
    return f.call("POST", kRightsObj + key, bytes, a.accessToken, {{"Content-Type", "image/png"}, {"x-upsert", "true"}});
}

// The answered address is relative to /storage/v1, and callers put that prefix back before
// fetching it. Tests that expect signing to fail post the request themselves, since this helper
// expects 200.
QString signRightsKey(CloudFixture &f, const TestAccount &a, const QString &key, qint64 expiresIn = 3600)
{
    const HttpResult r = f.call("POST", "/storage/v1/object/sign/bramblecrest-media/" + key, toJson(QJsonObject{{"expiresIn", expiresIn}}),
                                a.accessToken);
    EXPECT_EQ(r.status, 200) << r.body.toStdString();
    return r.json().toObject().value("signedURL").toString();
}

// No access token is passed, so the token inside the address is all that speaks for the request.
int fetchRightsSigned(CloudFixture &f, const QString &signedUrl)
{
    return httpRequest("GET", QUrl(f.baseUrl() + "/storage/v1" + signedUrl)).status;
}

// Decodes the middle part of the token without checking its signature; a missing token or part
// gives an empty object.
QJsonObject tokenClaims(const QString &signedUrl)
{
    const QByteArray token = QUrlQuery(QUrl(signedUrl).query()).queryItemValue("token").toLatin1();
    return QJsonDocument::fromJson(QByteArray::fromBase64(token.split('.').value(1), QByteArray::Base64UrlEncoding)).object();
}

// The whole answer to one request written byte for byte (headers no ordinary client would send).
QByteArray rawRightsExchange(CloudFixture &f, const QByteArray &request)
{
    // The requests sent this way ask for Connection: close, so the end of the connection marks the
    // end of the answer. The wait is bounded at 10 seconds, and a connection that cannot be opened
    // gives an empty answer.
    RawClient c;
    if (!c.open(f.server())) return {};
    c.send(request);
    c.closedWithin(10000);
    return c.received;
}

// Type and cache rule go into the request unescaped, so a carriage return or NUL in them reaches
// the server as it is. Content-Length is taken from the body, which keeps the request well formed
// apart from the value under test.
QByteArray rawUpload(CloudFixture &f, const TestAccount &a, const QString &key, const QByteArray &type, const QByteArray &cacheControl)
{
    const QByteArray body = "png";
    return rawRightsExchange(f, "POST /storage/v1/object/bramblecrest-media/" + key.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              "apikey: " + f.anonKey() + "\r\nAuthorization: Bearer " + a.accessToken.toLatin1() + "\r\n" +
                              "Content-Type: " + type + "\r\ncache-control: " + cacheControl + "\r\nx-upsert: true\r\n" +
                              "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// An error object is not a list and also counts as 0, so tests that expect 0 go on to show that
// the rows are still there.
int rowCount(const HttpResult &r) { return r.json().toArray().size(); }

} // namespace

// Runs through a workspace's life in order: creation, an upload and a signed address that work,
// deletion, then attempts to reach or revive the old id. The working steps come first so that the
// later refusals can only be due to the deletion.
TEST(CloudWorkspaceRights, TheServerChoosesWorkspaceIdsAndADeletedWorkspaceTakesItsObjects)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount owner = f.createAccount("ws-id-owner");
    const TestAccount member = f.createAccount("ws-id-member");
    const QString ws = createWorkspace(f, owner);
    addMember(f, ws, owner, member);

    // An id in the body is not the workspace's id.
    const HttpResult chosen = f.call("POST", "/rest/v1/workspaces?select=*", toJson(QJsonObject{{"id", ws + "x"}, {"name", "Mine"}, {"owner_id", member.id}}),
                                     member.accessToken, {{"Prefer", "return=representation"}, {"Accept", "application/vnd.pgrst.object+json"}});
    ASSERT_EQ(chosen.status, 201) << chosen.body.toStdString();
    // The id asked for is the existing one with an extra letter, so it is not in use; a different
    // id in the answer shows that the request's choice was ignored, not that it clashed.
    EXPECT_NE(chosen.json().toObject().value("id").toString(), ws + "x");
    EXPECT_EQ(chosen.json().toObject().value("id").toString().size(), 36);
    // Nor can it be changed afterwards.
    const HttpResult moved = f.call("PATCH", "/rest/v1/workspaces?id=eq." + ws, toJson(QJsonObject{{"id", "moved"}}), owner.accessToken);
    // Even the owner, who may otherwise manage the workspace, is refused.
    EXPECT_EQ(moved.status, 403) << moved.body.toStdString();

    // The second segment of the key is the workspace id, and the folder looked up below has the
    // same path on disk.
    const QString key = "ws/" + ws + "/p1/procedure/1_xray.png";
    ASSERT_EQ(putRightsObject(f, member, key, "xray").status, 200);
    const QString signedUrl = signRightsKey(f, member, key);
    // The address is fetched once while the workspace exists; without this, the failure after the
    // deletion would prove nothing.
    ASSERT_EQ(fetchRightsSigned(f, signedUrl), 200);
    const QString folder = f.server().storageDir() + "/bramblecrest-media/ws/" + ws;
    ASSERT_TRUE(QFileInfo::exists(folder));

    ASSERT_EQ(f.call("DELETE", "/rest/v1/workspaces?id=eq." + ws, {}, owner.accessToken).status, 204);
    // Checked right after the DELETE has answered, so the files must already be gone by then and
    // not at some later cleanup.
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_NE(fetchRightsSigned(f, signedUrl), 200);

    // A former member asking for the old id gets a new workspace, and nothing of the old one.
    const HttpResult again = f.call("POST", "/rest/v1/workspaces?select=*", toJson(QJsonObject{{"id", ws}, {"name", "Again"}, {"owner_id", member.id}}),
                                    member.accessToken, {{"Prefer", "return=representation"}, {"Accept", "application/vnd.pgrst.object+json"}});
    ASSERT_EQ(again.status, 201) << again.body.toStdString();
    EXPECT_NE(again.json().toObject().value("id").toString(), ws);
    // The same account could write this key before; now the old object is not found, and the next
    // line shows that the key cannot be filled again.
    EXPECT_EQ(f.call("GET", kRightsObj + key, {}, member.accessToken).status, 404);
    EXPECT_EQ(putRightsObject(f, member, key, "mine now").status, 403);
    // The server's own writes cannot bring a retired id back either.
    EXPECT_NE(runSql(f.dbUrl(), QStringLiteral("INSERT INTO public.workspaces (id, name, owner_id) VALUES ('%1', 'x', '%2')").arg(ws, owner.id)), "");
    // Nor can an upload that was under way when the workspace went store its object.
    EXPECT_NE(runSql(f.dbUrl(), QStringLiteral("INSERT INTO storage.objects (bucket_id, name) VALUES ('bramblecrest-media', 'ws/%1/late.png')").arg(ws)), "");
}

TEST(CloudWorkspaceRights, StoredHeaderValuesNeverCarryControlCharacters)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("header-values");
    // Each row spoils one of the two values and leaves the other in order, so a refusal has one
    // cause. The NUL case gives its length, 11, because a QByteArray made from plain text would
    // stop at the NUL: 9 characters of image/png, the NUL and the x. The overlong type has 6 + 300
    // = 306 bytes.
    const struct {
        const char *what;
        QByteArray type;
        QByteArray cache;
    } refused[] = {
        {"bare CR before a header", "image/png\rSet-Cookie: session=stolen", "max-age=3600"},
        {"NUL", QByteArray("image/png\0x", 11), "max-age=3600"},
        {"other C0", "image/png\x01", "max-age=3600"},
        {"tab", "image/png\tx", "max-age=3600"},
        {"DEL", "image/png\x7f", "max-age=3600"},
        {"CR in the cache rule", "image/png", "max-age=3600\rSet-Cookie: a=b"},
        {"overlong type", "image/" + QByteArray(300, 'p'), "max-age=3600"},
    };
    int n = 0;
    for (const auto &c : refused) {
        // Each case has a key of its own, so the 404 check below cannot meet an object left by
        // another case.
        const QString key = a.id + QStringLiteral("/h%1.png").arg(n++);
        const QByteArray answer = rawUpload(f, a, key, c.type, c.cache);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 400")) << c.what << ": " << answer.left(200).toStdString();
        // The body starts after the blank line, and the 4 skips its two line ends.
        const QJsonObject error = QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4)).object();
        EXPECT_EQ(error.value("statusCode").toString(), "400") << c.what;
        EXPECT_FALSE(error.value("message").toString().isEmpty()) << c.what;
        // The refusal must come before anything is stored, not after.
        EXPECT_EQ(f.call("GET", kRightsObj + key, {}, a.accessToken).status, 404) << c.what;
    }
    // The same handwritten request with clean values is accepted, which shows that the 400s above
    // are about the values and not about the way the request is written.
    EXPECT_TRUE(rawUpload(f, a, a.id + "/fine.png", "image/png", "max-age=3600").startsWith("HTTP/1.1 200"));

    // A value stored before uploads were checked is not sent back as it stands.
    const QString key = a.id + "/legacy.png";
    ASSERT_EQ(putRightsObject(f, a, key, "old").status, 200);
    // An upload with this type would be refused, so the bad value is put in by SQL. The doubled
    // backslash leaves \r for the E'' literal, which the database turns into a real carriage
    // return.
    ASSERT_EQ(runSql(f.dbUrl(), QStringLiteral("UPDATE storage.objects SET content_type = E'image/png\\rSet-Cookie: session=stolen' WHERE name = '%1'").arg(key)),
              "");
    const QUrl url(f.baseUrl() + "/storage/v1" + signRightsKey(f, a, key));
    // Read over a raw socket so that the header bytes are seen as sent, before any HTTP client has
    // interpreted them.
    const QByteArray answer = rawRightsExchange(f, "GET " + url.path(QUrl::FullyEncoded).toLatin1() + "?" + url.query(QUrl::FullyEncoded).toLatin1() +
                                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // The cut falls before the line end of the last header. The Content-Type check below includes
    // a line end, so it also needs another header to follow that one.
    const QByteArray head = answer.left(answer.indexOf("\r\n\r\n"));
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200")) << head.toStdString();
    EXPECT_FALSE(head.contains("Set-Cookie")) << head.toStdString();
    // The whole stored value is replaced by a neutral type; it is not cut back to its image/png
    // part.
    EXPECT_TRUE(head.contains("Content-Type: application/octet-stream\r\n")) << head.toStdString();
}

// Writes entries as a plain member and as an admin, then reads and clears the log. Four of the
// nine cases are accepted, and both the read and the owner's DELETE below rest on that number.
TEST(CloudWorkspaceRights, ActivityHoldsKnownBoundedEntriesAndOnlyTheOwnerClearsIt)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount owner = f.createAccount("log-owner");
    const TestAccount admin = f.createAccount("log-admin");
    const TestAccount member = f.createAccount("log-member");
    const QString ws = createWorkspace(f, owner);
    addMember(f, ws, owner, admin, "admin");
    addMember(f, ws, owner, member);

    // The limit on the detail is in bytes, not characters: 4096 letters pass and 4097 fail, while
    // 1400 euro signs fail because each takes 3 bytes in UTF-8, 4200 in all. A new accepted case
    // changes the counts of 4 further down.
    const struct {
        const char *what;
        const TestAccount *who;
        QString entity;
        QString action;
        QString detail;
        int status;
    } cases[] = {
        {"a published procedure", &member, "procedure", "published", "Knee arthroscopy (3 files)", 201},
        {"a deleted specialty", &member, "specialty", "deleted", "Hand (2 procedures)", 201},
        {"a detail of exactly 4 KB", &member, "noteSection", "published", QString(4096, QLatin1Char('d')), 201},
        {"a detail over 4 KB", &member, "procedure", "published", QString(4097, QLatin1Char('d')), 400},
        {"a detail over 4 KB in bytes", &member, "procedure", "published", QString(1400, QChar(0x20AC)), 400},
        {"an unknown entity", &member, "widget", "published", "x", 400},
        {"an unknown action", &member, "procedure", "hacked", "x", 400},
        {"a member entry by a plain member", &member, "member", "approved", "Someone", 403},
        {"a member entry by an admin", &admin, "member", "approved", "Dr Admin", 201},
    };
    // The actor in the row and the token are the same account, so a 403 is about the kind of entry
    // and not about posing as someone else.
    for (const auto &c : cases) {
        const HttpResult r = f.call("POST", "/rest/v1/workspace_activity",
                                    toJson(QJsonObject{{"workspace_id", ws}, {"actor_id", c.who->id}, {"entity", c.entity}, {"entity_id", "e1"},
                                                       {"action", c.action}, {"detail", c.detail}}),
                                    c.who->accessToken);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.left(300).toStdString();
        // 23514 is PostgreSQL's code for a violated check constraint, which tells these refusals
        // apart from a 400 for a malformed request.
        if (c.status == 400) {
            EXPECT_EQ(errorCode(r), "23514") << c.what;
        }
    }
    const QString recent = "/rest/v1/workspace_activity?select=id,entity,entity_id,action,detail,at,actor_id&workspace_id=eq." + ws +
                           "&order=at.desc&limit=50";
    // Only the accepted cases left a row. The check is fatal because the clearing below would mean
    // nothing with another count.
    ASSERT_EQ(rowCount(f.call("GET", recent, {}, owner.accessToken)), 4);

    // Only the owner clears the log; for anyone else the rows are simply not theirs to delete.
    const QString all = "/rest/v1/workspace_activity?workspace_id=eq." + ws;
    EXPECT_EQ(rowCount(f.call("DELETE", all, {}, member.accessToken, kRightsRepresentation)), 0);
    EXPECT_EQ(rowCount(f.call("DELETE", all, {}, admin.accessToken, kRightsRepresentation)), 0);
    // All 4 rows are still there for the owner to remove, which proves that the two attempts
    // before it deleted nothing.
    EXPECT_EQ(rowCount(f.call("DELETE", all, {}, owner.accessToken, kRightsRepresentation)), 4);
    // Read as the member, who could see the log before, to show that it is empty for others than
    // the owner too.
    EXPECT_EQ(rowCount(f.call("GET", recent, {}, member.accessToken)), 0);
}

// Compares an address under the workspace with one under the member's own prefix, first while the
// membership lasts and then after it has ended.
TEST(CloudWorkspaceRights, SignedAddressesAreCappedAndEndWithTheMembership)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount owner = f.createAccount("sign-owner");
    const TestAccount member = f.createAccount("sign-member");
    const QString ws = createWorkspace(f, owner);
    addMember(f, ws, owner, member);
    const QString key = "ws/" + ws + "/p1/procedure/1_xray.png";
    ASSERT_EQ(putRightsObject(f, owner, key, "xray").status, 200);
    // This key begins with the account id and not with ws/, so it does not hang on a membership.
    const QString personal = member.id + "/own.png";
    ASSERT_EQ(putRightsObject(f, member, personal, "own").status, 200);

    // The lifetime is read from the token as exp minus iat: 60 stays 60, 3600 stays 3600, and
    // 604800 is cut to 3600. Asking for too much is not an error.
    for (const qint64 asked : {qint64(60), qint64(3600), qint64(604800)}) {
        const QJsonObject claims = tokenClaims(signRightsKey(f, member, key, asked));
        EXPECT_EQ(claims.value("exp").toInteger() - claims.value("iat").toInteger(), std::min<qint64>(asked, 3600)) << asked;
    }
    // A lifetime of zero is refused, not raised to some minimum.
    EXPECT_EQ(f.call("POST", "/storage/v1/object/sign/bramblecrest-media/" + key, toJson(QJsonObject{{"expiresIn", 0}}), member.accessToken).status, 400);

    const QString wsUrl = signRightsKey(f, member, key, 604800);
    const QString personalUrl = signRightsKey(f, member, personal);
    ASSERT_EQ(fetchRightsSigned(f, wsUrl), 200);
    // A workspace address made without naming its signer is not honoured.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The token is signed with the server's own secret, names the right object and runs for 600
    // more seconds, so the missing signer is the only thing left to refuse it for.
    const QByteArray noSigner = mintJwt(f.jwtSecret(), {{"url", "bramblecrest-media/" + key}, {"iat", now}, {"exp", now + 600}});
    EXPECT_EQ(fetchRightsSigned(f, "/object/sign/bramblecrest-media/" + key + "?token=" + QString::fromLatin1(noSigner)), 400);

    ASSERT_EQ(f.call("DELETE", QStringLiteral("/rest/v1/workspace_members?workspace_id=eq.%1&user_id=eq.%2").arg(ws, member.id), {},
                     owner.accessToken).status, 204);
    // The address still has most of its hour left, so the membership has to be looked up when it
    // is fetched and not only when it is signed.
    EXPECT_EQ(fetchRightsSigned(f, wsUrl), 400);
    EXPECT_EQ(fetchRightsSigned(f, personalUrl), 200);
    // A fresh address signed by the owner still opens the same object, so the refusal above is not
    // due to the object being gone.
    EXPECT_EQ(fetchRightsSigned(f, signRightsKey(f, owner, key)), 200);
}

// Builds rows and files added by two plain members, then lets each of them, the admin and the
// owner try to delete. The steps depend on their order, since each successful delete takes away
// what a later step would count.
TEST(CloudWorkspaceRights, MembersHardDeleteOnlyWhatTheyAddedManagersAnything)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount owner = f.createAccount("del-owner");
    const TestAccount admin = f.createAccount("del-admin");
    const TestAccount first = f.createAccount("del-first");
    const TestAccount second = f.createAccount("del-second");
    const QString ws = createWorkspace(f, owner);
    addMember(f, ws, owner, admin, "admin");
    addMember(f, ws, owner, first);
    addMember(f, ws, owner, second);

    // The conflict target must match the table's key: rows with an id are unique by workspace and
    // id, the link rows by surgeon and subspecialty. Posting an existing key merges into that row
    // and still answers 201, which is how p3 gets edited below.
    auto add = [&](const TestAccount &who, const QString &table, const QJsonObject &row) {
        QJsonObject body = row;
        body.insert("workspace_id", ws);
        const HttpResult r = f.call("POST", "/rest/v1/" + table + "?on_conflict=" + (row.contains("id") ? "workspace_id,id" : "workspace_id,surgeon_id,subspecialty_id"),
                                    toJson(body), who.accessToken, {{"Prefer", "resolution=merge-duplicates"}});
        EXPECT_EQ(r.status, 201) << table.toStdString() << ": " << r.body.toStdString();
    };
    // The workspace filter is always added, so the result counts only rows of this test.
    auto remove = [&](const TestAccount &who, const QString &table, const QString &filter) {
        return rowCount(f.call("DELETE", "/rest/v1/" + table + "?workspace_id=eq." + ws + "&" + filter, {}, who.accessToken, kRightsRepresentation));
    };
    add(first, "ws_procedures", {{"id", "p1"}, {"name", "Knee"}});
    add(first, "ws_procedures", {{"id", "p3"}, {"name", "Hip"}});
    add(second, "ws_procedures", {{"id", "p2"}, {"name", "Hand"}});
    add(second, "ws_procedures", {{"id", "p3"}, {"name", "Hip, edited"}});  // an edit does not make it theirs
    add(first, "ws_surgeon_subspecialties", {{"surgeon_id", "s1"}, {"subspecialty_id", "x1"}});

    // The filter names two existing rows, yet none goes: p1 was never touched by this member, and
    // p3 was only edited by them.
    EXPECT_EQ(remove(second, "ws_procedures", "id=in.(p1,p3)"), 0);
    EXPECT_EQ(remove(second, "ws_surgeon_subspecialties", "surgeon_id=eq.s1"), 0);
    // Both rows go, so p3 still counts as the first member's after the other's edit.
    EXPECT_EQ(remove(first, "ws_procedures", "id=in.(p1,p3)"), 2);
    EXPECT_EQ(remove(second, "ws_procedures", "id=eq.p2"), 1);
    // The row was just deleted by the member who added it, so it is added again to give the admin
    // something of another's to remove.
    add(second, "ws_procedures", {{"id", "p2"}, {"name", "Hand again"}});
    EXPECT_EQ(remove(admin, "ws_procedures", "id=eq.p2"), 1);
    EXPECT_EQ(remove(owner, "ws_surgeon_subspecialties", "surgeon_id=eq.s1"), 1);

    // Stored objects follow the same rule, for removal and for being written over.
    const QString firsts = "ws/" + ws + "/p1/procedure/1_first.png";
    const QString seconds = "ws/" + ws + "/p1/procedure/2_second.png";
    ASSERT_EQ(putRightsObject(f, first, firsts, "first").status, 200);
    ASSERT_EQ(putRightsObject(f, second, seconds, "second").status, 200);
    // The keys go in the body, and the answer lists the objects that were removed.
    auto removeObject = [&](const TestAccount &who, const QString &key) {
        return rowCount(f.call("DELETE", "/storage/v1/object/bramblecrest-media", toJson(QJsonObject{{"prefixes", QJsonArray{key}}}), who.accessToken));
    };
    EXPECT_EQ(removeObject(second, firsts), 0);
    EXPECT_EQ(putRightsObject(f, second, firsts, "overwritten").status, 403);
    // The source belongs to the caller, so the refusal is about the destination: copying is not a
    // way round the overwrite rule.
    EXPECT_EQ(f.call("POST", "/storage/v1/object/copy",
                     toJson(QJsonObject{{"bucketId", "bramblecrest-media"}, {"sourceKey", seconds}, {"destinationKey", firsts}}), second.accessToken)
                  .status,
              403);
    // After the refused delete, upload and copy, the first member's bytes are unchanged.
    EXPECT_EQ(f.call("GET", kRightsObj + firsts, {}, first.accessToken).body, "first");
    EXPECT_EQ(removeObject(second, seconds), 1);
    EXPECT_EQ(removeObject(admin, firsts), 1);
}
