// "Last edited by …" beside the open procedure's title in a workspace: asks the procedure's newest
// editor once per workspace and procedure, and shows the line only while the answer belongs to the
// workspace and procedure now shown. A failure or an editor not in the roster shows nothing.
#pragma once

#include "workspaces/lastEdited.h"

#include <QLabel>
#include <memory>

namespace bc::store { class Store; }

namespace bc::shell {

class LastEditedLabel : public QLabel {
    Q_OBJECT
public:
    // An empty port asks nothing (no line is shown).
    LastEditedLabel(store::Store &store, workspaces::ProcedureEditorPort port, QWidget *parent = nullptr);

    void setEntityId(const QString &procedureId);

private:
    void refresh();
    store::Store &store_;
    workspaces::ProcedureEditorPort port_;
    QString entityId_;
    // What was asked for (workspace, procedure) and the answer that belongs to it.
    QString askedWorkspace_;
    QString askedEntity_;
    std::optional<workspaces::ProcedureEditor> answer_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace bc::shell
