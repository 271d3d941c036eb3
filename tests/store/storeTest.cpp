// The store container: when listeners are told, what they are told, selector bindings and memoised
// selectors.
#include "catalogue/searchState.h"
#include "store/selectors.h"
#include "store/slice.h"
#include "store/store.h"

#include <QSignalSpy>
#include <QWidget>
#include <gtest/gtest.h>

using namespace bc::store;
using bc::db::Procedure;

namespace {

// Each record gets the id given and, as its name, that id in capitals: "tka" becomes "TKA". Every
// call makes new records and a new list, so two calls with the same ids give equal content behind
// different pointers.
List<Procedure> procedures(std::initializer_list<const char *> ids)
{
    std::vector<Rec<Procedure>> v;
    for (const char *id : ids) {
        Procedure p;
        p.id = QString::fromLatin1(id);
        p.name = p.id.toUpper();
        v.push_back(makeRec(p));
    }
    return makeList(std::move(v));
}

} // namespace

TEST(StoreContainer, NoNotificationWhenNothingChanged)
{
    Store store;
    // Kept in a local so that the "same list pointer" case can assign the very pointer the state
    // already holds. A second call of procedures() would make another list, and that counts as a
    // change.
    const auto list = procedures({"tka", "tha"});
    // This set is a real change, so it has to come before the listener and the spy are attached,
    // or both counts would start at 1.
    store.set([&](StoreState &s) {
        s.procedures = list;
        s.activeTab = QStringLiteral("Steps");
    });
    int calls = 0;
    store.subscribe([&](const StoreState &, const StoreState &) { ++calls; });
    QSignalSpy changed(&store, &Store::changed);

    const auto before = store.snapshot();
    // The "same empty list" case holds only while emptyList() hands out one shared object and a
    // fresh state's steps start on it, since lists are compared by pointer and not by content.
    struct Case {
        const char *what;
        Store::Mutator mutate;
    } cases[] = {
        {"no edit", [](StoreState &) {}},
        {"same text", [](StoreState &s) { s.activeTab = QStringLiteral("Steps"); }},
        {"same list pointer", [&](StoreState &s) { s.procedures = list; }},
        {"same empty list", [](StoreState &s) { s.steps = emptyList<bc::db::ProcedureStep>(); }},
        {"changed and changed back", [](StoreState &s) {
             // The mode starts as "study", so after both writes the state equals the one before
             // the set. The comparison is made once, on the mutator's end result, and not on each
             // assignment.
             s.mode = QStringLiteral("or");
             s.mode = QStringLiteral("study");
         }},
    };
    // The cases share one store. None of them may change it, so the counts and the snapshot are
    // checked once after the loop, while the message on each line names the case that failed.
    for (const auto &c : cases)
        EXPECT_FALSE(store.set(c.mutate)) << c.what;
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(store.snapshot(), before) << "an unchanged set keeps the same state object";
}

TEST(StoreContainer, ListenersGetNewAndPreviousThenOneSignal)
{
    Store store;
    std::vector<std::pair<QString, QString>> seen;
    QSignalSpy changed(&store, &Store::changed);
    store.subscribe([&](const StoreState &next, const StoreState &prev) {
        // Checked from inside the listener, because the order can only be seen there: the spy
        // still has 0 signals during the call and has 1 once set() has returned.
        EXPECT_EQ(changed.count(), 0) << "listeners run before the signal";
        seen.emplace_back(next.activeNav, prev.activeNav);
    });
    EXPECT_TRUE(store.set([](StoreState &s) { s.activeNav = QStringLiteral("surgeons"); }));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "surgeons");
    // "procedures" is the initial activeNav, so the second argument is the state as it was before
    // this edit.
    EXPECT_EQ(seen[0].second, "procedures");
    EXPECT_EQ(changed.count(), 1);
}

