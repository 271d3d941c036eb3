// The sidebar as a person uses it: the rail collapsing on a search, drops that reorder or move,
// the menus and their dialogs, the inline forms, the favourites, the header, accessible names, and
// pictures in both themes.
#include "support/lifecyclePorts.h"
#include "sidebarTestFixture.h"
#include "support/fakePorts.h"
#include "support/qtestRegistry.h"

#include "shell/ui/infoModal.h"
#include "shell/ui/newEntryForms.h"
#include "shell/ui/sidebarDialogs.h"
#include "shell/ui/sidebarMenus.h"
#include "shell/ui/sidebarUserMenu.h"
#include "support/grab.h"

#include "core/config.h"
#include "core/localStorage.h"
#include "store/keys.h"
#include "store/startup.h"

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QToolButton>
#include <qcoro/qcorotimer.h>
#include <sqlite3.h>

using namespace bc;
using namespace bc::shell;
using bc::test::SidebarRig;

namespace {

// Plays mouse, key and drag events into a complete sidebar and checks the outcome in the store's
// state, in the vault's rows and in the widgets' own text. Each test builds its own SidebarRig, so
// vault, store and window start fresh. Theme, palette and configuration belong to the whole
// program and outlast a rig. The helpers send a full drag or count the commits made during an
// action. Between one dialog or menu and the next, tests often run the event loop briefly, because
// lookups by type or name would otherwise meet the previous one.
qint64 orderOf(const QString &id) { return db::getProcedureById(id)->sort_order; }

// Drags a row onto another through the view's own drag events (the tree or the favourites).
void dropOnto(QAbstractItemView *tree, const QByteArray &payload, const QRect &target)
{
    QMimeData mime;
    // The payload is a kind letter, a colon and an id: "p:tka" is a procedure, "s:hip" a
    // specialty.
    mime.setData(QString::fromLatin1(ProcedureTree::kMimeType), payload);
    const QPointF at = target.center();
    // Enter, move and drop follow the order of a real drag, and go to the viewport because that is
    // where an item view gets its drag events. sendEvent handles each one before returning, so the
    // mime data may live on the stack.
    QDragEnterEvent enter(at.toPoint(), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tree->viewport(), &enter);
    QDragMoveEvent move(at.toPoint(), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tree->viewport(), &move);
    QDropEvent drop(at, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tree->viewport(), &drop);
}

// The number of committed transactions that changed the procedures table while fn ran.
int procedureCommitsDuring(const std::function<void()> &fn)
{
    // touched is raised by a row change and lowered at the commit, so a commit that changed other
    // tables alone is not counted.
    struct Count {
        bool touched = false;
        int commits = 0;
    } count;
    sqlite3 *raw = db::getActiveDb().raw();
    // SQLite takes plain function pointers, so the lambdas capture nothing and reach the counter
    // through the pointer passed along. The hook runs once per changed row: three reordered rows
    // raise the flag three times, yet make one commit.
    sqlite3_update_hook(
        raw,
        [](void *c, int, const char *, const char *table, sqlite3_int64) {
            if (QByteArray(table) == "procedures")
                static_cast<Count *>(c)->touched = true;
        },
        &count);
    sqlite3_commit_hook(
        raw,
        [](void *c) {
            auto *n = static_cast<Count *>(c);
            // Counts the commit if procedures changed since the last one. The 0 returned below
            // lets the commit go ahead; any other value would turn it into a rollback.
            n->commits += n->touched ? 1 : 0;
            n->touched = false;
            return 0;
        },
        &count);
    fn();
    // The hooks point at a local, so they must be removed before this function returns. A
    // connection holds one hook of each kind, so calls to this helper must not be nested.
    sqlite3_commit_hook(raw, nullptr, nullptr);
    sqlite3_update_hook(raw, nullptr, nullptr);
    return count.commits;
}

} // namespace

// QtTest runs each private slot as a test of its own, in the order they are declared.
class SidebarWidgetTest : public QObject {
    Q_OBJECT
private slots:
    void searchHidesTheRailAndShowMenuBringsItBack()
    {
        SidebarRig rig;
        Sidebar *sb = rig.sidebar;
        QVERIFY(sb->rail()->isVisible());
        // Keys arrive one by one, so "k" starts the search and "n" continues it.
        QTest::keyClicks(sb->searchBox(), "kn");
        QCOMPARE(rig.state().sidebarSearch, QString("kn"));
        QVERIFY(!sb->rail()->isVisible());
        QCOMPARE(sb->menuToggle()->text(), QString("▼ Show menu"));
        QCOMPARE(sb->listToggle()->text(), QString("▼ Shrink list · show menu"));

        QTest::mouseClick(sb->menuToggle(), Qt::LeftButton);
        QVERIFY(sb->rail()->isVisible());
        QCOMPARE(sb->menuToggle()->text(), QString("▲ Hide menu"));
        // The box now holds "kne". Lengthening the text stays within the same search, so the
        // choice made by the toggle still holds.
        QTest::keyClicks(sb->searchBox(), "e");
        QVERIFY2(sb->rail()->isVisible(), "shown again for the rest of this search");

        // Emptying the box ends the search and drops that choice; the "t" below starts afresh.
        sb->searchBox()->clear();
        QTest::keyClicks(sb->searchBox(), "t");
        QVERIFY2(!sb->rail()->isVisible(), "a new search collapses the rail again");
        // The list toggle acts on the same rule.
        QTest::mouseClick(sb->listToggle(), Qt::LeftButton);
        QVERIFY(sb->rail()->isVisible());
        sb->searchBox()->clear();
        // With an empty box the same button makes a lasting hide instead of one for the current
        // search.
        QTest::mouseClick(sb->menuToggle(), Qt::LeftButton);
        QVERIFY2(!sb->rail()->isVisible(), "the user's own hide");
        QCOMPARE(sb->menuToggle()->toolTip(), QString("Show navigation"));
    }

    void searchFiltersTheTreeAndLeavesEmptyGroupsOut()
    {
        SidebarRig rig;
        // A closed group reports no child rows in this model, so Knee has to be open before its
        // three can be counted.
        rig.open("knee");
        auto *model = rig.tree()->treeModel();
        QCOMPARE(model->rowCount(), 2);
        QCOMPARE(model->rowCount(rig.specialtyRow("knee")), 3);
        QTest::keyClicks(rig.sidebar->searchBox(), "hip");
        // Of the four names just "Total Hip Arthroplasty" holds the text, so Knee disappears and
        // Hip remains with a count of 1.
        QCOMPARE(model->rowCount(), 1);
        QCOMPARE(model->index(0, 0).data().toString(), QString("Hip"));
        QCOMPARE(model->index(0, 0).data(ProcedureTreeModel::CountRole).toInt(), 1);
    }

