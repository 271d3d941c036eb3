/*
 * Turns surgeons into a JSON document with their headshots inlined as Base64, and adds the
 * surgeons of such a document to the open vault. On export, each surgeon passes through
 * surgeonProfileEntry, and the list of entries becomes one document, returned as text or written
 * to a chosen path. On import, entries are checked and matched by name one at a time; a surgeon's
 * row is created before its headshot is stored, and the photo path follows in an update. The cloud
 * writes are queued together after the loop, even when it ended in an exception.
 */
#include "formats/surgeonProfiles.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "core/fieldLimits.h"
#include "core/idStamp.h"
#include "core/log.h"
#include "core/names.h"
#include "db/catalogueRepo.h"
#include "formats/userFiles.h"
#include "media/mediaStorage.h"
#include "media/offThread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSet>
#include <qcoro/qcorotimer.h>

namespace bc::formats {

namespace {


// A path without a slash comes back whole: "a/b/face.jpg" gives "face.jpg", and an empty path
// gives an empty name.
QString profileLastSegment(const QString &path) { return path.section(u'/', -1); }

// Such an address cannot be opened as a local file, so headshotToBase64 treats it as no local copy
// and turns to the storage path.
bool profileIsWebAddress(const QString &path)
{
    return path.startsWith(QLatin1String("blob:")) || path.startsWith(QLatin1String("http://")) ||
           path.startsWith(QLatin1String("https://"));
}

// The worker opens, measures and encodes the file. Its value alone is passed on, so the caller
// does not learn why a read failed.
QCoro::Task<std::optional<QString>> profileReadLocalFile(QString path)
{
    QFuture<media::WorkerResult<QString>> reading = media::offThread([path] {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            throw bc::Error(f.errorString());
        // Checked before readAll, so that an oversized file is not loaded into memory first.
        if (f.size() > kMaxFileBytes)
            throw bc::Error(QStringLiteral("larger than 150 MB"));
        return QString::fromLatin1(f.readAll().toBase64());
    });
    media::WorkerResult<QString> read = co_await reading;
    co_return read.value;
}

// The new surgeons' rows and specialty links, queued for the cloud.
void pushAddedSurgeons(const QStringList &ids, const TemplatePorts &ports)
{
    // Without a userId port, or when it names no user, nothing is queued.
    const std::optional<QString> user = ports.userId ? ports.userId() : std::nullopt;
    if (!user || ids.isEmpty())
        return;
    QList<db::Surgeon> rows;
    // A failed read is logged and leaves the list empty. If it were thrown from here, it would
    // replace the result or the failure that importSurgeonProfiles is about to report.
    try {
        rows = db::getSurgeons();
    } catch (...) {
        bc::logCaught(QStringLiteral("Surgeon import: could not read the surgeons"));
    }
    // The rows are read back after the import's updates, so each queued row carries the final role
    // rather than the one given at creation. The outer loop runs over the ids, which keeps the
    // order in which the surgeons were added.
    for (const QString &id : ids) {
        for (const db::Surgeon &s : rows) {
            if (s.id != id)
                continue;
            queuePush(ports, QStringLiteral("surgeons"),
                    {{QStringLiteral("userId"), *user},
                     {QStringLiteral("row"), QJsonObject{{QStringLiteral("id"), s.id},
                                                         {QStringLiteral("name"), s.name},
                                                         {QStringLiteral("role"), s.role},
                                                         {QStringLiteral("primary_specialty_id"),
                                                          s.primary_specialty_id ? QJsonValue(*s.primary_specialty_id)
                                                                                 : QJsonValue(QJsonValue::Null)}}}});
            // The links are queued after the surgeon's own row, which they refer to by id.
            if (!s.subspecialty_ids.isEmpty())
                queuePush(ports, QStringLiteral("surgeon_subspecialties"),
                        {{QStringLiteral("userId"), *user},
                         {QStringLiteral("surgeonId"), s.id},
                         {QStringLiteral("subspecialtyIds"), QJsonArray::fromStringList(s.subspecialty_ids)}});
        }
    }
}

// Stores a headshot of the file under surgeon_pictures; the path, or none when the data is over the
// size limit, is not Base64, or cannot be written.
QCoro::Task<std::optional<QString>> storeHeadshot(QString surgeonId, QString data, QString fileName, QString root)
{
    // Measured on the text before decoding. Base64 spends 4 characters on 3 bytes, so this limit
    // counts characters, not picture bytes.
    if (data.size() > kMaxBase64Chars) {
        log::warn("Bramblecrest", QStringLiteral("[surgeon import] a headshot larger than 150 MB was left out"));
        co_return std::nullopt;
    }
    // Just the extension is derived from the document's file name, with "jpg" as the fallback; the
    // surgeon's id and a fresh stamp make up the rest.
    const QString name = QStringLiteral("surgeon_%1_%2.%3").arg(surgeonId).arg(bc::nextIdStamp()).arg(keptExtension(fileName, QStringLiteral("jpg")));
    const std::optional<QString> path = confinedPath(root, QStringLiteral("surgeon_pictures"), name);
    if (!path)
        co_return std::nullopt;
    // The text is moved into the worker, so a large headshot is not copied, and the path is
    // captured by value.
    QFuture<media::WorkerResult<bool>> writing = media::offThread([target = *path, data = std::move(data)] {
        const std::optional<QByteArray> bytes = media::base64ToBytes(data);
        if (!bytes)
            throw bc::Error(QStringLiteral("the headshot is not Base64 text"));
        QDir().mkpath(QFileInfo(target).absolutePath());
        // QSaveFile writes to a temporary file and puts it in place on commit, so a write that
        // fails halfway leaves no partial picture at the target.
        QSaveFile f(target);
        if (!f.open(QIODevice::WriteOnly) || f.write(*bytes) != bytes->size() || !f.commit())
            throw bc::Error(f.errorString());
        return true;
    });
    const media::WorkerResult<bool> written = co_await writing;
    // A failed write costs the headshot and not the surgeon: the caller gets no path and carries
    // on.
    if (!written.value) {
        log::warn("Bramblecrest", QStringLiteral("[surgeon import] headshot not stored: %1").arg(written.error));
        co_return std::nullopt;
    }
    co_return *path;
}

} // namespace

QString surgeonProfilesFileName(qint64 ms) { return QStringLiteral("Bramblecrest_Surgeons_%1.json").arg(utcDay(ms)); }

QCoro::Task<std::optional<Headshot>> headshotToBase64(db::Surgeon surgeon, TemplatePorts ports)
{
    const QString local = profileIsWebAddress(surgeon.photo_path) ? QString() : surgeon.photo_path;
    const QString cloud = surgeon.photo_storage_path;
    if (local.isEmpty() && cloud.isEmpty())
        co_return std::nullopt;
    // The name follows the same preference as the data: the local path first, and the storage path
    // when there is no local one.
    const QString name = profileLastSegment(local.isEmpty() ? cloud : local);
    std::optional<QString> data;
    if (ports.readMediaAsBase64) {
        // The local copy when it reads, else the cloud copy through a signed address.
        db::MediaItem row;
        row.file_name = name;
        row.file_path = local;
        if (!cloud.isEmpty())
            row.storage_path = cloud;
        QCoro::Task<std::optional<QString>> reading = ports.readMediaAsBase64(row);
        data = co_await reading;
    } else if (!local.isEmpty()) {
        const QString root = QDir(ports.appDataDir.isEmpty() ? bc::appDataDir() : ports.appDataDir).absolutePath();
        // Without a read port, a file is read only when its path lies under the app data folder.
        // cleanPath resolves ".." before the comparison, and the added slash keeps
        // "/data/app2/x.jpg" from matching a root of "/data/app".
        if (QDir::cleanPath(QFileInfo(local).absoluteFilePath()).startsWith(root + u'/')) {
            QCoro::Task<std::optional<QString>> reading = profileReadLocalFile(local);
            data = co_await reading;
        }
    }
    // Logged only for a surgeon with a cloud copy; a local file that cannot be read gives no
    // headshot without this line.
    if ((!data || data->isEmpty()) && !cloud.isEmpty())
        log::warn("Bramblecrest", QStringLiteral("[surgeon export] could not fetch cloud headshot: %1").arg(surgeon.name));
    // The same limit as in storeHeadshot, so an exported headshot is not refused for its size on
    // import.
    if (!data || data->isEmpty() || data->size() > kMaxBase64Chars)
        co_return std::nullopt;
    co_return Headshot{*data, name.isEmpty() ? QStringLiteral("headshot.jpg") : name};
}

// Without a headshot both photo fields stay unset, and the surgeon is still exported.
QCoro::Task<SurgeonProfileEntry> surgeonProfileEntry(db::Surgeon surgeon, TemplatePorts ports)
{
    SurgeonProfileEntry e;
    e.name = surgeon.name;
    e.primary_specialty_id = surgeon.primary_specialty_id;
    e.role = surgeon.role;
    QCoro::Task<std::optional<Headshot>> reading = headshotToBase64(surgeon, ports);
    if (const std::optional<Headshot> shot = co_await reading) {
        e.photo_data = shot->photo_data;
        e.photo_file_name = shot->photo_file_name;
    }
    co_return e;
}

namespace {

// Both the text and the file are built here, so they have the same layout. A missing specialty is
// written as null, while the photo keys are left out altogether when there is no photo.
Json profilesDocument(const QList<SurgeonProfileEntry> &entries, qint64 ms)
{
    Json doc = Json::object();
    doc.insert(QStringLiteral("version"), Json(1));
    doc.insert(QStringLiteral("type"), Json("surgeon_profiles"));
    doc.insert(QStringLiteral("exported_at"), Json(isoTimeUtc(ms)));
    Json list = Json::array();
    for (const SurgeonProfileEntry &e : entries) {
        Json o = Json::object();
        o.insert(QStringLiteral("name"), Json(e.name));
        o.insert(QStringLiteral("primary_specialty_id"), e.primary_specialty_id ? Json(*e.primary_specialty_id) : Json(nullptr));
        o.insert(QStringLiteral("role"), Json(e.role));
        if (e.photo_data) {
            o.insert(QStringLiteral("photo_data"), Json(*e.photo_data));
            o.insert(QStringLiteral("photo_file_name"), Json(e.photo_file_name.value_or(QStringLiteral("headshot.jpg"))));
        }
        list.append(std::move(o));
    }
    doc.insert(QStringLiteral("surgeons"), std::move(list));
    return doc;
}

} // namespace

QByteArray surgeonProfilesText(const QList<SurgeonProfileEntry> &entries, qint64 ms)
{
    return writeJson(profilesDocument(entries, ms));
}

QCoro::Task<bool> writeSurgeonProfilesFile(QList<SurgeonProfileEntry> entries)
{
    // The clock is read once, before the dialog opens, so the day in the file name and exported_at
    // agree even if midnight UTC passes while the user is choosing.
    const qint64 ms = bc::clock().nowMs();
    const QString path = askJsonSavePath(QStringLiteral("Save surgeon profiles"), surgeonProfilesFileName(ms));
    if (path.isEmpty())
        co_return false;
    QCoro::Task<void> writing = writeChosenJson(path, profilesDocument(entries, ms));
    co_await writing;
    co_return true;
}

QString readSurgeonProfilesFile() { return askJsonOpenPath(QStringLiteral("Import surgeon profiles")); }

namespace {

// The length is taken after trimming, so surrounding blanks do not count against max. A null value
// passes only where the field is optional.
bool isTextWithin(const Json &v, int max, bool optional)
{
    if (v.isNullish())
        return optional;
    return v.isString() && v.toString().trimmed().size() <= max;
}

// An entry the import can take: an object whose name is text (blank is allowed: it is passed over)
// no longer than the surgeon editor takes, whose role, specialty and photo, when given, are text too.
bool isSurgeonEntry(const Json &entry)
{
    if (!entry.isObject())
        return false;
    const Json &name = entry["name"];
    if (!name.isNullish() && !isTextWithin(name, limits::kNameChars, false))
        return false;
    // photo_data is checked for being text but not for its length: storeHeadshot drops an
    // oversized picture, whereas a refusal here would lose the whole surgeon.
    return isTextWithin(entry["role"], limits::kNameChars, true) &&
           isTextWithin(entry["primary_specialty_id"], limits::kNameChars, true) &&
           (entry["photo_data"].isNullish() || entry["photo_data"].isString()) &&
           isTextWithin(entry["photo_file_name"], limits::kNameChars, true);
}

} // namespace

QCoro::Task<ProfileImportResult> importSurgeonProfiles(Json document, TemplatePorts ports)
{
    if (!document.isObject() || document["type"].toString() != QLatin1String("surgeon_profiles") ||
        !document["surgeons"].isArray())
        throw bc::Error(kNotSurgeonProfiles);
    const QString root = ports.appDataDir.isEmpty() ? bc::appDataDir() : ports.appDataDir;
    ProfileImportResult result;
    std::exception_ptr failure;
    try {
        // Holds the vault's names and grows with each surgeon added. Both sides of the comparison
        // go through nameKey, so "Surgeon A" and " surgeon a " count as one name.
        QSet<QString> names;
        for (const db::Surgeon &s : db::getSurgeons())
            names.insert(names::nameKey(s.name));
        QSet<QString> specialties;
        for (const db::Subspecialty &s : db::getSubspecialties())
            specialties.insert(s.id);
        for (const Json &entry : document["surgeons"].items()) {
            if (!isSurgeonEntry(entry)) {
                ++result.invalid;
                continue;
            }
            const QString name = entry["name"].toString().trimmed();
            // A blank name counts as neither skipped nor invalid, so the counts can add up to less
            // than the number of entries.
            if (name.isEmpty())
                continue;
            const QString key = names::nameKey(name);
            if (names.contains(key)) {
                ++result.skipped;
                continue;
            }
            // The file carries no surgeon ids, so each added surgeon gets a new one from a stamp
            // and five random characters.
            const QString id = QStringLiteral("surgeon_%1_%2").arg(bc::nextIdStamp()).arg(randomBase36(5));
            // A specialty of the exporting vault that this vault lacks is left off.
            const QString specialty = entry["primary_specialty_id"].toString();
            // The row starts with the role "surgeon"; a role given by the entry replaces it in the
            // update below, and a blank one leaves it.
            db::createSurgeon({id, name, QStringLiteral("surgeon"),
                               specialties.contains(specialty) ? OptText(specialty) : std::nullopt});
            names.insert(key);
            ++result.added;
            // Recorded straight after creation, so a surgeon whose headshot or update then throws
            // is still queued for the cloud.
            result.addedIds << id;
            // Role and photo path are gathered into one update, which is skipped when the entry
            // gave neither.
            QJsonObject fields;
            const QString role = entry["role"].toText().trimmed();
            if (!role.isEmpty())
                fields.insert(QStringLiteral("role"), role);
            const QString photo = entry["photo_data"].toString();
            if (!photo.isEmpty()) {
                QCoro::Task<std::optional<QString>> storing =
                    storeHeadshot(id, photo, entry["photo_file_name"].toString(), root);
                // photos counts headshots actually stored; one that could not be stored leaves the
                // surgeon added without a photo.
                if (const std::optional<QString> path = co_await storing) {
                    fields.insert(QStringLiteral("photo_path"), *path);
                    ++result.photos;
                }
            }
            if (!fields.isEmpty())
                db::updateSurgeon(id, fields);
            // A long file never holds the window: a turn of the event loop every 50 surgeons.
            if (result.added % 50 == 0) {
                // Reached only right after an addition, because entries passed over continue
                // further up, so a long run of them does not yield again at the same count.
                QCoro::Task<> yielding = QCoro::sleepFor(std::chrono::milliseconds(0));
                co_await yielding;
            }
        }
    } catch (...) {
        // Kept until the queueing is done and then thrown again, so on failure the caller gets the
        // original exception and no counts.
        failure = std::current_exception();
    }
    // The surgeons added before a failure stay in the vault, so they go to the cloud as well.
    pushAddedSurgeons(result.addedIds, ports);
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

// The photo part appears only above zero: 1 saved with 0 photos gives "1 surgeon profile saved."
QString profilesExportedText(int saved, int withPhoto)
{
    QString text = QStringLiteral("%1 surgeon profile%2 saved").arg(saved).arg(saved > 1 ? QStringLiteral("s") : QString());
    if (withPhoto > 0)
        text += QStringLiteral(" · %1 with photo%2").arg(withPhoto).arg(withPhoto > 1 ? QStringLiteral("s") : QString());
    return text + u'.';
}

// The added and skipped counts are shown even at zero, the other two only above it; an import that
// changed nothing reads "0 added · 0 skipped (already exist)".
QString profilesImportedText(const ProfileImportResult &r)
{
    QString text = QStringLiteral("%1 added · %2 skipped (already exist)").arg(r.added).arg(r.skipped);
    if (r.photos > 0)
        text += QStringLiteral(" · %1 photo%2 restored").arg(r.photos).arg(r.photos > 1 ? QStringLiteral("s") : QString());
    if (r.invalid > 0)
        text += QStringLiteral(" · %1 skipped (not a valid surgeon entry)").arg(r.invalid);
    return text;
}

} // namespace bc::formats
