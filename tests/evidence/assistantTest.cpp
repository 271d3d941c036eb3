// The assistant: the system prompt built from the open card, the call through the host's
// "call_claude" and its failures, and the conversation a question and its reply leave in the store.
#include "support/storePorts.h"
#include "evidence/assistantActions.h"
#include "evidence/claudeClient.h"
#include "evidence/claudeHost.h"

#include "core/error.h"
#include "media/settingsState.h"
#include "store/aiPanelState.h"
#include "store/services.h"
#include "store/slice.h"
#include "support/testUtil.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::evidence;
using store::AiPanelState;
using store::StoreState;

namespace {

const QString kFixed = QStringLiteral(
    "You are an expert orthopedic surgical assistant embedded in Bramblecrest, a surgical knowledge management platform.\n"
    "You help surgeons with procedure questions, operative planning, implant decisions, and clinical guidance.\n"
    "Be concise, evidence-based, and clinically precise. Use surgical terminology appropriately.");

template <class T> store::List<T> listOf(const QList<T> &rows)
{
    std::vector<store::Rec<T>> out;
    for (const T &r : rows)
        out.push_back(store::makeRec(r));
    return store::makeList(std::move(out));
}

db::Implant implant(const QString &name, store::OptText size)
{
    db::Implant i;
    i.implant_name = name;
    i.size = std::move(size);
    return i;
}

// A state with the TKA card of Dr Avery Stone open.
StoreState cardState()
{
    StoreState s;
    db::Procedure tka;
    tka.id = QStringLiteral("tka");
    tka.name = QStringLiteral("Total Knee Arthroplasty");
    s.procedures = listOf<db::Procedure>({tka});
    db::Surgeon avery;
    avery.id = QStringLiteral("dr_a");
    avery.name = QStringLiteral("Avery Stone");
    s.surgeons = listOf<db::Surgeon>({avery});
    s.selectedProcId = QStringLiteral("tka");
    return s;
}

QStringList messageTexts(const StoreState &s)
{
    QStringList out;
    for (const auto &m : *store::sliceOf<AiPanelState>(s)->aiMessages)
        out << m->role + QStringLiteral(": ") + m->content;
    return out;
}

} // namespace

TEST(AssistantPrompt, BuildsTheLinesOfTheOpenCard)
{
    ASSERT_EQ(kFixed.size(), 313);
    struct Case {
        const char *name;
        std::function<void(StoreState &)> setUp;
        QString expected;
    };
    const std::vector<Case> cases{
        {"nothing selected", [](StoreState &s) { s.selectedProcId.reset(); }, kFixed},
        {"nothing selected keeps the card's content out",
         [](StoreState &s) {
             s.selectedProcId.reset();
             db::ProcedureStep step;
             step.step_text = QStringLiteral("Incision");
             s.steps = listOf<db::ProcedureStep>({step});
         },
         kFixed},
        {"procedure only", [](StoreState &) {}, kFixed + "\nCurrent procedure: Total Knee Arthroplasty"},
        {"surgeon", [](StoreState &s) { s.activeSurgeonId = QStringLiteral("dr_a"); },
         kFixed + "\nCurrent procedure: Total Knee Arthroplasty\nActive surgeon: Avery Stone"},
        {"unknown surgeon id", [](StoreState &s) { s.activeSurgeonId = QStringLiteral("gone"); },
         kFixed + "\nCurrent procedure: Total Knee Arthroplasty"},
        {"overview paragraphs",
         [](StoreState &s) {
             db::SharedContent c;
             c.overview = QStringLiteral("<p>A</p><p>B</p>");
             s.sharedContent = store::makeRec(c);
         },
         kFixed + "\nCurrent procedure: Total Knee Arthroplasty\nProcedure overview: A\nB"},
        {"blank overview and setup leave no line",
         [](StoreState &s) {
             db::SharedContent c;
             c.overview = QStringLiteral("<p> </p><br>");
             s.sharedContent = store::makeRec(c);
             db::ProcedureOverride o;
             o.setup = QStringLiteral("<p></p>");
             s.override = store::makeRec(o);
         },
         kFixed + "\nCurrent procedure: Total Knee Arthroplasty"},
        {"two steps",
         [](StoreState &s) {
             db::ProcedureStep a, b;
             a.step_text = QStringLiteral("Incision");
             b.step_text = QStringLiteral("Closure");
             s.steps = listOf<db::ProcedureStep>({a, b});
         },
         kFixed + "\nCurrent procedure: Total Knee Arthroplasty\nSurgical steps: 1. Incision; 2. Closure"},
        {"implant without size",
         [](StoreState &s) { s.implants = listOf<db::Implant>({implant("Femoral component", QStringLiteral("5")), implant("Patella button", std::nullopt)}); },
         kFixed + "\nCurrent procedure: Total Knee Arthroplasty\nImplants: Femoral component 5, Patella button "},
        {"setup with entities and breaks",
         [](StoreState &s) {
             db::ProcedureOverride o;
             o.setup = QStringLiteral("<p>Supine &amp; tourniquet</p><p></p><p></p><p>Bump &lt;hip&gt;</p>");
             s.override = store::makeRec(o);
         },
         kFixed + "\nCurrent procedure: Total Knee Arthroplasty\nPatient setup: Supine & tourniquet\n\nBump <hip>"},
    };
    for (const Case &c : cases) {
        StoreState s = cardState();
        c.setUp(s);
        EXPECT_EQ(assistantSystemPrompt(s), c.expected) << c.name;
    }
}

