// Technique guides: what kind of file a guide is, the name it is shown under, and the single-file
// size limit checked before a guide is copied in.
#pragma once

#include <QString>
#include <optional>

namespace bc::card {

enum class GuideKind { Picture, Pdf, Word, Other };
GuideKind guideKind(const QString &fileName);
// The stored name without its leading "<digits>_".
QString guideDisplayName(const QString &fileName);

inline constexpr qint64 kSingleFileLimitBytes = 157286400;
// The refusal text for a file over the single-file limit (none when it passes).
std::optional<QString> singleFileLimitError(qint64 sizeBytes, const QString &fileName, bool base64 = false);

} // namespace bc::card
