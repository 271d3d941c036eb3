// Saving a copy of a media file where the user chooses: the local copy when there is one, else the
// cloud object's bytes.
#pragma once

#include "db/records.h"

#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::media {

struct ExportMediaOptions {
    QString sourcePath;  // a local copy (used only when it lies below the app data folder)
    QString storagePath; // the cloud object's key
    QString suggestedName;
};
// True when a copy was written; false when cancelled or when no copy could be obtained.
QCoro::Task<bool> exportMedia(ExportMediaOptions options);

// Saving a media row's file where the user chooses, under its shown name.
enum class SaveToDiskStatus { Ok, Missing, NotSaved, Failed };
struct SaveToDiskResult {
    SaveToDiskStatus status = SaveToDiskStatus::Ok;
    QString error; // with Failed
};
QCoro::Task<SaveToDiskResult> saveMediaToDisk(db::MediaItem item);
// What the user is told about a save: nothing for a save or a cancel.
std::optional<QString> saveToDiskMessage(const SaveToDiskResult &result);
// Saves the row's file where the user chooses; a failure is logged under the tag and told through
// notify (when given).
QCoro::Task<> saveMediaToDiskTold(db::MediaItem item, const char *logTag, std::function<void(const QString &)> notify);

} // namespace bc::media
