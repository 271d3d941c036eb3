// Who last edited a workspace procedure: the newest editor among the procedure's workspace rows, and
// the "Last edited by" line the top bar shows for it.
#pragma once

#include "store/state.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <functional>
#include <optional>

namespace bc::workspaces {

struct ProcedureEditor {
    store::OptText editorId;
    QString updatedAt;
    bool operator==(const ProcedureEditor &) const = default;
};

// Of rows {last_editor_id, updated_at}, the one with the greatest time (rows without a time or with
// an unreadable one are ignored; the first of equal times wins); none when no row has a time.
std::optional<ProcedureEditor> newestEditor(const QList<QJsonObject> &rows);

struct LastEditedInput {
    store::OptText editorId;
    QHash<QString, store::WorkspaceMemberInfo> roster;
    QString updatedAt;
    qint64 nowMs = 0;
    store::OptText currentUserId;
};

// "Last edited by you · 5 minutes ago", "Last edited by Ann · Scrub nurse · 2 days ago"; none for no
// editor or an editor who is neither this user nor in the roster.
std::optional<QString> lastEditedLabel(const LastEditedInput &in);

// The one cloud read behind the line: answers once, possibly later, with the procedure's newest
// editor or none (nothing known, or the read failed).
using ProcedureEditorPort = std::function<void(const QString &workspaceId, const QString &procedureId,
                                               std::function<void(std::optional<ProcedureEditor>)> done)>;

} // namespace bc::workspaces
