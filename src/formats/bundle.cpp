/*
 * Converts template bundles between structs and JSON and checks every document on the way in.
 * Writing nests the toJson overloads from bundle down to media and card, and bundleText turns the
 * result into bytes. Reading goes through readBundle, which first brings a names-only catalog into
 * bundle form and then passes each entry to readProcedure. The first problem throws bc::Error, so
 * a caller gets a whole bundle or none. A shared card has tighter limits: readShareBundle checks
 * them, copies the accepted fields into a new document and sends that through the same
 * readProcedure.
 */
#include "formats/bundle.h"

#include "core/error.h"
#include "core/fieldLimits.h"
#include "formats/cardChecks.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace bc::formats {

namespace {

// An unset text is written as an explicit null, so its key is still present in the file.
Json optText(const OptText &t) { return t ? Json(*t) : Json(nullptr); }

// Being noreturn lets the readers below end in a refusal without a return value after it.
[[noreturn]] void refuse(const QString &message) { throw bc::Error(message); }

// ---- Typed reads with clear refusals ----

OptText readText(const Json &o, const char *key, const QString &where)
{
    const Json &v = o[key];
    if (v.isNullish())
        return std::nullopt;
    if (v.isString())
        return v.toString();
    // A number is accepted in its text form, so an id written as 12 reads as "12". True, false,
    // lists and objects are refused.
    if (v.isNumber())
        return v.toText();
    refuse(QStringLiteral("%1: \"%2\" is not text").arg(where, QLatin1String(key)));
}

const std::vector<Json> &readArray(const Json &o, const char *key, const QString &where)
{
    // The result is a reference, so a missing list needs an empty one that outlives the call.
    static const std::vector<Json> none;
    const Json &v = o[key];
    if (v.isNullish())
        return none;
    if (!v.isArray())
        refuse(QStringLiteral("%1: \"%2\" is not a list").arg(where, QLatin1String(key)));
    return v.items();
}

// The rows are kept whole, with keys this code does not know. Only their being objects is checked
// here; readCard passes its rows on to checkCardContent. A missing list gives an empty array,
// never null.
Json readObjectRows(const Json &o, const char *key, const QString &where)
{
    Json out = Json::array();
    for (const Json &row : readArray(o, key, where)) {
        if (!row.isObject())
            refuse(QStringLiteral("%1: an entry of \"%2\" is not an object").arg(where, QLatin1String(key)));
        out.append(row);
    }
    return out;
}

[[noreturn]] void refuseRange(const QString &where, const QString &key)
{
    refuse(QStringLiteral("%1: \"%2\" is out of range").arg(where, key));
}

// Every number of a document must be finite and within the 64-bit integer range: the rows carried
// whole reach the vault's integer columns as they are. The nearest key names the field.
void checkNumbers(const Json &v, const QString &where, const QString &key)
{
    if (v.isNumber() && !v.isIntegerRange())
        refuseRange(where, key);
    // List elements have no key of their own, so they pass on the list's key for the message.
    if (v.isArray())
        for (const Json &e : v.items())
            checkNumbers(e, where, key);
    // An object's values and keys are read side by side by index: value i belongs to key i.
    if (v.isObject())
        for (size_t i = 0; i < v.items().size(); ++i)
            checkNumbers(v.items()[i], where, v.keys().at(qsizetype(i)));
}

std::optional<qint64> readInteger(const Json &o, const char *key, const QString &where)
{
    const Json &v = o[key];
    if (v.isNullish())
        return std::nullopt;
    if (v.isNumber() && !v.isIntegerRange())
        refuseRange(where, QLatin1String(key));
    if (v.isNumber())
        return v.toInteger();
    // Digits in quotes count as a number, with blanks around them ignored: " 12 " gives 12. Empty
    // text, "12a" and a value beyond 64 bits all leave ok false and are refused below.
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().trimmed().toLongLong(&ok);
        if (ok)
            return n;
    }
    refuse(QStringLiteral("%1: \"%2\" is not a number").arg(where, QLatin1String(key)));
}

