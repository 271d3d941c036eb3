// The Surgeons view in a window on an in-memory vault: the page's search and empty states, a card's
// click and right click, the sheet's fields saved on leaving them, its procedure and specialty
// controls; grabs inside the shell in both themes and two window sizes.
#include "support/appHooks.h"
#include "support/storePorts.h"
#include "support/qtestRegistry.h"

#include "card/ui/richTextArea.h"
#include "catalogue/searchActions.h"
#include "catalogue/surgeonSheet.h"
#include "catalogue/ui/catalogueScreens.h"
#include "catalogue/ui/preferenceSheet.h"
#include "catalogue/ui/surgeonCard.h"
#include "catalogue/ui/surgeonsSidebarPanel.h"
#include "catalogue/ui/surgeonsView.h"
#include "shell/ui/contextMenu.h"
#include "shell/ui/newEntryForms.h"
#include "shell/ui/sidebarDialogs.h"
#include "shell/ui/sidebarParts.h"
#include "core/theme.h"
#include "db/cardRepo.h"
#include "db/catalogueRepo.h"
#include "db/vault.h"
#include "shell/ui/app.h"
#include "shell/ui/landingScreens.h"
#include "shell/ui/screenRegistry.h"
#include "store/services.h"
#include "support/grab.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

using namespace bc;
using namespace bc::catalogue;

namespace {

// Wraps each row in a store record and keeps the order of the rows, so what a repository read
// returned can be put straight into the state.
template <class T> store::List<T> listOf(const QList<T> &rows)
{
    std::vector<store::Rec<T>> out;
    for (const T &r : rows)
        out.push_back(store::makeRec(r));
    return store::makeList(std::move(out));
}

// Knee and Hip, three procedures, three surgeons (one with a hip primary); tka / dr_a is the open card.
struct Rig {
    // The vault has to be open before the first db call. The catalogue is written there first and
    // then read back into the state, so store and vault agree when a test starts.
    Rig()
    {
        db::initMemoryVault();
        db::createSubspecialty({"knee", "Knee", 10});
        db::createSubspecialty({"hip", "Hip", 20});
        db::createProcedure({"tka", "knee", "Total Knee Arthroplasty", {}});
        db::createProcedure({"acl", "knee", "ACL Reconstruction", {}});
        db::createProcedure({"tha", "hip", "Total Hip Arthroplasty", {}});
        db::createSurgeon({"dr_a", "Avery Stone"});
        db::createSurgeon({"dr_b", "Blake Moreno"});
        db::createSurgeon({"dr_c", "Casey Okafor"});
        // Casey Okafor is the one surgeon with a primary specialty. The "Hip" label, the sidebar's
        // "Hip (1)" group and the sheet's hip-only procedure list all rest on this row.
        db::setPrimarySurgeonSpecialty("dr_c", "hip");
        // A stored card for tha / dr_c, which is not the open card tka / dr_a. The sheet tests can
        // therefore check that saving one field keeps the others, such as the music "Jazz".
        db::ProcedureOverride other;
        other.setup = "<p>Lateral decubitus, <b>peg board</b></p>";
        other.music = "Jazz";
        db::upsertOverride("tha", "dr_c", other);
        services = std::make_unique<store::StoreServices>(bc::test::testStorePorts());
        // The state is filled by hand in one update, with no load running. A test that adds rows
        // to the vault later must copy them into the state itself.
        services->store.set([](store::StoreState &s) {
            s.subspecialties = listOf(db::getSubspecialties());
            s.procedures = listOf(db::getProcedures());
            s.surgeons = listOf(db::getSurgeons());
            s.selectedProcId = QStringLiteral("tka");
            s.activeSurgeonId = QStringLiteral("dr_a");
            s.activeNav = QStringLiteral("surgeons");
        });
    }
    // The services go before the vaults close, so nothing they hold outlives the database. Views
    // and panels are built on these services, so a test declares its Rig first: locals are
    // destroyed in reverse order, and the widgets go before it.
    ~Rig()
    {
        services.reset();
        db::closeAllVaults();
    }
    // The caller owns the view. It is shown but not waited for, so a test that needs an exposed or
    // active window waits for that itself.
    std::unique_ptr<SurgeonsView> view()
    {
        auto v = std::make_unique<SurgeonsView>(SurgeonsGroups{services->store, services->nav, services->structure},
                                                storeSheetRepository(*services));
        v->resize(1024, 700);
        v->show();
        return v;
    }
    // Both ids change in one store update, so nobody is told of the new surgeon paired with the
    // previous procedure.
    void viewSheet(const QString &surgeon, const QString &proc)
    {
        services->store.set([&](store::StoreState &s) {
            s.viewedSurgeonId = surgeon;
            s.surgeonViewProcId = proc;
        });
    }
    const store::StoreState &state() const { return services->state(); }

