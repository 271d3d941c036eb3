// The card screen's frame: the ten tabs by accessible name, "Procedure not found", the surgeon
// picker, the paused-slice line with its inert body, the body rebuilt per card, and grabs of a full
// card in light and dark.
#include "cardScreenHarness.h"
#include "support/qtestRegistry.h"

#include "card/ui/richTextArea.h"
#include "card/ui/stepsTab.h"
#include "core/theme.h"
#include "store/derived.h"
#include "store/selectors.h"
#include "store/keys.h"
#include "support/grab.h"

#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTextEdit>
#include <QToolButton>

using namespace bc;
using bc::test::CardScreenHarness;

// The card's share of the window beside the 280 px sidebar, at the default, minimum and a wide window.
constexpr int kCardAtDefault = 1400 - 280;
// This is 744 px, against 1120 at the default and 1640 on the wide window. The overflow tests rely
// on it being too narrow for the ten tabs.
constexpr int kCardAtMinimum = 1024 - 280;
constexpr int kCardAtWide = 1920 - 280;

// Each test gets its own harness from init. Most tests change the store or press a widget, settle,
// and then compare the store's state with what the screen shows. The theme belongs to the
// application and not to the harness, so tests that change it put the light mode back and clear
// the style sheet at their end.
class CardScreenTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CardScreenHarness> h;

    // Mode, palette and style sheet are set together, since widgets may take a colour from any of
    // the three. They apply to the whole application and outlive the harness.
    void useTheme(theme::Mode mode)
    {
        theme::setCurrentMode(mode);
        qApp->setPalette(theme::palette(mode));
        qApp->setStyleSheet(theme::styleSheet(mode));
    }
    static QString themeName(theme::Mode mode) { return mode == theme::Mode::Dark ? QStringLiteral("dark") : QStringLiteral("light"); }
    // A fresh screen in the theme: colours are taken when widgets are built.
    void rebuildIn(theme::Mode mode, const QString &tab)
    {
        useTheme(mode);
        // The old harness is reset first because a bare assignment would build the new one, with
        // its own fixture, before the old one was torn down. Callers add card content after this
        // call, as it starts from a new fixture.
        h.reset();
        h = std::make_unique<CardScreenHarness>();
        h->setTab(tab);
    }

