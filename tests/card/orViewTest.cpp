// The card's OR view: it stands in for the tabs while the mode is "or"; the checklist's counts and
// percent; TXA taps that stay in memory; a whole session that writes nothing; a surgeon change and a
// remote reload of the steps; the summary's plain and rich texts; grabs in both themes.
#include "cardScreenHarness.h"
#include "support/qtestRegistry.h"

#include "card/ui/orView.h"
#include "card/ui/stepsTab.h"
#include "card/ui/txaTracker.h"
#include "core/theme.h"
#include "db/cardRepo.h"
#include "db/query.h"
#include "store/services.h"
#include "support/grab.h"
#include "widgets/themedStyle.h"

#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>

using namespace bc;
using bc::test::CardScreenHarness;

// Drives the real card screen against a fixture database, one fresh harness per test. The tests
// change things through the services or by clicks, call settle() before reading widgets, then
// compare three places: what the view shows, the in-memory state, and what the database holds.
// Ticks and TXA taps made in OR mode belong to the middle one alone, which is why several tests
// check the stored record beside the screen.
class OrViewTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CardScreenHarness> h;

    // Asked of the screen afresh on each call, because the view exists only in OR mode. It is null
    // before enterOr() and again after leaveOr(), so a pointer to it must not be kept across
    // either.
    card::OrView *view() const { return h->screen->orView(); }
    void enterOr()
    {
        // As the top bar's "OR Mode" does.
        h->services().nav.setMode(QStringLiteral("or"));
        h->services().orSession.startORSession();
        h->settle();
    }
    // Ending the session is enough to get out of OR mode: no setMode() call is needed here, and
    // the tabs are back once the screen has settled.
    void leaveOr()
    {
        h->services().orSession.endORSession();
        h->settle();
    }
    // Adds the texts in order, so on an empty list the n-th text becomes row(n), counted from 0. A
    // failing QVERIFY in a helper returns from the helper only; the calling test is marked failed
    // but runs on.
    void addSteps(const QStringList &texts)
    {
        for (const QString &t : texts)
            QVERIFY(h->services().list.addStep(t));
    }
    // value() gives a null pointer for an index out of range instead of asserting. Rows are
    // fetched again for each use, since a reload or a surgeon change can replace them.
    card::OrStepRow *row(int i) const { return view()->stepRows().value(i); }
    // A click where a person would click: on the tick box, the text or the note.
    void clickAt(card::OrStepRow *r, const QRect &where)
    {
        // The rectangle must be in the row's own coordinates, as geometryAt() gives it. An empty
        // rectangle still has a centre, so callers check an optional area, such as the note,
        // before clicking it.
        QTest::mouseClick(r, Qt::LeftButton, {}, where.center());
        h->settle();
    }
    // Joins both labels so that one comparison covers them, as in "2 / 3 steps complete 67%".
    QString progress() const { return view()->progress()->countText() + u' ' + view()->progress()->percentText(); }
    // Hidden labels are skipped, so a text that is missing from this list is one the user does not
    // see, even if its label still exists.
    QStringList labelTexts() const
    {
        QStringList out;
        for (QLabel *l : view()->findChildren<QLabel *>())
            if (l->isVisible())
                out << l->text();
        return out;
    }
    // Matches the end of the text, despite the parameter's name: "Used" finds the button both as
    // "Not Used" and as "✓ Used". The first visible match wins, and the result is null if there is
    // none.
    QPushButton *button(const QString &prefix) const
    {
        for (QPushButton *b : view()->findChildren<QPushButton *>())
            if (b->isVisible() && b->text().endsWith(prefix))
                return b;
        return nullptr;
    }
    // The query must name its count column "n". A result without rows reads as 0.
    static int count(const QString &sql)
    {
        return db::dbSelect(sql).value(0).value(QStringLiteral("n")).toInt();
    }
    // Sets the mode, palette and style sheet together, as widgets may draw from any of the three.
    // All are application-wide and outlast the test, so cleanup() has to put them back.
    void useTheme(theme::Mode mode)
    {
        theme::setCurrentMode(mode);
        qApp->setPalette(theme::palette(mode));
        qApp->setStyleSheet(theme::styleSheet(mode));
    }

