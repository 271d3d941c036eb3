// Copying content between the personal vault and a program ("Publish to Program", "Copy to my
// vault"). Only one vault is open at a time, so a copy is read out of the open vault into an
// in-memory copy bundle, the store switches silently and transiently into the destination, the
// bundle is imported there (its uploads finished), and the store always switches back.
#pragma once

#include "formats/bundle.h"
#include "formats/templateImport.h"
#include "store/scopeActions.h"
#include "workspaces/workspaceClient.h"

#include <QHash>
#include <QStringList>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::db {
struct PeekVaultResult;
}

namespace bc::workspaces {

// ---- Texts --------------------------------------------------------------------------------------------

inline const QString kCopyLockedVaultProcedure =
    QStringLiteral("Your vault is still locked, so nothing was copied. Sign out and back in, then try again.");
inline const QString kCopyLockedVault = QStringLiteral("Your vault is still locked, so nothing was copied.");
inline const QString kCopyLockedFields = QStringLiteral(
    "Some of this procedure could not be unlocked, so it was not copied. Sign out and back in, then try again.");
inline const QString kCopySameVault = QStringLiteral("That is the vault you are already in.");
inline const QString kCopyOffline = QStringLiteral("This program is offline — reconnect before copying into it.");
inline const QString kCopyNoDestination = QStringLiteral("Could not open the destination — nothing was copied.");
inline const QString kCopyNoProcedure = QStringLiteral("That procedure no longer exists.");
inline const QString kCopyNoSurgeon = QStringLiteral("That surgeon no longer exists.");
inline const QString kCopyNoSection = QStringLiteral("That section no longer exists.");
inline const QString kCopyNoNoteSection = QStringLiteral("That notes section no longer exists.");
inline const QString kCopySelectSurgeon = QStringLiteral("Select at least one surgeon to copy.");
inline const QString kCopyIncomplete = QStringLiteral("The copy did not complete — it may be partially there. ");

// ---- Data ---------------------------------------------------------------------------------------------

// Where a copy goes: kind "personal" (label "My Vault") or "workspace" (label the program's name).
struct CopyTarget {
    QString kind = QStringLiteral("personal");
    QString workspaceId;
    QString name;
    QString label;
    bool operator==(const CopyTarget &) const = default;
};

// What a copy action tells the dialog.
struct CopyResult {
    QString procName;       // the name or label of what was copied
    int mediaCopied = 0;    // files carried
    int videosSkipped = 0;  // videos left out of the bundle
    QStringList surgeonNames;
    int mediaFailed = 0;    // uploads still failed
    int duplicates = 0;     // equal rows not added, plus files already attached
    int videosCopied = 0;
    int videosFailed = 0;
    int skippedProcedures = 0;
    int attachmentsSkipped = 0;
    CopyTarget target;
};

// One selected surgeon whose card in the destination differs from mine.
struct SurgeonConflict {
    QString surgeonId;
    QString name;
    QStringList fields;
    bool photoConflict = false;
    QString minePhotoPath;
    QString minePhotoStorage;
    QString theirsPhotoStorage;
};

struct SurgeonRef {
    QString id;
    QString name;
    bool operator==(const SurgeonRef &) const = default;
};

// A procedure read out of the open vault.
struct ProcedureCopy {
    formats::TemplateBundle bundle;
    QString procName;
    int mediaCopied = 0;
    int videosSkipped = 0;
    QStringList surgeonNames;
};

// A surgeon read out of the open vault: {kind "surgeon", surgeon, preferences}.
struct EntityCopy {
    formats::Json bundle;
    QString label;
    int skippedProcedures = 0;
    int mediaCopied = 0;
    int videosSkipped = 0;
    int attachmentsSkipped = 0;
};

struct EntityImport {
    int applied = 0;
    int skippedProcedures = 0;
    int mediaFailed = 0;
};

// ---- Rules --------------------------------------------------------------------------------------------

// Whether a value counts as written: lists and objects when one of their members counts; anything
// else when its text, trimmed, is neither empty nor "[]" nor "{}".
bool copyValueCounts(const formats::Json &value);
// Whether a card holds data: a step, implant or instrument, or a written card text field.
bool surgeonHasCardData(const formats::BundleSurgeonCard &card);
// Throws kCopyLockedFields (and logs the paths) when any text outside "data" members reads as one of
// the vault's locked placeholders.
void assertNoLockedPlaceholders(const formats::Json &bundle);

// ---- What reaches outside the open vault --------------------------------------------------------------

struct CopyPorts {
    // The scope open now, and a silent switch to another (it answers once the switch settled).
    std::function<store::ScopeRequest()> currentScope;
    std::function<QCoro::Task<void>(store::ScopeRequest request)> switchScope;
    // Whether the open vault refuses writes (a program while offline).
    std::function<bool()> readOnly;
    // Whether the vault key is ready (default: the key of the signed-in account, its derivation awaited).
    std::function<QCoro::Task<bool>()> keyReady;
    // The template engine's ports in the vault open at the time of the call.
    std::function<formats::TemplatePorts()> templates;
    // Records an activity of the open program (nothing outside a program).
    std::function<void(const ActivityInput &entry)> logActivity;
    // Another vault's contents, read without opening it.
    std::function<db::PeekVaultResult(const CopyTarget &target, const QString &procedureName)> peekVault;
    std::function<QStringList(const CopyTarget &target)> peekProcedureNames;
    // The random source of generated ids and file names: a number below bound (default: the system's).
    std::function<quint32(quint32 bound)> random;
};

// ---- Builders (read the open vault) -------------------------------------------------------------------

QCoro::Task<ProcedureCopy> buildProcedureCopy(QString procedureId, std::optional<QStringList> surgeonIds,
                                              bool withMedia, CopyPorts ports);
// The procedure's cards that hold data, [] for an unknown procedure.
QCoro::Task<QList<SurgeonRef>> surgeonsWithCardData(QString procedureId, CopyPorts ports);
QCoro::Task<EntityCopy> buildSurgeonCopy(QString surgeonId, std::optional<QStringList> destinationProcedures,
                                         CopyPorts ports);

// {kind "customSection", section {name, section_type, evidence, notes, video_links}, media [...]}:
// videos are counted in videosSkipped and left out; unreadable files are dropped.
QCoro::Task<EntityCopy> buildCustomSectionCopy(QString sectionId, CopyPorts ports);

// {kind "noteSection", section {name}, pages [{title, content, sort_order, attachments, inline_images}]}:
// attachments and pictures that cannot be read are counted in attachmentsSkipped.
QCoro::Task<EntityCopy> buildNoteSectionCopy(QString sectionId, CopyPorts ports);

// ---- Importers (write the open vault) -----------------------------------------------------------------

QCoro::Task<formats::ImportResult> importProcedureCopy(formats::TemplateBundle bundle, QString mode,
                                                       std::optional<QHash<QString, formats::SurgeonChoice>> choices,
                                                       CopyPorts ports);
// Dispatches on the bundle's kind; throws "Don't know how to import "<kind>"." for a kind it lacks.
QCoro::Task<EntityImport> importEntityCopy(formats::Json bundle, QString mode, CopyPorts ports);

// ---- Store actions ------------------------------------------------------------------------------------

QCoro::Task<CopyResult> copyProcedureToScope(QString procedureId, CopyTarget target, std::optional<QStringList> surgeonIds,
                                             QString mode, std::optional<QHash<QString, formats::SurgeonChoice>> choices,
                                             CopyPorts ports);
// kind "surgeon", "customSection" or "noteSection" (another kind throws the importer's text).
QCoro::Task<CopyResult> copyEntityToScope(QString kind, QString entityId, CopyTarget target, QString mode, CopyPorts ports);
QCoro::Task<QList<SurgeonRef>> publishableSurgeons(QString procedureId, CopyPorts ports);
db::PeekVaultResult inspectCopyTarget(const CopyTarget &target, const QString &procedureName, const CopyPorts &ports);
QCoro::Task<QList<SurgeonConflict>> inspectSurgeonConflicts(CopyTarget target, QString procedureId, QString procedureName,
                                                            QStringList surgeonIds, CopyPorts ports);
// Switches silently into the target and answers the id of its procedure of exactly that name (none:
// not found; the destination stays open).
QCoro::Task<store::OptText> openCopyDestination(CopyTarget target, QString procedureName, CopyPorts ports);

// The activity detail: the name, with " (<n> file)" or " (<n> files)" when files were carried.
QString copyActivityDetail(const QString &name, int files);

} // namespace bc::workspaces

namespace bc::workspaces {

// ---- The copy dialog's texts ---------------------------------------------------------------------------

// "<label> already has a procedure called “<name>”", with " — with " the surgeons there, the steps and
// the files when known, then ".".
QString copyConflictWarning(const QString &targetLabel, const QString &procedureName, const db::PeekVaultResult &peek);
// The result screen as rich text: the headline, then each sentence that applies (names escaped).
QStringList copyResultSentences(const CopyResult &result);

} // namespace bc::workspaces
