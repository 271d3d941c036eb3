/*
 * Merges template bundles into the local vault and then passes the changes on to the cloud. A feed
 * hands over one JSON document at a time; for each procedure in it the specialty and the procedure
 * row are found or created first, then shared content, surgeon cards and media follow, since the
 * later steps need the ids of the earlier ones. These steps share one ImportRun, whose cached
 * rows, upload jobs and touched lists grow as rows are written. After the last document the
 * touched lists become queued pushes, and annotation pushes wait for the uploads. Without a user
 * id nothing is queued or uploaded.
 */
#include "formats/templateImport.h"

#include "core/config.h"
#include "core/error.h"
#include "core/idStamp.h"
#include "core/log.h"
#include "core/names.h"
#include "core/requiredHooks.h"
#include "db/annotationRepo.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "formats/overrideMerge.h"
#include "formats/templateFiles.h"
#include "media/mediaStorage.h"
#include "text/sanitizeHtml.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSet>
#include <chrono>
#include <memory>
#include <utility>
#include <qcoro/qcorotimer.h>

namespace bc::formats {

namespace {

const char *kTag = "Bramblecrest";

// Random characters that are added to an id stamp, so uniqueness does not rest on them alone;
// three of them give 46656 combinations.
QString base36(int n)
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    QString out;
    // bounded(36) answers 0 to 35, so the array's closing zero byte is not picked.
    for (int i = 0; i < n; ++i)
        out += QLatin1Char(digits[QRandomGenerator::global()->bounded(36)]);
    return out;
}

// An unset userId hook counts the same as nobody being signed in.
std::optional<QString> userOf(const TemplatePorts &p) { return p.userId ? p.userId() : std::nullopt; }

// Queueing is best effort. An unset hook is passed over and an exception from it is logged,
// because the local rows are already written by then and a queue problem must not end the import.
void enqueue(const TemplatePorts &p, const QString &entity, const QString &op, const QJsonObject &payload)
{
    if (!p.enqueue)
        return;
    try {
        p.enqueue(entity, op, payload);
    } catch (const std::exception &e) {
        log::warn(kTag, QStringLiteral("[importTemplates] %1 not queued: %2").arg(entity, errorText(e)));
    }
}

// The first part of a storage key: "ws/w1" in workspace w1, otherwise the user's own id. A
// workspace scope that carries no id falls back to the user.
QString ownerFor(const TemplatePorts &p, const QString &userId)
{
    const PeekScope scope = p.scope ? p.scope() : PeekScope{};
    return scope.kind == QLatin1String("workspace") && !scope.workspaceId.isEmpty()
               ? QStringLiteral("ws/") + scope.workspaceId
               : userId;
}

// Writes bytes to a new file; false when it could not be written.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    // The result is not looked at, because a folder that could not be made shows up as a failed
    // open just below.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Every return before commit() drops the temporary file, so path holds either the full bytes
    // or what was there before.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    if (f.write(bytes) != bytes.size())
        return false;
    return f.commit();
}

// Anything but an object becomes an empty object, which callers take as "nothing to import"
// through isEmpty().
QJsonObject qtObject(const Json &j) { return j.isObject() ? j.toQt().toObject() : QJsonObject(); }

// Rich text from a file is stored sanitised, as a share or a pull stores it: whatever screen shows it
// later gets no script and no picture address it would read on its own.
QJsonObject sanitisedRich(QJsonObject fields, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const QString k = QLatin1String(key);
        // A listed key that is absent is not a string here and so is not inserted. Text without a
        // "<" is kept exactly as written, and keys outside the list pass through untouched.
        const QJsonValue v = fields.value(k);
        if (v.isString() && v.toString().contains(u'<'))
            fields.insert(k, text::sanitizeHtml(v.toString()));
    }
    return fields;
}

// The key for one surgeon's card of one procedure, used by the touched lists and by stepLists.
// splitCard takes it apart again, so the two must agree on the separator.
QString stepsKey(const QString &procId, const QString &surgeonId) { return procId + QStringLiteral("__") + surgeonId; }

// What one import created or changed, for the cloud writes after it.
struct Touched {
    QList<db::Subspecialty> specialties;
    QStringList procedures;
    // Procedure ids whose shared content was written.
    QStringList shared;
    QList<db::Surgeon> surgeons;
    // A surgeon id with the full list of specialty ids after the change, not just the added ones.
    QList<QPair<QString, QStringList>> links;
    QStringList implantCards;    // "<proc>__<surgeon>"
    QStringList instrumentCards;
    QStringList overrideCards;
    QStringList stepCards;
    // The steps as they were written, by card key, so the push needs no second read. A later write
    // of the same card replaces the entry.
    QHash<QString, QList<db::ProcedureStep>> stepLists;
    struct Media {
        qint64 id = 0;
        // Set only when a picture layer was saved for this file.
        std::optional<QJsonObject> layer;
        // True once at least one document annotation was added; the rows themselves are read back
        // when they are pushed.
        bool docs = false;
    };
    QList<Media> media;
};

// Keeps the order of first use and gives a card touched by several procedures or documents a
// single push.
void addOnce(QStringList &list, const QString &v)
{
    if (!list.contains(v))
        list << v;
}

// Expects a key made by stepsKey and cuts at the first "__": "knee__dr_a__b" gives "knee" and
// "dr_a__b". The 2 skips the separator itself.
QPair<QString, QString> splitCard(const QString &card)
{
    const qsizetype i = card.indexOf(QStringLiteral("__"));
    return {card.left(i), card.mid(i + 2)};
}

// The fill-blank merge: only fields blank in existing take the file's value; every other file key
// counts as kept. Answers the merged object.
QJsonObject fillBlank(const QJsonObject &existing, const QJsonObject &incoming, int &kept)
{
    QJsonObject out = existing;
    // A key missing from existing is tested as an undefined value. With setup "x" stored and setup
    // "y" in the file, "x" stays and kept goes up by one; it also goes up when both hold the same
    // text. The counter is added to, not reset, so it runs over the whole import.
    for (auto it = incoming.begin(); it != incoming.end(); ++it) {
        if (isBlankValue(existing.value(it.key())))
            out.insert(it.key(), it.value());
        else
            ++kept;
    }
    return out;
}

// A unique id: base, or base + "_<ms>" with the next stamp that is not taken.
QString uniqueId(const QString &base, const std::function<bool(const QString &)> &taken)
{
    if (!taken(base))
        return base;
    return stampedId(base + u'_', taken);
}

// Takes the first candidate whose slug still has a letter or digit, so a name made of punctuation
// alone does not become an id. The fallback is returned as given, without being slugged.
QString firstSlug(const QStringList &candidates, const QString &fallback)
{
    for (const QString &c : candidates) {
        const QString s = names::slug(c);
        if (names::hasLetterOrDigit(s))
            return s;
    }
    return fallback;
}

// The identity of an attached file within one procedure; its bytes are not compared. The zero
// characters keep the parts apart, so "ab" with "c" differs from "a" with "bc". An empty surgeon
// id stands for a file of the procedure itself.
QString mediaKey(const QString &fileName, const QString &context, const QString &surgeonId)
{
    return fileName + QChar(0) + context + QChar(0) + surgeonId;
}

// "Scan.JPG" gives "jpg", and a name without a dot gives "png". Only a-z and 0-9 survive, at most
// ten of them, because the result becomes part of a file name on disk: "a.j/pg" also gives "jpg".
QString extensionOf(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(u'.');
    QString ext = dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
    QString clean;
    for (const QChar c : ext)
        if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))
            clean += c;
    return clean.isEmpty() ? QStringLiteral("png") : clean.left(10);
}

// The state of one import. procedures, specialties and surgeons are copies of the local rows taken
// at the start; whoever creates a row must append it here too, since later lookups and the checks
// for a free id consult these lists and not the database.
struct ImportRun {
    ImportOptions options;
    TemplatePorts ports;
    ImportResult result;
    Touched touched;
    QList<db::Procedure> procedures;
    QList<db::Subspecialty> specialties;
    QList<db::Surgeon> surgeons;
    // Filled only when a user is known, and uploaded after the last procedure.
    QList<MediaUploadJob> jobs;
    // Asked for once when the run starts, so all procedures of the run are treated alike.
    std::optional<QString> user;
    // Of the current procedure: source media id -> local media id, and cards whose written position
    // names a picture of the file ("custom_<source id>").
    QHash<qint64, qint64> exportKeys;
    // Collected while cards are written and resolved at the end of procedure(), when the pictures
    // have their local ids.
    QList<QPair<QString, QString>> customPositions; // surgeon id, source id

    // The pointer leads into the surgeons list and holds only until the next append to it, so use
    // it at once and do not keep it across the creation of a surgeon.
    db::Surgeon *surgeonById(const QString &id)
    {
        for (auto &s : surgeons)
            if (s.id == id)
                return &s;
        return nullptr;
    }

    QCoro::Task<QString> specialtyFor(const BundleProcedure &p);
    QString procedureFor(const BundleProcedure &p, const QString &specialtyId, bool &created);
    void sharedContent(const QString &procId, const BundleProcedure &p);

