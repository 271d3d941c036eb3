// The technique guides of the Implants tab: upload (size-checked, copied into the media folder),
// the list with preview and remove, and the full-window preview that pages through them (PDFs and
// Word files in their readers, from the local copy or else the cloud copy).
#pragma once

#include "store/state.h"

#include <QWidget>
#include <functional>
#include <memory>

class QPushButton;
class QVBoxLayout;

namespace bc::store {
class NavigationActions;
class Store;
}

namespace bc::media {
class DocumentAnnotationActions;
class SettingsMediaActions;
} // namespace bc::media

namespace bc::card {

// The file steps of an upload and a download; the defaults go through the host's bridges.
struct GuideFileOps {
    std::function<QString()> pick;                                         // empty: cancelled
    std::function<std::optional<qint64>(const QString &path)> size;         // none: unknown
    std::function<QString(const QString &path, const QString &name)> stage; // the copy's absolute path
    std::function<QString(const QString &suggestedName)> saveAs;            // empty: cancelled
    std::function<void(const QString &from, const QString &to)> copy;
};
GuideFileOps hostGuideFileOps();

class TechniqueGuides : public QWidget {
    Q_OBJECT
public:
    // A file that cannot be picked, read, copied or added is told to the user through nav's notice.
    // annotations: markup in the guides' readers (none: read only).
    TechniqueGuides(store::Store &store, media::SettingsMediaActions &media, store::NavigationActions &nav,
                    std::shared_ptr<media::DocumentAnnotationActions> annotations = {}, QWidget *parent = nullptr);
    void setFileOps(GuideFileOps ops) { ops_ = std::move(ops); }
    QPushButton *uploadButton() const { return upload_; }
    void upload();
    void openPreview(int index);

private:
    void refresh();
    store::Store &store_;
    media::SettingsMediaActions &media_;
    store::NavigationActions &nav_;
    std::shared_ptr<media::DocumentAnnotationActions> annotations_;
    GuideFileOps ops_;
    QPushButton *upload_ = nullptr;
    QWidget *list_ = nullptr;
    QVBoxLayout *listLayout_ = nullptr;
    store::List<db::MediaItem> shown_;
    bool running_ = false;
};

// The technique guides of the open procedure, in media order.
std::vector<store::Rec<db::MediaItem>> techniqueGuidesOf(const store::StoreState &s);

} // namespace bc::card
