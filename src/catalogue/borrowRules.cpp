/*
 * Turns the loosely typed JSON fields of two cards into answers for borrowing: which sections hold
 * something, what a short preview reads, where the cards disagree and how two texts are joined.
 * Each function works from its arguments alone; the only lasting state is a few constant tables
 * built on first use. Values pass through hasData first, then comparisonForm decides equality
 * while plain supplies the text to show. listConflicts walks the table of sections and labels its
 * finds with keys that can be passed back in to narrow a second run. Lists and objects may be
 * stored natively or as JSON text, so they are read through listValue and objectValue.
 */
#include "catalogue/borrowRules.h"

#include "text/htmlText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace bc::catalogue {

namespace {

// Text for display: case and inner line breaks survive, unlike in comparisonForm. Booleans, lists,
// objects and null give an empty string.
QString plain(const QJsonValue &value)
{
    if (value.isString())
        return text::htmlToPlainText(value.toString()).trimmed();
    // The default number format keeps six significant digits, so 12 reads "12" and 1234567 reads
    // "1.23457e+06".
    if (value.isDouble())
        return QString::number(value.toDouble());
    return {};
}

// Previews join fields with separators or line breaks of their own, so breaks inside a value are
// collapsed to spaces first.
QString plainOneLine(const QJsonValue &value) { return plain(value).simplified(); }

const QHash<QString, QString> &fieldLabels()
{
    static const QHash<QString, QString> labels = {
        {QStringLiteral("table_type"), QStringLiteral("Table")},
        {QStringLiteral("bump_type"), QStringLiteral("Bump")},
        {QStringLiteral("positioning_extras"), QStringLiteral("Extras")},
        {QStringLiteral("fluoroscopy"), QStringLiteral("Fluoroscopy")},
        {QStringLiteral("xray_preop_notes"), QStringLiteral("Pre-op X-ray")},
        {QStringLiteral("xray_intraop_notes"), QStringLiteral("Intra-op X-ray")},
        {QStringLiteral("xray_postop_notes"), QStringLiteral("Post-op X-ray")},
        {QStringLiteral("imaging_notes"), QStringLiteral("Imaging")},
        {QStringLiteral("setup"), QStringLiteral("Setup / Positioning")},
        {QStringLiteral("draping"), QStringLiteral("Draping")},
        {QStringLiteral("selected_position"), QStringLiteral("Patient position")},
        {QStringLiteral("tourniquet_sterile"), QStringLiteral("Tourniquet (sterile or not)")},
        {QStringLiteral("operative_note"), QStringLiteral("Operative Note")},
        {QStringLiteral("general_notes"), QStringLiteral("General Preferences / Notes")},
    };
    return labels;
}

} // namespace

// toString does not convert numbers: the bare text "27447" gives itself, while a numeric entry or
// a numeric code member gives an empty string.
QString borrowCptCode(const QJsonValue &entry)
{
    return entry.isObject() ? entry.toObject().value(QStringLiteral("code")).toString() : entry.toString();
}

QString borrowPearlText(const QJsonValue &entry)
{
    return entry.isObject() ? entry.toObject().value(QStringLiteral("text")).toString() : entry.toString();
}

// The keys are matched literally in conflictFieldsOf, sectionHasData, sectionPreview and
// listConflicts. A key added here without a branch there reports no data and an empty preview. The
// order here is also the order in which conflicts are listed.
const QList<BorrowSection> &borrowSections()
{
    static const QList<BorrowSection> sections = {
        {QStringLiteral("setup"),
         QStringLiteral("Patient Setup / Positioning (position, table, bump, extras, fluoroscopy, tourniquet)")},
        {QStringLiteral("txa"), QStringLiteral("TXA")},
        {QStringLiteral("imaging"), QStringLiteral("X-ray & Imaging Notes")},
        {QStringLiteral("cpt"), QStringLiteral("CPT Codes")},
        {QStringLiteral("draping"), QStringLiteral("Draping")},
        {QStringLiteral("steps"), QStringLiteral("Surgical Steps")},
        {QStringLiteral("instruments"), QStringLiteral("Instruments")},
        {QStringLiteral("implants"), QStringLiteral("Implants")},
        {QStringLiteral("postop"), QStringLiteral("Post-Op Plan")},
        {QStringLiteral("pearls"), QStringLiteral("Pearls & Pitfalls")},
        {QStringLiteral("notes"), QStringLiteral("Notes / Operative Note")},
        {QStringLiteral("photos"), QStringLiteral("Photos / Media")},
    };
    return sections;
}

QList<db::MediaItem> borrowableMedia(const QList<db::MediaItem> &rows, const QString &surgeonId)
{
    QList<db::MediaItem> out;
    // A row without a surgeon id is dropped; the optional is tested before it is dereferenced.
    for (const auto &row : rows)
        if (row.surgeon_id && *row.surgeon_id == surgeonId && row.context != QLatin1String("evidence") &&
            row.context != QLatin1String("surgeon_photo"))
            out.append(row);
    return out;
}