TEST(StoreContainer, EqualButNewListNotifiesItsSelectors)
{
    Store store;
    // Set before the bindings are made. With false as their last argument they don't run at once
    // either, so both counters stay at 0 until the next set.
    store.set([](StoreState &s) { s.procedures = procedures({"tka", "tha"}); });
    QWidget owner;
    int procedureRedraws = 0, surgeonRedraws = 0;
    bindSelector(&owner, store, [](const StoreState &s) { return s.procedures; },
                 [&](const List<Procedure> &) { ++procedureRedraws; }, false);
    bindSelector(&owner, store, [](const StoreState &s) { return s.surgeons; },
                 [&](const auto &) { ++surgeonRedraws; }, false);

    // The selector returns the list pointer, so the binding compares identity. That spares it a
    // walk through the content, at the price of a redraw when an equal list is loaded again.
    EXPECT_TRUE(store.set([](StoreState &s) { s.procedures = procedures({"tka", "tha"}); }));
    EXPECT_EQ(procedureRedraws, 1) << "another list with the same content is a change";
    EXPECT_EQ(surgeonRedraws, 0) << "a binding of an untouched field is not redrawn";

    store.set([](StoreState &s) { s.sidebarSearch = QStringLiteral("knee"); });
    // The search text did change the state, but the procedures selector still returns the same
    // pointer, so its count stays at 1.
    EXPECT_EQ(procedureRedraws, 1);
}

TEST(StoreContainer, ListenerThatSetsSeesTheNewestState)
{
    Store store;
    // A listener that reacts to the mode by clearing the checklist, inside the notification.
    store.subscribe([&](const StoreState &next, const StoreState &prev) {
        // The mode test also ends the recursion. The nested set calls this listener again, but
        // there both states already have the mode "or", so it does nothing more.
        if (next.mode != prev.mode && !store.get().checkedSteps->isEmpty())
            store.set([](StoreState &s) { s.checkedSteps = emptyRec<QSet<int>>(); });
    });
    QStringList seenByLater;
    store.subscribe([&](const StoreState &, const StoreState &) {
        // Reads store.get() and not its arguments, so the text shows which state is current when
        // this listener's turn comes, even if an earlier listener has set the store in the
        // meantime.
        seenByLater << QStringLiteral("%1/%2").arg(store.get().mode).arg(store.get().checkedSteps->size());
    });
    QWidget owner;
    std::vector<int> boundCounts;
    bindSelector(&owner, store, [](const StoreState &s) { return s.checkedSteps->size(); },
                 [&](qsizetype n) { boundCounts.push_back(int(n)); }, false);

    // The mode stays "study", so the clearing listener does nothing: this round gives "study/2"
    // and the bound count 2.
    store.set([](StoreState &s) { s.checkedSteps = makeRec(QSet<int>{0, 2}); });
    // The first listener clears the steps before the second has its turn. The nested round then
    // writes "or/0" and the bound count 0; when the outer round goes on, it writes "or/0" again,
    // while the binding already has 0 and adds nothing.
    store.set([](StoreState &s) { s.mode = QStringLiteral("or"); });

    EXPECT_EQ(store.get().checkedSteps->size(), 0);
    // Every later listener call, including the outer one that runs after the nested set, reads the
    // newest state; the binding never goes back to the stale count.
    EXPECT_EQ(seenByLater, QStringList({"study/2", "or/0", "or/0"}));
    EXPECT_EQ(boundCounts, (std::vector<int>{2, 0}));
}

TEST(StoreContainer, UnsubscribeInsideNotificationAndAfterTheStoreIsGone)
{
    // Declared outside the block so that it outlives the store.
    std::function<void()> lateUnsubscribe;
    {
        Store store;
        int first = 0, second = 0;
        // The first listener captures this by reference, and it is filled only when the second one
        // subscribes. No set happens in between, so it isn't called while empty.
        std::function<void()> removeSecond;
        store.subscribe([&](const StoreState &, const StoreState &) {
            ++first;
            // Runs on both sets, so the second time it removes a listener that is already gone.
            // Unsubscribing twice has to be harmless.
            removeSecond();
        });
        // Subscribed after the first listener, so in the first round it is still waiting for its
        // turn when it is removed.
        removeSecond = store.subscribe([&](const StoreState &, const StoreState &) { ++second; });
        store.set([](StoreState &s) { s.activeTab = QStringLiteral("Steps"); });
        store.set([](StoreState &s) { s.activeTab = QStringLiteral("Implants"); });
        EXPECT_EQ(first, 2);
        EXPECT_EQ(second, 0) << "a listener removed during a notification is not called";
        lateUnsubscribe = removeSecond;
    }
    lateUnsubscribe(); // the store is gone: nothing happens
}

