// The window "main", interface zoom, and the single running instance.
#include "appContext.h"
#include "mainWindow.h"

#include "core/config.h"
#include "core/theme.h"
#include "support/grab.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QWheelEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <gtest/gtest.h>

using namespace bc::host;

// Builds a real window from the application context and checks its starting size against
// firstFrame, so the expectation follows whatever screen the test runs on.
TEST(MainWindow, SizeLimitsAndPicture)
{
    const AppContext ctx = buildAppContext();
    MainWindow w(ctx.window);
    w.show();
    EXPECT_EQ(w.objectName(), "main");
    EXPECT_EQ(w.windowTitle(), "Bramblecrest");
    // Within the screen's free area (this test screen is smaller than the wanted size).
    EXPECT_EQ(w.size(), firstFrame(QSize(1400, 900), QSize(1024, 700), QGuiApplication::primaryScreen()->availableGeometry()).size());
    // A request for 500 x 300 is held at the minimum size in both directions.
    w.resize(500, 300);
    EXPECT_EQ(w.size(), QSize(1024, 700));
    EXPECT_TRUE(w.acceptDrops());
    bc::test::grabToPng(&w, "host-main-window");
}

TEST(MainWindow, OpensWithinTheScreensFreeArea)
{
    // firstFrame centres the wanted size and shrinks it to the free area, but not below the
    // minimum. On 1920 x 1080 the left edge is (1920 - 1400) / 2 = 260 and the top (1080 - 900) /
    // 2 = 90. With 668 free the height stays at 700 and the top is kept at 32, so the overflow
    // goes off the bottom.
    const QSize wanted(1400, 900), minimum(1024, 700);
    const struct {
        QRect available;
        QRect expected;
    } cases[] = {
        {QRect(0, 0, 1920, 1080), QRect(260, 90, 1400, 900)},     // room to spare: centred
        {QRect(0, 0, 1280, 1024), QRect(0, 62, 1280, 900)},       // narrower than wanted
        {QRect(0, 32, 1024, 668), QRect(0, 32, 1024, 700)},       // under the minimum: title bar kept
        {QRect(1920, 0, 1366, 740), QRect(1920, 0, 1366, 740)},   // a second screen's area
        {QRect(), QRect(0, 0, 1400, 900)},                         // no screen known
    };
    for (const auto &c : cases)
        EXPECT_EQ(firstFrame(wanted, minimum, c.available), c.expected) << c.available.x() << "," << c.available.y();
}

