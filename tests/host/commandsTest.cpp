// The host's own commands: argument reading, the AI request and its reply texts, dropped files.
#include "commands.h"

#include "core/config.h"
#include "support/fixtureHttpServer.h"
#include "support/testUtil.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::host;
using bc::test::FixtureHttpServer;
using bc::test::FixtureResponse;
using bc::test::runTask;

namespace {

// Drives the host's commands through routeCommand and compares the result, error texts included,
// with exact expectations. Calls to the AI service go to a local HTTP server that the ClaudeTest
// fixture puts in place of the real address, so a test sets the canned reply first, routes the
// command, then inspects what the server received. Request parsing, dropped file reading and
// status texts are also tested directly, without the router.
QJsonValue json(const char *text)
{
    // The text is wrapped in an array and taken out again because a Qt JSON document holds an
    // object or array at top level; this way a bare 7 or "text" can be a test value too.
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}

// Blocks until the command's task has finished, so the arguments passed by reference outlive the
// coroutine.
CommandResult route(const QString &name, const QJsonObject &args) { return runTask(routeCommand(name, args)); }

// Each test gets a fresh fixture and with it a fresh server, so request counts start at zero.
// TearDown runs even when an ASSERT leaves the test early, so the override does not reach the next
// test.
class ClaudeTest : public ::testing::Test {
protected:
    void SetUp() override { setConfigOverride(cfg::anthropicUrl, server.url().toString()); }
    void TearDown() override { clearConfigOverrides(); }
    FixtureHttpServer server;
};

} // namespace

TEST(CommandRouter, UnknownNamesAndMissingKeys)
{
    // Names match exactly, with no trimming or case folding, and are echoed unchanged:
    // "call_claude " with its trailing space gives two spaces before "not found". A missing key
    // and a key of the wrong type give different endings after the same "invalid args" opening.
    struct Case {
        QString name;
        QJsonObject args;
        QString error;
    } cases[] = {
        {"Call_claude", {}, "Command Call_claude not found"},
        {"call_claude ", {}, "Command call_claude  not found"},
        {"", {}, "Command  not found"},
        {"call_claude", {}, "invalid args `request` for command `call_claude`: command call_claude missing required key request"},
        {"read_dropped_file", {}, "invalid args `path` for command `read_dropped_file`: command read_dropped_file missing required key path"},
        {"read_dropped_file", {{"path", 5}}, "invalid args `path` for command `read_dropped_file`: invalid type: integer `5`, expected a string"},
    };
    for (const Case &c : cases) {
        const CommandResult r = route(c.name, c.args);
        EXPECT_FALSE(r.ok) << c.name.toStdString();
        EXPECT_EQ(r.error, c.error) << c.name.toStdString();
    }
}

TEST(ClaudeRequestReading, FormsAndErrors)
{
    // A request may be an object or a positional array in the order api_key, messages, system,
    // model, max_tokens. The first three are required and the last two optional, so arrays of 3 to
    // 5 elements pass while 2 and 6 fail with different texts. Unknown object keys such as
    // temperature are ignored. max_tokens must be a whole number from 0 to 4294967295; one more is
    // already an error.
    struct Case {
        const char *request;
        const char *error; // empty: accepted
    } cases[] = {
        {R"({"api_key":"k","messages":[],"system":""})", ""},
        {R"(["k",[],"s"])", ""},
        {R"(["k",[],"s","m"])", ""},
        {R"(["k",[],"s","m",12])", ""},
        {R"({"api_key":"k","messages":[],"system":"","temperature":1})", ""},
        {R"(["k",[]])", "invalid length 2, expected struct ClaudeRequest with 5 elements"},
        {R"(["k",[],"s","m",1,2])", "invalid length 6, expected fewer elements in array"},
        {R"("text")", "invalid type: string \"text\", expected struct ClaudeRequest"},
        {R"(7)", "invalid type: integer `7`, expected struct ClaudeRequest"},
        {R"({"messages":[],"system":""})", "missing field `api_key`"},
        {R"({"api_key":"k","system":""})", "missing field `messages`"},
        {R"({"api_key":"k","messages":[]})", "missing field `system`"},
        {R"({"api_key":5,"messages":[],"system":""})", "invalid type: integer `5`, expected a string"},
        {R"({"api_key":"k","messages":{},"system":""})", "invalid type: map, expected a sequence"},
        {R"({"api_key":"k","messages":[],"system":null})", "invalid type: null, expected a string"},
        {R"({"api_key":"k","messages":[],"system":"","max_tokens":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"api_key":"k","messages":[],"system":"","max_tokens":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"api_key":"k","messages":[],"system":"","max_tokens":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"api_key":"k","messages":[],"system":"","max_tokens":4294967295})", ""},
    };
    for (const auto &c : cases) {
        auto r = readClaudeRequest(json(c.request));
        if (*c.error == 0) {
            EXPECT_TRUE(std::holds_alternative<ClaudeRequest>(r)) << c.request;
        } else {
            // Has to stop the test here: std::get on the wrong alternative would throw instead of
            // reporting the request.
            ASSERT_TRUE(std::holds_alternative<QString>(r)) << c.request;
            EXPECT_EQ(std::get<QString>(r), QString::fromUtf8(c.error)) << c.request;
        }
    }
    // Left-out trailing elements take their defaults one by one: three elements leave both model
    // and max_tokens to the default, four leave just max_tokens.
    auto positional = std::get<ClaudeRequest>(readClaudeRequest(json(R"(["k",[],"s"])")));
    EXPECT_EQ(positional.model, "claude-sonnet-5");
    EXPECT_EQ(positional.max_tokens, 4096u);
    auto four = std::get<ClaudeRequest>(readClaudeRequest(json(R"(["k",[],"s","m"])")));
    EXPECT_EQ(four.model, "m");
    EXPECT_EQ(four.max_tokens, 4096u);
}

