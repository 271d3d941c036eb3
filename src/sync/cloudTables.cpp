#include "sync/cloudTables.h"

#include "core/error.h"

#include <QDateTime>

namespace bc::sync {

const QStringList &syncedTables()
{
    static const QStringList t = {
        QStringLiteral("sync_subspecialties"),     QStringLiteral("sync_procedures"),
        QStringLiteral("sync_procedure_shared"),   QStringLiteral("sync_surgeons"),
        QStringLiteral("sync_surgeon_subspecialties"), QStringLiteral("sync_procedure_overrides"),
        QStringLiteral("sync_procedure_steps"),    QStringLiteral("sync_implants"),
        QStringLiteral("sync_instruments"),        QStringLiteral("sync_custom_sections"),
        QStringLiteral("sync_note_sections"),      QStringLiteral("sync_note_pages"),
        QStringLiteral("sync_media"),              QStringLiteral("sync_image_annotations"),
        QStringLiteral("sync_document_annotations"), QStringLiteral("sync_or_sessions"),
        QStringLiteral("sync_app_preferences"),
    };
    return t;
}

bool isPersonalOnlyTable(const QString &personalTable)
{
    return personalTable == QLatin1String("sync_or_sessions") || personalTable == QLatin1String("sync_app_preferences");
}

QString cloudTableFor(const QString &personalTable, const QString &workspaceId)
{
    if (workspaceId.isEmpty())
        return personalTable;
    if (isPersonalOnlyTable(personalTable))
        throw Error(QStringLiteral("%1 is kept only for the personal library").arg(personalTable));
    if (!personalTable.startsWith(QLatin1String("sync_")))
        return personalTable;
    return QStringLiteral("ws_") + personalTable.mid(5);
}

ScopeFilter scopeFilterFor(const QString &workspaceId, const QString &userId)
{
    if (!workspaceId.isEmpty())
        return {QStringLiteral("workspace_id"), workspaceId};
    return {QStringLiteral("user_id"), userId};
}

QJsonObject withScopeKey(QJsonObject row, const QString &workspaceId, const QString &userId)
{
    if (workspaceId.isEmpty()) {
        row.insert(QStringLiteral("user_id"), userId);
        return row;
    }
    row.remove(QStringLiteral("user_id"));
    row.insert(QStringLiteral("workspace_id"), workspaceId);
    row.insert(QStringLiteral("last_editor_id"), userId);
    return row;
}

QString cloudTimestamp(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

} // namespace bc::sync
