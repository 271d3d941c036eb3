/*
 * Describes how each synced table travels between the outbox, the cloud and the local database.
 * One list of CloudTable descriptors names the columns, parents, merge rules and mapper functions
 * of the tables, and lookups by table name or entity hand those descriptors out. On a push, a
 * toCloud mapper or the list item functions turn a payload into a cloud row, and withScopeKey adds
 * its owner. On a pull, a toLocal mapper turns the cloud row into local column values. The quote
 * functions pick out the words that a message about a refused write can show.
 */
#include "sync/cloudTables.h"

#include "core/error.h"
#include "db/annotationRepo.h"
#include "db/sqlite.h"
#include "db/vaultCrypto.h"
#include "sync/stepCloudKeys.h"
#include "text/htmlText.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>

namespace bc::sync {

qint64 intOf(const QJsonValue &v, qint64 fallback)
{
    if (v.isDouble())
        return qint64(v.toDouble());
    if (v.isBool())
        return v.toBool() ? 1 : 0;
    bool ok = false;
    const qint64 n = v.toString().toLongLong(&ok);
    return ok ? n : fallback;
}

// Reads a pulled flag, which may arrive as a boolean, number or text. The texts "", "0" and
// "false" count as off and other text as on; null or an absent column reads as empty text and so
// gives 0.
int flagOf(const QJsonValue &v)
{
    if (v.isBool())
        return v.toBool() ? 1 : 0;
    if (v.isDouble())
        return v.toDouble() != 0 ? 1 : 0;
    const QString s = v.toString();
    return !s.isEmpty() && s != QLatin1String("0") && s != QLatin1String("false") ? 1 : 0;
}

namespace {

// ---- Pushed values --------------------------------------------------------------------------------

QJsonValue textOrNull(const QJsonValue &v)
{
    // Keeps "no value" apart from empty text: null or an absent field is sent as null, while ""
    // stays "".
    if (v.isNull() || v.isUndefined())
        return QJsonValue::Null;
    return payloadText(v);
}

// JSON kept as text in the cloud: texts pass through, values are written compactly.
QString cloudJson(const QJsonValue &v, const QString &fallback)
{
    // Text is taken to be JSON already and is neither parsed nor checked, so encoding it a second
    // time is avoided. Null, absent, number and boolean values give the fallback.
    if (v.isString())
        return v.toString();
    if (v.isArray())
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    if (v.isObject())
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    return fallback;
}

// Flags: 1 when truthy and not "0".
int flag(const QJsonValue &v)
{
    if (v.isBool())
        return v.toBool() ? 1 : 0;
    if (v.isDouble())
        return v.toDouble() != 0 ? 1 : 0;
    if (v.isString())
        return !v.toString().isEmpty() && v.toString() != QLatin1String("0") ? 1 : 0;
    return 0;
}

// Accepts a number or numeric text, so "2.5" gives 2.5 and the fraction stays, unlike in intOf.
// Null, booleans and unreadable text give the fallback.
double number(const QJsonValue &v, double fallback = 0)
{
    if (v.isDouble())
        return v.toDouble();
    bool ok = false;
    const double d = v.toString().toDouble(&ok);
    return ok ? d : fallback;
}

// Goes through payloadText, so a number becomes whole-number text and the fallback stands in for
// null or an absent field, but not for empty text.
QString field(const QJsonObject &o, const char *name, const QString &fallback = {})
{
    return payloadText(o.value(QLatin1String(name)), fallback);
}

// A payload without a "row" object gives an empty object, so the mappers then work from their
// fallbacks instead of failing.
QJsonObject rowOf(const QJsonObject &payload) { return payload.value(QStringLiteral("row")).toObject(); }

// The id a row is kept under in the cloud: its cloud_id when it has one.
QString cloudIdOf(const QJsonObject &row)
{
    const QString cloudId = field(row, "cloud_id");
    return cloudId.isEmpty() ? field(row, "id") : cloudId;
}

// ---- Pulled values --------------------------------------------------------------------------------

QString str(const QJsonObject &row, const char *column) { return jsonText(row.value(QLatin1String(column))); }

// The fallback replaces only null or an absent column. Empty text from the cloud is a real value
// and stays empty.
QVariant textOr(const QJsonObject &row, const char *column, const QString &fallback)
{
    const QJsonValue v = row.value(QLatin1String(column));
    if (v.isNull() || v.isUndefined())
        return fallback;
    return jsonText(v);
}

// An invalid QVariant carries "no value" to the local side, where empty text would mean a value
// that was cleared.
QVariant pulledTextOrNull(const QJsonObject &row, const char *column)
{
    const QJsonValue v = row.value(QLatin1String(column));
    if (v.isNull() || v.isUndefined())
        return QVariant();
    return jsonText(v);
}

qint64 intOr(const QJsonObject &row, const char *column, qint64 fallback) { return intOf(row.value(QLatin1String(column)), fallback); }

// Broken JSON and JSON that is not an array both give an empty list, so callers can loop over the
// result without a check.
QJsonArray parseArray(const QString &text)
{
    const QJsonDocument d = QJsonDocument::fromJson(text.toUtf8());
    return d.isArray() ? d.array() : QJsonArray();
}

// ---- Columns --------------------------------------------------------------------------------------

const QStringList kSharedColumns{"overview", "indications", "contraindications", "anatomy", "general_notes",
                                 "evidence", "evidence_notes", "video_links"};

// This list drives the push mapper, the pull mapper and the descriptor's columns together, so a
// name added here takes part in all three. A new column travels as plain text unless one of the
// predicates below, or the "postop" case in both mappers, claims it.
const QStringList kOverrideColumns{"setup", "draping", "postop", "pearls", "glove_size", "gown_size", "music",
                                   "suture_preference", "general_notes", "operative_note", "selected_position", "tourniquet",
                                   "tourniquet_sterile", "xray_preop_notes", "xray_intraop_notes", "xray_postop_notes",
                                   "custom_cpt", "bump_type", "positioning_extras", "fluoroscopy", "txa_used", "txa_predose",
                                   "txa_enddose", "table_type", "imaging_notes"};

// These columns hold JSON lists, so their empty value is "[]" and not empty text.
bool isListColumn(const QString &c) { return c == QLatin1String("evidence") || c == QLatin1String("video_links"); }
// The prefix covers txa_used, txa_predose and txa_enddose. The columns tourniquet_sterile and
// fluoroscopy do not match and travel as text.
bool isOverrideFlag(const QString &c) { return c == QLatin1String("tourniquet") || c.startsWith(QLatin1String("txa_")); }
bool isOverrideList(const QString &c) { return c == QLatin1String("pearls") || c == QLatin1String("custom_cpt"); }

// Puts the key columns ahead of a shared column list; the list is taken by value, so the caller's
// copy is untouched.
QStringList withKeys(QStringList keys, const QStringList &columns)
{
    keys << columns;
    return keys;
}

// ---- Row mappers: outbox payload -> cloud row -----------------------------------------------------

QJsonObject subspecialtyToCloud(const QJsonObject &p)
{
    // Like the other push mappers, this one builds only the table's own columns. The owner of the
    // row is added separately by withScopeKey.
    const QJsonObject r = rowOf(p);
    return {{"id", field(r, "id")}, {"name", field(r, "name")}, {"sort_order", number(r.value("sort_order"))}};
}

QJsonObject procedureToCloud(const QJsonObject &p)
{
    const QJsonObject r = rowOf(p);
    // The payload may spell this key either way. The spelling with the underscore wins whenever it
    // is present, even if its value is null.
    const QJsonValue sub = r.contains("subspecialty_id") ? r.value("subspecialty_id") : r.value("subspecialtyId");
    return {{"id", field(r, "id")},
            {"subspecialty_id", payloadText(sub)},
            {"name", field(r, "name")},
            {"cpt_codes", cloudJson(r.value("cpt_codes"), QStringLiteral("[]"))},
            {"sort_order", number(r.value("sort_order"))},
            {"body_part", textOrNull(r.value("body_part"))}};
}

QJsonObject sharedToCloud(const QJsonObject &p)
{
    // Every shared column is written, including those the payload lacks, so "fields" has to hold
    // the whole record. A partial one would send empty values for the rest; overrideToCloud works
    // differently and leaves missing columns out.
    const QJsonObject f = p.value(QStringLiteral("fields")).toObject();
    QJsonObject row{{"id", field(p, "procedureId")}};
    for (const QString &c : kSharedColumns)
        row.insert(c, isListColumn(c) ? cloudJson(f.value(c), QStringLiteral("[]")) : payloadText(f.value(c)));
    return row;
}

QJsonObject surgeonToCloud(const QJsonObject &p)
{
    const QJsonObject r = rowOf(p);
    return {{"id", field(r, "id")},
            {"name", field(r, "name")},
            {"role", field(r, "role", QStringLiteral("surgeon"))},
            {"primary_specialty_id", textOrNull(r.value("primary_specialty_id"))}};
}

QJsonObject overrideToCloud(const QJsonObject &p)
{
    const QString procId = field(p, "procedureId");
    const QString surgeonId = field(p, "surgeonId");
    const QJsonObject f = p.value(QStringLiteral("fields")).toObject();
    // The id is built from the card's two keys, so every device arrives at the same row for the
    // same card: procedure "p1" and surgeon "s1" give "p1__s1".
    QJsonObject row{{"id", procId + QStringLiteral("__") + surgeonId}, {"procedure_id", procId}, {"surgeon_id", surgeonId}};
    for (const QString &c : kOverrideColumns) {
        // A column the payload does not mention stays out of the row, so an edit of one preference
        // carries no values for the others. A column that is present but null goes on to the cases
        // below and is sent as null or as its empty form.
        if (!f.contains(c))
            continue;
        const QJsonValue v = f.value(c);
        if (c == QLatin1String("postop"))
            row.insert(c, cloudJson(v, QStringLiteral("{}")));
        else if (isOverrideList(c))
            row.insert(c, cloudJson(v, QStringLiteral("[]")));
        else if (isOverrideFlag(c))
            row.insert(c, flag(v));
        else
            row.insert(c, v.isNull() || v.isUndefined() ? QJsonValue(QJsonValue::Null) : QJsonValue(payloadText(v)));
    }
    return row;
}

QJsonObject customSectionToCloud(const QJsonObject &p)
{
    const QJsonObject r = rowOf(p);
    // Takes the type under either name, with "section_type" first. The fallback "evidence" is the
    // same one the pull mapper uses.
    const QJsonValue type = r.contains("section_type") ? r.value("section_type") : r.value("type");
    return {{"id", field(r, "id")},
            {"name", field(r, "name")},
            {"sort_order", number(r.value("sort_order"))},
            {"section_type", payloadText(type, QStringLiteral("evidence"))},
            {"evidence", cloudJson(r.value("evidence"), QStringLiteral("[]"))},
            {"notes", field(r, "notes")},
            {"video_links", cloudJson(r.value("video_links"), QStringLiteral("[]"))}};
}

QJsonObject noteSectionToCloud(const QJsonObject &p)
{
    const QJsonObject r = rowOf(p);
    return {{"id", field(r, "id")}, {"name", field(r, "name", QStringLiteral("New Section"))}, {"sort_order", number(r.value("sort_order"))}};
}

QJsonObject notePageToCloud(const QJsonObject &p)
{
    const QJsonObject r = rowOf(p);
    // Attachments come either as an array or as the text of one. Text is parsed first so that the
    // filter below sees single entries; text that is not a JSON array leaves none.
    QJsonValue attachments = r.value("attachments");
    if (attachments.isString())
        attachments = QJsonDocument::fromJson(attachments.toString().toUtf8()).array();
    // Only files already in the cloud storage travel.
    QJsonArray stored;
    for (const QJsonValue &a : attachments.toArray())
        if (a.isObject() && !payloadText(a.toObject().value("storagePath")).isEmpty())
            stored.append(a);
    return {{"id", field(r, "id")},
            {"section_id", field(r, "section_id")},
            {"title", field(r, "title", QStringLiteral("Untitled"))},
            {"content", cloudJson(r.value("content"), QString())},
            {"sort_order", number(r.value("sort_order"))},
            {"attachments", cloudJson(stored, QStringLiteral("[]"))}};
}

QJsonObject mediaToCloud(const QJsonObject &p)
{
    // The three owner ids go out as text through field, not as null. On the way back mediaToLocal
    // turns empty ones into null through nullIfEmpty.
    const QJsonObject r = rowOf(p);
    return {{"id", cloudIdOf(r)},
            {"procedure_id", field(r, "procedure_id")},
            {"surgeon_id", field(r, "surgeon_id")},
            {"custom_section_id", field(r, "custom_section_id")},
            {"storage_path", textOrNull(r.value("storage_path"))},
            {"file_name", textOrNull(r.value("file_name"))},
            {"context", textOrNull(r.value("context"))},
            {"media_type", field(r, "media_type", QStringLiteral("image"))},
            {"sort_order", number(r.value("sort_order"))},
            {"display_size", field(r, "display_size", QStringLiteral("120"))}};
}

QJsonObject imageAnnotationToCloud(const QJsonObject &p)
{
    // The picture's id is also the id of the plan's row, so a picture has one plan row and a later
    // push addresses the same one. This payload is flat, with no "row" object inside it.
    const QString mediaId = field(p, "mediaId");
    return {{"id", mediaId}, {"media_id", mediaId}, {"layer_data", cloudJson(p.value("layerData"), QStringLiteral("{}"))}};
}

QJsonObject documentAnnotationToCloud(const QJsonObject &p)
{
    // The link uses the cloud's id of the document, taken from cloudMediaId, because the local
    // media id means nothing on another device. A page that is not a number is sent as null.
    const QJsonObject r = rowOf(p);
    return {{"id", cloudIdOf(r)},
            {"media_id", field(r, "cloudMediaId")},
            {"type", field(r, "type", QStringLiteral("highlight"))},
            {"page", r.value("page").isDouble() ? r.value("page") : QJsonValue(QJsonValue::Null)},
            {"anchor", cloudJson(r.value("anchor"), QStringLiteral("{}"))},
            {"color", field(r, "color", QStringLiteral("#fde047"))},
            {"text", textOrNull(r.value("text"))}};
}

QJsonObject orSessionToCloud(const QJsonObject &p)
{
    const QJsonObject r = rowOf(p);
    return {{"id", field(r, "id")},
            {"procedure_id", field(r, "procedure_id")},
            {"surgeon_id", field(r, "surgeon_id")},
            {"started_at", textOrNull(r.value("started_at"))},
            {"completed_at", textOrNull(r.value("completed_at"))},
            {"steps_done", cloudJson(r.value("steps_done"), QStringLiteral("[]"))},
            {"notes", textOrNull(r.value("notes"))}};
}

QJsonObject preferenceToCloud(const QJsonObject &p)
{
    // The preference's key serves as the row id, so each key has one row per owner.
    return {{"id", field(p, "key")}, {"value", textOrNull(p.value("value"))}};
}

// ---- Row mappers: cloud row -> local values -------------------------------------------------------

LocalValues subspecialtyToLocal(const QJsonObject &r, const db::Row *)
{
    // The second parameter is the row already stored on this device. The pull mappers share one
    // signature for the descriptors, and only notePageToLocal makes use of the stored row.
    return {{"id", str(r, "id")}, {"name", str(r, "name")}, {"sort_order", intOr(r, "sort_order", 0)}};
}

LocalValues procedureToLocal(const QJsonObject &r, const db::Row *)
{
    // The codes may arrive as a JSON array or as its text. Both end up as text, and a missing
    // value becomes "[]" so that local readers still find a list.
    const QJsonValue cpt = r.value(QStringLiteral("cpt_codes"));
    return {{"id", str(r, "id")},
            {"subspecialty_id", str(r, "subspecialty_id")},
            {"name", str(r, "name")},
            {"cpt_codes", cpt.isNull() || cpt.isUndefined() ? QStringLiteral("[]") : jsonText(cpt)},
            {"sort_order", intOr(r, "sort_order", 0)},
            {"body_part", pulledTextOrNull(r, "body_part")}};
}

LocalValues sharedToLocal(const QJsonObject &r, const db::Row *)
{
    // In the cloud the shared record's id is the procedure's id, which the local table keeps as
    // procedure_id.
    LocalValues out{{"procedure_id", str(r, "id")}};
    // The Latin-1 copy of the name is a temporary that lives until the end of the append
    // statement. textOr uses the pointer only during its call, so it must not be kept beyond that.
    for (const QString &c : kSharedColumns)
        out.append({c, textOr(r, c.toLatin1().constData(), isListColumn(c) ? QStringLiteral("[]") : QString())});
    return out;
}

LocalValues surgeonToLocal(const QJsonObject &r, const db::Row *)
{
    return {{"id", str(r, "id")},
            {"name", str(r, "name")},
            {"role", textOr(r, "role", QStringLiteral("surgeon"))},
            {"primary_specialty_id", pulledTextOrNull(r, "primary_specialty_id")}};
}

// Gives each kind of column its own empty value when the cloud has none: 0 for flags, "{}" for
// postop, "[]" for lists and empty text for the rest. No null reaches the local row from here,
// although the push side does send nulls.
QVariant overrideValue(const QJsonObject &r, const QString &c)
{
    const QJsonValue v = r.value(c);
    if (isOverrideFlag(c))
        return flagOf(v);
    if (c == QLatin1String("postop"))
        return v.isNull() || v.isUndefined() ? QStringLiteral("{}") : jsonText(v);
    if (isOverrideList(c))
        return v.isNull() || v.isUndefined() ? QStringLiteral("[]") : jsonText(v);
    return v.isNull() || v.isUndefined() ? QString() : jsonText(v);
}

LocalValues overrideToLocal(const QJsonObject &r, const db::Row *)
{
    // The local row is keyed by procedure and surgeon, so the cloud's combined id is not carried
    // over. Unlike the push, every override column is set, and one missing from the cloud row is
    // reset to its empty value.
    LocalValues out{{"procedure_id", str(r, "procedure_id")}, {"surgeon_id", str(r, "surgeon_id")}};
    for (const QString &c : kOverrideColumns)
        out.append({c, overrideValue(r, c)});
    return out;
}

LocalValues customSectionToLocal(const QJsonObject &r, const db::Row *)
{
    return {{"id", str(r, "id")},
            {"name", str(r, "name")},
            {"sort_order", intOr(r, "sort_order", 0)},
            {"section_type", textOr(r, "section_type", QStringLiteral("evidence"))},
            {"evidence", textOr(r, "evidence", QStringLiteral("[]"))},
            {"video_links", textOr(r, "video_links", QStringLiteral("[]"))},
            {"notes", textOr(r, "notes", QString())}};
}

LocalValues noteSectionToLocal(const QJsonObject &r, const db::Row *)
{
    return {{"id", str(r, "id")}, {"name", textOr(r, "name", QStringLiteral("New Section"))}, {"sort_order", intOr(r, "sort_order", 0)}};
}

// Files only on this device stay; then the cloud's, one per id (a later entry replaces an earlier one).
QString mergedAttachments(const QJsonObject &r, const db::Row *stored)
{
    // Suppose the device holds "a", which has no storagePath, and "b", which is stored and lies at
    // /x/b, and the cloud sends "b" and "c". The result is "a" unchanged, the cloud's "b" with
    // filePath /x/b, and "c" with an empty filePath. A stored entry that has a storagePath but is
    // absent from the cloud's list is dropped, which is how a removal on another device arrives.
    QList<QJsonObject> merged;
    QHash<QString, QString> localPaths; // this device's paths of its entries, by id
    if (stored)
        for (const QJsonValue &a : parseArray(stored->value(QStringLiteral("attachments")).toString())) {
            if (!a.isObject())
                continue;
            const QJsonObject entry = a.toObject();
            // The path is remembered for every entry, also for those already in the cloud, because
            // the cloud's version replaces such an entry and needs this device's path put back.
            localPaths.insert(jsonText(entry.value(QStringLiteral("id"))), entry.value(QStringLiteral("filePath")).toString());
            if (entry.value(QStringLiteral("storagePath")).toString().isEmpty())
                merged << entry;
        }
    const QJsonValue cloudAtt = r.value(QStringLiteral("attachments"));
    // The column may hold a real array or the text of one; null and broken text count as an empty
    // list.
    const QJsonArray cloudList = cloudAtt.isArray() ? cloudAtt.toArray() : parseArray(jsonText(cloudAtt));
    for (const QJsonValue &a : cloudList)
        if (a.isObject()) {
            // A pulled entry never brings a local path: another device's path names no file here.
            QJsonObject entry = a.toObject();
            entry.insert(QStringLiteral("filePath"), localPaths.value(jsonText(entry.value(QStringLiteral("id")))));
            merged << entry;
        }
    QJsonArray unique;
    // Maps an attachment id to its index in unique. Entries are only overwritten in place or
    // appended, so a recorded index stays right.
    QHash<QString, int> at;
    for (const QJsonObject &a : merged) {
        const QString aid = jsonText(a.value(QStringLiteral("id")));
        // A repeated id keeps the place of its first entry and takes the content of its last. As
        // the cloud's entries come after the local ones, the cloud's version wins over a local
        // entry of the same id. Entries without an id are never treated as duplicates of one
        // another.
        if (!aid.isEmpty() && at.contains(aid)) {
            unique[at.value(aid)] = a;
            continue;
        }
        if (!aid.isEmpty())
            at.insert(aid, int(unique.size()));
        unique.append(a);
    }
    return QString::fromUtf8(QJsonDocument(unique).toJson(QJsonDocument::Compact));
}

LocalValues notePageToLocal(const QJsonObject &r, const db::Row *stored)
{
    // The one mapper here that reads the stored row: replacing the attachments outright would lose
    // files that exist only on this device.
    return {{"id", str(r, "id")},
            {"section_id", str(r, "section_id")},
            {"title", textOr(r, "title", QStringLiteral("Untitled"))},
            {"content", textOr(r, "content", QStringLiteral("{}"))},
            {"sort_order", intOr(r, "sort_order", 0)},
            {"attachments", mergedAttachments(r, stored)}};
}

// Turns the empty text that a push sends for "no owner" back into a null, and does the same for
// null and absent columns.
QVariant nullIfEmpty(const QJsonObject &r, const char *column)
{
    const QString s = str(r, column);
    return s.isEmpty() ? QVariant() : QVariant(s);
}

LocalValues mediaToLocal(const QJsonObject &r, const db::Row *)
{
    // The cloud's id is not among these values. The descriptor applies this table as IdMappedRows,
    // and the columns that only exist locally, file_path and created_at, come from its
    // insertDefaults.
    return {{"procedure_id", nullIfEmpty(r, "procedure_id")},
            {"custom_section_id", nullIfEmpty(r, "custom_section_id")},
            {"surgeon_id", nullIfEmpty(r, "surgeon_id")},
            {"storage_path", pulledTextOrNull(r, "storage_path")},
            {"file_name", textOr(r, "file_name", QString())},
            {"context", pulledTextOrNull(r, "context")},
            {"media_type", textOr(r, "media_type", QStringLiteral("image"))},
            {"sort_order", intOr(r, "sort_order", 0)},
            {"display_size", textOr(r, "display_size", QStringLiteral("120"))}};
}

// A surgeon's photo is kept on the surgeon, not as media.
std::optional<LocalStatement> surgeonPhotoRoute(const QJsonObject &r)
{
    // There are three outcomes. Nothing means ordinary media, an empty statement means a photo row
    // that calls for no change (deleted, or naming no surgeon), and otherwise the surgeon's row is
    // updated. A photo row without a storage path clears the stored path to empty text.
    if (str(r, "context") != QLatin1String("surgeon_photo"))
        return std::nullopt;
    const QString surgeon = str(r, "surgeon_id");
    if (isDeletedRow(r) || surgeon.isEmpty())
        return LocalStatement{};
    return LocalStatement{QStringLiteral("UPDATE surgeons SET photo_storage_path = ? WHERE id = ?"),
                          {textOr(r, "storage_path", QString()), surgeon}};
}

LocalValues imageAnnotationToLocal(const QJsonObject &r, const db::Row *)
{
    // The local key is a whole number, while the cloud's id is text. Text that is not a whole
    // number converts to 0.
    return {{"media_id", str(r, "media_id").toLongLong()}, {"layer_data", textOr(r, "layer_data", QStringLiteral("{}"))}};
}

LocalValues documentAnnotationToLocal(const QJsonObject &r, const db::Row *)
{
    // The media_id stays the cloud's text here; the descriptor names it as refColumn into the
    // media table. A page that is not a number becomes null, and a fraction is cut off.
    const QJsonValue page = r.value(QStringLiteral("page"));
    return {{"media_id", str(r, "media_id")},
            {"type", textOr(r, "type", QStringLiteral("highlight"))},
            {"page", page.isDouble() ? QVariant(qint64(page.toDouble())) : QVariant()},
            {"anchor", textOr(r, "anchor", QStringLiteral("{}"))},
            {"color", textOr(r, "color", QStringLiteral("#fde047"))},
            {"text", pulledTextOrNull(r, "text")}};
}

LocalValues orSessionToLocal(const QJsonObject &r, const db::Row *)
{
    // The conversion gives 0 for an id that is not a whole number. The descriptor therefore marks
    // the key with wholeNumberKey and carries a note for rows skipped on that account.
    return {{"id", str(r, "id").toLongLong()},
            {"procedure_id", str(r, "procedure_id")},
            {"surgeon_id", str(r, "surgeon_id")},
            {"started_at", pulledTextOrNull(r, "started_at")},
            {"completed_at", pulledTextOrNull(r, "completed_at")},
            {"steps_done", textOr(r, "steps_done", QStringLiteral("[]"))},
            {"notes", pulledTextOrNull(r, "notes")}};
}

// ---- What a refused write quotes ------------------------------------------------------------------

void collectTexts(const QJsonValue &v, QStringList &out)
{
    // Walks nested JSON and gathers each string kept under a "text" key, with its white space
    // collapsed. {"content":[{"text":"Prep  arm"}]} gives "Prep arm". A string in any other place
    // is ignored, and blank ones are left out.
    if (v.isArray()) {
        for (const QJsonValue &e : v.toArray())
            collectTexts(e, out);
        return;
    }
    if (!v.isObject())
        return;
    const QJsonObject o = v.toObject();
    // QJsonObject goes through its keys in sorted order, so texts from sibling keys come out in
    // key order, while array items keep their own order.
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (it.key() == QLatin1String("text") && it.value().isString()) {
            if (const QString t = it.value().toString().simplified(); !t.isEmpty())
                out << t;
        } else {
            collectTexts(it.value(), out);
        }
    }
}

// Trims the texts and drops blank ones, so an empty result means there is nothing to quote.
QStringList nonEmpty(std::initializer_list<QString> texts)
{
    QStringList out;
    for (const QString &t : texts)
        if (!t.trimmed().isEmpty())
            out << t.trimmed();
    return out;
}

QStringList quoteName(const QJsonObject &r) { return nonEmpty({str(r, "name")}); }

// Reads each shared column through plainTextOf, so list columns such as evidence add only the
// strings under their "text" keys, never raw JSON.
QStringList quoteShared(const QJsonObject &r)
{
    QStringList out;
    for (const QString &c : kSharedColumns)
        if (const QString t = plainTextOf(r.value(c)); !t.isEmpty())
            out << t;
    return out;
}

QStringList quoteNotePage(const QJsonObject &r)
{
    return nonEmpty({str(r, "title"), plainTextOf(r.value(QStringLiteral("content")))});
}

QStringList quoteMedia(const QJsonObject &r) { return nonEmpty({str(r, "file_name")}); }

QStringList quoteCustomSection(const QJsonObject &r)
{
    // The notes are HTML, so the tags are removed before the words are quoted.
    return nonEmpty({str(r, "name"), text::htmlToPlainText(str(r, "notes")).simplified()});
}

QStringList quoteImageAnnotation(const QJsonObject &r)
{
    // Labels written on the drawing say most, so they are quoted when there are any. Otherwise the
    // drawings are counted, with the layer read as an object or as its text: one object gives "a
    // plan of 1 drawing", three give "a plan of 3 drawings", and an unreadable layer counts as 0.
    const QJsonValue layer = r.value(QStringLiteral("layer_data"));
    if (const QString labels = plainTextOf(layer); !labels.isEmpty())
        return {labels};
    const QJsonObject o = layer.isObject() ? layer.toObject() : QJsonDocument::fromJson(layer.toString().toUtf8()).object();
    const qsizetype n = o.value(QStringLiteral("objects")).toArray().size();
    return {QStringLiteral("a plan of %1 %2").arg(n).arg(n == 1 ? QStringLiteral("drawing") : QStringLiteral("drawings"))};
}

QStringList quoteDocumentAnnotation(const QJsonObject &r)
{
    // Falls back from the highlight's own text to its page, and then to a plain "a highlight", so
    // the result is never empty.
    if (const QString text = str(r, "text").trimmed(); !text.isEmpty())
        return {text};
    const QJsonValue page = r.value(QStringLiteral("page"));
    return {page.isDouble() ? QStringLiteral("a highlight on page %1").arg(qint64(page.toDouble())) : QStringLiteral("a highlight")};
}

QStringList quoteOrSession(const QJsonObject &r) { return nonEmpty({str(r, "notes")}); }

// Passes the layer on to the database code as text, whichever JSON form it came in. A media_id
// that is not a whole number goes in as 0.
bool keepReplacedLayer(const QJsonObject &r)
{
    return db::keepReplacedPlan(intOf(r.value(QStringLiteral("media_id")), 0), str(r, "layer_data"));
}

// ---- The descriptors ------------------------------------------------------------------------------

const QStringList kCardKeys{"procedure_id", "surgeon_id"};

// A link holds the parent's table, the child's column with the parent's id, and the noun that
// parentGoneMessage puts in its text.
const ParentLink kSurgeon{"sync_surgeons", "surgeon_id", "surgeon"};
const ParentLink kProcedure{"sync_procedures", "procedure_id", "procedure"};
// A card's rows live under its surgeon and its procedure; the surgeon's verdict counts first.
const QList<ParentLink> kCardParents{kSurgeon, kProcedure};
// Both links lead to the same table through the same column. They differ only in the noun, so that
// a message speaks of a picture for plans and of a document for highlights.
const ParentLink kMedia{"sync_media", "media_id", "picture"};
const ParentLink kDocument{"sync_media", "media_id", "document"};

// One row per synced table, in the order the realtime channel binds them.
QList<CloudTable> makeTables()
{
    // Fields a descriptor does not name keep the defaults of their struct. Every parent has a
    // lower pullStep than its children, and a new table has to keep to that. The list order is not
    // the pull order: sync_or_sessions stands before sync_app_preferences but has the later step.
    // The card lists and the surgeon's specialties have no toCloud mapper; list items are built by
    // listItemRow and listItemFields from the column names under .list.
    return {
        {.name = "sync_subspecialties", .entity = "subspecialties", .columns = {"id", "name", "sort_order"},
         .toCloud = subspecialtyToCloud, .deletable = true, .rowNoun = "this specialty", .quote = quoteName,
         .merge = RowMerge::Columns, .pullStep = 0,
         .local = {.name = "subspecialties", .pending = PendingCheck::Always, .toLocal = subspecialtyToLocal, .deletesAfterChildren = true}},
        {.name = "sync_procedures", .entity = "procedures",
         .columns = {"id", "subspecialty_id", "name", "cpt_codes", "sort_order", "body_part"},
         .toCloud = procedureToCloud, .deletable = true,
         .parents = {{"sync_subspecialties", "subspecialty_id", "specialty", {}, true}}, .rowNoun = "this procedure", .quote = quoteName,
         .merge = RowMerge::Columns, .pullStep = 1,
         .local = {.name = "procedures", .touchesUpdatedAt = true, .pending = PendingCheck::Always, .toLocal = procedureToLocal}},
        {.name = "sync_procedure_shared", .entity = "procedure_shared", .columns = withKeys({"id"}, kSharedColumns),
         .richText = {"overview", "indications", "contraindications", "anatomy", "general_notes", "evidence_notes"},
         .toCloud = sharedToCloud, .columnKeys = {"id"},
         .parents = {{"sync_procedures", "id", "procedure", "procedure_id"}}, .rowNoun = "this edit", .quote = quoteShared,
         .pullStep = 2,
         .local = {.name = "procedure_shared", .keys = {"procedure_id"}, .touchesUpdatedAt = true,
                   .encrypted = db::SHARED_ENC_FIELDS, .pending = PendingCheck::Always, .toLocal = sharedToLocal}},
        {.name = "sync_surgeons", .entity = "surgeons", .columns = {"id", "name", "role", "primary_specialty_id"},
         .toCloud = surgeonToCloud, .deletable = true, .rowNoun = "this surgeon", .quote = quoteName, .merge = RowMerge::Columns,
         .pullStep = 3, .local = {.name = "surgeons", .pending = PendingCheck::Always, .toLocal = surgeonToLocal}},
        {.name = "sync_surgeon_subspecialties", .entity = "surgeon_subspecialties", .keys = {"surgeon_id", "subspecialty_id"},
         .rule = ConflictRule::ReplaceSet, .columns = {"id", "surgeon_id", "subspecialty_id"}, .stampsUpdatedAt = false,
         .parents = {kSurgeon, {"sync_subspecialties", "subspecialty_id", "specialty"}}, .rowNoun = "this surgeon's specialties",
         .pullStep = 4, .apply = ApplyKind::LinkSet, .local = {.name = "surgeon_subspecialties", .keys = {"surgeon_id", "subspecialty_id"}}},
        {.name = "sync_procedure_overrides", .entity = "procedure_overrides", .rule = ConflictRule::CardRow,
         .columns = withKeys({"id", "procedure_id", "surgeon_id"}, kOverrideColumns),
         .richText = {"setup", "draping", "general_notes", "operative_note", "xray_preop_notes", "xray_intraop_notes",
                      "xray_postop_notes", "imaging_notes", "positioning_extras"},
         .toCloud = overrideToCloud, .columnKeys = {"id", "procedure_id", "surgeon_id"}, .cardNoun = "preferences",
         .parents = kCardParents,
         .pullStep = 5, .apply = ApplyKind::CardRow,
         .local = {.name = "procedure_overrides", .keys = kCardKeys, .touchesUpdatedAt = true,
                   .encrypted = db::OVERRIDE_ENC_FIELDS, .toLocal = overrideToLocal}},
        {.name = "sync_procedure_steps", .entity = "procedure_steps", .rule = ConflictRule::WholeList,
         .columns = {"id", "procedure_id", "surgeon_id", "step_number", "step_text", "is_critical", "comment", "is_highlighted"},
         .cardNoun = "steps", .parents = kCardParents,
         .list = {.payloadField = "steps", .itemNoun = "A step", .orderColumn = "step_number", .numbered = true,
                  .textColumns = {"step_text", "comment"}, .flagColumns = {"is_critical", "is_highlighted"},
                  .merge = ListMerge::Numbered},
         .pullStep = 6, .apply = ApplyKind::CardList,
         .local = {.name = "procedure_steps", .keys = kCardKeys, .encrypted = db::STEP_ENC_FIELDS}},
        {.name = "sync_implants", .entity = "implants", .rule = ConflictRule::WholeList,
         .columns = {"id", "procedure_id", "surgeon_id", "implant_name", "size", "detail", "sort_order"},
         .cardNoun = "implants", .parents = kCardParents,
         .list = {.payloadField = "implants", .itemNoun = "An implant", .orderColumn = "sort_order",
                  .textColumns = {"implant_name", "size", "detail"}, .merge = ListMerge::ByCloudId},
         .pullStep = 7, .apply = ApplyKind::CardList,
         .local = {.name = "implants", .keys = kCardKeys, .encrypted = db::IMPLANT_ENC_FIELDS}},
        {.name = "sync_instruments", .entity = "instruments", .rule = ConflictRule::WholeList,
         .columns = {"id", "procedure_id", "surgeon_id", "name", "category", "vendor", "notes", "sort_order"},
         .cardNoun = "instruments", .parents = kCardParents,
         .list = {.payloadField = "instruments", .itemNoun = "A case-cart item", .orderColumn = "sort_order",
                  .textColumns = {"name", "category", "vendor", "notes"}, .merge = ListMerge::CatalogueLinks},
         .pullStep = 8, .apply = ApplyKind::CardList, .local = {.name = "procedure_instruments", .keys = kCardKeys}},
        {.name = "sync_custom_sections", .entity = "custom_sections",
         .columns = {"id", "name", "sort_order", "section_type", "evidence", "notes", "video_links"}, .richText = {"notes"},
         .toCloud = customSectionToCloud, .deletable = true, .rowNoun = "this library section", .quote = quoteCustomSection,
         .merge = RowMerge::Columns, .pullStep = 9,
         .local = {.name = "custom_sections", .pending = PendingCheck::Always, .toLocal = customSectionToLocal}},
        {.name = "sync_note_sections", .entity = "note_sections", .columns = {"id", "name", "sort_order"},
         .toCloud = noteSectionToCloud, .deletable = true, .rowNoun = "this notebook section", .quote = quoteName,
         .merge = RowMerge::Columns, .pullStep = 10,
         .local = {.name = "note_sections", .pending = PendingCheck::Always, .toLocal = noteSectionToLocal}},
        {.name = "sync_note_pages", .entity = "note_pages",
         .columns = {"id", "section_id", "title", "content", "sort_order", "attachments"},
         .toCloud = notePageToCloud, .deletable = true,
         .parents = {{"sync_note_sections", "section_id", "notebook section"}}, .rowNoun = "this page", .quote = quoteNotePage,
         .merge = RowMerge::Columns, .unionColumns = {"attachments"}, .pullStep = 11,
         .local = {.name = "note_pages", .touchesUpdatedAt = true, .encrypted = db::NOTE_PAGE_ENC_FIELDS,
                   .pending = PendingCheck::Always, .toLocal = notePageToLocal}},
        {.name = "sync_media", .entity = "media",
         .columns = {"id", "procedure_id", "surgeon_id", "custom_section_id", "storage_path", "file_name", "context",
                     "media_type", "sort_order", "display_size"},
         .toCloud = mediaToCloud, .stampsUpdatedAt = false, .deletable = true,
         .parents = {kSurgeon, kProcedure, {"sync_custom_sections", "custom_section_id", "library section"}},
         .rowNoun = "this file", .quote = quoteMedia, .merge = RowMerge::Columns, .pullStep = 12, .apply = ApplyKind::IdMappedRows,
         .local = {.name = "media", .pending = PendingCheck::WhenPushQueued, .toLocal = mediaToLocal,
                   .insertDefaults = {{"file_path", "''"}, {"created_at", "datetime('now')"}}, .route = surgeonPhotoRoute}},
        {.name = "sync_image_annotations", .entity = "image_annotations", .columns = {"id", "media_id", "layer_data"},
         .toCloud = imageAnnotationToCloud, .stampsUpdatedAt = false, .deletable = true, .deleteId = "mediaId",
         .parents = {kMedia}, .rowNoun = "this plan", .quote = quoteImageAnnotation, .merge = RowMerge::WholeRow,
         .keepReplaced = keepReplacedLayer,
         .keptNote = "Yours is kept on this device: open the picture's plan and choose “Restore my plan”.",
         .replacedNotice = "A newer plan from another device replaced a plan changed on this device.",
         .pullStep = 13,
         .local = {.name = "image_annotations", .keys = {"media_id"}, .keyFrom = "media_id", .wholeNumberKey = true,
                   .touchesUpdatedAt = true, .pending = PendingCheck::Always, .toLocal = imageAnnotationToLocal}},
        {.name = "sync_document_annotations", .entity = "document_annotations",
         .columns = {"id", "media_id", "type", "page", "anchor", "color", "text"},
         .toCloud = documentAnnotationToCloud, .stampsUpdatedAt = false, .deletable = true,
         .parents = {kDocument}, .rowNoun = "this highlight", .quote = quoteDocumentAnnotation,
         .pullStep = 14, .apply = ApplyKind::IdMappedRows,
         .local = {.name = "document_annotations", .toLocal = documentAnnotationToLocal, .refColumn = "media_id",
                   .refTable = "media", .insertDefaults = {{"created_at", "datetime('now')"}}}},
        {.name = "sync_or_sessions", .entity = "or_sessions", .scope = TableScope::PersonalOnly,
         .columns = {"id", "procedure_id", "surgeon_id", "started_at", "completed_at", "steps_done", "notes"},
         .toCloud = orSessionToCloud, .parents = kCardParents, .rowNoun = "this case log entry", .quote = quoteOrSession,
         .pullStep = 16,
         .local = {.name = "or_sessions", .wholeNumberKey = true,
                   .badKeyNote = "or_sessions: skipped a row whose id is not a whole number", .toLocal = orSessionToLocal}},
        {.name = "sync_app_preferences", .entity = "preferences", .scope = TableScope::PersonalOnly, .columns = {"id", "value"},
         .toCloud = preferenceToCloud, .pullStep = 15, .apply = ApplyKind::DevicePrefs},
    };
}

// The order and flag columns of every card list (item ops normalise them whatever the list).
bool isListOrderColumn(const QString &c)
{
    // With the present descriptors this holds for step_number and sort_order. It reads them
    // through cloudTables, so it must not be called while makeTables is still building the list.
    for (const CloudTable &t : cloudTables())
        if (t.isList() && t.list.orderColumn == c)
            return true;
    return false;
}

bool isListFlagColumn(const QString &c)
{
    // With the present descriptors this holds for is_critical and is_highlighted, the flags of the
    // steps list.
    for (const CloudTable &t : cloudTables())
        if (t.isList() && t.list.flagColumns.contains(c))
            return true;
    return false;
}

} // namespace