TEST(CallClaude, MapsTheOptionsAndTheHostAnswer)
{
    test::ClaudeHost host;
    test::InstalledHost installed(&host);

    ClaudeCallOptions options;
    options.apiKey = QStringLiteral("sk-test");
    options.messages = {{QStringLiteral("user"), QStringLiteral("Hi")}};
    options.system = QStringLiteral("Be brief.");
    EXPECT_EQ(test::runTask(callClaude(options)), QStringLiteral("An answer"));
    const QJsonObject request = host.request(0);
    EXPECT_EQ(request.keys(), (QStringList{"api_key", "max_tokens", "messages", "model", "system"}));
    EXPECT_EQ(request.value("api_key").toString(), "sk-test");
    EXPECT_EQ(request.value("model").toString(), "claude-sonnet-5");
    EXPECT_EQ(request.value("max_tokens").toInt(), 4096);
    EXPECT_EQ(request.value("system").toString(), "Be brief.");
    EXPECT_EQ(request.value("messages").toArray(), (QJsonArray{QJsonObject{{"role", "user"}, {"content", "Hi"}}}));

    struct Case {
        const char *name;
        CommandResult reply;
        QString answer; // empty with an error
        QString error;
    };
    const std::vector<Case> cases{
        {"no content", CommandResult::success(QJsonObject{}), QString(), QString()},
        {"content not text", CommandResult::success(QJsonObject{{"content", 3}}), QString(), QString()},
        {"refused", CommandResult::failure("API error 401 Unauthorized: invalid x-api-key"), QString(),
         "API error 401 Unauthorized: invalid x-api-key"},
    };
    for (const Case &c : cases) {
        host.script.push_back(c.reply);
        try {
            EXPECT_EQ(test::runTask(callClaude(options)), c.answer) << c.name;
            EXPECT_TRUE(c.error.isEmpty()) << c.name;
        } catch (const Error &e) {
            EXPECT_EQ(e.message(), c.error) << c.name;
        }
    }

    // Without a key nothing reaches the host.
    const qsizetype before = host.calls.size();
    options.apiKey = QStringLiteral("  ");
    try {
        test::runTask(callClaude(options));
        ADD_FAILURE() << "a call without a key went through";
    } catch (const Error &e) {
        EXPECT_EQ(e.message(), QStringLiteral("No API key set. Add your Anthropic key in Settings."));
    }
    EXPECT_EQ(host.calls.size(), before);
}

class AssistantActionsTest : public ::testing::Test {
protected:
    test::ClaudeHost host;
    test::InstalledHost installed{&host};
    store::StoreServices services{bc::test::testStorePorts()};
    AssistantActions assistant{services};

