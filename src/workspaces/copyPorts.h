// The copy actions' ports over the program's store: the open scope and its silent switch, the
// template engine's ports with media storage and the cloud peek filled in, the activity log of the
// workspace actions, and the vault peeks with the signed-in user.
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

// One page of a cloud table of the open scope's family, read through the client (B22).
std::function<QCoro::Task<formats::PeekPage>(formats::PeekQuery query)> cloudPeekPage(sync::CloudClient &client);

// The structure edits' look-up of the procedures the cloud lists under a specialty, in the open
// scope's table (personal or the open program's). Signed out there is no cloud: it holds none.
store::SpecialtyCloudPeek cloudSpecialtyPeek(store::StoreServices &services, sync::CloudClient &client);

// The template engine's ports in the open vault with media storage and the cloud peek: uploads go
// under the open scope's prefix, video references are copied inside the bucket.
formats::TemplatePorts copyTemplatePorts(store::StoreServices &services, media::SettingsMediaActions &media,
                                         store::AppLifecycle *lifecycle, sync::CloudClient &client);

CopyPorts storeCopyPorts(store::StoreServices &services, store::AppLifecycle &lifecycle, media::SettingsMediaActions &media,
                         WorkspaceActions &actions, sync::CloudClient &client);

struct ContributionsPorts;

// The contributions export's ports over the store: the scope and switch, this member's published
// entries read from the program's activity, and the procedure and surgeon copy builders.
ContributionsPorts storeContributionsExportPorts(store::StoreServices &services, store::AppLifecycle &lifecycle,
                                                 WorkspaceActions &actions, CopyPorts copy);

// The destinations offered in the open vault: in a program only "My Vault"; in the personal vault
// every active program of the account.
QList<CopyTarget> copyTargets(const store::StoreState &state);

} // namespace bc::workspaces
