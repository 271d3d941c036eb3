// Remote changes as the change feeds collect them, and what the store re-reads because of them.
// A batch gathers the events of one debounce period (at most 500; more only mark it overflowing, a
// payload that cannot be read marks it wide); the plan says whether the whole scope must be
// reloaded or which lists and which slices of which cards changed; the open card's share of a plan
// is what it re-reads.
#pragma once

#include "store/startup.h"
#include "store/state.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QStringList>
#include <optional>

namespace bc::sync {

inline constexpr int kMaxBatchEvents = 500;

// The personal tables of the personal channel and the workspace twins of the workspace channel.
const QStringList &personalRealtimeTables(); // 17, "sync_..."
const QStringList &workspaceRealtimeTables(); // 15, "ws_..."

struct ChangeEvent {
    QString table;
    QString type = QStringLiteral("UPDATE"); // INSERT, UPDATE or DELETE
    // Of id, procedure_id, surgeon_id, deleted, context, media_id those the row has; none without a row.
    std::optional<QJsonObject> rec;
    QJsonValue errors; // null when the payload reported none
    bool operator==(const ChangeEvent &) const = default;
};

struct ChangeBatch {
    QList<ChangeEvent> events;
    QSet<QString> tables;
    bool overflow = false;
    bool wide = false;
    // The vault and epoch the store stamped it with (empty / -1 until stamped).
    QString vault;
    int epoch = -1;
    bool operator==(const ChangeBatch &) const = default;
};

// Adds one change payload ({table, type, record, old_record, errors}) to the batch.
void addChange(ChangeBatch &batch, const QJsonValue &payload);
// Same vault and epoch: tables united, flags or-ed, a's events then b's up to 500; otherwise b.
ChangeBatch mergeChangeBatches(const ChangeBatch &a, const ChangeBatch &b);

// The store carries a batch as JSON; these convert both ways (an unreadable carrier reads as wide).
store::ChangeBatch toStoreBatch(const ChangeBatch &batch);
ChangeBatch fromStoreBatch(const store::ChangeBatch &carried);

struct CardChange {
    QString slice; // shared, override, steps, implants, instruments, media, annotations
    QString procId;
    QString surgeonId; // empty when none
    QString mediaId;
    bool deleted = false;
    bool operator==(const CardChange &) const = default;
};

struct RemoteChangePlan {
    bool full = false;
    QString reason;
    QStringList lists; // store list names, in the store's order
    QList<CardChange> cards;
    bool corpus = false; // the search index must be rebuilt
    bool quiet = true;   // nothing any screen shows changed
    bool operator==(const RemoteChangePlan &) const = default;
};

RemoteChangePlan planRemoteChanges(const ChangeBatch *batch);

struct OpenCard {
    QString procId;
    QString surgeonId;
    QSet<QString> mediaIds; // the picture ids the card shows
    bool shownUnknown = false;
};

// What the open card must re-read because rows of it were deleted elsewhere: slices and lists.
struct CardReread {
    QStringList slices; // shared, override, steps, instruments, implants, media, badges
    QStringList lists;
    bool operator==(const CardReread &) const = default;
};
CardReread openCardRemovals(const RemoteChangePlan &plan, const OpenCard &card);
// The slices of the open card to re-read (including those of openCardRemovals).
QStringList openCardSlicesToReload(const RemoteChangePlan &plan, const OpenCard &card);

// The debounce before a pull: personal max(500, 2000 − t), workspace max(2500, 8000 − t) plus a
// share (0..1) of 4000, where t is the time since the last realtime pull of that channel began
// (none: long ago).
qint64 pullDelayMs(bool workspace, std::optional<qint64> sinceLastPullMs, double randomShare = 0);

} // namespace bc::sync