    // One card of the file and how it goes into the local card.
    struct CardTarget {
        QString procId;
        QString surgeonId;
        QString action; // the user's choice for the surgeon: keep, append, replace or none
        // True for the whole run when options.mode is "fill"; in cardFields it decides only if the
        // action is neither append nor replace.
        bool fill = false;
    };
    QCoro::Task<void> card(const QString &procId, const BundleSurgeonCard &c, QHash<QString, QString> &surgeonMap);
    QString surgeonFor(const BundleSurgeonCard &c);
    void specialtyLinks(const QString &surgeonId, const BundleSurgeonCard &c);
    void cardFields(CardTarget t, const BundleSurgeonCard &c);
    void cardSteps(CardTarget t, const BundleSurgeonCard &c);
    QList<db::ProcedureStep> appendedSteps(CardTarget t, const BundleSurgeonCard &c, const QList<db::ProcedureStep> &existing);
    void cardInstruments(CardTarget t, const BundleSurgeonCard &c);
    void cardImplants(CardTarget t, const BundleSurgeonCard &c);

    // A file stored from the bundle, with the entry it came from.
    struct CreatedMedia {
        qint64 id;
        // Points into the media list of the procedure being imported, so it is valid only as long
        // as that BundleProcedure lives.
        const TemplateMedia *entry;
    };
    QCoro::Task<void> media(const QString &procId, const BundleProcedure &p, const QHash<QString, QString> &surgeonMap);
    OptText mediaSurgeon(const OptText &fileId, const QHash<QString, QString> &surgeonMap, bool &known);
    QCoro::Task<QList<CreatedMedia>> mediaFiles(const QString &procId, const BundleProcedure &p, const QHash<QString, QString> &surgeonMap,
                                   QHash<QString, qint64> &present);
    QCoro::Task<void> mediaVideos(const QString &procId, const BundleProcedure &p, const QHash<QString, QString> &surgeonMap,
                                  QHash<QString, qint64> &present);
    void mediaAnnotations(const CreatedMedia &c);
    QCoro::Task<void> procedure(const BundleProcedure &p);
};

// Looks for the specialty locally, then in the cloud, and creates it only after that. A row found
// in the cloud lends its id to the new local row, so both sides mean the same specialty.
QCoro::Task<QString> ImportRun::specialtyFor(const BundleProcedure &p)
{
    const QString fileKey = names::nameKey(p.subspecialty_name.value_or(QString()));
    // The first row that fits by id or by name wins, so an earlier name match goes before a later
    // id match. An empty id in the file is not compared.
    for (const auto &s : specialties)
        if ((p.subspecialty_id && !p.subspecialty_id->isEmpty() && s.id == *p.subspecialty_id) ||
            names::nameKey(s.name) == fileKey)
            co_return s.id;
    QString id;
    QString name = p.subspecialty_name.value_or(QStringLiteral("Imported"));
    const PeekScope scope = ports.scope ? ports.scope() : PeekScope{};
    QCoro::Task<std::optional<QJsonObject>> peeking = cloudPeekSpecialty(scope, p.subspecialty_name.value_or(QString()), ports);
    // A read that fails comes back as no result, so an import without a connection goes on with a
    // fresh id.
    const std::optional<QJsonObject> cloud = co_await peeking;
    if (cloud && !cloud->value(QStringLiteral("id")).toString().isEmpty()) {
        id = cloud->value(QStringLiteral("id")).toString();
        // The cloud's spelling is taken along with its id, in place of the file's.
        name = cloud->value(QStringLiteral("name")).toString();
    } else {
        id = QStringLiteral("sub_%1_%2").arg(nextIdStamp()).arg(base36(3));
    }
    db::Subspecialty row;
    row.id = id;
    row.name = name;
    // Puts the new specialty behind the present ones: with four known it gets 5.
    row.sort_order = specialties.size() + 1;
    db::createSubspecialty({row.id, row.name, row.sort_order});
    // Without this the next procedure of the same specialty would not find the row and would
    // create a second one.
    specialties.append(row);
    touched.specialties.append(row);
    co_return id;
}

// Finds a procedure by id or by name without regard to case. A found row is left as it is,
// including its specialty, codes and body part; only a new one takes these from the file.
QString ImportRun::procedureFor(const BundleProcedure &p, const QString &specialtyId, bool &created)
{
    created = false;
    for (const auto &local : procedures)
        if ((p.id && !p.id->isEmpty() && local.id == *p.id) ||
            (p.name && local.name.compare(*p.name, Qt::CaseInsensitive) == 0))
            return local.id;
    // The file's id is tried before its name, and "proc" is the last resort. As the id is slugged
    // and may be taken, the local id can differ from the one in the file.
    const QString base = firstSlug({p.id.value_or(QString()), p.name.value_or(QString())}, QStringLiteral("proc"));
    // Checked against the cached list, which also holds the procedures this run has created so
    // far.
    const QString id = uniqueId(base, [&](const QString &candidate) {
        for (const auto &local : procedures)
            if (local.id == candidate)
                return true;
        return false;
    });
    const QString name = p.name.value_or(id);
    db::createProcedure({id, specialtyId, name, p.cpt_codes.value_or(QStringList())});
    if (!p.body_part.isEmpty())
        db::updateProcedureBodyPart(id, p.body_part);
    // Holds just what matching needs; the cloud push reads the full row from the database later.
    db::Procedure row;
    row.id = id;
    row.name = name;
    row.subspecialty_id = specialtyId;
    procedures.append(row);
    touched.procedures << id;
    created = true;
    return id;
}

void ImportRun::sharedContent(const QString &procId, const BundleProcedure &p)
{
    // The file's text is sanitised before the merge, so text already stored is not run through the
    // sanitiser again.
    const QJsonObject incoming = sanitisedRich(qtObject(p.shared_content), {"overview", "indications", "contraindications",
                                                                             "anatomy", "general_notes", "evidence_notes"});
    // An early return leaves touched.shared alone too, so no push is queued for content that was
    // not written.
    if (incoming.isEmpty())
        return;
    QJsonObject merged = incoming;
    if (options.mode == QLatin1String("fill")) {
        // With no stored content there is nothing to protect, and the file's fields go in whole,
        // as they do in the other modes.
        if (const auto existing = db::getSharedContentFull(procId))
            merged = fillBlank(db::toJson(*existing), incoming, result.kept);
    }
    if (merged.isEmpty())
        return;
    db::upsertSharedContent(procId, db::fromJson<db::SharedContent>(merged));
    addOnce(touched.shared, procId);
}

// The local surgeon of a card: by id, else by name ignoring case and blanks around and between its
// words (a vault's " generic " is the bundle's "Generic"), else created.
QString ImportRun::surgeonFor(const BundleSurgeonCard &c)
{
    // Stays empty for a card without a name, and the test below then leaves names out; otherwise a
    // nameless card could match a local surgeon whose name is blank.
    const QString wanted = c.surgeon_name ? names::spacingKey(*c.surgeon_name) : QString();
    for (const auto &s : surgeons)
        if ((c.surgeon_id && !c.surgeon_id->isEmpty() && s.id == *c.surgeon_id) ||
            (!wanted.isEmpty() && names::spacingKey(s.name) == wanted))
            return s.id;
    // The name is preferred to the file's id for the new id, so that "dr_" is followed by
    // something readable where possible.
    const QString base = QStringLiteral("dr_") + firstSlug({c.surgeon_name.value_or(QString()), c.surgeon_id.value_or(QString())},
                                                           QStringLiteral("surgeon"));
    // surgeonById searches the cached list, so surgeons created earlier in this run count as
    // taken.
    const QString surgeonId = uniqueId(base, [&](const QString &candidate) { return surgeonById(candidate) != nullptr; });
    db::Surgeon row;
    row.id = surgeonId;
    // Falls back from the name to the file's id and then to the new local id, so the row gets a
    // name even when the card has none.
    row.name = c.surgeon_name && !c.surgeon_name->isEmpty() ? *c.surgeon_name : c.surgeon_id.value_or(surgeonId);
    db::createSurgeon({row.id, row.name, QStringLiteral("surgeon")});
    surgeons.append(row);
    touched.surgeons.append(row);
    return surgeonId;
}

// Links the surgeon to the card's specialties that exist here.
void ImportRun::specialtyLinks(const QString &surgeonId, const BundleSurgeonCard &c)
{
    if (!c.specialty_names || c.specialty_names->isEmpty())
        return;
    QStringList matched;
    // A specialty name without a local match is passed over, not created. If several local
    // specialties share the name, all of them are linked.
    for (const QString &n : *c.specialty_names)
        for (const auto &s : specialties)
            if (names::nameKey(s.name) == names::nameKey(n))
                addOnce(matched, s.id);
    if (matched.isEmpty())
        return;
    db::Surgeon *local = surgeonById(surgeonId);
    const QStringList present = local ? local->subspecialty_ids : QStringList();
    // Links are only added: [a] with matches [a, b] becomes [a, b]. When nothing is new the lists
    // are equal and neither a write nor a push follows.
    QStringList next = present;
    for (const QString &id : matched)
        addOnce(next, id);
    if (next != present) {
        db::setSurgeonSubspecialties(surgeonId, next);
        // The cached surgeon must follow the write. A card of the same surgeon in a later
        // procedure builds its list from here and would otherwise leave out the link just added.
        if (local)
            local->subspecialty_ids = next;
        touched.links.append({surgeonId, next});
    }
}

