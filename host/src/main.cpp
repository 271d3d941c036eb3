// Entry of the desktop program: one instance per user, the host's bridges, the application context,
// then the window "main" and the event loop.
#include "appContext.h"
#include "application.h"
#include "desktopHost.h"
#include "mainWindow.h"
#include "singleInstance.h"

#include "catalogue/searchCorpus.h"
#include "catalogue/ui/borrowTemplate.h"
#include "catalogue/ui/catalogueScreens.h"
#include "catalogue/ui/libraryOffer.h"
#include "catalogue/surgeonPanelActions.h"
#include "catalogue/ui/surgeonPanel.h"
#include "core/assets.h"
#include "core/config.h"
#include "core/error.h"
#include "core/log.h"
#include "core/theme.h"
#include "db/settingsRepo.h"
#include "db/vault.h"
#include "demo/demoActions.h"
#include "demo/demoMode.h"
#include "demo/researchedCloud.h"
#include "demo/starterCards.h"
#include "demo/ui/catalogResumePrompt.h"
#include "demo/ui/researchedCatalogPanel.h"
#include "core/localStorage.h"
#include "demo/ui/demoScreens.h"
#include "evidence/literatureActions.h"
#include "evidence/ui/literatureScreens.h"
#include "evidence/assistantActions.h"
#include "evidence/ui/evidenceScreens.h"
#include "media/mediaPlaces.h"
#include "media/mediaRetry.h"
#include "media/moveActions.h"
#include "media/settingsMediaActions.h"
#include "notes/noteExport.h"
#include "notes/ui/notesScreens.h"
#include "settings/linksActions.h"
#include "settings/guidedTour.h"
#include "settings/ui/guidedTourDialog.h"
#include "settings/cloudSyncView.h"
#include "settings/settingsActions.h"
#include "settings/ui/settingsScreens.h"
#include "settings/ui/updateHooks.h"
#include "formats/ui/formatsScreens.h"
#include "shell/ui/app.h"
#include "shell/landingRules.h"
#include "shell/ui/landingScreens.h"
#include "shell/ui/searchEverywherePalette.h"
#include "store/devicePrefs.h"
#include "store/dialogs.h"
#include "store/services.h"
#include "store/startup.h"
#include "sync/authActions.h"
#include "sync/cloudAccount.h"
#include "sync/cloudClient.h"
#include "sync/cloudStorage.h"
#include "sync/realtimeStore.h"
#include "sync/syncEngine.h"
#include "sync/backfill.h"
#include "sync/linksSync.h"
#include "sync/ui/syncScreens.h"
#include "import/ui/importScreens.h"
#include "card/ui/cardScreens.h"
#include "evidence/ui/videoScreens.h"
#include "evidence/ui/videoWindow.h"
#include "evidence/videoActions.h"
#include "evidence/libraryActions.h"
#include "evidence/ui/libraryScreens.h"
#include "evidence/ui/evidenceTab.h"
#include "telemetry/telemetry.h"
#include "widgets/accessibleGuards.h"
#include "workspaces/contributionsExport.h"
#include "workspaces/copyPorts.h"
#include "workspaces/copyToScope.h"
#include "workspaces/receiveShare.h"
#include "workspaces/shareStatus.h"
#include "workspaces/ui/shareCardDialog.h"
#include "workspaces/procedureEditorRead.h"
#include "workspaces/presenceCoordinator.h"
#include "workspaces/presence.h"
#include "workspaces/ui/workspacesScreens.h"
#include "workspaces/workspaceActions.h"
#include "terminationSignals.h"
#include "widgets/enterPressesButtons.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>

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

// The store's queued cloud writes go through the sync engine's drain.
bc::sync::SyncEngine &installedSyncEngine()
{
    bc::sync::SyncEngine &sync = bc::sync::SyncEngine::program();
    sync.install();
    return sync;
}

// What the command line asks for: only a bramblecrest: link and --demo are read.
struct CommandLine {
    QStringList links;
    bool demo = false;
};

CommandLine readCommandLine(const QStringList &arguments)
{
    CommandLine line;
    line.demo = bc::demo::fixDemoMode(arguments);
    for (const QString &a : arguments.mid(1)) {
        if (a.startsWith(QLatin1String(bc::kDeepLinkScheme) + QLatin1Char(':')))
            line.links << a;
    }
    return line;
}

void nameApplication()
{
    QApplication::setApplicationName(QString::fromLatin1(bc::kProductShortName));
    QApplication::setApplicationDisplayName(QString::fromLatin1(bc::kProductName));
    QApplication::setApplicationVersion(QString::fromLatin1(bc::kProductVersion));
    QApplication::setDesktopFileName(QStringLiteral("bramblecrest"));
}

