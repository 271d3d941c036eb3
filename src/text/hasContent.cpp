/*
 * Tells stored values with something in them from blank ones, through three overloads that call
 * each other. Variants and JSON values hand their text to the QString overload, which parses text
 * that looks like JSON and hands the result back. Lists and objects have content as soon as one
 * element does, at any depth.
 */
#include "text/hasContent.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <algorithm>

namespace bc::text {

bool hasContent(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return false;
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double:
        return value.toDouble() != 0;
    case QJsonValue::String:
        return hasContent(value.toString());
    case QJsonValue::Array: {
        const QJsonArray a = value.toArray();
        return std::any_of(a.begin(), a.end(), [](const QJsonValue &v) { return hasContent(v); });
    }
    case QJsonValue::Object: {
        const QJsonObject o = value.toObject();
        return std::any_of(o.begin(), o.end(), [](const QJsonValue &v) { return hasContent(v); });
    }
    }
    return false;
}

// Blank text and "0" count as nothing, and so does markup without text: "<p>&nbsp;</p>" is reduced
// to an empty string.
bool hasContent(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty() || t == QLatin1String("0"))
        return false;
    if (t.startsWith(u'[') || t.startsWith(u'{')) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(t.toUtf8(), &error);
        // Stored JSON is judged by its values, so '["", "0"]' has no content. Text such as "[note"
        // fails to parse and is treated as plain text below.
        if (error.error == QJsonParseError::NoError)
            return hasContent(doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object()));
    }
    static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
    QString rest = t;
    rest.remove(tags).remove(QStringLiteral("&nbsp;"));
    return !rest.trimmed().isEmpty();
}

bool hasContent(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return false;
    switch (value.typeId()) {
    case QMetaType::QString:
        return hasContent(value.toString());
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return value.toDouble() != 0;
    default:
        // Lists, maps and other types are judged by their JSON form.
        return hasContent(QJsonValue::fromVariant(value));
    }
}

} // namespace bc::text
