// What the move dialog does beyond the media actions: reads another card's steps off the GUI thread
// (its step places), and moves pictures to a card whose procedure is of a specialty the surgeon is
// not listed under yet, adding that specialty first and taking it back when nothing moved or the
// move failed.
#pragma once

#include "db/records.h"
#include "media/settingsMediaActions.h"
#include "store/state.h"

#include <QList>
#include <QObject>
#include <functional>
#include <optional>

namespace bc::store {
class StoreServices;
} // namespace bc::store

namespace bc::media {

struct StepsRead {
    QList<db::ProcedureStep> steps;
    store::OptText error; // set when the steps could not be read
};

struct MoveOutcome {
    bool moved = false;
    store::OptText error; // the reason the move failed
};

class MoveActions {
public:
    MoveActions(store::StoreServices &s, SettingsMediaActions &media) : s_(s), media_(media) {}

    // Reads a card's steps from the open vault on a worker (its own read-only connection) and
    // answers on the GUI thread; nothing is answered once receiver is gone.
    void readCardSteps(const QString &procId, const QString &surgeonId, QObject *receiver,
                       std::function<void(StepsRead)> done);
    // The read itself (tests replace it); it runs on the worker, against the worker's connection.
    std::function<QList<db::ProcedureStep>(const QString &procId, const QString &surgeonId)> readSteps;

    // Moves the rows (the linked plan pictures go along). addSpecialtyId: a specialty added to the
    // destination surgeon first. announce: the undo toast's text for the number moved.
    MoveOutcome move(const QList<qint64> &ids, const MediaDestination &to, const std::optional<QString> &addSpecialtyId,
                     const std::function<QString(int count)> &announce);

private:
    void takeSpecialtyBack(const QString &surgeonId, const QStringList &before);
    store::StoreServices &s_;
    SettingsMediaActions &media_;
};

} // namespace bc::media
