// One page of the notebook: "← Notes", the export menu, the title (saved a while after the last key),
// "Last edited …", the attachments and the editor (its document saved a while after the last change).
// Both saves go to the page they were made on, and at once when the page is left or loses the focus.
#pragma once

#include "db/records.h"

#include <QWidget>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

class QLabel;
class QLineEdit;
class QPushButton;

namespace bc::media {
class DocumentAnnotationActions;
class SettingsMediaActions;
} // namespace bc::media
namespace bc::store {
class Store;
class StructureActions;
} // namespace bc::store

namespace bc::notes {

class AttachmentsPanel;
class NoteEditor;
class NoteSaveQueue;
class NotesActions;

// The work behind the export menu (left empty: no menu).
struct NoteExportHooks {
    std::function<QCoro::Task<void>(db::NotePage page)> exportPageDocx; // "Export as Word (.docx)"
    std::function<QCoro::Task<void>(db::NotePage page)> printPage;      // "Export as PDF"
    bool empty() const { return !exportPageDocx && !printPage; }
};

// What the Notes screen and its parts use.
struct NotesGroups {
    store::Store &store;
    store::StructureActions &structure;
    media::SettingsMediaActions &media;
    std::shared_ptr<NotesActions> notes;
    std::shared_ptr<media::DocumentAnnotationActions> annotations;
    NoteExportHooks exportHooks;
};

class NotePageView : public QWidget {
    Q_OBJECT
public:
    NotePageView(NotesGroups groups, NoteSaveQueue &saves, QWidget *parent = nullptr);
    ~NotePageView() override;

    // Opens the page (the one open before has its waiting saves written first).
    void showPage(const QString &pageId);
    // Writes the open page's waiting saves now.
    void flushSaves();
    QString pageId() const { return pageId_; }

    QPushButton *backButton() const { return back_; }
    QPushButton *exportButton() const { return export_; }
    QLineEdit *titleField() const { return title_; }
    QLabel *lastEdited() const { return lastEdited_; }
    QLabel *lockedNotice() const { return locked_; }
    AttachmentsPanel *attachments() const { return attachments_; }
    NoteEditor *editor() const { return editor_; }
    void openExportMenu();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void follow(const db::NotePage &page);
    void runExport(bool word);
    void setTitle(const QString &title);
    void showLastEdited(const QString &updatedAt);

    NotesGroups g_;
    NoteSaveQueue &saves_;
    QString pageId_;
    QString loadedContent_; // the stored content the editor was loaded from
    bool readOnly_ = false;
    bool loadingTitle_ = false;
    bool exporting_ = false;
    QPushButton *back_ = nullptr;
    QPushButton *export_ = nullptr;
    QLineEdit *title_ = nullptr;
    QLabel *lastEdited_ = nullptr;
    QLabel *locked_ = nullptr;
    AttachmentsPanel *attachments_ = nullptr;
    QWidget *editorHost_ = nullptr;
    NoteEditor *editor_ = nullptr;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace bc::notes
