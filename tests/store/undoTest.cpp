// Undo and redo: merging on the injected clock, sealing, pruning of overlapping redo entries, the
// 100-entry limit, id remapping, and the store actions with their notices.
#include "support/storePorts.h"
#include "store/services.h"
#include "store/undo.h"

#include "core/clock.h"
#include "core/error.h"

#include <gtest/gtest.h>

using namespace bc::store;

namespace {

// Fills a record for the history. Without a key it never merges with another. The collapse flag
// counts only when two records with the same key merge: true keeps the first undo and the last
// redo, false chains both pairs.
UndoRecord rec(QString label, UndoScope scope, UndoOp undo, UndoOp redo, std::optional<QString> key = std::nullopt,
               bool collapse = false)
{
    UndoRecord r;
    r.label = std::move(label);
    r.scope = std::move(scope);
    r.undo = std::move(undo);
    r.redo = std::move(redo);
    r.coalesceKey = std::move(key);
    r.collapse = collapse;
    return r;
}

// A text field whose edits are recorded the way card fields record theirs.
struct Field {
    QString value;
    // The old value is copied before the assignment, because both closures set an absolute value
    // and never look at the current one. That is what makes collapsing correct here. They hold
    // this, so the field must outlive any undo or redo of its entries.
    void edit(UndoHistory &h, const QString &next, const UndoScope &scope, std::optional<QString> key, bool collapse = true)
    {
        const QString old = value;
        value = next;
        h.record(rec("Edit setup", scope, [this, old] { value = old; }, [this, next] { value = next; }, key, collapse));
    }
};

struct UndoFixture : ::testing::Test {
    // Time moves only through advance, so tests can hit the edge of the merge window to the
    // millisecond.
    bc::FakeClock clock{1'000'000};
    void SetUp() override { bc::setClock(&clock); }
    // The global clock pointer is cleared before the fixture, which owns the fake, is destroyed.
    void TearDown() override { bc::setClock(nullptr); }
    UndoHistory h;
    const UndoScopeMatcher all = [](const UndoScope &) { return true; };
};

} // namespace

TEST_F(UndoFixture, BurstsUnderTwoSecondsApartMergeIntoOneEntry)
{
    Field f{"a"};
    const UndoScope card = cardScope("tka", "dr_a");
    // Five seconds of typing in bursts 1999 ms apart.
    for (const char *v : {"ab", "abc", "abcd", "abcde"}) {
        // The edits fall at 0, 1999, 3998 and 5997 ms after the start. The last is far more than
        // two seconds after the first, so the window is measured from the latest merged edit.
        f.edit(h, v, card, "override:tka:dr_a:setup");
        clock.advance(1999);
    }
    ASSERT_EQ(h.undoStack().size(), 1u);
    // The loop advances the clock once more after the last edit, hence the subtraction.
    EXPECT_EQ(h.undoStack().back().at, clock.nowMs() - 1999) << "at is the time of the last merged edit";
    h.undoTop(all);
    EXPECT_EQ(f.value, "a") << "undo returns to the value before the first keystroke";
    h.redoTop(all);
    EXPECT_EQ(f.value, "abcde") << "redo returns to the value after the last";
}

TEST_F(UndoFixture, AnEditTwoSecondsLaterStartsANewEntry)
{
    Field f{"a"};
    f.edit(h, "b", globalScope(), "k");
    // The window is exclusive: a gap of 1999 ms merges, one of exactly 2000 ms does not.
    clock.advance(2000);
    f.edit(h, "c", globalScope(), "k");
    clock.advance(1);
    f.edit(h, "d", globalScope(), "other key");
    f.edit(h, "e", globalScope(), std::nullopt);
    // Two empty optionals compare equal, so equal keys alone are not enough to merge; a key must
    // also be present.
    f.edit(h, "f", globalScope(), std::nullopt);
    EXPECT_EQ(h.undoStack().size(), 5u) << "2000 ms is outside the window; other keys and no key never merge";
}

TEST_F(UndoFixture, MergingWithoutCollapseChainsTheOperations)
{
    QStringList log;
    auto op = [&](const char *name) { return [&log, name] { log << name; }; };
    h.record(rec("Move", globalScope(), op("undo1"), op("redo1"), QStringLiteral("sidebar-drag"), false));
    clock.advance(500);
    // The merged entry takes the label of the later record.
    h.record(rec("Reorder procedures", globalScope(), op("undo2"), op("redo2"), QStringLiteral("sidebar-drag"), false));
    ASSERT_EQ(h.undoStack().size(), 1u);
    EXPECT_EQ(h.undoStack().back().label, "Reorder procedures");
    h.undoTop(all);
    h.redoTop(all);
    // A chained undo runs the newest operation first, since each one expects the state its own
    // edit left behind; redo runs them in the original order.
    EXPECT_EQ(log, QStringList({"undo2", "undo1", "redo1", "redo2"}));
}

