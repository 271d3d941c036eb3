/*
 * Cuts a surgeon's card down to a shareable JSON snapshot, checks it, scans it for patient data,
 * and merges a received card into the user's own. buildShareSnapshot writes the shape that unpack
 * reads back for the counting, checking and scanning functions, so a change to its keys must be
 * made on both sides. shareText, shareBlank and shareFlag reduce loosely typed values to one form
 * for building, checking and merging alike. The rest maps failures to messages and finds the share
 * token waiting to be opened, in local storage or on the account.
 */
#include "workspaces/shareCard.h"

#include "core/error.h"
#include "db/vaultCrypto.h"
#include "text/htmlText.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>

namespace bc::workspaces {

namespace {

using formats::Json;

// These keys drive the snapshot, the merge, the emptiness checks and the tab texts, so a key added
// here takes part in all of them. The tourniquet flag is handled apart because it is a 0 or 1, not
// text.
const QStringList kPositioningKeys = {QStringLiteral("setup"),      QStringLiteral("draping"),   QStringLiteral("selected_position"),
                                      QStringLiteral("table_type"), QStringLiteral("bump_type"), QStringLiteral("positioning_extras"),
                                      QStringLiteral("fluoroscopy"), QStringLiteral("tourniquet_sterile")};
// Post-op boxes under other keys are left out of a snapshot.
const QStringList kPostopKeys = {QStringLiteral("weightbearing"), QStringLiteral("brace"), QStringLiteral("PT"), QStringLiteral("DVT"),
                                 QStringLiteral("followup")};

const QRegularExpression &idPattern()
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{1,100}$"));
    return re;
}

// Accepts a real array or JSON text that holds one. Text that doesn't parse, or parses to
// something else, gives an empty array: "[1,2]" gives two items, "{}" none.
QJsonArray arrayOf(const QJsonValue &v)
{
    if (v.isArray())
        return v.toArray();
    if (v.isString())
        return QJsonDocument::fromJson(v.toString().toUtf8()).array();
    return {};
}

// The object counterpart of arrayOf, used for the post-op boxes; broken JSON or text holding an
// array gives an empty object.
QJsonObject objectOf(const QJsonValue &v)
{
    if (v.isObject())
        return v.toObject();
    if (v.isString())
        return QJsonDocument::fromJson(v.toString().toUtf8()).object();
    return {};
}

// A list that isn't an array is read as having no rows, so the loops in buildShareSnapshot need no
// check of their own.
QJsonArray rows(const Json &list)
{
    return list.isArray() ? list.toQt().toArray() : QJsonArray();
}

// Groups the digits for the message text: 20000 becomes "20,000".
QString limitText(int n) { return QLocale(QLocale::English, QLocale::UnitedStates).toString(n); }

// Exactly 32 lower-case hex digits, the same shape that shareTokenFromLink captures.
bool isShareTokenText(const QString &token)
{
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{32}$"));
    return re.match(token).hasMatch();
}

} // namespace

// ---- Errors -------------------------------------------------------------------------------------------

std::optional<QString> shareMessage(const QString &code)
{
    // Callers dereference the result for fixed codes without a check, so "empty", "locked",
    // "library", "unauthorized" and "server_error" must stay in this table.
    static const QHash<QString, QString> messages = {
        {QStringLiteral("empty"), QStringLiteral("This card is empty. Add something before sharing it.")},
        {QStringLiteral("locked"), QStringLiteral("Some of this card is locked. Sign out and back in, then try again.")},
        {QStringLiteral("library"), QStringLiteral("Researched library cards can't be shared. Share your own attending's card.")},
        {QStringLiteral("unauthorized"), QStringLiteral("Please sign in again.")},
        {QStringLiteral("paused"), QStringLiteral("Sharing is paused.")},
        {QStringLiteral("gone"), QStringLiteral("This link has stopped working. Ask for a new one.")},
        {QStringLiteral("network"), QStringLiteral("Couldn't reach Bramblecrest. Check your connection and try again.")},
        {QStringLiteral("server_error"), QStringLiteral("Something went wrong. Please try again.")},
    };
    const auto it = messages.constFind(code);
    if (it == messages.constEnd())
        return std::nullopt;
    return *it;
}

