// Edge functions against the real server: card-share's life cycle and its checks on a
// stranger's snapshot, library-cards from a catalogue file, and the security-alert mail.
#include "cloudTestHelpers.h"

namespace {

// Builds a snapshot that card-share accepts: one procedure holding one surgeon card. Each test
// derives its variants from this. Keys in overrideExtra are merged into the card's override, so a
// test can alter one field and keep the rest.
QJsonObject bundle(const QString &procName, const QJsonObject &overrideExtra = {})
{
    QJsonObject override{{"setup", "Supine"}, {"pearls", QJsonArray{QJsonObject{{"type", "pearl"}, {"text", "Check the cut"}}}}};
    // insert() replaces the value of a key that is already there. Passing "setup" swaps out
    // "Supine", while passing "operative_note" adds a key beside the defaults.
    for (auto it = overrideExtra.begin(); it != overrideExtra.end(); ++it) override.insert(it.key(), it.value());
    const QJsonObject card{{"surgeon_name", "Dr Shaw"}, {"override", override},
                           {"steps", QJsonArray{QJsonObject{{"step_number", 1}, {"step_text", "Incise"}, {"is_critical", 0}, {"is_highlighted", 0}}}},
                           {"instruments", QJsonArray{}}, {"implants", QJsonArray{}}};
    return {{"version", "1.0"}, {"app", "Bramblecrest"},
            {"procedures", QJsonArray{QJsonObject{{"name", procName}, {"cpt_codes", QJsonArray{"27447"}}, {"surgeon_data", QJsonArray{card}}}}}};
}

// Sends one card-share request as the given account. The "action" in the body picks the operation,
// and the whole HttpResult comes back so callers can check refusals as well as successes.
HttpResult share(CloudFixture &f, const TestAccount &a, const QJsonObject &body)
{
    return f.call("POST", "/functions/v1/card-share", toJson(body), a.accessToken);
}

} // namespace

// Walks one link from creation to its end with two accounts. The order matters: the counters are
// read after the saves they count, and the revoke comes late because nothing can be saved from the
// link afterwards.
TEST(CloudFunctions, CardShareLifeCycle)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount sharer = f.createAccount("sharer");
    const TestAccount saver = f.createAccount("saver");

    // Comparing with QJsonValue(true) also fails when the key is missing or holds another type,
    // which a toBool() check could hide.
    EXPECT_EQ(share(f, sharer, {{"action", "status"}}).json().toObject().value("canCreate"), QJsonValue(true));
    EXPECT_EQ(f.call("POST", "/functions/v1/card-share", toJson(QJsonObject{{"action", "status"}})).status, 401);

    const HttpResult created = share(f, sharer, {{"action", "create"}, {"consent", true}, {"bundle", bundle("TKA")}});
    // Stops the test here on failure, because every later step needs this link's token or id.
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    const QJsonObject link = created.json().toObject();
    const QString token = link.value("token").toString();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(token).hasMatch());
    EXPECT_EQ(link.value("procedureName").toString(), "TKA");
    EXPECT_EQ(link.value("surgeonName").toString(), "Dr Shaw");
    EXPECT_FALSE(link.value("expiresAt").toString().isEmpty());

    // The sharer cannot save from their own link. This refused attempt also precedes the views
    // check below, which still expects 1.
    EXPECT_EQ(share(f, sharer, {{"action", "save"}, {"token", token}}).json().toObject().value("error").toString(), "own_link");
    const HttpResult saved = share(f, saver, {{"action", "save"}, {"token", token}});
    ASSERT_EQ(saved.status, 200);
    // QJsonObject equality ignores key order, so the server may reorder the snapshot but must not
    // drop, add or change a field.
    EXPECT_EQ(saved.json().toObject().value("bundle").toObject(), bundle("TKA"));
    // Reports the same save twice. Both calls must give the same answer, yet the list below
    // expects "saves" to be 1, so a repeated report is not counted again.
    for (int i = 0; i < 2; ++i) {
        const HttpResult rec = share(f, saver, {{"action", "saved"}, {"token", token}});
        EXPECT_EQ(rec.json().toObject().value("recorded"), QJsonValue(true));
        EXPECT_EQ(rec.json().toObject().value("newAccount"), QJsonValue(true));
    }
    const QJsonArray links = share(f, sharer, {{"action", "list"}}).json().toObject().value("links").toArray();
    ASSERT_EQ(links.size(), 1);
    EXPECT_EQ(links[0].toObject().value("status").toString(), "live");
    EXPECT_EQ(links[0].toObject().value("views").toInt(), 1);
    EXPECT_EQ(links[0].toObject().value("saves").toInt(), 1);

    // Only the sharer stops a link; a stopped link is gone for everyone.
    EXPECT_EQ(share(f, saver, {{"action", "revoke"}, {"id", link.value("id")}}).status, 404);
    // Revoke names the link by the id returned from create, whereas save and saved use the token.
    const HttpResult stop = share(f, sharer, {{"action", "revoke"}, {"id", link.value("id")}});
    EXPECT_EQ(stop.json().toObject().value("status").toString(), "stopped");
    const HttpResult gone = share(f, saver, {{"action", "save"}, {"token", token}});
    EXPECT_EQ(gone.status, 410);
    EXPECT_EQ(gone.json().toObject().value("error").toString(), "gone");
    // Thirty-two 'a's have the shape of a real token, so the 404 means no such link exists. A link
    // that was stopped answers 410 instead.
    EXPECT_EQ(share(f, saver, {{"action", "save"}, {"token", QString(32, 'a')}}).status, 404);
}

