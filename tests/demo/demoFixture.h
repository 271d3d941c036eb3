// A store with its lifecycle whose start is the demo's, on the program's in-memory vault, with the
// demo's device storage in a map.
#pragma once

#include "support/storePorts.h"
#include "support/lifecyclePorts.h"
#include "db/dbTestUtil.h"
#include "demo/demoActions.h"
#include "store/services.h"
#include "store/startup.h"

#include <QHash>
#include <memory>

namespace bc::test {

// Counts the rows of one table by a direct query, past the store. The name is joined into the SQL
// as it stands, so pass only fixed table names. COUNT(*) gives one row even for an empty table,
// which therefore reads as 0.
inline int rowCount(const QString &table)
{
    return db::dbSelect(QStringLiteral("SELECT COUNT(*) AS n FROM ") + table).value(0).value(QStringLiteral("n")).toInt();
}

class DemoStoreTest : public VaultTest {
protected:
    void SetUp() override
    {
        setClock(&fake);
        store::StorePorts ports = bc::test::testStorePorts();
        ports.readAccountPref = [this](const QString &key, const store::OptText &) -> store::OptText {
            return prefs.contains(key) ? store::OptText(prefs.value(key)) : std::nullopt;
        };
        ports.writeAccountPref = [this](const QString &key, const QString &value, const store::OptText &) { prefs.insert(key, value); };
        services = std::make_unique<store::StoreServices>(ports);
        demo::DemoPorts dp;
        dp.readLocal = [this](const QString &k) { return local.contains(k) ? store::OptText(local.value(k)) : std::nullopt; };
        dp.writeLocal = [this](const QString &k, const QString &v) { local.insert(k, v); };
        dp.removeLocal = [this](const QString &k) { local.remove(k); };
        // dp takes its own copy here, so assigning the member after SetUp changes nothing. Left
        // unset, the port keeps its default.
        if (openVault)
            dp.openVault = openVault;
        demo = std::make_unique<demo::DemoActions>(*services, dp);
        store::LifecyclePorts lp = bc::test::testLifecyclePorts();
        // demo and life need each other: this lambda looks demo up only when the start runs, and
        // setLifecycle closes the circle once life exists.
        lp.demoStart = [this] { demo->start(); };
        lp.initDB = [](const db::VaultRequest &) { db::initMemoryVault(); };
        lp.readLocal = dp.readLocal;
        lp.writeLocal = dp.writeLocal;
        lp.removeLocal = dp.removeLocal;
        life = std::make_unique<store::AppLifecycle>(*services, lp);
        demo->setLifecycle(life.get());
    }
    void TearDown() override
    {
        // life and demo were built on *services, so services must be the last of the three to go.
        life.reset();
        demo.reset();
        services.reset();
        VaultTest::TearDown();
    }
    const store::StoreState &state() const { return services->state(); }

    std::function<void()> openVault; // set before SetUp to replace the vault's opening
    // Demo and lifecycle share this one map, so a choice seeded before initApp is what the start
    // reads.
    QHash<QString, QString> local;
    QHash<QString, QString> prefs;
    std::unique_ptr<store::StoreServices> services;
    std::unique_ptr<demo::DemoActions> demo;
    std::unique_ptr<store::AppLifecycle> life;
};

} // namespace bc::test