// Status 401 wins over whatever the body says. Otherwise the body's own code is preferred, then
// one derived from the status; no status at all counts as a network failure. For example, 410 with
// no body gives "gone" and its message.
ShareError shareErrorFor(std::optional<int> status, const std::optional<QJsonObject> &body)
{
    ShareError e;
    e.status = status;
    const QString bodyCode = body ? body->value(QStringLiteral("error")).toString() : QString();
    const QString bodyMessage = body ? body->value(QStringLiteral("message")).toString() : QString();
    if (status && *status == 401) {
        e.code = QStringLiteral("unauthorized");
        e.message = *shareMessage(e.code);
        return e;
    }
    if (!bodyCode.isEmpty())
        e.code = bodyCode;
    else if (!status)
        e.code = QStringLiteral("network");
    else if (*status == 503)
        e.code = QStringLiteral("paused");
    else if (*status == 410)
        e.code = QStringLiteral("gone");
    else
        e.code = QStringLiteral("server_error");
    // The body's message is used as it came. Without one, a code that isn't in the table gets the
    // server_error text, while e.code keeps the unknown code.
    if (!bodyMessage.isEmpty())
        e.message = bodyMessage;
    else
        e.message = shareMessage(e.code).value_or(*shareMessage(QStringLiteral("server_error")));
    return e;
}

// ---- Values -------------------------------------------------------------------------------------------

QString shareText(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble()) {
        const double d = value.toDouble();
        // Whole numbers go through qint64 so that 1234567 stays "1234567"; the default format for
        // doubles keeps six significant digits and would give "1.23457e+06".
        return d == double(qint64(d)) ? QString::number(qint64(d)) : QString::number(d);
    }
    // Booleans, null, arrays, objects and missing keys all end here as empty text.
    return {};
}

// Judged on what htmlToText leaves after trimming, not on the raw string. Callers that keep a
// value copy the raw text, markup included.
bool shareBlank(const QJsonValue &value) { return text::htmlToText(shareText(value)).trimmed().isEmpty(); }

// Reduces the stored forms of a flag to 0 or 1. The match is exact: true, 1, "1" and "true" give
// 1, while 2, "TRUE" and null give 0.
int shareFlag(const QJsonValue &value)
{
    if (value.isBool())
        return value.toBool() ? 1 : 0;
    if (value.isDouble())
        return value.toDouble() == 1 ? 1 : 0;
    if (value.isString())
        return value.toString() == QLatin1String("1") || value.toString() == QLatin1String("true") ? 1 : 0;
    return 0;
}

// Starts from an empty object and copies only known keys, so a new key in the row doesn't reach a
// snapshot until it is added here. Empty parts are left out rather than written empty, and
// cardHasShareableContent relies on that when it tests only for the presence of a key.
QJsonObject shareableOverride(const QJsonObject &row)
{
    QJsonObject out;
    for (const QString &key : kPositioningKeys) {
        const QJsonValue v = row.value(key);
        if (shareBlank(v))
            continue;
        if (key == QLatin1String("selected_position") && shareText(v).startsWith(QLatin1String("custom_")))
            continue; // a position made of the user's own picture
        out.insert(key, shareText(v));
    }
    // The loop above may have copied tourniquet_sterile as a positioning key; it means nothing
    // without a tourniquet, so it goes when the flag is 0. The flag itself is written only as 1,
    // and a missing key stands for 0.
    if (shareFlag(row.value(QStringLiteral("tourniquet"))) == 1)
        out.insert(QStringLiteral("tourniquet"), 1);
    else
        out.remove(QStringLiteral("tourniquet_sterile"));
    QJsonArray pearls;
    for (const QJsonValue &p : arrayOf(row.value(QStringLiteral("pearls")))) {
        // A pearl may be a bare value or an object. Bare ones, and objects with a type other than
        // "pitfall", become a "pearl".
        const bool plain = !p.isObject();
        const QJsonValue text = plain ? p : p.toObject().value(QStringLiteral("text"));
        if (shareBlank(text))
            continue;
        const bool pitfall = !plain && p.toObject().value(QStringLiteral("type")).toString() == QLatin1String("pitfall");
        pearls.append(QJsonObject{{QStringLiteral("type"), pitfall ? QStringLiteral("pitfall") : QStringLiteral("pearl")},
                                  {QStringLiteral("text"), shareText(text)}});
    }
    if (!pearls.isEmpty())
        out.insert(QStringLiteral("pearls"), pearls);
    QJsonObject postop;
    const QJsonObject boxes = objectOf(row.value(QStringLiteral("postop")));
    for (const QString &key : kPostopKeys)
        if (!shareBlank(boxes.value(key)))
            postop.insert(key, shareText(boxes.value(key)));
    if (!postop.isEmpty())
        out.insert(QStringLiteral("postop"), postop);
    QJsonArray cpt;
    for (const QJsonValue &c : arrayOf(row.value(QStringLiteral("custom_cpt")))) {
        // Bare codes and objects both become objects here, a bare one with an empty name. Unlike
        // cpt_codes in buildShareSnapshot, repeated codes are kept.
        const QString code = (c.isObject() ? shareText(c.toObject().value(QStringLiteral("code"))) : shareText(c)).trimmed();
        if (code.isEmpty())
            continue;
        cpt.append(QJsonObject{{QStringLiteral("code"), code},
                               {QStringLiteral("name"), c.isObject() ? shareText(c.toObject().value(QStringLiteral("name"))) : QString()}});
    }
    if (!cpt.isEmpty())
        out.insert(QStringLiteral("custom_cpt"), cpt);
    return out;
}

