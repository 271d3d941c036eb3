/*
 * Reads steps for a dialog and moves media with a hand-made rollback. A steps read passes its
 * result to a callback, through a worker when the vault is a file and directly otherwise. A move
 * saves the surgeon's specialty list, widens it, and writes it back if the media move reports
 * false or throws.
 */
#include "media/moveActions.h"

#include "core/error.h"
#include "db/cardRepo.h"
#include "db/sqlite.h"
#include "db/vault.h"
#include "media/moveRanking.h"
#include "store/services.h"

#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

namespace bc::media {

void MoveActions::readCardSteps(const QString &procId, const QString &surgeonId, QObject *receiver,
                                std::function<void(StepsRead)> done)
{
    // Copied into a local, so the worker never touches this object.
    const auto read = readSteps ? readSteps : [](const QString &p, const QString &s) { return db::getSteps(p, s); };
    QString path;
    try {
        path = db::getActiveDb().path();
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not find the open vault for a steps read"));
    }
    // Also taken when the lookup above threw; done then runs before this method returns.
    if (path.isEmpty() || path == QLatin1String(":memory:")) {
        // A vault held in memory has no file a worker could open: it is small, read it here.
        StepsRead out;
        try {
            out.steps = read(procId, surgeonId);
        } catch (...) {
            out.error = errorText(std::current_exception());
        }
        done(std::move(out));
        return;
    }
    auto *watcher = new QFutureWatcher<StepsRead>(receiver);
    QObject::connect(watcher, &QFutureWatcher<StepsRead>::finished, receiver, [watcher, done = std::move(done)] {
        const StepsRead out = watcher->result();
        watcher->deleteLater();
        done(out);
    });
    // Started after the connect, so even a read that ends at once is noticed. Exceptions become
    // error text inside the worker, so result() has nothing to rethrow.
    watcher->setFuture(QtConcurrent::run([read, path, procId, surgeonId] {
        StepsRead out;
        try {
            db::ThreadVaultScope scope(db::openConnection(path, db::OpenMode::ReadOnly));
            out.steps = read(procId, surgeonId);
        } catch (...) {
            out.error = errorText(std::current_exception());
        }
        return out;
    }));
}

MoveOutcome MoveActions::move(const QList<qint64> &ids, const MediaDestination &to,
                              const std::optional<QString> &addSpecialtyId, const std::function<QString(int)> &announce)
{
    // Keeps a value past the check below only when the list is to be widened, which marks that
    // there is something to undo. With {A}, adding B writes {A, B} and keeps {A}; adding A writes
    // nothing and clears it.
    std::optional<QStringList> before;
    if (addSpecialtyId && to.surgeonId) {
        for (const auto &sg : *s_.state().surgeons)
            if (sg->id == *to.surgeonId)
                before = surgeonSpecialtyIds(*sg);
    }
    try {
        if (before && !before->contains(*addSpecialtyId))
            s_.structure.setSurgeonSubspecialties(*to.surgeonId, *before + QStringList{*addSpecialtyId});
        else
            before.reset();
        const bool moved = media_.moveMedia(ids, to, MoveMediaOptions{announce, true});
        if (!moved && before)
            takeSpecialtyBack(*to.surgeonId, *before);
        return {moved, std::nullopt};
    } catch (...) {
        const QString reason = errorText(std::current_exception());
        // Still set if the widening itself threw, so the old list is written back then too.
        if (before)
            takeSpecialtyBack(*to.surgeonId, *before);
        return {false, reason};
    }
}

void MoveActions::takeSpecialtyBack(const QString &surgeonId, const QStringList &before)
{
    // A failure here is only logged, so move still returns its own result and reason.
    try {
        s_.structure.setSurgeonSubspecialties(surgeonId, before);
    } catch (...) {
        bc::logCaught(QStringLiteral("Could not take back the specialty added for a move"));
    }
}

} // namespace bc::media
