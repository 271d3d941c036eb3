/*
 * Walks the JSON of one card, or of a procedure's shared content, and throws bc::Error at the
 * first value whose type or length does not fit. A card is taken in a fixed order: override,
 * steps, instruments, implants, so the earliest misfit in that order is the one reported. The
 * small helpers receive a ready phrase for the value, which becomes the start of the message.
 * Nothing is changed or returned; coming back normally means that no check objected.
 */
#include "formats/cardChecks.h"

#include "core/error.h"
#include "core/fieldLimits.h"

#include <QLocale>

namespace bc::formats {

namespace {

// Callers count on this not returning: right after a refused type they read the value as the type
// they asked for.
[[noreturn]] void refuseCard(const QString &message) { throw bc::Error(message); }

// Fixed to English, so a limit reads "4,000" in messages whatever the language of the system.
QString countText(int n) { return QLocale(QLocale::English).toString(n); }

// The card's rich-text boxes and its one-line fields, as the card upsert stores them.
const char *const kNoteFields[] = {"setup", "draping", "general_notes", "operative_note", "xray_preop_notes",
                                   "xray_intraop_notes", "xray_postop_notes", "positioning_extras", "imaging_notes"};
const char *const kLineFields[] = {"glove_size", "gown_size", "music", "suture_preference", "selected_position",
                                   "tourniquet_sterile", "table_type", "bump_type", "fluoroscopy"};
// Stored as 0 or 1 (or true / false).
const char *const kFlagFields[] = {"tourniquet", "txa_used", "txa_predose", "txa_enddose"};

// A text of at most max characters, or nothing (null or absent); else refused as "<what> ...".
void checkText(const Json &v, const QString &what, int max, bool required = false, const QString &missing = {})
{
    // An absent key and an explicit null count the same: accepted for an optional field, refused
    // with the caller's own sentence for a required one. An empty string is not nullish, so it
    // goes on to the length test.
    if (v.isNullish()) {
        if (required)
            refuseCard(missing);
        return;
    }
    if (!v.isString())
        refuseCard(QStringLiteral("%1 is not text.").arg(what));
    // The length is in UTF-16 units, so a character outside the basic plane counts as two. A text
    // of exactly max units still fits.
    if (v.toString().size() > max)
        refuseCard(QStringLiteral("%1 %2.").arg(what, longerThanText(max)));
}

void checkFlag(const Json &v, const QString &what)
{
    // The range is not tested: any number passes, not just 0 and 1. A text such as "1" is refused.
    if (!v.isNullish() && !v.isBool() && !v.isNumber())
        refuseCard(QStringLiteral("%1 is not a number.").arg(what));
}

void checkListSize(const Json &list, const QString &what)
{
    // Only the length is judged here. A value that is no list passes, so the callers that may meet
    // one test the type first.
    if (list.isArray() && list.size() > size_t(limits::kCardListItems))
        refuseCard(QStringLiteral("The card has more than %1 %2.").arg(countText(limits::kCardListItems), what));
}

// pearls and postop may come as the stored text of their JSON (older rows); that text is read first.
Json parsedStored(const Json &v)
{
    if (!v.isString())
        return v;
    QString error;
    const Json parsed = parseJson(v.toString().toUtf8(), &error);
    // Text that does not parse is handed back as it came, and the caller's list or object test
    // then refuses it. The stored text "[]" comes back as an empty list.
    return error.isEmpty() ? parsed : v;
}

void checkOverride(const Json &o)
{
    if (o.isNullish())
        return;
    if (!o.isObject())
        refuseCard(QStringLiteral("The card's preferences are not an object."));
    auto field = [](const char *key) { return QStringLiteral("The card's \"%1\"").arg(QLatin1String(key)); };
    for (const char *key : kNoteFields)
        checkText(o[key], field(key), limits::kNoteChars);
    for (const char *key : kLineFields)
        checkText(o[key], field(key), limits::kLineChars);
    for (const char *key : kFlagFields)
        checkFlag(o[key], field(key));

    const Json pearls = parsedStored(o["pearls"]);
    if (!pearls.isNullish()) {
        if (!pearls.isArray())
            refuseCard(QStringLiteral("The card's \"pearls\" is not a list."));
        checkListSize(pearls, QStringLiteral("pearls"));
        int n = 0;
        for (const Json &p : pearls.items()) {
            // Counted from 1, so the first entry is "Pearl 1" in a message.
            const QString what = QStringLiteral("Pearl %1").arg(++n);
            // An entry may be a bare text instead of an object with "text" and "type"; both forms
            // share one length limit.
            if (p.isString()) {
                checkText(p, what, limits::kStepChars);
                continue;
            }
            if (!p.isObject())
                refuseCard(QStringLiteral("%1 is not a pearl or pitfall.").arg(what));
            checkText(p["text"], what, limits::kStepChars, true, QStringLiteral("%1 has no text.").arg(what));
            checkText(p["type"], what + QStringLiteral(": \"type\""), limits::kNameChars);
        }
    }

    const Json postop = parsedStored(o["postop"]);
    if (!postop.isNullish()) {
        if (!postop.isObject())
            refuseCard(QStringLiteral("The card's \"postop\" is not an object."));
        if (postop.size() > size_t(limits::kCardListItems))
            refuseCard(QStringLiteral("The card has more than %1 post-op boxes.").arg(countText(limits::kCardListItems)));
        // The box names are keys chosen by the document, not a fixed set, so their number and
        // length are bounded as well as their contents.
        for (const QString &key : postop.keys()) {
            if (key.size() > limits::kNameChars)
                refuseCard(QStringLiteral("A post-op box name %1.").arg(longerThanText(limits::kNameChars)));
            checkText(postop[key], QStringLiteral("The post-op box \"%1\"").arg(key), limits::kNoteChars);
        }
    }

    // Unlike pearls and postop this field is not unpacked from stored text, so a string here is
    // refused as not being a list.
    const Json &cpt = o["custom_cpt"];
    if (!cpt.isNullish()) {
        if (!cpt.isArray())
            refuseCard(QStringLiteral("The card's \"custom_cpt\" is not a list."));
        checkListSize(cpt, QStringLiteral("CPT codes"));
        int n = 0;
        for (const Json &c : cpt.items()) {
            const QString what = QStringLiteral("CPT code %1").arg(++n);
            // A code is either an object with "code" and "description" or a bare text. A null
            // entry passes, because neither form is marked as required.
            if (c.isObject()) {
                checkText(c["code"], what, limits::kLineChars);
                checkText(c["description"], what + QStringLiteral(": \"description\""), limits::kLineChars);
            } else {
                checkText(c, what, limits::kLineChars);
            }
        }
    }
}

void checkSteps(const Json &steps)
{
    checkListSize(steps, QStringLiteral("steps"));
    int n = 0;
    for (const Json &s : steps.items()) {
        const QString what = QStringLiteral("Step %1").arg(++n);
        // The row's text is required while its comment and flags may be missing. The instrument
        // and implant checks follow the same pattern with the name as the required field.
        checkText(s["step_text"], what, limits::kStepChars, true, QStringLiteral("%1 has no text.").arg(what));
        checkText(s["comment"], what + QStringLiteral(": \"comment\""), limits::kStepChars);
        checkFlag(s["is_critical"], what + QStringLiteral(": \"is_critical\""));
        checkFlag(s["is_highlighted"], what + QStringLiteral(": \"is_highlighted\""));
    }
}

void checkInstruments(const Json &instruments)
{
    checkListSize(instruments, QStringLiteral("instruments"));
    int n = 0;
    for (const Json &i : instruments.items()) {
        const QString what = QStringLiteral("Instrument %1").arg(++n);
        checkText(i["name"], what, limits::kNameChars, true, QStringLiteral("%1 has no name.").arg(what));
        checkText(i["category"], what + QStringLiteral(": \"category\""), limits::kNameChars);
    }
}

void checkImplants(const Json &implants)
{
    checkListSize(implants, QStringLiteral("implants"));
    int n = 0;
    for (const Json &i : implants.items()) {
        const QString what = QStringLiteral("Implant %1").arg(++n);
        checkText(i["implant_name"], what, limits::kNameChars, true, QStringLiteral("%1 has no name.").arg(what));
        checkText(i["size"], what + QStringLiteral(": \"size\""), limits::kLineChars);
        checkText(i["detail"], what + QStringLiteral(": \"detail\""), limits::kLineChars);
    }
}

// Every text inside an evidence reference or a video link, at any depth.
void checkNestedTexts(const Json &v, const QString &what)
{
    // The limit holds for each text alone, not for their sum. The phrase is passed down unchanged,
    // so the message names the whole list and not the entry at fault.
    if (v.isString() && v.toString().size() > limits::kNoteChars)
        refuseCard(QStringLiteral("%1 %2.").arg(what, longerThanText(limits::kNoteChars)));
    for (const Json &e : v.items())
        checkNestedTexts(e, what);
}

const char *const kSharedTexts[] = {"overview", "indications", "contraindications", "anatomy", "general_notes", "evidence_notes"};

} // namespace

void checkSharedContent(const Json &shared)
{
    // Null or any other value that is not an object counts as having no shared content and passes.
    if (!shared.isObject())
        return;
    for (const char *key : kSharedTexts)
        checkText(shared[key], QStringLiteral("The procedure's \"%1\"").arg(QLatin1String(key)), limits::kNoteChars);
    for (const char *key : {"evidence", "video_links"}) {
        // These lists may also arrive as the stored text of their JSON, so they are unpacked
        // before the type is judged.
        const Json list = parsedStored(shared[key]);
        if (list.isNullish())
            continue;
        const QString what = QStringLiteral("The procedure's \"%1\"").arg(QLatin1String(key));
        if (!list.isArray())
            refuseCard(QStringLiteral("%1 is not a list.").arg(what));
        if (list.size() > size_t(limits::kCardListItems))
            refuseCard(QStringLiteral("%1 has more than %2 entries.").arg(what, countText(limits::kCardListItems)));
        checkNestedTexts(list, what);
    }
}

QString longerThanText(int chars) { return QStringLiteral("is longer than %1 characters").arg(countText(chars)); }

void checkCardContent(const Json &override_, const Json &steps, const Json &instruments, const Json &implants)
{
    checkOverride(override_);
    checkSteps(steps);
    checkInstruments(instruments);
    checkImplants(implants);
}

} // namespace bc::formats
