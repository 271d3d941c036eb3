/*
 * Drives the literature rail the way a user does, by clicking buttons, typing and following links,
 * and then checks the widgets, the store, the recorded dialogs and the requests the server
 * received. Before each test a fresh store, loopback server, actions object and dialog recorder
 * are built in that order, and they are taken down from the window inwards. Tests put the rail in
 * a window of their own and start a search, then let the event loop turn until the canned replies
 * have been shown. A few tests also write pictures of the rail in several states.
 */
#include "evidence/literatureActions.h"
#include "evidence/ui/literatureRail.h"
#include "literatureFixture.h"

#include "core/theme.h"
#include "media/settingsState.h"
#include "store/cardFixture.h"
#include "store/scriptedDialogs.h"
#include "support/grab.h"
#include "support/qtestRegistry.h"
#include "widgets/themedStyle.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace bc;
using namespace bc::evidence;

namespace {

// The empty body makes the Google Test fixture a concrete class, so that Qt Test can create it and
// call its set-up and tear-down by hand.
struct RailStoreFixture : test::CardStoreTest {
    void TestBody() override {}
};

// Widgets added to a shown layout show on the next turn of the event loop.
QList<QPushButton *> buttons(QWidget *root, const QString &text)
{
    // Each call turns the event loop, so replies may arrive and change the rail between two calls.
    QCoreApplication::processEvents();
    QList<QPushButton *> out;
    // Icon-like buttons are found by accessible name. Visibility is judged relative to root, so
    // hidden sections don't count even when their widgets still exist.
    for (QPushButton *b : root->findChildren<QPushButton *>())
        if ((b->text() == text || b->accessibleName() == text) && b->isVisibleTo(root))
            out << b;
    return out;
}

bool hasLabel(QWidget *root, const QString &text)
{
    QCoreApplication::processEvents();
    // The whole text must match, markup included; a label that only contains the words isn't
    // found.
    for (QLabel *l : root->findChildren<QLabel *>())
        if (l->text() == text && l->isVisibleTo(root))
            return true;
    return false;
}

// Mode, palette and style sheet have to change together, and all three apply to the whole
// application, so a test that changes them must put them back.
void setTheme(theme::Mode mode)
{
    theme::setCurrentMode(mode);
    qApp->setPalette(theme::palette(mode));
    qApp->setStyleSheet(theme::styleSheet(mode));
}

} // namespace

class LiteratureRailTest : public QObject {
    Q_OBJECT

    std::unique_ptr<RailStoreFixture> fx;
    std::unique_ptr<test::LiteratureServer> server;
    // Built on the store's services, so it has to go before fx does.
    std::unique_ptr<LiteratureActions> actions;
    // Owns the mounted rail through Qt's parent link; resetting it deletes the rail too.
    std::unique_ptr<QWidget> window;
    std::unique_ptr<test::ScriptedDialogs> dialogs;

    store::StoreServices &services() { return *fx->services; }

    LiteratureRail *mount(QSize size = QSize(1024, 700))
    {
        // Assigning a new window deletes the old one with its rail, so a rail pointer from an
        // earlier mount() must not be used afterwards.
        window = std::make_unique<QWidget>();
        window->resize(size);
        auto *rail = new LiteratureRail(services().store, *actions, {}, window.get());
        // No layout manages the rail here, so its size is given by hand and doesn't follow a later
        // resize of the window.
        rail->setGeometry(window->rect());
        window->show();
        return rail;
    }

    // Reads the current state at each call. The shared content must be present, which holds once
    // init() has opened the store.
    QJsonArray evidence() const { return fx->services->state().sharedContent->evidence; }

private slots:
    void init()
    {
        fx = std::make_unique<RailStoreFixture>();
        // No Google Test runner is at work here, so nothing else would call SetUp(). The services
        // are used only after open().
        fx->SetUp();
        fx->open();
        // Has to exist before the first search, because its constructor points the service
        // addresses at the loopback server.
        server = std::make_unique<test::LiteratureServer>();
        server->standard();
        actions = std::make_unique<LiteratureActions>(services());
        dialogs = std::make_unique<test::ScriptedDialogs>();
    }