// Writes one procedure holding one surgeon card, the shape unpack expects. Only the first entry of
// surgeon_data is used. With none, an empty card object still goes in, and validateShareSnapshot
// then refuses it for its blank surgeon name.
Json buildShareSnapshot(const formats::BundleProcedure &procedure, const QJsonArray &cptCodes)
{
    QJsonObject record;
    // An id of another shape is left out; it doesn't stop the share. The same goes for the
    // subspecialty id.
    if (procedure.id && idPattern().match(*procedure.id).hasMatch())
        record.insert(QStringLiteral("id"), *procedure.id);
    record.insert(QStringLiteral("name"), procedure.name.value_or(QString()).trimmed());
    if (procedure.subspecialty_id && idPattern().match(*procedure.subspecialty_id).hasMatch())
        record.insert(QStringLiteral("subspecialty_id"), *procedure.subspecialty_id);
    if (procedure.subspecialty_name && !shareBlank(*procedure.subspecialty_name))
        record.insert(QStringLiteral("subspecialty_name"), *procedure.subspecialty_name);
    QJsonArray codes;
    QSet<QString> seen;
    for (const QJsonValue &c : cptCodes) {
        const QString code = (c.isObject() ? shareText(c.toObject().value(QStringLiteral("code"))) : shareText(c)).trimmed();
        // Duplicates are dropped on the trimmed code and the first-seen order is kept: A, B, " A"
        // gives A, B.
        if (code.isEmpty() || seen.contains(code))
            continue;
        seen.insert(code);
        codes.append(code);
    }
    record.insert(QStringLiteral("cpt_codes"), codes);

    QJsonObject card;
    if (!procedure.surgeon_data.empty()) {
        const formats::BundleSurgeonCard &c = procedure.surgeon_data.front();
        card.insert(QStringLiteral("surgeon_name"), c.surgeon_name.value_or(QString()).trimmed());
        card.insert(QStringLiteral("override"), shareableOverride(c.override_.isObject() ? c.override_.toQt().toObject() : QJsonObject()));
        QJsonArray steps;
        for (const QJsonValue &v : rows(c.steps)) {
            const QJsonObject s = v.toObject();
            if (shareBlank(s.value(QStringLiteral("step_text"))))
                continue;
            // The number comes from the steps kept so far, so a skipped blank row leaves no gap:
            // "Incise", "", "Close" are numbered 1 and 2.
            steps.append(QJsonObject{{QStringLiteral("step_number"), steps.size() + 1},
                                     {QStringLiteral("step_text"), shareText(s.value(QStringLiteral("step_text")))},
                                     {QStringLiteral("is_critical"), shareFlag(s.value(QStringLiteral("is_critical")))},
                                     {QStringLiteral("is_highlighted"), shareFlag(s.value(QStringLiteral("is_highlighted")))}});
        }
        card.insert(QStringLiteral("steps"), steps);
        QJsonArray instruments;
        for (const QJsonValue &v : rows(c.instruments)) {
            const QJsonObject i = v.toObject();
            if (shareBlank(i.value(QStringLiteral("name"))))
                continue;
            instruments.append(QJsonObject{{QStringLiteral("name"), shareText(i.value(QStringLiteral("name")))},
                                           {QStringLiteral("category"), shareText(i.value(QStringLiteral("category")))}});
        }
        card.insert(QStringLiteral("instruments"), instruments);
        QJsonArray implants;
        for (const QJsonValue &v : rows(c.implants)) {
            const QJsonObject i = v.toObject();
            // One filled box is enough, so a row with only a size is kept.
            if (shareBlank(i.value(QStringLiteral("implant_name"))) && shareBlank(i.value(QStringLiteral("size"))) &&
                shareBlank(i.value(QStringLiteral("detail"))))
                continue;
            implants.append(QJsonObject{{QStringLiteral("implant_name"), shareText(i.value(QStringLiteral("implant_name")))},
                                        {QStringLiteral("size"), shareText(i.value(QStringLiteral("size")))},
                                        {QStringLiteral("detail"), shareText(i.value(QStringLiteral("detail")))}});
        }
        card.insert(QStringLiteral("implants"), implants);
    }
    record.insert(QStringLiteral("surgeon_data"), QJsonArray{card});
    return Json::fromQt(QJsonObject{{QStringLiteral("version"), QStringLiteral("1.0")},
                                    {QStringLiteral("app"), QStringLiteral("Bramblecrest")},
                                    {QStringLiteral("procedures"), QJsonArray{record}}});
}

