/*
 * Turns the demo's JSON into a DemoDataset and writes it into the open vault. parseDemoDataset
 * reads specialties, procedures and surgeons first and collects their ids in sets; shared content
 * and cards are then checked against those sets, so the order of its loops matters. A failed check
 * throws through fault, so no half-read dataset gets out. demoDataset keeps the parsed result for
 * the life of the process. clearLibrary and seedVault do not call each other: a caller that wants
 * only the sample data clears first, then seeds.
 */
#include "demo/demoDataset.h"

#include "core/assets.h"
#include "core/error.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/query.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

namespace bc::demo {

namespace {

// Being noreturn, it lets text end in a call to fault with no return statement after it.
[[noreturn]] void fault(const QString &what) { throw Error(QStringLiteral("The demo data is not valid: ") + what); }

// A required value must be a string with something other than blanks in it. An optional one may be
// blank or absent, and absent gives an empty string, but a null or a number under the key still
// fails. The value comes back untrimmed; trimming serves the test alone.
QString text(const QJsonObject &o, const char *key, bool required = true)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isString() && (!required || !v.toString().trimmed().isEmpty()))
        return v.toString();
    if (!required && v.isUndefined())
        return {};
    fault(QStringLiteral("\"%1\" is missing or not a text").arg(QLatin1String(key)));
}

// An absent key is an empty list, so a section can be left out of the file. A key that is there
// with another type, null included, is a fault.
QJsonArray list(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined())
        return {};
    if (!v.isArray())
        fault(QStringLiteral("\"%1\" is not a list").arg(QLatin1String(key)));
    return v.toArray();
}

// Tests and records in one step, so a caller's set holds the ids accepted so far and can serve
// later sections for lookups.
void unique(QSet<QString> &seen, const QString &id, const QString &kind)
{
    if (seen.contains(id))
        fault(QStringLiteral("%1 \"%2\" is listed twice").arg(kind, id));
    seen.insert(id);
}

// Needs the complete sets of procedure and surgeon ids, so it can run only after both lists are
// read. The card's ids are copied into its fields, steps and implants, because those records carry
// their own owner.
DemoCard readCard(const QJsonObject &o, const QSet<QString> &procs, const QSet<QString> &surgeons)
{
    DemoCard c;
    const QString key = text(o, "key");
    // The key is split at the first double underscore: "knee__lee" gives cut 4, procedure "knee"
    // and surgeon "lee" from position 6. Without a separator cut is -1 and left(-1) yields the
    // whole key, which is why the check below also refuses a cut of 0 or less.
    const qsizetype cut = key.indexOf(QLatin1String("__"));
    c.procedureId = key.left(cut);
    c.surgeonId = cut < 0 ? QString() : key.mid(cut + 2);
    if (cut <= 0 || !procs.contains(c.procedureId) || !surgeons.contains(c.surgeonId))
        fault(QStringLiteral("card \"%1\" names no listed procedure and surgeon").arg(key));
    const QJsonObject f = o.value(QLatin1String("override")).toObject();
    c.fields.procedure_id = c.procedureId;
    c.fields.surgeon_id = c.surgeonId;
    c.fields.setup = text(f, "setup", false);
    c.fields.draping = text(f, "draping", false);
    c.fields.postop = f.value(QLatin1String("postop")).toObject();
    c.fields.pearls = list(f, "pearls");
    // as_const keeps the loop from detaching the shared array. An entry that is no object, or has
    // no type, reads as an empty type and fails like an unknown one.
    for (const QJsonValue &p : std::as_const(c.fields.pearls)) {
        const QString type = p.toObject().value(QLatin1String("type")).toString();
        if (type != QLatin1String("pearl") && type != QLatin1String("pitfall"))
            fault(QStringLiteral("card \"%1\" has a pearl of type \"%2\"").arg(key, type));
    }
    qint64 n = 0;
    for (const QJsonValue &v : list(o, "steps")) {
        const QJsonObject s = v.toObject();
        db::ProcedureStep step;
        step.procedure_id = c.procedureId;
        step.surgeon_id = c.surgeonId;
        step.step_number = s.value(QLatin1String("step_number")).toInteger();
        step.step_text = text(s, "step_text");
        step.is_critical = s.value(QLatin1String("is_critical")).toBool();
        // n counts the entries from 1, so the numbers must run without gaps in list order: 1, 2, 4
        // fails at the third entry, where n is 3. A missing or fractional number reads as 0 and
        // fails too.
        if (step.step_number != ++n)
            fault(QStringLiteral("card \"%1\" has step %2 out of order").arg(key).arg(step.step_number));
        c.steps << step;
    }
    for (const QJsonValue &v : list(o, "instruments")) {
        const QJsonObject i = v.toObject();
        c.instruments << DemoInstrument{i.value(QLatin1String("id")).toInteger(), text(i, "name"), text(i, "category", false)};
    }
    for (const QJsonValue &v : list(o, "implants")) {
        const QJsonObject i = v.toObject();
        db::Implant implant;
        implant.id = i.value(QLatin1String("id")).toInteger();
        implant.procedure_id = c.procedureId;
        implant.surgeon_id = c.surgeonId;
        implant.implant_name = text(i, "implant_name");
        implant.size = text(i, "size", false);
        implant.detail = text(i, "detail", false);
        c.implants << implant;
    }
    return c;
}

} // namespace