const QList<CloudTable> &cloudTables()
{
    // Built once on the first call and not changed afterwards, so pointers to its elements, as the
    // lookups below return them, stay valid while the program runs. The first call must not come
    // from a static initialiser in another source file, because the column lists and parent links
    // used by makeTables may not be constructed by then.
    static const QList<CloudTable> t = makeTables();
    return t;
}

// Expects the personal name, such as "sync_media". A workspace name like "ws_media" is not found
// and gives null, as does any unknown name, so callers have to check.
const CloudTable *cloudTable(const QString &personalTable)
{
    for (const CloudTable &t : cloudTables())
        if (t.name == personalTable)
            return &t;
    return nullptr;
}

// The entity is the outbox's name for a table and can differ from the local table's name: the
// entity "instruments" is stored locally in procedure_instruments. An unknown entity gives null.
const CloudTable *cloudTableOfEntity(const QString &entity)
{
    for (const CloudTable &t : cloudTables())
        if (t.entity == entity)
            return &t;
    return nullptr;
}

// A table is listed once, however many of its links lead to the parent. For "sync_media" the
// result is the image and the document annotations. Only direct children are found, so going
// further down takes another call for each child.
QList<const CloudTable *> childTablesOf(const QString &personalTable)
{
    QList<const CloudTable *> out;
    for (const CloudTable &t : cloudTables())
        if (std::any_of(t.parents.begin(), t.parents.end(), [&](const ParentLink &p) { return p.table == personalTable; }))
            out << &t;
    return out;
}

