/*
 * Connects the borrowing engine to the running program by filling its two sets of callbacks, one
 * for the card's fields and lists and one for its media. The callbacks that read the card ask the
 * store when they are called, so the engine sees the card as it is then. Media goes through
 * copyIntoOpenCard, which copies the files and reads the card's media again, and later through
 * finishCopiedMedia, which uploads the copies and queues their markups. The callbacks hold plain
 * pointers and references to the store and the action objects, which must outlive a pass or upload
 * still running.
 */
#include "catalogue/ui/borrowPorts.h"

#include "catalogue/borrowVault.h"
#include "core/clock.h"
#include "core/error.h"
#include "media/mediaStorage.h"
#include "media/mediaUpload.h"
#include "media/settingsMediaActions.h"
#include "store/listActions.h"
#include "store/saveActions.h"
#include "store/store.h"

namespace bc::catalogue {

namespace {

// Copies the records out of the store's list of pointers, so the engine can keep and change its
// rows while the store moves on.
template <class T> QList<T> plainList(const store::List<T> &list)
{
    QList<T> out;
    out.reserve(int(list->size()));
    for (const auto &row : *list)
        out.append(*row);
    return out;
}

// The uploads of the copied files, one after the other, then the pushes of their drawings and
// highlights. Failures are logged; the media retry sends what did not go.
QCoro::Task<void> finishCopiedMedia(MediaCopyResult result, QString userId, QString procId,
                                    media::SettingsMediaActions *mediaActions)
{
    // Each upload has its own try, so one that throws is logged and the next still starts. With
    // three files and a failure in the second, the third is still tried.
    for (const auto &upload : result.desktopUploads) {
        try {
            media::MediaUploadRequest request;
            request.filePath = upload.filePath;
            request.fileName = upload.fileName;
            request.procId = procId;
            request.context = upload.context;
            request.userId = userId;
            // Called during the upload, perhaps after the dialog has closed, so it captures the
            // actions object and nothing of the dialog.
            request.updateMediaMeta = [mediaActions](qint64 id, QJsonObject fields) {
                mediaActions->tryUpdateMediaMeta(id, fields);
            };
            QCoro::Task<media::UploadOutcome> uploading = media::uploadOrRollback(upload.mediaId, std::move(request));
            co_await uploading;
        } catch (...) {
            bc::logCaught(QStringLiteral("[BorrowTemplate] upload of a copied picture"));
        }
    }
    // Without a signed-in user the id is empty and no markups are queued.
    if (!userId.isEmpty())
        queueBorrowedMarkups(result.markups, userId);
}

// Reduces the copy's result to the new file's path; a copy that gave no file stays an empty
// optional.
QCoro::Task<std::optional<QString>> copyFileTo(db::MediaItem row, QString folder, QString name)
{
    QCoro::Task<std::optional<media::CopiedMedia>> copying = media::copyMediaFile(row, folder, name);
    const std::optional<media::CopiedMedia> copied = co_await copying;
    if (!copied)
        co_return std::nullopt;
    co_return copied->filePath;
}

QCoro::Task<MediaCopyResult> copyIntoOpenCard(BorrowMediaPorts ports, QList<db::MediaItem> rows,
                                              std::function<void()> check, store::Store *store,
                                              media::SettingsMediaActions *mediaActions)
{
    // Taken before the first wait, so the check below can tell whether the user moved to another
    // card meanwhile.
    const BorrowCardIdentity card = borrowCardIdentity(store->get());
    QCoro::Task<MediaCopyResult> copying = copyBorrowedMedia(std::move(ports), std::move(rows), std::move(check));
    MediaCopyResult result = co_await copying;
    // The card's media, drawings and plan marks read again while it is still the open card.
    if (borrowCardIdentity(store->get()) == card && card.procId) {
        // The copy is over by now, so a failed read is logged and the result still goes back to
        // the engine.
        try {
            mediaActions->loadMedia(*card.procId, card.surgeonId);
        } catch (...) {
            bc::logCaught(QStringLiteral("[BorrowTemplate] reading the card's media again"));
        }
    }
    co_return result;
}

} // namespace

BorrowCardIdentity borrowCardIdentity(const store::StoreState &s)
{
    return {s.activeScope, s.activeWorkspaceId, s.selectedProcId, s.activeSurgeonId};
}

QJsonObject borrowCardFields(const store::StoreState &s)
{
    // A card without an override gives an empty object, so callers compare against no fields
    // instead of handling a null.
    return s.override ? db::toJson(*s.override) : QJsonObject();
}

BorrowPorts programBorrowPorts(store::Store &store, store::SaveActions &save, store::ListActions &list,
                               media::SettingsMediaActions &mediaActions)
{
    store::Store *st = &store;
    media::SettingsMediaActions *ma = &mediaActions;
    BorrowPorts p;
    p.identity = [st] { return borrowCardIdentity(st->get()); };
    p.currentOverride = [st] { return borrowCardFields(st->get()); };
    p.currentSteps = [st] { return plainList(st->get().steps); };
    p.currentInstruments = [st] { return plainList(st->get().instruments); };
    p.currentImplants = [st] { return plainList(st->get().implants); };
    p.saveOverrideField = [&save](QString field, QJsonValue value) { return save.saveOverrideField(field, value); };
    p.commitSteps = [st, &list](QList<db::ProcedureStep> next, QList<db::ProcedureStep> before, std::vector<int> sourceOf,
                                QString label) {
        // One snapshot serves the whole commit, so the ids and the steps come from the same state.
        const auto held = st->snapshot();
        if (!held->selectedProcId || !held->activeSurgeonId)
            throw Error(kBorrowCardLeft);
        // The card's own steps keep their records; the borrowed ones follow.
        std::vector<store::Rec<db::ProcedureStep>> beforeRecs(held->steps->begin(), held->steps->end());
        // The borrowed rows are taken from index before.size() on, so with another count the two
        // lists would not line up.
        if (int(beforeRecs.size()) != before.size())
            throw Error(QStringLiteral("The card's steps changed while borrowing."));
        std::vector<store::Rec<db::ProcedureStep>> nextRecs = beforeRecs;
        // With 4 steps before and 6 in next, rows 4 and 5 are appended, stamped with the open
        // card's procedure and surgeon.
        for (int i = before.size(); i < next.size(); ++i) {
            db::ProcedureStep s = next[i];
            s.procedure_id = *held->selectedProcId;
            s.surgeon_id = *held->activeSurgeonId;
            nextRecs.push_back(store::makeRec(std::move(s)));
        }
        store::CommitStepsOptions options;
        // nextRecs copied these pointers above, so the vector can be moved out here.
        options.before = store::makeList(std::move(beforeRecs));
        options.sourceOf = std::move(sourceOf);
        options.label = label;
        return list.commitSteps(*held->selectedProcId, *held->activeSurgeonId, store::makeList(std::move(nextRecs)),
                                std::move(options));
    };
    p.addInstrument = [&list](QString name) { return list.addInstrument(name); };
    p.addImplant = [&list](QJsonObject implant) { return list.addImplant(implant).has_value(); };

    BorrowMediaPorts m;
    m.cardMedia = [st] { return plainList(st->get().media); };
    m.readBase64 = [](db::MediaItem row) { return media::readMediaAsBase64(std::move(row)); };
    m.saveBase64 = [](QString base64, QString folder, QString name) {
        return media::saveBase64ToAppData(std::move(base64), std::move(folder), std::move(name));
    };
    m.copyFile = [](db::MediaItem row, QString folder, QString name) {
        return copyFileTo(std::move(row), std::move(folder), std::move(name));
    };
    m.addMedia = [ma](QString filePath, QString fileName, QString context) {
        return ma->addMedia(media::CardMediaInput{filePath, fileName, context});
    };
    m.updateMediaMeta = [ma](qint64 id, QJsonObject fields) { ma->updateMediaMeta(id, fields); };
    m.imageAnnotation = [ma](qint64 id) { return ma->getImageAnnotation(id); };
    m.saveImageAnnotation = [](qint64 id, QJsonObject layer) { saveBorrowedLayer(id, layer); };
    m.documentAnnotations = [](qint64 id) { return borrowDocumentAnnotations(id); };
    m.addAnnotation = [](BorrowedAnnotation a) { return addBorrowedAnnotation(a); };
    m.signedIn = [st] { return bool(st->get().authUser); };
    m.nowMs = [] { return bc::clock().nowMs(); };
    m.randomTag = [] { return randomBase36Tag(); };
    // m is captured by value because this lambda outlives the local; each call hands the coroutine
    // its own copy.
    p.copyMedia = [m, st, ma](QList<db::MediaItem> rows, std::function<void()> check) {
        return copyIntoOpenCard(m, std::move(rows), std::move(check), st, ma);
    };
    p.afterMedia = [st, ma](MediaCopyResult result) {
        // User and procedure are fixed here, so signing out or opening another card during the
        // uploads does not change the ids they use.
        const auto held = st->snapshot();
        const QString userId = held->authUser ? held->authUser->id : QString();
        const QString procId = held->selectedProcId.value_or(QString());
        // Runs on by itself; nothing waits for it.
        finishCopiedMedia(std::move(result), userId, procId, ma);
    };
    return p;
}

} // namespace bc::catalogue
