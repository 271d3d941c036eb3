// Card loading on a real vault with the fake clock: slice by slice with failed reads paused and
// retried on the 2000 / 5000 / 15000 / 60000 ms schedule, refresh results, rows that vanished, a card
// or procedure removed on another device, and what a re-read keeps of unsent shared edits.
#include "cardFixture.h"

#include "db/mediaRepo.h"
#include "store/derived.h"

using namespace bc;
using namespace bc::store;
using bc::test::CardStoreTest;

namespace {

// Stores a card with an override, two steps and a shared overview, then loads and refreshes it
// through the services. On opening, a slice whose read fails is paused and retried as the clock
// advances; on a refresh the same happens when a row that was shown is gone. Tests change the
// vault behind the store's back with db calls, refresh, and compare the state with what they
// wrote. The base SetUp must run first, since it creates the vault, the procedures and the
// surgeons these rows refer to.
class CardLoad : public CardStoreTest {
protected:
    void SetUp() override
    {
        CardStoreTest::SetUp();
        db::ProcedureOverride card;
        card.setup = "Supine";
        card.txa_used = true;
        db::upsertOverride("tka", "dr_a", card);
        db::ProcedureStep s1, s2;
        s1.step_text = "Incision";
        s2.step_text = "Closure";
        db::upsertSteps("tka", "dr_a", {s1, s2});
        db::SharedContent shared;
        shared.overview = "Knee replacement";
        db::upsertSharedContent("tka", shared);
    }
};

} // namespace

TEST_F(CardLoad, ReadsEverySliceIntoOneStateUpdate)
{
    int changes = 0;
    QObject::connect(&services->store, &Store::changed, [&] { ++changes; });
    open();
    EXPECT_EQ(changes, 1) << "one update with the whole card";
    EXPECT_EQ(state().loadedProcKey, (CardKey{"tka", QStringLiteral("dr_a")}));
    EXPECT_EQ(state().contentKey, state().loadedProcKey);
    EXPECT_EQ(state()._contentVault, QStringLiteral("stars"));
    EXPECT_EQ(state().override->setup, "Supine");
    EXPECT_EQ(state().sharedContent->overview, "Knee replacement");
    ASSERT_EQ(state().steps->size(), 2u);
    EXPECT_EQ((*state().steps)[1]->step_text, "Closure");
    EXPECT_TRUE(state().txaData.used);
    EXPECT_FALSE(state().procLoading);

    // A refresh that finds nothing new keeps every list and row object.
    const auto steps = state().steps;
    const auto row = state().override;
    changes = 0;
    // Equality with a default result means that the refresh was not dropped and that no slice
    // failed.
    EXPECT_EQ(services->card.refreshOpenCard("tka", QStringLiteral("dr_a")), RefreshResult{});
    EXPECT_EQ(state().steps, steps);
    EXPECT_EQ(state().override, row);
    EXPECT_EQ(changes, 0);

    // A refresh of a card that is neither shown nor selected is dropped at once.
    LoadOptions refresh;
    refresh.refresh = true;
    calls.clear();
    // The selected and shown card is tka, so a refresh of uka returns before the first vault call;
    // applying it would put another card's content on screen.
    EXPECT_TRUE(services->card.loadProcedureData(QStringLiteral("uka"), QStringLiteral("dr_a"), refresh).dropped);
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_EQ(state().contentKey, (CardKey{"tka", QStringLiteral("dr_a")}));
}

