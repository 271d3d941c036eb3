// Change batches (the 500-event cap, wide payloads, merging by vault and epoch), the plan a batch
// gives, what the open card re-reads, and the pull debounce.
#include "sync/realtimePlan.h"

#include <QJsonArray>
#include <gtest/gtest.h>

using namespace bc::sync;

namespace {

// Builds a payload in the shape addChange reads. An empty type leaves the key out altogether,
// which is how the first test reaches the default type; errors is present but null, so it does not
// count as a payload error in the plan.
QJsonObject change(const QString &table, const QString &type, const QJsonObject &row)
{
    QJsonObject o{{"table", table}, {"errors", QJsonValue()}};
    if (!type.isEmpty())
        o.insert("type", type);
    // A DELETE carries its row under old_record, so the key has to follow the type. An empty type
    // falls to record, matching the UPDATE it is later taken for.
    o.insert(type == "DELETE" ? "old_record" : "record", row);
    return o;
}

// Feeds the changes through addChange in order instead of filling the struct, so events, tables
// and flags agree with one another. The vault and epoch keep their defaults; a test that merges
// batches sets them itself.
ChangeBatch batchOf(const QList<QJsonObject> &changes)
{
    ChangeBatch b;
    for (const QJsonObject &c : changes)
        addChange(b, c);
    return b;
}

// A row with the columns that tie a change to a card: procedure, surgeon and the soft-delete flag.
// The surgeon is a QJsonValue so that a case can pass null as well as a name.
QJsonObject card(const QString &proc, const QJsonValue &surgeon, bool deleted = false)
{
    return {{"id", proc + "__x"}, {"procedure_id", proc}, {"surgeon_id", surgeon}, {"deleted", deleted}, {"step_text", "secret"}};
}

} // namespace

TEST(ChangeBatchTest, CollectsEventsUpToTheCapAndWidensOnUnreadablePayloads)
{
    ChangeBatch b;
    addChange(b, change("sync_procedures", "", QJsonObject{{"id", "p1"}, {"name", "Knee"}, {"user_id", "u"}}));
    ASSERT_EQ(b.events.size(), 1);
    EXPECT_EQ(b.events[0].type, "UPDATE") << "a missing type counts as UPDATE";
    EXPECT_EQ(*b.events[0].rec, (QJsonObject{{"id", "p1"}})) << "only the keys the plan reads are kept";
    // The numeric id stays a number in the event's record. Turning it into text is left to the
    // plan, where a media id of 12 comes out as "12".
    addChange(b, change("sync_media", "DELETE", QJsonObject{{"id", 7}, {"context", "position"}}));
    EXPECT_EQ(*b.events[1].rec, (QJsonObject{{"id", 7}, {"context", "position"}})) << "a DELETE reads the old row";
    // A missing row does not widen the batch: the event is kept without a record, and
    // planRemoteChanges later turns it into a full plan with the reason "no record on
    // sync_procedures".
    addChange(b, QJsonObject{{"table", "sync_procedures"}, {"type", "INSERT"}});
    EXPECT_FALSE(b.events[2].rec) << "no row, no record";
    EXPECT_FALSE(b.wide);

    // An array, a bare string and an object that names no table. None of them can be tied to a
    // table, so the batch goes wide and gains no event.
    for (const QJsonValue &bad : {QJsonValue(QJsonArray{1}), QJsonValue("text"), QJsonValue(QJsonObject{{"type", "INSERT"}})}) {
        ChangeBatch w;
        addChange(w, bad);
        EXPECT_TRUE(w.wide);
        EXPECT_TRUE(w.events.isEmpty());
    }

    ChangeBatch full;
    // Fills the batch exactly to the cap. Reaching it is still fine; the flag must wait for the
    // next event.
    for (int i = 0; i < kMaxBatchEvents; ++i)
        addChange(full, change("sync_procedures", "UPDATE", QJsonObject{{"id", QString::number(i)}}));
    EXPECT_FALSE(full.overflow);
    // The event past the cap is dropped, but its table is still added to tables. It comes from a
    // table not used before, so the check below can tell the two apart.
    addChange(full, change("sync_surgeons", "UPDATE", QJsonObject{{"id", "s"}}));
    EXPECT_TRUE(full.overflow) << "event 501";
    EXPECT_EQ(full.events.size(), kMaxBatchEvents);
    EXPECT_TRUE(full.tables.contains("sync_surgeons"));
    EXPECT_EQ(planRemoteChanges(&full).reason, "overflow");
}

