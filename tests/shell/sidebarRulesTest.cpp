// The sidebar's plain rules: the specialty tree, drops, the rail's collapse, names on the header,
// the favourites badge, the delete question and which photo sources may be shown.
#include "shell/procedureTreeModel.h"
#include "shell/sidebarRules.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace bc;
using namespace bc::shell;
using bc::store::makeRec;
using bc::store::Rec;

namespace {

// Calls the sidebar's rule functions directly with hand-made records and compares their answers,
// without building a widget or opening a vault. Small builders turn ids into records, and the
// flattening helpers turn results into text or id lists, so one comparison covers content and
// order together. Several tests walk a table of cases whose what text names the case in a failure.
// The collapse test differs: it drives one stateful object through a sequence, so each step
// depends on the ones before it. The photo test also needs real files and a link on disk.
Rec<db::Subspecialty> sp(const QString &id, qint64 order = 0) { return makeRec(db::Subspecialty{id, id.toUpper(), order, {}}); }
// The name is the id itself, so a search that matches names can be read off the ids. Left-out
// arguments give order 0 and no body part.
Rec<db::Procedure> proc(const QString &id, const QString &specialty, qint64 order = 0, const QString &part = {})
{
    db::Procedure p;
    p.id = id;
    p.subspecialty_id = specialty;
    p.name = id;
    p.sort_order = order;
    p.body_part = part;
    return makeRec(p);
}

// Keeps the list's order, so comparing the result checks the order as well as the members.
QStringList ids(const std::vector<Rec<db::Procedure>> &list)
{
    QStringList out;
    for (const auto &p : list)
        out << p->id;
    return out;
}

// Writes a plan as text such as "p2=10 p3=20 p1=30". A plan without orders gives empty text, which
// the table of drops uses for its refused cases.
QString orders(const std::vector<store::SortOrderChange> &list)
{
    QStringList out;
    for (const auto &o : list)
        out << QStringLiteral("%1=%2").arg(o.id).arg(o.sortOrder);
    return out.join(' ');
}

// The text is captured by value because the returned function is used after the parameter's
// reference has ended.
std::function<bool(const QString &)> containing(const QString &q)
{
    return [q](const QString &name) { return name.contains(q, Qt::CaseInsensitive); };
}

TEST(SidebarTree, GroupsBodyPartsAndSearch)
{
    const std::vector<Rec<db::Subspecialty>> specialties = {sp("knee"), sp("hip"), sp("spine")};
    // Two entries are there for their edge cases: mcl's body part ends in a space and must still
    // join acl and pcl, and orphan names a specialty that is not in the list.
    const std::vector<Rec<db::Procedure>> procedures = {
        proc("tka", "knee"),           proc("acl", "knee", 0, "Ligament"), proc("thr", "hip"),
        proc("mcl", "knee", 0, "Ligament "), proc("uka", "knee", 0, "Arthroplasty"), proc("orphan", "gone"),
        proc("pcl", "knee", 0, "Ligament"),
    };
    auto tree = buildProcedureTree(specialties, procedures, QString(), containing(QString()));
    // Three and not four: orphan's unknown specialty makes no group of its own.
    ASSERT_EQ(tree.size(), 3u) << "every specialty without a search, empty ones too";
    EXPECT_EQ(tree[0].specialty->id, "knee");
    EXPECT_EQ(ids(tree[0].procedures), (QStringList{"tka", "acl", "mcl", "uka", "pcl"})) << "the order of the procedure list";
    ASSERT_EQ(tree[0].bodyParts.size(), 2u);
    EXPECT_EQ(tree[0].bodyParts[0].name, "Ligament") << "in the order body parts first occur, trimmed";
    // mcl stands between acl and pcl although its stored part differs by a space, so grouping
    // compares the trimmed text.
    EXPECT_EQ(ids(tree[0].bodyParts[0].procedures), (QStringList{"acl", "mcl", "pcl"}));
    EXPECT_EQ(tree[0].bodyParts[1].name, "Arthroplasty");
    EXPECT_EQ(ids(tree[0].ungrouped), QStringList{"tka"});
    EXPECT_TRUE(tree[2].procedures.empty());

    // Matches acl, mcl and pcl. Hip and Spine then hold nothing and go, and tka, the one ungrouped
    // row under knee, does not match either.
    tree = buildProcedureTree(specialties, procedures, QStringLiteral("cl"), containing("cl"));
    ASSERT_EQ(tree.size(), 1u) << "while searching, groups without a match are left out";
    EXPECT_EQ(ids(tree[0].procedures), (QStringList{"acl", "mcl", "pcl"}));
    EXPECT_TRUE(tree[0].ungrouped.empty());

    // No name holds three spaces, so if this counted as a search the tree would be empty.
    tree = buildProcedureTree(specialties, procedures, QStringLiteral("   "), containing("   "));
    EXPECT_EQ(tree.size(), 3u) << "a blank search is no search";
    EXPECT_EQ(bodyPartKey("knee", "Ligament"), "knee__Ligament");
}

TEST(SidebarTree, DropsAsATable)
{
    const std::vector<Rec<db::Subspecialty>> specialties = {sp("a", 1), sp("b", 2), sp("c", 3)};
    // The two specialties differ on purpose: a has distinct orders, while q1 and q2 share 0 and
    // can be told apart by their place in the list alone.
    const std::vector<Rec<db::Procedure>> procedures = {
        proc("p1", "a", 10), proc("p2", "a", 20), proc("p3", "a", 30), proc("q1", "b", 0), proc("q2", "b"), proc("q3", "b", 5),
    };
    const DragItem p1{DragKind::Procedure, "p1"}, p2{DragKind::Procedure, "p2"}, p3{DragKind::Procedure, "p3"};
    const DragItem q1{DragKind::Procedure, "q1"}, q3{DragKind::Procedure, "q3"};
    const DragItem a{DragKind::Specialty, "a"}, b{DragKind::Specialty, "b"}, c{DragKind::Specialty, "c"};
    struct Case {
        const char *what;
        DragItem dragged, target;
        DropPlan::Kind kind;
        QString result; // orders, or "proc->specialty" for a move
    };
    // The dragged row takes the target's place. Moving down, p1 leaves p2, p3 and lands after p3;
    // moving up, p3 lands before p1. The whole specialty is then numbered afresh in tens, so the
    // old values 1, 2, 3 of the specialties become 10, 20, 30 too.
    const std::vector<Case> cases = {
        {"first of three onto the third", p1, p3, DropPlan::ReorderProcedures, "p2=10 p3=20 p1=30"},
        {"third onto the first", p3, p1, DropPlan::ReorderProcedures, "p3=10 p1=20 p2=30"},
        {"second onto the first", p2, p1, DropPlan::ReorderProcedures, "p2=10 p1=20 p3=30"},
        {"missing orders count as 0, ties keep list order", q3, q1, DropPlan::ReorderProcedures, "q3=10 q1=20 q2=30"},
        {"onto a procedure of another specialty", p2, q1, DropPlan::Move, "p2->b"},
        {"onto another specialty's header", q3, a, DropPlan::Move, "q3->a"},
        {"onto its own header", p1, a, DropPlan::None, ""},
        {"onto itself", p2, p2, DropPlan::None, ""},
        {"specialty onto specialty", c, a, DropPlan::ReorderSpecialties, "c=10 a=20 b=30"},
        {"specialty onto itself", b, b, DropPlan::None, ""},
        {"specialty onto a procedure", a, p1, DropPlan::None, ""},
        {"unknown procedure", DragItem{DragKind::Procedure, "zz"}, p1, DropPlan::None, ""},
    };
    for (const Case &t : cases) {
        const DropPlan plan = planDrop(t.dragged, t.target, specialties, procedures);
        EXPECT_EQ(plan.kind, t.kind) << t.what;
        // A refused drop goes through orders() as well, so the empty result also checks that the
        // plan carries no changes.
        const QString got = plan.kind == DropPlan::Move ? plan.procedureId + "->" + plan.specialtyId : orders(plan.orders);
        EXPECT_EQ(got.toStdString(), t.result.toStdString()) << t.what;
    }
}

TEST(SidebarRail, CollapseFollowsSearchAndToggles)
{
    // One object is used to the end of the test, since it remembers toggles between calls.
    // searchChanged takes the text before and after the edit.
    MenuCollapse m;
    const QString nav = "procedures";
    EXPECT_FALSE(m.railHidden(nav, ""));
    // Typing hides the rail; the toggle shows it for this search.
    m.searchChanged("", "k");
    EXPECT_TRUE(m.railHidden(nav, "k"));
    EXPECT_FALSE(m.railHidden("favorites", "k")) << "only the procedures screen collapses on a search";
    m.toggle(nav, "k");
    EXPECT_FALSE(m.railHidden(nav, "k"));
    m.searchChanged("k", "kn");
    EXPECT_FALSE(m.railHidden(nav, "kn")) << "shown again for the rest of that search";
    // Cleared, then a new search: hidden again.
    m.searchChanged("kn", "");
    // Going from empty to a blank must not start a search, and the step from that blank to "t"
    // below must, or the earlier "show" would carry over into the new search.
    m.searchChanged("", " ");
    EXPECT_FALSE(m.railHidden(nav, " ")) << "blank text is no search";
    m.searchChanged(" ", "t");
    EXPECT_TRUE(m.railHidden(nav, "t"));
    // The user's own hide outlasts searches until pressed again.
    m.searchChanged("t", "");
    // Pressed with no search text, the same toggle means a lasting hide that applies to the other
    // screens as well.
    m.toggle(nav, "");
    EXPECT_TRUE(m.railHidden(nav, ""));
    EXPECT_TRUE(m.railHidden("favorites", ""));
    m.toggle(nav, "");
    EXPECT_FALSE(m.railHidden(nav, ""));
}

TEST(SidebarHeader, NamesInitialsAndTitle)
{
    struct Case {
        const char *what;
        std::optional<store::AuthUser> user;
        QString display, initials, title;
    };
    // For "  Ann Marie Smith " the display name is trimmed, the initials come from the first two
    // words (AM) and the title from the last (Smith). A mail's local part has no space, so jo.doe
    // counts as one word and gives a single J.
    const std::vector<Case> cases = {
        {"full name", store::AuthUser{"u", "ann@x.org", "  Ann Marie Smith ", "Surgeon"}, "Ann Marie Smith", "AM", "Dr. Smith"},
        {"one word", store::AuthUser{"u", "", "Cher", ""}, "Cher", "C", "Dr. Cher"},
        {"no name: the mail's local part", store::AuthUser{"u", "jo.doe@x.org", "  ", ""}, "JO.DOE", "J", "Dr. JO.DOE"},
        {"nothing at all", store::AuthUser{"u", "", "", ""}, "USER", "U", "Dr. USER"},
        {"signed out", std::nullopt, "USER", "U", "Dr. USER"},
    };
    for (const Case &c : cases) {
        // Signed out is passed as a null pointer, so the rules must accept null.
        const store::AuthUser *u = c.user ? &*c.user : nullptr;
        EXPECT_EQ(userDisplayName(u), c.display) << c.what;
        EXPECT_EQ(userInitials(userDisplayName(u)), c.initials) << c.what;
        EXPECT_EQ(userTitle(u), c.title) << c.what;
    }
    // The display name falls back to USER, so blank text can reach this rule just by a direct
    // call.
    EXPECT_EQ(userInitials(""), "?");
    EXPECT_EQ(userInitials("   "), "?");
}

TEST(SidebarHeader, FavouritesBadgeAndTexts)
{
    const std::vector<Rec<db::Procedure>> procedures = {proc("tka", "knee"), proc("thr", "hip")};
    const std::vector<Rec<store::FavoriteRef>> favourites = {
        makeRec(store::FavoriteRef{"tka", std::nullopt}), makeRec(store::FavoriteRef{"deleted", std::nullopt}),
        makeRec(store::FavoriteRef{"thr", QString("dr_a")})};
    // Two of the three: tka and thr exist. The surgeon stored with thr makes no difference to the
    // count.
    EXPECT_EQ(favouriteCount(favourites, procedures), 2) << "a favourite whose procedure is gone is not counted";

    // Zero leaves the clause about procedures out, and one takes the singular.
    EXPECT_EQ(deleteQuestion("TKA", 0), "Delete \"TKA\"? This cannot be undone.");
    EXPECT_EQ(deleteQuestion("Knee", 1), "Delete \"Knee\" and its 1 procedure? This cannot be undone.");
    EXPECT_EQ(deleteQuestion("Knee", 5), "Delete \"Knee\" and its 5 procedures? This cannot be undone.");
    EXPECT_EQ(unionCount({"a", "b"}, {"c", "d", "e"}), 5);
    // b is on both sides and counts once; adding the sizes would give 4.
    EXPECT_EQ(unionCount({"a", "b"}, {"b", "c"}), 3);
    // The cut keeps the first 22 characters and adds the ellipsis.
    EXPECT_EQ(menuHeaderName("Total Knee Arthroplasty Revision"), QString("Total Knee Arthroplast…"));
    EXPECT_EQ(menuHeaderName("Short"), "Short");

    QStringList labels;
    for (const NavItem &n : navItems())
        labels << n.id;
    // The order is part of the check, as the labels are collected in the sequence navItems gives.
    EXPECT_EQ(labels, (QStringList{"procedures", "surgeons", "evidence", "videos", "favorites", "notes", "files", "links", "settings",
                                   "import_op"}));
}

TEST(SidebarHeader, PhotoSourcesOnlyFromTheAppDataFolderOrOurCloud)
{
    QTemporaryDir root;
    QTemporaryDir elsewhere;
    const QString data = root.path() + "/data";
    QDir().mkpath(data + "/user_profile");
    const QString inside = data + "/user_profile/profile_photo.png";
    const QString outside = elsewhere.path() + "/photo.png";
    // Both files exist, so a refusal is about where the file lies and not about a missing file.
    for (const QString &f : {inside, outside}) {
        QFile file(f);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // A link inside the data folder that points out of it.
    const QString link = data + "/user_profile/link.png";
    // Without the link its case would merely test a missing path, so the test stops here if it
    // cannot be made.
    ASSERT_TRUE(QFile::link(outside, link));
    const QString cloud = "http://127.0.0.1:54321";
    struct Case {
        const char *what;
        QString source;
        bool allowed;
    };
    // The dot segments climb from user_profile to data, to the root folder and to its parent,
    // where the second temporary folder also lies, so the path really reaches the outside file.
    // The address cases change one thing at a time: host, port, path or token.
    const std::vector<Case> cases = {
        {"a file under the data folder", inside, true},
        {"a file elsewhere", outside, false},
        {"dot segments climbing out", data + "/user_profile/../../../" + QFileInfo(elsewhere.path()).fileName() + "/photo.png", false},
        {"a link out of the folder", link, false},
        {"a relative path", "user_profile/profile_photo.png", false},
        {"empty", "", false},
        {"a file address", "file://" + inside, false},
        {"a signed address of our cloud", cloud + "/storage/v1/object/sign/bramblecrest-media/u/p.png?token=t", true},
        {"another host", "http://127.0.0.2:54321/storage/v1/object/sign/bramblecrest-media/u/p.png?token=t", false},
        {"another port", "http://127.0.0.1:1/storage/v1/object/sign/bramblecrest-media/u/p.png?token=t", false},
        {"our cloud, not a signed object", cloud + "/rest/v1/profiles?x=1", false},
        {"our cloud, climbing out of the signed path", cloud + "/storage/v1/object/sign/../../../rest/v1/x?token=t", false},
        {"signed path without its token", cloud + "/storage/v1/object/sign/bramblecrest-media/u/p.png", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isAllowedPhotoSource(c.source, data, cloud), c.allowed) << c.what;
    // The address is of the form accepted above; just the configured cloud is empty.
    EXPECT_FALSE(isAllowedPhotoSource(cloud + "/storage/v1/object/sign/b/p.png?token=t", data, ""))
        << "no cloud configured: no cloud address";
}

} // namespace
