/*
 * Carries a surgeon's card for one procedure through a JSON template: gathers it from the
 * database, writes it, reads it back with checks, and stores it under a chosen procedure and
 * surgeon. On export, buildProcedureTemplateFile collects the rows, collectTemplateMedia adds
 * pictures and documents as Base64, and toJson shapes the document. On import,
 * readProcedureTemplate checks the document and importProcedureTemplate writes it. Files go in
 * first, because overlays and the card's custom position need the map from exported keys to new
 * row ids. TemplatePorts supplies the data folder, the user and optional file reading; without a
 * user nothing is queued for the cloud.
 */
#include "formats/procedureTemplate.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "core/fieldLimits.h"
#include "core/idStamp.h"
#include "core/log.h"
#include "core/names.h"
#include "db/annotationRepo.h"
#include "db/cardRepo.h"
#include "db/mediaRepo.h"
#include "formats/cardChecks.h"
#include "formats/userFiles.h"
#include "media/mediaStorage.h"
#include "media/offThread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSet>
#include <qcoro/qcorotimer.h>

namespace bc::formats {

namespace {


// The card fields the card upsert writes (every one of them, so all change with a template).
const QStringList kCardFields = {
    QStringLiteral("setup"), QStringLiteral("draping"), QStringLiteral("postop"), QStringLiteral("pearls"),
    QStringLiteral("glove_size"), QStringLiteral("gown_size"), QStringLiteral("music"), QStringLiteral("suture_preference"),
    QStringLiteral("general_notes"), QStringLiteral("operative_note"), QStringLiteral("selected_position"),
    QStringLiteral("tourniquet"), QStringLiteral("tourniquet_sterile"), QStringLiteral("xray_preop_notes"),
    QStringLiteral("xray_intraop_notes"), QStringLiteral("xray_postop_notes"), QStringLiteral("custom_cpt"),
    QStringLiteral("table_type"), QStringLiteral("imaging_notes"), QStringLiteral("bump_type"),
    QStringLiteral("positioning_extras"), QStringLiteral("fluoroscopy"), QStringLiteral("txa_used"),
    QStringLiteral("txa_predose"), QStringLiteral("txa_enddose")};

// The record's table columns in column order.
template <class T> Json templateRecordJson(const T &row)
{
    Json o = Json::object();
    // Columns not marked tableColumn are left out, so the record holds just what the table itself
    // stores.
    for (const auto &c : db::columnsOf<T>())
        if (c.tableColumn)
            o.insert(QLatin1String(c.name), Json::fromQt(c.get(row)));
    return o;
}

// Built by hand rather than from the column list: is_custom travels as 1 or 0, and a missing
// category or cloud_id is written as null, so the keys are the same for each instrument.
Json templateInstrumentJson(const db::CardInstrument &i)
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

QCoro::Task<std::optional<QString>> readRowBase64(db::MediaItem row, TemplatePorts ports)
{
    // A reader given in the ports replaces the disk access below, including its folder and size
    // checks.
    if (ports.readMediaAsBase64) {
        QCoro::Task<std::optional<QString>> reading = ports.readMediaAsBase64(row);
        co_return co_await reading;
    }
    const QString root = QDir(ports.appDataDir.isEmpty() ? bc::appDataDir() : ports.appDataDir).absolutePath();
    const QString path = row.file_path;
    // The path is made absolute and cleaned before the comparison, so "/data/../other/a.png" is
    // seen as "/other/a.png" and refused. The slash added to the root keeps "/data2/a.png" from
    // matching the root "/data".
    if (path.isEmpty() || !QDir::cleanPath(QFileInfo(path).absoluteFilePath()).startsWith(root + u'/'))
        co_return std::nullopt;
    // Reading and encoding run off the calling thread. The size is tested before readAll, so a
    // file over the limit is not loaded into memory; one of exactly the limit still passes.
    QFuture<media::WorkerResult<QString>> reading = media::offThread([path] {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxFileBytes)
            throw bc::Error(QStringLiteral("unreadable"));
        return QString::fromLatin1(f.readAll().toBase64());
    });
    media::WorkerResult<QString> read = co_await reading;
    co_return read.value;
}

// Works on single UTF-16 units and keeps the length: "Knee (left)" becomes "Knee__left_". Accented
// letters are replaced too, since just the ASCII ranges pass.
QString fileSafeName(const QString &text)
{
    QString out = text;
    for (QChar &c : out) {
        const char16_t u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')))
            c = u'_';
    }
    return out;
}

// Zero takes the plural, as in "0 images".
QString templatePlural(int n, const QString &one, const QString &many) { return n == 1 ? one : many; }

} // namespace

