// Row records of the vault tables, one plain struct per table, with the fields named exactly as the
// columns (plus the joined fields some reads add), and a small column table per record so that code
// can read, write and check fields by column name (field-map updates, pushes, merges, JSON forms).
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace bc::db {

// A nullable text column without a default: std::nullopt is SQL NULL.
using OptText = std::optional<QString>;
using OptInt = std::optional<qint64>;

// Integer primary keys are 0 for a record that is not stored yet (SQLite never hands out 0).

struct Subspecialty {
    QString id;
    QString name;
    qint64 sort_order = 0;
    QString created_at;
    bool operator==(const Subspecialty &) const = default;
};

struct Procedure {
    QString id;
    QString subspecialty_id;
    QString name;
    OptText cpt_codes; // JSON text of a list of code texts, as stored
    qint64 sort_order = 0;
    QString created_at;
    QString updated_at;
    QString body_part;
    OptText subspecialty_name; // joined in list reads
    bool operator==(const Procedure &) const = default;
};

// procedure_shared: what every surgeon sees of a procedure. Read decrypted, with the two JSON lists parsed.
struct SharedContent {
    qint64 id = 0;
    QString procedure_id;
    QString overview;
    QString indications;
    QString anatomy;
    QString general_notes;
    QString updated_at;
    QString contraindications;
    QJsonArray evidence; // EvidenceReference objects
    QString evidence_notes;
    QJsonArray video_links; // VideoLink objects
    bool operator==(const SharedContent &) const = default;
};

struct Surgeon {
    QString id;
    QString name;
    QString role = QStringLiteral("surgeon");
    QString created_at;
    OptText subspecialty_id;
    OptText primary_specialty_id;
    QString photo_path;
    QString photo_storage_path;
    QStringList subspecialty_ids; // the surgeon's link rows, added by the list read
    bool operator==(const Surgeon &) const = default;
};

struct SurgeonSubspecialty {
    QString surgeon_id;
    QString subspecialty_id;
    bool operator==(const SurgeonSubspecialty &) const = default;
};

// procedure_overrides: one surgeon's card fields. Read decrypted, with postop, pearls and custom_cpt parsed.
struct ProcedureOverride {
    qint64 id = 0;
    QString procedure_id;
    QString surgeon_id;
    QString setup;
    QString draping;
    QJsonObject postop; // post-op box name -> text
    QJsonArray pearls;  // {type, text} entries (older rows may hold bare texts)
    QString updated_at;
    QString glove_size;
    QString gown_size;
    QString music;
    QString suture_preference;
    QString general_notes;
    QString operative_note;
    QString selected_position;
    qint64 tourniquet = 0;
    QString tourniquet_sterile;
    QString xray_preop_notes;
    QString xray_intraop_notes;
    QString xray_postop_notes;
    QJsonArray custom_cpt; // CptEntry objects (older rows may hold bare code texts)
    QString bump_type;
    QString positioning_extras;
    QString fluoroscopy;
    bool txa_used = false;
    bool txa_predose = false;
    bool txa_enddose = false;
    QString table_type;
    QString imaging_notes;
    bool operator==(const ProcedureOverride &) const = default;
};

struct ProcedureStep {
    qint64 id = 0;
    QString procedure_id;
    QString surgeon_id;
    qint64 step_number = 0; // 1-based position
    QString step_text;
    bool is_critical = false;
    QString created_at;
    QString comment;
    bool is_highlighted = false;
    OptText cloud_id;
    OptInt cloud_order;
    bool operator==(const ProcedureStep &) const = default;
};

// instruments: the vault's instrument library.
struct Instrument {
    qint64 id = 0;
    QString name;
    OptText category;
    OptText vendor;
    OptText notes;
    bool is_custom = false;
    QString created_at;
    bool operator==(const Instrument &) const = default;
};

// A card's instrument: the library instrument's columns (id is the instrument's id) with the columns of
// its procedure_instruments link. procedure_id, surgeon_id and instrument_id are filled by the reads
// that select them (whole-procedure and search reads); a card read leaves the first two empty.
struct CardInstrument {
    qint64 id = 0;
    QString name;
    OptText category;
    OptText vendor;
    OptText notes;
    bool is_custom = false;
    QString created_at;
    QString procedure_id;
    QString surgeon_id;
    qint64 instrument_id = 0;
    qint64 sort_order = 0;
    OptText cloud_id;
    bool operator==(const CardInstrument &) const = default;
};

struct Implant {
    qint64 id = 0;
    QString procedure_id;
    QString surgeon_id;
    QString implant_name;
    OptText size;
    OptText detail;
    qint64 sort_order = 0;
    QString created_at;
    OptText cloud_id;
    bool operator==(const Implant &) const = default;
};

struct MediaItem {
    qint64 id = 0;
    OptText procedure_id;
    OptText surgeon_id;
    QString file_name;
    QString file_path;
    QString media_type; // "image", "video" or "document"
    OptText section;
    OptText caption;
    QString created_at;
    QString context = QStringLiteral("procedure");
    qint64 sort_order = 0;
    QString display_size = QStringLiteral("medium");
    OptText custom_section_id;
    OptText storage_path;
    OptText cloud_id;
    OptText procedure_name; // joined by the all-media read
    bool operator==(const MediaItem &) const = default;
};

struct OrSession {
    qint64 id = 0;
    QString procedure_id;
    QString surgeon_id;
    QString started_at;
    OptText completed_at;
    QString steps_done = QStringLiteral("[]"); // JSON text of completed step indices
    QString notes;
    bool operator==(const OrSession &) const = default;
};

struct Setting {
    QString key;
    QString value;
    QString updated_at;
    bool operator==(const Setting &) const = default;
};

struct CustomSection {
    QString id;
    QString name;
    qint64 sort_order = 0;
    QString created_at;
    QString evidence = QStringLiteral("[]");    // JSON text of EvidenceReference objects, as stored
    QString notes;
    QString video_links = QStringLiteral("[]"); // JSON text of VideoLink objects, as stored
    QString section_type = QStringLiteral("evidence");
    bool operator==(const CustomSection &) const = default;
};

struct NoteSection {
    QString id;
    QString name = QStringLiteral("New Section");
    qint64 sort_order = 0;
    QString created_at;
    bool operator==(const NoteSection &) const = default;
};

struct NotePage {
    QString id;
    QString section_id;
    QString title = QStringLiteral("Untitled Page");
    QString content = QStringLiteral("{}"); // the editor's document JSON, decrypted
    qint64 sort_order = 0;
    QString created_at;
    QString updated_at;
    QString attachments = QStringLiteral("[]"); // JSON text of NoteAttachment objects
    bool operator==(const NotePage &) const = default;
};

struct DocumentAnnotation {
    qint64 id = 0;
    qint64 media_id = 0;
    QString type; // "highlight" or "note"
    OptInt page;  // 1-based PDF page; none for a Word document
    QString anchor = QStringLiteral("{}"); // JSON text of the AnnotationAnchor
    QString color = QStringLiteral("#fde047");
    QString text;
    QString created_at;
    OptText cloud_id;
    bool operator==(const DocumentAnnotation &) const = default;
};

struct ImageAnnotation {
    qint64 media_id = 0;
    QString layer_data = QStringLiteral("{}"); // JSON text of the ImageAnnotationLayer
    QString updated_at;
    bool operator==(const ImageAnnotation &) const = default;
};

// ---- Columns by name ---------------------------------------------------------------------------

// One field of a record: its column name, whether it is a column of the record's own table(s) (false
// for joined or collected fields such as subspecialty_name), and typed access through JSON values.
template <class T> struct Column {
    const char *name;
    bool tableColumn;
    QJsonValue (*get)(const T &);
    void (*set)(T &, const QJsonValue &);
};

// The fields of T in column order (specialised for every record above).
template <class T> const std::vector<Column<T>> &columnsOf();
template <> const std::vector<Column<Subspecialty>> &columnsOf<Subspecialty>();
template <> const std::vector<Column<Procedure>> &columnsOf<Procedure>();
template <> const std::vector<Column<SharedContent>> &columnsOf<SharedContent>();
template <> const std::vector<Column<Surgeon>> &columnsOf<Surgeon>();
template <> const std::vector<Column<SurgeonSubspecialty>> &columnsOf<SurgeonSubspecialty>();
template <> const std::vector<Column<ProcedureOverride>> &columnsOf<ProcedureOverride>();
template <> const std::vector<Column<ProcedureStep>> &columnsOf<ProcedureStep>();
template <> const std::vector<Column<Instrument>> &columnsOf<Instrument>();
template <> const std::vector<Column<CardInstrument>> &columnsOf<CardInstrument>();
template <> const std::vector<Column<Implant>> &columnsOf<Implant>();
template <> const std::vector<Column<MediaItem>> &columnsOf<MediaItem>();
template <> const std::vector<Column<OrSession>> &columnsOf<OrSession>();
template <> const std::vector<Column<Setting>> &columnsOf<Setting>();
template <> const std::vector<Column<CustomSection>> &columnsOf<CustomSection>();
template <> const std::vector<Column<NoteSection>> &columnsOf<NoteSection>();
template <> const std::vector<Column<NotePage>> &columnsOf<NotePage>();
template <> const std::vector<Column<DocumentAnnotation>> &columnsOf<DocumentAnnotation>();
template <> const std::vector<Column<ImageAnnotation>> &columnsOf<ImageAnnotation>();

template <class T> const Column<T> *findColumn(const QString &name)
{
    for (const auto &c : columnsOf<T>())
        if (name == QLatin1String(c.name))
            return &c;
    return nullptr;
}

// True when name is a column of T's own table(s).
template <class T> bool isTableColumn(const QString &name)
{
    const auto *c = findColumn<T>(name);
    return c && c->tableColumn;
}

// The field's value as JSON (undefined when T has no such field).
template <class T> QJsonValue fieldValue(const T &row, const QString &name)
{
    const auto *c = findColumn<T>(name);
    return c ? c->get(row) : QJsonValue(QJsonValue::Undefined);
}

// Sets a field from JSON (null or undefined give the field's empty value); false for an unknown name.
template <class T> bool setField(T &row, const QString &name, const QJsonValue &value)
{
    const auto *c = findColumn<T>(name);
    if (!c)
        return false;
    c->set(row, value);
    return true;
}

// The record as an object keyed by column name (JSON columns as parsed values, NULL as null).
template <class T> QJsonObject toJson(const T &row)
{
    QJsonObject o;
    for (const auto &c : columnsOf<T>())
        o.insert(QLatin1String(c.name), c.get(row));
    return o;
}

// A record from an object keyed by column name; keys the record lacks are ignored, missing fields
// keep their defaults.
template <class T> T fromJson(const QJsonObject &o)
{
    T row;
    for (const auto &c : columnsOf<T>()) {
        auto it = o.constFind(QLatin1String(c.name));
        if (it != o.constEnd())
            c.set(row, *it);
    }
    return row;
}

// Typed conversions used by the column tables (exposed for repositories that read SQL values).
namespace json {
QJsonValue from(const QString &v);
QJsonValue from(const OptText &v);
QJsonValue from(qint64 v);
QJsonValue from(const OptInt &v);
QJsonValue from(bool v);
QJsonValue from(const QJsonArray &v);
QJsonValue from(const QJsonObject &v);
QJsonValue from(const QStringList &v);
void to(const QJsonValue &j, QString &v);
void to(const QJsonValue &j, OptText &v);
void to(const QJsonValue &j, qint64 &v);
void to(const QJsonValue &j, OptInt &v);
void to(const QJsonValue &j, bool &v); // true, a number other than 0, or the text "1" / "true"
void to(const QJsonValue &j, QJsonArray &v);
void to(const QJsonValue &j, QJsonObject &v);
void to(const QJsonValue &j, QStringList &v);
} // namespace json

} // namespace bc::db
