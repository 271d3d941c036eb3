/*
 * Reads a procedure's uploaded videos from the media repository and turns a stored uploader id and
 * creation time into display text, falling back to plain text when either cannot be resolved.
 */
#include "evidence/videoActions.h"

#include "db/mediaRepo.h"
#include "store/services.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

namespace bc::evidence {

QList<db::MediaItem> VideoActions::uploadedVideos(const QString &procId) const
{
    (void)s_;
    if (procId.isEmpty())
        return {};
    return db::getMediaForProcedure(procId, kVideoContext);
}

QString uploaderName(const QHash<QString, QString> &namesById, const std::optional<QString> &surgeonId)
{
    if (surgeonId && namesById.contains(*surgeonId))
        return namesById.value(*surgeonId);
    return QStringLiteral("Unknown");
}

QString localDateOf(const QString &createdAt)
{
    QString text = createdAt.trimmed();
    if (text.size() > 10 && text.at(10) == u' ')
        text[10] = u'T';
    QDateTime at = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!at.isValid())
        at = QDateTime::fromString(text, Qt::ISODate);
    if (!at.isValid())
        return createdAt;
    // Text without a zone parses as local time although it was stored in UTC. setTimeZone keeps
    // the clock reading and only changes the zone, so 23:30 becomes the next day for a user east
    // of UTC.
    if (at.timeSpec() == Qt::LocalTime && !text.contains(u'Z') && text.indexOf(u'+', 10) < 0)
        at.setTimeZone(QTimeZone::utc());
    return QLocale().toString(at.toLocalTime().date(), QLocale::ShortFormat);
}

} // namespace bc::evidence