// For a shared record whose procedure is gone this reads "This procedure was deleted on another
// device, so this edit was not saved." Card tables have no rowNoun and are called "this change".
QString parentGoneMessage(const CloudTable &child, const ParentLink &parent)
{
    // Both values go in with a single arg call, so a percent sign inside the first cannot be taken
    // for a place marker by the second.
    return QStringLiteral("This %1 was deleted on another device, so %2 was not saved.")
        .arg(parent.noun, child.rowNoun.isEmpty() ? QStringLiteral("this change") : child.rowNoun);
}

// Handles plain text, JSON kept as text and real JSON. Text is parsed only if it begins with a
// brace or square bracket; [{"text":"Drape"},{"text":"arm"}] gives "Drape arm". JSON without any
// "text" strings gives an empty result.
QString plainTextOf(const QJsonValue &v)
{
    QJsonValue parsed = v;
    if (v.isString()) {
        const QString text = v.toString();
        const QString head = text.trimmed().left(1);
        if (head != QLatin1String("{") && head != QLatin1String("["))
            return text.simplified();
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
        // Text that only looks like JSON, such as a note starting with "[see below", does not
        // parse and is quoted as it stands.
        if (doc.isNull())
            return text.simplified();
        parsed = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    }
    QStringList texts;
    collectTexts(parsed, texts);
    return texts.join(u' ');
}

