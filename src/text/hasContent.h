// Whether a stored value holds anything a person would call content.
#pragma once

#include <QJsonValue>
#include <QString>
#include <QVariant>

namespace bc::text {

// Whether a stored value holds anything a person would call content (tags and &nbsp; aside).
bool hasContent(const QJsonValue &value);
bool hasContent(const QString &text);
bool hasContent(const QVariant &value);

} // namespace bc::text