// ---- The file ------------------------------------------------------------------------------------

Json toJson(const ProcedureTemplateFile &f)
{
    Json o = Json::object();
    o.insert(QStringLiteral("version"), Json(f.version));
    // readProcedureTemplate refuses a document without exactly this type text, so the two must
    // change together.
    o.insert(QStringLiteral("type"), Json("procedure_template"));
    o.insert(QStringLiteral("procedure_id"), Json(f.procedure_id));
    o.insert(QStringLiteral("procedure_name"), Json(f.procedure_name));
    // An absent surgeon is written as null, which the reader turns back into none because it
    // accepts text alone for these two keys.
    o.insert(QStringLiteral("surgeon_id"), f.surgeon_id ? Json(*f.surgeon_id) : Json(nullptr));
    o.insert(QStringLiteral("surgeon_name"), f.surgeon_name ? Json(*f.surgeon_name) : Json(nullptr));
    o.insert(QStringLiteral("exported_at"), Json(f.exported_at));
    Json data = Json::object();
    data.insert(QStringLiteral("steps"), f.steps);
    data.insert(QStringLiteral("override"), f.override_);
    data.insert(QStringLiteral("instruments"), f.instruments);
    data.insert(QStringLiteral("implants"), f.implants);
    Json media = Json::array();
    for (const TemplateMedia &m : f.media) {
        Json e = formats::toJson(m);
        // The single-card file names the row's own order always.
        if (!e.contains(QStringLiteral("sort_order")))
            e.insert(QStringLiteral("sort_order"), Json(m.sort_order.value_or(0)));
        media.append(std::move(e));
    }
    data.insert(QStringLiteral("media"), std::move(media));
    o.insert(QStringLiteral("data"), std::move(data));
    return o;
}

// Reads the document in one pass and throws bc::Error at the first rule it breaks. Nothing is
// stored here, so a refused template leaves the database as it was.
ProcedureTemplateFile readProcedureTemplate(const Json &doc, const BundleLimits &limits)
{
    if (!doc.isObject() || doc["type"].toString() != QLatin1String("procedure_template") || !doc["data"].isObject())
        throw bc::Error(kNotProcedureTemplate);
    const Json &data = doc["data"];
    // A missing or null list reads as empty, but a value of another type, or a list with an entry
    // that is not an object, is refused. Later code can therefore look up keys in each row without
    // testing its type.
    auto list = [&data](const char *key) {
        const Json &v = data[key];
        if (v.isNullish())
            return Json::array();
        if (!v.isArray())
            throw bc::Error(QStringLiteral("The template's \"%1\" is not a list.").arg(QLatin1String(key)));
        for (const Json &row : v.items())
            if (!row.isObject())
                throw bc::Error(QStringLiteral("The template's \"%1\" holds an entry that is not an object.").arg(QLatin1String(key)));
        return v;
    };
    ProcedureTemplateFile f;
    f.version = int(doc["version"].toInteger(2));
    f.procedure_id = doc["procedure_id"].toText();
    f.procedure_name = doc["procedure_name"].toText();
    if (doc["surgeon_id"].isString())
        f.surgeon_id = doc["surgeon_id"].toString();
    if (doc["surgeon_name"].isString())
        f.surgeon_name = doc["surgeon_name"].toString();
    f.exported_at = doc["exported_at"].toText();
    f.steps = list("steps");
    f.instruments = list("instruments");
    f.implants = list("implants");
    const Json &override_ = data["override"];
    if (!override_.isNullish() && !override_.isObject())
        throw bc::Error(QStringLiteral("The template's \"override\" is not an object."));
    // A missing override becomes an empty object, which the import takes as "leave the card's
    // fields alone".
    f.override_ = override_.isObject() ? override_ : Json::object();
    // The content check runs on the normalised values set above, so it must stay after the lists
    // and the override are filled.
    checkCardContent(f.override_, f.steps, f.instruments, f.implants);
    if (f.procedure_name.size() > limits::kNameChars || f.surgeon_name.value_or(QString()).size() > limits::kNameChars)
        throw bc::Error(QStringLiteral("The template's procedure or surgeon name %1.").arg(longerThanText(limits::kNameChars)));
    // The media entries pass the same checks as a bundle's (names, places, sizes).
    Json wrapper = Json::object();
    // The media list is wrapped as one procedure entry of a bundle so that readProcedure can check
    // it; just the media of its result is kept.
    wrapper.insert(QStringLiteral("name"), Json(f.procedure_name));
    wrapper.insert(QStringLiteral("media"), list("media"));
    f.media = readProcedure(wrapper, limits).media;
    return f;
}