namespace {

struct Unpacked {
    QJsonObject proc;
    QJsonObject card;
    QJsonObject override_;
};

// A missing level comes back as an empty object, because Qt's JSON gives an undefined value for an
// absent key or index and converts it to an empty one. A malformed snapshot therefore looks like a
// blank card to the callers.
Unpacked unpack(const Json &snapshot)
{
    Unpacked u;
    u.proc = snapshot.toQt().toObject().value(QStringLiteral("procedures")).toArray().at(0).toObject();
    u.card = u.proc.value(QStringLiteral("surgeon_data")).toArray().at(0).toObject();
    u.override_ = u.card.value(QStringLiteral("override")).toObject();
    return u;
}

} // namespace

// The braces fill ShareCounts by position, so the order here has to match the order of its fields.
ShareCounts shareCounts(const Json &snapshot)
{
    const Unpacked u = unpack(snapshot);
    return {int(u.card.value(QStringLiteral("steps")).toArray().size()), int(u.card.value(QStringLiteral("instruments")).toArray().size()),
            int(u.card.value(QStringLiteral("implants")).toArray().size()), int(u.override_.value(QStringLiteral("pearls")).toArray().size())};
}

// Flattens the snapshot into pairs of tab and text. The placeholder check, the length check and
// the patient-data scan all work from this list, so a text field added to the snapshot must be
// added here or none of them will see it. The tab names must also appear in the order list of
// scanForPatientData, which reports no others.
QList<TabText> shareTabTexts(const Json &snapshot)
{
    const Unpacked u = unpack(snapshot);
    QList<TabText> out;
    const auto add = [&out](const char *tab, const QJsonValue &v) {
        const QString t = shareText(v);
        if (!t.isEmpty())
            out.append({QString::fromUtf8(tab), t});
    };
    add("Procedure", u.proc.value(QStringLiteral("name")));
    add("Procedure", u.proc.value(QStringLiteral("subspecialty_name")));
    add("Procedure", u.card.value(QStringLiteral("surgeon_name")));
    for (const QString &key : kPositioningKeys)
        add("Positioning", u.override_.value(key));
    for (const QJsonValue &s : u.card.value(QStringLiteral("steps")).toArray())
        add("Procedure Steps", s.toObject().value(QStringLiteral("step_text")));
    for (const QJsonValue &i : u.card.value(QStringLiteral("instruments")).toArray()) {
        add("Case Cart", i.toObject().value(QStringLiteral("name")));
        add("Case Cart", i.toObject().value(QStringLiteral("category")));
    }
    for (const QJsonValue &i : u.card.value(QStringLiteral("implants")).toArray())
        for (const char *key : {"implant_name", "size", "detail"})
            add("Implants", i.toObject().value(QLatin1String(key)));
    for (const QJsonValue &p : u.override_.value(QStringLiteral("pearls")).toArray())
        add("Pearls & Pitfalls", p.toObject().value(QStringLiteral("text")));
    const QJsonObject postop = u.override_.value(QStringLiteral("postop")).toObject();
    for (const QString &key : kPostopKeys)
        add("Post-Op", postop.value(key));
    for (const QJsonValue &c : u.override_.value(QStringLiteral("custom_cpt")).toArray()) {
        add("CPT codes", c.toObject().value(QStringLiteral("code")));
        add("CPT codes", c.toObject().value(QStringLiteral("name")));
    }
    for (const QJsonValue &c : u.proc.value(QStringLiteral("cpt_codes")).toArray())
        add("CPT codes", c);
    return out;
}

