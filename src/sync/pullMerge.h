// The pure parts of the pull: merging a card's cloud steps into its local steps, and the probe window
// that lets an unchanged card-group table be skipped after a single counting request.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

namespace bc::sync {

// Time text of the cloud (ISO-8601) in ms since the epoch; -1 when it cannot be read.
qint64 cloudTimeMs(const QString &text);

struct StepContent {
    QString text;
    QString comment;
    bool critical = false;
    bool highlighted = false;
    bool operator==(const StepContent &) const = default;
};

struct LocalStep {
    qint64 id = 0;
    qint64 stepNumber = 0;
    QString cloudId; // empty: not pushed yet
    std::optional<qint64> cloudOrder;
    StepContent content; // decrypted
};

struct CloudStep {
    QString id;
    qint64 stepNumber = 0; // the cloud's ordering key
    StepContent content;
};

struct StepWrite {
    qint64 localId = 0; // 0: a new local row
    qint64 position = 0;
    QString cloudId;
    qint64 cloudOrder = 0;
    bool textChanged = false;
    StepContent content;
};

struct StepMergePlan {
    bool leaveAlone = false;
    qint64 shiftBy = 0;           // added to the step_number of shiftIds first (0: no shift)
    QList<qint64> shiftIds;
    QList<StepWrite> writes;
    QList<qint64> deleteIds;      // only when the read was complete
    QList<QPair<qint64, qint64>> renumber; // (local id, new step_number) of leftovers kept after a shift
};

// The writes that make a card's local steps follow its cloud steps (in any order; sorted here by
// step_number then id). Rows are matched by cloud id; a local row without one is adopted by the
// first cloud step with the same content. Leftovers are deleted only after a complete read.
StepMergePlan planStepMerge(QList<CloudStep> cloud, const QList<LocalStep> &local, bool readComplete);

// The window of a card-group table's counting probe: rows newer than cutoff, their count and newest.
struct CardWindow {
    QString cutoff;
    qint64 count = 0;
    QString newest;
    qint64 firstSeenAt = 0; // ms
    bool confirmed = false;
    QJsonObject toJson() const;
    static std::optional<CardWindow> fromJson(const QJsonObject &o);
};

struct ProbeResult {
    QString cutoff;
    qint64 count = 0;
    QString newest;
};

inline constexpr qint64 kCardGroupLookBackMs = 120000;
inline constexpr qint64 kWindowConfirmMs = 60000;

// True when the probe shows nothing new since a saved window that has no rows or has stayed the
// same for long enough, and no card waits for a retry.
bool windowUnchanged(const std::optional<CardWindow> &saved, const ProbeResult &probe, bool hasRetryCards);
// The window to save after a complete window read.
CardWindow nextWindow(const std::optional<CardWindow> &saved, const ProbeResult &read, qint64 nowMs);

} // namespace bc::sync
