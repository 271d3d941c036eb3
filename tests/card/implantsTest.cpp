// The Implants tab: the row editor saves when focus leaves the row (not between its inputs) with only
// the changed fields, its conflict notice, an empty name, and the technique guide size guard.
#include "cardScreenHarness.h"
#include "support/qtestRegistry.h"

#include "card/ui/implantsTab.h"
#include "card/ui/techniqueGuides.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace bc;
using bc::test::CardScreenHarness;

class ImplantsTabTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CardScreenHarness> h;

    card::ImplantsTab *tab() const { return qobject_cast<card::ImplantsTab *>(h->screen->body()); }
    db::Implant stored() const { return db::getImplants(QStringLiteral("tka"), QStringLiteral("dr_a")).value(0); }

private slots:
    void init()
    {
        h = std::make_unique<CardScreenHarness>();
        QVERIFY(h->services().list.addImplant(QJsonObject{{"implant_name", "Stem"}, {"size", "12"}, {"detail", "cemented"}}));
        h->setTab(QStringLiteral("Implants"));
        QVERIFY(tab());
    }
    void cleanup() { h.reset(); }

    void savesOnLeavingTheRowNotBetweenItsInputs()
    {
        tab()->startEdit(0);
        QList<QLineEdit *> inputs = tab()->rowInputs();
        QCOMPARE(inputs.size(), 3);
        QVERIFY(inputs[0]->hasFocus());
        inputs[1]->setFocus();
        inputs[1]->selectAll();
        QTest::keyClicks(inputs[1], QStringLiteral("14"));
        inputs[2]->setFocus(); // still inside the row
        h->settle();
        QCOMPARE(stored().size.value_or(QString()), QStringLiteral("12"));
        QCOMPARE(tab()->rowInputs().size(), 3);

        const int callsBefore = h->fixture.calls.value(QStringLiteral("getImplants"));
        tab()->addInputs()[0]->setFocus(); // out of the row
        h->settle();
        QCOMPARE(stored().size.value_or(QString()), QStringLiteral("14"));
        QCOMPARE(stored().implant_name, QStringLiteral("Stem"));
        QCOMPARE(stored().detail.value_or(QString()), QStringLiteral("cemented"));
        QVERIFY(tab()->rowInputs().isEmpty());
        Q_UNUSED(callsBefore);
        // Only the size went to the store: its undo entry restores just that field.
        h->services().undo.undo();
        QCOMPARE(stored().size.value_or(QString()), QStringLiteral("12"));
    }

    void emptyNameEndsWithoutSaveAndConflictKeepsText()
    {
        tab()->startEdit(0);
        auto *name = tab()->rowInputs()[0];
        name->selectAll();
        QTest::keyClick(name, Qt::Key_Backspace);
        QTest::keyClick(name, Qt::Key_Return);
        h->settle();
        QVERIFY(tab()->rowInputs().isEmpty());
        QCOMPARE(stored().implant_name, QStringLiteral("Stem"));

        tab()->startEdit(0);
        auto *size = tab()->rowInputs()[1];
        size->setFocus();
        size->selectAll();
        QTest::keyClicks(size, QStringLiteral("16"));
        QVERIFY(h->services().list.updateImplant(stored().id, QJsonObject{{"size", "13"}}));
        h->settle();
        QTest::keyClick(tab()->rowInputs()[1], Qt::Key_Return);
        h->settle();
        QVERIFY(tab()->notice()->isVisible());
        QCOMPARE(tab()->notice()->text(), card::ImplantsTab::kChangedWhileTyping);
        QCOMPARE(tab()->rowInputs()[1]->text(), QStringLiteral("16"));
        QCOMPARE(stored().size.value_or(QString()), QStringLiteral("13"));
    }

    void tooLargeGuideIsRefusedBeforeAnyCopy()
    {
        auto *guides = h->window->findChild<card::TechniqueGuides *>();
        QVERIFY(guides);
        int staged = 0;
        card::GuideFileOps ops;
        ops.pick = [] { return QStringLiteral("/picked/Huge guide.pdf"); };
        ops.size = [](const QString &) { return std::optional<qint64>(160 * 1048576LL); };
        ops.stage = [&](const QString &, const QString &) {
            ++staged;
            return QStringLiteral("/copied");
        };
        guides->setFileOps(ops);
        guides->upload();
        QCOMPARE(staged, 0);
        QCOMPARE(h->dialogs.calls.size(), 1);
        QVERIFY(h->dialogs.calls[0].startsWith(QStringLiteral("message|File too large|“Huge guide.pdf” is 160 MB")));
        QVERIFY(h->state().media->empty());
        QVERIFY(guides->uploadButton()->isEnabled());
    }
};

BC_QTEST_MAIN(ImplantsTabTest)
#include "implantsTest.moc"
