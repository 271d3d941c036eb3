/*
 * Maps each record type to its columns, so that generic code can read and fill records by column
 * name. Every column pairs a name with a getter and a setter that go through JSON; the json::from
 * and json::to overloads do the conversion, chosen by the field's type. The setters are lenient: a
 * value of the wrong kind is converted or replaced by an empty one, and none of them reports an
 * error. columnsOf<T> returns the list for one type.
 */
#include "db/records.h"

#include <QJsonDocument>
#include <cmath>

namespace bc::db {

namespace json {

QJsonValue from(const QString &v) { return v; }
// An absent value becomes an explicit JSON null, so the key stays present in an object built from
// the record.
QJsonValue from(const OptText &v) { return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null); }
QJsonValue from(qint64 v) { return QJsonValue(v); }
QJsonValue from(const OptInt &v) { return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null); }
QJsonValue from(bool v) { return v; }
QJsonValue from(const QJsonArray &v) { return v; }
QJsonValue from(const QJsonObject &v) { return v; }
QJsonValue from(const QStringList &v) { return QJsonArray::fromStringList(v); }

// Accepts any JSON kind, so a text field can take a number, a flag or a parsed document. Null and
// undefined give an empty string; the OptText overload is the one that keeps "none" apart.
void to(const QJsonValue &j, QString &v)
{
    switch (j.type()) {
    case QJsonValue::String:
        v = j.toString();
        break;
    case QJsonValue::Double: {
        const double d = j.toDouble();
        // Whole numbers are written through qint64, because QString::number on a double keeps six
        // significant digits: 1200000 would come out as "1.2e+06". The limit 9.0e15 lies just
        // below 2^53, up to which a double holds each whole number exactly. 2.5 takes the other
        // path and gives "2.5".
        v = d == std::floor(d) && std::abs(d) < 9.0e15 ? QString::number(qint64(d)) : QString::number(d);
        break;
    }
    case QJsonValue::Bool:
        // Spelled so that the bool overload reads it back as the same value.
        v = j.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        break;
    case QJsonValue::Array:
        v = QString::fromUtf8(QJsonDocument(j.toArray()).toJson(QJsonDocument::Compact));
        break;
    case QJsonValue::Object:
        v = QString::fromUtf8(QJsonDocument(j.toObject()).toJson(QJsonDocument::Compact));
        break;
    default:
        v.clear();
    }
}

void to(const QJsonValue &j, OptText &v)
{
    // Only null and undefined mean "none"; an empty string stays a present, empty value.
    if (j.isNull() || j.isUndefined()) {
        v.reset();
        return;
    }
    QString s;
    // s is a plain QString, so this calls the overload above and not this function again.
    to(j, s);
    v = s;
}

void to(const QJsonValue &j, qint64 &v)
{
    // A number passes through a double, exact for whole numbers up to 2^53, and a fraction is cut
    // toward zero: 2.9 gives 2 and -2.9 gives -2. Text that is not a whole number gives 0, as do
    // null, lists and objects.
    if (j.isDouble())
        v = qint64(j.toDouble());
    else if (j.isBool())
        v = j.toBool() ? 1 : 0;
    else if (j.isString())
        v = j.toString().trimmed().toLongLong();
    else
        v = 0;
}

void to(const QJsonValue &j, OptInt &v)
{
    if (j.isNull() || j.isUndefined()) {
        v.reset();
        return;
    }
    // Text is handled here because the plain overload would turn unreadable text into 0. " 12 "
    // gives 12, while "abc" and "" give none.
    if (j.isString()) {
        bool ok = false;
        const qint64 n = j.toString().trimmed().toLongLong(&ok);
        v = ok ? OptInt(n) : std::nullopt;
        return;
    }
    qint64 n = 0;
    // Numbers and flags convert as in the plain overload; a list or an object therefore gives a
    // present 0, not none.
    to(j, n);
    v = n;
}

void to(const QJsonValue &j, bool &v)
{
    if (j.isBool())
        v = j.toBool();
    else if (j.isDouble())
        v = j.toDouble() != 0;
    else if (j.isString()) {
        // Text is stricter than numbers: "1" and "TRUE" are true, but "2" and "yes" are false,
        // while the number 2 is true.
        const QString s = j.toString().trimmed();
        v = s == QLatin1String("1") || s.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    } else
        v = false;
}

