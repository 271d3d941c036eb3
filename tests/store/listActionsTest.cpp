// The card list actions on a real vault: steps, instruments and implants with their vault rows,
// outbox entries, undo labels and notices; refusals; failed step writes rolled back or kept as
// unsaved; an editor's step found again after edits elsewhere; the debounced implant push.
#include "cardFixture.h"

#include "db/mediaRepo.h"
#include "db/query.h"
#include "store/keys.h"

using namespace bc;
using namespace bc::store;
using bc::test::CardStoreTest;

namespace {

// Runs the list actions against real tables with a fake clock, on the card of "tka" and "dr_a".
// The members are public because the free helper and the case tables below work on the fixture
// from outside it.
class ListActionsTest : public CardStoreTest {
public:
    void SetUp() override
    {
        CardStoreTest::SetUp();
        reopen();
    }

    // A fresh store on the card, with the list writes counted and failing by name like the reads.
    void reopen(const QStringList &steps = {})
    {
        // Without texts the stored steps are left as they are, so a test can change rows directly
        // and then call reopen() to have them read.
        if (!steps.isEmpty()) {
            QList<db::ProcedureStep> rows;
            for (const QString &t : steps) {
                db::ProcedureStep s;
                s.step_text = t;
                rows << s;
            }
            // Written straight to the vault, past the guarded functions installed below, so the
            // seeding is neither counted in calls nor stopped by failing.
            db::upsertSteps("tka", "dr_a", rows, {true, false});
        }
        restart();
        // Each wrapped function is registered under its own name: calls counts by that name, and
        // an entry in failing makes that function throw. The ListIo starts empty, so a function
        // not wrapped here keeps its default and a test that depends on one sets it itself, as
        // with stepsHaveCloudKeys or remapStepPictures.
        const ListIo real = vaultListIo();
        ListIo io;
        io.upsertSteps = guard("upsertSteps", real.upsertSteps);
        io.addInstrumentToProcedure = guard("addInstrumentToProcedure", real.addInstrumentToProcedure);
        io.updateInstrumentInProcedure = guard("updateInstrumentInProcedure", real.updateInstrumentInProcedure);
        io.deleteInstrumentFromProcedure = guard("deleteInstrumentFromProcedure", real.deleteInstrumentFromProcedure);
        io.addImplant = guard("addImplant", real.addImplant);
        io.updateImplant = guard("updateImplant", real.updateImplant);
        io.deleteImplant = guard("deleteImplant", real.deleteImplant);
        io.insertInstrumentInProcedure = guard("insertInstrumentInProcedure", real.insertInstrumentInProcedure);
        io.insertImplant = guard("insertImplant", real.insertImplant);
        io.updateMediaMeta = guard("updateMediaMeta", real.updateMediaMeta);
        // Installed after the restart, which would otherwise replace the ports, and before the
        // card is opened.
        services->ports.listIo = io;
        open();
        // The actions need a loaded card, so a failed opening is reported here rather than as a
        // string of refusals later.
        ASSERT_TRUE(state().loadedProcKey);
    }

    // Asked for at each use instead of being kept, because reopen() restarts the store behind it.
    ListActions &list() { return services->list; }

    // Reads the vault, while shownTexts() reads the store. Tests compare both, since an action
    // could change the screen without the write, or the other way round.
    static QStringList storedTexts()
    {
        QStringList out;
        for (const auto &s : db::getSteps("tka", "dr_a"))
            out << s.step_text;
        return out;
    }
    QStringList shownTexts() const
    {
        QStringList out;
        for (const auto &s : *state().steps)
            out << s->step_text;
        return out;
    }
    // The newest entry is at the back of the stack. An empty text stands for an empty stack, so a
    // missing entry fails a label check instead of reading past the end.
    QString topLabel() const
    {
        const auto &stack = services->history().undoStack();
        return stack.empty() ? QString() : stack.back().label;
    }
    static db::ProcedureStep step(const QString &text, const QString &comment = {})
    {
        db::ProcedureStep s;
        s.step_text = text;
        s.comment = comment;
        return s;
    }
    QList<db::OutboxRow> outbox(const QString &entity) { return queued(entity); }
    // Empties the outbox for all entities, so that what is counted afterwards comes from the next
    // action alone.
    void clearOutbox() { db::dbExecute(QStringLiteral("DELETE FROM sync_outbox")); }
};

} // namespace

