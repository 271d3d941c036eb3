// A page's attached files: "Attachments (<n>)", "+ Upload File", and per file Preview, "⬇" (save a
// copy) and "×" (remove from the page; the file itself stays).
#pragma once

#include "notes/noteModel.h"
#include "notes/ui/notePageView.h"

#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace bc::notes {

class AttachmentsPanel : public QWidget {
    Q_OBJECT
public:
    AttachmentsPanel(const NotesGroups &groups, QWidget *parent = nullptr);

    // Reads the page's list from the vault.
    void setPage(const QString &pageId);
    const QList<NoteAttachment> &list() const { return list_; }

    QLabel *header() const { return header_; }
    QLabel *error() const { return error_; }
    QPushButton *uploadButton() const { return upload_; }

    // A locked page's list is shown but not changed (writing the page would carry its unreadable body).
    void setReadOnly(bool readOnly);
    void upload();
    // Adds a picked file (what upload does after the picker).
    void attach(const shell::PickedFile &picked);
    void preview(const QString &id);
    void saveCopy(const QString &id);
    void remove(const QString &id);

signals:
    // A preview opened (for tests).
    void previewOpened(QWidget *preview);

private:
    void rebuild();
    // Writes the page's list (the one in view when pageId is shown).
    void write(const QString &pageId, const QList<NoteAttachment> &list);
    std::optional<NoteAttachment> find(const QString &id) const;

    const NotesGroups &g_;
    QString pageId_;
    QList<NoteAttachment> list_;
    QLabel *header_ = nullptr;
    QLabel *error_ = nullptr;
    QPushButton *upload_ = nullptr;
    QVBoxLayout *rows_ = nullptr;
    bool uploading_ = false;
    bool readOnly_ = false;
};

} // namespace bc::notes
