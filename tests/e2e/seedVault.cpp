// Seeds a throw-away app data folder (BRAMBLECREST_DATA_DIR) for the whole-program walk: the
// personal vault of one remembered account with two specialties, three procedures, a surgeon with a
// note on their hip card (a card to borrow from), a case cart picture (a small local copy) of the
// first card, and the sign-in session the program restores at start. No network is involved: the
// profile read fails and the account stays signed in on the device.
//
// Usage: e2e_seed_vault <account id>
#include "core/config.h"
#include "core/localStorage.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "db/vault.h"
#include "store/startup.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QPainter>
#include <QPdfWriter>
#include <cstdio>
#include <exception>
#include <stdexcept>

using namespace bc;

namespace {

// A two-page PDF in the card's post-op protocol documents: the document the walk annotates.
void seedProtocolDocument()
{
    const QString folder = appDataDir() + QStringLiteral("/procedure_media/tka/postop_protocol");
    QDir().mkpath(folder);
    const QString name = QStringLiteral("1700000000001_walk-protocol.pdf");
    const QString path = folder + QLatin1Char('/') + name;
    {
        QPdfWriter pdf(path);
        pdf.setPageSize(QPageSize(QPageSize::A5));
        pdf.setResolution(72);
        QPainter painter(&pdf);
        if (!painter.isActive())
            throw std::runtime_error("could not write the seeded document");
        painter.fillRect(QRect(40, 40, 200, 30), Qt::darkBlue);
        pdf.newPage();
        painter.fillRect(QRect(40, 40, 200, 30), Qt::darkGreen);
    }
    if (QFileInfo(path).size() <= 0)
        throw std::runtime_error("could not write the seeded document");
    db::addMedia({QStringLiteral("tka"), std::nullopt, std::nullopt, path, name, QStringLiteral("postop_protocol"), std::nullopt});
}

} // namespace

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
        // The surgeon's hip card holds one thing the borrow walk copies into the knee card.
        db::ProcedureOverride hip;
        hip.xray_preop_notes = QStringLiteral("Walk borrowed: standing long-leg films");
        db::upsertOverride(QStringLiteral("tha"), QStringLiteral("dr_a"), hip);
        // An 8 x 8 PNG: the picture of the Case Cart gallery the walk renames.
        static const unsigned char png[] = {
            0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
            0x00, 0x08, 0x00, 0x00, 0x00, 0x08, 0x08, 0x02, 0x00, 0x00, 0x00, 0x4b, 0x6d, 0x29, 0xdc, 0x00, 0x00, 0x00,
            0x11, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xd8, 0x52, 0x11, 0x80, 0x15, 0x31, 0x0c, 0x2d, 0x09, 0x00,
            0x37, 0xf3, 0x5f, 0x01, 0x68, 0xb2, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42,
            0x60, 0x82};
        const QString folder = appDataDir() + QStringLiteral("/procedure_media/tka/case_cart");
        QDir().mkpath(folder);
        const QString picture = folder + QStringLiteral("/1700000000000_walk-tray.png");
        QFile file(picture);
        if (!file.open(QIODevice::WriteOnly) || file.write(reinterpret_cast<const char *>(png), sizeof png) != qint64(sizeof png))
            throw std::runtime_error("could not write the seeded picture");
        file.close();
        db::addMedia({QStringLiteral("tka"), std::nullopt, std::nullopt, picture, QStringLiteral("1700000000000_walk-tray.png"),
                      QStringLiteral("case_cart"), std::nullopt});
        seedProtocolDocument();
        db::closeAllVaults();

        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QJsonObject user{{"id", account}, {"email", "walk@example.test"}, {"created_at", "2026-01-01T00:00:00Z"},
                               {"last_sign_in_at", "2026-01-01T00:00:00Z"}};
        store::saveSessionFile(appDataDir() + QStringLiteral("/cloud_session.json"),
                               {{"access_token", "walk-access"}, {"refresh_token", "walk-refresh"},
                                {"token_type", "bearer"}, {"expires_in", 3600}, {"expires_at", now + 3600}, {"user", user}});
        // This device already showed the guided tour: the walk starts on the program, not on the tour.
        localStorage().setItem(QStringLiteral("bramblecrest_onboarded_v1"), QStringLiteral("true"));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "seeding failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