    void aDropOfOneProcedureOntoAnotherReordersInOneCall()
    {
        SidebarRig rig;
        rig.open("knee");
        // Kept so that the whole drop can be seen to add exactly one undo step, whatever number of
        // rows it renumbers.
        const auto undoBefore = rig.services->history().undoStack().size();
        // tka is dragged down from the first place to the third: tka 10, uka 20, pfa 30 becomes
        // uka 10, pfa 20, tka 30.
        const int commits = procedureCommitsDuring(
            [&] { dropOnto(rig.tree(), "p:tka", rig.rowRect(rig.procedureRow("pfa"))); });
        // All three rows change, so one commit shows they were written in a single transaction and
        // not row by row.
        QCOMPARE(commits, 1);
        QCOMPARE(orderOf("uka"), qint64(10));
        QCOMPARE(orderOf("pfa"), qint64(20));
        QCOMPARE(orderOf("tka"), qint64(30));
        QCOMPARE(rig.services->history().undoStack().size(), undoBefore + 1);
        QCOMPARE(rig.services->history().undoStack().back().label, QString("Reorder procedures"));
        // The tree shows the new order.
        const QModelIndex knee = rig.specialtyRow("knee");
        // The tree is read through its model after the drop, and Knee must still be open for these
        // child rows to exist.
        QCOMPARE(rig.tree()->treeModel()->index(0, 0, knee).data(ProcedureTreeModel::IdRole).toString(), QString("uka"));
        QCOMPARE(rig.tree()->treeModel()->index(2, 0, knee).data(ProcedureTreeModel::IdRole).toString(), QString("tka"));
    }

    void aDropOnAnotherSpecialtyMovesWithoutReordering()
    {
        SidebarRig rig;
        rig.open("knee");
        // Both groups must be open, since a closed one has no row for the drop to land on.
        rig.open("hip");
        // uka changes its specialty and nothing is renumbered: tka stays at 10 and pfa at 30, with
        // uka's old 20 left as a gap, and thr keeps its 10.
        dropOnto(rig.tree(), "p:uka", rig.rowRect(rig.procedureRow("thr")));
        QCOMPARE(db::getProcedureById("uka")->subspecialty_id, QString("hip"));
        QCOMPARE(orderOf("tka"), qint64(10));
        QCOMPARE(orderOf("pfa"), qint64(30));
        QCOMPARE(orderOf("thr"), qint64(10));
        // Onto a header: moved there; a specialty onto a specialty: reordered.
        dropOnto(rig.tree(), "p:tka", rig.rowRect(rig.specialtyRow("hip")));
        QCOMPARE(db::getProcedureById("tka")->subspecialty_id, QString("hip"));
        // Hip takes Knee's place at the top, and the two are numbered 10 and 20 from there.
        dropOnto(rig.tree(), "s:hip", rig.rowRect(rig.specialtyRow("knee")));
        const auto specialties = db::getSubspecialties();
        QCOMPARE(specialties[0].id, QString("hip"));
        QCOMPARE(specialties[0].sort_order, qint64(10));
        QCOMPARE(specialties[1].sort_order, qint64(20));
    }

    void favouritesTakeDropsByTheTreesRules()
    {
        SidebarRig rig;
        // Written straight into the store, with no starring by hand. The third favourite carries a
        // surgeon, so the drops below also meet a row tied to one.
        rig.services->store.set([](store::StoreState &s) {
            s.favorites = store::makeList<store::FavoriteRef>({store::makeRec(store::FavoriteRef{"tka", std::nullopt}),
                                                               store::makeRec(store::FavoriteRef{"pfa", std::nullopt}),
                                                               store::makeRec(store::FavoriteRef{"thr", QString("dr_a")})});
        });
        QTest::mouseClick(rig.sidebar->railButton("favorites"), Qt::LeftButton);
        QListWidget *list = rig.sidebar->favouritesList();
        QVERIFY(list->isVisible());
        // Looks the row up by the procedure id stored on the item, afresh before each drop,
        // because an earlier drop may have changed the list. An id that is not listed gives an
        // empty rectangle.
        const auto rowOf = [list](const QString &procId) {
            for (int i = 0; i < list->count(); ++i)
                if (list->item(i)->data(Qt::UserRole).toString() == procId)
                    return list->visualItemRect(list->item(i));
            return QRect();
        };
        // dropOnto sends its events directly, so these flags are checked separately: a real drag
        // needs the list to start one and its viewport to accept one.
        QVERIFY(list->dragEnabled() && list->viewport()->acceptDrops());

        // Onto a favourite of the same specialty: it takes that place, all orders in one call.
        const int commits = procedureCommitsDuring([&] { dropOnto(list, "p:tka", rowOf("pfa")); });
        QCOMPARE(commits, 1);
        // uka is not a favourite, yet it is renumbered too. A drop orders the whole specialty and
        // not just the rows this list shows.
        QCOMPARE(orderOf("uka"), qint64(10));
        QCOMPARE(orderOf("pfa"), qint64(20));
        QCOMPARE(orderOf("tka"), qint64(30));
        QCOMPARE(rig.services->history().undoStack().back().label, QString("Reorder procedures"));

        // Onto itself: nothing. Onto a favourite of another specialty: moved there, no order changed.
        QCOMPARE(procedureCommitsDuring([&] { dropOnto(list, "p:pfa", rowOf("pfa")); }), 0);
        dropOnto(list, "p:pfa", rowOf("thr"));
        QCOMPARE(db::getProcedureById("pfa")->subspecialty_id, QString("hip"));
        QCOMPARE(orderOf("pfa"), qint64(20));
        QCOMPARE(orderOf("thr"), qint64(10));
        // Still the four procedures of the rig: the move changed one and made no copy.
        QCOMPARE(rig.state().procedures->size(), size_t(4));

        // A row dragged from the tree lands by the same rules; a foreign payload is refused.
        dropOnto(list, "p:uka", rowOf("tka"));
        QCOMPARE(orderOf("tka"), qint64(10));
        QCOMPARE(orderOf("uka"), qint64(20));
        QMimeData text;
        // The text is a valid payload, so the refusal comes from the missing mime type and not
        // from the content.
        text.setText("p:tka");
        QDropEvent foreign(rowOf("tka").center(), Qt::MoveAction, &text, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &foreign);
        QVERIFY(!foreign.isAccepted());
        // The drops moved and reordered procedures; the list of favourites itself keeps its three
        // entries.
        QCOMPARE(list->count(), 3);
    }

