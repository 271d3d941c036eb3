// Telemetry: what the filters keep and drop, the text scrubber, the keys that count, and the two
// senders against a loopback ingest server (what arrives, and that a default build sends nothing).
#include "core/config.h"
#include "core/network.h"
#include "store/store.h"
#include "support/fixtureHttpServer.h"
#include "support/logCapture.h"
#include "telemetry/telemetry.h"
#include "telemetry/telemetryFilters.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::telemetry;

namespace {

// Text that does not parse gives an empty object instead of an error, so a typing slip in an
// expected literal would be compared as {}.
QJsonObject obj(const char *json) { return QJsonDocument::fromJson(json).object(); }

// Upper case on purpose: the tests below expect the lower-case form as the identity, which shows
// that the id is normalised on the way.
const QString kUuid = QStringLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
// Well formed for effectiveKeys: the prefix plus 44 characters. The short "abc_short" is the
// counterexample.
const QString kKey = QStringLiteral("abc_") + QString(44, QLatin1Char('K'));
// The part before the @ comes back as sentry_key in the report's header, and the number at the end
// becomes part of the envelope path. The host is never contacted, since the fixture points the
// crash address at the loopback server.
const QString kDsn = QStringLiteral("https://0123456789abcdef0123456789abcdef@ingest.example.test/1234567890123456");

} // namespace

