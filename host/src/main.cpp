// Entry of the desktop program: one instance per user, the host's bridges, the application context,
// then the window "main" and the event loop.
#include "appContext.h"
#include "application.h"
#include "desktopHost.h"
#include "mainWindow.h"
#include "singleInstance.h"

#include "catalogue/searchCorpus.h"
#include "catalogue/ui/libraryOffer.h"
#include "core/assets.h"
#include "core/config.h"
#include "core/error.h"
#include "core/theme.h"
#include "shell/ui/root.h"
#include "store/services.h"
#include "store/startup.h"
#include "sync/authActions.h"
#include "sync/cloudClient.h"
#include "sync/syncEngine.h"
#include "sync/ui/signInScreen.h"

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

QString sessionFilePath()
{
    return bc::appDataDir() + QStringLiteral("/cloud_session.json");
}

// The account of the sign-in session kept on this device, if any.
std::optional<bc::store::AccountInfo> storedAccount()
{
    const QJsonObject raw = bc::store::loadSessionFile(sessionFilePath());
    const std::optional<bc::sync::CloudSession> session = bc::sync::CloudSession::fromJson(raw);
    if (!session || session->user.id.isEmpty())
        return std::nullopt;
    bc::store::AccountInfo a;
    a.id = session->user.id;
    a.email = session->user.email;
    if (!session->user.created_at.isEmpty())
        a.created_at = session->user.created_at;
    if (!session->user.last_sign_in_at.isEmpty())
        a.last_sign_in_at = session->user.last_sign_in_at;
    a.user_metadata = session->user.user_metadata;
    return a;
}

// The shared cloud client keeps its session in the session file (readable by this user only).
void keepCloudSessionInFile()
{
    bc::sync::CloudClient::SessionStore store;
    store.load = [](const QString &) { return bc::store::loadSessionFile(sessionFilePath()); };
    store.save = [](const QString &, const QJsonObject &session) { bc::store::saveSessionFile(sessionFilePath(), session); };
    store.remove = [](const QString &) { bc::store::removeSessionFile(sessionFilePath()); };
    bc::sync::cloudClient().setSessionStore(store);
    bc::sync::cloudClient().restoreSession();
}

bc::store::LifecyclePorts lifecyclePorts(bc::sync::AuthActions *const *auth)
{
    bc::store::LifecyclePorts p;
    p.readStoredSession = [] { return storedAccount(); };
    // Until the cloud's profile read is wired in, the profile is what this device last read.
    p.readProfile = [](const QString &) -> std::optional<QJsonObject> {
        throw bc::Error(QStringLiteral("The cloud profile is not reachable from this build."));
    };
    p.deepLinksAtStart = [] { return bc::Host::instance() ? bc::Host::instance()->deepLinksAtStart() : QStringList(); };
    p.listenDeepLinks = [auth](std::function<void(const QStringList &)> onLinks) {
        if (bc::Host *host = bc::Host::instance())
            QObject::connect(host, &bc::Host::deepLinkReceived, host, [onLinks, auth](const QString &url) {
                onLinks({url});
                if (*auth)
                    (*auth)->receiveOpenLink(url);
            });
    };
    p.pkceVerifierPending = [auth] { return *auth && (*auth)->oauthPending(); };
    p.completeOAuthLogin = [auth](const QString &url) {
        if (*auth)
            (*auth)->completeOAuthLogin(url);
    };
    p.signOutLocal = [] { bc::sync::cloudClient().setSession(std::nullopt); };
    return p;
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

    // The store, its start-up and the root content of the window.
    keepCloudSessionInFile();
    // The store's queued cloud writes go through the sync engine's drain.
    bc::sync::SyncEngine &sync = bc::sync::SyncEngine::program();
    sync.install();
    bc::store::StorePorts storePorts;
    storePorts.listIo = bc::store::vaultListIo();
    bc::sync::SyncEngine::fillListIo(storePorts.listIo);
    bc::store::StoreServices services(storePorts);
    bc::catalogue::SearchCorpus searchCorpus(services);
    bc::sync::AuthActions *authSlot = nullptr;
    bc::store::LifecyclePorts ports = lifecyclePorts(&authSlot);
    sync.fillLifecyclePorts(ports);
    bc::store::AppLifecycle lifecycle(services, ports);
    bc::sync::AuthPorts authPorts = bc::sync::cloudAuthPorts();
    authPorts.openExternal = [](QString url) {
        if (bc::Host *h = bc::Host::instance())
            h->openExternal(url);
    };
    bc::sync::AuthActions auth(services, lifecycle, authPorts);
    authSlot = &auth;
    for (const QString &link : links)
        auth.receiveOpenLink(link);
    bc::shell::AppHooks hooks;
    hooks.demo = demo;
    hooks.applyTheme = [&window](bc::theme::Mode mode) { window.setThemeMode(mode); };
    hooks.reload = [&host] { host.restart(); };
    hooks.gateScreen = [&](bc::shell::Gate gate) -> QWidget * {
        if (gate == bc::shell::Gate::SignIn)
            return new bc::sync::SignInScreen(auth);
        if (gate == bc::shell::Gate::AccountCompletion)
            return new bc::sync::CompleteProfileScreen(services, lifecycle);
        return nullptr;
    };
    // The procedure library offers itself to a vault with no procedure once the start-up prompts settle.
    bc::catalogue::LibraryPromptOffer libraryOffer(&window, services);
    hooks.catalogueReadyChanged = [offer = QPointer<bc::catalogue::LibraryPromptOffer>(&libraryOffer),
                                   previous = hooks.catalogueReadyChanged](bool ready) {
        if (previous)
            previous(ready);
        if (offer)
            offer->setPromptsSettled(ready);
    };
    auto *root = new bc::shell::App(services, &lifecycle, hooks);
    window.setContent(root);
    window.setCloseGuard([root] { return root->handleCloseRequest(); });
    root->start();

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
    const int status = app.exec();
    // The window (and the root in it) goes before the store it reads.
    window.setCloseGuard({});
    delete window.takeCentralWidget();
    authSlot = nullptr;
    sync.uninstall();
    return status;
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