    void deleteSpecialtyWaitsForTheCloudsCountAndDeletesWhatItCounted()
    {
        SidebarRig rig;
        QStringList asked;
        // The cloud answers reply when the gate fires.
        QTimer gate;
        gate.setSingleShot(true);
        // The lambda below holds this by reference and reads it when the gate fires, so the test
        // can change the answer between dialogs, even after a question was asked.
        std::optional<QStringList> reply = QStringList{"thr", "c1", "c2"};
        rig.services->structure.ports.cloudPeekSpecialtyProcedures = [&](QString id) -> QCoro::Task<std::optional<QStringList>> {
            asked << id;
            // An hour is longer than the test runs, so the gate opens just when the test restarts
            // it with 0.
            gate.start(3600 * 1000);
            co_await gate;
            co_return reply;
        };
        const auto open = [&](const QString &id) {
            rig.sidebar->confirmDeleteSpecialty(id);
            return rig.dialog<DeleteDialog>("deleteDialog");
        };
        const auto confirm = [](DeleteDialog *d) { return d->findChild<QPushButton *>("deleteConfirm"); };
        // Looks for a removal recorded under the open vault's tag, for the procedure itself and
        // not for one surgeon's card, hence the empty surgeon.
        const auto tombstoned = [&](const QString &proc) {
            return rig.services->card.isRemovedElsewhere(store::keys::vaultTag(rig.state()), proc, std::nullopt);
        };
        const QString offline("The cloud could not be reached, so only the procedures on this device are counted and deleted.");

        // The header's menu needs no open group; Hip is still closed here.
        ContextMenu *menu = rig.rightClick(rig.specialtyRow("hip"));
        QVERIFY(menu);
        // The first label is the menu's own title, followed by the actions and the dividers.
        QCOMPARE(SidebarRig::menuLabels(menu),
                 (QStringList{"Hip", "Rename", "---", "Delete Specialty", "---", "Group a Procedure"}));
        QVERIFY(SidebarRig::menuRow(menu, "Delete Specialty")->property("danger").toBool());
        QTest::mouseClick(SidebarRig::menuRow(menu, "Delete Specialty"), Qt::LeftButton);
        DeleteDialog *dialog = rig.dialog<DeleteDialog>("deleteDialog");
        QVERIFY(dialog);
        // This device's count at once; Delete waits for the cloud's.
        QCOMPARE(dialog->question(), QString("Delete \"Hip\" and its 1 procedure? This cannot be undone."));
        QCOMPARE(dialog->cloudNote(), QString("Checking the cloud for procedures not yet on this device…"));
        // A click now would act on a list that lacks the cloud's procedures, so the button is held
        // until the answer or the time limit.
        QVERIFY(!confirm(dialog)->isEnabled());
        // Asked once, with the id of the specialty and not its name.
        QCOMPARE(asked, QStringList{"hip"});
        // Restarting with 0 fires the gate on the next turn of the event loop, which QTRY_COMPARE
        // runs while it waits.
        gate.start(0);
        // The device holds thr and the cloud thr, c1 and c2. The union counts thr once, which
        // gives 3 and not 4.
        QTRY_COMPARE(dialog->question(), QString("Delete \"Hip\" and its 3 procedures? This cannot be undone."));
        QCOMPARE(dialog->cloudNote(), QString());
        QVERIFY(confirm(dialog)->isEnabled());
        QTest::mouseClick(confirm(dialog), Qt::LeftButton);
        // Vault and store are checked separately, since a delete that reached just one of them
        // would leave the screen and the disk apart.
        QCOMPARE(db::getSubspecialties().size(), 1);
        QCOMPARE(rig.state().subspecialties->size(), size_t(1));
        QVERIFY2(tombstoned("c1") && tombstoned("c2"), "the procedures only the cloud holds go with their specialty");

        // A cloud that cannot be read: the store's count, said to be this device's only.
        QTest::qWait(0);
        // An answer without a value means the cloud's procedures are unknown. An empty list would
        // mean that it holds none, and would bring no note.
        reply = std::nullopt;
        dialog = open("knee");
        gate.start(0);
        QTRY_COMPARE(dialog->cloudNote(), offline);
        // The three procedures of the rig under Knee; the count falls back to this device's list.
        QCOMPARE(dialog->question(), QString("Delete \"Knee\" and its 3 procedures? This cannot be undone."));
        QVERIFY(confirm(dialog)->isEnabled());
        // Closed without deleting, because Knee is needed again for the next case.
        dialog->close();

        // A cloud that does not answer in time: Delete goes on without it, and a late answer changes nothing.
        QTest::qWait(0);
        reply = QStringList{"late"};
        // A short wait makes the time limit pass within the test, while the gate is still shut for
        // its hour.
        rig.sidebar->findChild<SidebarMenus *>()->setCloudWait(20);
        dialog = open("knee");
        QCOMPARE(dialog->cloudNote(), QString("Checking the cloud for procedures not yet on this device…"));
        QTRY_COMPARE(dialog->cloudNote(), offline);
        QVERIFY(confirm(dialog)->isEnabled());
        // The answer arrives after the dialog gave up on it. Had "late" been taken in, the
        // question would say 4.
        gate.start(0);
        QTest::qWait(20);
        QCOMPARE(dialog->question(), QString("Delete \"Knee\" and its 3 procedures? This cannot be undone."));
        // tka was counted in the question and is marked as removed; late was not counted, so it
        // must not be marked.
        QTest::mouseClick(confirm(dialog), Qt::LeftButton);
        QVERIFY(db::getSubspecialties().isEmpty());
        QVERIFY(tombstoned("tka"));
        QVERIFY(!tombstoned("late"));
    }

