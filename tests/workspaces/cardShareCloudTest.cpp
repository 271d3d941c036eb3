// The card-share function on the stand-in cloud with two accounts: status, a link made from a real
// snapshot, the list, the other account fetching and saving the card, the sharer's own link, a
// stopped and an aged link, no session, a hand-made oversized bundle the server refuses, and a
// cloud that cannot be reached.
#include "cloud/cloudFixture.h"
#include "support/fixtureHttpServer.h"
#include "support/testUtil.h"

#include "core/config.h"
#include "core/error.h"
#include "sync/cloudClient.h"
#include "workspaces/cardShareClient.h"
#include "workspaces/shareCard.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::workspaces;
using bc::test::runTask;

namespace {

// Runs the card-share client against the shared cloud fixture as two accounts, one making links
// and the other saving cards through them. SetUp points the config at the fixture and then builds
// one signed-in client per account; the tests wrap those in CardShareClient and wait for each call
// with runTask. Calls expected to be refused mostly go through failure(), which turns the thrown
// error into a pair that can be compared. The last test stands apart from the accounts and talks
// to a small loopback server instead.
class CardShareCloud : public ::testing::Test {
protected:
    void SetUp() override
    {
        f = &CloudFixture::shared();
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use f and both
        // clients without checking them.
        ASSERT_TRUE(f->ok()) << f->error().toStdString();
        setConfigOverride(cfg::cloudUrl, f->baseUrl());
        setConfigOverride(cfg::cloudAnonKey, QString::fromLatin1(f->anonKey()));
        // The links made later must start with this origin, which is what the link check in the
        // first test compares against.
        setConfigOverride(cfg::productOrigin, QStringLiteral("https://site.example.test"));
        sharer = f->createAccount(QStringLiteral("share-a"));
        saver = f->createAccount(QStringLiteral("share-b"));
        sharerClient = clientFor(sharer);
        saverClient = clientFor(saver);
    }
    void TearDown() override { clearConfigOverrides(); }

    std::unique_ptr<sync::CloudClient> clientFor(const TestAccount &a) const
    {
        auto c = std::make_unique<sync::CloudClient>(f->baseUrl(), QString::fromLatin1(f->anonKey()), sync::CloudClient::Options{false, false, true});
        // An account with an empty id gets a client without a session; refusals passes
        // TestAccount{} to get a signed-out caller.
        if (!a.id.isEmpty())
            c->setSession(sync::CloudSession::fromJson(a.session));
        return c;
    }

    // The card goes through buildShareSnapshot, so the tests send the shape the builder produces.
    // Its procedure and surgeon names are read back from the link and from the saved card, so a
    // change here must be made there too.
    static formats::Json snapshot()
    {
        formats::BundleProcedure p;
        p.name = QStringLiteral("Carpal Tunnel Release");
        formats::BundleSurgeonCard c;
        c.surgeon_name = QStringLiteral("Dr Avery");
        c.override_ = formats::Json::fromQt(QJsonObject{{"setup", "Hand table"}, {"tourniquet", 1}});
        c.steps = formats::Json::fromQt(QJsonArray{QJsonObject{{"step_text", "Incision"}}});
        p.surgeon_data.push_back(c);
        return buildShareSnapshot(p, QJsonArray{"64721"});
    }

    // Gives the code and message of a thrown bc::Error. A call that goes through gives {"done",
    // ""}, so an unexpected success shows up as a mismatch instead of passing unseen. Other
    // exceptions are not caught here.
    static std::pair<QString, QString> failure(const std::function<void()> &call)
    {
        try {
            call();
        } catch (const bc::Error &e) {
            return {e.code(), e.message()};
        }
        return {QStringLiteral("done"), QString()};
    }

