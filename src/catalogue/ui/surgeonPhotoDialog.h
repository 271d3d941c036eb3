// "Surgeon Photo": the panel's photo dialog. A drop zone shows the photo to keep (the surgeon's own
// to begin with); a paste anywhere in the window or a drop of a picture file takes that picture,
// "Browse…" copies a picked picture into the surgeon pictures folder (size-checked first). "Save
// Photo" hands the chosen file's path to the caller, writing a pasted or dropped picture as PNG
// first; the dialog closes after every save attempt, and on Cancel, ✕, Escape or a click outside.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QMimeData;
class QPushButton;
class QLabel;
class QWidget;

namespace bc::widgets {
class DialogShell;
} // namespace bc::widgets

namespace bc::catalogue {

struct SurgeonPhotoDialogHooks {
    std::function<void(const QString &path)> onSave; // the path of the photo to keep
    std::function<void(const QString &message)> onError; // a failed pick or save, for the user
};

class SurgeonPhotoDialogPrivate;

class SurgeonPhotoDialog : public QObject {
    Q_OBJECT
public:
    // Opens over window (a top-level widget) showing photoPath; deletes itself when closed.
    SurgeonPhotoDialog(QWidget *window, const QString &photoPath, SurgeonPhotoDialogHooks hooks);
    ~SurgeonPhotoDialog() override;

    void close();
    // What a paste or a drop of this content does (the first picture in it; anything else is ignored).
    void takePicture(const QMimeData &mime);
    void browse();
    void clear();
    void save();

    widgets::DialogShell *frame() const;
    QPushButton *saveButton() const;
    QPushButton *browseButton() const;
    QPushButton *clearButton() const;
    QLabel *promptLabel() const;
    QLabel *hintLabel() const;
    bool hasPreview() const;
    bool hasPendingPicture() const;
    QString chosenPath() const;
    // The preview's picture is decoded and shown.
    bool previewShown() const;

signals:
    void closed();
    void changed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::unique_ptr<SurgeonPhotoDialogPrivate> d;
};

} // namespace bc::catalogue
