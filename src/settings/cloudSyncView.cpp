/*
 * Turns the state of sync into the words and colours the settings page shows. Colours come from
 * the shell's tones and stage wording from the realtime module, so this code holds just the choice
 * between them and the surrounding text. The functions keep no state besides the constant legend.
 */
#include "settings/cloudSyncView.h"

#include "shell/syncStatusText.h"
#include "sync/realtime.h"

#include <QDateTime>

namespace bc::settings {

namespace {

QString colour(shell::SyncTone tone) { return shell::syncToneDotColor(tone); }

QString stageLine(const QString &stage, const QString &detail)
{
    QString line = sync::realtimeStageText(stage);
    if (!detail.isEmpty())
        line += QStringLiteral(" — ") + detail;
    return line;
}

} // namespace

// Order decides: with 3 changes pending and the feed live, the chip says "Saving…", not "Up to
// date". The dot glows while a sync is running, so pending changes alone give the same label
// without the glow.
SyncChip syncChip(const SyncChipInput &in)
{
    if (!in.syncOn)
        return {QStringLiteral("Sync off"), colour(shell::SyncTone::Stale), false};
    if (in.status == QLatin1String("error"))
        return {QStringLiteral("Error"), colour(shell::SyncTone::Problem), false};
    const bool syncing = in.status == QLatin1String("syncing");
    if (syncing || in.pending > 0)
        return {QStringLiteral("Saving…"), colour(shell::SyncTone::Working), syncing};
    if (in.live)
        return {in.status == QLatin1String("synced") ? QStringLiteral("Up to date") : QStringLiteral("Idle · connected"),
                colour(shell::SyncTone::Live), false};
    return {QStringLiteral("Standby — nothing to upload"), colour(shell::SyncTone::Stale), false};
}

QString changeCount(int n)
{
    return QStringLiteral("%1 %2").arg(n).arg(n == 1 ? QStringLiteral("change") : QStringLiteral("changes"));
}

QStringList realtimeDiagLines(const sync::RealtimeDiagState &diag)
{
    if (diag.stage.isEmpty())
        return {};
    QStringList lines{QStringLiteral("Live connection: ") + stageLine(diag.stage, diag.detail)};
    // An equal timestamp means the last problem is the state already on the first line, so it is
    // not repeated.
    if (diag.lastProblem && diag.lastProblem->at != diag.at) {
        const QString time = QDateTime::fromMSecsSinceEpoch(diag.lastProblem->at).toLocalTime().toString(QStringLiteral("HH:mm:ss"));
        lines << QStringLiteral("Last problem (%1): ").arg(time) + stageLine(diag.lastProblem->stage, diag.lastProblem->detail);
    }
    return lines;
}

// Built on first use and kept, so the returned reference stays valid. The labels repeat those of
// syncChip by hand and must change with them; "Sync off" has no row.
const QList<LegendRow> &syncLegend()
{
    static const QList<LegendRow> rows = {
        {QStringLiteral("Idle · connected"), colour(shell::SyncTone::Live),
         QStringLiteral("Listening for changes from your other devices. Nothing waiting to send.")},
        {QStringLiteral("Up to date"), colour(shell::SyncTone::Live), QStringLiteral("Your changes just finished saving to the cloud.")},
        {QStringLiteral("Saving…"), colour(shell::SyncTone::Working), QStringLiteral("Sending your changes to the cloud.")},
        {QStringLiteral("Standby — nothing to upload"), colour(shell::SyncTone::Stale),
         QStringLiteral("Nothing is waiting to send. Changes made on your other devices arrive once the live connection is "
                        "back, or when you press Refresh.")},
        {QStringLiteral("Error"), colour(shell::SyncTone::Problem), QStringLiteral("Sync failed — check your connection.")},
    };
    return rows;
}

} // namespace bc::settings
