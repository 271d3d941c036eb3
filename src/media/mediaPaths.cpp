#include "media/mediaPaths.h"

#include <QDir>

namespace bc::media {

QString repairMediaPath(const QString &path)
{
    const qsizetype at = path.indexOf(STAGING_FOLDER);
    if (at <= 0 || path.at(at - 1) == QLatin1Char('/'))
        return path;
    return path.left(at) + QLatin1Char('/') + path.mid(at);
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
    for (QChar &c : out) {
        const bool keep = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
                          || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_') || c == QLatin1Char('-');
        if (!keep)
            c = QLatin1Char('_');
    }
    return out;
}

QString safeSegment(const QString &segment)
{
    if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
        return QStringLiteral("file");
    QString out = segment;
    for (QChar &c : out) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            c = QLatin1Char('_');
    }
    return out;
}

bool isInsideFolder(const QString &path, const QString &root)
{
    if (path.isEmpty() || root.isEmpty())
        return false;
    const QString p = QDir::cleanPath(QDir(root).absoluteFilePath(path));
    const QString r = QDir::cleanPath(QDir(root).absolutePath());
    return p.startsWith(r + QLatin1Char('/'));
}

} // namespace bc::media