// "ACL Repair" with the surgeon "A B" gives "ACL_Repair_A_B" in front of the day. An empty
// procedure name becomes "template", and an absent or empty surgeon name drops out together with
// its underscore. The day is the UTC one, so near midnight it can differ from the local date.
QString procedureTemplateFileName(const QString &procedureName, const OptText &surgeonName, qint64 ms)
{
    const QString proc = procedureName.isEmpty() ? QStringLiteral("template") : fileSafeName(procedureName);
    const QString surgeon = surgeonName && !surgeonName->isEmpty() ? u'_' + fileSafeName(*surgeonName) : QString();
    return QStringLiteral("Bramblecrest_Template_%1%2_%3.json").arg(proc, surgeon, utcDay(ms));
}

// ---- Export --------------------------------------------------------------------------------------

QCoro::Task<CollectedMedia> collectTemplateMedia(QString procedureId, OptText surgeonId, TemplatePorts ports)
{
    // Gathers the files that travel with the card, in the order the repository returns them. One
    // that cannot be read is passed over, so it does not stop the export.
    CollectedMedia out;
    for (const db::MediaItem &row : db::getMediaForProcedure(procedureId)) {
        const QString owner = row.surgeon_id.value_or(QString());
        // A row without a surgeon is shared and goes along in each case. A row with an owner goes
        // along when that owner is the exported surgeon, so without a surgeonId just the shared
        // files remain.
        if (!owner.isEmpty() && (!surgeonId || owner != *surgeonId))
            continue;
        if (row.media_type == QLatin1String("video")) {
            // Videos are counted so that templateExportedText can say how many stayed behind.
            ++out.videosSkipped;
            continue;
        }
        QCoro::Task<std::optional<QString>> reading = readRowBase64(row, ports);
        const std::optional<QString> data = co_await reading;
        // The limit applies to the Base64 text, which is about a third longer than the file: 3
        // bytes become 4 characters.
        if (!data || data->isEmpty() || data->size() > kMaxBase64Chars)
            continue;
        TemplateMedia m = templateMedia(row, *data);
        // These four values are set on top of what templateMedia fills in. restoreTemplateMedia
        // writes them back through updateMediaMeta.
        m.sort_order = row.sort_order;
        m.display_size = row.display_size;
        m.caption = row.caption;
        m.section = row.section;
        out.media.push_back(std::move(m));
    }
    co_return out;
}

// Without a surgeon no steps, fields, instruments or implants are read, and the template carries
// just the shared files. The arguments are taken by value because the coroutine's frame has to own
// them while it is suspended.
QCoro::Task<TemplateExport> buildProcedureTemplateFile(QString procedureId, QString procedureName, OptText surgeonId,
                                                       OptText surgeonName, TemplatePorts ports)
{
    TemplateExport out;
    ProcedureTemplateFile &f = out.file;
    f.procedure_id = procedureId;
    f.procedure_name = procedureName.isEmpty() ? procedureId : procedureName;
    f.surgeon_id = surgeonId;
    // A surgeon without a name is shown by id, and a name given without an id is dropped, so
    // surgeon_name is set exactly when surgeon_id is.
    f.surgeon_name = surgeonId ? OptText(surgeonName.value_or(*surgeonId)) : std::nullopt;
    f.exported_at = isoTimeUtc(bc::clock().nowMs());
    if (surgeonId) {
        for (const db::ProcedureStep &s : db::getSteps(procedureId, *surgeonId))
            f.steps.append(templateRecordJson(s));
        // A surgeon may have no stored card for this procedure; override_ then keeps its initial
        // value and the other parts are still exported.
        if (const auto card = db::getOverride(procedureId, *surgeonId))
            f.override_ = templateRecordJson(*card);
        for (const db::CardInstrument &i : db::getInstrumentsForProcedure(procedureId, *surgeonId))
            f.instruments.append(templateInstrumentJson(i));
        for (const db::Implant &i : db::getImplants(procedureId, *surgeonId))
            f.implants.append(templateRecordJson(i));
    }
    QCoro::Task<CollectedMedia> collecting = collectTemplateMedia(procedureId, surgeonId, ports);
    CollectedMedia media = co_await collecting;
    f.media = std::move(media.media);
    out.videosSkipped = media.videosSkipped;
    co_return out;
}