// Every case starts from the stored steps A, B, C, and goes through the action, one undo and one
// redo. Screen, vault, label and queued push are checked after the action.
TEST_F(ListActionsTest, StepActionsWriteTheListAndUndoRedoItUnderTheirLabels)
{
    struct Case {
        const char *name;
        std::function<bool(ListActions &)> act;
        QStringList after;
        QString label;
        QString announced; // the undo toast offered after the edit, if any
    };
    // Indexes count from 0 and labels from 1. An insert position outside the list is clamped: -5
    // becomes 0 and gives "Add step 1", 9 becomes 3 and gives "Add step 4".
    const std::vector<Case> cases = {
        {"add", [](ListActions &l) { return l.addStep("D"); }, {"A", "B", "C", "D"}, "Add step 4", {}},
        {"insert", [](ListActions &l) { return l.insertStep(1, "X"); }, {"A", "X", "B", "C"}, "Add step 2", {}},
        {"insert clamped low", [](ListActions &l) { return l.insertStep(-5, "X"); }, {"X", "A", "B", "C"}, "Add step 1", {}},
        {"insert clamped high", [](ListActions &l) { return l.insertStep(9, "X"); }, {"A", "B", "C", "X"}, "Add step 4", {}},
        {"delete", [](ListActions &l) { return l.deleteStep(1); }, {"A", "C"}, "Delete step 2", "Step 2 deleted"},
        {"edit text", [](ListActions &l) { return l.updateStep(2, {{"step_text", "Z"}}); }, {"A", "B", "Z"}, "Edit step 3", {}},
        {"edit comment", [](ListActions &l) { return l.updateStep(0, {{"comment", "note"}}); }, {"A", "B", "C"},
         "Edit comment on step 1", {}},
        {"highlight", [](ListActions &l) { return l.updateStep(1, {{"is_highlighted", true}}); }, {"A", "B", "C"},
         "Highlight step 2", {}},
        {"critical", [](ListActions &l) { return l.updateStep(1, {{"is_critical", true}}); }, {"A", "B", "C"},
         "Change step 2", {}},
        {"move (new objects, same texts)",
         [](ListActions &l) {
             // These steps are new objects that share nothing with those on screen. The label is
             // still "Move step", because the same texts in another order are recognised by
             // content; a list of another length is called "Replace steps" instead.
             return l.reorderSteps(makeList<db::ProcedureStep>(
                 {makeRec(step("C")), makeRec(step("A")), makeRec(step("B"))}));
         },
         {"C", "A", "B"}, "Move step", {}},
        {"replace (other length)",
         [](ListActions &l) { return l.reorderSteps(makeList<db::ProcedureStep>({makeRec(step("A")), makeRec(step("Q"))})); },
         {"A", "Q"}, "Replace steps", {}},
    };
    for (const Case &c : cases) {
        // The previous case ended with a redo, so its changed list is still stored and must go
        // before A, B, C are written.
        db::dbExecute(QStringLiteral("DELETE FROM procedure_steps"));
        reopen({"A", "B", "C"});
        const auto before = db::getSteps("tka", "dr_a");
        ASSERT_TRUE(c.act(list())) << c.name;
        EXPECT_EQ(storedTexts(), c.after) << c.name;
        EXPECT_EQ(shownTexts(), c.after) << c.name;
        EXPECT_EQ(topLabel(), c.label) << c.name;
        // The steps seeded here have no cloud ids, so an edit is pushed as one whole list rather
        // than as item operations.
        const auto push = outbox("procedure_steps");
        ASSERT_EQ(push.size(), 1) << c.name;
        EXPECT_EQ(push[0].op, "push") << c.name;
        // The payload holds the full list after the edit, not the difference: two steps after the
        // delete, four after an addition.
        EXPECT_EQ(payload(push[0]).value("steps").toArray().size(), c.after.size()) << c.name;
        // In this table the delete alone offers an undo toast.
        if (!c.announced.isEmpty()) {
            EXPECT_EQ(notice(), c.announced) << c.name;
            EXPECT_EQ(state().undoNotice->action, "undo") << c.name;
        }

        services->undo.undo();
        EXPECT_EQ(notice(), "Undone: " + c.label) << c.name;
        auto restored = db::getSteps("tka", "dr_a");
        ASSERT_EQ(restored.size(), before.size()) << c.name;
        // Compared field by field because comment, highlight and critical edits leave the texts as
        // they were; a check of texts alone would pass even if their undo did nothing.
        for (qsizetype i = 0; i < before.size(); ++i) {
            EXPECT_EQ(restored[i].step_text, before[i].step_text) << c.name;
            EXPECT_EQ(restored[i].comment, before[i].comment) << c.name;
            EXPECT_EQ(restored[i].is_highlighted, before[i].is_highlighted) << c.name;
            EXPECT_EQ(restored[i].is_critical, before[i].is_critical) << c.name;
        }
        services->undo.redo();
        EXPECT_EQ(storedTexts(), c.after) << c.name;
    }
}

// The label follows what changed and in which direction. An emptied comment and a cleared
// highlight are called removals, not edits.
TEST_F(ListActionsTest, CommentAndHighlightRemovalsHaveTheirOwnLabels)
{
    reopen({"A"});
    // Both fields change in one call, and the comment takes precedence over the highlight in the
    // label.
    ASSERT_TRUE(list().updateStep(0, {{"comment", "x"}, {"is_highlighted", true}}));
    EXPECT_EQ(topLabel(), "Edit comment on step 1");
    ASSERT_TRUE(list().updateStep(0, {{"comment", ""}}));
    EXPECT_EQ(topLabel(), "Remove comment from step 1");
    ASSERT_TRUE(list().updateStep(0, {{"is_highlighted", false}}));
    EXPECT_EQ(topLabel(), "Remove highlight from step 1");
    EXPECT_EQ(db::getSteps("tka", "dr_a")[0].comment, "");
    EXPECT_FALSE(db::getSteps("tka", "dr_a")[0].is_highlighted);
}

// An empty list reaching the cloud could wipe steps there, so the payload carries allowEmpty. It
// is true when the user emptied a list that had steps, and false for the first step of a card
// without any.
TEST_F(ListActionsTest, EmptyListsAreWrittenOnlyWhenTheCardHadSteps)
{
    // Deleting the only step stores an empty list and says the cloud may empty it too.
    reopen({"Only"});
    ASSERT_TRUE(list().deleteStep(0));
    EXPECT_TRUE(storedTexts().isEmpty());
    auto rows = outbox("procedure_steps");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_TRUE(payload(rows[0]).value("steps").toArray().isEmpty());
    EXPECT_TRUE(payload(rows[0]).value("allowEmpty").toBool());

    // A first step on a card that never had any: a whole-list push that may not empty anything.
    clearOutbox();
    // The rows are deleted and the card opened anew so that it counts as one without steps, not as
    // one just emptied by an edit.
    db::dbExecute(QStringLiteral("DELETE FROM procedure_steps"));
    reopen();
    ASSERT_TRUE(list().addStep("First"));
    rows = outbox("procedure_steps");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_FALSE(payload(rows[0]).value("allowEmpty").toBool());
    EXPECT_EQ(payload(rows[0]).value("procedureId").toString(), "tka");
    EXPECT_EQ(payload(rows[0]).value("surgeonId").toString(), "dr_a");
    // Step numbers in the payload count from 1, although the list is indexed from 0.
    EXPECT_EQ(payload(rows[0]).value("steps").toArray()[0].toObject().value("step_number").toInt(), 1);

    // Outside the list, deleting is nothing.
    clearOutbox();
    // An index past the end gives false without an exception and leaves the outbox empty.
    EXPECT_FALSE(list().deleteStep(3));
    EXPECT_TRUE(outbox("procedure_steps").isEmpty());
}

TEST_F(ListActionsTest, UpdateStepOnAMissingStepFailsAndWritesNothing)
{
    reopen({"A"});
    // The count is taken here and compared later, so calls made while setting up don't matter.
    const int writes = calls.value("upsertSteps");
    // Both ends are tried: 4 lies past a list of one step and -1 before it.
    EXPECT_FALSE(list().updateStep(4, {{"step_text", "x"}}));
    EXPECT_FALSE(list().updateStep(-1, {{"step_text", "x"}}));
    EXPECT_EQ(calls.value("upsertSteps"), writes);
    EXPECT_EQ(storedTexts(), QStringList{"A"});
    EXPECT_TRUE(services->history().undoStack().empty());
    // An edit that changes nothing is no write either, and succeeds.
    EXPECT_TRUE(list().updateStep(0, {{"step_text", "A"}, {"comment", ""}}));
    // Setting an empty comment on a step that had none counts as no change, just like writing the
    // same text again, so the vault is not touched.
    EXPECT_EQ(calls.value("upsertSteps"), writes);
}