TEST_F(ClaudeTest, RequestShapeAndDefaults)
{
    server.setResponse(FixtureResponse::json(200, R"({"content":[{"type":"text","text":"Hello"}]})"));
    // The temperature key is accepted on input but must not be forwarded; the body comparison
    // below shows that it is dropped.
    const QJsonObject args{{"request", json(R"({"api_key":"sk-test","messages":[],"system":"","temperature":0.5})")}};
    const CommandResult r = route("call_claude", args);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.value.toObject().value("content").toString(), "Hello");

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/v1/messages");
    // Compared byte for byte. QJsonObject keeps its keys sorted, which gives this order whatever
    // order the fields were set in. The API key travels in a header and must not appear here.
    EXPECT_EQ(reqs[0].body, R"({"max_tokens":4096,"messages":[],"model":"claude-sonnet-5","system":""})");
    EXPECT_EQ(reqs[0].header("x-api-key"), "sk-test");
    EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    // The three headers of the call come in their order.
    QList<QByteArray> ours;
    // Names are lowercased and headers added by the network library are skipped, so the comparison
    // covers just these three. A header sent twice would fail it as well.
    for (const auto &h : reqs[0].headers) {
        const QByteArray n = h.first.toLower();
        if (n == "x-api-key" || n == "anthropic-version" || n == "content-type")
            ours << n;
    }
    EXPECT_EQ(ours, (QList<QByteArray>{"x-api-key", "anthropic-version", "content-type"}));
}

TEST_F(ClaudeTest, ReplyReduction)
{
    // For failures, text is the start of the error, since a parse failure is followed by details
    // not pinned here. For successes it is the full content: the text of the first block, or empty
    // when that block has no string text. A body that is not JSON is reported as a parse failure
    // whatever the status, so the 502 page does not read "API error 502". "1,2" must fail although
    // it would parse if simply wrapped in brackets.
    struct Case {
        int status;
        QByteArray body;
        bool ok;
        QString text;
    } cases[] = {
        {200, R"({"content":[{"type":"text","text":"A"},{"type":"text","text":"B"}]})", true, "A"},
        {200, R"({"content":[{"type":"tool_use","id":"x"}]})", true, ""},
        {200, R"({"content":[]})", true, ""},
        {200, R"({"content":[{"text":5}]})", true, ""},
        {201, R"({})", true, ""},
        {529, R"({"error":{"type":"overloaded_error","message":"Overloaded"}})", false,
         "API error 529 <unknown status code>: Overloaded"},
        {401, R"({"type":"error"})", false, "API error 401 Unauthorized: Unknown error"},
        {400, R"({"error":{"message":7}})", false, "API error 400 Bad Request: Unknown error"},
        {502, "<html><body>Bad gateway</body></html>", false, "Failed to parse response:"},
        {200, "not json", false, "Failed to parse response:"},
        // JSON that is not an object carries no message and no content.
        {401, R"("Unauthorized")", false, "API error 401 Unauthorized: Unknown error"},
        {401, "[1,2]", false, "API error 401 Unauthorized: Unknown error"},
        {401, "null", false, "API error 401 Unauthorized: Unknown error"},
        {200, " 42 ", true, ""},
        {200, "1,2", false, "Failed to parse response:"},
    };
    for (const auto &c : cases) {
        FixtureResponse resp;
        resp.status = c.status;
        resp.body = c.body;
        server.setResponse(resp);
        const CommandResult r = route("call_claude", {{"request", json(R"(["k",[],"s"])")}});
        EXPECT_EQ(r.ok, c.ok) << c.status << " " << c.body.constData();
        if (c.ok)
            EXPECT_EQ(r.value.toObject().value("content").toString(), c.text);
        else
            EXPECT_TRUE(r.error.startsWith(c.text)) << r.error.toStdString();
    }
}

