// The application's last line of defence: an exception that escapes an event handler is caught,
// reaches the error screen once, and the program keeps running.
#include "application.h"

#include "core/error.h"
#include "support/logCapture.h"

#include <QElapsedTimer>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace bc::host;

namespace {
// Runs the event loop until done() holds, at most five seconds.
void waitFor(const std::function<bool()> &done)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
}
} // namespace

TEST(Application, ErrorEscapingAnEventReachesTheErrorScreenAndTheLoopGoesOn)
{
    auto *app = static_cast<Application *>(QCoreApplication::instance());
    QStringList shown;
    app->setOnUnhandledError([&](const QString &text) { shown << text; });
    bc::test::LogCapture log;

    bool laterRan = false;
    QTimer::singleShot(0, [] { throw bc::Error(QStringLiteral("The vault is read-only")); });
    QTimer::singleShot(0, [] { throw std::runtime_error("disk full"); });
    QTimer::singleShot(1, [&] { laterRan = true; });
    waitFor([&] { return laterRan; });

    EXPECT_TRUE(laterRan) << "the event loop goes on after the error";
    EXPECT_EQ(shown, QStringList({"The vault is read-only", "disk full"}));
    EXPECT_TRUE(log.contains("Unhandled error: The vault is read-only"));

    // A screen that fails while it is drawn is not asked again from inside itself.
    shown.clear();
    app->setOnUnhandledError([&](const QString &text) {
        shown << text;
        throw bc::Error(QStringLiteral("again"));
    });
    QTimer::singleShot(0, [] { throw bc::Error(QStringLiteral("first")); });
    waitFor([&] { return !shown.isEmpty(); });
    EXPECT_EQ(shown, QStringList({"first"}));
    app->setOnUnhandledError({});
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    Application app(argc, argv);
    return RUN_ALL_TESTS();
}