// A refused action answers false, or no id for an added implant, and shows the card's refusal as
// an error. Vault, undo stack and outbox must stay as they were.
TEST_F(ListActionsTest, EveryListActionIsRefusedWhileTheCardIsNotWritable)
{
    reopen({"A"});
    // Delete and update need an instrument and an implant that really exist; with unknown ids they
    // could fail for that reason and prove nothing about the refusal.
    const auto instrument = [&] {
        list().addInstrument("Saw");
        return state().instruments->front()->id;
    }();
    const auto implant = list().addImplant({{"implant_name", "Plate"}});
    ASSERT_TRUE(implant);
    clearOutbox();
    services->history().clearHistory();
    // A scope switch in progress is what makes the card not writable. It is set after the items
    // were added, as those additions would be refused too.
    services->store.set([](StoreState &s) { s.scopeSwitching = true; });
    // The actions are wrapped to give a bool alike. addImplant answers with an optional id, so its
    // refusal is read as a missing value.
    const std::vector<std::pair<const char *, std::function<bool()>>> actions = {
        {"addStep", [&] { return list().addStep("x"); }},
        {"insertStep", [&] { return list().insertStep(0, "x"); }},
        {"deleteStep", [&] { return list().deleteStep(0); }},
        {"updateStep", [&] { return list().updateStep(0, {{"step_text", "x"}}); }},
        {"reorderSteps", [&] { return list().reorderSteps(emptyList<db::ProcedureStep>()); }},
        {"addInstrument", [&] { return list().addInstrument("Rasp"); }},
        {"deleteInstrument", [&] { return list().deleteInstrument(instrument); }},
        {"updateInstrument", [&] { return list().updateInstrument(instrument, {{"vendor", "V"}}); }},
        {"addImplant", [&] { return list().addImplant({{"implant_name", "Nail"}}).has_value(); }},
        {"deleteImplant", [&] { return list().deleteImplant(*implant); }},
        {"updateImplant", [&] { return list().updateImplant(*implant, {{"size", "9"}}); }},
    };
    const QString refusal = services->card.refusalText("tka", QString("dr_a"));
    // If the refusal were empty, the comparisons below could pass without any notice being shown.
    ASSERT_FALSE(refusal.isEmpty());
    for (const auto &[name, act] : actions) {
        // The notice is cleared before each action, otherwise the one left by the previous action
        // would satisfy the check.
        services->store.set([](StoreState &s) { s.undoNotice = nullptr; });
        EXPECT_FALSE(act()) << name;
        EXPECT_EQ(notice(), refusal) << name;
        EXPECT_TRUE(state().undoNotice->error) << name;
    }
    EXPECT_EQ(storedTexts(), QStringList{"A"});
    EXPECT_EQ(db::getInstrumentsForProcedure("tka", "dr_a").size(), 1);
    EXPECT_EQ(db::getImplants("tka", "dr_a").size(), 1);
    EXPECT_TRUE(services->history().undoStack().empty());
    EXPECT_EQ(db::dbSelect(QStringLiteral("SELECT * FROM sync_outbox")).size(), 0);
}

// An edit is shown before its write is known to have succeeded. When the write fails, the former
// list is put back if the screen still shows the edit's own list; otherwise the edit is kept in
// unsavedSteps so that it isn't lost.
TEST_F(ListActionsTest, AFailedStepWriteRollsBackOnlyWhenNothingElseChangedTheList)
{
    reopen({"A", "B"});
    failing.insert("upsertSteps", "disk full");
    EXPECT_THROW(list().addStep("C"), bc::Error);
    // The rollback is complete: no step C on screen, no undo entry, no push and nothing left to
    // retry.
    EXPECT_EQ(shownTexts(), (QStringList{"A", "B"}));
    EXPECT_EQ(notice(), "Couldn't save: disk full");
    EXPECT_TRUE(services->history().undoStack().empty());
    EXPECT_TRUE(outbox("procedure_steps").isEmpty());
    EXPECT_FALSE(list().stepsUnsavedOnOpenCard());
    EXPECT_FALSE(list().retryUnsavedSteps());
    // The form widgets call answers the failure instead of throwing it.
    const ActionResult r = list().tryAddStep("C");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error.value_or(QString()), "disk full");
    EXPECT_EQ(notice(), "Couldn't save: disk full");
    EXPECT_EQ(shownTexts(), (QStringList{"A", "B"}));

    // Something else shows another list while the write runs: the edit is kept as unsaved instead.
    List<db::ProcedureStep> other;
    // Replaces the list on screen from inside the write and then throws, which is how the test
    // gets a change between showing an edit and its failure.
    services->ports.listIo.upsertSteps = [&](const QString &, const QString &, const QList<db::ProcedureStep> &,
                                             const db::UpsertStepsOptions &) -> bool {
        other = makeList<db::ProcedureStep>({makeRec(step("A")), makeRec(step("B")), makeRec(step("C"))});
        services->store.set([&](StoreState &s) { s.steps = other; });
        throw bc::Error("disk full");
    };
    EXPECT_THROW(list().addStep("C"), bc::Error);
    // The list put there during the write stays. Rolling back to A, B would have thrown that other
    // change away.
    EXPECT_EQ(state().steps, other);
    ASSERT_TRUE(services->lists().unsavedSteps);
    EXPECT_EQ(services->lists().unsavedSteps->base->size(), 2u);
    // For each step of the unsaved list this gives its index in base, the list before the edit. A
    // and B come from 0 and 1; the new step C has no source, hence -1.
    EXPECT_EQ(services->lists().unsavedSteps->sourceOf, (std::vector<int>{0, 1, -1}));
    // The list shown is not the one that failed: nothing to write again, and the record goes.
    EXPECT_FALSE(list().stepsUnsavedOnOpenCard());
    // The list on screen has the same texts as the unsaved one but is another object, and the
    // comparison is by identity. The retry therefore writes nothing and drops the record.
    EXPECT_FALSE(list().retryUnsavedSteps());
    EXPECT_FALSE(services->lists().unsavedSteps);
}

// Leaves "A", "B" shown as unsaved steps over the stored "A".
void makeUnsavedSteps(ListActionsTest &t)
{
    // Shared start for the tests on unsaved steps. It leaves the vault with A, the screen with A,
    // B, and a matching record in unsavedSteps.
    t.reopen({"A"});
    // A copy of the working functions, put back after the failure so that the tests can retry the
    // write successfully.
    const auto io = t.services->ports.listIo;
    t.services->ports.listIo.upsertSteps = [&t](const QString &, const QString &, const QList<db::ProcedureStep> &,
                                                const db::UpsertStepsOptions &) -> bool {
        // Another edit took the screen before this write failed.
        t.services->store.set([&](StoreState &s) { s.steps = emptyList<db::ProcedureStep>(); });
        // The store was changed just above, so the failed edit finds a list that isn't its own and
        // is kept instead of being rolled back.
        throw bc::Error("disk full");
    };
    EXPECT_THROW(t.list().addStep("B"), bc::Error);
    t.services->ports.listIo = io;
    ASSERT_TRUE(t.services->lists().unsavedSteps);
    // The screen comes back to the unsaved list (what the user typed stays visible).
    const auto shown = t.services->lists().unsavedSteps->list;
    // The very list held in the record is shown again. An equal copy would not do, because
    // stepsUnsavedOnOpenCard() compares identity.
    t.services->store.set([&](StoreState &s) { s.steps = shown; });
    ASSERT_TRUE(t.list().stepsUnsavedOnOpenCard());
}