// Derived from the descriptors, so the names and their order cannot drift from the tables
// themselves.
const QStringList &syncedTables()
{
    static const QStringList t = [] {
        QStringList names;
        for (const CloudTable &d : cloudTables())
            names << d.name;
        return names;
    }();
    return t;
}

// An unknown table counts as not personal-only.
bool isPersonalOnlyTable(const QString &personalTable)
{
    const CloudTable *t = cloudTable(personalTable);
    return t && t->isPersonalOnly();
}

// In a workspace "sync_media" becomes "ws_media"; without one the name is returned as it is. A
// personal-only table throws in a workspace, so such rows are never addressed to a shared table.
QString cloudTableFor(const QString &personalTable, const QString &workspaceId)
{
    if (workspaceId.isEmpty())
        return personalTable;
    if (isPersonalOnlyTable(personalTable))
        throw Error(QStringLiteral("%1 is kept only for the personal library").arg(personalTable));
    if (!personalTable.startsWith(QLatin1String("sync_")))
        return personalTable;
    // The prefix "sync_" is five characters long, and the check above has made sure that it is
    // there.
    return QStringLiteral("ws_") + personalTable.mid(5);
}

// Gives the column and value that narrow a query to one library. It decides by the empty workspace
// id, just as cloudTableFor and withScopeKey do, so all three have to be given the same id for one
// request.
ScopeFilter scopeFilterFor(const QString &workspaceId, const QString &userId)
{
    if (!workspaceId.isEmpty())
        return {QStringLiteral("workspace_id"), workspaceId};
    return {QStringLiteral("user_id"), userId};
}

