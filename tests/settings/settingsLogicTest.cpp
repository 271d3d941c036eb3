// The status chip's rule, the live connection's diagnostic lines, and the theme's push.
#include "support/settingsPorts.h"
#include "support/storePorts.h"
#include "settings/cloudSyncView.h"
#include "settings/settingsActions.h"
#include "store/services.h"
#include "support/fakePorts.h"
#include "sync/realtime.h"

#include <QDateTime>
#include <gtest/gtest.h>

using namespace bc::settings;

TEST(SyncChipRule, FirstRuleThatHoldsWins)
{
    const QString grey = QStringLiteral("#64748b"), red = QStringLiteral("#ef4444"), amber = QStringLiteral("#f59e0b"),
                  green = QStringLiteral("#22c55e");
    // Several rows would fit more than one rule, which is what tests the order. The first has an
    // error and 3 pending changes but reads as off, and the second has the same 3 changes but
    // reads as an error. The last two differ in status and still give the same standby chip.
    struct Case {
        SyncChipInput in;
        SyncChip chip;
    } cases[] = {
        // Off beats an error and pending changes.
        {{false, "error", 3, true}, {"Sync off", grey, false}},
        {{true, "error", 3, true}, {"Error", red, false}},
        {{true, "syncing", 0, false}, {"Saving…", amber, true}},
        // Pending changes read as saving, without the glow of a sync running.
        {{true, "synced", 2, true}, {"Saving…", amber, false}},
        {{true, "synced", 0, true}, {"Up to date", green, false}},
        {{true, "idle", 0, true}, {"Idle · connected", green, false}},
        {{true, "synced", 0, false}, {"Standby — nothing to upload", grey, false}},
        {{true, "idle", 0, false}, {"Standby — nothing to upload", grey, false}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(syncChip(c.in), c.chip) << c.in.status.toStdString() << " pending " << c.in.pending;
}

TEST(SyncChipRule, ChangeCounts)
{
    EXPECT_EQ(changeCount(1), "1 change");
    EXPECT_EQ(changeCount(2), "2 changes");
    // Only a count of exactly 1 takes the singular, so zero reads as a plural.
    EXPECT_EQ(changeCount(0), "0 changes");
}

TEST(RealtimeDiagnostics, StageTextDetailAndLastProblem)
{
    bc::sync::RealtimeDiagState diag;
    diag.stage = QStringLiteral("socket_error");
    diag.detail = QStringLiteral("connection refused");
    diag.at = 1000;
    // The last problem is the current state: only one line.
    diag.lastProblem = bc::sync::RealtimeProblem{diag.stage, diag.detail, diag.at};
    EXPECT_EQ(realtimeDiagLines(diag), QStringList{"Live connection: could not reach the server — connection refused"});

    // The time is built in the local zone, so the 09:05:07 expected below does not depend on where
    // the test runs.
    const qint64 earlier = QDateTime(QDate(2026, 3, 4), QTime(9, 5, 7)).toMSecsSinceEpoch();
    diag.stage = QStringLiteral("joining");
    diag.detail.clear();
    // Five seconds later than the problem and at another stage, so the problem is no longer the
    // current state and gets a line of its own.
    diag.at = earlier + 5000;
    // With an empty detail the line ends after the stage text, without a trailing dash.
    diag.lastProblem = bc::sync::RealtimeProblem{QStringLiteral("TIMED_OUT"), {}, earlier};
    EXPECT_EQ(realtimeDiagLines(diag),
              (QStringList{"Live connection: connecting", "Last problem (09:05:07): no answer from the server"}));

    // An unknown code is shown as it is.
    diag.stage = QStringLiteral("weird_stage");
    diag.lastProblem.reset();
    EXPECT_EQ(realtimeDiagLines(diag), QStringList{"Live connection: weird_stage"});
}

// ---- The theme follows the account ----------------------------------------------------------------

TEST(ThemePush, QueuedOnlyWhenSignedIn)
{
    bc::test::FakeOutbox outbox;
    bc::store::StorePorts ports = bc::test::testStorePorts();
    // The ports hold only a pointer, so the outbox is declared first and outlives the services
    // that write to it.
    ports.outbox = &outbox;
    bc::store::StoreState signedIn;
    signedIn.authUser = bc::store::makeRec(bc::store::AuthUser{QStringLiteral("u1"), QStringLiteral("a@b.c"), {}, {}});
    signedIn.isAuthenticated = true;
    {
        // The inner scope ends these services before the signed-out ones are built over the same
        // ports and outbox.
        bc::store::StoreServices services(ports, signedIn);
        SettingsActions actions(services, bc::test::testSettingsPorts());
        actions.pushTheme(QStringLiteral("light"));
        // An ASSERT, because the lines below read the first entry and must not run on an empty
        // queue.
        ASSERT_EQ(outbox.queued.size(), 1);
        EXPECT_EQ(outbox.queued[0].entity, "preferences");
        EXPECT_EQ(outbox.queued[0].op, "push");
        EXPECT_EQ(outbox.queued[0].payload,
                  (QJsonObject{{"userId", "u1"}, {"key", "bramblecrest_theme"}, {"value", "light"}}));
    }
    // Without this the entry from the signed-in part would still be there and the final check
    // would fail.
    outbox.queued.clear();
    // A default state has no signed-in account, so there is no user to queue the theme for and the
    // push must leave the outbox empty.
    bc::store::StoreServices signedOut(ports, bc::store::StoreState{});
    SettingsActions actions(signedOut, bc::test::testSettingsPorts());
    actions.pushTheme(QStringLiteral("dark"));
    EXPECT_TRUE(outbox.queued.isEmpty());
}
