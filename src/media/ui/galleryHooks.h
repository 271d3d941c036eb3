// What a media gallery opens from its tiles: the preview, the move dialog and the planning editor.
// The screen that builds a gallery fills these in; an empty hook leaves its control out.
#pragma once

#include "db/records.h"

#include <QList>
#include <functional>

class QWidget;

namespace bc::media {

struct GalleryHooks {
    // The preview of openable[index], walking the gallery's openable items.
    std::function<void(QWidget *anchor, QList<db::MediaItem> openable, int index)> openPreview;
    // The move dialog of item; box is every item of the gallery, in gallery order.
    std::function<void(QWidget *anchor, db::MediaItem item, QList<db::MediaItem> box)> openMove;
    // The x-ray planning editor of a picture.
    std::function<void(QWidget *anchor, db::MediaItem item)> openPlanEditor;
};

} // namespace bc::media
