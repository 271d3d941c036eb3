// Seeds a throw-away app data folder (BRAMBLECREST_DATA_DIR) for the whole-program walk: the
// personal vault of one remembered account with two specialties, three procedures and a surgeon,
// and the sign-in session the program restores at start. No network is involved: the profile read
// fails and the account stays signed in on the device.
//
// Usage: e2e_seed_vault <account id>
#include "core/config.h"
#include "db/catalogueRepo.h"
#include "db/vault.h"
#include "store/startup.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonObject>
#include <cstdio>
#include <exception>

using namespace bc;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2 || config(cfg::dataDir).isEmpty()) {
        std::fprintf(stderr, "usage: BRAMBLECREST_DATA_DIR=<folder> e2e_seed_vault <account id>\n");
        return 2;
    }
    const QString account = QString::fromUtf8(argv[1]);
    try {
        db::initDB({db::kScopePersonal, {}, account});
        db::createSubspecialty({"knee", "Knee", 10});
        db::createSubspecialty({"hip", "Hip", 20});
        db::createProcedure({"tka", "knee", "Total Knee Arthroplasty", {}});
        db::createProcedure({"acl", "knee", "ACL Reconstruction", {}});
        db::createProcedure({"tha", "hip", "Total Hip Arthroplasty", {}});
        db::createSurgeon({"dr_a", "Avery"});
        db::closeAllVaults();

        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QJsonObject user{{"id", account}, {"email", "walk@example.test"}, {"created_at", "2026-01-01T00:00:00Z"},
                               {"last_sign_in_at", "2026-01-01T00:00:00Z"}};
        store::saveSessionFile(appDataDir() + QStringLiteral("/cloud_session.json"),
                               {{"access_token", "walk-access"}, {"refresh_token", "walk-refresh"},
                                {"token_type", "bearer"}, {"expires_in", 3600}, {"expires_at", now + 3600}, {"user", user}});
    } catch (const std::exception &e) {
        std::fprintf(stderr, "seeding failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
