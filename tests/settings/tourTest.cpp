// The tour's rules as tables: where a marker's label and the popup go, what pressing a marker leads
// to, when the tour is offered on a device; and the content tables the tour and Help read.
#include "core/assets.h"
#include "core/config.h"
#include "core/error.h"
#include "core/localStorage.h"
#include "demo/demoMode.h"
#include "settings/guidedTour.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace bc::settings;

// Both coordinates are percentages of the picture. The cases stand on either side of each
// threshold: x below 25 aligns left, 25 to 75 inclusive centres, above 75 aligns right; the label
// goes below the marker while y is under 50. So 75 still centres and 75.01 does not.
TEST(TourRules, MarkerLabelSitsAwayFromTheEdges)
{
    struct Case {
        double x, y;
        LabelAlign align;
        bool below;
    };
    const Case cases[] = {
        {24.99, 10, LabelAlign::Left, true},   {25, 10, LabelAlign::Center, true},
        {75, 49.99, LabelAlign::Center, true}, {75.01, 50, LabelAlign::Right, false},
        {0, 100, LabelAlign::Left, false},     {99.13, 48.78, LabelAlign::Right, true},
    };
    for (const Case &c : cases) {
        const MarkerPlacement p = markerPlacement({c.x, c.y});
        EXPECT_EQ(p.align, c.align) << c.x << "," << c.y;
        EXPECT_EQ(p.below, c.below) << c.x << "," << c.y;
    }
}

// Each axis is decided by itself: the popup goes to the bottom when y is under 50 and to the right
// when x is under 50. A marker at (90, 20) thus gets the bottom left corner, and one at exactly
// (50, 50) the top left.
TEST(TourRules, PopupTakesTheCornerAwayFromTheMarker)
{
    struct Case {
        double x, y;
        bool bottom, right;
    };
    const Case cases[] = {{10, 10, true, true}, {49.9, 49.9, true, true}, {50, 50, false, false}, {90, 20, true, false},
                          {20, 90, false, true}};
    for (const Case &c : cases) {
        const PopupCorner corner = popupCorner({c.x, c.y});
        EXPECT_EQ(corner.bottom, c.bottom) << c.x << "," << c.y;
        EXPECT_EQ(corner.right, c.right) << c.x << "," << c.y;
    }
}

// pressMarker takes the chapter, the current frame and the marker's index in that frame. It
// returns the frame to show, whether the strip moved, and an optional hint naming the marker to
// press next.
TEST(TourRules, PressingAMarkerMovesOnOrHints)
{
    const QList<TourStep> &steps = TOUR_STEPS();
    // Chapters are picked by index, so the title check stops the test if the chapters are
    // reordered, before the marker indices below are applied to another strip.
    const TourStep &literature = steps[6];
    ASSERT_EQ(literature.title, "Literature search");

    // The search box does not advance: the frame stays and the advancing marker is hinted.
    MarkerPress p = pressMarker(literature, 1, 0);
    EXPECT_EQ(p.frame, 1);
    EXPECT_FALSE(p.moved);
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(p.hint);
    EXPECT_EQ(p.hint->label, "+ Add to Evidence");

    // The last marked frame's advancing marker moves to the unmarked end: nothing left to hint.
    p = pressMarker(literature, 1, 1);
    EXPECT_EQ(p.frame, 2);
    EXPECT_TRUE(p.moved);
    EXPECT_FALSE(p.hint);

    // A middle frame hints the next frame's advancing marker.
    p = pressMarker(literature, 0, 0);
    // The hint comes from the frame arrived at, not the one left: marker 0 of frame 0 leads to
    // frame 1, whose advancing marker is the one at index 1.
    EXPECT_EQ(p.frame, 1);
    ASSERT_TRUE(p.hint);
    EXPECT_EQ(p.hint->label, "+ Add to Evidence");

    // An advancing marker on a strip's last frame does not move.
    const TourStep &surgeon = steps[2];
    p = pressMarker(surgeon, 1, 0);
    EXPECT_EQ(p.frame, 1);
    EXPECT_FALSE(p.moved);
    EXPECT_FALSE(p.hint);

    // Out of range: nothing happens.
    p = pressMarker(surgeon, 5, 0);
    // The frame comes back as it was given, 5, and is not clamped to the strip.
    EXPECT_EQ(p.frame, 5);
    EXPECT_FALSE(p.moved);
}

