/*
 * Binds each entry of the CardIo record to the repository function of the same name, so that card
 * loading and saving reach the open vault through the record alone. The lambdas capture nothing
 * and the record holds no state of its own.
 */
#include "store/cardIo.h"

#include "db/annotationRepo.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"

namespace bc::store {

CardIo vaultCardIo()
{
    CardIo io;
    io.getSharedContent = [](const QString &p) { return db::getSharedContent(p); };
    io.upsertSharedContent = [](const QString &p, const db::SharedContent &row) { db::upsertSharedContent(p, row); };
    io.getOverride = [](const QString &p, const QString &s) { return db::getOverride(p, s); };
    io.upsertOverride = [](const QString &p, const QString &s, const db::ProcedureOverride &row) {
        db::upsertOverride(p, s, row);
    };
    io.getSteps = [](const QString &p, const QString &s) { return db::getSteps(p, s); };
    io.getInstrumentsForProcedure = [](const QString &p, const QString &s) { return db::getInstrumentsForProcedure(p, s); };
    io.getImplants = [](const QString &p, const QString &s) { return db::getImplants(p, s); };
    io.getMediaForProcedure = [](const QString &p, const QString &s) {
        // A card without a surgeon comes here with an empty surgeon id, which has to become an
        // unset one for the repository, because an empty string would otherwise be passed on as a
        // surgeon.
        return db::getMediaForProcedure(p, std::nullopt, s.isEmpty() ? db::OptText() : db::OptText(s));
    };
    io.getAnnotatedImageIds = [](const QString &p) { return db::getAnnotatedImageIds(p); };
    io.getPlanImageIds = [](const QString &p) { return db::getPlanImageIds(p); };
    io.getProcedureById = [](const QString &p) { return db::getProcedureById(p); };
    io.getSurgeons = [] { return db::getSurgeons(); };
    return io;
}

} // namespace bc::store