void applyLook(bc::host::Application &app)
{
    bc::assets::registerFonts();
    app.setPalette(bc::theme::palette(bc::theme::currentMode()));
    bc::host::applyInterfaceScale(1.0);
    QApplication::setWindowIcon(bc::host::appIcon());
}

// After a restored session the device's copy of the profile is shown first; the cloud's row follows.
QCoro::Task<void> refreshProfile(bc::sync::CloudAccount &account, bc::store::AppLifecycle &life, QString userId)
{
    try {
        auto pending = account.fetchProfile(userId);
        const std::optional<QJsonObject> row = co_await pending;
        life.applyProfileRead(userId, row);
    } catch (...) {
        std::fprintf(stderr, "[Bramblecrest] profile read failed (offline?): %s\n",
                     qPrintable(bc::errorText(std::current_exception())));
    }
}

// The full backfill of the account, run now (the template import's "push all").
QCoro::Task<void> backfillNow(bc::sync::BackfillUploads &uploads, QString userId)
{
    QCoro::Task<bool> filling = uploads.pushFullBackfillNow(std::move(userId));
    co_await filling;
}

// The program's services, declared in the order they are built: each reaches only those above it, and
// they go in the reverse order.
class Program {
public:
    // relaunch starts the program again in the demo or out of it.
    Program(bc::host::MainWindow &window, const CommandLine &line, std::function<void(bool demo)> relaunch);
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    // Starts the store and reads the account's profile from the cloud.
    void start();
    // After the event loop: nothing reaches the store from the pull, the window or the links any more,
    // and the root goes before the store it reads.
    void stop();
    bc::shell::App *root() const { return root_; }

private:
    bc::store::StorePorts storePorts();
    bc::store::StructurePorts structurePorts();
    bc::store::LifecyclePorts lifecyclePorts();
    bc::store::LifecyclePorts demoLifecyclePorts();
    bc::sync::AuthPorts authPorts();
    bc::demo::DemoPorts demoPorts();
    bc::workspaces::ReceivePorts receivePorts();
    bc::demo::CatalogResumePorts catalogResumePorts();
    bc::settings::SettingsPorts settingsPorts();
    bc::shell::AppHooks appHooks(bool demo);
    bc::formats::TemplatesPageHooks templatesHooks();
    // The template engine's and the copy actions' ports, reaching as far as templateReach_.
    bc::formats::TemplatePorts templatePorts();
    bc::workspaces::CopyPorts copyPorts();
    void registerScreens(bool demo);
    void wirePullHooks();
    void loadSettings();

    bc::host::MainWindow &window_;
    // The demo: an in-memory vault under the demo user, no cloud, and device storage of its own that
    // lives as long as the process.
    const bool demo_;
    const std::function<void(bool demo)> relaunch_;
    QHash<QString, QString> demoStorage_;
    bc::sync::SyncEngine &sync_ = installedSyncEngine();
    // The change feeds and presence; declared before the store whose ports reach them.
    bc::sync::RealtimeService realtime_;
    bc::store::StoreServices services_{storePorts()};
    // The action groups kept beside their subsystems, over the store's services.
    bc::catalogue::SearchActions search_{services_};
    bc::media::SettingsMediaActions media_{services_};
    bc::settings::LinksActions links_{services_};
    bc::evidence::VideoActions videos_{services_};
    bc::evidence::LibraryActions library_{services_};
    bc::media::MoveActions moveMedia_{services_, media_};
    bc::catalogue::SearchCorpus searchCorpus_{services_, search_};
    bc::catalogue::SurgeonPanelActions surgeonPanel_{services_};
    bc::evidence::LiteratureActions literature_{services_};
    bc::evidence::AssistantActions assistant_{services_};
    bc::sync::StoredSession session_{bc::sync::cloudClient(), sessionFilePath()};
    bc::sync::CloudAccount account_{bc::sync::cloudClient(), services_};
    // Programs: their client, the store's actions over it, and the account port that reads the
    // account's programs and the open program's roster through them.
    bc::workspaces::WorkspaceClient workspaceClient_;
    bc::workspaces::WorkspaceActions workspaces_{services_, workspaceClient_, demo_};
    bc::workspaces::WorkspaceAccount workspaceAccount_{account_, workspaces_};
    // Share links: the card-share function, and whether this account may share (asked at each account change).
    bc::workspaces::CardShareClient cardShare_{bc::sync::cloudClient()};
    bc::workspaces::ShareStatusLoader shareStatus_{services_.store, [this] { return cardShare_.status(); }, demo_};
    bc::sync::BackfillUploads uploads_{services_};
    // How far template imports reach: the device alone in the demo; otherwise the cloud, with the
    // account's full backfill after an import that pushes everything.
    const bc::workspaces::TemplateReach templateReach_ =
        demo_ ? bc::workspaces::TemplateReach::device()
              : bc::workspaces::TemplateReach::cloud(bc::sync::cloudClient(),
                                                     [this](QString userId) { return backfillNow(uploads_, std::move(userId)); });
    // The retries of pending media and surgeon photo uploads beside the backfills.
    bc::media::MediaUploads mediaUploads_{services_, media_, uploads_, [this] { lifecycle_.reloadAfterSync(); }};
    bc::store::AppLifecycle lifecycle_{services_, lifecyclePorts()};
    bc::sync::AuthActions auth_{services_, lifecycle_, authPorts()};
    // A card someone shared: the link handed to the program, the card fetched and saved.
    bc::workspaces::ReceiveShareActions receive_{services_.store, receivePorts(), demo_};
    // The demo's start, its choice and "Start over" (used only in the demo).
    bc::demo::DemoActions demoActions_{services_, demoPorts()};
    // The settings page's backup, restore, manual pull and share links.
    bc::settings::SettingsActions settingsActions_{services_, settingsPorts()};
    // An unfinished researched-catalogue load, offered again once the shell is ready.
    bc::demo::CatalogResumePrompt catalogResume_{catalogResumePorts()};
    bc::sync::AuthActions *linkedAuth_ = nullptr; // the sign-in that links reach, until stop()
    // The procedure library offers itself to a vault with no procedure once the shell is shown and the
    // start-up prompts settle.
    bc::catalogue::LibraryPromptOffer libraryOffer_{&window_, services_};
    // This member's one editing target in a workspace: the open card (top bar) and the field being
    // edited (the card's edit locks).
    bc::workspaces::PresenceCoordinator presence_{bc::workspaces::editingPublisher(services_)};
    bc::shell::ScreenRegistry screens_;
    bc::shell::App *root_ = nullptr;
};

