/*
 * Copies a procedure, surgeon, custom section or note section from the open vault into another
 * one. Both copy actions take the same path: a builder reads the open vault into a bundle in
 * memory, enter switches to the destination, an importer writes the bundle there, and returnTo
 * switches back whether the import worked or not. The order matters because the db calls work on
 * whichever vault is open at that moment. Builders refuse when the vault key is not there or a
 * locked placeholder is left in the bundle. The entity importers find existing rows by name, not
 * by id.
 */
#include "workspaces/copyToScope.h"

#include "core/clock.h"
#include "core/error.h"
#include "core/idStamp.h"
#include "core/log.h"
#include "core/names.h"
#include "db/cardRepo.h"
#include "db/annotationRepo.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "db/notesRepo.h"
#include "db/sectionRepo.h"
#include "db/vault.h"
#include "db/vaultCrypto.h"
#include "formats/overrideMerge.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QFile>
#include <QJsonArray>
#include <qcoro/qcorotimer.h>
#include <QSet>

namespace bc::workspaces {

namespace {

using formats::Json;

const char *const kCopyTransferTag = "BramblecrestTransfer";
const char *const kCopyLogTag = "Bramblecrest";

// The card text fields whose values make a card hold data.
const QStringList kCardDataFields = {
    QStringLiteral("setup"),           QStringLiteral("draping"),          QStringLiteral("general_notes"),
    QStringLiteral("operative_note"),  QStringLiteral("positioning_extras"), QStringLiteral("imaging_notes"),
    QStringLiteral("postop"),          QStringLiteral("pearls"),           QStringLiteral("xray_preop_notes"),
    QStringLiteral("xray_intraop_notes"), QStringLiteral("xray_postop_notes"),
};

// The keyReady hook decides alone when it is set. Otherwise the wait for the key derivation is
// followed by a separate question, because the end of the wait does not itself say that a key
// exists.
QCoro::Task<bool> keyIsReady(const CopyPorts &ports)
{
    if (ports.keyReady) {
        QCoro::Task<bool> asking = ports.keyReady();
        co_return co_await asking;
    }
    QCoro::Task<void> deriving = db::vaultKeyReady();
    co_await deriving;
    co_return db::hasVaultKey();
}

// An empty list becomes an empty string and not "[]", so the bundle field reads as having no
// value. A list of two texts becomes compact JSON such as ["a","b"].
QString listText(const QJsonArray &list)
{
    return list.isEmpty() ? QString() : QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
}

// The reverse of listText. Text that is empty or not a JSON array parses to an empty array, which
// the importers treat as nothing to bring in.
QJsonArray listOfText(const formats::Json &text) { return QJsonDocument::fromJson(text.toText().toUtf8()).array(); }

// "<n> base-36 characters" from the copy's random source.
QString randomBase36(const CopyPorts &ports, int n)
{
    // Index 0 to 9 gives a digit, 10 gives 'a' and 35 gives 'z'. The modulo is there for the
    // injected source, whose result is not trusted to stay below 36. Four characters, as used for
    // new ids, allow 36^4 = 1,679,616 values next to the time stamp.
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    QString out;
    for (int i = 0; i < n; ++i)
        out += QLatin1Char(digits[ports.random ? ports.random(36) % 36 : QRandomGenerator::global()->bounded(36)]);
    return out;
}

// Without a factory the ports are empty: no account, no outbox, no cloud and no app data folder.
// The callers test each member they use, so a copy then works from local files and queues nothing.
formats::TemplatePorts templatesOf(const CopyPorts &ports)
{
    return ports.templates ? ports.templates() : formats::TemplatePorts{};
}

// Collects where placeholders sit, as paths such as "preferences[2].override.setup", by walking
// arrays and objects to any depth. Keys named "data" are not entered, at any level: in the bundles
// built here they hold the base64 contents of files, not vault text.
void lockedPaths(const Json &value, const QString &path, QStringList &out)
{
    if (value.isString()) {
        if (db::isVaultPlaceholder(value.toString()))
            out << path;
    } else if (value.isArray()) {
        int i = 0;
        for (const Json &item : value.items())
            lockedPaths(item, QStringLiteral("%1[%2]").arg(path).arg(i++), out);
    } else if (value.isObject()) {
        for (const QString &key : value.keys())
            if (key != QLatin1String("data"))
                lockedPaths(value[key], path.isEmpty() ? key : path + u'.' + key, out);
    }
}

// For a program both the kind and the id must match. A kind other than "workspace" counts as the
// personal vault on either side, so two personal requests match without comparing ids.
bool inScope(const store::ScopeRequest &scope, const CopyTarget &target)
{
    if (target.kind == QLatin1String("workspace"))
        return scope.kind == QLatin1String("workspace") && scope.workspaceId.value_or(QString()) == target.workspaceId;
    return scope.kind != QLatin1String("workspace");
}

// The kind is reduced to the two known words, and the program id is set for a program only, which
// is the form inScope compares against.
store::ScopeRequest requestFor(const CopyTarget &target)
{
    store::ScopeRequest r;
    r.kind = target.kind == QLatin1String("workspace") ? QStringLiteral("workspace") : QStringLiteral("personal");
    if (r.kind == QLatin1String("workspace"))
        r.workspaceId = target.workspaceId;
    r.name = target.name;
    r.silent = true;
    // A visit for the copy only: no change feed, no pull.
    r.transient = true;
    return r;
}

// The local path wins over the storage path. "/pics/face.png" gives "face.png"; no path at all, or
// one ending in a slash, gives "photo.jpg", so the name is never empty.
QString photoName(const db::Surgeon &s)
{
    const QString path = !s.photo_path.isEmpty() ? s.photo_path : s.photo_storage_path;
    const QString last = path.section(u'/', -1);
    return last.isEmpty() ? QStringLiteral("photo.jpg") : last;
}

// Answers the photo as base64, or none when there is no path or nothing could be read. A missing
// photo never stops the copy.
QCoro::Task<std::optional<QString>> readPhoto(const db::Surgeon &s, const formats::TemplatePorts &tp)
{
    if (s.photo_path.isEmpty() && s.photo_storage_path.isEmpty())
        co_return std::nullopt;
    db::MediaItem row;
    row.file_name = photoName(s);
    row.file_path = s.photo_path;
    if (!s.photo_storage_path.isEmpty())
        row.storage_path = s.photo_storage_path;
    // Without the reading port only the local file can be tried; a photo known just by its storage
    // path then counts as absent.
    if (!tp.readMediaAsBase64) {
        if (s.photo_path.isEmpty())
            co_return std::nullopt;
        QFile f(s.photo_path);
        if (!f.open(QIODevice::ReadOnly))
            co_return std::nullopt;
        co_return QString::fromLatin1(f.readAll().toBase64());
    }
    QCoro::Task<std::optional<QString>> reading = tp.readMediaAsBase64(row);
    std::optional<QString> data = co_await reading;
    // Empty data is turned into none so that callers have a single test for "no photo".
    if (data && data->isEmpty())
        data.reset();
    co_return data;
}

// Names of the union of the surgeon's specialties and its primary one; unknown ids dropped.
QStringList specialtyNames(const db::Surgeon &s, const QList<db::Subspecialty> &specialties)
{
    // The primary specialty is appended only when the list lacks it, so it is not named twice. The
    // names keep the order of the ids.
    QStringList ids = s.subspecialty_ids;
    if (s.primary_specialty_id && !ids.contains(*s.primary_specialty_id))
        ids << *s.primary_specialty_id;
    QStringList names;
    for (const QString &id : ids)
        for (const auto &sp : specialties)
            if (sp.id == id)
                names << sp.name;
    return names;
}

std::optional<QString> specialtyName(const store::OptText &id, const QList<db::Subspecialty> &specialties)
{
    if (!id)
        return std::nullopt;
    for (const auto &sp : specialties)
        if (sp.id == *id)
            return sp.name;
    return std::nullopt;
}

// Answers a copy of the row, which the builders can keep using across their awaits.
std::optional<db::Procedure> procedureById(const QString &id)
{
    for (const db::Procedure &p : db::getProcedures())
        if (p.id == id)
            return p;
    return std::nullopt;
}

QHash<QString, QString> surgeonNameMap(const QList<db::Surgeon> &surgeons)
{
    QHash<QString, QString> names;
    for (const auto &s : surgeons)
        names.insert(s.id, s.name);
    return names;
}

void logImportErrors(const QStringList &errors)
{
    log::warn(kCopyTransferTag, QStringLiteral("import reported: %1").arg(errors.join(QStringLiteral(" | "))));
}

// Switches back to where the copy started; a failure is only logged.
QCoro::Task<void> returnTo(store::ScopeRequest origin, const CopyPorts &ports)
{
    // The origin was recorded as a plain scope request. Going home is a real stay, not a visit, so
    // transient is cleared, while silent keeps the switch out of the user's sight.
    origin.silent = true;
    origin.transient = false;
    try {
        QCoro::Task<void> returning = ports.switchScope(origin);
        // The exception stops here because the copy itself may have worked, or may have failed
        // with an error of its own; either outcome must still reach the caller.
        co_await returning;
    } catch (...) {
        log::warn(kCopyLogTag, QStringLiteral("could not return to origin vault: %1").arg(bc::errorText(std::current_exception())));
    }
}

// Opens the destination; false when the store is not there afterwards.
QCoro::Task<bool> enter(const CopyTarget &target, const CopyPorts &ports)
{
    // An exception from the switch is logged but does not decide the answer. What counts is the
    // scope that is open afterwards.
    try {
        QCoro::Task<void> switching = ports.switchScope(requestFor(target));
        co_await switching;
    } catch (...) {
        bc::logCaught(QStringLiteral("[Bramblecrest] could not open the copy destination"));
    }
    // This check protects the importers: they write into the open vault, so importing while the
    // origin is still open would write the copy back into its own source.
    co_return inScope(ports.currentScope(), target);
}

} // namespace

// ---- Rules ------------------------------------------------------------------------------------------------

bool copyValueCounts(const Json &value)
{
    if (value.isNullish())
        return false;
    if (value.isArray()) {
        for (const Json &item : value.items())
            if (copyValueCounts(item))
                return true;
        return false;
    }
    if (value.isObject()) {
        for (const QString &key : value.keys())
            if (copyValueCounts(value[key]))
                return true;
        return false;
    }
    // Some values hold an empty list or object as text, so "[]" and "{}" are treated like blank
    // text. Surrounding spaces are ignored.
    const QString text = value.toText().trimmed();
    return !text.isEmpty() && text != QLatin1String("[]") && text != QLatin1String("{}");
}

// One step, implant or instrument is enough. Otherwise only the text fields in kCardDataFields are
// looked at, so an override row holding nothing but ids or time stamps is an empty card and is
// left out of copies.
bool surgeonHasCardData(const formats::BundleSurgeonCard &card)
{
    if (card.steps.size() > 0 || card.implants.size() > 0 || card.instruments.size() > 0)
        return true;
    if (!card.override_.isObject())
        return false;
    for (const QString &field : kCardDataFields)
        if (copyValueCounts(card.override_[field]))
            return true;
    return false;
}

// The builders call this last, on the finished bundle and before any switch. A placeholder that
// got through would be stored in the destination as if it were the real text. The log gets the
// paths only, never the values.
void assertNoLockedPlaceholders(const Json &bundle)
{
    QStringList paths;
    lockedPaths(bundle, QString(), paths);
    if (paths.isEmpty())
        return;
    log::warn(kCopyTransferTag, QStringLiteral("locked fields blocked the copy: %1").arg(paths.join(QStringLiteral(", "))));
    throw bc::Error(kCopyLockedFields);
}

// With the name "Hip": 0 files gives "Hip", 1 gives "Hip (1 file)" and 3 gives "Hip (3 files)".
QString copyActivityDetail(const QString &name, int files)
{
    if (files <= 0)
        return name;
    return QStringLiteral("%1 (%2 %3)").arg(name).arg(files).arg(files == 1 ? QStringLiteral("file") : QStringLiteral("files"));
}

// ---- Builders ---------------------------------------------------------------------------------------------

QCoro::Task<ProcedureCopy> buildProcedureCopy(QString procedureId, std::optional<QStringList> surgeonIds, bool withMedia,
                                              CopyPorts ports)
{
    // The key is awaited before the vault is read, so a locked vault gives a clear message at once
    // and not a bundle full of placeholders.
    QCoro::Task<bool> checking = keyIsReady(ports);
    if (!co_await checking)
        throw bc::Error(kCopyLockedVaultProcedure);
    const std::optional<db::Procedure> procedure = procedureById(procedureId);
    if (!procedure)
        throw bc::Error(kCopyNoProcedure);
    const QList<db::Subspecialty> specialties = db::getSubspecialties();
    const QList<db::Surgeon> surgeons = db::getSurgeons();
    const formats::TemplatePorts tp = templatesOf(ports);

    // One flag steers both the file contents and the video references, so a copy without media
    // carries neither.
    formats::BuildOptions options;
    options.keepSurgeonIds = surgeonIds;
    options.withVideoRefs = withMedia;
    options.withMedia = withMedia;
    QCoro::Task<formats::BundleProcedure> building =
        formats::buildProcedureTemplate(*procedure, specialties, surgeonNameMap(surgeons), std::nullopt, options, tp);
    formats::BundleProcedure built = co_await building;

    // The engine already gets the selection through keepSurgeonIds; the list is filtered again
    // here so that the result holds to it, and to the card data rule, whatever the engine returns.
    std::vector<formats::BundleSurgeonCard> kept;
    for (formats::BundleSurgeonCard &card : built.surgeon_data) {
        if (!surgeonHasCardData(card))
            continue;
        // A card without a surgeon id compares as the empty string, so it drops out as soon as a
        // real selection is given.
        if (surgeonIds && !surgeonIds->contains(card.surgeon_id.value_or(QString())))
            continue;
        kept.push_back(std::move(card));
    }
    // Only a selection that leaves nothing is an error. Without a selection a procedure with no
    // surgeon cards is still copied, with its own content.
    if (surgeonIds && kept.empty())
        throw bc::Error(kCopySelectSurgeon);

    ProcedureCopy out;
    // The pointer looks into the local surgeons list, which is constant and lives in this
    // coroutine's frame, so it holds across the photo read. A card whose surgeon is not in the
    // list goes along without specialties or photo.
    for (formats::BundleSurgeonCard &card : kept) {
        const db::Surgeon *surgeon = nullptr;
        for (const auto &s : surgeons)
            if (card.surgeon_id && s.id == *card.surgeon_id)
                surgeon = &s;
        if (surgeon) {
            card.specialty_names = specialtyNames(*surgeon, specialties);
            if (withMedia) {
                QCoro::Task<std::optional<QString>> reading = readPhoto(*surgeon, tp);
                if (const std::optional<QString> photo = co_await reading) {
                    card.surgeon_photo = *photo;
                    card.surgeon_photo_name = photoName(*surgeon);
                }
            }
        }
        // The id stands in only when the card has no name set, so the result message can still
        // list the surgeon.
        out.surgeonNames << card.surgeon_name.value_or(card.surgeon_id.value_or(QString()));
    }
    // The cards were moved out of this list above, so it must be replaced before the bundle is
    // made.
    built.surgeon_data = std::move(kept);

    out.procName = procedure->name;
    // Counted before built is moved into the bundle below. Three files and two video references
    // give 5; videos the engine left out are counted apart.
    out.mediaCopied = int(built.media.size() + built.video_refs.size());
    out.videosSkipped = int(built.skipped_videos);
    out.bundle.exported_at = QDateTime::fromMSecsSinceEpoch(bc::clock().nowMs(), Qt::UTC).toString(Qt::ISODateWithMs);
    out.bundle.procedures.push_back(std::move(built));
    // The check runs on the JSON form, so it reaches the text fields of the whole bundle and not
    // just the cards handled here.
    assertNoLockedPlaceholders(formats::toJson(out.bundle));
    co_return out;
}

// Builds the procedure without media and keeps the surgeons that pass surgeonHasCardData, the same
// rule buildProcedureCopy uses, so the surgeons offered for a copy are those whose card would be
// kept. An unknown procedure gives an empty list.
QCoro::Task<QList<SurgeonRef>> surgeonsWithCardData(QString procedureId, CopyPorts ports)
{
    QList<SurgeonRef> out;
    const std::optional<db::Procedure> procedure = procedureById(procedureId);
    if (!procedure)
        co_return out;
    formats::BuildOptions options;
    options.withMedia = false;
    QCoro::Task<formats::BundleProcedure> building = formats::buildProcedureTemplate(
        *procedure, db::getSubspecialties(), surgeonNameMap(db::getSurgeons()), std::nullopt, options, templatesOf(ports));
    const formats::BundleProcedure built = co_await building;
    for (const auto &card : built.surgeon_data)
        if (surgeonHasCardData(card)) {
            const QString id = card.surgeon_id.value_or(QString());
            const QString name = card.surgeon_name.value_or(QString());
            out.append({id, name.isEmpty() ? id : name});
        }
    co_return out;
}

// Runs one template build per procedure, limited to this surgeon, and turns each card with data
// into a preference named by its procedure. With destinationProcedures given, preferences whose
// procedure is absent there are left out and counted; without it none are left out for that
// reason.
QCoro::Task<EntityCopy> buildSurgeonCopy(QString surgeonId, std::optional<QStringList> destinationProcedures, CopyPorts ports)
{
    QCoro::Task<bool> checking = keyIsReady(ports);
    if (!co_await checking)
        throw bc::Error(kCopyLockedVault);
    const QList<db::Surgeon> surgeons = db::getSurgeons();
    // Points into the constant local list, which stays in the coroutine's frame through the awaits
    // below.
    const db::Surgeon *surgeon = nullptr;
    for (const auto &s : surgeons)
        if (s.id == surgeonId)
            surgeon = &s;
    if (!surgeon)
        throw bc::Error(kCopyNoSurgeon);
    const QList<db::Subspecialty> specialties = db::getSubspecialties();
    const formats::TemplatePorts tp = templatesOf(ports);
    // Names are compared in lower case here and again in importSurgeon, so "Hip Repair" finds "hip
    // repair".
    QSet<QString> wanted;
    if (destinationProcedures)
        for (const QString &n : *destinationProcedures)
            wanted.insert(n.toLower());

    EntityCopy out;
    Json preferences = Json::array();
    formats::BuildOptions options;
    options.withMedia = false;
    for (const db::Procedure &procedure : db::getProcedures()) {
        formats::BundleSurgeonCard card;
        // The try covers one procedure at a time, so a single unreadable card costs that
        // preference and not the whole surgeon.
        try {
            QCoro::Task<formats::BundleProcedure> building = formats::buildProcedureTemplate(
                procedure, specialties, surgeonNameMap(surgeons), surgeonId, options, tp);
            formats::BundleProcedure built = co_await building;
            for (auto &c : built.surgeon_data)
                if (c.surgeon_id.value_or(QString()) == surgeonId)
                    card = std::move(c);
        } catch (...) {
            // A card that cannot be read counts as empty.
            bc::logCaught(QStringLiteral("[BramblecrestTransfer] card read failed for %1").arg(procedure.id));
            continue;
        }
        // The empty-card test comes before the destination test, so procedures the surgeon has no
        // preferences for are not reported as skipped. Of 10 procedures with data on 4 cards, 1 of
        // them absent in the destination, 3 preferences are built and 1 is counted.
        if (!surgeonHasCardData(card))
            continue;
        if (destinationProcedures && !wanted.contains(procedure.name.toLower())) {
            ++out.skippedProcedures;
            continue;
        }
        Json pref = Json::object();
        pref.insert(QStringLiteral("procedure_name"), procedure.name);
        pref.insert(QStringLiteral("override"), card.override_.isObject() ? card.override_ : Json(nullptr));
        pref.insert(QStringLiteral("steps"), card.steps);
        pref.insert(QStringLiteral("instruments"), card.instruments);
        pref.insert(QStringLiteral("implants"), card.implants);
        preferences.append(std::move(pref));
    }

    Json s = Json::object();
    s.insert(QStringLiteral("name"), surgeon->name);
    s.insert(QStringLiteral("role"), surgeon->role.isEmpty() ? QStringLiteral("surgeon") : surgeon->role);
    // The specialty ids are written next to their names, but importSurgeon looks specialties up by
    // name alone.
    s.insert(QStringLiteral("subspecialty_ids"), Json::strings(surgeon->subspecialty_ids));
    s.insert(QStringLiteral("primary_specialty_id"), surgeon->primary_specialty_id ? Json(*surgeon->primary_specialty_id) : Json(nullptr));
    s.insert(QStringLiteral("specialty_names"), Json::strings(specialtyNames(*surgeon, specialties)));
    const std::optional<QString> primaryName = specialtyName(surgeon->primary_specialty_id, specialties);
    s.insert(QStringLiteral("primary_specialty_name"), primaryName ? Json(*primaryName) : Json(nullptr));
    QCoro::Task<std::optional<QString>> reading = readPhoto(*surgeon, tp);
    const std::optional<QString> photo = co_await reading;
    s.insert(QStringLiteral("photo"), photo ? Json(*photo) : Json(nullptr));
    // The name is written even without a photo, where it may be just "photo.jpg". The presence of
    // a photo is therefore told by the "photo" value being a string, as importSurgeon tests it.
    s.insert(QStringLiteral("photo_name"), photoName(*surgeon));

    out.bundle = Json::object();
    out.bundle.insert(QStringLiteral("kind"), "surgeon");
    out.bundle.insert(QStringLiteral("surgeon"), std::move(s));
    out.bundle.insert(QStringLiteral("preferences"), std::move(preferences));
    out.label = surgeon->name;
    assertNoLockedPlaceholders(out.bundle);
    co_return out;
}

// ---- Importers --------------------------------------------------------------------------------------------

QCoro::Task<formats::ImportResult> importProcedureCopy(formats::TemplateBundle bundle, QString mode,
                                                       std::optional<QHash<QString, formats::SurgeonChoice>> choices,
                                                       CopyPorts ports)
{
    formats::ImportOptions options;
    // The caller switches back to the origin as soon as this answers, so the import has to wait
    // for its media before it ends.
    options.awaitMedia = true;
    options.mode = mode;
    options.surgeonChoices = std::move(choices);
    options.push = QStringLiteral("touched");
    QCoro::Task<formats::ImportResult> importing =
        formats::importTemplates({formats::toJson(bundle)}, options, templatesOf(ports));
    co_return co_await importing;
}

namespace {

// A surgeon bundle travels through the template engine: each preference whose procedure exists here
// becomes that procedure with the one card, so matching the surgeon by name, the fill and replace
// rules, the case-cart and implant de-duplication, the photo and the cloud writes are the engine's.
QCoro::Task<EntityImport> importSurgeon(Json bundle, QString mode, CopyPorts ports)
{
    // The function first sends the preferences through the engine, then reads the surgeons again
    // and fills in what the engine did not do: the surgeon's row, specialties and photo when no
    // preference came along.
    EntityImport out;
    const Json &surgeon = bundle["surgeon"];
    const QString name = surgeon["name"].toText().trimmed();
    if (name.isEmpty())
        throw bc::Error(QStringLiteral("That surgeon has no name, so it was not copied."));
    QStringList specialtyNames;
    for (const Json &n : surgeon["specialty_names"].items())
        if (n.isString())
            specialtyNames << n.toString();

    // Keyed by lower-case name, as in buildSurgeonCopy. If two procedures differ only in case, the
    // one listed later is the match.
    QHash<QString, db::Procedure> procedures;
    for (const db::Procedure &p : db::getProcedures())
        procedures.insert(p.name.toLower(), p);

    formats::TemplateBundle tb;
    tb.exported_at = QDateTime::fromMSecsSinceEpoch(bc::clock().nowMs(), Qt::UTC).toString(Qt::ISODateWithMs);
    bool photoPlaced = false;
    for (const Json &pref : bundle["preferences"].items()) {
        // A preference is only placed on a procedure that exists here; the import does not create
        // procedures from a surgeon bundle. The rest are counted for the result message.
        const auto found = procedures.constFind(pref["procedure_name"].toText().toLower());
        if (found == procedures.constEnd()) {
            ++out.skippedProcedures;
            continue;
        }
        // Id, name and specialty are those of the procedure in this vault, so the engine is given
        // a procedure that is already here. The bundle adds nothing but the surgeon's card.
        formats::BundleProcedure p;
        p.id = found->id;
        p.name = found->name;
        p.subspecialty_id = found->subspecialty_id;
        formats::BundleSurgeonCard card;
        // The surgeon is given by name only. An id from the other vault would mean nothing here.
        card.surgeon_name = name;
        // A field of the wrong type is replaced by null or an empty array, so a malformed
        // preference does not reach the engine as it is.
        card.override_ = pref["override"].isObject() ? pref["override"] : Json(nullptr);
        card.steps = pref["steps"].isArray() ? pref["steps"] : Json::array();
        card.instruments = pref["instruments"].isArray() ? pref["instruments"] : Json::array();
        card.implants = pref["implants"].isArray() ? pref["implants"] : Json::array();
        card.specialty_names = specialtyNames;
        // The photo travels on the first placed card only. photoPlaced also tells the end of the
        // function that the engine has already had it, so it is not stored a second time.
        if (!photoPlaced && surgeon["photo"].isString() && !surgeon["photo_name"].toText().isEmpty()) {
            card.surgeon_photo = surgeon["photo"].toString();
            card.surgeon_photo_name = surgeon["photo_name"].toText();
            photoPlaced = true;
        }
        p.surgeon_data.push_back(std::move(card));
        tb.procedures.push_back(std::move(p));
    }

    const formats::TemplatePorts tp = templatesOf(ports);
    if (!tb.procedures.empty()) {
        formats::ImportOptions options;
        options.awaitMedia = true;
        options.mode = mode;
        options.push = QStringLiteral("touched");
        QCoro::Task<formats::ImportResult> importing = formats::importTemplates({formats::toJson(tb)}, options, tp);
        const formats::ImportResult r = co_await importing;
        // Errors end the import before the surgeon's own row is handled. What the engine had
        // written by then stays, which is why the message speaks of an incomplete copy.
        if (!r.errors.isEmpty()) {
            logImportErrors(r.errors);
            throw bc::Error(kCopyIncomplete + r.errors.join(u' '));
        }
        // Counts the procedures that received a card; together with skippedProcedures it accounts
        // for the preferences in the bundle.
        out.applied = int(tb.procedures.size());
        out.mediaFailed = r.mediaFailed.value_or(0);
    }

    // The surgeon itself, also when none of its preferences came along, with its primary specialty.
    const QList<db::Subspecialty> specialties = db::getSubspecialties();
    // The test for an empty key matters: without it a bundle with no primary specialty would match
    // a specialty whose own name reduces to nothing.
    std::optional<QString> primaryId;
    for (const auto &sp : specialties)
        if (names::nameKey(sp.name) == names::nameKey(surgeon["primary_specialty_name"].toText()) &&
            !names::nameKey(sp.name).isEmpty())
            primaryId = sp.id;
    // Read after the engine's import on purpose: the engine may just have created this surgeon,
    // and an earlier look would lead to a second row for the same name.
    std::optional<db::Surgeon> local;
    for (const db::Surgeon &s : db::getSurgeons())
        if (names::nameKey(s.name) == names::nameKey(name))
            local = s;
    const std::optional<QString> userId = tp.userId ? tp.userId() : std::nullopt;
    // Queues a row for the cloud. It does nothing without an account or an outbox, and an outbox
    // that throws is only logged, because the local write has already been made and should stand.
    const auto push = [&](const QString &entity, const QJsonObject &payload) {
        if (!userId || !tp.enqueue)
            return;
        try {
            tp.enqueue(entity, QStringLiteral("push"), payload);
        } catch (...) {
            bc::logCaught(QStringLiteral("[BramblecrestTransfer] could not queue %1").arg(entity));
        }
    };
    QString role = surgeon["role"].toText();
    if (role.isEmpty())
        role = QStringLiteral("surgeon");
    bool created = false;
    if (!local) {
        // The plain id is tried first. If it is taken, it belongs to a surgeon of another name,
        // since no match was found above, so a stamped id that is not in use is made instead.
        QString base = QStringLiteral("dr_") + names::slug(name);
        QString id = base;
        QSet<QString> taken;
        for (const db::Surgeon &s : db::getSurgeons())
            taken.insert(s.id);
        if (taken.contains(id))
            id = bc::stampedId(base + u'_', [&](const QString &candidate) { return taken.contains(candidate); });
        db::createSurgeon({id, name, role});
        // Filled in by hand from the values just stored. The primary specialty is still unset in
        // it, so the next step sets it for new surgeons as well.
        local = db::Surgeon{};
        local->id = id;
        local->name = name;
        local->role = role;
        created = true;
    }
    // Only fills a gap: a surgeon who already has a primary specialty here keeps it, in either
    // mode.
    if (primaryId && !local->primary_specialty_id) {
        db::setPrimarySurgeonSpecialty(local->id, *primaryId);
        local->primary_specialty_id = primaryId;
        if (!created)
            push(QStringLiteral("surgeons"),
                 {{QStringLiteral("userId"), *userId},
                  {QStringLiteral("row"), QJsonObject{{QStringLiteral("id"), local->id}, {QStringLiteral("name"), local->name},
                                                      {QStringLiteral("role"), local->role},
                                                      {QStringLiteral("primary_specialty_id"), *primaryId}}}});
    }
    // A surgeon who was already here, or whom the engine created, skips this part and keeps the
    // links and photo already stored.
    if (created) {
        push(QStringLiteral("surgeons"),
             {{QStringLiteral("userId"), userId.value_or(QString())},
              {QStringLiteral("row"),
               QJsonObject{{QStringLiteral("id"), local->id}, {QStringLiteral("name"), name}, {QStringLiteral("role"), role},
                           {QStringLiteral("primary_specialty_id"), primaryId ? QJsonValue(*primaryId) : QJsonValue(QJsonValue::Null)}}}});
        // Builds the specialty links from names that exist in this vault, without repeats, and
        // adds the primary one if the names did not include it. Names unknown here are dropped, so
        // no specialty is created.
        QStringList links;
        for (const auto &sp : specialties)
            for (const QString &n : specialtyNames)
                if (names::nameKey(sp.name) == names::nameKey(n) && !links.contains(sp.id))
                    links << sp.id;
        if (primaryId && !links.contains(*primaryId))
            links << *primaryId;
        if (!links.isEmpty()) {
            db::setSurgeonSubspecialties(local->id, links);
            push(QStringLiteral("surgeon_subspecialties"),
                 {{QStringLiteral("userId"), userId.value_or(QString())}, {QStringLiteral("surgeonId"), local->id},
                  {QStringLiteral("subspecialtyIds"), QJsonArray::fromStringList(links)}});
        }
        // Reached when no placed card carried the photo, for example when none of the surgeon's
        // procedures exist here. A failure is logged and the surgeon stays without a photo.
        if (surgeon["photo"].isString() && !surgeon["photo_name"].toText().isEmpty() && !photoPlaced) {
            try {
                QCoro::Task<void> storing = formats::importSurgeonPhoto(local->id, surgeon["photo"].toString(),
                                                                        surgeon["photo_name"].toText(), false, tp);
                co_await storing;
            } catch (...) {
                bc::logCaught(QStringLiteral("[BramblecrestTransfer] surgeon photo not copied"));
            }
        }
    }
    co_return out;
}

} // namespace

// Reads the section's row, its content by type and its files into one bundle, and needs the vault
// key before it starts.
QCoro::Task<EntityCopy> buildCustomSectionCopy(QString sectionId, CopyPorts ports)
{
    QCoro::Task<bool> checking = keyIsReady(ports);
    if (!co_await checking)
        throw bc::Error(kCopyLockedVault);
    std::optional<db::CustomSection> section;
    for (const db::CustomSection &s : db::getCustomSections())
        if (s.id == sectionId)
            section = s;
    if (!section)
        throw bc::Error(kCopyNoSection);
    // The type decides which content is read. The fields of the other type are still written, as
    // empty strings, so a bundle has the same keys for both.
    const bool video = section->section_type == db::SECTION_TYPE_VIDEO;
    Json s = Json::object();
    s.insert(QStringLiteral("name"), section->name);
    // A section stored without a type is written as an evidence section, and importCustomSection
    // applies the same default when it reads a bundle.
    s.insert(QStringLiteral("section_type"), section->section_type.isEmpty() ? db::SECTION_TYPE_EVIDENCE : section->section_type);
    if (video) {
        const db::VideoSectionContent content = db::getVideoCustomSectionContent(sectionId);
        s.insert(QStringLiteral("evidence"), QString());
        s.insert(QStringLiteral("notes"), QString());
        s.insert(QStringLiteral("video_links"), listText(content.videoLinks));
    } else {
        const db::CustomSectionContent content = db::getCustomSectionContent(sectionId);
        s.insert(QStringLiteral("evidence"), listText(content.evidence));
        s.insert(QStringLiteral("notes"), content.notes);
        s.insert(QStringLiteral("video_links"), QString());
    }
    EntityCopy out;
    Json media = Json::array();
    const formats::TemplatePorts tp = templatesOf(ports);
    for (const db::MediaItem &m : db::getMediaForCustomSection(sectionId)) {
        // Video files are counted for the result message but not packed into the bundle.
        if (m.media_type == QLatin1String("video")) {
            ++out.videosSkipped;
            continue;
        }
        std::optional<QString> data;
        // With the port the engine does the reading; without it only a file on this computer can
        // be read.
        if (tp.readMediaAsBase64) {
            QCoro::Task<std::optional<QString>> reading = tp.readMediaAsBase64(m);
            data = co_await reading;
        } else if (!m.file_path.isEmpty()) {
            QFile f(m.file_path);
            if (f.open(QIODevice::ReadOnly))
                data = QString::fromLatin1(f.readAll().toBase64());
        }
        // Checked before the count, so mediaCopied holds only files whose contents are really in
        // the bundle.
        if (!data || data->isEmpty())
            continue;
        media.append(formats::toJson(formats::templateMedia(m, *data)));
        ++out.mediaCopied;
    }
    out.bundle = Json::object();
    out.bundle.insert(QStringLiteral("kind"), "customSection");
    out.bundle.insert(QStringLiteral("section"), std::move(s));
    out.bundle.insert(QStringLiteral("media"), std::move(media));
    out.label = section->name;
    assertNoLockedPlaceholders(out.bundle);
    co_return out;
}

namespace {

// The section's pictures and documents that it lacks ("<file name> <context>"), stored in the app data
// folder, with their plan layers (unlinked) and document annotations; signed in, uploaded with three
// workers and one retry pass. Answers how many uploads still failed.
QCoro::Task<int> importSectionMedia(QString sectionId, Json media, CopyPorts ports)
{
    const formats::TemplatePorts tp = templatesOf(ports);
    // The key joins name and context, such as "plan.png procedure", so one file name may appear
    // once in each context.
    QSet<QString> present;
    for (const db::MediaItem &m : db::getMediaForCustomSection(sectionId))
        present.insert(m.file_name + u' ' + m.context);
    const QString root = tp.appDataDir;
    const std::optional<QString> userId = tp.userId ? tp.userId() : std::nullopt;
    QList<formats::MediaUploadJob> jobs;
    for (const Json &entry : media.items()) {
        const QString fileName = entry["file_name"].toText();
        const QString data = entry["data"].toText();
        QString context = entry["context"].toText();
        if (context.isEmpty())
            context = QStringLiteral("procedure");
        // The set grows as files are stored, so an entry repeated within the bundle is skipped as
        // well as one the section already had. Importing the same section twice therefore adds no
        // second copies.
        if (fileName.isEmpty() || data.isEmpty() || present.contains(fileName + u' ' + context))
            continue;
        if (!formats::isSafeContext(context))
            continue;
        // The file gets a new name on disk, so two files both called "plan.png" do not overwrite
        // each other: "plan.png" is stored as "imported_<stamp>_<4 characters>.png", and a name
        // without an extension ends in ".bin". The row keeps the original name.
        const QString ext = QFileInfo(fileName).suffix().isEmpty() ? QStringLiteral("bin") : QFileInfo(fileName).suffix();
        const QString stored = QStringLiteral("imported_%1_%2.%3").arg(bc::nextIdStamp()).arg(randomBase36(ports, 4), formats::safeFileName(ext));
        // Without an app data folder, or when confinedPath answers none, there is nowhere to put
        // the file and no row is made for it.
        const std::optional<QString> path = root.isEmpty() ? std::nullopt : formats::confinedPath(root, QStringLiteral("procedure_media"), stored);
        if (!path)
            continue;
        const QByteArray bytes = QByteArray::fromBase64(data.toLatin1());
        QDir().mkpath(QFileInfo(*path).path());
        // QSaveFile puts the file in place only at commit, so an interrupted write leaves no half
        // file behind. The media row is added after that, so it does not point at a file that
        // failed to be written.
        QSaveFile file(*path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            continue;
        db::NewMedia row;
        row.customSectionId = sectionId;
        row.fileName = fileName;
        row.filePath = *path;
        row.context = context;
        const qint64 id = db::addMedia(row);
        present.insert(fileName + u' ' + context);
        // Markup is extra: if it cannot be stored, the picture and its row stay and are still
        // queued for upload.
        try {
            if (entry["image_annotation"].isObject()) {
                QJsonObject layer = entry["image_annotation"].toQt().toObject();
                if (layer.contains(QStringLiteral("planMediaId")))
                    layer.insert(QStringLiteral("planMediaId"), QJsonValue(QJsonValue::Null)); // no keys to relink it here
                db::saveImageAnnotation(id, layer);
            }
            for (const Json &a : entry["doc_annotations"].items()) {
                db::NewAnnotation note;
                note.mediaId = id;
                // Absent values get a default or are left unset: no type means "highlight", and
                // page, anchor and color are taken only when the bundle has usable ones.
                note.type = a["type"].toText().isEmpty() ? QStringLiteral("highlight") : a["type"].toText();
                if (a["page"].isNumber())
                    note.page = a["page"].toInteger();
                if (a["anchor"].isObject())
                    note.anchor = a["anchor"].toQt().toObject();
                if (!a["color"].toText().isEmpty())
                    note.color = a["color"].toText();
                note.text = a["text"].toText();
                db::addAnnotation(note);
            }
        } catch (...) {
            bc::logCaught(QStringLiteral("[BramblecrestTransfer] section picture markup not copied"));
        }
        // Signed out no job is made, so the function answers 0 failures and the file is simply
        // local.
        if (userId)
            jobs.append({id, *path, fileName, sectionId, context, *userId});
    }
    if (jobs.isEmpty())
        co_return 0;
    // Waits for the uploads, since the caller leaves this vault as soon as the import ends.
    QCoro::Task<int> uploading = formats::uploadImportQueue(jobs, tp);
    co_return co_await uploading;
}

QCoro::Task<EntityImport> importCustomSection(Json bundle, QString mode, CopyPorts ports)
{
    const Json &s = bundle["section"];
    const QString name = s["name"].toText().trimmed();
    if (name.isEmpty())
        throw bc::Error(kCopyNoSection);
    // The type is part of the match below: an evidence section and a video section of the same
    // name are two sections, and content of one type is not written into the other.
    const QString type = s["section_type"].toText().isEmpty() ? db::SECTION_TYPE_EVIDENCE : s["section_type"].toText();
    const bool fill = mode == QLatin1String("fill");
    std::optional<db::CustomSection> target;
    for (const db::CustomSection &c : db::getCustomSections())
        if (c.section_type == type && c.name.trimmed().compare(name, Qt::CaseInsensitive) == 0)
            target = c;
    QString id;
    if (target) {
        id = target->id;
    } else {
        // The number of sections is used as the sort position, counted before the insert: with 5
        // sections here the new one gets 5.
        id = QStringLiteral("cs_%1_%2").arg(bc::nextIdStamp()).arg(randomBase36(ports, 4));
        db::createCustomSection({id, name, qint64(db::getCustomSections().size()), type});
    }
    if (type == db::SECTION_TYPE_VIDEO) {
        const db::VideoSectionContent here = db::getVideoCustomSectionContent(id);
        const QJsonArray links = listOfText(s["video_links"]);
        // Links are written when the bundle has some and either the mode is not "fill" or there
        // are none here yet. An empty list in the bundle never clears what is here.
        if (!(fill && !here.videoLinks.isEmpty()) && !links.isEmpty())
            db::saveVideoCustomSectionContent(id, {links});
    } else {
        // Evidence and notes are decided separately by that same rule. In "fill" mode, a section
        // here with notes but no evidence takes the bundle's evidence and keeps its own notes.
        db::CustomSectionContent here = db::getCustomSectionContent(id);
        db::CustomSectionContent next = here;
        const QJsonArray evidence = listOfText(s["evidence"]);
        const QString notes = s["notes"].toText();
        if (!evidence.isEmpty() && !(fill && !here.evidence.isEmpty()))
            next.evidence = evidence;
        if (!notes.trimmed().isEmpty() && !(fill && !here.notes.trimmed().isEmpty()))
            next.notes = notes;
        // Saves nothing when neither field changed.
        if (!(next == here))
            db::saveCustomSectionContent(id, next);
    }
    const formats::TemplatePorts tp = templatesOf(ports);
    if (tp.userId && tp.userId() && tp.enqueue) {
        // The sections are read again so that the queued row is the one now stored, which for a
        // new section did not exist when the function began.
        for (const db::CustomSection &c : db::getCustomSections())
            if (c.id == id) {
                try {
                    tp.enqueue(QStringLiteral("custom_sections"), QStringLiteral("push"), {{QStringLiteral("row"), db::toJson(c)}});
                } catch (...) {
                    bc::logCaught(QStringLiteral("[BramblecrestTransfer] could not queue the section"));
                }
            }
    }
    EntityImport out;
    // Runs for new and existing sections alike. The mode plays no part here: files are only ever
    // added, never replaced.
    QCoro::Task<int> media = importSectionMedia(id, bundle["media"], ports);
    out.mediaFailed = co_await media;
    out.applied = 1;
    co_return out;
}

} // namespace

namespace {

// Every "localImage" node with a media id, depth first through the "content" arrays.
void localImages(const QJsonValue &node, QList<QJsonObject> &out)
{
    const QJsonObject o = node.toObject();
    if (o.value(QStringLiteral("type")).toString() == QLatin1String("localImage")) {
        // A picture node without an id, with a null id or with an empty text id has no media row
        // to fetch and is passed over.
        const QJsonValue id = o.value(QStringLiteral("attrs")).toObject().value(QStringLiteral("mediaId"));
        if (!id.isNull() && !id.isUndefined() && !(id.isString() && id.toString().isEmpty()))
            out << o;
    }
    for (const QJsonValue &child : o.value(QStringLiteral("content")).toArray())
        localImages(child, out);
}

// Ids may be stored as a number or as text; 42 and "42" both give "42". Export and import both use
// this form, which is what lets a node find its picture again.
QString mediaIdText(const QJsonValue &v) { return v.isString() ? v.toString() : QString::number(v.toInteger()); }

// Row and ports are taken by value so that they live in the coroutine's frame while it reads.
// Empty data counts as none.
QCoro::Task<std::optional<QString>> readBytesOf(db::MediaItem row, formats::TemplatePorts tp)
{
    if (tp.readMediaAsBase64) {
        QCoro::Task<std::optional<QString>> reading = tp.readMediaAsBase64(row);
        std::optional<QString> data = co_await reading;
        if (data && data->isEmpty())
            data.reset();
        co_return data;
    }
    if (row.file_path.isEmpty())
        co_return std::nullopt;
    QFile f(row.file_path);
    if (!f.open(QIODevice::ReadOnly))
        co_return std::nullopt;
    co_return QString::fromLatin1(f.readAll().toBase64());
}

} // namespace

// Packs each page with its text, its attachments and the pictures inside the text. The page
// content is copied unchanged, still with this vault's media ids; each inline picture carries its
// old id as "export_key", and restoreInlineImages later uses that to put in the new ids.
QCoro::Task<EntityCopy> buildNoteSectionCopy(QString sectionId, CopyPorts ports)
{
    QCoro::Task<bool> checking = keyIsReady(ports);
    if (!co_await checking)
        throw bc::Error(kCopyLockedVault);
    std::optional<db::NoteSection> section;
    for (const db::NoteSection &s : db::getNoteSections())
        if (s.id == sectionId)
            section = s;
    if (!section)
        throw bc::Error(kCopyNoNoteSection);
    const formats::TemplatePorts tp = templatesOf(ports);
    EntityCopy out;
    Json pages = Json::array();
    for (const db::NotePage &page : db::getNotePages(sectionId)) {
        Json attachments = Json::array();
        // The attachments are stored as JSON text; text that does not parse to an array gives no
        // attachments, and the page itself is still copied.
        for (const QJsonValue &v : QJsonDocument::fromJson(page.attachments.toUtf8()).array()) {
            const QJsonObject a = v.toObject();
            db::MediaItem row;
            row.file_name = a.value(QStringLiteral("fileName")).toString();
            row.file_path = a.value(QStringLiteral("filePath")).toString();
            if (const QString key = a.value(QStringLiteral("storagePath")).toString(); !key.isEmpty())
                row.storage_path = key;
            QCoro::Task<std::optional<QString>> reading = readBytesOf(row, tp);
            const std::optional<QString> data = co_await reading;
            // A file that cannot be read is counted and left out, so one missing attachment does
            // not stop the section. The count ends up in a sentence of the result message.
            if (!data) {
                ++out.attachmentsSkipped;
                continue;
            }
            Json entry = Json::object();
            entry.insert(QStringLiteral("fileName"), row.file_name);
            entry.insert(QStringLiteral("uploadedAt"), a.value(QStringLiteral("uploadedAt")).toString());
            entry.insert(QStringLiteral("data"), *data);
            attachments.append(std::move(entry));
            ++out.mediaCopied;
        }
        Json inline_ = Json::array();
        QList<QJsonObject> images;
        const QJsonDocument doc = QJsonDocument::fromJson(page.content.toUtf8());
        // Content that is not a JSON document object has no picture nodes, so such a page is
        // copied as text alone.
        if (doc.isObject())
            localImages(doc.object(), images);
        for (const QJsonObject &node : images) {
            const QString id = mediaIdText(node.value(QStringLiteral("attrs")).toObject().value(QStringLiteral("mediaId")));
            const std::optional<db::MediaItem> row = db::getMediaById(id.toLongLong());
            // A node may point at a media row that is gone. It is counted with the unreadable
            // attachments, since the user sees the same result.
            if (!row) {
                ++out.attachmentsSkipped;
                continue;
            }
            QCoro::Task<std::optional<QString>> reading = readBytesOf(*row, tp);
            const std::optional<QString> data = co_await reading;
            if (!data) {
                ++out.attachmentsSkipped;
                continue;
            }
            Json entry = Json::object();
            entry.insert(QStringLiteral("export_key"), id);
            entry.insert(QStringLiteral("file_name"), row->file_name);
            entry.insert(QStringLiteral("data"), *data);
            inline_.append(std::move(entry));
            ++out.mediaCopied;
        }
        Json p = Json::object();
        p.insert(QStringLiteral("title"), page.title);
        p.insert(QStringLiteral("content"), page.content);
        p.insert(QStringLiteral("sort_order"), page.sort_order);
        p.insert(QStringLiteral("attachments"), std::move(attachments));
        p.insert(QStringLiteral("inline_images"), std::move(inline_));
        pages.append(std::move(p));
    }
    Json s = Json::object();
    s.insert(QStringLiteral("name"), section->name);
    out.bundle = Json::object();
    out.bundle.insert(QStringLiteral("kind"), "noteSection");
    out.bundle.insert(QStringLiteral("section"), std::move(s));
    out.bundle.insert(QStringLiteral("pages"), std::move(pages));
    out.label = section->name;
    assertNoLockedPlaceholders(out.bundle);
    co_return out;
}

namespace {

// Does nothing when signed out or without an outbox. A failure to queue is logged and not passed
// on, because the row is already stored in the vault.
void pushRow(const formats::TemplatePorts &tp, const QString &entity, const QJsonObject &row)
{
    if (!tp.enqueue || !tp.userId || !tp.userId())
        return;
    try {
        tp.enqueue(entity, QStringLiteral("push"), {{QStringLiteral("row"), row}});
    } catch (...) {
        bc::logCaught(QStringLiteral("[BramblecrestTransfer] could not queue %1").arg(entity));
    }
}

// Writes decoded bytes under folder of the app data folder; the path, or none.
std::optional<QString> storeBytes(const QString &root, const QString &folder, const QString &name, const QByteArray &bytes)
{
    // None when there is no app data folder, when confinedPath gives no path or when writing
    // fails. Callers count none as a failed file and add no row for it.
    const std::optional<QString> path = root.isEmpty() ? std::nullopt : formats::confinedPath(root, folder, name);
    if (!path)
        return std::nullopt;
    QDir().mkpath(QFileInfo(*path).path());
    // The file appears under its name only once commit has succeeded, so a failed write leaves
    // nothing half done.
    QSaveFile file(*path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return std::nullopt;
    return path;
}

// Carries the page text with its pictures pointed at their copies here, and how many pictures
// could not be stored or uploaded.
struct Restored {
    QString content;
    int failed = 0;
};

// The page's pictures stored here (and, signed in, uploaded at once), and the document's picture nodes
// pointed at them.
QCoro::Task<Restored> restoreInlineImages(QString content, Json images, CopyPorts ports)
{
    Restored out{content, 0};
    // With no pictures the text is answered exactly as it came, without being parsed and written
    // out again.
    if (images.size() == 0)
        co_return out;
    QJsonDocument doc = QJsonDocument::fromJson(content.toUtf8());
    // Without a document object there is no node to point at a picture, so nothing is stored and
    // each picture counts as failed.
    if (!doc.isObject()) {
        out.failed = int(images.size());
        co_return out;
    }
    const formats::TemplatePorts tp = templatesOf(ports);
    const std::optional<QString> userId = tp.userId ? tp.userId() : std::nullopt;
    // Old ids from the other vault lead to the new row here. It is filled while the pictures are
    // stored and read by rewrite afterwards, so the document is changed in a single pass.
    QHash<QString, std::pair<qint64, QString>> moved; // export key -> new id, local path
    for (const Json &img : images.items()) {
        const QString fileName = img["file_name"].toText();
        const QString ext = QFileInfo(fileName).suffix().isEmpty() ? QStringLiteral("png") : formats::safeFileName(QFileInfo(fileName).suffix());
        const QString stored = QStringLiteral("imported_%1_%2.%3").arg(bc::nextIdStamp()).arg(randomBase36(ports, 4), ext);
        const QByteArray bytes = QByteArray::fromBase64(img["data"].toText().toLatin1());
        // Data that decodes to no bytes is treated like a failed write, so no empty picture file
        // is made.
        const std::optional<QString> path = bytes.isEmpty() ? std::nullopt : storeBytes(tp.appDataDir, QStringLiteral("procedure_media"), stored, bytes);
        if (!path) {
            ++out.failed;
            continue;
        }
        db::NewMedia row;
        row.fileName = fileName.isEmpty() ? stored : fileName;
        row.filePath = *path;
        row.context = QStringLiteral("notes");
        const qint64 id = db::addMedia(row);
        if (userId && tp.uploadToStorage) {
            const QString key = formats::mediaStoragePath(*userId, QStringLiteral("notes"), QStringLiteral("notes"), row.fileName);
            // The upload comes after the file and its row exist. If it fails, the picture counts
            // as failed but still goes into moved, so the page shows the local copy. The storage
            // path is recorded only once the upload has succeeded.
            try {
                QCoro::Task<void> uploading = tp.uploadToStorage(key, bytes, formats::guessContentType(row.fileName));
                co_await uploading;
                // The port is preferred because the store's media update also queues the row's
                // push; the direct write changes this vault alone.
                if (tp.updateMediaMeta)
                    tp.updateMediaMeta(id, {{QStringLiteral("storage_path"), key}});
                else
                    db::updateMediaMeta(id, {{QStringLiteral("storage_path"), key}});
            } catch (...) {
                bc::logCaught(QStringLiteral("[BramblecrestTransfer] inline picture upload failed"));
                ++out.failed;
            }
        }
        moved.insert(img["export_key"].toText(), {id, *path});
    }
    // Point every picture node that came along at its copy here.
    std::function<QJsonObject(QJsonObject)> rewrite = [&](QJsonObject node) {
        if (node.value(QStringLiteral("type")).toString() == QLatin1String("localImage")) {
            QJsonObject attrs = node.value(QStringLiteral("attrs")).toObject();
            const QString key = mediaIdText(attrs.value(QStringLiteral("mediaId")));
            if (moved.contains(key)) {
                attrs.insert(QStringLiteral("mediaId"), moved.value(key).first);
                attrs.insert(QStringLiteral("src"), moved.value(key).second);
                node.insert(QStringLiteral("attrs"), attrs);
            }
        }
        if (node.contains(QStringLiteral("content"))) {
            QJsonArray children;
            // Children that are not objects are put back untouched, so the content array keeps its
            // length and order.
            for (const QJsonValue &c : node.value(QStringLiteral("content")).toArray())
                children.append(c.isObject() ? QJsonValue(rewrite(c.toObject())) : c);
            node.insert(QStringLiteral("content"), children);
        }
        return node;
    };
    out.content = QString::fromUtf8(QJsonDocument(rewrite(doc.object())).toJson(QJsonDocument::Compact));
    co_return out;
}

// The two counts can overlap: an attachment stored here whose upload failed is both added and
// failed. Three attachments with one failed upload give added 3 and failed 1.
struct AddedAttachments {
    int failed = 0;
    int added = 0;
};

// The bundle's attachments that the page lacks (by file name), stored and uploaded, joined to its list.
QCoro::Task<AddedAttachments> addNoteAttachments(QString pageId, Json attachments, QJsonArray existing, CopyPorts ports)
{
    AddedAttachments out;
    const formats::TemplatePorts tp = templatesOf(ports);
    const std::optional<QString> userId = tp.userId ? tp.userId() : std::nullopt;
    // Starts with the names the page already has and grows with each one added, so a name repeated
    // in the bundle is taken once.
    QSet<QString> names;
    for (const QJsonValue &a : existing)
        names.insert(a.toObject().value(QStringLiteral("fileName")).toString());
    // Starts from the existing entries because the page's whole list is written back below;
    // beginning with an empty one would drop them.
    QJsonArray list = existing;
    for (const Json &a : attachments.items()) {
        const QString fileName = a["fileName"].toText();
        if (fileName.isEmpty() || names.contains(fileName) || a["data"].toText().isEmpty())
            continue;
        const QByteArray bytes = QByteArray::fromBase64(a["data"].toText().toLatin1());
        const std::optional<QString> path = storeBytes(tp.appDataDir, QStringLiteral("bramblecrest_media"),
                                                       QStringLiteral("%1_%2").arg(bc::nextIdStamp()).arg(formats::safeFileName(fileName)), bytes);
        if (!path) {
            ++out.failed;
            continue;
        }
        // The entry gets a new id and the path of the copy on this computer. The upload time of
        // the original is kept, and the current UTC time is used only when the bundle has none.
        QJsonObject entry{{QStringLiteral("id"), QStringLiteral("att_%1_%2").arg(bc::nextIdStamp()).arg(randomBase36(ports, 3))},
                          {QStringLiteral("filePath"), *path},
                          {QStringLiteral("fileName"), fileName},
                          {QStringLiteral("uploadedAt"), a["uploadedAt"].toText().isEmpty()
                                                             ? QDateTime::fromMSecsSinceEpoch(bc::clock().nowMs(), Qt::UTC).toString(Qt::ISODateWithMs)
                                                             : a["uploadedAt"].toText()}};
        if (userId && tp.uploadToStorage) {
            const QString key = formats::mediaStoragePath(*userId, QStringLiteral("notes"), QStringLiteral("notes"), fileName);
            try {
                QCoro::Task<void> uploading = tp.uploadToStorage(key, bytes, formats::guessContentType(fileName));
                co_await uploading;
                // Set only after a successful upload, so an entry with a storage path has a file
                // behind it in the cloud. After a failure the entry stays, with its local path
                // only.
                entry.insert(QStringLiteral("storagePath"), key);
            } catch (...) {
                bc::logCaught(QStringLiteral("[BramblecrestTransfer] attachment upload failed"));
                ++out.failed;
            }
        }
        names.insert(fileName);
        list.append(entry);
        ++out.added;
    }
    // An unchanged list is not written, and importNoteSection uses the same count to decide
    // whether the page needs a push.
    if (out.added > 0) {
        db::NotePageChanges changes;
        changes.attachments = list;
        db::updateNotePage(pageId, changes);
    }
    co_return out;
}

// Works in three passes: first the pages with their text, then the attachments for pages that were
// already here, and last one push for each page that changed.
QCoro::Task<EntityImport> importNoteSection(Json bundle, QString mode, CopyPorts ports)
{
    const QString name = bundle["section"]["name"].toText().trimmed();
    if (name.isEmpty())
        throw bc::Error(kCopyNoNoteSection);
    const formats::TemplatePorts tp = templatesOf(ports);
    QString sectionId;
    // The section is matched by name without regard to case or outer spaces. A match is used as it
    // is, and its own row is not changed.
    for (const db::NoteSection &s : db::getNoteSections())
        if (s.name.trimmed().compare(name, Qt::CaseInsensitive) == 0)
            sectionId = s.id;
    if (sectionId.isEmpty()) {
        sectionId = QStringLiteral("ns_%1_%2").arg(bc::nextIdStamp()).arg(randomBase36(ports, 4));
        db::createNoteSection({sectionId, name, 0});
        // The row is built by hand first and replaced by the stored one when that is found, so the
        // section can be queued in either case.
        QJsonObject row{{QStringLiteral("id"), sectionId}, {QStringLiteral("name"), name}, {QStringLiteral("sort_order"), 0}};
        for (const db::NoteSection &s : db::getNoteSections())
            if (s.id == sectionId)
                row = db::toJson(s);
        pushRow(tp, QStringLiteral("note_sections"), row);
    }
    // Taken before any page is created, so it lists only pages that were here from the start. The
    // attachment pass relies on that: pages created in the first pass are not found in it and do
    // not get their attachments twice.
    QHash<QString, db::NotePage> byTitle;
    for (const db::NotePage &p : db::getNotePages(sectionId))
        byTitle.insert(p.title.toLower(), p);
    EntityImport out;
    QStringList touched;
    const bool fill = mode == QLatin1String("fill");
    for (const Json &page : bundle["pages"].items()) {
        const QString title = page["title"].toText();
        const auto found = byTitle.constFind(title.toLower());
        if (found != byTitle.constEnd()) {
            // In "fill" mode the text of a page already here is left alone. Its attachments are
            // still joined in the later pass.
            if (fill)
                continue;
            QCoro::Task<Restored> restoring = restoreInlineImages(page["content"].toText(), page["inline_images"], ports);
            const Restored r = co_await restoring;
            out.mediaFailed += r.failed;
            db::NotePageChanges changes;
            // The titles matched without regard to case, so writing the title can change its
            // spelling to the bundle's.
            changes.title = title;
            changes.content = QJsonValue(r.content);
            db::updateNotePage(found->id, changes);
            touched << found->id;
            continue;
        }
        const QString pageId = QStringLiteral("np_%1_%2").arg(bc::nextIdStamp()).arg(randomBase36(ports, 4));
        // The page is created first and its content written in a second step, once the pictures
        // are stored and their new ids are known.
        db::createNotePage({pageId, sectionId, title, page["sort_order"].toInteger()});
        QCoro::Task<Restored> restoring = restoreInlineImages(page["content"].toText(), page["inline_images"], ports);
        const Restored r = co_await restoring;
        out.mediaFailed += r.failed;
        db::NotePageChanges changes;
        changes.content = QJsonValue(r.content);
        db::updateNotePage(pageId, changes);
        // A new page has no attachments yet, hence the empty list.
        QCoro::Task<AddedAttachments> adding = addNoteAttachments(pageId, page["attachments"], {}, ports);
        out.mediaFailed += (co_await adding).failed;
        touched << pageId;
    }
    // The attachments that pages already here lack.
    for (const Json &page : bundle["pages"].items()) {
        const auto found = byTitle.constFind(page["title"].toText().toLower());
        if (found == byTitle.constEnd() || page["attachments"].size() == 0)
            continue;
        // The page's current attachments are read from the vault at this point, and only names
        // missing among them are added, so this pass is the same for "fill" and for replacing.
        QCoro::Task<AddedAttachments> adding =
            addNoteAttachments(found->id, page["attachments"], db::getNotePageAttachments(found->id), ports);
        const AddedAttachments a = co_await adding;
        out.mediaFailed += a.failed;
        if (a.added > 0 && !touched.contains(found->id))
            touched << found->id;
    }
    // Pushed at the end from freshly read rows, so each changed page is queued once, in its final
    // state, and not once for its text and again for its attachments.
    for (const db::NotePage &p : db::getNotePages(sectionId))
        if (touched.contains(p.id))
            pushRow(tp, QStringLiteral("note_pages"), db::toJson(p));
    out.applied = 1;
    co_return out;
}

} // namespace

// Chooses the importer by the bundle's own "kind", which the entity builders write. The importers
// work on the open vault, so the destination must be open before this is called. An unknown kind
// throws before anything is written.
QCoro::Task<EntityImport> importEntityCopy(Json bundle, QString mode, CopyPorts ports)
{
    const QString kind = bundle["kind"].toText();
    if (kind == QLatin1String("surgeon")) {
        QCoro::Task<EntityImport> importing = importSurgeon(std::move(bundle), mode, ports);
        co_return co_await importing;
    }
    if (kind == QLatin1String("customSection")) {
        QCoro::Task<EntityImport> importing = importCustomSection(std::move(bundle), mode, ports);
        co_return co_await importing;
    }
    if (kind == QLatin1String("noteSection")) {
        QCoro::Task<EntityImport> importing = importNoteSection(std::move(bundle), mode, ports);
        co_return co_await importing;
    }
    throw bc::Error(QStringLiteral("Don't know how to import \"%1\".").arg(kind));
}

// ---- Store actions ----------------------------------------------------------------------------------------

QCoro::Task<CopyResult> copyProcedureToScope(QString procedureId, CopyTarget target, std::optional<QStringList> surgeonIds,
                                             QString mode, std::optional<QHash<QString, formats::SurgeonChoice>> choices,
                                             CopyPorts ports)
{
    // Recorded before any switch, as it is the only note of where to return to.
    const store::ScopeRequest origin = ports.currentScope();
    if (inScope(origin, target))
        throw bc::Error(kCopySameVault);
    if (ports.readOnly && ports.readOnly())
        throw bc::Error(kCopyOffline);
    // The whole procedure, files included, is in memory before the switch, since the origin's rows
    // can no longer be read once the destination is open.
    QCoro::Task<ProcedureCopy> building = buildProcedureCopy(procedureId, surgeonIds, true, ports);
    ProcedureCopy built = co_await building;
    // The read, the switch and the import each start on a turn of their own.
    QCoro::Task<> settlingBuild = QCoro::sleepFor(std::chrono::milliseconds(0));
    co_await settlingBuild;

    QCoro::Task<bool> entering = enter(target, ports);
    const bool opened = co_await entering;
    QCoro::Task<> settlingSwitch = QCoro::sleepFor(std::chrono::milliseconds(0));
    co_await settlingSwitch;
    CopyResult out;
    // An exception is kept here and thrown again later, because C++ does not allow co_await inside
    // a catch block and returnTo has to be awaited.
    std::exception_ptr failure;
    if (opened) {
        try {
            QCoro::Task<formats::ImportResult> importing = importProcedureCopy(std::move(built.bundle), mode, std::move(choices), ports);
            const formats::ImportResult r = co_await importing;
            // The engine reports problems as a list and not by throwing. They are turned into an
            // error here, so no "published" activity is logged for an incomplete copy.
            if (!r.errors.isEmpty()) {
                logImportErrors(r.errors);
                throw bc::Error(kCopyIncomplete + r.errors.join(u' '));
            }
            // Logged while the destination is still open and only after a complete import. The
            // detail names the procedure and its file count, such as "Hip (3 files)".
            if (ports.logActivity)
                ports.logActivity({QStringLiteral("procedure"), procedureId, QStringLiteral("published"),
                                   copyActivityDetail(built.procName, built.mediaCopied)});
            out.procName = built.procName;
            out.mediaCopied = built.mediaCopied;
            out.videosSkipped = built.videosSkipped;
            out.surgeonNames = built.surgeonNames;
            out.mediaFailed = r.mediaFailed.value_or(0);
            // Items and files that were already there are added together, as the message tells
            // them in one sentence: 2 items and 1 file give 3.
            out.duplicates = r.duplicates + r.mediaSkipped;
            out.videosCopied = r.videosCopied;
            out.videosFailed = r.videosFailed;
            out.target = target;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Runs in each case from here, also when the destination did not open, because a failed switch
    // may have left the origin. returnTo does not throw when the switch back fails, so the checks
    // below are still reached.
    QCoro::Task<void> returning = returnTo(origin, ports);
    co_await returning;
    // Tested before failure: when the destination did not open, the import was never started and
    // the bundle was dropped.
    if (!opened)
        throw bc::Error(kCopyNoDestination);
    if (failure)
        std::rethrow_exception(failure);
    co_return out;
}

// The same round trip as copyProcedureToScope for the other three kinds, with the builder chosen
// by kind. An unknown kind throws while the origin is still open.
QCoro::Task<CopyResult> copyEntityToScope(QString kind, QString entityId, CopyTarget target, QString mode, CopyPorts ports)
{
    const store::ScopeRequest origin = ports.currentScope();
    if (ports.readOnly && ports.readOnly())
        throw bc::Error(kCopyOffline);
    EntityCopy built;
    if (kind == QLatin1String("surgeon")) {
        // The destination's procedure names are read without opening it, so preferences that could
        // not be placed are not packed. Without the hook the list stays none, and importSurgeon
        // leaves them out instead.
        std::optional<QStringList> names;
        if (ports.peekProcedureNames)
            names = ports.peekProcedureNames(target);
        QCoro::Task<EntityCopy> building = buildSurgeonCopy(entityId, names, ports);
        built = co_await building;
    } else if (kind == QLatin1String("customSection")) {
        QCoro::Task<EntityCopy> building = buildCustomSectionCopy(entityId, ports);
        built = co_await building;
    } else if (kind == QLatin1String("noteSection")) {
        QCoro::Task<EntityCopy> building = buildNoteSectionCopy(entityId, ports);
        built = co_await building;
    } else {
        throw bc::Error(QStringLiteral("Don't know how to import \"%1\".").arg(kind));
    }

    QCoro::Task<bool> entering = enter(target, ports);
    const bool opened = co_await entering;
    CopyResult out;
    // Held until after the return, for the same reason as in copyProcedureToScope.
    std::exception_ptr failure;
    if (opened) {
        try {
            QCoro::Task<EntityImport> importing = importEntityCopy(std::move(built.bundle), mode, ports);
            const EntityImport r = co_await importing;
            if (ports.logActivity)
                ports.logActivity({kind, entityId, QStringLiteral("published"), built.label});
            out.procName = built.label;
            out.mediaCopied = built.mediaCopied;
            out.videosSkipped = built.videosSkipped;
            out.attachmentsSkipped = built.attachmentsSkipped;
            out.mediaFailed = r.mediaFailed;
            // The two counts do not overlap, because a preference dropped by the builder never
            // reaches the importer. Two dropped before the switch and one after it give 3.
            out.skippedProcedures = built.skippedProcedures + r.skippedProcedures;
            out.target = target;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    QCoro::Task<void> returning = returnTo(origin, ports);
    co_await returning;
    if (!opened)
        throw bc::Error(kCopyNoDestination);
    if (failure)
        std::rethrow_exception(failure);
    co_return out;
}

QCoro::Task<QList<SurgeonRef>> publishableSurgeons(QString procedureId, CopyPorts ports)
{
    QCoro::Task<QList<SurgeonRef>> reading = surgeonsWithCardData(procedureId, ports);
    co_return co_await reading;
}

// Without the peek hook the answer is an empty result, which reads as nothing known about the
// destination.
db::PeekVaultResult inspectCopyTarget(const CopyTarget &target, const QString &procedureName, const CopyPorts &ports)
{
    if (!ports.peekVault)
        return {};
    return ports.peekVault(target, procedureName);
}

// Compares the selected surgeons' cards here with those the cloud holds for the destination,
// without switching vaults. This vault's overrides are found by surgeon id and the destination's
// cards by surgeon name, as ids are not shared.
QCoro::Task<QList<SurgeonConflict>> inspectSurgeonConflicts(CopyTarget target, QString procedureId, QString procedureName,
                                                            QStringList surgeonIds, CopyPorts ports)
{
    QList<SurgeonConflict> out;
    if (surgeonIds.isEmpty())
        co_return out;
    QHash<QString, db::ProcedureOverride> mine;
    for (const db::ProcedureOverride &o : db::getAllOverridesForProcedure(procedureId))
        mine.insert(o.surgeon_id, o);
    QList<db::Surgeon> selected;
    for (const db::Surgeon &s : db::getSurgeons())
        if (surgeonIds.contains(s.id))
            selected << s;
    // Nothing is asked of the cloud when none of the given ids is a surgeon of this vault.
    if (selected.isEmpty())
        co_return out;
    QStringList names;
    for (const auto &s : selected)
        names << s.name;
    formats::PeekScope scope;
    scope.kind = target.kind == QLatin1String("workspace") ? QStringLiteral("workspace") : QStringLiteral("personal");
    scope.workspaceId = target.workspaceId;
    QCoro::Task<formats::PeekedCards> peeking = formats::cloudPeekSurgeonCards(scope, procedureName, names, templatesOf(ports));
    const formats::PeekedCards theirs = co_await peeking;
    for (const db::Surgeon &s : selected) {
        const auto found = theirs.bySurgeon.constFind(names::nameKey(s.name));
        // No card over there means nothing can be overwritten, so the surgeon is not a conflict.
        if (found == theirs.bySurgeon.constEnd())
            continue;
        // A side without an override is compared as an empty object, so a surgeon with only a
        // photo here can still be checked.
        std::optional<QJsonObject> myOverride;
        if (mine.contains(s.id))
            myOverride = db::toJson(mine.value(s.id));
        SurgeonConflict c;
        c.surgeonId = s.id;
        c.name = s.name;
        c.fields = formats::overrideConflictFields(myOverride.value_or(QJsonObject()), found->override_.value_or(QJsonObject()));
        const QString theirPhoto = found->photoStoragePath.value_or(QString());
        const bool minePhoto = !s.photo_storage_path.isEmpty() || !s.photo_path.isEmpty();
        // Both sides need a photo, and the storage paths must differ. A photo here that has only a
        // local path has an empty storage path and so always differs; the same path on both sides
        // is the same photo and no conflict.
        c.photoConflict = minePhoto && !theirPhoto.isEmpty() && s.photo_storage_path != theirPhoto;
        c.minePhotoPath = s.photo_path;
        c.minePhotoStorage = s.photo_storage_path;
        c.theirsPhotoStorage = theirPhoto;
        if (!c.fields.isEmpty() || c.photoConflict)
            out << c;
    }
    co_return out;
}

// Unlike the copy actions this one does not come back: the switch is no visit, and an exception
// from it goes straight to the caller. The answer is the id of the copied procedure in the opened
// vault, or none when no name matches exactly, case included.
QCoro::Task<store::OptText> openCopyDestination(CopyTarget target, QString procedureName, CopyPorts ports)
{
    store::ScopeRequest r = requestFor(target);
    r.transient = false; // the user stays there
    QCoro::Task<void> switching = ports.switchScope(r);
    co_await switching;
    // A switch can end without an exception and still not have opened the target, so the open
    // scope is checked before its procedures are read.
    if (!inScope(ports.currentScope(), target))
        throw bc::Error(kCopyNoDestination);
    for (const db::Procedure &p : db::getProcedures())
        if (p.name == procedureName)
            co_return p.id;
    co_return std::nullopt;
}

} // namespace bc::workspaces

namespace bc::workspaces {

namespace {
QString copyPlural(int n, const QString &one, const QString &many) { return n == 1 ? one : many; }
} // namespace

// Names only what the peek found. Surgeons A and B, 1 step and 2 files end the sentence with " —
// with A, B, 1 step, 2 files."; an empty peek ends it right after the procedure's name.
QString copyConflictWarning(const QString &targetLabel, const QString &procedureName, const db::PeekVaultResult &peek)
{
    // Both texts go into one arg call, so a "%2" inside the label is not taken for a place to
    // fill.
    QString t = QStringLiteral("%1 already has a procedure called “%2”").arg(targetLabel, procedureName);
    QStringList known;
    if (!peek.surgeons.isEmpty())
        known << peek.surgeons.join(QStringLiteral(", "));
    if (peek.steps > 0)
        known << QStringLiteral("%1 %2").arg(peek.steps).arg(copyPlural(peek.steps, QStringLiteral("step"), QStringLiteral("steps")));
    const int files = int(peek.media.size());
    if (files > 0)
        known << QStringLiteral("%1 %2").arg(files).arg(copyPlural(files, QStringLiteral("file"), QStringLiteral("files")));
    if (!known.isEmpty())
        t += QStringLiteral(" — with ") + known.join(QStringLiteral(", "));
    return t + u'.';
}

// Gives one sentence for each outcome with a count above zero, so a plain copy yields just the
// first. The texts are HTML, which is why procedure and surgeon names are escaped before they go
// in.
QStringList copyResultSentences(const CopyResult &r)
{
    QStringList out;
    QString head = QStringLiteral("Copied “%1”").arg(r.procName.toHtmlEscaped());
    head += r.mediaCopied > 0 ? QStringLiteral(" with %1 %2.").arg(r.mediaCopied).arg(copyPlural(r.mediaCopied, QStringLiteral("file"), QStringLiteral("files")))
                              : QStringLiteral(".");
    out << head;
    // The plural pieces begin with their own space, as "%1%2" has none between: 1 gives "1 item
    // was" and 3 gives "3 items were".
    if (const int n = r.duplicates; n > 0)
        out << QStringLiteral("Not everything was copied: %1%2 already there (the same step, implant, case-cart item or file), so %3 "
                              "skipped instead of being added twice.")
                   .arg(n)
                   .arg(copyPlural(n, QStringLiteral(" item was"), QStringLiteral(" items were")),
                        copyPlural(n, QStringLiteral("it was"), QStringLiteral("they were")));
    // Videos left out by the builder and videos that failed in the import share one sentence. The
    // reason about the unfinished upload is added only when the builder left some out.
    if (const int n = r.videosSkipped + r.videosFailed; n > 0)
        out << QStringLiteral("%1%2 could not be copied%3. Try again in a few minutes. Video <i>links</i> came across normally.")
                   .arg(n)
                   .arg(copyPlural(n, QStringLiteral(" video file"), QStringLiteral(" video files")),
                        r.videosSkipped > 0 ? QStringLiteral(" — it has not finished uploading from this computer yet") : QString());
    // One number picks the form of four phrases, so they agree: 1 gives "procedure", "that
    // procedure" and "it", 2 gives "procedures", "those procedures" and "them".
    if (const int n = r.skippedProcedures; n > 0)
        out << QStringLiteral("Preferences for %1%2 were not copied, because the program doesn’t have %3 yet. Publish %4 first, then "
                              "publish this surgeon again to bring the preferences across.")
                   .arg(n)
                   .arg(copyPlural(n, QStringLiteral(" procedure"), QStringLiteral(" procedures")),
                        copyPlural(n, QStringLiteral("that procedure"), QStringLiteral("those procedures")),
                        copyPlural(n, QStringLiteral("it"), QStringLiteral("them")));
    if (const int n = r.attachmentsSkipped; n > 0)
        out << QStringLiteral("%1%2 could not be read from this computer and %3 not copied — the original file is missing locally "
                              "and has no cloud copy.")
                   .arg(n)
                   .arg(copyPlural(n, QStringLiteral(" attachment"), QStringLiteral(" attachments")),
                        copyPlural(n, QStringLiteral("was"), QStringLiteral("were")));
    // These files are stored in the destination on this computer and lack only their upload, so
    // the sentence speaks of a wait and not of a loss.
    if (const int n = r.mediaFailed; n > 0)
        out << QStringLiteral("%1%2 could not be uploaded and %3 only on this computer for now — other members won’t see %4 until "
                              "the upload retries. Reopening the program will retry automatically.")
                   .arg(n)
                   .arg(copyPlural(n, QStringLiteral(" file"), QStringLiteral(" files")), copyPlural(n, QStringLiteral("is"), QStringLiteral("are")),
                        copyPlural(n, QStringLiteral("it"), QStringLiteral("them")));
    // Only procedure copies fill this list, so the sentence does not appear for surgeons and
    // sections copied on their own.
    if (!r.surgeonNames.isEmpty()) {
        QStringList bold;
        for (const QString &name : r.surgeonNames)
            bold << QStringLiteral("<b>%1</b>").arg(name.toHtmlEscaped());
        out << copyPlural(int(r.surgeonNames.size()), QStringLiteral("Surgeon included: "), QStringLiteral("Surgeons included: ")) +
                   bold.join(QStringLiteral(", "));
    }
    return out;
}

} // namespace bc::workspaces
