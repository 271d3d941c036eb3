/*
 * Stores, finds, moves and deletes media rows in the active vault, and hands out the numeric ids
 * they are stored under. A new row takes its id from nextUniqueId, which keeps its state for the
 * life of the process, and insertWithUniqueId retries when the database reports that the id is
 * taken. The readers share one column list and turn rows into MediaItem records. Only table rows
 * are handled here: deleteMedia does not touch the file, and countMediaUsingFile tells whether
 * rows still point to it.
 */
#include "db/mediaRepo.h"

#include "core/clock.h"
#include "db/query.h"
#include "db/vault.h"

#include <QRandomGenerator>
#include <cmath>

namespace bc::db {

namespace {

// The counter starts at a random value from 0 to 999, so two processes that create ids in the same
// millisecond are unlikely to pick the same one. last is the most recent id handed out.
struct UniqueIdState {
    int counter = int(QRandomGenerator::global()->bounded(1000));
    qint64 last = 0;
};

UniqueIdState &uniqueIds()
{
    static UniqueIdState s;
    return s;
}

// Recognised by the message text. A unique clash on a column other than the id matches too; new
// ids do not cure it, so it is rethrown after the last try.
bool isIdCollision(const std::exception &e)
{
    const QString text = QString::fromUtf8(e.what());
    return text.contains(QLatin1String("UNIQUE constraint failed"), Qt::CaseInsensitive)
           || text.contains(QLatin1String("PRIMARY KEY"), Qt::CaseInsensitive);
}

// An empty id is stored as NULL, so a row without a procedure or section has one form only.
QVariant nonEmptyOrNull(const OptText &v) { return v && !v->isEmpty() ? QVariant(*v) : QVariant(); }

// Every query using this list must name the table m. The prefix keeps names such as id and
// sort_order unambiguous when procedures is joined.
const QString kMediaColumns = QStringLiteral(
    "m.id, m.procedure_id, m.surgeon_id, m.file_name, m.file_path, m.media_type, m.section, m.caption, "
    "m.created_at, m.context, m.sort_order, m.display_size, m.custom_section_id, m.storage_path, m.cloud_id");

} // namespace

// The id is the time in milliseconds times 1000 plus a counter from 0 to 999: at 5000 ms with the
// counter moving from 41 to 42 it is 5000042. Ids from one process always rise.
qint64 nextUniqueId()
{
    UniqueIdState &s = uniqueIds();
    s.counter = (s.counter + 1) % 1000;
    qint64 id = clock().nowMs() * 1000 + s.counter;
    // Covers the counter wrapping within a millisecond and a clock set back. After 5000999 the
    // formula gives 5000000 at the same time, so the id becomes 5001000.
    if (id <= s.last)
        id = s.last + 1;
    s.last = id;
    return id;
}

// insert may run up to four times, each time with a new id, so it must leave nothing behind when
// it throws. Errors other than an id collision are passed on at once, and the fourth collision as
// well.
qint64 insertWithUniqueId(const std::function<void(qint64 id)> &insert)
{
    constexpr int kTries = 4;
    for (int attempt = 1;; ++attempt) {
        const qint64 id = nextUniqueId();
        try {
            insert(id);
            return id;
        } catch (const std::exception &e) {
            if (attempt >= kTries || !isIdCollision(e))
                throw;
        }
    }
}

QVariant sqlValue(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return {};
    case QJsonValue::Bool:
        return value.toBool() ? 1 : 0;
    case QJsonValue::Double: {
        const double d = value.toDouble();
        // JSON has a single number type, so whole numbers are turned back into integers: 3.0 is
        // stored as 3 and 2.5 stays a real. The limit lies below 2^53, up to which a double holds
        // each integer exactly.
        if (d == std::floor(d) && std::abs(d) < 9.0e15)
            return qint64(d);
        return d;
    }
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Array:
    case QJsonValue::Object: {
        QString text;
        json::to(value, text);
        return text;
    }
    }
    return {};
}

QString mediaTypeForFileName(const QString &fileName)
{
    // Only the part after the last dot counts, in lower case: scan.JPG is an image, while a.tar.gz
    // and a name without a dot are documents.
    const qsizetype dot = fileName.lastIndexOf(u'.');
    const QString ext = dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
    static const QStringList images = {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
                                       QStringLiteral("gif"), QStringLiteral("webp")};
    static const QStringList videos = {QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("avi"),
                                       QStringLiteral("m4v"), QStringLiteral("mkv"), QStringLiteral("wmv")};
    if (images.contains(ext))
        return QStringLiteral("image");
    if (videos.contains(ext))
        return QStringLiteral("video");
    return QStringLiteral("document");
}

