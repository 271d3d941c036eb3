/*
 * Shows the host's open dialog and turns each chosen path into a record that is size-checked, then
 * staged, then read if bytes were asked for. Saving asks the same host for a target path and
 * writes text or bytes there.
 */
#include "shell/filePickers.h"

#include "core/appFiles.h"
#include "core/error.h"
#include "core/host.h"
#include "core/log.h"
#include "media/fileLimits.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace bc::shell {

QList<PickedFile> pickFiles(const PickFilesOptions &options)
{
    QList<FileFilter> filters;
    if (!options.extensions.isEmpty())
        filters.append(FileFilter{options.filterName, options.extensions});
    const QStringList picked = fileHost().openFiles(QStringLiteral("Open"), filters, options.multiple);
    QList<PickedFile> out;
    for (const QString &path : picked) {
        PickedFile file;
        file.fileName = fileNameOf(path);
        // A true result means the file is refused: it is skipped in a multiple pick, and a single
        // pick ends with an empty list. The check comes first, so a refused file is neither staged
        // nor read.
        if (media::guardFileSize(media::getLocalFileSize(path), file.fileName)) {
            if (!options.multiple)
                return {};
            continue;
        }
        file.localPath = options.stage ? stageFile(path, file.fileName) : path;
        if (options.withBytes) {
            try {
                file.bytes = options.stage ? fileHost().readFile(file.localPath) : [&] {
                    QFile f(file.localPath);
                    if (!f.open(QIODevice::ReadOnly))
                        throw Error(f.errorString());
                    return f.readAll();
                }();
            } catch (const std::exception &e) {
                // After a failed read the file is still returned, with bytes unset, so a caller
                // that asked for bytes must test for them.
                log::warn("platform/files", QStringLiteral("staged file read failed: %1").arg(errorText(e)));
            }
        }
        out.append(file);
        if (!options.multiple)
            break;
    }
    return out;
}

bool saveFileAs(const SaveFileOptions &options)
{
    QList<FileFilter> filters;
    if (!options.extensions.isEmpty())
        filters.append(FileFilter{QStringLiteral("File"), options.extensions});
    const QString target = fileHost().saveFile(QStringLiteral("Save"), options.suggestedName, filters);
    if (target.isEmpty())
        return false;
    // The user chose this place, so it is written as chosen (not confined to the app data folder).
    const QByteArray bytes = options.text ? options.text->toUtf8() : options.bytes;
    // QSaveFile writes to a temporary file and replaces the target only at commit, so a failed or
    // short write leaves an earlier file there untouched.
    QSaveFile f(target);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        throw Error(QStringLiteral("Could not write %1: %2").arg(QFileInfo(target).fileName(), f.errorString()));
    return true;
}

} // namespace bc::shell
