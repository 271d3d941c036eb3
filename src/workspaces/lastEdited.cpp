/*
 * Picks the newest dated row of a procedure and words it as a line with editor, role and age.
 * newestEditor() and lastEditedLabel() share parseTime(), so a time that cannot be read loses its
 * row in the first and just the age part in the second.
 */
#include "workspaces/lastEdited.h"

#include <QDateTime>

namespace bc::workspaces {

namespace {

std::optional<qint64> parseTime(const QString &text)
{
    if (text.trimmed().isEmpty())
        return std::nullopt;
    // The format with milliseconds is tried first and plain ISO second; text that fits neither
    // counts as no time.
    QDateTime t = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
    if (!t.isValid())
        t = QDateTime::fromString(text.trimmed(), Qt::ISODate);
    if (!t.isValid())
        return std::nullopt;
    return t.toMSecsSinceEpoch();
}

std::optional<QString> ageText(const QString &updatedAt, qint64 nowMs)
{
    const std::optional<qint64> at = parseTime(updatedAt);
    if (!at)
        return std::nullopt;
    // A time ahead of this machine's clock gives a negative age, which is raised to 0 and reads
    // "just now".
    const qint64 seconds = std::max<qint64>(0, (nowMs - *at) / 1000);
    if (seconds < 60)
        return QStringLiteral("just now");
    // Largest unit first, rounded down: 359 seconds is 0 days, 0 hours and 5 minutes, so "5
    // minutes ago"; 90000 seconds gives "1 day ago".
    const std::pair<qint64, const char *> units[] = {{86400, "day"}, {3600, "hour"}, {60, "minute"}};
    for (const auto &[size, unit] : units) {
        const qint64 n = seconds / size;
        if (n >= 1)
            return QStringLiteral("%1 %2%3 ago").arg(n).arg(QLatin1String(unit), n == 1 ? QString() : QStringLiteral("s"));
    }
    return std::nullopt;
}

} // namespace

std::optional<ProcedureEditor> newestEditor(const QList<QJsonObject> &rows)
{
    std::optional<ProcedureEditor> best;
    qint64 bestAt = 0;
    for (const QJsonObject &r : rows) {
        const QString at = r.value(QStringLiteral("updated_at")).toString();
        const std::optional<qint64> t = parseTime(at);
        if (!t || (best && *t <= bestAt))
            continue;
        const QJsonValue editor = r.value(QStringLiteral("last_editor_id"));
        // A row without an editor id can still win on time; the result then carries no editor, and
        // the label built from it is none.
        best = ProcedureEditor{editor.isString() ? store::OptText(editor.toString()) : std::nullopt, at};
        bestAt = *t;
    }
    return best;
}

std::optional<QString> lastEditedLabel(const LastEditedInput &in)
{
    if (!in.editorId || in.editorId->isEmpty())
        return std::nullopt;
    QStringList parts;
    if (in.currentUserId && *in.currentUserId == *in.editorId) {
        parts << QStringLiteral("Last edited by you");
    } else {
        const auto member = in.roster.constFind(*in.editorId);
        if (member == in.roster.constEnd())
            return std::nullopt;
        parts << QStringLiteral("Last edited by ") + member->name;
        if (!member->clinicalRole.isEmpty())
            parts << member->clinicalRole;
    }
    if (const std::optional<QString> age = ageText(in.updatedAt, in.nowMs))
        parts << *age;
    parts.removeAll(QString());
    return parts.join(QStringLiteral(" · "));
}

} // namespace bc::workspaces