// The card's fields: appended to, filled into or replacing what the card holds.
void ImportRun::cardFields(CardTarget t, const BundleSurgeonCard &c)
{
    if (!c.override_.isObject())
        return;
    // Only the listed rich text fields are sanitised; the others are carried over as they stand.
    const QJsonObject incoming =
        sanitisedRich(qtObject(c.override_), {"setup", "draping", "general_notes", "operative_note", "xray_preop_notes",
                                              "xray_intraop_notes", "xray_postop_notes", "imaging_notes"});
    QJsonObject fields = incoming;
    // The surgeon's own choice goes before the mode: "append" merges with the stored card,
    // "replace" takes the file's fields, and without either of them fill mode only fills blanks.
    // In the remaining case the file's fields are used as they are.
    if (t.action == QLatin1String("append")) {
        const auto existing = db::getOverride(t.procId, t.surgeonId);
        fields = mergeOverrideAppend(existing ? std::optional<QJsonObject>(db::toJson(*existing)) : std::nullopt, incoming);
    } else if (t.action != QLatin1String("replace") && t.fill) {
        if (const auto existing = db::getOverride(t.procId, t.surgeonId))
            fields = fillBlank(db::toJson(*existing), incoming, result.kept);
    }
    if (fields.isEmpty())
        return;
    db::upsertOverride(t.procId, t.surgeonId, db::fromJson<db::ProcedureOverride>(fields));
    addOnce(touched.overrideCards, stepsKey(t.procId, t.surgeonId));
    // Noted only when the merged position is the file's own, because a position kept from the
    // local card already names a local picture. mid(7) drops "custom_", so "custom_42" is noted as
    // "42".
    const QString position = fields.value(QStringLiteral("selected_position")).toString();
    if (position.startsWith(QLatin1String("custom_")) && position == incoming.value(QStringLiteral("selected_position")).toString())
        customPositions.append({t.surgeonId, position.mid(7)});
}

// Builds a step from one row of the file. The step number is not set here; cardSteps numbers the
// finished list.
db::ProcedureStep fileStep(const QString &procId, const QString &surgeonId, const Json &row)
{
    db::ProcedureStep s;
    s.procedure_id = procId;
    s.surgeon_id = surgeonId;
    s.step_text = row["step_text"].toText();
    db::json::to(row["is_critical"].toQt(), s.is_critical);
    s.comment = row["comment"].toText();
    db::json::to(row["is_highlighted"].toQt(), s.is_highlighted);
    return s;
}

// The card's steps followed by the file's steps it does not hold yet (none when every one is held).
QList<db::ProcedureStep> ImportRun::appendedSteps(CardTarget t, const BundleSurgeonCard &c,
                                                  const QList<db::ProcedureStep> &existing)
{
    // A file step is looked up among the steps the card already had, by text without regard to
    // spacing. One that the file itself lists twice is therefore added twice.
    QSet<QString> keys;
    for (const auto &s : existing)
        keys.insert(names::spacingKey(s.step_text));
    QList<db::ProcedureStep> added;
    for (const Json &row : c.steps.items()) {
        const db::ProcedureStep s = fileStep(t.procId, t.surgeonId, row);
        if (keys.contains(names::spacingKey(s.step_text)))
            ++result.duplicates;
        else
            added.append(s);
    }
    QList<db::ProcedureStep> list;
    // The empty answer tells cardSteps to write nothing, which leaves the stored steps and their
    // cloud ids as they are.
    if (added.isEmpty())
        return list;
    // Old and new steps are written together as one list, so the old ones go in as fresh rows
    // without their local id, cloud id or cloud order.
    for (auto s : existing) {
        s.id = 0;
        s.cloud_id.reset();
        s.cloud_order.reset();
        list.append(s);
    }
    // The old steps come first, so three of them and two new ones are later numbered 1 to 5.
    return list + added;
}

void ImportRun::cardSteps(CardTarget t, const BundleSurgeonCard &c)
{
    // A card without steps in the file leaves the local steps alone, whatever the action.
    if (c.steps.items().empty())
        return;
    const bool append = t.action == QLatin1String("append");
    QList<db::ProcedureStep> existing;
    // Stored steps are read only where they can change the outcome; otherwise the file's list is
    // written without looking at them.
    const bool read = t.fill || append;
    if (read)
        existing = db::getSteps(t.procId, t.surgeonId);
    QList<db::ProcedureStep> list;
    if (append && !existing.isEmpty()) {
        list = appendedSteps(t, c, existing);
    } else if (read && !existing.isEmpty()) {
        // Steps are filled as a whole list or not at all. A card that already has six keeps them,
        // and kept goes up by six, not by one.
        result.kept += int(existing.size());
    } else {
        for (const Json &row : c.steps.items())
            list.append(fileStep(t.procId, t.surgeonId, row));
    }
    // Reached with an empty list when the stored steps were kept or every file step was a
    // duplicate; no write and no push follow.
    if (list.isEmpty())
        return;
    // Numbers are given only now, when the list is complete, and start at 1.
    for (qsizetype i = 0; i < list.size(); ++i)
        list[i].step_number = i + 1;
    db::upsertSteps(t.procId, t.surgeonId, list);
    const QString card = stepsKey(t.procId, t.surgeonId);
    addOnce(touched.stepCards, card);
    // Keeps the list for pushImportedCards, which sends these steps without reading them again.
    touched.stepLists.insert(card, list);
}

// The case cart's instruments the card does not hold yet (by name).
void ImportRun::cardInstruments(CardTarget t, const BundleSurgeonCard &c)
{
    // Instruments are only ever added here, also when the action is "replace"; nothing the card
    // holds is removed.
    if (c.instruments.items().empty())
        return;
    QSet<QString> keys;
    for (const auto &i : db::getInstrumentsForProcedure(t.procId, t.surgeonId))
        keys.insert(names::spacingKey(i.name));
    bool added = false;
    for (const Json &row : c.instruments.items()) {
        const QString name = row["name"].toText();
        // A row with a blank name is dropped without being counted as a duplicate.
        if (name.trimmed().isEmpty())
            continue;
        const QString key = names::spacingKey(name);
        if (keys.contains(key)) {
            ++result.duplicates;
            continue;
        }
        // A false answer means the row was not added and counts as a duplicate as well. The key is
        // remembered in both cases, so a second row of that name is stopped by the set.
        if (db::addInstrumentToProcedure(t.procId, t.surgeonId, name, row["category"].toText()))
            added = true;
        else
            ++result.duplicates;
        keys.insert(key);
    }
    if (added)
        addOnce(touched.instrumentCards, stepsKey(t.procId, t.surgeonId));
}

// The implants the card does not hold yet (by name and size).
void ImportRun::cardImplants(CardTarget t, const BundleSurgeonCard &c)
{
    if (c.implants.items().empty())
        return;
    // Grows with each implant added below, so an implant the file lists twice is stored once and
    // counted once as a duplicate.
    QSet<QString> keys;
    // The same implant in two sizes is two entries. A stored row without a size has the same key
    // as a file row whose size is empty.
    auto keyOf = [](const QString &name, const QString &size) { return names::spacingKey(name) + QChar(0) + names::spacingKey(size); };
    for (const auto &i : db::getImplants(t.procId, t.surgeonId))
        keys.insert(keyOf(i.implant_name, i.size.value_or(QString())));
    bool added = false;
    for (const Json &row : c.implants.items()) {
        db::Implant imp;
        imp.implant_name = row["implant_name"].toText();
        imp.size = row["size"].toText();
        imp.detail = row["detail"].toText();
        // The size was assigned just above, so the optional holds a value even when the text is
        // empty.
        const QString key = keyOf(imp.implant_name, *imp.size);
        if (keys.contains(key)) {
            ++result.duplicates;
            continue;
        }
        db::addImplant(t.procId, t.surgeonId, imp);
        keys.insert(key);
        added = true;
    }
    if (added)
        addOnce(touched.implantCards, stepsKey(t.procId, t.surgeonId));
}

// Imports one surgeon's card. The surgeon is settled first because all later writes use the local
// id, and surgeonMap is filled on the way for the media that come after the cards.
QCoro::Task<void> ImportRun::card(const QString &procId, const BundleSurgeonCard &c, QHash<QString, QString> &surgeonMap)
{
    // With neither a name nor an id there is no surgeon to match or create.
    if (!c.surgeon_name && !c.surgeon_id)
        co_return;
    const QString surgeonId = surgeonFor(c);
    // Media entries name their surgeon by the file's id. This happens before the "keep" return
    // below, so the media of a card left alone still find their surgeon.
    if (c.surgeon_id && !c.surgeon_id->isEmpty())
        surgeonMap.insert(*c.surgeon_id, surgeonId);

    SurgeonChoice choice;
    // Choices are kept by name key. A surgeon without an entry gets an empty choice, and then the
    // mode of the import decides.
    if (options.surgeonChoices)
        choice = options.surgeonChoices->value(names::nameKey(c.surgeon_name.value_or(QString())));
    const CardTarget target{procId, surgeonId, choice.action.value_or(QString()), options.mode == QLatin1String("fill")};

    // Specialty links and the photo are handled even when the action is "keep"; that choice
    // protects the card's fields, steps, instruments and implants.
    specialtyLinks(surgeonId, c);
    // Photo.
    if (c.surgeon_photo && c.surgeon_photo_name && choice.photo.value_or(QString()) != QLatin1String("theirs")) {
        // Reached unless the photo choice is "theirs". "mine" takes the file's photo even over a
        // present one; without a choice, fill mode leaves a surgeon's present photo alone and the
        // other modes replace it.
        const bool skipIfHas = choice.photo.value_or(QString()) != QLatin1String("mine") && target.fill;
        try {
            QCoro::Task<void> storing = importSurgeonPhoto(surgeonId, *c.surgeon_photo, *c.surgeon_photo_name, skipIfHas, ports);
            co_await storing;
        } catch (const std::exception &e) {
            // A photo that fails costs only the photo; the rest of the card is still imported.
            log::warn(kTag, QStringLiteral("[importTemplates] surgeon photo failed: %1").arg(errorText(e)));
        }
    }
    if (target.action == QLatin1String("keep"))
        co_return;
    cardFields(target, c);
    cardSteps(target, c);
    cardInstruments(target, c);
    cardImplants(target, c);
}