// Asks for the path before the JSON is built, so a cancelled dialog costs no encoding and returns
// false. The day in the suggested name is that of saving, not the one in exported_at.
QCoro::Task<bool> saveProcedureTemplateFile(ProcedureTemplateFile file)
{
    const QString name = procedureTemplateFileName(file.procedure_name, file.surgeon_name, bc::clock().nowMs());
    const QString path = askJsonSavePath(QStringLiteral("Save procedure template"), name);
    if (path.isEmpty())
        co_return false;
    QCoro::Task<void> writing = writeChosenJson(path, toJson(file));
    co_await writing;
    co_return true;
}

QString openProcedureTemplateFile() { return askJsonOpenPath(QStringLiteral("Import procedure template")); }

// ---- Import --------------------------------------------------------------------------------------

QCoro::Task<int> uploadTemplateQueue(QList<MediaUploadJob> jobs, TemplatePorts ports)
{
    return uploadImportQueue(std::move(jobs), std::move(ports), 3);
}

// A custom position names a media row by id, and ids differ between databases. With 12 mapped to
// 40, "custom_12" becomes "custom_40"; an id the map lacks, or a tail that is no number, clears
// the position so that it cannot point at an unrelated picture. Other positions pass unchanged.
QJsonObject remapCustomPosition(QJsonObject override_, const QHash<qint64, qint64> &idMap)
{
    const QString position = override_.value(QStringLiteral("selected_position")).toString();
    if (!position.startsWith(QLatin1String("custom_")))
        return override_;
    bool ok = false;
    // 7 is the length of "custom_". The ok flag is needed because toLongLong also returns 0 for
    // text that is no number.
    const qint64 source = position.mid(7).toLongLong(&ok);
    override_.insert(QStringLiteral("selected_position"),
                     ok && idMap.contains(source) ? QStringLiteral("custom_%1").arg(idMap.value(source)) : QString());
    return override_;
}

// An absent size or detail equals an empty one, so a row stored without a size matches a template
// row with an empty size. Differing in one of the three values makes it another implant.
bool sameImplant(const db::Implant &a, const db::Implant &b)
{
    return names::nameKey(a.implant_name) == names::nameKey(b.implant_name) &&
           names::nameKey(a.size.value_or(QString())) == names::nameKey(b.size.value_or(QString())) &&
           names::nameKey(a.detail.value_or(QString())) == names::nameKey(b.detail.value_or(QString()));
}

