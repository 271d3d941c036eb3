/*
 * Turns each message into one JSON file in the mail folder, which it creates on demand.
 */
#include "mailSink.h"

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QSaveFile>

namespace bc::cloud {

void writeMail(const QString &mailDir, const QString &to, const QString &kind, const QString &subject,
               const QString &text, const QString &link, const QJsonObject &extra)
{
    if (mailDir.isEmpty())
        return;
    static int counter = 0;
    QDir().mkpath(mailDir);
    // Starts from extra so that the fixed fields below win when extra holds a key of the same
    // name.
    QJsonObject o = extra;
    o.insert(QStringLiteral("to"), to);
    o.insert(QStringLiteral("kind"), kind);
    o.insert(QStringLiteral("subject"), subject);
    o.insert(QStringLiteral("text"), text);
    o.insert(QStringLiteral("link"), link);
    o.insert(QStringLiteral("at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    // The counter keeps two mails of one millisecond apart, as in
    // 1700000000000-0001-recovery.json.
    const QString name = QStringLiteral("%1-%2-%3.json")
                             .arg(QDateTime::currentMSecsSinceEpoch())
                             .arg(++counter, 4, 10, QLatin1Char('0'))
                             .arg(kind);
    // QSaveFile renames the file into place at commit(), so a reader never meets a half-written
    // mail.
    QSaveFile f(QDir(mailDir).filePath(name));
    if (f.open(QIODevice::WriteOnly)) {
        f.write(QJsonDocument(o).toJson());
        f.commit();
    }
}

} // namespace bc::cloud
