// Version texts ("1.0.83") and their order, shared by the updater bridge and the release notes.
#pragma once

#include <QString>

namespace bc {

// -1, 0 or 1 (1 when a is newer). Both are split at "."; a part that is not a whole number counts as 0,
// a missing part counts as 0, and the first difference from the left decides: 1.0.41 is newer than
// 1.0.4, and 1.0 equals 1.0.0.
int compareVersions(const QString &a, const QString &b);

} // namespace bc
