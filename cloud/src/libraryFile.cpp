#include "libraryFile.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace bc::cloud {

std::optional<QJsonArray> readLibraryFile(const QString &path, QString &error, qint64 maxBytes)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        error = QStringLiteral("%1 does not exist").arg(path);
        return std::nullopt;
    }
    if (!info.isFile()) {
        error = QStringLiteral("%1 is not a regular file").arg(path);
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("%1 could not be read: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    // The size is checked again by reading one byte past the limit: the file may grow meanwhile, or
    // be swapped for something else after the check above.
    const QByteArray bytes = file.read(maxBytes + 1);
    if (bytes.size() > maxBytes) {
        error = QStringLiteral("%1 is larger than %2 MB").arg(path).arg(maxBytes / (1024 * 1024));
        return std::nullopt;
    }
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parse);
    if (!doc.isArray()) {
        error = parse.error != QJsonParseError::NoError
                    ? QStringLiteral("%1 is not JSON: %2").arg(path, parse.errorString())
                    : QStringLiteral("%1 does not hold a JSON list").arg(path);
        return std::nullopt;
    }
    return doc.array();
}

} // namespace bc::cloud