// The local surgeon of a media entry: none for procedure-level, else mapped, else a local one of
// that id; known is false when there is none of them.
OptText ImportRun::mediaSurgeon(const OptText &fileId, const QHash<QString, QString> &surgeonMap, bool &known)
{
    known = true;
    if (!fileId || fileId->isEmpty())
        return std::nullopt;
    // The map comes first because a surgeon may have been matched by name and have another id here
    // than in the file.
    if (surgeonMap.contains(*fileId))
        return surgeonMap.value(*fileId);
    // Covers media of a surgeon who has no card in this procedure but exists in the vault under
    // the same id.
    if (surgeonById(*fileId))
        return *fileId;
    // The caller skips such an entry. Answering nullopt alone would look like a file of the
    // procedure itself and attach it in the wrong place.
    known = false;
    return std::nullopt;
}

// Stores the files the procedure does not hold yet and attaches them (their uploads queued).
QCoro::Task<QList<ImportRun::CreatedMedia>> ImportRun::mediaFiles(const QString &procId, const BundleProcedure &p,
                                                     const QHash<QString, QString> &surgeonMap,
                                                     QHash<QString, qint64> &present)
{
    QList<CreatedMedia> created;
    const QString root = QDir(ports.appDataDir).absolutePath();
    for (const TemplateMedia &m : p.media) {
        if (m.data.isEmpty() || m.file_name.isEmpty())
            continue;
        bool known = false;
        const OptText surgeon = mediaSurgeon(m.surgeon_id, surgeonMap, known);
        if (!known)
            continue;
        const QString context = m.context.value_or(QStringLiteral("procedure"));
        // Built with the local surgeon id, as the keys in present are; the file's own id would
        // miss rows that are already there.
        const QString key = mediaKey(m.file_name, context, surgeon.value_or(QString()));
        if (present.contains(key)) {
            // Already attached: the card's references to it point at the row that is there.
            exportKeys.insert(m.export_key, present.value(key));
            ++result.mediaSkipped;
            continue;
        }
        // The file's own name supplies only the extension here, as in "imported_<stamp>_a1b2.jpg".
        // The stamp keeps two pictures of equal name apart, and the original name is kept in the
        // media row.
        const QString name = QStringLiteral("imported_%1_%2.%3").arg(nextIdStamp()).arg(base36(4), extensionOf(m.file_name));
        const auto path = confinedPath(root, QStringLiteral("procedure_media"), name);
        // Decoded in pieces: the bytes and the text, never a second copy of the text besides.
        const std::optional<QByteArray> bytes = media::base64ToBytes(m.data);
        // A refused path, text that does not decode or a failed write skips this picture only. It
        // gets no entry in exportKeys, so positions and plans that name it are cleared later.
        if (!path || !bytes || !writeFile(*path, *bytes)) {
            log::warn(kTag, QStringLiteral("[importTemplates] could not store %1").arg(m.file_name));
            continue;
        }
        db::NewMedia row;
        row.procedureId = procId;
        row.surgeonId = surgeon;
        row.filePath = *path;
        row.fileName = m.file_name;
        row.context = context;
        const qint64 id = db::addMedia(row);
        if (m.sort_order)
            db::updateMediaMeta(id, QJsonObject{{QStringLiteral("sort_order"), *m.sort_order}});
        // A second entry with the same name, context and surgeon in this bundle is then counted as
        // skipped and not stored again.
        present.insert(key, id);
        // Lets a custom position or a plan picture that names the source id be rewritten to the
        // new row.
        exportKeys.insert(m.export_key, id);
        created.append({id, &m});
        // Without a user the picture is attached locally and no upload is planned.
        if (user)
            jobs.append({id, *path, m.file_name, procId, context, *user});
        // One picture per turn of the event loop: a card with many pictures never holds the window.
        QCoro::Task<> yielding = QCoro::sleepFor(std::chrono::milliseconds(0));
        co_await yielding;
    }
    co_return created;
}

// Copies the videos the procedure does not hold yet in the media storage and attaches them.
QCoro::Task<void> ImportRun::mediaVideos(const QString &procId, const BundleProcedure &p,
                                         const QHash<QString, QString> &surgeonMap, QHash<QString, qint64> &present)
{
    // A bundle names videos by their place in the media storage, so each is copied there to a key
    // of the importing owner; no local file is written.
    for (const BundleVideoRef &v : p.video_refs) {
        if (v.storage_path.isEmpty() || v.file_name.isEmpty())
            continue;
        bool known = false;
        const OptText surgeon = mediaSurgeon(v.surgeon_id, surgeonMap, known);
        if (!known)
            continue;
        const QString key = mediaKey(v.file_name, v.context, surgeon.value_or(QString()));
        if (present.contains(key)) {
            ++result.mediaSkipped;
            continue;
        }
        // The new key needs an owner. This comes after the test for a present video, so one that
        // is already attached counts as skipped and not as failed.
        if (!user) {
            ++result.videosFailed;
            continue;
        }
        const QString to = mediaStoragePath(ownerFor(ports, *user), procId, v.context, v.file_name);
        // The copy comes before the database row, so a failed copy leaves no row that points at a
        // missing object.
        try {
            if (!ports.copyStorageObject)
                throw bc::Error(QStringLiteral("no media storage"));
            QCoro::Task<void> copying = ports.copyStorageObject(v.storage_path, to);
            co_await copying;
        } catch (const std::exception &e) {
            log::warn(kTag, QStringLiteral("[importTemplates] video copy failed: %1 %2").arg(v.file_name, errorText(e)));
            ++result.videosFailed;
            continue;
        }
        db::NewMedia row;
        row.procedureId = procId;
        row.surgeonId = surgeon;
        row.fileName = v.file_name;
        row.context = v.context;
        const qint64 id = db::addMedia(row);
        const QJsonObject change{{QStringLiteral("storage_path"), to}};
        // The hook is preferred for storing the path; without it the local row is changed
        // directly.
        if (ports.updateMediaMeta)
            ports.updateMediaMeta(id, change);
        else
            db::updateMediaMeta(id, change);
        present.insert(key, id);
        ++result.videosCopied;
    }
}

// The picture layer and document annotations of a stored file; a plan picture it names follows to
// its new id.
void ImportRun::mediaAnnotations(const CreatedMedia &c)
{
    // Called once all files of the procedure are stored, because a layer may name a plan picture
    // that stands later in the list.
    Touched::Media record{c.id, std::nullopt, false};
    if (c.entry->image_annotation.isObject()) {
        QJsonObject layer = qtObject(c.entry->image_annotation);
        if (layer.contains(QStringLiteral("planMediaId"))) {
            const QJsonValue plan = layer.value(QStringLiteral("planMediaId"));
            // The source id can be text or a number, so "12" and 12 are treated alike.
            const qint64 source = plan.isString() ? plan.toString().toLongLong() : plan.toInteger();
            // If source picture 12 became row 57, the layer gets 57. A plan picture that did not
            // come along becomes null, as its old number could belong to an unrelated local row.
            layer.insert(QStringLiteral("planMediaId"), exportKeys.contains(source) ? QJsonValue(exportKeys.value(source))
                                                                                   : QJsonValue(QJsonValue::Null));
        }
        db::saveImageAnnotation(c.id, layer);
        record.layer = layer;
        ++result.annotations;
    }
    for (const Json &a : c.entry->doc_annotations.items()) {
        db::NewAnnotation row;
        row.mediaId = c.id;
        row.type = a["type"].toText().isEmpty() ? QStringLiteral("highlight") : a["type"].toText();
        if (a["page"].isNumber())
            row.page = a["page"].toInteger();
        // The anchor may be an object or a string holding JSON. A string that does not parse gives
        // an empty object, and the annotation is still added.
        const Json &anchor = a["anchor"];
        if (anchor.isObject())
            row.anchor = qtObject(anchor);
        else if (anchor.isString())
            row.anchor = QJsonDocument::fromJson(anchor.toString().toUtf8()).object();
        if (!a["color"].toText().isEmpty())
            row.color = a["color"].toText();
        row.text = a["text"].toText();
        db::addAnnotation(row);
        record.docs = true;
        ++result.annotations;
    }
    // Pictures without any annotation are left out, so nothing is queued for them later.
    if (record.layer || record.docs)
        touched.media.append(record);
}

QCoro::Task<void> ImportRun::media(const QString &procId, const BundleProcedure &p, const QHash<QString, QString> &surgeonMap)
{
    if (p.media.empty() && p.video_refs.empty())
        co_return;
    // Shared by the picture and the video step, so both see the rows that were there before and
    // the ones just added.
    QHash<QString, qint64> present;
    for (const auto &m : db::getMediaForProcedure(procId))
        present.insert(mediaKey(m.file_name, m.context, m.surgeon_id.value_or(QString())), m.id);
    QCoro::Task<QList<CreatedMedia>> writing = mediaFiles(procId, p, surgeonMap, present);
    // Holds only the files stored in this run, so a picture that was already attached keeps its
    // annotations and gets none from the file.
    const QList<CreatedMedia> created = co_await writing;
    QCoro::Task<void> copying = mediaVideos(procId, p, surgeonMap, present);
    co_await copying;
    for (const CreatedMedia &c : created)
        mediaAnnotations(c);
}