TEST_F(ClaudeTest, RedirectsAreNotFollowed)
{
    FixtureResponse moved;
    moved.status = 302;
    // The target is on the same server, so a followed redirect would show up there as a second
    // request, to /elsewhere.
    moved.headers = {{"Location", server.url("/elsewhere").toEncoded()}};
    moved.body = R"({"error":{"message":"Moved"}})";
    server.setResponse(moved);
    const CommandResult r = route("call_claude", {{"request", json(R"(["k",[],"s"])")}});
    // The 302 is handled like any other failing status, with the message taken from its own body.
    EXPECT_EQ(r.error, "API error 302 Found: Moved");
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].path, "/v1/messages");
}

TEST_F(ClaudeTest, AnAnswerPastTheLimitIsCutOff)
{
    // An answer that never ends: reading stops past the limit, and the call says why.
    FixtureResponse endless = FixtureResponse::json(200, R"({"content":[{"type":"text","text":")");
    // Eight times the limit, so the reader has to stop well before the server runs out of data.
    endless.streamBytes = 8 * kMaxClaudeReplyBytes;
    server.setResponse(endless);
    const CommandResult r = route("call_claude", {{"request", json(R"(["k",[],"s"])")}});
    EXPECT_FALSE(r.ok);
    // The full text matters: the body is also unfinished JSON, and without the size check the call
    // would end in a parse error instead.
    EXPECT_EQ(r.error, "Request failed: the answer was larger than 8 MB and was not read");
}

TEST(ClaudeCall, ConnectionClosedBeforeTheReplyIsNotSentAgain)
{
    // A server that reads the request and hangs up without answering.
    QTcpServer hangUp;
    ASSERT_TRUE(hangUp.listen(QHostAddress::LocalHost));
    int posts = 0;
    QObject::connect(&hangUp, &QTcpServer::newConnection, [&] {
        // One newConnection signal can stand for several waiting sockets, so the queue is emptied
        // each time.
        while (QTcpSocket *s = hangUp.nextPendingConnection()) {
            QObject::connect(s, &QTcpSocket::readyRead, s, [&posts, s] {
                // Counts request lines rather than connections, so a connection opened without a
                // request adds nothing, while a repeated POST would bring the count to 2.
                posts += int(s->readAll().count("POST /v1/messages"));
                s->close();
                s->deleteLater();
            });
        }
    });
    setConfigOverride(cfg::anthropicUrl, QStringLiteral("http://127.0.0.1:%1").arg(hangUp.serverPort()));
    const CommandResult r = route("call_claude", {{"request", json(R"(["k",[],"s"])")}});
    // There is no fixture here to clear the override, so it is cleared as soon as the call returns
    // and before the checks.
    clearConfigOverrides();
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error.startsWith("Request failed: ")) << r.error.toStdString();
    EXPECT_EQ(posts, 1);
}

TEST_F(ClaudeTest, SendFailuresAndUnsafeKeys)
{
    // A key that cannot be a header value fails without sending anything.
    const CommandResult bad = route("call_claude", {{"request", json(R"(["k\r\nx-evil: 1",[],"s"])")}});
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.error.startsWith("Request failed: ")) << bad.error.toStdString();
    EXPECT_TRUE(server.requests().isEmpty());

    // Nothing listening: the send fails.
    setConfigOverride(cfg::anthropicUrl, "http://127.0.0.1:1");
    const CommandResult down = route("call_claude", {{"request", json(R"(["k",[],"s"])")}});
    EXPECT_FALSE(down.ok);
    EXPECT_TRUE(down.error.startsWith("Request failed: ")) << down.error.toStdString();
}

