// The cloud read behind the top bar's "Last edited by" line: the newest editor of a workspace
// procedure over its six workspace tables, read in parallel.
#pragma once

#include "workspaces/lastEdited.h"

#include <qcoro/qcorotask.h>

namespace bc::sync { class CloudClient; }

namespace bc::workspaces {

// None when either id is missing or no row has a time. A table that fails is logged and counts as
// empty; the read itself never throws.
QCoro::Task<std::optional<ProcedureEditor>> readProcedureEditor(sync::CloudClient &client, QString workspaceId,
                                                                QString procedureId);

// The port over the shared cloud client.
ProcedureEditorPort cloudProcedureEditorPort();

} // namespace bc::workspaces
