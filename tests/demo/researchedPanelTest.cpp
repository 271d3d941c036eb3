// The researched catalogue's panel of the Templates page: its button waits for the list, the page's
// work and the personal vault; a listing failure is told; the button opens the load dialog with all
// cards and "Cancel", and the list is read again after it closes; never shown in the demo.
#include "support/storePorts.h"
#include "core/error.h"
#include "demo/demoMode.h"
#include "demo/researchedCatalog.h"
#include "demo/ui/researchedCatalogPanel.h"
#include "store/services.h"
#include "support/qtestRegistry.h"

#include <QPushButton>
#include <QTest>

using namespace bc;
using namespace bc::demo;

namespace {

// Drives the panel against a fake catalogue that a small rig controls. The test sets the rig's
// failure text and card count, the port lambdas read them when the panel asks for its list, and a
// counter records how often it asked. The list arrives through a coroutine, so checks that depend
// on it poll, while checks on busy state and vault scope follow directly after the change. The
// rig's fields therefore have to be set before the panel is built.
struct PanelRig {
    PanelRig() { services = std::make_unique<store::StoreServices>(bc::test::testStorePorts()); }
    // The listing lambda keeps a plain pointer to the rig, so the rig has to be alive whenever the
    // panel asks for the list.
    ResearchedPanelPorts ports()
    {
        ResearchedPanelPorts p;
        p.listCards = [this]() -> QCoro::Task<QList<ResearchedCard>> {
            // Counted before the failure check, so a listing that throws counts too.
            ++listings;
            // Thrown inside the coroutine, so the error is kept in the task and comes out where
            // the task is awaited, not at the call.
            if (!failure.isEmpty())
                throw Error(failure);
            QList<ResearchedCard> out;
            for (int i = 1; i <= count; ++i)
                out << ResearchedCard{QStringLiteral("rc-%1").arg(i), QStringLiteral("Card %1").arg(i), "Sports Medicine"};
            co_return out;
        };
        p.dialog.freshStars = [] { return store::makeRec(store::FillIndex{}); };
        p.dialog.loadedCards = [](const QList<ResearchedCard> &, const store::FillIndex &) { return QSet<QString>(); };
        // Reports as many imports as ids it was given and never calls the progress callback.
        p.dialog.load = [](QStringList ids, std::function<void(int, int)>) -> QCoro::Task<ResearchedLoadResult> {
            ResearchedLoadResult r;
            r.imported = int(ids.size());
            co_return r;
        };
        return p;
    }
    std::unique_ptr<store::StoreServices> services;
    QString failure;
    int count = 3;
    int listings = 0;
};

} // namespace

class ResearchedPanelTest : public QObject {
    Q_OBJECT
private slots:
    void theButtonWaitsForTheListTheWorkAndThePersonalVault()
    {
        PanelRig rig;
        QWidget window;
        window.resize(1024, 700);
        window.show();
        auto *panel = new ResearchedCatalogPanel(rig.services->store, rig.ports(), &window, &window);
        QTRY_COMPARE(panel->loadButton()->text(), QStringLiteral("Load the full researched catalog (3 cards)"));
        QVERIFY(panel->loadButton()->isEnabled());
        QVERIFY(panel->warningText().isEmpty());
        // Busy state and scope are switched off and back one at a time, so a disabled button can
        // only come from the condition under test.
        panel->setBusy(true);
        QVERIFY(!panel->loadButton()->isEnabled());
        panel->setBusy(false);
        rig.services->store.set([](store::StoreState &s) { s.activeScope = QStringLiteral("workspace"); });
        QVERIFY(!panel->loadButton()->isEnabled());
        QCOMPARE(panel->warningText(), QStringLiteral("Switch to your personal vault to load researched cards."));
        rig.services->store.set([](store::StoreState &s) { s.activeScope = QStringLiteral("personal"); });
        QVERIFY(panel->loadButton()->isEnabled());

        QTest::mouseClick(panel->loadButton(), Qt::LeftButton);
        ResearchedCatalogLoadDialog *dialog = panel->dialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->titleText(), QStringLiteral("Load the full researched catalog (3 cards)"));
        QVERIFY(dialog->button(QStringLiteral("Cancel")));
        QVERIFY(!panel->loadButton()->isEnabled());
        // Read while the dialog is open, so the later comparison proves exactly one new listing
        // after closing.
        const int before = rig.listings;
        dialog->button(QStringLiteral("Cancel"))->click();
        QTRY_VERIFY(!panel->dialog());
        QTRY_COMPARE(rig.listings, before + 1);
        QVERIFY(panel->loadButton()->isEnabled());
    }

    void aListingFailureIsToldAndTheDemoShowsNothing()
    {
        PanelRig rig;
        rig.failure = QStringLiteral("offline");
        QWidget window;
        auto *panel = new ResearchedCatalogPanel(rig.services->store, rig.ports(), &window, &window);
        QTRY_COMPARE(panel->failureText(),
                     QString::fromUtf8("The researched catalog couldn’t be reached (offline). Try again in a moment."));
        QVERIFY(!panel->loadButton()->isEnabled());

        // The destructor switches the demo off even when a failed check returns early, so the flag
        // can't leak into another test.
        struct DemoOn {
            DemoOn() { setDemoModeForTests(true); }
            ~DemoOn() { setDemoModeForTests(false); }
        } demoOn;
        // A second rig starts with its own counter at 0, which shows that the hidden panel never
        // asked for the list.
        PanelRig demo;
        auto *hidden = new ResearchedCatalogPanel(demo.services->store, demo.ports(), &window, &window);
        QVERIFY(hidden->isHidden());
        QCOMPARE(demo.listings, 0);
    }
};

BC_QTEST_MAIN(ResearchedPanelTest)
#include "researchedPanelTest.moc"
