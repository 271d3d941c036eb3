/*
 * Turns the channel's presence state into one entry per account, and converts editing targets to
 * and from JSON. For each key the entry builder picks one record and has editingTargetFrom parse
 * its editing value. The caller supplies the current time, so nothing here reads a clock.
 */
#include "sync/presence.h"

#include "store/services.h"

#include <QJsonArray>

namespace bc::sync {

namespace {

// Ids may come as strings or numbers: "7" and 7 both give "7", and 7.9 is cut to 7. Any other type
// gives an empty string.
QString text(const QJsonValue &v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    return {};
}

} // namespace

std::optional<store::EditingTarget> editingTargetFrom(const QJsonValue &v, qint64 now)
{
    if (!v.isObject())
        return std::nullopt;
    const QJsonObject o = v.toObject();
    store::EditingTarget t;
    t.entity = text(o.value(QLatin1String("entity")));
    t.entityId = text(o.value(QLatin1String("entityId")));
    // The field stays unset unless it is a string or a number, so a null written by
    // editingTargetJson reads back as unset.
    const QJsonValue field = o.value(QLatin1String("field"));
    if (field.isString() || field.isDouble())
        t.field = text(field);
    t.at = o.value(QLatin1String("at")).isDouble() ? qint64(o.value(QLatin1String("at")).toDouble()) : now;
    return t;
}

QJsonValue editingTargetJson(const std::optional<store::EditingTarget> &target)
{
    if (!target)
        return QJsonValue();
    return QJsonObject{{QStringLiteral("entity"), target->entity},
                       {QStringLiteral("entityId"), target->entityId},
                       {QStringLiteral("field"), target->field ? QJsonValue(*target->field) : QJsonValue()},
                       {QStringLiteral("at"), double(target->at)}};
}

store::List<store::PresenceEntry> presenceEntries(const QJsonObject &state, qint64 now)
{
    std::vector<store::Rec<store::PresenceEntry>> out;
    for (auto it = state.constBegin(); it != state.constEnd(); ++it) {
        std::optional<QJsonObject> chosen;
        for (const QJsonValue &m : it.value().toObject().value(QLatin1String("metas")).toArray()) {
            const QJsonObject meta = m.toObject();
            if (text(meta.value(QLatin1String("userId"))) != it.key())
                continue;
            if (!chosen)
                chosen = meta;
            // An editing record wins at once; until one turns up, the first matching record stays
            // chosen.
            if (meta.value(QLatin1String("editing")).isObject()) {
                chosen = meta;
                break;
            }
        }
        if (!chosen)
            continue;
        store::PresenceEntry e;
        e.userId = it.key();
        e.name = chosen->value(QLatin1String("name")).toString();
        if (e.name.isEmpty())
            e.name = chosen->value(QLatin1String("email")).toString();
        if (e.name.isEmpty())
            e.name = QStringLiteral("Someone");
        e.editing = editingTargetFrom(chosen->value(QLatin1String("editing")), now);
        // Zero marks an account that is not editing.
        e.at = e.editing ? e.editing->at : 0;
        out.push_back(store::makeRec(std::move(e)));
    }
    return store::makeList(std::move(out));
}

} // namespace bc::sync
