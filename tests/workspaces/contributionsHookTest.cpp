// "Export my contributions" on the program's own store and start-up with real vault files: the export
// switches into the program's vault and back to the personal one even when a builder throws, and the
// user is told what went wrong.
#include "support/storePorts.h"
#include "support/lifecyclePorts.h"
#include "store/scriptedDialogs.h"
#include "support/qtestRegistry.h"
#include "support/testUtil.h"

#include "core/error.h"
#include "db/vault.h"
#include "store/services.h"
#include "store/startup.h"
#include "support/fakePorts.h"
#include "workspaces/contributionsExport.h"

#include <QTest>

using namespace bc;

// Runs the export hook over a StoreServices and an AppLifecycle in which user u-1 has logged in,
// with both builders replaced by ones that throw. Each builder notes which vault is open when it
// is called, so the test can tell that the work took place in the program's vault and that
// database and store were both back in the personal one afterwards. The hook works asynchronously,
// and the test learns of its end from the message that ScriptedDialogs records.
class ContributionsHookTest : public QObject {
    Q_OBJECT

private slots:
    void backInTheStartingVaultWhenABuilderThrows()
    {
        test::TempAppData appData;
        test::ScriptedDialogs dialogs;
        test::FakeChangeFeed feeds;
        store::StorePorts ports = bc::test::testStorePorts();
        ports.feeds = &feeds;
        store::StoreState initial;
        initial.isAuthenticated = true;
        initial.authUser = store::makeRec(store::AuthUser{"u-1", "a@b.c", "A", "surgeon"});
        store::StoreServices services(ports, initial);
        store::AppLifecycle life(services, bc::test::testLifecyclePorts());
        QVERIFY(life.afterLogin(QStringLiteral("u-1")));
        QCOMPARE(db::getActiveScope().kind, db::kScopePersonal);

        QStringList seenIn;
        workspaces::ContributionsPorts p = workspaces::storeContributionsPorts(services, life);
        p.publishedEntities = [](QString) -> QCoro::Task<std::vector<workspaces::PublishedEntry>> {
            co_return std::vector<workspaces::PublishedEntry>{{"procedure", "p1", "Total Knee", "t"}, {"surgeon", "s1", "Dr A", "t"}};
        };
        // The co_return after the throw is out of reach, but it makes this lambda a coroutine. The
        // error is therefore kept in the task and raised where the task is awaited, not at the
        // call itself.
        const auto throwing = [&](QString) -> QCoro::Task<std::optional<workspaces::BuiltCopy>> {
            seenIn << db::getActiveScope().kind + u':' + services.state().activeScope;
            throw bc::Error(QStringLiteral("vault read failed"));
            co_return std::nullopt;
        };
        p.builders.insert("procedure", throwing);
        p.builders.insert("surgeon", throwing);

        bool saved = false;
        const auto hook = workspaces::contributionsExportHook(services, [&] { return p; }, [&](const QString &, const QByteArray &) {
            saved = true;
            return true;
        });
        hook(QStringLiteral("ws-9"));
        QTRY_VERIFY_WITH_TIMEOUT(!dialogs.calls.isEmpty(), 10000);
        // Two equal entries show that the first builder's error did not keep the second from
        // running, and that database and store agreed on the scope both times.
        QCOMPARE(seenIn, QStringList({db::kScopeWorkspace + QStringLiteral(":workspace"), db::kScopeWorkspace + QStringLiteral(":workspace")}));
        QCOMPARE(services.state().activeScope, QStringLiteral("personal"));
        QCOMPARE(db::getActiveScope().kind, db::kScopePersonal);
        QVERIFY(!services.state().scopeTransient);
        QVERIFY(!saved);
        QCOMPARE(dialogs.calls.last(), QStringLiteral("message|Export my contributions|") + workspaces::kNothingToExport);
    }
};

BC_QTEST_MAIN(ContributionsHookTest)
#include "contributionsHookTest.moc"
