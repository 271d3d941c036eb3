/*
 * Checks which destinations a move offers, how they are worded and when the move may go ahead. The
 * ranking tests share a fixture that feeds a small vault of procedures, specialties, surgeons and
 * card records to a ranker, then look rows up by id in the groups it returns. The remaining tests
 * call free functions with plain values, so they need no fixture: the fallback for a place, the
 * readiness rules, and the texts shown before and after a move.
 */
#include "media/mediaPlaces.h"
#include "media/moveRanking.h"
#include "support/printers.h"

#include <gtest/gtest.h>

using namespace bc;
using namespace bc::media;
using store::OptText;

namespace {

// Callers must name T, because a braced list can't deduce it. The vector is taken by value so that
// its rows can be moved into the records.
template <class T> store::List<T> listOf(std::vector<T> rows)
{
    std::vector<store::Rec<T>> out;
    for (T &r : rows)
        out.push_back(store::makeRec(std::move(r)));
    return store::makeList(std::move(out));
}

db::Procedure proc(const QString &id, const QString &name, const QString &specialty)
{
    db::Procedure p;
    p.id = id;
    p.name = name;
    p.subspecialty_id = specialty;
    return p;
}

db::Surgeon surgeon(const QString &id, const QString &name, const QStringList &specialties)
{
    db::Surgeon s;
    s.id = id;
    s.name = name;
    s.subspecialty_ids = specialties;
    return s;
}

// Knee surgeon A has cards for tka and uka; hip surgeon B for a second "Total Knee Arthroplasty"
// (filed under hip) and tha. Nobody has the ACL card.
class MoveRankingTest : public ::testing::Test {
protected:
    // The "!" makes the two knee names differ as raw text, so they count as the same name only
    // once normalised. The procedures are deliberately not in name order, which lets the tests see
    // that the ranker sorts them.
    ProcedureRanker ranker{listOf<db::Procedure>({proc("tka", "Total Knee Arthroplasty", "knee"),
                                                  proc("tka_hip", "Total Knee Arthroplasty!", "hip"),
                                                  proc("uka", "Unicompartmental Knee Arthroplasty", "knee"),
                                                  proc("tha", "Total Hip Arthroplasty", "hip"),
                                                  proc("acl", "ACL Reconstruction", "sports")}),
                           listOf<db::Subspecialty>({{"knee", "Knee", 0, {}}, {"hip", "Hip", 1, {}}, {"sports", "Sports", 2, {}}}),
                           listOf<db::Surgeon>({surgeon("dr_a", "A", {"knee"}), surgeon("dr_b", "B", {"hip"})})};
    // Maps a procedure id to the surgeons with a card for it. "acl" has no entry at all, rather
    // than an empty list, so looking it up finds nothing.
    store::Rec<store::FillIndex> fill = store::makeRec(store::FillIndex{
        {}, {{"tka", {"dr_a"}}, {"uka", {"dr_a"}}, {"tka_hip", {"dr_b"}}, {"tha", {"dr_b"}}}});

    // The default item sits on A's tka card; a test passes another key when the item's own card
    // matters.
    std::vector<RankedGroup> rank(const QString &query, const OptText &surgeonId, store::CardKey item = {"tka", "dr_a"})
    {
        return ranker.rank({query, surgeonId, fill, item});
    }
    static QStringList ids(const RankedGroup &g)
    {
        QStringList out;
        for (const RankedRow &r : g.rows)
            out << r.procId;
        return out;
    }
    // The pointer leads into the vector passed in, so with a temporary from rank() it must be used
    // within the same expression. An id found in no group gives nullptr.
    static const RankedRow *row(const std::vector<RankedGroup> &groups, const QString &id)
    {
        for (const RankedGroup &g : groups)
            for (const RankedRow &r : g.rows)
                if (r.procId == id)
                    return &r;
        return nullptr;
    }
};

} // namespace

