/*
 * Checks the literature search from its small functions up to whole searches. The first tests call
 * the history, request and parsing functions directly with tables of input and expected output.
 * The later ones start a search against the loopback server, run the event loop until the view is
 * no longer running, and compare the view with the canned replies and with the requests the server
 * recorded. Claude summaries come through a callback, which one test answers by hand, in an order
 * of its choosing, and another serves from a scripted host.
 */
#include "evidence/literature.h"
#include "evidence/literatureActions.h"
#include "evidence/literatureSearch.h"
#include "claudeHost.h"
#include "literatureFixture.h"

#include "core/error.h"
#include "core/localStorage.h"
#include "store/devicePrefs.h"
#include "support/testUtil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::evidence;
using bc::test::FixtureResponse;

namespace {

// Gives q1 to q8, exactly as many entries as the history keeps, so one more distinct query must
// push one out.
QStringList eightQueries()
{
    QStringList h;
    for (int i = 1; i <= 8; ++i)
        h << QStringLiteral("q%1").arg(i);
    return h;
}

} // namespace

// ---- History -----------------------------------------------------------------------------------------

TEST(LiteratureHistory, AddQueryRules)
{
    // The history runs from newest to oldest, and each case makes a single call.
    struct Case {
        const char *what;
        QStringList history;
        QString query;
        QStringList expected;
    };
    const QStringList full = eightQueries();
    // The last two cases end with the same tail for different reasons. "new" pushes q8 off the
    // end, while "Q8" removes its own earlier spelling, so q1 to q7 stay in both.
    const Case cases[] = {
        {"blank query leaves it", {"a", "b"}, "   ", {"a", "b"}},
        {"trimmed and first", {"a"}, "  tka  ", {"tka", "a"}},
        {"case-insensitive duplicate moves up as typed", {"b", "txa", "c"}, "TXA", {"TXA", "b", "c"}},
        {"ninth distinct query drops the oldest", full, "new", QStringList{"new"} + full.mid(0, 7)},
        {"repeat of an old one keeps eight", full, "Q8", QStringList{"Q8"} + full.mid(0, 7)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(addLiteratureQuery(c.history, c.query), c.expected) << c.what;
    // Entries that aren't strings are skipped one by one, and the rest of the list survives.
    EXPECT_EQ(parseLiteratureHistory(R"(["a", 3, null, {"x":1}, "b"])"), (QStringList{"a", "b"}));
    // Text that can't be parsed, or that holds something other than an array, reads as an empty
    // history instead of failing.
    EXPECT_TRUE(parseLiteratureHistory("not json").isEmpty());
    EXPECT_TRUE(parseLiteratureHistory(R"({"a":1})").isEmpty());
}

TEST(LiteratureHistory, StoredPerAccountAndPushedWhenSignedIn)
{
    test::TempAppData data;
    QStringList pushed;
    // Notes each push as key=value, so both the key and the stored text can be checked.
    const LiteraturePush push = [&](const QString &key, const QString &value) { pushed << key + "=" + value; };

    recordLiteratureQuery("txa", QStringLiteral("u1"), push);
    // The same question in other letters replaces the first entry, so the history holds one item
    // in the newer spelling.
    const QStringList h = recordLiteratureQuery("TXA", QStringLiteral("u1"), push);
    EXPECT_EQ(h, QStringList{"TXA"});
    EXPECT_EQ(readLiteratureHistory(QStringLiteral("u1")), QStringList{"TXA"});
    // The pushed value is the whole list as JSON, not just the new query.
    EXPECT_EQ(pushed.last(), QStringLiteral(R"(bramblecrest_lit_history=["TXA"])"));

    // Another account on the device never reads the first one's questions.
    EXPECT_TRUE(readLiteratureHistory(QStringLiteral("u2")).isEmpty());

    // Signed out: stored, not pushed.
    pushed.clear();
    // No account id means signed out. The push function is still handed over, so the skip is
    // decided inside the call.
    recordLiteratureQuery("acl", std::nullopt, push);
    EXPECT_TRUE(pushed.isEmpty());

    // An unreadable device store and a failing push are ignored.
    localStorage().setUnavailableForTests(true);
    EXPECT_TRUE(readLiteratureHistory(QStringLiteral("u1")).isEmpty());
    // With nothing readable the result is a list of just the new query. The thrown error must not
    // reach the caller, or the user's search would fail with it.
    EXPECT_EQ(recordLiteratureQuery("hip", QStringLiteral("u1"), [](const QString &, const QString &) { throw Error("offline"); }),
              QStringList{"hip"});
    // The store is shared by the whole process, so later tests would find it unavailable without
    // this.
    localStorage().setUnavailableForTests(false);
}

// ---- Requests and replies ------------------------------------------------------------------------------

TEST(LiteratureRequests, GeminiBodyAndAddress)
{
    // The base address ends in a slash on purpose: the result must have a single one before
    // v1beta.
    setConfigOverride(cfg::geminiUrl, QStringLiteral("https://gl.example.test/"));
    EXPECT_EQ(geminiGenerateUrl().toString(),
              QStringLiteral("https://gl.example.test/v1beta/models/gemini-3.5-flash-lite:generateContent"));
    clearConfigOverrides();

    const QJsonObject body = GeminiRequest{EVIDENCE_SUMMARY_PROMPT(), "q"}.toJson();
    // The bytes can be compared because QJsonObject writes its keys in sorted order. The prompt is
    // escaped by putting it in a one-element array, writing that as ["..."] and cutting off the
    // two brackets, which leaves a quoted JSON string.
    EXPECT_EQ(QJsonDocument(body).toJson(QJsonDocument::Compact),
              QByteArray(R"({"contents":[{"parts":[{"text":"q"}]}],"generationConfig":{"maxOutputTokens":600,"temperature":0.3},)"
                         R"("system_instruction":{"parts":[{"text":)") +
                  QJsonDocument(QJsonArray{EVIDENCE_SUMMARY_PROMPT()}).toJson(QJsonDocument::Compact).mid(1).chopped(1) + "}]}}");
    // Pins the prompt by length and line count, so an accidental edit that changes either one
    // shows up here.
    EXPECT_EQ(EVIDENCE_SUMMARY_PROMPT().size(), 508);
    EXPECT_EQ(EVIDENCE_SUMMARY_PROMPT().split('\n').size(), 16);
    EXPECT_EQ(QUICK_REFERENCE_QUERIES().size(), 8);
}

TEST(LiteratureRequests, GeminiReplies)
{
    struct Case {
        const char *what;
        int status;
        QByteArray body;
        SummaryOutcome expected;
    };
    // Quota is recognised in two ways: by status 429, or by the message, as "limit: 0" with status
    // 400 shows. Another message with 400 is a plain error. A success without candidates still
    // counts as text, "No response", but a success that isn't JSON is an error. A failure without
    // a readable message gets the general text.
    const Case cases[] = {
        {"answer", 200, R"({"candidates":[{"content":{"parts":[{"text":"Yes."}]}}]})", {SummaryOutcome::Text, "Yes."}},
        {"no candidates", 200, R"({"candidates":[]})", {SummaryOutcome::Text, "No response"}},
        {"not JSON on success", 200, "<html>", {SummaryOutcome::Error, "Gemini API error"}},
        {"quota", 429, R"({"error":{"message":"Resource has been exhausted (e.g. check quota)."}})", {SummaryOutcome::Quota, "Resource has been exhausted (e.g. check quota)."}},
        {"limit 0", 400, R"({"error":{"message":"free tier limit: 0"}})", {SummaryOutcome::Quota, "free tier limit: 0"}},
        {"plain failure", 400, R"({"error":{"message":"API key not valid."}})", {SummaryOutcome::Error, "API key not valid."}},
        {"failure without message", 503, "Service Unavailable", {SummaryOutcome::Error, "Gemini API error"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(readGeminiReply(c.status, c.body), c.expected) << c.what;
}

TEST(LiteratureRequests, EfetchAbstractsBelongToTheirIds)
{
    const QStringList ids{"101", "102", "103"};
    const QHash<QString, QString> a = parseEfetchAbstracts(QString::fromUtf8(test::threeAbstracts()), ids);
    // The line break inside the sentence becomes a space, and the text ends at the blank line
    // before METHODS.
    EXPECT_EQ(a.value("101"), QStringLiteral("BACKGROUND: Blood loss matters."));
    // The marker is found in capitals too.
    EXPECT_EQ(a.value("102"), QStringLiteral("Untitled record text."));
    EXPECT_EQ(a.value("103"), QStringLiteral("Both work."));

    // Windows line ends, a record without the marker, and one whose PMID names another article.
    const QString text = "A.\r\n\r\nAbstract\r\nOne\r\ntwo.\r\n\r\n\r\n\r\nB. No marker here.\n\n\nC.\nAbstract\nWrong one.\n\nPMID: 999\n";
    const QHash<QString, QString> b = parseEfetchAbstracts(text, ids);
    EXPECT_EQ(b.value("101"), QStringLiteral("One two."));
    // Absence is checked with contains(), since value() would give an empty string for a missing
    // id and for an empty abstract alike.
    EXPECT_FALSE(b.contains("102"));
    EXPECT_FALSE(b.contains("103"));
}

TEST(LiteratureRequests, SummaryTextLines)
{
    using L = SummaryLine;
    // Covers the kinds of line together with their near misses. A heading needs one bold run
    // across the whole line, so "**A** and **B**" stays a paragraph although it starts and ends
    // with the marks. Both bullet signs are dropped, and the level is read with or without the
    // colon.
    const QList<L> lines = summaryLines("**Summary**\nTXA **reduces** loss.\n\n• one\n- two\n**Level of Evidence**: Level I – RCTs\n"
                                        "**Level of Evidence** II\n**A** and **B**\n<img src=x>");
    // Bold marks inside a paragraph and the img tag pass through unchanged here; turning text into
    // HTML is left to boldMarkupHtml().
    const QList<L> expected{{L::Heading, "Summary"},   {L::Paragraph, "TXA **reduces** loss."},
                            {L::Gap, ""},               {L::Bullet, "one"},
                            {L::Bullet, "two"},         {L::LevelBadge, "Level I – RCTs"},
                            {L::LevelBadge, "II"},      {L::Paragraph, "**A** and **B**"},
                            {L::Paragraph, "<img src=x>"}};
    EXPECT_EQ(lines, expected);
    // Markup in the input is escaped, and only a pair of marks becomes bold. The last "**" has no
    // partner and stays as typed.
    EXPECT_EQ(boldMarkupHtml("<b>x</b> **y & z** **"), QStringLiteral("&lt;b&gt;x&lt;/b&gt; <b>y &amp; z</b> **"));
}

// ---- Searches against the loopback stand-in ------------------------------------------------------------

class LiteratureSearchTest : public ::testing::Test {
protected:
    // Declared before the search, so it is destroyed after it: the server and the address
    // overrides outlast any request the search still has open.
    test::LiteratureServer fx;
    LiteratureSearch search;
    // Covers the PubMed part and the summary together, so after the wait both can be checked.
    bool idle() const { return !search.view().running(); }
};

TEST_F(LiteratureSearchTest, FiveIdsOneUntitledGiveFourCardsAndAbstractsOfTheFirstThreeIds)
{
    fx.standard();
    // Query and key both carry blanks, which must be gone from the view, the request body and the
    // key header.
    search.search("  tranexamic acid ", SummaryAi::Gemini, " gk-secret ", {});
    // Checked before the event loop turns: the view takes the new query at once, not with the
    // first reply.
    EXPECT_EQ(search.view().query, QStringLiteral("tranexamic acid"));
    ASSERT_TRUE(test::spinUntil([&] { return idle(); }));
    const LiteratureView &v = search.view();
    EXPECT_EQ(v.summary.kind, SummarySection::Text);
    EXPECT_EQ(v.summary.text, QStringLiteral("**Summary**\nTXA works."));
    // Record 102 is left out for its empty title, without any error being shown for it.
    ASSERT_EQ(v.pubmed.articles.size(), 4);
    EXPECT_TRUE(v.pubmed.error.isEmpty());
    QStringList uids;
    for (const PubmedArticle &a : v.pubmed.articles)
        uids << a.uid;
    EXPECT_EQ(uids, (QStringList{"101", "103", "104", "105"}));
    EXPECT_EQ(v.pubmed.articles[0].abstract, QStringLiteral("BACKGROUND: Blood loss matters."));
    EXPECT_EQ(v.pubmed.articles[1].abstract, QStringLiteral("Both work."));
    // Article 104 was never asked for, so its abstract is absent, which is different from being
    // empty.
    EXPECT_FALSE(v.pubmed.articles[2].abstract.has_value());
    // Four authors are cut to three plus "et al."; exactly three, as in the next check, are listed
    // in full.
    EXPECT_EQ(articleAuthorLine(v.pubmed.articles[0]), QStringLiteral("Ames A, Bell B, Cole C et al."));
    EXPECT_EQ(articleAuthorLine(v.pubmed.articles[3]), QStringLiteral("Fox F, Gray G, Hale H"));
    // The year comes from the front of "2019 Jan 5".
    EXPECT_EQ(articleYear(v.pubmed.articles[1]), QStringLiteral("2019"));

    const auto fetches = fx.requestsFor("efetch");
    ASSERT_EQ(fetches.size(), 1);
    // The first three ids are taken before the untitled record is left out. So 102 uses one of the
    // three places, and only two of the four cards end up with an abstract.
    EXPECT_TRUE(fetches[0].path.contains("id=101%2C102%2C103&rettype=abstract&retmode=text")) << fetches[0].path.constData();
    EXPECT_TRUE(fx.requestsFor("esummary")[0].path.contains("id=101%2C102%2C103%2C104%2C105&retmode=json"));

    // The Gemini key travels in its header only: no address carries it.
    const auto gemini = fx.requestsFor("generateContent");
    ASSERT_EQ(gemini.size(), 1);
    EXPECT_EQ(gemini[0].method, QByteArray("POST"));
    // The header carries the key without the blanks around it.
    EXPECT_EQ(gemini[0].header("x-goog-api-key"), QByteArray("gk-secret"));
    EXPECT_EQ(gemini[0].header("content-type"), QByteArray("application/json"));
    EXPECT_EQ(QJsonDocument::fromJson(gemini[0].body).object().value("contents").toArray().at(0).toObject()
                  .value("parts").toArray().at(0).toObject().value("text").toString(),
              QStringLiteral("tranexamic acid"));
    // Goes through all recorded requests, so the PubMed addresses are checked as well as Gemini's.
    for (const test::FixtureRequest &r : fx.server.requests())
        EXPECT_FALSE(r.path.contains("gk-secret")) << r.path.constData();
}

TEST_F(LiteratureSearchTest, EachStepFailsWithItsOwnText)
{
    struct Case {
        const char *step;
        FixtureResponse reply;
        QString error;
        int articles;
    };
    // A failure in the first two steps leaves no articles, since there are no ids or no titles to
    // show. A bad status is named with its number, while a reply that can't be used with status
    // 200 gets the general text. "[1," is JSON that breaks off.
    const Case cases[] = {
        {"esearch", FixtureResponse::json(500, "oops"), "PubMed search failed (HTTP 500).", 0},
        {"esearch", FixtureResponse::json(200, "<html>not json"), "PubMed returned an unexpected response.", 0},
        {"esearch", FixtureResponse::json(200, R"({"esearchresult":{"ERROR":"bad"}})"), "PubMed returned an unexpected response.", 0},
        {"esummary", FixtureResponse::json(502, ""), "PubMed summaries failed (HTTP 502).", 0},
        {"esummary", FixtureResponse::json(200, "[1,"), "PubMed returned an unexpected response.", 0},
        // The articles stay, without abstracts, under the abstracts' error.
        {"efetch", FixtureResponse::json(503, ""), "PubMed abstracts failed (HTTP 503).", 4},
    };
    for (const Case &c : cases) {
        // Puts all the replies back first, so the failure of the previous case doesn't carry over
        // into this one.
        fx.standard();
        fx.set(c.step, c.reply);
        search.search("acl", SummaryAi::Gemini, "k", {});
        ASSERT_TRUE(test::spinUntil([&] { return idle(); })) << c.step;
        EXPECT_EQ(search.view().pubmed.error, c.error) << c.step;
        EXPECT_EQ(search.view().pubmed.articles.size(), c.articles) << c.step;
        // The AI summary goes on regardless.
        EXPECT_EQ(search.view().summary.kind, SummarySection::Text) << c.step;
    }

    fx.standard();
    fx.server.clearRequests();
    // An empty id list is a finished search without a result, not an error, and no summaries are
    // asked for. The requests were cleared just before, because the cases above had already left
    // esummary calls in the record.
    fx.set("esearch", FixtureResponse::json(200, R"({"esearchresult":{"idlist":[]}})"));
    search.search("nothing", SummaryAi::Gemini, "k", {});
    ASSERT_TRUE(test::spinUntil([&] { return idle(); }));
    EXPECT_TRUE(search.view().pubmed.done);
    EXPECT_TRUE(search.view().pubmed.articles.isEmpty());
    EXPECT_TRUE(search.view().pubmed.error.isEmpty());
    EXPECT_TRUE(fx.requestsFor("esummary").isEmpty());
}

TEST_F(LiteratureSearchTest, GeminiNoticesAndErrors)
{
    struct Case {
        FixtureResponse reply;
        SummarySection::Kind kind;
        QString text;
    };
    // The view passes Gemini's own message on for quota and error. An answer with an empty parts
    // list is shown as text, "No response".
    const Case cases[] = {
        {FixtureResponse::json(429, R"({"error":{"message":"You exceeded your current quota"}})"), SummarySection::Quota,
         "You exceeded your current quota"},
        {FixtureResponse::json(400, R"({"error":{"message":"API key not valid."}})"), SummarySection::Error, "API key not valid."},
        {FixtureResponse::json(200, R"({"candidates":[{"content":{"parts":[]}}]})"), SummarySection::Text, "No response"},
    };
    for (const Case &c : cases) {
        fx.standard();
        fx.set("generateContent", c.reply);
        search.search("acl", SummaryAi::Gemini, "k", {});
        ASSERT_TRUE(test::spinUntil([&] { return idle(); }));
        EXPECT_EQ(search.view().summary.kind, c.kind);
        EXPECT_EQ(search.view().summary.text, c.text);
    }

    // Without a key nothing is sent to Gemini; PubMed still runs.
    fx.server.clearRequests();
    // A key of blanks counts as none, and the view says so before any reply. The requests were
    // cleared first, since the cases above did call Gemini.
    search.search("acl", SummaryAi::Gemini, "  ", {});
    EXPECT_EQ(search.view().summary.kind, SummarySection::NoKey);
    ASSERT_TRUE(test::spinUntil([&] { return idle(); }));
    EXPECT_TRUE(fx.requestsFor("generateContent").isEmpty());
    EXPECT_EQ(search.view().pubmed.articles.size(), 4);
}

TEST_F(LiteratureSearchTest, HostileTermStaysOneParameter)
{
    fx.standard();
    // Each character here would break the address if sent bare: "&retmax=500" would become a
    // parameter of its own, "+" can be read as a blank, and "#" would cut off the rest.
    search.search("a&retmax=500 + b#c é/?", SummaryAi::Gemini, {}, {});
    ASSERT_TRUE(test::spinUntil([&] { return idle(); }));
    const auto searches = fx.requestsFor("esearch");
    ASSERT_EQ(searches.size(), 1);
    // The encoded term holds %26 for "&" and the UTF-8 bytes %C3%A9 for "é", so the only retmax
    // that counts is the 5 after it.
    EXPECT_EQ(searches[0].path,
              QByteArray("/entrez/eutils/esearch.fcgi?db=pubmed&term=a%26retmax%3D500%20%2B%20b%23c%20%C3%A9%2F%3F"
                         "&retmax=5&retmode=json&sort=relevance"));
}

TEST_F(LiteratureSearchTest, ASlowSearchOvertakenByAFastOneIsDropped)
{
    fx.standard();
    // Delays the slow search's id list by 1.5 seconds; the line below does the same for its
    // summary.
    fx.slowTerms.insert("slow", 1500);
    fx.set("generateContent", FixtureResponse::json(200, R"({"candidates":[{"content":{"parts":[{"text":"slow answer"}]}}]})", 1500));
    search.search("slow", SummaryAi::Gemini, "k", {});
    // Makes sure the slow search has really gone out, so that there is a reply to be dropped.
    ASSERT_TRUE(test::spinUntil([&] { return !fx.requestsFor("esearch").isEmpty(); }));
    fx.set("generateContent", FixtureResponse::json(200, R"({"candidates":[{"content":{"parts":[{"text":"fast answer"}]}}]})"));
    // No clear() is called in between: starting a search has to replace the one before it.
    search.search("fast", SummaryAi::Gemini, "k", {});
    ASSERT_TRUE(test::spinUntil([&] { return idle(); }));
    // Long enough for the slow replies to have come back, had they not been dropped.
    test::spinUntil([] { return false; }, 2500);
    // The pause of 2.5 seconds outlasts the 1.5 second delays. A late reply let through would have
    // replaced the fast search's summary or its articles.
    EXPECT_EQ(search.view().query, QStringLiteral("fast"));
    EXPECT_EQ(search.view().summary.text, QStringLiteral("fast answer"));
    EXPECT_EQ(search.view().pubmed.articles.size(), 4);
}

TEST_F(LiteratureSearchTest, ClaudeSummaries)
{
    fx.standard();
    // Keeps the callbacks instead of answering them, so the test decides when each answer arrives
    // and in which order.
    QList<std::pair<QString, ClaudeSummaryDone>> calls;
    search.setClaudeSummary([&](const QString &q, const QString &key, ClaudeSummaryDone done) {
        // The Gemini key is passed to the search too, so this shows that Claude's summary is given
        // its own key.
        EXPECT_EQ(key, QStringLiteral("ak"));
        calls.append({q, std::move(done)});
    });
    search.search("first", SummaryAi::Claude, "gk", "ak");
    // Nothing has answered yet, so the section shows that it is loading as soon as the search
    // starts.
    EXPECT_EQ(search.view().summary.kind, SummarySection::Loading);
    search.search("second", SummaryAi::Claude, "gk", "ak");
    ASSERT_EQ(calls.size(), 2);
    // The first question's late answer lands nowhere.
    calls[0].second("old", std::nullopt);
    // Still loading for "second": an answer counts only for the search that asked for it.
    EXPECT_EQ(search.view().summary.kind, SummarySection::Loading);
    calls[1].second("  ", std::nullopt);
    // An answer of blanks is treated like no answer.
    EXPECT_EQ(search.view().summary.text, QStringLiteral("No response"));

    search.search("third", SummaryAi::Claude, "gk", "ak");
    // The second argument decides: a value there means failure even when its text is empty, and
    // then a general message is shown. std::nullopt means success.
    calls.last().second({}, QString());
    EXPECT_EQ(search.view().summary.kind, SummarySection::Error);
    EXPECT_EQ(search.view().summary.text, QStringLiteral("Claude request failed."));

    // With Claude chosen, the Gemini key doesn't stand in for the missing Claude key, and the
    // callback isn't called.
    search.search("fourth", SummaryAi::Claude, "gk", "");
    EXPECT_EQ(search.view().summary.kind, SummarySection::NoKey);
    EXPECT_EQ(calls.size(), 3);
    // Nothing of Claude ever goes to Gemini.
    EXPECT_TRUE(fx.requestsFor("generateContent").isEmpty());
    // Lets the PubMed part of the fourth search finish before the next one starts.
    ASSERT_TRUE(test::spinUntil([&] { return idle(); }));

    // A clear drops a reply still on its way.
    search.search("fifth", SummaryAi::Claude, "gk", "ak");
    // After this the view must equal a fresh one, and the late answer below must not bring any of
    // the old search back.
    search.clear();
    calls.last().second("late", std::nullopt);
    EXPECT_EQ(search.view(), LiteratureView{});
}

TEST_F(LiteratureSearchTest, ClaudeSummaryThroughTheHost)
{
    fx.standard();
    test::ClaudeHost host;
    test::InstalledHost installed(&host);
    // The host gives these results in order: the first search gets the success, the second the
    // failure.
    host.script.push_back(CommandResult::success(QJsonObject{{"content", "**Summary**\nYes."}}));
    host.script.push_back(CommandResult::failure("Invalid x-api-key"));
    // Uses the module's own Claude function, so the request that reaches the host is the one the
    // program would send.
    search.setClaudeSummary(claudeEvidenceSummary());

    search.search("txa", SummaryAi::Claude, {}, " ak ");
    ASSERT_TRUE(test::spinUntil([&] { return idle(); }));
    EXPECT_EQ(search.view().summary.kind, SummarySection::Text);
    EXPECT_EQ(search.view().summary.text, QStringLiteral("**Summary**\nYes."));
    const QJsonObject request = host.request(0);
    // The blanks around the key are removed on this path as well.
    EXPECT_EQ(request.value("api_key").toString(), QStringLiteral("ak"));
    EXPECT_EQ(request.value("model").toString(), QStringLiteral("claude-haiku-4-5"));
    // The same limit of 600 tokens and the same system prompt as in the Gemini request, so both
    // services are asked for a like summary.
    EXPECT_EQ(request.value("max_tokens").toInt(), 600);
    EXPECT_EQ(request.value("system").toString(), EVIDENCE_SUMMARY_PROMPT());
    EXPECT_EQ(request.value("messages").toArray(),
              (QJsonArray{QJsonObject{{"role", "user"}, {"content", "txa"}}}));

    // The same question again, but it goes to the host a second time and takes the scripted
    // failure, so the first summary isn't reused.
    search.search("txa", SummaryAi::Claude, {}, "ak");
    ASSERT_TRUE(test::spinUntil([&] { return idle(); }));
    EXPECT_EQ(search.view().summary.kind, SummarySection::Error);
    // The host's error text reaches the view unchanged; the general message is only for an empty
    // one.
    EXPECT_EQ(search.view().summary.text, QStringLiteral("Invalid x-api-key"));
}
