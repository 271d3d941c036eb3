// The cloud client against bramblecrest-cloud over a throw-away PostgreSQL cluster: every request
// the program makes (sign-in and sessions, the table requests, storage, edge functions) and the
// realtime frames a subscriber sees, with the refusals that keep one account out of another's data.
#include "cloud/cloudFixture.h"
#include "sync/cloudClient.h"
#include "sync/cloudTables.h"

#include "core/config.h"
#include "core/error.h"
#include "support/testUtil.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <QUrlQuery>
#include <functional>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::sync;
using bc::test::runTask;

namespace {

// Plays several accounts against one live server and checks both what an account achieves and what
// another is refused. The tests share one CloudFixture, but each makes its own accounts, gets
// signed-in clients from clientFor, writes through upsert and patchRows, and reads refusals with
// errorOf. Steps inside a test build on each other: rows, tokens and time marks made early are
// counted by later expectations, so adding or moving a step changes later numbers. The realtime
// test writes through the table clients and waits for the resulting frames on separate socket
// clients.
const QString kCallbackPage = QStringLiteral("/auth-callback");

// Takes the real system time, because these rows are compared with times that a running server
// sets.
QString nowStamp() { return cloudTimestamp(QDateTime::currentMSecsSinceEpoch()); }

// The error a task ends with; a task that succeeds is a test failure.
template <typename T> bc::Error errorOf(QCoro::Task<T> task)
{
    try {
        // A task without a result has nothing to discard, so the two cases need separate calls;
        // the cast to void drops the result of the other kind.
        if constexpr (std::is_void_v<T>)
            runTask(std::move(task));
        else
            (void)runTask(std::move(task));
    } catch (const bc::Error &e) {
        return e;
    }
    // Recording the failure does not stop the test, so a placeholder error is returned and the
    // caller's own expectations then fail as well.
    ADD_FAILURE() << "the request succeeded";
    return bc::Error(QStringLiteral("no error"), QStringLiteral("none"));
}

// Keeps the order of the answer, so comparing with a list also checks the sort order of the query.
// A row without an id would add an empty string rather than be skipped.
QStringList idsOf(const QJsonArray &rows)
{
    QStringList out;
    for (const QJsonValue &v : rows)
        out << v.toObject().value(QLatin1String("id")).toString();
    return out;
}

// Returns milliseconds since 1970, or -1 for text that is no valid time, which lets a caller catch
// a malformed stamp with a simple "greater than 0".
qint64 msOf(const QJsonValue &stamp)
{
    const QDateTime t = QDateTime::fromString(stamp.toString(), Qt::ISODateWithMs);
    return t.isValid() ? t.toMSecsSinceEpoch() : -1;
}

// Session persistence in memory, standing in for the device store.
struct MemoryStore {
    // Keyed by the client's storage key, so a test can look up exactly what one client saved.
    QHash<QString, QJsonObject> values;
    CloudClient::SessionStore store()
    {
        // The callbacks capture this object's address, so the store must outlive the clients that
        // use it and must stay where it is. The sign-in test declares it before its clients for
        // that reason.
        return {[this](const QString &k) { return values.value(k); },
                [this](const QString &k, const QJsonObject &o) { values.insert(k, o); },
                [this](const QString &k) { values.remove(k); }};
    }
};

// Points the client's allow-list at another server for a while.
class OtherOrigin {
public:
    explicit OtherOrigin(const QString &url) { setConfigOverride(cfg::cloudUrl, url); }
    // Puts the shared fixture's address back instead of clearing the override, so the rest of the
    // test can go on using the shared server.
    ~OtherOrigin() { setConfigOverride(cfg::cloudUrl, CloudFixture::shared().baseUrl()); }
};

class CloudContract : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fixture is shared by all tests of this class, so rows and mails of earlier tests may
        // still be on the server. Tests therefore look for their own accounts instead of counting
        // everything.
        f = &CloudFixture::shared();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so a server that did not
        // start gives one clear message with its reason.
        ASSERT_TRUE(f->ok()) << f->error().toStdString();
        setConfigOverride(cfg::cloudUrl, f->baseUrl());
        setConfigOverride(cfg::cloudAnonKey, QString::fromLatin1(f->anonKey()));
    }
    void TearDown() override { clearConfigOverrides(); }

    // An empty URL means the shared server. The first option is false here and true for the client
    // of the sign-in test whose sessions must reach the store.
    std::unique_ptr<CloudClient> newClient(const QString &url = {}) const
    {
        return std::make_unique<CloudClient>(url.isEmpty() ? f->baseUrl() : url, QString::fromLatin1(f->anonKey()),
                                             CloudClient::Options{false, true, true});
    }
    // A client signed in as the account (with the session the fixture got at sign-up).
    std::unique_ptr<CloudClient> clientFor(const TestAccount &a) const
    {
        auto c = newClient();
        c->setSession(CloudSession::fromJson(a.session));
        // Checked here because a client without a session would be refused for a different reason
        // than the one a test has in mind.
        EXPECT_TRUE(c->session().has_value()) << a.email.toStdString();
        return c;
    }

    CloudFixture *f = nullptr;
};

// ---- helpers for table requests

CloudResponse upsert(CloudClient &c, const QString &table, const QStringList &conflict, const QJsonValue &rows,
                     const QStringList &prefer, const QString &select = {})
{
    RestQuery q(table);
    // The conflict columns tell the server which unique key decides that a row already exists; the
    // resolution in the prefer list then says whether the stored row is kept or replaced.
    q.onConflict(conflict);
    if (!select.isEmpty())
        q.select(select);
    return runTask(c.rest("POST", q, rows, RestOptions{prefer, false}));
}

// Asking for the changed rows turns the answer into a count of what was hit. A row that does not
// match or is not visible to the caller gives an empty array, not an error, and many refusals
// below are read that way.
QJsonArray patchRows(CloudClient &c, const RestQuery &q, const QJsonObject &body)
{
    return runTask(c.rest("PATCH", q, body, RestOptions{{QStringLiteral("return=representation")}, false})).json().toArray();
}

// Derives the columns from the card id: "p1__s1" with item "a" gives procedure "p1", surgeon "s1"
// and row id "p1__s1__a". The number n becomes step_number n * 1000, so item 3 sorts at 3000.
QJsonObject itemRow(const QString &uid, const QString &card, const QString &item, int n)
{
    const QString proc = card.section(QStringLiteral("__"), 0, 0);
    const QString surgeon = card.section(QStringLiteral("__"), 1, 1);
    return withScopeKey({{"id", card + "__" + item}, {"procedure_id", proc}, {"surgeon_id", surgeon}, {"step_number", n * 1000},
                         {"step_text", "Step " + item}, {"is_critical", 0}, {"comment", ""}, {"is_highlighted", 0},
                         {"deleted", false}, {"updated_at", nowStamp()}},
                        {}, uid);
}

// An empty workspace id makes a personal row with user_id; otherwise withScopeKey sets
// workspace_id and last_editor_id. The codes are sent as JSON text, not as an array.
QJsonObject procedureRow(const QString &wsId, const QString &uid, const QString &id, const QString &name)
{
    return withScopeKey({{"id", id}, {"subspecialty_id", "sub1"}, {"name", name}, {"cpt_codes", "[]"}, {"sort_order", 0},
                         {"body_part", QJsonValue()}, {"deleted", false}, {"updated_at", nowStamp()}},
                        wsId, uid);
}

} // namespace

// ---- A: authentication

