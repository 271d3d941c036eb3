// The pointer-diffing list model: a re-read list keeps the rows (and the open editors) of elements
// that did not change, and the model always ends with exactly the new list.
#include "store/pointerListModel.h"

#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/dbTestUtil.h"
#include "support/grab.h"

#include <QLineEdit>
#include <QListView>
#include <QRandomGenerator>
#include <QStyledItemDelegate>
#include <gtest/gtest.h>

using namespace bc::store;
using bc::db::ProcedureStep;

namespace {

// Goes through makeRec on each call, so two calls with the same id and text still yield two
// distinct elements. The tests rely on this: passing the same variable again means "unchanged",
// calling step() again means "re-created".
Rec<ProcedureStep> step(qint64 id, const char *text)
{
    ProcedureStep s;
    s.id = id;
    s.step_text = QString::fromLatin1(text);
    return makeRec(s);
}

// Answers EditRole as well as DisplayRole because the views open real editors: with a string under
// EditRole the default delegate creates a QLineEdit filled with the step text, which the casts
// below need.
PointerListModel<ProcedureStep>::DataFn stepText()
{
    return [](const ProcedureStep &s, int role) -> QVariant {
        return role == Qt::DisplayRole || role == Qt::EditRole ? QVariant(s.step_text) : QVariant();
    };
}

// Reads through index() and data() as a view would, so a comparison covers the row count, the
// order and the displayed text together.
QStringList texts(const QAbstractItemModel &m)
{
    QStringList out;
    for (int r = 0; r < m.rowCount(); ++r)
        out << m.index(r, 0).data().toString();
    return out;
}

} // namespace

TEST(PointerListModel, ARereadKeepsTheEditorOfAnUnchangedRow)
{
    PointerListModel<ProcedureStep> model(stepText());
    const auto a = step(1, "Incision"), b = step(2, "Exposure"), c = step(3, "Closure");
    model.setList(makeList<ProcedureStep>({a, b, c}));

    QListView view;
    view.setModel(&model);
    view.resize(320, 200);
    view.show();
    // Persistent, so the model has to carry it along when rows shift; a plain QModelIndex would go
    // stale at the next setList.
    const QPersistentModelIndex editing = model.index(1);
    view.openPersistentEditor(editing);
    auto *editor = qobject_cast<QLineEdit *>(view.indexWidget(editing));
    ASSERT_TRUE(editor);
    // Changes only the widget; nothing is committed to the model, whose row still says "Exposure".
    // An editor that was closed and reopened would therefore show a different text.
    editor->setText("Exposure and retrac"); // the user is typing
    // setText leaves the cursor at the end, position 19, so finding it at 8 later shows that the
    // widget was not filled again either.
    editor->setCursorPosition(8);

    // Another device inserted a step at the top, rewrote the first and dropped the last; the store's
    // re-read reuses the element of the step being edited.
    const auto fresh = step(4, "Time-out");
    // Without a key function only the element itself identifies a row. From {a, b, c} to {fresh,
    // new step 1, b}, a and c go and two elements come in, although step 1 kept its id; b slides
    // from row 1 to row 2.
    model.setList(makeList<ProcedureStep>({fresh, step(1, "Skin incision"), b}));

    EXPECT_EQ(texts(model), QStringList({"Time-out", "Skin incision", "Exposure"}));
    EXPECT_TRUE(editing.isValid());
    EXPECT_EQ(editing.row(), 2);
    EXPECT_EQ(view.indexWidget(editing), editor) << "the same editor widget survives";
    EXPECT_EQ(editor->text(), "Exposure and retrac");
    EXPECT_EQ(editor->cursorPosition(), 8);
    const auto d = model.lastDiff();
    EXPECT_EQ(d.removed, 2);
    EXPECT_EQ(d.inserted, 2);
    bc::test::grabToPng(&view, "store_pointer_list_model");

    // An equal but new list of the same elements changes no row at all.
    model.setList(makeList<ProcedureStep>({fresh, (*model.list())[1], b}));
    // lastDiff describes the latest setList only, so the two removals and two insertions of the
    // step before must not show up here.
    EXPECT_EQ(model.lastDiff().removed + model.lastDiff().inserted + model.lastDiff().moved, 0);
}

