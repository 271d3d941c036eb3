// The YouTube playback window on a real display (a private Xvfb; skipped without one): every play is a
// window of its own with its own yt_ label, title and size, showing a page of the allowed video
// origin (a loopback page here); links to other sites and pages that ask for a new window go to the
// system's browser and leave the window where it was, and what the page would load from another
// origin (a frame, a picture, a script) is never asked for.
#include "support/fixtureHttpServer.h"

#include "core/config.h"
#include "evidence/ui/videoWindow.h"
#include "store/dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <algorithm>
#include <cstdio>

using namespace bc;

namespace {

class RecordingDialogs : public store::DialogService {
public:
    QStringList opened;
    bool confirm(const QString &, const QString &) override { return false; }
    void message(const QString &, const QString &) override {}
    void openExternal(const QString &url) override { opened << url; }
};

bool haveDisplay = false;

// Starts Xvfb on the first free display number; the process is left to the caller.
QProcess *startXvfb()
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        return nullptr;
    for (int n = 91; n < 140; ++n) {
        if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
            continue;
        auto *proc = new QProcess;
        proc->setProgram(xvfb);
        proc->setArguments({QStringLiteral(":%1").arg(n), QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1440x900x24"),
                            QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        proc->setStandardOutputFile(QProcess::nullDevice());
        proc->setStandardErrorFile(QProcess::nullDevice());
        proc->start();
        for (int i = 0; i < 150 && proc->state() != QProcess::NotRunning; ++i) {
            if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))) {
                qputenv("DISPLAY", QStringLiteral(":%1").arg(n).toUtf8());
                return proc;
            }
            QThread::msleep(100);
        }
        proc->kill();
        proc->waitForFinished(2000);
        delete proc;
    }
    return nullptr;
}

QWebEngineView *viewOf(QWidget *window) { return window ? window->findChild<QWebEngineView *>() : nullptr; }

} // namespace

class VideoWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::FixtureHttpServer> video;
    std::unique_ptr<test::FixtureHttpServer> elsewhere;
    std::unique_ptr<RecordingDialogs> dialogs;

private slots:
    void initTestCase()
    {
        if (!haveDisplay)
            QSKIP("Xvfb is not installed: the video window needs a real display");
        elsewhere = std::make_unique<test::FixtureHttpServer>();
        elsewhere->setResponse(test::FixtureResponse::json(200, "<html><body>elsewhere</body></html>"));
        video = std::make_unique<test::FixtureHttpServer>();
        const QByteArray away = elsewhere->url().toString().toUtf8();
        const QByteArray page = "<html><head><title>Clip</title><script src='" + away + "/player.js'></script></head><body>"
                                "<a id='out' href='" + away + "/channel'>channel</a>"
                                "<iframe src='" + away + "/frame'></iframe><img src='" + away + "/pixel.png'>"
                                "<img src='/thumb.png'></body></html>";
        video->setHandler([page](const test::FixtureRequest &req) {
            if (req.path.startsWith("/thumb.png"))
                return test::FixtureResponse::json(404, "");
            test::FixtureResponse r = test::FixtureResponse::json(200, page);
            r.headers = {{"Content-Type", "text/html"}};
            return r;
        });
        setConfigOverride(cfg::videoOrigins, QStringLiteral("https://www.youtube.com, ") + video->url().toString());
        dialogs = std::make_unique<RecordingDialogs>();
        store::setDialogService(dialogs.get());
    }
    void cleanupTestCase()
    {
        store::setDialogService(nullptr);
        clearConfigOverrides();
    }

    void everyPlayIsAWindowOfItsOwn()
    {
        const QString url = video->url(QStringLiteral("/watch?v=abc123")).toString();
        QPointer<QWidget> first = evidence::openVideoWindow(url, QStringLiteral("Medial approach"));
        QPointer<QWidget> second = evidence::openVideoWindow(url, QStringLiteral("  "));
        QVERIFY(first && second && first != second);
        QVERIFY(first->objectName().startsWith(QStringLiteral("yt_")));
        QVERIFY(second->objectName().startsWith(QStringLiteral("yt_")));
        QVERIFY(first->objectName() != second->objectName());
        QCOMPARE(first->windowTitle(), QStringLiteral("Medial approach"));
        QCOMPARE(second->windowTitle(), QStringLiteral("YouTube"));
        QCOMPARE(first->size(), QSize(1024, 640));
        QVERIFY(first->isWindow() && first->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(viewOf(first)->title(), QStringLiteral("Clip"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(viewOf(second)->title(), QStringLiteral("Clip"), 30000);
        // The page's own picture was asked for, after the frame, picture and script of the other origin.
        auto askedForThumb = [this] {
            const QList<test::FixtureRequest> seen = video->requests();
            return std::any_of(seen.cbegin(), seen.cend(), [](const test::FixtureRequest &r) { return r.path == "/thumb.png"; });
        };
        QTRY_VERIFY_WITH_TIMEOUT(askedForThumb(), 30000);
        QVERIFY(elsewhere->requests().isEmpty());

        // A link to another site opens outside; the window stays on the video.
        viewOf(first)->page()->runJavaScript(QStringLiteral("document.getElementById('out').click();"));
        QTRY_COMPARE_WITH_TIMEOUT(dialogs->opened, (QStringList{elsewhere->url(QStringLiteral("/channel")).toString()}), 15000);
        QCOMPARE(viewOf(first)->url(), QUrl(url));
        // So does a page that asks for a new window.
        viewOf(first)->page()->runJavaScript(QStringLiteral("window.open('%1');").arg(elsewhere->url(QStringLiteral("/popup")).toString()));
        QTRY_VERIFY_WITH_TIMEOUT(dialogs->opened.contains(elsewhere->url(QStringLiteral("/popup")).toString()), 15000);
        QCOMPARE(QApplication::topLevelWidgets().count(QPointer<QWidget>(first).data()), 1);
        QVERIFY(elsewhere->requests().isEmpty());

        first->close();
        second->close();
        QTRY_VERIFY(!first && !second);
    }

    void anAddressOffTheVideoSitesIsNeverLoaded()
    {
        const QString url = elsewhere->url(QStringLiteral("/watch?v=abc123")).toString();
        dialogs->opened.clear();
        QPointer<QWidget> w = evidence::openVideoWindow(url, QStringLiteral("Other"));
        QCOMPARE(dialogs->opened, (QStringList{url}));
        QTest::qWait(200);
        QVERIFY(elsewhere->requests().isEmpty());
        w->close();
        QTRY_VERIFY(!w);
    }
};

int main(int argc, char **argv)
{
    std::unique_ptr<QProcess> xvfb(startXvfb());
    haveDisplay = xvfb != nullptr;
    qputenv("QT_QPA_PLATFORM", haveDisplay ? "xcb" : "offscreen");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    evidence::prepareVideoWindows();
    int rc = 0;
    {
        QApplication app(argc, argv);
        VideoWindowTest test;
        rc = QTest::qExec(&test, argc, argv);
    }
    if (xvfb) {
        xvfb->terminate();
        if (!xvfb->waitForFinished(5000))
            xvfb->kill();
    }
    return rc;
}

#include "videoWindowTest.moc"