namespace {

// The context is part of the key, so the same file name may be attached once in each context.
QString templateMediaKey(const QString &fileName, const QString &context) { return fileName + u' ' + context; }

// The part common to the cloud payloads of a card; key names the part being sent, such as "steps",
// and value holds its content.
QJsonObject cardPayload(const QString &userId, const QString &procedureId, const QString &surgeonId, const QString &key,
                        const QJsonValue &value)
{
    return {{QStringLiteral("userId"), userId}, {QStringLiteral("procedureId"), procedureId},
            {QStringLiteral("surgeonId"), surgeonId}, {key, value}};
}

// Writes the decoded bytes to a new file under procedure_media; the path, or none.
QCoro::Task<std::optional<QString>> storeMediaBytes(QString data, QString fileName, QString root)
{
    // The stored name is newly made and takes just the extension from the template's file name, so
    // two files with the same name get separate paths.
    const QString name = QStringLiteral("imported_%1_%2.%3").arg(bc::nextIdStamp()).arg(randomBase36(4), keptExtension(fileName, QStringLiteral("png")));
    // No path means the name would not stay under the folder; the file is then left out before
    // anything is decoded or written.
    const std::optional<QString> path = confinedPath(root, QStringLiteral("procedure_media"), name);
    if (!path)
        co_return std::nullopt;
    // The text is moved into the worker, so a large file is not copied again and is decoded off
    // the calling thread.
    QFuture<media::WorkerResult<bool>> writing = media::offThread([target = *path, data = std::move(data)] {
        const std::optional<QByteArray> bytes = media::base64ToBytes(data);
        if (!bytes)
            throw bc::Error(QStringLiteral("not Base64 text"));
        QDir().mkpath(QFileInfo(target).absolutePath());
        // QSaveFile writes to a temporary file and puts it in place on commit, so a failed write
        // leaves no half-written picture at the target path.
        QSaveFile f(target);
        if (!f.open(QIODevice::WriteOnly) || f.write(*bytes) != bytes->size() || !f.commit())
            throw bc::Error(f.errorString());
        return true;
    });
    const media::WorkerResult<bool> written = co_await writing;
    // A failure is logged and returned as none, so the caller drops this one file and goes on with
    // the rest.
    if (!written.value) {
        log::warn("Bramblecrest", QStringLiteral("[procedure template] %1 not stored: %2").arg(fileName, written.error));
        co_return std::nullopt;
    }
    co_return *path;
}

// Stores the drawing layer and the document notes for one restored row. idMap must already cover
// all files of the template, because a layer may refer to another one. Errors are caught for the
// layer and for each note separately, so one bad entry does not cost the others.
void restoreOverlays(qint64 id, const TemplateMedia &m, const QHash<qint64, qint64> &idMap)
{
    try {
        if (m.image_annotation.isObject()) {
            QJsonObject layer = m.image_annotation.toQt().toObject();
            if (layer.contains(QStringLiteral("planMediaId"))) {
                const QJsonValue plan = layer.value(QStringLiteral("planMediaId"));
                // The reference may be a number or text. It is translated to the new row's id, or
                // removed when its file was not restored, so that it cannot name an unrelated row
                // of this database.
                const qint64 source = plan.isString() ? plan.toString().toLongLong() : plan.toInteger();
                if (idMap.contains(source))
                    layer.insert(QStringLiteral("planMediaId"), idMap.value(source));
                else
                    layer.remove(QStringLiteral("planMediaId"));
            }
            db::saveImageAnnotation(id, layer);
        }
    } catch (...) {
        bc::logCaught(QStringLiteral("Procedure template: a picture's overlay was not restored"));
    }
    for (const Json &a : m.doc_annotations.items()) {
        try {
            db::NewAnnotation row;
            row.mediaId = id;
            // An empty type or colour gets a default, so a sparse note is still stored. An anchor
            // may be an object or text holding one; text that does not parse gives an empty
            // object.
            row.type = a["type"].toText().isEmpty() ? QStringLiteral("highlight") : a["type"].toText();
            if (a["page"].isNumber())
                row.page = a["page"].toInteger();
            const Json &anchor = a["anchor"];
            if (anchor.isObject())
                row.anchor = anchor.toQt().toObject();
            else if (anchor.isString())
                row.anchor = QJsonDocument::fromJson(anchor.toString().toUtf8()).object();
            row.color = a["color"].toText().isEmpty() ? QStringLiteral("#fde047") : a["color"].toText();
            row.text = a["text"].toText();
            db::addAnnotation(row);
        } catch (...) {
            bc::logCaught(QStringLiteral("Procedure template: a document note was not restored"));
        }
    }
}

// The overlays and markup of the restored files, queued for the cloud once their files are there.
void pushOverlays(const QList<qint64> &ids, const TemplatePorts &ports, const QString &userId)
{
    // Each file has its own try block, so a failure for one does not keep the others from being
    // queued.
    for (const qint64 id : ids) {
        try {
            if (const auto layer = db::getImageAnnotation(id))
                queuePush(ports, QStringLiteral("image_annotations"),
                        {{QStringLiteral("userId"), userId}, {QStringLiteral("mediaId"), id},
                         {QStringLiteral("layerData"), QString::fromUtf8(QJsonDocument(*layer).toJson(QJsonDocument::Compact))}});
            const auto row = db::getMediaById(id);
            // The row is read at this point, after the upload queue has run, so a cloud_id stored
            // meanwhile is used. Without one the local id stands in as text: row 40 gives "40".
            const QString cloudMediaId = row && row->cloud_id && !row->cloud_id->isEmpty() ? *row->cloud_id : QString::number(id);
            for (const auto &a : db::getAnnotationsForMedia(id)) {
                QJsonObject r = db::toJson(a);
                r.insert(QStringLiteral("cloudMediaId"), cloudMediaId);
                queuePush(ports, QStringLiteral("document_annotations"), {{QStringLiteral("userId"), userId}, {QStringLiteral("row"), r}});
            }
        } catch (...) {
            bc::logCaught(QStringLiteral("Procedure template: overlays not queued"));
        }
    }
}

} // namespace