TEST_F(CloudContract, SignInRefreshPkceMailAndSignOut)
{
    const TestAccount a = f->createAccount("auth", QJsonObject{{"full_name", "Ann Surgeon"}, {"role", "surgeon"}});
    MemoryStore mem;
    auto c = newClient();
    c->setSessionStore(mem.store());
    // Two clients on one account: this one saves its session, while the other is used for the
    // refusals and later for the expired-token cases.
    CloudClient persisting(f->baseUrl(), QString::fromLatin1(f->anonKey()), {true, true, true});
    persisting.setSessionStore(mem.store());

    // A1: password sign-in, and its refusals as codes the sign-in screen tests.
    const CloudSession s = runTask(persisting.signInWithPassword(a.email, a.password));
    EXPECT_EQ(s.user.id, a.id);
    EXPECT_EQ(s.token_type, "bearer");
    // Asks for more than ten minutes of life, so a lifetime sent in the wrong unit or already in
    // the past would fail.
    EXPECT_GT(s.expires_at, QDateTime::currentSecsSinceEpoch() + 600);
    EXPECT_EQ(s.user.user_metadata.value("full_name").toString(), "Ann Surgeon");
    EXPECT_EQ(mem.values.value(persisting.storageKey()).value("refresh_token").toString(), s.refresh_token);
    // A wrong password and an unknown address must give the same code, status and message, so the
    // answer does not tell whether the account exists.
    struct BadSignIn {
        QString email, password;
    } bad[] = {{a.email, "wrong-password"}, {"nobody@example.test", a.password}};
    for (const BadSignIn &b : bad) {
        const bc::Error e = errorOf(c->signInWithPassword(b.email, b.password));
        EXPECT_EQ(e.code(), "invalid_credentials");
        EXPECT_EQ(e.status(), 400);
        EXPECT_EQ(e.message(), "Invalid login credentials");
    }
    // Failed attempts must leave the client signed out.
    EXPECT_FALSE(c->session().has_value());

    // A8: the user, with the fields the program reads.
    const CloudUser u = runTask(persisting.getUser());
    EXPECT_EQ(u.id, a.id);
    EXPECT_EQ(u.email, a.email);
    EXPECT_FALSE(u.created_at.isEmpty());
    EXPECT_FALSE(u.last_sign_in_at.isEmpty());
    EXPECT_EQ(u.user_metadata.value("role").toString(), "surgeon");

    // A2: refresh rotates the refresh token; the new session is persisted.
    const CloudSession r1 = runTask(persisting.refreshSession());
    EXPECT_NE(r1.refresh_token, s.refresh_token);
    EXPECT_EQ(mem.values.value(persisting.storageKey()).value("refresh_token").toString(), r1.refresh_token);
    // Shows that the new access token is really accepted, beyond being stored.
    EXPECT_EQ(runTask(persisting.getUser()).id, a.id);

    // A reused refresh token (another device kept the old one) is refused and ends the session there,
    // and the server ends the whole session, so this device's next refresh is refused too.
    auto stale = newClient();
    // The session s still holds the refresh token that the refresh above has spent, which plays
    // the part of a second device with an old copy.
    stale->setSession(s);
    const bc::Error reused = errorOf(stale->refreshSession());
    EXPECT_EQ(reused.status(), 400);
    EXPECT_TRUE(reused.message().startsWith("Invalid Refresh Token")) << reused.message().toStdString();
    EXPECT_FALSE(stale->session().has_value());
    // The persisting client holds the latest refresh token, yet it is refused because the reuse
    // ended the whole session. Its memory and its store entry must both be empty afterwards.
    EXPECT_EQ(errorOf(persisting.refreshSession()).status(), 400);
    EXPECT_FALSE(persisting.session().has_value());
    EXPECT_FALSE(mem.values.contains(persisting.storageKey()));

    // 401 for an expired token: one refresh, then the request goes through. Requests that meet the
    // same expired token together share that one refresh.
    runTask(c->signInWithPassword(a.email, a.password));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Signed with the server's own secret, so the expiry is the one thing wrong with it: issued
    // two hours ago and expired one hour ago.
    const QString expired = QString::fromLatin1(mintJwt(f->jwtSecret(), QJsonObject{{"sub", a.id}, {"role", "authenticated"},
                                                                                      {"aud", "authenticated"}, {"iat", now - 7200},
                                                                                      {"exp", now - 3600}, {"email", a.email}}));
    // Swaps the access token alone. The session's own expires_at still lies in the future, so the
    // client sees no reason to refresh ahead and must learn of the expiry from the server's 401.
    auto withAccessToken = [&](CloudClient &cl, const QString &token) {
        CloudSession x = *cl.session();
        x.access_token = token;
        cl.setSession(x);
    };
    withAccessToken(*c, expired);
    // Connected after the expired token is set, so that change is not counted.
    int changes = 0;
    QObject::connect(c.get(), &CloudClient::sessionChanged, [&] { ++changes; });
    // A QCoro task starts running when it is created, so all four requests are under way before
    // the first one is waited for. Awaiting each inside the loop that creates them would send them
    // one by one and test nothing about sharing.
    std::vector<QCoro::Task<QJsonArray>> together;
    for (int i = 0; i < 4; ++i)
        together.push_back(c->select(RestQuery("sync_procedures").select("id")));
    for (auto &t : together)
        EXPECT_TRUE(runTask(std::move(t)).isEmpty());
    // A refresh for each request would raise this count, and the later ones would also present a
    // refresh token that was already spent.
    EXPECT_EQ(changes, 1) << "one refresh for requests that met the same expired token";
    EXPECT_NE(c->session()->access_token, expired);
    EXPECT_EQ(runTask(c->getUser()).id, a.id);

    // ... and fails clean when the refresh is refused: one error, the session gone, no retry loop.
    CloudSession broken = *c->session();
    broken.access_token = expired;
    // With both tokens useless, the select meets a 401 and the refresh that follows is refused
    // too.
    broken.refresh_token = QStringLiteral("never-issued");
    c->setSession(broken);
    // Set back to zero after setSession, so that only the effect of the failing request is
    // counted.
    changes = 0;
    const bc::Error dead = errorOf(c->select(RestQuery("sync_procedures").select("id")));
    // The 400 is the refusal of the refresh, not the 401 of the select, so the caller sees why the
    // session ended. The single change is the session being dropped.
    EXPECT_EQ(dead.status(), 400);
    EXPECT_FALSE(c->session().has_value());
    EXPECT_EQ(changes, 1);
    // Without a session a refused token is just an error.
    const bc::Error anon = errorOf(c->rest("POST", RestQuery("sync_procedures"), procedureRow({}, a.id, "p", "x")));
    // The public key alone gives 401 for a write the row policy rejects; a signed-in account that
    // writes a foreign row gets 403 with the same code in the table test.
    EXPECT_EQ(anon.status(), 401);
    EXPECT_EQ(anon.code(), "42501");

    // A3 + A4: PKCE through the test provider page and the website hand-off.
    const QString verifier = createCodeVerifier();
    const QUrl authorize(c->authorizeUrl("google", f->baseUrl() + kCallbackPage, codeChallengeFor(verifier)));
    const HttpResult page = httpRequest("GET", authorize);
    ASSERT_EQ(page.status, 200) << page.body.toStdString();
    // The page keeps the state in a hidden form field. The searched text is 20 characters long, so
    // the value begins at the found position plus 20, and the next 36 characters are taken.
    const int at = page.body.indexOf("name=\"state\" value=\"");
    ASSERT_GE(at, 0);
    QUrlQuery form;
    form.addQueryItem("state", QString::fromUtf8(page.body.mid(at + 20, 36)));
    form.addQueryItem("email", a.email);
    form.addQueryItem("name", "Ann Surgeon");
    const HttpResult back = httpRequest("POST", QUrl(f->baseUrl() + "/auth/v1/callback"), form.toString(QUrl::FullyEncoded).toUtf8(),
                                        {{"Content-Type", "application/x-www-form-urlencoded"}});
    // Redirects are read from the Location header here instead of being followed, because the last
    // hop leads to a custom scheme that HTTP cannot fetch.
    ASSERT_EQ(back.status, 302) << back.body.toStdString();
    const HttpResult handoff = httpRequest("GET", QUrl(QString::fromUtf8(back.header("Location"))));
    const QUrl deepLink(QString::fromUtf8(handoff.header("Location")));
    ASSERT_EQ(deepLink.scheme(), "bramblecrest");
    const QString code = QUrlQuery(deepLink).queryItemValue("code");
    ASSERT_FALSE(code.isEmpty());
    // A wrong verifier is refused without using up the code, since the right one succeeds directly
    // after it.
    EXPECT_EQ(errorOf(c->exchangeCodeForSession(code, createCodeVerifier())).status(), 400);
    const CloudSession viaPkce = runTask(c->exchangeCodeForSession(code, verifier));
    EXPECT_EQ(viaPkce.user.id, a.id);
    EXPECT_EQ(c->session()->access_token, viaPkce.access_token);
    // The code works once; a second exchange finds nothing, so the status is 404.
    EXPECT_EQ(errorOf(c->exchangeCodeForSession(code, verifier)).status(), 404);

    // A7: sign-out tells the server; the tokens stop working there.
    const CloudSession before = *c->session();
    runTask(c->signOut());
    EXPECT_FALSE(c->session().has_value());
    // Sent directly with the old access token, whose own lifetime has not run out, so the refusal
    // shows that the server has ended the session.
    EXPECT_EQ(f->call("GET", "/auth/v1/user", {}, before.access_token).status, 403);
    auto again = newClient();
    again->setSession(before);
    EXPECT_EQ(errorOf(again->refreshSession()).status(), 400);

    // A5: the reset-mail client sends recovery mail with the public key alone.
    CloudClient &mailer = resetMailClient();
    // Confirms that this ready-made client follows the overridden configuration, so that the mail
    // request goes to the test server.
    ASSERT_EQ(mailer.url(), f->baseUrl());
    runTask(mailer.resetPasswordForEmail(a.email, "https://example.test/reset-password"));
    EXPECT_FALSE(mailer.session().has_value());
    // The mail folder belongs to the shared server and may hold other messages, so the loop
    // searches for one with the right recipient and kind.
    bool recovery = false;
    for (const QString &name : QDir(f->server().mailDir()).entryList({"*.json"}, QDir::Files)) {
        QFile file(f->server().mailDir() + "/" + name);
        file.open(QIODevice::ReadOnly);
        const QJsonObject mail = QJsonDocument::fromJson(file.readAll()).object();
        recovery |= mail.value("to").toString() == a.email && mail.value("kind").toString() == "recovery";
    }
    EXPECT_TRUE(recovery);

    // A6 and the unconfirmed refusal, on a server that does not confirm sign-ups by itself.
    CloudServerProcess strict;
    QString err;
    CloudOptions opts;
    opts.autoconfirm = false;
    // The second server runs on the same database as the shared one, but with its own address,
    // keys and mail folder.
    ASSERT_TRUE(strict.start(f->dbUrl(), opts, &err)) << err.toStdString();
    // Declared after the strict server, so the address is switched back before that server is
    // destroyed.
    OtherOrigin origin(strict.baseUrl());
    // The time in the address avoids a clash with an account that an earlier run may have left in
    // the database.
    const QString email = QStringLiteral("unconfirmed-%1@example.test").arg(QDateTime::currentMSecsSinceEpoch());
    // Signs up over plain HTTP, since this step only prepares an account that has not been
    // confirmed.
    ASSERT_EQ(httpRequest("POST", QUrl(strict.baseUrl() + "/auth/v1/signup"),
                          QJsonDocument(QJsonObject{{"email", email}, {"password", "secret123"}}).toJson(),
                          {{"apikey", strict.anonKey()}, {"Content-Type", "application/json"}})
                  .status,
              200);
    CloudClient sc(strict.baseUrl(), QString::fromLatin1(strict.anonKey()), {false, true, true});
    const bc::Error unconfirmed = errorOf(sc.signInWithPassword(email, "secret123"));
    EXPECT_EQ(unconfirmed.code(), "email_not_confirmed");
    EXPECT_TRUE(unconfirmed.message().contains("not confirmed"));
    runTask(sc.resendSignup(email, "https://example.test/app"));
    int confirmations = 0;
    for (const QString &name : QDir(strict.mailDir()).entryList({"*.json"}, QDir::Files)) {
        QFile file(strict.mailDir() + "/" + name);
        file.open(QIODevice::ReadOnly);
        // The comparison adds 1 for each mail to this address. Two are expected: the one from
        // sign-up and the one from resendSignup.
        confirmations += QJsonDocument::fromJson(file.readAll()).object().value("to").toString() == email;
    }
    EXPECT_EQ(confirmations, 2);
}

// ---- B: personal tables

