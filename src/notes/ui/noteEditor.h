// The page editor: the page's document (the editor's document JSON) in an editable text area.
#pragma once

#include <QJsonObject>
#include <QWidget>
#include <memory>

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
signals:
    void documentEdited(); // the user changed the document
private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace bc::notes