    CloudFixture *f = nullptr;
    TestAccount sharer;
    TestAccount saver;
    std::unique_ptr<sync::CloudClient> sharerClient;
    std::unique_ptr<sync::CloudClient> saverClient;
};

TEST_F(CardShareCloud, everyActionBetweenTwoAccounts)
{
    CardShareClient mine(*sharerClient);
    CardShareClient theirs(*saverClient);
    const ShareStatusAnswer status = runTask(mine.status());
    EXPECT_TRUE(status.enabled);
    EXPECT_TRUE(status.canCreate);
    EXPECT_FALSE(status.paused);

    const ShareLink link = runTask(mine.create(snapshot()));
    EXPECT_TRUE(isShareToken(link.token));
    // The token follows the #, in the URL fragment, which browsers do not send to the server when
    // the page is loaded.
    EXPECT_EQ(link.link, QStringLiteral("https://site.example.test/c#") + link.token);
    EXPECT_EQ(link.procedureName, QStringLiteral("Carpal Tunnel Release"));
    EXPECT_TRUE(link.expiresAt);
    const QList<ShareLinkEntry> listed = runTask(mine.list());
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0].status, QStringLiteral("live"));

    const SharedCard card = runTask(theirs.save(link.token));
    EXPECT_EQ(card.surgeonName, QStringLiteral("Dr Avery"));
    EXPECT_NO_THROW(formats::readShareBundle(card.bundle));
    EXPECT_TRUE(runTask(theirs.saved(link.token)).recorded);
    // value(0) gives a default entry when the list is empty, so an empty list fails the comparison
    // instead of reading out of range.
    EXPECT_EQ(runTask(mine.list()).value(0).saves, 1);

    // This has to come before the revoke below: the link is still live, so being the sharer's own
    // is the reason for the refusal.
    EXPECT_EQ(failure([&] { runTask(mine.save(link.token)); }), std::make_pair(QStringLiteral("own_link"), QStringLiteral("This is your own card.")));

    // Stopping a link takes its id, while saving a card takes its token.
    const StoppedLink stopped = runTask(mine.revoke(link.id));
    EXPECT_EQ(stopped.status, QStringLiteral("stopped"));
    EXPECT_EQ(failure([&] { runTask(theirs.save(link.token)); }),
              std::make_pair(QStringLiteral("gone"), QStringLiteral("This link has stopped working.")));

    const ShareLink aged = runTask(mine.create(snapshot()));
    // The expiry is moved into the past directly in the database. runSql is expected to return an
    // empty string; anything else ends the test, since the checks below depend on the aged link.
    ASSERT_EQ(runSql(f->dbUrl(), QStringLiteral("UPDATE bc.share_links SET expires_at = now() - interval '1 day' WHERE id::text = '%1'").arg(aged.id)),
              QString());
    EXPECT_EQ(failure([&] { runTask(theirs.save(aged.token)); }).first, QStringLiteral("gone"));
    // A stopped and an aged link both refuse with "gone"; the sharer's list is where "expired"
    // shows. The check needs the aged link at index 0, not the one stopped earlier.
    EXPECT_EQ(runTask(mine.list()).value(0).status, QStringLiteral("expired"));
}

TEST_F(CardShareCloud, refusals)
{
    auto nobody = clientFor(TestAccount{});
    CardShareClient anonymous(*nobody);
    EXPECT_EQ(failure([&] { runTask(anonymous.status()); }), std::make_pair(QStringLiteral("unauthorized"), QStringLiteral("Please sign in again.")));

    // A bundle made by hand past the limits: the server checks it again and refuses it.
    QJsonArray steps;
    for (int i = 0; i < 201; ++i)
        steps.append(QJsonObject{{"step_number", i + 1}, {"step_text", "x"}, {"is_critical", 0}, {"is_highlighted", 0}});
    // Qt's JSON objects and arrays are values, so each toObject() or toArray() yields a separate
    // copy. The changed card must be put back at every level, from cards up to big; leaving out
    // one step would send the ordinary snapshot with its single step.
    QJsonObject big = snapshot().toQt().toObject();
    QJsonArray procs = big.value("procedures").toArray();
    QJsonObject proc = procs[0].toObject();
    QJsonArray cards = proc.value("surgeon_data").toArray();
    QJsonObject card = cards[0].toObject();
    card.insert("steps", steps);
    cards[0] = card;
    proc.insert("surgeon_data", cards);
    procs[0] = proc;
    big.insert("procedures", procs);
    CardShareClient mine(*sharerClient);
    EXPECT_EQ(failure([&] { runTask(mine.create(formats::Json::fromQt(big))); }).first, QStringLiteral("bad_bundle"));

    // A cloud the call cannot reach.
    sync::CloudClient closed(QStringLiteral("http://127.0.0.1:9"), QString::fromLatin1(f->anonKey()), sync::CloudClient::Options{false, false, true});
    // With a session set, a missing sign-in is ruled out as the cause of the failure.
    closed.setSession(sync::CloudSession::fromJson(sharer.session));
    CardShareClient unreachable(closed);
    EXPECT_EQ(failure([&] { runTask(unreachable.status()); }),
              std::make_pair(QStringLiteral("network"), QStringLiteral("Couldn't reach Bramblecrest. Check your connection and try again.")));
}

TEST(CardShareFixture, aPausedFunctionSaysSharingIsPaused)
{
    // The stand-in never pauses sharing; a loopback server answers 503 as the real function may.
    test::FixtureHttpServer server;
    server.setResponse(test::FixtureResponse::json(503, "{}"));
    setConfigOverride(cfg::cloudUrl, server.url().toString(QUrl::StripTrailingSlash));
    sync::CloudClient client(server.url().toString(QUrl::StripTrailingSlash), QStringLiteral("anon"), sync::CloudClient::Options{false, false, true});
    CardShareClient share(client);
    // The error is caught in place because its HTTP status is checked as well, which failure()
    // does not return.
    try {
        runTask(share.status());
        FAIL() << "no refusal";
    } catch (const bc::Error &e) {
        EXPECT_EQ(e.code(), QStringLiteral("paused"));
        EXPECT_EQ(e.message(), QStringLiteral("Sharing is paused."));
        EXPECT_EQ(e.status(), 503);
    }
    // Exactly one request also means that the 503 was not retried.
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].path, QByteArray("/functions/v1/card-share"));
    EXPECT_EQ(QJsonDocument::fromJson(server.requests()[0].body).object().value("action").toString(), QStringLiteral("status"));
    // A plain TEST has no TearDown from the fixture class, so the override is cleared here.
    clearConfigOverrides();
}

} // namespace
