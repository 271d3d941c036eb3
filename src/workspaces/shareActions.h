// Getting one surgeon's card of the personal vault ready to share: read as a copy of that one card
// without files, cut down to its shareable parts, checked, and scanned for patient data.
#pragma once

#include "workspaces/copyToScope.h"
#include "workspaces/shareCard.h"

namespace bc::workspaces {

struct PreparedShare {
    formats::Json snapshot;
    QList<PatientDataFlag> flags;
    ShareCounts counts;
};

inline const QString kShareCardGone = QStringLiteral("That card is no longer here.");
inline const QString kShareProgramCard = QStringLiteral("Program cards can't be shared.");

// inPersonalVault: the open vault is the personal one. Throws the refusal's text.
QCoro::Task<PreparedShare> prepareShareCard(QString procedureId, QString surgeonId, bool inPersonalVault,
                                            std::function<bool(const QString &)> isLibrarySurgeon, CopyPorts ports);

} // namespace bc::workspaces
