// The specialty delete question counts the procedures the cloud holds under the specialty, read by the
// program's own cloud peek from the stand-in cloud, and the delete takes the ones only the cloud has.
#include "sidebarTestFixture.h"
#include "support/qtestRegistry.h"

#include "cloud/cloudFixture.h"
#include "core/config.h"
#include "shell/ui/sidebarDialogs.h"
#include "store/keys.h"
#include "sync/cloudClient.h"
#include "sync/cloudTables.h"
#include "workspaces/copyPorts.h"

#include <QDateTime>
#include <QJsonArray>

using namespace bc;
using namespace bc::shell;

class SidebarCloudCountTest : public QObject {
    Q_OBJECT
private slots:
    void deleteQuestionCountsTheCloudsProcedures()
    {
        CloudFixture &f = CloudFixture::shared();
        QVERIFY2(f.ok(), qPrintable(f.error()));
        // The network allow-list admits the configured cloud only.
        setConfigOverride(cfg::cloudUrl, f.baseUrl());
        setConfigOverride(cfg::cloudAnonKey, QString::fromLatin1(f.anonKey()));
        const TestAccount account = f.createAccount(QStringLiteral("sidebar"));
        sync::CloudClient client(f.baseUrl(), QString::fromLatin1(f.anonKey()), sync::CloudClient::Options{false, true, true});
        client.setSession(sync::CloudSession::fromJson(account.session));

        // The cloud has two procedures under Knee that this device lacks, one it has, and one deleted.
        QJsonArray rows;
        const auto row = [&](const QString &id, const QString &specialty, bool deleted) {
            rows.append(sync::withScopeKey({{"id", id}, {"subspecialty_id", specialty}, {"name", id}, {"cpt_codes", "[]"},
                                            {"sort_order", 0}, {"body_part", QJsonValue()}, {"deleted", deleted},
                                            {"updated_at", sync::cloudTimestamp(QDateTime::currentMSecsSinceEpoch())}},
                                           {}, account.id));
        };
        row("tka", "knee", false);
        row("cloud_only_1", "knee", false);
        row("cloud_only_2", "knee", false);
        row("removed", "knee", true);
        row("thr", "hip", false);
        sync::RestQuery insert(QStringLiteral("sync_procedures"));
        insert.onConflict({QStringLiteral("user_id"), QStringLiteral("id")});
        int status = 0;
        try {
            status = test::runTask(
                         client.rest("POST", insert, rows, sync::RestOptions{{QStringLiteral("resolution=merge-duplicates")}, false}))
                         .status;
        } catch (const std::exception &e) {
            QFAIL(e.what());
        }
        QCOMPARE(status, 201);

        {
            // Signed out there is no cloud to ask: it holds none, which is not the same as unknown.
            test::SidebarRig signedOut(false);
            const std::optional<QStringList> none =
                test::runTask(workspaces::cloudSpecialtyPeek(*signedOut.services, client)(QStringLiteral("knee")));
            QVERIFY(none && none->isEmpty());
        }
        test::SidebarRig rig;
        rig.services->structure.ports.cloudPeekSpecialtyProcedures = workspaces::cloudSpecialtyPeek(*rig.services, client);
        rig.sidebar->confirmDeleteSpecialty(QStringLiteral("knee"));
        auto *dialog = rig.window->findChild<DeleteDialog *>();
        QVERIFY(dialog);
        QCOMPARE(dialog->question(), QStringLiteral("Delete \"Knee\" and its 3 procedures? This cannot be undone."));
        // 3 on this device united with the cloud's 3 live ones, one of them shared: 5.
        QTRY_COMPARE(dialog->question(), QStringLiteral("Delete \"Knee\" and its 5 procedures? This cannot be undone."));
        QCOMPARE(dialog->cloudNote(), QString());
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("deleteConfirm")), Qt::LeftButton);
        const QString vault = store::keys::vaultTag(rig.state());
        for (const char *id : {"tka", "cloud_only_1", "cloud_only_2"})
            QVERIFY2(rig.services->card.isRemovedElsewhere(vault, QLatin1String(id), std::nullopt), id);
        for (const char *id : {"removed", "thr"})
            QVERIFY2(!rig.services->card.isRemovedElsewhere(vault, QLatin1String(id), std::nullopt), id);
    }

    void cleanupTestCase()
    {
        clearConfigOverrides();
        // No GoogleTest environment ends the shared fixture in a QtTest run: its cluster would outlive the test.
        CloudFixture::shared().stop();
    }
};

BC_QTEST_MAIN(SidebarCloudCountTest)
#include "sidebarCloudCountTest.moc"
