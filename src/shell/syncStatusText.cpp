/*
 * Turns a snapshot of the sync state into one short line of text with a tone, and a tone into hex
 * colours. describeSyncStatus returns at the first test that holds, so the order of the tests is
 * their priority: a failure hides a running sync, which hides the waiting count. Nothing is kept
 * between calls.
 */
#include "shell/syncStatusText.h"

#include "core/config.h"
#include "demo/demoMode.h"

#include <cmath>

namespace bc::shell {

namespace {

QString changes(int n) { return n == 1 ? QStringLiteral("change") : QStringLiteral("changes"); }

} // namespace

bool cloudConfigured() { return !bc::config(bc::cfg::cloudUrl).trimmed().isEmpty(); }

SyncStatusLine describeSyncStatus(const SyncStatusInput &in)
{
    const int n = in.pendingCount;
    // The demo keeps nothing: its vault lives in memory until the program closes.
    if (demo::isDemoMode())
        return {QStringLiteral("Demo · kept until you close Bramblecrest"), SyncTone::Stale};
    // Without a cloud there is nothing to fail: the vault on this computer is all there is.
    if (!in.cloudConfigured)
        return {QStringLiteral("Saved on this computer · no cloud set up"), SyncTone::Stale};
    if (!in.cloudSyncEnabled) {
        if (n > 0)
            return {QStringLiteral("Sync off · %1 %2 waiting").arg(n).arg(changes(n)), SyncTone::Stale};
        return {QStringLiteral("Sync off"), SyncTone::Stale};
    }
    if (in.syncStatus == QLatin1String("error"))
        return {QStringLiteral("Sync failed — check your connection"), SyncTone::Problem};
    if (in.syncStatus == QLatin1String("syncing"))
        return {QStringLiteral("Saving to the cloud…"), SyncTone::Working};
    // "idle" and "synced" both get this far, so waiting changes win over a live connection: 3
    // pending gives "3 changes waiting to send" even when realtimeLive is true.
    if (n > 0)
        return {QStringLiteral("%1 %2 waiting to send").arg(n).arg(changes(n)), SyncTone::Working};
    if (in.realtimeLive && !in.lastSyncedAt)
        return {QStringLiteral("Idle · connected"), SyncTone::Live};
    // The test above has already returned for an empty lastSyncedAt, so it can be dereferenced
    // here.
    if (in.realtimeLive)
        return {QStringLiteral("Up to date · ") + formatAgo(double(in.now - *in.lastSyncedAt)), SyncTone::Live};
    return {QStringLiteral("Standby — nothing to upload"), SyncTone::Stale};
}

QString formatAgo(double ms)
{
    // A NaN fails the comparison, so without the finite test it would reach the cast to qint64,
    // which is undefined for it.
    if (!std::isfinite(ms) || ms < 60'000.0)
        return QStringLiteral("just now");
    // Each unit is floored: 5,430,000 ms gives 90 minutes, then 1 hour, so "1h ago".
    const double minutes = std::floor(ms / 60'000.0);
    if (minutes < 60)
        return QStringLiteral("%1m ago").arg(qint64(minutes));
    const double hours = std::floor(minutes / 60);
    if (hours < 24)
        return QStringLiteral("%1h ago").arg(qint64(hours));
    return QStringLiteral("%1d ago").arg(qint64(std::floor(hours / 24)));
}

QString syncToneDotColor(SyncTone tone)
{
    switch (tone) {
    case SyncTone::Live:
        return QStringLiteral("#22c55e");
    case SyncTone::Working:
        return QStringLiteral("#f59e0b");
    case SyncTone::Problem:
        return QStringLiteral("#ef4444");
    case SyncTone::Stale:
        break;
    }
    return QStringLiteral("#64748b");
}

QString syncToneTextColor(SyncTone tone)
{
    switch (tone) {
    case SyncTone::Problem:
        return QStringLiteral("#f87171");
    case SyncTone::Working:
        return QStringLiteral("#fbbf24");
    default:
        break;
    }
    return QStringLiteral("#6b7280");
}

} // namespace bc::shell