private slots:
    void init() { h = std::make_unique<CardScreenHarness>(); }
    // The harness goes first, so that no card widget is alive to be restyled when the theme
    // changes. useTheme() leaves the light style sheet installed, hence the extra call that clears
    // it before the next test.
    void cleanup()
    {
        h.reset();
        useTheme(theme::Mode::Light);
        qApp->setStyleSheet(QString());
    }

    // The view replaces the tab bar and the body while in OR mode, and the tab comes back after.
    void standsInForTheTabsWhileInOrMode()
    {
        // Picks a tab by name so that the last check can tell that this very tab came back.
        h->setTab(QStringLiteral("Steps"));
        QVERIFY(!view());
        enterOr();
        QVERIFY(view() && view()->isVisible());
        QVERIFY(!h->screen->tabBar()->isVisible());
        // Nothing of the card's frame is left above the view: no surgeon row, no Share.
        QVERIFY(!h->screen->surgeonPicker()->isVisible());
        // The tab's body is gone, not just hidden, while the OR view is up.
        QVERIFY(!h->screen->body());
        QCOMPARE(view()->accessibleName(), QStringLiteral("OR Mode"));
        leaveOr();
        QVERIFY(!view());
        QVERIFY(h->screen->tabBar()->isVisible());
        QVERIFY(h->screen->surgeonPicker()->isVisible());
        QVERIFY(qobject_cast<card::StepsTab *>(h->screen->body()));
    }

    // Counts and percent: none; 2 of 3 is 67; all is 100 in the success colour. The tick box and the
    // text tick a row; its note does not; a ticked row is drawn faint and struck through.
    void checklistCountsAndPercent()
    {
        enterOr();
        // With no steps the percentage is 0, not a division by zero.
        QCOMPARE(progress(), QStringLiteral("0 / 0 steps complete 0%"));
        QVERIFY(labelTexts().contains(QStringLiteral("No steps added yet.")));
        leaveOr();

        addSteps({QStringLiteral("Expose"), QStringLiteral("Cut"), QStringLiteral("Close")});
        // Steps are addressed from 0, so this gives "Cut" a note, which the click on the note
        // further down needs.
        QVERIFY(h->services().list.updateStep(1, QJsonObject{{"comment", QStringLiteral("Protect the MCL")}}));
        enterOr();
        QCOMPARE(view()->stepRows().size(), 3);
        QCOMPARE(progress(), QStringLiteral("0 / 3 steps complete 0%"));
        QVERIFY(!labelTexts().contains(QStringLiteral("No steps added yet.")));

        // The geometry is asked for at the row's present width, since the text wraps and the areas
        // move with it. The second click aims at the first text line, which is there however far
        // the text wraps.
        clickAt(row(0), row(0)->geometryAt(row(0)->width()).tick);
        clickAt(row(1), row(1)->geometryAt(row(1)->width()).textLines.first());
        // Two of three is 66.7, rounded to the nearest whole number.
        QCOMPARE(progress(), QStringLiteral("2 / 3 steps complete 67%"));
        QVERIFY(row(0)->ticked() && row(1)->ticked() && !row(2)->ticked());
        // The set holds step positions counted from 0, not ids.
        QCOMPARE(*h->state().checkedSteps, (QSet<int>{0, 1}));
        // done() turns true when all steps are ticked, and false again as soon as one is unticked.
        QVERIFY(!view()->progress()->done());

        // The note is not a place to tick.
        const QRect note = row(1)->geometryAt(row(1)->width()).note;
        // Without this check an empty note area would let the next click land elsewhere in the row
        // and prove nothing.
        QVERIFY(!note.isEmpty());
        clickAt(row(1), note);
        QVERIFY(row(1)->ticked());

        clickAt(row(2), row(2)->geometryAt(row(2)->width()).tick);
        QCOMPARE(progress(), QStringLiteral("3 / 3 steps complete 100%"));
        QVERIFY(view()->progress()->done());
        // A second tap unticks; the keyboard ticks as well.
        clickAt(row(0), row(0)->geometryAt(row(0)->width()).tick);
        QCOMPARE(progress(), QStringLiteral("2 / 3 steps complete 67%"));
        QVERIFY(!view()->progress()->done());
        row(0)->setFocus();
        // Row 0 was just unticked, so Space ticks it again and leaves all three ticked for the
        // accessibility checks.
        QTest::keyClick(row(0), Qt::Key_Space);
        h->settle();
        QVERIFY(row(0)->ticked());

        // An assistive tool's action ticks as well, and the row reads as checked.
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(row(1));
        QVERIFY(iface && iface->actionInterface());
        QVERIFY(iface->state().checked);
        // Which action a checkable row offers depends on its accessible role, so the test takes
        // toggle if it is listed and press otherwise.
        const QStringList actions = iface->actionInterface()->actionNames();
        iface->actionInterface()->doAction(actions.contains(QAccessibleActionInterface::toggleAction())
                                               ? QAccessibleActionInterface::toggleAction()
                                               : QAccessibleActionInterface::pressAction());
        // Row 1 was ticked, so the action unticks it. The check polls because the action may take
        // effect only after control returns to the event loop.
        QTRY_VERIFY(!row(1)->ticked());
        QVERIFY(!h->state().checkedSteps->contains(1));
        QVERIFY(!iface->state().checked);
        // The spoken name counts from 1 where the index counts from 0, and it does not change with
        // the tick, which is reported through the state instead.
        QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Step 2: Cut"));

        // Leaving OR mode clears the ticks.
        leaveOr();
        QVERIFY(h->state().checkedSteps->isEmpty());
        enterOr();
        QCOMPARE(progress(), QStringLiteral("0 / 3 steps complete 0%"));
    }

    // A card whose stored TXA record says "used" starts OR mode blank; taps there change only the
    // session; back in study the stored record shows again.
    void txaStoredVersusInOr()
    {
        // Called outside OR mode, this setter writes to the stored record, as the next line
        // confirms. The same setting tapped inside OR mode must not.
        h->services().orSession.setTxaUsed(true);
        QVERIFY(h->fixture.stored().txa_used);
        enterOr();
        auto *tracker = view()->findChild<card::TxaTracker *>();
        QVERIFY(tracker);
        QPushButton *used = button(QStringLiteral("Used"));
        QVERIFY(used);
        QCOMPARE(used->text(), QStringLiteral("Not Used"));
        // The pointer is used again after the click, so the tracker has to relabel this button in
        // place rather than replace it.
        used->click();
        h->settle();
        QCOMPARE(used->text(), QStringLiteral("✓ Used"));
        QPushButton *pre = button(QStringLiteral("Pre-op"));
        QVERIFY(pre);
        QCOMPARE(pre->toolTip(), QStringLiteral("Pre-operative dose given"));
        pre->click();
        h->settle();
        QCOMPARE(tracker->prompt()->text(), QStringLiteral("Pre-op dose recorded — remember end of case dose"));
        // The pre-op dose is the telling field here: txa_used is true in the record and in the
        // session alike, while txa_predose would be true only if the tap had been written.
        const db::ProcedureOverride stored = h->fixture.stored();
        QVERIFY(stored.txa_used);
        QVERIFY(!stored.txa_predose);

        leaveOr();
        // Leaving drops the session's values and brings back the stored ones: used, without the
        // pre-op dose tapped a moment ago.
        QVERIFY(h->state().txaData.used);
        QVERIFY(!h->state().txaData.preDose);
        h->setTab(QStringLiteral("Steps"));
        QVERIFY(h->find<QPushButton>(QStringLiteral("TXA ✓ Used")));
    }

    // Ticks, TXA taps, a surgeon change and back, and the end of the session: no vault write, no
    // outbox row, no case-log row.
    void aWholeSessionWritesNothing()
    {
        addSteps({QStringLiteral("Expose"), QStringLiteral("Cut")});
        h->services().orSession.setTxaUsed(true);
        // Pending edits are saved and the outbox emptied before the baseline is read. Otherwise
        // writes from the setup would turn up later and be taken for writes of the session.
        h->services().save.saveChanges();
        h->settle();
        db::dbExecute(QStringLiteral("DELETE FROM sync_outbox"));
        const db::ProcedureOverride before = h->fixture.stored();
        const QList<db::ProcedureStep> stepsBefore = db::getSteps(QStringLiteral("tka"), QStringLiteral("dr_a"));

        enterOr();
        QVERIFY(view());
        // Rows, TXA buttons and surgeon are all touched, so that each way of changing the session
        // gets its chance to write.
        clickAt(row(0), row(0)->geometryAt(row(0)->width()).tick);
        clickAt(row(1), row(1)->geometryAt(row(1)->width()).tick);
        button(QStringLiteral("Used"))->click();
        h->settle();
        button(QStringLiteral("Pre-op"))->click();
        button(QStringLiteral("End of case"))->click();
        h->settle();
        h->services().card.chooseSurgeon(QStringLiteral("dr_b"));
        h->settle();
        h->services().card.chooseSurgeon(QStringLiteral("dr_a"));
        h->settle();
        // Coming back to the first surgeon starts with no ticks, so this click ticks the row
        // again. It covers a tick made after a change of surgeon.
        clickAt(row(0), row(0)->geometryAt(row(0)->width()).tick);
        leaveOr();
        // Whatever was waiting to be pushed would have gone by now.
        h->fixture.clock.advance(60'000);
        h->settle();

        // Compares the whole stored record, so a change to a field the test does not name is
        // caught too.
        QCOMPARE(h->fixture.stored(), before);
        QCOMPARE(db::getSteps(QStringLiteral("tka"), QStringLiteral("dr_a")), stepsBefore);
        QCOMPARE(count(QStringLiteral("SELECT COUNT(*) AS n FROM sync_outbox")), 0);
        // Holds although the session was properly ended: ending one logs no row either.
        QCOMPARE(count(QStringLiteral("SELECT COUNT(*) AS n FROM or_sessions")), 0);
    }

    // Changing the surgeon during OR mode clears the ticks and stays in OR mode.
    void surgeonChangeClearsTicks()
    {
        addSteps({QStringLiteral("Expose"), QStringLiteral("Cut")});
        enterOr();
        clickAt(row(0), row(0)->geometryAt(row(0)->width()).tick);
        clickAt(row(1), row(1)->geometryAt(row(1)->width()).tick);
        QCOMPARE(progress(), QStringLiteral("2 / 2 steps complete 100%"));
        // Emits the picker's signal directly, because the picker is hidden in OR mode and cannot
        // be clicked. findData() looks the surgeon up by id, so the test does not depend on the
        // order of the entries.
        h->screen->surgeonPicker()->activated(h->screen->surgeonPicker()->findData(QStringLiteral("dr_b")));
        h->settle();
        QCOMPARE(h->state().activeSurgeonId.value_or(QString()), QStringLiteral("dr_b"));
        QCOMPARE(h->state().mode, QStringLiteral("or"));
        QVERIFY(h->state().checkedSteps->isEmpty());
        QVERIFY(view());
        // The second surgeon has no steps of their own, so the count falls to 0 / 0 and not to 0 /
        // 2.
        QCOMPARE(progress(), QStringLiteral("0 / 0 steps complete 0%"));
        h->services().card.chooseSurgeon(QStringLiteral("dr_a"));
        h->settle();
        // The first surgeon's steps return, but the ticks made before the change do not.
        QCOMPARE(progress(), QStringLiteral("0 / 2 steps complete 0%"));
        QVERIFY(!row(0)->ticked() && !row(1)->ticked());
    }

    // Another device puts a step in front: the re-read list keeps the tick on its step.
    void remoteReloadCarriesTicksByContent()
    {
        addSteps({QStringLiteral("Expose"), QStringLiteral("Cut"), QStringLiteral("Close")});
        enterOr();
        clickAt(row(1), row(1)->geometryAt(row(1)->width()).tick);
        // Starts from the stored list, so the three known steps keep their content and only their
        // positions shift by one.
        QList<db::ProcedureStep> remote = db::getSteps(QStringLiteral("tka"), QStringLiteral("dr_a"));
        db::ProcedureStep first;
        first.procedure_id = QStringLiteral("tka");
        first.surgeon_id = QStringLiteral("dr_a");
        first.step_text = QStringLiteral("Time out");
        remote.prepend(first);
        // Written straight to the database, past the list service, as a sync would do. The open
        // card still holds three steps until refreshOpenCard() re-reads them.
        QVERIFY(db::upsertSteps(QStringLiteral("tka"), QStringLiteral("dr_a"), remote));
        h->services().card.refreshOpenCard(QStringLiteral("tka"), QStringLiteral("dr_a"));
        h->settle();
        QCOMPARE(view()->stepRows().size(), 4);
        // "Cut" was ticked at position 1. The list is now Time out, Expose, Cut, Close, so the
        // tick has to move to 2; left at 1 it would mark "Expose".
        QCOMPARE(*h->state().checkedSteps, QSet<int>{2});
        QVERIFY(row(2)->ticked() && !row(1)->ticked());
        QCOMPARE(progress(), QStringLiteral("1 / 4 steps complete 25%"));
    }

    // The banner, positioning, draping, post-op plan and note from the card; empty texts otherwise.
    void summaryFromTheCard()
    {
        enterOr();
        QStringList shown = labelTexts();
        QVERIFY(shown.contains(QStringLiteral("TKA")));
        // Empty sections behave in two ways: indications and the operative note vanish with their
        // headings, while positioning, draping and the post-op plan stay and say that they are
        // empty.
        QVERIFY(!shown.contains(QStringLiteral("INDICATIONS")));
        QVERIFY(shown.contains(QStringLiteral("No positioning details added.")));
        QVERIFY(shown.contains(QStringLiteral("No draping notes added.")));
        QVERIFY(shown.contains(QStringLiteral("No post-op plan entered.")));
        QVERIFY(!shown.contains(QStringLiteral("Operative Note")));
        leaveOr();

        auto &save = h->services().save;
        QVERIFY(save.saveSharedField(QStringLiteral("indications"),
                                     QStringLiteral("<p>Hip&nbsp;&amp;&nbsp;knee &lt;b&gt;pain&lt;/b&gt;</p><p></p><p></p><p>Failed care</p>")));
        QVERIFY(save.saveOverrideField(QStringLiteral("selected_position"), QStringLiteral("custom_17000001")));
        QVERIFY(save.saveOverrideField(QStringLiteral("table_type"), QStringLiteral("Flat Top")));
        QVERIFY(save.saveOverrideField(QStringLiteral("tourniquet"), true));
        QVERIFY(save.saveOverrideField(QStringLiteral("tourniquet_sterile"), QStringLiteral("sterile")));
        // Mixes wanted formatting with an event attribute and with absolute and relative picture
        // paths, to see that the first survives and the others are dropped.
        QVERIFY(save.saveOverrideField(QStringLiteral("setup"), QStringLiteral("<p><b>Arm</b> board</p><img src=x onerror=alert(1)>"
                                                                                   "<img src=\"/no/such/picture.png\"><img src=\"../../no/such/picture.png\">")));
        // "PT" is empty and "pt" is not, so the pair must give a single entry carrying the later
        // key's text.
        QVERIFY(save.saveOverrideField(QStringLiteral("postop"),
                                       QJsonObject{{"weightbearing", "WBAT"}, {"PT", ""}, {"pt", "Day 1"}, {"imaging", "<b>XR</b>"}}));
        QVERIFY(save.saveOverrideField(QStringLiteral("operative_note"), QStringLiteral("Medial <approach>.")));
        enterOr();
        shown = labelTexts();
        QVERIFY(shown.contains(QStringLiteral("INDICATIONS")));
        // Indications become plain text: tags go and entities are decoded once, so "&lt;b&gt;"
        // ends as a literal "<b>" that must not turn bold. The two empty paragraphs shrink to one
        // blank line.
        QVERIFY2(shown.contains(QStringLiteral("Hip & knee <b>pain</b>\n\nFailed care")), qPrintable(shown.join(u'|')));
        // A position whose stored id begins with "custom_" shows this fixed label, not the id.
        QVERIFY(shown.contains(QStringLiteral("Custom Position")));
        QVERIFY(shown.contains(QStringLiteral("Flat Top")));
        QVERIFY(shown.contains(QStringLiteral("Tourniquet — Sterile")));
        QVERIFY(!shown.contains(QStringLiteral("No positioning details added.")));
        // These labels are looked up by a name that differs from their text, so the lookup works
        // whatever the stored text is.
        QLabel *setup = h->find<QLabel>(QStringLiteral("Setup notes"));
        QVERIFY(setup && setup->text().contains(QStringLiteral("<b>Arm</b>")));
        QVERIFY(!setup->text().contains(QStringLiteral("onerror")));
        // A picture address the label would read as a file never reaches it.
        QVERIFY(!setup->text().contains(QStringLiteral("picture.png")));
        // Post-op entries merged by letter case, stored texts shown as plain text.
        QVERIFY(h->find<QLabel>(QStringLiteral("Weight Bearing: WBAT")));
        // The tile is named "pt", not "Physical Therapy": the key that won the merge is shown as
        // stored, and the friendly label goes with the exact spelling "PT".
        QVERIFY(h->find<QLabel>(QStringLiteral("pt: Day 1")));
        QLabel *imaging = h->find<QLabel>(QStringLiteral("imaging: <b>XR</b>"));
        // The format matters as much as the text: a QLabel left to detect the format itself would
        // take "<b>XR</b>" for markup and show a bold XR.
        QVERIFY(imaging && imaging->textFormat() == Qt::PlainText);
        QLabel *note = h->find<QLabel>(QStringLiteral("Operative Note"));
        QVERIFY(note && note->text() == QStringLiteral("Medial <approach>.") && note->textFormat() == Qt::PlainText);
        // A change while the positioning grid shows redraws it: the grid's old layout goes once.
        QVERIFY(save.saveOverrideField(QStringLiteral("table_type"), QStringLiteral("Jackson")));
        QTRY_VERIFY(labelTexts().contains(QStringLiteral("Jackson")));
        // A second change makes the view redraw a grid that is itself the result of a redraw.
        QVERIFY(save.saveOverrideField(QStringLiteral("table_type"), QStringLiteral("Radiolucent")));
        QTRY_VERIFY(labelTexts().contains(QStringLiteral("Radiolucent")));
    }

    // On a narrow window the two cards and the post-op tiles stack; wide again, they sit side by side.
    void narrowWindowStacks()
    {
        QVERIFY(h->services().save.saveOverrideField(QStringLiteral("postop"),
                                                     QJsonObject{{"weightbearing", "WBAT"}, {"brace", "Hinged"}}));
        enterOr();
        // Finds a card through its title and returns the title's parent, so the title label has to
        // stay a direct child of its card.
        const auto cardTitled = [this](const QString &title) -> QWidget * {
            for (QLabel *l : view()->findChildren<QLabel *>())
                if (l->objectName() == QStringLiteral("orCardTitle") && l->text() == title)
                    return l->parentWidget();
            return nullptr;
        };
        // A QLabel is a QFrame as well, so the search also meets labels; the object name keeps
        // them out.
        const auto tile = [this](const QString &name) -> QWidget * {
            for (QFrame *f : view()->findChildren<QFrame *>())
                if (f->objectName() == QStringLiteral("orTile") && f->accessibleName() == name)
                    return f;
            return nullptr;
        };
        QWidget *positioning = cardTitled(QStringLiteral("Patient Positioning"));
        QWidget *draping = cardTitled(QStringLiteral("Draping"));
        QVERIFY(positioning && draping && tile(QStringLiteral("Weight Bearing")) && tile(QStringLiteral("Brace")));
        // y() is relative to the parent widget, so the comparison means something only while both
        // cards share a parent.
        QCOMPARE(positioning->y(), draping->y());
        QCOMPARE(tile(QStringLiteral("Weight Bearing"))->y(), tile(QStringLiteral("Brace"))->y());

        // The limit itself still counts as narrow, and one pixel more is wide. Testing both sides
        // pins the comparison as inclusive.
        h->window->resize(card::OrView::kNarrowMaxWidth, 900);
        h->settle();
        QVERIFY(draping->y() > positioning->y());
        // Equal x positions show that the cards are stacked in one column, not merely set off from
        // each other.
        QCOMPARE(draping->x(), positioning->x());
        QVERIFY(tile(QStringLiteral("Brace"))->y() > tile(QStringLiteral("Weight Bearing"))->y());

        h->window->resize(card::OrView::kNarrowMaxWidth + 1, 900);
        h->settle();
        QCOMPARE(positioning->y(), draping->y());
    }

    // Stored rich text is recoloured for the theme it is shown in, also after a switch in OR mode.
    void richTextFollowsATheme()
    {
        QVERIFY(h->services().save.saveOverrideField(QStringLiteral("draping"),
                                                     QStringLiteral("<p><span style=\"color: #000000\">Iodine</span> drape</p>")));
        enterOr();
        QLabel *draping = h->find<QLabel>(QStringLiteral("Draping notes"));
        QVERIFY(draping);
        // Kept as the text for the light theme. Its stored colour is black, which would be
        // unreadable on a dark background, so the label's markup has to differ after the switch.
        const QString light = draping->text();
        useTheme(theme::Mode::Dark);
        // Changing the application's theme does not rewrite markup already placed in a label; this
        // call makes the open window do so.
        widgets::restyleThemed(h->window.get());
        // The label is looked up again on each try, because the redraw may replace it and leave
        // the old pointer dangling.
        QTRY_VERIFY(h->find<QLabel>(QStringLiteral("Draping notes")) &&
                    h->find<QLabel>(QStringLiteral("Draping notes"))->text() != light);
        QVERIFY(h->find<QLabel>(QStringLiteral("Draping notes"))->text().contains(QStringLiteral("Iodine")));
    }

    // Fills every section of the card and saves pictures for a person to look at: two window sizes
    // and one full-height view in each theme. The test itself checks that the window pictures
    // exist, not what they show.
    void grabsLightAndDark()
    {
        addSteps({QStringLiteral("Time out: confirm side and site"), QStringLiteral("Medial parapatellar arthrotomy"),
                  QStringLiteral("Distal femoral cut at 5° valgus, 9 mm resection"), QStringLiteral("Proximal tibial cut"),
                  QStringLiteral("Trial, balance in flexion and extension"), QStringLiteral("Cement components"),
                  QStringLiteral("Close in layers")});
        // Gives the rows different looks: step 2 highlighted and critical, step 3 critical alone,
        // step 4 with a note. Steps 0 and 1 are ticked later.
        QVERIFY(h->services().list.updateStep(2, QJsonObject{{"is_highlighted", true}, {"is_critical", true}}));
        QVERIFY(h->services().list.updateStep(3, QJsonObject{{"is_critical", true}}));
        QVERIFY(h->services().list.updateStep(4, QJsonObject{{"comment", QStringLiteral("Aim for a symmetric gap; release the posterior capsule if tight")}}));
        auto &save = h->services().save;
        QVERIFY(save.saveSharedField(QStringLiteral("indications"), QStringLiteral("<p>End-stage tricompartmental arthritis</p><p>Failed non-operative care</p>")));
        QVERIFY(save.saveOverrideField(QStringLiteral("selected_position"), QStringLiteral("Supine")));
        QVERIFY(save.saveOverrideField(QStringLiteral("table_type"), QStringLiteral("Flat Top")));
        QVERIFY(save.saveOverrideField(QStringLiteral("bump_type"), QStringLiteral("Hip Bump")));
        QVERIFY(save.saveOverrideField(QStringLiteral("tourniquet"), true));
        QVERIFY(save.saveOverrideField(QStringLiteral("tourniquet_sterile"), QStringLiteral("non-sterile")));
        QVERIFY(save.saveOverrideField(QStringLiteral("setup"), QStringLiteral("<p>Foot holder at 90°, lateral post</p>")));
        QVERIFY(save.saveOverrideField(QStringLiteral("draping"), QStringLiteral("<p>Impervious stockinette, <b>iodine</b> drape</p>")));
        QVERIFY(save.saveOverrideField(QStringLiteral("postop"), QJsonObject{{"weightbearing", "WBAT"}, {"DVT", "Aspirin 81 mg BID x 4 wk"},
                                                                            {"followup", "2 wk wound check"}, {"PT", "Day 0"}}));
        QVERIFY(save.saveOverrideField(QStringLiteral("operative_note"), QStringLiteral("Medial parapatellar approach. Components cemented.")));
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            // The theme is set before OR mode is entered, so the view is built in it and needs no
            // restyling.
            useTheme(mode);
            const QString suffix = mode == theme::Mode::Light ? QStringLiteral("light") : QStringLiteral("dark");
            enterOr();
            clickAt(row(0), row(0)->geometryAt(row(0)->width()).tick);
            clickAt(row(1), row(1)->geometryAt(row(1)->width()).tick);
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                h->window->resize(size);
                h->settle();
                const QString path = bc::test::grabToPng(
                    h->window.get(), QStringLiteral("or-view-%1x%2-%3").arg(size.width()).arg(size.height()).arg(suffix));
                QVERIFY(QFile::exists(path));
            }
            // The whole view, for a look at everything below the fold.
            view()->resize(view()->width(), view()->sizeHint().height());
            // Stretched to its full preferred height, the view is grabbed on its own, without the
            // window that would cut it off.
            bc::test::grabToPng(view(), QStringLiteral("or-view-full-") + suffix);
            // Leaving clears the ticks, so the clicks of the next round tick rows 0 and 1 again
            // instead of unticking them.
            leaveOr();
        }
    }
};

// The class with Q_OBJECT is defined in this .cpp, so the moc output has to be included here,
// after the class.
BC_QTEST_MAIN(OrViewTest)
#include "orViewTest.moc"
