// The vault calls of card loading and saving, as one small record of functions: the open vault's
// repositories in the program, a wrapper with failures switched on in tests. Every call is
// synchronous and throws on failure. Names are the repository functions' names, which the load's
// failure log lines use.
#pragma once

#include "db/records.h"

#include <QList>
#include <functional>
#include <optional>

namespace bc::store {

struct CardIo {
    std::function<std::optional<db::SharedContent>(const QString &procId)> getSharedContent;
    std::function<void(const QString &procId, const db::SharedContent &row)> upsertSharedContent;
    std::function<std::optional<db::ProcedureOverride>(const QString &procId, const QString &surgeonId)> getOverride;
    std::function<void(const QString &procId, const QString &surgeonId, const db::ProcedureOverride &row)> upsertOverride;
    std::function<QList<db::ProcedureStep>(const QString &procId, const QString &surgeonId)> getSteps;
    std::function<QList<db::CardInstrument>(const QString &procId, const QString &surgeonId)> getInstrumentsForProcedure;
    std::function<QList<db::Implant>(const QString &procId, const QString &surgeonId)> getImplants;
    // The procedure's media for one surgeon, with the procedure's media that belong to no surgeon.
    std::function<QList<db::MediaItem>(const QString &procId, const QString &surgeonId)> getMediaForProcedure;
    std::function<QList<qint64>(const QString &procId)> getAnnotatedImageIds;
    std::function<QList<qint64>(const QString &procId)> getPlanImageIds;
    std::function<std::optional<db::Procedure>(const QString &procId)> getProcedureById;
    std::function<QList<db::Surgeon>()> getSurgeons;
};

// The repositories of the open vault.
CardIo vaultCardIo();

} // namespace bc::store