TEST_F(UndoFixture, AfterAnUndoTheNextEditDoesNotMergeIntoTheEntryBelow)
{
    Field f{"a"};
    f.edit(h, "b", globalScope(), "k");
    clock.advance(3000);
    f.edit(h, "c", globalScope(), "k");
    clock.advance(100);
    h.undoTop(all); // back to "b"; the entry below (a -> b) is now sealed
    // The value was "b" when this edit was made, so undoing it gives "b" again and leaves the
    // a-to-b entry on the stack.
    f.edit(h, "x", globalScope(), "k");
    EXPECT_EQ(h.undoStack().size(), 2u);
    h.undoTop(all);
    EXPECT_EQ(f.value, "b");
}

TEST_F(UndoFixture, AnEditPrunesOnlyTheRedoEntriesItsScopeOverlaps)
{
    // A scope overlaps itself, its parents and its children, and global overlaps all. The match
    // respects the colon boundary: "proc:tka" is a textual prefix of "proc:tka2" but does not
    // overlap it.
    struct Case {
        UndoScope a, b;
        bool overlap;
    } cases[] = {
        {"global", "proc:tka:dr_a", true}, {"proc:tka", "proc:tka:dr_a", true},   {"proc:tka:dr_a", "proc:tka:dr_a", true},
        {"proc:tka", "proc:tha", false},   {"proc:tka", "proc:tka2", false},      {"proc:tka:dr_a", "proc:tka:dr_b", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(scopesOverlap(c.a, c.b), c.overlap) << c.a.toStdString() << " / " << c.b.toStdString();
        EXPECT_EQ(scopesOverlap(c.b, c.a), c.overlap);
    }

    auto noop = [] {};
    for (const UndoScope &s : {cardScope("tka", "dr_a"), procScope("tka"), cardScope("tha", "dr_a"), procScope("tha")}) {
        h.record(rec("e", s, noop, noop, std::nullopt));
        clock.advance(10);
    }
    // Undoing takes the newest first, so the redo stack from bottom to top is proc:tha, its card,
    // proc:tka, its card: the reverse of the recording order.
    for (int i = 0; i < 4; ++i)
        h.undoTop(all);
    ASSERT_EQ(h.redoStack().size(), 4u);

    h.record(rec("edit tka card", cardScope("tka", "dr_a"), noop, noop, std::nullopt));
    QStringList left;
    for (const auto &e : h.redoStack())
        left << e.scope;
    EXPECT_EQ(left, QStringList({"proc:tha", "proc:tha:dr_a"})) << "the tka card and tka shared entries went";

    h.record(rec("Rename Knee", globalScope(), noop, noop, std::nullopt));
    EXPECT_TRUE(h.redoStack().empty()) << "a global edit overlaps everything";
}

TEST_F(UndoFixture, TheUndoStackKeepsTheNewestHundred)
{
    std::vector<int> undone;
    for (int i = 0; i < 101; ++i) {
        // The clock stands still here, but the records have no key, so each becomes its own entry.
        h.record(rec(QString::number(i), globalScope(), [&undone, i] { undone.push_back(i); }, [] {}, std::nullopt));
    }
    ASSERT_EQ(h.undoStack().size(), 100u);
    EXPECT_EQ(h.undoStack().front().label, "1") << "the oldest entry was dropped";
    // undoTop returns an empty result once no entry matches, which ends the loop. Entries 100 down
    // to 1 run; 0 was dropped.
    while (h.undoTop(all)) {
    }
    EXPECT_EQ(undone.size(), 100u);
    EXPECT_EQ(undone.back(), 1);
    // Redo puts them back, still within the limit.
    while (h.redoTop(all)) {
    }
    EXPECT_EQ(h.undoStack().size(), 100u);
}

TEST_F(UndoFixture, MatcherSkipsOtherScopesAndAFailureLeavesTheStacksAsTheyWere)
{
    QStringList log;
    bool fail = true;
    // The flag is captured by reference, so the same entry can fail first and succeed on the
    // second try.
    h.record(rec("card edit", cardScope("tka", "dr_a"), [&] {
                  if (fail)
                      throw bc::Error("disk full");
                  log << "card";
              },
              [] {}, std::nullopt));
    h.record(rec("other card", cardScope("tha", "dr_a"), [&] { log << "other"; }, [] {}, std::nullopt));
    const UndoScopeMatcher tkaOnly = [](const UndoScope &s) { return s == "global" || s.startsWith("proc:tka"); };

    EXPECT_THROW(h.undoTop(tkaOnly), bc::Error);
    ASSERT_EQ(h.undoStack().size(), 2u);
    EXPECT_EQ(h.undoStack()[0].label, "card edit") << "put back at the same position";
    EXPECT_TRUE(h.redoStack().empty());

    fail = false;
    // The matching entry lies below one that does not match, so the search goes past the top of
    // the stack.
    const auto done = h.undoTop(tkaOnly);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->label, "card edit");
    EXPECT_EQ(log, QStringList({"card"}));
    EXPECT_EQ(h.undoStack().size(), 1u) << "the other card's entry above stays";
    EXPECT_TRUE(h.undoStack().back().sealed);
    EXPECT_TRUE(h.redoStack().back().sealed);
}