// A surgeon id of the file only names a surgeon; it must not be able to name a folder.
OptText readSurgeonId(const Json &o, const QString &where)
{
    // safeSegment serves only as a test here. The id is returned as written, not in its rewritten
    // form, so "dr a" stays "dr a" and still equals the same id elsewhere in the file.
    OptText id = readText(o, "surgeon_id", where);
    if (id && !id->isEmpty() && !safeSegment(*id))
        refuse(QStringLiteral("%1: the surgeon id \"%2\" is not allowed").arg(where, *id));
    return id;
}

QString readFileName(const Json &o, const QString &where)
{
    const QString raw = readText(o, "file_name", where).value_or(QString());
    if (raw.isEmpty())
        return raw;
    // Unlike the surgeon id, the name is replaced by its rewritten form: "knee 1.png" becomes
    // "knee_1.png". A name with a slash is refused, not repaired.
    const auto safe = safeSegment(raw);
    if (!safe)
        refuse(QStringLiteral("%1: the file name \"%2\" is not allowed").arg(where, raw));
    return *safe;
}

OptText readContext(const Json &o, const QString &where)
{
    OptText context = readText(o, "context", where);
    if (context && !context->isEmpty() && !isSafeContext(*context))
        refuse(QStringLiteral("%1: the place \"%2\" is not allowed").arg(where, *context));
    // An empty place counts as absent, so a caller's default applies to it too: readVideoRef turns
    // both into "video".
    if (context && context->isEmpty())
        return std::nullopt;
    return context;
}

void checkBase64Size(const QString &data, const QString &what, const BundleLimits &limits)
{
    // The limit counts encoded characters, not file bytes; base64 uses four characters for every
    // three bytes. Text exactly at the limit passes.
    if (data.size() > limits.maxBase64Chars)
        refuse(QStringLiteral("%1 is larger than 150 MB and was not imported").arg(what));
}

TemplateMedia readMedia(const Json &m, const QString &proc, const BundleLimits &limits)
{
    if (!m.isObject())
        refuse(QStringLiteral("%1: a media entry is not an object").arg(proc));
    TemplateMedia out;
    const QString where = proc + QStringLiteral(" media");
    out.export_key = readInteger(m, "export_key", where).value_or(0);
    // The name is read before the data because the size refusal further down quotes it.
    out.file_name = readFileName(m, where);
    out.context = readContext(m, where);
    out.media_type = readText(m, "media_type", where).value_or(QStringLiteral("image"));
    out.sort_order = readInteger(m, "sort_order", where);
    out.surgeon_id = readSurgeonId(m, where);
    out.data = readText(m, "data", where).value_or(QString());
    checkBase64Size(out.data, QStringLiteral("\"%1\"").arg(out.file_name), limits);
    const Json &layer = m["image_annotation"];
    if (!layer.isNullish() && !layer.isObject())
        refuse(QStringLiteral("%1: \"image_annotation\" is not an object").arg(where));
    // A missing layer becomes an explicit null, the same value toJson writes when there is none.
    out.image_annotation = layer.isObject() ? layer : Json(nullptr);
    out.doc_annotations = readObjectRows(m, "doc_annotations", where);
    out.display_size = readText(m, "display_size", where);
    out.caption = readText(m, "caption", where);
    out.section = readText(m, "section", where);
    return out;
}

bool isSafeStorageKey(const QString &key)
{
    // A key is a relative path whose parts are separated by "/". Nothing is rewritten, since a
    // changed key would name another object: "a/b.mp4" passes, while "/a", "a//b", "a/" and
    // "a/../b" are refused.
    if (key.isEmpty() || key.startsWith(u'/') || key.contains(u'\\') || key.contains(QChar(0)))
        return false;
    for (const QString &seg : key.split(u'/'))
        if (seg.isEmpty() || seg == QLatin1String(".") || seg == QLatin1String(".."))
            return false;
    return true;
}