qint64 addMedia(const NewMedia &media)
{
    // Checked before an id is drawn, so a read-only vault refuses the call at once.
    checkWritable();
    const QString type = mediaTypeForFileName(media.fileName);
    return insertWithUniqueId([&](qint64 id) {
        guardedWrite(QStringLiteral("INSERT INTO media (id, procedure_id, custom_section_id, surgeon_id, file_path, "
                                    "file_name, media_type, context, storage_path, created_at) "
                                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'))"),
                     {id, nonEmptyOrNull(media.procedureId), nonEmptyOrNull(media.customSectionId),
                      optText(media.surgeonId), media.filePath, media.fileName, type, media.context,
                      optText(media.storagePath)});
    });
}

QList<MediaItem> getMediaForProcedure(const QString &procedureId, const OptText &context, const OptText &surgeonId)
{
    QString sql = QStringLiteral("SELECT %1 FROM media m WHERE m.procedure_id = ?").arg(kMediaColumns);
    QVariantList params{procedureId};
    // With a surgeon given, rows that belong to no surgeon are included too; without one, the rows
    // of all surgeons are returned. Each added condition appends its parameter at once, which
    // keeps params in placeholder order.
    if (surgeonId) {
        sql += QStringLiteral(" AND (m.surgeon_id = ? OR m.surgeon_id IS NULL)");
        params << *surgeonId;
    }
    if (context) {
        sql += QStringLiteral(" AND m.context = ?");
        params << *context;
    }
    // created_at is written in whole seconds, so files added together often tie and the rising id
    // decides.
    sql += QStringLiteral(" ORDER BY m.sort_order ASC, m.created_at ASC, m.id ASC");
    return recordsFromRows<MediaItem>(dbSelect(sql, params));
}

std::optional<MediaItem> getMediaById(qint64 id)
{
    const Rows rows = dbSelect(QStringLiteral("SELECT %1 FROM media m WHERE m.id = ?").arg(kMediaColumns), {id});
    if (rows.isEmpty())
        return std::nullopt;
    return recordFromRow<MediaItem>(rows.first());
}

void updateMediaMeta(qint64 id, const QJsonObject &changes)
{
    requireKnownColumns<MediaItem>(changes, QStringLiteral("media"));
    QStringList sets;
    QVariantList params;
    // Walks the fixed column list instead of the keys in changes, so just these columns can be
    // set. A key that passes the check above but is not in the list is skipped. A JSON null clears
    // the column.
    for (const QString &column : MEDIA_META_COLUMNS) {
        const auto it = changes.constFind(column);
        if (it == changes.constEnd())
            continue;
        sets << column + QStringLiteral(" = ?");
        params << sqlValue(*it);
    }
    if (sets.isEmpty())
        return;
    params << id;
    guardedWrite(QStringLiteral("UPDATE media SET %1 WHERE id = ?").arg(sets.join(QStringLiteral(", "))), params);
}

void moveMedia(const QList<MediaMove> &moves)
{
    if (moves.isEmpty())
        return;
    checkWritable();
    const Connection conn = getActiveDb();
    withTransaction(conn, [&] {
        // All four columns are overwritten, and a missing sort_order becomes 0, so each move must
        // carry the complete target and not just what changes.
        for (const MediaMove &m : moves)
            guardedWrite(QStringLiteral("UPDATE media SET procedure_id = ?, surgeon_id = ?, context = ?, sort_order = ? "
                                        "WHERE id = ?"),
                         {optText(m.procedure_id), optText(m.surgeon_id), optText(m.context),
                          m.sort_order.value_or(0), m.id});
    });
}

int countMediaUsingFile(const QString &filePath, const QString &storagePath)
{
    // An empty path is never used as a condition, since it would count unrelated rows that have no
    // path. With both empty there is no file to look for.
    if (filePath.isEmpty() && storagePath.isEmpty())
        return 0;
    QStringList conditions;
    QVariantList params;
    if (!filePath.isEmpty()) {
        conditions << QStringLiteral("file_path = ?");
        params << filePath;
    }
    if (!storagePath.isEmpty()) {
        conditions << QStringLiteral("storage_path = ?");
        params << storagePath;
    }
    // A row that matches both paths is counted once, because the conditions are joined with OR in
    // a single count.
    const Rows rows = dbSelect(
        QStringLiteral("SELECT COUNT(*) AS n FROM media WHERE %1").arg(conditions.join(QStringLiteral(" OR "))), params);
    return rows.value(0).value(QStringLiteral("n")).toInt();
}

void deleteMedia(qint64 id)
{
    checkWritable();
    const Connection conn = getActiveDb();
    // The annotations are addressed by the id itself, so they can be deleted after the media row,
    // unlike in the catalogue, where they are looked up through it.
    withTransaction(conn, [&] {
        guardedWrite(QStringLiteral("DELETE FROM media WHERE id = ?"), {id});
        guardedWrite(QStringLiteral("DELETE FROM document_annotations WHERE media_id = ?"), {id});
        guardedWrite(QStringLiteral("DELETE FROM image_annotations WHERE media_id = ?"), {id});
        guardedWrite(QStringLiteral("DELETE FROM replaced_plans WHERE media_id = ?"), {id});
    });
}

QList<MediaItem> getAllMedia()
{
    // The left join keeps media without a procedure, such as files of custom sections, with a NULL
    // procedure_name. Newest come first, with the id deciding between equal times.
    return recordsFromRows<MediaItem>(dbSelect(
        QStringLiteral("SELECT %1, p.name AS procedure_name FROM media m LEFT JOIN procedures p ON p.id = m.procedure_id "
                       "ORDER BY m.created_at DESC, m.id DESC")
            .arg(kMediaColumns)));
}

QList<MediaItem> getPendingMedia()
{
    // Selects rows that have a local file but no storage path yet. Both NULL and the empty text
    // count as missing, so each column is tested for both.
    return recordsFromRows<MediaItem>(dbSelect(
        QStringLiteral("SELECT %1 FROM media m WHERE m.file_path IS NOT NULL AND m.file_path != '' "
                       "AND (m.storage_path IS NULL OR m.storage_path = '') ORDER BY m.id")
            .arg(kMediaColumns)));
}

QList<Surgeon> getPendingSurgeonPhotos()
{
    // Applies the same rule to photos but reads three columns only, so the other fields of these
    // records do not reflect the stored surgeon and must not be written back.
    return recordsFromRows<Surgeon>(dbSelect(
        QStringLiteral("SELECT id, name, photo_path FROM surgeons WHERE photo_path IS NOT NULL AND photo_path != '' "
                       "AND (photo_storage_path IS NULL OR photo_storage_path = '')")));
}

} // namespace bc::db