TEST(PointerListModel, KeyedRowsAreUpdatedInPlace)
{
    // The second argument gives each element a key. An old and a new element with the same key
    // count as one row whose content changed, not as a removal plus an insertion.
    PointerListModel<ProcedureStep> model(stepText(), [](const ProcedureStep &s) { return QVariant(s.id); });
    const auto a = step(1, "Incision"), b = step(2, "Exposure");
    model.setList(makeList<ProcedureStep>({a, b}));
    QPersistentModelIndex second = model.index(1);
    // No row has the number -1, so the check below also fails if dataChanged is never emitted.
    int changedRow = -1;
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex &tl, const QModelIndex &) { changedRow = tl.row(); });

    // The step being typed into gets a new element on every keystroke: same id, new text.
    model.setList(makeList<ProcedureStep>({a, step(2, "Exposure of the joint")}));
    EXPECT_EQ(model.lastDiff().updated, 1);
    EXPECT_EQ(model.lastDiff().removed + model.lastDiff().inserted, 0);
    EXPECT_EQ(changedRow, 1);
    EXPECT_TRUE(second.isValid());
    // The index was taken before the change, so it shows that the row stayed while the element
    // behind it was replaced.
    EXPECT_EQ(second.data().toString(), "Exposure of the joint");

    // Moves keep rows too.
    model.setList(makeList<ProcedureStep>({(*model.list())[1], a}));
    EXPECT_EQ(second.row(), 0);
    // Swapping two rows costs one move: one row keeps its relative place and the other passes it.
    EXPECT_EQ(model.lastDiff().moved, 1);
}

TEST(PointerListModel, EndsWithExactlyTheNewListForAnyReshuffle)
{
    std::vector<Rec<ProcedureStep>> pool;
    for (int i = 0; i < 12; ++i)
        pool.push_back(step(i, QByteArray::number(i).constData()));
    for (bool keyed : {false, true}) {
        // An empty KeyFn leaves matching to element identity; the second pass runs the same lists
        // with matching by id.
        PointerListModel<ProcedureStep> model(stepText(), keyed ? PointerListModel<ProcedureStep>::KeyFn(
                                                                      [](const ProcedureStep &s) { return QVariant(s.id); })
                                                                : PointerListModel<ProcedureStep>::KeyFn());
        // Fixed seeds here and in the shuffle make a failing round repeatable. The generator
        // restarts for each pass and its draws do not depend on the mode, so both modes see the
        // same sequence of lists.
        QRandomGenerator rng(42);
        for (int round = 0; round < 200; ++round) {
            std::vector<Rec<ProcedureStep>> next;
            // About a third of the pool is left out each round, and about one in five of the rest
            // is replaced by a new element with equal id and text. Left-out steps can return
            // later, so removals, insertions, moves and replacements mix.
            for (const auto &p : pool)
                if (rng.bounded(3) != 0)
                    next.push_back(rng.bounded(5) == 0 ? step(p->id, p->step_text.toLatin1().constData()) : p);
            std::shuffle(next.begin(), next.end(), std::mt19937(round));
            // The repeated element brings the same pointer and the same key twice, and the model
            // still has to show a row for each occurrence.
            if (rng.bounded(4) == 0 && !next.empty())
                next.push_back(next.front()); // the same element twice
            model.setList(makeList(next));
            QStringList want;
            for (const auto &e : next)
                want << e->step_text;
            // Stops at the first mismatch, since each round diffs against the list left by the one
            // before.
            ASSERT_EQ(texts(model), want) << "round " << round << (keyed ? " keyed" : "");
            ASSERT_EQ(model.rowCount(), int(next.size()));
        }
    }
}

