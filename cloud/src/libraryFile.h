// The library-cards catalogue the operator names with --library: a JSON list read once at start.
#pragma once

#include <QJsonArray>
#include <QString>
#include <optional>

namespace bc::cloud {

// The largest catalogue file read: far above any real catalogue, small enough to hold in memory.
inline constexpr qint64 kMaxLibraryFileBytes = qint64(64) * 1024 * 1024;

// Reads the catalogue at path. Only a regular file of at most maxBytes is read, and reading stops
// past that size whatever the file claims; nullopt with the reason in error otherwise, or when the
// file does not hold a JSON list.
std::optional<QJsonArray> readLibraryFile(const QString &path, QString &error,
                                          qint64 maxBytes = kMaxLibraryFileBytes);

} // namespace bc::cloud
