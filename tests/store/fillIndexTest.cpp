// The content-fill index: what counts as content, the full read, the open card folded in, local
// marks against older reads, and change batches from sync.
#include "cardFixture.h"

#include "db/mediaRepo.h"
#include "store/fillIndex.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <atomic>
#include <semaphore>

using namespace bc;
using namespace bc::store;

namespace {

// Builds a row from key and value pairs. A key given twice keeps its last value, as insert
// replaces.
QJsonObject obj(std::initializer_list<std::pair<QString, QJsonValue>> items)
{
    QJsonObject o;
    for (const auto &[k, v] : items)
        o.insert(k, v);
    return o;
}

} // namespace

TEST(FillRules, WhatCountsAsContent)
{
    // The rows walk along the edge of each rule. A tourniquet of 1 counts and 0 does not; "  " is
    // blank; a list or object stored as the text "[]" or "{}" is as empty as a real one. TXA alone
    // does not fill a card, though it is a value somebody set.
    struct Case {
        const char *name;
        QJsonObject row;
        bool card; // a card row, else shared content
        bool filled;
    } cases[] = {
        {"tourniquet only", obj({{"tourniquet", 1}}), true, true},
        {"tourniquet 0", obj({{"tourniquet", 0}}), true, false},
        {"blank setup", obj({{"setup", "  "}}), true, false},
        {"empty pearls text", obj({{"pearls", "[]"}}), true, false},
        {"empty postop object", obj({{"postop", QJsonObject{}}}), true, false},
        {"a pearl", obj({{"pearls", QJsonArray{QJsonObject{{"text", "x"}}}}}), true, true},
        {"music", obj({{"music", "jazz"}}), true, true},
        {"txa only", obj({{"txa_used", true}}), true, false},
        {"evidence text {}", obj({{"evidence", "{}"}}), false, false},
        {"overview", obj({{"overview", "x"}}), false, true},
        {"video links", obj({{"video_links", QJsonArray{QJsonObject{{"url", "u"}}}}}), false, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.card ? overrideRowHasContent(c.row) : sharedRowHasContent(c.row), c.filled) << c.name;
}

TEST(FillRules, LookupsOfTheIndex)
{
    FillIndex index;
    // The index has two halves: procedures with shared content, and for each procedure the
    // surgeons who have a card. Here "a" is in the first half only and "b" in the second only, so
    // each lookup shows which half it reads.
    index.shared.insert(QStringLiteral("a"));
    index.bySurgeon[QStringLiteral("b")].insert(QStringLiteral("s1"));
    EXPECT_TRUE(hasCardContent(index, QStringLiteral("a"), QStringLiteral("anyone")));
    // Without a surgeon the question is whether anything is there, so one card of any surgeon is
    // enough.
    EXPECT_TRUE(hasCardContent(index, QStringLiteral("b")));
    EXPECT_FALSE(hasCardContent(index, QStringLiteral("b"), QStringLiteral("s2")));
    // surgeonHasCard looks at the surgeon's own card and ignores shared content, unlike
    // hasCardContent, which found "a" filled for anyone. Swapping the two would give every surgeon
    // a star for shared text.
    EXPECT_FALSE(surgeonHasCard(index, QStringLiteral("a"), QStringLiteral("s1")));
    EXPECT_FALSE(surgeonHasCard(index, std::nullopt, QStringLiteral("s1")));
    EXPECT_TRUE(surgeonHasCard(index, QStringLiteral("b"), QStringLiteral("s1")));
}

TEST(FillSequencerTest, LocalMarksOutliveOlderReadsOnly)
{
    FillSequencer seq;
    FillIndex stale;
    // Claims that "s" has a card on "p". The same index is landed under different numbers, so the
    // outcome depends on the order alone and not on the content.
    stale.bySurgeon[QStringLiteral("p")].insert(QStringLiteral("s"));

    // The number is taken when the read starts and not when it ends, because what the rows can
    // know is fixed by the start.
    const qint64 early = seq.next();             // a read starts
    seq.markLocal(QStringLiteral("p"), QStringLiteral("s"), false); // then the card is emptied
    auto landed = seq.land(early, stale);
    ASSERT_TRUE(landed);
    EXPECT_FALSE(surgeonHasCard(*landed, QStringLiteral("p"), QStringLiteral("s"))) << "the older read undid the edit";

    // This number comes after the mark, so the read could have seen the emptied card. The mark has
    // done its work and the rows win.
    const qint64 later = seq.next();
    landed = seq.land(later, stale);
    ASSERT_TRUE(landed);
    EXPECT_TRUE(surgeonHasCard(*landed, QStringLiteral("p"), QStringLiteral("s"))) << "a newer read is the truth";
    EXPECT_FALSE(seq.land(early, stale)) << "a read older than the last landed one";

    // This number is higher than that of the last read landed, so it would be accepted by order
    // alone. The reset has to refuse it by itself.
    const qint64 beforeReset = seq.next();
    seq.reset();
    EXPECT_FALSE(seq.land(beforeReset, stale)) << "a read from before the reset";
}

namespace bc::test {

class FillIndexTest : public CardStoreTest {
public:
    void SetUp() override
    {
        CardStoreTest::SetUp();
        // Takes the place of the service's read, so that tests can count reads and make them fail.
        // The count goes up before the failure is thrown, so failed reads are counted too.
        services->fill.readRows = [this] {
            ++reads;
            if (!readFailure.isEmpty())
                throw bc::Error(readFailure);
            return db::getTemplateFillRows();
        };
    }
    // Refers into the record the state holds at this moment. Call it again after a change instead
    // of keeping the reference, since a landing may put another record there.
    const FillIndex &index() const { return *state().filledTemplates; }
    void setOverride(const QString &proc, const QString &surgeon, const QString &setup)
    {
        // Writes to the vault past the store, so no local mark is made and the index learns of the
        // card through a read alone.
        db::ProcedureOverride o;
        o.setup = setup;
        db::upsertOverride(proc, surgeon, o);
    }
    FillChangeBatch batch(std::vector<FillChange> changes)
    {
        FillChangeBatch b;
        b.changes = std::move(changes);
        // The stamp ties the batch to the current generation. When this is called matters: a batch
        // stamped before resetStars() is stale afterwards, whatever it holds.
        return services->fill.stampChanges(b);
    }
    int reads = 0;
    QString readFailure;
};

TEST_F(FillIndexTest, FullReadBuildsFromEveryKindOfRow)
{
    setOverride(QStringLiteral("tka"), QStringLiteral("dr_a"), QStringLiteral("supine"));
    setOverride(QStringLiteral("tka"), QStringLiteral("dr_b"), QStringLiteral("   "));
    db::ProcedureStep step;
    step.step_text = QStringLiteral("Incise");
    // Steps alone make a card: there is no override row for this pair, yet the index must list it.
    db::upsertSteps(QStringLiteral("uka"), QStringLiteral("dr_b"), {step});
    db::addMedia({QStringLiteral("uka"), {}, {}, QStringLiteral("/x/a.png"), QStringLiteral("a.png"), QStringLiteral("procedure"), {}});
    // A picture with the context "notes" does not fill a card. Together with the blank setup above
    // it leaves "dr_b" on "tka" empty, although two tables hold rows for the pair.
    db::addMedia({QStringLiteral("tka"), {}, QStringLiteral("dr_b"), QStringLiteral("/x/n.png"), QStringLiteral("n.png"),
                  QStringLiteral("notes"), {}});

    services->fill.refreshFilledTemplates();
    // Names the vault that the index belongs to, which is how readers tell an index that has
    // landed from one still to come.
    EXPECT_EQ(state().filledTemplatesFor, QStringLiteral("stars"));
    EXPECT_TRUE(surgeonHasCard(index(), QStringLiteral("tka"), QStringLiteral("dr_a")));
    EXPECT_FALSE(surgeonHasCard(index(), QStringLiteral("tka"), QStringLiteral("dr_b"))) << "blank setup, notes picture";
    EXPECT_TRUE(surgeonHasCard(index(), QStringLiteral("uka"), QStringLiteral("dr_b")));
    EXPECT_EQ(index().shared, QSet<QString>{QStringLiteral("uka")}) << "a picture of no surgeon is shared content";
}

TEST_F(FillIndexTest, ThePagedVaultReadEqualsTheWholeRead)
{
    setOverride(QStringLiteral("tka"), QStringLiteral("dr_a"), QStringLiteral("supine"));
    setOverride(QStringLiteral("tka"), QStringLiteral("dr_b"), QStringLiteral("[]"));
    setOverride(QStringLiteral("uka"), QStringLiteral("dr_b"), QStringLiteral("prone"));
    // Called on the spot, to build the record inside the argument list.
    db::upsertSharedContent(QStringLiteral("uka"), [] {
        db::SharedContent c;
        c.overview = QStringLiteral("Medial compartment");
        return c;
    }());
    db::ProcedureStep step;
    step.step_text = QStringLiteral("Incise");
    db::upsertSteps(QStringLiteral("uka"), QStringLiteral("dr_a"), {step});
    db::addMedia({QStringLiteral("tka"), {}, {}, QStringLiteral("/x/a.png"), QStringLiteral("a.png"), QStringLiteral("procedure"), {}});
    const FillIndex whole = buildFillIndex(db::getTemplateFillRows());
    // "uka" gets "dr_b" from its card row and "dr_a" from its steps. Checking for both first makes
    // sure that the comparison below is not between two empty indexes.
    ASSERT_EQ(whole.bySurgeon.value(QStringLiteral("uka")).size(), 2);
    // Sizes of 1 and 2 make the read stop and go on in the middle of the data, where a row could
    // be skipped or taken twice at a page's edge; 500 is more than there is, so one page holds it
    // all.
    for (const int page : {1, 2, 500})
        EXPECT_EQ(readFillIndex(page), whole) << "page " << page;
}

TEST_F(FillIndexTest, FreshStarsOnlyWhenAReadLanded)
{
    EXPECT_TRUE(services->fill.freshStars());
    readFailure = QStringLiteral("disk gone");
    LogCapture logs;
    // The failure is logged and answered with false instead of being thrown, so a caller can tell
    // old stars from fresh ones.
    EXPECT_FALSE(services->fill.freshStars());
    EXPECT_TRUE(logs.contains(QStringLiteral("template fill refresh failed: disk gone")));
    // A failed read leaves the vault marked as needing a full one. The mark goes when a read
    // lands, not when one is started.
    EXPECT_TRUE(services->fill.needsFull(QStringLiteral("stars")));
    readFailure.clear();
    EXPECT_TRUE(services->fill.freshStars());
    EXPECT_FALSE(services->fill.needsFull(QStringLiteral("stars")));
}

TEST_F(FillIndexTest, LeavingACardFoldsItsEditIntoTheIndex)
{
    // Gives the state an index first; the leave below folds its card into that one.
    services->fill.refreshFilledTemplates();
    open();
    ASSERT_TRUE(services->save.saveOverrideField(QStringLiteral("setup"), QStringLiteral("supine")));
    // Saving the open card leaves the stored index alone. The card is folded in when it is left,
    // so until then readers have to merge it themselves, as the selector does.
    EXPECT_FALSE(surgeonHasCard(index(), QStringLiteral("tka"), QStringLiteral("dr_a")));
    open(QStringLiteral("uka"));
    EXPECT_TRUE(surgeonHasCard(index(), QStringLiteral("tka"), QStringLiteral("dr_a")));
    // The fold happens while the next card is being opened and must not disturb which card counts
    // as loaded.
    EXPECT_EQ(state().loadedProcKey, (CardKey{QStringLiteral("uka"), QStringLiteral("dr_a")}));

    // Emptied again and left: the star goes.
    open();
    ASSERT_TRUE(services->save.saveOverrideField(QStringLiteral("setup"), QStringLiteral(" ")));
    open(QStringLiteral("uka"));
    EXPECT_FALSE(surgeonHasCard(index(), QStringLiteral("tka"), QStringLiteral("dr_a")));
}

TEST_F(FillIndexTest, OpenCardMergesIntoTheSelectorsIndex)
{
    services->fill.refreshFilledTemplates();
    open();
    // The selector remembers its last result, so one instance is kept and asked again. A new one
    // for each question would have nothing to compare with and would merge anew.
    const auto merged = mergedFillIndexSelector();
    const Rec<FillIndex> first = merged(state());
    EXPECT_FALSE(surgeonHasCard(*first, QStringLiteral("tka"), QStringLiteral("dr_a")));
    EXPECT_EQ(merged(state()), first) << "recomputed without a change";
    // A saved 250 shows up in the merged index at once, with no read and without leaving the card.
    ASSERT_TRUE(services->save.saveOverrideField(QStringLiteral("tourniquet"), 250));
    EXPECT_TRUE(surgeonHasCard(*merged(state()), QStringLiteral("tka"), QStringLiteral("dr_a")));
}

TEST_F(FillIndexTest, WritesToCardsNotOpenMarkThem)
{
    services->fill.refreshFilledTemplates();
    open();
    // The selector merges the open card alone, so a write to another surgeon's card has to mark
    // the index itself or its star would be missing until the next full read.
    ASSERT_TRUE(services->save.saveOverrideForSurgeon(QStringLiteral("dr_b"), QJsonObject{{"music", "jazz"}}));
    EXPECT_TRUE(surgeonHasCard(index(), QStringLiteral("tka"), QStringLiteral("dr_b")));
    ASSERT_TRUE(services->save.upsertSharedContentFor(QStringLiteral("uka"), QJsonObject{{"overview", "x"}}));
    EXPECT_TRUE(index().shared.contains(QStringLiteral("uka")));
    // A blank text is written but is not content, so the mark has to be worked out from the row as
    // it now stands and not from the fact that a write took place.
    ASSERT_TRUE(services->save.upsertSharedContentFor(QStringLiteral("tka"), QJsonObject{{"overview", " "}}));
    EXPECT_FALSE(index().shared.contains(QStringLiteral("tka")));
}

TEST_F(FillIndexTest, ChangeBatches)
{
    services->fill.refreshFilledTemplates();
    // Counted from here, so the full read above is left out and each later check shows how many
    // reads a batch cost.
    const int base = reads;
    // Carries procedure, surgeon and the deleted flag, which is enough to patch the index from the
    // row itself. The table names in this test come bare or with a prefix, and all of them must be
    // understood.
    auto step = [](const QString &proc, QJsonValue surgeon) {
        return FillChange{QStringLiteral("sync_procedure_steps"), QStringLiteral("insert"),
                          obj({{"procedure_id", proc}, {"surgeon_id", surgeon}, {"deleted", false}})};
    };

    // Complete rows patch the index without reading.
    services->fill.starsAfterChanges(batch({step(QStringLiteral("uka"), QStringLiteral("dr_b"))}));
    EXPECT_TRUE(surgeonHasCard(index(), QStringLiteral("uka"), QStringLiteral("dr_b")));
    EXPECT_EQ(reads, base);

    // Ignored: a notes picture, an empty surgeon, an overflowed batch, a stale generation, other tables.
    FillChange notes{QStringLiteral("media"), QStringLiteral("insert"),
                     obj({{"id", 7}, {"procedure_id", "tka"}, {"surgeon_id", "dr_a"}, {"deleted", false}, {"context", "notes"}})};
    // A QString() becomes an empty JSON text and not a JSON null. Null stands for shared content,
    // whereas an empty surgeon names nobody, so the row is passed over.
    services->fill.starsAfterChanges(batch({notes, step(QStringLiteral("tka"), QString())}));
    FillChangeBatch overflow = batch({step(QStringLiteral("tka"), QStringLiteral("dr_a"))});
    overflow.overflowed = true;
    services->fill.starsAfterChanges(overflow);
    // Stamped before the reset on the next line. The other way round the batch would belong to the
    // new generation and be taken in.
    FillChangeBatch stale = batch({step(QStringLiteral("tka"), QStringLiteral("dr_a"))});
    services->fill.resetStars();
    services->fill.starsAfterChanges(stale);
    // No trace of "tka" although four rows named it: each was dropped for its own reason, and none
    // led to a read.
    EXPECT_FALSE(hasCardContent(index(), QStringLiteral("tka")));
    EXPECT_EQ(reads, base);

    // A card row is re-read (a full read), as is an incomplete step row.
    services->fill.starsAfterChanges(batch({FillChange{QStringLiteral("ws_procedure_overrides"), QStringLiteral("update"),
                                                        obj({{"procedure_id", "tka"}, {"surgeon_id", "dr_a"}})}}));
    EXPECT_EQ(reads, base + 1);
    // Without a surgeon or a deleted flag nobody can tell what to add or take away, so the vault
    // has to be asked.
    FillChange partial{QStringLiteral("procedure_steps"), QStringLiteral("update"), obj({{"procedure_id", "tka"}})};
    services->fill.starsAfterChanges(batch({partial}));
    EXPECT_EQ(reads, base + 2);

    // More than 50 procedures to re-read: neither a read nor additions.
    std::vector<FillChange> many;
    // Runs from 0 to 50 and makes 51 procedures, one past the limit. With 50 the batch would still
    // be re-read.
    for (int i = 0; i < 51; ++i)
        many.push_back(FillChange{QStringLiteral("procedure_shared"), QStringLiteral("update"),
                                  obj({{"id", QStringLiteral("p%1").arg(i)}})});
    // On its own this row would be patched in without a read, as above. In an oversized batch it
    // is dropped with the rest, so the index is not left half updated.
    many.push_back(step(QStringLiteral("tka"), QStringLiteral("dr_b")));
    services->fill.starsAfterChanges(batch(many));
    EXPECT_EQ(reads, base + 2);
    EXPECT_FALSE(surgeonHasCard(index(), QStringLiteral("tka"), QStringLiteral("dr_b")));
}

TEST_F(FillIndexTest, BatchAfterAFailedReadReadsEverything)
{
    services->fill.refreshFilledTemplates();
    readFailure = QStringLiteral("busy");
    services->fill.refreshFilledTemplates();
    readFailure.clear();
    // Taken after the failed read, which the counter also includes.
    const int base = reads;
    // The same kind of complete row that needed no read in ChangeBatches. Here the failed read has
    // left the index doubtful, so patching it is not enough and everything is read once.
    FillChange c{QStringLiteral("procedure_steps"), QStringLiteral("insert"),
                 obj({{"procedure_id", "tka"}, {"surgeon_id", "dr_a"}, {"deleted", false}})};
    services->fill.starsAfterChanges(batch({c}));
    EXPECT_EQ(reads, base + 1);
}

TEST_F(FillIndexTest, MovedPictureRereadsTheProcedureItLeft)
{
    services->fill.refreshFilledTemplates();
    // The id stays 9 in both changes, so the second is the same picture in a new place. The null
    // surgeon makes it shared content.
    auto media = [](const char *op, const char *proc) {
        return FillChange{QStringLiteral("media"), QString::fromLatin1(op),
                          obj({{"id", 9}, {"procedure_id", proc}, {"surgeon_id", QJsonValue::Null}, {"deleted", false},
                               {"context", "procedure"}})};
    };
    services->fill.starsAfterChanges(batch({media("insert", "tka")}));
    EXPECT_TRUE(index().shared.contains(QStringLiteral("tka")));
    const int base = reads;
    // The change names just the procedure the picture moved to. Patching from it would add "uka"
    // and leave "tka" with a star it has lost, so a read is needed.
    services->fill.starsAfterChanges(batch({media("update", "uka")}));
    EXPECT_EQ(reads, base + 1);
    EXPECT_FALSE(index().shared.contains(QStringLiteral("tka"))) << "the vault has no picture there";
}

// ---- Reads on a worker -----------------------------------------------------------------------------

// Reads on the worker, each held until the test lets it go; the first read can be made to report an
// extra card, standing in for what a vault held before a scope load.
class FillWorkerTest : public FillIndexTest {
public:
    // The base class installs its counting read first and this one replaces it, so reads stays at
    // 0 here and started does the counting.
    void SetUp() override
    {
        FillIndexTest::SetUp();
        services->fill.setReadOnWorker(true);
        // Each read takes the vault's rows, then waits for its gate before it answers.
        services->fill.readRows = [gates = gates, started = started, staleFirst = staleFirst] {
            // The rows are taken before the wait, so a write made while the read is held is
            // missing from its answer. The count goes up afterwards: once started is 1, the first
            // read's rows are fixed.
            db::TemplateFillRows rows = db::getTemplateFillRows();
            const int n = started->fetch_add(1);
            if (n == 0 && *staleFirst)
                rows.steps << db::CardPair{QStringLiteral("gone"), QStringLiteral("dr_x")};
            // The first read waits at gate 0 and all later ones at gate 1, which lets a test
            // finish them in either order.
            gates[std::min(n, 1)]->acquire();
            return rows;
        };
    }
    void TearDown() override
    {
        // A read still held would make the wait below hang, so both gates are opened for more
        // reads than a test starts. With what a test has already released, the total must stay
        // within the 16 a semaphore can count.
        for (auto &g : gates)
            g->release(8);
        // The worker's read uses members of this object, so it has to be finished before they are
        // destroyed.
        services->fill.waitForWorker();
        FillIndexTest::TearDown();
    }
    // Runs the event loop until pred holds (the worker's answers land there).
    template <class Pred> bool settle(Pred pred)
    {
        QElapsedTimer t;
        t.start();
        // Gives up after 10 seconds, so a lost answer fails the test instead of hanging it. The
        // condition is asked once more at the end, for the state after the last events.
        while (!pred() && t.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return pred();
    }
    std::shared_ptr<std::counting_semaphore<16>> gates[2] = {std::make_shared<std::counting_semaphore<16>>(0),
                                                             std::make_shared<std::counting_semaphore<16>>(0)};
    // Atomic, because the worker raises it while the test's thread looks at it.
    std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<bool> staleFirst = std::make_shared<bool>(false);
};

TEST_F(FillWorkerTest, LandsOnALaterTurnAndAReadAskedMeanwhileFollowsIt)
{
    setOverride(QStringLiteral("tka"), QStringLiteral("dr_a"), QStringLiteral("supine"));
    services->fill.refreshFilledTemplates();
    EXPECT_FALSE(state().filledTemplatesFor) << "nothing lands inside the call";
    EXPECT_TRUE(services->fill.reading());
    // Waits until the running read has its rows. Writing the second card earlier could put it into
    // the first answer, and the follow-up would prove nothing.
    ASSERT_TRUE(settle([&] { return started->load() == 1; }));

    // Written after the running read took its rows; asking again queues one follow-up.
    setOverride(QStringLiteral("uka"), QStringLiteral("dr_b"), QStringLiteral("prone"));
    services->fill.refreshFilledTemplates();
    services->fill.refreshFilledTemplates();
    // Two more requests have come in and still one read has started: they are joined into one that
    // waits for the running read, which is why the count ends at 2 and not at 4.
    EXPECT_EQ(started->load(), 1);
    gates[0]->release();
    ASSERT_TRUE(settle([&] { return started->load() == 2; }));
    EXPECT_EQ(state().filledTemplatesFor, QStringLiteral("stars"));
    EXPECT_TRUE(surgeonHasCard(index(), QStringLiteral("tka"), QStringLiteral("dr_a")));
    // The first answer lands as it was read, without the card written since; the follow-up brings
    // that one.
    EXPECT_FALSE(surgeonHasCard(index(), QStringLiteral("uka"), QStringLiteral("dr_b")));
    gates[1]->release();
    ASSERT_TRUE(settle([&] { return !services->fill.reading(); }));
    EXPECT_TRUE(surgeonHasCard(index(), QStringLiteral("uka"), QStringLiteral("dr_b"))) << "the follow-up read was lost";
    EXPECT_EQ(started->load(), 2);
}

TEST_F(FillWorkerTest, AReadFromBeforeAScopeLoadNeverLands)
{
    *staleFirst = true;
    services->fill.refreshFilledTemplates(); // held on gate 0
    ASSERT_TRUE(settle([&] { return started->load() == 1; }));
    services->fill.resetStars();            // a scope load: the read above belongs to the old one
    services->fill.refreshFilledTemplates(); // starts at once, held on gate 1
    ASSERT_TRUE(settle([&] { return started->load() == 2; }));
    // The newer read is let go first, so the older answer arrives last, which is the order in
    // which it could do harm.
    gates[1]->release();
    ASSERT_TRUE(settle([&] { return state().filledTemplatesFor.has_value(); }));
    gates[0]->release();
    services->fill.waitForWorker();
    QCoreApplication::processEvents(); // its answer is queued by now: it is delivered here
    EXPECT_FALSE(hasCardContent(index(), QStringLiteral("gone"))) << "the older read overwrote the newer one";
    EXPECT_FALSE(services->fill.reading());
}

TEST_F(FillWorkerTest, AWriteToAnotherCardWhileTheFirstReadRunsKeepsItsMark)
{
    open();
    services->fill.refreshFilledTemplates();
    ASSERT_TRUE(settle([&] { return started->load() == 1; })); // its rows are taken
    // The mark is made after the read took its number and its rows. Those rows know nothing of
    // "dr_b", so the mark has to be laid over them when they land.
    ASSERT_TRUE(services->save.saveOverrideForSurgeon(QStringLiteral("dr_b"), QJsonObject{{"music", "jazz"}}));
    gates[0]->release();
    ASSERT_TRUE(settle([&] { return !services->fill.reading(); }));
    EXPECT_TRUE(surgeonHasCard(index(), QStringLiteral("tka"), QStringLiteral("dr_b"))) << "the landed read undid the write";
}

TEST_F(FillWorkerTest, ASelectionWaitsForTheReadAtMostItsTime)
{
    int called = 0;
    // Nobody has asked for a read yet; waiting for one starts it. It is held at gate 0, so the
    // call can come from the time limit alone.
    services->fill.whenLanded(800, [&] { ++called; });
    EXPECT_EQ(called, 0);
    // One millisecond short of the limit nothing may happen yet; the next one reaches 800 and
    // makes the call.
    clock.advance(799);
    EXPECT_EQ(called, 0);
    clock.advance(1);
    EXPECT_EQ(called, 1) << "the wait is bounded";
    services->fill.whenLanded(800, [&] { ++called; }); // joins the running read
    gates[0]->release();
    ASSERT_TRUE(settle([&] { return called == 2; })) << "released when the read lands";
    // The second wait was ended by the landing. Its time limit runs out here and must not call it
    // again.
    clock.advance(800);
    EXPECT_EQ(called, 2) << "called once";
    services->fill.whenLanded(800, [&] { ++called; });
    EXPECT_EQ(called, 3) << "the open vault's index is there: at once";
}

} // namespace bc::test
