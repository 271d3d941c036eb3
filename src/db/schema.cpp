#include "db/schema.h"

#include "core/assets.h"
#include "core/log.h"
#include "db/vaultCrypto.h"

#include <QRegularExpression>
#include <QSet>
#include <sqlite3.h>

namespace bc::db {

namespace {

// Matches the column by exact case, although SQLite itself ignores case in column names, so pass
// the name as the table declares it. An unknown table yields no rows from table_info and therefore
// also gives false.
bool hasColumn(const Connection &conn, const QString &table, const QString &column)
{
    const Rows cols = conn.select(QStringLiteral("PRAGMA table_info(%1)").arg(table));
    for (const Row &c : cols)
        if (c.text(QStringLiteral("name")) == column)
            return true;
    return false;
}

// Makes ADD COLUMN repeatable, since SQLite has no IF NOT EXISTS form for it. The table must
// exist, or the ALTER fails. The names and the declaration go into the SQL as text because
// identifiers cannot be bound, and the declaration must be one ADD COLUMN accepts: a NOT NULL
// column, for example, needs a non-null default.
void addColumnIfMissing(const Connection &conn, const QString &table, const QString &column, const QString &decl)
{
    if (!hasColumn(conn, table, column))
        conn.execute(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3").arg(table, column, decl));
}

// Looks at the leading keyword alone, so a statement that starts with WITH does not count as data.
// Comments in front of the keyword would hide it, but splitSqlStatements has already dropped line
// comments.
bool isDataStatement(const QString &statement)
{
    static const QRegularExpression re(QStringLiteral("^\\s*(INSERT|UPDATE|DELETE|REPLACE)\\b"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re.match(statement).hasMatch();
}

} // namespace

// The list order is the run order, and the numbers in the names play no part: 002 and 033 have no
// entry. Each name is also the key stored in _migrations, so renaming an entry makes it run again
// in existing vaults. Add new entries at the end, because one inserted earlier would run after its
// successors in vaults that already have those.
const QStringList &allMigrations()
{
    static const QStringList list = {
        QStringLiteral("001_initial_schema.sql"),
        QStringLiteral("003_enhancements.sql"),
        QStringLiteral("004_surgeon_subspecialty.sql"),
        QStringLiteral("005_save_fix.sql"),
        QStringLiteral("006_surgeon_multi_specialty.sql"),
        QStringLiteral("007_shoulder_elbow_rename.sql"),
        QStringLiteral("008_surgeon_primary_specialty.sql"),
        QStringLiteral("009_evidence_notes.sql"),
        QStringLiteral("010_video_links.sql"),
        QStringLiteral("011_step_annotations.sql"),
        QStringLiteral("012_positioning.sql"),
        QStringLiteral("013_trauma_body_parts.sql"),
        QStringLiteral("014_hand_wrist_move.sql"),
        QStringLiteral("015_surgeon_photo.sql"),
        QStringLiteral("016_media_meta.sql"),
        QStringLiteral("017_missing_override_columns.sql"),
        QStringLiteral("018_bump_type.sql"),
        QStringLiteral("019_positioning_extras.sql"),
        QStringLiteral("020_fluoroscopy.sql"),
        QStringLiteral("021_custom_sections.sql"),
        QStringLiteral("022_custom_section_content.sql"),
        QStringLiteral("023_custom_section_video_links.sql"),
        QStringLiteral("024_notes.sql"),
        QStringLiteral("025_custom_section_type.sql"),
        QStringLiteral("026_note_attachments.sql"),
        QStringLiteral("027_txa_used.sql"),
        QStringLiteral("028_txa_doses.sql"),
        QStringLiteral("029_storage_path.sql"),
        QStringLiteral("030_document_annotations.sql"),
        QStringLiteral("031_image_annotations.sql"),
        QStringLiteral("032_surgeon_photo_storage_path.sql"),
        QStringLiteral("034_media_cloud_id.sql"),
        QStringLiteral("035_sync_outbox.sql"),
        QStringLiteral("036_document_annotations_cloud_id.sql"),
        QStringLiteral("037_override_table_type_imaging_notes.sql"),
        QStringLiteral("038_fix_curated_cpt_codes.sql"),
        QStringLiteral("039_replaced_plans.sql"),
    };
    return list;
}

// Recognises single-quoted text and line comments, nothing more. A semicolon anywhere else ends a
// statement, including one in a trigger body or a block comment, so migration files have to do
// without those.
QStringList splitSqlStatements(const QString &sql)
{
    QStringList out;
    QString current;
    bool inString = false;
    const qsizetype n = sql.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = sql.at(i);
        if (inString) {
            current += c;
            if (c == u'\'') {
                // A doubled quote is an escaped quote, so both characters are taken and the string
                // stays open. In 'it''s; ok' the semicolon is therefore kept as text.
                if (i + 1 < n && sql.at(i + 1) == u'\'') {
                    current += sql.at(++i);
                } else {
                    inString = false;
                }
            }
            continue;
        }
        if (c == u'\'') {
            inString = true;
            current += c;
        } else if (c == u'-' && i + 1 < n && sql.at(i + 1) == u'-') {
            // A line comment: dropped up to and including its line break, which one line break replaces.
            while (i < n && sql.at(i) != u'\n')
                ++i;
            // The break keeps neighbouring words apart: "a--x" with "b" on the next line must not
            // become "ab". The inner loop stops on the original break, and the for loop's
            // increment then steps over it.
            current += u'\n';
        } else if (c == u';') {
            out << current;
            current.clear();
        } else {
            current += c;
        }
    }
    // The last statement may lack its semicolon, so the remainder is added too. After "A; -- done"
    // the remainder is only whitespace, which the trim below discards, leaving just "A".
    out << current;
    QStringList statements;
    for (const QString &s : std::as_const(out)) {
        const QString t = s.trimmed();
        if (!t.isEmpty())
            statements << t;
    }
    return statements;
}

QString migrationText(const QString &name)
{
    const std::optional<QByteArray> bytes = assets::read(QStringLiteral("/migrations/") + name);
    if (!bytes)
        throw Error(QStringLiteral("Migration file not found: %1").arg(name));
    return QString::fromUtf8(*bytes);
}

// Decides whether a migration may carry on after a failed statement. A constraint failure is
// accepted for data statements, such as a seed row that is already present, but not for CREATE
// UNIQUE INDEX over duplicate rows, where the index would be left missing.
bool isHarmlessMigrationFailure(const QString &statement, const SqlError &error)
{
    if (error.primaryCode() == SQLITE_CONSTRAINT)
        return isDataStatement(statement);
    if (error.primaryCode() != SQLITE_ERROR)
        return false;
    // SQLITE_ERROR is a general code that also covers syntax errors and missing tables, so only
    // the message text tells an existing object apart. The patterns depend on SQLite's wording,
    // and a name containing a space does not match.
    static const QRegularExpression exists(QStringLiteral("^(table|index|view|trigger) \\S+ already exists$"));
    const QString msg = error.message();
    return msg.startsWith(QStringLiteral("duplicate column name: ")) || exists.match(msg).hasMatch();
}

void prepareDatabase(const Connection &conn)
{
    // The log is cut back to nothing each time it starts over, so pages it held before a checkpoint
    // (text since sealed or deleted) do not linger at its end.
    for (const char *pragma : {"PRAGMA journal_mode = WAL;", "PRAGMA synchronous = NORMAL;", "PRAGMA journal_size_limit = 0;"}) {
        try {
            conn.select(QString::fromLatin1(pragma));
        } catch (const std::exception &) {
            // Not every file can change its journal (an in-memory vault keeps its own); the vault works without.
        }
    }
    conn.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS _migrations ("
                                "name TEXT PRIMARY KEY, "
                                "applied_at TEXT NOT NULL DEFAULT (datetime('now')))"));

    QSet<QString> applied;
    for (const Row &r : conn.select(QStringLiteral("SELECT name FROM _migrations")))
        applied.insert(r.text(QStringLiteral("name")));

    for (const QString &name : allMigrations()) {
        if (applied.contains(name))
            continue;
        // The file is read and split before the transaction starts. If it is missing, the open
        // stops here, with the earlier migrations already committed.
        const QStringList statements = splitSqlStatements(migrationText(name));
        // One migration is one transaction: a failure that stops the open leaves none of it behind.
        Transaction tx(conn);
        for (const QString &statement : statements) {
            try {
                // The splitter removed the semicolon, so it is put back. When a constraint fails,
                // SQLite by default undoes that statement alone and keeps the transaction open,
                // which lets the remaining statements run.
                conn.execute(statement + u';');
            } catch (const SqlError &e) {
                if (!isHarmlessMigrationFailure(statement, e))
                    throw Error(QStringLiteral("Migration %1 failed: %2").arg(name, e.message()));
                log::warn("migration", QStringLiteral("%1 statement failed (may be harmless): %2").arg(name, e.message()));
            }
        }
        // Recorded in the same transaction as the changes, so a name is stored exactly when its
        // migration is committed. Otherwise an interrupted open could repeat a migration or skip
        // one.
        conn.execute(QStringLiteral("INSERT OR IGNORE INTO _migrations (name) VALUES (?)"), {name});
        tx.commit();
    }

    ensureAnnotationTables(conn);
    ensureMediaStoragePath(conn);
    ensureOverrideColumns(conn);
    ensureOutboxTable(conn);
    ensureCloudIdColumns(conn);
    guardEncryptedColumns(conn);
}

void ensureAnnotationTables(const Connection &conn)
{
    conn.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS document_annotations ("
                                "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                "media_id INTEGER NOT NULL, "
                                "type TEXT NOT NULL, "
                                "page INTEGER, "
                                "anchor TEXT NOT NULL, "
                                "color TEXT DEFAULT '#fde047', "
                                "text TEXT DEFAULT '', "
                                "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
                                "cloud_id TEXT)"));
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so one without cloud_id gets
    // the column here. This has to precede the cloud_id index, which cannot be created on a
    // missing column.
    addColumnIfMissing(conn, QStringLiteral("document_annotations"), QStringLiteral("cloud_id"), QStringLiteral("TEXT"));
    conn.execute(QStringLiteral(
        "CREATE INDEX IF NOT EXISTS idx_document_annotations_media ON document_annotations(media_id)"));
    conn.execute(QStringLiteral(
        "CREATE INDEX IF NOT EXISTS idx_document_annotations_cloud_id ON document_annotations(cloud_id)"));
    conn.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS image_annotations ("
                                "media_id INTEGER PRIMARY KEY, "
                                "layer_data TEXT NOT NULL DEFAULT '{}', "
                                "updated_at TEXT DEFAULT (datetime('now')))"));
    // With media_id as the primary key there is at most one row per media item.
    conn.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS replaced_plans ("
                                "media_id INTEGER PRIMARY KEY, "
                                "layer_data TEXT NOT NULL, "
                                "replaced_at TEXT NOT NULL DEFAULT (datetime('now')))"));
}