// The first check that hits decides the finding: unreadable, empty, locked, too long, then
// library. nullopt means that none of them applied.
std::optional<ShareFinding> validateShareSnapshot(const Json &snapshot, const std::function<bool(const QString &)> &isLibrarySurgeon)
{
    const Unpacked u = unpack(snapshot);
    const QString surgeon = shareText(u.card.value(QStringLiteral("surgeon_name")));
    // buildShareSnapshot writes blank names without complaint, so they are caught here.
    if (shareBlank(u.proc.value(QStringLiteral("name"))) || shareBlank(surgeon))
        return ShareFinding{QStringLiteral("bad_bundle"), QStringLiteral("That card could not be read. Try again.")};
    bool positioning = false;
    for (const QString &key : kPositioningKeys)
        positioning = positioning || !shareBlank(u.override_.value(key));
    const ShareCounts counts = shareCounts(snapshot);
    // A tourniquet alone counts as content, but CPT codes don't: a card holding nothing else is
    // refused as empty. cardHasShareableContent applies the same rule to the stored rows, so the
    // two must change together.
    if (!positioning && shareFlag(u.override_.value(QStringLiteral("tourniquet"))) == 0 && counts.steps == 0 && counts.instruments == 0 &&
        counts.implants == 0 && counts.pearls == 0 && u.override_.value(QStringLiteral("postop")).toObject().isEmpty())
        return ShareFinding{QStringLiteral("empty_card"), *shareMessage(QStringLiteral("empty"))};
    const QList<TabText> texts = shareTabTexts(snapshot);
    // Without this the recipient would get the placeholder in place of the real text.
    for (const TabText &t : texts)
        if (db::isVaultPlaceholder(t.text))
            return ShareFinding{QStringLiteral("locked_content"), *shareMessage(QStringLiteral("locked"))};
    const auto tooLong = [](const QString &reason) {
        return ShareFinding{QStringLiteral("too_large"), QStringLiteral("This card is too long to share: %1.").arg(reason)};
    };
    // Each list is held to the limit by itself, the two kinds of CPT codes too, though both carry
    // the same label in the message. A list of exactly kShareMaxItemsLimit items passes.
    const std::pair<int, const char *> lists[] = {
        {counts.steps, "steps"},
        {counts.instruments, "case-cart items"},
        {counts.implants, "implants"},
        {counts.pearls, "pearls"},
        {int(u.override_.value(QStringLiteral("custom_cpt")).toArray().size()), "CPT codes"},
        {int(u.proc.value(QStringLiteral("cpt_codes")).toArray().size()), "CPT codes"},
    };
    for (const auto &[n, what] : lists)
        if (n > kShareMaxItemsLimit)
            return tooLong(QStringLiteral("more than %1 %2").arg(kShareMaxItemsLimit).arg(QString::fromUtf8(what)));
    // Measured on the raw text, so markup uses up the limit as well.
    for (const TabText &t : texts)
        if (t.text.size() > kShareMaxTextLimit)
            return tooLong(QStringLiteral("a box on %1 is over %2 characters").arg(t.tab, limitText(kShareMaxTextLimit)));
    // Measured on the compact UTF-8 JSON, so keys, quotes and escapes count, and a non-ASCII
    // character takes more than one byte. Many boxes that each keep to their limit can still add
    // up to too much. The message states the size as fixed text and must be changed along with
    // kShareMaxBytesLimit.
    if (QJsonDocument(snapshot.toQt().toObject()).toJson(QJsonDocument::Compact).size() > kShareMaxBytesLimit)
        return tooLong(QStringLiteral("it is over 64 KB"));
    // This looks at the name as written in the snapshot, after trimming. An empty function skips
    // the check.
    if (isLibrarySurgeon && isLibrarySurgeon(surgeon))
        return ShareFinding{QStringLiteral("library_surgeon"), *shareMessage(QStringLiteral("library"))};
    return std::nullopt;
}

// Reports which kinds turn up on which tab, not the matching text, with each kind named once per
// tab. The hash has no order of its own, so the result is read out along the order list to follow
// the tabs.
QList<PatientDataFlag> scanForPatientData(const Json &snapshot)
{
    // The date pattern holds %1 twice, and the single arg() call puts this list in both places.
    static const QString month = QStringLiteral(
        "jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|june?|july?|aug(?:ust)?|sep(?:t(?:ember)?)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?");
    // A date must have day, month and year to match: "3/14/2024", "2024-03-14", "March 14, 2024"
    // and "14 Mar 2024" do, while "3/14" and "March 2024" don't. The form with slashes or dashes
    // that ends in the year takes the month first, so "14/3/2024" doesn't match.
    static const QList<std::pair<QString, QRegularExpression>> patterns = {
        {QStringLiteral("MRN"), QRegularExpression(QStringLiteral("\\bMRN\\b|\\bmedical record (?:number|no\\b|#)"),
                                                  QRegularExpression::CaseInsensitiveOption)},
        {QStringLiteral("DOB"), QRegularExpression(QStringLiteral("\\bD\\.?O\\.?B\\b|\\bdate of birth\\b|\\bbirth ?date\\b|\\bbirthday\\b"),
                                                  QRegularExpression::CaseInsensitiveOption)},
        {QStringLiteral("date"),
         QRegularExpression(QStringLiteral("\\b(?:0?[1-9]|1[0-2])[/-](?:0?[1-9]|[12]\\d|3[01])[/-](?:\\d{4}|\\d{2})\\b"
                                           "|\\b\\d{4}-(?:0[1-9]|1[0-2])-(?:0[1-9]|[12]\\d|3[01])\\b"
                                           "|\\b(?:%1)\\.? \\d{1,2}(?:st|nd|rd|th)?,? \\d{4}\\b"
                                           "|\\b\\d{1,2}(?:st|nd|rd|th)? (?:%1)\\.?,? \\d{4}\\b")
                                .arg(month),
                            QRegularExpression::CaseInsensitiveOption)},
    };
    static const QStringList order = {QStringLiteral("Procedure"), QStringLiteral("Positioning"), QStringLiteral("Procedure Steps"),
                                      QStringLiteral("Case Cart"), QStringLiteral("Implants"), QStringLiteral("Pearls & Pitfalls"),
                                      QStringLiteral("Post-Op"), QStringLiteral("CPT codes")};
    QHash<QString, QStringList> found;
    for (const TabText &t : shareTabTexts(snapshot)) {
        // The patterns run on text without markup, since a tag between two words would break a
        // match.
        const QString plain = text::htmlToText(t.text);
        for (const auto &[kind, re] : patterns)
            if (re.match(plain).hasMatch() && !found[t.tab].contains(kind))
                found[t.tab] << kind;
    }
    QList<PatientDataFlag> out;
    for (const QString &tab : order)
        if (!found.value(tab).isEmpty())
            out.append({tab, found.value(tab)});
    return out;
}