TEST(ChangeBatchTest, MergesOnlyBatchesOfOneVaultAndEpoch)
{
    ChangeBatch a = batchOf({change("sync_procedures", "UPDATE", {{"id", "a"}})});
    ChangeBatch b = batchOf({change("sync_surgeons", "UPDATE", {{"id", "b"}})});
    // Vault and epoch must agree on both sides for the merge to combine them. With wide set on b
    // alone, the result shows that a flag from either side survives.
    a.vault = b.vault = "personal";
    a.epoch = b.epoch = 3;
    b.wide = true;
    const ChangeBatch m = mergeChangeBatches(a, b);
    EXPECT_EQ(m.events.size(), 2);
    EXPECT_EQ(m.events[0].table, "sync_procedures");
    EXPECT_EQ(m.tables, (QSet<QString>{"sync_procedures", "sync_surgeons"}));
    EXPECT_TRUE(m.wide);

    // Differs from b in the epoch alone, so the merge has to discard the event of a and hand back
    // the later batch unchanged, its wide flag included.
    ChangeBatch later = b;
    later.epoch = 4;
    EXPECT_EQ(mergeChangeBatches(a, later), later) << "another epoch: the later batch alone";

    // Neither half overflows alone, but 300 + 300 = 600 events pass the cap of 500, so the merge
    // must cut the list and raise the flag itself. Merging the batch with itself also shows that
    // repeated ids are not collapsed, as that would leave 300.
    ChangeBatch big;
    for (int i = 0; i < 300; ++i)
        addChange(big, change("sync_procedures", "UPDATE", {{"id", QString::number(i)}}));
    const ChangeBatch capped = mergeChangeBatches(big, big);
    EXPECT_EQ(capped.events.size(), kMaxBatchEvents);
    EXPECT_TRUE(capped.overflow);

    // The store carries batches as JSON; the round trip keeps everything.
    EXPECT_EQ(fromStoreBatch(toStoreBatch(m)), m);
    EXPECT_TRUE(fromStoreBatch(bc::store::ChangeBatch{}).wide) << "an unreadable carrier reloads everything";
}

TEST(RemoteChangePlanTest, FullPlansAndTheirReasons)
{
    ChangeBatch wide;
    wide.wide = true;
    struct Case {
        const char *what;
        // An empty optional is handed to planRemoteChanges as a null pointer, which must also give
        // a full plan.
        std::optional<ChangeBatch> batch;
        QString reason;
    } cases[] = {
        {"missing", std::nullopt, "no batch"},
        {"wide", wide, "wide"},
        {"unknown table", batchOf({change("sync_secrets", "UPDATE", {{"id", "x"}})}), "unknown table sync_secrets"},
        {"errors", batchOf({QJsonObject{{"table", "sync_procedures"}, {"record", QJsonObject{{"id", "p"}}}, {"errors", QJsonArray{"bad"}}}}),
         "payload errors on sync_procedures"},
        {"delete", batchOf({change("ws_procedures", "DELETE", {{"id", "p"}})}), "delete on ws_procedures"},
        {"no record", batchOf({QJsonObject{{"table", "sync_procedures"}, {"type", "INSERT"}}}), "no record on sync_procedures"},
        {"steps without surgeon", batchOf({change("sync_procedure_steps", "UPDATE", {{"procedure_id", "p"}})}),
         "no surgeon_id on sync_procedure_steps"},
        {"media without context", batchOf({change("sync_media", "UPDATE", {{"id", 1}, {"procedure_id", "p"}, {"surgeon_id", "s"}})}),
         "no context on sync_media"},
        {"annotation without media", batchOf({change("sync_image_annotations", "UPDATE", {{"id", "1"}})}),
         "no media_id on sync_image_annotations"},
    };
    for (const Case &c : cases) {
        const RemoteChangePlan p = planRemoteChanges(c.batch ? &*c.batch : nullptr);
        EXPECT_TRUE(p.full) << c.what;
        EXPECT_EQ(p.reason, c.reason) << c.what;
    }
    // A DELETE normally forces a full plan, as the ws_procedures case above shows. This link table
    // is exempt and narrows to the surgeons list.
    const ChangeBatch linkDelete = batchOf({change("sync_surgeon_subspecialties", "DELETE", {{"surgeon_id", "s"}})});
    const RemoteChangePlan links = planRemoteChanges(&linkDelete);
    EXPECT_FALSE(links.full) << "specialty links are removed for real";
    EXPECT_EQ(links.lists, QStringList{"surgeons"});
}

