/*
 * Sorts guide files by extension and words the refusal for one that is too large. The functions
 * work only from the name and byte count the caller passes, without opening the file.
 */
#include "card/guides.h"
#include "core/names.h"

#include <QRegularExpression>
#include <QStringList>
#include <cmath>

namespace bc::card {

GuideKind guideKind(const QString &fileName)
{
    // With no dot, section() returns the whole name, so a file called just "pdf" would count as a
    // Pdf without the check that follows. "plan.v2.PDF" gives "pdf".
    const QString ext = fileName.section(u'.', -1).toLower();
    if (!fileName.contains(u'.'))
        return GuideKind::Other;
    static const QStringList pictures = {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
                                         QStringLiteral("gif"), QStringLiteral("webp")};
    if (pictures.contains(ext))
        return GuideKind::Picture;
    if (ext == QStringLiteral("pdf"))
        return GuideKind::Pdf;
    if (ext == QStringLiteral("doc") || ext == QStringLiteral("docx"))
        return GuideKind::Word;
    return GuideKind::Other;
}

QString guideDisplayName(const QString &fileName) { return names::storedFileDisplayName(fileName); }

std::optional<QString> singleFileLimitError(qint64 sizeBytes, const QString &fileName, bool base64)
{
    // Base64 makes 4 characters of 3 bytes, so a 120 MB file counts as 160 MB and is refused,
    // though unencoded it passes the 150 MB limit.
    const double counted = base64 ? double(sizeBytes) * 4.0 / 3.0 : double(sizeBytes);
    if (counted <= double(kSingleFileLimitBytes))
        return std::nullopt;
    const auto mb = [](double bytes) { return QString::number(std::llround(bytes / 1048576.0)); };
    const QString extra = base64 ? QStringLiteral(" (%1 MB once encoded for transfer)").arg(mb(counted)) : QString();
    // One arg() call fills the places in a single pass, so a "%2" inside the file name stays as it
    // is.
    return QStringLiteral("“%1” is %2 MB%3, over the %4 MB limit for a single file. It was not uploaded. Record at 1080p "
                          "instead of 4K, or trim the clip to something shorter, then try again.")
        .arg(fileName, mb(double(sizeBytes)), extra, QString::number(kSingleFileLimitBytes / 1048576));
}

} // namespace bc::card
