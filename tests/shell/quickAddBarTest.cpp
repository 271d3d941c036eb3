// The quick-add bar in a window on an in-memory vault: its pills, openQuickAdd, the three forms with
// their errors, the "procedure first" chain, and closing by Escape, "Cancel" or a press outside.
#include "support/storePorts.h"
#include "support/qtestRegistry.h"

#include "db/catalogueRepo.h"
#include "db/vault.h"
#include "shell/ui/quickAddBar.h"
#include "store/services.h"
#include "support/logCapture.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace bc;
using namespace bc::shell;

namespace {

// Wraps each row as a store record and keeps the order, giving the list type that StoreState
// holds.
template <class T> store::List<T> quickAddList(const QList<T> &rows)
{
    std::vector<store::Rec<T>> out;
    for (const T &r : rows)
        out.push_back(store::makeRec(r));
    return store::makeList(std::move(out));
}

// Stands in for the code suggestions the bar is given. The match is case-sensitive, so "Total Knee
// Arthroplasty" yields two codes and "Hip Arthroscopy" none; two are needed so that a test can
// untick one and see the other saved.
std::vector<CptSuggestion> quickAddKneeCodes(const QString &name)
{
    if (!name.contains(QLatin1String("Knee")))
        return {};
    return {{"27447", "Knee replacement"}, {"27486", "Knee revision, one part"}};
}

// Builds the whole chain a test needs: vault, specialty rows, services, then a shown window with
// the bar and a button beside it. Each test makes its own rig, so no rows or typed text carry
// over.
struct QuickAddRig {
    explicit QuickAddRig(QStringList specialties = {})
    {
        // The vault has to be open before the specialty rows can be written to it.
        db::initMemoryVault();
        int order = 10;
        // The id is the name in lower case, so "Spine" gets "spine", which the surgeon test
        // checks. The sum is taken before the value is used: the first row gets order 20, the
        // second 30.
        for (const QString &name : specialties)
            db::createSubspecialty({name.toLower(), name, order += 10});
        services = std::make_unique<store::StoreServices>(bc::test::testStorePorts());
        // Copies the vault's rows into the store. The two are separate: a test further down
        // empties the store's list while the row stays in the vault.
        services->store.set([](store::StoreState &s) { s.subspecialties = quickAddList(db::getSubspecialties()); });
        window = std::make_unique<QWidget>();
        window->resize(1024, 700);
        auto *col = new QVBoxLayout(window.get());
        // Made without a parent; adding it to the layout hands it to the window, which then owns
        // it and deletes it.
        bar = new QuickAddBar(QuickAddGroups{services->store, services->structure}, quickAddKneeCodes);
        col->addWidget(bar);
        outside = new QPushButton("Elsewhere");
        col->addWidget(outside);
        col->addStretch();
        window->show();
        // Key clicks and focus checks depend on an active window. The result of the wait is
        // dropped, so a timeout does not fail the test at this point.
        window->activateWindow();
        (void)QTest::qWaitForWindowActive(window.get());
    }
    ~QuickAddRig()
    {
        // The order matters: the bar was built on the services' store, so the window goes first,
        // then the services, and the vault closes last.
        window.reset();
        services.reset();
        db::closeAllVaults();
    }
    const store::StoreState &state() const { return services->state(); }
    QLineEdit *box(QuickAddForm f) const { return bar->nameBox(f); }
    // A real mouse click, so it toggles: pressing the pill of the open form closes that form.
    void press(QuickAddForm f) const { QTest::mouseClick(bar->pill(f), Qt::LeftButton); }
    // Reads the names from the store rather than the vault, so it shows what the interface would
    // list after an add.
    QStringList specialtyNames() const
    {
        QStringList out;
        for (const auto &s : *state().subspecialties)
            out << s->name;
        return out;
    }

    std::unique_ptr<store::StoreServices> services;
    std::unique_ptr<QWidget> window;
    // Both raw pointers belong to the window and are valid only until it is reset.
    QuickAddBar *bar = nullptr;
    QPushButton *outside = nullptr;
};

} // namespace