// Decides whether a value counts as filled in. An unset value, false, blank text and an empty list
// or object do not; a list holding one blank string does, because elements are not looked into.
bool hasData(const QJsonValue &value)
{
    if (value.isNull() || value.isUndefined())
        return false;
    if (value.isBool())
        return value.toBool();
    // Zero counts as data: a stored 0 against a stored 1 is a disagreement, not a blank. Flags
    // where 0 means off must therefore go through isTrueFlag.
    if (value.isDouble())
        return true;
    if (value.isString())
        return !text::htmlToText(value.toString()).trimmed().isEmpty();
    if (value.isArray())
        return !value.toArray().isEmpty();
    return !value.toObject().isEmpty();
}

// Two values are taken as the same when these forms match: "Supine  position" equals "supine
// position", and the text "1" equals the number 1. Types other than text, number and boolean give
// an empty string.
QString comparisonForm(const QJsonValue &value)
{
    if (value.isString())
        return text::htmlToText(value.toString()).toLower().simplified();
    if (value.isDouble())
        return QString::number(value.toDouble());
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return {};
}

bool isTrueFlag(const QJsonValue &value)
{
    if (value.isBool())
        return value.toBool();
    if (value.isDouble())
        return value.toDouble() == 1;
    // The text match is exact, so "TRUE" or " 1" is false. Null, lists and objects have no string
    // value and end up false here too.
    return value.toString() == QLatin1String("1") || value.toString() == QLatin1String("true");
}

QJsonArray listValue(const QJsonValue &value)
{
    if (value.isArray())
        return value.toArray();
    if (value.isString()) {
        const auto doc = QJsonDocument::fromJson(value.toString().toUtf8());
        // A failed parse leaves a null document, which is not an array, so bad text and JSON text
        // of an object both fall through to the empty list.
        if (doc.isArray())
            return doc.array();
    }
    return {};
}

QJsonObject objectValue(const QJsonValue &value)
{
    if (value.isObject())
        return value.toObject();
    if (value.isString()) {
        const auto doc = QJsonDocument::fromJson(value.toString().toUtf8());
        if (doc.isObject())
            return doc.object();
    }
    return {};
}

// The ellipsis comes on top of max: with 130, a text of 131 characters becomes 130 plus "…", while
// one of exactly 130 stays whole.
QString cutText(const QString &text, int max)
{
    return text.size() > max ? text.left(max) + QStringLiteral("…") : text;
}

bool isShortField(const QString &field) { return kSetupShortFields.contains(field); }

bool isSingleChoiceField(const QString &field)
{
    return field == QLatin1String("selected_position") || field == QLatin1String("tourniquet_sterile");
}

// An unlisted field is shown under its own name rather than as a blank.
QString fieldLabel(const QString &field) { return fieldLabels().value(field, field); }

// Box keys are case-sensitive: "PT" has a label, "pt" would be returned unchanged.
QString postopBoxLabel(const QString &box)
{
    static const QHash<QString, QString> labels = {
        {QStringLiteral("weightbearing"), QStringLiteral("Weight Bearing")},
        {QStringLiteral("brace"), QStringLiteral("Brace")},
        {QStringLiteral("PT"), QStringLiteral("Physical Therapy")},
        {QStringLiteral("DVT"), QStringLiteral("DVT Prophylaxis")},
        {QStringLiteral("followup"), QStringLiteral("Follow-up Schedule")},
        {QStringLiteral("Dressings"), QStringLiteral("Dressings")},
        {QStringLiteral("imaging"), QStringLiteral("Imaging")},
    };
    return labels.value(box, box);
}

// The prefix keeps boxes apart from card fields in one set of keys; the box "imaging" becomes
// "postop:imaging".
QString postopKey(const QString &box) { return QStringLiteral("postop:") + box; }

// Sections without plain text fields, such as steps or txa, give an empty list. So does postop,
// whose boxes listConflicts compares separately.
QStringList conflictFieldsOf(const QString &section)
{
    if (section == QLatin1String("setup"))
        return QStringList{QStringLiteral("setup")} + kSetupShortFields +
               QStringList{QStringLiteral("tourniquet_sterile"), QStringLiteral("selected_position")};
    if (section == QLatin1String("draping"))
        return {QStringLiteral("draping")};
    if (section == QLatin1String("imaging"))
        return kImagingFields;
    if (section == QLatin1String("notes"))
        return kNotesFields;
    return {};
}

