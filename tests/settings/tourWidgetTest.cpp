// The guided tour as a person walks it: the buttons, the rail and the arrow keys; the markers and
// their popups; the 220 ms close on the injected clock; the Help section's accordion and its button
// that opens the tour through the registry. Grabs in both themes at two window sizes.
#include "support/settingsPorts.h"
#include "support/storePorts.h"
#include "core/clock.h"
#include "core/config.h"
#include "store/dialogs.h"
#include "core/theme.h"
#include "media/settingsMediaActions.h"
#include "settings/guidedTour.h"
#include "settings/settingsActions.h"
#include "settings/ui/guidedTourDialog.h"
#include "settings/ui/settingsScreens.h"
#include "settings/ui/settingsSections.h"
#include "shell/ui/screenRegistry.h"
#include "store/services.h"
#include "support/grab.h"
#include "support/qtestRegistry.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

using namespace bc;
using namespace bc::settings;

namespace {

// Finds a widget by its accessible name, skipping those hidden below root. Visibility is judged
// relative to root, so it also works when root itself was never shown. The tests use a null result
// as proof that a button is gone.
template <typename T = QAbstractButton>
T *named(QWidget *root, const QString &name)
{
    for (T *w : root->findChildren<T *>())
        if (w->accessibleName() == name && w->isVisibleTo(root))
            return w;
    return nullptr;
}

// The same search for labels, by object name: null means that no label of that name is currently
// showing under root.
QLabel *byObject(QWidget *root, const char *name)
{
    for (QLabel *l : root->findChildren<QLabel *>(QString::fromLatin1(name)))
        if (l->isVisibleTo(root))
            return l;
    return nullptr;
}

// Sets the theme for the whole application: the current mode, the palette and the style sheet have
// to change together. It outlives a single test, so whoever sets dark puts light back.
void applyMode(theme::Mode mode)
{
    theme::setCurrentMode(mode);
    QApplication::setPalette(theme::palette(mode));
    qApp->setStyleSheet(theme::styleSheet(mode));
}

// An in-memory device storage. The ports capture this object's address, so it must outlive the
// tour that was given them.
struct Flag {
    QHash<QString, QString> stored;
    TourFlagPorts ports()
    {
        return {[this](const QString &k) { return stored.contains(k) ? std::optional<QString>(stored.value(k)) : std::nullopt; },
                [this](const QString &k, const QString &v) { stored.insert(k, v); }};
    }
};

} // namespace

class GuidedTourTest : public QObject {
    Q_OBJECT
private:
    // The window is declared last and so destroyed first, while the clock and the flag that its
    // tour uses still exist.
    FakeClock fake;
    Flag flag;
    std::unique_ptr<QWidget> window;

    // The tour is a child of the window, which owns it. Each call replaces the window and with it
    // the earlier tour, so a pointer from a previous call must not be used afterwards. The event
    // pass lets the layout settle before a test looks at it.
    GuidedTour *openTour(std::function<void()> onClose = {})
    {
        window = std::make_unique<QWidget>();
        window->resize(1024, 700);
        window->show();
        auto *tour = new GuidedTour(window.get(), std::move(onClose), flag.ports());
        QCoreApplication::processEvents();
        return tour;
    }

private slots:
    void init()
    {
        setClock(&fake);
        flag.stored.clear();
        applyMode(theme::Mode::Light);
    }
    // The window goes first, so the tour is destroyed while the fake clock is still installed.
    void cleanup()
    {
        window.reset();
        setClock(nullptr);
    }

