// The X-Rays, Pearls & Pitfalls and Post-Op tabs on a real vault: x-ray notes saved to their own
// column; pearls added to the current list, deleted and edited only when still found by content;
// post-op boxes in memory while typing, saved on leaving or by the autosave, unknown keys carried;
// grabs of the three tabs.
#include "cardScreenHarness.h"
#include "support/grab.h"
#include "support/qtestRegistry.h"

#include "card/ui/pearlsTab.h"
#include "card/ui/postOpTab.h"
#include "card/ui/richTextArea.h"
#include "card/ui/xraysTab.h"
#include "core/theme.h"
#include "db/cardRepo.h"
#include "db/query.h"

#include <QComboBox>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

using namespace bc;
using bc::test::CardScreenHarness;

namespace {

// Answers a question after running what "another device" does while it is open.
class DialogsWithRemote : public bc::test::ScriptedDialogs {
public:
    // Runs once, before the scripted answer is returned, so the tab gets its answer after the data
    // has already changed.
    std::function<void()> whileAsking;
    bool confirm(const QString &message, const QString &title) override
    {
        if (whileAsking)
            std::exchange(whileAsking, {})();
        return ScriptedDialogs::confirm(message, title);
    }
};

// Shorthand for expected and seeded lists; comparing parsed arrays ignores spacing and the order
// of members within an entry.
QJsonArray arr(const char *json) { return QJsonDocument::fromJson(json).array(); }

} // namespace

class PlanTabsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CardScreenHarness> h;
    std::unique_ptr<DialogsWithRemote> dialogs;

    // Null while another kind of tab is open, so a test opens the tab it wants first.
    template <class T> T *body() const { return qobject_cast<T *>(h->screen->body()); }
    // Reads the row in the vault, not the open card in memory. Comparing the two shows whether
    // typed text has been saved yet.
    static db::ProcedureOverride stored() { return bc::test::CardStoreTest::stored(); }
    // Another device changed the card: the vault row changes and the open card is read again.
    void remote(const std::function<void(db::ProcedureOverride &)> &change)
    {
        // Starts from the full stored row, so that columns the change does not touch are written
        // back as they were.
        db::ProcedureOverride o = stored();
        o.procedure_id = QStringLiteral("tka");
        o.surgeon_id = QStringLiteral("dr_a");
        change(o);
        db::upsertOverride(QStringLiteral("tka"), QStringLiteral("dr_a"), o);
        h->services().card.refreshOpenCard(QStringLiteral("tka"), QStringLiteral("dr_a"));
        h->settle();
    }
    void seedPearls(const char *json)
    {
        // Saved before the tab opens, so the tab's first reading already has these entries.
        QVERIFY(h->services().save.saveOverrideField(QStringLiteral("pearls"), arr(json)));
        h->setTab(QStringLiteral("Pearls"));
        QVERIFY(body<card::PearlsTab>());
    }
    // A row without a label of this name adds nothing to the list, so compare the texts only when
    // all rows are in their plain form.
    QStringList rowTexts() const
    {
        QStringList out;
        for (QWidget *row : body<card::PearlsTab>()->rows())
            if (auto *t = row->findChild<QLabel *>(QStringLiteral("pearlText")))
                out << t->text();
        return out;
    }
    // Replaces the text through key events, as a user would, rather than by setting it. The box
    // must be a QLineEdit or a QPlainTextEdit; other widgets are not handled.
    static void retype(QWidget *box, const QString &text)
    {
        if (auto *line = qobject_cast<QLineEdit *>(box))
            line->selectAll();
        else
            qobject_cast<QPlainTextEdit *>(box)->selectAll();
        QTest::keyClick(box, Qt::Key_Backspace);
        QTest::keyClicks(box, text);
    }