// Tests each section by the way it is stored: text fields with hasData, flags with isTrueFlag,
// lists by being non-empty. An unknown key has no data.
bool sectionHasData(const QString &section, const BorrowSource &source)
{
    const QJsonObject &o = source.override;
    const auto any = [&o](const QStringList &fields) {
        for (const QString &f : fields)
            if (hasData(o.value(f)))
                return true;
        return false;
    };
    // The tourniquet needs isTrueFlag, since hasData would accept a stored 0. A tourniquet_sterile
    // value alone does not make the section count as filled.
    if (section == QLatin1String("setup"))
        return hasData(o.value(QStringLiteral("setup"))) || isTrueFlag(o.value(QStringLiteral("tourniquet"))) ||
               hasData(o.value(QStringLiteral("selected_position"))) || any(kSetupShortFields);
    if (section == QLatin1String("txa"))
        return isTrueFlag(o.value(QStringLiteral("txa_used")));
    if (section == QLatin1String("imaging"))
        return any(kImagingFields);
    if (section == QLatin1String("cpt"))
        return !listValue(o.value(QStringLiteral("custom_cpt"))).isEmpty();
    if (section == QLatin1String("draping"))
        return hasData(o.value(QStringLiteral("draping")));
    if (section == QLatin1String("steps"))
        return !source.steps.isEmpty();
    if (section == QLatin1String("instruments"))
        return !source.instruments.isEmpty();
    if (section == QLatin1String("implants"))
        return !source.implants.isEmpty();
    if (section == QLatin1String("pearls"))
        return !listValue(o.value(QStringLiteral("pearls"))).isEmpty();
    if (section == QLatin1String("photos"))
        return !source.media.isEmpty();
    if (section == QLatin1String("postop")) {
        // The plan object can exist with nothing but blank boxes, so at least one box must hold
        // data.
        const QJsonObject plan = objectValue(o.value(QStringLiteral("postop")));
        for (auto it = plan.begin(); it != plan.end(); ++it)
            if (hasData(it.value()))
                return true;
        return false;
    }
    if (section == QLatin1String("notes"))
        return any(kNotesFields);
    return false;
}

// Builds the text without asking whether the section holds anything; txa reads "TXA used" whatever
// the flag says. The result is meaningful only for a section that sectionHasData accepts.
QString sectionPreview(const QString &section, const BorrowSource &source)
{
    const QJsonObject &o = source.override;
    QString text;
    if (section == QLatin1String("setup")) {
        QStringList parts;
        if (hasData(o.value(QStringLiteral("setup"))))
            parts << plainOneLine(o.value(QStringLiteral("setup")));
        for (const QString &f : kSetupShortFields)
            if (hasData(o.value(f)))
                parts << fieldLabel(f) + QStringLiteral(": ") + plainOneLine(o.value(f));
        text = parts.join(QStringLiteral(" · "));
    } else if (section == QLatin1String("txa")) {
        text = QStringLiteral("TXA used");
    } else if (section == QLatin1String("imaging")) {
        QStringList parts;
        for (const QString &f : kImagingFields)
            if (hasData(o.value(f)))
                parts << fieldLabel(f) + QStringLiteral(": ") + plainOneLine(o.value(f));
        text = parts.join(QStringLiteral(" · "));
    } else if (section == QLatin1String("cpt")) {
        QStringList codes;
        for (const auto &e : listValue(o.value(QStringLiteral("custom_cpt"))))
            codes << borrowCptCode(e);
        text = codes.join(QStringLiteral(", "));
    } else if (section == QLatin1String("draping")) {
        text = plainOneLine(o.value(QStringLiteral("draping")));
    } else if (section == QLatin1String("steps")) {
        QStringList lines;
        // Numbers come from the position in the list. The step text is inserted by the last arg
        // call, so a "%1" inside it stays as written. Six steps give four lines and "+2 more
        // steps".
        for (int i = 0; i < source.steps.size() && i < 4; ++i)
            lines << QStringLiteral("%1. %2").arg(i + 1).arg(plainOneLine(source.steps[i].step_text));
        if (source.steps.size() > 4)
            lines << QStringLiteral("+%1 more steps").arg(source.steps.size() - 4);
        text = lines.join(QLatin1Char('\n'));
    } else if (section == QLatin1String("instruments")) {
        QStringList names;
        // Eight instruments give six names followed by " +2 more".
        for (int i = 0; i < source.instruments.size() && i < 6; ++i)
            names << source.instruments[i].name;
        text = names.join(QStringLiteral(", "));
        if (source.instruments.size() > 6)
            text += QStringLiteral(" +%1 more").arg(source.instruments.size() - 6);
    } else if (section == QLatin1String("implants")) {
        QStringList names;
        for (const auto &i : source.implants)
            names << (i.size && !i.size->isEmpty() ? i.implant_name + QLatin1Char(' ') + *i.size : i.implant_name);
        text = names.join(QStringLiteral(", "));
    } else if (section == QLatin1String("postop")) {
        QStringList parts;
        const QJsonObject plan = objectValue(o.value(QStringLiteral("postop")));
        for (auto it = plan.begin(); it != plan.end(); ++it)
            if (hasData(it.value()))
                parts << postopBoxLabel(it.key()) + QStringLiteral(": ") + plainOneLine(it.value());
        text = parts.join(QStringLiteral(" · "));
    } else if (section == QLatin1String("pearls")) {
        QStringList parts;
        const QJsonArray pearls = listValue(o.value(QStringLiteral("pearls")));
        for (int i = 0; i < pearls.size() && i < 3; ++i)
            parts << plainOneLine(borrowPearlText(pearls[i]));
        text = parts.join(QStringLiteral(" · "));
    } else if (section == QLatin1String("notes")) {
        QStringList lines;
        for (const QString &f : kNotesFields)
            if (hasData(o.value(f)))
                lines << plainOneLine(o.value(f));
        text = lines.join(QLatin1Char('\n'));
    } else if (section == QLatin1String("photos")) {
        QStringList names;
        for (const auto &m : source.media)
            names << m.file_name;
        text = names.join(QStringLiteral(", "));
    }
    // The cut applies to the finished text, so long steps or names can push the "more" tail out of
    // the preview.
    return cutText(text, 130);
}