    void setKey(const QString &key)
    {
        services.store.set([&](StoreState &s) {
            s.procedures = cardState().procedures;
            s.selectedProcId = QStringLiteral("tka");
            store::updateSlice<media::SettingsState>(s, [&](media::SettingsState &m) { m.apiKey = key; });
        });
    }
    const AiPanelState &ai() { return *store::sliceOf<AiPanelState>(services.store.get()); }
    void waitForAnswers(int n)
    {
        while (host.answered < n)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::processEvents();
    }
};

TEST_F(AssistantActionsTest, SendsTheWholeConversationWithThePrompt)
{
    setKey(QStringLiteral("sk-test"));
    host.script.push_back(CommandResult::failure("API error 529 <unknown status code>: Overloaded\nretry later"));
    test::runTask(assistant.ask(QStringLiteral("What are the key steps?")));
    EXPECT_FALSE(ai().aiLoading);
    // A failure becomes an assistant turn, in one line.
    EXPECT_EQ(messageTexts(services.store.get()),
              (QStringList{"user: What are the key steps?", "assistant: Error: API error 529 <unknown status code>: Overloaded retry later"}));

    test::runTask(assistant.ask(QStringLiteral("And the pitfalls?")));
    ASSERT_EQ(host.calls.size(), 2);
    const QJsonObject request = host.request(1);
    EXPECT_EQ(request.value("api_key").toString(), "sk-test");
    EXPECT_EQ(request.value("model").toString(), "claude-sonnet-5");
    EXPECT_EQ(request.value("max_tokens").toInt(), 1024);
    EXPECT_EQ(request.value("system").toString(), kFixed + "\nCurrent procedure: Total Knee Arthroplasty");
    // The earlier error turn travels with the history.
    EXPECT_EQ(request.value("messages").toArray(),
              (QJsonArray{QJsonObject{{"role", "user"}, {"content", "What are the key steps?"}},
                          QJsonObject{{"role", "assistant"}, {"content", "Error: API error 529 <unknown status code>: Overloaded retry later"}},
                          QJsonObject{{"role", "user"}, {"content", "And the pitfalls?"}}}));
    EXPECT_EQ(messageTexts(services.store.get()).last(), "assistant: An answer");
}

TEST_F(AssistantActionsTest, WithoutAKeyOrTextNothingIsAsked)
{
    setKey(QString());
    test::runTask(assistant.ask(QStringLiteral("Hello?")));
    setKey(QStringLiteral("sk-test"));
    test::runTask(assistant.ask(QStringLiteral(" \n ")));
    EXPECT_TRUE(host.calls.isEmpty());
    EXPECT_TRUE(ai().aiMessages->empty());
    EXPECT_FALSE(ai().aiLoading);
}

TEST_F(AssistantActionsTest, AReplyToAClearedConversationIsDropped)
{
    setKey(QStringLiteral("sk-test"));
    host.held = true;
    assistant.sendAIMessage(QStringLiteral("First question"));
    EXPECT_TRUE(ai().aiLoading);
    services.nav.clearAIMessages();
    EXPECT_FALSE(ai().aiLoading);
    EXPECT_TRUE(ai().aiMessages->empty());

    // A new question in the fresh conversation; then both replies land.
    host.script.push_back(CommandResult::success(QJsonObject{{"content", "Second answer"}}));
    assistant.sendAIMessage(QStringLiteral("Second question"));
    host.held = false;
    waitForAnswers(2);
    EXPECT_EQ(messageTexts(services.store.get()), (QStringList{"user: Second question", "assistant: Second answer"}));
    EXPECT_FALSE(ai().aiLoading);
}

TEST_F(AssistantActionsTest, WaitingLastsUntilTheLastOfTwoRepliesLands)
{
    setKey(QStringLiteral("sk-test"));
    host.held = true;
    assistant.sendAIMessage(QStringLiteral("One"));
    assistant.sendAIMessage(QStringLiteral("Two"));
    EXPECT_EQ(messageTexts(services.store.get()), (QStringList{"user: One", "user: Two"}));
    host.released = 1;
    waitForAnswers(1);
    EXPECT_TRUE(ai().aiLoading);
    EXPECT_EQ(messageTexts(services.store.get()).last(), "assistant: An answer");
    host.released = 2;
    waitForAnswers(2);
    EXPECT_FALSE(ai().aiLoading);
    EXPECT_EQ(ai().aiMessages->size(), 4u);
}