    // Next, Back, the arrow keys and the rail move between the thirteen pages.
    void buttonsKeysAndRailMoveBetweenPages()
    {
        GuidedTour *tour = openTour();
        QCOMPARE(tour->page(), 0);
        QVERIFY(!named(tour, "Back")->isEnabled());
        // The accessible name keeps normal case for screen readers, while the visible text is in
        // capitals; the label is found by the one and checked by the other.
        QCOMPARE(named<QLabel>(tour, "Step 1 of 13")->text(), QStringLiteral("STEP 1 OF 13"));
        // The key is sent to a button, not to the tour, because the focus normally sits on one and
        // the arrows have to work from there.
        QTest::keyClick(named(tour, "Next"), Qt::Key_Left); // nothing before the first page
        QCOMPARE(tour->page(), 0);
        named(tour, "Next")->click();
        QCOMPARE(tour->page(), 1);
        QCOMPARE(byObject(tour, "tourPageTitle")->text(), QStringLiteral("Add a specialty"));
        // The direction comes from the key, not from the button that has the focus: Right moves on
        // even when it is pressed on Back.
        QTest::keyClick(named(tour, "Back"), Qt::Key_Right);
        QCOMPARE(tour->page(), 2);
        QTest::keyClick(named(tour, "Next"), Qt::Key_Left);
        QCOMPARE(tour->page(), 1);
        named(tour, "Back")->click();
        QCOMPARE(tour->page(), 0);

        // The rail's last row jumps to the closing page, where Skip is gone and Next reads "Let’s go".
        named(tour, "You’re all set")->click();
        // Pages count from 0: 0 to 11 are the chapters and 12 is the closing page.
        QCOMPARE(tour->page(), 12);
        QVERIFY(!named(tour, "Skip tour"));
        QVERIFY(named(tour, "Let’s go"));
        QVERIFY(named<QLabel>(tour, "Step 13 of 13"));
        QVERIFY(named(tour, "You’re all set")->isChecked());
        // Reaching the closing page does not end the tour; that takes a further step such as
        // "Let’s go".
        QVERIFY(!tour->closing());
        named(tour, "It all syncs")->click();
        QCOMPARE(tour->page(), 11);
        QVERIFY(named(tour, "Skip tour"));
        // A screen reader's toggle on a rail row opens its page; on the open page's row it stays open.
        for (const auto &[row, expected] : {std::pair("Add a specialty", 1), std::pair("Add a specialty", 1)}) {
            QAccessibleInterface *face = QAccessible::queryAccessibleInterface(named(tour, row));
            QVERIFY(face && face->actionInterface());
            // Goes through the accessibility interface because a toggle there may switch a
            // checkable row off, which a click in the rail need not do. The row is tried twice:
            // first it leads from page 11 to page 1, then it is toggled while already open and has
            // to stay checked.
            face->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
            QCOMPARE(tour->page(), expected);
            QVERIFY(named(tour, row)->isChecked());
        }
    }