TEST_F(ListActionsTest, UnsavedStepsAreWrittenAgainByTheRetry)
{
    makeUnsavedSteps(*this);
    // Unsaved steps count as open work for the save service, not just writes still running.
    EXPECT_TRUE(services->save.hasUnsavedOrWriting());
    EXPECT_TRUE(list().retryUnsavedSteps());
    EXPECT_EQ(storedTexts(), (QStringList{"A", "B"}));
    EXPECT_FALSE(services->lists().unsavedSteps);
    EXPECT_FALSE(list().stepsUnsavedOnOpenCard());
    // The failed edit left no undo entry and the retry adds none either, although it does write
    // and queue the list.
    EXPECT_TRUE(services->history().undoStack().empty());
    EXPECT_EQ(outbox("procedure_steps").size(), 1);
}

// An editor may stay open while the list changes, so the index it started with can point to
// another step by the time it writes. The step is looked for by what the editor saw, and the edit
// is refused if the match is not certain.
TEST_F(ListActionsTest, AStepEditorFindsItsStepAgainOrSaysItChanged)
{
    // Each case: the list when the editor opened, what happened meanwhile, and where the edit lands.
    struct Case {
        const char *name;
        QStringList steps;
        int index;
        std::function<void(ListActionsTest &)> meanwhile;
        QStringList after; // empty: refused with the notice
    };
    // Sets the list directly in the store, past the list actions, so it counts as a change from
    // elsewhere and not as an edit made here.
    const auto remote = [](QStringList texts) {
        return [texts](ListActionsTest &t) {
            std::vector<Rec<db::ProcedureStep>> items;
            for (const QString &s : texts)
                items.push_back(makeRec(step(s)));
            t.services->store.set([&](StoreState &s) { s.steps = makeList(std::move(items)); });
        };
    };
    // In "moved by a remote insert" B was at 1 and is found at 2, so "new" lands there. Two steps
    // with the same text can't be told apart after a change from elsewhere, so that case is
    // refused. After an edit made here they can, and A at 1 is changed while D stays at 2.
    const std::vector<Case> cases = {
        {"unchanged", {"A", "B"}, 1, [](ListActionsTest &) {}, {"A", "new"}},
        {"moved by a remote insert", {"A", "B"}, 1, remote({"Z", "A", "B"}), {"Z", "A", "new"}},
        {"its comment changed here", {"A", "B"}, 1,
         [](ListActionsTest &t) { t.list().updateStep(1, {{"comment", "c"}}); }, {"A", "new"}},
        {"its text changed on another device", {"A", "B"}, 1, remote({"A", "B2"}), {}},
        {"twin, lists equal", {"A", "A"}, 1, [](ListActionsTest &) {}, {"A", "new"}},
        {"twin, list changed elsewhere", {"A", "A"}, 1, remote({"Z", "A", "A"}), {}},
        {"twin, other twin edited here", {"A", "A", "C"}, 1,
         [](ListActionsTest &t) { t.list().updateStep(2, {{"step_text", "D"}}); }, {"A", "new", "D"}},
    };
    for (const Case &c : cases) {
        db::dbExecute(QStringLiteral("DELETE FROM procedure_steps"));
        reopen(c.steps);
        // Taken before the list changes: a copy of the step, the list it was in and the current
        // edit mark. Taken later, it would describe the changed list and the search would have
        // nothing to detect.
        StepExpectation seen{*(*state().steps)[size_t(c.index)], state().steps, list().stepEditMark()};
        c.meanwhile(*this);
        // An empty message is set so that a refusal from the previous case can't be mistaken for
        // one from this case.
        services->nav.setUploadNotice({});
        // The original index is passed on purpose, even where the step has moved since; finding
        // the right place is up to updateStep.
        const bool ok = list().updateStep(c.index, {{"step_text", "new"}}, seen);
        if (c.after.isEmpty()) {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(state().uploadNotice->message, kStepChangedWhileTyping) << c.name;
        } else {
            EXPECT_TRUE(ok) << c.name;
            EXPECT_EQ(shownTexts(), c.after) << c.name;
            EXPECT_EQ(state().uploadNotice->message, "") << c.name;
        }
    }
}