// MRN and date flags on one tab give "Post-Op (MRN, a full date)", and several tabs are joined
// with commas. No flags give an empty string.
QString patientDataWarning(const QList<PatientDataFlag> &flags)
{
    if (flags.isEmpty())
        return {};
    QStringList parts;
    for (const PatientDataFlag &f : flags) {
        QStringList kinds;
        for (const QString &k : f.kinds)
            kinds << (k == QLatin1String("date") ? QStringLiteral("a full date") : k);
        parts << QStringLiteral("%1 (%2)").arg(f.tab, kinds.join(QStringLiteral(", ")));
    }
    return QStringLiteral("Check before you share: %1. Take out anything about a patient.").arg(parts.join(QStringLiteral(", ")));
}

// Answers from the stored rows, without building a snapshot, whether the card would count as
// non-empty. Going through shareableOverride matters: a custom_ position or a sterile setting
// without a tourniquet isn't shared, so it doesn't count here either.
bool cardHasShareableContent(const QJsonObject &override_, const QJsonArray &steps, const QJsonArray &instruments, const QJsonArray &implants)
{
    const QJsonObject shared = shareableOverride(override_);
    for (const QString &key : kPositioningKeys)
        if (shared.contains(key))
            return true;
    if (shared.contains(QStringLiteral("tourniquet")) || shared.contains(QStringLiteral("pearls")) || shared.contains(QStringLiteral("postop")))
        return true;
    for (const QJsonValue &s : steps)
        if (!shareBlank(s.toObject().value(QStringLiteral("step_text"))))
            return true;
    for (const QJsonValue &i : instruments)
        if (!shareBlank(i.toObject().value(QStringLiteral("name"))))
            return true;
    for (const QJsonValue &i : implants) {
        const QJsonObject o = i.toObject();
        if (!shareBlank(o.value(QStringLiteral("implant_name"))) || !shareBlank(o.value(QStringLiteral("size"))) ||
            !shareBlank(o.value(QStringLiteral("detail"))))
            return true;
    }
    return false;
}

// An unreadable date gives an empty string. The time is turned into local time before the date is
// taken, so 2024-03-15T02:00:00Z reads "Mar 14, 2024" on a device five hours behind UTC.
QString formatShareDate(const QString &iso)
{
    QDateTime at = QDateTime::fromString(iso, Qt::ISODateWithMs);
    if (!at.isValid())
        at = QDateTime::fromString(iso, Qt::ISODate);
    if (!at.isValid())
        return {};
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(at.toLocalTime().date(), QStringLiteral("MMM d, yyyy"));
}

} // namespace bc::workspaces