    void cleanup()
    {
        // The rail was given the store and the actions by reference, so it goes first. The actions
        // go before the store they were built on, and the fixture is torn down last.
        window.reset();
        dialogs.reset();
        actions.reset();
        server.reset();
        fx->TearDown();
        fx.reset();
    }

    void anArticleAddedTwiceGivesOneReference()
    {
        LiteratureRail *rail = mount();
        rail->searchFor("tranexamic acid");
        // Five ids come back but 102 has no title, which leaves four cards to add.
        QTRY_COMPARE_WITH_TIMEOUT(buttons(rail, "+ Add to Evidence").size(), 4, 15000);
        // The first card is 101, the article whose fields are compared below.
        buttons(rail, "+ Add to Evidence").first()->click();
        QCOMPARE(buttons(rail, "✓ Added").size(), 1);
        QVERIFY(!buttons(rail, "✓ Added").first()->isEnabled());
        QCOMPARE(evidence().size(), 1);
        const QJsonObject ref = evidence().first().toObject();
        QCOMPARE(ref.value("title").toString(), QStringLiteral("Tranexamic acid in TKA <img src=x>"));
        // The reference keeps all four authors, while the card's own line stops after three and
        // adds "et al."
        QCOMPARE(ref.value("authors").toString(), QStringLiteral("Ames A, Bell B, Cole C, Dunn D"));
        QCOMPARE(ref.value("journal").toString(), QStringLiteral("J Arthroplasty"));
        // Only the year is kept from the date "2021 Mar".
        QCOMPARE(ref.value("year").toString(), QStringLiteral("2021"));
        QCOMPARE(ref.value("url").toString(), QStringLiteral("https://pubmed.ncbi.nlm.nih.gov/101/"));
        // Holds for an empty level and for a missing one alike, as toString() gives an empty
        // string for both.
        QCOMPARE(ref.value("level").toString(), QString());
        // The notes take the joined first paragraph of the abstract.
        QCOMPARE(ref.value("notes").toString(), QStringLiteral("BACKGROUND: Blood loss matters."));

        // The title shows as text, not as a picture.
        bool literal = false;
        // Searches for the escaped form, since a label showing rich text would turn a raw img tag
        // into a picture.
        for (QLabel *l : rail->findChildren<QLabel *>())
            literal = literal || l->text().contains("&lt;img src=x&gt;");
        QVERIFY(literal);

        // A rail mounted afresh finds the article already among the references: marked, not added again.
        rail = mount();
        rail->searchFor("tranexamic acid");
        // All four buttons still offer to add, even though 101 is already a reference: the match
        // is made at the click, not when the results are listed.
        QTRY_COMPARE_WITH_TIMEOUT(buttons(rail, "+ Add to Evidence").size(), 4, 15000);
        buttons(rail, "+ Add to Evidence").first()->click();
        QCOMPARE(buttons(rail, "✓ Added").size(), 1);
        QCOMPARE(evidence().size(), 1);
        // Neither the first add nor the repeated one raises a message.
        QVERIFY(dialogs->calls.isEmpty());
    }

    void withoutAProcedureTheUserIsTold()
    {
        LiteratureRail *rail = mount();
        rail->searchFor("acl");
        QTRY_COMPARE_WITH_TIMEOUT(buttons(rail, "+ Add to Evidence").size(), 4, 15000);
        // The selection is dropped only after the results are in, so the click itself has to
        // notice that no procedure is selected.
        services().store.set([](store::StoreState &s) { s.selectedProcId.reset(); });
        buttons(rail, "+ Add to Evidence").first()->click();
        QCOMPARE(dialogs->calls, QStringList{"message|Bramblecrest|Select a procedure first."});
        // Still four: a refused add must not mark the card as added.
        QCOMPARE(buttons(rail, "+ Add to Evidence").size(), 4);
    }

