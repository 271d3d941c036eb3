/*
 * Asks for JSON file paths through the running Host and moves the documents between disk and
 * memory on a worker. A caller takes a path from one of the two asking functions, makes sure it is
 * not empty, and hands it to the matching read or write coroutine. An error met on the worker
 * comes back in its result, and the coroutine throws it again as bc::Error to whoever awaits it.
 * The remaining helpers stand alone and keep no state between calls.
 */
#include "formats/userFiles.h"

#include "core/error.h"
#include "core/host.h"
#include "core/log.h"
#include "media/offThread.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>

namespace bc::formats {

namespace {

Host &fileDialogHost()
{
    Host *host = Host::instance();
    if (!host)
        throw bc::Error(QStringLiteral("no file dialog available"));
    return *host;
}

} // namespace

QString askJsonSavePath(const QString &title, const QString &suggestedName)
{
    return fileDialogHost().saveFile(title, suggestedName, {{QStringLiteral("JSON"), {QStringLiteral("json")}}});
}

QString askJsonOpenPath(const QString &title)
{
    const QStringList picked = fileDialogHost().openFiles(title, {{QStringLiteral("JSON"), {QStringLiteral("json")}}}, false);
    return picked.isEmpty() ? QString() : picked.first();
}

QCoro::Task<void> writeChosenJson(QString path, Json document)
{
    // The path is copied and the document moved into the lambda, so the worker owns its data and
    // touches nothing of the coroutine's while it runs.
    QFuture<media::WorkerResult<bool>> writing = media::offThread([path, document = std::move(document)] {
        const QByteArray text = writeJson(document);
        QSaveFile f(path);
        // QSaveFile writes to a temporary file and puts it in place at commit(). A failed open, a
        // short write or a failed commit therefore leaves an existing file as it was.
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size() || !f.commit())
            throw bc::Error(f.errorString());
        return true;
    });
    const media::WorkerResult<bool> written = co_await writing;
    if (!written.value)
        throw bc::Error(written.error);
}

QCoro::Task<Json> readChosenJson(QString path, qint64 maxBytes)
{
    QFuture<media::WorkerResult<Json>> reading = media::offThread([path, maxBytes] {
        const QFileInfo info(path);
        // The size on disk is tested first, so an oversized file is refused before any of it is
        // loaded.
        if (info.size() > maxBytes)
            throw bc::Error(QStringLiteral("%1 is larger than 150 MB and cannot be read.").arg(info.fileName()));
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            throw bc::Error(QStringLiteral("%1 could not be read: %2").arg(info.fileName(), f.errorString()));
        // Read at most one byte past the budget: a file that grew after the check is refused too.
        const QByteArray bytes = f.read(maxBytes + 1);
        if (bytes.size() > maxBytes)
            throw bc::Error(QStringLiteral("%1 is larger than 150 MB and cannot be read.").arg(info.fileName()));
        QString error;
        Json doc = parseJson(bytes, &error);
        if (!error.isEmpty())
            throw bc::Error(error);
        return doc;
    });
    media::WorkerResult<Json> read = co_await reading;
    if (!read.value)
        throw bc::Error(read.error);
    co_return std::move(*read.value);
}

QString keptExtension(const QString &fileName, const QString &fallback)
{
    static const QRegularExpression kExtension(QStringLiteral("^[a-z0-9]{1,10}$"));
    const qsizetype dot = fileName.lastIndexOf(u'.');
    if (dot < 0)
        return fallback;
    // Lower-casing comes before the match because the pattern accepts small letters only. A name
    // ending in "." leaves an empty text here, which fails the match and gives the fallback.
    const QString ext = fileName.mid(dot + 1).toLower();
    return kExtension.match(ext).hasMatch() ? ext : fallback;
}

QString randomBase36(int n)
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    QString out;
    for (int i = 0; i < n; ++i)
        out += QLatin1Char(digits[QRandomGenerator::global()->bounded(36)]);
    return out;
}

void queuePush(const TemplatePorts &ports, const QString &entity, const QJsonObject &payload)
{
    if (!ports.enqueue)
        return;
    // A throwing enqueue must not undo the local work that led here, so the error ends in the log.
    try {
        ports.enqueue(entity, QStringLiteral("push"), payload);
    } catch (const std::exception &e) {
        log::warn("Bramblecrest", QStringLiteral("%1 not queued: %2").arg(entity, errorText(e)));
    }
}

QString utcDay(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd"));
}

} // namespace bc::formats
