// The words and colours of the settings page's Cloud Sync section: the status chip, the live
// connection's diagnostics, the legend and the counts of changes waiting.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace bc::sync {
struct RealtimeDiagState;
}

namespace bc::settings {

struct SyncChip {
    QString label;
    QString color; // the dot's colour
    bool glow = false;
    bool operator==(const SyncChip &) const = default;
};

struct SyncChipInput {
    bool syncOn = true;
    QString status = QStringLiteral("idle"); // "idle", "syncing", "synced", "error"
    int pending = 0;
    bool live = false;
};

// The first rule that holds: sync off, an error, a sync running or changes waiting, the live feed
// connected, otherwise standing by.
SyncChip syncChip(const SyncChipInput &in);

// "<n> change" or "<n> changes".
QString changeCount(int n);

// The lines shown while sync is on and the live feed is not connected: the connection's stage and,
// when the last problem is not the current state, that problem with its local time.
QStringList realtimeDiagLines(const sync::RealtimeDiagState &diag);

struct LegendRow {
    QString label;
    QString color;
    QString meaning;
};
// The legend "What the dot in your sidebar means", in its order.
const QList<LegendRow> &syncLegend();

} // namespace bc::settings