// Imports one procedure. Cards come before media because they fill surgeonMap, and custom
// positions come last because they need the ids that the media step hands out.
QCoro::Task<void> ImportRun::procedure(const BundleProcedure &p)
{
    // Source media ids are noted per procedure, so entries of the one before must not leak into
    // this one.
    exportKeys.clear();
    customPositions.clear();
    QCoro::Task<QString> finding = specialtyFor(p);
    const QString specialtyId = co_await finding;
    bool created = false;
    const QString procId = procedureFor(p, specialtyId, created);
    if (created)
        ++result.imported;
    else
        ++result.updated;
    sharedContent(procId, p);
    QHash<QString, QString> surgeonMap;
    for (const BundleSurgeonCard &c : p.surgeon_data) {
        QCoro::Task<void> importing = card(procId, c, surgeonMap);
        co_await importing;
    }
    QCoro::Task<void> restoring = media(procId, p, surgeonMap);
    co_await restoring;
    // A position made of the surgeon's own picture follows the picture to its new id; one whose
    // picture did not come along is cleared.
    for (const auto &[surgeonId, source] : customPositions) {
        // Stays false when the text after "custom_" is not a number, which then counts as a
        // picture that did not come along.
        bool ok = false;
        const qint64 sourceId = source.toLongLong(&ok);
        // With source picture 42 stored as row 57, "custom_42" becomes "custom_57"; without a
        // match the position becomes empty.
        const QString next = ok && exportKeys.contains(sourceId) ? QStringLiteral("custom_%1").arg(exportKeys.value(sourceId)) : QString();
        // Read back from the database because the card was written with the source id. The card is
        // already in touched.overrideCards, so the later push picks up the corrected position.
        auto row = db::getOverride(procId, surgeonId);
        if (!row || row->selected_position == next)
            continue;
        row->selected_position = next;
        db::upsertOverride(procId, surgeonId, *row);
    }
}

QJsonArray stepsJson(const QList<db::ProcedureStep> &steps)
{
    QJsonArray out;
    for (const auto &s : steps)
        out.append(db::toJson(s));
    return out;
}

// Queues the created specialties, procedures and surgeons along with changed content, links,
// implants and instruments. Specialties, surgeons and links come from the touched lists, while the
// others are read back so that the push carries what the database holds now.
void pushImportedRows(const ImportRun &run, const QString &userId)
{
    const TemplatePorts &p = run.ports;
    const Touched &t = run.touched;
    for (const auto &s : t.specialties)
        enqueue(p, QStringLiteral("subspecialties"), QStringLiteral("push"),
                {{QStringLiteral("userId"), userId},
                 {QStringLiteral("row"), QJsonObject{{QStringLiteral("id"), s.id}, {QStringLiteral("name"), s.name},
                                                     {QStringLiteral("sort_order"), s.sort_order}}}});
    for (const QString &id : t.procedures) {
        std::optional<db::Procedure> row;
        try {
            row = db::getProcedureById(id);
        } catch (...) {
            bc::logCaught(QStringLiteral("Template import: could not read the procedure"));
        }
        // A procedure that is gone or could not be read is left out, and the others are still
        // queued.
        if (row)
            enqueue(p, QStringLiteral("procedures"), QStringLiteral("push"),
                    {{QStringLiteral("userId"), userId}, {QStringLiteral("row"), db::toJson(*row)}});
    }
    for (const QString &id : t.shared) {
        QJsonObject fields;
        try {
            if (const auto row = db::getSharedContentFull(id))
                fields = db::toJson(*row);
        } catch (...) {
            bc::logCaught(QStringLiteral("Template import: could not read the shared content"));
        }
        enqueue(p, QStringLiteral("procedure_shared"), QStringLiteral("push"),
                {{QStringLiteral("userId"), userId}, {QStringLiteral("procedureId"), id}, {QStringLiteral("fields"), fields}});
    }
    for (const auto &s : t.surgeons)
        enqueue(p, QStringLiteral("surgeons"), QStringLiteral("push"),
                {{QStringLiteral("userId"), userId},
                 {QStringLiteral("row"), QJsonObject{{QStringLiteral("id"), s.id}, {QStringLiteral("name"), s.name},
                                                     {QStringLiteral("role"), QStringLiteral("surgeon")},
                                                     {QStringLiteral("primary_specialty_id"), QJsonValue(QJsonValue::Null)}}}});
    // ids is the surgeon's complete list, so links that existed before the import are sent along.
    for (const auto &[surgeonId, ids] : t.links)
        enqueue(p, QStringLiteral("surgeon_subspecialties"), QStringLiteral("push"),
                {{QStringLiteral("userId"), userId}, {QStringLiteral("surgeonId"), surgeonId},
                 {QStringLiteral("subspecialtyIds"), QJsonArray::fromStringList(ids)}});
    for (const QString &card : t.implantCards) {
        const auto [procId, surgeonId] = splitCard(card);
        QJsonArray rows;
        try {
            // All implants of the card are sent, not just the ones the import added.
            for (const auto &i : db::getImplants(procId, surgeonId))
                rows.append(db::toJson(i));
        } catch (...) {
            bc::logCaught(QStringLiteral("Template import: could not read the implants"));
        }
        // A read that failed before giving a row ends up here with an empty list, and nothing is
        // queued, so it is not mistaken for a card without implants.
        if (!rows.isEmpty())
            enqueue(p, QStringLiteral("implants"), QStringLiteral("push"),
                    {{QStringLiteral("userId"), userId}, {QStringLiteral("procedureId"), procId},
                     {QStringLiteral("surgeonId"), surgeonId}, {QStringLiteral("implants"), rows}});
    }
    for (const QString &card : t.instrumentCards) {
        const auto [procId, surgeonId] = splitCard(card);
        QJsonArray rows;
        try {
            for (const auto &i : db::getInstrumentsForProcedure(procId, surgeonId))
                rows.append(db::toJson(i));
        } catch (...) {
            bc::logCaught(QStringLiteral("Template import: could not read the instruments"));
        }
        // As with the implants, an empty list is not sent.
        if (!rows.isEmpty())
            enqueue(p, QStringLiteral("instruments"), QStringLiteral("push"),
                    {{QStringLiteral("userId"), userId}, {QStringLiteral("procedureId"), procId},
                     {QStringLiteral("surgeonId"), surgeonId}, {QStringLiteral("instruments"), rows}});
    }
}

// Both callers run this after the uploads, so the media rows read here are in the state the
// uploads left them in.
void pushImportedAnnotations(const TemplatePorts &p, const QList<Touched::Media> &media, const QString &userId)
{
    for (const auto &m : media) {
        // The layer comes from memory and is sent as compact JSON text, while document annotations
        // are read from the database below.
        if (m.layer)
            enqueue(p, QStringLiteral("image_annotations"), QStringLiteral("push"),
                    {{QStringLiteral("userId"), userId}, {QStringLiteral("mediaId"), m.id},
                     {QStringLiteral("layerData"), QString::fromUtf8(QJsonDocument(*m.layer).toJson(QJsonDocument::Compact))}});
        if (!m.docs)
            continue;
        // Caught per media row, so one that cannot be read does not hold back the annotations of
        // the others.
        try {
            const auto row = db::getMediaById(m.id);
            // Uses the cloud id when the row has one and otherwise the local id as text, for
            // example "57".
            const QString cloudMediaId = row && row->cloud_id && !row->cloud_id->isEmpty() ? *row->cloud_id : QString::number(m.id);
            for (const auto &a : db::getAnnotationsForMedia(m.id)) {
                QJsonObject r = db::toJson(a);
                r.insert(QStringLiteral("cloudMediaId"), cloudMediaId);
                enqueue(p, QStringLiteral("document_annotations"), QStringLiteral("push"),
                        {{QStringLiteral("userId"), userId}, {QStringLiteral("row"), r}});
            }
        } catch (const std::exception &e) {
            log::warn(kTag, QStringLiteral("[importTemplates] annotations not queued: %1").arg(errorText(e)));
        }
    }
}

// Uploads, then the annotation pushes, after an import that did not wait for them.
QCoro::Task<void> finishInBackground(QList<MediaUploadJob> jobs, QList<Touched::Media> media, TemplatePorts ports,
                                     QString userId)
{
    // Nobody waits for this task, so errors are logged here. Its parameters are copies because the
    // import that started it may have ended, and its run with it, before the uploads are done.
    try {
        QCoro::Task<int> uploading = uploadImportQueue(jobs, ports);
        // The number of failed uploads is not used: the import has already answered by now. The
        // annotations are queued even if some uploads failed.
        co_await uploading;
        pushImportedAnnotations(ports, media, userId);
    } catch (const std::exception &e) {
        log::warn(kTag, QStringLiteral("[importTemplates] background work failed: %1").arg(errorText(e)));
    }
}

QCoro::Task<void> runBackfill(TemplatePorts ports, QString userId)
{
    // Handles its own errors, so a failed backfill neither disturbs an import that awaits it nor
    // goes unnoticed when nobody does.
    try {
        if (ports.pushFullBackfill) {
            QCoro::Task<void> filling = ports.pushFullBackfill(userId);
            co_await filling;
        }
    } catch (const std::exception &e) {
        log::warn(kTag, QStringLiteral("[importTemplates] backfill failed: %1").arg(errorText(e)));
    }
}