TEST(RemoteChangePlanTest, TablesGiveListsCardsCorpusAndQuiet)
{
    struct Case {
        const char *what;
        QJsonObject change;
        QStringList lists;
        // The values run kind, procedure, surgeon, media id, deleted. Null or absent ids become
        // empty strings, numeric ids become text, and the deleted column counts as set for true, 1
        // and "true" alike.
        QList<CardChange> cards;
        bool corpus;
        // Set when the change calls for no reload at all. The annotation case has no list and no
        // corpus change either, yet is not quiet because it touches a card.
        bool quiet;
    } cases[] = {
        {"preferences", change("sync_app_preferences", "UPDATE", {{"id", "k"}}), {}, {}, false, true},
        {"document notes", change("ws_document_annotations", "INSERT", {{"id", "1"}}), {}, {}, false, true},
        {"specialty", change("sync_subspecialties", "UPDATE", {{"id", "ortho"}}), {"subspecialties", "procedures"}, {}, false, false},
        {"procedure", change("sync_procedures", "INSERT", {{"id", "p"}}), {"procedures"}, {}, true, false},
        {"note page", change("ws_note_pages", "UPDATE", {{"id", "n"}}), {"notePages"}, {}, false, false},
        {"shared", change("sync_procedure_shared", "UPDATE", {{"id", "p"}, {"deleted", false}}), {},
         {{"shared", "p", "", "", false}}, true, false},
        {"steps, soft delete", change("sync_procedure_steps", "UPDATE", card("p", "s", true)), {}, {{"steps", "p", "s", "", true}}, true, false},
        {"implants, null surgeon", change("ws_implants", "UPDATE", card("p", QJsonValue())), {}, {{"implants", "p", "", "", false}}, true, false},
        {"media", change("sync_media", "UPDATE", {{"id", 12}, {"procedure_id", "p"}, {"surgeon_id", "s"}, {"context", "position"}, {"deleted", 1}}),
         {}, {{"media", "p", "s", "12", true}}, true, false},
        {"surgeon photo", change("sync_media", "UPDATE", {{"id", "surgeon_photo_s"}, {"procedure_id", ""}, {"surgeon_id", "s"}, {"context", "surgeon_photo"}}),
         {"surgeons"}, {}, true, false},
        {"annotation", change("sync_image_annotations", "UPDATE", {{"id", "12"}, {"media_id", "12"}, {"deleted", "true"}}), {},
         {{"annotations", "", "", "12", true}}, false, false},
    };
    for (const Case &c : cases) {
        const ChangeBatch b = batchOf({c.change});
        const RemoteChangePlan p = planRemoteChanges(&b);
        EXPECT_FALSE(p.full) << c.what << ": " << p.reason.toStdString();
        EXPECT_EQ(p.lists, c.lists) << c.what;
        EXPECT_EQ(p.cards, c.cards) << c.what;
        EXPECT_EQ(p.corpus, c.corpus) << c.what;
        EXPECT_EQ(p.quiet, c.quiet) << c.what;
    }
    // Lists come in the store's order whatever the order of the events.
    const ChangeBatch mixed = batchOf({change("sync_note_sections", "UPDATE", {{"id", "n"}}), change("sync_surgeons", "UPDATE", {{"id", "s"}}),
                                       change("sync_subspecialties", "UPDATE", {{"id", "o"}})});
    // The events arrive as note section, surgeon, subspecialty. The last one contributes both
    // subspecialties and procedures, and these still come first.
    EXPECT_EQ(planRemoteChanges(&mixed).lists, (QStringList{"subspecialties", "procedures", "surgeons", "noteSections"}));
}

