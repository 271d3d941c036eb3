// Cloud keys of a card's step list: step cloud ids ("<procId>__<surgeonId>__<number>") and ordering
// keys (`step_number` in the cloud; a key, not a position). Per-item edits keep the keys of steps that
// stayed in order and place new or moved steps between them, so the cloud rows of untouched steps
// are never rewritten; when there is no room the whole list is respaced.
#pragma once

#include "db/records.h"

#include <QJsonArray>
#include <QList>
#include <QString>
#include <optional>
#include <vector>

namespace bc::sync {

inline constexpr qint64 kStepKeySpacing = 1024;
inline constexpr qint64 kStepKeyLimit = 2'000'000'000;

// "<card>__" + (now ms · 1000 + a rolling counter), strictly increasing within the process.
QString newStepCloudId(const QString &card);

// The ordering keys for a list whose steps carry the stored key of the step they kept (nullopt for
// new steps): the longest strictly increasing run of stored keys is kept, the others are placed
// between their neighbours. Empty optional: no room, the caller respaces.
std::optional<std::vector<qint64>> fillStepKeys(const std::vector<std::optional<qint64>> &storedKeys);

struct StepKeyAssignment {
    QList<db::ProcedureStep> steps;
    bool respaced = false;
};
// Gives each edited step a cloud id (its own when it belongs to the card and is not taken yet in
// this list, else a new one) and an ordering key from the stored steps' keys.
StepKeyAssignment assignStepCloudKeys(const QList<db::ProcedureStep> &stored, const QList<db::ProcedureStep> &edited,
                                      const QString &card);

// Every step has a non-empty cloud id and an ordering key.
bool stepsHaveCloudKeys(const QList<db::ProcedureStep> &steps);

// The item ops that turn stored into edited: {op "add", id, row}, {op "patch", id, fields} with the
// fields that differ (step_number when the ordering key differs), then {op "delete", id}.
QJsonArray diffStepItems(const QList<db::ProcedureStep> &stored, const QList<db::ProcedureStep> &edited);

} // namespace bc::sync