    // Markers move the strip, and the popup says what was pressed and what to press next.
    void markersMoveTheStripAndExplainThemselves()
    {
        GuidedTour *tour = openTour();
        named(tour, "Literature search")->click();
        // The page number equals the chapter's index in TOUR_STEPS(), where the search chapter is
        // number 6.
        QCOMPARE(tour->page(), 6);
        QVERIFY(!tour->popup());
        named(tour, "Click LITERATURE")->click();
        QCOMPARE(tour->frame(), 1);
        QWidget *popup = tour->popup();
        QVERIFY(popup);
        QCOMPARE(byObject(popup, "tourPopupTitle")->text(), QStringLiteral("✓ You clicked “LITERATURE”"));
        QVERIFY(byObject(popup, "tourPopupCaption")); // the strip moved: the new picture's caption
        QCOMPARE(byObject(popup, "tourPopupHint")->text(), QStringLiteral("Next: click “+ Add to Evidence”."));

        // The search box does not advance: same frame, hint at the advancing marker, no caption.
        named(tour, "Click Search clinical evidence")->click();
        QCOMPARE(tour->frame(), 1);
        // Fetched again, because a press may replace the popup and the earlier pointer would then
        // be stale.
        popup = tour->popup();
        // The caption belongs to a picture just arrived at, so its absence shows that the strip
        // stayed where it was.
        QVERIFY(popup && !byObject(popup, "tourPopupCaption"));
        QCOMPARE(byObject(popup, "tourPopupHint")->text(), QStringLiteral("Next: click “+ Add to Evidence”."));

        // The last marked frame leads to the unmarked end of the flow.
        named(tour, "Click + Add to Evidence")->click();
        QCOMPARE(tour->frame(), 2);
        QVERIFY(!named(tour, "Click + Add to Evidence"));
        QCOMPARE(byObject(tour->popup(), "tourPopupHint")->text(), QStringLiteral("That’s the whole flow — hit Next below."));

        // The popup sits inside the picture, away from the marker it is about.
        QWidget *picture = tour->popup()->parentWidget();
        QCOMPARE(picture->objectName(), QStringLiteral("tourPicture"));
        // geometry() is in the parent's coordinates, so it can be compared with the picture's
        // rect() directly. The parent check above makes that valid.
        QVERIFY(picture->rect().contains(tour->popup()->geometry()));

        // Its ✕ closes it; a new chapter starts at its first picture with no popup.
        named(tour->popup(), "Close")->click();
        QCoreApplication::processEvents();
        QVERIFY(!tour->popup());
        named(tour, "Next")->click();
        QCOMPARE(tour->page(), 7);
        QCOMPARE(tour->frame(), 0);
        named(tour, "Click Videos")->click();
        QVERIFY(tour->popup());
        named(tour, "Back")->click();
        // Chapter 6 was left at frame 2, and coming back finds it at frame 0: the position inside
        // a strip is not remembered. The popup opened on page 7 goes as well.
        QCOMPARE(tour->frame(), 0);
        QVERIFY(!tour->popup());
    }

    // Every way out fades for 220 ms on the clock, marks the device, then calls back once.
    void closingTakes220msAndMarksTheDevice()
    {
        // One way to leave the tour: its name for failure messages, and the action that starts the
        // close on a tour just opened.
        struct Way {
            const char *name;
            std::function<void(GuidedTour *)> close;
        };
        const QList<Way> ways{
            {"Escape", [](GuidedTour *t) { QTest::keyClick(named(t, "Next"), Qt::Key_Escape); }},
            {"Skip tour", [](GuidedTour *t) { named(t, "Skip tour")->click(); }},
            {"corner", [](GuidedTour *t) { named(t, "Skip")->click(); }},
            {"Let’s go", [](GuidedTour *t) {
                 // "Let’s go" exists only on the closing page, so the tour is taken there first.
                 t->goToPage(12);
                 named(t, "Let’s go")->click();
             }},
            {"Right arrow on the closing page", [](GuidedTour *t) {
                 t->goToPage(12);
                 QTest::keyClick(named(t, "Let’s go"), Qt::Key_Right);
             }},
        };
        for (const Way &way : ways) {
            // Emptied for each way, as the mark left by the previous one would otherwise satisfy
            // the check below.
            flag.stored.clear();
            int closed = 0;
            // A QPointer turns null when the tour is deleted, which the loop waits for at its end.
            QPointer<GuidedTour> tour = openTour([&closed] { ++closed; });
            way.close(tour);
            QVERIFY2(tour->closing(), way.name);
            // Checked before the clock moves: the device is marked as the fade starts, not when it
            // ends.
            QCOMPARE(flag.stored.value(kTourDeviceFlag), QStringLiteral("true"));
            // On the closing page the button is called "Let’s go", so no "Next" is found there and
            // the empty branch is taken.
            named(tour, "Next") ? named(tour, "Next")->click() : void(); // nothing answers while it fades
            // With 220 ms, 219 must not call back and the one after must, exactly once.
            fake.advance(kTourCloseMs - 1);
            QVERIFY2(closed == 0, way.name);
            fake.advance(1);
            QVERIFY2(closed == 1, way.name);
            // The deletion may need turns of the event loop, so this keeps processing events until
            // the pointer is null.
            QTRY_VERIFY(!tour);
            // A further second on the clock shows that no timer is left to call back again.
            fake.advance(1000);
            QCOMPARE(closed, 1);
        }
    }