BundleVideoRef readVideoRef(const Json &v, const QString &proc)
{
    if (!v.isObject())
        refuse(QStringLiteral("%1: a video entry is not an object").arg(proc));
    const QString where = proc + QStringLiteral(" video");
    BundleVideoRef out;
    out.export_key = readInteger(v, "export_key", where).value_or(0);
    out.file_name = readFileName(v, where);
    out.context = readContext(v, where).value_or(QStringLiteral("video"));
    out.sort_order = readInteger(v, "sort_order", where).value_or(0);
    out.surgeon_id = readSurgeonId(v, where);
    out.storage_path = readText(v, "storage_path", where).value_or(QString());
    // An empty path is allowed and means that the entry carries no storage key; only a given path
    // has to pass the check.
    if (!out.storage_path.isEmpty() && !isSafeStorageKey(out.storage_path))
        refuse(QStringLiteral("%1: the storage path \"%2\" is not allowed").arg(where, out.storage_path));
    return out;
}

BundleSurgeonCard readCard(const Json &c, const QString &proc, const BundleLimits &limits)
{
    if (!c.isObject())
        refuse(QStringLiteral("%1: a surgeon card is not an object").arg(proc));
    BundleSurgeonCard out;
    const QString where = proc + QStringLiteral(" card");
    out.surgeon_id = readSurgeonId(c, where);
    out.surgeon_name = readText(c, "surgeon_name", where);
    // The length is checked before the name is used in any message about the card's content.
    if (out.surgeon_name && out.surgeon_name->size() > limits::kNameChars)
        refuse(QStringLiteral("%1: the surgeon name %2").arg(where, longerThanText(limits::kNameChars)));
    const Json &ov = c["override"];
    if (!ov.isNullish() && !ov.isObject())
        refuse(QStringLiteral("%1: \"override\" is not an object").arg(where));
    out.override_ = ov.isObject() ? ov : Json(nullptr);
    out.steps = readObjectRows(c, "steps", where);
    out.instruments = readObjectRows(c, "instruments", where);
    out.implants = readObjectRows(c, "implants", where);
    // checkCardContent does not know whose card it is given. Its error is caught and thrown again
    // with the surgeon's name, or else the id, in front, so the user can find the card in a file
    // with many.
    try {
        checkCardContent(out.override_, out.steps, out.instruments, out.implants);
    } catch (const bc::Error &e) {
        // The name as the file has it, cut short: it is not checked yet and only points at the card.
        const QString who = out.surgeon_name.value_or(out.surgeon_id.value_or(QStringLiteral("a surgeon"))).left(60);
        refuse(QStringLiteral("The card of %1: %2").arg(who, e.message()));
    }
    // An absent or null list leaves specialty_names unset, while a present but empty list sets it
    // to empty. toJson keeps that difference by leaving out the key only when it is unset. Entries
    // that are not text are skipped, not refused.
    if (c.contains(QStringLiteral("specialty_names")) && !c["specialty_names"].isNullish()) {
        QStringList names;
        for (const Json &n : readArray(c, "specialty_names", where))
            if (n.isString())
                names << n.toString();
        out.specialty_names = names;
    }
    out.surgeon_photo = readText(c, "surgeon_photo", where);
    if (out.surgeon_photo)
        checkBase64Size(*out.surgeon_photo, QStringLiteral("The surgeon photo"), limits);
    // An empty photo name is treated like a missing one and leaves the field unset; any other name
    // is stored in safeSegment's rewritten form.
    if (const OptText name = readText(c, "surgeon_photo_name", where); name && !name->isEmpty()) {
        const auto safe = safeSegment(*name);
        if (!safe)
            refuse(QStringLiteral("%1: the photo name \"%2\" is not allowed").arg(where, *name));
        out.surgeon_photo_name = *safe;
    }
    return out;
}

} // namespace

// ---- Writing ----