    std::unique_ptr<store::StoreServices> services;
};

// Lists the cards the grid has made at the moment. With a long list that is the part near the
// view, not every surgeon.
QStringList shownNames(const SurgeonsView &v)
{
    QStringList out;
    for (SurgeonCard *c : v.page()->grid()->shownCards())
        out << c->accessibleName();
    return out;
}

// Gives null when no card made at the moment has the name, either because the search hides it or
// because it is scrolled far away.
SurgeonCard *cardNamed(const SurgeonsView &v, const QString &name)
{
    for (SurgeonCard *c : v.page()->grid()->shownCards())
        if (c->accessibleName() == name)
            return c;
    return nullptr;
}

// The specialty headings are rows of the box too, so positions in this list equal combo box
// indexes. Trimming drops any spaces around a row's text.
QStringList comboItems(const QComboBox *box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i).trimmed();
    return out;
}

} // namespace

class SurgeonsViewTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this before each test function. It undoes a dark theme left behind when grabs()
    // stops at a failed check before its own reset.
    void init() { theme::setCurrentMode(theme::Mode::Light); }

    void pageSearchesByNameAndShowsItsEmptyStates()
    {
        Rig rig;
        auto v = rig.view();
        QVERIFY(QTest::qWaitForWindowExposed(v.get()));
        QVERIFY(!v->showsSheet());
        // Focus arrives through the event loop, so the check is retried instead of made once.
        QTRY_VERIFY(v->page()->searchBox()->hasFocus());
        QCOMPARE(shownNames(*v), (QStringList{"Avery Stone", "Blake Moreno", "Casey Okafor"}));
        QCOMPARE(cardNamed(*v, "Casey Okafor")->specialtyText(), QString("Hip"));
        QCOMPARE(cardNamed(*v, "Avery Stone")->specialtyText(), QString("General"));
        QVERIFY(cardNamed(*v, "Avery Stone")->width() >= kSurgeonCardMinWidth);

        // Capitals on purpose: "MOR" has to find "Moreno", so the search ignores case.
        QTest::keyClicks(v->page()->searchBox(), "MOR");
        QCOMPARE(shownNames(*v), QStringList{"Blake Moreno"});
        QVERIFY(v->page()->emptyLines().isEmpty());
        v->page()->searchBox()->setText("zz");
        QCOMPARE(v->page()->emptyLines(), (QStringList{"No matching surgeons", "Try a different name."}));

        // The search is cleared first. With "zz" still in the box, an empty page could not show
        // which of its two messages belongs to a catalogue without surgeons.
        v->page()->searchBox()->clear();
        // Just the state is emptied; the vault still holds three surgeons. The page follows the
        // store, not the database.
        rig.services->store.set([](store::StoreState &s) { s.surgeons = store::emptyList<db::Surgeon>(); });
        QCOMPARE(v->page()->emptyLines(),
                 (QStringList{"No surgeons yet", "Add a surgeon from the sidebar to get started."}));
    }

    void aLongListMakesOnlyTheCardsNearTheView()
    {
        Rig rig;
        std::vector<store::Rec<db::Surgeon>> many;
        for (int i = 0; i < 300; ++i) {
            db::Surgeon s;
            s.id = QStringLiteral("s%1").arg(i);
            // Padding to three digits keeps the names in number order and makes the later search
            // exact: "Surgeon 15" matches 150 to 159 but not "Surgeon 015". Without padding,
            // number 15 would match too and give eleven.
            s.name = QStringLiteral("Surgeon %1").arg(i, 3, 10, QChar('0'));
            many.push_back(store::makeRec(s));
        }
        rig.services->store.set([&](store::StoreState &s) { s.surgeons = store::makeList(std::move(many)); });
        auto v = rig.view();
        QVERIFY(QTest::qWaitForWindowExposed(v.get()));
        SurgeonGrid *grid = v->page()->grid();
        const auto first = grid->shownCards();
        QVERIFY(!first.empty());
        // A loose bound: it tells a grid that makes cards near the view from one that makes all
        // 300, without depending on the exact columns and rows.
        QVERIFY(first.size() < 100);
        QCOMPARE(first.front()->accessibleName(), QString("Surgeon 000"));
        auto *scroll = v->page()->findChild<QScrollArea *>();
        QVERIFY(scroll);
        // The cards are read right after the scroll with no events processed between, so the grid
        // has to update within the scroll bar's change itself.
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        QCOMPARE(grid->shownCards().back()->accessibleName(), QString("Surgeon 299"));
        // The bound holds at the far end as well, so cards scrolled past must not pile up.
        QVERIFY(grid->shownCards().size() < 100);
        // Narrowing the list brings the grid back to what matches.
        v->page()->searchBox()->setText("Surgeon 15");
        // The page was scrolled to the bottom of 300 cards. Finding all ten matches means the grid
        // did not stay at a position beyond the end of the shorter list.
        QCOMPARE(grid->shownCards().size(), size_t(10)); // 150 to 159
    }

    void aClickViewsTheSheetAndARightClickOpensThePanel()
    {
        Rig rig;
        auto v = rig.view();
        QVERIFY(QTest::qWaitForWindowExposed(v.get()));
        SurgeonCard *card = cardNamed(*v, "Blake Moreno");
        QVERIFY(card);
        // The event is built by hand and sent straight to the card, so the test does not depend on
        // how a platform turns a right press into a menu request.
        QContextMenuEvent menu(QContextMenuEvent::Mouse, card->rect().center(), card->mapToGlobal(card->rect().center()));
        QApplication::sendEvent(card, &menu);
        QVERIFY(rig.state().showSurgeonPanel);
        QCOMPARE(rig.state().editingSurgeonId, store::OptText("dr_b"));
        // The right click must open the panel without also viewing the surgeon's sheet; the left
        // click below does that.
        QVERIFY(!rig.state().viewedSurgeonId);

        QTest::mouseClick(card, Qt::LeftButton);
        QCOMPARE(rig.state().viewedSurgeonId, store::OptText("dr_b"));
        QVERIFY(v->showsSheet());
        // "← All Surgeons" goes back.
        for (QPushButton *b : v->sheet()->findChildren<QPushButton *>())
            if (b->text() == QStringLiteral("← All Surgeons"))
                b->click();
        QVERIFY(!rig.state().viewedSurgeonId);
        QVERIFY(!v->showsSheet());
    }

    void theSheetSavesAFieldWhenItIsLeft()
    {
        Rig rig;
        auto v = rig.view();
        v->activateWindow();
        // Leaving a field is noticed through focus, and Qt gives keyboard focus to widgets of the
        // active window, so being exposed is not enough here.
        QVERIFY(QTest::qWaitForWindowActive(v.get()));
        rig.viewSheet("dr_c", "tha");
        PreferenceSheet *sheet = v->sheet();
        QVERIFY(v->showsSheet());
        // Read directly after viewSheet() without waiting: with the vault's repository the stored
        // card is in the fields by the time the store update returns.
        QCOMPARE(sheet->lineField("music")->text(), QString("Jazz"));
        QVERIFY(sheet->richField("setup")->html().contains("peg board"));
        QCOMPARE(sheet->lineField("glove_size")->placeholderText(), QString("Enter glove size..."));

        // A single-line field.
        QLineEdit *glove = sheet->lineField("glove_size");
        // The field must hold the focus first, otherwise moving on to the gown size would not
        // count as leaving it.
        glove->setFocus();
        QTest::keyClicks(glove, "7.5");
        // This change of focus is what triggers the save. Typing alone has not written anything to
        // the vault.
        sheet->lineField("gown_size")->setFocus();
        QTRY_COMPARE(db::getOverride("tha", "dr_c")->glove_size, QString("7.5"));
        // The save is merged over the stored card, so a field that was not edited keeps its value.
        QCOMPARE(db::getOverride("tha", "dr_c")->music, QString("Jazz"));
        QVERIFY(sheet->savedLabel()->isVisible());
        QVERIFY(!sheet->notSavedBadge()->isVisible());

        // A rich-text field.
        card::RichTextArea *suture = sheet->richField("suture_preference");
        // The focus goes to the inner editor, the widget that takes the keys, not to the area
        // around it.
        suture->editor()->setFocus();
        QTest::keyClicks(suture->editor(), "2-0 Monocryl");
        glove->setFocus();
        // The stored value is rich text, so the typed words are looked for inside it instead of
        // compared with the whole.
        QTRY_VERIFY(db::getOverride("tha", "dr_c")->suture_preference.contains("2-0 Monocryl"));
    }

    void theSheetChoosesItsProcedureAndEditsTheSpecialties()
    {
        Rig rig;
        auto v = rig.view();
        rig.viewSheet("dr_c", "tha");
        PreferenceSheet *sheet = v->sheet();
        // dr_c has a hip primary: the hip procedures only, under their specialty.
        QCOMPARE(comboItems(sheet->procedureBox()), (QStringList{"Hip", "Total Hip Arthroplasty"}));
        // dr_b has none: every procedure, by specialty.
        rig.viewSheet("dr_b", "tha");
        // The headings take up indexes as well: 0 Knee, 1 Total Knee, 2 ACL, 3 Hip, 4 Total Hip.
        // Index 2 below is therefore the ACL procedure.
        QCOMPARE(comboItems(sheet->procedureBox()),
                 (QStringList{"Knee", "Total Knee Arthroplasty", "ACL Reconstruction", "Hip", "Total Hip Arthroplasty"}));
        sheet->procedureBox()->setCurrentIndex(2);
        // QComboBox emits activated when a user picks a row, not on setCurrentIndex(), so the test
        // emits it to stand for the pick.
        emit sheet->procedureBox()->activated(2);
        QCOMPARE(rig.state().surgeonViewProcId, store::OptText("acl"));

        // A subspecialty box appends its id; the primary is set on its own.
        QCOMPARE(sheet->specialtyBoxes().size(), 2);
        sheet->specialtyBoxes().at(1)->click(); // Hip
        // Row 1 is dr_b, whose sheet is open. Reading from the vault shows that the click was
        // written and did not just change the state.
        QCOMPARE(db::getSurgeons().at(1).subspecialty_ids, QStringList{"hip"});
        sheet->specialtyBoxes().at(0)->click(); // Knee
        // Ids are kept in the order they were ticked, hip then knee, although the boxes stand the
        // other way round.
        QCOMPARE(db::getSurgeons().at(1).subspecialty_ids, (QStringList{"hip", "knee"}));
        sheet->specialtyBoxes().at(1)->click(); // Hip off
        QCOMPARE(db::getSurgeons().at(1).subspecialty_ids, QStringList{"knee"});
        QCOMPARE(sheet->primaryBox()->itemText(0), QString("— None —"));
        // Row 0 is "— None —", so Knee is 1 and Hip is 2.
        sheet->primaryBox()->setCurrentIndex(2);
        emit sheet->primaryBox()->activated(2);
        QCOMPARE(db::getSurgeons().at(1).primary_specialty_id, store::OptText("hip"));
        // Choosing hip as the primary does not add it to the subspecialties; the two are stored
        // apart.
        QCOMPARE(db::getSurgeons().at(1).subspecialty_ids, QStringList{"knee"});

        // No procedure: the empty line instead of the fields.
        rig.services->store.set([](store::StoreState &s) { s.surgeonViewProcId.reset(); });
        // isVisibleTo() asks about the line within the sheet, so the answer does not depend on
        // whether the window has been exposed yet.
        QVERIFY(sheet->emptyLine()->isVisibleTo(sheet));
        QVERIFY(!sheet->lineField("music")->isVisibleTo(sheet));
    }

    // The sidebar's surgeons panel: folded groups by primary specialty, the search, a name making the
    // surgeon active and the pencil opening the surgeon panel.
    void sidebarPanelGroupsSearchesAndActs()
    {
        Rig rig;
        QStringList activated;
        SurgeonsPanelGroups g{rig.services->store, rig.services->nav, rig.services->structure, {}, {}, {}};
        // The callbacks are filled in before the panel is built from the groups.
        g.setSurgeon = [&](const QString &id) { activated << id; };
        SurgeonsSidebarPanel panel(g);
        panel.resize(280, 600);
        panel.show();
        auto headers = [&] {
            QStringList out;
            for (QPushButton *h : panel.groupHeaders())
                out << h->text();
            return out;
        };
        auto names = [&] {
            QStringList out;
            for (QPushButton *b : panel.surgeonButtons())
                out << b->accessibleName();
            return out;
        };
        // Groups start folded and show their count. Knee has no surgeon with it as primary, so it
        // gets no header; surgeons without a primary are gathered under "All Specialties".
        QCOMPARE(headers(), (QStringList{"▶  Hip  (1)", "▶  All Specialties  (2)"}));
        QVERIFY(names().isEmpty());
        // The empty id stands for the group of surgeons without a primary specialty.
        panel.toggleGroup(QString());
        QCOMPARE(headers().last(), QString("▼  All Specialties  (2)"));
        QCOMPARE(names(), (QStringList{"Avery Stone", "Blake Moreno"}));
        QCOMPARE(panel.surgeonButtons().first()->accessibleDescription(), QString("All Specialties"));

        QTest::keyClicks(panel.searchBox(), "CAS");
        // A group with no match disappears, while a folded group with a match stays folded, so it
        // has to be clicked open before Casey's row exists.
        QCOMPARE(headers(), QStringList{"▶  Hip  (1)"});
        panel.groupHeaders().first()->click();
        QCOMPARE(names(), QStringList{"Casey Okafor"});
        QCOMPARE(panel.surgeonButtons().first()->accessibleDescription(), QString("Hip"));
        panel.surgeonButtons().first()->click();
        QCOMPARE(activated, QStringList{"dr_c"});
        QPushButton *edit = nullptr;
        // The search leaves a single row, so keeping the last button found gives Casey's pencil.
        for (QPushButton *b : panel.findChildren<QPushButton *>("surgeonRowEdit"))
            edit = b;
        QVERIFY(edit);
        QCOMPARE(edit->accessibleName(), QString("Edit preferences for Casey Okafor"));
        edit->click();
        QVERIFY(rig.state().showSurgeonPanel);
        QCOMPARE(rig.state().editingSurgeonId, store::OptText("dr_c"));
        panel.searchBox()->setText("zz");
        QVERIFY(headers().isEmpty());
    }

    // A name written as markup (a picture naming a file) is shown as the text it is.
    void sidebarPanelShowsNamesAsPlainText()
    {
        Rig rig;
        // The name begins with a tag because a QLabel left on automatic format would take such
        // text for rich text and not show it as written.
        const QString hostile = QStringLiteral("<img src=\"/no/such/picture.png\">Dana");
        db::createSurgeon({"dr_x", hostile});
        // The rig filled the state before this surgeon was created, so the list is read again.
        rig.services->store.set([](store::StoreState &s) { s.surgeons = listOf(db::getSurgeons()); });
        SurgeonsPanelGroups g{rig.services->store, rig.services->nav, rig.services->structure, {}, {}, {}};
        SurgeonsSidebarPanel panel(g);
        panel.resize(280, 600);
        panel.show();
        panel.toggleGroup(QString());
        // Without this flag the test would pass even if no row carried the name, since the loop
        // would then compare nothing.
        bool seen = false;
        for (QLabel *l : panel.findChildren<QLabel *>(QStringLiteral("surgeonRowTitle"))) {
            if (l->text() != hostile)
                continue;
            seen = true;
            QCOMPARE(l->textFormat(), Qt::PlainText);
        }
        QVERIFY(seen);
    }

    // The surgeon's menu: Rename, Edit Preferences, the copy row, Delete Surgeon (through its dialog).
    void sidebarPanelMenuRenamesCopiesAndDeletes()
    {
        Rig rig;
        QStringList copied;
        SurgeonsPanelGroups g{rig.services->store, rig.services->nav, rig.services->structure, {}, {}, {}};
        // The callback decides for each surgeon whether the menu gets a copy row; an empty result
        // leaves the row out.
        g.copyRow = [&](const QString &id, const QString &name) -> std::optional<shell::MenuEntry> {
            if (id == "dr_c")
                return std::nullopt; // no target for this one
            // The action runs long after this callback has returned, so id and name are captured
            // by value. The list outlives the panel and can be taken by reference.
            return shell::MenuEntry{QStringLiteral("Publish to Program…"), [&copied, id, name] { copied << id + ":" + name; }};
        };
        QWidget window;
        window.resize(800, 600);
        // The window owns the panel and deletes it. Menus and dialogs are then looked up as
        // children of that same window.
        auto *panel = new SurgeonsSidebarPanel(g, &window);
        panel->setGeometry(0, 0, 280, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto menuRows = [&] {
            QStringList out;
            for (QPushButton *b : window.findChild<shell::ContextMenu *>()->actionButtons())
                out << b->text().trimmed();
            return out;
        };
        panel->openSurgeonMenu("dr_b", window.mapToGlobal(QPoint(40, 40)));
        QCOMPARE(menuRows(), (QStringList{"Rename", "Edit Preferences", "Publish to Program…", "Delete Surgeon"}));
        window.findChild<shell::ContextMenu *>()->actionButtons()[2]->click();
        QCOMPARE(copied, QStringList{"dr_b:Blake Moreno"});
        // A closed menu goes away through the event loop. Opening the next one sooner could let
        // findChild() return the old menu.
        QTRY_VERIFY(!window.findChild<shell::ContextMenu *>());
        panel->openSurgeonMenu("dr_c", window.mapToGlobal(QPoint(40, 40)));
        QCOMPARE(menuRows(), (QStringList{"Rename", "Edit Preferences", "Delete Surgeon"}));
        window.findChild<shell::ContextMenu *>()->actionButtons()[0]->click();
        auto *rename = window.findChild<shell::TextEditDialog *>();
        QVERIFY(rename);
        // The spaces around the name are there to show that the rename trims them.
        rename->edit()->setText("  Casey O. Okafor ");
        rename->confirm();
        QCOMPARE(shell::findById(rig.state().surgeons, "dr_c")->name, QString("Casey O. Okafor"));
        QTRY_VERIFY(!window.findChild<shell::ContextMenu *>());

        panel->openSurgeonMenu("dr_b", window.mapToGlobal(QPoint(40, 40)));
        window.findChild<shell::ContextMenu *>()->actionButtons().last()->click();
        auto *del = window.findChild<shell::DeleteDialog *>();
        QVERIFY(del);
        QCOMPARE(del->question(), QString("Delete \"Blake Moreno\"? This cannot be undone."));
        // Choosing the menu row just opens the dialog; the surgeon is deleted on this
        // confirmation.
        QTest::mouseClick(del->findChild<QPushButton *>("deleteConfirm"), Qt::LeftButton);
        QVERIFY(!shell::findById(rig.state().surgeons, "dr_b"));
    }

    // "+ Add Surgeon": blank does nothing, Escape closes, Enter adds under the chosen specialty; a
    // request from elsewhere opens the form; "+ New Procedure" is not offered here.
    void sidebarPanelAddsASurgeon()
    {
        Rig rig;
        SurgeonsSidebarPanel panel({rig.services->store, rig.services->nav, rig.services->structure, {}, {}, {}});
        panel.resize(280, 600);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        for (QPushButton *b : panel.forms()->findChildren<QPushButton *>())
            QVERIFY2(b->text() != "+ New Procedure" || !b->isVisible(), "procedure form offered");
        panel.addSurgeonButton()->click();
        QVERIFY(panel.surgeonForm()->isVisible());
        QCOMPARE(comboItems(panel.surgeonSpecialtyBox()), (QStringList{"All Specialties", "Knee", "Hip"}));
        // Enter on an empty name adds nobody, and the form stays open for the typing that follows.
        QTest::keyClick(panel.surgeonNameBox(), Qt::Key_Return);
        QCOMPARE(rig.state().surgeons->size(), size_t(3));
        QTest::keyClicks(panel.surgeonNameBox(), "Dana");
        QTest::keyClick(panel.surgeonNameBox(), Qt::Key_Escape);
        QVERIFY(!panel.surgeonForm()->isVisible());
        QVERIFY(panel.addSurgeonButton()->isVisible());

        // Any value other than zero would serve as the request. The panel sets it back to 0 once
        // the form is open, so one request is taken once.
        rig.services->store.set([](store::StoreState &s) { s.addSurgeonRequested = 42; });
        QVERIFY(panel.surgeonForm()->isVisible());
        QCOMPARE(rig.state().addSurgeonRequested, qint64(0));
        // The "Dana" typed before Escape must not come back when the form opens again.
        QVERIFY(panel.surgeonNameBox()->text().isEmpty());
        QTest::keyClicks(panel.surgeonNameBox(), "Dana Reyes");
        panel.surgeonSpecialtyBox()->setCurrentIndex(1);
        QTest::keyClick(panel.surgeonNameBox(), Qt::Key_Return);
        QVERIFY(!panel.surgeonForm()->isVisible());
        // The new surgeon's id is not known to the test, so the record is found by name.
        const auto added = std::find_if(rig.state().surgeons->begin(), rig.state().surgeons->end(),
                                        [](const auto &s) { return s->name == "Dana Reyes"; });
        QVERIFY(added != rig.state().surgeons->end());
        QCOMPARE((*added)->primary_specialty_id, store::OptText("knee"));
        // The new primary brings a Knee group into being, folded and placed before Hip.
        QVERIFY(panel.groupHeaders().first()->text().startsWith("▶  Knee  (1)"));
    }

    // The page and the sheet inside the shell, for a person to look at.
    void grabs()
    {
        Rig rig;
        rig.services->store.set([](store::StoreState &s) {
            s.isAuthenticated = true;
            s.authUser = store::makeRec(store::AuthUser{"acc", "ada@example.org", "Ada Alder", "Attending surgeon"});
            s.procLoading = false;
            s.activeNav = QStringLiteral("procedures");
        });
        catalogue::SearchActions search(*rig.services);
        shell::ScreenRegistry screens;
        shell::registerLandingScreens(screens);
        registerScreens(screens);
        QWidget window;
        auto *l = new QVBoxLayout(&window);
        l->setContentsMargins(0, 0, 0, 0);
        auto *root = new shell::App(*rig.services, search, nullptr, bc::test::testAppHooks(*rig.services), screens);
        l->addWidget(root);
        root->start();
        window.resize(1024, 700);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        for (theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            shell::switchTheme(mode);
            const QString m = mode == theme::Mode::Light ? "light" : "dark";
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                window.resize(size);
                const QString tag = QStringLiteral("%1x%2-%3").arg(size.width()).arg(size.height()).arg(m);
                // The previous round left dr_c's sheet open. Without this reset the page grab
                // would show the sheet again.
                rig.services->nav.setViewedSurgeon(std::nullopt);
                rig.services->nav.setActiveNav("surgeons");
                QApplication::processEvents();
                QCOMPARE(root->findChildren<SurgeonsView *>().size(), 1);
                auto *view = root->findChild<SurgeonsView *>();
                // The group is toggled just when no rows are showing; an unconditional toggle
                // would fold it again in the next round.
                if (auto *panel = root->findChild<SurgeonsSidebarPanel *>(); panel && !panel->surgeonButtons().size())
                    panel->toggleGroup(QString());
                QApplication::processEvents();
                test::grabToPng(&window, "surgeons-page-" + tag);
                rig.viewSheet("dr_c", "tha");
                QApplication::processEvents();
                test::grabToPng(&window, "surgeons-sheet-" + tag);
                // A field saved by leaving it: "✓ Saved" in the header.
                view = root->findChild<SurgeonsView *>();
                QVERIFY(view && view->sheet());
                QLineEdit *glove = view->sheet()->lineField("glove_size");
                // Each round must really change the text, since leaving a field unchanged saves
                // nothing and shows no "✓ Saved". From an empty field the rounds give 7, 7.5, 7
                // and 7.5.
                glove->setText(glove->text() == "7" ? "7.5" : "7");
                // A focus-out event sent by hand stands for leaving the field, so the grabs do not
                // need the window to be active.
                QFocusEvent out(QEvent::FocusOut);
                QApplication::sendEvent(glove, &out);
                QApplication::processEvents();
                QVERIFY(view->sheet()->savedLabel()->isVisible());
                test::grabToPng(&window, "surgeons-sheet-saved-" + tag);
            }
        }
        shell::switchTheme(theme::Mode::Light);
    }
};

// The class with Q_OBJECT is defined in this source file and not in a header, so its generated moc
// code has to be included below.
BC_QTEST_MAIN(SurgeonsViewTest)
#include "surgeonsViewTest.moc"
