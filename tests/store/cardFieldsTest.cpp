// Pure pieces of the save pipeline: post-op box patches, merging column pushes in the outbox, the
// debounced push queue on the fake clock, and carrying OR checklist ticks.
#include "core/clock.h"
#include "store/cardFields.h"
#include "store/outboxPort.h"
#include "store/pushes.h"
#include "support/logCapture.h"

#include <QJsonArray>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::store;

// Feeds literal JSON and short step lists to pure functions, and drives a PushQueue on a
// FakeClock. In the box test the steps build on each other: changed names are found, a patch is
// made for some of them, applied to a base, and merged into a set of override fields. The outbox
// test merges a queued payload with a newer one and compares key parts. The queue test needs the
// clock installed before the queue is built and removed after the queue is gone. The checklist
// test carries tick indexes from an old step list to a new one by text.
TEST(PostopBoxes, ChangedBoxesPatchesAndMerges)
{
    const QJsonObject before{{"dvt", "Aspirin"}, {"wound", "Dry"}, {"pt", 3}};
    const QJsonObject after{{"dvt", "Heparin"}, {"pt", 3}, {"drain", "None"}};
    // Names come back sorted and cover three kinds of change: dvt has another value, wound is gone
    // from the second object and drain is new in it, while pt is 3 in both and is left out.
    EXPECT_EQ(changedPostopBoxes(before, after), QStringList({"drain", "dvt", "wound"}));
    EXPECT_EQ(changedPostopBoxes(QJsonValue(QStringLiteral(R"({"a":"1"})")), QJsonObject{{"a", "1"}}), QStringList())
        << "a JSON text and its object are the same value";
    EXPECT_EQ(changedPostopBoxes(QJsonObject{{"a", "1"}}, QJsonObject{{"a", 1}}), QStringList({"a"}));

    // Values come from after: dvt is there and lands in set, wound is missing there and lands in
    // unset. The drain box changed too but is not asked for, so the patch leaves it out.
    const QJsonObject patch = postopBoxPatchFor(after, {"dvt", "wound"});
    EXPECT_TRUE(isPostopBoxPatch(patch));
    EXPECT_EQ(patch.value("set").toObject(), (QJsonObject{{"dvt", "Heparin"}}));
    EXPECT_EQ(patch.value("unset").toArray(), QJsonArray({"wound"}));
    EXPECT_EQ(applyPostopBoxPatch(QJsonObject{{"dvt", "Aspirin"}, {"wound", "Dry"}, {"ice", "Yes"}}, patch),
              (QJsonObject{{"dvt", "Heparin"}, {"ice", "Yes"}}))
        << "boxes the patch does not name are left alone";
    EXPECT_EQ(applyPostopBoxPatch(QJsonValue(QStringLiteral("not json")), patch), (QJsonObject{{"dvt", "Heparin"}}));

    // A patch on the right is applied to the boxes on the left, while setup is simply replaced.
    // Plain replacement of postop would lose ice.
    const QJsonObject merged = mergeOverrideFields({{"setup", "A"}, {"postop", QJsonObject{{"ice", "Yes"}}}},
                                                   {{"setup", "B"}, {"postop", patch}});
    EXPECT_EQ(merged.value("setup").toString(), "B");
    EXPECT_EQ(merged.value("postop").toObject(), (QJsonObject{{"ice", "Yes"}, {"dvt", "Heparin"}}));
}

TEST(OutboxMerge, ColumnPushesUniteAndWholeRowsStayWhole)
{
    const QJsonObject setup{{"userId", "u"}, {"columns", QJsonArray{"setup"}}, {"fields", QJsonObject{{"v", 1}}}};
    const QJsonObject boxes{{"userId", "u"}, {"columns", QJsonArray{"postop", "music"}}, {"postopBoxes", QJsonArray{"dvt"}},
                            {"fields", QJsonObject{{"v", 2}}}};
    // Null boxes stand for the whole postop column, an array for the named boxes alone; wholeRow
    // has no columns key and so stands for the full row.
    const QJsonObject wholePostop{{"columns", QJsonArray{"postop"}}, {"postopBoxes", QJsonValue::Null}};
    const QJsonObject wholeRow{{"userId", "u"}, {"fields", QJsonObject{{"v", 0}}}};

    EXPECT_EQ(mergeColumnPush(std::nullopt, setup), setup);
    QJsonObject m = mergeColumnPush(setup, boxes);
    EXPECT_EQ(m.value("columns").toArray(), QJsonArray({"setup", "postop", "music"}));
    EXPECT_EQ(m.value("postopBoxes").toArray(), QJsonArray({"dvt"}));
    EXPECT_EQ(m.value("fields").toObject().value("v").toInt(), 2) << "the newer values are sent";
    EXPECT_TRUE(mergeColumnPush(boxes, wholePostop).value("postopBoxes").isNull()) << "a whole post-op value wins";
    // The whole row still queued must not shrink to postop and music, or its other columns would
    // go unsent.
    m = mergeColumnPush(wholeRow, boxes);
    EXPECT_FALSE(m.contains("columns"));
    EXPECT_FALSE(m.contains("postopBoxes"));
    EXPECT_EQ(mergeColumnPush(setup, wholeRow), wholeRow);

    EXPECT_EQ(outboxKeyPart("procedure_overrides", "push", {{"procedureId", "tka"}, {"surgeonId", "dr_a"}}), "tka__dr_a");
    EXPECT_EQ(outboxKeyPart("procedure_shared", "push", {{"procedureId", "tka"}}), "tka");
    EXPECT_EQ(outboxKeyPart("preferences", "push", {{"key", "bramblecrest_favorites"}}), "bramblecrest_favorites");
    EXPECT_EQ(outboxKeyPart("procedures", "push", {{"row", QJsonObject{{"id", "tka"}}}}), "tka");
    // Equal payloads get different key parts here, so two queued item pushes of one card stay
    // apart.
    EXPECT_NE(outboxKeyPart("procedure_steps", "items", {{"procedureId", "a"}, {"surgeonId", "b"}}),
              outboxKeyPart("procedure_steps", "items", {{"procedureId", "a"}, {"surgeonId", "b"}}));
}