// A JSON column may arrive parsed or as its stored text; unreadable text gives the empty value.
static QJsonDocument parseText(const QJsonValue &j)
{
    return QJsonDocument::fromJson(j.toString().toUtf8());
}

// Text that holds an object gives an empty list as well, because array() is empty for a document
// of the other kind. The object overload below mirrors this.
void to(const QJsonValue &j, QJsonArray &v)
{
    if (j.isArray())
        v = j.toArray();
    else if (j.isString())
        v = parseText(j).array();
    else
        v = QJsonArray();
}

void to(const QJsonValue &j, QJsonObject &v)
{
    if (j.isObject())
        v = j.toObject();
    else if (j.isString())
        v = parseText(j).object();
    else
        v = QJsonObject();
}

void to(const QJsonValue &j, QStringList &v)
{
    // The loop appends, so values already in the field have to go first.
    v.clear();
    QJsonArray a;
    // Goes through the QJsonArray overload, so a stored text works like a parsed list: the text
    // ["a",3] gives "a" and "3". A null element becomes an empty string, which keeps the positions
    // of the others.
    to(j, a);
    for (const auto &e : a) {
        QString s;
        to(e, s);
        v << s;
    }
}

} // namespace json

namespace {

// Declared without a body, so passing anything but a pointer to a data member fails to compile.
template <auto M> struct MemberOf;
// Recovers the class from the member pointer: &Procedure::name gives Procedure. That lets col be
// called with the member alone.
template <class C, class V, V C::*M> struct MemberOf<M> {
    using Class = C;
};

// Builds one column from a field. M is a template argument, so the lambdas capture nothing, and
// the from and to overloads are picked by the field's type at compile time. A field type without a
// matching pair of overloads does not compile.
template <auto M> Column<typename MemberOf<M>::Class> col(const char *name, bool tableColumn = true)
{
    using C = typename MemberOf<M>::Class;
    return {name, tableColumn, [](const C &r) { return json::from(r.*M); },
            [](C &r, const QJsonValue &v) { json::to(v, r.*M); }};
}

} // namespace

// #f makes the field's name the column name, so the two must be spelled alike; renaming a field in
// the struct also changes the column it is matched with.
#define BC_COL(T, f) col<&T::f>(#f)
// For a field that a query may fill but that is not a column of the record's own table. Rows still
// set it by name, but tableColumn is false.
#define BC_JOINED(T, f) col<&T::f>(#f, false)

// As in the specialisations below, the list is built once, on the first call, and never changes.
// References and pointers to its entries stay valid until the program ends, which recordsFromRows
// relies on when it looks up the setters once for all rows.
template <> const std::vector<Column<Subspecialty>> &columnsOf<Subspecialty>()
{
    using T = Subspecialty;
    static const std::vector<Column<T>> c{BC_COL(T, id), BC_COL(T, name), BC_COL(T, sort_order),
                                          BC_COL(T, created_at)};
    return c;
}

// subspecialty_name is joined, while subspecialty_id is a column of the table itself.
template <> const std::vector<Column<Procedure>> &columnsOf<Procedure>()
{
    using T = Procedure;
    static const std::vector<Column<T>> c{BC_COL(T, id),         BC_COL(T, subspecialty_id), BC_COL(T, name),
                                          BC_COL(T, cpt_codes),  BC_COL(T, sort_order),      BC_COL(T, created_at),
                                          BC_COL(T, updated_at), BC_COL(T, body_part),       BC_JOINED(T, subspecialty_name)};
    return c;
}

template <> const std::vector<Column<SharedContent>> &columnsOf<SharedContent>()
{
    using T = SharedContent;
    static const std::vector<Column<T>> c{
        BC_COL(T, id),         BC_COL(T, procedure_id),      BC_COL(T, overview), BC_COL(T, indications),
        BC_COL(T, anatomy),    BC_COL(T, general_notes),     BC_COL(T, updated_at), BC_COL(T, contraindications),
        BC_COL(T, evidence),   BC_COL(T, evidence_notes),    BC_COL(T, video_links)};
    return c;
}

