/*
 * Builds the paths of local media copies and keeps them below one data folder. The
 * LocalMediaLayout methods clean the segments they are given, join them to a fixed folder and hand
 * the relative path to under, which throws if the resolved result lands outside the root. No
 * folder is made and no file written here; the file system is only asked which parts exist and
 * where links lead. repairMediaPath stands apart and works on text alone.
 */
#include "media/mediaPaths.h"

#include "core/error.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace bc::media {

namespace {

bool isAsciiWordChar(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-';
}

// The absolute path with "." and ".." resolved, and links resolved in the part that exists.
QString resolvedPath(const QString &path)
{
    // Walks up to the deepest ancestor that exists and collects the missing tail, because
    // canonicalFilePath gives an empty string for a path that does not exist. With only /data
    // present, /data/new/a.png leaves the tail /new/a.png, which is appended to the resolved
    // /data.
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString rest;
    while (!QFileInfo::exists(existing)) {
        const QFileInfo fi(existing);
        const QString parent = fi.path();
        if (parent == existing)
            return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        rest.prepend(u'/' + fi.fileName());
        existing = parent;
    }
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    // The canonical "/" already is the separator that rest starts with, so joining both would
    // double it.
    return canonical == QLatin1String("/") ? rest : canonical + rest;
}

} // namespace

QString repairMediaPath(const QString &path)
{
    static const QRegularExpression lostSeparator(QStringLiteral("[^/](bramblecrest_media/)"));
    const QRegularExpressionMatch m = lostSeparator.match(path);
    if (!m.hasMatch())
        return path;
    // Group 1 starts at the folder name, so the character matched before it stays on the left.
    const qsizetype at = m.capturedStart(1);
    return path.left(at) + u'/' + path.mid(at);
}

std::optional<QString> repairMediaPath(const std::optional<QString> &path)
{
    if (!path)
        return std::nullopt;
    return repairMediaPath(*path);
}

QString procFolderName(const QString &procId)
{
    if (procId.isEmpty())
        return QStringLiteral("unsorted");
    QString out = procId;
    for (QChar &c : out)
        if (!isAsciiWordChar(c))
            c = u'_';
    return out;
}

QString safeSegment(const QString &segment)
{
    // Dots matter only as a whole segment; with separators replaced below, a name such as "a..b"
    // can stay as it is.
    if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
        return QStringLiteral("file");
    QString out = segment;
    for (QChar &c : out) {
        if (c == u'/' || c == u'\\' || c.category() == QChar::Other_Control)
            c = u'_';
    }
    return out;
}

bool isInsideFolder(const QString &path, const QString &root)
{
    if (path.isEmpty() || root.isEmpty())
        return false;
    const QString r = resolvedPath(root);
    const QString p = resolvedPath(QDir(root).absoluteFilePath(path));
    // The added slash keeps a sibling such as /data2 from passing as inside /data; the root itself
    // does not count as inside.
    return !r.isEmpty() && p.size() > r.size() + 1 && p.startsWith(r + u'/');
}

// ---- LocalMediaLayout ---------------------------------------------------------------------------

QString LocalMediaLayout::under(const QString &relative) const
{
    const QString path = QDir(root).filePath(relative);
    if (root.isEmpty() || !isInsideFolder(path, root))
        throw Error(QStringLiteral("A media path left the data folder: %1").arg(relative));
    return QDir::cleanPath(path);
}

QString LocalMediaLayout::cardFile(const QString &procId, const QString &context, qint64 ms, const QString &name) const
{
    return under(PROCEDURE_MEDIA_FOLDER + u'/' + procFolderName(procId) + u'/' + safeSegment(context) + u'/' +
                 QString::number(ms) + u'_' + safeSegment(name));
}

QString LocalMediaLayout::stepImageFile(const QString &procId, qint64 ms, const QString &name) const
{
    return cardFile(procId, QStringLiteral("step_images"), ms, name);
}

QString LocalMediaLayout::copiedFile(const QString &prefix, qint64 ms, const QString &tag, const QString &ext) const
{
    return under(PROCEDURE_MEDIA_FOLDER + u'/' + safeSegment(prefix) + u'_' + QString::number(ms) + u'_' + safeSegment(tag) +
                 u'.' + safeSegment(ext));
}

QString LocalMediaLayout::stagedFile(qint64 ms, const QString &name) const
{
    return under(STAGING_FOLDER + u'/' + QString::number(ms) + u'_' + safeSegment(name));
}

QString LocalMediaLayout::surgeonPhotoFile(const QString &surgeonId, qint64 ms, const QString &name) const
{
    QString reduced = name;
    // Separators become "_" as well, and the fixed text put before the name keeps a name of ".."
    // from forming a segment of its own.
    for (QChar &c : reduced)
        if (!isAsciiWordChar(c) && c != u'.')
            c = u'_';
    return under(SURGEON_PICTURES_FOLDER + QStringLiteral("/surgeon_") + safeSegment(surgeonId) + u'_' + QString::number(ms) +
                 u'_' + reduced);
}

} // namespace bc::media