TEST_F(MoveRankingTest, GroupsUnderTheSurgeonAndElsewhere)
{
    const auto groups = rank({}, "dr_a");
    // Asserted rather than expected, because the lines below index both groups.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].title, "A's procedures");
    // With no query, rows follow their names, not the order they were given in.
    EXPECT_EQ(ids(groups[0]), (QStringList{"tka", "uka"}));
    EXPECT_EQ(groups[1].title, "Elsewhere in your vault");
    // The hip "Total Knee Arthroplasty" has the same normalised name as A's own: left out.
    EXPECT_EQ(ids(groups[1]), (QStringList{"acl", "tha"}));
    EXPECT_EQ(row(groups, "acl")->notYetLine, "Not yet under A");
    // Sports is not among A's specialties, which hold just knee, so moving there would add it.
    EXPECT_EQ(row(groups, "acl")->addsSpecialty, "Adds Sports to A");
    EXPECT_EQ(row(groups, "tha")->addsSpecialty, "Adds Hip to A");
    EXPECT_TRUE(row(groups, "tka")->notYetLine.isEmpty());
    EXPECT_TRUE(row(groups, "tka")->addsSpecialty.isEmpty());
    EXPECT_FALSE(row(groups, "tka")->best); // nothing typed: no best match

    // The item's own card never says it adds a specialty.
    EXPECT_TRUE(row(rank({}, "dr_a", {"tha", "dr_a"}), "tha")->addsSpecialty.isEmpty());

    const auto all = rank({}, std::nullopt);
    // Without a surgeon there is one group, and both knee procedures stay in it: a same-named row
    // is left out only in favour of the chosen surgeon's own.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].title, "All procedures in your vault");
    EXPECT_EQ(ids(all[0]), (QStringList{"acl", "tha", "tka", "tka_hip", "uka"}));
    EXPECT_TRUE(row(all, "acl")->notYetLine.isEmpty());
}

TEST_F(MoveRankingTest, QueryRanksByScoreAndPicksTheBestMatch)
{
    // "total knee arthroplasty" is an exact name of A's tka (3) and means tka for the others.
    auto groups = rank("total knee arthroplasty", "dr_a");
    // A query also filters: A's uka doesn't match, so it is gone rather than ranked lower.
    EXPECT_EQ(ids(groups[0]), (QStringList{"tka"}));
    EXPECT_EQ(row(groups, "tka")->score, 3);
    EXPECT_TRUE(row(groups, "tka")->best);

    // Nothing of B's matches "acl": the best match is found elsewhere.
    groups = rank("acl", "dr_b");
    // A group without matches is still returned, so index 0 stays the surgeon's group and index 1
    // the rest.
    EXPECT_TRUE(groups[0].rows.empty());
    EXPECT_EQ(groups[0].emptyText, "No match under B.");
    EXPECT_EQ(ids(groups[1]), (QStringList{"acl"}));
    EXPECT_TRUE(row(groups, "acl")->best);

    // A tie for the top score gives no best match.
    groups = rank("tka", std::nullopt);
    EXPECT_EQ(ids(groups[0]), (QStringList{"tka", "tka_hip"}));
    EXPECT_FALSE(row(groups, "tka")->best);
    EXPECT_FALSE(row(groups, "tka_hip")->best);

    // A score of 1 is never a best match.
    groups = rank("knee arthro", "dr_a");
    for (const RankedGroup &g : groups)
        for (const RankedRow &r : g.rows)
            EXPECT_FALSE(r.best) << r.procId.toStdString();
}

