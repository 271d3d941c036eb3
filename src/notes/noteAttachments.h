// Attaching files to a page and finding a copy of an attached file to open.
#pragma once

#include "notes/noteModel.h"
#include "shell/filePickers.h"

#include <QByteArray>
#include <QStringList>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace bc::store {
class StoreServices;
}

namespace bc::notes {

using UploadFn = std::function<QCoro::Task<std::optional<QString>>(QString key, QByteArray bytes, QString contentType)>;

struct AttachOptions {
    QString pageId;
    std::optional<QString> userId;
    UploadFn upload; // none: the media storage upload
};
// The entry for a picked file. A staged copy is attached as it is (nothing is uploaded); a file that
// comes with bytes only is uploaded under the page. Throws bc::Error with the text the user reads.
QCoro::Task<NoteAttachment> createNoteAttachment(shell::PickedFile picked, AttachOptions options);

struct ResolveOptions {
    std::function<QCoro::Task<std::optional<QString>>(QString storagePath)> sign; // none: the media storage's
    bool isDesktop = true;
    std::function<bool(const QString &path)> exists; // none: the file system's; a throw counts as existing
    // The only folders a local path is opened from (an entry's path may have come from another device).
    QStringList mediaFolders;
};
// An address to open the attachment at: its local copy as a file address (inside the media folders,
// when it has no cloud copy or the file is still there), else a signed address of its cloud copy,
// else a web address kept in filePath; none when nothing gives one.
QCoro::Task<std::optional<QString>> resolveAttachmentSource(NoteAttachment att, ResolveOptions options);

// What the attachments panel reads and reaches beyond the store.
class NotesActions {
public:
    explicit NotesActions(store::StoreServices &services) : s_(services) {}
    // The page's attachments as the vault holds them.
    QList<NoteAttachment> pageAttachments(const QString &pageId) const;
    std::optional<QString> userId() const;
    // The app's media folders, where attached files are opened from.
    QStringList mediaFolders() const;

private:
    store::StoreServices &s_;
};

} // namespace bc::notes
