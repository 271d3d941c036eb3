// A card screen in a window on a real vault (the store card fixture: procedures tka and uka, surgeons
// dr_a and dr_b, the fake clock), for the QtTest widget tests.
#pragma once

#include "store/cardFixture.h"
#include "store/scriptedDialogs.h"

#include "card/ui/cardBody.h"
#include "card/ui/cardScreen.h"
#include "card/ui/cardScreens.h"
#include "card/ui/liveRow.h"
#include "media/settingsMediaActions.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QTest>
#include <QVBoxLayout>

namespace bc::test {

// Overrides TestBody with nothing, so the store fixture can be held as a plain member whose SetUp
// and TearDown the harness calls itself, with no test body to run.
struct CardHarnessFixture : CardStoreTest {
    void TestBody() override {}
};

// Construction opens the fixture's card, builds the screen on its services and shows it. Tests
// then change the store, call settle and look at the widgets.
class CardScreenHarness {
public:
    CardScreenHarness()
    {
        fixture.SetUp();
        fixture.open();
        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        media = std::make_unique<media::SettingsMediaActions>(services());
        screen = new card::CardScreen(card::cardGroups(services(), *media), window.get());
        layout->addWidget(screen);
        window->resize(1200, 900);
        window->show();
        QApplication::setActiveWindow(window.get());
        (void)QTest::qWaitForWindowExposed(window.get());
        settle();
    }
    ~CardScreenHarness()
    {
        // Order matters: the window takes the screen with it while the services and media actions
        // it was built from still exist. Settling then runs the deletes that were deferred, and
        // the fixture is torn down last.
        window.reset();
        settle();
        media.reset();
        fixture.TearDown();
    }

    store::StoreServices &services() { return *fixture.services; }
    const store::StoreState &state() const { return fixture.services->state(); }
    void setTab(const QString &tab)
    {
        services().nav.setTab(tab);
        settle();
    }
    // Runs the deferred row rebuilds and deletes.
    static void settle()
    {
        // One pass can post work for the next, hence several, with a fixed count so that work
        // which keeps reposting itself cannot hang a test. Deferred deletes are sent explicitly
        // because processEvents does not deliver them here.
        for (int i = 0; i < 12; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    // Hidden widgets are skipped, so a control that exists but is not on show gives null, as does
    // an unknown name.
    template <class T = QAbstractButton> T *find(const QString &accessibleName) const
    {
        for (T *w : window->findChildren<T *>())
            if (w->accessibleName() == accessibleName && w->isVisible())
                return w;
        return nullptr;
    }
    // Tabs to the list row with that name, as the keyboard does: its buttons appear.
    bool focusRow(const QString &accessibleName)
    {
        for (card::LiveRow *row : window->findChildren<card::LiveRow *>())
            if (row->accessibleName() == accessibleName && row->isVisible()) {
                row->setFocus(Qt::TabFocusReason);
                settle();
                return row->controlsShown();
            }
        return false;
    }
    QStringList stepTexts() const
    {
        QStringList out;
        for (const auto &s : *state().steps)
            out << s->step_text;
        return out;
    }
    // Reads the database, where stepTexts reads the store's state, so a test can tell a saved step
    // from one merely shown.
    static QStringList storedSteps(const QString &proc, const QString &surgeon = QStringLiteral("dr_a"))
    {
        QStringList out;
        for (const db::ProcedureStep &s : db::getSteps(proc, surgeon))
            out << s.step_text;
        return out;
    }

    CardHarnessFixture fixture;
    ScriptedDialogs dialogs;
    std::unique_ptr<media::SettingsMediaActions> media;
    std::unique_ptr<QWidget> window;
    // Owned by the window as its child, so it dangles once the window is reset.
    card::CardScreen *screen = nullptr;
};

} // namespace bc::test