    // A tour whose flag cannot be stored still closes.
    void aStoreFailureDoesNotKeepTheTourOpen()
    {
        window = std::make_unique<QWidget>();
        window->resize(1024, 700);
        int closed = 0;
        // Both ports throw a plain std::runtime_error rather than bc::Error, so the tour has to
        // cope with more than the program's own error type.
        TourFlagPorts broken{[](const QString &) -> std::optional<QString> { throw std::runtime_error("x"); },
                             [](const QString &, const QString &) { throw std::runtime_error("disk full"); }};
        auto *tour = new GuidedTour(window.get(), [&closed] { ++closed; }, broken);
        // The exception from the write must not get out of close(), and the fade and the callback
        // must still follow.
        tour->close();
        fake.advance(kTourCloseMs);
        QCOMPARE(closed, 1);
    }

    // Two themes by two sizes by three pages make twelve pictures, named like
    // "tour-popup-1920x1080-dark".
    void grabs()
    {
        for (const auto mode : {theme::Mode::Light, theme::Mode::Dark}) {
            applyMode(mode);
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                const QString tag = QStringLiteral("%1x%2-%3").arg(size.width()).arg(size.height())
                                        .arg(mode == theme::Mode::Light ? "light" : "dark");
                GuidedTour *tour = openTour();
                // The tour opens at 1024 by 700 and the window is resized under it, so the larger
                // pictures also show whether it follows its window.
                window->resize(size);
                QCoreApplication::processEvents();
                test::grabToPng(window.get(), QStringLiteral("tour-welcome-") + tag);
                tour->goToPage(6);
                named(tour, "Click LITERATURE")->click();
                QCoreApplication::processEvents();
                test::grabToPng(window.get(), QStringLiteral("tour-popup-") + tag);
                tour->goToPage(12);
                QCoreApplication::processEvents();
                test::grabToPng(window.get(), QStringLiteral("tour-done-") + tag);
                // Drops this round's tour before the theme or the size changes for the next one.
                window.reset();
            }
        }
        applyMode(theme::Mode::Light);
    }
};

class HelpSectionTest : public QObject {
    Q_OBJECT
private slots:
    // A failed QVERIFY returns from the test at once, so the clock is reset here, where it happens
    // either way. Otherwise later tests would be left with the address of a FakeClock local to the
    // failed one.
    void cleanup() { setClock(nullptr); }

    // One topic open at a time; a click on the open one closes it.
    void accordionKeepsOneTopicOpen()
    {
        store::StoreServices services{bc::test::testStorePorts()};
        QWidget window;
        std::unique_ptr<QWidget> section(createHelpSection(shell::ScreenContext{services, nullptr, &window, nullptr}));
        QVERIFY(section);
        QCOMPARE(section->findChild<QLabel *>(QStringLiteral("settingsSectionTitle"))->accessibleName(),
                 QStringLiteral("How to Use Bramblecrest"));
        // Collects the start of each topic body that is showing. All twenty bodies exist as labels
        // from the outset and are only hidden or shown, so counting the labels would say nothing
        // about what is open. The 20 characters kept are enough for the 19 of "When you are
        // signed" compared below.
        const auto openBodies = [&] {
            QStringList open;
            for (QLabel *body : section->findChildren<QLabel *>(QStringLiteral("helpTopicBody")))
                if (body->isVisibleTo(section.get()))
                    open << body->text().left(20);
            return open;
        };
        QVERIFY(openBodies().isEmpty());
        QCOMPARE(section->findChildren<QLabel *>(QStringLiteral("helpTopicBody")).size(), 20);
        named(section.get(), "Surgeons")->click();
        QCOMPARE(openBodies().size(), 1);
        QVERIFY(named(section.get(), "Surgeons")->isChecked());
        named(section.get(), "Cloud Sync")->click();
        QCOMPARE(openBodies().size(), 1);
        // Opening one topic also has to uncheck the row of the other, not just hide its text.
        QVERIFY(!named(section.get(), "Surgeons")->isChecked());
        QVERIFY(openBodies().first().startsWith("When you are signed"));
        named(section.get(), "Cloud Sync")->click();
        QVERIFY(openBodies().isEmpty());
    }