// subspecialty_ids is joined; the single subspecialty_id and primary_specialty_id are columns of
// the table.
template <> const std::vector<Column<Surgeon>> &columnsOf<Surgeon>()
{
    using T = Surgeon;
    static const std::vector<Column<T>> c{
        BC_COL(T, id),         BC_COL(T, name),          BC_COL(T, role),
        BC_COL(T, created_at), BC_COL(T, subspecialty_id), BC_COL(T, primary_specialty_id),
        BC_COL(T, photo_path), BC_COL(T, photo_storage_path), BC_JOINED(T, subspecialty_ids)};
    return c;
}

// Has no id column: the record consists of the two ids it links.
template <> const std::vector<Column<SurgeonSubspecialty>> &columnsOf<SurgeonSubspecialty>()
{
    using T = SurgeonSubspecialty;
    static const std::vector<Column<T>> c{BC_COL(T, surgeon_id), BC_COL(T, subspecialty_id)};
    return c;
}

template <> const std::vector<Column<ProcedureOverride>> &columnsOf<ProcedureOverride>()
{
    using T = ProcedureOverride;
    // A column missing from this list is skipped without an error when a row is read and its field
    // keeps the default, so a new table column needs both a struct field and an entry here.
    static const std::vector<Column<T>> c{
        BC_COL(T, id),
        BC_COL(T, procedure_id),
        BC_COL(T, surgeon_id),
        BC_COL(T, setup),
        BC_COL(T, draping),
        BC_COL(T, postop),
        BC_COL(T, pearls),
        BC_COL(T, updated_at),
        BC_COL(T, glove_size),
        BC_COL(T, gown_size),
        BC_COL(T, music),
        BC_COL(T, suture_preference),
        BC_COL(T, general_notes),
        BC_COL(T, operative_note),
        BC_COL(T, selected_position),
        BC_COL(T, tourniquet),
        BC_COL(T, tourniquet_sterile),
        BC_COL(T, xray_preop_notes),
        BC_COL(T, xray_intraop_notes),
        BC_COL(T, xray_postop_notes),
        BC_COL(T, custom_cpt),
        BC_COL(T, bump_type),
        BC_COL(T, positioning_extras),
        BC_COL(T, fluoroscopy),
        BC_COL(T, txa_used),
        BC_COL(T, txa_predose),
        BC_COL(T, txa_enddose),
        BC_COL(T, table_type),
        BC_COL(T, imaging_notes),
    };
    return c;
}

template <> const std::vector<Column<ProcedureStep>> &columnsOf<ProcedureStep>()
{
    using T = ProcedureStep;
    static const std::vector<Column<T>> c{
        BC_COL(T, id),          BC_COL(T, procedure_id), BC_COL(T, surgeon_id),     BC_COL(T, step_number),
        BC_COL(T, step_text),   BC_COL(T, is_critical),  BC_COL(T, created_at),     BC_COL(T, comment),
        BC_COL(T, is_highlighted), BC_COL(T, cloud_id),  BC_COL(T, cloud_order)};
    return c;
}

template <> const std::vector<Column<Instrument>> &columnsOf<Instrument>()
{
    using T = Instrument;
    static const std::vector<Column<T>> c{BC_COL(T, id),    BC_COL(T, name),      BC_COL(T, category),
                                          BC_COL(T, vendor), BC_COL(T, notes),    BC_COL(T, is_custom),
                                          BC_COL(T, created_at)};
    return c;
}

// Repeats the seven Instrument columns and adds those of the card entry. The two lists are
// independent, so a column added to Instrument does not appear here by itself.
template <> const std::vector<Column<CardInstrument>> &columnsOf<CardInstrument>()
{
    using T = CardInstrument;
    static const std::vector<Column<T>> c{
        BC_COL(T, id),           BC_COL(T, name),       BC_COL(T, category),      BC_COL(T, vendor),
        BC_COL(T, notes),        BC_COL(T, is_custom),  BC_COL(T, created_at),    BC_COL(T, procedure_id),
        BC_COL(T, surgeon_id),   BC_COL(T, instrument_id), BC_COL(T, sort_order), BC_COL(T, cloud_id)};
    return c;
}

