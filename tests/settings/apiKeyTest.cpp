// "Test Connection" of both AI keys against loopback stand-ins of the two APIs: what is sent (the
// key only ever in a header), and what a pass, a refusal and an unreachable service come to.
#include "commands.h"
#include "core/config.h"
#include "core/host.h"
#include "settings/settingsActions.h"
#include "support/fixtureHttpServer.h"
#include "support/testUtil.h"

#include <QJsonDocument>
#include <QTcpServer>
#include <gtest/gtest.h>

using namespace bc;
using bc::test::FixtureHttpServer;
using bc::test::FixtureResponse;
using bc::test::runTask;

namespace {

const QString kKey = QStringLiteral("AIzaSecretKey-123");

// The program's own command router behind the host facade, so callClaude makes the real request.
class RoutingHost : public Host {
public:
    QCoro::Task<CommandResult> invoke(QString name, QJsonObject args) override
    {
        QCoro::Task<CommandResult> routing = host::routeCommand(std::move(name), std::move(args));
        co_return co_await routing;
    }
};

struct InstalledHost {
    explicit InstalledHost(Host *h) : previous(Host::instance()) { Host::setInstance(h); }
    ~InstalledHost() { Host::setInstance(previous); }
    Host *previous;
};

class KeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setConfigOverride(cfg::geminiUrl, server.url().toString());
        setConfigOverride(cfg::anthropicUrl, server.url().toString());
    }
    void TearDown() override { clearConfigOverrides(); }

    // The key appears in no request's address.
    void expectKeyOnlyInHeaders(const QString &key)
    {
        for (const bc::test::FixtureRequest &r : server.requests())
            EXPECT_FALSE(r.path.contains(key.toUtf8())) << r.path.constData();
    }

    FixtureHttpServer server;
};

} // namespace

TEST_F(KeyTest, GeminiSendsTheKeyInItsHeader)
{
    server.setResponse(FixtureResponse::json(200, R"({"candidates":[]})"));
    const settings::KeyTestResult ok = runTask(settings::testGeminiKey(QStringLiteral("  ") + kKey + QStringLiteral("\n")));
    EXPECT_TRUE(ok.ok) << ok.error.toStdString();
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/v1beta/models/gemini-3.5-flash-lite:generateContent");
    EXPECT_EQ(reqs[0].header("x-goog-api-key"), kKey.toUtf8()); // trimmed
    EXPECT_TRUE(reqs[0].header("content-type").startsWith("application/json"));
    EXPECT_EQ(QJsonDocument::fromJson(reqs[0].body).object(),
              QJsonDocument::fromJson(R"({"contents":[{"parts":[{"text":"Say ok."}]}]})").object());
    expectKeyOnlyInHeaders(kKey);
}

TEST_F(KeyTest, GeminiFailures)
{
    const struct Case {
        int status;
        QByteArray body;
        QString error;
    } cases[] = {
        {400, R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key."}})",
         "API key not valid. Please pass a valid API key."},
        {403, "", "Invalid key"},
        {500, "<html>oops</html>", "Invalid key"},
    };
    for (const Case &c : cases) {
        server.setResponse(FixtureResponse::json(c.status, c.body));
        const settings::KeyTestResult r = runTask(settings::testGeminiKey(kKey));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error) << c.status;
    }
    expectKeyOnlyInHeaders(kKey);

    // Nobody listening: the network's own message.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    setConfigOverride(cfg::geminiUrl, QStringLiteral("http://127.0.0.1:%1").arg(port));
    const settings::KeyTestResult down = runTask(settings::testGeminiKey(kKey));
    EXPECT_FALSE(down.ok);
    EXPECT_FALSE(down.error.isEmpty());
}

TEST_F(KeyTest, ClaudeAsksForATinyReply)
{
    RoutingHost host;
    InstalledHost installed(&host);
    const QString key = QStringLiteral("sk-ant-secret-456");
    server.setResponse(FixtureResponse::json(200, R"({"content":[{"type":"text","text":"ok"}]})"));
    const settings::KeyTestResult ok = runTask(settings::testClaudeKey(QStringLiteral(" ") + key + QStringLiteral(" ")));
    EXPECT_TRUE(ok.ok) << ok.error.toStdString();
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1);
    EXPECT_EQ(reqs[0].path, "/v1/messages");
    EXPECT_EQ(reqs[0].header("x-api-key"), key.toUtf8());
    const QJsonObject body = QJsonDocument::fromJson(reqs[0].body).object();
    EXPECT_EQ(body.value("model").toString(), "claude-haiku-4-5");
    EXPECT_EQ(body.value("max_tokens").toInt(), 10);
    EXPECT_EQ(body.value("system").toString(), "You are a test.");
    EXPECT_EQ(QJsonDocument(body.value("messages").toArray()).toJson(QJsonDocument::Compact),
              R"([{"content":"Say ok.","role":"user"}])");
    expectKeyOnlyInHeaders(key);

    // An empty reply, a refusal, and no host at all.
    server.setResponse(FixtureResponse::json(200, R"({"content":[]})"));
    EXPECT_EQ(runTask(settings::testClaudeKey(key)).error, "Empty response — key may be invalid.");
    server.setResponse(FixtureResponse::json(401, R"({"error":{"message":"invalid x-api-key"}})"));
    const settings::KeyTestResult refused = runTask(settings::testClaudeKey(key));
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.error.contains("invalid x-api-key")) << refused.error.toStdString();
    expectKeyOnlyInHeaders(key);
}