Program::Program(bc::host::MainWindow &window, const CommandLine &line, std::function<void(bool demo)> relaunch)
    : window_(window), demo_(line.demo), relaunch_(std::move(relaunch))
{
    // The content-fill index is read on a worker: the shell paints before the marks land.
    services_.fill.setReadOnWorker(true);
    // Media bytes reach the cloud bucket through the shared client; the demo has no cloud.
    if (!demo_) {
        bc::media::setStoragePorts(bc::sync::cloudStoragePorts(bc::sync::cloudClient()));
        bc::media::setBucketPorts(bc::sync::cloudBucketPorts(bc::sync::cloudClient()));
    }
    services_.structure.setPorts(structurePorts());
    realtime_.attach(&services_, &lifecycle_);
    session_.attach(&auth_);
    linkedAuth_ = &auth_;
    workspaces_.setLifecycle(&lifecycle_);
    demoActions_.setLifecycle(&lifecycle_);
    if (!demo_)
        session_.setPendingShareReader([](const bc::store::AccountInfo &user) -> bc::store::OptText {
            bc::workspaces::PendingSharePorts p;
            p.readLocal = [](const QString &k) { return bc::localStorage().getItem(k); };
            p.removeLocal = [](const QString &k) { bc::localStorage().removeItem(k); };
            p.nowMs = bc::store::StoreServices::now();
            p.userId = user.id;
            p.accountPendingShare = user.user_metadata.value(QStringLiteral("pending_share")).toString();
            p.accountCreatedAt = user.created_at.value_or(QString());
            if (const auto found = bc::workspaces::readPendingShare(p))
                return found->token;
            return std::nullopt;
        });
    for (const QString &link : line.links) {
        if (demo_) {
            std::fprintf(stderr, "[Bramblecrest] Demo: link ignored: %s\n", qPrintable(bc::log::redactedLink(link)));
            continue;
        }
        if (bc::workspaces::ReceiveShareActions::isShareLink(link))
            receive_.receiveLink(link);
        else if (bc::workspaces::WorkspaceActions::isJoinLink(link))
            workspaces_.offerInvite(link);
        else
            auth_.receiveOpenLink(link);
    }
    // The demo opens no links: one handed over while it runs is only logged.
    if (bc::Host *host = bc::Host::instance(); host && demo_)
        QObject::connect(host, &bc::Host::deepLinkReceived, host, [](const QString &url) {
            std::fprintf(stderr, "[Bramblecrest] Demo: link ignored: %s\n", qPrintable(bc::log::redactedLink(url)));
        });
    registerScreens(demo_);
    wirePullHooks();
}

bc::store::StorePorts Program::storePorts()
{
    bc::store::StorePorts ports;
    ports.listIo = bc::store::vaultListIo();
    bc::sync::SyncEngine::fillListIo(ports.listIo);
    bc::media::fillListIo(ports.listIo);
    if (demo_) {
        // Nothing leaves the demo: the outbox only keeps its rows and no feed runs.
        ports.outbox = &bc::store::localOutbox();
        ports.feeds = &bc::store::noFeeds();
        return ports;
    }
    ports.outbox = &sync_.outboxPort();
    ports.feeds = &realtime_;
    return ports;
}