QJsonObject withScopeKey(QJsonObject row, const QString &workspaceId, const QString &userId)
{
    // A personal row belongs to its user. A workspace row belongs to the workspace, so user_id is
    // taken out and the user is recorded as last editor instead. The row is a copy, and the
    // caller's object stays as it was.
    if (workspaceId.isEmpty()) {
        row.insert(QStringLiteral("user_id"), userId);
        return row;
    }
    row.remove(QStringLiteral("user_id"));
    row.insert(QStringLiteral("workspace_id"), workspaceId);
    row.insert(QStringLiteral("last_editor_id"), userId);
    return row;
}

// Writes UTC with three digits of milliseconds, so 0 gives "1970-01-01T00:00:00.000Z". The fixed
// width lets such texts be compared in time order.
QString cloudTimestamp(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

// Numbers are cut to whole numbers, so 3.9 gives "3", which suits ids and sizes. Null, absent,
// boolean, array and object values give the fallback, while empty text is returned as empty.
QString payloadText(const QJsonValue &v, const QString &fallback)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    return fallback;
}

// Turns any JSON value into text without losing its content, unlike payloadText, which drops
// fractions and falls back for other types. Booleans become "1" or "0", arrays and objects compact
// JSON, and null or absent values empty text.
QString jsonText(const QJsonValue &v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(v.toDouble(), 'g', 17);
    // Seventeen significant digits are enough to read the same double back. Whole numbers such as
    // 120 still print without a decimal point.
    if (v.isBool())
        return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    if (v.isArray())
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    if (v.isObject())
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    return {};
}