TEST(CloudFunctions, CardShareRefusesSnapshotsOutsideTheFormat)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    const TestAccount a = f.createAccount("badshare");
    QJsonArray manySteps;
    // Runs i from 0 to 200, which gives 201 steps.
    for (int i = 0; i < 201; ++i) manySteps.append(QJsonObject{{"step_text", "s"}});
    QJsonObject tooMany = bundle("TKA");
    // toArray() and toObject() return copies. The edited card therefore has to be put back into
    // proc, and proc into tooMany, or the bundle would keep its single original step.
    QJsonObject proc = tooMany["procedures"].toArray()[0].toObject();
    QJsonObject card = proc["surgeon_data"].toArray()[0].toObject();
    card["steps"] = manySteps;
    proc["surgeon_data"] = QJsonArray{card};
    tooMany["procedures"] = QJsonArray{proc};
    QJsonObject twoProcs = bundle("TKA");
    twoProcs["procedures"] = QJsonArray{proc, proc};

    // "what" labels a failure and "body" is the complete request. In the size case each string has
    // 3999 characters, under the 4000 bound on one text, but 3 fields and 17 pearls make 20 x 3999
    // = 79,980 characters, more than 64 KB (65,536 bytes).
    struct Case {
        const char *what;
        QJsonObject body;
    } cases[] = {
        {"no consent", {{"action", "create"}, {"bundle", bundle("TKA")}}},
        {"unknown key (operative note)", {{"action", "create"}, {"consent", true}, {"bundle", bundle("TKA", {{"operative_note", "MRN 123"}})}}},
        {"text over 4000 characters", {{"action", "create"}, {"consent", true}, {"bundle", bundle("TKA", {{"setup", QString(4001, 'x')}})}}},
        {"201 steps", {{"action", "create"}, {"consent", true}, {"bundle", tooMany}}},
        {"two procedures", {{"action", "create"}, {"consent", true}, {"bundle", twoProcs}}},
        {"blank name", {{"action", "create"}, {"consent", true}, {"bundle", bundle("  ")}}},
        {"over 64 KB", {{"action", "create"}, {"consent", true},
                        {"bundle", bundle("TKA", {{"setup", QString(3999, 'a')}, {"draping", QString(3999, 'b')}, {"fluoroscopy", QString(3999, 'c')},
                                                  {"pearls", QJsonArray::fromStringList(QStringList(17, QString(3999, 'p')))}})}}},
    };
    for (const Case &c : cases) {
        const HttpResult r = share(f, a, c.body);
        EXPECT_EQ(r.status, 400) << c.what << ": " << r.body.left(200).toStdString();
        // Only the presence of an error is checked, so its wording can change without breaking
        // this test.
        EXPECT_FALSE(r.json().toObject().value("error").toString().isEmpty()) << c.what;
    }
    // A refused create must leave no link behind.
    EXPECT_TRUE(share(f, a, {{"action", "list"}}).json().toObject().value("links").toArray().isEmpty());
}