TEST(MainWindow, ZoomKeysAndLimits)
{
    MainWindow w(buildAppContext().window);
    w.show();
    // A key press moves the zoom by 0.2: up to 1.2, then two steps down to 0.8. Ctrl+0 goes back
    // to 1.0.
    QTest::keyClick(&w, Qt::Key_Equal, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(w.zoom(), 1.2);
    QTest::keyClick(&w, Qt::Key_Minus, Qt::ControlModifier);
    QTest::keyClick(&w, Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(w.zoom(), 0.8);
    QTest::keyClick(&w, Qt::Key_0, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(w.zoom(), 1.0);
    // Ten steps down from 1.0 would end at -1.0, so the lower limit of 0.2 has to stop them.
    for (int i = 0; i < 10; ++i)
        w.zoomBy(-0.2);
    EXPECT_DOUBLE_EQ(w.zoom(), 0.2);
    w.setZoom(50);
    EXPECT_DOUBLE_EQ(w.zoom(), 10.0);
    w.setZoom(1.0);
}

TEST(MainWindow, WheelZoomAddsUpPartialNotchesAndKeepsTheTheme)
{
    MainWindow w(buildAppContext().window);
    w.show();
    EXPECT_FALSE(w.windowIcon().isNull());
    // Sends a Ctrl+wheel turn with an angle delta and no pixel delta. sendEvent delivers it before
    // returning, so the zoom can be checked straight after.
    auto wheel = [&](int dy) {
        QWheelEvent e(QPointF(10, 10), w.mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, dy), Qt::NoButton,
                      Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&w, &e);
    };
    // A touchpad sends a notch in small steps: four of 30 make one notch.
    for (int i = 0; i < 4; ++i)
        wheel(30);
    EXPECT_DOUBLE_EQ(w.zoom(), 1.2);
    // 240 is two notches of 120, so one event moves the zoom by 0.4.
    wheel(240);
    EXPECT_DOUBLE_EQ(w.zoom(), 1.6);
    // Half a notch changes nothing yet but is remembered: with the -180 that follows it makes
    // -240, two notches down from 1.6 to 1.2.
    wheel(-60);
    EXPECT_DOUBLE_EQ(w.zoom(), 1.6);
    wheel(-180);
    EXPECT_DOUBLE_EQ(w.zoom(), 1.2);

    // A zoom redraws the interface in the theme it shows, not the light one.
    w.setThemeMode(bc::theme::Mode::Dark);
    const QString darkBackground = bc::theme::token("--bg-white", bc::theme::Mode::Dark);
    // A search for an empty string succeeds in any text, so without this check the style sheet
    // tests below could pass while proving nothing.
    ASSERT_FALSE(darkBackground.isEmpty());
    EXPECT_TRUE(qApp->styleSheet().contains(darkBackground, Qt::CaseInsensitive));
    w.zoomBy(0.2);
    EXPECT_TRUE(qApp->styleSheet().contains(darkBackground, Qt::CaseInsensitive));
    EXPECT_EQ(qApp->palette().color(QPalette::Window), bc::theme::palette(bc::theme::Mode::Dark).color(QPalette::Window));
    // The style sheet and palette belong to the application, not to this window, so the light
    // theme is put back for the tests that follow.
    w.setThemeMode(bc::theme::Mode::Light);
    w.setZoom(1.0);
}

TEST(MainWindow, ErrorScreenReplacesTheWindowAndClaimsANoticeOnlyWithCrashReporting)
{
    struct Case {
        QString ingest;
        QString text;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9", "This screen hit an error. We were notified automatically. Reload to keep going; "
                               "everything you already saved is safe."},
        {"", "This screen hit an error. Reload to keep going; everything you already saved is safe."},
    };
    for (const Case &c : cases) {
        // Here the ingest text merely decides whether reporting is on; the address itself is not
        // passed along.
        bc::host::setCrashReportingOn(!c.ingest.isEmpty());
        MainWindow w(buildAppContext().window);
        w.show();
        w.showErrorScreen();
        QStringList texts;
        for (QLabel *l : w.centralWidget()->findChildren<QLabel *>())
            texts << l->text();
        EXPECT_TRUE(texts.contains("Something went wrong"));
        EXPECT_TRUE(texts.contains(c.text)) << c.ingest.toStdString();
        auto buttons = w.centralWidget()->findChildren<QPushButton *>();
        // Must hold before buttons[0] is read.
        ASSERT_EQ(buttons.size(), 1);
        EXPECT_EQ(buttons[0]->text(), "Reload");
    }
    // The switch is not tied to a window, so it is turned off again for later tests.
    bc::host::setCrashReportingOn(false);
}

TEST(SingleInstance, SecondLaunchForwardsItsLinkAndEnds)
{
    QTemporaryDir data;
    QTemporaryDir runtime; // private (0700), as the user's runtime folder is
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("BRAMBLECREST_DATA_DIR", data.path());
    // A new name for each run keeps a copy that is already running, or a parallel test run, from
    // being taken for the first instance.
    env.insert("BRAMBLECREST_INSTANCE_NAME", "bc-test-" + QUuid::createUuid().toString(QUuid::Id128));
    env.insert("BRAMBLECREST_REPORT_LINKS", "1");

    QProcess first;
    first.setProcessEnvironment(env);
    first.start(BC_PROGRAM_PATH, {});
    ASSERT_TRUE(first.waitForStarted());
    // Output is collected across both loops, because a word may arrive split over two reads.
    QByteArray out;
    // Waits at most 100 times 200 ms, about 20 seconds, and stops as soon as the word is there.
    for (int i = 0; i < 100 && !out.contains("ready"); ++i) {
        first.waitForReadyRead(200);
        out += first.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains("ready")) << "the first instance did not come up";
    ASSERT_EQ(first.state(), QProcess::Running);

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(BC_PROGRAM_PATH, {"bramblecrest://open?s=abc"});
    // The second launch has to end by itself, with code 0, once its link is handed over; the first
    // one then prints the link and goes on running.
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 0);

    for (int i = 0; i < 100 && !out.contains("link="); ++i) {
        first.waitForReadyRead(200);
        out += first.readAllStandardOutput();
    }
    EXPECT_TRUE(out.contains("link=bramblecrest://open?s=abc")) << out.constData();
    EXPECT_EQ(first.state(), QProcess::Running);
    first.terminate();
    first.waitForFinished(5000);
}