Json toJson(const TemplateMedia &m)
{
    Json o = Json::object();
    o.insert(QStringLiteral("export_key"), Json(m.export_key));
    o.insert(QStringLiteral("file_name"), Json(m.file_name));
    o.insert(QStringLiteral("context"), optText(m.context));
    o.insert(QStringLiteral("media_type"), Json(m.media_type));
    // An unset order is written as 0, so it comes back from the file as 0 and no longer as unset.
    o.insert(QStringLiteral("sort_order"), Json(m.sort_order.value_or(0)));
    o.insert(QStringLiteral("surgeon_id"), optText(m.surgeon_id));
    o.insert(QStringLiteral("data"), Json(m.data));
    o.insert(QStringLiteral("image_annotation"), m.image_annotation.isObject() ? m.image_annotation : Json(nullptr));
    o.insert(QStringLiteral("doc_annotations"), m.doc_annotations.isArray() ? m.doc_annotations : Json::array());
    // These three keys are left out when unset, whereas context and surgeon_id above are written
    // as null. readMedia reads both forms as unset.
    if (m.display_size)
        o.insert(QStringLiteral("display_size"), Json(*m.display_size));
    if (m.caption)
        o.insert(QStringLiteral("caption"), Json(*m.caption));
    if (m.section)
        o.insert(QStringLiteral("section"), Json(*m.section));
    return o;
}

Json toJson(const BundleVideoRef &v)
{
    Json o = Json::object();
    o.insert(QStringLiteral("export_key"), Json(v.export_key));
    o.insert(QStringLiteral("file_name"), Json(v.file_name));
    o.insert(QStringLiteral("context"), Json(v.context));
    o.insert(QStringLiteral("sort_order"), Json(v.sort_order));
    o.insert(QStringLiteral("surgeon_id"), optText(v.surgeon_id));
    // Only the storage path is written for a video. Its entry has no data field, unlike a media
    // entry, which carries its content as text.
    o.insert(QStringLiteral("storage_path"), Json(v.storage_path));
    return o;
}

Json toJson(const BundleSurgeonCard &c)
{
    Json o = Json::object();
    o.insert(QStringLiteral("surgeon_id"), optText(c.surgeon_id));
    o.insert(QStringLiteral("surgeon_name"), optText(c.surgeon_name));
    // Anything but an object is written as null, because readCard refuses an override of another
    // type.
    o.insert(QStringLiteral("override"), c.override_.isObject() ? c.override_ : Json(nullptr));
    o.insert(QStringLiteral("steps"), c.steps);
    o.insert(QStringLiteral("instruments"), c.instruments);
    o.insert(QStringLiteral("implants"), c.implants);
    if (c.specialty_names)
        o.insert(QStringLiteral("specialty_names"), Json::strings(*c.specialty_names));
    if (c.surgeon_photo)
        o.insert(QStringLiteral("surgeon_photo"), Json(*c.surgeon_photo));
    if (c.surgeon_photo_name)
        o.insert(QStringLiteral("surgeon_photo_name"), Json(*c.surgeon_photo_name));
    return o;
}

Json toJson(const BundleProcedure &p)
{
    Json o = Json::object();
    o.insert(QStringLiteral("id"), optText(p.id));
    o.insert(QStringLiteral("name"), optText(p.name));
    o.insert(QStringLiteral("subspecialty_id"), optText(p.subspecialty_id));
    // An unset name is written as empty text, so it reads back as set but empty: readProcedure
    // tells the two apart by whether the key is present.
    o.insert(QStringLiteral("subspecialty_name"), Json(p.subspecialty_name.value_or(QString())));
    o.insert(QStringLiteral("body_part"), Json(p.body_part));
    o.insert(QStringLiteral("shared_content"), p.shared_content.isObject() ? p.shared_content : Json::object());
    Json cards = Json::array();
    for (const auto &c : p.surgeon_data)
        cards.append(toJson(c));
    o.insert(QStringLiteral("surgeon_data"), cards);
    Json media = Json::array();
    for (const auto &m : p.media)
        media.append(toJson(m));
    o.insert(QStringLiteral("media"), media);
    Json videos = Json::array();
    for (const auto &v : p.video_refs)
        videos.append(toJson(v));
    o.insert(QStringLiteral("video_refs"), videos);
    o.insert(QStringLiteral("skipped_videos"), Json(p.skipped_videos));
    // The key is written only when a list is set. An empty list is still written and reads back as
    // an empty list, not as unset.
    if (p.cpt_codes)
        o.insert(QStringLiteral("cpt_codes"), Json::strings(*p.cpt_codes));
    return o;
}

