/*
 * Shows the files attached to one notebook page and carries out what the user does with them.
 * setPage reads the list into list_ and rebuild draws one row per entry; a row's buttons carry the
 * entry's id and look it up again through find when clicked. Adding and removing both change a
 * copy of the list and hand it to write, which stores it first and refreshes the view only if that
 * worked. Work that has to wait, such as creating, resolving or exporting a file, runs in small
 * coroutines started from the methods.
 */
#include "notes/ui/attachmentsPanel.h"

#include "core/error.h"
#include "core/host.h"
#include "media/mediaExport.h"
#include "media/settingsMediaActions.h"
#include "notes/noteAttachments.h"
#include "notes/ui/attachmentPreview.h"
#include "shell/ui/sidebarParts.h"
#include "store/dialogs.h"
#include "store/structureActions.h"
#include "widgets/dialogShell.h"
#include "widgets/themedStyle.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace bc::notes {

namespace {

// Gives the upload day in the viewer's time zone: a file uploaded at 23:30 UTC shows the next
// day's date at UTC+2. Text that is not an ISO time gives an empty string, and rebuild then leaves
// the date label out.
QString uploadedText(const QString &iso)
{
    const QDateTime at = QDateTime::fromString(iso, Qt::ISODateWithMs);
    if (!at.isValid())
        return {};
    return QLocale().toString(at.toLocalTime().date(), QLocale::ShortFormat);
}

} // namespace

// g_ is kept as a reference, so the groups must outlive the panel.
AttachmentsPanel::AttachmentsPanel(const NotesGroups &groups, QWidget *parent) : QWidget(parent), g_(groups)
{
    setObjectName(QStringLiteral("attachmentsPanel"));
    // A plain QWidget subclass paints the background and border of its style sheet only with this
    // attribute set.
    setAttribute(Qt::WA_StyledBackground);
    widgets::setThemedStyle(this, QStringLiteral(
        "QWidget#attachmentsPanel { background: {--bg-white}; border: 1px solid {--border}; border-radius: 8px; }"
        "QLabel#attachmentsHeader { color: {--text-primary}; font-size: 13px; font-weight: 700; }"
        "QLabel#attachmentsHint, QLabel#attachmentDate { color: {--text-muted}; font-size: 11px; }"
        "QLabel#attachmentsError { color: {--danger-text}; font-size: 12px; }"
        "QLabel#attachmentName { color: {--text-primary}; font-size: 13px; }"
        "QPushButton#attachmentAction { background: transparent; border: 1px solid {--border-light}; border-radius: 5px; color: {--text-secondary}; padding: 2px 8px; font-size: 12px; }"
        "QPushButton#attachmentAction:hover { background: {--bg-hover}; }"
        "QPushButton#attachmentUpload { background: {--accent-light}; color: {--accent-text}; border: 1px solid {--accent-border}; border-radius: 6px; padding: 4px 10px; font-size: 12px; font-weight: 600; }"
        "QPushButton#attachmentUpload:disabled { color: {--text-muted}; }"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(12, 10, 12, 10);
    col->setSpacing(6);
    auto *head = new QHBoxLayout;
    header_ = new QLabel(QStringLiteral("Attachments"), this);
    header_->setObjectName(QStringLiteral("attachmentsHeader"));
    auto *hint = new QLabel(QStringLiteral("PDF, DOC, DOCX"), this);
    hint->setObjectName(QStringLiteral("attachmentsHint"));
    upload_ = shell::flatButton(QStringLiteral("+ Upload File"), this, QStringLiteral("attachmentUpload"));
    connect(upload_, &QPushButton::clicked, this, &AttachmentsPanel::upload);
    head->addWidget(header_);
    head->addSpacing(8);
    head->addWidget(hint);
    head->addStretch(1);
    head->addWidget(upload_);
    col->addLayout(head);
    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("attachmentsError"));
    error_->setWordWrap(true);
    error_->hide();
    col->addWidget(error_);
    rows_ = new QVBoxLayout;
    rows_->setSpacing(4);
    col->addLayout(rows_);
}

// The old list is dropped before the read, so a failed read shows an empty list with the error
// above it and not the files of the page shown before.
void AttachmentsPanel::setPage(const QString &pageId)
{
    pageId_ = pageId;
    error_->hide();
    list_.clear();
    try {
        list_ = g_.notes->pageAttachments(pageId);
    } catch (const std::exception &e) {
        bc::logCaught(QStringLiteral("Could not read the page's attachments"));
        error_->setText(bc::errorText(e));
        error_->show();
    }
    rebuild();
}

// Returns a copy, so callers can keep using the entry after list_ has been replaced.
std::optional<NoteAttachment> AttachmentsPanel::find(const QString &id) const
{
    for (const NoteAttachment &a : list_)
        if (a.id == id)
            return a;
    return std::nullopt;
}

void AttachmentsPanel::rebuild()
{
    header_->setText(list_.isEmpty() ? QStringLiteral("Attachments") : QStringLiteral("Attachments (%1)").arg(list_.size()));
    // takeAt hands over the layout item but not its widget, so both have to be disposed of.
    while (QLayoutItem *item = rows_->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Hidden at once because deleteLater leaves the row alive until the event loop runs.
            // It can't be deleted directly: the click on "×" that leads here through remove and
            // write comes from a button inside the row.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    for (const NoteAttachment &a : std::as_const(list_)) {
        auto *row = new QWidget(this);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 2, 0, 2);
        line->setSpacing(8);
        auto *icon = new QLabel(attachmentIcon(a.fileName), row);
        auto *name = new QLabel(a.fileName, row);
        name->setObjectName(QStringLiteral("attachmentName"));
        // A file name that happens to contain markup is shown as typed and not rendered as rich
        // text.
        name->setTextFormat(Qt::PlainText);
        line->addWidget(icon);
        line->addWidget(name, 1);
        const QString date = uploadedText(a.uploadedAt);
        if (!date.isEmpty()) {
            auto *when = new QLabel(date, row);
            when->setObjectName(QStringLiteral("attachmentDate"));
            line->addWidget(when);
        }
        // Copied for the click handlers, since the loop's entry belongs to list_ and is gone once
        // that list is replaced.
        const QString id = a.id;
        // The slot is a pointer to one of the panel's methods that take an id, so the three kinds
        // of button share this code.
        auto button = [&](const QString &text, const QString &title, auto slot) {
            auto *b = shell::flatButton(text, row, QStringLiteral("attachmentAction"));
            b->setToolTip(title);
            b->setAccessibleName(title + QStringLiteral(" ") + a.fileName);
            connect(b, &QPushButton::clicked, this, [this, id, slot] { (this->*slot)(id); });
            line->addWidget(b);
        };
        button(QStringLiteral("Preview"), QStringLiteral("Preview"), &AttachmentsPanel::preview);
        button(QStringLiteral("⬇"), QStringLiteral("Save a copy"), &AttachmentsPanel::saveCopy);
        if (!readOnly_)
            button(QStringLiteral("×"), QStringLiteral("Remove"), &AttachmentsPanel::remove);
        rows_->addWidget(row);
    }
}