TEST(PointerListModel, ReusingUnchangedElementsOnAReread)
{
    std::vector<ProcedureStep> read;
    for (int i = 1; i <= 3; ++i)
        read.push_back(*step(i, QByteArray::number(i * 11).constData()));
    // With no old list there is nothing to reuse. The template argument is spelled out because it
    // cannot be deduced from nullptr.
    const List<ProcedureStep> first = reuseUnchanged<ProcedureStep>(nullptr, read);
    EXPECT_EQ(reuseUnchanged(first, read), first) << "nothing changed: the same list";

    auto byId = [](const ProcedureStep &s) { return QString::number(s.id); };
    // With ids as keys the old elements are found at other positions: id 1 moves from index 0 to
    // 1, id 2 from 1 to 2 and gets a new text, id 3 from 2 to 3.
    std::vector<ProcedureStep> reread = {*step(9, "new"), read[0], read[1], read[2]};
    reread[2].step_text = "edited";
    const auto next = reuseUnchanged(first, reread, byId);
    ASSERT_EQ(next->size(), 4u);
    EXPECT_EQ((*next)[1], (*first)[0]) << "moved down but unchanged: same element";
    EXPECT_NE((*next)[2], (*first)[1]) << "edited: a new element";
    EXPECT_EQ((*next)[3], (*first)[2]);
    EXPECT_EQ(reuseUnchanged(next, reread, byId), next);

    PointerListModel<ProcedureStep> model(stepText());
    model.setList(first);
    model.setList(next);
    // This model has no key function, so the edited step 2 counts as one removal and one
    // insertion; step 9 is the second insertion. Steps 1 and 3 are the reused elements and keep
    // their rows.
    EXPECT_EQ(model.lastDiff().removed, 1);
    EXPECT_EQ(model.lastDiff().inserted, 2);
}

TEST(PointerListModel, ABigReorderKeepsEveryRowAndEditorInOneStep)
{
    constexpr int kRows = 3000;
    std::vector<Rec<ProcedureStep>> rows;
    for (int i = 0; i < kRows; ++i)
        rows.push_back(step(i, QByteArray::number(i).constData()));
    PointerListModel<ProcedureStep> model(stepText(), [](const ProcedureStep &s) { return QVariant(s.id); });
    model.setList(makeList(rows));

    QListView view;
    view.setModel(&model);
    view.resize(320, 200);
    view.show();
    const QPersistentModelIndex editing = model.index(10);
    view.openPersistentEditor(editing);
    auto *editor = qobject_cast<QLineEdit *>(view.indexWidget(editing));
    ASSERT_TRUE(editor);
    editor->setText("typing");
    std::vector<QPersistentModelIndex> tracked;
    // First, second, middle and last row. The row dropped below, 2992, is not among them, so all
    // four indexes must stay valid.
    for (int r : {0, 1, 1500, kRows - 1})
        tracked.emplace_back(model.index(r));

    // Connected after the first setList, so the counters see only the signals of the reorder.
    int rowMoves = 0, layoutChanges = 0, removals = 0, inserts = 0;
    QObject::connect(&model, &QAbstractItemModel::rowsMoved, [&] { ++rowMoves; });
    QObject::connect(&model, &QAbstractItemModel::layoutChanged, [&] { ++layoutChanges; });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&] { ++removals; });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&] { ++inserts; });

    // Reversed, with one row dropped and one new row inserted at the top.
    std::vector<Rec<ProcedureStep>> reversed(rows.rbegin(), rows.rend());
    // Has to come before the insert, which would shift the positions: index 7 of the reversed list
    // is row 3000 - 1 - 7 = 2992.
    reversed.erase(reversed.begin() + 7); // row kRows - 8
    reversed.insert(reversed.begin(), step(kRows, "new"));
    model.setList(makeList(reversed));

    EXPECT_EQ(rowMoves, 0) << "a reorder is one layout change, not a move per row";
    EXPECT_EQ(layoutChanges, 1);
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(inserts, 1);
    const auto d = model.lastDiff();
    EXPECT_EQ(d.removed, 1);
    EXPECT_EQ(d.inserted, 1);
    // 2999 rows are kept, and in a full reversal no two of them stay in the same order. Just one
    // can stand still while the other 2998 move around it.
    EXPECT_EQ(d.moved, kRows - 2) << "every kept row but one has to move";
    ASSERT_EQ(model.rowCount(), kRows);
    EXPECT_EQ(model.index(0).data().toString(), "new");
    // New position of original row r: 1 (the insert) + its reversed position, less the dropped row above it.
    const auto where = [&](int r) { return 1 + (kRows - 1 - r) - (kRows - 1 - r > 7 ? 1 : 0); };
    for (const QPersistentModelIndex &p : tracked) {
        ASSERT_TRUE(p.isValid());
        // The text of each original row is its id in digits, so this ties the tracked index to the
        // element now at that position.
        EXPECT_EQ(p.data().toString().toInt(), reversed[size_t(p.row())]->id);
    }
    // Row 0 ends at 1 + 2999 - 1 = 2999, row 2999 at 1 + 0 - 0 = 1, and the edited row 10 at 1 +
    // 2989 - 1 = 2989.
    EXPECT_EQ(tracked[0].row(), where(0));
    EXPECT_EQ(tracked[3].row(), where(kRows - 1));
    EXPECT_EQ(editing.row(), where(10));
    EXPECT_EQ(view.indexWidget(editing), editor);
    EXPECT_EQ(editor->text(), "typing");
}

