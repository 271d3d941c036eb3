// What the interface may do through the host: the shell-open pattern, the folders files may be
// written under and shown from, and the one origin the HTTP bridge reaches.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace bc::host {

// The whole target must match: mail and telephone links, web links, and absolute local paths of
// documents, pictures, web pages and videos.
bool shellOpenAllowed(const QString &target);
const QString &shellOpenPattern();

// The canonical form of path if it is root or lies below it once "..", "." and symbolic links are
// resolved (a relative path is taken relative to root); nullopt otherwise. A path that leads
// through a dangling link is refused.
std::optional<QString> confineToRoot(const QString &path, const QString &root);

// The HTTP bridge reaches the cloud project's origin only.
bool httpBridgeAllowed(const QUrl &url, const QString &cloudUrl);

// Folders whose files may be shown by the interface (app data, config, desktop, downloads, documents).
QStringList assetScopeRoots();
bool assetScopeAllows(const QString &path);

} // namespace bc::host