// Asking is also what marks the device: shouldShowTour reads the flag, decides, and writes "true"
// when it offers the tour. Each case gives the flag before the call and the value expected after
// it.
TEST(TourRules, TheTourIsOfferedOncePerDeviceAndNeverToAnOnboardedAccount)
{
    struct Case {
        const char *name;
        bool onboarded;
        std::optional<QString> stored;
        bool readFails;
        bool writeFails;
        bool offered;
        std::optional<QString> after;
    };
    // Only the exact text "true" counts as shown, so "yes" still gets the offer and is
    // overwritten. A failed read means no offer and no write, although writing would work in that
    // case. A failed write does not hold the offer back.
    const Case cases[] = {
        {"fresh device", false, std::nullopt, false, false, true, QStringLiteral("true")},
        {"device already showed it", false, QStringLiteral("true"), false, false, false, QStringLiteral("true")},
        {"another value", false, QStringLiteral("yes"), false, false, true, QStringLiteral("true")},
        {"onboarded account", true, std::nullopt, false, false, false, std::nullopt},
        {"unreadable storage", false, std::nullopt, true, false, false, std::nullopt},
        {"unwritable storage", false, std::nullopt, false, true, true, std::nullopt},
    };
    for (const Case &c : cases) {
        // A fresh copy for each case; both ports capture it by reference, so a write is visible to
        // the second call below.
        std::optional<QString> stored = c.stored;
        TourFlagPorts flag;
        flag.read = [&](const QString &key) -> std::optional<QString> {
            // The key is spelled out rather than taken from the constant: devices hold the flag
            // under this name, and a changed key would offer them the tour again.
            EXPECT_EQ(key, "bramblecrest_onboarded_v1");
            if (c.readFails)
                throw bc::Error(QStringLiteral("storage unavailable"));
            return stored;
        };
        flag.write = [&](const QString &, const QString &value) {
            if (c.writeFails)
                throw bc::Error(QStringLiteral("storage unavailable"));
            stored = value;
        };
        const bc::store::OptText onboardedAt = c.onboarded ? bc::store::OptText(QStringLiteral("2026-01-01T00:00:00Z")) : std::nullopt;
        EXPECT_EQ(shouldShowTour(onboardedAt, flag), c.offered) << c.name;
        EXPECT_EQ(stored, c.after) << c.name;
        // The unwritable case is left out because nothing was stored there, so a second call has
        // no flag to find.
        if (c.offered && !c.writeFails) {
            EXPECT_FALSE(shouldShowTour(std::nullopt, flag)) << c.name << ": offered twice";
        }
    }
}

TEST(TourContent, ChaptersNameShippedScreenshotsAndKnownMarkers)
{
    const QList<TourStep> &steps = TOUR_STEPS();
    // The widget adds a closing page of its own to these twelve chapters, which is why it counts
    // thirteen pages.
    ASSERT_EQ(steps.size(), 12);
    EXPECT_EQ(steps.first().title, "Welcome to Bramblecrest");
    EXPECT_EQ(steps.last().title, "It all syncs");
    for (const TourStep &step : steps) {
        ASSERT_FALSE(step.frames.isEmpty()) << qPrintable(step.title);
        // A still chapter is one with a single frame; the flag is kept by hand in the table and
        // has to agree with the frame count.
        EXPECT_EQ(step.still, step.frames.size() == 1) << qPrintable(step.title);
        for (const TourFrame &f : step.frames) {
            EXPECT_FALSE(f.caption.isEmpty()) << qPrintable(f.img);
            EXPECT_TRUE(bc::assets::exists(tourImage(f.img))) << qPrintable(tourImage(f.img));
            for (const TourHotspot &h : f.hotspots) {
                // Checked first, and with an ASSERT, because value() on an unknown key returns a
                // default position instead of failing.
                ASSERT_TRUE(HOTSPOT_POSITIONS().contains(h.pos)) << qPrintable(h.pos);
                const HotspotPosition at = HOTSPOT_POSITIONS().value(h.pos);
                EXPECT_TRUE(at.x >= 0 && at.x <= 100 && at.y >= 0 && at.y <= 100) << qPrintable(h.pos);
                EXPECT_FALSE(h.does.isEmpty()) << qPrintable(h.label);
            }
        }
    }
    EXPECT_EQ(tourImage("06-or-mode"), "/how-to/06-or-mode.png");
}

