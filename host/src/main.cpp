// Entry of the desktop program: one instance per user, the host's bridges, the application context,
// then the window "main" and the event loop.
#include "appContext.h"
#include "application.h"
#include "desktopHost.h"
#include "mainWindow.h"
#include "singleInstance.h"

#include "core/assets.h"
#include "core/config.h"
#include "core/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <cstdio>
#include <exception>

namespace {

long residentKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

int run(int argc, char **argv)
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    bc::host::Application app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(bc::kProductShortName));
    QApplication::setApplicationDisplayName(QString::fromLatin1(bc::kProductName));
    QApplication::setApplicationVersion(QString::fromLatin1(bc::kProductVersion));
    QApplication::setDesktopFileName(QStringLiteral("bramblecrest"));

    // Only a bramblecrest: link and --demo are read from the command line.
    QStringList links;
    bool demo = false;
    for (const QString &a : app.arguments().mid(1)) {
        if (a == QLatin1String("--demo"))
            demo = true;
        else if (a.startsWith(QLatin1String(bc::kDeepLinkScheme) + QLatin1Char(':')))
            links << a;
    }
    app.setProperty("bc_demo", demo);

    // 1. single instance
    bc::host::SingleInstance instance(bc::config(bc::cfg::instanceName));
    if (!instance.claim(links.value(0)))
        return 0;
    // 2-9. the other bridges live behind the host facade
    bc::host::DesktopHost host(links);
    bc::Host::setInstance(&host);
    host.setReleaseInstance([&instance] { instance.release(); });
    QObject::connect(&instance, &bc::host::SingleInstance::linkReceived, &host, &bc::host::DesktopHost::deliverLink);

    const bc::host::AppContext context = bc::host::buildAppContextOnThread();

    bc::assets::registerFonts();
    app.setPalette(bc::theme::palette(bc::theme::currentMode()));
    bc::host::applyInterfaceScale(1.0);
    QApplication::setWindowIcon(bc::host::appIcon());

    bc::host::MainWindow window(context.window);
    host.setDialogParent(&window);
    app.setOnUnhandledError([&window](const QString &) { window.showErrorScreen(); });
    if (qEnvironmentVariableIntValue("BRAMBLECREST_REPORT_FIRST_PAINT")) {
        QObject::connect(&window, &bc::host::MainWindow::firstPaint, &app, [&] {
            std::printf("first_paint_ms=%lld rss_kb=%ld\n", static_cast<long long>(sinceStart.elapsed()), residentKb());
            std::fflush(stdout);
            QTimer::singleShot(0, &app, &QApplication::quit);
        });
    }
    if (qEnvironmentVariableIntValue("BRAMBLECREST_REPORT_LINKS")) {
        QObject::connect(&host, &bc::Host::deepLinkReceived, &app, [](const QString &url) {
            std::printf("link=%s\n", url.toUtf8().constData());
            std::fflush(stdout);
        });
        std::printf("ready\n");
        std::fflush(stdout);
    }
    window.show();
    return app.exec();
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const int status = run(argc, argv);
        return status;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "error while running the application: %s\n", e.what());
        return 101;
    } catch (...) {
        std::fprintf(stderr, "error while running the application\n");
        return 101;
    }
}
