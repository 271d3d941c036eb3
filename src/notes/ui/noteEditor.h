// The editor of one notebook page: a toolbar over a rich-text area whose document is converted from
// and to the page's stored document JSON. Pictures are kept in the media folder with a media row
// (uploaded when signed in); links open through the shell-open gate.
#pragma once

#include <QJsonObject>
#include <QWidget>
#include <memory>

class QTextEdit;
class QMimeData;

namespace bc::media {
class SettingsMediaActions;
}
namespace bc::store {
class Store;
}

namespace bc::notes {

class NoteEditor : public QWidget {
    Q_OBJECT
public:
    NoteEditor(store::Store &store, media::SettingsMediaActions &media, QWidget *parent = nullptr);
    ~NoteEditor() override;
    void setDocument(const QJsonObject &doc); // loading is never an edit: emits nothing
    QJsonObject document() const;             // the stored document JSON
    void setReadOnly(bool readOnly);

    // The text area (tests and the page view's focus handling).
    QTextEdit *textArea() const;
    // Whether the user has changed the document since it was last set.
    bool isEdited() const;
    // Inserts a picture file's bytes as a picture (pasted pictures); false when it is not a picture.
    bool insertImageFile(const QString &fileName, const QString &mimeType, const QByteArray &bytes);
    // Opens the "Link URL" dialog for the selection or the link under the cursor.
    void openLinkDialog();

signals:
    void documentEdited(); // the user changed the document

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace bc::notes