TEST(StoreSelectors, BindingRunsNowAndEndsWithItsOwner)
{
    Store store;
    QStringList tabs;
    // On the heap, so that the test can end the binding halfway by deleting the owner while the
    // store lives on.
    auto *owner = new QWidget;
    // Without the last argument the callback runs during the bindSelector call, which puts
    // "Overview" into the list before any set.
    bindSelector(owner, store, [](const StoreState &s) { return s.activeTab; }, [&](const QString &t) { tabs << t; });
    store.set([](StoreState &s) { s.activeTab = QStringLiteral("Steps"); });
    store.set([](StoreState &s) { s.mobileNavOpen = true; });
    delete owner;
    store.set([](StoreState &s) { s.activeTab = QStringLiteral("Implants"); });
    EXPECT_EQ(tabs, QStringList({"Overview", "Steps"}));
}

TEST(StoreSelectors, ABindingSeesAChangeMadeByItsOwnFirstCall)
{
    // A screen whose first draw sets the store (a default pick) must still be told of the change.
    Store store;
    QStringList tabs;
    QWidget owner;
    // The callback sets the store while bindSelector is still in its first call. The second call
    // gets "Steps", so the test for "Overview" keeps this to one nested set.
    bindSelector(&owner, store, [](const StoreState &s) { return s.activeTab; }, [&](const QString &t) {
        tabs << t;
        if (t == QLatin1String("Overview"))
            store.set([](StoreState &s) { s.activeTab = QStringLiteral("Steps"); });
    });
    EXPECT_EQ(tabs, QStringList({"Overview", "Steps"}));
    // The binding must also go on working after such a start, not just catch the one nested
    // change.
    store.set([](StoreState &s) { s.activeTab = QStringLiteral("Implants"); });
    EXPECT_EQ(tabs.last(), "Implants");
}

namespace {
// The member defaults are what a slice reads as before it is set, and the comparison lets an equal
// value be recognised as no change.
struct PagesSlice {
    QString openPage;
    int count = 0;
    bool operator==(const PagesSlice &) const = default;
};
// A slice is looked up by its type, so a second type is enough to have a second, independent
// slice.
struct OtherSlice {
    bool on = false;
    bool operator==(const OtherSlice &) const = default;
};
} // namespace

TEST(StoreSlices, ASliceIsToldOnlyOfItsOwnChanges)
{
    Store store;
    QStringList pages;
    QWidget owner;
    bindSelector(&owner, store, [](const StoreState &s) { return sliceOf<PagesSlice>(s); },
                 [&](const Rec<PagesSlice> &p) { pages << p->openPage; });
    EXPECT_EQ(pages, QStringList({""})); // a slice never set reads as its default

    store.set([](StoreState &s) { updateSlice<PagesSlice>(s, [](PagesSlice &p) { p.openPage = "a"; }); });
    store.set([](StoreState &s) { setSlice(s, OtherSlice{true}); });  // another slice
    store.set([](StoreState &s) { s.activeTab = QStringLiteral("Steps"); }); // a common field
    EXPECT_EQ(pages, QStringList({"", "a"}));
    EXPECT_TRUE(sliceOf<OtherSlice>(store.get())->on);
    EXPECT_EQ(sliceOf<PagesSlice>(store.get())->openPage, "a");

    // An equal value is no change: nobody is told.
    QSignalSpy changed(&store, &Store::changed);
    // The slice holds "a" and a count still at 0, so this new value is equal to it. Slices are
    // compared by value here, unlike the lists.
    EXPECT_FALSE(store.set([](StoreState &s) { setSlice(s, PagesSlice{"a", 0}); }));
    EXPECT_EQ(changed.count(), 0);
    // Only the count goes up, to 1, but the binding selects the whole slice, so it is called and
    // adds a third entry, "a" again.
    store.set([](StoreState &s) { updateSlice<PagesSlice>(s, [](PagesSlice &p) { ++p.count; }); });
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(pages.size(), 3);
}

