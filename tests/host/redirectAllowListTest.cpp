// Every outside service the program calls keeps to the allow-list through its redirects: a service
// on loopback that answers 302 towards a second loopback server on another port (an origin no
// setting names) sends nothing there, and the caller ends with a refusal it can show. A redirect to a
// named origin is still followed, and the video page's filter admits only what the video sites serve.
#include "commands.h"
#include "updater.h"

#include "core/config.h"
#include "core/error.h"
#include "core/network.h"
#include "evidence/literatureSearch.h"
#include "settings/linksActions.h"
#include "settings/settingsActions.h"
#include "support/fixtureHttpServer.h"
#include "support/testUtil.h"
#include "sync/cloudClient.h"
#include "sync/realtimeSocket.h"

#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>

using namespace bc;
using test::FixtureRequest;
using test::FixtureResponse;
using test::FixtureHttpServer;

namespace {

// Answers every request with a 302 to the same path and query on `target`.
void redirectEverythingTo(FixtureHttpServer &service, const FixtureHttpServer &target)
{
    const QByteArray base = target.url().toString().toUtf8();
    service.setHandler([base](const FixtureRequest &r) {
        FixtureResponse moved = FixtureResponse::json(302, R"({"error":{"message":"moved"}})");
        moved.headers = {{"Location", base + r.path}};
        return moved;
    });
}

QString blockedText(const FixtureHttpServer &server)
{
    return QStringLiteral("Blocked: %1 is not an allowed destination").arg(originOf(server.url()));
}

// Turns a thrown Error into its message. A call that ends normally gives an empty string, which
// cannot contain the blocked text, so a redirect that was wrongly followed fails the test. Other
// exception types pass through.
QString errorOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const Error &e) {
        return e.message();
    }
    return {};
}

// Both servers are on loopback and differ only in their port, which is enough to make them
// different origins. Each test gets its own pair, so the request lists start empty.
class RedirectAllowList : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every service points at `service`; nothing names `elsewhere`.
        for (const char *key : {cfg::cloudUrl, cfg::ncbiUrl, cfg::crossrefUrl, cfg::geminiUrl, cfg::anthropicUrl,
                                cfg::productOrigin, cfg::faviconUrl})
            setConfigOverride(key, service.url().toString());
        // This setting holds the full address of the manifest, while the ones above hold only an
        // origin to which the callers add their paths.
        setConfigOverride(cfg::updateUrl, service.url(QStringLiteral("/updates/latest.json")).toString());
        setConfigOverride(cfg::faviconImageOrigins, QString());
        setConfigOverride(cfg::crashReportDsn, QString());
        // The answer is a 200, so a caller that did get here would see a success and not an error
        // that could be mistaken for a refusal.
        elsewhere.setResponse(FixtureResponse::json(200, R"({"stolen":true})"));
        redirectEverythingTo(service, elsewhere);
    }
    // The overrides are global to the process and would otherwise point later tests at servers
    // that no longer exist.
    void TearDown() override { clearConfigOverrides(); }

    FixtureHttpServer service;
    FixtureHttpServer elsewhere;
};

} // namespace

TEST_F(RedirectAllowList, NoServiceIsLedToAnUnnamedOrigin)
{
    const QString blocked = blockedText(elsewhere);
    // The callers report failure in different ways: a thrown Error, an error field in a result, a
    // state in a view, or empty bytes. Each call brings its own way down to one string, so the
    // loop below can check them alike.
    struct Case {
        const char *service;
        std::function<QString()> call; // the caller's error text
    };
    const Case cases[] = {
        {"update manifest",
         [] { return errorOf([] { test::runTask(host::UpdaterBridge().check()); }); }},
        {"cloud",
         [] {
             return errorOf([] {
                 sync::CloudClient client(config(cfg::cloudUrl), QStringLiteral("anon"), {false, false, true});
                 test::runTask(client.request("GET", QStringLiteral("/rest/v1/sync_procedures?select=id")));
             });
         }},
        {"literature",
         [] {
             evidence::LiteratureSearch search;
             search.search(QStringLiteral("tranexamic acid"), evidence::SummaryAi::Gemini, {}, {});
             // The search goes on after search() returns, so the event loop runs until it ends. On
             // a timeout the text returned lacks the blocked message, and the case fails.
             if (!QTest::qWaitFor([&] { return !search.view().running(); }, 15000))
                 return QStringLiteral("still running");
             return search.view().pubmed.error;
         }},
        {"AI (Gemini)", [] { return test::runTask(settings::testGeminiKey(QStringLiteral("gk"))).error; }},
        {"icon",
         [] {
             // The fetch gives no reason when it fails, so the meaning is turned round: empty
             // bytes become an empty text, and bytes that did arrive become a text that fails the
             // check.
             const QByteArray bytes = test::runTask(settings::fetchIconOverNetwork(
                 config(cfg::faviconUrl) + QStringLiteral("/s2/favicons?domain=example.org&sz=32")));
             return bytes.isEmpty() ? QString() : QStringLiteral("icon bytes arrived");
         }},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so the next check shows that this caller reached the service and
        // not an earlier one.
        service.clearRequests();
        const QString error = c.call();
        // Without this check, a caller that sent nothing at all would also leave elsewhere
        // untouched and seem to pass.
        EXPECT_FALSE(service.requests().isEmpty()) << c.service;
        EXPECT_TRUE(elsewhere.requests().isEmpty()) << c.service << ": " << elsewhere.requests().value(0).path.constData();
        if (QString(c.service) != QLatin1String("icon")) // the icon fetch answers no picture, and no text
            EXPECT_TRUE(error.contains(blocked)) << c.service << ": " << error.toStdString();
        else
            EXPECT_TRUE(error.isEmpty()) << c.service;
    }
}