namespace bc::workspaces {

namespace {

// A letter or slash must follow the "<" directly, so "< 5 mm" counts as plain text.
bool hasTag(const QString &text)
{
    static const QRegularExpression tag(QStringLiteral("<[a-zA-Z/][^>]*>"));
    return tag.match(text).hasMatch();
}

// The key by which pearls and steps count as the same: markup, letter case and runs of whitespace
// make no difference.
QString plainKey(const QString &text) { return text::htmlToText(text).simplified().toLower(); }

} // namespace

// Merges a shared override into the user's row. With "add", mine stays and theirs fills gaps or is
// appended; otherwise theirs replaces mine wherever it has something, and its blank parts leave
// mine alone. The result starts as a copy of mineRow, so keys not handled here pass through. Lists
// in theirs must be real arrays and objects, as shareableOverride writes them, while mine may hold
// JSON text.
QJsonObject mergeSharedOverride(const QJsonObject &mineRow, const QJsonObject &theirs, const QString &way)
{
    QJsonObject out = mineRow;
    QJsonArray pearls = arrayOf(mineRow.value(QStringLiteral("pearls")));
    QJsonObject postop = objectOf(mineRow.value(QStringLiteral("postop")));
    QJsonArray cpt = arrayOf(mineRow.value(QStringLiteral("custom_cpt")));
    const QJsonArray theirPearls = theirs.value(QStringLiteral("pearls")).toArray();
    const QJsonObject theirPostop = theirs.value(QStringLiteral("postop")).toObject();
    const QJsonArray theirCpt = theirs.value(QStringLiteral("custom_cpt")).toArray();
    const bool theirTourniquet = shareFlag(theirs.value(QStringLiteral("tourniquet"))) == 1;
    // An unknown way lands here as well. Pearls and codes are replaced as whole lists, positioning
    // and post-op one key at a time.
    if (way != QLatin1String("add")) {
        for (const QString &key : kPositioningKeys)
            if (!shareBlank(theirs.value(key)))
                out.insert(key, shareText(theirs.value(key)));
        // A shared card can turn the tourniquet on but not off, because a snapshot leaves the flag
        // out when it is 0.
        if (theirTourniquet)
            out.insert(QStringLiteral("tourniquet"), 1);
        if (!theirPearls.isEmpty())
            pearls = theirPearls;
        for (auto it = theirPostop.begin(); it != theirPostop.end(); ++it)
            postop.insert(it.key(), it.value());
        if (!theirCpt.isEmpty())
            cpt = theirCpt;
    } else {
        for (const QString &key : kPositioningKeys) {
            const QString mine = shareText(out.value(key));
            const QString their = shareText(theirs.value(key));
            if (shareBlank(their))
                continue;
            if (shareBlank(mine)) {
                out.insert(key, their);
                continue;
            }
            // Only setup and draping are joined. For the other keys my value stands when both
            // sides are filled.
            if ((key == QLatin1String("setup") || key == QLatin1String("draping")) && mine.trimmed() != their.trimmed()) {
                // If either text has markup, the joined text will be HTML, where newlines don't
                // show as a break, so a rule element is used. Two plain texts get a plain line and
                // gain no tag.
                const QString separator = hasTag(mine + their) ? QStringLiteral("<hr>") : QStringLiteral("\n\n———\n\n");
                out.insert(key, mine + separator + their);
            }
        }
        if (theirTourniquet && shareFlag(out.value(QStringLiteral("tourniquet"))) == 0)
            out.insert(QStringLiteral("tourniquet"), 1);
        QSet<QString> known;
        for (const QJsonValue &p : pearls)
            known.insert(plainKey(p.isObject() ? shareText(p.toObject().value(QStringLiteral("text"))) : shareText(p)).trimmed());
        for (const QJsonValue &p : theirPearls) {
            const QString key = plainKey(shareText(p.toObject().value(QStringLiteral("text")))).trimmed();
            if (!key.isEmpty() && !known.contains(key)) {
                known.insert(key);
                pearls.append(p);
            }
        }
        for (auto it = theirPostop.begin(); it != theirPostop.end(); ++it) {
            const QString mine = shareText(postop.value(it.key()));
            const QString their = shareText(it.value());
            // A blank box takes theirs. Two different texts are joined, so "6 weeks" and "2 weeks"
            // give "6 weeks / 2 weeks"; equal ones stay single.
            if (shareBlank(mine))
                postop.insert(it.key(), their);
            else if (mine.trimmed() != their.trimmed())
                postop.insert(it.key(), QStringLiteral("%1 / %2").arg(mine, their).trimmed());
        }
        // Codes are compared without their names, so for a code on both sides my name for it is
        // kept.
        QSet<QString> codes;
        for (const QJsonValue &c : cpt)
            codes.insert((c.isObject() ? shareText(c.toObject().value(QStringLiteral("code"))) : shareText(c)).trimmed());
        for (const QJsonValue &c : theirCpt) {
            const QString code = shareText(c.toObject().value(QStringLiteral("code"))).trimmed();
            if (!code.isEmpty() && !codes.contains(code)) {
                codes.insert(code);
                cpt.append(c);
            }
        }
    }
    // These go back as real arrays and objects, even where mineRow held them as JSON text or not
    // at all.
    out.insert(QStringLiteral("pearls"), pearls);
    out.insert(QStringLiteral("postop"), postop);
    out.insert(QStringLiteral("custom_cpt"), cpt);
    return out;
}

// Gives the whole list, not just the additions. With "add", an empty result means that theirs held
// nothing new, not that the list is now empty; storing it would lose my steps.
QJsonArray mergeSharedSteps(const QJsonArray &mine, const QJsonArray &theirs, const QString &way)
{
    QJsonArray incoming;
    for (const QJsonValue &v : theirs) {
        const QJsonObject s = v.toObject();
        // Other keys in theirs are dropped here, its step_number too, which is set again at the
        // end. The comment starts out empty.
        incoming.append(QJsonObject{{QStringLiteral("step_text"), shareText(s.value(QStringLiteral("step_text")))},
                                    {QStringLiteral("is_critical"), shareFlag(s.value(QStringLiteral("is_critical")))},
                                    {QStringLiteral("is_highlighted"), shareFlag(s.value(QStringLiteral("is_highlighted")))},
                                    {QStringLiteral("comment"), QString()}});
    }
    QJsonArray out;
    if (way == QLatin1String("add")) {
        QSet<QString> known;
        for (const QJsonValue &v : mine)
            known.insert(plainKey(shareText(v.toObject().value(QStringLiteral("step_text")))));
        QJsonArray fresh;
        for (const QJsonValue &v : incoming) {
            const QString key = plainKey(v.toObject().value(QStringLiteral("step_text")).toString());
            if (!known.contains(key)) {
                known.insert(key);
                fresh.append(v);
            }
        }
        if (fresh.isEmpty())
            return {};
        for (const QJsonValue &v : mine)
            out.append(v);
        for (const QJsonValue &v : fresh)
            out.append(v);
    } else {
        out = incoming;
    }
    // Numbering comes last, over the joined list: after three steps of mine, two new ones get 4
    // and 5. Any gaps in my own numbers close as well.
    for (int i = 0; i < out.size(); ++i) {
        QJsonObject s = out[i].toObject();
        s.insert(QStringLiteral("step_number"), i + 1);
        out[i] = s;
    }
    return out;
}

// Tries the local stash first, then the account, and names the source along with the token.
// Exceptions from the storage ports are caught here and don't reach the caller.
std::optional<PendingShareFound> readPendingShare(const PendingSharePorts &ports)
{
    std::optional<QString> stash;
    try {
        if (ports.readLocal)
            stash = ports.readLocal(kPendingShareKey);
    } catch (...) {
        // A failed read counts as no stash, so the account's token can still be found.
        stash.reset();
    }
    if (stash) {
        const QJsonObject o = QJsonDocument::fromJson(stash->toUtf8()).object();
        const QString token = o.value(QStringLiteral("token")).toString();
        // A missing or non-integer time gives 0, which the ts > 0 test below rejects, so a stash
        // without a date isn't used.
        const qint64 ts = o.value(QStringLiteral("ts")).toInteger();
        if (isShareTokenText(token) && ts > 0 && ports.nowMs - ts < kPendingShareMaxAgeMs)
            return PendingShareFound{token, QStringLiteral("stash")};
        // Reached when the stash is malformed or too old. Removing it is best effort: a failure is
        // logged and the account is still tried.
        try {
            if (ports.removeLocal)
                ports.removeLocal(kPendingShareKey);
        } catch (...) {
            bc::logCaught(QStringLiteral("[Bramblecrest] stale share stash not removed"));
        }
    }
    if (ports.userId.isEmpty() || !isShareTokenText(ports.accountPendingShare))
        return std::nullopt;
    // The account's token comes without a time of its own, so the age of the account is held to
    // the limit instead: an older account, or one with an unreadable date, yields nothing.
    QDateTime created = QDateTime::fromString(ports.accountCreatedAt, Qt::ISODateWithMs);
    if (!created.isValid())
        created = QDateTime::fromString(ports.accountCreatedAt, Qt::ISODate);
    if (!created.isValid() || ports.nowMs - created.toMSecsSinceEpoch() >= kPendingShareMaxAgeMs)
        return std::nullopt;
    try {
        // A value stored under this per-user key, even an empty one, holds the account's token
        // back. So does storage that can't be read, whereas a failed stash read above only moves
        // on to the account.
        if (!ports.readLocal || ports.readLocal(QStringLiteral("brcr_share_handoff_") + ports.userId))
            return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    return PendingShareFound{ports.accountPendingShare, QStringLiteral("account")};
}

std::optional<QString> shareTokenFromLink(const QString &url)
{
    // The whole link must match, so an extra parameter, a trailing slash or an upper-case digit
    // makes it fail.
    static const QRegularExpression link(QStringLiteral("^bramblecrest://share\\?token=([0-9a-f]{32})$"));
    const QRegularExpressionMatch m = link.match(url);
    if (m.hasMatch())
        return m.captured(1);
    // The log line leaves out the link itself.
    qWarning("[Bramblecrest] share link ignored: not a share token");
    return std::nullopt;
}

} // namespace bc::workspaces
