// Outgoing mail of the cloud (confirmation, recovery, security alerts): each message is written
// as one JSON file into the mail folder, where tests and developers read it.
#pragma once

#include <QJsonObject>
#include <QString>

namespace bc::cloud {

// Writes {to, kind, subject, text, link, at, ...extra}; does nothing without a folder.
void writeMail(const QString &mailDir, const QString &to, const QString &kind, const QString &subject,
               const QString &text, const QString &link, const QJsonObject &extra = {});

} // namespace bc::cloud