TEST(CloudFunctions, LibraryCardsAndSecurityAlert)
{
    REQUIRE_CLOUD();
    CloudFixture &f = cloud();
    // The catalogue is given on the command line, so this test starts a server of its own.
    CloudServerProcess withLibrary;
    QString err;
    CloudOptions opts;
    opts.extraArgs = {"--library", QStringLiteral(BC_CLOUD_FIXTURES_DIR "/library.json")};
    // It runs on the fixture's database, which is why an account created through the fixture can
    // sign in here with its password.
    ASSERT_TRUE(withLibrary.start(f.dbUrl(), opts, &err)) << err.toStdString();
    const TestAccount a = f.createAccount("library");
    // Sends this server's own apikey with the fixture's access token, so the bearer token is the
    // only foreign part of the request.
    auto call = [&](const QString &fn, const QJsonObject &body) {
        return httpRequest("POST", QUrl(withLibrary.baseUrl() + "/functions/v1/" + fn), toJson(body),
                           {{"apikey", withLibrary.anonKey()}, {"Authorization", "Bearer " + a.accessToken.toUtf8()},
                            {"Content-Type", "application/json"}});
    };
    // Tokens of the shared fixture are signed with another secret: refused here.
    EXPECT_EQ(call("library-cards", {{"action", "list"}}).status, 401);
    const QJsonObject s = httpRequest("POST", QUrl(withLibrary.baseUrl() + "/auth/v1/token?grant_type=password"),
                                      toJson(QJsonObject{{"email", a.email}, {"password", a.password}}),
                                      {{"apikey", withLibrary.anonKey()}, {"Content-Type", "application/json"}}).json().toObject();
    const QByteArray token = s.value("access_token").toString().toUtf8();
    ASSERT_FALSE(token.isEmpty());
    // Same request as call(), but with the token this server issued.
    auto callAs = [&](const QString &fn, const QJsonObject &body) {
        return httpRequest("POST", QUrl(withLibrary.baseUrl() + "/functions/v1/" + fn), toJson(body),
                           {{"apikey", withLibrary.anonKey()}, {"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
    };
    const QJsonArray cards = callAs("library-cards", {{"action", "list"}}).json().toObject().value("cards").toArray();
    ASSERT_EQ(cards.size(), 2);
    EXPECT_EQ(cards[1].toObject().value("subspecialty").toString(), "Sports medicine");
    // The list leaves out the card contents; they come from a fetch by id.
    EXPECT_FALSE(cards[0].toObject().contains("bundle"));
    // An unknown id is passed over and does not fail the request: two ids are asked for and one
    // bundle returns.
    const QJsonArray bundles = callAs("library-cards", {{"action", "fetch"}, {"ids", QJsonArray{"lib-acl", "missing"}}}).json().toObject().value("bundles").toArray();
    ASSERT_EQ(bundles.size(), 1);
    EXPECT_EQ(bundles[0].toObject().value("id").toString(), "lib-acl");
    QJsonArray many;
    // Makes 21 ids, "0" to "20", more than one fetch may name.
    for (int i = 0; i < 21; ++i) many.append(QString::number(i));
    EXPECT_EQ(callAs("library-cards", {{"action", "fetch"}, {"ids", many}}).status, 400);

    EXPECT_EQ(callAs("notify-security-alert", {{"event", "sign_in"}, {"device_id", "d-1"}}).status, 200);
    // Read from withLibrary, the server that handled the alert, and filtered by this account's
    // address.
    const QList<QJsonObject> mails = mailsTo(withLibrary, a.email);
    ASSERT_EQ(mails.size(), 1);
    EXPECT_EQ(mails[0].value("kind").toString(), "security-alert");
    EXPECT_EQ(mails[0].value("device_id").toString(), "d-1");
    EXPECT_EQ(callAs("claude-proxy", {{"request", QJsonObject{}}}).status, 404);
}