// Product events of structure edits (built-in names count as "library"), the program's activity log,
// and the cloud's procedures under a specialty that is deleted; the demo has no cloud.
bc::store::StructurePorts Program::structurePorts()
{
    bc::store::StructurePorts p;
    p.trackEvent = [](const QString &event, const QJsonObject &properties) { bc::telemetry::trackEvent(event, properties); };
    p.isLibraryProcedureName = bc::shell::isLibraryProcedureName;
    p.isLibrarySurgeonName = bc::shell::isLibrarySurgeonName;
    p.logActivity = [this](const QString &entity, const QString &id, const QString &action, const QString &detail) {
        workspaces_.logWorkspaceActivity({entity, id, action, detail});
    };
    p.cloudPeekSpecialtyProcedures = demo_ ? bc::store::noCloudSpecialtyPeek()
                                           : bc::workspaces::cloudSpecialtyPeek(services_, bc::sync::cloudClient());
    return p;
}

bc::store::LifecyclePorts Program::lifecyclePorts()
{
    if (demo_)
        return demoLifecyclePorts();
    bc::store::LifecyclePorts p;
    p.pull = &sync_.pullPort();
    p.uploads = &mediaUploads_;
    p.session = &session_;
    p.account = &workspaceAccount_;
    p.loadSettings = [this] { loadSettings(); };
    p.listenDeepLinks = [this](std::function<void(const QStringList &)> onLinks) {
        if (bc::Host *host = bc::Host::instance())
            QObject::connect(host, &bc::Host::deepLinkReceived, host, [this, onLinks](const QString &url) {
                // An invite link fills the Shared Programs dialog's join form; nothing is redeemed.
                if (bc::workspaces::WorkspaceActions::isJoinLink(url)) {
                    workspaces_.offerInvite(url);
                    return;
                }
                // A shared card's token: kept for the sign-in, taken up at once when signed in.
                if (bc::workspaces::ReceiveShareActions::isShareLink(url)) {
                    receive_.receiveLink(url);
                    return;
                }
                onLinks({url});
                if (linkedAuth_)
                    linkedAuth_->receiveOpenLink(url);
            });
    };
    return p;
}

// No cloud, no links, no device storage; a sign-in made from the demo starts the program again
// outside it, where the stored session is picked up.
bc::store::LifecyclePorts Program::demoLifecyclePorts()
{
    bc::store::LifecyclePorts p;
    p.pull = &bc::store::noPull();
    p.uploads = &bc::store::noUploads();
    p.session = &bc::store::noSession();
    p.account = &bc::store::noCloudAccount();
    p.loadSettings = [this] { loadSettings(); };
    p.demoStart = [this] { demoActions_.start(); };
    p.initDB = [](const bc::db::VaultRequest &) { bc::db::initMemoryVault(); };
    p.switchUser = [this](const QString &) { relaunch_(false); };
    p.readLocal = [this](const QString &k) { return demoStorage_.contains(k) ? bc::store::OptText(demoStorage_.value(k)) : std::nullopt; };
    p.writeLocal = [this](const QString &k, const QString &v) { demoStorage_.insert(k, v); };
    p.removeLocal = [this](const QString &k) { demoStorage_.remove(k); };
    p.claimPrefs = [](const QString &) {};
    p.cachedProfile = [](const QString &) { return std::optional<QJsonObject>(); };
    p.cacheProfile = [](const QString &, const QJsonObject &) {};
    return p;
}

bc::demo::DemoPorts Program::demoPorts()
{
    bc::demo::DemoPorts p;
    p.readLocal = [this](const QString &k) { return demoStorage_.contains(k) ? bc::store::OptText(demoStorage_.value(k)) : std::nullopt; };
    p.writeLocal = [this](const QString &k, const QString &v) { demoStorage_.insert(k, v); };
    p.removeLocal = [this](const QString &k) { demoStorage_.remove(k); };
    return p;
}

bc::workspaces::ReceivePorts Program::receivePorts()
{
    bc::workspaces::ReceivePorts p;
    p.fetch = [this](QString token) { return cardShare_.save(std::move(token)); };
    p.reportSaved = [this](QString token) { return cardShare_.saved(std::move(token)); };
    p.trackEvent = [](const QString &event, const QJsonObject &properties) { bc::telemetry::trackEvent(event, properties); };
    p.local.read = [](const QString &k) { return bc::localStorage().getItem(k); };
    p.local.write = [](const QString &k, const QString &v) { bc::localStorage().setItem(k, v); };
    p.local.remove = [](const QString &k) { bc::localStorage().removeItem(k); };
    p.copy = [this] { return copyPorts(); };
    p.isLibrarySurgeon = bc::shell::isLibrarySurgeonName;
    p.select = [this](const QString &procId, const QString &surgeonId) { lifecycle_.setSelectedProc(procId, surgeonId); };
    p.finishFirstCase = [this] { lifecycle_.finishFirstCase(); };
    return p;
}