// A row without the mark counts as live. Numbers count when they are not 0, but of the texts only
// "true" does, so the text "1" leaves the row live.
bool isDeletedRow(const QJsonObject &row)
{
    const QJsonValue d = row.value(QStringLiteral("deleted"));
    return d.isBool() ? d.toBool() : (d.isDouble() ? d.toDouble() != 0 : d.toString() == QLatin1String("true"));
}

// Builds the content columns of one list item; the row's id, card keys and owner are not set here.
// The position counts from 0.
QJsonObject listItemRow(const CloudTable &t, const QJsonObject &item, int position)
{
    QJsonObject row;
    const QString order = t.list.orderColumn;
    // A numbered list takes its order from the position alone and ignores the number in the item:
    // the first item gets kStepKeySpacing, the second twice that. Other lists keep the item's own
    // order value and use the position only when that is missing or not numeric.
    if (t.list.numbered)
        row.insert(order, double((position + 1) * kStepKeySpacing));
    else
        row.insert(order, number(item.value(order), position));
    for (const QString &c : t.list.textColumns)
        row.insert(c, payloadText(item.value(c)));
    for (const QString &c : t.list.flagColumns)
        row.insert(c, flag(item.value(c)));
    return row;
}

// Normalises the fields of a partial edit: only those given come out, and unknown ones are
// dropped. For implants, {"sort_order":"3","size":"M","other":1} gives sort_order 3 and size "M".
// Order and flag columns are accepted from any card list, but text columns only from this table's.
QJsonObject listItemFields(const CloudTable &t, const QJsonObject &fields)
{
    QJsonObject out;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const QString c = it.key();
        if (isListOrderColumn(c))
            out.insert(c, number(it.value()));
        else if (isListFlagColumn(c))
            out.insert(c, flag(it.value()));
        else if (t.list.textColumns.contains(c))
            out.insert(c, payloadText(it.value()));
    }
    return out;
}

