// The demo as a visitor meets it: the chooser in front of the shell, the bar above the program, and
// "Start over" with its question; with pictures of both in each theme and two window sizes.
#include "support/appHooks.h"
#include "support/storePorts.h"
#include "support/lifecyclePorts.h"
#include "card/ui/cardScreens.h"
#include "catalogue/searchActions.h"
#include "db/catalogueRepo.h"
#include "db/vault.h"
#include "demo/demoActions.h"
#include "demo/demoMode.h"
#include "demo/ui/demoScreens.h"
#include "media/moveActions.h"
#include "media/settingsMediaActions.h"
#include "shell/gating.h"
#include "shell/ui/app.h"
#include "shell/ui/landingScreens.h"
#include "store/services.h"
#include "store/scriptedDialogs.h"
#include "store/startup.h"
#include "support/grab.h"
#include "support/qtestRegistry.h"
#include "support/testUtil.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace bc;
using namespace bc::demo;

namespace {

// The program's demo frame over a store on the in-memory vault.
struct DemoRig {
    // Builds from the bottom up: services, demo, lifecycle, the media actions, the screens, then
    // the window with the bar above the App. Nothing is started here; a test seeds local first if
    // it needs a stored choice and then calls root->start().
    DemoRig()
    {
        services = std::make_unique<store::StoreServices>(bc::test::testStorePorts());
        DemoPorts dp;
        dp.readLocal = [this](const QString &k) { return local.contains(k) ? store::OptText(local.value(k)) : std::nullopt; };
        dp.writeLocal = [this](const QString &k, const QString &v) { local.insert(k, v); };
        dp.removeLocal = [this](const QString &k) { local.remove(k); };
        demo = std::make_unique<DemoActions>(*services, dp);
        store::LifecyclePorts lp = bc::test::testLifecyclePorts();
        // life does not exist yet when demo is built, so the two are joined in two steps: this
        // lambda calls demo at start time, and setLifecycle hands life back to it.
        lp.demoStart = [this] { demo->start(); };
        lp.readLocal = dp.readLocal;
        lp.writeLocal = dp.writeLocal;
        lp.removeLocal = dp.removeLocal;
        life = std::make_unique<store::AppLifecycle>(*services, lp);
        demo->setLifecycle(life.get());
        search = std::make_unique<catalogue::SearchActions>(*services);
        media = std::make_unique<media::SettingsMediaActions>(*services);
        move = std::make_unique<media::MoveActions>(*services, *media);
        // All three groups of screens are registered before the App is given the registry, so it
        // finds the chooser there when the gate asks for it.
        card::registerScreens(screens, *media, *move, nullptr);
        shell::registerLandingScreens(screens);
        registerScreens(screens, *demo);
        window = std::make_unique<QWidget>();
        auto *col = new QVBoxLayout(window.get());
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(0);
        DemoBarHooks hooks;
        hooks.restart = [this] { demo->restartDemo(); };
        // Only counts the clicks, so a test can check that the link was followed without any page
        // being opened.
        hooks.openSignUp = [this] { ++signUps; };
        bar = new DemoBar(services->store, hooks);
        col->addWidget(bar);
        shell::AppHooks appHooks = bc::test::testAppHooks(*services, true);
        root = new shell::App(*services, *search, life.get(), appHooks, screens);
        // The stretch of 1 gives the App all the spare height; the bar keeps to what it needs, and
        // with zero margins and spacing the two meet without a gap.
        col->addWidget(root, 1);
    }
    // Takes things down in the reverse of their building. The window goes first because its
    // widgets refer to the services, search and life; services goes after everything built on it,
    // and the vaults are closed last so that the next rig does not meet this one's rows.
    ~DemoRig()
    {
        window.reset();
        move.reset();
        media.reset();
        search.reset();
        life.reset();
        demo.reset();
        services.reset();
        db::closeAllVaults();
    }
    // Looked up afresh on each call, since the chooser comes and goes with the gate; null when the
    // App holds none.
    DemoChooser *chooser() const { return root->findChild<DemoChooser *>(); }

    // Declared first, so it is set up before any other member and removed after them, when the
    // destructor has already closed the vaults.
    bc::test::TempAppData appData;
    QHash<QString, QString> local;
    int signUps = 0;
    std::unique_ptr<store::StoreServices> services;
    std::unique_ptr<DemoActions> demo;
    std::unique_ptr<store::AppLifecycle> life;
    std::unique_ptr<catalogue::SearchActions> search;
    std::unique_ptr<media::SettingsMediaActions> media;
    std::unique_ptr<media::MoveActions> move;
    shell::ScreenRegistry screens;
    std::unique_ptr<QWidget> window;
    // bar and root belong to the window through its layout and are deleted with it; these pointers
    // must not be deleted or used after window.reset().
    DemoBar *bar = nullptr;
    shell::App *root = nullptr;
};

} // namespace

