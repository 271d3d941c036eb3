/*
 * Fills the open vault from a procedure catalogue in one pass, testing each entry against sets of
 * normalised names and ids taken from a store snapshot. The snapshot keeps the state from before
 * the run, so the sets and the specialty map are extended by hand as things are created. A name
 * that fails is recorded and the run goes on. The remaining functions bind the load to the
 * built-in catalogue and word its outcome.
 */
#include "catalogue/libraryLoad.h"

#include "core/error.h"

#include "core/log.h"
#include "store/dialogs.h"
#include "store/services.h"

#include <QHash>
#include <QJsonArray>
#include <QSet>

namespace bc::catalogue {

LibraryLoadResult loadCatalogIntoVault(store::StoreServices &s, const ProcedureCatalog &catalog)
{
    LibraryLoadResult result;
    const auto before = s.snapshot();
    QSet<QString> names;
    QSet<QString> ids;
    for (const auto &p : *before->procedures) {
        names.insert(normalizeCatalogName(p->name));
        ids.insert(p->id);
    }
    QHash<QString, QString> specialtyByName;
    for (const auto &sp : *before->subspecialties) {
        const QString key = normalizeCatalogName(sp->name);
        // When two specialties have names that normalise alike, the first in the store's list
        // receives the procedures.
        if (!specialtyByName.contains(key))
            specialtyByName.insert(key, sp->id);
    }

    QSet<QString> seen;
    for (const CatalogGroup &group : catalog.subspecialties) {
        for (const CatalogEntry &entry : group.procedures) {
            const QString key = normalizeCatalogName(entry.name);
            if (seen.contains(key))
                continue; // the same name twice in one file: created once, nothing to report
            seen.insert(key);
            const QString id = store::procedureIdFromName(entry.name);
            // Different names can lead to one id, so the id is tested as well; an id created
            // earlier in this run counts as taken too.
            if (names.contains(key) || ids.contains(id)) {
                ++result.updated;
                continue;
            }
            try {
                const QString groupKey = normalizeCatalogName(group.subspecialty);
                QString specialtyId = specialtyByName.value(groupKey);
                if (specialtyId.isEmpty()) {
                    // Entered in the map before the procedure is added: if that addition throws,
                    // the group's next entry reuses this specialty instead of creating a second
                    // one.
                    specialtyId = s.structure.addSubspecialty(group.subspecialty.trimmed());
                    specialtyByName.insert(groupKey, specialtyId);
                }
                const QString created = s.structure.addProcedure(entry.name.trimmed(), specialtyId, QJsonArray::fromStringList(entry.cpt));
                names.insert(key);
                ids.insert(created);
                ++result.imported;
            } catch (...) {
                result.errors << QStringLiteral("%1: %2").arg(entry.name.trimmed(), bc::errorText(std::current_exception()));
            }
        }
    }

    // Each addition opened the new card; the card that was open before comes back.
    const auto now = s.snapshot();
    if (result.imported > 0 && now->selectedProcId != before->selectedProcId) {
        s.store.set([&](store::StoreState &st) { st.selectedProcId = before->selectedProcId; });
        try {
            // A failure here is logged and not added to the errors, since the procedures exist by
            // now and their counts must still be returned.
            s.card.loadProcedureData(before->selectedProcId, before->activeSurgeonId);
        } catch (...) {
            log::warn("Bramblecrest", QStringLiteral("could not reopen the card after loading the library: ") +
                                          bc::errorText(std::current_exception()));
        }
    }
    return result;
}

std::function<LibraryLoadResult()> libraryLoader(store::StoreServices &s)
{
    // The services are captured by reference, so they must outlive the returned function.
    return [&s] { return loadCatalogIntoVault(s, procedureNameCatalog()); };
}

int libraryNameCount()
{
    static const int count = distinctCatalogNames(procedureNameCatalog());
    return count;
}

QString libraryLoadedMessage(const LibraryLoadResult &result)
{
    // One gives "Added 1 procedure.", zero gives "Added 0 procedures."; collected errors are not
    // part of the text.
    QString text = QStringLiteral("Added %1 procedure%2").arg(result.imported).arg(result.imported == 1 ? QString() : QStringLiteral("s"));
    if (result.updated != 0)
        text += QStringLiteral(" (%1 you already had were left as they are)").arg(result.updated);
    return text + u'.';
}

} // namespace bc::catalogue
