// The "Research & AI" panel in a window: the connect prompt without a key, the chat with one (the
// suggestions, the bubbles, the waiting dots, "Clear"), Enter versus Shift+Enter, closing, the
// demo's note; grabs inside the shell in both themes and two window sizes.
#include "support/appHooks.h"
#include "support/storePorts.h"
#include "support/qtestRegistry.h"

#include "catalogue/searchActions.h"
#include "core/theme.h"
#include "evidence/assistantActions.h"
#include "evidence/claudeHost.h"
#include "evidence/ui/assistantPanel.h"
#include "evidence/ui/evidenceScreens.h"
#include "media/settingsState.h"
#include "shell/ui/app.h"
#include "shell/ui/landingScreens.h"
#include "shell/ui/screenRegistry.h"
#include "store/aiPanelState.h"
#include "store/services.h"
#include "store/slice.h"
#include "support/grab.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace bc;
using namespace bc::evidence;

namespace {

// Puts the assistant panel in a bare window on top of real store services, with a fake host
// answering the AI calls. Opening, closing, asking and clearing go through the store, and the
// panel redraws from it, so the tests act on widgets or on the store and then check the other
// side. Replies come back through the event loop and are polled for, while the host's held flag
// keeps one back so that the waiting state can be seen. The last test leaves the rig aside and
// builds the whole shell to save pictures.
struct Rig {
    test::ClaudeHost host;
    // Declared after the host, so it is destroyed first and the host is still there at that
    // moment.
    test::InstalledHost installed{&host};
    std::unique_ptr<store::StoreServices> services = std::make_unique<store::StoreServices>(bc::test::testStorePorts());
    // Built on the services above and destroyed before them, as members go in reverse order. The
    // window comes later still, so it goes before both.
    std::unique_ptr<AssistantActions> assistant = std::make_unique<AssistantActions>(*services);
    QWidget window;
    AssistantPanel *panel = nullptr;

    explicit Rig(const QString &key, AssistantPanelHooks hooks = {})
    {
        // The procedure and the key are in the store before the panel is built, so its first
        // drawing already uses them.
        services->store.set([&](store::StoreState &s) {
            db::Procedure tka;
            tka.id = QStringLiteral("tka");
            tka.name = QStringLiteral("Total Knee Arthroplasty");
            s.procedures = store::makeList(std::vector<store::Rec<db::Procedure>>{store::makeRec(tka)});
            s.selectedProcId = QStringLiteral("tka");
            store::updateSlice<media::SettingsState>(s, [&](media::SettingsState &m) { m.apiKey = key; });
        });
        panel = new AssistantPanel(AssistantGroups{services->store, services->nav, *assistant}, std::move(hooks), &window);
        window.resize(1024, 700);
        // No layout manages the panel here, so a test that resizes the window has to set this
        // geometry again.
        panel->setGeometry(window.rect());
        window.show();
    }
    ~Rig()
    {
        // Every reply lands before the actions go.
        host.held = false;
        // Waits until the host has answered as many calls as it received; a reply still on its way
        // would otherwise reach actions that are being destroyed.
        QTRY_COMPARE_WITH_TIMEOUT(host.answered, int(host.calls.size()), 30000);
        // Deleting the panel also takes it out of the window's children, so the window doesn't
        // delete it a second time.
        delete panel;
    }
    // Looked up at each call, so a check made after an action reads the state which that action
    // left.
    const store::AiPanelState &ai() { return *store::sliceOf<store::AiPanelState>(services->store.get()); }
    // Gives null when no child has the name, which the demo test uses to show that the input
    // doesn't exist.
    template <class T = QWidget> T *part(const char *name) { return panel->findChild<T *>(QString::fromLatin1(name)); }
    void open()
    {
        services->nav.openAIPanel();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(panel->isVisible());
    }
    QStringList bubbles()
    {
        // One entry per bubble, in child order: four letters of the object name after the nine of
        // "assistant", a bar, then the accessible description. So assistantUserBubble gives
        // "User|" and assistantReplyBubble gives "Repl|", followed by the text.
        QStringList out;
        for (QWidget *w : panel->findChildren<QWidget *>())
            if (w->objectName() == QLatin1String("assistantUserBubble") || w->objectName() == QLatin1String("assistantReplyBubble"))
                out << w->objectName().mid(9, 4) + QLatin1Char('|') + w->accessibleDescription();
        return out;
    }
};

} // namespace