// The rows are made again because the "×" button is either created or left out while a row is
// built.
void AttachmentsPanel::setReadOnly(bool readOnly)
{
    readOnly_ = readOnly;
    upload_->setVisible(!readOnly);
    rebuild();
}

// The page may be another one than the page in view, as when an upload ends after the user has
// moved on. The vault is then updated and the panel keeps showing its own list.
void AttachmentsPanel::write(const QString &pageId, const QList<NoteAttachment> &list)
{
    const QJsonObject fields{{QStringLiteral("attachments"), attachmentsToJson(list)}};
    // On a failed write list_ stays as it was, so the panel goes on showing what was last read or
    // stored.
    if (!g_.structure.attempt([&] { g_.structure.updateNotePage(pageId, fields); }).ok())
        return;
    if (pageId == pageId_) {
        list_ = list;
        rebuild();
    }
}

void AttachmentsPanel::upload()
{
    if (uploading_ || readOnly_ || pageId_.isEmpty())
        return;
    shell::PickFilesOptions options;
    options.extensions = {QStringLiteral("pdf"), QStringLiteral("doc"), QStringLiteral("docx")};
    options.filterName = QStringLiteral("Documents");
    options.stage = true;
    // A staged copy is attached by its path; its bytes are not needed.
    options.withBytes = false;
    QList<shell::PickedFile> picked;
    try {
        picked = shell::pickFiles(options);
    } catch (const std::exception &e) {
        bc::logCaught(QStringLiteral("Could not pick a file to attach"));
        error_->setText(bc::errorText(e, QStringLiteral("That file could not be attached.")));
        error_->show();
        return;
    }
    if (picked.isEmpty())
        return;
    // One file is attached per upload, so further picked files are ignored.
    attach(picked.first());
}

