// The 5,000-card vault of the store benchmarks: 1,000 procedures x 5 surgeons, each card with encrypted
// fields, a post-op plan and 50 steps, written into the open vault in one transaction.
#pragma once

#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/query.h"
#include "db/sqlite.h"
#include "db/vaultCrypto.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <cstdio>

namespace bc::bench {

// Fills the active vault with a fixed set of cards whose ids can be worked out from plain numbers,
// so a benchmark can name a seeded row without looking it up. The vault must already be open with
// its key ready when seedCardVault runs, because it encrypts the step texts before writing
// anything that uses them. Parent rows go in before the rows that refer to them: subspecialty and
// surgeons first, then a procedure, its shared text, its cards and their steps.
constexpr int kProcedures = 1000;
constexpr int kSurgeons = 5;
constexpr int kSteps = 50;

// Pads the number to four digits: 7 gives proc_0007 and 421 gives proc_0421, so for the seeded
// range text order is also number order.
inline QString procedureId(int p) { return QStringLiteral("proc_%1").arg(p, 4, 10, QLatin1Char('0')); }
// Counts letters up from a, so 2 gives dr_c.
inline QString surgeonId(int s) { return QStringLiteral("dr_%1").arg(QChar(u'a' + s)); }

inline void seedCardVault()
{
    QElapsedTimer timer;
    timer.start();
    db::createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 0});
    for (int s = 0; s < kSurgeons; ++s)
        db::createSurgeon({surgeonId(s), QStringLiteral("Surgeon %1").arg(s)});
    const db::Connection conn = db::getActiveDb();
    // The steps are inserted with plain SQL below, so their text has to be encrypted here. The
    // same 50 encrypted values are reused for all cards: 250,000 step rows cost 50 encryptions.
    QStringList stepTexts;
    for (int i = 0; i < kSteps; ++i)
        stepTexts << db::encryptText(QStringLiteral("Step %1: expose and protect, then the planned cut").arg(i + 1));
    const QString para = QStringLiteral("Supine on a radiolucent table, bump under the ipsilateral hip; ");
    db::withTransaction(conn, [&] {
        for (int p = 0; p < kProcedures; ++p) {
            const QString proc = procedureId(p);
            db::createProcedure({proc, QStringLiteral("knee"), QStringLiteral("Procedure %1").arg(p), {}});
            db::SharedContent shared;
            shared.overview = para.repeated(4);
            db::upsertSharedContent(proc, shared);
            for (int s = 0; s < kSurgeons; ++s) {
                db::ProcedureOverride card;
                card.setup = para.repeated(3);
                card.draping = para;
                card.general_notes = para.repeated(4);
                card.operative_note = QStringLiteral("<p>") + para.repeated(12) + QStringLiteral("</p>");
                card.postop = QJsonObject{{"dvt", "Aspirin 81 mg twice daily"}, {"wound", "Dry dressing"}};
                db::upsertOverride(proc, surgeonId(s), card);
                for (int i = 0; i < kSteps; ++i)
                    conn.execute(QStringLiteral("INSERT INTO procedure_steps (procedure_id, surgeon_id, step_number, "
                                                "step_text, is_critical, comment, is_highlighted) VALUES (?, ?, ?, ?, 0, '', 0)"),
                                 {proc, surgeonId(s), i + 1, stepTexts[i]});
            }
        }
    });
    // Moves the write-ahead log into the main database file and empties the log, so the file size
    // printed next includes the seeded rows.
    conn.execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    std::fprintf(stderr, "Seeded %d cards in %.1f s; vault file %.1f MB\n", kProcedures * kSurgeons,
                 timer.elapsed() / 1000.0, QFileInfo(conn.path()).size() / 1e6);
}

} // namespace bc::bench