class DemoScreensTest : public QObject {
    Q_OBJECT
private slots:
    // Follows a first visit: with nothing stored, the gate stops at the chooser and the bar stays
    // hidden; a click on the sample button opens the shell, the bar and the knee card.
    void theChooserStartsTheSampleAndTheBarFollows()
    {
        DemoRig rig;
        rig.root->start();
        rig.window->resize(1024, 700);
        rig.window->show();
        QCOMPARE(shell::gateName(rig.root->gate()), QString("demo-choice"));
        QVERIFY(rig.chooser());
        QVERIFY(rig.chooser()->isVisible());
        QVERIFY(!rig.bar->isVisible());
        QCOMPARE(rig.chooser()->sampleButton()->accessibleName(), QString("Show me a worked-up case"));
        QCOMPARE(rig.chooser()->blankButton()->accessibleName(), QString("Start empty and use my own"));
        QStringList texts;
        // findChildren also descends into nested widgets, so the check holds wherever in the
        // chooser the two sentences are placed.
        for (QLabel *l : rig.chooser()->findChildren<QLabel *>())
            texts << l->text();
        QVERIFY(texts.contains(QString::fromUtf8("No account, nothing to install. Whichever you pick, what you type stays until you close "
                                                 "Bramblecrest — nothing is saved or uploaded.")));
        QVERIFY(texts.contains("Nothing here is uploaded, and none of it is a patient record."));

        QTest::mouseClick(rig.chooser()->sampleButton(), Qt::LeftButton);
        // Retries while events are handled, so the gate may change some time after the click. The
        // plain checks below rely on this wait.
        QTRY_COMPARE(shell::gateName(rig.root->gate()), QString("shell"));
        QVERIFY(rig.bar->isVisible());
        QCOMPARE(rig.services->state().selectedProcId, store::OptText("tka"));
        QCOMPARE(rig.services->state().steps->size(), size_t(13));
        QCOMPARE(rig.bar->signUpLink()->text(), QString::fromUtf8("Create a free account →"));
        rig.bar->signUpLink()->click();
        QCOMPARE(rig.signUps, 1);
    }

    void startOverAsksFirstAndNoLeavesEverything()
    {
        // Created before the rig so that it outlives it and is ready to answer before any button
        // can ask.
        bc::test::ScriptedDialogs dialogs;
        DemoRig rig;
        // A stored choice lets start() pass the chooser and go straight to the shell, on an empty
        // library.
        rig.local.insert(kDemoModeKey, kBlankMode);
        rig.root->start();
        rig.window->show();
        QCOMPARE(shell::gateName(rig.root->gate()), QString("shell"));
        // Something of the visitor's own, so that a refused and an accepted "Start over" leave
        // different results: one surgeon or none.
        rig.services->structure.addSurgeon("Dr. Own");

        dialogs.answers = {false};
        rig.bar->startOverButton()->click();
        // Each call is logged as kind, title and text joined by bars. Comparing the whole list
        // also shows that the question was put just once.
        QCOMPARE(dialogs.calls, QStringList{QString::fromUtf8(
                                    "confirm|Start over|Delete everything you have added and start fresh? This cannot be undone.")});
        // The blank library began without surgeons, so 1 is the one added above. The stored choice
        // and the gate must be untouched as well.
        QCOMPARE(db::getSurgeons().size(), 1);
        QCOMPARE(rig.local.value(kDemoModeKey), QString(kBlankMode));
        QCOMPARE(shell::gateName(rig.root->gate()), QString("shell"));

        dialogs.answers = {true};
        rig.bar->startOverButton()->click();
        // After a yes the visitor is back before the choice: chooser up, vault without surgeons,
        // bar hidden.
        QTRY_COMPARE(shell::gateName(rig.root->gate()), QString("demo-choice"));
        QVERIFY(db::getSurgeons().isEmpty());
        QVERIFY(!rig.bar->isVisible());
    }

    // The chooser and the running demo with its bar, in both themes and two window sizes.
    void grabs()
    {
        // The flag belongs to the process, not to the rig, so it is put back at the end, as is the
        // theme.
        setDemoModeForTests(true);
        // Each theme gets a fresh rig, since choosing the sample below leaves the chooser behind.
        // Four pictures per theme make eight, with names such as demo-chooser-1024x700-light.
        for (theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            const QString m = mode == theme::Mode::Light ? "light" : "dark";
            DemoRig rig;
            rig.root->start(); // applies the stored theme first
            shell::switchTheme(mode);
            rig.window->show();
            QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                rig.window->resize(size);
                // Lets the resize and the layout take effect before the picture is taken.
                QApplication::processEvents();
                test::grabToPng(rig.window.get(), QStringLiteral("demo-chooser-%1x%2-%3").arg(size.width()).arg(size.height()).arg(m));
            }
            // Chosen directly, not by a click; the button's own path is covered by the first test.
            rig.demo->chooseDemoMode(kSampleMode);
            QTRY_COMPARE(shell::gateName(rig.root->gate()), QString("shell"));
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                rig.window->resize(size);
                QTest::qWait(50);
                test::grabToPng(rig.window.get(), QStringLiteral("demo-sample-%1x%2-%3").arg(size.width()).arg(size.height()).arg(m));
            }
        }
        shell::switchTheme(theme::Mode::Light);
        setDemoModeForTests(false);
    }
};

BC_QTEST_MAIN(DemoScreensTest)
#include "demoScreensTest.moc"