// The steps and fields of the cards the import wrote, queued for the cloud.
void pushImportedCards(const ImportRun &run, const QString &userId)
{
    const TemplatePorts &ports = run.ports;
    const Touched &t = run.touched;
    for (const QString &card : t.stepCards) {
        // Taken from memory as last written, so a card imported twice sends only its latest list.
        const QList<db::ProcedureStep> steps = t.stepLists.value(card);
        if (steps.isEmpty())
            continue;
        const auto [procId, surgeonId] = splitCard(card);
        enqueue(ports, QStringLiteral("procedure_steps"), QStringLiteral("push"),
                {{QStringLiteral("userId"), userId}, {QStringLiteral("procedureId"), procId},
                 {QStringLiteral("surgeonId"), surgeonId}, {QStringLiteral("steps"), stepsJson(steps)}});
    }
    for (const QString &card : t.overrideCards) {
        const auto [procId, surgeonId] = splitCard(card);
        std::optional<db::ProcedureOverride> row;
        try {
            // Read back and not taken from memory, since the selected position may have been
            // corrected after the card was first written.
            row = db::getOverride(procId, surgeonId);
        } catch (...) {
            bc::logCaught(QStringLiteral("Template import: could not read the override"));
        }
        enqueue(ports, QStringLiteral("procedure_overrides"), QStringLiteral("push"),
                {{QStringLiteral("userId"), userId}, {QStringLiteral("procedureId"), procId},
                 {QStringLiteral("surgeonId"), surgeonId}, {QStringLiteral("fields"), row ? db::toJson(*row) : QJsonObject()}});
    }
}

// A run over what the vault holds now.
std::shared_ptr<ImportRun> startRun(const ImportOptions &options, const TemplatePorts &ports)
{
    // Shared between runImport and importProcedures, so the run stays alive while either of them
    // is suspended.
    auto run = std::make_shared<ImportRun>();
    run->options = options;
    run->ports = ports;
    run->user = userOf(ports);
    // Taken once. Rows that something else adds while the import is suspended are not seen by the
    // lookups.
    run->procedures = db::getProcedures();
    run->specialties = db::getSubspecialties();
    run->surgeons = db::getSurgeons();
    return run;
}

// The files in one form, and how many procedures they hold in all.
// The documents of an import, handed over one at a time: the next one (nullopt when there are no
// more), with the procedures known so far added to total.
using DocumentFeed = std::function<std::optional<Json>(ImportRun &run, int &total)>;

// A document without a procedures list counts as 0 here; importProcedures reports it.
int procedureCount(const Json &doc) { return doc["procedures"].isArray() ? int(doc["procedures"].size()) : 0; }

// Documents held in memory: every procedure is counted up front.
DocumentFeed listFeed(QList<Json> documents)
{
    // Documents and position sit behind shared pointers, so the lambda can live in a std::function
    // and a copy of the feed goes on from the same place instead of starting over.
    auto docs = std::make_shared<QList<Json>>(std::move(documents));
    auto next = std::make_shared<qsizetype>(0);
    for (Json &d : *docs)
        d = normalizeCatalogFile(std::move(d));
    return [docs, next](ImportRun &, int &total) -> std::optional<Json> {
        // Runs on the first call, so documents with three and two procedures give a total of 5
        // from the start. An exhausted feed does not count again.
        if (*next == 0)
            for (const Json &d : *docs)
                total += procedureCount(d);
        if (*next >= docs->size())
            return std::nullopt;
        // Moves the document out and leaves an empty one in its place, so its memory can be freed
        // once it is imported.
        return std::exchange((*docs)[(*next)++], Json());
    };
}

// Files read when their turn comes, so that one parsed file is held at a time. A file that cannot be
// read is reported and the next one goes on.
DocumentFeed fileFeed(QStringList paths)
{
    auto next = std::make_shared<qsizetype>(0);
    return [paths = std::move(paths), next](ImportRun &run, int &total) -> std::optional<Json> {
        // Goes on past files that fail until one parses or the list ends, so nullopt means the end
        // and not a bad file.
        while (*next < paths.size()) {
            // The position moves on before the read, so a failed file is not tried twice.
            TemplateFileRead read = readTemplateFile(paths.at((*next)++), run.options.limits);
            if (!read.error.isEmpty()) {
                log::warn(kTag, QStringLiteral("Failed to read template file: %1").arg(read.error));
                run.result.errors << read.error;
                continue;
            }
            Json doc = normalizeCatalogFile(std::move(read.document));
            // Files are counted as they are opened, so the total grows: with three and then two
            // procedures, progress reaches 3 of 3 and goes on with 4 of 5.
            total += procedureCount(doc);
            return doc;
        }
        return std::nullopt;
    };
}

// Imports every procedure of the documents one after the other; a procedure that fails is reported and
// the next one goes on. Only the document being imported is held.
QCoro::Task<void> importProcedures(std::shared_ptr<ImportRun> run, DocumentFeed feed)
{
    const ImportOptions &options = run->options;
    int total = 0;
    int done = 0;
    // The feed gets the run for its limits and its error list. Asking for the next document only
    // after the inner loop has ended is what keeps a single document in use.
    while (std::optional<Json> doc = feed(*run, total)) {
        if (!(*doc)["procedures"].isArray()) {
            run->result.errors << QStringLiteral("Skipped: not a template backup or procedure catalog file");
            continue;
        }
        for (const Json &entry : (*doc)["procedures"].items()) {
            // Read from the raw entry before the parse, so the error message can name the
            // procedure even when readProcedure is what throws.
            const QString name = entry["name"].toText().isEmpty() ? QStringLiteral("Unknown") : entry["name"].toText();
            try {
                const BundleProcedure p = readProcedure(entry, options.limits);
                QCoro::Task<void> importing = run->procedure(p);
                co_await importing;
            } catch (const std::exception &e) {
                // The import goes on with the next procedure. Rows written before the error stay,
                // since nothing here takes them back.
                log::warn(kTag, QStringLiteral("Import error for %1: %2").arg(name, errorText(e)));
                run->result.errors << QStringLiteral("\"%1\": %2").arg(name, errorText(e));
            }
            // Failed procedures count as done as well, so the progress still reaches the total.
            ++done;
            if (options.progress)
                options.progress(done, total);
            // Let the interface breathe between procedures.
            QCoro::Task<> yielding = QCoro::sleepFor(std::chrono::milliseconds(0));
            co_await yielding;
        }
    }
}

// The import itself; importTemplates only starts it (the coroutine holds this file's own types, so
// it stays file-local).
QCoro::Task<ImportResult> runImport(DocumentFeed feed, ImportOptions options, TemplatePorts ports)
{
    // Must happen before startRun copies the ports into the run, because the media step takes its
    // root folder from that copy.
    if (ports.appDataDir.isEmpty())
        ports.appDataDir = bc::appDataDir();
    auto run = startRun(options, ports);
    QCoro::Task<void> importing = importProcedures(run, std::move(feed));
    co_await importing;

    // The local rows are complete here, so the reload comes before any cloud work. A failure in it
    // is logged and does not turn the finished import into an error.
    try {
        if (ports.reloadAfterSync)
            ports.reloadAfterSync();
    } catch (...) {
        bc::logCaught(QStringLiteral("Template import: reload after the import failed"));
    }
    const std::optional<QString> user = run->user;
    // Without a user the import ends here with its rows in the local vault only.
    if (!user)
        co_return run->result;

    pushImportedCards(*run, *user);
    pushImportedRows(*run, *user);
    std::optional<QCoro::Task<void>> backfill;
    // A QCoro task starts when it is called, so the backfill runs alongside the uploads. Any push
    // option other than "touched" asks for it.
    if (options.push != QLatin1String("touched"))
        backfill.emplace(runBackfill(ports, *user));

    const Touched &t = run->touched;
    // Waiting is the only way for the caller to get the number of failed uploads; the other path
    // answers before they are known.
    if (options.awaitMedia) {
        QCoro::Task<int> uploading = uploadImportQueue(run->jobs, ports);
        run->result.mediaFailed = co_await uploading;
        // The backfill is awaited too, so that on this path no work of the import is still going
        // on when the result is handed back.
        if (backfill)
            co_await *backfill;
        pushImportedAnnotations(ports, t.media, *user);
        co_return run->result;
    }
    // Not awaited: the background work detaches and finishes on its own.
    finishInBackground(run->jobs, t.media, ports, *user);
    co_return run->result;
}

} // namespace

// Names the hooks to check for cloud work. The ones left out, such as userId, scope and enqueue,
// may be unset: the import then goes on as if there were no user, scope or queue.
QStringList TemplatePorts::missingCloud() const
{
    QStringList missing;
    checkHook(missing, pushFullBackfill, "pushFullBackfill");
    checkHook(missing, uploadMediaBytes, "uploadMediaBytes");
    checkHook(missing, copyStorageObject, "copyStorageObject");
    checkHook(missing, uploadToStorage, "uploadToStorage");
    checkHook(missing, peekPage, "peekPage");
    return missing;
}

// The documents are normalised and counted by the feed, and the coroutine takes everything by
// move, so the caller's lists need not outlive the call.
QCoro::Task<ImportResult> importTemplates(QList<Json> documents, ImportOptions options, TemplatePorts ports)
{
    return runImport(listFeed(std::move(documents)), std::move(options), std::move(ports));
}

QCoro::Task<ImportResult> importTemplateFiles(QStringList paths, ImportOptions options, TemplatePorts ports)
{
    // Runs before the first file is opened. As this is a coroutine, the error it throws reaches
    // the caller through the awaited task.
    checkTemplateFilesTotal(paths, options.limits);
    QCoro::Task<ImportResult> importing = runImport(fileFeed(std::move(paths)), std::move(options), std::move(ports));
    co_return co_await importing;
}