TEST_F(CardLoad, AFailedSliceIsPausedAndRetriedOnItsSchedule)
{
    failing["getSteps"] = "database is locked";
    bc::test::LogCapture log;
    open();
    EXPECT_TRUE(log.contains("[Bramblecrest] getSteps failed: database is locked"));
    EXPECT_EQ(cardPausedSlices(state()), std::vector<CardSlice>{CardSlice::Steps});
    EXPECT_FALSE(state().loadedProcKey) << "not fully loaded";
    EXPECT_EQ(state().override->setup, "Supine") << "the other slices are shown";
    EXPECT_TRUE(state().steps->empty());
    // Writability is decided per slice. The empty steps list on screen stands for a failed read,
    // so saving it could replace the two stored steps, while the override was read and may be
    // written.
    EXPECT_FALSE(services->card.cardWritable(QStringLiteral("tka"), QStringLiteral("dr_a"), {CardSlice::Steps}));
    EXPECT_TRUE(services->card.cardWritable(QStringLiteral("tka"), QStringLiteral("dr_a"), {CardSlice::Override}));

    // Each retry fails again: 2000, 5000, 15000, then 60000 ms apart.
    const int start = calls["getSteps"];
    // Each round goes to 1 ms before the retry and then onto it. The second 60000 shows that the
    // wait stays at the last step of the schedule.
    for (const qint64 delay : {2000, 5000, 15000, 60000, 60000}) {
        clock.advance(delay - 1);
        EXPECT_EQ(calls["getSteps"], start) << "not before " << delay;
        clock.advance(1);
        EXPECT_EQ(calls["getSteps"], start + 1) << "after " << delay;
        calls["getSteps"] = start;
    }
    failing.clear();
    // The last failed retry set the next one 60000 ms ahead; this one succeeds, clears the pause
    // and lets loadedProcKey be set.
    clock.advance(60'000);
    EXPECT_TRUE(cardPausedSlices(state()).empty());
    EXPECT_EQ(state().steps->size(), 2u);
    EXPECT_EQ(state().loadedProcKey, (CardKey{"tka", QStringLiteral("dr_a")}));
    EXPECT_EQ(clock.pending(), 0u) << "no retry left waiting";
}

TEST_F(CardLoad, ARefreshKeepsTheShownValueOfASliceWhoseReadFails)
{
    open();
    failing["getOverride"] = "database is locked";
    // This call belongs to the Media slice, so its failure is reported as Media although
    // getMediaForProcedure still works.
    failing["getAnnotatedImageIds"] = "database is locked";
    const RefreshResult r = services->card.refreshOpenCard("tka", QStringLiteral("dr_a"));
    EXPECT_FALSE(r.dropped);
    EXPECT_EQ(r.failed, (std::vector<CardSlice>{CardSlice::Override, CardSlice::Media}));
    EXPECT_EQ(state().override->setup, "Supine");
    EXPECT_TRUE(cardPausedSlices(state()).empty()) << "a refresh does not pause a slice already shown";
}

TEST_F(CardLoad, ASliceListRefreshReadsOnlyThoseSlices)
{
    open();
    calls.clear();
    LoadOptions only;
    only.only = std::vector<CardSlice>{CardSlice::Steps};
    services->card.refreshOpenCard("tka", QStringLiteral("dr_a"), only);
    EXPECT_EQ(calls.value("getSteps"), 1);
    EXPECT_EQ(calls.value("getOverride"), 0);
    EXPECT_EQ(calls.value("getMediaForProcedure"), 0);
}

TEST_F(CardLoad, ASurgeonDeletedElsewhereIsLeftForTheNextSurgeon)
{
    open();
    db::ProcedureOverride other;
    other.setup = "Lateral";
    db::upsertOverride("tka", "dr_b", other);
    // The deletion goes straight to the vault, so the store still lists both surgeons until its
    // retry finds dr_a missing.
    db::deleteSurgeon("dr_a"); // as a pull would, for a deletion made on another device

    services->card.refreshOpenCard("tka", QStringLiteral("dr_a"));
    ASSERT_TRUE(state()._cardReadFailed);
    // A shown row that is suddenly missing is first held as vanished, not taken as an empty card;
    // the retry at 2000 ms then settles whether the surgeon still exists.
    EXPECT_EQ(state()._cardReadFailed->vanished, std::vector<CardSlice>{CardSlice::Override});
    EXPECT_EQ(cardPausedSlices(state()).size(), 5u) << "the surgeon's slices are paused";
    EXPECT_EQ(state().override->setup, "Supine") << "nothing of the read is applied";

    bc::test::LogCapture log;
    clock.advance(2000);
    EXPECT_TRUE(log.contains("[Bramblecrest] surgeon dr_a was deleted on another device; leaving their card."));
    EXPECT_EQ(state().activeSurgeonId, QStringLiteral("dr_b"));
    ASSERT_EQ(state().surgeons->size(), 1u);
    EXPECT_EQ(state().override->setup, "Lateral");
    EXPECT_EQ(state().loadedProcKey, (CardKey{"tka", QStringLiteral("dr_b")}));
    EXPECT_TRUE(services->card.isRemovedElsewhere("stars", "tka", QStringLiteral("dr_a")));
}

TEST_F(CardLoad, ARowGoneWhileTheProcedureAndSurgeonRemainIsReadAsEmpty)
{
    open();
    db::dbExecute("DELETE FROM procedure_overrides WHERE procedure_id = 'tka' AND surgeon_id = 'dr_a'");
    // The first read pauses slices as it does for a deletion. The retry finds procedure and
    // surgeon still there and accepts the missing row, so override becomes null and the card
    // counts as loaded.
    services->card.refreshOpenCard("tka", QStringLiteral("dr_a"));
    EXPECT_FALSE(cardPausedSlices(state()).empty());
    clock.advance(2000);
    EXPECT_TRUE(cardPausedSlices(state()).empty());
    EXPECT_FALSE(state().override);
    EXPECT_EQ(state().loadedProcKey, (CardKey{"tka", QStringLiteral("dr_a")}));
}

TEST_F(CardLoad, AProcedureDeletedElsewhereIsLeftForTheFirstRemainingOne)
{
    open();
    db::deleteProcedure("tka");
    services->card.refreshOpenCard("tka", QStringLiteral("dr_a"));
    EXPECT_EQ(state()._cardReadFailed->vanished,
              (std::vector<CardSlice>{CardSlice::Shared, CardSlice::Override}));
    // One more than for a missing surgeon, because the shared content goes with the procedure.
    EXPECT_EQ(cardPausedSlices(state()).size(), 6u);
    bc::test::LogCapture log;
    clock.advance(2000);
    EXPECT_TRUE(log.contains("[Bramblecrest] procedure tka was deleted on another device; leaving it."));
    EXPECT_EQ(state().selectedProcId, QStringLiteral("uka"));
    EXPECT_EQ(state().contentKey, (CardKey{"uka", QStringLiteral("dr_a")}));

    // With no procedure left the open card is cleared.
    services->card.cardGoneElsewhere("uka");
    EXPECT_FALSE(state().selectedProcId);
    EXPECT_FALSE(state().contentKey);
    EXPECT_FALSE(state().override);
    EXPECT_TRUE(state().steps->empty());
}

TEST_F(CardLoad, ARereadKeepsUnsentSharedEditsUnlessAnotherDeviceChangedThem)
{
    open();
    // Both writes fail, so the two texts live in the state alone, kept as unsent.
    failing["upsertSharedContent"] = "disk I/O error";
    EXPECT_THROW(services->save.saveSharedField("indications", "Arthritis"), bc::Error);
    EXPECT_THROW(services->save.saveSharedField("anatomy", "Medial"), bc::Error);
    failing.clear();

    // Another device changed anatomy; indications is untouched there.
    db::SharedContent pulled = *db::getSharedContent("tka");
    // Both fields started empty. The anatomy text now differs from that start, so the other
    // device's text wins; indications still matches it, so the unsent Arthritis stays.
    pulled.anatomy = "Lateral (other device)";
    db::upsertSharedContent("tka", pulled);
    services->card.refreshOpenCard("tka", QStringLiteral("dr_a"));
    EXPECT_EQ(state().sharedContent->indications, "Arthritis") << "the unsent edit is kept over the read";
    EXPECT_EQ(state().sharedContent->anatomy, "Lateral (other device)");
    EXPECT_EQ(notice(), "An unsaved text edit was not saved: it was changed on another device.");

    // The save writes indications without touching the pulled anatomy.
    EXPECT_TRUE(services->save.saveIfChanged());
    EXPECT_EQ(db::getSharedContent("tka")->indications, "Arthritis");
    EXPECT_EQ(db::getSharedContent("tka")->anatomy, "Lateral (other device)");
}

TEST_F(CardLoad, UnsavedPostOpTypingOnACardNeverStoredSurvivesAReread)
{
    open("uka", "dr_b"); // no card row stored yet
    // patchOverride changes the state and writes nothing, so the re-read finds no row. No row
    // before and none after is not a vanished card, and the typed box stays.
    services->save.patchOverride({{"postop", QJsonObject{{"dvt", "Aspirin"}}}});
    services->card.refreshOpenCard("uka", QStringLiteral("dr_b"));
    EXPECT_EQ(state().override->postop, (QJsonObject{{"dvt", "Aspirin"}}));
    EXPECT_TRUE(state().isDirty);
    EXPECT_EQ(notice(), "");
    EXPECT_TRUE(services->save.saveIfChanged());
    EXPECT_EQ(stored("uka", "dr_b").postop, (QJsonObject{{"dvt", "Aspirin"}}));
}

TEST_F(CardLoad, OrChecklistTicksFollowTheirStepsThroughARefresh)
{
    open();
    // Ticks are held as step indexes. Closure is step 1 here and step 2 once Time-out goes in
    // front, so keeping the number would tick Incision.
    services->store.set([](StoreState &s) { s.checkedSteps = makeRec(QSet<int>{1}); }); // "Closure"
    db::ProcedureStep a, b, c;
    a.step_text = "Time-out";
    b.step_text = "Incision";
    c.step_text = "Closure";
    db::upsertSteps("tka", "dr_a", {a, b, c});
    services->card.refreshOpenCard("tka", QStringLiteral("dr_a"));
    EXPECT_EQ(*state().checkedSteps, QSet<int>{2});
}
