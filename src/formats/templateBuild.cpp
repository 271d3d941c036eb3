/*
 * Reads a procedure out of the database and builds its template entry in memory: the shared
 * content, a card per surgeon, and the pictures and documents as Base64. procedureWithCards loads
 * the card rows of all surgeons at once, and surgeonCard picks out each surgeon's share.
 * buildProcedureTemplate then walks the media one by one, asking mediaGoesAlong which rows belong.
 * Videos are counted or listed as references, and their bytes are not read.
 */
#include "core/log.h"
#include "db/annotationRepo.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "formats/templateImport.h"

#include <QFile>
#include <qcoro/qcorotimer.h>
#include <QJsonDocument>

namespace bc::formats {

namespace {

// The record's table columns in column order.
template <class T> Json recordJson(const T &row)
{
    Json o = Json::object();
    // Driven by the record's column list, so a new table column is exported without a change here;
    // fields that are not table columns are left out.
    for (const auto &c : db::columnsOf<T>())
        if (c.tableColumn)
            o.insert(QLatin1String(c.name), Json::fromQt(c.get(row)));
    return o;
}

// Written field by field, unlike the rows that go through recordJson: a field added to
// CardInstrument is not exported until it is named here. is_custom is written as 1 or 0, not as
// true or false.
Json instrumentJson(const db::CardInstrument &i)
{
    Json o = Json::object();
    o.insert(QStringLiteral("name"), Json(i.name));
    o.insert(QStringLiteral("category"), i.category ? Json(*i.category) : Json(nullptr));
    o.insert(QStringLiteral("is_custom"), Json(i.is_custom ? 1 : 0));
    o.insert(QStringLiteral("surgeon_id"), Json(i.surgeon_id));
    o.insert(QStringLiteral("sort_order"), Json(i.sort_order));
    o.insert(QStringLiteral("cloud_id"), i.cloud_id ? Json(*i.cloud_id) : Json(nullptr));
    return o;
}

// The fallback when no read port is given. It has nothing to await, so the read runs on the
// calling thread; a missing path or a failed open gives none, and the caller leaves the item out.
QCoro::Task<std::optional<QString>> readLocalBase64(db::MediaItem row)
{
    if (row.file_path.isEmpty())
        co_return std::nullopt;
    QFile f(row.file_path);
    if (!f.open(QIODevice::ReadOnly))
        co_return std::nullopt;
    co_return QString::fromLatin1(f.readAll().toBase64());
}

Json docAnnotationJson(const db::DocumentAnnotation &a)
{
    Json o = Json::object();
    o.insert(QStringLiteral("type"), Json(a.type));
    o.insert(QStringLiteral("page"), a.page ? Json(*a.page) : Json(nullptr));
    // The anchor is stored as JSON text and is nested here as an object; text that parses to
    // anything else becomes an empty object.
    const Json anchor = parseJson(a.anchor.toUtf8());
    o.insert(QStringLiteral("anchor"), anchor.isObject() ? anchor : Json::object());
    o.insert(QStringLiteral("color"), Json(a.color.isEmpty() ? QStringLiteral("#fde047") : a.color));
    o.insert(QStringLiteral("text"), Json(a.text));
    return o;
}

// The surgeons that have a row of the card, in the order first met.
QStringList surgeonsWithRows(const QList<db::ProcedureOverride> &overrides, const QList<db::ProcedureStep> &steps,
                             const QList<db::CardInstrument> &instruments, const QList<db::Implant> &implants)
{
    // Overrides are looked at first, then steps, instruments and implants. With an override of B
    // and steps of A and B, the order is B, A. Rows with an empty surgeon id add nobody.
    QStringList surgeons;
    auto add = [&](const QString &id) {
        if (!id.isEmpty() && !surgeons.contains(id))
            surgeons << id;
    };
    for (const auto &o : overrides)
        add(o.surgeon_id);
    for (const auto &s : steps)
        add(s.surgeon_id);
    for (const auto &i : instruments)
        add(i.surgeon_id);
    for (const auto &i : implants)
        add(i.surgeon_id);
    return surgeons;
}

// A procedure's card rows of every surgeon.
struct CardRows {
    QList<db::ProcedureOverride> overrides;
    QList<db::ProcedureStep> steps;
    QList<db::CardInstrument> instruments;
    QList<db::Implant> implants;
};

// One read per kind of row covers every surgeon, so building several cards needs no further
// queries for these rows.
CardRows cardRowsOf(const QString &procId)
{
    return {db::getAllOverridesForProcedure(procId), db::getAllStepsForProcedure(procId),
            db::getAllInstrumentsForProcedure(procId), db::getAllImplantsForProcedure(procId)};
}

// One surgeon's card, its steps in step order.
BundleSurgeonCard surgeonCard(const QString &sid, const QString &name, const CardRows &rows)
{
    BundleSurgeonCard card;
    card.surgeon_id = sid;
    card.surgeon_name = name;
    // A surgeon without an override row keeps the card's default override_; were there several
    // rows, the last would win.
    for (const auto &o : rows.overrides)
        if (o.surgeon_id == sid)
            card.override_ = recordJson(o);
    QList<db::ProcedureStep> mine;
    for (const auto &s : rows.steps)
        if (s.surgeon_id == sid)
            mine.append(s);
    // The sort is stable, so steps that share a number keep the order in which they were read: 2a,
    // 1, 2b becomes 1, 2a, 2b.
    std::stable_sort(mine.begin(), mine.end(), [](const auto &a, const auto &b) { return a.step_number < b.step_number; });
    for (const auto &s : mine)
        card.steps.append(recordJson(s));
    for (const auto &i : rows.instruments)
        if (i.surgeon_id == sid)
            card.instruments.append(instrumentJson(i));
    for (const auto &i : rows.implants)
        if (i.surgeon_id == sid)
            card.implants.append(recordJson(i));
    return card;
}

// The name in the list wins; the one carried by the procedure is used only when its specialty id
// is not in the list.
QString specialtyNameOf(const db::Procedure &procedure, const QList<db::Subspecialty> &specialties)
{
    for (const auto &s : specialties)
        if (s.id == procedure.subspecialty_id)
            return s.name;
    return procedure.subspecialty_name.value_or(QString());
}

// Media of the procedure level go along; a surgeon's only when that surgeon's card does.
bool mediaGoesAlong(const db::MediaItem &m, const std::optional<QString> &surgeonId, const BuildOptions &options)
{
    const QString owner = m.surgeon_id.value_or(QString());
    if (owner.isEmpty())
        return true;
    if (surgeonId && owner != *surgeonId)
        return false;
    // At this point a given surgeonId equals the owner, so keepSurgeonIds matters only when no
    // surgeon was chosen. With the set {A}, A's media go along and B's do not; without a set,
    // everyone's do.
    return surgeonId || !options.keepSurgeonIds || options.keepSurgeonIds->contains(owner);
}

// The caller must have checked that storage_path is set, because it is dereferenced here without a
// test.
BundleVideoRef videoRef(const db::MediaItem &m)
{
    BundleVideoRef v;
    v.export_key = m.id;
    v.file_name = m.file_name;
    v.context = m.context.isEmpty() ? QStringLiteral("video") : m.context;
    v.sort_order = m.sort_order;
    v.surgeon_id = m.surgeon_id;
    v.storage_path = *m.storage_path;
    return v;
}


// The procedure's fields, shared content and cards (of surgeonId, else of every surgeon with rows).
BundleProcedure procedureWithCards(const db::Procedure &procedure, const QList<db::Subspecialty> &specialties,
                                   const QHash<QString, QString> &surgeonNames, const std::optional<QString> &surgeonId)
{
    const QString procId = procedure.id;
    const auto shared = db::getSharedContentFull(procId);
    const CardRows rows = cardRowsOf(procId);
    // A chosen surgeon gets a card even without any rows; otherwise only surgeons with at least
    // one row get one.
    const QStringList surgeons =
        surgeonId ? QStringList{*surgeonId} : surgeonsWithRows(rows.overrides, rows.steps, rows.instruments, rows.implants);

    BundleProcedure out;
    out.id = procId;
    out.name = procedure.name;
    out.subspecialty_id = procedure.subspecialty_id;
    out.subspecialty_name = specialtyNameOf(procedure, specialties);
    out.body_part = procedure.body_part;
    out.shared_content = shared ? recordJson(*shared) : Json::object();
    // A surgeon missing from surgeonNames appears under the id instead of a name.
    for (const QString &sid : surgeons)
        out.surgeon_data.push_back(surgeonCard(sid, surgeonNames.value(sid, sid), rows));
    return out;
}

} // namespace

TemplateMedia templateMedia(const db::MediaItem &m, const QString &data)
{
    TemplateMedia t;
    // The key is this vault's media id, which lets an import match the entry to the id it has
    // there.
    t.export_key = m.id;
    t.file_name = m.file_name;
    t.context = m.context;
    t.media_type = m.media_type;
    t.sort_order = m.sort_order;
    t.surgeon_id = m.surgeon_id;
    t.data = data;
    if (const auto layer = db::getImageAnnotation(m.id))
        t.image_annotation = Json::fromQt(*layer);
    for (const auto &a : db::getAnnotationsForMedia(m.id))
        t.doc_annotations.append(docAnnotationJson(a));
    return t;
}

QCoro::Task<BundleProcedure> buildProcedureTemplate(db::Procedure procedure, QList<db::Subspecialty> specialties,
                                                    QHash<QString, QString> surgeonNames,
                                                    std::optional<QString> surgeonId, BuildOptions options,
                                                    TemplatePorts ports)
{
    BundleProcedure out = procedureWithCards(procedure, specialties, surgeonNames, surgeonId);
    // Without media the list is empty, so the video counts below stay at zero too.
    const QList<db::MediaItem> media = options.withMedia ? db::getMediaForProcedure(procedure.id) : QList<db::MediaItem>();

    int videos = 0;
    for (const db::MediaItem &m : media) {
        if (!mediaGoesAlong(m, surgeonId, options))
            continue;
        if (m.media_type == QLatin1String("video")) {
            // Counted before the reference is considered, so a video without a storage path still
            // shows up in skipped_videos.
            ++videos;
            if (options.withVideoRefs && m.storage_path && !m.storage_path->isEmpty())
                out.video_refs.push_back(videoRef(m));
            continue;
        }
        QCoro::Task<std::optional<QString>> reading = ports.readMediaAsBase64 ? ports.readMediaAsBase64(m) : readLocalBase64(m);
        const std::optional<QString> data = co_await reading;
        // An item that gives no bytes is left out of the template without being counted.
        if (!data || data->isEmpty())
            continue;
        out.media.push_back(templateMedia(m, *data));
        // One picture per turn of the event loop: a card with many pictures never holds the window.
        QCoro::Task<> yielding = QCoro::sleepFor(std::chrono::milliseconds(0));
        co_await yielding;
    }
    // Videos carried as references do not count as skipped: 3 videos with 2 references give 1. The
    // cast keeps the subtraction signed, as size() is unsigned.
    out.skipped_videos = videos - qint64(out.video_refs.size());
    co_return out;
}

} // namespace bc::formats