TEST(OpenCardTest, SlicesTheOpenCardReReads)
{
    // Procedure p with surgeon s, showing pictures "12" and "cloud-9"; the final false says that
    // this list of pictures is known. Ids are held as text, so a numeric media_id of 12 must still
    // match.
    const OpenCard open{"p", "s", {"12", "cloud-9"}, false};
    struct Case {
        const char *what;
        QList<QJsonObject> changes;
        QStringList slices;
        // Stays empty unless a deletion may have removed the open card. A deleted step row gives
        // procedures and surgeons, but a live step row for the same card in the same batch cancels
        // that, since the list was merely rewritten.
        QStringList removalLists;
    } cases[] = {
        {"steps of another surgeon", {change("sync_procedure_steps", "UPDATE", card("p", "other"))}, {}, {}},
        {"steps of the card", {change("sync_procedure_steps", "UPDATE", card("p", "s"))}, {"steps", "media"}, {}},
        {"another procedure", {change("sync_procedure_overrides", "UPDATE", card("q", "s"))}, {}, {}},
        {"shared of the procedure", {change("sync_procedure_shared", "UPDATE", {{"id", "p"}})}, {"shared"}, {}},
        {"card fields", {change("sync_procedure_overrides", "UPDATE", card("p", "s"))}, {"override"}, {}},
        {"case cart", {change("ws_instruments", "INSERT", card("p", "s"))}, {"instruments"}, {}},
        {"shared media of the procedure",
         {change("sync_media", "UPDATE", {{"id", 40}, {"procedure_id", "p"}, {"surgeon_id", QJsonValue()}, {"context", "steps_reference"}})},
         {"media", "badges"}, {}},
        {"a shown picture filed elsewhere",
         {change("sync_media", "UPDATE", {{"id", "cloud-9"}, {"procedure_id", "q"}, {"surgeon_id", "t"}, {"context", "position"}})},
         {"media", "badges"}, {}},
        {"media of another surgeon",
         {change("sync_media", "UPDATE", {{"id", 41}, {"procedure_id", "p"}, {"surgeon_id", "t"}, {"context", "position"}})}, {}, {}},
        {"drawing on a shown picture", {change("sync_image_annotations", "UPDATE", {{"media_id", 12}})}, {"badges"}, {}},
        {"drawing elsewhere", {change("sync_image_annotations", "UPDATE", {{"media_id", 99}})}, {}, {}},
        {"last step of the card deleted", {change("sync_procedure_steps", "UPDATE", card("p", "s", true))},
         {"shared", "override", "steps", "media"}, {"procedures", "surgeons"}},
        {"one step deleted, the list rewritten",
         {change("sync_procedure_steps", "UPDATE", card("p", "s", true)), change("sync_procedure_steps", "UPDATE", card("p", "s"))},
         {"steps", "media"}, {}},
        {"shared content deleted", {change("sync_procedure_shared", "UPDATE", {{"id", "p"}, {"deleted", true}})},
         {"shared", "override"}, {"procedures"}},
        {"another surgeon's card deleted", {change("sync_procedure_overrides", "UPDATE", card("p", "other", true))}, {}, {}},
    };
    for (const Case &c : cases) {
        const ChangeBatch b = batchOf(c.changes);
        const RemoteChangePlan plan = planRemoteChanges(&b);
        // A full plan yields no slices, so without this check the cases that expect none could
        // pass for the wrong reason.
        ASSERT_FALSE(plan.full) << c.what;
        EXPECT_EQ(openCardSlicesToReload(plan, open), c.slices) << c.what;
        EXPECT_EQ(openCardRemovals(plan, open).lists, c.removalLists) << c.what;
    }
    const ChangeBatch drawing = batchOf({change("sync_image_annotations", "UPDATE", {{"media_id", 99}})});
    // The same drawing on picture 99 gives nothing when the shown pictures are known, as in the
    // "drawing elsewhere" case.
    EXPECT_EQ(openCardSlicesToReload(planRemoteChanges(&drawing), OpenCard{"p", "s", {}, true}), QStringList{"badges"})
        << "with the shown pictures unknown any drawing may be shown";
    EXPECT_TRUE(openCardSlicesToReload(planRemoteChanges(nullptr), open).isEmpty()) << "a full plan reloads everything instead";
}

TEST(PullDelayTest, DebounceFollowsTheFormula)
{
    struct Case {
        bool workspace;
        // Milliseconds since the last pull. No value means there was none and gives the minimum
        // wait, whereas 0 means a pull just now and gives the longest one: 500 against 2000 for a
        // personal feed.
        std::optional<qint64> since;
        double share;
        qint64 delay;
    } cases[] = {
        {false, std::nullopt, 0, 500}, {false, 0, 0, 2000},     {false, 600, 0, 1400},       {false, 1600, 0, 500},
        {true, std::nullopt, 0, 2500}, {true, 1000, 0, 7000},   {true, 1000, 0.5, 9000},     {true, 10000, 1, 6500},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pullDelayMs(c.workspace, c.since, c.share), c.delay) << c.workspace << " " << c.since.value_or(-1);
}