// Compares the open card (current) with the card copied from (source). The sections argument only
// filters: results follow the order of borrowSections, and a key given twice is still handled
// once.
QList<BorrowConflict> listConflicts(const QStringList &sections, const QJsonObject &current, const QJsonObject &source,
                                    const std::optional<QSet<QString>> &only)
{
    QList<BorrowConflict> out;
    const auto consider = [&](const QString &key, const QString &label, const QJsonValue &cur, const QJsonValue &inc,
                              bool canKeepBoth) {
        // No set means no filter, whereas an empty set lets nothing through.
        if (only && !only->contains(key))
            return;
        // A side without data is no conflict, as there is nothing to choose between. "Prone"
        // against " prone " is dropped too; "Prone" against "Supine" goes on to the list.
        if (!hasData(cur) || !hasData(inc) || comparisonForm(cur) == comparisonForm(inc))
            return;
        out.append({key, label, plain(cur), plain(inc), canKeepBoth});
    };
    for (const auto &s : borrowSections()) {
        if (!sections.contains(s.key))
            continue;
        for (const QString &f : conflictFieldsOf(s.key))
            consider(f, fieldLabel(f), current.value(f), source.value(f), !isSingleChoiceField(f));
        if (s.key == QLatin1String("postop")) {
            const QJsonObject cur = objectValue(current.value(QStringLiteral("postop")));
            const QJsonObject inc = objectValue(source.value(QStringLiteral("postop")));
            // Walking the source's boxes is enough: a box found only on the open card has nothing
            // incoming. One missing from the open card reads as undefined and is dropped by
            // hasData.
            for (auto it = inc.begin(); it != inc.end(); ++it)
                consider(postopKey(it.key()), QStringLiteral("Post-Op: ") + postopBoxLabel(it.key()), cur.value(it.key()),
                         it.value(), true);
        }
    }
    return out;
}

QString escapeAsRichText(const QString &plainText)
{
    // Escaping has to come before the breaks are inserted, or the <br> tags would be escaped as
    // well. "a < b" followed by a line break and "c" ends as "a &lt; b<br>c".
    QString s = plainText.toHtmlEscaped();
    // toHtmlEscaped also escapes quotes, which the field keeps as they are.
    s.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
    // Windows line ends are reduced first, otherwise a stray carriage return would remain before
    // each <br>.
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    s.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return s;
}

// Expects two filled sides, as listConflicts reports them; a blank side would still get its
// separator. The short-field test comes first, so "flat" and "split" in table_type give "flat /
// split" even when a side holds tags.
QString mergeKeepBoth(const QString &field, const QString &current, const QString &incoming)
{
    if (isShortField(field))
        return current + QStringLiteral(" / ") + incoming;
    // A letter or slash must follow the "<", so "BP < 90 and > 60" stays plain text while "<b>" or
    // "</p>" marks rich text.
    static const QRegularExpression tag(QStringLiteral("<[a-zA-Z/][^>]*>"));
    // One rich side makes the result rich, so both are flattened and escaped: a "&" or "<" typed
    // on the plain side then shows as itself. Formatting such as bold is lost; line breaks in the
    // flattened text return as <br>.
    if (current.contains(tag) || incoming.contains(tag))
        return escapeAsRichText(text::htmlToPlainText(current)) + QStringLiteral("<br>") +
               escapeAsRichText(text::htmlToPlainText(incoming));
    return current + QStringLiteral("\n\n") + incoming;
}

} // namespace bc::catalogue
