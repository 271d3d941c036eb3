// "Export my contributions": what this member published into a program, read back from the program's
// vault into one file (format "bramblecrest.contributions"). The export switches silently into the
// program, builds each item's copy bundle there, and always switches back to the vault it started in.
#pragma once

#include "formats/json.h"
#include "store/scopeActions.h"

#include <QDateTime>
#include <QHash>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

namespace bc::store {
class AppLifecycle;
class StoreServices;
} // namespace bc::store

namespace bc::workspaces {

// One "published" activity of this member in the program: the entity as recorded when it was
// published, and the time of the latest such activity.
struct PublishedEntry {
    QString entity; // "procedure", "surgeon", "customSection", "noteSection"
    QString entityId;
    QString label;
    QString publishedAt;
};

struct ContributionItem {
    QString entity;
    QString label;
    QString publishedAt;
    formats::Json bundle;
};

struct ContributionsResult {
    std::vector<ContributionItem> bundles;
    int exported = 0;
    int missing = 0;
    std::vector<PublishedEntry> items;
};

// A copy bundle built from the open vault, with the entity's name (none: the activity's label).
struct BuiltCopy {
    formats::Json bundle;
    store::OptText label;
};

// Every member is required (and at least one builder): an export with one missing stops the program.
struct ContributionsPorts {
    // The signed-in account (none: the export refuses).
    std::function<store::OptText()> userId;
    // This member's published entries in the program, in order.
    std::function<QCoro::Task<std::vector<PublishedEntry>>(QString workspaceId)> publishedEntities;
    // The scope open now, and a silent switch to another (it answers once the switch settled).
    std::function<store::ScopeRequest()> currentScope;
    std::function<QCoro::Task<void>(store::ScopeRequest request)> switchScope;
    // The copy builder of each entity kind, reading the open vault: none when no entity has that id;
    // a failure throws.
    QHash<QString, std::function<QCoro::Task<std::optional<BuiltCopy>>(QString id)>> builders;
    // The id of the entity of that kind whose name equals label, ignoring case (none: not found).
    std::function<store::OptText(const QString &entity, const QString &label)> findByLabel;

    // The names of the members left empty.
    QStringList missingRequired() const;
};

// Throws "Sign in first." without an account and "Could not open that program — nothing was
// exported." when the program does not open. Entries that cannot be read are counted as missing.
QCoro::Task<ContributionsResult> exportMyContributions(QString workspaceId, ContributionsPorts ports);

// "<program>_my_contributions_<YYYY-MM-DD>.bcbundle" on the UTC date of at.
QString contributionsFileName(const QString &programName, const QDateTime &at);
// The file's text: two-space indentation, keys in the format's order.
QByteArray contributionsText(const ContributionsResult &result, const QString &workspaceId,
                             const QString &workspaceName, const QDateTime &exportedAt);
// "Exported <n> item(s)[ — <m> could not be read (deleted since you published it/them)]. Import it
// from Templates in your own vault."
QString contributionsNotice(int exported, int missing);
inline const QString kNothingToExport =
    QStringLiteral("Nothing to export — no record of you publishing anything into this program. Only items you "
                   "published yourself are included.");

// The whole "Export my contributions" run for the manage dialog: the export, then the file offered
// to save (extensions bcbundle and json). Answers the notice, or none when the user cancelled the
// save; throws the failure's message (kNothingToExport when nothing was exported).
using SaveContributions = std::function<bool(const QString &suggestedName, const QByteArray &text)>;
// The save dialog: the suggested name, the extensions bcbundle and json under one filter.
SaveContributions saveContributionsWithDialog();
QCoro::Task<store::OptText> exportContributionsFile(QString workspaceId, QString workspaceName,
                                                    ContributionsPorts ports, SaveContributions save);

// The manage dialog's "Export my contributions" hook: runs exportContributionsFile with fresh ports and
// the program's name from the workspace list, and tells the notice (a notice) or the failure (a
// message dialog). One export at a time: a second request while one runs is dropped. The ports are
// built once here as well, so that a missing one stops the program when the hook is made.
std::function<void(const QString &workspaceId)> contributionsExportHook(store::StoreServices &services,
                                                                        std::function<ContributionsPorts()> ports,
                                                                        SaveContributions save);

// The id of the entity of that kind (procedure, surgeon, customSection, noteSection) in the open
// vault's lists whose name equals label, ignoring case and surrounding spaces.
store::OptText idByName(const store::StoreState &s, const QString &entity, const QString &label);

// The ports over the program's store: the signed-in account, the open scope from the state, the
// silent switch of its start-up, and the label lookup in the lists the switch loaded. The published
// entries and the builders are left to the caller.
ContributionsPorts storeContributionsPorts(store::StoreServices &services, store::AppLifecycle &lifecycle);

} // namespace bc::workspaces
