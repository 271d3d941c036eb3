// The window "main", interface zoom, and the single running instance.
#include "appContext.h"
#include "mainWindow.h"

#include "support/grab.h"

#include <QApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <gtest/gtest.h>

using namespace bc::host;

TEST(MainWindow, SizeLimitsAndPicture)
{
    const AppContext ctx = buildAppContext();
    MainWindow w(ctx.window);
    w.show();
    EXPECT_EQ(w.objectName(), "main");
    EXPECT_EQ(w.windowTitle(), "Bramblecrest");
    EXPECT_EQ(w.size(), QSize(1400, 900));
    w.resize(500, 300);
    EXPECT_EQ(w.size(), QSize(1024, 700));
    EXPECT_TRUE(w.acceptDrops());
    bc::test::grabToPng(&w, "host-main-window");
}

TEST(MainWindow, ZoomKeysAndLimits)
{
    MainWindow w(buildAppContext().window);
    w.show();
    QTest::keyClick(&w, Qt::Key_Equal, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(w.zoom(), 1.2);
    QTest::keyClick(&w, Qt::Key_Minus, Qt::ControlModifier);
    QTest::keyClick(&w, Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(w.zoom(), 0.8);
    QTest::keyClick(&w, Qt::Key_0, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(w.zoom(), 1.0);
    for (int i = 0; i < 10; ++i)
        w.zoomBy(-0.2);
    EXPECT_DOUBLE_EQ(w.zoom(), 0.2);
    w.setZoom(50);
    EXPECT_DOUBLE_EQ(w.zoom(), 10.0);
    w.setZoom(1.0);
}

TEST(SingleInstance, SecondLaunchForwardsItsLinkAndEnds)
{
    QTemporaryDir data;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("BRAMBLECREST_DATA_DIR", data.path());
    env.insert("BRAMBLECREST_INSTANCE_NAME", "bc-test-" + QUuid::createUuid().toString(QUuid::Id128));
    env.insert("BRAMBLECREST_REPORT_LINKS", "1");

    QProcess first;
    first.setProcessEnvironment(env);
    first.start(BC_PROGRAM_PATH, {});
    ASSERT_TRUE(first.waitForStarted());
    QByteArray out;
    for (int i = 0; i < 100 && !out.contains("ready"); ++i) {
        first.waitForReadyRead(200);
        out += first.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains("ready")) << "the first instance did not come up";
    ASSERT_EQ(first.state(), QProcess::Running);

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(BC_PROGRAM_PATH, {"bramblecrest://open?s=abc"});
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
