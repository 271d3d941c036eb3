// The Case Cart tab: inline rename (no-op for the same name, conflict notice when renamed elsewhere),
// delete after a confirmation, and the add row.
#include "cardScreenHarness.h"
#include "support/qtestRegistry.h"

#include "card/ui/caseCartTab.h"

#include <QLabel>
#include <QLineEdit>

using namespace bc;
using bc::test::CardScreenHarness;

// Each test starts on the Case Cart tab with one instrument, "Saw". The tests type and press keys
// as a user would, settle, and compare the store's names with the tab.
class CaseCartTabTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CardScreenHarness> h;

    // Looked up at each use because the screen may replace its body. Gives null when another tab
    // is open.
    card::CaseCartTab *tab() const { return qobject_cast<card::CaseCartTab *>(h->screen->body()); }
    QStringList names() const
    {
        QStringList out;
        for (const auto &i : *h->state().instruments)
            out << i->name;
        return out;
    }
    // Empties the box first, as a rename starts with the old name in it, and sends real key
    // presses so the change counts as typing.
    void retype(QLineEdit *box, const QString &text)
    {
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Backspace);
        QTest::keyClicks(box, text);
    }

private slots:
    void init()
    {
        h = std::make_unique<CardScreenHarness>();
        QVERIFY(h->services().list.addInstrument(QStringLiteral("Saw")));
        h->setTab(QStringLiteral("Instruments"));
        QVERIFY(tab());
    }
    void cleanup() { h.reset(); }

    void renameSavesTrimmedNameAndSameNameSavesNothing()
    {
        tab()->startRename(0);
        retype(tab()->renameBox(), QStringLiteral("  Saw "));
        // "  Saw " trims to the stored "Saw", so Enter must close the box without adding an undo
        // entry.
        const int undoBefore = int(h->services().history().undoStack().size());
        QTest::keyClick(tab()->renameBox(), Qt::Key_Return);
        h->settle();
        QVERIFY(!tab()->renameBox());
        QCOMPARE(int(h->services().history().undoStack().size()), undoBefore);

        tab()->startRename(0);
        retype(tab()->renameBox(), QStringLiteral("  Oscillating saw "));
        QTest::keyClick(tab()->renameBox(), Qt::Key_Return);
        h->settle();
        QCOMPARE(names(), (QStringList{"Oscillating saw"}));
    }

    void renamedElsewhereShowsNoticeAndKeepsTextUntilCancel()
    {
        tab()->startRename(0);
        retype(tab()->renameBox(), QStringLiteral("Mine"));
        // Changes the same instrument through the store while "Mine" is still in the box, which
        // stands for a rename made elsewhere.
        QVERIFY(h->services().list.updateInstrument(h->state().instruments->at(0)->id, QJsonObject{{"name", "Theirs"}}));
        h->settle();
        // The stored name is no longer the one this rename began with, so Enter must neither
        // overwrite "Theirs" nor discard what was typed.
        QTest::keyClick(tab()->renameBox(), Qt::Key_Return);
        h->settle();
        QVERIFY(tab()->notice()->isVisible());
        QCOMPARE(tab()->notice()->text(), card::CaseCartTab::kChangedWhileTyping);
        QCOMPARE(tab()->renameBox()->text(), QStringLiteral("Mine"));
        QCOMPARE(names(), (QStringList{"Theirs"}));
        QTest::keyClick(tab()->renameBox(), Qt::Key_Escape);
        h->settle();
        QVERIFY(!tab()->renameBox());
        QCOMPARE(names(), (QStringList{"Theirs"}));
    }

    void deleteAsksFirstAndAddClearsTheBox()
    {
        // The answer is set before the click, because the confirmation takes it during the click.
        h->dialogs.answers = {false};
        QVERIFY(h->focusRow(QStringLiteral("Saw")));
        h->find(QStringLiteral("Delete Saw"))->click();
        h->settle();
        QCOMPARE(h->dialogs.calls, (QStringList{"confirm|Confirm|Delete \"Saw\"?"}));
        QCOMPARE(names(), (QStringList{"Saw"}));
        h->dialogs.answers = {true};
        // The row is focused again, since its buttons show while it has the focus and find skips
        // hidden ones.
        QVERIFY(h->focusRow(QStringLiteral("Saw")));
        h->find(QStringLiteral("Delete Saw"))->click();
        h->settle();
        QVERIFY(names().isEmpty());

        QTest::keyClicks(tab()->addBox(), QStringLiteral(" Retractor "));
        QTest::keyClick(tab()->addBox(), Qt::Key_Return);
        h->settle();
        QCOMPARE(names(), (QStringList{"Retractor"}));
        QVERIFY(tab()->addBox()->text().isEmpty());
    }
};

BC_QTEST_MAIN(CaseCartTabTest)
#include "caseCartTest.moc"