TEST_F(RedirectAllowList, TheAssistantsCallAndTheIconFetchGoThroughTheAllowList)
{
    QList<QUrl> watched;
    // The watcher is told of outgoing addresses, which shows that both calls pass through the
    // shared check and do not open connections of their own.
    setOutboundWatcher([&](const QUrl &url) { watched << url; });

    // The assistant takes no redirect at all: the 302 is its answer, and elsewhere hears nothing.
    host::ClaudeRequest req;
    req.api_key = QStringLiteral("ak");
    req.messages = QJsonArray{QJsonObject{{"role", "user"}, {"content", "hi"}}};
    const CommandResult r = test::runTask(host::callClaude(req));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error.startsWith(QStringLiteral("API error 302 Found"))) << r.error.toStdString();
    // One entry means the 302 did not lead to a second request. ASSERT is used because the next
    // line reads watched[0].
    ASSERT_EQ(watched.size(), 1);
    EXPECT_EQ(watched[0].path(), QStringLiteral("/v1/messages"));

    const QString icon = service.url(QStringLiteral("/s2/favicons")).toString() + QStringLiteral("?domain=example.org&sz=32");
    EXPECT_TRUE(test::runTask(settings::fetchIconOverNetwork(icon)).isEmpty());
    // The icon fetch adds a single entry, its own address; the refused hop to elsewhere is not
    // reported as an outgoing request.
    ASSERT_EQ(watched.size(), 2);
    EXPECT_EQ(watched[1], QUrl(icon));
    EXPECT_TRUE(elsewhere.requests().isEmpty());
    // The lambda holds a reference to the local list, so it must be gone before the list is.
    setOutboundWatcher({});

    // An icon address no setting names is refused before a connection is made.
    EXPECT_TRUE(test::runTask(settings::fetchIconOverNetwork(elsewhere.url(QStringLiteral("/x.png")).toString())).isEmpty());
    EXPECT_TRUE(elsewhere.requests().isEmpty());
}

TEST_F(RedirectAllowList, HopsToNamedOriginsAreFollowedAndEachHopIsChecked)
{
    // service → named (followed) → elsewhere (refused): the second hop is checked like the first.
    FixtureHttpServer named;
    // From here named is an allowed origin, while elsewhere is still in no setting.
    setConfigOverride(cfg::faviconImageOrigins, named.url().toString());
    const QByteArray onward = elsewhere.url(QStringLiteral("/last")).toString().toUtf8();
    // /img ends the chain with a 200, and any other path is sent on to elsewhere.
    named.setHandler([onward](const FixtureRequest &r) {
        if (r.path.startsWith("/img"))
            return FixtureResponse::json(200, "picture");
        FixtureResponse moved = FixtureResponse::json(302, "");
        moved.headers = {{"Location", onward}};
        return moved;
    });
    const QByteArray namedBase = named.url().toString().toUtf8();
    service.setHandler([namedBase](const FixtureRequest &r) {
        FixtureResponse moved = FixtureResponse::json(302, "");
        // The first path picks the chain: /s2 goes to /img and ends with the picture, while /hop
        // goes to /again and from there to /last on elsewhere.
        moved.headers = {{"Location", namedBase + (r.path.contains("hop") ? "/again" : "/img")}};
        return moved;
    });

    EXPECT_EQ(test::runTask(settings::fetchIconOverNetwork(service.url(QStringLiteral("/s2")).toString())), QByteArray("picture"));
    EXPECT_EQ(named.requests().size(), 1);

    // The request is made on the shared network itself, because the icon fetch would give only
    // empty bytes and hide the reason for the refusal.
    QNetworkReply *reply = sharedNetwork().get(QNetworkRequest(service.url(QStringLiteral("/hop"))));
    // The spy is set up before the event loop runs again, so the finished signal cannot be missed.
    QSignalSpy done(reply, &QNetworkReply::finished);
    ASSERT_TRUE(done.wait(5000));
    EXPECT_TRUE(replyRefused(reply));
    EXPECT_EQ(replyErrorText(reply), blockedText(elsewhere));
    // The count includes the /img request from the first chain; the second one is /again, which
    // shows that the allowed hop was taken before the next was refused.
    EXPECT_EQ(named.requests().size(), 2);
    EXPECT_TRUE(elsewhere.requests().isEmpty());
    reply->deleteLater();
}

