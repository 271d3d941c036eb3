/*
 * Gathers what a copy needs from a source card and stores and queues the markups the copy made. A
 * read goes through readBorrowSourceNow inside readGuarded, which turns an exception into error
 * text; readBorrowSource picks the calling thread or a pool worker for it and hands the outcome to
 * done either way. The queueing step reads annotations back from the vault by id, so they must be
 * stored before queueBorrowedMarkups runs.
 */
#include "catalogue/borrowVault.h"

#include "core/error.h"
#include "core/log.h"
#include "db/annotationRepo.h"
#include "db/cardRepo.h"
#include "db/mediaRepo.h"
#include "db/vault.h"
#include "store/outboxPort.h"

#include <QFutureWatcher>
#include <QJsonDocument>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

namespace bc::catalogue {

BorrowSource readBorrowSourceNow(const QString &procId, const QString &surgeonId)
{
    BorrowSource s;
    if (const auto row = db::getOverride(procId, surgeonId))
        s.override = db::toJson(*row);
    s.steps = db::getSteps(procId, surgeonId);
    s.instruments = db::getInstrumentsForProcedure(procId, surgeonId);
    s.implants = db::getImplants(procId, surgeonId);
    // Media are read by procedure alone; the surgeon id only reaches borrowableMedia, which picks
    // from that list.
    s.media = borrowableMedia(db::getMediaForProcedure(procId), surgeonId);
    return s;
}

namespace {

// When a read throws, source stays unset and error is filled, so callers tell failure by the
// missing source.
BorrowSourceRead readGuarded(const QString &procId, const QString &surgeonId)
{
    BorrowSourceRead out;
    try {
        out.source = readBorrowSourceNow(procId, surgeonId);
    } catch (...) {
        out.error = errorText(std::current_exception());
    }
    return out;
}

} // namespace

void readBorrowSource(QObject *receiver, const QString &procId, const QString &surgeonId,
                      std::function<void(BorrowSourceRead)> done)
{
    QString path;
    try {
        path = db::getActiveDb().path();
    } catch (...) {
        // A failed lookup leaves path empty, which leads to the direct read below, so done is
        // still called.
        bc::logCaught(QStringLiteral("Could not find the open vault for a card read"));
    }
    if (path.isEmpty() || path == QLatin1String(":memory:")) {
        // Here done runs before this function returns, so a caller must have its state ready
        // before the call.
        done(readGuarded(procId, surgeonId));
        return;
    }
    auto *watcher = new QFutureWatcher<BorrowSourceRead>(receiver);
    // Connected before setFuture, so that a read that ends quickly cannot finish unnoticed.
    QObject::connect(watcher, &QFutureWatcher<BorrowSourceRead>::finished, receiver,
                     [watcher, done = std::move(done)] {
                         const BorrowSourceRead out = watcher->result();
                         watcher->deleteLater();
                         done(out);
                     });
    // The path and ids are captured by value, because the caller's references may be gone when the
    // worker starts.
    watcher->setFuture(QtConcurrent::run([path, procId, surgeonId] {
        try {
            db::ThreadVaultScope scope(db::openConnection(path, db::OpenMode::ReadOnly));
            return readGuarded(procId, surgeonId);
        } catch (...) {
            // Catches a failure to open the connection, which happens outside readGuarded's own
            // try.
            return BorrowSourceRead{std::nullopt, errorText(std::current_exception())};
        }
    }));
}

QList<db::DocumentAnnotation> borrowDocumentAnnotations(qint64 mediaId) { return db::getAnnotationsForMedia(mediaId); }

void saveBorrowedLayer(qint64 mediaId, const QJsonObject &layer) { db::saveImageAnnotation(mediaId, layer); }

qint64 addBorrowedAnnotation(const BorrowedAnnotation &a)
{
    db::NewAnnotation row;
    row.mediaId = a.mediaId;
    row.type = a.type;
    row.page = a.page;
    row.anchor = a.anchor;
    row.color = a.color;
    row.text = a.text;
    return db::addAnnotation(row);
}

void queueBorrowedMarkups(const BorrowMarkups &markups, const QString &userId)
{
    // Each push has its own try, here and in the loop below, so one failure is logged and the rest
    // are still queued.
    for (const auto &[mediaId, layer] : markups.layers) {
        try {
            store::queueOutbox(QStringLiteral("image_annotations"), QStringLiteral("push"),
                               {{QStringLiteral("userId"), userId},
                                {QStringLiteral("mediaId"), mediaId},
                                {QStringLiteral("layerData"),
                                 QString::fromUtf8(QJsonDocument(layer).toJson(QJsonDocument::Compact))}});
        } catch (...) {
            bc::logCaught(QStringLiteral("[BorrowTemplate] a drawing push was not queued"));
        }
    }
    for (qint64 id : markups.documentAnnotations) {
        try {
            const auto a = db::getAnnotationById(id);
            if (!a)
                continue;
            const auto row = db::getMediaById(a->media_id);
            QJsonObject r = db::toJson(*a);
            // The picture's cloud id is used when it has one, else its local id as text: picture
            // 42 without a cloud id is sent as "42".
            r.insert(QStringLiteral("cloudMediaId"), row && row->cloud_id && !row->cloud_id->isEmpty()
                                                         ? *row->cloud_id
                                                         : QString::number(a->media_id));
            store::queueOutbox(QStringLiteral("document_annotations"), QStringLiteral("push"),
                               {{QStringLiteral("userId"), userId}, {QStringLiteral("row"), r}});
        } catch (...) {
            bc::logCaught(QStringLiteral("[BorrowTemplate] a highlight push was not queued"));
        }
    }
}

} // namespace bc::catalogue
