// Saving a copy of a media file where the user chooses: the local copy when there is one, else the
// cloud object's bytes.
#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

namespace bc::media {

struct ExportMediaOptions {
    QString sourcePath;  // a local copy (used only when it lies below the app data folder)
    QString storagePath; // the cloud object's key
    QString suggestedName;
};
// True when a copy was written; false when cancelled or when no copy could be obtained.
QCoro::Task<bool> exportMedia(ExportMediaOptions options);

} // namespace bc::media