private slots:
    void init()
    {
        h = std::make_unique<CardScreenHarness>();
        dialogs = std::make_unique<DialogsWithRemote>();
    }
    void cleanup()
    {
        // The dialogs are taken down before the harness, the reverse of the order in init.
        dialogs.reset();
        h.reset();
    }

    void xrayNotesSaveToTheirOwnColumn()
    {
        h->setTab(QStringLiteral("Xrays"));
        auto *tab = body<card::XraysTab>();
        QVERIFY(tab);
        // Index 1 is the notes during the operation. The lock name carries the surgeon, so the
        // same column on another surgeon's card has a different name.
        QCOMPARE(tab->notes(1)->lockField(), QStringLiteral("dr_a:xray_intraop_notes"));
        tab->notes(1)->startEditing();
        tab->notes(1)->editor()->setPlainText(QStringLiteral("Check rotation on the lateral"));
        tab->notes(1)->saveChanges();
        h->settle();
        // Looks for the typed words inside the stored value, so markup around them does not
        // matter. The two neighbouring columns must stay empty.
        QVERIFY(stored().xray_intraop_notes.contains(QStringLiteral("Check rotation on the lateral")));
        QVERIFY(stored().xray_preop_notes.isEmpty());
        QVERIFY(stored().xray_postop_notes.isEmpty());
        // A change from elsewhere reaches the field that shows it.
        remote([](db::ProcedureOverride &o) { o.xray_postop_notes = QStringLiteral("<p>Long-leg film at 6 weeks</p>"); });
        // The tab pointer from the start of the test is still used here, so the field takes the
        // new value without the tab being opened again.
        QCOMPARE(tab->notes(2)->value(), QStringLiteral("<p>Long-leg film at 6 weeks</p>"));
    }

    void addAppendsToTheCurrentListAndKeepsTheType()
    {
        seedPearls(R"([{"type":"pearl","text":"Mine"}])");
        auto *tab = body<card::PearlsTab>();
        // Arrives after the tab was opened. An add that wrote back the list read at opening would
        // lose this entry.
        remote([](db::ProcedureOverride &o) { o.pearls.append(QJsonObject{{"type", "pitfall"}, {"text", "Theirs"}}); });
        QCOMPARE(rowTexts(), (QStringList{"Mine", "Theirs"}));

        tab->addType()->setCurrentIndex(1);
        // The spaces around the text are trimmed; the tags are kept as typed characters.
        QTest::keyClicks(tab->addBox(), QStringLiteral("  <b>Not bold</b> "));
        tab->addButton()->click();
        h->settle();
        QCOMPARE(stored().pearls, arr(R"([{"type":"pearl","text":"Mine"},{"type":"pitfall","text":"Theirs"},
                                          {"type":"pitfall","text":"<b>Not bold</b>"}])"));
        QVERIFY(tab->addBox()->text().isEmpty());
        // Only the text box is cleared after an add. The chosen type stays, so several pitfalls
        // can be entered in a row.
        QCOMPARE(tab->addType()->currentData().toString(), QStringLiteral("pitfall"));
        // Stored as plain text, shown as plain text.
        auto *label = tab->rows().at(2)->findChild<QLabel *>(QStringLiteral("pearlText"));
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(label->text(), QStringLiteral("<b>Not bold</b>"));

        // Blank input adds nothing.
        QTest::keyClicks(tab->addBox(), QStringLiteral("   "));
        // Return adds just as the button does, and the trimmed text is empty, so the count stays
        // at 3.
        QTest::keyClick(tab->addBox(), Qt::Key_Return);
        h->settle();
        QCOMPARE(stored().pearls.size(), 3);
    }

    void deleteAsksByTypeAndRefusesAnEntryChangedElsewhere()
    {
        seedPearls(R"([{"type":"pearl","text":"A"},{"type":"pitfall","text":"B"},{"text":"C"}])");
        auto *tab = body<card::PearlsTab>();
        // Answering no leaves the list as it was; the recorded call shows that the question names
        // the entry's type.
        dialogs->answers = {false};
        tab->deleteEntry(1);
        QCOMPARE(dialogs->calls, (QStringList{"confirm|Confirm|Delete this pitfall?"}));
        QCOMPARE(stored().pearls.size(), 3);

        // B is changed on another device while the question is open: nothing is deleted.
        dialogs->answers = {true};
        // Index 1 still exists after the change but holds B2, so deleting by index alone would
        // remove an entry the user was not asked about.
        dialogs->whileAsking = [this] {
            remote([](db::ProcedureOverride &o) { o.pearls[1] = QJsonObject{{"type", "pitfall"}, {"text", "B2"}}; });
        };
        tab->deleteEntry(1);
        h->settle();
        QVERIFY(h->state().uploadNotice);
        QCOMPARE(h->state().uploadNotice->message, card::PearlsTab::kChangedNotDeleted);
        QCOMPARE(rowTexts(), (QStringList{"A", "B2", "C"}));

        // C (stored without a type) is found by content after an entry was added in front of it.
        dialogs->calls.clear();
        dialogs->answers = {true};
        // Z in front moves C from index 2 to index 3, where the old index now points at B2. The
        // result below lacks C and keeps B2, and the question calls C a pearl because it has no
        // type.
        dialogs->whileAsking = [this] { remote([](db::ProcedureOverride &o) { o.pearls.prepend(QStringLiteral("Z")); }); };
        tab->deleteEntry(2);
        h->settle();
        QCOMPARE(dialogs->calls, (QStringList{"confirm|Confirm|Delete this pearl?"}));
        QCOMPARE(stored().pearls, arr(R"(["Z",{"type":"pearl","text":"A"},{"type":"pitfall","text":"B2"}])"));
    }

    void editSavesOnEnterAndFocusOutButNeverEmptiesOrRewrites()
    {
        seedPearls(R"([{"type":"pearl","text":"Keep the drapes dry"}])");
        auto *tab = body<card::PearlsTab>();
        // A save adds to the undo stack, so an unchanged depth shows that nothing was written,
        // which comparing the list alone would miss.
        const auto undoDepth = [this] { return int(h->services().history().undoStack().size()); };

        // Emptied, or unchanged after trimming: the editor closes and nothing is written.
        const int depth = undoDepth();
        // The first text is empty once trimmed, and the second trims to exactly what is stored.
        for (const QString &text : {QStringLiteral("   "), QStringLiteral(" Keep the drapes dry ")}) {
            tab->startEdit(0);
            QVERIFY(tab->editBox());
            QVERIFY(tab->editBox()->hasFocus());
            retype(tab->editBox(), text);
            QTest::keyClick(tab->editBox(), Qt::Key_Return);
            h->settle();
            QVERIFY(!tab->editBox());
            QCOMPARE(undoDepth(), depth);
        }
        QCOMPARE(stored().pearls, arr(R"([{"type":"pearl","text":"Keep the drapes dry"}])"));

        // Shift+Enter is a new line; Escape drops the edit.
        tab->startEdit(0);
        QTest::keyClick(tab->editBox(), Qt::Key_Return, Qt::ShiftModifier);
        QVERIFY(tab->editBox()->toPlainText().contains(u'\n'));
        QTest::keyClick(tab->editBox(), Qt::Key_Escape);
        h->settle();
        QVERIFY(!tab->editBox());
        QCOMPARE(rowTexts(), (QStringList{"Keep the drapes dry"}));

        // Changed elsewhere while typing: the notice shows and the typed text stays.
        tab->startEdit(0);
        retype(tab->editBox(), QStringLiteral("Mine"));
        // The refresh reaches the tab while its editor is open, and the editor must survive it
        // with its text.
        remote([](db::ProcedureOverride &o) { o.pearls = arr(R"([{"type":"pearl","text":"Theirs"}])"); });
        QTest::keyClick(tab->editBox(), Qt::Key_Return);
        h->settle();
        QVERIFY(tab->editBox());
        QVERIFY(tab->editNotice()->isVisible());
        QCOMPARE(tab->editNotice()->text(), card::PearlsTab::kChangedWhileTyping);
        QCOMPARE(tab->editBox()->toPlainText(), QStringLiteral("Mine"));
        // Saving found that the entry it started from is gone, so the other device's text stays in
        // the vault.
        QCOMPARE(stored().pearls, arr(R"([{"type":"pearl","text":"Theirs"}])"));
        tab->editCancelButton()->click();
        h->settle();

        // Type and text changed, then focus leaves the editor: saved in place.
        tab->startEdit(0);
        tab->editType()->setCurrentIndex(1);
        retype(tab->editBox(), QStringLiteral(" Theirs, checked "));
        // Moving the focus to the add box is the only thing that triggers the save here; no key or
        // button is used.
        tab->addBox()->setFocus(Qt::TabFocusReason);
        h->settle();
        QVERIFY(!tab->editBox());
        QCOMPARE(stored().pearls, arr(R"([{"type":"pitfall","text":"Theirs, checked"}])"));

        // A press on another entry's Edit saves the open one and opens the other.
        QVERIFY(h->services().save.saveOverrideField(QStringLiteral("pearls"), arr(R"([{"text":"First"},{"text":"Second"}])")));
        h->settle();
        tab->startEdit(0);
        retype(tab->editBox(), QStringLiteral("First, edited"));
        QPushButton *editSecond = nullptr;
        // The row has several buttons and the wanted one is known only by its caption.
        for (QPushButton *b : tab->rows().at(1)->findChildren<QPushButton *>())
            if (b->text() == QStringLiteral("Edit"))
                editSecond = b;
        QVERIFY(editSecond);
        // Through the window, as a real press and release arrive.
        QTest::mouseClick(h->window->windowHandle(), Qt::LeftButton, {},
                          editSecond->mapTo(h->window.get(), editSecond->rect().center()));
        h->settle();
        // The edited entry now carries its type, while the untouched one is still stored without
        // it.
        QCOMPARE(stored().pearls, arr(R"([{"type":"pearl","text":"First, edited"},{"text":"Second"}])"));
        QVERIFY(tab->editBox());
        QCOMPARE(tab->editBox()->toPlainText(), QStringLiteral("Second"));
    }

    void postOpTypingStaysInMemoryUntilLeftAndCarriesOtherKeys()
    {
        QVERIFY(h->services().save.saveOverrideField(
            QStringLiteral("postop"), QJsonObject{{"DVT", "Aspirin"}, {"legacy_key", "kept"}}));
        h->setTab(QStringLiteral("Post-Op"));
        auto *tab = body<card::PostOpTab>();
        QVERIFY(tab);
        QCOMPARE(tab->box(QStringLiteral("DVT"))->text(), QStringLiteral("Aspirin"));
        QCOMPARE(tab->box(QStringLiteral("brace"))->placeholderText(), QStringLiteral("—"));
        QCOMPARE(tab->columns(), 2);

        tab->box(QStringLiteral("PT"))->setFocus();
        QTest::keyClicks(tab->box(QStringLiteral("PT")), QStringLiteral("Start day 1"));
        // Typing changes the open card in memory; the next line shows that the vault has not been
        // written.
        QCOMPARE(h->state().override->postop.value("PT").toString(), QStringLiteral("Start day 1"));
        QVERIFY(!stored().postop.contains(QStringLiteral("PT")));

        // Leaving the PT box is what saves it.
        tab->box(QStringLiteral("brace"))->setFocus();
        h->settle();
        // The whole record is compared: the key that has no box is carried along, and the empty
        // brace box, though focused, adds no key.
        QCOMPARE(stored().postop, (QJsonObject{{"DVT", "Aspirin"}, {"legacy_key", "kept"}, {"PT", "Start day 1"}}));
        QVERIFY(tab->savedMark()->isVisible());
        // The clock is moved by hand, so the limit can be checked to the millisecond: the mark is
        // still there 1 ms before kSavedMs and gone once it is reached.
        h->fixture.clock.advance(card::PostOpTab::kSavedMs - 1);
        QVERIFY(tab->savedMark()->isVisible());
        h->fixture.clock.advance(1);
        QVERIFY(!tab->savedMark()->isVisible());

        // The notes area is the "notes" key of the same record.
        tab->notes()->setFocus();
        QTest::keyClicks(tab->notes(), QStringLiteral("Protocol A"));
        tab->box(QStringLiteral("DVT"))->setFocus();
        h->settle();
        QCOMPARE(stored().postop.value("notes").toString(), QStringLiteral("Protocol A"));
        QCOMPARE(stored().postop.value("legacy_key").toString(), QStringLiteral("kept"));

        // The boxes fall from two columns to one in a narrow window.
        h->window->resize(700, 800);
        h->settle();
        QCOMPARE(tab->columns(), 1);
    }

    void postOpBoxLeftByATabSwitchIsSavedByTheAutosave()
    {
        h->setTab(QStringLiteral("Post-Op"));
        auto *box = body<card::PostOpTab>()->box(QStringLiteral("followup"));
        box->setFocus();
        QTest::keyClicks(box, QStringLiteral("2 weeks"));
        h->setTab(QStringLiteral("Overview"));
        // Switching tabs writes nothing by itself. The text is held by the open card, so it is not
        // lost with the tab, and the next autosave tick stores it.
        QVERIFY(!stored().postop.contains(QStringLiteral("followup")));
        QVERIFY(h->services().save.autosaveTick());
        QCOMPARE(stored().postop.value("followup").toString(), QStringLiteral("2 weeks"));
    }

    void unreadableStoredListsShowEmptyAndAreNotWrittenBack()
    {
        // Makes sure the row exists, since the UPDATE below would otherwise match nothing. Plain
        // SQL is used because these values are not JSON a list or record could be written as.
        db::upsertOverride(QStringLiteral("tka"), QStringLiteral("dr_a"), db::ProcedureOverride{});
        db::dbExecute(QStringLiteral("UPDATE procedure_overrides SET pearls = 'not json', postop = '{oops' "
                                     "WHERE procedure_id = 'tka' AND surgeon_id = 'dr_a'"));
        h->services().card.refreshOpenCard(QStringLiteral("tka"), QStringLiteral("dr_a"));
        h->setTab(QStringLiteral("Pearls"));
        QVERIFY(body<card::PearlsTab>()->rows().isEmpty());
        h->setTab(QStringLiteral("Post-Op"));
        auto *tab = body<card::PostOpTab>();
        // Passes through two boxes without typing, which must not count as an edit: saving here
        // would replace the unreadable text with an empty record.
        tab->box(QStringLiteral("DVT"))->setFocus();
        tab->box(QStringLiteral("PT"))->setFocus();
        h->setTab(QStringLiteral("Overview"));
        h->services().save.autosaveTick();
        // Read as raw columns, because parsing the values would hide the difference between
        // unreadable text and an empty list.
        const auto raw = db::dbSelect(QStringLiteral("SELECT pearls, postop FROM procedure_overrides "
                                                     "WHERE procedure_id = 'tka' AND surgeon_id = 'dr_a'"));
        QCOMPARE(raw.size(), 1);
        QCOMPARE(raw.first().value(QStringLiteral("pearls")).toString(), QStringLiteral("not json"));
        QCOMPARE(raw.first().value(QStringLiteral("postop")).toString(), QStringLiteral("{oops"));
    }

    void grabsLightAndDark()
    {
        QVERIFY(h->services().save.saveOverrideField(QStringLiteral("pearls"),
                                                     arr(R"([{"type":"pearl","text":"Release the posterior capsule before the final tibial cut."},
                                                             {"type":"pitfall","text":"Over-resecting the distal femur raises the joint line."},
                                                             {"type":"pearl","text":"Check patellar tracking with the tourniquet down."}])")));
        QVERIFY(h->services().save.saveOverrideField(
            QStringLiteral("postop"), QJsonObject{{"weightbearing", "WBAT"}, {"DVT", "Aspirin 81 mg twice daily, 4 weeks"},
                                                  {"followup", "2 weeks, 6 weeks, 3 months"}, {"notes", "Ice and elevate."}}));
        QVERIFY(h->services().save.saveOverrideField(QStringLiteral("xray_preop_notes"),
                                                     QStringLiteral("<p>Varus 8°, <b>mechanical axis</b> medial.</p>")));
        for (const theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            theme::setCurrentMode(mode);
            qApp->setPalette(theme::palette(mode));
            qApp->setStyleSheet(theme::styleSheet(mode));
            const QString suffix = mode == theme::Mode::Light ? QStringLiteral("light") : QStringLiteral("dark");
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                h->window->resize(size);
                for (const QString &tab : {QStringLiteral("Xrays"), QStringLiteral("Pearls"), QStringLiteral("Post-Op")}) {
                    // Going to another procedure and back gives each grab a newly opened card. The
                    // tab is chosen while uka is open and has to be still active when tka opens,
                    // since the lines below rely on it.
                    h->fixture.open(QStringLiteral("uka"));
                    h->setTab(tab);
                    h->fixture.open(QStringLiteral("tka"));
                    h->settle();
                    // Only the narrow Pearls grab shows an open editor, on the second entry; the
                    // wide one shows the plain list.
                    if (tab == QStringLiteral("Pearls") && size.width() == 1024)
                        body<card::PearlsTab>()->startEdit(1);
                    h->settle();
                    // "Post-Op" in light at 1024 px gives plan-postop-light-1024. The tab name is
                    // copied first because remove changes the string it is called on.
                    const QString name = QStringLiteral("plan-%1-%2-%3").arg(QString(tab).remove(u'-').toLower(), suffix).arg(size.width());
                    QVERIFY(QFile::exists(bc::test::grabToPng(h->window.get(), name)));
                }
            }
        }
        // Theme and style sheet are shared by the whole application, so they are set back after
        // the dark round.
        theme::setCurrentMode(theme::Mode::Light);
        qApp->setStyleSheet(QString());
    }
};

// As the class is declared in this .cpp file, the code generated for Q_OBJECT comes in through the
// .moc include below.
BC_QTEST_MAIN(PlanTabsTest)
#include "planTabsTest.moc"