// Works in two passes: first each file is stored and gets its row, then the overlays are added
// with the complete id map. Uploads follow, and the overlays are queued last. Files already
// attached are mapped but get no overlays, so the markup on the existing row is not touched.
QCoro::Task<RestoredMedia> restoreTemplateMedia(std::vector<TemplateMedia> media, QString procedureId, QString surgeonId,
                                                TemplatePorts ports)
{
    RestoredMedia out;
    if (media.empty() || procedureId.isEmpty())
        co_return out;
    const QString root = ports.appDataDir.isEmpty() ? bc::appDataDir() : ports.appDataDir;
    const std::optional<QString> user = (ports.userId ? ports.userId() : std::nullopt);
    // Maps name and context to the row id. It is filled from the database first and extended with
    // each new row, which is how a repeat inside the template is noticed.
    QHash<QString, qint64> present;
    for (const db::MediaItem &m : db::getMediaForProcedure(procedureId))
        present.insert(templateMediaKey(m.file_name, m.context), m.id);
    QList<MediaUploadJob> jobs;
    // The pointers refer to entries of media, which the coroutine's frame owns; media must not be
    // resized or moved from while this list is in use.
    QList<QPair<qint64, const TemplateMedia *>> created;
    for (const TemplateMedia &m : media) {
        if (m.data.isEmpty() || m.file_name.isEmpty())
            continue;
        const QString context = m.context.value_or(QStringLiteral("procedure"));
        const QString key = templateMediaKey(m.file_name, context);
        if (present.contains(key)) {
            // Already attached (or a repeat inside the file): what names it points at the row there.
            out.idMap.insert(m.export_key, present.value(key));
            ++out.skipped;
            continue;
        }
        QCoro::Task<std::optional<QString>> storing = storeMediaBytes(m.data, m.file_name, root);
        const std::optional<QString> path = co_await storing;
        // A file that could not be stored counts neither as restored nor as skipped and gets no
        // entry in idMap.
        if (!path)
            continue;
        db::NewMedia row;
        row.procedureId = procedureId;
        // A shared file stays shared. One that had an owner goes to the surgeon chosen for the
        // import, whatever id the template holds.
        row.surgeonId = m.surgeon_id && !m.surgeon_id->isEmpty() ? OptText(surgeonId) : std::nullopt;
        row.filePath = *path;
        row.fileName = m.file_name;
        row.context = context;
        const qint64 id = db::addMedia(row);
        present.insert(key, id);
        // Holds just the values the template carries, so absent ones keep what addMedia stored. A
        // failed update costs the order or caption, while the row and its file remain.
        QJsonObject meta;
        if (m.sort_order)
            meta.insert(QStringLiteral("sort_order"), *m.sort_order);
        if (m.display_size)
            meta.insert(QStringLiteral("display_size"), *m.display_size);
        if (m.caption)
            meta.insert(QStringLiteral("caption"), *m.caption);
        if (m.section)
            meta.insert(QStringLiteral("section"), *m.section);
        if (!meta.isEmpty()) {
            try {
                db::updateMediaMeta(id, meta);
            } catch (...) {
                bc::logCaught(QStringLiteral("Procedure template: a picture's order or caption was not kept"));
            }
        }
        out.idMap.insert(m.export_key, id);
        ++out.restored;
        created.append({id, &m});
        // Files are restored locally without a user as well; just the upload needs one.
        if (user)
            jobs.append({id, *path, m.file_name, procedureId, context, *user});
    }
    QList<qint64> ids;
    // Runs after the loop above because a layer can name a file that comes later in the list:
    // entry 1 may refer to entry 2, whose new id is unknown while entry 1 is stored.
    for (const auto &[id, entry] : created) {
        restoreOverlays(id, *entry, out.idMap);
        ids << id;
    }
    QCoro::Task<int> uploading = uploadTemplateQueue(jobs, ports);
    out.uploadsFailed = co_await uploading;
    if (user)
        pushOverlays(ids, ports, *user);
    co_return out;
}

