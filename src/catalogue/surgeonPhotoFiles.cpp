/*
 * Picks a free path in the pictures folder, then copies or encodes a picture into it on another
 * thread. The path is worked out before the work is handed over, so a refused name throws before
 * any file is written.
 */
#include "catalogue/surgeonPhotoFiles.h"

#include "core/appFiles.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/host.h"
#include "media/mediaSource.h"
#include "media/offThread.h"
#include "shell/photoPickers.h"

#include <QBuffer>
#include <QDir>
#include <QImage>

namespace bc::catalogue {

QString surgeonPictureTarget(const QString &name)
{
    Host &h = fileHost();
    const QString folder = QDir(h.appDataDir()).filePath(shell::SURGEON_PICTURES_FOLDER);
    h.makeDir(folder);
    const QString safe = safeSegment(name.isEmpty() ? QStringLiteral("photo") : name);
    qint64 ms = clock().nowMs();
    QString target = QDir(folder).filePath(QStringLiteral("%1_%2").arg(ms).arg(safe));
    // If 1000_a.png exists, 1001_a.png is tried next, and so on until a path is free.
    while (h.exists(target))
        target = QDir(folder).filePath(QStringLiteral("%1_%2").arg(++ms).arg(safe));
    if (!isUnderAppData(target))
        throw Error(QStringLiteral("That photo cannot be kept under this name."));
    return target;
}

// The path is taken by value because the coroutine may outlive the caller's string; the worker's
// lambda holds its own copies for the same reason.
QCoro::Task<QString> copySurgeonPicture(QString path)
{
    const QString target = surgeonPictureTarget(fileNameOf(path));
    Host *h = &fileHost();
    QCoro::Task<QString> copying = media::awaitOffThread<QString>([h, path, target] {
        h->copyFile(path, target);
        return target;
    });
    co_return co_await copying;
}

QCoro::Task<QString> writeSurgeonPicturePng(QByteArray bytes)
{
    const QString target = surgeonPictureTarget(SURGEON_PHOTO_PASTE_NAME);
    Host *h = &fileHost();
    QCoro::Task<QString> writing = media::awaitOffThread<QString>([h, bytes, target] {
        const QImage image = media::decodePicture(bytes, 0);
        if (image.isNull())
            throw Error(QStringLiteral("That image could not be read."));
        // The PNG is built in memory first, so a picture that cannot be encoded leaves no file
        // behind.
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG"))
            throw Error(QStringLiteral("That image could not be saved as PNG."));
        h->writeFile(target, png);
        return target;
    });
    co_return co_await writing;
}

} // namespace bc::catalogue