// A save followed by the store's re-read of the steps: the rows keep their ids in the vault, so the
// re-read reuses every unchanged element and the editor open in one of them stays.
class StepListReread : public bc::test::VaultTest {};

TEST_F(StepListReread, ASaveAndReReadKeepsEveryRowAndTheOpenEditor)
{
    openPersonalVault(QStringLiteral("aaaaaaaa-1111-4111-8111-111111111111"));
    bc::db::createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 0});
    bc::db::createProcedure({QStringLiteral("tka"), QStringLiteral("knee"), QStringLiteral("TKA"), {}});
    bc::db::createSurgeon({QStringLiteral("dr_a"), QStringLiteral("A")});
    // Stands in for the store's re-read: getSteps returns plain values, and reuseUnchanged matches
    // them by id against the old list, so that unchanged steps come back as the elements the model
    // already holds.
    const auto reread = [](const List<ProcedureStep> &old) {
        const QList<ProcedureStep> rows = bc::db::getSteps(QStringLiteral("tka"), QStringLiteral("dr_a"));
        return reuseUnchanged<ProcedureStep>(old, std::vector<ProcedureStep>(rows.begin(), rows.end()),
                                             [](const ProcedureStep &s) { return QString::number(s.id); });
    };
    QList<ProcedureStep> steps;
    for (const char *text : {"Incision", "Exposure", "Closure"}) {
        ProcedureStep s;
        s.step_text = QString::fromLatin1(text);
        steps << s;
    }
    bc::db::upsertSteps(QStringLiteral("tka"), QStringLiteral("dr_a"), steps);
    PointerListModel<ProcedureStep> model(stepText(), [](const ProcedureStep &s) { return QVariant(s.id); });
    // The steps were saved without an id being set, so the model is filled from a read and not
    // from the local list; its elements then carry the ids the later save and diff depend on.
    model.setList(reread(nullptr));

    QListView view;
    view.setModel(&model);
    view.show();
    const QPersistentModelIndex editing = model.index(1);
    view.openPersistentEditor(editing);
    QWidget *editor = view.indexWidget(editing);
    ASSERT_TRUE(editor);

    // The last step is edited and the list saved from what the store holds.
    QList<ProcedureStep> saved;
    // Copies the values out, ids included, so the edit below does not touch the elements the model
    // is showing.
    for (const auto &e : *model.list())
        saved << *e;
    saved[2].step_text = QStringLiteral("Layered closure");
    bc::db::upsertSteps(QStringLiteral("tka"), QStringLiteral("dr_a"), saved);
    model.setList(reread(model.list()));

    EXPECT_EQ(texts(model), QStringList({"Incision", "Exposure", "Layered closure"}));
    const auto d = model.lastDiff();
    // Holds only if the ids survive the save: a step coming back under a new id would have a new
    // key and count as one removal and one insertion.
    EXPECT_EQ(d.removed + d.inserted, 0);
    EXPECT_EQ(d.updated, 1);
    EXPECT_EQ(view.indexWidget(editing), editor) << "the editor of the step being typed in stays";
}
