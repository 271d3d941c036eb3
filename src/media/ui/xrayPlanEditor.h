// The x-ray planning editor: a full-window editor over one gallery picture in which a surgeon draws
// reduction vectors, outlines, arrows, lines and labels, places implant and clamp stamps, and cuts
// fragments out of the picture to move and rotate them. The plan is kept as the picture's plan
// layer; saving also writes a flattened copy (the plan picture) into the same gallery. The picture
// itself is never changed.
#pragma once

#include "db/records.h"
#include "media/planLayer.h"

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

namespace bc::media {

class SettingsMediaActions;

// What the gallery gives the editor.
struct PlanEditorHooks {
    // Writes the plan picture (none: the plan is empty, the picture goes); answers its id.
    std::function<std::optional<qint64>(const db::MediaItem &item, const std::optional<QByteArray> &png,
                                        std::optional<qint64> planId)>
        savePlanPicture;
    // Adds a flattened copy to the gallery.
    std::function<void(const QByteArray &png, const QString &fileName)> exportPlanCopy;
};

class XrayPlanEditorPrivate;

class XrayPlanEditor : public QWidget {
    Q_OBJECT
public:
    enum class LoadState { Loading, Loaded, Failed };

    // Covers anchor's window until closed (then it deletes itself).
    XrayPlanEditor(QWidget *anchor, SettingsMediaActions &media, db::MediaItem item, PlanEditorHooks hooks);
    ~XrayPlanEditor() override;

    // For tests and the panel: the state as it stands.
    LoadState loadState() const;
    const PlanObjects &objects() const;
    QString selectedId() const;
    QString tool() const;
    QString status() const;
    QSizeF pictureSize() const;
    bool pictureReady() const;
    // True while the exact drawing of the plan is being made on a worker.
    bool drawingPending() const;
    bool closeQuestionShown() const;
    QWidget *canvas() const;

    void setTool(const QString &id);
    // Places a stamp of kind at the picture's centre.
    void placeImplant(const QString &kind);
    // Cuts the traced points out as a new fragment (nothing when they make no usable loop).
    void cutOut(const Polygon &traced);
    void selectObject(const QString &id);
    void undo();
    void redo();
    void save(bool thenClose);
    void exportCopy();
    // Closes, or asks first when there are unsaved changes.
    void requestClose();
    void retryLoad();

signals:
    void closed();
    // The picture and the layer finished loading (or failed to); a save or export finished.
    void loaded();
    void saved();

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    std::unique_ptr<XrayPlanEditorPrivate> d;
};

// Opens the editor of item over anchor's window; the hooks come from the gallery anchor lies in.
XrayPlanEditor *showPlanEditor(QWidget *anchor, SettingsMediaActions &media, db::MediaItem item, PlanEditorHooks hooks);

} // namespace bc::media