TEST(StoreSelectors, MemoisedSelectorRebuildsOnlyWhenAnInputChanges)
{
    Store store;
    store.set([](StoreState &s) { s.procedures = procedures({"tka", "tha", "acl"}); });
    int builds = 0;
    // The first function picks the inputs as a tuple, and the second gets them as separate
    // parameters. It runs again only when an input differs, so whatever the result depends on has
    // to be in the tuple.
    auto names = memoSelector([](const StoreState &s) { return std::tuple(s.procedures, s.sidebarSearch); },
                              [&](const List<Procedure> &list, const QString &filter) {
                                  ++builds;
                                  auto out = std::make_shared<QStringList>();
                                  for (const auto &p : *list)
                                      if (p->name.contains(filter, Qt::CaseInsensitive))
                                          *out << p->name;
                                  return Rec<QStringList>(out);
                              });
    const auto a = names(store.get());
    store.set([](StoreState &s) { s.activeTab = QStringLiteral("Steps"); });
    const auto b = names(store.get());
    EXPECT_EQ(a, b) << "unrelated change: the same object";
    EXPECT_EQ(builds, 1);
    store.set([](StoreState &s) { s.sidebarSearch = QStringLiteral("t"); });
    // The filter ignores case: "t" is in "TKA" and "THA" but not in "ACL".
    EXPECT_EQ(*names(store.get()), QStringList({"TKA", "THA"}));
    EXPECT_EQ(builds, 2);
}

TEST(StoreSelectors, CurrentProcedureAndSurgeonAreTheListsOwnElements)
{
    Store store;
    const auto list = procedures({"tka", "tha"});
    store.set([&](StoreState &s) {
        s.procedures = list;
        s.selectedProcId = QStringLiteral("tha");
    });
    // Compared by pointer: the selector returns the list's own record and not a copy.
    EXPECT_EQ(selectCurrentProcedure(store.get()), (*list)[1]);
    // An id that no procedure has selects nothing. It doesn't fall back on the first of the list.
    store.set([](StoreState &s) { s.selectedProcId = QStringLiteral("gone"); });
    EXPECT_EQ(selectCurrentProcedure(store.get()), nullptr);
    EXPECT_EQ(selectActiveSurgeon(store.get()), nullptr) << "no surgeons listed";
}

TEST(StoreState, InitialValues)
{
    const StoreState s;
    EXPECT_EQ(s.activeScope, "personal");
    EXPECT_EQ(s.selectedProcId, QStringLiteral("tka"));
    EXPECT_EQ(s.activeSurgeonId, QStringLiteral("dr_alpha"));
    EXPECT_EQ(s.activeTab, "Overview");
    EXPECT_EQ(s.activeNav, "procedures");
    EXPECT_EQ(s.mode, "study");
    EXPECT_EQ(s.syncStatus, "idle");
    EXPECT_TRUE(s.procedures->empty());
    EXPECT_EQ(s.filledTemplates, emptyFillIndex()) << "the one frozen empty index";
    const auto search = sliceOf<bc::catalogue::SearchState>(s);
    EXPECT_EQ(search->globalSearchFilters, bc::catalogue::GlobalSearchFilters{});
    EXPECT_TRUE(search->globalSearchFilters.procedures && search->globalSearchFilters.evidence);
    EXPECT_EQ(s.txaData, TxaData{});
    EXPECT_FALSE(s.authUser);
    EXPECT_FALSE(s.onboardedAt) << "absent until a profile was read";
    EXPECT_EQ(s, StoreState{}) << "two fresh states are identical (shared empty values)";
    StoreState notYet;
    // The field is now present but holds an empty value, whereas in s it is absent. The comparison
    // has to keep the two apart.
    notYet.onboardedAt = OptText();
    EXPECT_NE(notYet, s) << "null (not yet onboarded) is not absent";
}