// The search answers an index in the present list, or -1 when the item can't be told for certain.
// A key found once now and once in the seen list wins over the index: "b" moved from 1 to 2 gives
// 2. Twins are told apart by index, and that holds only if both lists are equal and the index
// really points to one of them.
TEST_F(ListActionsTest, LocateItemByContentRules)
{
    const QStringList abc{"a", "b", "c"};
    const QStringList twins{"a", "b", "b"};
    struct Case {
        const char *name;
        QStringList keys;
        int index;
        QString key;
        QStringList seen;
        int expected;
    };
    // The third row shows why the seen list matters. "b" is unique now but was there twice, so the
    // one left may be the other twin, and the answer is -1.
    const std::vector<Case> cases = {
        {"one, same list", abc, 0, "b", abc, 1},
        {"one, moved", {"z", "a", "b", "c"}, 1, "b", abc, 2},
        {"one now, twice in a different seen list", abc, 2, "b", twins, -1},
        {"none", abc, 1, "q", abc, -1},
        {"twins, lists equal", twins, 2, "b", twins, 2},
        {"twins, index not one of them", twins, 0, "b", twins, -1},
        {"twins, lists differ", twins, 2, "b", {"a", "b", "b", "d"}, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(locateItemByContent(c.keys, c.index, c.key, c.seen), c.expected) << c.name;
}

// An instrument with a cloud id is queued as single add, patch and delete operations under that
// id. The three undo entries are then taken back in reverse order.
TEST_F(ListActionsTest, InstrumentActionsQueueItemOperationsAndUndoUnderTheirLabels)
{
    ASSERT_TRUE(list().addInstrument("Saw"));
    EXPECT_EQ(topLabel(), "Add Saw");
    ASSERT_EQ(state().instruments->size(), 1u);
    // Copied by value, because its id and cloud id are still needed after the instrument has been
    // deleted from the list.
    const auto saw = *state().instruments->front();
    auto rows = outbox("instruments");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].op, "items");
    auto op = payload(rows[0]).value("ops").toArray()[0].toObject();
    EXPECT_EQ(op.value("op").toString(), "add");
    EXPECT_EQ(op.value("id").toString(), *saw.cloud_id);
    EXPECT_EQ(op.value("row").toObject().value("name").toString(), "Saw");

    // A name already on the card: no entry, nothing queued.
    clearOutbox();
    const size_t entries = services->history().undoStack().size();
    // Adding a name the card already has succeeds without doing anything, so no undo entry appears
    // that would later remove the existing instrument.
    ASSERT_TRUE(list().addInstrument("Saw"));
    EXPECT_EQ(services->history().undoStack().size(), entries);
    EXPECT_TRUE(outbox("instruments").isEmpty());

    ASSERT_TRUE(list().updateInstrument(saw.id, {{"vendor", "Acme"}}));
    EXPECT_EQ(topLabel(), "Edit Saw");
    op = payload(outbox("instruments").last()).value("ops").toArray()[0].toObject();
    EXPECT_EQ(op.value("op").toString(), "patch");
    // The patch carries the changed field alone, so other fields changed on another device are not
    // overwritten.
    EXPECT_EQ(op.value("fields").toObject(), (QJsonObject{{"vendor", "Acme"}}));
    EXPECT_EQ(state().instruments->front()->vendor, "Acme");

    clearOutbox();
    ASSERT_TRUE(list().deleteInstrument(saw.id));
    EXPECT_EQ(topLabel(), "Delete Saw");
    EXPECT_EQ(notice(), "Saw deleted");
    EXPECT_TRUE(state().instruments->empty());
    op = payload(outbox("instruments").last()).value("ops").toArray()[0].toObject();
    EXPECT_EQ(op.value("op").toString(), "delete");
    EXPECT_EQ(op.value("id").toString(), *saw.cloud_id);

    // Undo brings it back; undoing the edit then reaches the instrument under its new link.
    services->undo.undo();
    EXPECT_EQ(notice(), "Undone: Delete Saw");
    ASSERT_EQ(state().instruments->size(), 1u);
    // The edit was recorded against the link that the delete removed. Its undo must find the link
    // made by undoing the delete, or the vendor "Acme" would remain.
    services->undo.undo();
    EXPECT_EQ(notice(), "Undone: Edit Saw");
    EXPECT_EQ(db::getInstrumentsForProcedure("tka", "dr_a")[0].vendor, std::nullopt);
    services->undo.undo();
    EXPECT_EQ(notice(), "Undone: Add Saw");
    EXPECT_TRUE(db::getInstrumentsForProcedure("tka", "dr_a").isEmpty());
    services->undo.redo();
    EXPECT_EQ(db::getInstrumentsForProcedure("tka", "dr_a").size(), 1);
}

// The same sequence runs for both kinds of item, so the checks cover position as well as content.
// The kinds differ only in the functions and names of the table.
TEST_F(ListActionsTest, UndoAndRedoPutInstrumentsAndImplantsBackWhereTheyWere)
{
    struct Kind {
        const char *entity;
        QString table;
        std::function<void(ListActionsTest &, const QString &)> add;
        std::function<void(ListActionsTest &, const QString &)> remove;
        std::function<QStringList(const ListActionsTest &)> shown;
        // Reads the vault, while shown reads the store. Both give lines of the same form, so one
        // expected list serves for the two.
        std::function<QStringList()> stored;
    };
    const std::vector<Kind> kinds = {
        {"instruments", "procedure_instruments", [](ListActionsTest &t, const QString &name) { ASSERT_TRUE(t.list().addInstrument(name)); },
         [](ListActionsTest &t, const QString &name) { ASSERT_TRUE(t.list().deleteInstrumentNamed(name, true)); },
         [](const ListActionsTest &t) {
             QStringList out;
             for (const auto &i : *t.state().instruments)
                 out << i->name + u'/' + i->vendor.value_or(QString());
             return out;
         },
         [] {
             QStringList out;
             for (const auto &i : db::getInstrumentsForProcedure("tka", "dr_a"))
                 out << i.name + u'/' + i.vendor.value_or(QString());
             return out;
         }},
        {"implants", "implants", [](ListActionsTest &t, const QString &name) { ASSERT_TRUE(t.list().addImplant({{"implant_name", name}, {"size", name + "4"}})); },
         [](ListActionsTest &t, const QString &name) {
             for (const auto &i : *t.state().implants) {
                 if (i->implant_name == name) {
                     ASSERT_TRUE(t.list().deleteImplant(i->id));
                     return;
                 }
             }
         },
         [](const ListActionsTest &t) {
             QStringList out;
             for (const auto &i : *t.state().implants)
                 out << i->implant_name + u'/' + i->size.value_or(QString());
             return out;
         },
         [] {
             QStringList out;
             for (const auto &i : db::getImplants("tka", "dr_a"))
                 out << i.implant_name + u'/' + i.size.value_or(QString());
             return out;
         }},
    };
    for (const Kind &k : kinds) {
        reopen();
        // Builds the expected lines from names: "A/" for an instrument without a vendor, "A/A4"
        // for an implant with its size. The part after the slash shows that an implant returns
        // with its fields, not just its name.
        const auto expect = [&](const QStringList &names, const char *when) {
            QStringList lines;
            for (const QString &n : names)
                lines << n + u'/' + (k.entity == std::string("implants") ? n + "4" : QString());
            EXPECT_EQ(k.shown(*this), lines) << k.entity << ": " << when;
            EXPECT_EQ(k.stored(), lines) << k.entity << ": " << when;
        };
        k.add(*this, "A");
        k.add(*this, "B");
        k.remove(*this, "A");
        // A was first and must return to the first place; appending it would give B, A.
        services->undo.undo();
        expect({"A", "B"}, "the first item deleted and undone");
        // Next on the stack is the addition of B, so A is what remains.
        services->undo.undo();
        expect({"A"}, "its addition undone");
        services->undo.redo();
        expect({"A", "B"}, "and redone");

        // From the middle of a longer list, with the cloud told of each item the undo moved.
        k.add(*this, "C");
        // Leaves A at sort order 0 and C at 2. The update that follows moves C to 1, the place B
        // had.
        k.remove(*this, "B");
        // Another device numbered the list afresh: C stands where B goes back to.
        db::dbExecute(QStringLiteral("UPDATE %1 SET sort_order = 1 WHERE sort_order = 2").arg(k.table));
        clearOutbox();
        services->undo.undo();
        expect({"A", "B", "C"}, "the middle item deleted and undone");
        const auto ops = payload(outbox(k.entity).last()).value("ops").toArray();
        // B returns at 1, where C now stands, so C has to move to 2. That makes two operations:
        // the add of B with sort_order 1 and a patch of C with sort_order 2. A has not moved and
        // is not sent.
        ASSERT_EQ(ops.size(), 2) << k.entity;
        EXPECT_EQ(ops[0].toObject().value("op").toString(), "add") << k.entity;
        EXPECT_EQ(ops[0].toObject().value("row").toObject().value("sort_order").toInt(), 1) << k.entity;
        EXPECT_EQ(ops[1].toObject().value("op").toString(), "patch") << k.entity;
        EXPECT_EQ(ops[1].toObject().value("fields").toObject(), (QJsonObject{{"sort_order", 2}})) << k.entity;
        // Redo and another undo show that the entry still finds B after it was added again.
        services->undo.redo();
        expect({"A", "C"}, "the delete redone");
        services->undo.undo();
        expect({"A", "B", "C"}, "and undone again");
    }

    // An instrument comes back as the very library instrument it was: here the card's own copy of one
    // that another card shares, made by the edit.
    db::dbExecute(QStringLiteral("DELETE FROM procedure_instruments"));
    // Another card uses the same library instrument, so the vendor edit below has to make a
    // separate copy for this card instead of changing the shared one.
    ASSERT_TRUE(db::addInstrumentToProcedure("tka", "dr_b", "Saw"));
    reopen();
    ASSERT_TRUE(list().addInstrument("Saw"));
    ASSERT_TRUE(list().addInstrument("Rasp"));
    ASSERT_TRUE(list().updateInstrument(state().instruments->front()->id, {{"vendor", "Acme"}}));
    ASSERT_TRUE(list().deleteInstrumentNamed("Saw", true));
    services->undo.undo();
    // Looking "Saw" up by name on undo could find the shared instrument without a vendor.
    // "Saw/Acme" in first place proves that the card's own copy came back.
    EXPECT_EQ(kinds[0].stored(), (QStringList{"Saw/Acme", "Rasp/"}));
}

