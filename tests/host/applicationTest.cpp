// The application's last line of defence: an exception that escapes an event handler is caught,
// reaches the error screen once, and the program keeps running.
#include "application.h"

#include "core/error.h"
#include "support/logCapture.h"

#include <QTimer>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace bc::host;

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
    for (int i = 0; i < 100 && !laterRan; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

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
    for (int i = 0; i < 100 && shown.isEmpty(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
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
