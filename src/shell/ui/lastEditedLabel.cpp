/*
 * Keeps one line of text in step with the store, the open procedure and an answer that arrives
 * later. Store changes, setEntityId() and the port's answer all run refresh(), which works out the
 * whole state again. The asked pair of workspace and procedure decides both whether to ask and
 * whether an answer still counts.
 */
#include "shell/ui/lastEditedLabel.h"

#include "widgets/themedStyle.h"
#include "core/clock.h"
#include "store/selectors.h"
#include "workspaces/workspacesState.h"

namespace bc::shell {

LastEditedLabel::LastEditedLabel(store::Store &store, workspaces::ProcedureEditorPort port, QWidget *parent)
    : QLabel(parent), store_(store), port_(std::move(port))
{
    setObjectName(QStringLiteral("lastEdited"));
    widgets::setThemedStyle(this, QStringLiteral("color: {--text-muted}; font-size: 11px;"));
    // The line's age is read from the clock, on every change as the store goes.
    store::bindSelector(this, store_, store::selectWholeState, [this](const auto &) { refresh(); }, false);
    hide();
}

void LastEditedLabel::setEntityId(const QString &procedureId)
{
    if (procedureId == entityId_)
        return;
    entityId_ = procedureId;
    refresh();
}

void LastEditedLabel::refresh()
{
    const auto held = store_.snapshot();
    const bool workspace = held->activeScope == QLatin1String("workspace") && held->activeWorkspaceId &&
                           !held->activeWorkspaceId->isEmpty();
    // In a workspace the vault is read-only exactly while the device is offline.
    const bool available = workspace && !held->scopeReadOnly && !entityId_.isEmpty();
    if (!available) {
        // Coming back asks again.
        askedWorkspace_.clear();
        askedEntity_.clear();
        answer_.reset();
        // Store changes arrive often, so a label that is already empty and hidden is left alone.
        if (!isHidden() || !text().isEmpty()) {
            clear();
            setToolTip({});
            setAccessibleName({});
            hide();
        }
        return;
    }
    const QString workspaceId = *held->activeWorkspaceId;
    if ((workspaceId != askedWorkspace_ || entityId_ != askedEntity_) && port_) {
        // The pair is recorded before the port is called, because the callback compares against it
        // and would drop an answer given during the call itself.
        askedWorkspace_ = workspaceId;
        askedEntity_ = entityId_;
        answer_.reset();
        // Expires with the label. The callback tests it before touching any member, since the
        // answer may come after the label is gone.
        const std::weak_ptr<int> alive = alive_;
        port_(workspaceId, entityId_, [this, alive, workspaceId, entity = entityId_](std::optional<workspaces::ProcedureEditor> editor) {
            // An answer for a workspace or procedure asked before is dropped.
            if (alive.expired() || workspaceId != askedWorkspace_ || entity != askedEntity_)
                return;
            answer_ = std::move(editor);
            refresh();
        });
    }
    std::optional<QString> line;
    // An empty answer leaves the line unset and hides the label. The asked pair stays recorded, so
    // the question is not repeated on the next store change.
    if (answer_ && workspaceId == askedWorkspace_ && entityId_ == askedEntity_) {
        workspaces::LastEditedInput in;
        in.editorId = answer_->editorId;
        // Read from the current snapshot on each pass, so a change in the members reaches the line
        // without asking the port again.
        in.roster = *store::sliceOf<workspaces::WorkspacesState>(*held)->workspaceMembers;
        in.updatedAt = answer_->updatedAt;
        in.nowMs = bc::clock().nowMs();
        if (held->authUser)
            in.currentUserId = held->authUser->id;
        line = workspaces::lastEditedLabel(in);
    }
    setText(line.value_or(QString()));
    setToolTip(line.value_or(QString()));
    setAccessibleName(line.value_or(QString()));
    setVisible(line.has_value());
}

} // namespace bc::shell