class AssistantPanelTest : public QObject {
    Q_OBJECT
private slots:
    void withoutAKeyLeadsToSettings()
    {
        Rig rig{QString()};
        rig.open();
        QVERIFY(rig.part("assistantConnect")->isVisible());
        QVERIFY(!rig.part("assistantTalk")->isVisible());
        QVERIFY(!rig.part("assistantConnected")->isVisible());
        QCOMPARE(rig.part<QLabel>("assistantConnectTitle")->text(), QStringLiteral("Connect Claude AI"));
        auto *go = rig.part<QPushButton>("assistantGoToSettings");
        QCOMPARE(go->text(), QStringLiteral("Go to Settings →"));
        // This one click has to change the page and close the panel, and the host must have seen
        // no call.
        QTest::mouseClick(go, Qt::LeftButton);
        QCOMPARE(rig.services->store.get().activeNav, QStringLiteral("settings"));
        QVERIFY(!rig.ai().aiPanelOpen);
        QVERIFY(!rig.panel->isVisible());
        QVERIFY(rig.host.calls.isEmpty());
    }

    void withAKeyChats()
    {
        Rig rig(QStringLiteral("sk-test"));
        rig.open();
        QVERIFY(rig.part("assistantTalk")->isVisible());
        QVERIFY(rig.part("assistantConnected")->isVisible());
        QVERIFY(!rig.part("assistantClear")->isVisible());
        QCOMPARE(rig.part<QLabel>("assistantIntro")->text(), QStringLiteral("Ask anything about Total Knee Arthroplasty"));
        // The label is compared right after the change without polling, so the panel has to follow
        // the store synchronously.
        rig.services->store.set([](store::StoreState &s) { s.selectedProcId.reset(); });
        QCOMPARE(rig.part<QLabel>("assistantIntro")->text(), QStringLiteral("Ask anything about orthopedics"));

        // A suggestion is sent at once; while the reply is on its way the dots show and the input waits.
        rig.host.held = true;
        // Queued before the click, because the call reaches the host during the click. The tag in
        // the answer would disappear or become an image if a label read it as rich text.
        rig.host.script.push_back(CommandResult::success(QJsonObject{{"content", "Line one\nLine two <img src=x>"}}));
        QPushButton *suggestion = nullptr;
        for (QPushButton *b : rig.panel->findChildren<QPushButton *>())
            if (b->text() == QLatin1String("What are the main pitfalls?"))
                suggestion = b;
        QVERIFY(suggestion);
        QTest::mouseClick(suggestion, Qt::LeftButton);
        // The host has the call but holds its reply, so the checks below see the panel in the
        // middle of a request.
        QCOMPARE(rig.host.calls.size(), 1);
        QVERIFY(rig.part("assistantTyping")->isVisible());
        QVERIFY(!rig.part("assistantInput")->isEnabled());
        QVERIFY(!rig.part("assistantSend")->isEnabled());
        QVERIFY(!rig.part("assistantIntroBox")->isVisible());
        QVERIFY(rig.part("assistantClear")->isVisible());
        rig.host.held = false;
        // Letting go of the reply doesn't deliver it at once; the event loop has to run before
        // loading ends.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.ai().aiLoading, 30000);
        QVERIFY(!rig.part("assistantTyping")->isVisible());
        QVERIFY(rig.part("assistantInput")->isEnabled());
        // The answer as plain text, its line break kept.
        QCOMPARE(rig.bubbles(), (QStringList{"User|What are the main pitfalls?", "Repl|Line one\nLine two <img src=x>"}));
        for (QLabel *l : rig.panel->findChildren<QLabel *>())
            QCOMPARE(l->textFormat(), Qt::PlainText);
        // The answer's two lines make its bubble taller than the one-line question's.
        QVERIFY(rig.part("assistantReplyBubble")->height() > rig.part("assistantUserBubble")->height() + 8);

        QTest::mouseClick(rig.part<QPushButton>("assistantClear"), Qt::LeftButton);
        // Clearing empties both the stored messages and the drawn bubbles, which brings the
        // introduction back.
        QVERIFY(rig.ai().aiMessages->empty());
        QVERIFY(rig.bubbles().isEmpty());
        QVERIFY(rig.part("assistantIntroBox")->isVisible());
    }

