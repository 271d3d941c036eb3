/*
 * Path helpers around the host's app data folder. The host is looked up anew on each use, so a
 * missing one shows up as an error at the call, except in the containment check, which answers
 * false instead.
 */
#include "core/appFiles.h"

#include "core/clock.h"
#include "core/error.h"
#include "core/host.h"

#include <QDir>
#include <QFileInfo>

namespace bc {

Host &fileHost()
{
    Host *h = Host::instance();
    if (!h)
        throw Error(QStringLiteral("The file bridge is not available here"));
    return *h;
}

// Maps "a/b" to "a_b", ".." to "_.." and an empty name to "_", so the result is never empty and
// never a step to another folder.
QString safeSegment(QString name)
{
    name.replace(u'/', u'_').replace(u'\\', u'_').replace(QChar(0), u'_');
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name = QStringLiteral("_") + name;
    return name;
}

QString appDataFolder() { return fileHost().appDataDir(); }

bool isUnderAppData(const QString &path)
{
    if (path.isEmpty() || QDir::isRelativePath(path))
        return false;
    auto resolved = [](const QString &p) {
        // Links can be resolved only for a path that exists; any other is just made absolute and
        // cleaned of "." and "..".
        const QFileInfo info(p);
        const QString canonical = info.exists() ? info.canonicalFilePath() : QString();
        return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
    };
    QString root;
    try {
        root = appDataFolder();
    } catch (const std::exception &) {
        return false;
    }
    if (root.isEmpty())
        return false;
    const QString base = resolved(root);
    const QString file = resolved(path);
    // The slash keeps a sibling out: with base "/d/app", "/d/app2/x" does not match. The folder
    // itself does not count as below it.
    return file.startsWith(base + u'/') && file.size() > base.size() + 1;
}

QString fileNameOf(const QString &path)
{
    QString p = path;
    p.replace(u'\\', u'/');
    return p.section(u'/', -1);
}

QString stageFile(const QString &path, const QString &fileName)
{
    Host &h = fileHost();
    const QString folder = QDir(h.appDataDir()).filePath(STAGED_MEDIA_FOLDER);
    h.makeDir(folder);
    const QString name = safeSegment(fileName);
    qint64 ms = clock().nowMs();
    QString target = QDir(folder).filePath(QStringLiteral("%1_%2").arg(ms).arg(name));
    // The stamp is raised before each new try, so a taken "1000_a.png" leads to "1001_a.png".
    while (h.exists(target))
        target = QDir(folder).filePath(QStringLiteral("%1_%2").arg(++ms).arg(name));
    h.copyFile(path, target);
    return target;
}

} // namespace bc