    // "Guided Tour" opens the registered tour over the window; "Open on the web" hands the guide's
    // address to the link opener.
    void buttonsOpenTheTourAndTheWebGuide()
    {
        FakeClock fake;
        setClock(&fake);
        store::StoreServices services{bc::test::testStorePorts()};
        shell::ScreenRegistry screens;
        media::SettingsMediaActions media(services);
        SettingsActions settings(services, bc::test::testSettingsPorts());
        // Puts the dialogs into the registry; the Help button finds the tour there by its id, so
        // this comes before the section is built and clicked.
        registerScreens(screens, settings, media);
        QVERIFY(screens.hasDialog(QString::fromLatin1(shell::dialogIds::guidedTour)));
        QWidget window;
        window.resize(1024, 700);
        auto *col = new QVBoxLayout(&window);
        // Unlike in the accordion test, the context carries the registry, which the "Guided Tour"
        // button needs.
        col->addWidget(createHelpSection(shell::ScreenContext{services, nullptr, &window, &screens}));
        window.show();
        named(&window, "Guided Tour")->click();
        // Found among the window's children: the registry opens the tour over the window given in
        // the context.
        QPointer<GuidedTour> tour = window.findChild<GuidedTour *>();
        QVERIFY(tour);
        QCOMPARE(tour->page(), 0);
        tour->close();
        fake.advance(kTourCloseMs);
        QTRY_VERIFY(!tour);

        // Records the addresses it is asked to open instead of starting a browser. Its confirm()
        // answers no.
        struct Links : store::DialogService {
            QStringList opened;
            bool confirm(const QString &, const QString &) override { return false; }
            void message(const QString &, const QString &) override {}
            void openExternal(const QString &url) override { opened << url; }
        } links;
        store::setDialogService(&links);
        setConfigOverride(cfg::helpGuideUrl, QStringLiteral("https://guide.example.test/walkthrough"));
        named(&window, "Open on the web")->click();
        // Taken out before links goes out of scope, since the service is held by address.
        store::setDialogService(nullptr);
        clearConfigOverrides();
        // Comparing the whole list also shows that the address was opened only once.
        QCOMPARE(links.opened, QStringList{"https://guide.example.test/walkthrough"});
    }

    void grabs()
    {
        for (const auto mode : {theme::Mode::Light, theme::Mode::Dark}) {
            applyMode(mode);
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                // Declared before the page, so the services are destroyed after the section that
                // refers to them.
                store::StoreServices services{bc::test::testStorePorts()};
                QScrollArea page;
                page.setWidgetResizable(true);
                page.resize(size);
                auto *holder = new QWidget;
                holder->setAutoFillBackground(true);
                auto *col = new QVBoxLayout(holder);
                col->setContentsMargins(32, 24, 32, 24);
                QWidget *section = createHelpSection(shell::ScreenContext{services, nullptr, &page, nullptr});
                col->addWidget(section);
                col->addStretch(1);
                // The scroll area takes ownership of the holder here, and the section goes with it
                // through the layout.
                page.setWidget(holder);
                page.show();
                // Opens one topic so that the picture shows both an open row and closed ones.
                named(section, "Keyboard Shortcuts")->click();
                QCoreApplication::processEvents();
                test::grabToPng(&page, QStringLiteral("help-%1x%2-%3").arg(size.width()).arg(size.height())
                                           .arg(mode == theme::Mode::Light ? "light" : "dark"));
            }
        }
        applyMode(theme::Mode::Light);
    }
};

// Both test classes live in this one source, so each is named here, and the .moc include below is
// needed because their Q_OBJECT declarations are not in a header.
BC_QTEST_MAIN(GuidedTourTest)
BC_QTEST_MAIN(HelpSectionTest)
#include "tourWidgetTest.moc"
