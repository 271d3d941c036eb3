// The root on a real vault: closing the window with an unsaved edit, the gate pages, the database
// error screen from a vault that does not open, the stored theme and its live switch, the autosave,
// save on minimise, the links-sync timer, the start-up prompts' order, and the root's keys.
#include "support/appHooks.h"
#include "support/lifecyclePorts.h"
#include "store/cardFixture.h"

#include "catalogue/searchActions.h"
#include "core/localStorage.h"
#include "shell/ui/app.h"
#include "widgets/themedStyle.h"
#include "shell/ui/shortcutsDialog.h"
#include "shell/ui/sidebar.h"
#include "shell/ui/topBar.h"
#include "store/startup.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

using namespace bc;
using namespace bc::shell;
using namespace bc::store;

namespace {

// An edit that differs from the fixture's stored card, whose postop field starts empty.
const QJsonObject kPendingPostop{{"dvt", "Enoxaparin 40 mg daily"}};

// Adds to the open-card fixture what App needs: the search actions, and hooks that record calls
// instead of touching the real window or style. Tests therefore make several App objects on the
// same services and move time with the fixture's clock.
class RootTest : public test::OpenCardStoreTest {
public:
    void SetUp() override
    {
        // The base comes first because the search actions are built on its services; TearDown
        // undoes this in reverse.
        OpenCardStoreTest::SetUp();
        search = std::make_unique<catalogue::SearchActions>(*services);
    }
    void TearDown() override
    {
        search.reset();
        OpenCardStoreTest::TearDown();
    }
    // The hooks write into this fixture's members, so an App using them must not outlive the test.
    // Tests replace single hooks on the returned copy before they build the App.
    AppHooks quietHooks()
    {
        AppHooks h = bc::test::testAppHooks(*services);
        h.applyTheme = [this](theme::Mode m) { themes.push_back(m); };
        // Only counts, so the App object survives its own closing and can be questioned
        // afterwards.
        h.destroyWindow = [this] { ++destroyed; };
        return h;
    }
    std::unique_ptr<catalogue::SearchActions> search;
    std::vector<theme::Mode> themes;
    int destroyed = 0;
};

// Sends the event at once to the given widget, whether or not it has the focus. A key the widget
// ignores passes on to its parents, which is how one pressed in a child can reach the root.
void press(QWidget *target, Qt::Key key, Qt::KeyboardModifiers mods, const QString &text = {})
{
    QKeyEvent e(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(target, &e);
}

} // namespace

// Runs the close twice, in study and in OR mode, with a cloud flush that never calls back. It
// shows that the local write does not depend on the flush and that a time limit ends the wait.
TEST_F(RootTest, CloseWritesTheUnsavedEditBeforeTheWindowGoesEvenWhenTheFlushNeverAnswers)
{
    for (const char *mode : {"study", "or"}) {
        // The search actions are built on the current services, so they are dropped before the
        // store is opened again and then made anew.
        search.reset();
        reopen();
        search = std::make_unique<catalogue::SearchActions>(*services);
        // The mode is part of the text, so the second round cannot pass on a row left by the
        // first.
        const QJsonObject pending{{"dvt", QStringLiteral("Enoxaparin, %1").arg(mode)}};
        save().patchOverride({{"postop", pending}});
        // An edit left unsaved when OR mode began is written on close too.
        services->store.set([&](StoreState &s) { s.mode = QString::fromLatin1(mode); });
        // Guards the test itself: had the edit been stored already, the check after the close
        // would prove nothing.
        ASSERT_NE(stored().postop, pending);
        destroyed = 0;
        int flushes = 0;
        AppHooks hooks = quietHooks();
        hooks.flushCloud = [&](std::function<void()>) { ++flushes; }; // never answers
        test::LogCapture log;
        App app(*services, *search, nullptr, hooks);

        // False means the window must not close yet; the App goes on by itself and destroys it
        // later.
        EXPECT_FALSE(app.handleCloseRequest());
        // The vault row is written at once, before the flush is even asked.
        EXPECT_EQ(stored().postop, pending) << mode;
        EXPECT_EQ(flushes, 1);
        EXPECT_EQ(destroyed, 0);
        EXPECT_FALSE(app.handleCloseRequest()); // a second request joins the first
        EXPECT_EQ(flushes, 1);
        // The limit is 3000 ms: at 2999 the window still stands, and one more millisecond closes
        // it.
        clock.advance(2999);
        EXPECT_EQ(destroyed, 0);
        clock.advance(1);
        EXPECT_EQ(destroyed, 1) << mode;
        EXPECT_TRUE(log.contains("[Bramblecrest] Save on close failed or timed out: save on close timed out"));
        EXPECT_TRUE(log.contains("[Bramblecrest] window closing"));
        // Once the window has been destroyed, a further request is let through rather than
        // starting a second save.
        EXPECT_TRUE(app.handleCloseRequest());
    }
}

// The clock is not moved here, so the count of 1 shows that the close did not wait. The failed
// write is logged with its reason and does not keep the window open.
TEST_F(RootTest, CloseWithNothingToSendClosesAtOnceAndAFailedWriteStillCloses)
{
    save().patchOverride({{"postop", kPendingPostop}});
    // Makes the write of the pending edit fail, so the close goes down the error path.
    failing.insert("upsertOverride", "disk full");
    test::LogCapture log;
    App app(*services, *search, nullptr, quietHooks());
    EXPECT_FALSE(app.handleCloseRequest());
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(log.contains("Save on close failed or timed out: disk full"));
    EXPECT_TRUE(log.contains("window closing"));
}

// Changes only the store and expects the gate and the visible page to follow at once, with no call
// on the App.
TEST_F(RootTest, GatePagesFollowTheStore)
{
    App app(*services, *search, nullptr, quietHooks());
    auto *stack = app.findChild<QStackedWidget *>("gateStack");
    ASSERT_TRUE(stack);
    EXPECT_EQ(app.gate(), Gate::Shell);
    EXPECT_EQ(stack->currentWidget(), app.gatePage(Gate::Shell));

    // The steps build on each other, which tests precedence. needsProfile is still set when
    // signing out gives SignIn, and the user is still signed out when needsDemoChoice gives
    // DemoChoice, so each later gate wins over the one before.
    const std::pair<std::function<void(StoreState &)>, Gate> steps[] = {
        {[](StoreState &s) { s.loading = true; }, Gate::Loading},
        {[](StoreState &s) { s.loading = false; s.dbError = QStringLiteral("unable to open database file"); }, Gate::DbError},
        {[](StoreState &s) { s.dbError.reset(); s.needsFirstCase = true; }, Gate::Shell}, // no starter cards
        {[](StoreState &s) { s.needsProfile = true; }, Gate::AccountCompletion},
        {[](StoreState &s) { s.isAuthenticated = false; }, Gate::SignIn},
        {[](StoreState &s) { s.needsDemoChoice = true; }, Gate::DemoChoice},
    };
    for (const auto &[edit, gate] : steps) {
        services->store.set(edit);
        // Compared by name so that a failure prints readable gates.
        EXPECT_EQ(gateName(app.gate()), gateName(gate));
        EXPECT_EQ(stack->currentWidget(), app.gatePage(gate)) << gateName(gate).toStdString();
    }
}

// Drives a real start with a lifecycle whose database port throws, and checks that the thrown text
// reaches the user and that Retry asks for a reload.
TEST_F(RootTest, AVaultThatDoesNotOpenShowsTheReasonAndRetry)
{
    LifecyclePorts ports = bc::test::testLifecyclePorts();
    // Replaces just the opening of the vault; the other ports remain the test defaults.
    ports.initDB = [](const db::VaultRequest &) { throw bc::Error(QStringLiteral("unable to open database file")); };
    AppLifecycle life(*services, ports);
    int reloads = 0;
    AppHooks hooks = quietHooks();
    hooks.reload = [&] { ++reloads; };
    App app(*services, *search, &life, hooks);
    app.start();
    ASSERT_EQ(app.gate(), Gate::DbError);
    QWidget *page = app.gatePage(Gate::DbError);
    // The labels are gathered by their text, so the page may change its layout without breaking
    // the test.
    QStringList texts;
    for (QLabel *l : page->findChildren<QLabel *>())
        texts << l->text();
    EXPECT_TRUE(texts.contains("Database failed to load"));
    EXPECT_TRUE(texts.contains("unable to open database file"));
    QPushButton *retry = nullptr;
    for (QPushButton *b : page->findChildren<QPushButton *>())
        if (b->text() == "Retry")
            retry = b;
    ASSERT_TRUE(retry);
    retry->click();
    // The hook only counts, so nothing is reloaded and the App stays on the error page.
    EXPECT_EQ(reloads, 1);
}

// Covers reading the stored theme, switching it while the App runs, and storage that cannot be
// read.
TEST_F(RootTest, ThemeFromTheDeviceWithLiveSwitch)
{
    // Only a known value changes the outcome: both an absent entry and an unknown one, "purple",
    // fall back to dark.
    const std::pair<std::optional<QString>, theme::Mode> cases[] = {
        {std::nullopt, theme::Mode::Dark},
        {QStringLiteral("light"), theme::Mode::Light},
        {QStringLiteral("purple"), theme::Mode::Dark},
    };
    for (const auto &[stored, mode] : cases) {
        if (stored)
            localStorage().setItem("bramblecrest_theme", *stored);
        else
            localStorage().removeItem("bramblecrest_theme");
        // Cleared before the App is made, so a size of 1 shows that building it and applying the
        // theme call the hook once in total.
        themes.clear();
        App app(*services, *search, nullptr, quietHooks());
        app.applyStoredTheme();
        ASSERT_EQ(themes.size(), 1u);
        EXPECT_EQ(themes.back(), mode) << stored.value_or("<absent>").toStdString();
    }
    App app(*services, *search, nullptr, quietHooks());
    themes.clear();
    // A free function, not a method of app: it has to reach the running App and also store the
    // choice for the next start.
    switchTheme(theme::Mode::Light);
    EXPECT_EQ(themes, std::vector<theme::Mode>{theme::Mode::Light});
    EXPECT_EQ(localStorage().getItem("bramblecrest_theme"), QStringLiteral("light"));

    // Unreadable device storage: dark, and no failure.
    localStorage().setUnavailableForTests(true);
    themes.clear();
    app.applyStoredTheme();
    EXPECT_EQ(themes, std::vector<theme::Mode>{theme::Mode::Dark});
    localStorage().setUnavailableForTests(false);
}

// Checks both triggers of a background save: the repeating timer, to the millisecond, and the
// window being minimised.
TEST_F(RootTest, AutosaveEveryFiveMinutesAndSaveOnMinimise)
{
    App app(*services, *search, nullptr, quietHooks());
    app.start();
    save().patchOverride({{"postop", kPendingPostop}});
    // The interval is 300000 ms; one millisecond short of it the vault still holds the empty
    // field.
    clock.advance(299999);
    EXPECT_TRUE(stored().postop.isEmpty());
    clock.advance(1);
    EXPECT_EQ(stored().postop, kPendingPostop);

    // The timer goes on: the next edit is written five minutes later.
    const QJsonObject later{{"dvt", "Aspirin"}};
    save().patchOverride({{"postop", later}});
    clock.advance(300000);
    EXPECT_EQ(stored().postop, later);

    const QJsonObject third{{"dvt", "None"}};
    save().patchOverride({{"postop", third}});
    app.show();
    // The clock stands still between this edit and the check, so the write can only come from
    // minimising and not from the timer.
    app.setWindowState(Qt::WindowMinimized);
    EXPECT_EQ(stored().postop, third);
}

// The delay belongs to one account: a change of account drops the waiting run and starts a new
// count.
TEST_F(RootTest, LinksSyncRunsFourSecondsAfterSignInAndIsDroppedOnAccountChange)
{
    QStringList synced;
    AppHooks hooks = quietHooks();
    hooks.syncCustomLinks = [&](const QString &id) { synced << id; };
    // Signed out before the start, so that the sign-in below is a change the App sees while
    // running.
    services->store.set([](StoreState &s) { s.isAuthenticated = false; });
    App app(*services, *search, nullptr, hooks);
    app.start();
    services->store.set([](StoreState &s) { s.isAuthenticated = true; });
    clock.advance(3000);
    // The switch comes 3000 ms after sign-in. Without the restart the first run would fire 1000 ms
    // later; instead nothing runs for another 3999 ms, and then only the new id is synced.
    services->store.set([](StoreState &s) { s.authUser = makeRec(AuthUser{"other-account", "b@c.d", "B", {}}); });
    clock.advance(3999);
    EXPECT_TRUE(synced.isEmpty());
    clock.advance(1);
    EXPECT_EQ(synced, QStringList{"other-account"});

    // In demo mode nothing runs.
    AppHooks demo = hooks;
    demo.demo = true;
    synced.clear();
    App demoApp(*services, *search, nullptr, demo);
    demoApp.start();
    clock.advance(5000);
    EXPECT_EQ(synced, QStringList{});
}

// Walks through the queue of start-up prompts, moving the clock well past the delay at each stage,
// so that a prompt held back is held by the rule and not by time.
TEST_F(RootTest, WhatsNewWaitsForTheUpdateCheckAndTheOffer)
{
    std::function<void(bool)> answerUpdate;
    int whatsNew = 0, offers = 0;
    std::vector<bool> ready;
    AppHooks hooks = quietHooks();
    // Keeps the callback instead of answering, which lets the test choose when the check
    // completes.
    hooks.checkForUpdate = [&](std::function<void(bool)> done) { answerUpdate = done; };
    hooks.showUpdateOffer = [&] { ++offers; };
    hooks.unseenReleases = [] { return QStringList{"1.0.83"}; };
    hooks.showWhatsNew = [&](const QStringList &) { ++whatsNew; };
    hooks.catalogueReadyChanged = [&](bool r) { ready.push_back(r); };
    services->store.set([](StoreState &s) { s.onboardedAt = OptText(QStringLiteral("2026-01-01T00:00:00Z")); });
    App app(*services, *search, nullptr, hooks);
    app.start();
    // Asserted because calling an empty std::function throws.
    ASSERT_TRUE(answerUpdate);
    clock.advance(5000);
    EXPECT_EQ(whatsNew, 0); // the update check has not answered
    answerUpdate(true);
    EXPECT_EQ(offers, 1);
    clock.advance(5000);
    EXPECT_EQ(whatsNew, 0); // never while an update is offered
    // Either no readiness was reported yet or the last report was false; both keep the catalogue
    // prompt back.
    EXPECT_TRUE(ready.empty() || !ready.back());
    app.dismissUpdateOffer();
    // The wait is 900 ms, counted from the dismissal; the 10000 ms that passed earlier do not
    // count towards it.
    clock.advance(899);
    EXPECT_EQ(whatsNew, 0);
    clock.advance(1);
    EXPECT_EQ(whatsNew, 1);
    EXPECT_FALSE(ready.back());
    app.whatsNewClosed();
    EXPECT_TRUE(ready.back()); // the catalogue prompt may follow only now
}

// The same key must act differently by focus: Ctrl+Z belongs to the text box while it has the
// focus and to the card otherwise, whereas Ctrl+S works in both.
TEST_F(RootTest, RootKeysSaveAndUndoUnlessATextFieldHasTheFocus)
{
    App app(*services, *search, nullptr, quietHooks());
    app.start();
    // The controls sit inside the App, so keys pressed in them are within the root's reach.
    auto *extra = new QWidget(&app);
    auto *box = new QLineEdit(extra);
    auto *check = new QCheckBox(QStringLiteral("Critical"), extra);
    app.show();

    save().patchOverride({{"postop", kPendingPostop}});
    box->setFocus();
    press(box, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(stored().postop, kPendingPostop); // save works from a text field too

    // This call stores the field at once, giving undo a completed card edit to take back.
    ASSERT_TRUE(save().trySaveOverrideField("setup", "Supine").ok());
    box->setFocus();
    press(box, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(stored().setup, "Supine"); // the text field keeps its undo
    check->setFocus();
    press(check, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_NE(stored().setup, "Supine"); // the card edit is undone
    // Redo is checked against the stored card too, so both directions must reach the vault and not
    // just the screen.
    press(check, Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(stored().setup, "Supine");

    // The shortcut list: Ctrl+/ opens it, Escape closes it and goes on.
    press(check, Qt::Key_Slash, Qt::ControlModifier);
    EXPECT_TRUE(app.shortcutsDialog()->isVisible());
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // False although the dialog closes: the key is not used up, so other handlers can still act on
    // it.
    EXPECT_FALSE(app.handleKey(&esc));
    EXPECT_FALSE(app.shortcutsDialog()->isVisible());
}

// Presses the shell's keys one after another; the order matters because print depends on which
// screen the key before it left open.
TEST_F(RootTest, DispatcherCommandsActOnTheShell)
{
    std::vector<std::pair<OptText, OptText>> prints;
    AppHooks hooks = quietHooks();
    ScreenRegistry screens;
    // Records the procedure and surgeon asked for in place of showing a dialog.
    screens.addDialog(dialogIds::print, [&](const ScreenContext &, const DialogRequest &r) {
        prints.push_back({r.procId, r.surgeonId});
    });
    screens.addOverlay(overlayIds::searchEverywhere, [](const ScreenContext &) { return new QWidget; });
    screens.addPage(ShellContent::Settings, [](const ScreenContext &) { return new QLabel(QStringLiteral("Settings page")); });
    App app(*services, *search, nullptr, hooks, screens);
    app.start();
    app.show();
    auto key = [&](Qt::Key k) {
        QKeyEvent e(QEvent::KeyPress, k, Qt::ControlModifier);
        return app.handleKey(&e, &app);
    };

    EXPECT_TRUE(key(Qt::Key_P)); // on the open card: its procedure and surgeon
    // Opened beforehand so that Ctrl+N has something to close.
    search->setGlobalSearchOpen(true);
    const qint64 before = state().addProcedureRequested;
    // The sidebar takes the request at once (and clears it), so the request is watched as it passes.
    qint64 requested = before;
    const auto unsubscribe = services->store.subscribe([&](const StoreState &next, const StoreState &) {
        // Keeps the highest value that passes by; reading the state afterwards could miss a
        // request already cleared.
        requested = std::max(requested, next.addProcedureRequested);
    });
    EXPECT_TRUE(key(Qt::Key_N)); // closes Search Everywhere, asks the sidebar for its form
    unsubscribe();
    EXPECT_FALSE(sliceOf<catalogue::SearchState>(state())->globalSearchOpen);
    EXPECT_GT(requested, before);
    EXPECT_TRUE(key(Qt::Key_Comma));
    EXPECT_EQ(state().activeNav, "settings");
    EXPECT_TRUE(key(Qt::Key_P)); // not on a card: nothing preselected
    ASSERT_EQ(prints.size(), 2u);
    // The first print came from the open card. The second came after Ctrl+Comma had moved to
    // Settings, so both ids are empty.
    EXPECT_EQ(prints[0], std::make_pair(OptText("tka"), OptText("dr_a")));
    EXPECT_EQ(prints[1], std::make_pair(OptText(), OptText()));
    EXPECT_TRUE(key(Qt::Key_K));
    EXPECT_TRUE(sliceOf<catalogue::SearchState>(state())->globalSearchOpen);

    // Before the shell shows (signed out), the dispatcher's keys are left alone.
    services->store.set([](StoreState &s) { s.isAuthenticated = false; });
    EXPECT_FALSE(key(Qt::Key_Comma));
}

// An editor of the open card that commits its text into the card the store has open when it loses the
// focus, as the card's text editors do; it notes what the store showed at that moment.
class CardEditor : public QLineEdit {
public:
    using QLineEdit::QLineEdit;
    // May be empty, in which case leaving the editor does nothing more.
    std::function<void()> onLeave;

protected:
    void focusOutEvent(QFocusEvent *event) override
    {
        QLineEdit::focusOutEvent(event);
        if (onLeave)
            onLeave();
    }
};

// A command from the keyboard changes the store only after the focused editor committed: its text is
// in the card it was typed for, and none of it lands in the card opened next.
TEST_F(RootTest, ShortcutCommandsLetTheFocusedEditorCommitIntoItsCardFirst)
{
    ScreenRegistry screens;
    screens.addOverlay(overlayIds::searchEverywhere, [](const ScreenContext &) { return new QWidget; });
    screens.addPage(ShellContent::Settings, [](const ScreenContext &) { return new QLabel(QStringLiteral("Settings page")); });
    App app(*services, *search, nullptr, quietHooks(), screens);
    app.start();
    auto *editor = new CardEditor(&app);
    app.show();
    // A widget has the keyboard focus only in the active window, and the check with hasFocus()
    // below relies on that.
    QApplication::setActiveWindow(&app);

    struct Case {
        Qt::Key key;
        const char *text;
    };
    // Each key changes a different part of the store: the active screen, the request for a new
    // procedure, and the search flag. The callback compares all three.
    for (const Case &c : {Case{Qt::Key_Comma, "Supine, tourniquet"}, Case{Qt::Key_N, "Supine, bump"},
                          Case{Qt::Key_K, "Lateral"}}) {
        SCOPED_TRACE(c.text);
        // Puts back what an earlier round changed. Otherwise the search could already be open or
        // Settings already active, and a command that ran too early would go unnoticed.
        search->setGlobalSearchOpen(false);
        services->nav.setActiveNav(QStringLiteral("procedures"));
        // Taken before the key is pressed, as the state the editor should still find when it
        // commits.
        const auto before = services->snapshot();
        // Stays unset if the editor never loses the focus, which tells that failure apart from a
        // command that ran too early.
        std::optional<bool> storeUnchanged;
        editor->onLeave = [&] {
            const StoreState &now = state();
            storeUnchanged = now.activeNav == before->activeNav && now.addProcedureRequested == before->addProcedureRequested
                && sliceOf<catalogue::SearchState>(now)->globalSearchOpen
                    == sliceOf<catalogue::SearchState>(*before)->globalSearchOpen;
            save().trySaveOverrideField("setup", editor->text());
        };
        editor->setText(QString::fromUtf8(c.text));
        editor->setFocus();
        ASSERT_TRUE(editor->hasFocus());
        press(editor, c.key, Qt::ControlModifier);
        ASSERT_TRUE(storeUnchanged.has_value()) << "the editor kept the focus";
        EXPECT_TRUE(*storeUnchanged) << "the command ran before the editor committed";
        EXPECT_EQ(stored().setup, QString::fromUtf8(c.text));
        // The callback refers to variables of this round by reference, so it is removed before
        // they go out of scope; a later loss of focus would otherwise use them after their end.
        editor->onLeave = nullptr;
    }
    // Opens another card and reads its row, to show that text typed for the first card did not
    // land there.
    open(QStringLiteral("uka"));
    EXPECT_TRUE(stored(QStringLiteral("uka")).setup.isEmpty());
}

// Until a part registers what a control leads to, the control is left out and its keys do nothing:
// Search Everywhere (button, Ctrl+F, Ctrl+K), print (Ctrl+P), Settings (Ctrl+,), the assistant and
// the OR view's switch; the shortcut list leaves their rows out. Registered, each is there.
TEST_F(RootTest, PartsNotInTheProgramLeaveNoLiveControls)
{
    const auto shortcutLabels = [](App &app) {
        QStringList out;
        for (QLabel *l : app.shortcutsDialog()->findChildren<QLabel *>())
            out << l->text();
        return out;
    };
    // Returns whether the root took the key, so false means that it was left for others.
    const auto key = [](App &app, Qt::Key k) {
        QKeyEvent e(QEvent::KeyPress, k, Qt::ControlModifier);
        return app.handleKey(&e, &app);
    };
    {
        App app(*services, *search, nullptr, quietHooks());
        app.start();
        // Both Apps get the same size, so a difference in what is visible comes from the registry
        // and not from the width.
        app.resize(1400, 900);
        app.show();
        for (Qt::Key k : {Qt::Key_F, Qt::Key_K, Qt::Key_P, Qt::Key_Comma})
            EXPECT_FALSE(key(app, k)) << k;
        EXPECT_FALSE(sliceOf<catalogue::SearchState>(state())->globalSearchOpen);
        EXPECT_EQ(state().activeNav, "procedures");
        auto *sidebar = app.findChild<Sidebar *>();
        ASSERT_TRUE(sidebar);
        EXPECT_FALSE(sidebar->searchEverywhereButton()->isVisible());
        EXPECT_FALSE(sidebar->railButton("settings")->isVisible());
        EXPECT_FALSE(app.topBar()->aiButton()->isVisible());
        EXPECT_FALSE(app.topBar()->studyButton()->isVisible());
        EXPECT_FALSE(app.topBar()->orModeButton()->isVisible());
        // The shortcut list belongs to the shell itself and opens without any registration.
        EXPECT_TRUE(key(app, Qt::Key_Slash));
        const QStringList labels = shortcutLabels(app);
        EXPECT_TRUE(labels.contains("New procedure"));
        for (const char *gone : {"Search everywhere", "Search everywhere (also works)", "Settings", "Print OR checklist"})
            EXPECT_FALSE(labels.contains(gone)) << gone;
    }
    ScreenRegistry screens;
    QWidget *panel = nullptr;
    // Keeps the pointer the factory made, so its parent and size can be checked after the start.
    screens.addOverlay(overlayIds::searchEverywhere, [&](const ScreenContext &) { return panel = new QWidget; });
    screens.addOverlay(overlayIds::aiAssistant, [](const ScreenContext &) { return new QWidget; });
    screens.addView(viewIds::orMode);
    screens.addDialog(dialogIds::print, [](const ScreenContext &, const DialogRequest &) {});
    screens.addPage(ShellContent::Settings, [](const ScreenContext &) { return new QLabel(QStringLiteral("Settings page")); });
    App app(*services, *search, nullptr, quietHooks(), screens);
    app.start();
    app.resize(1400, 900);
    app.show();
    ASSERT_TRUE(panel);
    // The factory returns a widget without a parent; the root adopts it and stretches it over its
    // whole area.
    EXPECT_EQ(panel->parentWidget(), &app);
    EXPECT_EQ(panel->geometry(), app.rect());
    auto *sidebar = app.findChild<Sidebar *>();
    EXPECT_TRUE(sidebar->searchEverywhereButton()->isVisible());
    EXPECT_TRUE(sidebar->railButton("settings")->isVisible());
    EXPECT_TRUE(app.topBar()->aiButton()->isVisible());
    EXPECT_TRUE(app.topBar()->orModeButton()->isVisible());
    EXPECT_TRUE(key(app, Qt::Key_K));
    EXPECT_TRUE(sliceOf<catalogue::SearchState>(state())->globalSearchOpen);
    EXPECT_TRUE(key(app, Qt::Key_Slash));
    EXPECT_TRUE(shortcutLabels(app).contains("Print OR checklist"));
}

// The delay has to count from the moment the shell shows, not from the start of the App.
TEST_F(RootTest, TheTourWaitsForTheShellBehindTheProfileForm)
{
    int tours = 0;
    AppHooks hooks = quietHooks();
    // Always agrees, so the gate alone can hold the tour back.
    hooks.shouldShowTour = [] { return true; };
    hooks.showTour = [&] { ++tours; };
    services->store.set([](StoreState &s) {
        s.onboardedAt = OptText();
        s.needsProfile = true;
    });
    App app(*services, *search, nullptr, hooks);
    app.start();
    ASSERT_EQ(app.gate(), Gate::AccountCompletion);
    // Ten times the delay, to rule out a tour that is merely late.
    clock.advance(kTourDelayMs * 10);
    EXPECT_EQ(tours, 0) << "the tour opened over \"Finish setting up your account\"";
    services->store.set([](StoreState &s) { s.needsProfile = false; });
    ASSERT_EQ(app.gate(), Gate::Shell);
    // One full delay after the shell appears gives exactly one tour; the time spent on the profile
    // form neither counts nor queues a second one.
    clock.advance(kTourDelayMs);
    EXPECT_EQ(tours, 1);
}
