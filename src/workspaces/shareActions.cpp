/*
 * Turns one surgeon's card into a checked snapshot with its flags and counts, refusing by throwing
 * bc::Error. The checks on procedure, surgeon, vault and library name run before the copy is read,
 * cut down by buildShareSnapshot and validated. The patient-data scan comes last and only adds
 * flags; it doesn't refuse.
 */
#include "workspaces/shareActions.h"

#include "core/error.h"
#include "db/catalogueRepo.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace bc::workspaces {

// Parameters are taken by value because isLibrarySurgeon is used again after the co_await, when a
// caller's temporaries may be gone.
QCoro::Task<PreparedShare> prepareShareCard(QString procedureId, QString surgeonId, bool inPersonalVault,
                                            std::function<bool(const QString &)> isLibrarySurgeon, CopyPorts ports)
{
    const std::optional<db::Procedure> procedure = db::getProcedureById(procedureId);
    std::optional<db::Surgeon> surgeon;
    for (const db::Surgeon &s : db::getSurgeons())
        if (s.id == surgeonId)
            surgeon = s;
    if (!procedure || !surgeon)
        throw bc::Error(kShareCardGone);
    if (!inPersonalVault)
        throw bc::Error(kShareProgramCard);
    if (isLibrarySurgeon && isLibrarySurgeon(surgeon->name))
        throw bc::Error(*shareMessage(QStringLiteral("library")));
    ProcedureCopy copy;
    try {
        QCoro::Task<ProcedureCopy> reading = buildProcedureCopy(procedureId, QStringList{surgeonId}, false, ports);
        copy = co_await reading;
    } catch (const bc::Error &e) {
        // Matched by message text: this one error becomes the empty-card refusal, and others pass
        // on unchanged.
        if (e.message() == kCopySelectSurgeon)
            throw bc::Error(*shareMessage(QStringLiteral("empty")), QStringLiteral("empty"));
        throw;
    }
    const QJsonArray codes = QJsonDocument::fromJson(procedure->cpt_codes.value_or(QString()).toUtf8()).array();
    PreparedShare out;
    out.snapshot = buildShareSnapshot(copy.bundle.procedures.front(), codes);
    if (const std::optional<ShareFinding> finding = validateShareSnapshot(out.snapshot, isLibrarySurgeon))
        throw bc::Error(finding->message, finding->code);
    out.flags = scanForPatientData(out.snapshot);
    out.counts = shareCounts(out.snapshot);
    co_return out;
}

} // namespace bc::workspaces