// ---- Upload queue ------------------------------------------------------------------------------

namespace {

// Turns an unset hook and an exception alike into false, so the queue has one kind of failure to
// deal with.
QCoro::Task<bool> uploadOne(MediaUploadJob job, TemplatePorts ports)
{
    if (!ports.uploadMediaBytes)
        co_return false;
    try {
        QCoro::Task<bool> uploading = ports.uploadMediaBytes(job);
        const bool ok = co_await uploading;
        co_return ok;
    } catch (const std::exception &e) {
        log::warn(kTag, QStringLiteral("[importTemplates] upload of %1 failed: %2").arg(job.fileName, errorText(e)));
        co_return false;
    }
}

// Shared by all workers of one queue without a lock: they are coroutines, and a worker takes its
// job and moves next on before it suspends. This holds as long as they run on one thread.
struct QueueState {
    QList<MediaUploadJob> jobs;
    qsizetype next = 0;
    QList<MediaUploadJob> failed;
};

QCoro::Task<void> uploadWorker(std::shared_ptr<QueueState> state, TemplatePorts ports)
{
    while (state->next < state->jobs.size()) {
        // Copied out, so the job stays valid while the upload is suspended.
        const MediaUploadJob job = state->jobs.at(state->next++);
        QCoro::Task<bool> uploading = uploadOne(job, ports);
        if (!co_await uploading)
            state->failed.append(job);
    }
}

// The queue's run; uploadImportQueue only starts it.
QCoro::Task<int> runUploadQueue(QList<MediaUploadJob> jobs, TemplatePorts ports, int workers)
{
    if (jobs.isEmpty())
        co_return 0;
    auto state = std::make_shared<QueueState>();
    state->jobs = jobs;
    std::vector<QCoro::Task<void>> running;
    // No more workers than jobs: two jobs and four workers allowed start two.
    const int n = std::min<int>(workers, int(jobs.size()));
    running.reserve(size_t(n));
    // The workers start as they are created, so their uploads overlap. The loop below only waits
    // for the last of them to end, in whatever order they finish.
    for (int i = 0; i < n; ++i)
        running.push_back(uploadWorker(state, ports));
    for (auto &w : running)
        co_await w;
    int stillFailed = 0;
    // Each failed job gets one more try, one after the other. If four failed and three succeed
    // now, the answer is 1.
    for (const MediaUploadJob &job : state->failed) {
        QCoro::Task<bool> retrying = uploadOne(job, ports);
        if (!co_await retrying)
            ++stillFailed;
    }
    if (stillFailed > 0)
        log::warn(kTag, QStringLiteral("[importTemplates] %1 media upload(s) failed after retry").arg(stillFailed));
    co_return stillFailed;
}

} // namespace

QCoro::Task<int> uploadImportQueue(QList<MediaUploadJob> jobs, TemplatePorts ports, int workers)
{
    return runUploadQueue(std::move(jobs), std::move(ports), workers);
}

// ---- Surgeon photos ----------------------------------------------------------------------------

QCoro::Task<void> importSurgeonPhoto(QString surgeonId, QString base64, QString fileName, bool skipIfHasPhoto,
                                     TemplatePorts ports)
{
    // Stores the photo on disk first and then tries the media storage. The surgeon ends up
    // pointing at the storage key if the upload worked, and otherwise at the local file if there
    // is one.
    std::optional<db::Surgeon> surgeon;
    for (const auto &s : db::getSurgeons())
        if (s.id == surgeonId)
            surgeon = s;
    if (!surgeon)
        throw bc::Error(QStringLiteral("No surgeon %1").arg(surgeonId));
    // A photo on disk or in the storage counts as having one, since a surgeon uploaded earlier has
    // only the latter.
    if (skipIfHasPhoto && (!surgeon->photo_path.isEmpty() || !surgeon->photo_storage_path.isEmpty()))
        co_return;
    // Measured on the encoded text, before decoding takes further memory.
    if (base64.size() > kMaxBase64Chars)
        throw bc::Error(QStringLiteral("The surgeon photo is larger than 150 MB and was not imported"));
    const QString safeName = safeFileName(fileName);
    // fromBase64 skips characters that do not belong, so unusable text shows up as empty bytes and
    // not as an error.
    const QByteArray bytes = QByteArray::fromBase64(base64.toLatin1());
    std::optional<QString> localPath;
    const QString root = ports.appDataDir.isEmpty() ? bc::appDataDir() : ports.appDataDir;
    if (!bytes.isEmpty()) {
        // The surgeon id and file name are cleaned first, because confinedPath refuses names that
        // do not pass as one path segment.
        const QString name = QStringLiteral("surgeon_%1_%2_%3").arg(safeFileName(surgeonId)).arg(nextIdStamp()).arg(safeName);
        const auto path = confinedPath(root, QStringLiteral("surgeon_pictures"), name);
        if (path && writeFile(*path, bytes))
            localPath = *path;
    }
    // Ends here only when there were no bytes. If they are there but could not be written, the
    // upload below can still use them from memory.
    if (!localPath && bytes.isEmpty())
        co_return;
    const std::optional<QString> user = userOf(ports);
    // No user, no upload: the local file, if it was written, becomes the photo.
    if (!user) {
        if (localPath)
            db::updateSurgeon(surgeonId, {{QStringLiteral("photo_path"), *localPath}});
        co_return;
    }
    const QString key = surgeonPhotoStoragePath(ownerFor(ports, *user), surgeonId, safeName);
    // Tells the two endings apart after the catch, so a failed upload falls back to the local file
    // instead of losing the photo.
    bool uploaded = false;
    try {
        if (!ports.uploadToStorage)
            throw bc::Error(QStringLiteral("no media storage"));
        QCoro::Task<void> uploading = ports.uploadToStorage(key, bytes, guessContentType(safeName));
        co_await uploading;
        uploaded = true;
    } catch (const std::exception &e) {
        log::warn(kTag, QStringLiteral("[importTemplates] surgeon photo failed: %1").arg(errorText(e)));
    }
    if (!uploaded) {
        if (localPath)
            db::updateSurgeon(surgeonId, {{QStringLiteral("photo_path"), *localPath}});
        co_return;
    }
    // The local path is cleared in the same change that sets the storage key, so the surgeon does
    // not point at the file deleted at the end.
    db::updateSurgeon(surgeonId, {{QStringLiteral("photo_storage_path"), key}, {QStringLiteral("photo_path"), QJsonValue(QJsonValue::Null)}});
    // The row id is built from the surgeon id alone, so a new photo is queued under the same id as
    // the one before.
    enqueue(ports, QStringLiteral("media"), QStringLiteral("push"),
            {{QStringLiteral("userId"), *user},
             {QStringLiteral("row"), QJsonObject{{QStringLiteral("id"), QStringLiteral("surgeon_photo_") + surgeonId},
                                                 {QStringLiteral("surgeon_id"), surgeonId},
                                                 {QStringLiteral("context"), QStringLiteral("surgeon_photo")},
                                                 {QStringLiteral("storage_path"), key},
                                                 {QStringLiteral("file_name"), safeName},
                                                 {QStringLiteral("media_type"), QStringLiteral("image")}}}});
    // Last, because until the surgeon row is changed this file is the only stored copy it could
    // use.
    if (localPath)
        QFile::remove(*localPath);
}

// ---- Cloud peeks -------------------------------------------------------------------------------

QString peekTableName(const PeekScope &scope, const QString &table)
{
    // In a workspace "sync_media" becomes "ws_media"; mid(5) drops "sync_". Other table names and
    // scopes pass through unchanged.
    if (scope.kind == QLatin1String("workspace") && table.startsWith(QLatin1String("sync_")))
        return QStringLiteral("ws_") + table.mid(5);
    return table;
}

QCoro::Task<std::optional<QList<QJsonObject>>> tryCloudPeek(PeekScope scope, QString table,
                                                            QList<QPair<QString, QString>> filter, TemplatePorts ports)
{
    // nullopt means that the table could not be read, an empty list that it was read and nothing
    // fitted. Callers that need this difference must use this function and not cloudPeek.
    if (!ports.peekPage)
        co_return std::nullopt;
    const QString name = peekTableName(scope, table);
    QList<QPair<QString, QString>> equals;
    // Deleted rows are left out of every peek, and in a workspace only its own rows are asked for;
    // the caller's filter narrows this further.
    equals.append({QStringLiteral("deleted"), QStringLiteral("false")});
    if (scope.kind == QLatin1String("workspace"))
        equals.append({QStringLiteral("workspace_id"), scope.workspaceId});
    equals += filter;
    QList<QJsonObject> rows;
    try {
        // With a count of 2500 the pages at 0, 1000 and 2000 are read and the loop stops. Without
        // a count a fourth, empty page is needed to end it, because a short page alone is not
        // taken as the last.
        for (qint64 offset = 0;; offset += 1000) {
            QCoro::Task<PeekPage> reading = ports.peekPage(PeekQuery{name, equals, offset, 1000});
            const PeekPage page = co_await reading;
            if (!page.error.isEmpty()) {
                log::warn(kTag, QStringLiteral("[cloudPeek] %1 %2").arg(name, page.error));
                // Rows of earlier pages are dropped, so a partly read table is not passed off as a
                // whole one.
                co_return std::nullopt;
            }
            rows += page.rows;
            if (page.rows.isEmpty() || (page.count && rows.size() >= *page.count))
                break;
        }
    } catch (const std::exception &e) {
        log::warn(kTag, QStringLiteral("[cloudPeek] %1 %2").arg(name, errorText(e)));
        co_return std::nullopt;
    }
    co_return rows;
}