// Checks the same conditions as upload again, because it can be called without the picker and
// because the panel's state may have changed while the picker was open.
void AttachmentsPanel::attach(const shell::PickedFile &picked)
{
    if (uploading_ || readOnly_ || pageId_.isEmpty())
        return;
    // Set until the coroutine ends, which keeps a second upload from starting meanwhile.
    uploading_ = true;
    error_->hide();
    upload_->setText(QStringLiteral("Uploading…"));
    upload_->setEnabled(false);
    // The lambda captures nothing and takes all it needs as parameters. Those are copied into the
    // coroutine's frame, whereas captures would be lost with the lambda object when attach returns
    // at the first suspension.
    auto run = [](QPointer<AttachmentsPanel> self, shell::PickedFile picked, QString pageId, AttachOptions options) -> QCoro::Task<> {
        std::optional<NoteAttachment> made;
        QString failure;
        try {
            QCoro::Task<NoteAttachment> making = createNoteAttachment(picked, options);
            made = co_await making;
        } catch (const std::exception &e) {
            failure = bc::errorText(e, QStringLiteral("That file could not be attached."));
        } catch (...) {
            failure = QStringLiteral("That file could not be attached.");
        }
        // The panel may have been destroyed during the wait, so none of its members may be touched
        // before this check.
        if (!self)
            co_return;
        self->uploading_ = false;
        self->upload_->setText(QStringLiteral("+ Upload File"));
        self->upload_->setEnabled(true);
        if (!made) {
            self->error_->setText(failure.isEmpty() ? QStringLiteral("That file could not be attached.") : failure);
            self->error_->show();
            co_return;
        }
        // The page the file was picked on, as the vault holds it now.
        QList<NoteAttachment> list = pageId == self->pageId_ ? self->list_ : self->g_.notes->pageAttachments(pageId);
        // The list was read after the wait, so changes made during the upload are kept: with two
        // files of which one was removed meanwhile, the page ends up with the remaining one plus
        // the new one.
        list << *made;
        self->write(pageId, list);
    };
    // The page id is fixed here, so switching pages during the upload does not send the file to
    // the wrong page.
    run(QPointer<AttachmentsPanel>(this), picked, pageId_, AttachOptions{pageId_, g_.notes->userId(), {}});
}

void AttachmentsPanel::preview(const QString &id)
{
    const auto att = find(id);
    if (!att)
        return;
    ResolveOptions resolve;
    resolve.mediaFolders = g_.notes->mediaFolders();
    // PDF and Word files open in the preview over the window; a file of another kind is resolved
    // to a source and handed to the system.
    if (attachmentKind(att->fileName) != AttachmentKind::Other) {
        // No pointer is kept, since the preview deletes itself when closed. Its download callback
        // looks the entry up again by id.
        auto *preview = new AttachmentPreview(this, *att, resolve, g_.annotations, [this, id] { saveCopy(id); });
        emit previewOpened(preview);
        return;
    }
    // Works on copies of the entry and the options and does not touch the panel, so it needs no
    // check that the panel still exists.
    auto run = [](NoteAttachment att, ResolveOptions resolve) -> QCoro::Task<> {
        QCoro::Task<std::optional<QString>> resolving = resolveAttachmentSource(att, resolve);
        const std::optional<QString> source = co_await resolving;
        // Without a source nothing is opened.
        if (source)
            store::dialogService().openExternal(*source);
    };
    run(*att, resolve);
}

void AttachmentsPanel::saveCopy(const QString &id)
{
    const auto att = find(id);
    if (!att)
        return;
    const QString name = att->fileName.isEmpty() ? QStringLiteral("That file") : att->fileName;
    const QStringList folders = g_.notes->mediaFolders();
    // A local path is used only inside the app's media folders (it may have come with synced data).
    const QString local = !att->filePath.isEmpty() && media::isInsideMediaFolders(att->filePath, folders) ? att->filePath : QString();
    // The export needs a usable local file or a cloud path. An entry whose local path lies outside
    // the media folders and that has no cloud path ends here too.
    if (local.isEmpty() && !att->storagePath) {
        store::messageDialog(QStringLiteral("\"%1\" has no copy left to save on this device or in the cloud.").arg(name));
        return;
    }
    auto run = [](media::ExportMediaOptions options, QString name) -> QCoro::Task<> {
        try {
            QCoro::Task<bool> saving = media::exportMedia(options);
            co_await saving;
        } catch (const std::exception &e) {
            store::messageDialog(QStringLiteral("\"%1\" could not be saved: %2").arg(name, bc::errorText(e)));
        }
    };
    run(media::ExportMediaOptions{local, att->storagePath.value_or(QString()), att->fileName}, name);
}

void AttachmentsPanel::remove(const QString &id)
{
    const auto att = find(id);
    if (!att || readOnly_)
        return;
    const QString question = att->fileName.isEmpty() ? QStringLiteral("Delete this attachment?")
                                                     : QStringLiteral("Delete \"%1\"?").arg(att->fileName);
    // The page id and the list are both read after the question is answered, so they belong to the
    // same page.
    if (!store::confirmDialog(question))
        return;
    // Works on a copy, because list_ may change only once write has stored the new list.
    QList<NoteAttachment> list = list_;
    list.removeIf([&](const NoteAttachment &a) { return a.id == id; });
    write(pageId_, list);
}

} // namespace bc::notes