    void enterSendsShiftEnterBreaksTheLine()
    {
        Rig rig(QStringLiteral("sk-test"));
        rig.open();
        auto *input = rig.part<QPlainTextEdit>("assistantInput");
        auto *send = rig.part<QPushButton>("assistantSend");
        QVERIFY(!send->isEnabled());
        input->setFocus();
        QTest::keyClicks(input, QStringLiteral("  Femoral sizing"));
        QVERIFY(send->isEnabled());
        QTest::keyClick(input, Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(input, QStringLiteral("and rotation  "));
        // The field keeps the outer blanks as typed. They are trimmed only in the message that is
        // sent, where the inner line break stays.
        QCOMPARE(input->toPlainText(), QStringLiteral("  Femoral sizing\nand rotation  "));
        QVERIFY(rig.host.calls.isEmpty());
        QTest::keyClick(input, Qt::Key_Return);
        QCOMPARE(rig.host.calls.size(), 1);
        QCOMPARE(input->toPlainText(), QString());
        QCOMPARE(rig.ai().aiMessages->front()->content, QStringLiteral("Femoral sizing\nand rotation"));
        // The input is disabled while a reply is awaited, so the blank case below would prove
        // nothing if it ran earlier.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.ai().aiLoading, 30000);
        // Enter on a blank input sends nothing.
        QTest::keyClicks(input, QStringLiteral("   "));
        // The keypad's Enter here, where the send above used Return. The call count stays at 1.
        QTest::keyClick(input, Qt::Key_Enter);
        QCOMPARE(rig.host.calls.size(), 1);
    }

    void backdropAndEscapeClose()
    {
        Rig rig(QStringLiteral("sk-test"));
        rig.open();
        // 95 % of 1024 is about 972, so the fixed 460 is the smaller width and wins.
        QCOMPARE(rig.panel->panel()->width(), 460);
        QCOMPARE(rig.panel->panel()->height(), 700);
        // Inside the panel nothing closes; beside it the backdrop does.
        QTest::mouseClick(rig.panel, Qt::LeftButton, {}, QPoint(1000, 300));
        QVERIFY(rig.ai().aiPanelOpen);
        // The click goes to the same full-size widget as before, and only its position decides. A
        // panel 460 wide that covers x = 1000 can't start left of 541, so x = 100 lies on the
        // backdrop.
        QTest::mouseClick(rig.panel, Qt::LeftButton, {}, QPoint(100, 300));
        QVERIFY(!rig.ai().aiPanelOpen);
        rig.open();
        // Sent to the text field, so Escape has to work while the user is typing.
        QTest::keyClick(rig.part("assistantInput"), Qt::Key_Escape);
        QVERIFY(!rig.ai().aiPanelOpen);
        // A narrow window: 95 % of it.
        rig.window.resize(400, 600);
        rig.panel->setGeometry(rig.window.rect());
        rig.open();
        // 95 % of 400 is 380, which is now below 460.
        QCOMPARE(rig.panel->panel()->width(), 380);
    }

    void demoShowsTheNote()
    {
        int signUps = 0;
        // A key is set as well, so this also shows that the demo note takes precedence over the
        // chat.
        Rig rig(QStringLiteral("sk-test"), AssistantPanelHooks{true, [&signUps] { ++signUps; }});
        rig.open();
        // The chat input is absent in the demo, not merely hidden.
        QVERIFY(!rig.part("assistantInput"));
        QCOMPARE(rig.part<QLabel>("assistantDemoTitle")->text(), QStringLiteral("The AI assistant needs an account."));
        QTest::mouseClick(rig.part<QPushButton>("assistantSignUp"), Qt::LeftButton);
        QCOMPARE(signUps, 1);
    }

    // The panel over the shell, for a person to look at.
    void grabs()
    {
        test::ClaudeHost host;
        test::InstalledHost installed(&host);
        // Services, actions and registries are declared before the window, so they outlive the
        // shell that is built on them.
        auto services = std::make_unique<store::StoreServices>(bc::test::testStorePorts());
        services->store.set([](store::StoreState &s) {
            s.isAuthenticated = true;
            s.authUser = store::makeRec(store::AuthUser{"acc", "ada@example.org", "Ada Alder", "Attending surgeon"});
            s.procLoading = false;
            s.activeNav = QStringLiteral("procedures");
        });
        AssistantActions assistant(*services);
        catalogue::SearchActions search(*services);
        shell::ScreenRegistry screens;
        shell::registerLandingScreens(screens);
        // Registered before the shell is built with this registry; the panel found in the shell
        // further down comes from here.
        registerAssistantPanel(screens, assistant, false, {});
        // The demo's panel beside it, drawn in the same window for its own grabs.
        shell::ScreenRegistry demoScreens;
        registerAssistantPanel(demoScreens, assistant, true, [] {});
        auto window = std::make_unique<QWidget>();
        auto *l = new QVBoxLayout(window.get());
        l->setContentsMargins(0, 0, 0, 0);
        auto *root = new shell::App(*services, search, nullptr, bc::test::testAppHooks(*services), screens);
        l->addWidget(root);
        root->start();
        window->resize(1024, 700);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        auto *chat = root->findChild<AssistantPanel *>();
        QVERIFY(chat);
        // Switches the same panel between the connect prompt, with an empty key, and the chat.
        const auto setKey = [&](const QString &key) {
            services->store.set([&](store::StoreState &s) {
                store::updateSlice<media::SettingsState>(s, [&](media::SettingsState &m) { m.apiKey = key; });
            });
        };
        // Two themes, two sizes and four grabs a round give 16 pictures, with tags such as
        // "1024x700-light".
        for (theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            shell::switchTheme(mode);
            const QString m = mode == theme::Mode::Light ? "light" : "dark";
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                window->resize(size);
                const QString tag = QStringLiteral("%1x%2-%3").arg(size.width()).arg(size.height()).arg(m);
                // Messages from the previous round would otherwise still be there, and the
                // introduction would not show.
                services->nav.clearAIMessages();
                setKey(QString());
                services->nav.openAIPanel();
                // Lets pending layout and paint work finish, so the grab shows the state just set.
                QApplication::processEvents();
                test::grabToPng(window.get(), "assistant-connect-" + tag);
                setKey(QStringLiteral("sk-test"));
                QApplication::processEvents();
                test::grabToPng(window.get(), "assistant-intro-" + tag);
                host.script.push_back(CommandResult::success(QJsonObject{
                    {"content", "Key steps of a total knee arthroplasty:\n1. Medial parapatellar approach\n2. Distal femoral cut "
                                "(5–7° valgus)\n3. Proximal tibial cut, perpendicular to the mechanical axis\n4. Balance the "
                                "flexion and extension gaps\n5. Trial, then cement the components"}}));
                // The task is kept but not awaited; the loading flag in the store tells when the
                // answer is in.
                QCoro::Task<void> first = assistant.ask(QStringLiteral("What are the key steps?"));
                QTRY_VERIFY_WITH_TIMEOUT(!store::sliceOf<store::AiPanelState>(services->store.get())->aiLoading, 30000);
                // Holds back the second reply, so the picture shows an answered question together
                // with one still waiting.
                host.held = true;
                assistant.sendAIMessage(QStringLiteral("Which tourniquet time is reasonable for this case?"));
                QApplication::processEvents();
                test::grabToPng(window.get(), "assistant-chat-" + tag);
                host.held = false;
                // The round ends with no reply under way, so none can land in the next round's
                // cleared chat.
                QTRY_VERIFY_WITH_TIMEOUT(!store::sliceOf<store::AiPanelState>(services->store.get())->aiLoading, 30000);
                services->nav.closeAIPanel();
                // The demo's note in place of the chat.
                std::unique_ptr<QWidget> demo(
                    demoScreens.overlay(QString::fromLatin1(shell::overlayIds::aiAssistant))({*services, nullptr, root, nullptr}));
                // The shell becomes the parent so that the note is drawn inside it. The owning
                // pointer deletes the note at the end of the round, which also removes it from the
                // shell.
                demo->setParent(root);
                demo->setGeometry(root->rect());
                services->nav.openAIPanel();
                // Both panels follow the same open flag, so opening shows the chat too, and it is
                // hidden by hand to leave the note alone in the picture.
                chat->hide();
                // Keeps a text cursor or focus frame from an earlier step out of the picture.
                if (QWidget *focus = QApplication::focusWidget())
                    focus->clearFocus();
                QApplication::processEvents();
                test::grabToPng(window.get(), "assistant-demo-" + tag);
                services->nav.closeAIPanel();
            }
        }
        // The theme outlives this window, so it is put back to light after the dark rounds.
        shell::switchTheme(theme::Mode::Light);
        // Takes the shell down while the services, actions and registries it was given still
        // exist.
        window.reset();
    }
};

BC_QTEST_MAIN(AssistantPanelTest)
#include "assistantPanelTest.moc"