    void procedureMenuAndItsDialogs()
    {
        SidebarRig rig;
        rig.open("knee");
        ContextMenu *menu = rig.rightClick(rig.procedureRow("uka"));
        // The title is cut after 22 characters, which here falls on the space after "Knee", so the
        // space stays in front of the ellipsis.
        QCOMPARE(SidebarRig::menuLabels(menu), (QStringList{"Unicompartmental Knee …", "Rename", "Add to Group", "Move to Specialty…", "---",
                                                           "Delete Procedure"}));
        // Group, then the menu offers change and removal.
        QTest::mouseClick(SidebarRig::menuRow(menu, "Add to Group"), Qt::LeftButton);
        auto *group = rig.dialog<TextEditDialog>("groupDialog");
        QVERIFY(group);
        // The spaces check that the group's name is trimmed before it is stored, as the body part
        // "Partial" below shows.
        group->edit()->setText("  Partial ");
        QTest::keyClick(group->edit(), Qt::Key_Return);
        QCOMPARE(db::getProcedureById("uka")->body_part, QString("Partial"));
        // One turn of the event loop lets the used menu and dialog go, so that the next lookup
        // finds the new one.
        QTest::qWait(0);
        menu = rig.rightClick(rig.procedureRow("uka"));
        // The rows depend on the procedure: uka has a body part now, so "Add to Group" has given
        // way to changing and removing it.
        QVERIFY(SidebarRig::menuRow(menu, "Change Group"));
        QTest::mouseClick(SidebarRig::menuRow(menu, "Remove from Group"), Qt::LeftButton);
        QCOMPARE(db::getProcedureById("uka")->body_part, QString());

        // Rename: blank closes without change; a name is trimmed.
        QTest::qWait(0);
        rig.sidebar->openRenameProcedure("uka");
        auto *rename = rig.dialog<TextEditDialog>("renameDialog");
        QCOMPARE(rename->edit()->text(), QString("Unicompartmental Knee Arthroplasty"));
        rename->edit()->setText(" UKA ");
        // Calls the dialog's confirm directly; the Return key was covered by the group dialog
        // above.
        rename->confirm();
        QCOMPARE(db::getProcedureById("uka")->name, QString("UKA"));

        // Move: the current specialty is marked and disabled.
        QTest::qWait(0);
        rig.sidebar->openMoveDialog("uka");
        auto *move = rig.window->findChild<MoveDialog *>();
        // The buttons are told apart by their text, so a reworded "(current)" would leave the
        // pointer null and fail the check below.
        QPushButton *current = nullptr, *hip = nullptr;
        for (QPushButton *b : move->findChildren<QPushButton *>()) {
            if (b->text() == "Knee (current)")
                current = b;
            if (b->text() == "Hip")
                hip = b;
        }
        QVERIFY(current && !current->isEnabled());
        // The click on a specialty moves at once, with no further button to press.
        QTest::mouseClick(hip, Qt::LeftButton);
        QCOMPARE(db::getProcedureById("uka")->subspecialty_id, QString("hip"));

        // Delete: the plain question, and a failure shown with the name.
        QTest::qWait(0);
        rig.sidebar->confirmDeleteProcedure("pfa");
        auto *del = rig.window->findChild<DeleteDialog *>();
        // A procedure has nothing under it, so the question carries no count.
        QCOMPARE(del->question(), QString("Delete \"Patellofemoral Arthroplasty\"? This cannot be undone."));
        QTest::mouseClick(del->findChild<QPushButton *>("deleteConfirm"), Qt::LeftButton);
        QVERIFY(!db::getProcedureById("pfa"));
        QTest::qWait(0);
        // Makes the next delete fail inside SQLite: the abort undoes the statement and hands the
        // text back as its error. pfa was deleted before the trigger existed, so just tka meets
        // it.
        db::dbExecute("CREATE TRIGGER no_delete BEFORE DELETE ON procedures BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
        rig.sidebar->confirmDeleteProcedure("tka");
        QTest::mouseClick(rig.window->findChild<DeleteDialog *>()->findChild<QPushButton *>("deleteConfirm"), Qt::LeftButton);
        QVERIFY(db::getProcedureById("tka"));
        // Compares the start alone, as what follows the name is the text of the error.
        QVERIFY2(rig.dialogs.calls.last().startsWith("message|Bramblecrest|Failed to delete \"Total Knee Arthroplasty\": "),
                 qPrintable(rig.dialogs.calls.last()));
    }

    void groupAProcedureAndBodyPartGroups()
    {
        SidebarRig rig;
        rig.open("knee");
        rig.sidebar->groupAProcedure("knee");
        auto *prompt = rig.dialog<TextEditDialog>("groupPrompt");
        // Matches no procedure under Knee, so a message takes the place of the second dialog.
        prompt->edit()->setText("zzz");
        prompt->confirm();
        QCOMPARE(rig.dialogs.calls.last(), QString("message|Bramblecrest|Procedure not found in this subspecialty."));

        QTest::qWait(0);
        rig.sidebar->groupAProcedure("knee");
        prompt = rig.dialog<TextEditDialog>("groupPrompt");
        // Part of a name is enough and case does not matter: of Knee's three just "Patellofemoral
        // Arthroplasty" holds it.
        prompt->edit()->setText("FEMORAL");
        prompt->confirm();
        TextEditDialog *group = nullptr;
        // The group dialog opens after the prompt has closed, so it is looked up again until it is
        // there. The assignment inside the check keeps the pointer for the lines below.
        QTRY_VERIFY((group = rig.dialog<TextEditDialog>("groupDialog")));
        group->edit()->setText("Patella");
        group->confirm();
        QCOMPARE(db::getProcedureById("pfa")->body_part, QString("Patella"));

        // The body-part group comes first, expanded, then the ungrouped rows.
        auto *model = rig.tree()->treeModel();
        const QModelIndex knee = rig.specialtyRow("knee");
        // Three rows again, but different ones: the Patella group holding pfa, then tka and uka.
        QCOMPARE(model->rowCount(knee), 3);
        const QModelIndex part = model->index(0, 0, knee);
        QCOMPARE(part.data().toString(), QString("Patella"));
        QCOMPARE(model->rowCount(part), 1);
        QVERIFY(rig.tree()->isExpanded(part));
        // A click on the group's header closes it.
        QTest::mouseClick(rig.tree()->viewport(), Qt::LeftButton, {}, rig.rowRect(part).center());
        // The index is asked for anew, because one taken before the click need not fit the tree
        // after it.
        QCOMPARE(model->rowCount(model->index(0, 0, rig.specialtyRow("knee"))), 0);

        // Rename and remove the group through its menu.
        ContextMenu *menu = rig.rightClick(model->index(0, 0, rig.specialtyRow("knee")));
        // A body-part group has its own short menu, without a delete: removing it takes the
        // procedures out of the group and keeps them.
        QCOMPARE(SidebarRig::menuLabels(menu), (QStringList{"Patella", "Rename Group", "Remove Group (ungroup all)"}));
        QTest::mouseClick(SidebarRig::menuRow(menu, "Rename Group"), Qt::LeftButton);
        auto *rename = rig.dialog<TextEditDialog>("renameGroupPrompt");
        rename->edit()->setText(" Front ");
        rename->confirm();
        QCOMPARE(db::getProcedureById("pfa")->body_part, QString("Front"));
        QTest::qWait(0);
        rig.sidebar->removeGroup("knee", "Front");
        // The procedure itself is still there; its body part alone is cleared.
        QCOMPARE(db::getProcedureById("pfa")->body_part, QString());
    }

    void inlineFormsAddOrExplain()
    {
        SidebarRig rig;
        Sidebar *sb = rig.sidebar;
        // Found by its label, since it has no accessor on the sidebar.
        QPushButton *newSpecialty = nullptr;
        for (QPushButton *b : sb->findChildren<QPushButton *>())
            if (b->text() == "+ New Specialty")
                newSpecialty = b;
        QTest::mouseClick(newSpecialty, Qt::LeftButton);
        QVERIFY(sb->specialtyForm()->isVisible());
        // Spaces and case do not make a new name: this counts as the existing Knee, and the
        // message shows the stored spelling.
        QTest::keyClicks(sb->specialtyNameBox(), " knee ");
        QTest::keyClick(sb->specialtyNameBox(), Qt::Key_Return);
        QCOMPARE(rig.dialogs.calls.last(), QString("message|Bramblecrest|Failed to add specialty: \"Knee\" is already in this vault."));
        QVERIFY2(sb->specialtyForm()->isVisible(), "the form stays as it was");
        sb->specialtyNameBox()->setText("Spine");
        QTest::keyClick(sb->specialtyNameBox(), Qt::Key_Return);
        QVERIFY(!sb->specialtyForm()->isVisible());
        // Knee, Hip and the new Spine; the refused attempt added nothing.
        QCOMPARE(rig.state().subspecialties->size(), size_t(3));

        // The procedure form with CPT matches, ticked; Escape empties and closes.
        SidebarHooks hooks;
        // Answers for names containing "knee" alone, so the matches turn up while the name is
        // being typed and not before.
        hooks.suggestCptCodes = [](const QString &name) {
            std::vector<CptSuggestion> out;
            if (name.contains("knee", Qt::CaseInsensitive))
                out.push_back({"27447", "Knee arthroplasty, total"});
            return out;
        };
        sb->setHooks(hooks);
        rig.services->nav.requestAddProcedure();
        QVERIFY(sb->procedureForm()->isVisible());
        // The sidebar resets the request once it has opened the form, so later changes of state do
        // not open it again.
        QCOMPARE(rig.state().addProcedureRequested, qint64(0));
        // The focus may move on a later turn of the event loop, so the test waits for it before
        // typing.
        QTRY_VERIFY(sb->procedureNameBox()->hasFocus());
        QTest::keyClicks(sb->procedureNameBox(), "Revision Knee");
        QVERIFY(sb->cptBox()->isVisible());
        const auto checks = sb->cptBox()->findChildren<QCheckBox *>();
        QCOMPARE(checks.size(), 1);
        QCOMPARE(checks[0]->accessibleName(), QString("27447 — Knee arthroplasty, total"));
        QVERIFY(checks[0]->isChecked());
        // Picks the entry by the specialty's id, which is the combo box's data, and not by its
        // label.
        sb->procedureSpecialtyBox()->setCurrentIndex(sb->procedureSpecialtyBox()->findData("hip"));
        QTest::keyClick(sb->procedureNameBox(), Qt::Key_Return);
        // The id is made from the name: lower case, with an underscore for the space.
        const auto added = db::getProcedureById("revision_knee");
        QVERIFY(added);
        QCOMPARE(added->subspecialty_id, QString("hip"));
        // The box was ticked from the start, so the code is stored without a further click.
        QVERIFY(added->cpt_codes->contains("27447"));
        QVERIFY(!sb->procedureForm()->isVisible());
        QCOMPARE(sb->procedureNameBox()->text(), QString());

        // No specialty at all: the information dialog.
        rig.services->store.set([](store::StoreState &s) { s.subspecialties = store::emptyList<db::Subspecialty>(); });
        rig.services->nav.requestAddProcedure();
        sb->procedureNameBox()->setText("Anything");
        sb->submitProcedureForm();
        auto *info = rig.window->findChild<InfoModal *>();
        QVERIFY(info);
        QCOMPARE(info->titleLabel()->text(), QString("Add a specialty first"));
        QVERIFY(info->findChild<QLabel *>("infoModalMessage")->text().startsWith("Every procedure needs to belong to a specialty."));
        QTest::keyClick(sb->procedureNameBox(), Qt::Key_Escape);
    }

    // Long CPT matches wrap inside the sidebar and scroll past a few rows; the sidebar keeps its
    // width, so the card beside it is not squeezed.
    void theSidebarKeepsItsWidthWithLongCptMatches()
    {
        for (const auto mode : {theme::Mode::Light, theme::Mode::Dark}) {
            // The theme is set before the rig is built, so the widgets are laid out with its fonts
            // and margins from the beginning.
            theme::setCurrentMode(mode);
            qApp->setPalette(theme::palette(mode));
            qApp->setStyleSheet(theme::styleSheet(mode));
            SidebarRig rig;
            Sidebar *sb = rig.sidebar;
            QWidget *main = rig.window->findChild<QWidget *>("mainArea");
            // Lets the first layout finish, so that the width kept below is a settled one to
            // compare against.
            QTest::qWait(0);
            QCOMPARE(sb->width(), kSidebarWidth);
            const int mainWidth = main->width();
            SidebarHooks hooks;
            hooks.suggestCptCodes = [](const QString &) {
                std::vector<CptSuggestion> out;
                // Six long texts, with codes 27440 to 27445, are there to strain both directions:
                // the length must wrap and the number must scroll.
                for (int i = 0; i < 6; ++i)
                    out.push_back({QString::number(27440 + i),
                                   "Arthroplasty, knee, condyle and plateau; medial AND lateral compartments with or "
                                   "without patella resurfacing (total knee arthroplasty)"});
                return out;
            };
            sb->setHooks(hooks);
            rig.services->nav.requestAddProcedure();
            QTest::keyClicks(sb->procedureNameBox(), "Total knee");
            // Gives the layout time to react to the matches; a sidebar that grows would do so by
            // now.
            QTest::qWait(20);
            QCOMPARE(sb->width(), kSidebarWidth);
            // The main area takes the rest of the row, so a wider sidebar would show here as a
            // narrower one.
            QCOMPARE(main->width(), mainWidth);
            QVERIFY(sb->cptBox()->isVisible());
            QVERIFY2(sb->cptBox()->height() <= kCptListMaxHeight + 40, "the matches scroll inside the form");
            const QRect inside = sb->rect();
            for (QLabel *label : sb->cptBox()->findChildren<QLabel *>("cptLabel")) {
                // A label's position is relative to its own parent, so it is mapped to the sidebar
                // first. The right edge alone is checked, because rows below the visible part are
                // left to scrolling.
                const QRect r(label->mapTo(sb, QPoint(0, 0)), label->size());
                QVERIFY2(r.right() <= inside.right(), qPrintable(label->text()));
            }
            // The wrapped text ticks its box as the box itself does.
            QLabel *first = sb->cptBox()->findChildren<QLabel *>("cptLabel").first();
            QCheckBox *firstBox = sb->cptBox()->findChildren<QCheckBox *>().first();
            QVERIFY(firstBox->isChecked());
            QTest::mouseClick(first, Qt::LeftButton);
            QVERIFY(!firstBox->isChecked());
            // Each theme gets a file name of its own, so the second pass does not overwrite the
            // first.
            bc::test::grabToPng(rig.window.get(),
                                QString("sidebar-cpt-") + (mode == theme::Mode::Light ? "light" : "dark"));
        }
        // Mode and style sheet belong to the application, and the next test would otherwise start
        // in the dark theme.
        theme::setCurrentMode(theme::Mode::Light);
        qApp->setStyleSheet(QString());
    }

    // While searching, the groups holding a match are open (a header closes its group for this
    // search only); a search that finds nothing says so.
    void aSearchOpensMatchingGroupsAndSaysWhenNothingMatches()
    {
        SidebarRig rig;
        auto *model = rig.tree()->treeModel();
        // Knee starts closed, so rows seen after typing come from the search.
        QCOMPARE(model->rowCount(rig.specialtyRow("knee")), 0);
        // Part of all four procedure names, so both groups keep their full content.
        QTest::keyClicks(rig.sidebar->searchBox(), "arthro");
        QCOMPARE(model->rowCount(rig.specialtyRow("knee")), 3);
        QCOMPARE(model->rowCount(rig.specialtyRow("hip")), 1);
        QVERIFY2(!rig.state().openSpecialties->value("knee"), "the search leaves the stored open groups alone");
        // Closing Knee by its header leaves Hip open, so the choice is kept for each group.
        QTest::mouseClick(rig.tree()->viewport(), Qt::LeftButton, {}, rig.rowRect(rig.specialtyRow("knee")).center());
        QCOMPARE(model->rowCount(rig.specialtyRow("knee")), 0);
        QCOMPARE(model->rowCount(rig.specialtyRow("hip")), 1);
        QVERIFY(!rig.sidebar->findChild<QLabel *>("noMatches")->isVisible());

        // Adds to the text in the box, which becomes "arthrozzz", and the message quotes it whole.
        QTest::keyClicks(rig.sidebar->searchBox(), "zzz");
        QLabel *none = rig.sidebar->findChild<QLabel *>("noMatches");
        QVERIFY(none->isVisible());
        QCOMPARE(none->text(), QString("No procedures match “arthrozzz”."));
        QCOMPARE(model->rowCount(), 0);

        rig.sidebar->searchBox()->clear();
        QVERIFY(!none->isVisible());
        QCOMPARE(model->rowCount(), 2);
        // Back to the stored state, in which Knee was closed all along.
        QCOMPARE(model->rowCount(rig.specialtyRow("knee")), 0);
        QTest::keyClicks(rig.sidebar->searchBox(), "knee");
        // Knee was closed by hand during the last search; that choice ended with it.
        QVERIFY2(model->rowCount(rig.specialtyRow("knee")) > 0, "a new search opens the groups again");
    }

    // Names a screen reader reads: the search box's clear button, the group counts, and the
    // Favorites row that is both current and counting.
    void namesOfTheClearButtonCountsAndTheCurrentFavourites()
    {
        SidebarRig rig;
        // Qt shows the clear button while the box holds text, so one letter is typed to have it on
        // the screen.
        QTest::keyClicks(rig.sidebar->searchBox(), "a");
        QToolButton *clear = nullptr;
        // The search box may hold other tool buttons, so the visible one is taken; the last
        // visible one wins.
        for (QToolButton *b : rig.sidebar->searchBox()->findChildren<QToolButton *>())
            clear = b->isVisible() ? b : clear;
        QVERIFY(clear);
        // Asked through the accessibility interface, which is what a screen reader gets, and not
        // from the widget's property.
        QCOMPARE(QAccessible::queryAccessibleInterface(clear)->text(QAccessible::Name), QString("Clear search"));
        rig.sidebar->searchBox()->clear();

        // Both groups are closed, so the numbers must come from the procedures themselves and not
        // from the rows shown. Hip covers the singular.
        const std::pair<const char *, const char *> counts[] = {{"knee", "3 procedures"}, {"hip", "1 procedure"}};
        for (const auto &[id, text] : counts)
            QCOMPARE(rig.specialtyRow(id).data(Qt::AccessibleDescriptionRole).toString(), QString(text));

        rig.services->store.set([](store::StoreState &s) {
            s.favorites = store::makeList<store::FavoriteRef>({store::makeRec(store::FavoriteRef{"tka", std::nullopt})});
        });
        QTest::mouseClick(rig.sidebar->railButton("favorites"), Qt::LeftButton);
        QAccessibleInterface *fav = QAccessible::queryAccessibleInterface(rig.sidebar->railButton("favorites"));
        // Both facts stand in one description, so being the current screen does not hide the
        // number of favourites.
        QCOMPARE(fav->text(QAccessible::Description), QString("Current screen, 1 starred"));
        // Neither current nor counting, so there is nothing to describe.
        QCOMPARE(QAccessible::queryAccessibleInterface(rig.sidebar->railButton("procedures"))->text(QAccessible::Description),
                 QString());
    }

    // "Search Everywhere" is shown only when its panel is in the program, and opens it.
    void searchEverywhereOnlyWithItsPanel()
    {
        SidebarRig rig;
        QVERIFY(!rig.sidebar->searchEverywhereButton()->isVisible());
        // Counts the calls, so the last check shows that one click opens the panel once.
        int opened = 0;
        SidebarHooks hooks;
        hooks.openSearchEverywhere = [&] { ++opened; };
        // The button follows the hooks at once, on the sidebar already on the screen.
        rig.sidebar->setHooks(hooks);
        QVERIFY(rig.sidebar->searchEverywhereButton()->isVisible());
        QTest::mouseClick(rig.sidebar->searchEverywhereButton(), Qt::LeftButton);
        QCOMPARE(opened, 1);
    }

    void railFavouritesAndHeader()
    {
        SidebarRig rig;
        Sidebar *sb = rig.sidebar;
        // With no hooks and nothing made available, these screens have no content to show, so
        // their buttons stay out of the rail.
        for (const char *hidden : {"surgeons", "evidence", "videos", "notes", "files", "links", "settings", "import_op"})
            QVERIFY2(!sb->railButton(hidden)->isVisible(), hidden);
        QVERIFY(sb->railButton("procedures")->isVisible());
        QVERIFY(sb->railButton("procedures")->property("current").toBool());
        sb->setNavAvailable("settings", true);
        QVERIFY(sb->railButton("settings")->isVisible());
        // Return and Space must both press a rail button, so each is tried on a different one.
        QTest::keyClick(sb->railButton("settings"), Qt::Key_Return);
        QCOMPARE(rig.state().activeNav, QString("settings"));
        QTest::keyClick(sb->railButton("procedures"), Qt::Key_Space);
        QCOMPARE(rig.state().activeNav, QString("procedures"));
        QTest::mouseClick(sb->railButton("settings"), Qt::LeftButton);
        QCOMPARE(rig.state().activeNav, QString("settings"));
        int opened = 0;
        SidebarHooks hooks;
        // Import is an action and not a screen: it calls the hook, and the current screen stays
        // "settings" as checked below.
        hooks.openImportWizard = [&] { ++opened; };
        sb->setHooks(hooks);
        QCOMPARE(sb->railButton("import_op")->accessibleName(), QString("Import Op Report…"));
        QTest::mouseClick(sb->railButton("import_op"), Qt::LeftButton);
        QCOMPARE(opened, 1);
        QCOMPARE(rig.state().activeNav, QString("settings"));

        // The badge counts favourites whose procedure exists; the panel lists them.
        QVERIFY(!sb->favouritesBadge()->isVisible());
        // One of the three names a procedure that does not exist, so badge and list must both come
        // to 2.
        rig.services->store.set([](store::StoreState &s) {
            s.favorites = store::makeList<store::FavoriteRef>({store::makeRec(store::FavoriteRef{"tka", std::nullopt}),
                                                               store::makeRec(store::FavoriteRef{"gone", std::nullopt}),
                                                               store::makeRec(store::FavoriteRef{"thr", QString("dr_a")})});
        });
        QCOMPARE(sb->favouritesBadge()->text(), QString("2"));
        QTest::mouseClick(sb->railButton("favorites"), Qt::LeftButton);
        QCOMPARE(rig.state().activeNav, QString("favorites"));
        QListWidget *list = sb->favouritesList();
        QVERIFY(list->isVisible());
        QCOMPARE(list->count(), 2);
        // The row for thr comes second because the missing one is skipped. Its surgeon is shown by
        // name on a second line, looked up from the stored id.
        QCOMPARE(list->item(1)->text(), QString("★  Total Hip Arthroplasty\n     Dr. Ada Alder"));
        // Opening a favourite selects its procedure and returns to the procedures screen. The
        // surgeon checked below is the one the rig starts with.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
        QCOMPARE(rig.state().selectedProcId, store::OptText("thr"));
        QCOMPARE(rig.state().activeSurgeonId, store::OptText("dr_a"));
        QCOMPARE(rig.state().activeNav, QString("procedures"));

        // Header: title, role line and the status with its dot. Without a cloud project a failed
        // sync is a calm state, not a red failure.
        QCOMPARE(sb->titleLabel()->text(), QString("Dr. Alder"));
        // The address is kept and put back at the end, as overrides reach beyond this test.
        const QString cloudUrl = bc::config(bc::cfg::cloudUrl);
        // Set before the state changes, so that the status drawn for "error" already sees that no
        // cloud is configured.
        bc::setConfigOverride(bc::cfg::cloudUrl, QString());
        rig.services->store.set([](store::StoreState &s) { s.syncStatus = QStringLiteral("error"); });
        QCOMPARE(sb->statusText()->text(), QString("Saved on this computer · no cloud set up"));
        QVERIFY(sb->statusDot()->styleSheet().contains("#64748b"));
        // Any configured address makes the status speak of syncing again; this test does not sync
        // with it.
        bc::setConfigOverride(bc::cfg::cloudUrl, QStringLiteral("http://127.0.0.1:9"));
        // The three fields change in one step, so the status is not drawn from a half-changed
        // state. One pending change takes the singular.
        rig.services->store.set([](store::StoreState &s) {
            s.syncStatus = QStringLiteral("idle");
            s.realtimeLive = true;
            s.syncPendingCount = 1;
        });
        QCOMPARE(sb->statusText()->text(), QString("1 change waiting to send"));
        QVERIFY(sb->statusDot()->styleSheet().contains("#f59e0b"));
        rig.services->store.set([&](store::StoreState &s) {
            s.syncPendingCount = 0;
            // The age comes out as minus five seconds, which must read as "just now" and not as a
            // negative time.
            s.lastSyncedAt = rig.clock.nowMs() + 5000; // a sync stamped ahead of the clock
        });
        QCOMPARE(sb->statusText()->text(), QString("Up to date · just now"));
        // Three minutes and five seconds, less the five seconds the stamp was ahead, leave an age
        // of exactly three minutes.
        rig.clock.advance(3 * 60'000 + 5000);
        // The 30-second clock redraws the age.
        QTimer *clock = nullptr;
        // Found by its interval, so a change of the 30 seconds in the sidebar has to be made here
        // as well.
        for (QTimer *t : sb->findChildren<QTimer *>())
            if (t->interval() == 30000)
                clock = t;
        QVERIFY(clock && clock->isActive());
        // Emits the timer's signal by hand, so the redraw happens without waiting half a minute.
        // The fake clock moved, but no state changed, so nothing else would redraw the text.
        QVERIFY(QMetaObject::invokeMethod(clock, "timeout"));
        QCOMPARE(sb->statusText()->text(), QString("Up to date · 3m ago"));
        bc::setConfigOverride(bc::cfg::cloudUrl, cloudUrl);
    }

    void userMenuPhotoStaysInsideTheAppDataFolder()
    {
        SidebarRig rig;
        UserMenu *menu = rig.sidebar->userMenu();
        QVERIFY(!menu->hasPhoto());
        // A photo under the app data folder is shown; "Remove Photo" deletes its file.
        QDir(rig.appData.path()).mkpath("user_profile");
        const QString inside = rig.appData.path() + "/user_profile/profile_photo.png";
        // A small image that can really be decoded, and that serves again for the other cases
        // below.
        QImage img(8, 8, QImage::Format_RGB32);
        img.fill(Qt::blue);
        QVERIFY(img.save(inside));
        // The menu finds its photo by the path stored under this key; reloadPhoto reads it again.
        localStorage().setItem(UserMenu::kPhotoPathKey, inside);
        menu->reloadPhoto();
        QVERIFY(menu->hasPhoto());
        // The scripted answer to the question that removePhoto asks first.
        rig.dialogs.answers = {true};
        menu->removePhoto();
        QCOMPARE(rig.dialogs.calls.last(), QString("confirm|Confirm|Remove profile photo?"));
        QVERIFY(!QFile::exists(inside));
        // File and stored path go together, or the menu would look for a photo that no longer
        // exists.
        QVERIFY(!localStorage().getItem(UserMenu::kPhotoPathKey));
        QVERIFY(!menu->hasPhoto());

        // A path elsewhere is neither shown nor deleted.
        QTemporaryDir other;
        const QString outside = other.path() + "/photo.png";
        QVERIFY(img.save(outside));
        // The file is a valid picture just like the first, so its place alone decides.
        localStorage().setItem(UserMenu::kPhotoPathKey, outside);
        menu->reloadPhoto();
        QVERIFY(!menu->hasPhoto());
        rig.dialogs.answers = {true};
        menu->removePhoto();
        // Removing clears the stored path but leaves the file, which is not in the app data
        // folder.
        QVERIFY(QFile::exists(outside));
        QVERIFY(!localStorage().getItem(UserMenu::kPhotoPathKey));

        // Upload through the picker; the popover offers change and removal afterwards.
        menu->setPhotoPicker([&]() -> std::optional<QString> {
            img.save(inside);
            localStorage().setItem(UserMenu::kPhotoPathKey, inside);
            return inside;
        });
        menu->openPopover();
        QPushButton *upload = menu->popover()->findChild<QPushButton *>("uploadPhoto");
        QCOMPARE(upload->text(), QString("↑ Upload Photo"));
        QTest::mouseClick(upload, Qt::LeftButton);
        QVERIFY(menu->hasPhoto());
        QTest::qWait(0);
        // Opened a second time because the label and the remove button depend on whether there is
        // a photo when the popover is built.
        menu->openPopover();
        QCOMPARE(menu->popover()->findChild<QPushButton *>("uploadPhoto")->text(), QString("↑ Change Photo"));
        QVERIFY(menu->popover()->findChild<QPushButton *>("removePhoto"));
    }

    void everyControlHasAnAccessibleName()
    {
        SidebarRig rig;
        rig.open("knee");
        QCOMPARE(rig.tree()->accessibleName(), QString("Procedures"));
        QVERIFY(rig.sidebar->findChild<QWidget *>("procedureTree"));
        // A failed check inside a lambda leaves the lambda alone, so the test goes on and the
        // failure is still recorded.
        const auto check = [](QWidget *root) {
            for (QWidget *w : root->findChildren<QWidget *>()) {
                // Looks at the visible widgets that the Tab key can reach; the others are not
                // where a keyboard user lands.
                if (!w->isVisible() || !(w->focusPolicy() & Qt::TabFocus))
                    continue;
                QAccessibleInterface *a = QAccessible::queryAccessibleInterface(w);
                QVERIFY2(a && !a->text(QAccessible::Name).trimmed().isEmpty(),
                         qPrintable(QString("%1 %2").arg(w->metaObject()->className(), w->objectName())));
            }
        };
        // The sidebar is checked with Knee open, then the menu on its own, because the menu is not
        // open during the first check.
        check(rig.sidebar);
        ContextMenu *menu = rig.rightClick(rig.procedureRow("tka"));
        check(menu);
        // Tree rows are read by their names, and a row selected from outside (assistive technology)
        // opens as a click would; arrow keys only move.
        QAccessibleInterface *tree = QAccessible::queryAccessibleInterface(rig.tree());
        QVERIFY(tree);
        QCOMPARE(tree->text(QAccessible::Name), QString("Procedures"));
        menu->dismiss();
        QTest::qWait(0);
        rig.tree()->setFocus();
        // Sets the current row from code and then moves it by key. The selected procedure must
        // still be empty, or walking through the tree would open each row on the way.
        rig.tree()->setCurrentIndex(rig.procedureRow("tka"));
        QTest::keyClick(rig.tree(), Qt::Key_Down);
        QTest::qWait(0);
        QCOMPARE(rig.state().selectedProcId, store::OptText());
        // A screen reader's "toggle" on a row opens that row, nested or not (not the row at its
        // position in the flattened tree).
        const auto toggleByName = [tree](const QString &name) {
            // An accessible tree lists its cells flat, nested rows included, so the row is found
            // by name and not by a position. False means that no cell of that name offers an
            // action.
            for (int i = 0; i < tree->childCount(); ++i) {
                QAccessibleInterface *cell = tree->child(i);
                if (cell && cell->text(QAccessible::Name) == name && cell->actionInterface()) {
                    // The same action an assistive tool would send, in place of a mouse click.
                    cell->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
                    return true;
                }
            }
            return false;
        };
        QVERIFY(toggleByName("Patellofemoral Arthroplasty"));
        // The row may open on a later turn of the event loop, hence the waiting compare. pfa lies
        // inside Knee, at a deeper level than the headers.
        QTRY_COMPARE(rig.state().selectedProcId, store::OptText("pfa"));
        QVERIFY(toggleByName("Unicompartmental Knee Arthroplasty"));
        QTRY_COMPARE(rig.state().selectedProcId, store::OptText("uka"));
        QVERIFY(toggleByName("Hip"));
        // On a specialty the same action opens its group, and here it is the stored state that
        // changes.
        QTRY_VERIFY(rig.state().openSpecialties->value("hip"));
    }

    void logOutAndRefreshThroughTheLifecycle()
    {
        SidebarRig rig;
        // Holds the refresh until finish is called, so the state in between can be examined at
        // leisure.
        test::FakePull pull;
        store::LifecyclePorts ports = bc::test::testLifecyclePorts();
        // The life cycle keeps a pointer to the pull, which is declared before it and so outlives
        // it.
        ports.pull = &pull;
        store::AppLifecycle life(*rig.services, ports);
        Sidebar *sb = rig.sidebar;
        QVERIFY2(!sb->logoutButton()->isVisible(), "nothing to log out of or pull without the life cycle");
        sb->setLifecycle(&life);
        QVERIFY(sb->logoutButton()->isVisible());

        // Answers the question with no, so the user must still be signed in afterwards.
        rig.dialogs.answers = {false};
        QTest::mouseClick(sb->logoutButton(), Qt::LeftButton);
        QCOMPARE(rig.dialogs.calls.last(), QString("confirm|Log Out|Log out of Bramblecrest?"));
        QVERIFY(rig.state().isAuthenticated);

        QTest::mouseClick(sb->refreshButton(), Qt::LeftButton);
        QVERIFY(pull.waiting());
        // Disabled while the pull runs, so a second click cannot start another.
        QVERIFY(!sb->refreshButton()->isEnabled());
        QCOMPARE(sb->refreshButton()->toolTip(), QString("Refreshing…"));
        // The progress reaches the tooltip and the label through the store and not from the pull.
        rig.services->store.set([](store::StoreState &s) { s.syncProgress = 40; });
        QCOMPARE(sb->refreshButton()->toolTip(), QString("Refreshing… 40%"));
        QLabel *syncing = sb->findChild<QLabel *>("syncingLabel");
        QVERIFY(syncing->isVisible());
        QCOMPARE(syncing->text(), QString("Syncing… 40%"));
        // Ends the pull with a failure. The button must come back in that case too, or there would
        // be no way to try again.
        pull.finish(store::PullOutcome{false, QString("offline")});
        QVERIFY2(sb->refreshButton()->isEnabled(), "usable again after a failed refresh");
        QCOMPARE(sb->refreshButton()->toolTip(), QString("Pull the latest changes from the cloud"));
        QVERIFY(!syncing->isVisible());
        // The life cycle was declared after the rig and is destroyed before it, so the sidebar has
        // to let go of the pointer first.
        sb->setLifecycle(nullptr);
    }

    void picturesInLightAndDark()
    {
        // A new rig for each theme, so the search text, the group and the selection of the first
        // pass do not show in the second.
        for (const auto mode : {theme::Mode::Light, theme::Mode::Dark}) {
            theme::setCurrentMode(mode);
            qApp->setPalette(theme::palette(mode));
            qApp->setStyleSheet(theme::styleSheet(mode));
            const QString name = mode == theme::Mode::Light ? "light" : "dark";
            SidebarRig rig;
            store::AppLifecycle life(*rig.services, bc::test::testLifecyclePorts());
            rig.sidebar->setLifecycle(&life);
            const bool dark = mode == theme::Mode::Dark;
            rig.services->store.set([dark](store::StoreState &s) {
                s.realtimeLive = true;
                // The dark pass also shows a sync at 40%, so the two sets of pictures cover a
                // resting and a busy status.
                if (dark) {
                    s.syncStatus = "syncing";
                    s.syncProgress = 40;
                }
                // Marks two of the four procedures as filled, so both kinds of row are in the
                // picture.
                store::FillIndex filled;
                filled.shared = {"tka", "thr"};
                s.filledTemplates = store::makeRec(filled);
                s.favorites = store::makeList<store::FavoriteRef>({store::makeRec(store::FavoriteRef{"tka", std::nullopt})});
                s.selectedProcId = QString("uka");
            });
            // Puts pfa in a body-part group, so the open Knee shows a nested header as well.
            rig.services->structure.setProcedureGroup("pfa", "Patella");
            rig.open("knee");
            rig.open("hip");
            // Gives the window time to lay out and paint before it is grabbed; the later waits do
            // the same.
            QTest::qWait(10);
            bc::test::grabToPng(rig.window.get(), "sidebar-" + name);
            rig.rightClick(rig.procedureRow("uka"));
            QTest::qWait(10);
            bc::test::grabToPng(rig.window.get(), "sidebar-menu-" + name);
            // Dismissed first, or the menu would still lie over the next picture.
            rig.window->findChild<ContextMenu *>()->dismiss();
            rig.sidebar->confirmDeleteSpecialty("knee");
            QTest::qWait(10);
            bc::test::grabToPng(rig.window.get(), "sidebar-delete-" + name);
            // Closed without confirming, because the search pictures below need Knee's procedures.
            rig.window->findChild<DeleteDialog *>()->close();
            QTest::keyClicks(rig.sidebar->searchBox(), "arthro");
            QTest::qWait(10);
            bc::test::grabToPng(rig.window.get(), "sidebar-search-" + name);
            // Continues the text to "arthrozzz", which matches nothing and brings up the message.
            QTest::keyClicks(rig.sidebar->searchBox(), "zzz");
            QTest::qWait(10);
            bc::test::grabToPng(rig.window.get(), "sidebar-no-match-" + name);
            // Detached at the end of each pass, since life is destroyed before the rig that holds
            // the sidebar.
            rig.sidebar->setLifecycle(nullptr);
        }
        theme::setCurrentMode(theme::Mode::Light);
        qApp->setStyleSheet(QString());
    }
};

// The class with Q_OBJECT is defined in this source file, so its moc output is included below,
// after the class is complete.
BC_QTEST_MAIN(SidebarWidgetTest)
#include "sidebarWidgetTest.moc"
