// Media records of the active vault (pictures, videos and documents of procedures, custom sections and
// notes), and the generator of the integer ids the program gives media, annotations and card-list
// items itself. Every write passes the read-only guard.
#pragma once

#include "db/records.h"
#include "db/sqlite.h"

#include <QJsonObject>
#include <functional>

namespace bc::db {

// ---- Unique ids ----------------------------------------------------------------------------------

// A fresh id: the program clock in milliseconds times 1000 plus a counter that starts at a random
// value below 1000 and steps by one modulo 1000. Strictly greater than the last id handed out.
qint64 nextUniqueId();

// Runs insert(id) with a fresh id; an id collision (a failure whose message holds "UNIQUE constraint
// failed" or "PRIMARY KEY") is retried with a new id up to three times. Returns the id inserted.
qint64 insertWithUniqueId(const std::function<void(qint64 id)> &insert);

// ---- Field maps ----------------------------------------------------------------------------------

// Throws bc::Error, naming the key, when changes holds a key that is not a column of T's table, so
// that a column name never reaches SQL unchecked.
template <class T> void requireKnownColumns(const QJsonObject &changes, const QString &table)
{
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
        if (!isTableColumn<T>(it.key()))
            throw Error(QStringLiteral("Unknown %1 column: %2").arg(table, it.key()));
}

// A JSON value as an SQL parameter: whole numbers as integers, null and undefined as NULL.
QVariant sqlValue(const QJsonValue &value);

// ---- Media ---------------------------------------------------------------------------------------

struct NewMedia {
    OptText procedureId;     // none or empty: NULL
    OptText customSectionId; // none or empty: NULL
    OptText surgeonId;
    QString filePath;
    QString fileName;
    QString context = QStringLiteral("procedure");
    OptText storagePath;
};

// One entry of moveMedia: where a media row goes.
struct MediaMove {
    qint64 id = 0;
    OptText procedure_id;
    OptText surgeon_id; // none: NULL
    OptText context;
    OptInt sort_order; // none: 0
};

// "image", "video" or "document", from the text after the file name's last ".", any case.
QString mediaTypeForFileName(const QString &fileName);

// Inserts a row under a fresh unique id, with the media type from the file name; returns the id.
qint64 addMedia(const NewMedia &media);
// The procedure's rows by sort_order, then created_at. With a surgeon, only that surgeon's rows and
// those of no surgeon; with a context, only that context.
QList<MediaItem> getMediaForProcedure(const QString &procedureId, const OptText &context = std::nullopt,
                                      const OptText &surgeonId = std::nullopt);
std::optional<MediaItem> getMediaById(qint64 id);
// Columns that updateMediaMeta writes; other media columns among the changes are left alone.
inline const QStringList MEDIA_META_COLUMNS = {
    QStringLiteral("caption"),      QStringLiteral("section"),      QStringLiteral("context"),
    QStringLiteral("file_name"),    QStringLiteral("file_path"),    QStringLiteral("storage_path"),
    QStringLiteral("media_type"),   QStringLiteral("sort_order"),   QStringLiteral("display_size"),
};
// One update of the changes that are MEDIA_META_COLUMNS (nothing when none is). A key that is not a
// media column at all is refused (bc::Error) and nothing is written.
void updateMediaMeta(qint64 id, const QJsonObject &changes);
// One update per entry, all in one transaction.
void moveMedia(const QList<MediaMove> &moves);
// Rows whose file_path equals a non-empty filePath or whose storage_path equals a non-empty
// storagePath; 0 without reading when both are empty.
int countMediaUsingFile(const QString &filePath, const QString &storagePath);
// Deletes the row with its document annotations and its image annotation, in one transaction.
void deleteMedia(qint64 id);
// Every row with procedure_name, newest created_at first.
QList<MediaItem> getAllMedia();
// Rows with a local file and no cloud copy yet (the upload queue).
QList<MediaItem> getPendingMedia();
// id, name and photo_path of surgeons with a local photo and no cloud copy yet.
QList<Surgeon> getPendingSurgeonPhotos();

// A vault value as JSON, for the records' column setters (NULL as null).
inline QJsonValue jsonFromSql(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return QJsonValue(QJsonValue::Null);
    switch (value.typeId()) {
    case QMetaType::LongLong:
        return QJsonValue(value.toLongLong());
    case QMetaType::Double:
        return QJsonValue(value.toDouble());
    case QMetaType::QString:
        return QJsonValue(value.toString());
    default:
        return QJsonValue::fromVariant(value);
    }
}

// A row read from the vault as a record: each column the record has sets its field; other columns
// are ignored and fields without a column keep their defaults.
template <class T> T recordFromRow(const Row &row)
{
    T record;
    const QStringList &columns = row.columns();
    const QVariantList &values = row.values();
    for (qsizetype i = 0; i < columns.size(); ++i)
        if (const Column<T> *c = findColumn<T>(columns.at(i)))
            c->set(record, jsonFromSql(values.at(i)));
    return record;
}

// The rows of one select as records; the columns are looked up once for all rows.
template <class T> QList<T> recordsFromRows(const Rows &rows)
{
    QList<T> out;
    out.reserve(rows.size());
    if (rows.isEmpty())
        return out;
    const QStringList columns = rows.first().columns();
    std::vector<const Column<T> *> setters;
    setters.reserve(columns.size());
    for (const QString &c : columns)
        setters.push_back(findColumn<T>(c));
    for (const Row &r : rows) {
        if (r.columns() != columns) {
            out.append(recordFromRow<T>(r));
            continue;
        }
        T record;
        const QVariantList &values = r.values();
        for (size_t i = 0; i < setters.size(); ++i)
            if (setters[i])
                setters[i]->set(record, jsonFromSql(values.at(qsizetype(i))));
        out.append(std::move(record));
    }
    return out;
}

} // namespace bc::db
