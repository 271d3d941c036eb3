/*
 * Writes settings, surgeon photos, media rows and image annotations to the local database, brings
 * the in-memory store into line, and queues the change for the cloud when a user is signed in.
 * Media and annotation writes run inside the card's trackOpenCardWrite, and rereads are dropped
 * when the vault epoch or the open card has changed. Pushes of media rows are built from the row
 * as read back after the write. Moves go through one routine that also serves undo and redo. The
 * try forms at the end wrap the same methods in attemptSave.
 */
#include "media/settingsMediaActions.h"

#include "core/error.h"

#include "core/config.h"
#include "core/host.h"
#include "core/log.h"
#include "db/annotationRepo.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "db/settingsRepo.h"
#include "store/dialogs.h"
#include "store/keys.h"
#include "media/fileLimits.h"
#include "media/mediaStorage.h"
#include "media/settingsState.h"
#include "store/services.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace bc::media {

using namespace store;

namespace {

// updateMediaMeta and holdLocalWrites both build their key here, so edits and moves of one row are
// counted under the same key: row 42 gives "media:push:42".
QString mediaPushKey(qint64 id) { return QStringLiteral("media:push:") + QString::number(id); }

QString cloudIdOf(const db::MediaItem &row)
{
    // A row without a cloud id, or with an empty one, is known to the cloud by its local number:
    // row 42 becomes "42".
    return row.cloud_id && !row.cloud_id->isEmpty() ? *row.cloud_id : QString::number(row.id);
}

// The path with "." and ".." resolved, and links too when it exists.
QString resolved(const QString &path)
{
    const QFileInfo info(path);
    const QString canonical = info.exists() ? info.canonicalFilePath() : QString();
    // canonicalFilePath gives an empty string for a path it cannot resolve, so a file that is
    // already gone still yields an absolute, cleaned path to compare.
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

} // namespace

bool isSyncedSetting(const QString &name)
{
    return name == db::SETTING_ANTHROPIC_API_KEY || name == db::SETTING_GEMINI_API_KEY || name == SETTING_OE_EMAIL;
}

QString syncedSettingPrefId(const QString &name) { return QStringLiteral("bramblecrest_setting_") + name; }

QStringList mediaFolders(const QString &appDataDir)
{
    const QDir root(appDataDir);
    return {root.filePath(QStringLiteral("procedure_media")), root.filePath(QStringLiteral("bramblecrest_media")),
            root.filePath(QStringLiteral("surgeon_pictures"))};
}

// Decides whether a local file may be deleted. Relative paths are refused, because they would be
// resolved against the current directory. File and folder both go through resolved, so a link
// inside a media folder that points elsewhere counts as being elsewhere.
bool isInsideMediaFolders(const QString &path, const QStringList &folders)
{
    if (path.isEmpty() || QDir::isRelativePath(path))
        return false;
    const QString file = resolved(path);
    for (const QString &folder : folders) {
        const QString root = resolved(folder);
        // The added slash keeps a sibling such as "procedure_media_old/a.png" from matching
        // "procedure_media", and the size test excludes the folder itself.
        if (!root.isEmpty() && file.startsWith(root + u'/') && file.size() > root.size() + 1)
            return true;
    }
    return false;
}

// Picks the surgeon a row gets in a move; none means shared. A single picked row takes the chosen
// surgeon directly. Otherwise a shared row stays shared, and an owned row goes to the chosen
// surgeon or keeps its own when none is chosen. Moving A's picture and a shared one together to B
// gives B and shared.
OptText mediaSurgeonFor(const db::MediaItem &row, const OptText &chosenSurgeon, const QList<qint64> &pickedIds,
                        bool single, const std::optional<QStringList> &listedSurgeonIds)
{
    auto orShared = [](const OptText &s) { return s && !s->isEmpty() ? s : OptText(); };
    if (single && pickedIds.contains(row.id))
        return orShared(chosenSurgeon);
    const OptText own = orShared(row.surgeon_id);
    if (!own)
        return std::nullopt;
    const OptText target = orShared(chosenSurgeon) ? orShared(chosenSurgeon) : own;
    // An owner who is not in the given list would leave the row under an unlisted surgeon, so it
    // becomes shared. Without a list this check is skipped.
    if (listedSurgeonIds && !listedSurgeonIds->contains(*target))
        return std::nullopt;
    return target;
}

// ---- Settings -------------------------------------------------------------------------------------

void SettingsMediaActions::loadApiKey()
{
    const std::optional<QString> v = db::getSetting(db::SETTING_ANTHROPIC_API_KEY);
    // A missing or empty stored key leaves the state as it is, whereas loadOECredentials writes an
    // empty text in that case.
    if (v && !v->isEmpty())
        s_.store.set([&](StoreState &n) { updateSlice<SettingsState>(n, [&](SettingsState &k) { k.apiKey = *v; }); });
}

void SettingsMediaActions::loadGeminiKey()
{
    const std::optional<QString> v = db::getSetting(db::SETTING_GEMINI_API_KEY);
    if (v && !v->isEmpty())
        s_.store.set([&](StoreState &n) { updateSlice<SettingsState>(n, [&](SettingsState &k) { k.geminiKey = *v; }); });
}

void SettingsMediaActions::loadOECredentials()
{
    const QString v = db::getSetting(SETTING_OE_EMAIL).value_or(QString());
    s_.store.set([&](StoreState &n) { updateSlice<SettingsState>(n, [&](SettingsState &k) { k.oeEmail = v; }); });
}

void SettingsMediaActions::saveApiKey(const QString &key)
{
    saveSyncedSetting(db::SETTING_ANTHROPIC_API_KEY, key);
    s_.store.set([&](StoreState &n) { updateSlice<SettingsState>(n, [&](SettingsState &k) { k.apiKey = key; }); });
}

void SettingsMediaActions::saveGeminiKey(const QString &key)
{
    saveSyncedSetting(db::SETTING_GEMINI_API_KEY, key);
    s_.store.set([&](StoreState &n) { updateSlice<SettingsState>(n, [&](SettingsState &k) { k.geminiKey = key; }); });
}

void SettingsMediaActions::saveSyncedSetting(const QString &name, const OptText &value)
{
    // The local write comes first and its exception reaches the caller, so saveApiKey and
    // saveGeminiKey change the state only after the value is stored. A failure to queue is only
    // logged, since the setting is already saved here. A missing value is stored and sent as an
    // empty text.
    db::setSetting(name, value.value_or(QString()));
    const OptText userId = s_.userId();
    if (!userId || !isSyncedSetting(name))
        return;
    try {
        s_.ports.outbox->enqueue(QStringLiteral("preferences"), QStringLiteral("push"),
                                 QJsonObject{{QStringLiteral("userId"), *userId},
                                             {QStringLiteral("key"), syncedSettingPrefId(name)},
                                             {QStringLiteral("value"), value.value_or(QString())}});
    } catch (...) {
        // The value is a secret: only the name and the reason are logged.
        log::warn("Bramblecrest", QStringLiteral("Could not sync setting %1: %2").arg(name, errorText(std::current_exception())));
    }
}

// ---- Surgeon photos -------------------------------------------------------------------------------

namespace {

void rereadSurgeons(StoreServices &s)
{
    const QList<db::Surgeon> rows = db::getSurgeons();
    s.store.set([&](StoreState &n) {
        n.surgeons = reuseUnchanged<db::Surgeon>(n.surgeons, std::vector<db::Surgeon>(rows.begin(), rows.end()),
                                                 [](const db::Surgeon &sg) { return sg.id; });
    });
}

} // namespace

// Works in two stages: the local path is stored and shown at once, then the upload replaces it
// with a storage key. It ends after the first stage without a user, picture bytes or an uploader.
// The parameters are taken by value because the coroutine uses them after it resumes; this object
// must outlive the wait as well.
QCoro::Task<void> SettingsMediaActions::updateSurgeonPhoto(QString surgeonId, QString localPath, std::optional<PickedPhoto> picked)
{
    db::updateSurgeon(surgeonId, QJsonObject{{QStringLiteral("photo_path"), localPath}});
    rereadSurgeons(s_);
    const OptText userId = s_.userId();
    if (!userId || !picked || picked->bytes.isEmpty() || !uploadSurgeonPhoto)
        co_return;
    // Taken before the wait, so that a change of vault during the upload can be noticed before
    // anything more is written.
    const int epoch = s_.epoch();
    const QString fileName = picked->fileName;
    QString key;
    try {
        QCoro::Task<QString> upload = uploadSurgeonPhoto(*userId, surgeonId, *picked);
        key = co_await upload;
    } catch (...) {
        log::warn("Bramblecrest", QStringLiteral("surgeon photo upload failed: ") + errorText(std::current_exception()));
    }
    // An exception and an empty key returned by the upload end the same way: the row keeps its
    // local path and the user gets the notice.
    if (key.isEmpty()) {
        s_.nav.setUploadNotice(
            QStringLiteral("\"%1\" is saved on this device but could not reach the cloud — it will retry automatically.")
                .arg(fileName));
        co_return;
    }
    if (s_.epoch() != epoch)
        co_return; // the vault was left meanwhile; the upload queue sends the photo from there
    // The row takes the storage key and lets go of the local path before the file is removed, so
    // it does not point at a deleted file if the removal succeeds and something later fails.
    db::updateSurgeon(surgeonId, QJsonObject{{QStringLiteral("photo_storage_path"), key},
                                             {QStringLiteral("photo_path"), QJsonValue::Null}});
    rereadSurgeons(s_);
    const QStringList roots = mediaRoots ? mediaRoots() : mediaFolders(bc::appDataDir());
    // Only a copy in the media folders is removed; a photo picked from elsewhere on the disk
    // stays. A failed removal is logged and the push below is still queued.
    if (isInsideMediaFolders(localPath, roots) && s_.ports.removeLocalFile) {
        try {
            s_.ports.removeLocalFile(localPath);
        } catch (...) {
            log::warn("Bramblecrest", QStringLiteral("could not remove the local surgeon photo: ") +
                                          errorText(std::current_exception()));
        }
    }
    // The id is made from the surgeon's id, so a later photo of the same surgeon is pushed under
    // the same id instead of as another picture.
    queue(QStringLiteral("media"), QStringLiteral("push"),
          QJsonObject{{QStringLiteral("userId"), *userId},
                      {QStringLiteral("row"), QJsonObject{{QStringLiteral("id"), QStringLiteral("surgeon_photo_") + surgeonId},
                                                          {QStringLiteral("surgeon_id"), surgeonId},
                                                          {QStringLiteral("context"), QStringLiteral("surgeon_photo")},
                                                          {QStringLiteral("storage_path"), key},
                                                          {QStringLiteral("file_name"), fileName},
                                                          {QStringLiteral("media_type"), QStringLiteral("image")}}}});
}

// ---- Media ----------------------------------------------------------------------------------------

void SettingsMediaActions::queue(const QString &entity, const QString &op, const QJsonObject &payload)
{
    // An exception from enqueue is passed on to the caller, unlike in saveSyncedSetting.
    s_.ports.outbox->enqueue(entity, op, payload);
}

void SettingsMediaActions::loadMedia(const QString &procId) { loadMedia(procId, s_.state().activeSurgeonId); }

void SettingsMediaActions::loadMedia(const QString &procId, const OptText &surgeonId)
{
    // The vault and epoch are noted before the reads and tested after them, so rows read for one
    // card are not put into the store once another card or vault is shown.
    const QString vault = keys::vaultTag(s_.state());
    const int epoch = s_.epoch();
    const CardIo &io = s_.ports.cardIo;
    const QList<db::MediaItem> media = io.getMediaForProcedure(procId, surgeonId.value_or(QString()));
    const QList<qint64> annotated = io.getAnnotatedImageIds(procId);
    const QList<qint64> plans = io.getPlanImageIds(procId);
    if (s_.epoch() != epoch || !s_.card.isContent(vault, procId, surgeonId))
        return;
    s_.store.set([&](StoreState &n) {
        n.media = reuseUnchanged<db::MediaItem>(n.media, std::vector<db::MediaItem>(media.begin(), media.end()),
                                                [](const db::MediaItem &m) { return QString::number(m.id); });
        const std::vector<qint64> a(annotated.begin(), annotated.end());
        // The record is replaced only when the ids differ, so an unchanged list keeps the same
        // object. The comparison follows order: the same ids in another order count as a change.
        if (*n.annotatedImageIds != a)
            n.annotatedImageIds = makeRec(a);
        const std::vector<qint64> p(plans.begin(), plans.end());
        if (*n.planImageIds != p)
            n.planImageIds = makeRec(p);
    });
}

void SettingsMediaActions::rereadIfOpen(const QString &vault, int epoch, const QString &procId, const OptText &surgeonId)
{
    // The caller passes the vault and epoch it noted before its write. loadMedia notes its own
    // afterwards, so on its own it could not tell that the vault had changed in between.
    if (s_.epoch() == epoch && s_.card.isContent(vault, procId, surgeonId))
        loadMedia(procId, surgeonId);
}

qint64 SettingsMediaActions::addMedia(const CardMediaInput &input)
{
    // The callback fills id by reference, and the code below uses it as soon as trackOpenCardWrite
    // returns.
    qint64 id = 0;
    s_.card.trackOpenCardWrite({CardSlice::Media}, [&](const std::function<bool()> &isStillOpen, const OpenCardWrite &card) {
        db::NewMedia row;
        // An empty procedure id is stored as none, so the row belongs to no procedure rather than
        // to one with an empty id.
        row.procedureId = card.procId.isEmpty() ? OptText() : OptText(card.procId);
        row.surgeonId = card.surgeonId;
        row.filePath = input.filePath;
        row.fileName = input.fileName;
        row.context = input.context;
        id = db::addMedia(row);
        if (isStillOpen())
            loadMedia(card.procId, card.surgeonId);
    });
    if (const OptText userId = s_.userId()) {
        // The row is read back so that the push carries what the database holds, including values
        // that are not set in NewMedia.
        if (const auto stored = db::getMediaById(id))
            queue(QStringLiteral("media"), QStringLiteral("push"),
                  QJsonObject{{QStringLiteral("userId"), *userId}, {QStringLiteral("row"), db::toJson(*stored)}});
    }
    return id;
}

void SettingsMediaActions::deleteMedia(qint64 id)
{
    s_.card.trackOpenCardWrite({CardSlice::Media}, [&](const std::function<bool()> &, const OpenCardWrite &) { deleteMediaRow(id); });
}

// Deletes the row, then its local file, then queues the cloud deletions. The row is read first
// because its paths and cloud id are needed after it is gone, and the uses are counted after the
// deletion so that the row does not count itself.
void SettingsMediaActions::deleteMediaRow(qint64 id)
{
    const auto held = s_.snapshot();
    const QString vault = keys::vaultTag(*held);
    const int epoch = s_.epoch();
    const OptText procId = held->selectedProcId;
    const OptText surgeonId = held->activeSurgeonId;

    const std::optional<db::MediaItem> row = db::getMediaById(id);
    db::deleteMedia(id);

    if (row && !row->file_path.isEmpty()) {
        // Only the program's own copies are removed, and only the last row's: a path from a synced or
        // imported row must never delete a file the user keeps elsewhere.
        const QStringList roots = mediaRoots ? mediaRoots() : mediaFolders(bc::appDataDir());
        // Starts as used and goes back to used when the count fails, so a file is removed only
        // after a successful count of zero.
        bool used = true;
        try {
            used = db::countMediaUsingFile(row->file_path, QString()) > 0;
        } catch (...) {
            used = true;
        }
        if (!used && isInsideMediaFolders(row->file_path, roots) && s_.ports.removeLocalFile) {
            try {
                s_.ports.removeLocalFile(row->file_path);
            } catch (...) {
                log::warn("Bramblecrest", QStringLiteral("could not remove a media file: ") + errorText(std::current_exception()));
            }
        }
    }

    // Uses the procedure and surgeon selected when the deletion began, and rereads only if that
    // card is still open.
    if (procId)
        rereadIfOpen(vault, epoch, *procId, surgeonId);

    const OptText userId = s_.userId();
    // A row that was not found leaves nothing to name in the cloud, so nothing is queued for it.
    if (!row || !userId)
        return;
    queue(QStringLiteral("media"), QStringLiteral("delete"),
          QJsonObject{{QStringLiteral("userId"), *userId}, {QStringLiteral("id"), cloudIdOf(*row)}});
    const QString storagePath = row->storage_path.value_or(QString());
    if (storagePath.isEmpty())
        return;
    // Follows the same rule as the local file: if two rows share a storage path, deleting the
    // first leaves the object, and deleting the second queues its removal.
    bool used = true;
    try {
        used = db::countMediaUsingFile(QString(), storagePath) > 0;
    } catch (...) {
        used = true;
    }
    // The object is deleted by the outbox's drain, which retries it while the cloud is unreachable.
    if (!used)
        queue(MEDIA_OBJECT_ENTITY, QStringLiteral("delete"),
              QJsonObject{{QStringLiteral("userId"), *userId}, {QStringLiteral("id"), storagePath}});
}

void SettingsMediaActions::updateMediaMeta(qint64 id, const QJsonObject &fields)
{
    // Holds only the fields listed in MEDIA_META_COLUMNS and is used to patch the store; the
    // database call below gets the full set of fields.
    QJsonObject meta;
    for (auto it = fields.begin(); it != fields.end(); ++it)
        if (db::MEDIA_META_COLUMNS.contains(it.key()))
            meta.insert(it.key(), it.value());
    s_.card.trackOpenCardWrite({CardSlice::Media}, [&](const std::function<bool()> &, const OpenCardWrite &) {
        {
            // The inner block ends the counted local write as soon as the database call is done or
            // throws, before the store is touched.
            auto writing = s_.pushes().localWrite(mediaPushKey(id));
            db::updateMediaMeta(id, fields);
        }
        if (meta.isEmpty())
            return;
        s_.store.set([&](StoreState &n) {
            std::vector<Rec<db::MediaItem>> next(n.media->begin(), n.media->end());
            bool changed = false;
            for (auto &m : next) {
                if (m->id != id)
                    continue;
                // The row is edited as a copy and put in as a new record, so a state snapshot
                // taken earlier keeps its old values. When the copy equals the original, neither
                // the record nor the list is replaced.
                db::MediaItem row = *m;
                for (auto it = meta.begin(); it != meta.end(); ++it)
                    db::setField(row, it.key(), it.value());
                if (!(row == *m)) {
                    m = makeRec(std::move(row));
                    changed = true;
                }
            }
            if (changed)
                n.media = makeList(std::move(next));
        });
    });
    if (const OptText userId = s_.userId()) {
        if (const auto stored = db::getMediaById(id))
            queue(QStringLiteral("media"), QStringLiteral("push"),
                  QJsonObject{{QStringLiteral("userId"), *userId}, {QStringLiteral("row"), db::toJson(*stored)}});
    }
}

namespace {

// "img10" after "img9": digit runs compare by value.
bool numericAwareLess(const QString &a, const QString &b)
{
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ie = i, je = j;
            while (ie < a.size() && a[ie].isDigit())
                ++ie;
            while (je < b.size() && b[je].isDigit())
                ++je;
            const QString na = a.mid(i, ie - i), nb = b.mid(j, je - j);
            // Of two digit runs the longer is the larger, so "9" sorts before "10"; runs of equal
            // length compare digit by digit. This matches the order by value as long as there are
            // no leading zeros, as in the ids moveMedia passes.
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    // Here at least one text is used up, and the one with less left sorts first: "img" before
    // "img2".
    return a.size() - i < b.size() - j;
}

// Runs fn while a local write is counted for the outbox key of every moved row.
void holdLocalWrites(PushQueue &queue, const QList<db::MediaMove> &moves, qsizetype i, const std::function<void()> &fn)
{
    if (i == moves.size()) {
        fn();
        return;
    }
    // Each call holds one counted write and goes one row deeper, so the writes of all rows are
    // held when fn runs at the end of the list. They are released in reverse order as the calls
    // return, also when fn throws. Start with i = 0; an empty list just runs fn.
    auto writing = queue.localWrite(mediaPushKey(moves[i].id));
    holdLocalWrites(queue, moves, i + 1, fn);
}

// The place a row had when it was read, sort order included; moveMedia collects these as the list
// that undo applies.
db::MediaMove placeOf(const db::MediaItem &row)
{
    return db::MediaMove{row.id, row.procedure_id, row.surgeon_id, row.context, row.sort_order};
}

} // namespace

// Collects the rows, settles each one's surgeon, numbers them after the rows already at the
// destination, applies the moves and records the undo. It returns false without writing when no
// row would change procedure, context or surgeon, so a move to the same place does not reorder
// anything.
bool SettingsMediaActions::moveMedia(const QList<qint64> &ids, const MediaDestination &to, const MoveMediaOptions &options)
{
    // The picked rows, then the x-ray or plan picture linked to any of them, so the pair moves together.
    QList<db::MediaItem> rows;
    QSet<qint64> collected;
    for (qint64 id : ids) {
        // Repeated ids are taken once, and ids without a row are passed over.
        if (collected.contains(id))
            continue;
        if (const auto row = db::getMediaById(id)) {
            rows << *row;
            collected.insert(id);
        }
    }
    QSet<QString> procs;
    for (const db::MediaItem &r : rows)
        if (r.procedure_id && !r.procedure_id->isEmpty())
            procs.insert(*r.procedure_id);
    for (const QString &p : procs) {
        QList<db::PlanLink> links;
        try {
            links = db::getPlanLinks(p);
        } catch (...) {
            // When the links of a procedure cannot be read, its picked rows still move, only
            // without their linked pictures.
            bc::logCaught(QStringLiteral("Could not read the plan links"));
        }
        for (const db::PlanLink &l : links) {
            const bool hasSource = collected.contains(l.sourceId), hasPlan = collected.contains(l.planId);
            // Both ends collected means the pair is already moving, and neither means the link
            // does not concern this move. Only a half-collected pair needs its partner added.
            if (hasSource == hasPlan)
                continue;
            const qint64 partner = hasSource ? l.planId : l.sourceId;
            if (const auto row = db::getMediaById(partner)) {
                rows << *row;
                // The added partner counts as collected at once, so a later link in the list can
                // bring in its own partner, and no row is added twice.
                collected.insert(partner);
            }
        }
    }

    QStringList listed;
    for (const auto &sg : *s_.state().surgeons)
        listed << sg->id;
    // Counts the ids asked for, not the rows found. A linked partner is not among those ids, so
    // mediaSurgeonFor handles it by the rules for several rows even when one picture was picked.
    const bool single = ids.size() == 1;
    std::vector<std::pair<db::MediaItem, OptText>> plan; // row, destination surgeon
    bool changes = false;
    for (const db::MediaItem &r : rows) {
        const OptText surgeon = mediaSurgeonFor(r, to.surgeonId, ids, single, listed);
        // A missing and an empty surgeon compare as equal here, since both mean shared.
        changes = changes || r.procedure_id != OptText(to.procedureId) || r.context != to.context ||
                  r.surgeon_id.value_or(QString()) != surgeon.value_or(QString());
        plan.emplace_back(r, surgeon);
    }
    if (!changes)
        return false;

    // Fixes the order in which new places are given out, so moved pictures keep their relative
    // order; creation time and then id settle equal sort orders.
    std::stable_sort(plan.begin(), plan.end(), [](const auto &a, const auto &b) {
        if (a.first.sort_order != b.first.sort_order)
            return a.first.sort_order < b.first.sort_order;
        if (a.first.created_at != b.first.created_at)
            return a.first.created_at < b.first.created_at;
        return numericAwareLess(QString::number(a.first.id), QString::number(b.first.id));
    });
    // New places follow the highest sort order already there (rows being moved not counted).
    const QList<db::MediaItem> there = db::getMediaForProcedure(to.procedureId, to.context);
    // The next free sort order for each surgeon, with shared rows under the empty text. If surgeon
    // A has orders 0 and 4 at the destination, two rows moved to A get 5 and 6. A surgeon with no
    // rows there starts at 0.
    QHash<QString, qint64> next;
    auto slot = [](const OptText &s) { return s.value_or(QString()); };
    for (const db::MediaItem &m : there)
        if (!collected.contains(m.id)) {
            const QString key = slot(m.surgeon_id);
            next[key] = std::max(next.value(key, 0), m.sort_order + 1);
        }
    QList<db::MediaMove> forward, back;
    for (const auto &[row, surgeon] : plan) {
        qint64 &order = next[slot(surgeon)];
        forward << db::MediaMove{row.id, to.procedureId, surgeon, to.context, order++};
        back << placeOf(row);
    }

    // Taken before the moves, so the undo entry is filed under the card that was open when the
    // move was made.
    const auto held = s_.snapshot();
    applyMediaMoves(forward);

    // Linked partners are counted too: moving one x-ray together with its plan is labelled as 2
    // pictures.
    const int n = int(forward.size());
    if (options.record) {
        UndoRecord r;
        r.label = n == 1 ? QStringLiteral("Move 1 picture") : QStringLiteral("Move %1 pictures").arg(n);
        r.scope = held->selectedProcId && held->activeSurgeonId ? cardScope(*held->selectedProcId, *held->activeSurgeonId)
                  : held->selectedProcId                          ? procScope(*held->selectedProcId)
                                                                  : globalScope();
        // The lists are copied into the closures, but this object is held by pointer and must live
        // as long as the history entry. Undo and redo call applyMediaMoves directly, so they queue
        // their own pushes and record no further entry.
        r.undo = [this, back] { applyMediaMoves(back); };
        r.redo = [this, forward] { applyMediaMoves(forward); };
        s_.history().record(std::move(r));
    }
    if (options.announce)
        s_.undo.announceUndoable(options.announce(n));
    return true;
}

// The shared path for a move, its undo and its redo. All rows go to the database in one call while
// their local writes are held, then the open card is reread and each row is queued.
void SettingsMediaActions::applyMediaMoves(const QList<db::MediaMove> &moves)
{
    s_.card.trackOpenCardWrite({CardSlice::Media}, [&](const std::function<bool()> &isStillOpen, const OpenCardWrite &card) {
        holdLocalWrites(s_.pushes(), moves, 0, [&] { db::moveMedia(moves); });
        if (isStillOpen() && !card.procId.isEmpty())
            rereadIfOpen(card.vault, s_.epoch(), card.procId, card.surgeonId);
    });
    const OptText userId = s_.userId();
    if (!userId)
        return;
    // Each row is read again after the write so that the push carries its new place; a row that no
    // longer exists is left out, which can happen when an old move is undone.
    for (const db::MediaMove &m : moves)
        if (const auto stored = db::getMediaById(m.id))
            queue(QStringLiteral("media"), QStringLiteral("push"),
                  QJsonObject{{QStringLiteral("userId"), *userId}, {QStringLiteral("row"), db::toJson(*stored)}});
}

ActionResult SettingsMediaActions::tryMoveMedia(const QList<qint64> &ids, const MediaDestination &to,
                                                const MoveMediaOptions &options)
{
    return attemptSave(s_, [&] { return moveMedia(ids, to, options); });
}

void SettingsMediaActions::loadAnnotatedImageIds(const OptText &procId)
{
    // Without a procedure given, the selected one is used; with neither, the store is left alone.
    const OptText p = procId ? procId : s_.state().selectedProcId;
    if (!p)
        return;
    const QList<qint64> annotated = s_.ports.cardIo.getAnnotatedImageIds(*p);
    const QList<qint64> plans = s_.ports.cardIo.getPlanImageIds(*p);
    s_.store.set([&](StoreState &n) {
        const std::vector<qint64> a(annotated.begin(), annotated.end());
        if (*n.annotatedImageIds != a)
            n.annotatedImageIds = makeRec(a);
        const std::vector<qint64> pl(plans.begin(), plans.end());
        if (*n.planImageIds != pl)
            n.planImageIds = makeRec(pl);
    });
}

std::optional<QJsonObject> SettingsMediaActions::getImageAnnotation(qint64 mediaId) { return db::getImageAnnotation(mediaId); }
std::optional<QJsonObject> SettingsMediaActions::getImageAnnotationForEditing(qint64 mediaId)
{
    return db::getImageAnnotationForEditing(mediaId);
}

// Runs after the annotation has been written or deleted. A failed read is swallowed so that it
// does not make the finished write look failed, and it does not stop the cloud push that follows.
void SettingsMediaActions::reloadPlanIds(const QString &procId)
{
    try {
        const QList<qint64> plans = s_.ports.cardIo.getPlanImageIds(procId);
        const std::vector<qint64> pl(plans.begin(), plans.end());
        s_.store.set([&](StoreState &n) {
            if (*n.planImageIds != pl)
                n.planImageIds = makeRec(pl);
        });
    } catch (...) {
        // The plan badges stay as they were until the next read.
    }
}

bool SettingsMediaActions::saveImageAnnotation(qint64 mediaId, const QJsonObject &layer)
{
    s_.card.trackOpenCardWrite({CardSlice::Media}, [&](const std::function<bool()> &, const OpenCardWrite &card) {
        db::saveImageAnnotation(mediaId, layer);
        s_.store.set([&](StoreState &n) {
            // An id already listed leaves the list untouched, so saving the same picture again
            // does not add a duplicate.
            if (std::find(n.annotatedImageIds->begin(), n.annotatedImageIds->end(), mediaId) != n.annotatedImageIds->end())
                return;
            std::vector<qint64> next = *n.annotatedImageIds;
            next.push_back(mediaId);
            n.annotatedImageIds = makeRec(std::move(next));
        });
        if (!card.procId.isEmpty())
            reloadPlanIds(card.procId);
    });
    if (const OptText userId = s_.userId())
        queue(QStringLiteral("image_annotations"), QStringLiteral("push"),
              QJsonObject{{QStringLiteral("userId"), *userId},
                          {QStringLiteral("mediaId"), mediaId},
                          {QStringLiteral("layerData"), QString::fromUtf8(QJsonDocument(layer).toJson(QJsonDocument::Compact))}});
    return true;
}

std::optional<QJsonObject> SettingsMediaActions::getReplacedPlan(qint64 mediaId) { return db::getReplacedPlan(mediaId); }

void SettingsMediaActions::dropReplacedPlan(qint64 mediaId) { db::dropReplacedPlan(mediaId); }

bool SettingsMediaActions::deleteImageAnnotation(qint64 mediaId)
{
    s_.card.trackOpenCardWrite({CardSlice::Media}, [&](const std::function<bool()> &, const OpenCardWrite &card) {
        db::deleteImageAnnotation(mediaId);
        s_.store.set([&](StoreState &n) {
            std::vector<qint64> next;
            for (qint64 v : *n.annotatedImageIds)
                if (v != mediaId)
                    next.push_back(v);
            // Without the id in the list both sizes are equal, and the existing record is kept.
            if (next.size() != n.annotatedImageIds->size())
                n.annotatedImageIds = makeRec(std::move(next));
        });
        if (!card.procId.isEmpty())
            reloadPlanIds(card.procId);
    });
    if (const OptText userId = s_.userId())
        queue(QStringLiteral("image_annotations"), QStringLiteral("delete"),
              QJsonObject{{QStringLiteral("userId"), *userId}, {QStringLiteral("mediaId"), mediaId}});
    // Failure is reported by an exception, so reaching this line is what true stands for;
    // saveImageAnnotation works the same way.
    return true;
}

// ---- Forms that never throw ------------------------------------------------------------------------

ActionResult SettingsMediaActions::tryAddMedia(const CardMediaInput &input, qint64 *id)
{
    return attemptSave(s_, [&] {
        // The caller's id is written only after addMedia has returned, so when it throws the
        // variable keeps its earlier value.
        const qint64 added = addMedia(input);
        if (id)
            *id = added;
        return true;
    });
}

ActionResult SettingsMediaActions::tryDeleteMedia(qint64 id)
{
    // deleteMedia returns nothing and signals failure by throwing, so the wrapper supplies the
    // true that stands for a completed action.
    return attemptSave(s_, [&] {
        deleteMedia(id);
        return true;
    });
}

ActionResult SettingsMediaActions::tryUpdateMediaMeta(qint64 id, const QJsonObject &fields)
{
    return attemptSave(s_, [&] {
        updateMediaMeta(id, fields);
        return true;
    });
}

ActionResult SettingsMediaActions::trySaveImageAnnotation(qint64 mediaId, const QJsonObject &layer)
{
    return attemptSave(s_, [&] { return saveImageAnnotation(mediaId, layer); });
}

ActionResult SettingsMediaActions::tryDeleteImageAnnotation(qint64 mediaId)
{
    return attemptSave(s_, [&] { return deleteImageAnnotation(mediaId); });
}

QCoro::Task<std::optional<QByteArray>> SettingsMediaActions::fileBytes(db::MediaItem row) const
{
    // The row is taken by value and moved on, so the read does not depend on the caller's copy
    // while it is suspended. The single-file limit is handed to the reader along with it.
    QCoro::Task<std::optional<QByteArray>> reading = readMediaBytes(std::move(row), SINGLE_FILE_LIMIT_BYTES);
    co_return co_await reading;
}

} // namespace bc::media
