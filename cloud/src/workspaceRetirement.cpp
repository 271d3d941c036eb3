#include "workspaceRetirement.h"

#include "pgConn.h"
#include "storageService.h"

#include <QDir>

namespace bc::cloud {

int clearRetiredWorkspaceFiles(PgConn &db, const QString &storageDir)
{
    // A bounded batch per call: the next deletion (or start) takes the rest.
    PgResult r = db.exec(QStringLiteral("SELECT id FROM bc.retired_workspaces WHERE NOT files_cleared ORDER BY retired_at LIMIT 100"));
    int cleared = 0;
    for (int i = 0; i < r.rows(); ++i) {
        const QString id = r.text(i, 0);
        const QByteArray prefix = ("ws/" + id + "/").toUtf8();
        db.exec(QStringLiteral("DELETE FROM storage.objects WHERE bucket_id = $1 AND starts_with(name, $2)"),
                {QByteArray(kMediaBucket), prefix});
        // The id is one key segment; anything else never named a folder of ours.
        if (!id.contains(QLatin1Char('/')) && !keyFormError(QStringLiteral("ws/%1/x").arg(id)) && !storageDir.isEmpty()) {
            QDir dir(QDir(storageDir).filePath(QStringLiteral("%1/ws/%2").arg(QLatin1String(kMediaBucket), id)));
            if (dir.exists() && !dir.removeRecursively()) continue;  // tried again next time
        }
        PgResult done = db.exec(QStringLiteral("UPDATE bc.retired_workspaces SET files_cleared = true WHERE id = $1"), {id.toUtf8()});
        if (done.ok()) ++cleared;
    }
    return cleared;
}

} // namespace bc::cloud
