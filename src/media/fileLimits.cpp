/*
 * Measures a file, checks it against the single-file limit and tells the user when it is refused.
 * guardFileSize passes the size on to checkSingleFileLimit and shows the resulting text, so its
 * true means "stop", the reverse of the check's ok. getLocalFileSize supplies that size, and a
 * file it cannot find gives no size, which the check lets pass.
 */
#include "media/fileLimits.h"

#include "core/log.h"
#include "store/dialogs.h"

#include <QFileInfo>
#include <cmath>

namespace bc::media {

namespace {

int megabytes(double bytes) { return int(std::lround(bytes / 1048576.0)); }

} // namespace

FileLimitCheck checkSingleFileLimit(std::optional<qint64> sizeBytes, const QString &fileName, bool base64)
{
    if (!sizeBytes)
        return {};
    // Base64 turns 3 bytes into 4, so a 120 MB file counts as 160 MB and is refused, though it
    // would pass unencoded.
    const double counted = base64 ? double(*sizeBytes) * 4.0 / 3.0 : double(*sizeBytes);
    if (counted <= double(SINGLE_FILE_LIMIT_BYTES))
        return {};
    const QString extra =
        base64 ? QStringLiteral(" (%1 MB once encoded for transfer)").arg(megabytes(counted)) : QString();
    return {false, QStringLiteral("“%1” is %2 MB%3, over the %4 MB limit for a single file. It was not uploaded. Record at "
                                  "1080p instead of 4K, or trim the clip to something shorter, then try again.")
                       .arg(fileName)
                       .arg(megabytes(double(*sizeBytes)))
                       .arg(extra)
                       .arg(SINGLE_FILE_LIMIT_BYTES / 1048576)};
}

bool guardFileSize(std::optional<qint64> size, const QString &fileName, GuardOptions options)
{
    const FileLimitCheck check = checkSingleFileLimit(size, fileName, options.base64);
    if (check.ok)
        return false;
    store::messageDialog(check.error, QStringLiteral("File too large"));
    return true;
}

std::optional<qint64> getLocalFileSize(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) {
        log::warn("BrambleUpload", QStringLiteral("could not read file size, allowing upload: %1")
                                       .arg(QStringLiteral("No such file: %1").arg(path)));
        return std::nullopt;
    }
    return info.size();
}

} // namespace bc::media