TEST_F(ClaudeTest, SlowCallDoesNotBlockDropReads)
{
    FixtureResponse slow;
    slow.body = R"({"content":[{"text":"late"}]})";
    // Long enough for the small file read to finish first, provided the two commands really
    // overlap.
    slow.delayMs = 1500;
    server.setResponse(slow);
    QTemporaryDir dir;
    QFile f(dir.filePath("a.txt"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("abc");
    f.close();

    QStringList order;
    const QJsonObject claudeArgs{{"request", json(R"(["k",[],"s"])")}};
    const QJsonObject dropArgs{{"path", f.fileName()}};
    // A coroutine lambda reaches its captures through the lambda object, so claude, drop and both
    // are kept in named variables that outlive their tasks.
    auto claude = [&]() -> QCoro::Task<void> {
        QCoro::Task<CommandResult> calling = routeCommand(QStringLiteral("call_claude"), claudeArgs);
        co_await calling;
        order << "claude";
    };
    auto drop = [&]() -> QCoro::Task<void> {
        QCoro::Task<CommandResult> reading = routeCommand(QStringLiteral("read_dropped_file"), dropArgs);
        const CommandResult r = co_await reading;
        EXPECT_EQ(r.bytes, "abc");
        order << "drop";
    };
    auto both = [&]() -> QCoro::Task<void> {
        // QCoro tasks start running when called, so the slow call is already under way before the
        // file read begins. If it held the thread while waiting for its reply, "claude" would be
        // recorded first.
        auto a = claude();
        auto b = drop();
        co_await b;
        co_await a;
    };
    runTask(both());
    // Each coroutine adds its name when its own command completes, so the list shows the order of
    // completion, not the order of the awaits above.
    EXPECT_EQ(order, (QStringList{"drop", "claude"}));
}

TEST(DroppedFile, ChecksInOrder)
{
    QTemporaryDir dir;
    const QString empty = dir.filePath("empty.bin");
    // Opening for writing creates the file, and the temporary closes it at once, leaving it at
    // zero bytes.
    QFile(empty).open(QIODevice::WriteOnly);
    const QString folder = dir.filePath("folder");
    QDir().mkpath(folder);
    const QString exact = dir.filePath("exact.bin");
    const QString over = dir.filePath("over.bin");
    // The limit is inclusive: a file of exactly kDroppedFileLimit bytes is read, and one byte more
    // is refused.
    for (auto [path, size] : {std::pair{exact, kDroppedFileLimit}, std::pair{over, kDroppedFileLimit + 1}}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(size)); // sparse: no real disk use
    }
    const QString link = dir.filePath("link.txt");
    QFile::link(exact, link);
    const QString dangling = dir.filePath("dangling.txt");
    // The link is created although its target does not exist, which gives a path that is present
    // in the folder but cannot be read.
    QFile::link(dir.filePath("gone.txt"), dangling);

    const CommandResult e = readDroppedFile(empty);
    // An empty file is a success with no bytes; isBytes marks the result as file data even though
    // there is nothing in it.
    EXPECT_TRUE(e.ok && e.isBytes && e.bytes.isEmpty());
    EXPECT_EQ(readDroppedFile(folder).error, QString::fromUtf8("Folders cannot be dropped — drop the files inside it."));
    const CommandResult x = readDroppedFile(exact);
    EXPECT_TRUE(x.ok);
    EXPECT_EQ(x.bytes.size(), kDroppedFileLimit);
    // One byte over the limit disappears in the rounding to whole megabytes, so both figures read
    // 150.
    EXPECT_EQ(readDroppedFile(over).error, "That file is 150 MB, over the 150 MB limit.");
    // A link is followed to its target, so this reads exact.bin and the target's size is what
    // counts against the limit.
    EXPECT_TRUE(readDroppedFile(link).ok);
    EXPECT_TRUE(readDroppedFile(dangling).error.startsWith("Could not read that file: ")) << readDroppedFile(dangling).error.toStdString();
    EXPECT_TRUE(readDroppedFile(dir.filePath("missing")).error.startsWith("Could not read that file: "));
}

TEST(HttpStatus, ReasonPhrases)
{
    EXPECT_EQ(statusWithReason(401), "401 Unauthorized");
    // A code with no known reason phrase gets a fixed placeholder, the same text that the 529 row
    // of ReplyReduction expects inside the API error.
    EXPECT_EQ(statusWithReason(529), "529 <unknown status code>");
    EXPECT_EQ(statusWithReason(418), "418 I'm a teapot");
}