// The filter works from lists of what may pass. An unknown event is dropped whole, while a known
// event with a bad property or value loses just that property and is still sent.
TEST(TelemetryFilters, AnalyticsEventsKeepOnlyAllowedNamesAndValues)
{
    struct Case {
        const char *what;
        const char *event;
        const char *expected; // "" when dropped
    };
    // Names with a leading $ follow their own rules: $identify and $snapshot pass and $pageview
    // does not. $set and $set_once are removed both beside the properties and inside them, and
    // addresses are shortened even deep within the nested snapshot data.
    const Case cases[] = {
        {"own source kept, procedure name dropped",
         R"({"event":"card_created","properties":{"source":"own","name":"Total Knee","distinct_id":"d","token":"t"}})",
         R"({"event":"card_created","properties":{"source":"own","distinct_id":"d","token":"t"}})"},
        {"value outside the list: the event without the property",
         R"({"event":"card_created","properties":{"source":"import"}})", R"({"event":"card_created","properties":{}})"},
        {"event not on the list", R"({"event":"card_opened","properties":{"source":"own"}})", ""},
        {"system event not allowed", R"({"event":"$pageview","properties":{}})", ""},
        {"name not a text", R"({"event":7})", ""},
        {"two properties of one event",
         R"({"event":"email_link_opened","properties":{"campaign":"sunday","target":"surgeon","email":"a@b.c"}})",
         R"({"event":"email_link_opened","properties":{"campaign":"sunday","target":"surgeon"}})"},
        {"URL-like $ names lose their query, plain names go",
         R"({"event":"$identify","properties":{"$current_url":"https://x.test/a?k=1#f","$Referrer":"https://r.test/?q","pageUrl":"https://p/?z"}})",
         R"({"event":"$identify","properties":{"$current_url":"https://x.test/a","$Referrer":"https://r.test/"}})"},
        {"person-property sets are dropped",
         R"({"event":"$identify","$set":{"email":"a@b.c"},"properties":{"$set":{"name":"N"},"$set_once":{"x":1},"distinct_id":"d"}})",
         R"({"event":"$identify","properties":{"distinct_id":"d"}})"},
        {"recording addresses lose their query",
         R"({"event":"$snapshot","properties":{"$snapshot_data":[{"data":{"href":"https://a/b?c","payload":{"href":"https://d/e#f"}}}]}})",
         R"({"event":"$snapshot","properties":{"$snapshot_data":[{"data":{"href":"https://a/b","payload":{"href":"https://d/e"}}}]}})"},
    };
    for (const Case &c : cases) {
        // The result is optional. An event dropped by mistake is compared as an empty object, so
        // the row fails with its name instead of reading an absent value.
        const auto out = filterAnalyticsEvent(obj(c.event));
        if (!*c.expected)
            EXPECT_FALSE(out) << c.what;
        else
            EXPECT_EQ(out.value_or(QJsonObject()), obj(c.expected)) << c.what;
    }
    // Input that is no object at all is dropped as well.
    EXPECT_FALSE(filterAnalyticsEvent(QJsonValue()));
}

// The names fit a match at the end of the word with letter case ignored: "pageURL" and "linkHref"
// count, "urls" and "referrerName" do not.
TEST(TelemetryFilters, UrlLikeNamesAndAccountIds)
{
    for (const char *name : {"url", "$current_url", "pageURL", "referrer", "$initial_referrer", "href", "linkHref"})
        EXPECT_TRUE(isUrlLikeName(name)) << name;
    for (const char *name : {"urls", "hrefs", "source", "url_path", "referrerName"})
        EXPECT_FALSE(isUrlLikeName(name)) << name;
    EXPECT_TRUE(isAccountUuid(kUuid));
    EXPECT_TRUE(isAccountUuid(kUuid.toLower()));
    // The whole text has to be a UUID. These fail for a plain name, a last group one digit short,
    // missing dashes, a trailing extra character and a first group that is not hexadecimal.
    for (const char *id : {"demo", "user-123", "3f2504e0-4f89-11d3-9a0c-0305e82c330", "3f2504e04f8911d39a0c0305e82c3301",
                           "3f2504e0-4f89-11d3-9a0c-0305e82c3301x", "g f2504e0-4f89-11d3-9a0c-0305e82c3301"})
        EXPECT_FALSE(isAccountUuid(id)) << id;
}

// Addresses, paths, mail addresses and quoted text are each swapped for a placeholder, so an error
// stays readable without naming a person or a file.
TEST(TelemetryFilters, ScrubTelemetryText)
{
    struct Case {
        QString in;
        QString out;
    };
    // A Unix path ends at a space, so "/home/jane/vault/op note.txt" leaves " note.txt" behind,
    // while a Windows path runs on through "First Last" to the file name. A Unix path also needs
    // two parts: "/single" and "a/b" stay. For an address the scheme and host are kept, but a user
    // name and password before the host go.
    const Case cases[] = {
        {"Failed to open /home/jane/vault/op note.txt while loading https://api.example.test/v1/cards?id=7&k=s now",
         "Failed to open [path] note.txt while loading https://api.example.test/[path] now"},
        {"see https://host.test", "see https://host.test/[path]"},
        {"(https://a.test/x) and `/etc/passwd`", "(https://a.test/[path]) and `[path]`"},
        // A replaced address is never read again as a path.
        {"GET https://h.test/a/b/c failed", "GET https://h.test/[path] failed"},
        {"bad C:\\Users\\First Last\\op.pdf here", "bad [path] here"},
        {"file \\\\server\\share\\x.doc missing", "file [path] missing"},
        {"mail jane.doe+or@clinic.example.org now", "mail [email] now"},
        {"user https://jane:pw@h.test/x", "user https://h.test/[path]"},
        {"Cannot find \"Smith, John\" or \u201CDoe\u201D", "Cannot find [text] or [text]"},
        {"a/b and 1/2 stay", "a/b and 1/2 stay"},
        {"/single is no path", "/single is no path"},
        {"plain text", "plain text"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(scrubTelemetryText(c.in), c.out) << c.in.toStdString();

    // The result is held to 200 characters. The next input has 419, with " end" far beyond the
    // limit, so cutting first would lose it; replacing first leaves "see [path] end", which is
    // short enough to stay whole.
    EXPECT_EQ(scrubTelemetryText(QString(500, QLatin1Char('x'))).size(), 200);
    // The cut comes after the replacements.
    EXPECT_EQ(scrubTelemetryText(QStringLiteral("see /very/long/") + QString(400, QLatin1Char('p')) + QStringLiteral(" end")),
              QStringLiteral("see [path] end"));
    // A value that is not text passes through unchanged, so callers can hand over any JSON value
    // without testing its type.
    EXPECT_EQ(scrubTelemetryText(QJsonValue(42)), QJsonValue(42));
    // The cut falls at whichever of ? and # comes first, here the #.
    EXPECT_EQ(stripUrlQuery(QStringLiteral("https://a/b#c?d")), QStringLiteral("https://a/b"));
    EXPECT_EQ(stripUrlQuery(QJsonValue(true)), QJsonValue(true));
    // The origin keeps the scheme, even one with a plus sign, and an explicit port. An address
    // without a scheme has no origin and gives a fixed placeholder, so its path does not leak
    // through.
    EXPECT_EQ(urlOrigin(QStringLiteral("svn+ssh://h.test:22/x?y")), QStringLiteral("svn+ssh://h.test:22"));
    EXPECT_EQ(urlOrigin(QStringLiteral("/api/cards")), QStringLiteral("[relative]"));
}

// One event carries each kind of private detail at once, so the checks below also show that
// cleaning one part leaves the others in place.
TEST(TelemetryFilters, CrashEventsAndBreadcrumbs)
{
    const QJsonObject event = scrubCrashEvent(obj(R"({
        "message": "open /home/u/a/b.txt failed",
        "request": {"url": "https://h.test/p?q=1", "data": "x", "cookies": "c", "headers": {"a": "b"}, "query_string": "q=1"},
        "user": {"id": "u1", "email": "a@b.c", "ip_address": "1.2.3.4"},
        "exception": {"values": [{"type": "Error", "value": "at https://h.test/x?y"}]},
        "breadcrumbs": [
            {"category": "console", "message": "secret"},
            {"category": "ui.click", "message": "Dr Smith", "type": "default", "level": "info", "timestamp": 1, "data": {"a": 1}},
            {"category": "navigation", "data": {"from": "/a?x", "to": "/b#y"}},
            {"category": "fetch", "message": "GET", "data": {"url": "https://h.test/rest?k=1", "status_code": 200}},
            {"category": "sync", "message": "kept"}
        ]})"));
    EXPECT_EQ(event.value("message").toString(), "open [path] failed");
    // Of the request just the address without its query survives; body data, cookies, headers and
    // the separate query string are gone.
    EXPECT_EQ(event.value("request").toObject(), obj(R"({"url":"https://h.test/p"})"));
    EXPECT_EQ(event.value("user").toObject(), obj(R"({"id":"u1"})"));
    EXPECT_EQ(event.value("exception").toObject().value("values")[0].toObject().value("value").toString(),
              "at https://h.test/[path]");
    // Five breadcrumbs go in and four come out, because the console one is dropped. That shifts
    // the indexes: crumbs[0] is the click.
    const QJsonArray crumbs = event.value("breadcrumbs").toArray();
    // Fatal on a mismatch, since the lines below index up to crumbs[3].
    ASSERT_EQ(crumbs.size(), 4);
    // A click loses its message and data, which can hold the text on the screen, here a name.
    EXPECT_EQ(crumbs[0].toObject(), obj(R"({"category":"ui.click","type":"default","level":"info","timestamp":1})"));
    EXPECT_EQ(crumbs[1].toObject().value("data").toObject(), obj(R"({"from":"/a","to":"/b"})"));
    // For a fetch the address shrinks to its origin, so "/rest?k=1" disappears while the status
    // code stays.
    EXPECT_EQ(crumbs[2].toObject(), obj(R"({"category":"fetch","data":{"url":"https://h.test","status_code":200}})"));
    EXPECT_EQ(crumbs[3].toObject().value("message").toString(), "kept");
    // A user without an id is removed.
    EXPECT_FALSE(scrubCrashEvent(obj(R"({"user":{"email":"a@b.c"}})")).contains("user"));
    EXPECT_FALSE(scrubBreadcrumb(QJsonValue()));
}

// effectiveKeys trims each key, checks its form and blanks one that fails, so an empty key is the
// sign that its sender must stay off.
TEST(TelemetryKeysTest, DevelopmentSwitchAndKeyForms)
{
    struct Case {
        const char *what;
        TelemetryEnv env;
        bool analytics;
        bool crash;
    };
    // The environment holds the analytics key, the crash DSN, whether this is a development build,
    // and the switch. In a development build just the exact value "1" turns the keys on; "true"
    // does not. A DSN is refused for plain http or for a short project id.
    const Case cases[] = {
        {"release build with both keys", {kKey, kDsn, false, ""}, true, true},
        {"keys are trimmed", {" " + kKey + "\n", " " + kDsn, false, ""}, true, true},
        {"development build without the switch", {kKey, kDsn, true, ""}, false, false},
        {"development build with another switch value", {kKey, kDsn, true, "true"}, false, false},
        {"development build with the switch", {kKey, kDsn, true, "1"}, true, true},
        {"empty keys", {"", "", false, ""}, false, false},
        {"malformed keys", {"abc_short", "http://0123456789abcdef0123456789abcdef@h.test/1234567890123456", false, ""}, false, false},
        {"DSN with a short project id", {"", "https://0123456789abcdef0123456789abcdef@h.test/123", false, ""}, false, false},
    };
    // Started before the table, because its "malformed keys" row already passes "abc_short". The
    // extra call after the loop is thus the second time for the same key, and the total must still
    // be 1.
    test::LogCapture logs;
    for (const Case &c : cases) {
        const TelemetryKeys keys = effectiveKeys(c.env);
        EXPECT_EQ(!keys.analyticsKey.isEmpty(), c.analytics) << c.what;
        EXPECT_EQ(!keys.crashDsn.isEmpty(), c.crash) << c.what;
    }
    // A key out of form is logged once, and the key itself never.
    effectiveKeys({"abc_short", "", false, ""});
    int mentions = 0;
    for (const QString &line : logs.lines()) {
        EXPECT_FALSE(line.contains("abc_short"));
        EXPECT_FALSE(line.contains("0123456789abcdef"));
        mentions += line.contains("analytics project key");
    }
    EXPECT_EQ(mentions, 1);
}

// ---- The senders against a loopback ingest -------------------------------------------------------

namespace {

// Runs the real senders against a server on this computer. Tests start telemetry, change the store
// or track events, then run the event loop until requests arrive and read them back from the
// server.
class TelemetryIngest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Telemetry is shared by the whole process and a second start changes nothing, so one left
        // running would keep its old store and keys.
        stopTelemetry();
        setConfigOverride(cfg::productOrigin, server.url().toString());
        setConfigOverride(cfg::crashReportUrl, server.url().toString());
        // The crash DSN starts out empty, as in a default build; startWithKeys fills it in.
        setConfigOverride(cfg::crashReportDsn, QString());
    }
    void TearDown() override
    {
        // Must come before the fixture goes away, because telemetry was given a pointer to its
        // store.
        stopTelemetry();
        clearConfigOverrides();
    }
    // Starts with both keys, as a release build that names them.
    TelemetryStarted startWithKeys()
    {
        setConfigOverride(cfg::crashReportDsn, kDsn);
        return initTelemetry({kKey, kDsn, false, ""}, &store);
    }
    void signIn(const QString &id, const QString &email = "jane@clinic.example")
    {
        // Telemetry is told nothing directly: it follows the signed-in user in the store. The name
        // and email are filled in so that tests can prove they never leave.
        store.set([&](store::StoreState &s) {
            store::AuthUser u;
            u.id = id;
            u.email = email;
            u.name = "Jane Surgeon";
            s.isAuthenticated = true;
            s.authUser = store::makeRec(u);
        });
    }
    void signOut()
    {
        store.set([](store::StoreState &s) {
            s.isAuthenticated = false;
            s.authUser = nullptr;
        });
    }
    // The analytics events received so far, in order.
    QList<QJsonObject> analyticsEvents() const
    {
        // Events can be spread over several batches, so all requests are read and joined in the
        // order they arrived.
        QList<QJsonObject> out;
        for (const auto &r : server.requests())
            if (r.path == "/ingest/batch/")
                for (const QJsonValue &e : QJsonDocument::fromJson(r.body).object().value("batch").toArray())
                    out << e.toObject();
        return out;
    }
    bool waitForEvents(int n)
    {
        // Runs the event loop while waiting, which the senders and the server need, for at most 10
        // seconds. More than n events also end the wait, so a test that needs an exact number
        // checks the size afterwards.
        return QTest::qWaitFor([&] { return analyticsEvents().size() >= n; }, 10000);
    }

    test::FixtureHttpServer server;
    store::Store store;
};

} // namespace

// Follows one person from anonymous use through sign-in, and checks order, identity and the
// absence of names.
TEST_F(TelemetryIngest, AllowedEventsArriveCarryingOnlyTheAccountUuid)
{
    EXPECT_EQ(startWithKeys(), (TelemetryStarted{true, true}));
    // Idempotent: a second start changes nothing.
    EXPECT_EQ(initTelemetry({}, nullptr), (TelemetryStarted{true, true}));
    // Sent before the sender is ready: waits for it.
    trackEvent("card_created", QJsonObject{{"source", "library"}, {"name", "Total Knee Arthroplasty"}});
    // Signing in sends an $identify event of its own, which is why it stands between the two
    // tracked events. Its $anon_distinct_id repeats the identity of the event before, tying the
    // two together.
    signIn(kUuid);
    trackEvent("surgeon_added", QJsonObject{{"source", "own"}});
    // Not on the list of allowed events, so three events arrive and not four.
    trackEvent("card_opened", QJsonObject{{"source", "own"}});
    ASSERT_TRUE(waitForEvents(3));
    const QList<QJsonObject> events = analyticsEvents();
    ASSERT_EQ(events.size(), 3);
    EXPECT_EQ(events[0].value("event").toString(), "card_created");
    EXPECT_EQ(events[1].value("event").toString(), "$identify");
    EXPECT_EQ(events[2].value("event").toString(), "surgeon_added");
    const QJsonObject identified = events[2].value("properties").toObject();
    EXPECT_EQ(identified.value("distinct_id").toString(), kUuid.toLower());
    EXPECT_EQ(identified.value("source").toString(), "own");
    EXPECT_EQ(events[1].value("properties").toObject().value("$anon_distinct_id").toString(),
              events[0].value("properties").toObject().value("distinct_id").toString());
    EXPECT_EQ(events[0].value("properties").toObject().value("source").toString(), "library");
    // Searches the raw bodies instead of parsed fields, so a name would be found wherever it was
    // placed.
    for (const auto &r : server.requests()) {
        EXPECT_FALSE(r.body.contains("jane")) << r.body.constData();
        EXPECT_FALSE(r.body.contains("Jane"));
        EXPECT_FALSE(r.body.contains("Total Knee"));
    }
    // The project key travels in the body, never in the address.
    for (const auto &r : server.requests())
        EXPECT_FALSE(r.path.contains(kKey.toUtf8()));
}

// The identity changes at once with the store, so the checks need no waiting between steps.
TEST_F(TelemetryIngest, IdsAreIdentifiedOnlyAsUuidsAndSignOutStartsAnew)
{
    startWithKeys();
    const QString anonymous = currentDistinctId();
    signIn("user-123");
    EXPECT_EQ(currentDistinctId(), anonymous) << "a non-UUID id is ignored";
    signIn(kUuid);
    EXPECT_EQ(currentDistinctId(), kUuid.toLower());
    signOut();
    EXPECT_NE(currentDistinctId(), kUuid.toLower());
    EXPECT_NE(currentDistinctId(), anonymous) << "a sign-out starts a new anonymous identity";
    // The anonymous identity has the form of a UUID too, so the form alone does not tell whether
    // someone is signed in.
    EXPECT_TRUE(isAccountUuid(currentDistinctId()));
    trackEvent("share_created");
    // Two events are due: the $identify from the second sign-in and share_created. The "user-123"
    // sign-in sends none.
    ASSERT_TRUE(waitForEvents(2));
    for (const QJsonObject &e : analyticsEvents())
        EXPECT_NE(e.value("properties").toObject().value("distinct_id").toString(), "user-123");
}

// Two errors are captured, one of them a harmless bridge message that must be ignored, and the
// other is followed to the server.
TEST_F(TelemetryIngest, BoundaryErrorsAreReportedScrubbedWithTheScreenTrail)
{
    startWithKeys();
    signIn(kUuid);
    captureBoundaryError("Object Not Found Matching Id:3, MethodName:update, ParamCount:4", {"App"});
    // Reported from a worker thread: handed over to the senders' thread.
    std::unique_ptr<QThread> worker(QThread::create([] {
        captureBoundaryError("Could not read C:\\Users\\Jane Doe\\op.pdf from https://h.test/x?token=1", {"App", "CardScreen"});
    }));
    worker->start();
    // The thread has to finish before its owner deletes it, as destroying a running QThread aborts
    // the program.
    worker->wait();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Waits for words that scrubbing leaves alone; the path and the address would never
            // match.
            for (const auto &r : server.requests())
                if (r.body.contains("Could not read"))
                    return true;
            return false;
        },
        10000));
    QList<test::FixtureRequest> reports;
    for (const auto &r : server.requests())
        if (r.path == "/api/1234567890123456/envelope/")
            reports << r;
    ASSERT_EQ(reports.size(), 1) << "the bridge message is ignored";
    EXPECT_TRUE(reports[0].header("X-Sentry-Auth").contains("sentry_key=0123456789abcdef0123456789abcdef"));
    // The envelope is split into lines: two headers come first, and the event itself is the third,
    // hence lines[2] and the size check before it.
    const QList<QByteArray> lines = reports[0].body.split('\n');
    ASSERT_GE(lines.size(), 3);
    const QJsonObject event = QJsonDocument::fromJson(lines[2]).object();
    EXPECT_EQ(event.value("exception").toObject().value("values")[0].toObject().value("value").toString(),
              "Could not read [path] from https://h.test/[path]");
    // Compared as a whole object, so an email or name beside the id would fail.
    EXPECT_EQ(event.value("user").toObject(), QJsonObject({{"id", kUuid.toLower()}}));
    // The screens arrive in the order they were given, outermost first.
    EXPECT_EQ(event.value("contexts").toObject().value("screens").toObject().value("trail").toArray(),
              QJsonArray({"App", "CardScreen"}));
    EXPECT_EQ(event.value("environment").toString(), "desktop");
    EXPECT_EQ(event.value("release").toString(), "bramblecrest@1.0.83");
    // Covers two sources at once: the folder "Jane Doe" in the message and the name of the
    // signed-in user.
    EXPECT_FALSE(reports[0].body.contains("Jane"));
}

// Tries a start without keys and then a development start without the switch, and looks at the
// server once at the end for both.
TEST_F(TelemetryIngest, DefaultBuildSendsNothing)
{
    // No keys: nothing starts, and the crash ingest is not even an allowed destination.
    EXPECT_EQ(initTelemetry({}, &store), (TelemetryStarted{false, false}));
    signIn(kUuid);
    trackEvent("card_created", QJsonObject{{"source", "own"}});
    captureBoundaryError("boom", {"App"});
    // With no sender running there is no identity, not even an anonymous one.
    EXPECT_EQ(currentDistinctId(), QString());
    // Moved off the loopback server, which would otherwise be allowed as the product's own origin
    // and hide whether the crash address is.
    setConfigOverride(cfg::productOrigin, QStringLiteral("https://product.example.test"));
    EXPECT_FALSE(outboundAllowed(server.url("/api/1/envelope/"), outboundOrigins()));
    // A development build with keys but no switch is the same.
    stopTelemetry();
    // Back to the loopback server, so that anything sent by mistake would show up in its requests.
    setConfigOverride(cfg::productOrigin, server.url().toString());
    EXPECT_EQ(initTelemetry({kKey, kDsn, true, ""}, &store), (TelemetryStarted{false, false}));
    trackEvent("card_created", QJsonObject{{"source", "own"}});
    // Absence cannot be waited for, so the event loop gets 200 ms in which a wrongly queued event
    // could still arrive.
    QTest::qWait(200);
    EXPECT_TRUE(server.requests().isEmpty());
}