class QuickAddBarTest : public QObject {
    Q_OBJECT
private slots:
    // The add is refused before anything changes: the list still holds one name, and the box keeps
    // the text exactly as typed, blanks included, although the message quotes it trimmed.
    void aDuplicateSpecialtyIsShownWithTheNameKept()
    {
        QuickAddRig rig({"Trauma"});
        rig.press(QuickAddForm::Specialty);
        QCOMPARE(rig.bar->openForm(), QuickAddForm::Specialty);
        QVERIFY(rig.bar->pill(QuickAddForm::Specialty)->isChecked());
        QTest::keyClicks(rig.box(QuickAddForm::Specialty), " trauma ");
        QTest::keyClick(rig.box(QuickAddForm::Specialty), Qt::Key_Return);
        QCOMPARE(rig.bar->errorText(), QStringLiteral("\"trauma\" already exists."));
        QVERIFY(rig.bar->errorLabel()->isVisible());
        QCOMPARE(rig.box(QuickAddForm::Specialty)->text(), QStringLiteral(" trauma "));
        QCOMPARE(rig.specialtyNames(), QStringList({"Trauma"}));
        // Typing clears the error.
        QTest::keyClicks(rig.box(QuickAddForm::Specialty), "x");
        QCOMPARE(rig.bar->errorText(), QString());
        QVERIFY(!rig.bar->errorLabel()->isVisible());
    }