bc::settings::SettingsPorts Program::settingsPorts()
{
    bc::settings::SettingsPorts p;
    p.onRealtimeDiag = [this](std::function<void(const QStringList &)> listener) {
        return realtime_.feeds().onRealtimeDiag(
            [listener](const bc::sync::RealtimeDiagState &diag) { listener(bc::settings::realtimeDiagLines(diag)); });
    };
    // "Pull now": the full pull and one outbox pass side by side; the store reloads what the pull wrote.
    p.pullNow = [this](const QString &accountId, std::function<void()> done) {
        auto left = std::make_shared<int>(2);
        auto one = [left, done] {
            if (--*left == 0 && done)
                done();
        };
        sync_.pullPort().pullAll(accountId, [this, one](const bc::store::PullOutcome &outcome) {
            if (!outcome.error && !outcome.stopped)
                lifecycle_.reloadAfterPull(outcome);
            one();
        });
        bc::sync::outboxPassThen(sync_.drain(), one);
    };
    p.listShareLinks = [this] { return cardShare_.list(); };
    p.stopShareLink = [this](QString id) { return cardShare_.revoke(std::move(id)); };
    return p;
}

bc::demo::CatalogResumePorts Program::catalogResumePorts()
{
    bc::demo::CatalogResumePorts p;
    p.accountId = [this] { return services_.userId(); };
    p.personalScope = [this] { return services_.state().activeScope == QLatin1String("personal"); };
    p.marks.read = [](const QString &k) { return bc::localStorage().getItem(k); };
    p.marks.write = [](const QString &k, const QString &v) { bc::localStorage().setItem(k, v); };
    p.marks.remove = [](const QString &k) { bc::localStorage().removeItem(k); };
    p.listCards = [] { return bc::demo::listResearchedCards(bc::demo::cloudLibraryTransport(bc::sync::cloudClient())); };
    p.dialog.freshStars = [this] { return services_.fill.freshStars(); };
    p.dialog.loadedCards = [this](const QList<bc::demo::ResearchedCard> &cards, const bc::store::FillIndex &fill) {
        const auto held = services_.snapshot();
        QList<bc::db::Procedure> procedures;
        for (const auto &r : *held->procedures)
            procedures << *r;
        QList<bc::db::Surgeon> surgeons;
        for (const auto &r : *held->surgeons)
            surgeons << *r;
        return bc::demo::findLoadedResearchedCards(cards, procedures, surgeons, fill);
    };
    p.dialog.load = [this](QStringList ids, std::function<void(int, int)> progress) {
        return bc::demo::loadResearchedCards(
            std::move(ids), std::move(progress),
            bc::demo::researchedLoadPorts(bc::demo::cloudLibraryTransport(bc::sync::cloudClient()),
                                          templatePorts()));
    };
    p.dialog.setPending = [this, marks = p.marks] {
        if (const auto uid = services_.userId())
            bc::demo::setCatalogLoadPending(marks, *uid);
    };
    p.dialog.clearPending = [this, marks = p.marks] {
        if (const auto uid = services_.userId())
            bc::demo::clearCatalogLoadPending(marks, *uid);
    };
    p.dialog.refreshCatalog = [this] { services_.fill.refreshCatalog(); };
    p.window = [this]() -> QWidget * { return root_; };
    return p;
}

bc::sync::AuthPorts Program::authPorts()
{
    bc::sync::AuthPorts ports = bc::sync::cloudAuthPorts();
    ports.openExternal = [](QString url) {
        if (bc::Host *h = bc::Host::instance())
            h->openExternal(url);
    };
    ports.startDemo = [this] { relaunch_(true); };
    ports.trackEvent = [](const QString &event, const QJsonObject &properties) { bc::telemetry::trackEvent(event, properties); };
    ports.prefetchProfile = [this](QString userId) -> QCoro::Task<void> {
        auto pending = account_.fetchProfile(userId);
        co_await pending;
    };
    return ports;
}