TEST(AllowListPatterns, SubdomainEntriesAndVideoPageRequests)
{
    const QStringList origins = originList(QStringLiteral(" https://www.youtube.com, https://*.googlevideo.com ,"
                                                          "https://*.ytimg.com/, http://127.0.0.1:8080, https://*., not a url"));
    EXPECT_EQ(origins, (QStringList{"https://www.youtube.com", "https://*.googlevideo.com", "https://*.ytimg.com",
                                    "http://127.0.0.1:8080"}));
    // The refused hosts are near misses. evilgooglevideo.com ends in the same letters as the
    // pattern but lacks the dot before them, and i.ytimg.com.evil.example only begins like an
    // allowed host.
    struct Case {
        const char *url;
        bool allowed;
    } cases[] = {
        {"https://www.youtube.com/watch?v=abc", true},
        {"https://rr3---sn-4g5e6nz7.googlevideo.com/videoplayback?x=1", true},
        {"https://i.ytimg.com/vi/abc/hqdefault.jpg", true},
        {"https://googlevideo.com/", false},             // the pattern names subdomains only
        {"https://evilgooglevideo.com/", false},
        {"https://i.ytimg.com.evil.example/x.js", false},
        {"http://i.ytimg.com/x.jpg", false},             // scheme is part of the origin
        {"https://i.ytimg.com:8443/x.jpg", false},       // so is the port
        {"https://static.doubleclick.net/instream/ad_status.js", false},
        {"https://tracker.example/pixel.gif", false},
        {"http://127.0.0.1:8080/frame", true},
        {"http://127.0.0.1:8081/frame", false},
        {"wss://www.youtube.com/live", false},           // the origin names https only
        {"data:image/png;base64,AAAA", true},            // never leaves the machine
        {"blob:https://www.youtube.com/5c1e", true},
        {"file:///etc/passwd", false},
        {"ftp://i.ytimg.com/x", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(videoPageRequestAllowed(QUrl(QString::fromUtf8(c.url)), origins), c.allowed) << c.url;

    // The shipped lists: the players' own hosts pass, advertising does not.
    clearConfigOverrides();
    const QStringList shipped = videoPageOrigins();
    EXPECT_TRUE(videoPageRequestAllowed(QUrl("https://www.youtube.com/embed/abc"), shipped));
    EXPECT_TRUE(videoPageRequestAllowed(QUrl("https://r1---sn-a.googlevideo.com/videoplayback"), shipped));
    EXPECT_TRUE(videoPageRequestAllowed(QUrl("https://www.youtube-nocookie.com/embed/abc"), shipped));
    EXPECT_FALSE(videoPageRequestAllowed(QUrl("https://googleads.g.doubleclick.net/pagead/id"), shipped));
    EXPECT_FALSE(videoPageRequestAllowed(QUrl("https://www.ncbi.nlm.nih.gov/"), shipped));
}

TEST_F(RedirectAllowList, TheRealtimeSocketKeepsToTheCloudOrigin)
{
    // The configured cloud is `service`; a socket asked to reach `elsewhere` never opens.
    sync::RealtimeSocket socket(elsewhere.url().toString(), QStringLiteral("anon"));
    // Connected before subscribe(), since the refusal may be reported during that call.
    QSignalSpy errors(&socket, &sync::RealtimeSocket::errorOccurred);
    socket.channel(QStringLiteral("personal"), {}, {}, {})->subscribe();
    // wait() sees only signals that come after it starts, so an error that has already arrived is
    // looked for first.
    ASSERT_TRUE(errors.count() > 0 || errors.wait(5000));
    // The address was given as http, but the refusal names the ws origin that the socket would
    // have opened.
    EXPECT_EQ(errors.first().first().toString(), QStringLiteral("Blocked: ws://127.0.0.1:%1 is not an allowed destination").arg(elsewhere.port()));
    EXPECT_FALSE(socket.isConnected());
    EXPECT_TRUE(elsewhere.requests().isEmpty());
}
