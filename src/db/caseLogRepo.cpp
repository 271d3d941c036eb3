/*
 * Reads the whole case log from the personal vault through getPersonalDb(), independent of which
 * vault is active for catalogue work.
 */
#include "db/caseLogRepo.h"

#include "db/mediaRepo.h"
#include "db/vault.h"

namespace bc::db {

QList<OrSession> getAllOrSessions()
{
    return recordsFromRows<OrSession>(getPersonalDb().select(
        QStringLiteral("SELECT id, procedure_id, surgeon_id, started_at, completed_at, steps_done, notes "
                       "FROM or_sessions ORDER BY id")));
}

} // namespace bc::db
