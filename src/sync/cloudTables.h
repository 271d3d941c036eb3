// The cloud table families: personal tables `sync_<name>` keyed by the account, their workspace
// twins `ws_<name>` keyed by workspace, the scope column every read and write filters on, and the
// shape every written row takes.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace bc::sync {

// Every personal table the client writes, in the order the realtime channel binds them.
const QStringList &syncedTables();
// Tables that exist only in the personal family.
bool isPersonalOnlyTable(const QString &personalTable);

// "sync_procedures" → "ws_procedures" while a workspace is active (workspaceId not empty).
// Throws bc::Error for a personal-only table in a workspace scope.
QString cloudTableFor(const QString &personalTable, const QString &workspaceId);

struct ScopeFilter {
    QString column; // "user_id" or "workspace_id"
    QString value;
};
ScopeFilter scopeFilterFor(const QString &workspaceId, const QString &userId);

// Adds the scope columns to a row: user_id in the personal family; workspace_id and
// last_editor_id (the acting account) in the workspace family, with no user_id.
QJsonObject withScopeKey(QJsonObject row, const QString &workspaceId, const QString &userId);

// Cloud time text: ISO-8601 UTC with milliseconds and "Z".
QString cloudTimestamp(qint64 ms);

} // namespace bc::sync