Json toJson(const TemplateBundle &b)
{
    Json o = Json::object();
    o.insert(QStringLiteral("version"), Json(b.version));
    o.insert(QStringLiteral("app"), Json(b.app));
    o.insert(QStringLiteral("exported_at"), Json(b.exported_at));
    if (b.exported_surgeon)
        o.insert(QStringLiteral("exported_surgeon"), Json(*b.exported_surgeon));
    Json procs = Json::array();
    for (const auto &p : b.procedures)
        procs.append(toJson(p));
    o.insert(QStringLiteral("procedures"), procs);
    return o;
}

QByteArray bundleText(const TemplateBundle &b) { return writeJson(toJson(b)); }

// ---- Reading ----

BundleProcedure readProcedure(const Json &p, const BundleLimits &limits)
{
    if (!p.isObject())
        refuse(QStringLiteral("a procedure entry is not an object"));
    const QString where = QStringLiteral("procedure");
    // This runs over the whole entry before any field is read, because steps, instruments,
    // implants and annotations are taken over as whole rows and their numbers pass no readInteger.
    checkNumbers(p, where, QString());
    BundleProcedure out;
    out.id = readText(p, "id", where);
    out.name = readText(p, "name", where);
    out.subspecialty_id = readText(p, "subspecialty_id", where);
    // A missing key leaves the name unset, while a key holding null sets it to empty text.
    if (p.contains(QStringLiteral("subspecialty_name")))
        out.subspecialty_name = readText(p, "subspecialty_name", where).value_or(QString());
    out.body_part = readText(p, "body_part", where).value_or(QString());
    const Json &shared = p["shared_content"];
    if (!shared.isNullish() && !shared.isObject())
        refuse(QStringLiteral("\"shared_content\" is not an object"));
    // Missing content becomes an empty object, so the check below and later readers have an object
    // in either case.
    out.shared_content = shared.isObject() ? shared : Json::object();
    checkSharedContent(out.shared_content);
    for (const Json &c : readArray(p, "surgeon_data", where))
        out.surgeon_data.push_back(readCard(c, where, limits));
    for (const Json &m : readArray(p, "media", where))
        out.media.push_back(readMedia(m, where, limits));
    for (const Json &v : readArray(p, "video_refs", where))
        out.video_refs.push_back(readVideoRef(v, where));
    out.skipped_videos = readInteger(p, "skipped_videos", where).value_or(0);
    // A value that is not a list is ignored here, not refused. Entries may be plain codes or
    // objects with a "code" key: ["A", {"code": "B"}, ""] gives A and B. A list without usable
    // codes still sets an empty list.
    if (p["cpt_codes"].isArray()) {
        QStringList codes;
        for (const Json &c : p["cpt_codes"].items()) {
            const QString code = c.isObject() ? c["code"].toText() : c.toText();
            if (!code.isEmpty())
                codes << code;
        }
        out.cpt_codes = codes;
    }
    return out;
}

TemplateBundle readBundle(const Json &document, const BundleLimits &limits)
{
    TemplateBundle b;
    // This has to come before the test for "procedures", since a names-only catalog has its
    // entries under "subspecialties" and would otherwise be skipped as an unknown file.
    const Json doc = normalizeCatalogFile(document);
    if (!doc["procedures"].isArray())
        refuse(QStringLiteral("Skipped: not a template backup or procedure catalog file"));
    // An empty or missing version keeps the default that TemplateBundle starts with; the app name
    // below works the same way.
    b.version = doc["version"].toText().isEmpty() ? b.version : doc["version"].toText();
    b.app = doc["app"].toText().isEmpty() ? b.app : doc["app"].toText();
    b.exported_at = doc["exported_at"].toText();
    if (doc["exported_surgeon"].isString())
        b.exported_surgeon = doc["exported_surgeon"].toString();
    // A refusal in one procedure leaves this loop by exception, so the procedures already read are
    // dropped with the bundle.
    for (const Json &p : doc["procedures"].items())
        b.procedures.push_back(readProcedure(p, limits));
    return b;
}

