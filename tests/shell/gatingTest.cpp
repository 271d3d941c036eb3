// The gate in front of the shell, the shell's content per navigation entry, the stored theme and the
// hold-back rule of the start-up prompts, each as a table.
#include "shell/gating.h"

#include <gtest/gtest.h>

using namespace bc::shell;

// Rows switch on several conditions at once, so each shows which one outranks the others. Together
// they fix the order: demo choice, sign-in, account completion, loading, database error, pending
// share, first case, then the shell. A new gate needs a row against both of its neighbours.
TEST(Gating, FirstHoldingConditionWins)
{
    struct Case {
        GateInputs in;
        Gate gate;
    };
    // A default GateInputs already stops at sign-in, which would hide the gates ranked after it,
    // so the other rows start from a signed-in state.
    GateInputs signedIn;
    signedIn.isAuthenticated = true;
    // Edits a copy, so no row's flags leak into the next.
    auto with = [&](auto edit) {
        GateInputs g = signedIn;
        edit(g);
        return g;
    };
    const Case cases[] = {
        {GateInputs{}, Gate::SignIn},
        {with([](GateInputs &g) { g.needsDemoChoice = true; g.isAuthenticated = false; }), Gate::DemoChoice},
        {with([](GateInputs &g) { g.needsDemoChoice = true; g.loading = true; }), Gate::DemoChoice},
        {with([](GateInputs &g) { g.isAuthenticated = false; g.needsProfile = true; g.loading = true; }), Gate::SignIn},
        {with([](GateInputs &g) { g.needsProfile = true; g.loading = true; g.dbError = true; }), Gate::AccountCompletion},
        {with([](GateInputs &g) { g.loading = true; g.dbError = true; }), Gate::Loading},
        {with([](GateInputs &g) { g.dbError = true; g.pendingShare = true; }), Gate::DbError},
        {with([](GateInputs &g) { g.pendingShare = true; g.needsFirstCase = true; g.hasStarterCards = true; }), Gate::PendingShare},
        {with([](GateInputs &g) { g.needsFirstCase = true; g.hasStarterCards = true; }), Gate::FirstCase},
        // No starter card to offer: the shell instead of an empty first-case screen.
        {with([](GateInputs &g) { g.needsFirstCase = true; }), Gate::Shell},
        {signedIn, Gate::Shell},
    };
    // Comparing names instead of enum values makes a failure readable.
    for (const Case &c : cases)
        EXPECT_EQ(gateName(gateFor(c.in)), gateName(c.gate)) << "expected " << gateName(c.gate).toStdString();
}

// The selected flag matters for some entries only: favorites and procedures turn into the card
// when something is selected, while settings and notes keep their own page. An unknown entry falls
// back to the landing page.
TEST(Gating, ShellContentByActiveNav)
{
    struct Case {
        const char *nav;
        bool selected;
        ShellContent content;
        bool quickAdd;
    };
    const Case cases[] = {
        {"settings", true, ShellContent::Settings, false},
        {"files", false, ShellContent::Templates, false},
        {"links", false, ShellContent::Links, false},
        {"notes", true, ShellContent::Notes, false},
        {"favorites", false, ShellContent::Favorites, false},
        {"favorites", true, ShellContent::Card, true},
        {"surgeons", true, ShellContent::Surgeons, true},
        {"videos", true, ShellContent::Videos, false},
        {"evidence", false, ShellContent::Evidence, false},
        {"procedures", true, ShellContent::Card, true},
        {"procedures", false, ShellContent::Landing, true},
        {"anything-else", false, ShellContent::Landing, true},
    };
    for (const Case &c : cases) {
        // The casts to int let a failure print a plain number. Quick add is asked of the resulting
        // content, not of the navigation entry, which is why the two favorites rows differ.
        EXPECT_EQ(int(shellContentFor(QString::fromLatin1(c.nav), c.selected)), int(c.content)) << c.nav << c.selected;
        EXPECT_EQ(showsQuickAdd(shellContentFor(QString::fromLatin1(c.nav), c.selected)), c.quickAdd) << c.nav;
    }
}

// Of these values only "light" selects the light theme. An absent value, an empty one and text
// that is no theme name all give dark instead of an error.
TEST(Gating, StoredThemeFallsBackToDark)
{
    using bc::theme::Mode;
    const std::pair<std::optional<QString>, Mode> cases[] = {
        {std::nullopt, Mode::Dark},      {QString(), Mode::Dark},        {QStringLiteral("dark"), Mode::Dark},
        {QStringLiteral("light"), Mode::Light}, {QStringLiteral("LIGHT!"), Mode::Dark}, {QStringLiteral("{\"x\":1}"), Mode::Dark},
    };
    // The placeholder tells a missing value from an empty string in the failure text.
    for (const auto &[value, mode] : cases)
        EXPECT_EQ(themeFromStored(value), mode) << value.value_or("<absent>").toStdString();
}

TEST(Gating, CatalogueWaitsForEveryOtherPrompt)
{
    // The values are positional and all bool, so reordering the fields of PromptState would change
    // their meaning here without a compile error.
    const PromptState clear{true, false, true, false, false, true};
    EXPECT_TRUE(catalogueReady(clear));
    // Changes one field of the clear state per call, so each refusal below can only come from that
    // field.
    auto blocked = [&](auto edit) {
        PromptState p = clear;
        edit(p);
        return catalogueReady(p);
    };
    EXPECT_FALSE(blocked([](PromptState &p) { p.tourGateSettled = false; }));
    EXPECT_FALSE(blocked([](PromptState &p) { p.tourShown = true; }));
    EXPECT_FALSE(blocked([](PromptState &p) { p.updateCheckDone = false; }));
    EXPECT_FALSE(blocked([](PromptState &p) { p.updateOffered = true; }));
    EXPECT_FALSE(blocked([](PromptState &p) { p.whatsNewOpen = true; }));
    EXPECT_FALSE(blocked([](PromptState &p) { p.shellShown = false; })); // a gating screen is in front

    // The first argument is a condition of its own: false refuses even when the prompts are clear.
    // The last two states list five values, so what follows them keeps its default.
    EXPECT_TRUE(whatsNewAllowed(true, clear));
    EXPECT_FALSE(whatsNewAllowed(false, clear));
    EXPECT_FALSE(whatsNewAllowed(true, PromptState{true, false, false, false, false}));
    EXPECT_FALSE(whatsNewAllowed(true, PromptState{true, false, true, true, false}));
}
