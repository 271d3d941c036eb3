// Edits of the library's structure (specialties, procedures, surgeons), the user's custom sections and
// the notebook. Each writes the vault first and only then changes the store; with a signed-in user it
// queues the cloud write with the row as the vault now holds it, in the outbox of the vault the edit
// was made in. Renames, moves and reorders record undo entries whose undo and redo call the same
// actions without recording. Deletions take effect at once (the screens confirm first).
#pragma once

#include "store/saveActions.h"
#include "store/state.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::store {

class StoreServices;

// The reduction of a name used for ids: lower case, letters of every script kept without their
// accents (decomposed, combining marks dropped), each run of white space one "_", every other
// character that is not a letter, digit or "_" dropped. "Müller" gives "muller".
QString reduceNameForId(const QString &name);
// The ids made from names; empty when the name holds no letter or digit.
QString procedureIdFromName(const QString &name);
QString surgeonIdFromName(const QString &name);

// The error code of an addition whose id is already in the vault; the existing id is the error's details.
inline constexpr const char *kDuplicateCode = "DUPLICATE";

// The ids of the live procedures the cloud lists under a specialty in the open scope. None when the
// cloud could not be read (offline, refused, no answer); an empty list when it holds none.
using SpecialtyCloudPeek = std::function<QCoro::Task<std::optional<QStringList>>(QString specialtyId)>;

// The peek of a program without a cloud (the demo): the cloud holds nothing.
SpecialtyCloudPeek noCloudSpecialtyPeek();

// What structure edits reach outside the store. Left empty: no analytics, no activity log, nothing
// counts as a built-in name, and the cloud holds nothing. The program must plug in the cloud peek
// (checked by StructureActions::setPorts).
struct StructurePorts {
    std::function<void(const QString &event, const QJsonObject &properties)> trackEvent;
    std::function<bool(const QString &name)> isLibraryProcedureName;
    std::function<bool(const QString &name)> isLibrarySurgeonName;
    // Workspace activity: entity ("procedure", "surgeon", "specialty"), id, action, detail.
    std::function<void(const QString &entity, const QString &id, const QString &action, const QString &detail)> logActivity;
    // Required: the program's cloud read, or noCloudSpecialtyPeek() where there is no cloud.
    SpecialtyCloudPeek cloudPeekSpecialtyProcedures;

    QStringList missingRequired() const;
};

// What the cloud answered about a specialty's procedures, and the vault it was asked in.
struct SpecialtyCloudProcedures {
    QString specialtyId;
    int epoch = -1;
    // The procedures the cloud lists under it that this device does not hold.
    QStringList ids;
};

struct SortOrderChange {
    QString id;
    qint64 sortOrder = 0;
};

class StructureActions {
public:
    static constexpr qint64 kSectionPushDelayMs = 1500;

    explicit StructureActions(StoreServices &s) : s_(s) {}

    StructurePorts ports;
    // Installs the program's ports; stops the program when a required one is missing.
    void setPorts(StructurePorts p);

    // ---- Procedures and specialties (every failure throws bc::Error; the try forms never throw)
    // cptCodes: texts or objects with a "code".
    QString addProcedure(const QString &name, const QString &subspecialtyId, const QJsonArray &cptCodes = {});
    void renameProcedure(const QString &id, const QString &name, bool record = true);
    void setProcedureGroup(const QString &id, const QString &group, bool record = true);
    void moveProcedure(const QString &id, const QString &subspecialtyId, bool record = true);
    void reorderProcedures(const std::vector<SortOrderChange> &orders, bool record = true);
    void deleteProcedure(const QString &id);
    QString addSubspecialty(const QString &name);
    void renameSubspecialty(const QString &id, const QString &name, bool record = true);
    void reorderSubspecialties(const std::vector<SortOrderChange> &orders, bool record = true);
    // Asks the cloud which procedures it holds under the specialty in the open scope that this device
    // does not. None when it could not answer (logged); never throws.
    QCoro::Task<std::optional<SpecialtyCloudProcedures>> peekSpecialtyProcedures(QString id);
    // Deletes the specialty and its procedures. cloud is what peekSpecialtyProcedures answered: the
    // procedures it names that this device still does not hold are removed with the rest, so that
    // they do not outlive their specialty. Without an answer (offline), or with one asked for another
    // specialty or in another vault, only the procedures on this device are.
    void deleteSubspecialty(const QString &id, const std::optional<SpecialtyCloudProcedures> &cloud);

    // ---- Surgeons
    QString addSurgeon(const QString &name, const OptText &subspecialtyId = std::nullopt);
    // fields: surgeon columns (name, role, photo_path, photo_storage_path, ...).
    void updateSurgeon(const QString &id, const QJsonObject &fields, bool record = true);
    void setSurgeonSubspecialties(const QString &id, const QStringList &specialtyIds);
    void setPrimarySurgeonSpecialty(const QString &id, const QString &specialtyId);
    void deleteSurgeon(const QString &id);

    // ---- Custom sections
    void refreshCustomSections();
    QString addCustomSection(const QString &name, const QString &type = QStringLiteral("evidence"));
    void deleteCustomSection(const QString &id);
    void renameCustomSection(const QString &id, const QString &name, bool record = true);
    void pushCustomSectionContent(const QString &id);
    void saveLibrarySectionContent(const QString &id, const QJsonArray &evidence, const QString &notes);
    void saveLibraryVideoLinks(const QString &id, const QJsonArray &links);

    // ---- Notebook
    void selectNoteSection(const OptText &id);
    void selectNotePage(const OptText &id);
    QString addNoteSection(const QString &name);
    void renameNoteSection(const QString &id, const QString &name, bool record = true);
    void deleteNoteSection(const QString &id);
    QString addNotePage(const QString &sectionId, const QString &title = QStringLiteral("Untitled Page"));
    // fields: title, content, attachments.
    void updateNotePage(const QString &id, const QJsonObject &fields);
    void deleteNotePage(const QString &id);

    // Runs any action of this class for a widget: never throws; a failure is shown as an error
    // notice and answered in the result.
    ActionResult attempt(const std::function<void()> &action);

private:
    // Queues the cloud write in the vault of epoch (the epoch the edit started in); nothing when
    // signed out, dropped with a log line when that vault has been left.
    void queue(int epoch, const QString &entity, const QString &op, const QJsonObject &payload);
    void pushRow(int epoch, const QString &entity, const QJsonObject &row);
    void queueDelete(int epoch, const QString &entity, const QString &id);
    void reloadProcedures();
    void reloadSubspecialties();
    void reloadSurgeons();
    void reloadCustomSections();
    void recordUndo(const QString &label, std::function<void()> undo, std::function<void()> redo,
                    const OptText &coalesceKey = std::nullopt);
    // Removes procedures from the store lists and moves the selection off them.
    void dropProcedures(const QStringList &ids);
    void track(const QString &event, bool library);
    void logActivity(const QString &entity, const QString &id, const QString &detail);
    StoreServices &s_;
};

} // namespace bc::store
