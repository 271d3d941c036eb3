/*
 * Asks six workspace tables at once for their latest row of a procedure and lets newestEditor()
 * choose among the answers. The port wraps that read in a coroutine that nobody awaits, so the
 * result comes back through the done callback. Failures are caught at two levels: per table, so
 * the other answers still count, and around the whole read, so done is still called.
 */
#include "workspaces/procedureEditorRead.h"

#include "core/error.h"
#include "core/log.h"
#include "store/dialogs.h"
#include "sync/cloudClient.h"

namespace bc::workspaces {

QCoro::Task<std::optional<ProcedureEditor>> readProcedureEditor(sync::CloudClient &client, QString workspaceId,
                                                                QString procedureId)
{
    if (workspaceId.isEmpty() || procedureId.isEmpty())
        co_return std::nullopt;
    // The procedure's own table is matched on id, the others on procedure_id.
    static const std::pair<const char *, const char *> kTables[] = {
        {"ws_procedures", "id"},       {"ws_procedure_steps", "procedure_id"},     {"ws_instruments", "procedure_id"},
        {"ws_implants", "procedure_id"}, {"ws_procedure_overrides", "procedure_id"}, {"ws_media", "procedure_id"},
    };
    // All six start before the first is awaited.
    std::vector<QCoro::Task<QJsonArray>> reads;
    // A task runs as soon as it is created, up to its first wait, so filling this vector is what
    // starts the requests side by side.
    reads.reserve(std::size(kTables));
    for (const auto &[table, column] : kTables) {
        sync::RestQuery q{QString::fromLatin1(table)};
        // One row per table is enough: at most six rows reach newestEditor(), which compares their
        // times.
        q.select(QStringLiteral("last_editor_id,updated_at"))
            .eq(QStringLiteral("workspace_id"), workspaceId)
            .eq(QString::fromLatin1(column), procedureId)
            .order(QStringLiteral("updated_at"), false)
            .limit(1);
        reads.push_back(client.select(std::move(q)));
    }
    QList<QJsonObject> rows;
    for (size_t i = 0; i < reads.size(); ++i) {
        // The try sits inside the loop so that a failed table adds no rows and the loop goes on to
        // await the rest.
        try {
            const QJsonArray answer = co_await reads[i];
            for (const QJsonValue &v : answer)
                rows << v.toObject();
        } catch (...) {
            log::warn("BrambleWorkspaces", QStringLiteral("procedureEditor %1 failed: %2")
                                               .arg(QLatin1String(kTables[i].first),
                                                    bc::errorText(std::current_exception())));
        }
    }
    co_return newestEditor(rows);
}

namespace {

// The parameters are taken by value because the coroutine outlives the port call whose references
// it was given.
QCoro::Task<void> answer(QString workspaceId, QString procedureId, std::function<void(std::optional<ProcedureEditor>)> done)
{
    std::optional<ProcedureEditor> editor;
    try {
        QCoro::Task<std::optional<ProcedureEditor>> reading =
            readProcedureEditor(sync::cloudClient(), workspaceId, procedureId);
        editor = co_await reading;
    } catch (...) {
        log::warn("BrambleWorkspaces", QStringLiteral("procedureEditor failed: ") + bc::errorText(std::current_exception()));
    }
    // Called outside the try, after success and failure alike; editor is still none if the read
    // failed.
    if (done)
        done(editor);
}

} // namespace

ProcedureEditorPort cloudProcedureEditorPort()
{
    return [](const QString &workspaceId, const QString &procedureId,
              std::function<void(std::optional<ProcedureEditor>)> done) {
        // Dropping the task object does not stop the coroutine; it runs on and answers through
        // done.
        QCoro::Task<void> reading = answer(workspaceId, procedureId, std::move(done));
        Q_UNUSED(reading);
    };
}

} // namespace bc::workspaces