    void idleChipsSearchAndReturnAfterNewSearch()
    {
        LiteratureRail *rail = mount();
        QVERIFY(!rail->isOpen());
        // The panel has three widths in a wide window: 28 closed, 300 open and idle, 400 with a
        // search.
        QCOMPARE(rail->panel()->width(), 28);
        rail->setOpen(true);
        // Focus arrives through the event loop, hence the wait.
        QTRY_VERIFY(rail->searchBox()->hasFocus());
        QVERIFY(hasLabel(rail, "Quick Reference"));
        QVERIFY(!hasLabel(rail, "Recent"));
        QVERIFY(hasLabel(rail, "Gemini | Claude | PubMed | Open Evidence"));
        QVERIFY(buttons(rail, "Go").first()->isEnabled() == false);
        QVERIFY(buttons(rail, "New search").isEmpty());
        // Claude is offered only with a Claude client.
        QVERIFY(buttons(rail, "Claude").isEmpty());

        // A chip searches; the idle lists give way to the sections.
        buttons(rail, "tourniquet use orthopedic surgery").first()->click();
        // The progress line is there at once, before any reply.
        const QList<QLabel *> now = rail->findChildren<QLabel *>();
        // Reads the labels directly, because hasLabel() would turn the event loop and could let a
        // reply in first.
        QVERIFY(std::any_of(now.cbegin(), now.cend(), [](QLabel *l) { return l->text() == QStringLiteral("Searching PubMed…"); }));
        QVERIFY(!hasLabel(rail, "Quick Reference"));
        QVERIFY(hasLabel(rail, "“tourniquet use orthopedic surgery”"));
        QCOMPARE(rail->targetWidth(), 400);
        QTRY_VERIFY_WITH_TIMEOUT(!rail->search().view().running(), 15000);
        // No Gemini key: the notice with its way to the settings.
        QLabel *notice = rail->findChild<QLabel *>("litNotice");
        QVERIFY(notice);
        QVERIFY(notice->text().startsWith("No Gemini key — "));
        // With no key the summary request isn't sent at all, rather than sent and refused.
        QCOMPARE(server->requestsFor("generateContent").size(), 0);

        buttons(rail, "New search").first()->click();
        QVERIFY(hasLabel(rail, "Quick Reference"));
        QVERIFY(hasLabel(rail, "Recent"));
        // Two, because the query is now both a quick-reference chip and an entry under Recent.
        QCOMPARE(buttons(rail, "tourniquet use orthopedic surgery").size(), 2);
        QCOMPARE(rail->targetWidth(), 300);

        // The notice's link leads to the settings and closes the rail.
        rail->searchFor("acl");
        // Looked up again, since the label found before the new search may be gone. No wait is
        // needed: the missing key is known as soon as the search starts.
        notice = rail->findChild<QLabel *>("litNotice");
        QVERIFY(notice);
        // The signal is emitted directly, as a real click would need the link's position inside
        // the text.
        emit notice->linkActivated("settings");
        QCOMPARE(services().state().activeNav, QStringLiteral("settings"));
        QVERIFY(!rail->isOpen());
        QTRY_COMPARE(rail->panel()->width(), 28);
    }

    void openEvidenceCopiesAndOpens()
    {
        // Set before the rail is mounted, so the button sees this address whenever it reads it.
        setConfigOverride(cfg::openEvidenceUrl, QStringLiteral("https://oe.example.test/"));
        LiteratureRail *rail = mount();
        rail->setOpen(true);
        QPushButton *oe = buttons(rail, "Open in Open Evidence ↗").first();
        QVERIFY(!oe->isEnabled());
        QCOMPARE(oe->toolTip(), QStringLiteral("Type a query first"));
        rail->searchBox()->setText(" TXA & DVT ");
        QVERIFY(oe->isEnabled());
        oe->click();
        // The outer blanks are dropped and the rest is encoded: "TXA & DVT" becomes
        // TXA%20%26%20DVT. A bare "&" would end the oe_q parameter after "TXA".
        QCOMPARE(dialogs->calls, QStringList{"open|https://oe.example.test/?oe_q=TXA%20%26%20DVT"});
    }