TEST_F(UndoFixture, RemappedIdsReachRecreatedItems)
{
    // Mappings chain, so 5 leads to 9 and then 12. They are kept per kind: instrument 5 has its
    // own target.
    h.remapId("implant", 5, 9);
    h.remapId("implant", 9, 12);
    h.remapId("instrument", 5, 7);
    h.remapId("implant", 3, 3);
    EXPECT_EQ(h.resolveId("implant", 5), 12);
    EXPECT_EQ(h.resolveId("instrument", 5), 7);
    EXPECT_EQ(h.resolveId("implant", 3), 3);
    // Now 5, 9, 12 and 5 form a loop. Which id the walk ends on depends on the step limit, so any
    // of the three is accepted.
    h.remapId("implant", 12, 5); // a cycle stops after 100 steps
    const qint64 r = h.resolveId("implant", 5);
    EXPECT_TRUE(r == 5 || r == 9 || r == 12);
    // Clearing the history also forgets the id mappings.
    h.clearHistory();
    EXPECT_EQ(h.resolveId("implant", 5), 5);
}

TEST_F(UndoFixture, StoreActionsShowTheirNoticesAndRespectTheScreen)
{
    // These services have their own history, separate from the fixture's, but share its fake
    // clock.
    StoreServices s{bc::test::testStorePorts()};
    s.store.set([](StoreState &st) {
        st.selectedProcId = QStringLiteral("tka");
        st.activeSurgeonId = QStringLiteral("dr_a");
    });
    QString value = "old";
    s.history().record(rec("Edit setup", cardScope("tka", "dr_a"), [&] { value = "old"; }, [&] { value = "new"; },
                      std::nullopt));

    s.nav.setActiveNav("surgeons");
    s.undo.undo();
    EXPECT_EQ(s.state().undoNotice->message, "Nothing to undo here") << "card edits are out of reach here";
    EXPECT_FALSE(s.state().undoNotice->action);

    // With this procedure and surgeon selected, the procedures screen brings the card's scope
    // within reach.
    s.nav.setActiveNav("procedures");
    s.undo.undo();
    EXPECT_EQ(*s.state().undoNotice, (UndoNotice{"Undone: Edit setup", QStringLiteral("redo"), false, clock.nowMs()}));
    s.undo.redo();
    EXPECT_EQ(s.state().undoNotice->message, "Redone: Edit setup");
    EXPECT_EQ(s.state().undoNotice->action, QStringLiteral("undo"));
    EXPECT_EQ(value, "new");

    // The spaces around the error text check that the notice trims it.
    s.history().record(rec("Rename Knee", globalScope(), [] { throw bc::Error(" vault is read-only "); }, [] {}, std::nullopt));
    s.undo.undo();
    EXPECT_EQ(s.state().undoNotice->message, "Could not undo: vault is read-only");
    EXPECT_TRUE(s.state().undoNotice->error);

    s.undo.announceUndoable("Step 3 deleted");
    EXPECT_EQ(s.state().undoNotice->action, QStringLiteral("undo"));
}

TEST_F(UndoFixture, AnUndoAskedForWhileOneRunsWaitsForIt)
{
    StoreServices s{bc::test::testStorePorts()};
    QStringList log;
    s.history().record(rec("first", globalScope(), [&] { log << "first"; }, [] {}, std::nullopt));
    s.history().record(rec("second", globalScope(), [&] {
                          log << "second begins";
                          // The inner call returns before "first" is undone, so "second ends" is
                          // logged ahead of it. The waiting request runs once the outer undo is
                          // complete, and its notice is the one left showing.
                          s.undo.undo(); // e.g. a key repeat arriving while this one runs
                          log << "second ends";
                      },
                      [] {}, std::nullopt));
    s.undo.undo();
    EXPECT_EQ(log, QStringList({"second begins", "second ends", "first"}));
    EXPECT_EQ(s.state().undoNotice->message, "Undone: first");
}