bc::shell::AppHooks Program::appHooks(bool demo)
{
    bc::shell::AppHooks hooks;
    hooks.demo = demo;
    hooks.hasStarterCards = [] { return !bc::demo::getStarterCardNames().isEmpty(); };
    hooks.applyTheme = [this](bc::theme::Mode mode) { window_.setThemeMode(mode); };
    hooks.reload = [] {
        if (bc::Host *h = bc::Host::instance())
            h->restart();
    };
    hooks.syncCustomLinks = [](const QString &userId) {
        QCoro::Task<bc::sync::LinksState> syncing = bc::sync::programLinks().syncCustomLinks(userId);
        Q_UNUSED(syncing);
    };
    hooks.shouldShowTour = [this] {
        const auto held = services_.snapshot();
        return bc::settings::shouldShowTour(held->onboardedAt ? *held->onboardedAt : std::nullopt);
    };
    hooks.showTour = [this] {
        if (root_)
            bc::settings::GuidedTour::open(root_->window(), [root = QPointer<bc::shell::App>(root_)] {
                if (root)
                    root->tourClosed();
            });
    };
    hooks.procedureEditor = bc::workspaces::cloudProcedureEditorPort();
    hooks.publishEditing = presence_.cardPublisher();
    if (!demo) {
        // Closing sends what the outbox holds, within the close sequence's own limit; the demo has no cloud.
        hooks.flushCloud = [this](std::function<void()> done) { bc::sync::outboxPassThen(sync_.drain(), std::move(done)); };
        // The update check and What's New; the demo checks for nothing and keeps no record of what was seen.
        bc::settings::fillUpdateHooks(hooks, [this] { return root_; });
    }
    hooks.catalogueReadyChanged = [offer = QPointer<bc::catalogue::LibraryPromptOffer>(&libraryOffer_),
                                   resume = QPointer<bc::demo::CatalogResumePrompt>(&catalogResume_),
                                   previous = hooks.catalogueReadyChanged](bool ready) {
        if (previous)
            previous(ready);
        if (offer)
            offer->setPromptsSettled(ready);
        if (resume)
            resume->setReady(ready);
    };
    return hooks;
}

bc::formats::TemplatePorts Program::templatePorts()
{
    return bc::workspaces::templatePorts(services_, media_, &lifecycle_, templateReach_);
}

bc::workspaces::CopyPorts Program::copyPorts()
{
    return bc::workspaces::storeCopyPorts(services_, lifecycle_, media_, workspaces_, templateReach_);
}

// The Templates page's work: the engine's ports (with media storage, the cloud peek and the backfill
// outside the demo), the copy importer for the non-procedure items of a contributions file, the notes document
// and, outside the demo, the researched catalogue's panel.
bc::formats::TemplatesPageHooks Program::templatesHooks()
{
    bc::formats::TemplatesPageHooks h;
    h.templatePorts = [this] { return templatePorts(); };
    h.exportNotes = [](QList<bc::db::NoteSection> sections, QList<bc::db::NotePage> pages) -> QCoro::Task<bool> {
        QCoro::Task<bool> exporting = bc::notes::exportAllNotesDocx(std::move(sections), std::move(pages));
        co_return co_await exporting;
    };
    if (demo_)
        return h;
    h.importCopy = [this](bc::formats::Json bundle) -> QCoro::Task<void> {
        QCoro::Task<bc::workspaces::EntityImport> importing = bc::workspaces::importEntityCopy(
            std::move(bundle), QStringLiteral("replace"),
            copyPorts());
        co_await importing;
    };
    h.catalogPanel = [this](const bc::shell::ScreenContext &c) {
        bc::demo::ResearchedPanelPorts p;
        p.listCards = [] { return bc::demo::listResearchedCards(bc::demo::cloudLibraryTransport(bc::sync::cloudClient())); };
        p.dialog = catalogResumePorts().dialog;
        auto *panel = new bc::demo::ResearchedCatalogPanel(services_.store, std::move(p), c.window);
        QPointer<bc::demo::ResearchedCatalogPanel> guard(panel);
        return bc::formats::CatalogPanelSlot{panel, [guard](bool busy) {
                                                 if (guard)
                                                     guard->setBusy(busy);
                                             }};
    };
    return h;
}

