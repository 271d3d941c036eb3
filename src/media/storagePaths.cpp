/*
 * Builds the object keys for media rows and surgeon photos in the cloud, and maps a file name to
 * its content type. Both key builders join an owner prefix, cleaned segments, a stamp and a
 * cleaned file name. The owner is read from the vault scope active at the time of the call, so a
 * key must be built while the intended vault is active. The stamp counter is the one shared
 * mutable state here, and it is atomic.
 */
#include "media/storagePaths.h"

#include "core/clock.h"
#include "db/vault.h"
#include "media/mediaPaths.h"

#include <QHash>
#include <QRegularExpression>
#include <atomic>

namespace bc::media {

namespace {

std::atomic<int> keyCounter{0};

// The clock in milliseconds and the next value of the shared counter (1 after 0, 0 after 999).
QString nextStamp()
{
    // A failed exchange reloads current, so next is worked out again and two threads cannot take
    // the same step. With the counter at 41 and the clock at 5000 the stamp is "5000042".
    int current = keyCounter.load();
    int next = 0;
    do {
        next = (current + 1) % 1000;
    } while (!keyCounter.compare_exchange_weak(current, next));
    return QString::number(clock().nowMs()) + QStringLiteral("%1").arg(next, 3, 10, QLatin1Char('0'));
}

bool isKeyNameChar(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'.' ||
           c == u'-';
}

} // namespace

QString storageKeyName(const QString &fileName)
{
    if (fileName.isEmpty())
        return QStringLiteral("file");
    QString out = fileName;
    for (QChar &c : out)
        if (!isKeyNameChar(c))
            c = u'_';
    return out;
}

QString storageOwner(const QString &userId)
{
    const db::VaultScope scope = db::getActiveScope();
    // A workspace scope with an empty id falls through to the user's id.
    if (scope.isWorkspace() && !scope.workspaceId.isEmpty())
        return QStringLiteral("ws/") + safeSegment(scope.workspaceId);
    return safeSegment(userId);
}

QString mediaStoragePath(const QString &userId, const QString &procId, const QString &context, const QString &fileName)
{
    return QStringLiteral("%1/%2/%3/%4_%5")
        .arg(storageOwner(userId), procFolderName(procId), safeSegment(context), nextStamp(), storageKeyName(fileName));
}

QString surgeonPhotoStoragePath(const QString &userId, const QString &surgeonId, const QString &fileName)
{
    return QStringLiteral("%1/surgeon/%2/%3_%4")
        .arg(storageOwner(userId), safeSegment(surgeonId), nextStamp(), storageKeyName(fileName));
}

QString withKeyExtension(const QString &key, const QString &ext)
{
    static const QRegularExpression trailingExt(QStringLiteral("\\.[A-Za-z0-9]+$"));
    QString out = key;
    // "a/b.tar.gz" with ext "jpg" becomes "a/b.tar.jpg": one extension goes, and ext is given
    // without its dot.
    const QRegularExpressionMatch m = trailingExt.match(out);
    if (m.hasMatch())
        out.truncate(m.capturedStart());
    return out + u'.' + ext;
}

QString guessContentType(const QString &fileName)
{
    static const QHash<QString, QString> types = {
        {QStringLiteral("jpg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("jpeg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("png"), QStringLiteral("image/png")},
        {QStringLiteral("gif"), QStringLiteral("image/gif")},
        {QStringLiteral("webp"), QStringLiteral("image/webp")},
        {QStringLiteral("pdf"), QStringLiteral("application/pdf")},
        {QStringLiteral("doc"), QStringLiteral("application/msword")},
        {QStringLiteral("docx"), QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document")},
    };
    const qsizetype dot = fileName.lastIndexOf(u'.');
    // A name without a dot gives an empty extension, which the table lacks, so it gets the
    // default.
    const QString ext = dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
    return types.value(ext, QStringLiteral("application/octet-stream"));
}

} // namespace bc::media