void ensureMediaStoragePath(const Connection &conn)
{
    addColumnIfMissing(conn, QStringLiteral("media"), QStringLiteral("storage_path"), QStringLiteral("TEXT"));
}

void ensureOverrideColumns(const Connection &conn)
{
    // The default makes existing rows read as empty text instead of NULL in the added column.
    addColumnIfMissing(conn, QStringLiteral("procedure_overrides"), QStringLiteral("table_type"),
                       QStringLiteral("TEXT DEFAULT ''"));
    addColumnIfMissing(conn, QStringLiteral("procedure_overrides"), QStringLiteral("imaging_notes"),
                       QStringLiteral("TEXT DEFAULT ''"));
}

void ensureOutboxTable(const Connection &conn)
{
    conn.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS sync_outbox ("
                                "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                "user_id TEXT NOT NULL, "
                                "entity TEXT NOT NULL, "
                                "op TEXT NOT NULL, "
                                "dedupe_key TEXT NOT NULL, "
                                "payload TEXT NOT NULL, "
                                "attempts INTEGER NOT NULL DEFAULT 0, "
                                "last_error TEXT, "
                                "next_attempt_at TEXT NOT NULL DEFAULT (datetime('now')), "
                                "created_at TEXT NOT NULL DEFAULT (datetime('now')))"));
    conn.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_sync_outbox_due ON sync_outbox(next_attempt_at)"));
    // This index is not unique, so the database accepts several rows with the same dedupe_key.
    conn.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_sync_outbox_dedupe ON sync_outbox(dedupe_key)"));
}

void ensureCloudIdColumns(const Connection &conn)
{
    for (const char *table : {"implants", "procedure_instruments", "procedure_steps"}) {
        const QString t = QString::fromLatin1(table);
        addColumnIfMissing(conn, t, QStringLiteral("cloud_id"), QStringLiteral("TEXT"));
        if (t == QLatin1String("procedure_steps"))
            addColumnIfMissing(conn, t, QStringLiteral("cloud_order"), QStringLiteral("INTEGER"));
        // The column is added first because the index needs it. Both %1 markers take the table
        // name, giving idx_implants_cloud_id on implants, for example.
        conn.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_%1_cloud_id ON %1(cloud_id)").arg(t));
    }
}

} // namespace bc::db