Json normalizeCatalogFile(Json document)
{
    // Any other document is returned as it came, so callers can pass every file through here
    // without knowing its kind.
    if (document["type"].toText() != QLatin1String("procedure_names_only") || !document["subspecialties"].isArray())
        return document;
    Json out = document;
    Json procedures = Json::array();
    for (const Json &group : document["subspecialties"].items()) {
        const QString specialty = group["subspecialty"].toText();
        if (!group["procedures"].isArray())
            continue;
        for (const Json &entry : group["procedures"].items()) {
            // An entry is either the bare name or an object with "name" and possibly "cpt". Under
            // the group "Knee", the entry "Repair" becomes a procedure named Repair with the
            // subspecialty name Knee.
            const QString name = entry.isString() ? entry.toString() : entry["name"].toText();
            if (name.isEmpty())
                continue;
            Json p = Json::object();
            p.insert(QStringLiteral("name"), Json(name));
            p.insert(QStringLiteral("subspecialty_name"), Json(specialty));
            // A bare name has no "cpt" list and gets an empty one, as do the content, card and
            // media fields, so that readProcedure accepts the entry like any other.
            p.insert(QStringLiteral("cpt_codes"), entry["cpt"].isArray() ? entry["cpt"] : Json::array());
            p.insert(QStringLiteral("shared_content"), Json::object());
            p.insert(QStringLiteral("surgeon_data"), Json::array());
            p.insert(QStringLiteral("media"), Json::array());
            procedures.append(p);
        }
    }
    // The other keys of the document, such as its version, stay in the copy for readBundle to
    // read.
    out.insert(QStringLiteral("procedures"), procedures);
    return out;
}

QString skippedVideosNote(const std::vector<BundleProcedure> &procedures)
{
    qint64 n = 0;
    for (const auto &p : procedures)
        n += p.skipped_videos;
    if (n <= 0)
        return {};
    // The text starts with a blank because it is meant to follow another sentence. Counts of 2 and
    // 1 give " 3 video files left out", and a total of 1 uses the singular; a total of zero or
    // less gives no text.
    return QStringLiteral(" %1%2 left out to keep the file small — video links are included.")
        .arg(n)
        .arg(n == 1 ? QStringLiteral(" video file") : QStringLiteral(" video files"));
}

std::optional<QString> safeSegment(const QString &text)
{
    // Names that could lead to another folder are refused outright, before any rewriting.
    // Replacing characters afterwards only puts in "_", so it cannot produce "." or "..".
    if (text.isEmpty() || text == QLatin1String(".") || text == QLatin1String("..") || text.contains(u'/') ||
        text.contains(u'\\') || text.contains(QChar(0)))
        return std::nullopt;
    QString out = text;
    // The loop goes by UTF-16 unit, so a character outside the basic plane becomes two
    // underscores. Different names can end up equal: "a b" and "a_b" both give "a_b", so the
    // result does not identify the original.
    for (QChar &c : out) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
                        u == '.' || u == '-';
        if (!ok)
            c = u'_';
    }
    return out;
}

bool isSafeContext(const QString &context)
{
    // The pattern has no dot or slash, so a context cannot form a path. Empty text does not match
    // either, which is why readContext tests for it first.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{1,200}$"));
    return re.match(context).hasMatch();
}

// ---- Share form ----

