// What the media library section asks of the program: every media row of the vault with its local
// size (read off the GUI thread), renaming and deleting any row, saving a copy, the bytes or address a
// preview shows, and the cloud and vault operations of the picture shrink.
#pragma once

#include "media/settingsMediaActions.h"
#include "settings/mediaLibrary.h"
#include "settings/pictureShrink.h"
#include "store/saveActions.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::store {
class StoreServices;
} // namespace bc::store

namespace bc::settings {

class MediaLibraryActions {
public:
    explicit MediaLibraryActions(store::StoreServices &s);

    // Every media row of the open vault, newest first, with the size of each local copy below the app
    // data folder and the texts the list shows. The vault is read on a worker with a connection of its own (an in-memory vault here).
    // Throws when the vault cannot be read; answers none when the vault changed meanwhile.
    QCoro::Task<std::optional<PreparedMediaRows>> loadAll();

    // The vault's rename and delete of any row (the open card's list follows). Failures are shown through
    // the store's error reporting and answered.
    store::ActionResult rename(qint64 id, const QString &fileName);
    store::ActionResult remove(qint64 id);

    // Saves a copy where the user chooses, under the cleaned name; false when cancelled or failed (a
    // failure is logged "Download failed:").
    QCoro::Task<bool> download(db::MediaItem row);

    // A preview's bytes: the local copy (below the app data folder) read on a worker, else the cloud
    // copy. None when neither can be had or the file is too big to show.
    QCoro::Task<std::optional<QByteArray>> previewBytes(db::MediaItem row);
    // A playable address of a video row (its local copy, else a signed cloud address); empty when none.
    QCoro::Task<QString> videoSource(db::MediaItem row);

    // The shrink's operations over the cloud storage and the vault (shouldStop and onProgress left to
    // the caller). The old object is deleted only when no other row still names it.
    ShrinkOps shrinkOps();

private:
    store::StoreServices &s_;
    media::SettingsMediaActions media_;
};

} // namespace bc::settings