// Each part of the program adds its own screens and dialogs to the shell; the root content of the
// window shows them.
void Program::registerScreens(bool demo)
{
    bc::evidence::registerVideosTab(videos_, {bc::evidence::curatedRecommendedVideos, [](const QString &url, const QString &title) { bc::evidence::openVideoWindow(url, title); }, {}});
    bc::card::registerScreens(screens_, media_, moveMedia_, &presence_, [this](const bc::shell::ScreenContext &c) {
        bc::card::CardScreen::ShareHooks h;
        h.canCreateLinks = [](const bc::store::StoreState &s) { return bc::workspaces::shareStatusOf(s).canCreate; };
        h.demoMode = [this] { return demo_; };
        h.isLibrarySurgeon = bc::shell::isLibrarySurgeonName;
        h.hasShareableContent = bc::workspaces::openCardHasShareableContent;
        QPointer<QWidget> window = c.window;
        h.open = [this, window](const QString &procId, const QString &procName, const QString &surgeonId, const QString &surgeonName) {
            if (!window)
                return;
            bc::workspaces::ShareDialogPorts ports = bc::workspaces::shareDialogPorts(
                services_, cardShare_, copyPorts(),
                procId, surgeonId, bc::shell::isLibrarySurgeonName);
            // A link made is counted as "share_created".
            ports.create = [create = ports.create](bc::formats::Json snapshot) -> QCoro::Task<bc::workspaces::ShareLink> {
                QCoro::Task<bc::workspaces::ShareLink> making = create(std::move(snapshot));
                bc::workspaces::ShareLink link = co_await making;
                bc::telemetry::trackEvent(QStringLiteral("share_created"), {});
                co_return link;
            };
            new bc::workspaces::ShareCardDialog(window->window(), procName, surgeonName, ports);
        };
        return h;
    });
    bc::evidence::registerEvidenceTab();
    bc::evidence::registerLibraries(screens_, media_, library_,
                                    {{}, bc::evidence::curatedRecommendedVideos,
                                     [](const QString &url, const QString &title) { bc::evidence::openVideoWindow(url, title); }, {}, {}});
    bc::catalogue::registerBorrowTemplate(screens_, media_);
    bc::sync::registerScreens(screens_, auth_);
    bc::opreport::registerScreens(screens_);
    bc::catalogue::registerScreens(screens_, &media_);
    bc::formats::registerScreens(
        screens_, [this] { return templatePorts(); },
        templatesHooks());
    bc::settings::registerScreens(screens_, settingsActions_, media_, &links_);
    bc::notes::registerScreens(screens_, media_,
                               {[](bc::db::NotePage page) -> QCoro::Task<void> { co_await bc::notes::exportNotePageDocx(std::move(page)); },
                                [](bc::db::NotePage page) -> QCoro::Task<void> { co_await bc::notes::printNotePage(std::move(page)); }});
    bc::shell::registerSearchEverywhere(screens_, search_);
    bc::catalogue::registerSurgeonPanel(screens_, surgeonPanel_);
    bc::evidence::registerLiteratureRail(screens_, literature_);
    bc::evidence::registerAssistantPanel(screens_, assistant_, demo, [this] { auth_.openSitePage(QStringLiteral("signup")); });
    bc::shell::FirstCaseHooks firstCase;
    firstCase.starterCardNames = [] { return bc::demo::getStarterCardNames(); };
    firstCase.installStarterCard = [this](const QString &name, const QString &specialty) {
        return bc::demo::installStarterCard(services_, &lifecycle_, name, specialty).has_value();
    };
    bc::shell::registerLandingScreens(screens_, firstCase);
    if (!demo)
        bc::workspaces::registerReceiveScreens(screens_, receive_);
    if (!demo)
        bc::workspaces::registerScreens(screens_, workspaces_, {bc::workspaces::contributionsExportHook(services_, [this] {
            return bc::workspaces::storeContributionsExportPorts(
                services_, lifecycle_, workspaces_,
                copyPorts());
        }, bc::workspaces::saveContributionsWithDialog())}, [this] {
            return copyPorts();
        });
    else
        bc::demo::registerScreens(screens_, demoActions_);
    root_ = new bc::shell::App(services_, search_, &lifecycle_, appHooks(demo), screens_);
    if (!demo) {
        window_.setContent(root_);
    } else {
        // The demo bar runs above the whole program.
        auto *frame = new QWidget;
        frame->setAccessibleName(QStringLiteral("Bramblecrest demo"));
        auto *col = new QVBoxLayout(frame);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(0);
        bc::demo::DemoBarHooks bar;
        bar.restart = [this] { demoActions_.restartDemo(); };
        bar.openSignUp = [this] { auth_.openSitePage(QStringLiteral("signup")); };
        col->addWidget(new bc::demo::DemoBar(services_.store, bar));
        col->addWidget(root_, 1);
        window_.setContent(frame);
    }
    window_.setCloseGuard([root = root_] { return root->handleCloseRequest(); });
}

// What a pull brings from the account's other devices: the synced settings and the theme.
void Program::wirePullHooks()
{
    sync_.pull().setSyncedSettingHook([this](const QString &name, const QString &) {
        if (name == bc::db::SETTING_ANTHROPIC_API_KEY)
            media_.loadApiKey();
        else if (name == bc::db::SETTING_GEMINI_API_KEY)
            media_.loadGeminiKey();
        else
            media_.loadOECredentials();
    });
    sync_.pull().setThemeHook([root = root_](const QString &) { root->applyStoredTheme(); });
    sync_.pull().setPendingChangeTester([this](const QString &key) { return services_.pushes().hasPendingChange(key); });
    sync_.pull().checkWired();
}

// The API keys and the OE credentials, into the store.
void Program::loadSettings()
{
    media_.loadApiKey();
    media_.loadGeminiKey();
    media_.loadOECredentials();
}