// Item operations need a cloud id to name each row. Once the card holds a row without one, the
// whole list is pushed instead.
TEST_F(ListActionsTest, ListsWithoutCloudIdsArePushedWhole)
{
    ASSERT_TRUE(list().addInstrument("Saw"));
    ASSERT_TRUE(list().addImplant({{"implant_name", "Plate"}}));
    db::dbExecute(QStringLiteral("UPDATE procedure_instruments SET cloud_id = NULL"));
    db::dbExecute(QStringLiteral("UPDATE implants SET cloud_id = NULL"));
    // The ids were cleared in the vault behind the store's back, so the card has to be read again
    // before the actions can notice.
    reopen();
    clearOutbox();
    ASSERT_TRUE(list().addInstrument("Rasp"));
    ASSERT_TRUE(list().addImplant({{"implant_name", "Nail"}}));
    for (const auto &[entity, key] : {std::pair{"instruments", "instruments"}, std::pair{"implants", "implants"}}) {
        const auto rows = outbox(entity);
        ASSERT_EQ(rows.size(), 1) << entity;
        EXPECT_EQ(rows[0].op, "push") << entity;
        // Both items are in the payload, the old one without an id and the one just added.
        EXPECT_EQ(payload(rows[0]).value(key).toArray().size(), 2) << entity;
    }
}

// A failed write has to leave the same list object in the store, not one with equal contents, and
// no undo entry or queued push.
TEST_F(ListActionsTest, FailedInstrumentAndImplantWritesLeaveTheStoreAsItWas)
{
    ASSERT_TRUE(list().addInstrument("Saw"));
    const auto before = state().instruments;
    clearOutbox();
    services->history().clearHistory();
    const std::vector<std::tuple<const char *, QString, std::function<void()>>> cases = {
        {"add instrument", "addInstrumentToProcedure", [&] { list().addInstrument("Rasp"); }},
        {"edit instrument", "updateInstrumentInProcedure",
         [&] { list().updateInstrument(before->front()->id, {{"vendor", "V"}}); }},
        {"add implant", "addImplant", [&] { list().addImplant({{"implant_name", "Nail"}}); }},
    };
    for (const auto &[name, fn, act] : cases) {
        failing.insert(fn, "disk full");
        EXPECT_THROW(act(), bc::Error) << name;
        // Removed straight away so that the next case fails through its own function and not
        // through this one.
        failing.remove(fn);
        EXPECT_EQ(notice(), "Couldn't save: disk full") << name;
        EXPECT_EQ(state().instruments, before) << name;
        EXPECT_TRUE(state().implants->empty()) << name;
    }
    EXPECT_TRUE(services->history().undoStack().empty());
    EXPECT_EQ(db::dbSelect(QStringLiteral("SELECT * FROM sync_outbox")).size(), 0);

    // A write refused because the card went elsewhere says so in its own words.
    services->ports.listIo.addImplant = [](const QString &, const QString &, const db::Implant &) -> qint64 {
        throw bc::Error("This card was removed on another device.", "removed_elsewhere");
    };
    EXPECT_THROW(list().addImplant({{"implant_name", "Nail"}}), bc::Error);
    // An error with the code "removed_elsewhere" is shown as it is. The prefix "Couldn't save: "
    // belongs to other failures, such as the full disk above.
    EXPECT_EQ(notice(), "This card was removed on another device.");
}

// Labels and notices use the implant's name, or the plain word when the name is empty: "Add
// implant" and "Implant deleted".
TEST_F(ListActionsTest, ImplantActionsAndTheirLabels)
{
    const auto id = list().addImplant({{"implant_name", "Plate"}, {"size", "4"}});
    ASSERT_TRUE(id);
    EXPECT_EQ(topLabel(), "Add Plate");
    auto op = payload(outbox("implants").last()).value("ops").toArray()[0].toObject();
    EXPECT_EQ(op.value("op").toString(), "add");
    EXPECT_EQ(op.value("row").toObject().value("size").toString(), "4");

    // An empty name is accepted as an implant of its own.
    const auto unnamed = list().addImplant({{"implant_name", ""}});
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(topLabel(), "Add implant");
    ASSERT_TRUE(list().deleteImplant(*unnamed));
    EXPECT_EQ(topLabel(), "Delete implant");
    EXPECT_EQ(notice(), "Implant deleted");

    ASSERT_TRUE(list().deleteImplant(*id));
    EXPECT_EQ(topLabel(), "Delete Plate");
    EXPECT_EQ(notice(), "Plate deleted");
    // Undo adds it again (a new row); an earlier entry on it reaches the new row.
    services->undo.undo();
    ASSERT_EQ(db::getImplants("tka", "dr_a").size(), 1);
    EXPECT_EQ(db::getImplants("tka", "dr_a")[0].size, "4");
    services->undo.undo(); // Delete implant
    services->undo.undo(); // Add implant
    services->undo.undo(); // Add Plate: deletes the re-added row
    EXPECT_EQ(notice(), "Undone: Add Plate");
    EXPECT_TRUE(db::getImplants("tka", "dr_a").isEmpty());
}

