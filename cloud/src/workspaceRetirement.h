// Removes the stored bytes of deleted workspaces. Deleting a workspace already made its objects
// unreachable (their rows go in the same transaction); this frees the disk afterwards.
#pragma once

#include <QString>

namespace bc::cloud {

class PgConn;

// Removes the folders of retired workspaces not yet cleared, and any object rows a write that was
// under way at the deletion left behind; answers how many workspaces were cleared.
int clearRetiredWorkspaceFiles(PgConn &db, const QString &storageDir);

} // namespace bc::cloud
