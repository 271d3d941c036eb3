// The copy actions' ports over the program's store: the open scope and its silent switch, the
// template engine's ports (on the device alone in the demo, with the cloud otherwise), the activity
// log of the workspace actions, and the vault peeks with the signed-in user.
#pragma once

#include "store/structureActions.h"
#include "workspaces/copyToScope.h"

namespace bc::store {
class AppLifecycle;
class StoreServices;
} // namespace bc::store

namespace bc::media {
class SettingsMediaActions;
}

namespace bc::sync {
class CloudClient;
}

namespace bc::workspaces {

class WorkspaceActions;

// One page of a cloud table of the open scope's family, read through the client.
std::function<QCoro::Task<formats::PeekPage>(formats::PeekQuery query)> cloudPeekPage(sync::CloudClient &client);

// The structure edits' look-up of the procedures the cloud lists under a specialty, in the open
// scope's table (personal or the open program's). Signed out there is no cloud: it holds none.
store::SpecialtyCloudPeek cloudSpecialtyPeek(store::StoreServices &services, sync::CloudClient &client);

// How far the template engine reaches: the device alone (the demo), or the cloud as well.
struct TemplateReach {
    enum class Mode { Device, Cloud };
    Mode mode = Mode::Device;
    sync::CloudClient *client = nullptr;
    // The account's full "insert what the cloud lacks" pass, run after an import that pushes all.
    std::function<QCoro::Task<void>(QString userId)> pushFullBackfill;

    static TemplateReach device() { return {}; }
    // Stops the program when pushFullBackfill is empty.
    static TemplateReach cloud(sync::CloudClient &client, std::function<QCoro::Task<void>(QString userId)> pushFullBackfill);
};

// The template engine's ports over the program's store: the signed-in account, the store's outbox,
// the store's media update (which also queues the media row's push), the open scope, and the
// lifecycle's reload after a sync (lifecycle may be null: no reload). With the cloud: media storage
// (uploads under the open scope's prefix, video references copied inside the bucket), the table peek
// through the client and the full backfill; a cloud member left empty stops the program.
formats::TemplatePorts templatePorts(store::StoreServices &services, media::SettingsMediaActions &media,
                                     store::AppLifecycle *lifecycle, const TemplateReach &reach);

CopyPorts storeCopyPorts(store::StoreServices &services, store::AppLifecycle &lifecycle, media::SettingsMediaActions &media,
                         WorkspaceActions &actions, TemplateReach reach);

struct ContributionsPorts;

// The contributions export's ports over the store: the scope and switch, this member's published
// entries read from the program's activity, and the procedure and surgeon copy builders.
ContributionsPorts storeContributionsExportPorts(store::StoreServices &services, store::AppLifecycle &lifecycle,
                                                 WorkspaceActions &actions, CopyPorts copy);

// The destinations offered in the open vault: in a program only "My Vault"; in the personal vault
// every active program of the account.
QList<CopyTarget> copyTargets(const store::StoreState &state);

} // namespace bc::workspaces