TEST_F(MoveRankingTest, RowsOfTheSameNameSayWhereAndWhose)
{
    const auto groups = rank("tka", std::nullopt);
    // The line joins the specialty's name with the surgeons found in the fill index, which tells
    // two equal names apart.
    EXPECT_EQ(row(groups, "tka")->sameNameLine, "Knee · A");
    EXPECT_EQ(row(groups, "tka_hip")->sameNameLine, "Hip · B");

    // Several surgeons sorted; no specialty and no surgeon spelled out.
    ProcedureRanker bare{listOf<db::Procedure>({proc("x1", "Hemi", ""), proc("x2", "hemi", "hip")}),
                         listOf<db::Subspecialty>({{"hip", "Hip", 0, {}}}),
                         listOf<db::Surgeon>({surgeon("z", "Zed", {}), surgeon("y", "Ann", {})})};
    // The surgeons are stored as z, y but must read "Ann, Zed". "Hemi" and "hemi" differ just in
    // case, so they count as one name and both rows get a line.
    const auto rows = bare.rank({{}, std::nullopt, store::makeRec(store::FillIndex{{}, {{"x2", {"z", "y"}}}}), {}});
    EXPECT_EQ(row(rows, "x1")->sameNameLine, "No specialty · no surgeon yet");
    EXPECT_EQ(row(rows, "x2")->sameNameLine, "Hip · Ann, Zed");
    EXPECT_TRUE(row(rank({}, "dr_a"), "uka")->sameNameLine.isEmpty());
}

TEST_F(MoveRankingTest, EmptyGroupsSayWhy)
{
    auto groups = rank("zzzz", "dr_a");
    EXPECT_EQ(groups[0].emptyText, "No match under A.");
    EXPECT_EQ(groups[1].emptyText, "No match elsewhere.");
    EXPECT_EQ(rank("zzzz", std::nullopt)[0].emptyText, "No match in your vault.");

    ProcedureRanker empty{store::emptyList<db::Procedure>(), {}, listOf<db::Surgeon>({surgeon("dr_a", "A", {})})};
    // The fill index may be null. With nothing typed, the texts speak of missing procedures
    // instead of a failed match.
    groups = empty.rank({{}, QString("dr_a"), nullptr, {}});
    EXPECT_EQ(groups[0].emptyText, "No procedures under A yet.");
    EXPECT_EQ(groups[1].emptyText, "Nothing else in your vault yet.");
    EXPECT_EQ(empty.rank({{}, std::nullopt, nullptr, {}})[0].emptyText, "No procedures yet.");
}

