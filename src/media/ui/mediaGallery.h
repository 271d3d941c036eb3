// The gallery of one place of the open card: its pictures or files as tiles that can be added
// (picker, paste, drop), reordered, resized, renamed, saved, moved and removed, with the preview and
// the planning editor opened through the hooks the screen gives it.
#pragma once

#include "db/records.h"
#include "media/mediaIntake.h"
#include "media/mediaRecords.h"
#include "media/ui/galleryHooks.h"

#include <QByteArray>
#include <QImage>
#include <QWidget>
#include <memory>
#include <optional>

namespace bc::store {
class NavigationActions;
class Store;
} // namespace bc::store

namespace bc::media {

class SettingsMediaActions;

// The action groups a gallery calls.
struct GalleryGroups {
    store::Store &store;
    store::NavigationActions &nav;
    SettingsMediaActions &media;
};

struct MediaGalleryProps {
    QString context = contexts::procedure;
    QString label = QStringLiteral("Images");
    MediaAccept accept = MediaAccept::Image;
};

class MediaGalleryPrivate;

class MediaGallery : public QWidget {
    Q_OBJECT
public:
    MediaGallery(GalleryGroups groups, MediaGalleryProps props, GalleryHooks hooks = {}, QWidget *parent = nullptr);
    ~MediaGallery() override;

    // The rows shown, in gallery order.
    QList<db::MediaItem> items() const;
    // Moves the item at from to position to, then writes every item's sort_order (0, 1, …).
    void reorder(int from, int to);
    // Adds a picture as a paste does ("paste_<ms>.png"), then shows "✓ Pasted".
    void pasteImage(const QImage &image);
    // Whether the window is narrow (under 768 px): arrows instead of the drag handle, no paste hint.
    bool narrow() const;

    // For the planning editor. Writes a flattened copy into this gallery as a new picture.
    void exportPlanCopy(const QByteArray &png, const QString &fileName);
    // Saves the plan picture of item (none: the plan is empty, its picture goes); answers the plan
    // picture's id. A new plan picture is placed right after its source.
    std::optional<qint64> savePlanPicture(const db::MediaItem &item, const std::optional<QByteArray> &png,
                                          std::optional<qint64> planId);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    std::unique_ptr<MediaGalleryPrivate> d;
};

} // namespace bc::media