// Each part the template leaves empty is skipped, so the card keeps what it has there. Card fields
// and steps replace the existing ones, while media, instruments and implants are added to them.
// After each part the stored rows are read back and queued for the cloud if there is a user.
QCoro::Task<TemplateImportOutcome> importProcedureTemplate(ProcedureTemplateFile file, QString procedureId,
                                                           QString surgeonId, TemplatePorts ports)
{
    if (procedureId.isEmpty() || surgeonId.isEmpty())
        throw bc::Error(QStringLiteral("Choose a surgeon and a procedure."));
    TemplateImportOutcome out;
    // These are the template's own counts, taken before anything is written. Implants the card
    // already holds are included.
    out.steps = int(file.steps.size());
    out.instruments = int(file.instruments.size());
    out.implants = int(file.implants.size());
    const std::optional<QString> user = (ports.userId ? ports.userId() : std::nullopt);

    // a. Pictures and documents.
    QCoro::Task<RestoredMedia> restoring = restoreTemplateMedia(std::move(file.media), procedureId, surgeonId, ports);
    // Has to finish before the card's fields are written, since remapCustomPosition below needs
    // the id map. Only the media was moved out of file, so its other parts can still be read.
    const RestoredMedia media = co_await restoring;
    out.restored = media.restored;
    out.skipped = media.skipped;
    out.uploadsFailed = media.uploadsFailed;

    // b. The card's fields, every one replaced.
    if (file.override_.isObject() && !file.override_.keys().isEmpty()) {
        const QJsonObject fields = remapCustomPosition(file.override_.toQt().toObject(), media.idMap);
        db::upsertOverride(procedureId, surgeonId, db::fromJson<db::ProcedureOverride>(fields));
        out.preferencesApplied = true;
        if (user) {
            // Read back after the write, so the payload carries the values as the database holds
            // them rather than as the template gave them.
            const auto written = db::getOverride(procedureId, surgeonId);
            QJsonObject payload = cardPayload(user.value_or(QString()), procedureId, surgeonId, QStringLiteral("fields"), written ? db::toJson(*written) : QJsonObject());
            // Names the fields to change explicitly, so that those emptied by the template are
            // listed as well.
            payload.insert(QStringLiteral("columns"), QJsonArray::fromStringList(kCardFields));
            queuePush(ports, QStringLiteral("procedure_overrides"), payload);
        }
    }

    // c. The steps, replacing the card's.
    if (!file.steps.items().empty()) {
        QList<db::ProcedureStep> steps;
        int number = 0;
        for (const Json &row : file.steps.items()) {
            db::ProcedureStep s;
            s.procedure_id = procedureId;
            s.surgeon_id = surgeonId;
            // Numbered anew from 1 in the order of the list; step_number in the template is not
            // used, so gaps or repeats there do not reach the card. The ids come from the chosen
            // card in the same way.
            s.step_number = ++number;
            s.step_text = row["step_text"].toText();
            db::json::to(row["is_critical"].toQt(), s.is_critical);
            s.comment = row["comment"].toText();
            db::json::to(row["is_highlighted"].toQt(), s.is_highlighted);
            steps.append(s);
        }
        db::upsertSteps(procedureId, surgeonId, steps);
        if (user) {
            QJsonArray rows;
            // Sends the full list as stored, not just the imported rows.
            for (const db::ProcedureStep &s : db::getSteps(procedureId, surgeonId))
                rows.append(db::toJson(s));
            queuePush(ports, QStringLiteral("procedure_steps"), cardPayload(user.value_or(QString()), procedureId, surgeonId, QStringLiteral("steps"), rows));
        }
    }

    // d. Instruments the card does not hold yet (the repository skips a name it holds).
    if (!file.instruments.items().empty()) {
        int written = 0;
        for (const Json &row : file.instruments.items()) {
            const QString name = row["name"].toText().trimmed();
            // A row whose name is blank after trimming is passed over, though it still counts
            // towards the pause every 50 rows. The loop may suspend safely with row in hand
            // because file lives in the coroutine's frame.
            if (!name.isEmpty())
                db::addInstrumentToProcedure(procedureId, surgeonId, name, row["category"].toText());
            // A long list from a file never holds the window: a turn of the event loop every 50 rows.
            if (++written % 50 == 0) {
                QCoro::Task<> yielding = QCoro::sleepFor(std::chrono::milliseconds(0));
                co_await yielding;
            }
        }
        if (user) {
            QJsonArray rows;
            for (const db::CardInstrument &i : db::getInstrumentsForProcedure(procedureId, surgeonId))
                rows.append(db::toJson(i));
            queuePush(ports, QStringLiteral("instruments"), cardPayload(user.value_or(QString()), procedureId, surgeonId, QStringLiteral("instruments"), rows));
        }
    }

    // e. Implants the card does not hold yet: name, size and detail each compared.
    if (!file.implants.items().empty()) {
        // Extended with each implant added below, so a repeat inside the template is skipped like
        // one the card already had.
        QList<db::Implant> held = db::getImplants(procedureId, surgeonId);
        for (const Json &row : file.implants.items()) {
            db::Implant imp;
            imp.implant_name = row["implant_name"].toText();
            imp.size = row["size"].toText();
            imp.detail = row["detail"].toText();
            // A missing size or detail was read as empty text, which sameImplant treats like an
            // absent value.
            const bool there = std::any_of(held.begin(), held.end(), [&imp](const db::Implant &h) { return sameImplant(h, imp); });
            if (there)
                continue;
            db::addImplant(procedureId, surgeonId, imp);
            held.append(imp);
            // Counts the implants held, not the rows read: with 48 at the start, the pause comes
            // after the second one added.
            if (held.size() % 50 == 0) {
                QCoro::Task<> yielding = QCoro::sleepFor(std::chrono::milliseconds(0));
                co_await yielding;
            }
        }
        if (user) {
            QJsonArray rows;
            for (const db::Implant &i : db::getImplants(procedureId, surgeonId))
                rows.append(db::toJson(i));
            queuePush(ports, QStringLiteral("implants"), cardPayload(user.value_or(QString()), procedureId, surgeonId, QStringLiteral("implants"), rows));
        }
    }
    co_return out;
}

