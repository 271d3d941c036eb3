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
#include "db/settingsRepo.h"
#include "media/settingsMediaActions.h"
#include "shell/ui/app.h"
#include "store/dialogs.h"
#include "store/services.h"
#include "store/startup.h"
#include "sync/authActions.h"
#include "sync/cloudClient.h"
#include "sync/realtimeStore.h"
#include "sync/syncEngine.h"
#include "sync/backfill.h"
#include "sync/linksSync.h"
#include "sync/ui/syncScreens.h"
#include "import/ui/importScreens.h"
#include "card/ui/cardScreens.h"
#include "workspaces/procedureEditorRead.h"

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
    // Signing out ends the session here at once and revokes it at the server when online.
    p.signOutLocal = [] { bc::sync::endCloudSession(bc::sync::cloudClient()); };
    return p;
}

// The account's profile: the start-up reads what was fetched ahead of it; writes go to the cloud in the
// background and a failure is told.
void wireProfile(bc::store::LifecyclePorts &p, bc::sync::ProfileCache &profiles, bc::store::StoreServices &services)
{
    p.readProfile = [&profiles](const QString &userId) { return profiles.read(userId); };
    p.updateProfile = [&profiles, &services](const QString &userId, const QJsonObject &fields) {
        profiles.merge(userId, fields);
        [](bc::store::StoreServices &s, QString uid, QJsonObject f) -> QCoro::Task<void> {
            try {
                auto pending = bc::sync::patchCloudProfile(bc::sync::cloudClient(), uid, f);
                co_await pending;
            } catch (...) {
                s.nav.setUploadNotice(QStringLiteral("Your profile could not be saved to the cloud: ") +
                                      bc::errorText(std::current_exception()));
            }
        }(services, userId, fields);
    };
}

// After a restored session the device's copy of the profile is shown first; the cloud's row follows.
QCoro::Task<void> refreshProfile(bc::sync::ProfileCache &profiles, bc::store::AppLifecycle &life, QString userId)
{
    try {
        auto pending = bc::sync::fetchCloudProfile(bc::sync::cloudClient(), userId);
        const std::optional<QJsonObject> row = co_await pending;
        profiles.put(userId, row);
        life.applyProfileRead(userId, row);
    } catch (...) {
        std::fprintf(stderr, "[Bramblecrest] profile read failed (offline?): %s\n",
                     qPrintable(bc::errorText(std::current_exception())));
    }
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
    // The change feeds and presence; declared before the store whose ports reach them.
    bc::sync::RealtimeService realtime;
    realtime.fillStorePorts(storePorts);
    bc::store::StoreServices services(storePorts);
    // The content-fill index is read on a worker: the shell paints before the marks land.
    services.fill.setReadOnWorker(true);
    // The action groups kept beside their subsystems, over the store's services.
    bc::catalogue::SearchActions search(services);
    bc::media::SettingsMediaActions media(services);
    bc::catalogue::SearchCorpus searchCorpus(services, search);
    bc::sync::AuthActions *authSlot = nullptr;
    bc::store::LifecyclePorts ports = lifecyclePorts(&authSlot);
    bc::sync::ProfileCache profiles;
    wireProfile(ports, profiles, services);
    sync.fillLifecyclePorts(ports);
    bc::sync::fillBackfillPorts(ports, services);
    realtime.fillLifecyclePorts(ports);
    bc::store::AppLifecycle lifecycle(services, ports);
    realtime.attach(&services, &lifecycle);
    bc::sync::AuthPorts authPorts = bc::sync::cloudAuthPorts();
    authPorts.openExternal = [](QString url) {
        if (bc::Host *h = bc::Host::instance())
            h->openExternal(url);
    };
    authPorts.prefetchProfile = [&profiles](QString userId) -> QCoro::Task<void> {
        auto pending = bc::sync::fetchCloudProfile(bc::sync::cloudClient(), userId);
        const std::optional<QJsonObject> row = co_await pending;
        profiles.put(userId, row);
    };
    bc::sync::AuthActions auth(services, lifecycle, authPorts);
    authSlot = &auth;
    for (const QString &link : links)
        auth.receiveOpenLink(link);
    bc::shell::AppHooks hooks;
    hooks.demo = demo;
    hooks.applyTheme = [&window](bc::theme::Mode mode) { window.setThemeMode(mode); };
    hooks.reload = [&host] { host.restart(); };
    hooks.syncCustomLinks = [](const QString &userId) {
        QCoro::Task<bc::sync::LinksState> syncing = bc::sync::programLinks().syncCustomLinks(userId);
        Q_UNUSED(syncing);
    };
    hooks.procedureEditor = bc::workspaces::cloudProcedureEditorPort();
    // The procedure library offers itself to a vault with no procedure once the start-up prompts settle.
    bc::catalogue::LibraryPromptOffer libraryOffer(&window, services);
    hooks.catalogueReadyChanged = [offer = QPointer<bc::catalogue::LibraryPromptOffer>(&libraryOffer),
                                   previous = hooks.catalogueReadyChanged](bool ready) {
        if (previous)
            previous(ready);
        if (offer)
            offer->setPromptsSettled(ready);
    };
    // Each part of the program adds its own screens and dialogs to the shell.
    bc::shell::ScreenRegistry screens;
    bc::card::registerScreens(screens, media);
    bc::sync::registerScreens(screens, auth);
    bc::opreport::registerScreens(screens);
    auto *root = new bc::shell::App(services, search, &lifecycle, hooks, screens);
    window.setContent(root);
    window.setCloseGuard([root] { return root->handleCloseRequest(); });
    // What a pull brings from the account's other devices: the synced settings and the theme.
    sync.pull().setSyncedSettingHook([&media](const QString &name, const QString &) {
        if (name == bc::db::SETTING_ANTHROPIC_API_KEY)
            media.loadApiKey();
        else if (name == bc::db::SETTING_GEMINI_API_KEY)
            media.loadGeminiKey();
        else
            media.loadOECredentials();
    });
    sync.pull().setThemeHook([root](const QString &) { root->applyStoredTheme(); });
    sync.pull().setPendingChangeTester([&services](const QString &key) { return services.pushes().hasPendingChange(key); });
    root->start();
    if (const std::optional<QString> userId = services.userId(); userId && bc::sync::cloudClient().session())
        refreshProfile(profiles, lifecycle, *userId);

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
    sync.pull().setSyncedSettingHook({});
    sync.pull().setThemeHook({});
    sync.pull().setPendingChangeTester({});
    // The window (and the root in it) goes before the store it reads.
    window.setCloseGuard({});
    delete window.takeCentralWidget();
    authSlot = nullptr;
    realtime.attach(nullptr, nullptr);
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