void Program::start()
{
    // Telemetry starts only when the build or the environment names its keys.
    bc::telemetry::initTelemetry(bc::telemetry::telemetryEnvFromSettings(), &services_.store);
    root_->start();
    if (const std::optional<QString> userId = services_.userId(); userId && bc::sync::cloudClient().session())
        refreshProfile(account_, lifecycle_, *userId);
}

void Program::stop()
{
    bc::telemetry::stopTelemetry();
    sync_.pull().setSyncedSettingHook({});
    sync_.pull().setThemeHook({});
    sync_.pull().setPendingChangeTester({});
    window_.setCloseGuard({});
    delete window_.takeCentralWidget();
    root_ = nullptr;
    linkedAuth_ = nullptr;
    session_.attach(nullptr);
    realtime_.attach(nullptr, nullptr);
    services_.structure.ports.logActivity = {};
    workspaces_.setLifecycle(nullptr);
    sync_.uninstall();
    bc::media::setStoragePorts({});
    bc::media::setBucketPorts({});
}

// The first-paint, link and screen reports the start-up checks ask for through the environment.
void reportWhenAsked(bc::host::Application &app, bc::host::MainWindow &window, bc::host::DesktopHost &host,
                     const QElapsedTimer &sinceStart, bc::shell::App *root)
{
    if (qEnvironmentVariableIntValue("BRAMBLECREST_REPORT_GATE") && root) {
        auto report = [](bc::shell::Gate gate) {
            std::printf("gate=%s\n", qPrintable(bc::shell::gateName(gate)));
            std::fflush(stdout);
        };
        QObject::connect(root, &bc::shell::App::gateChanged, &app, report);
        report(root->gate());
    }
    if (qEnvironmentVariableIntValue("BRAMBLECREST_REPORT_FIRST_PAINT")) {
        QObject::connect(&window, &bc::host::MainWindow::firstPaint, &app, [&app, &sinceStart] {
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
}

int run(int argc, char **argv)
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    // Declared before the application so that it is removed after everything that may write to it.
    std::optional<QTemporaryDir> demoData;
    bc::evidence::prepareVideoWindows();
    bc::host::Application app(argc, argv);
    // From here on SIGTERM and SIGINT close the window once the event loop runs (nothing is lost, the
    // demo's folder is removed); before there is a window they end the loop.
    QPointer<QWidget> closeOnSignal;
    bc::host::TerminationSignals endOnSignal(
        [&closeOnSignal] {
            if (closeOnSignal)
                closeOnSignal->close();
            else
                QCoreApplication::quit();
        },
        [] { QCoreApplication::quit(); });
    bc::widgets::installAccessibleGuards();
    bc::widgets::installEnterPressesButtons();
    nameApplication();
    const CommandLine line = readCommandLine(app.arguments());
    // The demo keeps nothing: its data folder is a private temporary one, removed at exit, so the
    // user's own files are never read or written; it runs beside a normal instance under its own name.
    if (line.demo) {
        demoData.emplace();
        if (!demoData->isValid())
            throw std::runtime_error("the demo's temporary folder could not be made");
        bc::setConfigOverride(bc::cfg::dataDir, demoData->path());
        bc::setConfigOverride(bc::cfg::instanceName, bc::config(bc::cfg::instanceName) + QStringLiteral("-demo"));
    }

    // 1. single instance
    bc::host::SingleInstance instance(bc::config(bc::cfg::instanceName));
    if (!instance.claim(line.links.value(0)))
        return 0;
    // 2-9. the other bridges live behind the host facade
    bc::host::DesktopHost host(line.links);
    bc::Host::setInstance(&host);
    host.setReleaseInstance([&instance] { instance.release(); });
    QObject::connect(&instance, &bc::host::SingleInstance::linkReceived, &host, &bc::host::DesktopHost::deliverLink);

    const bc::host::AppContext context = bc::host::buildAppContextOnThread();
    applyLook(app);
    bc::host::MainWindow window(context.window);
    host.setDialogParent(&window);

    keepCloudSessionInFile();
    Program program(window, line, [&host](bool demo) { host.restartInDemo(demo); });
    program.start();
    // The error screen says we were notified only while crash reports are really sent.
    bc::host::setCrashReportingOn(bc::telemetry::telemetryStarted().crashReports);

    app.setErrorReporter([](const QString &text, QObject *receiver) {
        bc::telemetry::captureBoundaryError(text, bc::telemetry::screenTrailOf(receiver));
    });
    app.setOnUnhandledError([&window](const QString &) { window.showErrorScreen(); });
    reportWhenAsked(app, window, host, sinceStart, program.root());
    closeOnSignal = &window;
    window.show();
    const int status = app.exec();
    program.stop();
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