    void grabs()
    {
        // Two themes, two sizes and three states give twelve pictures, named like
        // literature_idle_dark_1920.
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            setTheme(mode);
            const QString m = mode == theme::Mode::Dark ? QStringLiteral("dark") : QStringLiteral("light");
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                // With a key set, the results show a summary instead of the missing-key notice.
                services().store.set([](store::StoreState &s) {
                    store::updateSlice<media::SettingsState>(s, [](media::SettingsState &k) { k.geminiKey = "gk"; });
                });
                // A longer answer than the standard one, so that headings, bullets, bold words and
                // the evidence level all appear in the picture.
                server->set("generateContent",
                            test::FixtureResponse::json(200, R"({"candidates":[{"content":{"parts":[{"text":
"**Summary**\nTXA reduces blood loss and transfusion in **total joint arthroplasty** without raising VTE risk.\n\n**Key Findings**\n• IV and topical TXA both cut blood loss.\n• No rise in VTE.\n• Oral TXA is cheaper.\n\n**Level of Evidence**: Level I – RCTs\n\n**Clinical Implication**\nGive TXA unless contraindicated."}]}}]})"));
                LiteratureRail *rail = mount(size);
                auto *page = new QWidget(window.get());
                page->setObjectName("page");
                page->setAttribute(Qt::WA_StyledBackground, true);
                widgets::setThemedStyle(page, "QWidget#page { background: {--bg-page}; }");
                page->setGeometry(window->rect());
                page->lower();
                test::grabToPng(window.get(), QStringLiteral("literature_closed_%1_%2").arg(m).arg(size.width()));
                rail->setOpen(true);
                // Gives the opening panel time to settle before the picture is taken.
                QTest::qWait(300);
                test::grabToPng(window.get(), QStringLiteral("literature_idle_%1_%2").arg(m).arg(size.width()));
                rail->searchFor("tranexamic acid");
                // Abstracts come with the last of the PubMed replies, so this button shows that
                // the cards are complete.
                QTRY_VERIFY_WITH_TIMEOUT(!buttons(rail, "▼ Show abstract").isEmpty(), 15000);
                buttons(rail, "▼ Show abstract").first()->click();
                QTest::qWait(300);
                test::grabToPng(window.get(), QStringLiteral("literature_results_%1_%2").arg(m).arg(size.width()));
            }
        }
        // The theme belongs to the application and would otherwise stay dark for the tests that
        // follow.
        setTheme(theme::Mode::Light);
    }

    void followsTheShellPages()
    {
        // Built by hand instead of with mount(), because the content frame has to be in the window
        // before the rail joins it.
        window = std::make_unique<QWidget>();
        window->resize(1024, 700);
        auto *content = new QFrame(window.get());
        content->setObjectName("shellContent");
        content->setGeometry(0, 60, 1024, 640);
        // Created without a parent and moved into the window afterwards, so the rail has to cope
        // with being given its window late.
        auto *rail = new LiteratureRail(services().store, *actions, {});
        rail->setParent(window.get());
        rail->setGeometry(window->rect());
        window->show();
        // Below the top bar, and the pages keep the strip's width free.
        QTRY_VERIFY(rail->isVisible());
        // The strip starts at x = 996 and takes the frame's top and height: QRect(996, 60, 28,
        // 640).
        QTRY_COMPARE(rail->panel()->geometry(), QRect(1024 - 28, 60, 28, 640));
        QCOMPARE(content->contentsMargins().right(), 28);
        content->move(0, 90);
        QTRY_COMPARE(rail->panel()->y(), 90);
        // A gate in front of the shell hides the rail with it.
        content->hide();
        QTRY_VERIFY(!rail->panel()->isVisible());
        content->show();
        QTRY_VERIFY(rail->panel()->isVisible());
    }

    void narrowWindowShowsASheet()
    {
        // At 600 pixels there is no room beside the pages: the closed strip stays 28 wide, but the
        // open panel covers the whole rail instead of taking 300.
        LiteratureRail *rail = mount(QSize(600, 700));
        QCOMPARE(rail->panel()->width(), 28);
        rail->setOpen(true);
        QCOMPARE(rail->panel()->geometry(), rail->rect());
        QTRY_VERIFY(hasLabel(rail, "Quick Reference"));
        test::grabToPng(window.get(), QStringLiteral("literature_sheet_light_600"));
    }
};

// The class with Q_OBJECT is declared in this .cpp file, so the moc output has to be included
// below, after the class is complete.
BC_QTEST_MAIN(LiteratureRailTest)
#include "literatureRailTest.moc"