// Edits in quick succession are merged twice over: into one undo entry, and into one patch that is
// sent after a pause.
TEST_F(ListActionsTest, QuickImplantEditsMakeOneUndoEntryAndOnePatch)
{
    const auto id = list().addImplant({{"implant_name", "Plate"}});
    ASSERT_TRUE(id);
    clearOutbox();
    // Closes the entry of the addition, so that the first edit starts a new one.
    services->history().seal();
    const size_t entries = services->history().undoStack().size();
    ASSERT_TRUE(list().updateImplant(*id, {{"size", "4"}}));
    // 400 ms between edits is short enough for them to be joined.
    clock.advance(400);
    ASSERT_TRUE(list().updateImplant(*id, {{"detail", "locking"}}));
    clock.advance(400);
    ASSERT_TRUE(list().updateImplant(*id, {{"implant_name", "Plate II"}}));
    EXPECT_EQ(services->history().undoStack().size(), entries + 1);
    // The label keeps the name from before the first edit, although the last edit renamed the
    // implant to "Plate II".
    EXPECT_EQ(topLabel(), "Edit Plate");
    EXPECT_TRUE(outbox("implants").isEmpty());
    // The push is still waiting at this point. It must already count as a pending local change,
    // even though the outbox has nothing to show for it.
    EXPECT_TRUE(services->save.hasPendingLocalChange(keys::implantsOutboxKey("tka", "dr_a")));

    // Long enough after the last edit for the waiting push to go out.
    clock.advance(1500);
    const auto rows = outbox("implants");
    ASSERT_EQ(rows.size(), 1);
    const auto ops = payload(rows[0]).value("ops").toArray();
    ASSERT_EQ(ops.size(), 1);
    EXPECT_EQ(ops[0].toObject().value("op").toString(), "patch");
    // Three edits of different fields end up in one patch with their latest values.
    EXPECT_EQ(ops[0].toObject().value("fields").toObject(),
              (QJsonObject{{"size", "4"}, {"detail", "locking"}, {"implant_name", "Plate II"}}));

    // The one entry takes all three edits back.
    services->undo.undo();
    const auto back = db::getImplants("tka", "dr_a")[0];
    EXPECT_EQ(back.implant_name, "Plate");
    EXPECT_EQ(back.size, std::nullopt);
    EXPECT_EQ(back.detail, std::nullopt);
}

// Undo writes to the card that the edit belonged to and needs it open. With no content in the
// store it is refused, and the stored steps stay A, B.
TEST_F(ListActionsTest, UndoOfAListEditFailsWhenItsCardIsNoLongerOpen)
{
    reopen({"A"});
    ASSERT_TRUE(list().addStep("B"));
    services->store.set([](StoreState &s) { s.contentKey = std::nullopt; });
    services->undo.undo();
    EXPECT_EQ(notice(), "Could not undo: that procedure is no longer open");
    EXPECT_EQ(storedTexts(), (QStringList{"A", "B"}));
    // The refused entry stays on the stack instead of being used up.
    EXPECT_EQ(services->history().undoStack().size(), 1u);
}

TEST_F(ListActionsTest, AVaultSwitchDropsUnsavedStepsAndPendingImplantPushes)
{
    const auto id = list().addImplant({{"implant_name", "Plate"}});
    ASSERT_TRUE(id);
    clearOutbox();
    ASSERT_TRUE(list().updateImplant(*id, {{"size", "4"}}));
    // The vault epoch changes while the implant push is still waiting. Sent afterwards, the push
    // would belong to a vault that is no longer the current one.
    services->card.bumpVaultEpoch();
    // Longer than the 1500 ms that sent the push in the test above, so an empty outbox means it
    // was dropped and not just late.
    clock.advance(2000);
    EXPECT_TRUE(outbox("implants").isEmpty());
    EXPECT_TRUE(services->lists().implantChanges.isEmpty());
}

// Follows unsaved steps through the four events that can meet them: an explicit save, a read that
// finds the vault unchanged, a read that finds other steps, and the opening of another card.
TEST_F(ListActionsTest, SavesAndReadsHonourUnsavedSteps)
{
    // An explicit save writes them.
    makeUnsavedSteps(*this);
    EXPECT_TRUE(services->save.saveIfChanged());
    EXPECT_EQ(storedTexts(), (QStringList{"A", "B"}));
    EXPECT_FALSE(services->save.hasUnsavedOrWriting());

    // A re-read that finds the vault as it was keeps them on screen.
    db::dbExecute(QStringLiteral("DELETE FROM procedure_steps"));
    makeUnsavedSteps(*this);
    // The vault still holds A, the list the unsaved edit started from, so there is no conflict and
    // what was typed may stay on screen.
    services->card.refreshOpenCard("tka", QString("dr_a"));
    EXPECT_EQ(shownTexts(), (QStringList{"A", "B"}));
    EXPECT_TRUE(list().stepsUnsavedOnOpenCard());

    // One that finds another device's steps shows those and says the edit was not saved.
    db::ProcedureStep other;
    other.step_text = "Remote";
    // Written directly to the vault, so it looks like steps that arrived from another device.
    db::upsertSteps("tka", "dr_a", {other}, {true, false});
    // The stored steps no longer match the list the edit was based on. The stored ones win, the
    // record is dropped and the user is told.
    services->card.refreshOpenCard("tka", QString("dr_a"));
    EXPECT_EQ(shownTexts(), QStringList{"Remote"});
    EXPECT_FALSE(services->lists().unsavedSteps);
    EXPECT_EQ(notice(), "An unsaved step change was not saved: the steps were changed on another device.");

    // Opening another card writes them to the card they belong to.
    db::dbExecute(QStringLiteral("DELETE FROM procedure_steps"));
    makeUnsavedSteps(*this);
    open("uka", "dr_a");
    // The write must go to "tka", to which the steps belong, and not to "uka", which is being
    // opened.
    EXPECT_EQ(storedTexts(), (QStringList{"A", "B"}));
    EXPECT_FALSE(services->lists().unsavedSteps);
}

