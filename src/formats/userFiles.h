// Files the user picks or saves for the surgeon-profile and single-card template dialogs: the save
// and open dialogs (one "JSON" filter), the write of the chosen file and the read of a picked one,
// both on a worker so a large file never holds the window, and the extension rule for the files
// such a document carries inside it.
#pragma once

#include "formats/json.h"
#include "formats/templateImport.h"

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

namespace bc::formats {

// The largest picked file read: the one size limit of every single file.
inline constexpr qint64 kMaxPickedFileBytes = 157286400;

// Asks where to save under suggestedName (filter "JSON"); the empty text when the user cancelled.
QString askJsonSavePath(const QString &title, const QString &suggestedName);
// Asks for one JSON file to open; the empty text when the user cancelled.
QString askJsonOpenPath(const QString &title);

// Writes the document to path on a worker, two-space indented (the file is replaced only once all
// of it is written). Throws bc::Error with the reason.
QCoro::Task<void> writeChosenJson(QString path, Json document);
// Reads and parses a picked JSON file on a worker. A file over maxBytes, one that cannot be read,
// or one that does not parse throws bc::Error (the parser's message for bad JSON).
QCoro::Task<Json> readChosenJson(QString path, qint64 maxBytes = kMaxPickedFileBytes);

// The lower-cased text after the file name's last "." when it is 1 to 10 of a-z and 0-9, else
// fallback ("x.JPG" gives "jpg", "x.tar/../a" and "noext" give fallback).
QString keptExtension(const QString &fileName, const QString &fallback);

// n random characters of 0-9 and a-z.
QString randomBase36(int n);
// Queues a cloud write ("push") through the ports; a failure to queue is logged and ignored.
void queuePush(const TemplatePorts &ports, const QString &entity, const QJsonObject &payload);

// "<YYYY-MM-DD>" of ms in UTC.
QString utcDay(qint64 ms);

} // namespace bc::formats