namespace {

void checkShareTexts(const Json &v, const QString &where)
{
    // Length is counted in UTF-16 units, and text of exactly the limit passes. Only values are
    // measured, not the keys of objects.
    if (v.isString() && v.toString().size() > kShareMaxText)
        refuse(QStringLiteral("This card is too long to share: a box on %1 is over 4,000 characters.").arg(where));
    if (v.isArray() || v.isObject())
        for (const Json &e : v.items())
            checkShareTexts(e, where);
}

void checkShareList(const Json &list, const QString &what)
{
    // A value that is not a list passes here; this function only limits the length.
    if (list.isArray() && list.size() > size_t(kShareMaxItems))
        refuse(QStringLiteral("This card is too long to share: more than %1 %2.").arg(kShareMaxItems).arg(what));
}

} // namespace

TemplateBundle readShareBundle(const Json &document)
{
    if (!document.isObject())
        refuse(QStringLiteral("This shared card could not be read."));
    // The size is that of the document encoded again in compact form, in UTF-8 bytes. Spacing in
    // the received text does not count, but an accented letter counts as more than one byte.
    if (QJsonDocument(document.toQt().toObject()).toJson(QJsonDocument::Compact).size() > kShareMaxBytes)
        refuse(QStringLiteral("This card is too long to share: it is over 64 KB."));
    const Json &procs = document["procedures"];
    // A share holds exactly one procedure with exactly one card, which is what makes the front()
    // calls below valid.
    if (!procs.isArray() || procs.size() != 1)
        refuse(QStringLiteral("This shared card could not be read."));
    const Json &p = procs.items().front();
    const Json &cards = p["surgeon_data"];
    if (!cards.isArray() || cards.size() != 1)
        refuse(QStringLiteral("This shared card could not be read."));
    const Json &card = cards.items().front();
    checkShareList(card["steps"], QStringLiteral("steps"));
    checkShareList(card["instruments"], QStringLiteral("case-cart items"));
    checkShareList(card["implants"], QStringLiteral("implants"));
    checkShareList(card["override"]["pearls"], QStringLiteral("pearls"));
    checkShareList(card["override"]["custom_cpt"], QStringLiteral("CPT codes"));
    checkShareList(p["cpt_codes"], QStringLiteral("CPT codes"));
    // The whole procedure is measured, including fields that are not copied below, so an overlong
    // text there refuses the share too.
    checkShareTexts(p, QStringLiteral("the card"));

    // Only the share form's fields are taken; ids that do not look like ids are dropped.
    static const QRegularExpression idRe(QStringLiteral("^[A-Za-z0-9_-]{1,100}$"));
    // Fields not copied here, such as media, video references, shared content and the surgeon's id
    // and photo, are simply absent for readProcedure and take its defaults.
    Json reduced = Json::object();
    for (const char *key : {"id", "subspecialty_id"}) {
        const QString v = p[key].toText();
        if (idRe.match(v).hasMatch())
            reduced.insert(QLatin1String(key), Json(v));
    }
    reduced.insert(QStringLiteral("name"), Json(p["name"].toText().trimmed()));
    // A blank name is left out altogether, because readProcedure would take a present key as a
    // name that is set.
    if (!p["subspecialty_name"].toText().trimmed().isEmpty())
        reduced.insert(QStringLiteral("subspecialty_name"), Json(p["subspecialty_name"].toText()));
    if (p["cpt_codes"].isArray())
        reduced.insert(QStringLiteral("cpt_codes"), p["cpt_codes"]);
    Json c = Json::object();
    c.insert(QStringLiteral("surgeon_name"), Json(card["surgeon_name"].toText().trimmed()));
    // An override or list of the wrong type is replaced by null or an empty list, where readCard
    // would refuse the whole card.
    c.insert(QStringLiteral("override"), card["override"].isObject() ? card["override"] : Json(nullptr));
    for (const char *key : {"steps", "instruments", "implants"})
        c.insert(QLatin1String(key), card[key].isArray() ? card[key] : Json::array());
    reduced.insert(QStringLiteral("surgeon_data"), Json::array({c}));

    TemplateBundle b;
    // The reduced document still passes all the checks of an imported file, with the default
    // limits; the share limits above come on top of them.
    b.procedures.push_back(readProcedure(reduced));
    return b;
}

} // namespace bc::formats
