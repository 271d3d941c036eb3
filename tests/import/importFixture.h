// A store on a real vault for the report import: the card fixture's knee procedures and surgeons plus
// procedures and a surgeon that the made-up reports name, with list writes that can be made to fail.
#pragma once

#include "store/cardFixture.h"

#include "import/reportImport.h"

#include <QFile>

namespace bc::test {

class ImportStoreTest : public CardStoreTest {
public:
    void SetUp() override
    {
        CardStoreTest::SetUp();
        db::createSubspecialty({QStringLiteral("sports"), QStringLiteral("Sports"), 1});
        db::createProcedure({QStringLiteral("total_knee"), QStringLiteral("knee"), QStringLiteral("Total Knee Arthroplasty"), {}});
        db::createProcedure({QStringLiteral("acl_recon"), QStringLiteral("sports"), QStringLiteral("ACL Reconstruction"), {}});
        db::createSurgeon({QStringLiteral("dr_okonkwo"), QStringLiteral("Miriam Okonkwo")});
        restartImport();
    }

    void restartImport()
    {
        restart();
        const store::ListIo real = store::vaultListIo();
        store::ListIo io = real;
        io.upsertSteps = guard(QStringLiteral("upsertSteps"), real.upsertSteps);
        io.addImplant = guard(QStringLiteral("addImplant"), real.addImplant);
        services->ports.listIo = io;
        services->store.set([](store::StoreState &s) {
            s.subspecialties = listOf(db::getSubspecialties());
            s.procedures = listOf(db::getProcedures());
            s.surgeons = listOf(db::getSurgeons());
        });
    }

    void signOut()
    {
        services->store.set([](store::StoreState &s) {
            s.authUser = nullptr;
            s.isAuthenticated = false;
        });
    }

    static QString fixture(const QString &name)
    {
        QFile f(qEnvironmentVariable("BC_SOURCE_DIR") + QStringLiteral("/tests/fixtures/import/") + name);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    static int countOf(const QString &haystack, const QString &needle) { return int(haystack.count(needle)); }
};

} // namespace bc::test