DemoDataset parseDemoDataset(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        fault(error.errorString());
    const QJsonObject root = doc.object();
    DemoDataset d;
    // The first three sets do double duty: they catch duplicates within their own section and
    // answer whether an id is listed for the sections after it.
    QSet<QString> specs, procs, surgeons, instruments, implants;
    QHash<QString, QString> specName;
    for (const QJsonValue &v : list(root, "subspecialties")) {
        const QJsonObject o = v.toObject();
        db::Subspecialty s;
        s.id = text(o, "id");
        s.name = text(o, "name");
        s.sort_order = o.value(QLatin1String("sort_order")).toInteger();
        unique(specs, s.id, QStringLiteral("specialty"));
        specName.insert(s.id, s.name);
        d.subspecialties << s;
    }
    // Counts the procedures met so far in each specialty, starting from 0. Procedures in
    // specialties A, B, A get sort orders 0, 0, 1, so the order in the file decides the order
    // within a specialty.
    QHash<QString, qint64> placeIn;
    for (const QJsonValue &v : list(root, "procedures")) {
        const QJsonObject o = v.toObject();
        db::Procedure p;
        p.id = text(o, "id");
        p.subspecialty_id = text(o, "subspecialty_id");
        p.name = text(o, "name");
        // The key may be left out, but once present it must hold a non-blank text.
        if (o.contains(QLatin1String("body_part")))
            p.body_part = text(o, "body_part");
        if (!specs.contains(p.subspecialty_id))
            fault(QStringLiteral("procedure \"%1\" is in no listed specialty").arg(p.id));
        p.subspecialty_name = specName.value(p.subspecialty_id);
        p.sort_order = placeIn[p.subspecialty_id]++;
        unique(procs, p.id, QStringLiteral("procedure"));
        d.procedures << p;
    }
    for (const QJsonValue &v : list(root, "surgeons")) {
        const QJsonObject o = v.toObject();
        db::Surgeon s;
        s.id = text(o, "id");
        s.name = text(o, "name");
        s.primary_specialty_id = text(o, "primary_specialty_id", false);
        for (const QJsonValue &id : o.value(QLatin1String("subspecialty_ids")).toArray())
            s.subspecialty_ids << id.toString();
        // The primary specialty joins the list for this one check. value_or turns an absent one
        // into an empty string, which the loop skips.
        for (const QString &id : s.subspecialty_ids + QStringList{s.primary_specialty_id.value_or(QString())})
            if (!id.isEmpty() && !specs.contains(id))
                fault(QStringLiteral("surgeon \"%1\" names no listed specialty").arg(s.id));
        // text gives an empty string for an absent key, so the optional is set even then.
        // Resetting it lets seedVault take "has a value" to mean "has a primary specialty".
        if (s.primary_specialty_id && s.primary_specialty_id->isEmpty())
            s.primary_specialty_id.reset();
        unique(surgeons, s.id, QStringLiteral("surgeon"));
        d.surgeons << s;
    }
    const QJsonObject shared = root.value(QLatin1String("shared")).toObject();
    // The procedure id is the object's key, and keys are unique within a QJsonObject, so no
    // duplicate check is needed here.
    for (auto it = shared.begin(); it != shared.end(); ++it) {
        if (!procs.contains(it.key()))
            fault(QStringLiteral("shared content for an unlisted procedure \"%1\"").arg(it.key()));
        const QJsonObject o = it.value().toObject();
        db::SharedContent c;
        c.procedure_id = it.key();
        c.overview = text(o, "overview", false);
        c.indications = text(o, "indications", false);
        c.contraindications = text(o, "contraindications", false);
        c.anatomy = text(o, "anatomy", false);
        c.general_notes = text(o, "general_notes", false);
        d.shared << c;
    }
    // These keys, and the instrument and implant sets declared above, live outside the loop, so an
    // instrument or implant id may not recur on another card either.
    QSet<QString> cardKeys;
    for (const QJsonValue &v : list(root, "cards")) {
        DemoCard c = readCard(v.toObject(), procs, surgeons);
        unique(cardKeys, c.procedureId + QStringLiteral("__") + c.surgeonId, QStringLiteral("card"));
        for (const DemoInstrument &i : std::as_const(c.instruments))
            unique(instruments, QString::number(i.id), QStringLiteral("instrument"));
        for (const db::Implant &i : std::as_const(c.implants))
            unique(implants, QString::number(i.id), QStringLiteral("implant"));
        d.cards << c;
    }
    return d;
}

