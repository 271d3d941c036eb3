// The sidebar's words for how the cloud sync stands, and the short "time ago" form they use.
#pragma once

#include <QString>
#include <optional>

namespace bc::shell {

enum class SyncTone { Live, Working, Problem, Stale };

struct SyncStatusLine {
    QString text;
    SyncTone tone = SyncTone::Stale;
    bool operator==(const SyncStatusLine &) const = default;
};

// Whether the program has a cloud project to sync with (its cloud address setting is set).
bool cloudConfigured();

struct SyncStatusInput {
    bool cloudSyncEnabled = true;
    QString syncStatus = QStringLiteral("idle"); // "idle", "syncing", "synced", "error"
    bool realtimeLive = false;
    std::optional<qint64> lastSyncedAt;
    int pendingCount = 0;
    qint64 now = 0;
    bool cloudConfigured = true;
};

// The first rule that holds: no cloud set up, sync switched off, a failure, a sync running, changes
// waiting, connected, standing by.
SyncStatusLine describeSyncStatus(const SyncStatusInput &in);

// "just now" (not a finite number, negative, or under a minute), "<m>m ago", "<h>h ago", "<d>d ago".
QString formatAgo(double ms);

// The status dot's colour and the status text's colour for a tone.
QString syncToneDotColor(SyncTone tone);
QString syncToneTextColor(SyncTone tone);

} // namespace bc::shell