// When all steps have a cloud id and an order, edits are queued as operations per step. The
// functions set below are simple ones, so the expected ids can be worked out by hand.
TEST_F(ListActionsTest, StepListsWithCloudKeysAreSentAsItemOperations)
{
    QList<db::ProcedureStep> seeded;
    for (int i = 0; i < 2; ++i) {
        db::ProcedureStep s = step(i == 0 ? "A" : "B");
        s.cloud_id = QStringLiteral("tka__dr_a__%1").arg(i + 1);
        // The two steps get the orders 1024 and 2048.
        s.cloud_order = (i + 1) * 1024;
        seeded << s;
    }
    ASSERT_TRUE(db::upsertSteps("tka", "dr_a", seeded, {true, true}));
    reopen();
    // Small stand-ins for the sync layer's key functions: ids kept or made, ops by id.
    auto &io = services->ports.listIo;
    // Both values are needed on all steps; a single step without them makes the answer false.
    io.stepsHaveCloudKeys = [](const QList<db::ProcedureStep> &steps) {
        return std::all_of(steps.begin(), steps.end(), [](const auto &s) { return s.cloud_id && s.cloud_order; });
    };
    int made = 0;
    // Ids already there are kept and missing ones are made from the card and a counter, so the
    // first new step becomes "tka__dr_a__n1". The counter is captured by reference and goes on
    // from call to call.
    io.assignStepCloudKeys = [&made](const QList<db::ProcedureStep> &, QList<db::ProcedureStep> edited, const QString &card) {
        for (qsizetype i = 0; i < edited.size(); ++i) {
            if (!edited[i].cloud_id)
                edited[i].cloud_id = card + QStringLiteral("__n%1").arg(++made);
            edited[i].cloud_order = (i + 1) * 1024;
        }
        return edited;
    };
    // Compares ids alone: an id not stored yet gives an add, a stored one no longer in the list
    // gives a delete. Changed content gives no operation, which the last check of this test relies
    // on.
    io.diffStepItems = [](const QList<db::ProcedureStep> &stored, const QList<db::ProcedureStep> &edited) {
        QJsonArray ops;
        QSet<QString> kept;
        for (const auto &s : edited) {
            kept.insert(*s.cloud_id);
            if (std::none_of(stored.begin(), stored.end(), [&](const auto &o) { return o.cloud_id == s.cloud_id; }))
                ops.append(QJsonObject{{"op", "add"}, {"id", *s.cloud_id}});
        }
        for (const auto &o : stored)
            if (!kept.contains(*o.cloud_id))
                ops.append(QJsonObject{{"op", "delete"}, {"id", *o.cloud_id}});
        return ops;
    };

    ASSERT_TRUE(list().deleteStep(0));
    auto rows = outbox("procedure_steps");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].op, "items");
    EXPECT_EQ(payload(rows[0]).value("ops").toArray(), (QJsonArray{QJsonObject{{"op", "delete"}, {"id", "tka__dr_a__1"}}}));
    // The remaining step keeps its own id. Had the ids been handed out by position again, it would
    // have become "tka__dr_a__1".
    EXPECT_EQ(db::getSteps("tka", "dr_a")[0].cloud_id, "tka__dr_a__2");

    clearOutbox();
    ASSERT_TRUE(list().addStep("C"));
    rows = outbox("procedure_steps");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(payload(rows[0]).value("ops").toArray(), (QJsonArray{QJsonObject{{"op", "add"}, {"id", "tka__dr_a__n1"}}}));
    EXPECT_EQ(db::getSteps("tka", "dr_a")[1].cloud_id, "tka__dr_a__n1");

    // An edit that changes no item queues nothing.
    clearOutbox();
    // The step does change, but the comparison by ids finds no difference. An empty list of
    // operations must not become an outbox entry.
    ASSERT_TRUE(list().updateStep(0, {{"is_critical", true}}));
    EXPECT_TRUE(outbox("procedure_steps").isEmpty());
}

// A step's pictures are tied to it by their context, so a move has to give them a new one. Undo
// and redo must carry the same moves back and forth.
TEST_F(ListActionsTest, StepPicturesFollowTheirStepsAndComeBackWithUndo)
{
    reopen({"A", "B"});
    const qint64 picA = db::addMedia({"tka", {}, "dr_a", "/m/a.png", "a.png", "stepimg_A", std::nullopt});
    const qint64 picB = db::addMedia({"tka", {}, "dr_a", "/m/b.png", "b.png", "stepimg_B", std::nullopt});
    // Same context as picA but the card of another surgeon. It must be neither passed to the
    // re-keying nor changed.
    const qint64 other = db::addMedia({"tka", {}, "dr_b", "/m/c.png", "c.png", "stepimg_A", std::nullopt});
    // The pictures were added directly to the vault, so the card is opened again to bring them
    // into the store.
    open();
    // A stand-in for the media layer's re-keying: a picture "stepimg_<text>" goes to "stepimg_<position>"
    // of the step it came from; it sees only this card's step pictures.
    QList<qint64> seen;
    // src gives for each new position the old index it came from, or a negative value for a new
    // step. With B, A after A, B it is {1, 0}: the picture of B goes to "stepimg_B_0" and that of
    // A to "stepimg_A_1".
    services->ports.listIo.remapStepPictures = [&seen](const QList<db::MediaItem> &pictures,
                                                       const QList<db::ProcedureStep> &before,
                                                       const QList<db::ProcedureStep> &after, const std::vector<int> &src) {
        std::vector<PictureMove> out;
        for (const auto &p : pictures) {
            seen << p.id;
            for (size_t i = 0; i < src.size(); ++i)
                if (src[i] >= 0 && p.context == "stepimg_" + before[src[i]].step_text)
                    out.push_back({p.id, p.context, QStringLiteral("stepimg_%1_%2").arg(after[qsizetype(i)].step_text).arg(i)});
        }
        return out;
    };
    ASSERT_TRUE(list().reorderSteps(makeList<db::ProcedureStep>({(*state().steps)[1], (*state().steps)[0]})));
    EXPECT_EQ(topLabel(), "Move step");
    // Compared as sets, so neither the order of the pictures nor a repeated call matters, just
    // which pictures were offered.
    EXPECT_EQ(QSet<qint64>(seen.begin(), seen.end()), (QSet<qint64>{picA, picB}));
    EXPECT_EQ(db::getMediaById(picA)->context, "stepimg_A_1");
    EXPECT_EQ(db::getMediaById(picB)->context, "stepimg_B_0");
    EXPECT_EQ(db::getMediaById(other)->context, "stepimg_A");
    // The store's media show the new places.
    for (const auto &m : *state().media) {
        if (m->id == picA) {
            EXPECT_EQ(m->context, "stepimg_A_1");
        }
    }

    // Undo puts them back where they were (the re-keying finds nothing more to move).
    services->ports.listIo.remapStepPictures = nullptr;
    // With the function gone, the old contexts can come only from the moves recorded with the
    // edit.
    services->undo.undo();
    EXPECT_EQ(db::getMediaById(picA)->context, "stepimg_A");
    EXPECT_EQ(db::getMediaById(picB)->context, "stepimg_B");
    // Redo takes the recorded moves forward again, still without the re-keying function.
    services->undo.redo();
    EXPECT_EQ(db::getMediaById(picA)->context, "stepimg_A_1");
}
