// The sidebar's sync status line and its "time ago" form, as tables.
#include "shell/syncStatusText.h"

#include <gtest/gtest.h>
#include <limits>

using namespace bc::shell;

namespace {

// The fixed present, in milliseconds, handed in with each input, so ages come out the same on
// every run: a last sync at kNow - 3 * 60'000 reads as "3m ago".
constexpr qint64 kNow = 1'700'000'000'000;

// Most rows meet the conditions of several rules at once, so the text shows which rule won. The
// first has a failed status, a live link and 3 pending changes, yet only the failure is reported.
TEST(SyncStatus, FirstRuleThatHoldsGivesTextAndTone)
{
    struct Case {
        const char *what;
        SyncStatusInput in;
        QString text;
        SyncTone tone;
    };
    // The values run: sync switched on, status, live, last sync time if there was one, pending
    // count, present time, cloud set up. Rows that leave out the last value count as having a
    // cloud. The pending count also picks "change" or "changes".
    const std::vector<Case> cases = {
        {"error wins over everything", {true, "error", true, kNow, 3, kNow}, "Sync failed — check your connection", SyncTone::Problem},
        {"syncing wins over pending", {true, "syncing", true, kNow, 3, kNow}, "Saving to the cloud…", SyncTone::Working},
        {"pending wins over live, singular", {true, "idle", true, kNow - 5000, 1, kNow}, "1 change waiting to send", SyncTone::Working},
        {"pending plural", {true, "synced", false, std::nullopt, 4, kNow}, "4 changes waiting to send", SyncTone::Working},
        {"live, never synced", {true, "idle", true, std::nullopt, 0, kNow}, "Idle · connected", SyncTone::Live},
        {"live with a sync age", {true, "synced", true, kNow - 3 * 60'000, 0, kNow}, "Up to date · 3m ago", SyncTone::Live},
        {"live, synced just now", {true, "idle", true, kNow, 0, kNow}, "Up to date · just now", SyncTone::Live},
        {"not live, nothing pending", {true, "idle", false, kNow, 0, kNow}, "Standby — nothing to upload", SyncTone::Stale},
        {"sync off with one waiting", {false, "error", true, kNow, 1, kNow}, "Sync off · 1 change waiting", SyncTone::Stale},
        {"sync off with several waiting", {false, "idle", false, std::nullopt, 2, kNow}, "Sync off · 2 changes waiting", SyncTone::Stale},
        {"sync off, nothing waiting", {false, "syncing", true, kNow, 0, kNow}, "Sync off", SyncTone::Stale},
        // Without a cloud project a failed sync is no failure: the vault on this computer is all there is.
        {"no cloud, status error", {true, "error", false, std::nullopt, 0, kNow, false}, "Saved on this computer · no cloud set up", SyncTone::Stale},
        {"no cloud, changes queued", {true, "syncing", false, std::nullopt, 5, kNow, false}, "Saved on this computer · no cloud set up", SyncTone::Stale},
        {"no cloud, sync switched off", {false, "idle", false, std::nullopt, 2, kNow, false}, "Saved on this computer · no cloud set up", SyncTone::Stale},
    };
    for (const Case &c : cases) {
        const SyncStatusLine line = describeSyncStatus(c.in);
        // Compared as std::string so that a failure prints readable text; the tone is cast to int
        // for the same reason.
        EXPECT_EQ(line.text.toStdString(), c.text.toStdString()) << c.what;
        EXPECT_EQ(int(line.tone), int(c.tone)) << c.what;
    }
}

// Ages round down to the largest whole unit: 59'999 ms is still "just now", 60'000 is "1m ago",
// and 49 hours give "2d ago". NaN, both infinities and a negative age, as after a clock set back,
// must not reach the arithmetic as a number of minutes and give "just now".
TEST(SyncStatus, FormatAgoBoundaries)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, QString>> cases = {
        {nan, "just now"},
        {inf, "just now"},
        {-inf, "just now"},
        {-5000, "just now"},
        {0, "just now"},
        {59'999, "just now"},
        {60'000, "1m ago"},
        {59 * 60'000 + 59'999, "59m ago"},
        {3'600'000, "1h ago"},
        {23 * 3'600'000.0 + 3'599'999, "23h ago"},
        {24 * 3'600'000.0, "1d ago"},
        {25 * 3'600'000.0, "1d ago"},
        {49 * 3'600'000.0, "2d ago"},
    };
    for (const auto &[ms, text] : cases)
        EXPECT_EQ(formatAgo(ms).toStdString(), text.toStdString()) << ms;
}

// Dot and text have separate colour tables: a live status has a green dot but grey text, so
// changing one table does not change the other.
TEST(SyncStatus, ToneColours)
{
    EXPECT_EQ(syncToneDotColor(SyncTone::Live), "#22c55e");
    EXPECT_EQ(syncToneDotColor(SyncTone::Working), "#f59e0b");
    EXPECT_EQ(syncToneDotColor(SyncTone::Problem), "#ef4444");
    EXPECT_EQ(syncToneDotColor(SyncTone::Stale), "#64748b");
    EXPECT_EQ(syncToneTextColor(SyncTone::Problem), "#f87171");
    EXPECT_EQ(syncToneTextColor(SyncTone::Working), "#fbbf24");
    EXPECT_EQ(syncToneTextColor(SyncTone::Live), "#6b7280");
}

} // namespace