TEST_F(CloudContract, PersonalTablesReadsWritesAndRefusals)
{
    const TestAccount a = f->createAccount("tab-a", QJsonObject{{"full_name", "Ann"}});
    const TestAccount b = f->createAccount("tab-b");
    auto ca = clientFor(a);
    auto cb = clientFor(b);
    // With an empty workspace id the scope is the account itself, and this filter goes into nearly
    // every personal query below.
    const ScopeFilter sa = scopeFilterFor({}, a.id);
    ASSERT_EQ(sa.column, "user_id");
    const QStringList procKey{sa.column, "id"};
    const QStringList merge{"resolution=merge-duplicates"};

    // B1 with both resolutions: ignore keeps the stored row, merge replaces it.
    ASSERT_EQ(upsert(*ca, "sync_procedures", procKey, procedureRow({}, a.id, "p1", "Knee"), merge).status, 201);
    struct Resolution {
        // The order of the two cases matters: ignoring must still find "Knee", and merging then
        // leaves "Knee scope", the name the last check of p1 expects after the refused writes.
        const char *prefer;
        QString name;
        QString expect;
    } resolutions[] = {{"resolution=ignore-duplicates", "Ignored", "Knee"}, {"resolution=merge-duplicates", "Knee scope", "Knee scope"}};
    for (const Resolution &r : resolutions) {
        // The array mixes an existing row with p2, which is new in the first round, so a duplicate
        // in a list must not keep the rest from being stored.
        upsert(*ca, "sync_procedures", procKey, QJsonArray{procedureRow({}, a.id, "p1", r.name), procedureRow({}, a.id, "p2", "Hip")},
               {r.prefer});
        const QJsonArray got = runTask(ca->select(RestQuery("sync_procedures").select("name").eq(sa.column, sa.value).eq("id", "p1")));
        ASSERT_EQ(got.size(), 1);
        EXPECT_EQ(got[0].toObject().value("name").toString(), r.expect) << r.prefer;
    }
    // Media rows carry no updated_at: the server stamps them.
    upsert(*ca, "sync_media", procKey,
           withScopeKey({{"id", "m1"}, {"procedure_id", "p1"}, {"surgeon_id", "s1"}, {"custom_section_id", ""},
                         {"storage_path", a.id + "/p1/procedure/1_x.png"}, {"file_name", "x.png"}, {"context", "procedure"},
                         {"media_type", "image"}, {"sort_order", 0}, {"display_size", "120"}, {"deleted", false}},
                        {}, a.id),
           merge);
    const QJsonArray media = runTask(ca->select(RestQuery("sync_media").select("id,updated_at").eq(sa.column, sa.value)));
    ASSERT_EQ(media.size(), 1);
    // A minute of tolerance covers the difference between the time of the server's stamp and the
    // moment of this check.
    EXPECT_NEAR(double(msOf(media[0].toObject().value("updated_at"))), double(QDateTime::currentMSecsSinceEpoch()), 60000.0);

    // B2: a whole list in one array; items of card p1__s1 and of card p1__s10.
    const QString card = "p1__s1";
    // "p1__s10" begins with "p1__s1", so a careless prefix search for the first card would also
    // catch items of the second. "p2__s10" exists without any "p2__s1", which the existence test
    // below relies on.
    QJsonArray steps{itemRow(a.id, card, "a", 1), itemRow(a.id, card, "b", 2), itemRow(a.id, card, "c", 3),
                     itemRow(a.id, "p1__s10", "x", 1), itemRow(a.id, "p2__s10", "y", 1)};
    ASSERT_EQ(upsert(*ca, "sync_procedure_steps", procKey, steps, merge).status, 201);

    // B3: an added item comes back with its server time, to the millisecond.
    const CloudResponse added = upsert(*ca, "sync_procedure_steps", procKey, QJsonArray{itemRow(a.id, card, "d", 4)},
                                       {"resolution=merge-duplicates", "return=representation"}, "id,updated_at");
    ASSERT_EQ(added.status, 201);
    const QJsonArray addedRows = added.json().toArray();
    ASSERT_EQ(addedRows.size(), 1);
    // Qt returns the keys sorted, so the comparison also proves that no other column came back.
    EXPECT_EQ(addedRows[0].toObject().keys(), (QStringList{"id", "updated_at"}));
    // Item d's server time becomes the mark for the later "changed since" reads. Moving this step
    // would change which rows they return.
    const qint64 markMs = msOf(addedRows[0].toObject().value("updated_at"));
    ASSERT_GT(markMs, 0) << addedRows[0].toObject().value("updated_at").toString().toStdString();

    // B4: an item patch returns the row, or [] when the row is gone (deleted, or not visible).
    auto itemPatch = [&](CloudClient &c, const QString &uid, const QString &id) {
        // The filter names the account, the card and the live state, so a patch cannot bring a
        // deleted item back or touch one that was moved to another card.
        return patchRows(c, RestQuery("sync_procedure_steps").eq("user_id", uid).eq("id", id).eq("procedure_id", "p1").eq("surgeon_id", "s1")
                                .eq("deleted", "false").select("id,updated_at"),
                         {{"step_text", "Changed"}, {"updated_at", nowStamp()}});
    };
    // The mark is compared with a strict "greater than" at millisecond precision. The pause makes
    // sure that the changes below get a later stamp than item d.
    QThread::msleep(5);
    EXPECT_EQ(idsOf(itemPatch(*ca, a.id, card + "__c")), QStringList{card + "__c"});
    // The filter names the owner's id, but the request carries the other account's token, so the
    // row is invisible and the answer is empty.
    EXPECT_TRUE(itemPatch(*cb, a.id, card + "__c").isEmpty()) << "another account's row";

    // B5: item deletes, one statement for all ids.
    EXPECT_EQ(patchRows(*ca, RestQuery("sync_procedure_steps").eq(sa.column, sa.value).eq("procedure_id", "p1").eq("surgeon_id", "s1")
                                 .in("id", {card + "__a", card + "__b"}).eq("deleted", "false"),
                        {{"deleted", true}, {"updated_at", nowStamp()}})
                  .size(),
              2);
    // Item a was deleted just above, so the live-state filter no longer finds it.
    EXPECT_TRUE(itemPatch(*ca, a.id, card + "__a").isEmpty()) << "a deleted row";

    // B6: live rows of a card by escaped id prefix, paged with an exact count.
    auto retireQuery = [&](int offset) {
        // For card p1__s1 the pattern becomes p1\_\_s1\_\_* with literal underscores and a
        // wildcard at the end. The closing separator is what keeps p1__s10 out.
        return RestQuery("sync_procedure_steps").select("id").eq(sa.column, sa.value).eq("procedure_id", "p1").eq("surgeon_id", "s1")
            .eq("deleted", "false").like("id", likeEscape(card) + "\\_\\_*").order("id").offset(offset).limit(1);
    };
    const CloudResponse first = runTask(ca->rest("GET", retireQuery(0), {}, RestOptions{{"count=exact"}, false}));
    // Items a and b are deleted, so c and d remain. One row of two is a partial answer, hence 206
    // and the range 0-0/2.
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(first.header("content-range"), "0-0/2");
    EXPECT_EQ(first.contentRangeTotal(), 2);
    EXPECT_EQ(idsOf(first.json().toArray()), QStringList{card + "__c"});
    // The second page starts at offset 1 and must continue with d, which works because the query
    // has a fixed order.
    EXPECT_EQ(idsOf(runTask(ca->select(retireQuery(1)))), QStringList{card + "__d"});
    // B11: insert-only existence test. Unescaped, "_" would let card p2__s1 see card p2__s10's item.
    auto exists = [&](const QString &pattern) {
        return runTask(ca->select(RestQuery("sync_procedure_steps").select("id").eq(sa.column, sa.value).like("id", pattern).limit(1))).size();
    };
    EXPECT_EQ(exists(likeEscape("p2__s1") + "\\_\\_*"), 0);
    // Each bare underscore matches any character: after "p2__s1" the first one takes the "0" of
    // "p2__s10__y" and the second an underscore, so a card without items seems to have one.
    EXPECT_EQ(exists("p2__s1__*"), 1);
    EXPECT_EQ(exists(likeEscape("p2__s10") + "\\_\\_*"), 1);

    // B10: changed since a mark (in the client's own time text).
    const QJsonArray changed = runTask(ca->select(RestQuery("sync_procedure_steps").select("id,deleted,updated_at").eq(sa.column, sa.value)
                                                      .eq("procedure_id", "p1").eq("surgeon_id", "s1").gt("updated_at", cloudTimestamp(markMs))
                                                      .order("id")));
    // Items a and b appear because their deletion is a change, and c because it was patched. Item
    // d carries the mark itself and is left out by the strict comparison.
    EXPECT_EQ(idsOf(changed), (QStringList{card + "__a", card + "__b", card + "__c"}));

    // B7: a single soft delete; B9 and B12 read it back.
    EXPECT_EQ(runTask(ca->rest("PATCH", RestQuery("sync_procedures").eq(sa.column, sa.value).eq("id", "p2"),
                               QJsonObject{{"deleted", true}, {"updated_at", nowStamp()}}))
                  .status,
              204);
    // A soft delete only sets a flag, so the row can still be read, and other devices can learn of
    // the deletion.
    const QJsonArray p2 = runTask(ca->select(RestQuery("sync_procedures").select("id,deleted").eq(sa.column, sa.value).eq("id", "p2")));
    ASSERT_EQ(p2.size(), 1);
    EXPECT_TRUE(p2[0].toObject().value("deleted").toBool());
    // One row is enough to know that the card still has live items; the limit spares reading them
    // all.
    EXPECT_EQ(runTask(ca->select(RestQuery("sync_procedure_steps").select("id").eq(sa.column, sa.value).eq("procedure_id", "p1")
                                     .eq("surgeon_id", "s1").eq("deleted", "false").limit(1)))
                  .size(),
              1);
    upsert(*ca, "sync_procedure_overrides", procKey,
           withScopeKey({{"id", card}, {"procedure_id", "p1"}, {"surgeon_id", "s1"}, {"postop", "[\"Ice\"]"}, {"tourniquet", 1},
                         {"deleted", false}, {"updated_at", nowStamp()}},
                        {}, a.id),
           merge);
    // The list was stored as JSON text and must come back as the same string, not as a parsed
    // array.
    const QJsonArray postop = runTask(ca->select(RestQuery("sync_procedure_overrides").select("postop").eq(sa.column, sa.value).eq("id", card)));
    ASSERT_EQ(postop.size(), 1);
    EXPECT_EQ(postop[0].toObject().value("postop").toString(), "[\"Ice\"]");

    // B8 + B14: specialty links are replaced (delete, then insert ignoring duplicates) and read in order.
    const QStringList linkKey{sa.column, "surgeon_id", "subspecialty_id"};
    // The second round meets the links of the first, which shows that the replacement can be
    // repeated.
    for (int round = 0; round < 2; ++round) {
        runTask(ca->rest("DELETE", RestQuery("sync_surgeon_subspecialties").eq(sa.column, sa.value).eq("surgeon_id", "s1")));
        QJsonArray links;
        // "sub2" appears twice in one request. Ignoring duplicates drops the repeat; PostgreSQL
        // would reject an upsert that updates the same row twice in one statement.
        for (const char *sub : {"sub2", "sub1", "sub2"})
            links.append(withScopeKey({{"surgeon_id", "s1"}, {"subspecialty_id", sub}}, {}, a.id));
        EXPECT_EQ(upsert(*ca, "sync_surgeon_subspecialties", linkKey, links, {"resolution=ignore-duplicates"}).status, 201);
    }
    const QJsonArray links = runTask(ca->select(RestQuery("sync_surgeon_subspecialties").select("*").eq(sa.column, sa.value)
                                                    .order("surgeon_id").order("subspecialty_id")));
    ASSERT_EQ(links.size(), 2);
    EXPECT_EQ(links[0].toObject().value("subspecialty_id").toString(), "sub1");

    // B13 + B16: pages with an exact count (206 for a part, 416 past the end), and the HEAD probe.
    QJsonArray subs;
    // The padded numbers run from "sub00" to "sub24", so sorting the ids as text gives the same
    // order as sorting by number.
    for (int i = 0; i < 25; ++i)
        subs.append(withScopeKey({{"id", QStringLiteral("sub%1").arg(i, 2, 10, QLatin1Char('0'))}, {"name", "S"}, {"sort_order", i},
                                  {"deleted", false}, {"updated_at", nowStamp()}},
                                 {}, a.id));
    upsert(*ca, "sync_subspecialties", procKey, subs, merge);
    // Offset 0 with a count gives rows 0 to 9 of 25 and 206. Without a count the total is "*" and
    // the status stays 200. At offset 25 the page is empty but still accepted; offset 40, tested
    // after the loop, is past the end and gives 416.
    struct Page {
        int offset;
        bool count;
        int status;
        QByteArray range;
        int rows;
    } pages[] = {
        {0, true, 206, "0-9/25", 10},
        {20, false, 200, "20-24/*", 5},
        {25, false, 200, "*/*", 0},
        {25, true, 206, "*/25", 0},
    };
    for (const Page &p : pages) {
        const CloudResponse r = runTask(ca->rest("GET", RestQuery("sync_subspecialties").select("*").eq(sa.column, sa.value).order("id")
                                                            .offset(p.offset).limit(10),
                                                 {}, RestOptions{p.count ? QStringList{"count=exact"} : QStringList{}, false}));
        EXPECT_EQ(r.status, p.status) << p.offset;
        EXPECT_EQ(r.header("content-range"), p.range) << p.offset;
        EXPECT_EQ(r.json().toArray().size(), p.rows) << p.offset;
    }
    const bc::Error past = errorOf(ca->rest("GET", RestQuery("sync_subspecialties").select("id").eq(sa.column, sa.value).offset(40).limit(10),
                                            {}, RestOptions{{"count=exact"}, false}));
    EXPECT_EQ(past.status(), 416);
    EXPECT_EQ(past.code(), "PGRST103");
    // The probe reads the total from the range header, so HEAD and GET must agree on 25 although
    // the limit is 1. HEAD must do so without a body.
    for (const char *method : {"HEAD", "GET"}) {
        // The mark is moved back by a minute, so all 25 rows written since then lie after it.
        const CloudResponse probe = runTask(ca->rest(method, RestQuery("sync_subspecialties").select("updated_at").eq(sa.column, sa.value)
                                                                 .gt("updated_at", cloudTimestamp(markMs - 60000)).order("updated_at", false).limit(1),
                                                     {}, RestOptions{{"count=exact"}, false}));
        EXPECT_EQ(probe.contentRangeTotal(), 25) << method;
        EXPECT_EQ(probe.body.isEmpty(), QByteArray(method) == "HEAD");
    }

    // B15, B17-B20: card-group reads.
    const QJsonArray full = runTask(ca->select(RestQuery("sync_procedure_steps").select("*").eq(sa.column, sa.value).eq("deleted", "false")
                                                   .order("step_number").order("id")));
    // Items x and y both have step number 1000 and are ordered by id; c follows with 3000 and d
    // with 4000. The deleted a and b are absent.
    EXPECT_EQ(idsOf(full), (QStringList{"p1__s10__x", "p2__s10__y", card + "__c", card + "__d"}));
    const QJsonArray window = runTask(ca->select(RestQuery("sync_procedure_steps").select("id,procedure_id,surgeon_id,updated_at")
                                                     .eq(sa.column, sa.value).gt("updated_at", cloudTimestamp(markMs)).order("id")));
    // The same three rows as in the "changed since" read: a, b and c. Items x and y were written
    // before the mark.
    EXPECT_EQ(window.size(), 3);
    EXPECT_EQ(window[0].toObject().keys(), (QStringList{"id", "procedure_id", "surgeon_id", "updated_at"}));
    const QJsonArray emptied = runTask(ca->select(RestQuery("sync_procedure_steps").select("procedure_id,surgeon_id").eq(sa.column, sa.value)
                                                      .in("procedure_id", {"p1", "p9"}).eq("deleted", "true")));
    // Both rows are the deleted items a and b of p1; the unknown p9 adds nothing and causes no
    // error.
    EXPECT_EQ(emptied.size(), 2);
    // No account filter is given here, so the server's row policy alone keeps the list to the
    // caller's rows. p2 was soft-deleted, which leaves p1.
    const QJsonArray index = runTask(ca->select(RestQuery("sync_procedures").select("id,name").eq("deleted", "false")));
    EXPECT_EQ(idsOf(index), QStringList{"p1"});

    // B21: device links.
    const QStringList prefKey{sa.column, "id"};
    // The id "brambleXlink:3" is a decoy: it would match if the underscore in the searched prefix
    // acted as a wildcard.
    upsert(*ca, "sync_app_preferences", prefKey,
           QJsonArray{withScopeKey({{"id", "bramble_link:1"}, {"value", R"({"label":"Atlas","url":"https://example.test"})"}, {"deleted", false},
                                    {"updated_at", nowStamp()}},
                                   {}, a.id),
                      withScopeKey({{"id", "bramble_link_hidden:2"}, {"value", "1"}, {"deleted", false}, {"updated_at", nowStamp()}}, {}, a.id),
                      withScopeKey({{"id", "brambleXlink:3"}, {"value", "x"}, {"deleted", false}, {"updated_at", nowStamp()}}, {}, a.id)},
           {"resolution=ignore-duplicates"});
    const QJsonArray linkPrefs = runTask(ca->select(RestQuery("sync_app_preferences").select("id,value,deleted").eq("user_id", a.id)
                                                        .like("id", likeEscape("bramble_link") + "*").order("id")));
    EXPECT_EQ(idsOf(linkPrefs), (QStringList{"bramble_link:1", "bramble_link_hidden:2"}));
    EXPECT_EQ(patchRows(*ca, RestQuery("sync_app_preferences").eq("user_id", a.id).in("id", {"bramble_link:1"}).eq("deleted", "false"),
                        {{"deleted", true}, {"updated_at", nowStamp()}})
                  .size(),
              1);

    // B24: the profile made at sign-up, read as "maybe single" and patched; web attribution only once.
    const CloudResponse profile = runTask(ca->rest("GET", RestQuery("profiles").select("onboarded_at,name,role,subspecialty,institution,"
                                                                                       "terms_agreed_at,disclaimer_agreed_at").eq("id", a.id),
                                                   {}, RestOptions{{}, true}));
    // The single-object option makes the answer an object instead of an array with one element.
    EXPECT_TRUE(profile.json().isObject());
    EXPECT_EQ(patchRows(*ca, RestQuery("profiles").eq("id", a.id),
                        {{"terms_agreed_at", nowStamp()}, {"disclaimer_agreed_at", nowStamp()}, {"role", "surgeon"}})
                  .size(),
              1);
    // The filter asks for an empty source. The first round fills it, so the second finds no row to
    // patch, and the first value stays.
    for (int round = 0; round < 2; ++round) {
        const QJsonArray utm = patchRows(*ca, RestQuery("profiles").eq("id", a.id).isNull("signup_utm_source"),
                                         {{"signup_utm_source", QStringLiteral("round%1").arg(round)}});
        EXPECT_EQ(utm.size(), round == 0 ? 1 : 0);
    }
    // A patch of someone else's profile hits no visible row, so it returns an empty array rather
    // than an error.
    EXPECT_TRUE(patchRows(*cb, RestQuery("profiles").eq("id", a.id), {{"name", "Mallory"}}).isEmpty());

    // Refusals: a foreign write, foreign rows, a single-object read of no row, a duplicate insert.
    const bc::Error foreign = errorOf(cb->rest("POST", RestQuery("sync_procedures"), procedureRow({}, a.id, "p9", "Planted")));
    EXPECT_EQ(foreign.code(), "42501");
    EXPECT_EQ(foreign.status(), 403);
    EXPECT_TRUE(foreign.message().contains("row-level security")) << foreign.message().toStdString();
    // The row p1 already exists under the other account, so this would overwrite it if the upsert
    // were not held to the same policy as an insert.
    const bc::Error foreignUpsert = errorOf(cb->rest("POST", RestQuery("sync_procedures").onConflict(procKey),
                                                     QJsonArray{procedureRow({}, a.id, "p1", "Overwritten")}, RestOptions{merge, false}));
    EXPECT_EQ(foreignUpsert.code(), "42501");
    EXPECT_TRUE(runTask(cb->select(RestQuery("sync_procedures").select("*"))).isEmpty());
    EXPECT_TRUE(runTask(cb->select(RestQuery("sync_procedures").select("*").eq("user_id", a.id))).isEmpty());
    EXPECT_TRUE(patchRows(*cb, RestQuery("sync_procedures").eq("user_id", a.id).eq("id", "p1"), {{"name", "Hijacked"}}).isEmpty());
    // This delete succeeds without touching a row, because none of the filtered rows is visible to
    // the caller. The check of both procedures further down proves it.
    runTask(cb->rest("DELETE", RestQuery("sync_procedures").eq("user_id", a.id)));
    const bc::Error none = errorOf(ca->rest("GET", RestQuery("sync_procedures").select("id").eq("id", "missing"), {}, RestOptions{{}, true}));
    // A single-object read needs exactly one row, so no match is an error here, while a normal
    // select would return an empty array.
    EXPECT_EQ(none.code(), "PGRST116");
    EXPECT_EQ(none.status(), 406);
    // Without conflict columns the POST is a plain insert, so an existing key gives the
    // unique-violation code instead of a merge.
    EXPECT_EQ(errorOf(ca->rest("POST", RestQuery("sync_procedures"), procedureRow({}, a.id, "p1", "Again"))).code(), "23505");
    const QJsonArray intact = runTask(ca->select(RestQuery("sync_procedures").select("id,name").eq(sa.column, sa.value).order("id")));
    // p2 is still listed because this query does not filter on the deleted flag.
    EXPECT_EQ(idsOf(intact), (QStringList{"p1", "p2"}));
    EXPECT_EQ(intact[0].toObject().value("name").toString(), "Knee scope");

    // Hostile values stay values: each finds exactly its own row, in eq, in.() and like.
    const QStringList hostile = {"a,b", "a", "b", "c(d)", "e\"f", "g'h", "i*j", "iXj", "k\\l", "m) OR (1=1", "n&user_id=eq." + b.id,
                                 "p%q", "pXq", "r_s", "rXs", "t u+v#w", QStringLiteral("Gelenk ü ✓")};
    QJsonArray hostileRows;
    for (const QString &id : hostile)
        hostileRows.append(withScopeKey({{"id", id}, {"name", "H"}, {"deleted", false}, {"updated_at", nowStamp()}}, {}, a.id));
    upsert(*ca, "sync_note_sections", procKey, hostileRows, merge);
    for (const QString &id : hostile) {
        EXPECT_EQ(idsOf(runTask(ca->select(RestQuery("sync_note_sections").select("id").eq(sa.column, sa.value).eq("id", id)))), QStringList{id})
            << id.toStdString();
        EXPECT_EQ(idsOf(runTask(ca->select(RestQuery("sync_note_sections").select("id").eq(sa.column, sa.value).in("id", {id})))), QStringList{id})
            << id.toStdString();
    }
    // All the values in one list must find as many rows as there are values, so no quote, comma or
    // bracket may end the list early.
    EXPECT_EQ(runTask(ca->select(RestQuery("sync_note_sections").select("id").in("id", hostile))).size(), hostile.size());
    // Pairs the start of an id with the ids it may find. The literal "p%" must find "p%q" and
    // leave "pXq" out.
    struct LikeCase {
        QString literal;
        QStringList expect;
    } likes[] = {{"a,", {"a,b"}}, {"c(", {"c(d)"}}, {"e\"", {"e\"f"}}, {"k\\", {"k\\l"}}, {"p%", {"p%q"}}, {"r_", {"r_s"}}, {"i*", {"i*j"}}};
    for (const LikeCase &l : likes) {
        QStringList got = idsOf(runTask(ca->select(RestQuery("sync_note_sections").select("id").eq(sa.column, sa.value)
                                                       .like("id", likeEscape(l.literal) + "*"))));
        if (l.literal.contains('*'))  // a literal star can only be matched as any one character
            got.removeAll("iXj");
        EXPECT_EQ(got, l.expect) << l.literal.toStdString();
    }
    // Unknown columns and tables are refused, and nothing changed.
    struct Unknown {
        const char *what;
        // Wrapped in a function because a task begins as soon as it is created; this way each
        // request is sent when its turn in the loop comes.
        std::function<QCoro::Task<CloudResponse>()> call;
        int status;
        QString code;
    } unknown[] = {
        {"select", [&] { return ca->rest("GET", RestQuery("sync_procedures").select("id,secret")); }, 400, "42703"},
        {"filter", [&] { return ca->rest("GET", RestQuery("sync_procedures").eq("secret", "1")); }, 400, "42703"},
        {"order", [&] { return ca->rest("GET", RestQuery("sync_procedures").order("secret")); }, 400, "42703"},
        {"body", [&] { return ca->rest("POST", RestQuery("sync_procedures"), withScopeKey({{"id", "z"}, {"secret", 1}}, {}, a.id)); }, 400, "PGRST204"},
        {"patch", [&] { return ca->rest("PATCH", RestQuery("sync_procedures").eq("id", "p1"), QJsonObject{{"secret", 1}}); }, 400, "PGRST204"},
        {"table", [&] { return ca->rest("GET", RestQuery("pg_authid")); }, 404, ""},
    };
    for (const Unknown &u : unknown) {
        const bc::Error e = errorOf(u.call());
        EXPECT_EQ(e.status(), u.status) << u.what;
        // An empty code means that only the status is compared, as for the table that PostgreSQL
        // has but the service does not offer.
        if (!u.code.isEmpty()) {
            EXPECT_EQ(e.code(), u.code) << u.what;
        }
    }
    EXPECT_THROW(RestQuery("sync_procedures").eq("id) or (1", "x"), bc::Error);
    // Still p1 and p2: the refused insert of "z" must not have left a row behind.
    EXPECT_EQ(runTask(ca->select(RestQuery("sync_procedures").select("id"))).size(), 2);
    EXPECT_EQ(runTask(ca->select(RestQuery("sync_note_sections").select("id"))).size(), hostile.size());
}

// ---- B: workspaces, their tables and the two remote procedures

TEST_F(CloudContract, WorkspaceTablesMembersAndProcedures)
{
    // The four accounts hold four positions throughout: the owner, a member who gets approved, an
    // applicant who is declined, and an outsider.
    const TestAccount owner = f->createAccount("ws-owner", QJsonObject{{"full_name", "Olga Owner"}});
    const TestAccount member = f->createAccount("ws-member");
    const TestAccount pending = f->createAccount("ws-pending");
    const TestAccount stranger = f->createAccount("ws-stranger");
    auto co = clientFor(owner);
    auto cm = clientFor(member);
    auto cp = clientFor(pending);
    auto cs = clientFor(stranger);
    // Returns the written row as one object, so the tests can read generated values such as the
    // workspace id straight from the answer.
    const RestOptions representSingle{{"return=representation"}, true};

    // B25: create a workspace; the creator becomes its owner.
    const QJsonObject created = runTask(co->rest("POST", RestQuery("workspaces").select("*"),
                                                 QJsonObject{{"name", "Sports"}, {"program_name", "Fellowship"}, {"owner_id", owner.id}},
                                                 representSingle))
                                    .json()
                                    .toObject();
    const QString ws = created.value("id").toString();
    ASSERT_FALSE(ws.isEmpty());
    EXPECT_EQ(created.value("owner_id").toString(), owner.id);
    EXPECT_EQ(created.value("program_name").toString(), "Fellowship");
    // The outsider names the owner as the owner of a new workspace, which must fail because the
    // owner has to be the caller.
    EXPECT_EQ(errorOf(cs->rest("POST", RestQuery("workspaces").select("*"), QJsonObject{{"name", "Fake"}, {"owner_id", owner.id}},
                               representSingle))
                  .code(),
              "42501");

    // B28: no open invite yet; make one; only managers see it.
    auto openInvite = [&](CloudClient &c) {
        // Sorts the newest first and takes one, so the caller gets the latest open invite or an
        // empty array.
        return runTask(c.select(RestQuery("workspace_invites").select("token,created_at").eq("workspace_id", ws).eq("revoked", "false")
                                    .order("created_at", false).limit(1)));
    };
    EXPECT_TRUE(openInvite(*co).isEmpty());
    // Makes a new invite on each call and returns its token; it is used again after the first
    // invite has been revoked.
    auto makeInvite = [&] {
        return runTask(co->rest("POST", RestQuery("workspace_invites").select("token,created_at"),
                                QJsonObject{{"workspace_id", ws}, {"created_by", owner.id}}, representSingle))
            .json()
            .toObject()
            .value("token")
            .toString();
    };
    const QString token = makeInvite();
    ASSERT_FALSE(token.isEmpty());
    EXPECT_EQ(openInvite(*co).size(), 1);
    // The outsider gets an empty list, not an error, so the invite's existence is not revealed.
    EXPECT_TRUE(openInvite(*cs).isEmpty());

    // B31: redeeming, with the error codes the join screen reads.
    const QJsonObject redeemed = runTask(cm->rpc("redeem_workspace_invite", {{"p_token", token}})).toObject();
    EXPECT_EQ(redeemed.value("ok"), QJsonValue(true));
    EXPECT_EQ(redeemed.value("status").toString(), "pending");
    EXPECT_EQ(redeemed.value("workspace_id").toString(), ws);
    // A refused token is an ordinary answer with an error field. The remote procedure itself
    // succeeds, so nothing is thrown, and the caller has to look into the object.
    EXPECT_EQ(runTask(cs->rpc("redeem_workspace_invite", {{"p_token", "0123456789abcdef0123456789abcdef"}})).toObject().value("error").toString(),
              "invalid_or_revoked");
    auto anon = newClient();
    EXPECT_EQ(runTask(anon->rpc("redeem_workspace_invite", {{"p_token", token}})).toObject().value("error").toString(), "not_signed_in");
    EXPECT_THROW(runTask(co->rpc("ws_list_members;drop", {})), bc::Error);

    // B26: a pending member lists the membership without the workspace row.
    auto myWorkspaces = [&](CloudClient &c, const QString &uid) {
        // The nested column list embeds the workspace row in each membership. Removed memberships
        // are filtered out here, not by the server.
        return runTask(c.select(RestQuery("workspace_members").select("workspace_id,role,status,joined_at,workspaces(id,name,program_name,owner_id)")
                                    .eq("user_id", uid).neq("status", "removed")));
    };
    QJsonArray mine = myWorkspaces(*cm, member.id);
    ASSERT_EQ(mine.size(), 1);
    EXPECT_EQ(mine[0].toObject().value("status").toString(), "pending");
    // The membership is visible to the applicant, but the workspace row is not yet, so the
    // embedded object is null. A caller must be ready for that until the approval.
    EXPECT_TRUE(mine[0].toObject().value("workspaces").isNull());
    mine = myWorkspaces(*co, owner.id);
    ASSERT_EQ(mine.size(), 1);
    EXPECT_EQ(mine[0].toObject().value("role").toString(), "owner");
    EXPECT_EQ(mine[0].toObject().value("workspaces").toObject().value("name").toString(), "Sports");

    // B27: approval by the owner (a stranger's attempt changes no row).
    auto memberRow = [&](const QString &uid) { return RestQuery("workspace_members").eq("workspace_id", ws).eq("user_id", uid); };
    EXPECT_TRUE(patchRows(*cs, memberRow(member.id), {{"status", "active"}, {"joined_at", nowStamp()}}).isEmpty());
    // The same patch as the outsider's just before, but now from the owner, and exactly one row
    // changes.
    EXPECT_EQ(patchRows(*co, memberRow(member.id), {{"status", "active"}, {"joined_at", nowStamp()}}).size(), 1);
    EXPECT_EQ(myWorkspaces(*cm, member.id)[0].toObject().value("workspaces").toObject().value("id").toString(), ws);

    // B30: the member list with names and clinical roles; refused to outsiders.
    const QJsonArray members = runTask(co->rpc("ws_list_members", {{"p_workspace", ws}})).toArray();
    // The owner and the approved member. The applicant has not redeemed a token yet, so adding
    // that step earlier would change this count.
    ASSERT_EQ(members.size(), 2);
    for (const QJsonValue &m : members)
        for (const char *key : {"user_id", "role", "status", "requested_at", "joined_at", "name", "clinical_role"})
            EXPECT_TRUE(m.toObject().contains(key)) << key;
    // In contrast to table reads, which answer an outsider with no rows, this procedure refuses
    // with an error.
    EXPECT_EQ(errorOf(cs->rpc("ws_list_members", {{"p_workspace", ws}})).status(), 403);

    // B28: revoking the open invite; the old link no longer works, a new one does.
    EXPECT_EQ(patchRows(*co, RestQuery("workspace_invites").eq("workspace_id", ws).eq("revoked", "false"), {{"revoked", true}}).size(), 1);
    EXPECT_EQ(runTask(cp->rpc("redeem_workspace_invite", {{"p_token", token}})).toObject().value("error").toString(), "invalid_or_revoked");
    // The new invite is made inside the call, after the old one was revoked, and brings the
    // applicant to "pending".
    EXPECT_EQ(runTask(cp->rpc("redeem_workspace_invite", {{"p_token", makeInvite()}})).toObject().value("status").toString(), "pending");
    // Decline the pending request.
    runTask(co->rest("DELETE", memberRow(pending.id)));
    EXPECT_TRUE(myWorkspaces(*cp, pending.id).isEmpty());

    // A write made in the workspace reaches ws_procedures with workspace_id and last_editor_id, no user_id.
    const QString table = cloudTableFor("sync_procedures", ws);
    ASSERT_EQ(table, "ws_procedures");
    // The workspace scope filters on workspace_id, so the reads by the owner and the outsider
    // below can share it.
    const ScopeFilter scope = scopeFilterFor(ws, member.id);
    const QStringList key{scope.column, "id"};
    upsert(*cm, table, key, procedureRow(ws, member.id, "wp1", "Shared knee"), {"resolution=merge-duplicates"});
    // Returns the row as the given client sees it, or an empty object when it is not visible, so
    // it serves both the content checks and the access checks.
    auto stored = [&](CloudClient &c) {
        const QJsonArray rows = runTask(c.select(RestQuery(table).select("*").eq(scope.column, scope.value).eq("id", "wp1")));
        return rows.isEmpty() ? QJsonObject() : rows[0].toObject();
    };
    QJsonObject row = stored(*co);
    EXPECT_EQ(row.value("workspace_id").toString(), ws);
    EXPECT_EQ(row.value("last_editor_id").toString(), member.id);
    EXPECT_FALSE(row.contains("user_id"));
    EXPECT_EQ(row.value("name").toString(), "Shared knee");
    // The last editor is whoever wrote, whatever the body claims.
    QJsonObject claimed = procedureRow(ws, member.id, "wp1", "Claimed");
    // The body names the owner as editor, but the request carries the member's token. The server
    // must use the token, so the stored editor stays the member.
    claimed.insert("last_editor_id", owner.id);
    upsert(*cm, table, key, claimed, {"resolution=merge-duplicates"});
    EXPECT_EQ(stored(*co).value("last_editor_id").toString(), member.id);
    upsert(*co, table, key, procedureRow(ws, owner.id, "wp1", "Owner edit"), {"resolution=merge-duplicates"});
    EXPECT_EQ(stored(*cm).value("last_editor_id").toString(), owner.id);
    // Outsiders neither write nor read there.
    EXPECT_EQ(errorOf(cs->rest("POST", RestQuery(table).onConflict(key), procedureRow(ws, stranger.id, "wp2", "Intruder"),
                               RestOptions{{"resolution=merge-duplicates"}, false}))
                  .code(),
              "42501");
    EXPECT_TRUE(stored(*cs).isEmpty());
    // A patch from outside matches no visible row, whereas the insert attempt above is refused
    // with an error.
    EXPECT_TRUE(patchRows(*cs, RestQuery(table).eq("workspace_id", ws).eq("id", "wp1"), {{"name", "Defaced"}}).isEmpty());

    // B23: the six "last edited by" reads, in parallel.
    const QStringList editorTables{"sync_procedures", "sync_procedure_steps", "sync_instruments", "sync_implants", "sync_procedure_overrides",
                                   "sync_media"};
    // All six requests start in the first loop and are collected in the second, so they overlap
    // and the results still keep the order of the table list.
    std::vector<QCoro::Task<QJsonArray>> reads;
    for (const QString &t : editorTables)
        reads.push_back(cm->select(RestQuery(cloudTableFor(t, ws)).select("last_editor_id,updated_at").eq("workspace_id", ws)
                                       .eq(t == "sync_procedures" ? "id" : "procedure_id", "wp1").order("updated_at", false).limit(1)));
    QList<int> sizes;
    for (auto &r : reads)
        sizes << runTask(std::move(r)).size();
    // Only the procedure itself was written, so the first read finds one row and the five tables
    // that refer to it find none.
    EXPECT_EQ(sizes, (QList<int>{1, 0, 0, 0, 0, 0}));

    // B29: activity log; nobody logs in another's name.
    const QJsonObject entry{{"workspace_id", ws}, {"actor_id", member.id}, {"entity", "procedure"}, {"entity_id", "wp1"},
                            {"action", "published"}, {"detail", "Shared knee"}};
    EXPECT_EQ(runTask(cm->rest("POST", RestQuery("workspace_activity"), entry)).status, 201);
    // The copy differs from the accepted entry in the actor alone, so the refusal can only be
    // about that field.
    QJsonObject forged = entry;
    forged.insert("actor_id", owner.id);
    EXPECT_EQ(errorOf(cm->rest("POST", RestQuery("workspace_activity"), forged)).code(), "42501");
    const QJsonArray recent = runTask(co->select(RestQuery("workspace_activity").select("id,entity,entity_id,action,detail,at,actor_id")
                                                     .eq("workspace_id", ws).order("at", false).limit(50)));
    // One entry proves that the forged one was not stored.
    ASSERT_EQ(recent.size(), 1);
    EXPECT_EQ(recent[0].toObject().value("actor_id").toString(), member.id);
    EXPECT_EQ(runTask(co->select(RestQuery("workspace_activity").select("id").eq("workspace_id", ws).eq("actor_id", member.id)
                                     .eq("action", "published").order("at", false).limit(20)))
                  .size(),
              1);
    EXPECT_TRUE(runTask(cs->select(RestQuery("workspace_activity").select("id").eq("workspace_id", ws))).isEmpty());

    // B27: a role change, then removal ends access.
    const QJsonArray promoted = patchRows(*co, memberRow(member.id), {{"role", "admin"}});
    ASSERT_EQ(promoted.size(), 1);
    EXPECT_EQ(promoted[0].toObject().value("role").toString(), "admin");
    runTask(co->rest("DELETE", memberRow(member.id)));
    // The client still has a valid token, so the empty answer shows that membership is checked on
    // each request and not fixed at sign-in.
    EXPECT_TRUE(stored(*cm).isEmpty());
    EXPECT_EQ(errorOf(cm->rest("POST", RestQuery(table).onConflict(key), procedureRow(ws, member.id, "wp3", "After removal"),
                               RestOptions{{"resolution=merge-duplicates"}, false}))
                  .code(),
              "42501");
}

// ---- C: storage and E: edge functions

TEST_F(CloudContract, StorageObjectsAndEdgeFunctions)
{
    const TestAccount a = f->createAccount("files-a");
    const TestAccount b = f->createAccount("files-b");
    auto ca = clientFor(a);
    auto cb = clientFor(b);
    // The workspace belongs to the first account and serves as the destination of the copy test.
    const QString ws = runTask(ca->rest("POST", RestQuery("workspaces").select("*"), QJsonObject{{"name", "W"}, {"owner_id", a.id}},
                                        RestOptions{{"return=representation"}, true}))
                           .json()
                           .toObject()
                           .value("id")
                           .toString();
    ASSERT_FALSE(ws.isEmpty());

    // C1 (upsert and its refusal without x-upsert), C3.
    const QString key = a.id + "/p1/procedure/1700000000000_photo.png";
    runTask(ca->upload(key, "first", "image/png"));
    // The last argument turns overwriting off, so an existing key gives 409. The later download of
    // "third" follows from the third upload.
    EXPECT_EQ(errorOf(ca->upload(key, "second", "image/png", false)).status(), 409);
    runTask(ca->upload(key, "third", "image/png"));
    EXPECT_EQ(runTask(ca->download(key)), "third");
    const bc::Error notYours = errorOf(cb->download(key));
    // A foreign object answers like a missing one, so the caller cannot find out that it exists.
    EXPECT_EQ(notYours.status(), 404);
    EXPECT_EQ(notYours.code(), "not_found");

    // C2: a signed address reads without a session; tampering breaks it.
    const QString signedUrl = runTask(ca->createSignedUrl(key, 3600));
    ASSERT_TRUE(signedUrl.startsWith(f->baseUrl() + "/storage/v1/object/sign/bramblecrest-media/")) << signedUrl.toStdString();
    // Sent without any key or token: the signature in the address is enough.
    EXPECT_EQ(httpRequest("GET", QUrl(signedUrl)).body, "third");
    // The signature was made for the original path, so putting another file name into the address
    // makes it invalid.
    EXPECT_EQ(httpRequest("GET", QUrl(QString(signedUrl).replace("photo.png", "other.png"))).status, 400);
    EXPECT_EQ(errorOf(cb->createSignedUrl(key, 60)).status(), 404);

    // C5: copy into the workspace; not from or to another account.
    const QString wsKey = "ws/" + ws + "/p1/procedure/1700000000000_photo.png";
    runTask(ca->copy(key, wsKey));
    EXPECT_EQ(runTask(ca->download(wsKey)), "third");
    // The source is invisible to the second account, hence 404. In the next check the source is
    // the caller's own and the destination is foreign, hence 403.
    EXPECT_EQ(errorOf(cb->copy(key, b.id + "/stolen.png")).status(), 404);
    EXPECT_EQ(errorOf(ca->copy(key, b.id + "/gift.png")).status(), 403);

    // Hostile keys: refused, and nothing is written anywhere. A dot segment must not be folded
    // away into a different key of the caller's own.
    runTask(cb->upload(b.id + "/keep.png", "b's", "image/png"));
    // The key that "<account>/p1/../x.png" would become if the dot segments were folded. It must
    // still be missing after the loop.
    const QString folded = a.id + "/x.png";
    struct BadKey {
        const char *what;
        QString key;
    } badKeys[] = {
        {"parent segment inside own prefix", a.id + "/p1/../x.png"},
        {"parent segment into another account", a.id + "/../" + b.id + "/keep.png"},
        {"another account's prefix", b.id + "/keep.png"},
        {"current segment", a.id + "/./x.png"},
        {"empty segment", a.id + "//x.png"},
        {"absolute key", "/" + a.id + "/x.png"},
        {"workspace of another", "ws/not-mine/x.png"},
    };
    // Each key is tried as an upload target, as a copy destination and as a copy source, since any
    // of these could handle the path differently.
    for (const BadKey &k : badKeys) {
        EXPECT_THROW(runTask(ca->upload(k.key, "evil", "image/png")), bc::Error) << k.what;
        EXPECT_THROW(runTask(ca->copy(key, k.key)), bc::Error) << k.what;
        EXPECT_THROW(runTask(ca->copy(k.key, a.id + "/copied.png")), bc::Error) << k.what;
    }
    EXPECT_EQ(errorOf(ca->download(folded)).status(), 404);
    // Would exist if one of the copies from a bad source had gone through.
    EXPECT_EQ(errorOf(ca->download(a.id + "/copied.png")).status(), 404);
    EXPECT_EQ(runTask(cb->download(b.id + "/keep.png")), "b's");

    // C4: delete by names removes only what the caller may use.
    const QJsonArray removed = runTask(ca->remove({key, b.id + "/keep.png"}));
    // Two names are sent, and one is removed. The foreign name is left out of the answer without
    // an error, so a caller must compare the list to notice it.
    EXPECT_EQ(removed.size(), 1);
    EXPECT_EQ(errorOf(ca->download(key)).status(), 404);
    EXPECT_EQ(runTask(cb->download(b.id + "/keep.png")), "b's");

    // E1: the security alert.
    runTask(ca->invokeFunction("notify-security-alert", {{"event", "sign_in"}, {"device_id", "6f1d0c2e-0000-4000-8000-000000000001"}}));
    // The folder is shared with the recovery mails of the sign-in test, so both the recipient and
    // the kind have to match.
    bool alerted = false;
    for (const QString &name : QDir(f->server().mailDir()).entryList({"*.json"}, QDir::Files)) {
        QFile file(f->server().mailDir() + "/" + name);
        file.open(QIODevice::ReadOnly);
        const QJsonObject mail = QJsonDocument::fromJson(file.readAll()).object();
        alerted |= mail.value("to").toString() == a.email && mail.value("kind").toString() == "security-alert";
    }
    EXPECT_TRUE(alerted);

    // E2: card-share life cycle and its error codes.
    const QJsonObject status = runTask(ca->invokeFunction("card-share", {{"action", "status"}}));
    EXPECT_EQ(status.value("canCreate"), QJsonValue(true));
    EXPECT_TRUE(status.value("paused").isBool());
    // A complete card with empty lists, used later to check that the recipient gets back exactly
    // what was shared.
    const QJsonObject bundle{{"version", "1.0"}, {"app", "Bramblecrest"},
                             {"procedures", QJsonArray{QJsonObject{{"name", "TKA"}, {"cpt_codes", QJsonArray{"27447"}},
                                                                   {"surgeon_data", QJsonArray{QJsonObject{{"surgeon_name", "Dr Shaw"},
                                                                                                           {"override", QJsonObject{{"setup", "Supine"}}},
                                                                                                           {"steps", QJsonArray{}},
                                                                                                           {"instruments", QJsonArray{}},
                                                                                                           {"implants", QJsonArray{}}}}}}}}};
    // The same request with consent succeeds next, so the missing consent is the reason for the
    // 400.
    EXPECT_EQ(errorOf(ca->invokeFunction("card-share", {{"action", "create"}, {"bundle", bundle}})).status(), 400);
    const QJsonObject link = runTask(ca->invokeFunction("card-share", {{"action", "create"}, {"consent", true}, {"bundle", bundle}}));
    const QString shareToken = link.value("token").toString();
    EXPECT_EQ(shareToken.size(), 32);
    EXPECT_EQ(link.value("procedureName").toString(), "TKA");
    EXPECT_EQ(link.value("surgeonName").toString(), "Dr Shaw");
    // Thirty days is 2,592,000,000 ms, more than a 32-bit int can hold, which is why the factor is
    // a long long. Two minutes of tolerance cover the time between the request and the check.
    EXPECT_NEAR(double(msOf(link.value("expiresAt"))), double(QDateTime::currentMSecsSinceEpoch() + 30LL * 86400000), 120000.0);
    EXPECT_EQ(errorOf(ca->invokeFunction("card-share", {{"action", "save"}, {"token", shareToken}})).code(), "own_link");
    // "save" hands out the bundle, while "saved" reports afterwards that the recipient has stored
    // it. Both need the same token.
    const QJsonObject saved = runTask(cb->invokeFunction("card-share", {{"action", "save"}, {"token", shareToken}}));
    EXPECT_EQ(saved.value("bundle").toObject(), bundle);
    const QJsonObject recorded = runTask(cb->invokeFunction("card-share", {{"action", "saved"}, {"token", shareToken}}));
    EXPECT_EQ(recorded.value("recorded"), QJsonValue(true));
    EXPECT_TRUE(recorded.value("newAccount").isBool());
    const QJsonArray shared = runTask(ca->invokeFunction("card-share", {{"action", "list"}})).value("links").toArray();
    ASSERT_EQ(shared.size(), 1);
    EXPECT_EQ(shared[0].toObject().value("status").toString(), "live");
    const QJsonObject stopped = runTask(ca->invokeFunction("card-share", {{"action", "revoke"}, {"id", link.value("id")}}));
    EXPECT_EQ(stopped.value("status").toString(), "stopped");
    // A stopped link answers 410 "gone", but a token that was never issued gives "not_found", so
    // the program can tell the two apart.
    const bc::Error gone = errorOf(cb->invokeFunction("card-share", {{"action", "save"}, {"token", shareToken}}));
    EXPECT_EQ(gone.status(), 410);
    EXPECT_EQ(gone.code(), "gone");
    EXPECT_EQ(errorOf(cb->invokeFunction("card-share", {{"action", "save"}, {"token", QString(32, 'a')}})).code(), "not_found");
    // The temporary client lives until the end of the whole expression, so it is still there while
    // the task runs.
    const bc::Error signedOut = errorOf(newClient()->invokeFunction("card-share", {{"action", "status"}}));
    EXPECT_EQ(signedOut.status(), 401);
    EXPECT_EQ(signedOut.code(), "unauthorized");

    // E3: the card library, from a server that has one.
    CloudServerProcess withLibrary;
    QString err;
    CloudOptions opts;
    // The path is built from the BC_SOURCE_DIR environment variable, so the test finds the library
    // file only when that is set to the source folder.
    opts.extraArgs = {"--library", qEnvironmentVariable("BC_SOURCE_DIR") + "/tests/fixtures/cloud/library.json"};
    ASSERT_TRUE(withLibrary.start(f->dbUrl(), opts, &err)) << err.toStdString();
    OtherOrigin origin(withLibrary.baseUrl());
    CloudClient lib(withLibrary.baseUrl(), QString::fromLatin1(withLibrary.anonKey()), {false, true, true});
    // The account was created through the shared server; signing in here works because both
    // servers use the same database.
    runTask(lib.signInWithPassword(a.email, a.password));
    const QJsonArray cards = runTask(lib.invokeFunction("library-cards", {{"action", "list"}})).value("cards").toArray();
    ASSERT_EQ(cards.size(), 2);
    for (const QJsonValue &c : cards)
        EXPECT_EQ(c.toObject().keys(), (QStringList{"id", "name", "subspecialty"}));
    const QJsonArray bundles =
        runTask(lib.invokeFunction("library-cards", {{"action", "fetch"}, {"ids", QJsonArray{"lib-acl", "missing"}}})).value("bundles").toArray();
    // The unknown id is skipped without an error, so the answer can be shorter than the request.
    ASSERT_EQ(bundles.size(), 1);
    EXPECT_EQ(bundles[0].toObject().value("bundle").toObject().value("app").toString(), "Bramblecrest");
    QJsonArray tooMany;
    for (int i = 0; i < 21; ++i)
        tooMany.append(QString::number(i));
    // Twenty-one ids in one request are too many, and the whole request is refused instead of
    // being shortened.
    EXPECT_EQ(errorOf(lib.invokeFunction("library-cards", {{"action", "fetch"}, {"ids", tooMany}})).status(), 400);
}

// ---- D: realtime, as a subscriber sees it

namespace {

// A frame without these fields gives an empty string, so a missing reply fails a comparison with
// "ok" or "error" without further checks.
QString replyStatus(const QJsonObject &frame) { return frame.value("payload").toObject().value("status").toString(); }

// Builds the join message for either kind of channel. An empty workspace id gives a binding for
// each synced table, filtered by user_id; a workspace id leaves out the personal-only tables,
// filters by workspace_id and sets the account as presence key.
QJsonObject joinPayload(const QString &accessToken, const QString &wsId, const QString &uid)
{
    const ScopeFilter scope = scopeFilterFor(wsId, uid);
    QJsonArray bindings;
    for (const QString &t : syncedTables()) {
        if (!wsId.isEmpty() && isPersonalOnlyTable(t))
            continue;
        bindings.append(QJsonObject{{"event", "*"}, {"schema", "public"}, {"table", cloudTableFor(t, wsId)},
                                    {"filter", scope.column + "=eq." + scope.value}});
    }
    return {{"config", QJsonObject{{"broadcast", QJsonObject{{"ack", false}, {"self", false}}},
                                   {"presence", QJsonObject{{"key", wsId.isEmpty() ? QString() : uid}}},
                                   {"postgres_changes", bindings},
                                   {"private", false}}},
            {"access_token", accessToken}};
}

// Returns a test for waitFor. The strings are captured by value, so the test stays usable after
// the arguments are gone; an empty topic accepts frames of any channel.
auto eventNamed(const QString &event, const QString &topic = {})
{
    return [event, topic](const QJsonObject &fr) {
        return fr.value("event").toString() == event && (topic.isEmpty() || fr.value("topic").toString() == topic);
    };
}

// Matches a row change by table and id, and by type if one is given. A table without an id column
// cannot be matched this way.
auto changeOf(const QString &table, const QString &id, const QString &type = {})
{
    return [table, id, type](const QJsonObject &fr) {
        const QJsonObject data = fr.value("payload").toObject().value("data").toObject();
        // A delete carries the row in old_record, since there is no new version of it; inserts and
        // updates carry it in record.
        const QJsonObject rec = data.value(data.value("type").toString() == "DELETE" ? "old_record" : "record").toObject();
        return fr.value("event").toString() == "postgres_changes" && data.value("table").toString() == table &&
               rec.value("id").toString() == id && (type.isEmpty() || data.value("type").toString() == type);
    };
}

} // namespace

TEST_F(CloudContract, RealtimeChannelsChangesAndPresence)
{
    const TestAccount a = f->createAccount("rt-a");
    const TestAccount b = f->createAccount("rt-b");
    const TestAccount m = f->createAccount("rt-m");
    auto ca = clientFor(a);
    auto cb = clientFor(b);
    auto cm = clientFor(m);
    RealtimeTestClient sa, sb, sm;
    // Three sockets, one for each account, so that a frame that arrives at the wrong one can be
    // noticed.
    ASSERT_TRUE(sa.open(f->baseUrl(), f->anonKey()) && sb.open(f->baseUrl(), f->anonKey()) && sm.open(f->baseUrl(), f->anonKey()));

    // D1: heartbeat.
    sa.send("phoenix", "heartbeat", {}, "hb");
    // Waits for the reply with the same ref, because frames of other kinds may arrive in between.
    EXPECT_EQ(replyStatus(sa.waitFor([](const QJsonObject &fr) { return fr.value("ref").toString() == "hb"; })), "ok");

    // D2: the personal channel; the reply lists the 17 bindings in the same order.
    const QString personal = "realtime:brcr-sync-" + a.id;
    const QJsonObject joined = sa.join(personal, joinPayload(ca->session()->access_token, {}, a.id));
    ASSERT_EQ(replyStatus(joined), "ok") << QJsonDocument(joined).toJson().toStdString();
    const QJsonArray bound = joined.value("payload").toObject().value("response").toObject().value("postgres_changes").toArray();
    ASSERT_EQ(bound.size(), syncedTables().size());
    QHash<QString, int> bindingId;
    // Compares by position, because the ids in the reply belong to the bindings in the order they
    // were sent. The ids are kept for the check of the first change frame.
    for (int i = 0; i < bound.size(); ++i) {
        const QJsonObject bi = bound[i].toObject();
        EXPECT_EQ(bi.value("table").toString(), syncedTables()[i]);
        EXPECT_EQ(bi.value("filter").toString(), "user_id=eq." + a.id);
        EXPECT_TRUE(bi.value("id").isDouble());
        bindingId.insert(bi.value("table").toString(), bi.value("id").toInt());
    }
    EXPECT_FALSE(sa.waitFor(eventNamed("presence_state", personal)).isEmpty());

    // A join to another account's channel, or with an expired token, is refused (the reason names
    // the token, which makes the program refresh).
    EXPECT_EQ(replyStatus(sb.join(personal, joinPayload(cb->session()->access_token, {}, a.id))), "error");
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString expired = QString::fromLatin1(
        mintJwt(f->jwtSecret(), QJsonObject{{"sub", b.id}, {"role", "authenticated"}, {"aud", "authenticated"}, {"exp", now - 10}}));
    const QJsonObject late = sb.join("realtime:brcr-sync-" + b.id, joinPayload(expired, {}, b.id));
    EXPECT_EQ(replyStatus(late), "error");
    EXPECT_TRUE(late.value("payload").toObject().value("response").toObject().value("reason").toString().contains("token", Qt::CaseInsensitive));
    // The same topic is accepted with a good token after the refused try, so a refusal must not
    // block the channel.
    ASSERT_EQ(replyStatus(sb.join("realtime:brcr-sync-" + b.id, joinPayload(cb->session()->access_token, {}, b.id))), "ok");

    // D4: changes written through the client reach only their owner, with the fields the router reads.
    upsert(*ca, "sync_procedures", {"user_id", "id"}, procedureRow({}, a.id, "rp1", "Knee"), {"resolution=merge-duplicates"});
    // Both accounts use the id "rp1" on purpose. The rows differ in their owner alone, so the row
    // filter is what keeps them apart.
    upsert(*cb, "sync_procedures", {"user_id", "id"}, procedureRow({}, b.id, "rp1", "Knee"), {"resolution=merge-duplicates"});
    const QJsonObject ins = sa.waitFor(changeOf("sync_procedures", "rp1", "INSERT"));
    ASSERT_FALSE(ins.isEmpty());
    const QJsonObject data = ins.value("payload").toObject().value("data").toObject();
    // The frame names the binding it belongs to, by the id handed out in the join reply.
    EXPECT_EQ(ins.value("payload").toObject().value("ids").toArray(), QJsonArray{bindingId.value("sync_procedures")});
    EXPECT_EQ(data.value("schema").toString(), "public");
    EXPECT_TRUE(data.value("errors").isNull());
    EXPECT_EQ(data.value("record").toObject().value("user_id").toString(), a.id);
    EXPECT_EQ(data.value("record").toObject().value("deleted"), QJsonValue(false));
    EXPECT_FALSE(sb.waitFor(changeOf("sync_procedures", "rp1", "INSERT")).isEmpty());
    upsert(*ca, "sync_media", {"user_id", "id"},
           withScopeKey({{"id", "surgeon_photo_s1"}, {"surgeon_id", "s1"}, {"context", "surgeon_photo"}, {"storage_path", a.id + "/s.png"},
                         {"deleted", false}},
                        {}, a.id),
           {"resolution=merge-duplicates"});
    const QJsonObject photo = sa.waitFor(changeOf("sync_media", "surgeon_photo_s1"));
    EXPECT_EQ(photo.value("payload").toObject().value("data").toObject().value("record").toObject().value("context").toString(), "surgeon_photo");
    runTask(ca->rest("PATCH", RestQuery("sync_procedures").eq("user_id", a.id).eq("id", "rp1"), QJsonObject{{"deleted", true}, {"updated_at", nowStamp()}}));
    // A soft delete is an update with the flag set, so the receiver has to look at "deleted" and
    // not at the change type.
    const QJsonObject soft = sa.waitFor(changeOf("sync_procedures", "rp1", "UPDATE"));
    EXPECT_EQ(soft.value("payload").toObject().value("data").toObject().value("record").toObject().value("deleted"), QJsonValue(true));
    upsert(*ca, "sync_surgeon_subspecialties", {"user_id", "surgeon_id", "subspecialty_id"},
           withScopeKey({{"surgeon_id", "s1"}, {"subspecialty_id", "sub1"}}, {}, a.id), {"resolution=ignore-duplicates"});
    runTask(ca->rest("DELETE", RestQuery("sync_surgeon_subspecialties").eq("user_id", a.id).eq("surgeon_id", "s1")));
    // Link rows have no id in these requests, so this match goes by table and type instead of
    // using changeOf.
    const QJsonObject gone = sa.waitFor([](const QJsonObject &fr) {
        const QJsonObject d = fr.value("payload").toObject().value("data").toObject();
        return d.value("table").toString() == "sync_surgeon_subspecialties" && d.value("type").toString() == "DELETE";
    });
    EXPECT_EQ(gone.value("payload").toObject().value("data").toObject().value("old_record").toObject().value("surgeon_id").toString(), "s1");
    // Gives late frames 300 ms to arrive before the pending ones are searched for rows of the
    // other account.
    sa.drain(300);
    for (const QJsonObject &fr : sa.pending()) {
        const QJsonObject rec = fr.value("payload").toObject().value("data").toObject().value("record").toObject();
        EXPECT_NE(rec.value("user_id").toString(), b.id) << "a heard b's row";
    }

    // D5: after a refresh the new token goes to the channel; another account's token closes it.
    const CloudSession refreshed = runTask(ca->refreshSession());
    // The channel was joined with the token from before the refresh. Sending the new one keeps it
    // open, which the change to "rp2" then confirms.
    sa.send(personal, "access_token", {{"access_token", refreshed.access_token}}, "tok1");
    EXPECT_EQ(replyStatus(sa.waitFor([](const QJsonObject &fr) { return fr.value("ref").toString() == "tok1"; })), "ok");
    upsert(*ca, "sync_procedures", {"user_id", "id"}, procedureRow({}, a.id, "rp2", "Hip"), {"resolution=merge-duplicates"});
    EXPECT_FALSE(sa.waitFor(changeOf("sync_procedures", "rp2")).isEmpty());
    const QString bTopic = "realtime:brcr-sync-" + b.id;
    // Sends the first account's token into the second account's channel. The identity no longer
    // fits the topic, so the server answers with an error and closes the channel.
    sb.send(bTopic, "access_token", {{"access_token", refreshed.access_token}}, "tok2");
    EXPECT_EQ(replyStatus(sb.waitFor([](const QJsonObject &fr) { return fr.value("ref").toString() == "tok2"; })), "error");
    EXPECT_FALSE(sb.waitFor(eventNamed("phx_close", bTopic)).isEmpty());

    // D3: the workspace channel with 15 bindings and presence keyed by the account.
    const QString ws = runTask(ca->rest("POST", RestQuery("workspaces").select("*"), QJsonObject{{"name", "RT"}, {"owner_id", a.id}},
                                        RestOptions{{"return=representation"}, true}))
                           .json()
                           .toObject()
                           .value("id")
                           .toString();
    const QString invite = runTask(ca->rest("POST", RestQuery("workspace_invites").select("token,created_at"),
                                            QJsonObject{{"workspace_id", ws}, {"created_by", a.id}}, RestOptions{{"return=representation"}, true}))
                               .json()
                               .toObject()
                               .value("token")
                               .toString();
    // Redeeming leaves the account pending, which the next join needs in order to be refused.
    runTask(cm->rpc("redeem_workspace_invite", {{"p_token", invite}}));
    const QString wsTopic = "realtime:brcr-ws-" + ws;
    EXPECT_EQ(replyStatus(sm.join(wsTopic, joinPayload(cm->session()->access_token, ws, m.id))), "error") << "pending member";
    patchRows(*ca, RestQuery("workspace_members").eq("workspace_id", ws).eq("user_id", m.id), {{"status", "active"}, {"joined_at", nowStamp()}});
    // The same socket now carries the personal and the workspace channel, so later waits must name
    // the topic or the table.
    const QJsonObject wsJoin = sa.join(wsTopic, joinPayload(refreshed.access_token, ws, a.id));
    ASSERT_EQ(replyStatus(wsJoin), "ok");
    // Two tables fewer than the personal channel's 17, because joinPayload leaves out the
    // personal-only ones.
    EXPECT_EQ(wsJoin.value("payload").toObject().value("response").toObject().value("postgres_changes").toArray().size(), 15);
    ASSERT_EQ(replyStatus(sm.join(wsTopic, joinPayload(cm->session()->access_token, ws, m.id))), "ok");
    EXPECT_EQ(replyStatus(sb.join(wsTopic, joinPayload(cb->session()->access_token, ws, b.id))), "error") << "outsider";

    // D6 + D7: presence with the identity forced to the caller, then untrack.
    sm.send(wsTopic, "presence",
            {{"type", "presence"}, {"event", "track"},
             {"payload", QJsonObject{{"userId", a.id}, {"name", "M"},
                                     {"editing", QJsonObject{{"entity", "procedure"}, {"entityId", "wp1"}, {"field", QJsonValue()}, {"at", nowStamp()}}}}}},
            "pr1");
    EXPECT_EQ(replyStatus(sm.waitFor([](const QJsonObject &fr) { return fr.value("ref").toString() == "pr1"; })), "ok");
    // Read on the other member's socket, which shows that presence reaches the channel and not
    // just its sender.
    const QJsonObject diff = sa.waitFor(eventNamed("presence_diff", wsTopic));
    const QJsonObject joins = diff.value("payload").toObject().value("joins").toObject();
    EXPECT_EQ(joins.keys(), QStringList{m.id});
    const QJsonObject meta = joins.value(m.id).toObject().value("metas").toArray().at(0).toObject();
    EXPECT_EQ(meta.value("userId").toString(), m.id);
    EXPECT_EQ(meta.value("editing").toObject().value("entityId").toString(), "wp1");
    EXPECT_FALSE(meta.value("phx_ref").toString().isEmpty());
    sm.send(wsTopic, "presence", {{"type", "presence"}, {"event", "untrack"}});
    const QJsonObject left = sa.waitFor(eventNamed("presence_diff", wsTopic));
    // After the untrack the member is listed under "leaves", although the channel itself stays
    // joined.
    EXPECT_TRUE(left.value("payload").toObject().value("leaves").toObject().contains(m.id));

    // Workspace changes reach every member's channel.
    upsert(*cm, "ws_procedures", {"workspace_id", "id"}, procedureRow(ws, m.id, "wp1", "Shared"), {"resolution=merge-duplicates"});
    const QJsonObject wsChange = sa.waitFor(changeOf("ws_procedures", "wp1"));
    ASSERT_FALSE(wsChange.isEmpty());
    EXPECT_EQ(wsChange.value("payload").toObject().value("data").toObject().value("record").toObject().value("workspace_id").toString(), ws);
    // The writer hears its own change too, so a client must cope with the echo of what it wrote.
    EXPECT_FALSE(sm.waitFor(changeOf("ws_procedures", "wp1")).isEmpty());

    // D8: leaving answers ok and closes; removal from the workspace errors and closes the channel.
    sa.send(personal, "phx_leave", {}, "bye");
    EXPECT_EQ(replyStatus(sa.waitFor([](const QJsonObject &fr) { return fr.value("ref").toString() == "bye"; })), "ok");
    EXPECT_FALSE(sa.waitFor(eventNamed("phx_close", personal)).isEmpty());
    // The owner removes the member while the member's channel is open. The server has to end it at
    // once, first with an error frame and then with a close.
    runTask(ca->rest("DELETE", RestQuery("workspace_members").eq("workspace_id", ws).eq("user_id", m.id)));
    EXPECT_FALSE(sm.waitFor(eventNamed("phx_error", wsTopic)).isEmpty());
    EXPECT_FALSE(sm.waitFor(eventNamed("phx_close", wsTopic)).isEmpty());
    upsert(*ca, "ws_procedures", {"workspace_id", "id"}, procedureRow(ws, a.id, "wp2", "After"), {"resolution=merge-duplicates"});
    // Waiting for the owner's frame first shows that the change was really published. Without
    // that, the silence on the member's side would prove nothing.
    EXPECT_FALSE(sa.waitFor(changeOf("ws_procedures", "wp2")).isEmpty());
    sm.drain(300);
    // The timeout of 0 looks only at what the 300 ms of draining collected, so the check does not
    // wait a second time.
    EXPECT_TRUE(sm.waitFor(changeOf("ws_procedures", "wp2"), 0).isEmpty());
    upsert(*ca, "sync_procedures", {"user_id", "id"}, procedureRow({}, a.id, "rp3", "After leave"), {"resolution=merge-duplicates"});
    // The socket is still open for the workspace channel, so silence about "rp3" comes from having
    // left the personal channel and not from a lost connection.
    sa.drain(300);
    EXPECT_TRUE(sa.waitFor(changeOf("sync_procedures", "rp3"), 0).isEmpty()) << "events after leaving";
}
