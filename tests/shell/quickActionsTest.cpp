// The plain rules of Search Everywhere and the quick-add bar: the quick actions' label filter and the
// screens they need, the chip counts, what the panel's body shows, and which quick-add form opens.
#include "shell/quickActions.h"

#include "catalogue/searchActions.h"

#include <gtest/gtest.h>

using namespace bc;
using namespace bc::shell;

namespace {

// Reduces the actions to their labels in the order given, so one comparison checks both which
// actions passed and their order.
QStringList labels(const std::vector<QuickAction> &actions)
{
    QStringList out;
    for (const QuickAction &a : actions)
        out << a.label;
    return out;
}

// The title doubles as the id, which is enough here because these tests look at counts and
// categories, not at ids.
GlobalSearchHit hit(const QString &type, const QString &title)
{
    GlobalSearchHit h;
    h.type = type;
    h.id = title;
    h.title = title;
    return h;
}

// Two procedures and one note.
GlobalSearchResults someResults()
{
    GlobalSearchResults r;
    r.procedures.push_back(hit("procedure", "Total Knee Arthroplasty"));
    r.procedures.push_back(hit("procedure", "Knee Arthroscopy"));
    r.notes.push_back(hit("note", "Knee rounds"));
    return r;
}

} // namespace

// Pins the filter as a match anywhere in the label, ignoring case and blanks at either end of the
// text.
TEST(QuickActions, LabelFilter)
{
    // Written in the order quickActionsFor returns the actions; the test below indexes the same
    // order from 0 to 3.
    const QStringList all = {"New Procedure", "Export Word Document", "Print OR Checklist", "Open Settings"};
    // "pr" finds "Procedure" and "Print" but not "Export", where the p is followed by an o.
    // "document " matches at the very end of its label, so it passes only because the trailing
    // blank is dropped first.
    const struct {
        QString text;
        QStringList expected;
    } cases[] = {
        {"", all},
        {"   ", all},
        {"set", {"Open Settings"}},
        {"  SET ", {"Open Settings"}},
        {"pr", {"New Procedure", "Print OR Checklist"}},
        {"o", all}, // "New Procedure" and "Export" both hold an "o"
        {"document ", {"Export Word Document"}},
        {"knee", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(labels(quickActionsFor(c.text)), c.expected) << c.text.toStdString();
}

TEST(QuickActions, ActionsLeadingToAMissingScreenAreLeftOut)
{
    // Export and Print both lead to "files", so this one refusal takes out two of the four
    // actions.
    const auto noTemplates = [](const QString &nav) { return nav != QLatin1String("files"); };
    EXPECT_EQ(labels(quickActionsFor({}, noTemplates)), QStringList({"New Procedure", "Open Settings"}));
    // The text and the screen must both pass: "set" finds "Open Settings", but that action does
    // not lead to "procedures", so nothing is left.
    const auto onlyProcedures = [](const QString &nav) { return nav == QLatin1String("procedures"); };
    EXPECT_EQ(labels(quickActionsFor("set", onlyProcedures)), QStringList());

    // Without a predicate no action is held back. The size is asserted first because the lines
    // after it index the vector.
    const auto actions = quickActionsFor({});
    ASSERT_EQ(actions.size(), 4u);
    EXPECT_EQ(actions[0].id, "new-procedure");
    EXPECT_EQ(actions[0].nav, "procedures");
    EXPECT_EQ(actions[1].nav, "files");
    EXPECT_EQ(actions[2].nav, "files");
    EXPECT_EQ(actions[3].description, "App preferences & API keys");
}

TEST(QuickActions, ChipCountsShowOnlyWithTextAndAResultSet)
{
    const GlobalSearchResults r = someResults();
    // Blank text gives no counts even with results at hand, and text gives none without a result
    // set, so both conditions are needed.
    EXPECT_FALSE(chipCounts("", &r));
    EXPECT_FALSE(chipCounts("  ", &r));
    EXPECT_FALSE(chipCounts("knee", nullptr));
    const auto counts = chipCounts("knee", &r);
    ASSERT_TRUE(counts);
    // The counts have fixed places: the two procedures stand in slot 0 and the single note in slot
    // 3, while categories without hits still hold a 0.
    EXPECT_EQ(*counts, (std::array<size_t, 5>{2, 0, 0, 1, 0}));
}

TEST(QuickActions, TheBodyUnderTheQuickActions)
{
    const GlobalSearchResults found = someResults();
    // An empty result set is not the same as a null one: with the same text and no action, empty
    // gives NoResults and null gives Groups.
    const GlobalSearchResults none;
    // The cases fix an order of precedence. Blank text wins even while loading, then loading wins
    // over results already held, and NoResults needs a finished, empty set with no quick action
    // matched.
    const struct {
        const char *what;
        QString text;
        bool loading;
        const GlobalSearchResults *results;
        bool anyAction;
        PaletteBody expected;
    } cases[] = {
        {"blank box", "", false, &found, true, PaletteBody::StartText},
        {"blanks only", "  ", true, nullptr, true, PaletteBody::StartText},
        {"running", "knee", true, &found, false, PaletteBody::Searching},
        {"nothing anywhere", "zzz", false, &none, false, PaletteBody::NoResults},
        {"a quick action matched", "set", false, &none, true, PaletteBody::Groups},
        {"no result set yet", "zzz", false, nullptr, false, PaletteBody::Groups},
        {"results", "knee", false, &found, false, PaletteBody::Groups},
    };
    for (const auto &c : cases)
        EXPECT_EQ(paletteBodyFor(c.text, c.loading, c.results, c.anyAction), c.expected) << c.what;
}

TEST(QuickActions, GroupsFollowTheFiltersAndTheNoResultsLineKeepsTheTextAsTyped)
{
    const GlobalSearchResults r = someResults();
    catalogue::GlobalSearchFilters filters;
    // A category is shown when it has hits and its filter is on; the filters start switched on, so
    // both filled categories appear.
    EXPECT_EQ(shownCategories(&r, filters), (std::vector{SearchCategory::Procedures, SearchCategory::Notes}));
    filters.procedures = false;
    EXPECT_EQ(shownCategories(&r, filters), (std::vector{SearchCategory::Notes}));
    filters.notes = false;
    EXPECT_TRUE(shownCategories(&r, filters).empty());
    // Every category off and matches present: no group, and no "No results" line either.
    EXPECT_EQ(paletteBodyFor("knee", false, &r, false), PaletteBody::Groups);
    EXPECT_TRUE(shownCategories(nullptr, {}).empty());

    EXPECT_EQ(noResultsText(" kne e "), QStringLiteral("No results for \" kne e \"."));
}

TEST(QuickAdd, WhichFormOpens)
{
    // The second member marks the detour: a procedure asked for without specialties opens the
    // specialty form first. A surgeon needs no specialty, so that form opens directly.
    EXPECT_EQ(quickAddOpening(QuickAddForm::Procedure, false), (QuickAddOpening{QuickAddForm::Specialty, true}));
    EXPECT_EQ(quickAddOpening(QuickAddForm::Procedure, true), (QuickAddOpening{QuickAddForm::Procedure, false}));
    EXPECT_EQ(quickAddOpening(QuickAddForm::Surgeon, false), (QuickAddOpening{QuickAddForm::Surgeon, false}));
    EXPECT_EQ(quickAddOpening(QuickAddForm::Specialty, false), (QuickAddOpening{QuickAddForm::Specialty, false}));
    EXPECT_EQ(quickAddFormNamed("procedure"), QuickAddForm::Procedure);
    EXPECT_EQ(quickAddFormNamed("surgeon"), QuickAddForm::Surgeon);
    EXPECT_EQ(quickAddFormNamed("Specialty"), QuickAddForm::None);
}

TEST(QuickAdd, DuplicateSpecialtyNames)
{
    // Names are compared whole, without regard to case or outer blanks on either side, so the
    // blanks stored around "Hand & Wrist" do not hide a duplicate. The message quotes the typed
    // name, trimmed but in its own case.
    const QStringList existing = {"Trauma", " Hand & Wrist "};
    EXPECT_EQ(duplicateSpecialtyError(" trauma ", existing), QStringLiteral("\"trauma\" already exists."));
    EXPECT_EQ(duplicateSpecialtyError("HAND & WRIST", existing), QStringLiteral("\"HAND & WRIST\" already exists."));
    EXPECT_FALSE(duplicateSpecialtyError("Trauma Surgery", existing));
    EXPECT_FALSE(duplicateSpecialtyError("Spine", {}));
}