// Gives every order, text and flag column of the list an empty value, so that a row made from a
// few fields can start complete.
QJsonObject listItemDefaults(const CloudTable &t)
{
    QJsonObject out{{t.list.orderColumn, 0}};
    for (const QString &c : t.list.textColumns)
        out.insert(c, QStringLiteral(""));
    for (const QString &c : t.list.flagColumns)
        out.insert(c, 0);
    return out;
}

// Makes a text by which two items can be compared for equal content. The order column is left out,
// so an item that only moved still compares equal. A critical step "Incise" without a comment
// gives ["Incise","",1,0].
QString listItemContent(const CloudTable &t, const QJsonObject &row)
{
    // A JSON array keeps the borders between the values, so "ab" with "c" cannot look the same as
    // "a" with "bc".
    QJsonArray parts;
    for (const QString &c : t.list.textColumns)
        parts.append(jsonText(row.value(c)));
    for (const QString &c : t.list.flagColumns)
        parts.append(flagOf(row.value(c)));
    return QString::fromUtf8(QJsonDocument(parts).toJson(QJsonDocument::Compact));
}

// A missing or unreadable order counts as 0. A fractional number is cut to a whole one by intOf.
qint64 listItemOrder(const CloudTable &t, const QJsonObject &row) { return intOf(row.value(t.list.orderColumn), 0); }

} // namespace bc::sync
