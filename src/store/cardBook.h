// The bookkeeping of the open card that lives beside the state: the vault epoch, the removed-elsewhere
// marks, the card read retry, the record of unsaved surgeon-card fields (DirtyCardRecord) with its
// saved marks, the unsent shared-content fields, and the rows as this device last read or wrote them.
// All of it belongs to the open vault and ends when the epoch rises.
#pragma once

#include "core/clock.h"
#include "store/state.h"

#include <QHash>
#include <QJsonObject>
#include <QSet>

namespace bc::store {

// Which card a write or record belongs to.
struct CardRef {
    QString vault;
    OptText userId;
    QString procId;
    OptText surgeonId;
    bool operator==(const CardRef &) const = default;
};

// Surgeon-card fields and post-op boxes of one card that are not known to be written: typed into the
// post-op grid and not saved yet, or whose write failed ("f:<field>" / "b:<box>" in failed). Each
// entry carries the edit sequence of its newest edit.
struct DirtyCardRecord {
    QString key; // dirty key
    CardRef card;
    QHash<QString, qint64> fields;
    QHash<QString, qint64> boxes;
    QSet<QString> failed;
    // The unsaved values as last shown (the whole post-op value under "postop"), so the record can
    // still be written after its card left the screen.
    QJsonObject values;
};

// The newest edit sequence of each field and box known to be written, for one dirty key.
struct SavedMarks {
    QString key;
    QHash<QString, qint64> fields;
    QHash<QString, qint64> boxes;
};

// Shared-content fields of one procedure whose write failed, with the values that were not written.
struct UnsentShared {
    QString key; // "<vault>|<procId>"
    QString procId;
    QJsonObject fields;
};

// A row (as JSON by column) as this device last read or wrote it, for one slice key.
struct LastWrittenRow {
    QString key;
    QJsonObject row;
};

struct CardRetry {
    QString key; // card read key
    int attempt = 0;
    Clock *clock = nullptr;
    TimerId timer = 0; // 0: not waiting
};

struct CardBook {
    int epoch = 0;
    QSet<QString> removedMarks;
    std::optional<CardRetry> retry;
    std::optional<DirtyCardRecord> dirty;
    qint64 editSeq = 0;
    std::optional<SavedMarks> saved;
    std::optional<UnsentShared> unsent;
    std::optional<LastWrittenRow> lastShared;
    std::optional<LastWrittenRow> lastOverride;
    int writesInFlight = 0;
    // Slices of the open card being written right now, by slice key: the field names being written
    // (an empty set: the whole slice). A read that lands meanwhile keeps the store's values for them.
    QHash<QString, QHash<QString, int>> writingFields;
    QHash<QString, int> writingSlices;
};

} // namespace bc::store