// ---- Texts ---------------------------------------------------------------------------------------

QString templateExportedText(int files, int videosSkipped)
{
    // One file gives "1 image and document", two give "2 images and documents". The number is
    // filled in first, so the next arg call finds %2 and %3 as the lowest places left.
    QString text = QStringLiteral("Template saved as JSON, with %1%2%3 included.")
                       .arg(files)
                       .arg(templatePlural(files, QStringLiteral(" image"), QStringLiteral(" images")),
                            templatePlural(files, QStringLiteral(" and document"), QStringLiteral(" and documents")));
    if (videosSkipped > 0)
        text += QStringLiteral("\n%1%2 not included — too large to travel in a template file.")
                    .arg(videosSkipped)
                    .arg(templatePlural(videosSkipped, QStringLiteral(" video"), QStringLiteral(" videos")));
    return text;
}

// Describes a template before it is imported, so the numbers are what it holds, not what will be
// new on the card.
QString templateCountsText(const ProcedureTemplateFile &f)
{
    QString text = QStringLiteral("%1 steps · %2 instruments · %3 implants").arg(f.steps.size()).arg(f.instruments.size()).arg(f.implants.size());
    if (!f.media.empty())
        text += QStringLiteral(" · %1 images and documents").arg(f.media.size());
    return text;
}

// The first line takes the steps, instruments and implants from the template's counts and adds
// files and preferences when there were some. Skipped files and failed uploads each get a line of
// their own, left out when the count is zero.
QString templateImportedText(const TemplateImportOutcome &o)
{
    QString text = QStringLiteral("%1 steps · %2 instruments · %3 implants").arg(o.steps).arg(o.instruments).arg(o.implants);
    if (o.restored > 0)
        text += QStringLiteral(" · %1%2").arg(o.restored).arg(templatePlural(o.restored, QStringLiteral(" file"), QStringLiteral(" files")));
    if (o.preferencesApplied)
        text += QStringLiteral(" · preferences applied");
    if (o.skipped > 0)
        text += QStringLiteral("\n%1%2 skipped — already attached to this procedure.")
                    .arg(o.skipped)
                    .arg(templatePlural(o.skipped, QStringLiteral(" file"), QStringLiteral(" files")));
    // These files are already stored with their rows, so the text reports a delayed upload and not
    // a loss.
    if (o.uploadsFailed > 0)
        text += QStringLiteral("\n%1%2 saved here but not yet uploaded — they will retry on the next sync.")
                    .arg(o.uploadsFailed)
                    .arg(templatePlural(o.uploadsFailed, QStringLiteral(" file"), QStringLiteral(" files")));
    return text;
}

} // namespace bc::formats