template <> const std::vector<Column<Implant>> &columnsOf<Implant>()
{
    using T = Implant;
    static const std::vector<Column<T>> c{BC_COL(T, id),        BC_COL(T, procedure_id), BC_COL(T, surgeon_id),
                                          BC_COL(T, implant_name), BC_COL(T, size),      BC_COL(T, detail),
                                          BC_COL(T, sort_order), BC_COL(T, created_at),  BC_COL(T, cloud_id)};
    return c;
}

// procedure_name is joined, so a row from getAllMedia can fill it although the media table has no
// such column.
template <> const std::vector<Column<MediaItem>> &columnsOf<MediaItem>()
{
    using T = MediaItem;
    static const std::vector<Column<T>> c{
        BC_COL(T, id),           BC_COL(T, procedure_id), BC_COL(T, surgeon_id),   BC_COL(T, file_name),
        BC_COL(T, file_path),    BC_COL(T, media_type),   BC_COL(T, section),      BC_COL(T, caption),
        BC_COL(T, created_at),   BC_COL(T, context),      BC_COL(T, sort_order),   BC_COL(T, display_size),
        BC_COL(T, custom_section_id), BC_COL(T, storage_path), BC_COL(T, cloud_id), BC_JOINED(T, procedure_name)};
    return c;
}

template <> const std::vector<Column<OrSession>> &columnsOf<OrSession>()
{
    using T = OrSession;
    static const std::vector<Column<T>> c{BC_COL(T, id),         BC_COL(T, procedure_id), BC_COL(T, surgeon_id),
                                          BC_COL(T, started_at), BC_COL(T, completed_at), BC_COL(T, steps_done),
                                          BC_COL(T, notes)};
    return c;
}

// Has no id column; a lookup of "id" among these columns finds nothing.
template <> const std::vector<Column<Setting>> &columnsOf<Setting>()
{
    using T = Setting;
    static const std::vector<Column<T>> c{BC_COL(T, key), BC_COL(T, value), BC_COL(T, updated_at)};
    return c;
}

template <> const std::vector<Column<CustomSection>> &columnsOf<CustomSection>()
{
    using T = CustomSection;
    static const std::vector<Column<T>> c{BC_COL(T, id),       BC_COL(T, name),  BC_COL(T, sort_order),
                                          BC_COL(T, created_at), BC_COL(T, evidence), BC_COL(T, notes),
                                          BC_COL(T, video_links), BC_COL(T, section_type)};
    return c;
}

// The same four names that getNoteSections selects.
template <> const std::vector<Column<NoteSection>> &columnsOf<NoteSection>()
{
    using T = NoteSection;
    static const std::vector<Column<T>> c{BC_COL(T, id), BC_COL(T, name), BC_COL(T, sort_order),
                                          BC_COL(T, created_at)};
    return c;
}

// The same eight names as kPageColumns in notesRepo.cpp; a name added on one side only never
// reaches the record. content is set after decryptRows has run, so the setter gets the decrypted
// text.
template <> const std::vector<Column<NotePage>> &columnsOf<NotePage>()
{
    using T = NotePage;
    static const std::vector<Column<T>> c{BC_COL(T, id),         BC_COL(T, section_id), BC_COL(T, title),
                                          BC_COL(T, content),    BC_COL(T, sort_order), BC_COL(T, created_at),
                                          BC_COL(T, updated_at), BC_COL(T, attachments)};
    return c;
}

template <> const std::vector<Column<DocumentAnnotation>> &columnsOf<DocumentAnnotation>()
{
    using T = DocumentAnnotation;
    static const std::vector<Column<T>> c{BC_COL(T, id),     BC_COL(T, media_id), BC_COL(T, type),
                                          BC_COL(T, page),   BC_COL(T, anchor),   BC_COL(T, color),
                                          BC_COL(T, text),   BC_COL(T, created_at), BC_COL(T, cloud_id)};
    return c;
}

// Has no id of its own, unlike DocumentAnnotation, and is tied to its picture by media_id alone.
template <> const std::vector<Column<ImageAnnotation>> &columnsOf<ImageAnnotation>()
{
    using T = ImageAnnotation;
    static const std::vector<Column<T>> c{BC_COL(T, media_id), BC_COL(T, layer_data), BC_COL(T, updated_at)};
    return c;
}

#undef BC_COL
#undef BC_JOINED

} // namespace bc::db