    // Follows the chain from an empty vault to a filed procedure, checking at the handover that
    // the first form is cleared and the new specialty is already chosen in the second.
    void procedureFirstAddsTheSpecialtyThenFilesTheProcedureUnderIt()
    {
        // No specialties, which is what turns the request for a procedure into the specialty form.
        QuickAddRig rig;
        openQuickAdd("procedure");
        QCOMPARE(rig.bar->openForm(), QuickAddForm::Specialty);
        QVERIFY(rig.bar->procedureFirst());
        QVERIFY(rig.bar->hintLabel()->isVisible());
        QCOMPARE(rig.bar->hintLabel()->text(), kProcedureFirstHint);
        QTest::keyClicks(rig.box(QuickAddForm::Specialty), "Arthroplasty");
        // Return submits. Because the form was opened on the way to a procedure, success opens the
        // procedure form instead of closing the bar.
        QTest::keyClick(rig.box(QuickAddForm::Specialty), Qt::Key_Return);
        QCOMPARE(rig.specialtyNames(), QStringList({"Arthroplasty"}));
        // Taken from the store so that the combo box and the saved row can both be compared with
        // the same id.
        const QString specialtyId = rig.state().subspecialties->front()->id;

        QCOMPARE(rig.bar->openForm(), QuickAddForm::Procedure);
        QVERIFY(!rig.bar->procedureFirst());
        QVERIFY(!rig.bar->hintLabel()->isVisible());
        QCOMPARE(rig.box(QuickAddForm::Specialty)->text(), QString());
        // The choice is compared by the id in the item's data, not by its label, since the id is
        // what the procedure is filed under.
        QCOMPARE(rig.bar->procedureSpecialtyBox()->currentData().toString(), specialtyId);

        QTest::keyClicks(rig.box(QuickAddForm::Procedure), "Total Knee Arthroplasty");
        // The boxes are looked up after typing because they come from the suggestions for the
        // typed name. They start ticked, so leaving them alone accepts every suggested code.
        const auto ticks = rig.bar->cptChecklist()->findChildren<QCheckBox *>();
        QCOMPARE(ticks.size(), 2);
        QVERIFY(ticks[0]->isChecked() && ticks[1]->isChecked());
        QCOMPARE(ticks[0]->accessibleName(), QStringLiteral("27447 — Knee replacement"));
        // Unticking 27486 leaves 27447 alone to be saved, which proves that the ticks, and not the
        // suggestions, decide the stored codes.
        ticks[1]->setChecked(false);
        QTest::keyClick(rig.box(QuickAddForm::Procedure), Qt::Key_Return);

        const QList<db::Procedure> procs = db::getProcedures();
        QCOMPARE(procs.size(), 1);
        QCOMPARE(procs[0].name, QStringLiteral("Total Knee Arthroplasty"));
        QCOMPARE(procs[0].subspecialty_id, specialtyId);
        // The codes may be absent, so their presence is tested before they are read.
        QVERIFY(procs[0].cpt_codes && procs[0].cpt_codes->contains("27447") && !procs[0].cpt_codes->contains("27486"));
        QCOMPARE(rig.bar->openForm(), QuickAddForm::None);
        QCOMPARE(rig.box(QuickAddForm::Procedure)->text(), QString());
        // The keyboard stays at the bar.
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(rig.bar->pill(QuickAddForm::Procedure)));
    }

    // Separates two outcomes of Return: a blank name is ignored without a message, while a name
    // the store refuses gives an error and a log line. In both cases the form stays open.
    void failuresAreShownWithTheValuesKeptAndBlanksDoNothing()
    {
        QuickAddRig rig({"Hip"});
        // A name of blanks does nothing.
        rig.press(QuickAddForm::Procedure);
        QTest::keyClicks(rig.box(QuickAddForm::Procedure), "   ");
        QTest::keyClick(rig.box(QuickAddForm::Procedure), Qt::Key_Return);
        QCOMPARE(rig.bar->openForm(), QuickAddForm::Procedure);
        QCOMPARE(rig.bar->errorText(), QString());
        QVERIFY(db::getProcedures().isEmpty());

        // The store refuses a name without a letter or digit: shown and logged, the text stays.
        rig.box(QuickAddForm::Procedure)->setText("+++");
        // Starts after the blank attempt and stays in place for both refusals, procedure and
        // surgeon.
        test::LogCapture log;
        QTest::keyClick(rig.box(QuickAddForm::Procedure), Qt::Key_Return);
        QVERIFY(!rig.bar->errorText().isEmpty());
        // The log line must carry the same reason that the bar shows, so the two cannot drift
        // apart.
        QVERIFY(log.contains("Quick add procedure failed: " + rig.bar->errorText()));
        QCOMPARE(rig.box(QuickAddForm::Procedure)->text(), QStringLiteral("+++"));
        QCOMPARE(rig.bar->openForm(), QuickAddForm::Procedure);

        // Switches straight from the failed procedure form to the surgeon form, without closing
        // the first.
        rig.press(QuickAddForm::Surgeon);
        QCOMPARE(rig.bar->errorText(), QString()); // opening a form clears the error
        rig.box(QuickAddForm::Surgeon)->setText("***");
        QTest::keyClick(rig.box(QuickAddForm::Surgeon), Qt::Key_Return);
        QVERIFY(log.contains("Quick add surgeon failed: "));
        QCOMPARE(rig.box(QuickAddForm::Surgeon)->text(), QStringLiteral("***"));
    }

    void theProcedureFormWithoutSpecialtiesShowsItsError()
    {
        // One specialty must exist at first, or the pill would open the specialty form and this
        // error could not be reached.
        QuickAddRig rig({"Hip"});
        rig.press(QuickAddForm::Procedure);
        QTest::keyClicks(rig.box(QuickAddForm::Procedure), "Hip Arthroscopy");
        // The last specialty goes while the form is open.
        rig.services->store.set([](store::StoreState &s) { s.subspecialties = store::emptyList<db::Subspecialty>(); });
        QTest::keyClick(rig.box(QuickAddForm::Procedure), Qt::Key_Return);
        QCOMPARE(rig.bar->errorText(), kNoSpecialtyError);
        QVERIFY(db::getProcedures().isEmpty());
    }

    // Submits with the button where the other tests use Return, so both ways of sending a form are
    // covered.
    void aSurgeonIsAddedUnderTheChosenSpecialty()
    {
        QuickAddRig rig({"Hip", "Spine"});
        rig.press(QuickAddForm::Surgeon);
        QComboBox *choice = rig.bar->surgeonSpecialtyBox();
        QCOMPARE(choice->itemText(0), QStringLiteral("All Specialties"));
        // The two specialties plus the leading "All Specialties" entry make three.
        QCOMPARE(choice->count(), 3);
        choice->setCurrentIndex(choice->findText("Spine"));
        QTest::keyClicks(rig.box(QuickAddForm::Surgeon), "  Dr. Noor Haddad ");
        QTest::mouseClick(rig.bar->findChild<QPushButton *>("quickAddSubmit"), Qt::LeftButton);
        const QList<db::Surgeon> surgeons = db::getSurgeons();
        QCOMPARE(surgeons.size(), 1);
        QCOMPARE(surgeons[0].name, QStringLiteral("Dr. Noor Haddad"));
        // Accepts the specialty in either the list or the single field; "spine" is the id the rig
        // derived from the name.
        QVERIFY(surgeons[0].subspecialty_ids.contains("spine") || surgeons[0].subspecialty_id == QStringLiteral("spine"));
        QCOMPARE(rig.bar->openForm(), QuickAddForm::None);
        // A successful add also resets the choice to "All Specialties", so the next surgeon does
        // not inherit "Spine".
        QCOMPARE(choice->currentIndex(), 0);
    }

    // Sets the two kinds of closing apart: the form's own pill keeps the typed text, while the
    // three ways in the loop discard it.
    void pillsEscapeCancelAndPressesOutside()
    {
        QuickAddRig rig({"Hip"});
        rig.press(QuickAddForm::Surgeon);
        QTest::keyClicks(rig.box(QuickAddForm::Surgeon), "Dr. Lee");
        // Its own pill closes the form and keeps the text; another pill opens another form.
        rig.press(QuickAddForm::Surgeon);
        QCOMPARE(rig.bar->openForm(), QuickAddForm::None);
        QVERIFY(!rig.bar->pill(QuickAddForm::Surgeon)->isChecked());
        rig.press(QuickAddForm::Surgeon);
        QCOMPARE(rig.box(QuickAddForm::Surgeon)->text(), QStringLiteral("Dr. Lee"));
        rig.press(QuickAddForm::Specialty);
        QCOMPARE(rig.bar->openForm(), QuickAddForm::Specialty);
        // Opening another form must also release the first pill, so that the checked pill matches
        // the open form.
        QVERIFY(!rig.bar->pill(QuickAddForm::Surgeon)->isChecked());

        // Escape, "Cancel" and a press outside close the form and clear every value.
        const QStringList ways = {"escape", "cancel", "outside"};
        for (const QString &way : ways) {
            rig.press(QuickAddForm::Surgeon);
            rig.box(QuickAddForm::Surgeon)->setText("Dr. Lee");
            if (way == "escape")
                QTest::keyClick(rig.box(QuickAddForm::Surgeon), Qt::Key_Escape);
            else if (way == "cancel")
                QTest::mouseClick(rig.bar->findChild<QPushButton *>("quickAddCancel"), Qt::LeftButton);
            else
                QTest::mouseClick(rig.outside, Qt::LeftButton);
            QCOMPARE(rig.bar->openForm(), QuickAddForm::None);
            // The form is opened again to read its box, since clearing must show on the next
            // opening. The press that ends the round closes it; without that, the first press of
            // the next round would close the form instead of opening it.
            rig.press(QuickAddForm::Surgeon);
            QVERIFY2(rig.box(QuickAddForm::Surgeon)->text().isEmpty(), qPrintable(way));
            rig.press(QuickAddForm::Surgeon);
        }
        // A screen reader toggles a pill rather than clicking it.
        rig.bar->pill(QuickAddForm::Specialty)->toggle();
        QCOMPARE(rig.bar->openForm(), QuickAddForm::Specialty);
        rig.bar->pill(QuickAddForm::Specialty)->toggle();
        QCOMPARE(rig.bar->openForm(), QuickAddForm::None);
        // A press inside the open form keeps it.
        rig.press(QuickAddForm::Procedure);
        QTest::mouseClick(rig.box(QuickAddForm::Procedure), Qt::LeftButton);
        QCOMPARE(rig.bar->openForm(), QuickAddForm::Procedure);
    }

    // Sets up three bars in one window, two visible and one hidden, to show that the call goes by
    // what is on show.
    void openQuickAddReachesEveryBarShown()
    {
        QuickAddRig rig({"Hip"});
        auto *second = new QuickAddBar(QuickAddGroups{rig.services->store, rig.services->structure}, quickAddKneeCodes);
        rig.window->layout()->addWidget(second);
        auto *hidden = new QuickAddBar(QuickAddGroups{rig.services->store, rig.services->structure}, quickAddKneeCodes);
        rig.window->layout()->addWidget(hidden);
        // An explicit hide() holds even though the layout shows its new widgets later.
        hidden->hide();
        // A layout shows a widget added to a visible window through a queued call, so the event
        // loop has to run before the bar counts as shown.
        QTRY_VERIFY(second->isVisible());
        openQuickAdd("surgeon");
        QCOMPARE(rig.bar->openForm(), QuickAddForm::Surgeon);
        QCOMPARE(second->openForm(), QuickAddForm::Surgeon);
        QCOMPARE(hidden->openForm(), QuickAddForm::None);
        // An unknown name neither opens a form nor closes the one that is open.
        openQuickAdd("nothing");
        QCOMPARE(rig.bar->openForm(), QuickAddForm::Surgeon);
        delete second;
        openQuickAdd("procedure"); // a bar gone is not reached
        QCOMPARE(rig.bar->openForm(), QuickAddForm::Procedure);
    }
};

BC_QTEST_MAIN(QuickAddBarTest)
#include "quickAddBarTest.moc"