QCoro::Task<QList<QJsonObject>> cloudPeek(PeekScope scope, QString table, QList<QPair<QString, QString>> filter,
                                          TemplatePorts ports)
{
    QCoro::Task<std::optional<QList<QJsonObject>>> reading =
        tryCloudPeek(std::move(scope), std::move(table), std::move(filter), std::move(ports));
    std::optional<QList<QJsonObject>> rows = co_await reading;
    // A failed read looks like an empty table from here on, which suits lookups that just go on
    // without a match.
    co_return rows.value_or(QList<QJsonObject>());
}

QCoro::Task<std::optional<QJsonObject>> cloudPeekSpecialty(PeekScope scope, QString name, TemplatePorts ports)
{
    const QString key = names::nameKey(name);
    // An empty key is turned away before any request, as it would match cloud rows without a name.
    if (key.isEmpty())
        co_return std::nullopt;
    QCoro::Task<QList<QJsonObject>> reading = cloudPeek(scope, QStringLiteral("sync_subspecialties"), {}, ports);
    const QList<QJsonObject> rows = co_await reading;
    // The first row with the same name key wins, and its own spelling is returned.
    for (const QJsonObject &r : rows)
        if (names::nameKey(r.value(QStringLiteral("name")).toString()) == key)
            co_return QJsonObject{{QStringLiteral("id"), r.value(QStringLiteral("id"))}, {QStringLiteral("name"), r.value(QStringLiteral("name"))}};
    co_return std::nullopt;
}

QCoro::Task<std::optional<QStringList>> cloudPeekSpecialtyProcedures(PeekScope scope, QString specialtyId, TemplatePorts ports)
{
    QCoro::Task<std::optional<QList<QJsonObject>>> reading =
        tryCloudPeek(scope, QStringLiteral("sync_procedures"), {{QStringLiteral("subspecialty_id"), specialtyId}}, ports);
    const std::optional<QList<QJsonObject>> rows = co_await reading;
    // Passed on as nullopt, so the caller can tell a failed read from a specialty that has no
    // procedures.
    if (!rows)
        co_return std::nullopt;
    QStringList ids;
    for (const QJsonObject &r : *rows)
        if (const QString id = r.value(QStringLiteral("id")).toString(); !id.isEmpty())
            ids << id;
    co_return ids;
}

QCoro::Task<PeekedCards> cloudPeekSurgeonCards(PeekScope scope, QString procedureName, QStringList surgeonNames,
                                               TemplatePorts ports)
{
    PeekedCards out;
    const QString procKey = names::nameKey(procedureName);
    // Names are compared by key, so spellings that share a key are looked up once, and names with
    // an empty key are dropped.
    QSet<QString> wanted;
    for (const QString &n : surgeonNames)
        if (!names::nameKey(n).isEmpty())
            wanted.insert(names::nameKey(n));
    if (procKey.isEmpty() || wanted.isEmpty())
        co_return out;
    QCoro::Task<QList<QJsonObject>> readingProcs = cloudPeek(scope, QStringLiteral("sync_procedures"), {}, ports);
    const QList<QJsonObject> procs = co_await readingProcs;
    QString procId;
    // Cards are stored under the procedure's cloud id, so the name must be turned into an id
    // first; the first match is taken.
    for (const QJsonObject &p : procs)
        if (names::nameKey(p.value(QStringLiteral("name")).toString()) == procKey) {
            procId = p.value(QStringLiteral("id")).toString();
            break;
        }
    if (procId.isEmpty())
        co_return out;
    // This read and the two after it are started before the first is awaited, so they overlap and
    // the wait is about that of the slowest.
    QCoro::Task<QList<QJsonObject>> readingCards =
        cloudPeek(scope, QStringLiteral("sync_procedure_overrides"), {{QStringLiteral("procedure_id"), procId}}, ports);
    QCoro::Task<QList<QJsonObject>> readingSurgeons = cloudPeek(scope, QStringLiteral("sync_surgeons"), {}, ports);
    QCoro::Task<QList<QJsonObject>> readingPhotos =
        cloudPeek(scope, QStringLiteral("sync_media"), {{QStringLiteral("context"), QStringLiteral("surgeon_photo")}}, ports);
    const QList<QJsonObject> cards = co_await readingCards;
    const QList<QJsonObject> surgeons = co_await readingSurgeons;
    const QList<QJsonObject> photos = co_await readingPhotos;
    // Set once the procedure is found, so an empty bySurgeon with a procId means that the
    // procedure exists but none of the surgeons do.
    out.procId = procId;
    for (const QJsonObject &s : surgeons) {
        const QString key = names::nameKey(s.value(QStringLiteral("name")).toString());
        if (!wanted.contains(key))
            continue;
        const QString id = s.value(QStringLiteral("id")).toString();
        PeekedCard card;
        // There is no early exit, so if several rows belong to the surgeon the last one is used;
        // the photos below work the same way.
        for (const QJsonObject &c : cards)
            if (c.value(QStringLiteral("surgeon_id")).toString() == id)
                card.override_ = c;
        for (const QJsonObject &m : photos)
            if (m.value(QStringLiteral("surgeon_id")).toString() == id && m.value(QStringLiteral("storage_path")).isString())
                card.photoStoragePath = m.value(QStringLiteral("storage_path")).toString();
        // A surgeon without a card or photo still gets an entry, which shows the caller that the
        // cloud knows the name. The key is the name key, not the cloud id.
        out.bySurgeon.insert(key, card);
    }
    co_return out;
}

// ---- Storage keys and names --------------------------------------------------------------------

namespace {

QString uniqueStamp()
{
    // Starts at a random number and counts up by one per call, going from 999 back to 0, so stamps
    // made in a row differ in this part as well.
    static int counter = int(QRandomGenerator::global()->bounded(1000));
    counter = (counter + 1) % 1000;
    return QString::number(nextIdStamp()) + QString::number(counter);
}

// The fallback keeps the key's number of parts the same when an id or context cannot be used as a
// segment.
QString keySegment(const QString &text, const QString &fallback)
{
    const auto safe = safeSegment(text);
    return safe ? *safe : fallback;
}

} // namespace

// For owner "ws/w1", procedure "knee", context "procedure" and "scan 1.jpg" the key is
// "ws/w1/knee/procedure/<stamp>_scan_1.jpg". The owner goes in unchanged because its slash is
// wanted. The stamp makes a second file of the same name a new object.
QString mediaStoragePath(const QString &owner, const QString &procedureId, const QString &context, const QString &fileName)
{
    return QStringLiteral("%1/%2/%3/%4_%5")
        .arg(owner, keySegment(procedureId, QStringLiteral("unsorted")), keySegment(context, QStringLiteral("procedure")),
             uniqueStamp(), safeFileName(fileName));
}

// Follows the same pattern as the media keys, with a fixed "surgeon" part where those have the
// procedure.
QString surgeonPhotoStoragePath(const QString &owner, const QString &surgeonId, const QString &fileName)
{
    return QStringLiteral("%1/surgeon/%2/%3_%4")
        .arg(owner, keySegment(surgeonId, QStringLiteral("unknown")), uniqueStamp(), safeFileName(fileName));
}

QString guessContentType(const QString &fileName)
{
    // Takes the text after the last dot, so "Photo.JPG" is looked up as "jpg". An ending missing
    // from the table gets the general binary type.
    const QString ext = fileName.section(u'.', -1).toLower();
    static const QHash<QString, QString> types = {
        {QStringLiteral("jpg"), QStringLiteral("image/jpeg")}, {QStringLiteral("jpeg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("png"), QStringLiteral("image/png")},  {QStringLiteral("gif"), QStringLiteral("image/gif")},
        {QStringLiteral("webp"), QStringLiteral("image/webp")}, {QStringLiteral("heic"), QStringLiteral("image/heic")},
        {QStringLiteral("pdf"), QStringLiteral("application/pdf")},
        {QStringLiteral("docx"), QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document")},
        {QStringLiteral("mp4"), QStringLiteral("video/mp4")},  {QStringLiteral("mov"), QStringLiteral("video/quicktime")}};
    return types.value(ext, QStringLiteral("application/octet-stream"));
}

// Replaces characters one for one, so the length stays the same: "Röntgen 1.png" becomes
// "R_ntgen_1.png". Different names can become equal, which is why storage keys add a stamp.
QString safeFileName(const QString &name)
{
    QString out = name;
    for (QChar &c : out) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
                        u == '.' || u == '-';
        if (!ok)
            c = u'_';
    }
    // "." and ".." pass the character test but mean folders, and an empty name would leave the
    // path without a last part.
    if (out.isEmpty() || out == QLatin1String(".") || out == QLatin1String(".."))
        out = QStringLiteral("file");
    return out;
}

// Answers a path only when it lies below root: folder and name must each pass as a single segment,
// and the cleaned result is checked once more.
std::optional<QString> confinedPath(const QString &root, const QString &folder, const QString &name)
{
    if (root.isEmpty() || !safeSegment(folder) || !safeSegment(name))
        return std::nullopt;
    const QString base = QDir::cleanPath(QDir(root).absolutePath());
    const QString path = QDir::cleanPath(base + u'/' + folder + u'/' + name);
    // The slash in the comparison matters: "/data/app2/x" starts with "/data/app" but not with
    // "/data/app/".
    if (!path.startsWith(base + u'/'))
        return std::nullopt;
    return path;
}

} // namespace bc::formats
