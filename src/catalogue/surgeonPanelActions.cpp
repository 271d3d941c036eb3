/*
 * Reads one card row through the store's card port and turns each panel column into the text the
 * panel edits. A failed read gives no object at all, while a card without a row gives an object
 * with every field empty.
 */
#include "catalogue/surgeonPanelActions.h"

#include "catalogue/surgeonPanelText.h"
#include "core/error.h"
#include "core/log.h"
#include "db/records.h"
#include "store/services.h"

namespace bc::catalogue {

std::optional<QJsonObject> SurgeonPanelActions::readPanelFields(const QString &procId, const QString &surgeonId)
{
    std::optional<db::ProcedureOverride> row;
    try {
        row = s_.ports.cardIo.getOverride(procId, surgeonId);
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("surgeon panel read failed: ") + errorText(std::current_exception()));
        return std::nullopt;
    }
    QJsonObject out;
    for (const SurgeonPanelField &f : surgeonPanelFields()) {
        // A missing row must not be dereferenced; its null text passes through the same conversion
        // as a stored one.
        const QString stored = row ? db::fieldValue(*row, f.key).toString() : QString();
        out.insert(f.key, panelFieldText(f.key, stored));
    }
    return out;
}

} // namespace bc::catalogue
