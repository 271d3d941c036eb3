// The Videos tab's reads of the open vault: every uploaded video file of a procedure, whoever
// uploaded it (the open card's media holds only its own surgeon's rows).
#pragma once

#include "db/records.h"

#include <QHash>
#include <QList>
#include <QString>

namespace bc::store {
class StoreServices;
}

namespace bc::evidence {

inline const QString kVideoContext = QStringLiteral("video");

class VideoActions {
public:
    explicit VideoActions(store::StoreServices &s) : s_(s) {}

    // The procedure's media rows of context "video", in stored order. Throws when the read fails.
    QList<db::MediaItem> uploadedVideos(const QString &procId) const;

private:
    store::StoreServices &s_;
};

// "Unknown" for a surgeon id that names nobody in the list (a surgeon deleted since the upload).
QString uploaderName(const QHash<QString, QString> &namesById, const std::optional<QString> &surgeonId);
// A stored creation time ("YYYY-MM-DD HH:MM:SS" in UTC, or ISO 8601) as a local short date; the
// stored text itself when it does not read as a time.
QString localDateOf(const QString &createdAt);

} // namespace bc::evidence