const DemoDataset &demoDataset()
{
    // A function-local static is initialised once, even with several threads calling. If the
    // lambda throws, it stays uninitialised and the next call tries to read the data again.
    static const DemoDataset data = [] {
        const std::optional<QByteArray> bytes = assets::read(QString::fromLatin1(kDemoDatasetPath));
        if (!bytes)
            throw Error(QStringLiteral("The demo data is missing from this copy of Bramblecrest."));
        return parseDemoDataset(*bytes);
    }();
    return data;
}

void clearLibrary()
{
    // Procedures first: their cards, steps, links and shared content go with them.
    for (const db::Procedure &p : db::getProcedures())
        db::deleteProcedure(p.id);
    for (const db::Subspecialty &s : db::getSubspecialties())
        db::deleteSubspecialty(s.id);
    for (const db::Surgeon &s : db::getSurgeons())
        db::deleteSurgeon(s.id);
    // The unconditional deletes leave both tables empty whatever the loops above listed;
    // instruments have no loop of their own.
    db::dbExecute(QStringLiteral("DELETE FROM procedures"));
    db::dbExecute(QStringLiteral("DELETE FROM instruments"));
}

// Writes follow the references: specialties before the procedures and surgeons that name them, and
// both of those before shared content and cards.
void seedVault(const DemoDataset &data)
{
    for (const db::Subspecialty &s : data.subspecialties)
        db::createSubspecialty({s.id, s.name, s.sort_order});
    // The sort orders are gathered while the procedures are created and written in one batch, once
    // every procedure in it exists.
    QList<db::SortOrderEntry> orders;
    for (const db::Procedure &p : data.procedures) {
        db::createProcedure({p.id, p.subspecialty_id, p.name, {}});
        if (!p.body_part.isEmpty())
            db::updateProcedureBodyPart(p.id, p.body_part);
        orders << db::SortOrderEntry{p.id, p.sort_order};
    }
    db::batchUpdateProcedureSortOrder(orders);
    for (const db::Surgeon &s : data.surgeons) {
        db::createSurgeon({s.id, s.name, s.role, std::nullopt});
        db::setSurgeonSubspecialties(s.id, s.subspecialty_ids);
        if (s.primary_specialty_id)
            db::setPrimarySurgeonSpecialty(s.id, *s.primary_specialty_id);
    }
    for (const db::SharedContent &c : data.shared)
        db::upsertSharedContent(c.procedure_id, c);
    for (const DemoCard &c : data.cards) {
        db::upsertOverride(c.procedureId, c.surgeonId, c.fields);
        if (!c.steps.isEmpty())
            db::upsertSteps(c.procedureId, c.surgeonId, c.steps);
        // Only name and category are handed over. The instrument's id from the file serves the
        // parser's duplicate check and is not passed to the vault, whereas an implant goes in as a
        // whole record.
        for (const DemoInstrument &i : c.instruments)
            db::addInstrumentToProcedure(c.procedureId, c.surgeonId, i.name, i.category);
        for (const db::Implant &i : c.implants)
            db::addImplant(c.procedureId, c.surgeonId, i);
    }
}

} // namespace bc::demo
