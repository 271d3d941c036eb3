/*
 * Turns a loose JSON card into store calls, as if the user had typed it in. It adds the procedure
 * and surgeon, selects and loads them, and then saves the override, steps, instruments and
 * implants. The order matters: the list calls name no card, so they depend on the selection and
 * load made before them. A last load reads the finished card back.
 */
#include "workspaces/pendingPrefCard.h"

#include "core/error.h"
#include "store/services.h"
#include "store/structureActions.h"

#include <QJsonArray>

namespace bc::workspaces {

namespace {

// A missing key, null or a number gives an empty string, so callers need just one test for blank.
QString textOf(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

// Follows the truth rules of JavaScript: 0, an empty string, null and a missing value are false,
// while the string "0" and an empty array are true.
bool truthy(const QJsonValue &v)
{
    if (v.isBool())
        return v.toBool();
    if (v.isDouble())
        return v.toDouble() != 0;
    if (v.isString())
        return !v.toString().isEmpty();
    return v.isArray() || v.isObject();
}

// The id of a new specialty "Imported" (or of the vault's own one of that name).
QString importedSpecialty(store::StoreServices &services)
{
    try {
        return services.structure.addSubspecialty(QStringLiteral("Imported"));
    } catch (const bc::Error &e) {
        // On a duplicate name the error's details carry the id of the specialty already there,
        // which serves just as well. Another error, or a duplicate without an id, goes on to the
        // caller.
        if (e.code() != QLatin1String(store::kDuplicateCode) || e.details().isEmpty())
            throw;
        return e.details();
    }
}

} // namespace

void importPendingPrefCard(store::StoreServices &services, const QJsonObject &card)
{
    {
        const store::StoreState &s = services.state();
        if (!s.procedures->empty() || !s.surgeons->empty())
            return;
    }
    // The specialty is the first of the store's specialties, or none: the surgeon is added without
    // one then. A procedure cannot be stored without a specialty, so in a vault that has none yet the
    // card's procedure goes under a new one, "Imported", as an imported template's does.
    store::OptText specialty;
    // The state is read afresh here and below rather than kept in a reference, because the store
    // changes between the steps.
    if (!services.state().subspecialties->empty())
        specialty = services.state().subspecialties->front()->id;
    // The two ids differ on purpose when the vault has no specialty: the procedure gets
    // "Imported", while specialty stays none for the surgeon.
    const QString procedureSpecialty = specialty ? *specialty : importedSpecialty(services);

    const QString procId = services.structure.addProcedure(textOf(card, "procedure").trimmed(), procedureSpecialty);
    const QString surgeonId = services.structure.addSurgeon(textOf(card, "surgeon").trimmed(), specialty);
    services.store.set([&](store::StoreState &s) {
        s.selectedProcId = procId;
        if (!surgeonId.isEmpty())
            s.activeSurgeonId = surgeonId;
    });
    // If no surgeon id came back, the surgeon who was active before is used. With none at all the
    // import ends here, and the procedure stays without card content.
    const store::OptText active = services.state().activeSurgeonId;
    if (!active || active->isEmpty())
        return;

    store::LoadOptions silent;
    silent.silent = true;
    services.card.loadProcedureData(procId, active, silent);

    QJsonObject fields;
    fields.insert(QStringLiteral("selected_position"), textOf(card, "position"));
    // Keys missing from the card are written as empty strings. The tourniquet flag below is stored
    // as 1 or 0 instead.
    for (const char *key : {"table_type", "bump_type", "positioning_extras", "fluoroscopy", "tourniquet_sterile", "setup", "draping"})
        fields.insert(QLatin1String(key), textOf(card, key));
    fields.insert(QStringLiteral("tourniquet"), truthy(card.value(QStringLiteral("tourniquet"))) ? 1 : 0);
    QJsonObject postop;
    const QJsonObject boxes = card.value(QStringLiteral("postop")).toObject();
    // Boxes that are blank or not text are dropped; the rest keep their text untrimmed.
    for (auto it = boxes.begin(); it != boxes.end(); ++it)
        if (it.value().isString() && !it.value().toString().trimmed().isEmpty())
            postop.insert(it.key(), it.value());
    fields.insert(QStringLiteral("postop"), postop);
    QJsonArray pearls;
    for (const QJsonValue &p : card.value(QStringLiteral("pearls")).toArray()) {
        const QJsonObject o = p.toObject();
        const QString text = textOf(o, "text");
        if (text.trimmed().isEmpty())
            continue;
        // Any type other than "pitfall", including a missing one, is filed as a pearl.
        pearls.append(QJsonObject{{QStringLiteral("type"), textOf(o, "type") == QLatin1String("pitfall") ? QStringLiteral("pitfall")
                                                                                                         : QStringLiteral("pearl")},
                                  {QStringLiteral("text"), text}});
    }
    fields.insert(QStringLiteral("pearls"), pearls);
    services.save.saveOverrideForSurgeon(*active, fields);

    // Steps with text, in order; then the marks and comments of the entries they came from.
    QList<QJsonObject> added;
    for (const QJsonValue &v : card.value(QStringLiteral("steps")).toArray()) {
        const QJsonObject step = v.toObject();
        if (textOf(step, "text").trimmed().isEmpty())
            continue;
        // Kept in added in the same order as the calls, since the second loop addresses steps by
        // position alone.
        services.list.addStep(textOf(step, "text"));
        added << step;
    }
    // The index counts the steps actually added, not the card's entries: with "a", a blank and
    // "b", the marks of "b" go to index 1, although it stands at 2 in the card. This relies on the
    // list being empty before the first addStep().
    for (int i = 0; i < added.size(); ++i) {
        const QJsonObject &step = added[i];
        const bool critical = truthy(step.value(QStringLiteral("critical")));
        const QString comment = textOf(step, "comment");
        if (!critical && comment.trimmed().isEmpty())
            continue;
        QJsonObject changes{{QStringLiteral("is_critical"), critical ? 1 : 0}};
        if (!comment.trimmed().isEmpty())
            changes.insert(QStringLiteral("comment"), comment);
        services.list.updateStep(i, changes);
    }
    for (const QJsonValue &v : card.value(QStringLiteral("instruments")).toArray())
        if (const QString name = textOf(v.toObject(), "name"); !name.trimmed().isEmpty())
            services.list.addInstrument(name);
    for (const QJsonValue &v : card.value(QStringLiteral("implants")).toArray()) {
        const QJsonObject o = v.toObject();
        if (textOf(o, "name").trimmed().isEmpty())
            continue;
        services.list.addImplant({{QStringLiteral("implant_name"), textOf(o, "name")},
                                  {QStringLiteral("size"), textOf(o, "size")},
                                  {QStringLiteral("detail"), textOf(o, "detail")}});
    }
    services.card.loadProcedureData(procId, active);
}

} // namespace bc::workspaces
