// The single-file size limit of uploads: the check, the guard that shows its refusal, and the size
// of a local file.
#pragma once

#include <QString>
#include <optional>

namespace bc::media {

inline constexpr qint64 SINGLE_FILE_LIMIT_BYTES = 157286400; // 150 MB

struct FileLimitCheck {
    bool ok = true;
    QString error;
};
// An unknown size passes; with base64 the size counts 4/3.
FileLimitCheck checkSingleFileLimit(std::optional<qint64> sizeBytes, const QString &fileName, bool base64 = false);

struct GuardOptions {
    bool base64 = false;
};
// True when the file must be refused; the refusal is shown in an error box titled "File too large".
bool guardFileSize(std::optional<qint64> size, const QString &fileName, GuardOptions options = {});
// The size of a local file, or none (logged; the upload goes ahead).
std::optional<qint64> getLocalFileSize(const QString &path);

} // namespace bc::media