TEST(MovePlace, StepPlacesFallBackWhenTheDestinationLacksThem)
{
    const QString step = QStringLiteral("stepimg_abc_0");
    const QStringList places{"positioning", "draping", step, "steps_reference", "xray_preop"};
    // A chosen place that is offered is kept. Otherwise a step id falls back to "steps_reference",
    // while another id such as "notes" falls back to the first offered place, "positioning".
    struct Case {
        QString chosen;
        bool loading;
        QStringList offered;
        QString effective;
    } cases[] = {
        {step, false, places, step},
        {"stepimg_other_0", false, places, "steps_reference"},
        {"stepimg_other_0", true, places, "stepimg_other_0"}, // steps still loading: kept as chosen
        {"procedure", false, places, "positioning"},
        {"xray_preop", false, places, "xray_preop"},
        {"notes", false, places, "positioning"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(effectivePlace(c.chosen, c.loading, c.offered), c.effective) << c.chosen.toStdString();
}

TEST(MoveRules, EnabledOnlyWhenReadyAndSomethingChanges)
{
    const MoveReadiness ready{false, true, true, true, false, true};
    EXPECT_TRUE(moveEnabled(ready));
    // Changes a fresh copy of the ready state, so one case can't affect the next.
    auto with = [&](auto change) {
        MoveReadiness r = ready;
        change(r);
        return moveEnabled(r);
    };
    EXPECT_FALSE(with([](MoveReadiness &r) { r.running = true; }));
    EXPECT_FALSE(with([](MoveReadiness &r) { r.stepsKnown = false; }));
    EXPECT_FALSE(with([](MoveReadiness &r) { r.procedureChosen = false; }));
    EXPECT_FALSE(with([](MoveReadiness &r) { r.surgeonChosen = false; }));
    // A shared item needs no surgeon: the same missing choice blocked the move one line above.
    EXPECT_TRUE(with([](MoveReadiness &r) { r.surgeonChosen = false, r.itemShared = true; }));
    EXPECT_FALSE(with([](MoveReadiness &r) { r.changes = false; }));

    db::MediaItem own;
    own.id = 1;
    own.procedure_id = "tka";
    own.surgeon_id = "dr_a";
    own.context = "positioning";
    db::MediaItem shared = own;
    shared.id = 2;
    // No surgeon id means shared, which a destination expresses as std::nullopt.
    shared.surgeon_id.reset();
    const QStringList listed{"dr_a", "dr_b"};
    // Item 1 is already at this procedure, surgeon and place. The next three calls alter one of
    // these at a time, and any one is enough to count as a change.
    EXPECT_FALSE(moveChangesSomething({own, shared}, {1}, {"tka", QString("dr_a"), "positioning"}, listed));
    EXPECT_TRUE(moveChangesSomething({own, shared}, {1}, {"tka", QString("dr_b"), "positioning"}, listed));
    EXPECT_TRUE(moveChangesSomething({own, shared}, {1}, {"uka", QString("dr_a"), "positioning"}, listed));
    EXPECT_TRUE(moveChangesSomething({own, shared}, {1}, {"tka", QString("dr_a"), "draping"}, listed));
    // Moving the whole box to the same place: a shared row stays shared, so nothing changes.
    EXPECT_FALSE(moveChangesSomething({own, shared}, {1, 2}, {"tka", QString("dr_a"), "positioning"}, listed));
    // The one shared picture picked alone and given to a surgeon changes.
    EXPECT_TRUE(moveChangesSomething({own, shared}, {2}, {"tka", QString("dr_a"), "positioning"}, listed));
    // Item 2 is already shared, so a shared destination leaves it as it is.
    EXPECT_FALSE(moveChangesSomething({own, shared}, {2}, {"tka", std::nullopt, "positioning"}, listed));
}

TEST(MoveTexts, LinesNoticeAndAnnouncement)
{
    db::MediaItem m;
    // An image extension in any case makes a "document" a picture, and so does the type "image"
    // without an extension. A bare "png" has no dot, so it is a name and not an extension.
    struct NounCase {
        QString name, type, noun;
    } nouns[] = {{"a.png", "document", "picture"}, {"1_B.JPEG", "document", "picture"}, {"scan", "image", "picture"},
                 {"op.pdf", "document", "file"}, {"png", "document", "file"}};
    for (const NounCase &c : nouns) {
        m.file_name = c.name;
        m.media_type = c.type;
        EXPECT_EQ(mediaNoun(m), c.noun) << c.name.toStdString();
    }
    EXPECT_EQ(destinationLine(QString("A"), "TKA", "Draping Diagrams"), "A → TKA → Draping Diagrams");
    // Parts not chosen yet show as "…", so the line keeps its three places.
    EXPECT_EQ(destinationLine(std::nullopt, "", ""), "Shared → … → …");
    EXPECT_EQ(moveNoticeLabel("TKA", QString("A"), "Draping Diagrams"), "TKA · A · Draping Diagrams");
    // Unlike the destination line, the notice drops an empty place and puts the procedure first.
    EXPECT_EQ(moveNoticeLabel("TKA", std::nullopt, ""), "TKA · All surgeons");
    EXPECT_EQ(moveAnnouncement(1, "picture", "TKA · A"), "Moved 1 picture to TKA · A");
    EXPECT_EQ(moveAnnouncement(3, "file", "TKA"), "Moved 3 files to TKA");

    db::Surgeon s = surgeon("dr_a", "A", {});
    s.primary_specialty_id = "knee";
    EXPECT_EQ(specialtyToAdd("knee", s), std::nullopt); // the primary counts while the list is empty
    // Hip is neither the primary nor in the list, so it is returned as the one to add; an empty id
    // adds nothing.
    EXPECT_EQ(specialtyToAdd("hip", s), QString("hip"));
    EXPECT_EQ(specialtyToAdd("", s), std::nullopt);
}