// The argument picks the key names in the texts: false gives Ctrl, true gives ⌘.
TEST(HelpTopics, TwentyTopicsWithTheShortcutsOfThePlatform)
{
    const QList<HelpTopic> linux = HELP_TOPICS(false);
    ASSERT_EQ(linux.size(), 20);
    EXPECT_EQ(linux.first().title, "Procedures");
    EXPECT_EQ(linux.last().title, "Saving & Backup");
    for (const HelpTopic &t : linux)
        EXPECT_FALSE(t.icon.isEmpty() || t.body.isEmpty()) << qPrintable(t.title);
    // A missing title gives an empty string, so a renamed topic fails the comparison below rather
    // than stopping the test.
    const auto body = [](const QList<HelpTopic> &topics, const char *title) {
        for (const HelpTopic &t : topics)
            if (t.title == QLatin1String(title))
                return t.body;
        return QString();
    };
    EXPECT_TRUE(body(linux, "Search Everywhere").startsWith("Press Ctrl+F, or click "));
    // In "Ctrl+, settings" the comma is the key itself, not punctuation.
    EXPECT_EQ(body(linux, "Keyboard Shortcuts"),
              "Press Ctrl+/ to see every shortcut. The usual ones work: Ctrl+F search, Ctrl+N new procedure, Ctrl+P print "
              "OR checklist, Ctrl+, settings, plus copy, paste, undo and save.");
    EXPECT_TRUE(body(HELP_TOPICS(true), "Keyboard Shortcuts").startsWith("Press ⌘/ to see"));
    EXPECT_TRUE(body(linux, "Saving & Backup").contains("Ctrl+S"));
    EXPECT_TRUE(body(linux, "Saving & Backup").contains("only on the computer and the account that made it"));
}

// In demo mode the flag goes to the session storage and leaves the device's local storage
// untouched, so trying the demo does not use up the real offer.
TEST(TourRules, TheDemoMarksOnlyItsOwnProcess)
{
    QTemporaryDir data;
    // Points the data directory at a temporary one before any storage call is made.
    bc::setConfigOverride(bc::cfg::dataDir, data.path());
    bc::demo::setDemoModeForTests(true);
    markTourSeen();
    EXPECT_EQ(bc::sessionStorage().getItem(kTourDeviceFlag), QStringLiteral("true"));
    EXPECT_FALSE(bc::localStorage().getItem(kTourDeviceFlag));
    bc::demo::setDemoModeForTests(false);
    // The demo's mark is taken away so that the next call starts with neither storage holding the
    // flag.
    bc::sessionStorage().removeItem(kTourDeviceFlag);
    // This call stores the flag as it offers the tour, which is why the same call two lines down
    // answers false.
    EXPECT_TRUE(shouldShowTour(std::nullopt));
    EXPECT_EQ(bc::localStorage().getItem(kTourDeviceFlag), QStringLiteral("true"));
    EXPECT_FALSE(shouldShowTour(std::nullopt));
    bc::localStorage().removeItem(kTourDeviceFlag);
    bc::clearConfigOverrides();
}
