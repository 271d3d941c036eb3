/*
 * Decides whether a link, path or address lies within what the host permits, without opening or
 * changing anything. Links are matched against one pattern, addresses by origin, and paths by
 * their canonical form. assetScopeAllows applies confineToRoot to each folder of a list until one
 * accepts.
 */
#include "capability.h"

#include "core/config.h"
#include "core/network.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace bc::host {

const QString &shellOpenPattern()
{
    // mailto: takes an address (optionally with a query), tel: a number with separators.
    static const QString p = QStringLiteral(
        "^((mailto:[\\w.!#$%&'*+/=?^`{|}~-]+@[\\w-]+(\\.[\\w-]+)*(\\?\\S*)?)|(tel:\\+?[0-9][0-9 ().-]*)|(https?://.+)|"
        "((?i)(/|[A-Za-z]:\\\\).+\\.(pdf|docx?|pptx?|jpe?g|png|gif|webp|svg|html?|mp4|mov|avi|m4v|mkv|wmv)))$");
    return p;
}

bool shellOpenAllowed(const QString &target)
{
    static const QRegularExpression re(shellOpenPattern());
    return re.match(target).hasMatch();
}

std::optional<QString> confineToRoot(const QString &path, const QString &root)
{
    if (path.isEmpty() || root.isEmpty())
        return std::nullopt;
    const QString canonRoot = QFileInfo(root).canonicalFilePath();
    if (canonRoot.isEmpty())
        return std::nullopt;
    QString abs = QDir::isAbsolutePath(path) ? path : root + QLatin1Char('/') + path;
    abs = QDir::cleanPath(abs);
    // Walk up to the deepest part that exists; a link on the way that points nowhere is refused.
    QString existing = abs;
    // A missing file has no canonical form, so its tail is kept aside. With root /data and path
    // new/a.txt, where new is missing, rest grows to "/new/a.txt" and existing stops at /data.
    QString rest;
    while (!QFileInfo::exists(existing)) {
        QFileInfo fi(existing);
        // exists follows links, so a dangling one looks like a missing name; accepted as such, it
        // could lead a write outside the root.
        if (fi.isSymLink())
            return std::nullopt;
        const QString parent = fi.path();
        if (parent == existing)
            return std::nullopt;
        rest.prepend(QLatin1Char('/') + fi.fileName());
        existing = parent;
    }
    const QString canon = QFileInfo(existing).canonicalFilePath() + rest;
    // Without the slash, /data2/x would pass as lying below /data.
    if (canon == canonRoot || canon.startsWith(canonRoot + QLatin1Char('/')))
        return canon;
    return std::nullopt;
}

bool httpBridgeAllowed(const QUrl &url, const QString &cloudUrl)
{
    const QString cloud = originOf(QUrl(cloudUrl));
    // An empty cloud origin refuses everything; otherwise an address whose origin is empty too
    // would match it.
    return !cloud.isEmpty() && originOf(url) == cloud && url.userInfo().isEmpty();
}

QStringList assetScopeRoots()
{
    QStringList roots = {appDataDir(),
                         QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
                         QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation),
                         QStandardPaths::writableLocation(QStandardPaths::DesktopLocation),
                         QStandardPaths::writableLocation(QStandardPaths::DownloadLocation),
                         QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)};
    // Qt gives an empty string for a location it cannot determine.
    roots.removeAll(QString());
    roots.removeDuplicates();
    return roots;
}

bool assetScopeAllows(const QString &path)
{
    if (!QDir::isAbsolutePath(path))
        return false;
    for (const QString &root : assetScopeRoots())
        if (QFileInfo::exists(root) && confineToRoot(path, root))
            return true;
    return false;
}

} // namespace bc::host