private slots:
    void init() { h = std::make_unique<CardScreenHarness>(); }
    void cleanup() { h.reset(); }

    void tenTabsByAccessibleNameInOrder()
    {
        QTabBar *bar = h->screen->tabBar();
        // Reads the names through the accessibility interface, as a screen reader would, and not
        // from the tab bar's own texts.
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(bar);
        QVERIFY(iface);
        QStringList names;
        for (int i = 0; i < iface->childCount(); ++i) {
            QAccessibleInterface *child = iface->child(i);
            // The interface also has children that are not tabs, such as the strip's scroll
            // buttons, so the role is checked before a name is taken.
            if (child && child->role() == QAccessible::PageTab)
                names << child->text(QAccessible::Name);
        }
        QCOMPARE(names, (QStringList{"Overview", "Positioning", "Procedure Steps", "X-Rays", "Case Cart", "Implants",
                                     "Pearls & Pitfalls", "Post-Op", "Evidence", "Videos"}));
        // A click on a tab goes through the store.
        bar->setCurrentIndex(4);
        // Index 4 is the fifth name above, "Case Cart". The store knows this tab as "Instruments",
        // so the names shown and the store's keys must not be mixed up.
        h->settle();
        QCOMPARE(h->state().activeTab, QStringLiteral("Instruments"));
        QCOMPARE(h->screen->body()->objectName(), QStringLiteral("cardBody_Instruments"));
        // A tab name the card does not know falls back to the first tab and its body, and does not
        // leave the card empty.
        h->services().nav.setTab(QStringLiteral("Nonsense"));
        h->settle();
        QCOMPARE(bar->currentIndex(), 0);
        QCOMPARE(h->screen->body()->objectName(), QStringLiteral("cardBody_Overview"));
    }

    void missingProcedureShowsNotFound()
    {
        // Selects an id that no procedure has. The message then replaces the tabs, and body() is
        // null.
        h->services().store.set([](store::StoreState &s) { s.selectedProcId = QStringLiteral("gone"); });
        h->settle();
        QLabel *notFound = nullptr;
        // Visibility is part of the match, because a label that exists but is hidden would not
        // tell the user anything.
        for (QLabel *l : h->window->findChildren<QLabel *>())
            if (l->text() == QStringLiteral("Procedure not found") && l->isVisible())
                notFound = l;
        QVERIFY(notFound);
        QVERIFY(!h->screen->tabBar()->isVisible());
        QVERIFY(!h->screen->body());
    }

    void pickerMarksCardsAndKeepsIneligibleActiveSurgeon()
    {
        // Reads the picker afresh at each call, since its entries change during the test.
        const auto items = [this] {
            QStringList out;
            for (int i = 0; i < h->screen->surgeonPicker()->count(); ++i)
                out << h->screen->surgeonPicker()->itemText(i);
            return out;
        };
        // dr_a has a card with content; dr_b and dr_c work in another specialty.
        QVERIFY(h->services().list.addStep(QStringLiteral("Incise")));
        h->fixture.open(QStringLiteral("tka"), QStringLiteral("dr_b"));
        h->services().store.set([](store::StoreState &s) {
            // The state's list is not edited in place: the records are copied into a vector,
            // changed there, and put back as a new list. Index 1 is dr_b, following the fixture's
            // order of surgeons.
            std::vector<store::Rec<db::Surgeon>> list(s.surgeons->begin(), s.surgeons->end());
            db::Surgeon b = *list[1];
            b.subspecialty_ids = {QStringLiteral("hand")};
            list[1] = store::makeRec(b);
            db::Surgeon c;
            c.id = QStringLiteral("dr_c");
            c.name = QStringLiteral("C");
            c.subspecialty_ids = {QStringLiteral("hand")};
            list.push_back(store::makeRec(c));
            s.surgeons = store::makeList(std::move(list));
            // Marks tka as filled for dr_a alone, which is what puts the star after "A" and leaves
            // "B" without one.
            store::FillIndex fill;
            fill.bySurgeon.insert(QStringLiteral("tka"), {QStringLiteral("dr_a")});
            s.filledTemplates = store::makeRec(fill);
        });
        h->settle();
        // The active surgeon stays listed although not eligible; dr_c is not.
        QCOMPARE(items(), (QStringList{"A *", "B"}));
        QCOMPARE(h->screen->surgeonPicker()->currentText(), QStringLiteral("B"));
        // Choosing a surgeon opens that surgeon's card, and the ineligible one leaves the list.
        emit h->screen->surgeonPicker()->activated(0);
        // The signal is emitted by hand because changing a combo box's index in code does not
        // raise activated, which stands for a user's choice. Entry 0 is dr_a.
        h->settle();
        QCOMPARE(h->state().activeSurgeonId.value_or(QString()), QStringLiteral("dr_a"));
        // dr_b was listed just for being active. With dr_a active that exception ends, so one
        // entry is left.
        QCOMPARE(items(), (QStringList{"A *"}));
    }

    void pausedSliceMakesBodyInertButTabsAndPickerLive()
    {
        h->setTab(QStringLiteral("Steps"));
        // Plants a failed read of the steps slice. Its key is built from the vault, procedure and
        // surgeon of the open card, so that the failure counts for this card.
        h->services().store.set([](store::StoreState &s) {
            s._cardReadFailed = store::makeRec(store::CardReadFailure{
                store::keys::cardReadKey(s._contentVault.value_or(QString()), QStringLiteral("tka"), QStringLiteral("dr_a")),
                {store::CardSlice::Steps},
                std::nullopt});
        });
        h->settle();
        // Checks the selector before the widgets, so a key that does not match the card shows up
        // here and not as a missing status line.
        QVERIFY(!store::cardPausedSlices(h->state()).empty());
        QVERIFY(h->screen->statusLine()->isVisible());
        QCOMPARE(h->screen->statusLine()->text(),
                 QStringLiteral("Part of this card didn't load, so editing is paused. Retrying…"));
        auto *steps = qobject_cast<card::StepsTab *>(h->screen->body());
        QVERIFY(steps);
        // Focus is asked for in code and must still be refused. Otherwise typing could reach a
        // card whose contents are incomplete.
        steps->addBox()->setFocus();
        QVERIFY(!steps->addBox()->hasFocus());
        QVERIFY(h->screen->tabBar()->isEnabled());
        QVERIFY(h->screen->surgeonPicker()->isEnabled());
        // Clearing the failure ends the pause. The same steps pointer is used again below, so the
        // body has to be the same object before and after, not a rebuilt one.
        h->services().store.set([](store::StoreState &s) { s._cardReadFailed = nullptr; });
        h->settle();
        QVERIFY(!h->screen->statusLine()->isVisible());
        steps->addBox()->setFocus();
        QVERIFY(steps->addBox()->hasFocus());
    }

    void bodyIsRebuiltWhenTheCardChangesAndKeptOtherwise()
    {
        h->setTab(QStringLiteral("Steps"));
        // A QPointer turns null when its widget is deleted. A plain pointer could not show that,
        // and a new body might even get the old address.
        QPointer<card::CardBody> first = h->screen->body();
        // This changes the store without changing the card. The body must stay the same object, or
        // text being typed and the focus would be lost at each unrelated change.
        h->services().nav.setUploadNotice(QStringLiteral("unrelated"));
        h->settle();
        QCOMPARE(h->screen->body(), first.data());
        h->fixture.open(QStringLiteral("tka"), QStringLiteral("dr_b"));
        h->settle();
        // settle has run the deferred deletes, so null here means the old body is really gone and
        // not just hidden behind the new one.
        QVERIFY(!first);
        QVERIFY(h->screen->body());
    }

    // The keyboard alone moves between the tabs: on the strip, and from anywhere on the card.
    void keyboardMovesBetweenTabs()
    {
        // At this width some tabs are out of view, which the checks on hiddenTabs below need.
        h->window->resize(kCardAtMinimum, 700);
        h->settle();
        QTabBar *bar = h->screen->tabBar();
        bar->setFocus();
        QVERIFY(bar->hasFocus());
        // The presses form a chain, each starting from the tab the one before it reached: End goes
        // to Videos, Home to Overview, Right to Setup, Ctrl+PageDown to Steps, Ctrl+PageUp back to
        // Setup. The last one, Ctrl+Tab, goes to the screen and not to the strip. A new press must
        // fit the tab before it.
        const struct {
            QWidget *target;
            int key;
            Qt::KeyboardModifiers mods;
            const char *tab;
        } presses[] = {{bar, Qt::Key_End, {}, "Videos"},        {bar, Qt::Key_Home, {}, "Overview"},
                       {bar, Qt::Key_Right, {}, "Setup"},       {bar, Qt::Key_PageDown, Qt::ControlModifier, "Steps"},
                       {bar, Qt::Key_PageUp, Qt::ControlModifier, "Setup"},
                       {h->screen, Qt::Key_Tab, Qt::ControlModifier, "Steps"}};
        for (const auto &p : presses) {
            QTest::keyClick(p.target, Qt::Key(p.key), p.mods);
            h->settle();
            // Compares the store's tab, so a key that moved the strip's highlight without opening
            // the tab would fail.
            QCOMPARE(h->state().activeTab, QString::fromLatin1(p.tab));
        }
        // The focused tab is in view, not behind "n more ▾".
        QVERIFY(!h->screen->hiddenTabs().contains(bar->accessibleTabName(bar->currentIndex())));
        // Here the tab changes from the store and not by a key, and the strip has to bring it into
        // view all the same.
        h->services().nav.setTab(QStringLiteral("Videos"));
        h->settle();
        QVERIFY(!h->screen->hiddenTabs().contains(QStringLiteral("Videos")));
    }

    // A tab with content keeps a readable label across a live theme switch, on the same screen.
    void tabLabelsFollowALiveThemeSwitch()
    {
        // A step gives the Steps tab content, so its label takes the colour checked below.
        QVERIFY(h->services().list.addStep(QStringLiteral("Incise")));
        h->settle();
        QTabBar *bar = h->screen->tabBar();
        int steps = -1;
        // Looks the tab up by its data, which holds the store's key, because the label reads
        // "Procedure Steps".
        for (int i = 0; i < bar->count(); ++i)
            if (bar->tabData(i).toString() == QStringLiteral("Steps"))
                steps = i;
        QVERIFY(steps >= 0);
        // Going dark, light, dark crosses the switch in both directions on one screen, so a colour
        // kept from the theme before would be caught.
        for (const theme::Mode mode : {theme::Mode::Dark, theme::Mode::Light, theme::Mode::Dark}) {
            useTheme(mode);
            // The label may be recoloured by a later event, so the comparison is retried for a
            // while and not made once.
            QTRY_COMPARE(bar->tabTextColor(steps), theme::color(QStringLiteral("--text-primary"), mode));
            // The first tab has no saved content here. Its label must not take the white
            // background colour of the theme, on which it could not be read.
            QVERIFY(bar->tabTextColor(0) != theme::color(QStringLiteral("--bg-white"), mode));
        }
        useTheme(theme::Mode::Light);
        qApp->setStyleSheet(QString());
    }

    void grabsOfAFullCardLightAndDark()
    {
        // Fills a shared field, an override field, steps with marks and a comment, an instrument
        // and an implant, so that each of the three tabs grabbed below has something to show.
        QVERIFY(h->services().save.saveSharedField(QStringLiteral("indications"), QStringLiteral("<p>End-stage arthritis</p>")));
        QVERIFY(h->services().save.saveOverrideField(QStringLiteral("operative_note"), QStringLiteral("Medial parapatellar approach.")));
        for (const QString &t : {QStringLiteral("Expose the joint"), QStringLiteral("Distal femoral cut"),
                                 QStringLiteral("Tibial cut"), QStringLiteral("Trial and balance"), QStringLiteral("Close in layers")})
            QVERIFY(h->services().list.addStep(t));
        QVERIFY(h->services().list.updateStep(1, QJsonObject{{"is_highlighted", true}, {"is_critical", true}}));
        QVERIFY(h->services().list.updateStep(2, QJsonObject{{"comment", QStringLiteral("Check the slope")}}));
        QVERIFY(h->services().list.addInstrument(QStringLiteral("Oscillating saw")));
        QVERIFY(h->services().list.addImplant(QJsonObject{{"implant_name", "Femoral component"}, {"size", "5"}, {"detail", "cemented"}}));
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            theme::setCurrentMode(mode);
            qApp->setPalette(theme::palette(mode));
            qApp->setStyleSheet(theme::styleSheet(mode));
            const QString suffix = mode == theme::Mode::Light ? QStringLiteral("light") : QStringLiteral("dark");
            for (const QString &tab : {QStringLiteral("Steps"), QStringLiteral("Instruments"), QStringLiteral("Implants")}) {
                // A fresh screen per theme: colours are taken when widgets are built.
                h->fixture.open(QStringLiteral("uka"));
                // setTab also settles, so the body for uka is really built before tka is opened
                // again. Without that the two changes could fall into one rebuild, and the card
                // would look unchanged and keep a body in the earlier theme's colours.
                h->setTab(tab);
                h->fixture.open(QStringLiteral("tka"));
                h->settle();
                // The name joins tab and theme, for example "card-instruments-dark", so no grab
                // overwrites another.
                const QString path = bc::test::grabToPng(h->window.get(), QStringLiteral("card-%1-%2").arg(tab.toLower(), suffix));
                QVERIFY(QFile::exists(path));
            }
        }
        theme::setCurrentMode(theme::Mode::Light);
        qApp->setStyleSheet(QString());
    }
    // A vault with no surgeon: the card says what is missing and offers the form that adds one in
    // place; the new surgeon's card opens and takes an edit at once.
    void noSurgeonOffersToAddOne()
    {
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            // Each theme gets a new harness. After the loop the test goes on with the dark one,
            // whose window is still at the minimum size.
            rebuildIn(mode, QStringLiteral("Steps"));
            h->services().store.set([](store::StoreState &s) {
                // The list is emptied and the active id cleared in one change, so the screen never
                // sees an active id without its surgeon.
                s.surgeons = store::makeList(std::vector<store::Rec<db::Surgeon>>{});
                s.activeSurgeonId.reset();
            });
            h->settle();
            QVERIFY(h->screen->noSurgeonPanel()->isVisible());
            QVERIFY(!h->screen->body());
            QCOMPARE(h->screen->surgeonPicker()->placeholderText(), QStringLiteral("No surgeon yet"));
            h->window->resize(kCardAtMinimum, 700);
            h->settle();
            bc::test::grabToPng(h->window.get(), QStringLiteral("card-no-surgeon-") + themeName(mode));
        }
        // The widget type is given because find looks for buttons by default, and the name box is
        // not one.
        auto *add = h->find<QPushButton>(QStringLiteral("Add a surgeon"));
        auto *name = h->find<QLineEdit>(QStringLiteral("Surgeon name"));
        QVERIFY(add && name);
        // The box is still empty, so this click must add nobody and the panel has to stay.
        add->click();
        QVERIFY(h->screen->noSurgeonPanel()->isVisible());
        // Typed and added with Enter: the keyboard stays on the card.
        name->setFocus();
        QTest::keyClicks(name, QStringLiteral("Dr. Jane Smith"));
        QTest::keyClick(name, Qt::Key_Return);
        h->settle();

        QVERIFY(!h->screen->noSurgeonPanel()->isVisible());
        // The box that had the focus went away with the panel. Unless the focus is handed to the
        // tab strip, the next key press would have nowhere to go on the card.
        QCOMPARE(QApplication::focusWidget(), h->screen->tabBar());
        // The new surgeon's id is made while adding, so it is read from the store here and used
        // below to look up the saved step.
        const auto surgeon = store::selectActiveSurgeon(h->state());
        QVERIFY(surgeon);
        QCOMPARE(surgeon->name, QStringLiteral("Dr. Jane Smith"));
        QCOMPARE(h->screen->surgeonPicker()->currentText(), QStringLiteral("Dr. Jane Smith"));
        // The Steps tab was chosen before there was a surgeon, and that choice must still hold
        // when the card opens.
        QVERIFY(qobject_cast<card::StepsTab *>(h->screen->body()));
        QVERIFY(h->services().list.tryAddStep(QStringLiteral("Incise")).ok());
        // Reads the step back from the database under the new id, which shows that it was saved to
        // the new surgeon's card and not just put on the screen.
        QCOMPARE(CardScreenHarness::storedSteps(QStringLiteral("tka"), surgeon->id), QStringList{QStringLiteral("Incise")});
        useTheme(theme::Mode::Light);
        qApp->setStyleSheet(QString());
    }

    // Every tab is in view at the default window size. At the minimum size "n more ▾" at the end of the
    // bar names the tabs out of view, lists them, and opens the one chosen.
    void tabsFitTheDefaultWindowAndOverflowShows()
    {
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            rebuildIn(mode, QStringLiteral("Overview"));
            h->window->resize(kCardAtDefault, 900);
            h->settle();
            // At 1120 px there is nothing to overflow, so the "more" button has to be hidden too.
            QCOMPARE(h->screen->hiddenTabs(), QStringList());
            QVERIFY(!h->screen->moreTabsButton()->isVisible());
            bc::test::grabToPng(h->window.get(), QStringLiteral("card-tabs-1400-") + themeName(mode));

            h->window->resize(kCardAtMinimum, 700);
            h->settle();
            const QStringList hidden = h->screen->hiddenTabs();
            QVERIFY(!hidden.isEmpty());
            QToolButton *more = h->screen->moreTabsButton();
            QVERIFY(more->isVisible());
            // The count comes from hiddenTabs and is not written out, as the number of tabs that
            // fit depends on the font. With three hidden, the button would read "3 more ▾".
            QCOMPARE(more->text(), QStringLiteral("%1 more ▾").arg(hidden.size()));
            // The accessible name ends with the hidden names themselves, joined by commas, so a
            // screen reader user hears more than a count.
            QVERIFY(more->accessibleName().endsWith(hidden.join(QStringLiteral(", "))));
            bc::test::grabToPng(h->window.get(), QStringLiteral("card-tabs-1024-") + themeName(mode));
            QStringList listed;
            // In a menu a single "&" marks a shortcut letter, so "Pearls & Pitfalls" is stored
            // with "&&". It is turned back before comparing.
            for (QAction *a : more->menu()->actions())
                listed << a->text().replace(QStringLiteral("&&"), QStringLiteral("&"));
            QCOMPARE(listed, hidden);

            // The last entry is Videos, the last tab. Opening it scrolls the strip to its end, so
            // the button stays, now standing for tabs at the start.
            more->menu()->actions().last()->trigger();
            h->settle();
            QCOMPARE(h->state().activeTab, QStringLiteral("Videos"));
            QVERIFY(!h->screen->hiddenTabs().contains(QStringLiteral("Videos")));
            QVERIFY(more->isVisible()); // the first tabs are out of view now
        }
        useTheme(theme::Mode::Light);
        qApp->setStyleSheet(QString());
    }

    // On a wide window the steps stay a readable column, their buttons near their text; the saved
    // indications start where their heading does.
    void wideWindowKeepsAReadingColumnAndTextLinesUp()
    {
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            rebuildIn(mode, QStringLiteral("Overview"));
            // Saved after rebuildIn, since each theme starts from a new fixture.
            QVERIFY(h->services().save.saveSharedField(QStringLiteral("indications"), QStringLiteral("<p>End-stage arthritis</p>")));
            for (const QString &t : {QStringLiteral("Expose the joint"), QStringLiteral("Distal femoral cut")})
                QVERIFY(h->services().list.addStep(t));
            h->setTab(QStringLiteral("Steps"));
            h->window->resize(kCardAtWide, 1000);
            h->settle();
            QWidget *row = qobject_cast<card::StepsTab *>(h->screen->body())->stepRow(0);
            QVERIFY(row);
            // Maps the row's right edge into the window, so the check covers the row's left offset
            // as well as its width. The window is 1640 px wide here, and a row that stretched with
            // it would fail.
            QVERIFY2(row->mapTo(h->window.get(), QPoint(row->width(), 0)).x() <= card::CardScreen::kReadingWidth,
                     qPrintable(QString::number(row->width())));
            bc::test::grabToPng(h->window.get(), QStringLiteral("card-steps-1920-") + themeName(mode));

            QLabel *heading = nullptr;
            for (QLabel *l : h->screen->body()->findChildren<QLabel *>())
                if (l->text() == QStringLiteral("Indications"))
                    heading = l;
            // value(0) gives null when the body has no such field, and the check below reports
            // that, where an index would run past the end.
            auto *field = h->screen->body()->findChildren<card::RichTextField *>().value(0);
            QVERIFY(heading && field);
            QTextEdit *shown = nullptr;
            // A field may hold more than one text edit, so both the accessible name and visibility
            // decide which one shows the saved text.
            for (QTextEdit *t : field->findChildren<QTextEdit *>())
                if (t->accessibleName() == QStringLiteral("Field content") && t->isVisible())
                    shown = t;
            QVERIFY(shown);
            // Measures where the first character is drawn, not where the widget begins. cursorRect
            // is given in the viewport's coordinates, so the mapping starts from the viewport.
            // Mapping from the text edit would miss its frame.
            const int textX = shown->viewport()->mapTo(h->window.get(), shown->cursorRect(QTextCursor(shown->document())).topLeft()).x();
            // contentsRect leaves out the label's own margins, so text is compared with text.
            const int headingX = heading->mapTo(h->window.get(), heading->contentsRect().topLeft()).x();
            // One pixel of difference is allowed for rounding. The failure message gives both
            // positions.
            QVERIFY2(std::abs(textX - headingX) <= 1, qPrintable(QStringLiteral("%1 vs %2").arg(textX).arg(headingX)));
        }
        useTheme(theme::Mode::Light);
        qApp->setStyleSheet(QString());
    }
};

BC_QTEST_MAIN(CardScreenTest)
#include "cardScreenTest.moc"