TEST(PushQueue, DebouncesPerKeyHoldsItsOutboxKeyAndFlushes)
{
    FakeClock clock(0);
    setClock(&clock);
    int epoch = 0;
    QStringList ran;
    {
        PushQueue q(epoch);
        q.schedule("override_a", [&] { ran << "a1"; }, QStringLiteral("procedure_overrides:push:a"));
        clock.advance(1000);
        // The second call for the key replaces a1 and restarts the 1500 ms wait at 1000, so a2 is
        // due at 2500; 1000 + 1499 is one short.
        q.schedule("override_a", [&] { ran << "a2"; }, QStringLiteral("procedure_overrides:push:a"));
        q.schedule("pref_favorites", [&] { ran << "fav"; });
        EXPECT_TRUE(q.hasPendingChange("procedure_overrides:push:a"));
        clock.advance(1499);
        EXPECT_TRUE(ran.isEmpty());
        clock.advance(1);
        EXPECT_EQ(ran, QStringList({"a2", "fav"}));
        EXPECT_FALSE(q.hasPendingChange("procedure_overrides:push:a"));

        // A push dropped for its card, a failing push logged, a push scheduling another one flushed.
        bc::test::LogCapture log;
        q.schedule("override_gone", [&] { ran << "gone"; }, std::nullopt,
                   [] { return OptText(QStringLiteral("the card was deleted on another device.")); });
        q.schedule("override_bad", [] { throw std::runtime_error("offline"); });
        // The second push is scheduled while flush is already running, so flush has to go on until
        // no push is left.
        q.schedule("first", [&] { q.schedule("second", [&] { ran << "second"; }); });
        q.flush();
        EXPECT_EQ(ran.back(), "second");
        EXPECT_FALSE(ran.contains("gone"));
        EXPECT_TRUE(log.contains("[Bramblecrest] override_gone not pushed: the card was deleted on another device."));
        EXPECT_TRUE(log.contains("[Bramblecrest] push override_bad failed: offline"));
        EXPECT_EQ(clock.pending(), 0u);

        q.recordColumns("override_a", "procedure_overrides:push:a", {"setup"}, {}, false);
        EXPECT_TRUE(q.hasPendingChange("procedure_overrides:push:a"));
        ++epoch;
        EXPECT_FALSE(q.hasPendingChange("procedure_overrides:push:a")) << "columns of an earlier epoch do not count";
        EXPECT_FALSE(q.takeColumns("override_a"));
        q.schedule("override_a", [&] { ran << "late"; });
    }
    EXPECT_EQ(clock.pending(), 0u) << "a queue going away cancels its timers";
    // The clock is a local, so the global pointer must be cleared before it goes out of scope.
    setClock(nullptr);
}

TEST(Checklist, TicksFollowTheirStepContent)
{
    auto steps = [](std::initializer_list<const char *> texts) {
        std::vector<Rec<db::ProcedureStep>> out;
        for (const char *t : texts) {
            db::ProcedureStep s;
            s.step_text = QString::fromLatin1(t);
            out.push_back(makeRec(s));
        }
        return out;
    };
    EXPECT_EQ(carryCheckedSteps(steps({"a", "b", "c"}), steps({"x", "a", "b", "c"}), {0, 2}), (QSet<int>{1, 3}));
    EXPECT_EQ(carryCheckedSteps(steps({"a", "b", "a"}), steps({"a", "a", "b"}), {2}), (QSet<int>{1}))
        << "the second occurrence goes to the second occurrence";
    // The text a occurs once before and twice after, so the tick at 0 has no sure target; b occurs
    // once in both and moves from 1 to 2.
    EXPECT_EQ(carryCheckedSteps(steps({"a", "b"}), steps({"a", "a", "b"}), {0, 1}), (QSet<int>{2}))
        << "a step whose content now occurs a different number of times loses its tick";
}
