// Each boundary the program relies on is checked where it is built: a missing one stops the program at
// once, naming the struct and the members left empty, instead of quietly turning a feature off. The
// demo may leave out what it has no use for (the cloud, the tour, the update check, receiving a card).
#include "support/appHooks.h"
#include "support/authPorts.h"
#include "support/lifecyclePorts.h"
#include "support/storePorts.h"

#include "catalogue/searchActions.h"
#include "catalogue/ui/borrowPorts.h"
#include "catalogue/ui/borrowTemplate.h"
#include "demo/demoActions.h"
#include "demo/ui/catalogResumePrompt.h"
#include "media/settingsMediaActions.h"
#include "settings/settingsActions.h"
#include "shell/ui/app.h"
#include "store/services.h"
#include "store/startup.h"
#include "sync/authActions.h"
#include "sync/cloudClient.h"
#include "sync/pullEngine.h"
#include "workspaces/contributionsExport.h"
#include "workspaces/copyPorts.h"
#include "workspaces/receiveShare.h"

#include <QWidget>
#include <gtest/gtest.h>

using namespace bc;

namespace {

// The pattern is a regular expression searched for in the error output, and build is the code
// expected to stop the program.
struct Row {
    const char *missing; // what the program reports, as a pattern
    std::function<void(store::StoreServices &services)> build;
};

// Builds the app and destroys it again on return. A caller learns of a missing hook only by the
// process ending, so simply returning means the hooks were accepted.
void buildApp(store::StoreServices &services, shell::AppHooks hooks)
{
    catalogue::SearchActions search(services);
    shell::App app(services, search, nullptr, std::move(hooks));
}

} // namespace

TEST(RequiredHooks, ABoundaryLeftEmptyStopsTheProgramWhereItIsBuilt)
{
    // In this style each death check starts the test program anew and runs this test again up to
    // that check, so everything before it has to be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A pattern that ends in a line break also fixes the end of the list: "flushCloud\n" does not
    // match a report of "flushCloud, showTour". Patterns without it would still match if more
    // names followed.
    const std::vector<Row> rows = {
        {"StorePorts is missing required hooks: outbox, feeds", [](store::StoreServices &) { store::StoreServices bare{store::StorePorts{}}; }},
        {"AppHooks is missing required hooks: flushCloud\n",
         [](store::StoreServices &s) {
             shell::AppHooks hooks = test::testAppHooks(s);
             // Starting from a full set and emptying one member shows that this member alone is
             // enough to stop the program.
             hooks.flushCloud = nullptr;
             buildApp(s, hooks);
         }},
        {"AppHooks is missing required hooks: publishEditing\n",
         [](store::StoreServices &s) {
             // The flag asks for the set that is also used for the demo below, so publishEditing
             // is required even there.
             shell::AppHooks hooks = test::testAppHooks(s, true);
             hooks.publishEditing = nullptr;
             buildApp(s, hooks);
         }},
        {"SettingsPorts is missing required hooks: onRealtimeDiag, pullNow, listShareLinks, stopShareLink",
         [](store::StoreServices &s) { settings::SettingsActions actions(s, {}); }},
        {"ReceivePorts is missing required hooks: fetch, reportSaved",
         [](store::StoreServices &s) { workspaces::ReceiveShareActions receive(s.store, {}, false); }},
        {"AuthPorts is missing required hooks: openExternal\n",
         [](store::StoreServices &s) {
             // The sign-in actions take the lifecycle by name, so it is built first and, as a
             // local declared earlier, is destroyed after them.
             store::AppLifecycle life(s, test::testLifecyclePorts());
             sync::AuthPorts ports = test::testAuthPorts();
             ports.openExternal = nullptr;
             sync::AuthActions auth(s, life, ports);
         }},
        {"DemoPorts is missing required hooks: readLocal, writeLocal, removeLocal",
         [](store::StoreServices &s) { demo::DemoActions actions(s, {}); }},
        {"CatalogResumePorts is missing required hooks: accountId", [](store::StoreServices &) { demo::CatalogResumePrompt prompt({}); }},
        {"ContributionsPorts is missing required hooks: userId, publishedEntities",
         [](store::StoreServices &s) {
             // The ports come from a function, and the returned hook is never run here. The empty
             // ports must therefore be noticed while the hook is being made.
             workspaces::contributionsExportHook(s, [] { return workspaces::ContributionsPorts{}; },
                                                 [](const QString &, const QByteArray &) { return false; });
         }},
        {"BorrowPorts is missing required hooks: afterMedia\n",
         [](store::StoreServices &s) {
             media::SettingsMediaActions media(s);
             catalogue::BorrowPorts ports = catalogue::programBorrowPorts(s.store, s.save, s.list, media);
             ports.afterMedia = nullptr;
             QWidget window;
             new catalogue::BorrowTemplate(&window, catalogue::BorrowDeps{s.store, ports, {}});
         }},
        {"PullPorts is missing required hooks: syncedSettingPulled, setTheme, pendingChangeTester",
         [](store::StoreServices &) { sync::PullEngine::create({})->checkWired(); }},
        {"TemplateReach is missing required hooks: pushFullBackfill",
         [](store::StoreServices &) {
             sync::CloudClient client(QStringLiteral("http://127.0.0.1:1"), QStringLiteral("anon"), {false, false, false});
             workspaces::TemplateReach::cloud(client, {});
         }},
    };
    for (const Row &row : rows) {
        // New services for each row, so no row depends on what another one built.
        store::StoreServices services{test::testStorePorts()};
        // The row runs in a child process, so its end does not stop the loop. The check passes
        // only if the child dies and its error output matches the pattern.
        EXPECT_DEATH(row.build(services), std::string("programming fault: ") + row.missing) << row.missing;
    }

    // The demo has no cloud, no tour, no update check and receives no card.
    store::StoreServices services{test::testStorePorts()};
    shell::AppHooks demo = test::testAppHooks(services, true);
    // The same empty flushCloud stops the program in the row above; here the demo's set makes it
    // acceptable.
    demo.flushCloud = nullptr;
    demo.syncCustomLinks = nullptr;
    demo.shouldShowTour = nullptr;
    demo.showTour = nullptr;
    demo.procedureEditor = nullptr;
    demo.checkForUpdate = nullptr;
    demo.showUpdateOffer = nullptr;
    demo.unseenReleases = nullptr;
    demo.showWhatsNew = nullptr;
    demo.markReleasesSeen = nullptr;
    // There is no EXPECT here: a hook wrongly required would end the whole test program at this
    // call.
    buildApp(services, demo);
    // The same empty ports as in the ReceivePorts row, accepted because the last argument is now
    // true.
    workspaces::ReceiveShareActions demoReceive(services.store, {}, true);
}
