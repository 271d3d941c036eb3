// The Notes screen on an in-memory vault: a title typed and the page left within the save delay, a
// section found by its name showing all its pages, a page whose content could not be decrypted, the
// sidebar's panel; grabs inside the shell in both themes and two window sizes.
#include "support/appHooks.h"
#include "support/storePorts.h"
#include "support/qtestRegistry.h"

#include "catalogue/searchActions.h"
#include "core/clock.h"
#include "core/theme.h"
#include "db/notesRepo.h"
#include "db/vault.h"
#include "db/vaultCrypto.h"
#include "media/settingsMediaActions.h"
#include "notes/noteAttachments.h"
#include "notes/noteModel.h"
#include "notes/ui/attachmentsPanel.h"
#include "notes/ui/noteEditor.h"
#include "notes/ui/notePageView.h"
#include "notes/ui/notesHome.h"
#include "notes/ui/notesScreens.h"
#include "notes/ui/notesSidebarPanel.h"
#include "shell/ui/contextMenu.h"
#include "notes/ui/notesView.h"
#include "shell/ui/app.h"
#include "shell/ui/landingScreens.h"
#include "shell/ui/screenRegistry.h"
#include "store/services.h"
#include "store/structureActions.h"
#include "notes/ui/attachmentPreview.h"
#include "store/dialogs.h"
#include "support/grab.h"
#include "support/testUtil.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QUrl>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

using namespace bc;
using namespace bc::notes;

namespace {

// Wraps rows read from the vault in the record and list types the store state holds, keeping their
// order.
template <class T> store::List<T> listOf(const QList<T> &rows)
{
    std::vector<store::Rec<T>> out;
    for (const T &r : rows)
        out.push_back(store::makeRec(r));
    return store::makeList(std::move(out));
}

// "Knee Research" with seven pages and "Hip Ideas" with two.
struct Rig {
    // The rows are created straight in the vault, so reload() has to copy them into the store
    // before a view can show them. The vault must be open before the first create call.
    Rig()
    {
        db::initMemoryVault();
        db::createNoteSection({"ns_1", "Hip Ideas", 10});
        db::createNoteSection({"ns_2", "Knee Research", 20});
        db::createNotePage({"np_h1", "ns_1", "Implant choice", 10});
        db::createNotePage({"np_h2", "ns_1", "Anterior approach", 20});
        for (int i = 1; i <= 7; ++i)
            db::createNotePage({QStringLiteral("np_k%1").arg(i), "ns_2", QStringLiteral("Week %1").arg(i), i * 10});
        services = std::make_unique<store::StoreServices>(bc::test::testStorePorts());
        // Built from *services, so the services have to exist first.
        media = std::make_unique<media::SettingsMediaActions>(*services);
        reload();
        services->store.set([](store::StoreState &s) { s.activeNav = QStringLiteral("notes"); });
    }
    // Taken down in reverse order of use: media works on the services, so it goes before them, and
    // the vaults close last.
    ~Rig()
    {
        media.reset();
        services.reset();
        db::closeAllVaults();
    }
    // Replaces both lists in the store with what the vault holds now. Call it after a direct db
    // call; rows that a test put only in the store are lost by it.
    void reload()
    {
        services->store.set([](store::StoreState &s) {
            s.noteSections = listOf(db::getNoteSections());
            s.notePages = listOf(db::getAllNotePages());
        });
    }
    // The groups are built on the rig's own services, so a test declares its Rig before the view
    // and the view is destroyed first.
    NotesGroups groups()
    {
        return NotesGroups{services->store, services->structure, *media, std::make_shared<NotesActions>(*services), nullptr, {}};
    }
    // Reads the vault and not the store, so a test sees what was really written. An unknown id
    // gives a default page, whose fields then fail the comparison.
    db::NotePage page(const QString &id)
    {
        for (const db::NotePage &p : db::getAllNotePages())
            if (p.id == id)
                return p;
        return {};
    }
    std::unique_ptr<store::StoreServices> services;
    std::unique_ptr<media::SettingsMediaActions> media;
};

} // namespace

// Qt Test runs each private slot as a test of its own. Those that depend on save delays install a
// FakeClock before building the rig and the view, and an inner block destroys both before the
// clock is reset.
class NotesViewTest : public QObject {
    Q_OBJECT
private slots:
    void screenFollowsTheSelection()
    {
        Rig rig;
        NotesView view(rig.groups());
        view.resize(1000, 700);
        // No page is selected in a fresh rig, so the view starts on the home.
        QCOMPARE(view.current(), static_cast<QWidget *>(view.home()));
        // The test changes the selection through the store's actions and never calls the view,
        // which has to follow by itself.
        rig.services->structure.selectNotePage(QStringLiteral("np_h2"));
        QCOMPARE(view.current(), static_cast<QWidget *>(view.pageView()));
        QCOMPARE(view.pageView()->titleField()->text(), QStringLiteral("Anterior approach"));
        QVERIFY(view.pageView()->lastEdited()->text().startsWith("Last edited "));
        QVERIFY(!view.pageView()->exportButton()); // no export work given: no menu
        view.pageView()->backButton()->click();
        QCOMPARE(view.current(), static_cast<QWidget *>(view.home()));
        // With ns_1 gone the home still has ns_2 to show; the empty state appears once the second
        // section is deleted too.
        rig.services->structure.deleteNoteSection("ns_1");
        rig.services->structure.deleteNoteSection("ns_2");
        QCOMPARE(view.current(), view.emptyState());
    }

    // The title typed on one page and another page opened before the delay ran out: the title
    // reaches the page it was typed on, at once, and nothing reaches the other page.
    void titleTypedThenPageSwitchedWithinTheDelay()
    {
        FakeClock clock;
        // Set before the rig and the view are built, so that the save timers run on this clock and
        // move only with advance().
        setClock(&clock);
        {
            Rig rig;
            NotesView view(rig.groups());
            view.show();
            rig.services->structure.selectNotePage(QStringLiteral("np_h1"));
            QLineEdit *title = view.pageView()->titleField();
            title->setFocus();
            // With the whole title selected, the first key replaces it, so the result is "Cemented
            // stems" and not the old title with words added.
            title->selectAll();
            QTest::keyClicks(title, "Cemented stems");
            auto *text = view.pageView()->editor()->findChild<QTextEdit *>();
            QVERIFY(text);
            // The title and the body of np_h1 are now both waiting, each with its own delay.
            QTest::keyClicks(text, "Check the offset");
            // Shorter than the title's delay, so the vault must still hold the old title.
            clock.advance(300);
            QCOMPARE(rig.page("np_h1").title, QStringLiteral("Implant choice")); // not yet
            // Leaving the page is what writes it: the clock does not move between here and the
            // checks on np_h1.
            rig.services->structure.selectNotePage(QStringLiteral("np_h2"));
            QCOMPARE(rig.page("np_h1").title, QStringLiteral("Cemented stems"));
            QVERIFY(rig.page("np_h1").content.contains("Check the offset"));
            QCOMPARE(view.pageView()->titleField()->text(), QStringLiteral("Anterior approach"));
            // Gives a save wrongly tied to the newly opened page time to fire. np_h2 must keep its
            // title and its "{}" body.
            clock.advance(2000);
            QCOMPARE(rig.page("np_h2").title, QStringLiteral("Anterior approach"));
            QCOMPARE(rig.page("np_h2").content, QStringLiteral("{}"));
            // Switching has to leave no timer behind, neither from np_h1 nor from filling the
            // fields of np_h2.
            QCOMPARE(clock.pending(), size_t(0));

            // Opening a page schedules nothing; a key does, and the delay writes it.
            QTest::keyClicks(view.pageView()->titleField(), " (DAA)");
            // Advancing by exactly the delay is enough for the save to run.
            clock.advance(NoteSaveQueue::kTitleDelayMs);
            QCOMPARE(rig.page("np_h2").title, QStringLiteral("Anterior approach (DAA)"));
        }
        // Reached after the inner block has destroyed the view and the rig, so nothing of theirs
        // still uses the fake clock, which is a local of this test.
        setClock(nullptr);
    }

    // Searching for a section's name lists every page of it, not cut at five.
    void sectionNameSearchShowsAllItsPages()
    {
        Rig rig;
        NotesView view(rig.groups());
        view.resize(1200, 800);
        view.show();
        NotesHome *home = view.home();
        QTRY_COMPARE(home->pageRows().size(), 2 + 5); // the cards fill in over a few turns of the loop
        QVERIFY(home->findChild<QPushButton *>("showMore"));
        // Seven pages less the five shown leaves 2. Hip Ideas has only two pages, so it needs no
        // such button.
        QCOMPARE(home->findChild<QPushButton *>("showMore")->text(), QStringLiteral("… Show 2 more"));
        home->searchBox()->setText("research");
        // The query matches the section's name and no title, since the pages are called "Week 1"
        // to "Week 7". All seven are listed, and Hip Ideas drops out.
        QTRY_COMPARE(home->pageRows().size(), 7);
        // isVisibleTo asks whether the label would show if the home did, so the answer does not
        // depend on the window itself.
        QVERIFY(home->summary()->isVisibleTo(home));
        QCOMPARE(home->summary()->text(), QStringLiteral("7 pages in 1 section"));
        for (QPushButton *add : home->findChildren<QPushButton *>("addPage"))
            QVERIFY(!add->isVisibleTo(home)); // no "+ Add Page" while searching
        home->searchBox()->setText("approach");
        QTRY_COMPARE(home->pageRows().size(), 1);
        home->searchBox()->setText("femur");
        // No rows can also mean that the cards have not been filled in yet, so the test waits for
        // the filling to end before it counts them.
        QTRY_VERIFY(!home->filling());
        QCOMPARE(home->pageRows().size(), 0);
        QVERIFY(!home->summary()->isVisibleTo(home));
        QVERIFY(home->findChild<QLabel *>("noResultsTitle")->isVisibleTo(home));
        QCOMPARE(home->findChild<QLabel *>("noResultsTitle")->text(), QStringLiteral("No results for \"femur\""));
    }

    // Content the vault could not decrypt opens read-only with a notice and is never written back.
    void lockedPageIsReadOnlyAndNeverSaved()
    {
        FakeClock clock;
        setClock(&clock);
        {
            Rig rig;
            // The placeholder goes into the store only, while the vault keeps "{}". Any write from
            // the page would therefore show up in the vault checks at the end.
            rig.services->store.set([](store::StoreState &s) {
                std::vector<store::Rec<db::NotePage>> pages;
                for (const auto &p : *s.notePages) {
                    // The record is copied before it is changed, and a new list then takes the
                    // place of the old one, so records already handed out stay as they were.
                    db::NotePage next = *p;
                    if (next.id == "np_h1")
                        next.content = db::LOCKED_PLACEHOLDER;
                    pages.push_back(store::makeRec(next));
                }
                s.notePages = store::makeList(std::move(pages));
            });
            NotesView view(rig.groups());
            view.show();
            rig.services->structure.selectNotePage(QStringLiteral("np_h1"));
            NotePageView *page = view.pageView();
            QVERIFY(page->lockedNotice()->isVisibleTo(page));
            QVERIFY(page->titleField()->isReadOnly());
            QVERIFY(!page->attachments()->uploadButton()->isVisibleTo(page));
            auto *text = page->editor()->findChild<QTextEdit *>();
            QVERIFY(text->isReadOnly());
            // Keys are sent to both read-only fields. Neither may change its text in a way that
            // starts a save.
            QTest::keyClicks(text, "typed over");
            QTest::keyClicks(page->titleField(), "x");
            // Time for a save on a timer to run. The page switch that follows covers the other
            // path, where leaving a page writes what is waiting.
            clock.advance(2000);
            rig.services->structure.selectNotePage(QStringLiteral("np_h2"));
            QCOMPARE(rig.page("np_h1").content, QStringLiteral("{}"));
            QCOMPARE(rig.page("np_h1").title, QStringLiteral("Implant choice"));
            // The same page view is reused for np_h2, so the notice has to be taken down again
            // when a readable page opens.
            QVERIFY(!page->lockedNotice()->isVisibleTo(page));
        }
        setClock(nullptr);
    }

    // Content that is not JSON opens empty; the first edit replaces the stored text.
    void unreadableContentOpensEmptyAndTheFirstEditReplacesIt()
    {
        FakeClock clock;
        setClock(&clock);
        {
            Rig rig;
            // Only the content is given; the title and the attachments are left unset. The vault
            // is written directly, so reload() must follow for the view to see the text.
            db::updateNotePage("np_h1", {std::nullopt, QJsonValue(QStringLiteral("plain old text")), std::nullopt});
            rig.reload();
            NotesView view(rig.groups());
            view.show();
            rig.services->structure.selectNotePage(QStringLiteral("np_h1"));
            auto *text = view.pageView()->editor()->findChild<QTextEdit *>();
            QCOMPARE(text->toPlainText(), QString());
            // Opening the page shows an empty editor, but that alone must not overwrite the old
            // text, however long the page stays open.
            clock.advance(2000);
            QCOMPARE(rig.page("np_h1").content, QStringLiteral("plain old text"));
            QTest::keyClicks(text, "New");
            clock.advance(NoteSaveQueue::kContentDelayMs);
            // After one edit and the content delay, the vault holds a proper document in place of
            // the plain text.
            QCOMPARE(parseNoteDocument(rig.page("np_h1").content).state, NoteDocument::State::Document);
        }
        setClock(nullptr);
    }

    // Content pulled from another device replaces what the editor shows only while nothing typed
    // here waits to be saved.
    void pulledContentReplacesAnUneditedEditorOnly()
    {
        FakeClock clock;
        setClock(&clock);
        {
            Rig rig;
            NotesView view(rig.groups());
            view.show();
            rig.services->structure.selectNotePage(QStringLiteral("np_h1"));
            auto *text = view.pageView()->editor()->findChild<QTextEdit *>();
            // Plays the part of a sync by changing np_h1 in the store alone. The vault is not
            // touched, so the last check can only pass through a save from the editor.
            auto pull = [&](const QString &words) {
                // The smallest document with visible words: one paragraph holding one text node.
                const QJsonObject doc{{"type", "doc"},
                                      {"content", QJsonArray{QJsonObject{{"type", "paragraph"},
                                                                         {"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", words}}}}}}}};
                rig.services->store.set([&](store::StoreState &s) {
                    std::vector<store::Rec<db::NotePage>> pages;
                    for (const auto &p : *s.notePages) {
                        db::NotePage next = *p;
                        if (next.id == "np_h1")
                            next.content = noteDocumentText(doc);
                        pages.push_back(store::makeRec(next));
                    }
                    s.notePages = store::makeList(std::move(pages));
                });
            };
            // Nothing typed is waiting yet, so the open editor takes the pulled text.
            pull("From the tablet");
            QCOMPARE(text->toPlainText(), QStringLiteral("From the tablet"));
            QCOMPARE(clock.pending(), size_t(0)); // loading is never an edit
            // Puts the cursor behind the pulled words, so that the typed ones follow them.
            text->moveCursor(QTextCursor::End);
            QTest::keyClicks(text, " and here");
            // The typed words are still waiting for their delay, so this pull must not replace
            // them in the editor.
            pull("Changed again elsewhere");
            QCOMPARE(text->toPlainText(), QStringLiteral("From the tablet and here"));
            clock.advance(NoteSaveQueue::kContentDelayMs);
            // The waiting save still runs after the ignored pull, and the typed text is what
            // reaches the vault.
            QVERIFY(rig.page("np_h1").content.contains("From the tablet and here"));
        }
        setClock(nullptr);
    }

    // A removed attachment leaves the list; a staged pick is appended and written to the page.
    void attachmentsAreWrittenToThePage()
    {
        Rig rig;
        test::TempAppData data;
        const QString staged = data.path() + "/bramblecrest_media/1_op.pdf";
        QDir().mkpath(data.path() + "/bramblecrest_media");
        QFile f(staged);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // An empty file will do, since the test checks its path and whether it exists, never its
        // contents.
        f.close();
        NotesView view(rig.groups());
        view.show();
        rig.services->structure.selectNotePage(QStringLiteral("np_h1"));
        AttachmentsPanel *panel = view.pageView()->attachments();
        // With no attachments the header has no count; after the first it reads "Attachments (1)".
        QCOMPARE(panel->header()->text(), QStringLiteral("Attachments"));
        // A pick that already has a path in the media folder; the path is stored as given, without
        // a copy under another name.
        panel->attach({"op.pdf", staged, std::nullopt});
        QTRY_COMPARE(panel->list().size(), 1);
        QCOMPARE(panel->header()->text(), QStringLiteral("Attachments (1)"));
        // Read from the vault, to show that the panel's new list was also written to the page.
        const QList<NoteAttachment> stored = attachmentsFromJson(db::getNotePageAttachments("np_h1"));
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored[0].filePath, staged);
        // Bytes with nobody signed in: the refusal shows under the header.
        panel->attach({"plan.docx", {}, QByteArray("PK")});
        // The pick above has bytes but no path, and it is refused. The list must stay at one
        // entry.
        QTRY_VERIFY(panel->error()->isVisibleTo(panel));
        QCOMPARE(panel->error()->text(), QStringLiteral("Sign in before attaching a file."));
        QCOMPARE(panel->list().size(), 1);

        // Removing asks first and leaves the staged file where it is.
        struct Answers : store::DialogService {
            QStringList asked;
            bool confirm(const QString &message, const QString &) override
            {
                asked << message;
                return true;
            }
            void message(const QString &, const QString &) override {}
            void openExternal(const QString &) override {}
        } dialogs;
        // Must be in place before remove(), which asks through this service. It is taken out right
        // after, because dialogs is a local of this test.
        store::setDialogService(&dialogs);
        panel->remove(panel->list().first().id);
        store::setDialogService(nullptr);
        QCOMPARE(dialogs.asked, QStringList{"Delete \"op.pdf\"?"});
        QVERIFY(panel->list().isEmpty());
        QVERIFY(db::getNotePageAttachments("np_h1").isEmpty());
        // Only the entry on the page goes; the file itself has to survive the removal.
        QVERIFY(QFile::exists(staged));
    }

    // The preview shows a file it cannot draw with "Open in Default App", and says so when no copy
    // is at hand (a path from synced data outside the media folders counts as none).
    void attachmentPreviewShowsWhatItCan()
    {
        test::TempAppData data;
        const QString media = data.path() + "/bramblecrest_media";
        QDir().mkpath(media);
        QFile f(media + "/1_list.txt");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("tray list");
        f.close();
        // Keeps the addresses it is asked to open instead of starting another program.
        struct Opened : store::DialogService {
            QStringList urls;
            bool confirm(const QString &, const QString &) override { return true; }
            void message(const QString &, const QString &) override {}
            void openExternal(const QString &url) override { urls << url; }
        } dialogs;
        store::setDialogService(&dialogs);
        QWidget window;
        window.resize(1024, 700);
        window.show();
        ResolveOptions resolve;
        // Decides which local paths count as a copy at hand: 1_list.txt lies inside this folder
        // and is found, while the second preview's path lies outside it.
        resolve.mediaFolders = {media};
        int downloads = 0;
        // The window is the parent and so owns the preview. The last argument is the work behind
        // "Save a Copy", counted here.
        auto *other = new AttachmentPreview(&window, {"att_1", "list.txt", "", media + "/1_list.txt", std::nullopt}, resolve, nullptr,
                                            [&] { ++downloads; });
        // The preview starts on its status label; once something else is shown, the file has been
        // found and its page is ready.
        QTRY_VERIFY(other->shown() != other->status());
        // Starts with whichever button is found first, and the loop then looks for the right
        // caption. If none has it, the comparison below prints the caption it got.
        auto *open = other->findChild<QPushButton *>(QString(), Qt::FindChildrenRecursively);
        for (QPushButton *b : other->findChildren<QPushButton *>())
            if (b->text() == "Open in Default App")
                open = b;
        QCOMPARE(open->text(), QStringLiteral("Open in Default App"));
        open->click();
        // The path is handed over as a file URL, not as a plain path.
        QCOMPARE(dialogs.urls, QStringList{QUrl::fromLocalFile(media + "/1_list.txt").toString()});
        for (QPushButton *b : other->findChildren<QPushButton *>())
            if (b->text() == "⬇ Save a Copy")
                b->click();
        QCOMPARE(downloads, 1);
        QSignalSpy closed(other, &AttachmentPreview::closed);
        QTest::keyClick(other, Qt::Key_Escape);
        // Escape must report the closing exactly once.
        QCOMPARE(closed.size(), 1);

        auto *none = new AttachmentPreview(&window, {"att_2", "plan.docx", "", "/etc/plan.docx", std::nullopt}, resolve, nullptr, {});
        QTRY_COMPARE(none->status()->text(), QStringLiteral("No copy of this file is available on this device."));
        // The digits after "att_" become a negative number: 1700000000123 gives -1700000000123.
        QCOMPARE(attachmentMarkupId("att_1700000000123"), -1700000000123LL);
        none->close();
        store::setDialogService(nullptr);
    }

    void sidebarPanelAddsSectionsAndFilters()
    {
        Rig rig;
        NotesSidebarPanel panel(rig.services->store, rig.services->structure);
        panel.show();
        QCOMPARE(panel.tree()->topLevelItemCount(), 2);
        panel.newSectionButton()->click();
        // The spaces on both sides are typed on purpose, as the section must be stored as
        // "Trauma".
        QTest::keyClicks(panel.newSectionBox(), "  Trauma  ");
        QTest::keyClick(panel.newSectionBox(), Qt::Key_Return);
        QCOMPARE(rig.services->store.get().noteSections->size(), size_t(3));
        // A new section goes behind the existing ones.
        QCOMPARE(rig.services->store.get().noteSections->back()->name, QStringLiteral("Trauma"));
        QCOMPARE(panel.tree()->topLevelItemCount(), 3);
        // A search opens the matching sections with the matching pages.
        panel.searchBox()->setText("approach");
        QCOMPARE(panel.tree()->topLevelItemCount(), 1);
        // While searching, the "+ Add page" row is left out, so the one child is the matching
        // page.
        QCOMPARE(panel.tree()->topLevelItem(0)->childCount(), 1);
        // The title is read from the row's accessible text, which is also what a screen reader
        // gets.
        QCOMPARE(panel.tree()->topLevelItem(0)->child(0)->data(0, Qt::AccessibleTextRole).toString(), QStringLiteral("Anterior approach"));
        panel.searchBox()->setText("knee");
        // "knee" is in the section's name and in no page title, so all seven pages are listed.
        QCOMPARE(panel.tree()->topLevelItem(0)->childCount(), 7);
        // A click on a page row opens it.
        panel.searchBox()->clear();
        QTreeWidgetItem *hip = panel.tree()->topLevelItem(0);
        // Emitting the signal stands in for a mouse click and needs no row position. The first
        // click opens the section.
        emit panel.tree()->itemClicked(hip, 0);
        // Fetched again because a click may rebuild the tree, after which the old item pointer
        // could not be used.
        hip = panel.tree()->topLevelItem(0);
        QCOMPARE(hip->childCount(), 3); // two pages and "+ Add page"
        // Pages follow their sort order, so index 1 is np_h2 (order 20), after np_h1 (order 10).
        emit panel.tree()->itemClicked(hip->child(1), 0);
        QCOMPARE(rig.services->store.get().selectedNotePageId.value_or(""), QStringLiteral("np_h2"));
        // Rename in place from the keyboard (F2): Escape keeps the name, Enter saves the trimmed text.
        panel.tree()->setCurrentItem(panel.tree()->topLevelItem(0));
        // F2 acts on the current row, which is why the section is made current first.
        QTest::keyClick(panel.tree(), Qt::Key_F2);
        QVERIFY(panel.renameBox());
        panel.renameBox()->setText("Dropped");
        QTest::keyClick(panel.renameBox(), Qt::Key_Escape);
        // The box may go away only on a later turn of the event loop, so the test polls for it.
        // The same holds after Enter below.
        QTRY_VERIFY(!panel.renameBox());
        QCOMPARE(rig.services->store.get().noteSections->front()->name, QStringLiteral("Hip Ideas"));
        // The second rename starts by section id, without a key or a current row.
        panel.startRename("ns_1");
        QVERIFY(panel.renameBox());
        panel.renameBox()->setText("  Hips  ");
        QTest::keyClick(panel.renameBox(), Qt::Key_Return);
        QTRY_VERIFY(!panel.renameBox());
        QCOMPARE(rig.services->store.get().noteSections->front()->name, QStringLiteral("Hips"));
    }

    // A section's menu carries the publish or copy row the program offers for it, before "Delete Section".
    void sectionMenuCarriesTheCopyRow()
    {
        Rig rig;
        int ran = 0;
        QString asked;
        QWidget window;
        auto *panel = new NotesSidebarPanel(rig.services->store, rig.services->structure,
                                            [&](const QString &id, const QString &name) -> std::optional<shell::MenuEntry> {
                                                // Records which section the panel asks about, to
                                                // check that the id and the name belong to the row
                                                // the menu was opened on.
                                                asked = id + u'|' + name;
                                                return shell::MenuEntry{QStringLiteral("Publish to Program…"), [&ran] { ++ran; }};
                                            },
                                            &window);
        window.resize(360, 600);
        window.show();
        // The menu key works on the current row, so the first section, Hip Ideas, has to be
        // current.
        panel->tree()->setCurrentItem(panel->tree()->topLevelItem(0));
        QTest::keyClick(panel->tree(), Qt::Key_Menu);
        // Looked up from the window, so the search also finds a menu that is not a child of the
        // panel.
        auto *menu = window.findChild<shell::ContextMenu *>();
        QVERIFY(menu);
        QStringList labels;
        for (QPushButton *b : menu->actionButtons())
            labels << b->text();
        QCOMPARE(labels, (QStringList{QStringLiteral("Rename"), QStringLiteral("Publish to Program…"), QStringLiteral("Delete Section")}));
        QCOMPARE(asked, QStringLiteral("ns_1|Hip Ideas"));
        // Index 1 is the publish row, as the label list above has just shown.
        menu->actionButtons()[1]->click();
        // Polled, since the row's action may run only after the click has returned.
        QTRY_COMPARE(ran, 1);
    }

    // The home and a page inside the shell, for a person to look at.
    void grabs()
    {
        Rig rig;
        // Signed in and with loading over, so that the shell can show its normal screens.
        rig.services->store.set([](store::StoreState &s) {
            s.isAuthenticated = true;
            s.authUser = store::makeRec(store::AuthUser{"acc", "ada@example.org", "Ada Alder", "Attending surgeon"});
            s.procLoading = false;
        });
        // Here only the attachments are given; the title and the content of np_h1 stay unset in
        // the update.
        db::updateNotePage("np_h1", {std::nullopt, std::nullopt,
                                     QJsonArray{attachmentToJson({"att_1", "Implant brochure.pdf", "2026-03-01T10:00:00.000Z",
                                                                  "/data/bramblecrest_media/1_brochure.pdf", std::nullopt})}});
        rig.reload();
        // np_locked exists in the store only, so it is added after reload(), which would replace
        // the list with the vault's rows and drop it.
        rig.services->store.set([](store::StoreState &s) {
            db::NotePage locked;
            locked.id = "np_locked";
            locked.section_id = "ns_1";
            locked.title = "Locked page";
            locked.content = db::LOCKED_PLACEHOLDER;
            // Places it after the two Hip Ideas pages, whose orders are 10 and 20.
            locked.sort_order = 30;
            std::vector<store::Rec<db::NotePage>> pages(s.notePages->begin(), s.notePages->end());
            pages.push_back(store::makeRec(locked));
            s.notePages = store::makeList(std::move(pages));
        });
        catalogue::SearchActions search(*rig.services);
        shell::ScreenRegistry screens;
        shell::registerLandingScreens(screens);
        notes::registerScreens(screens, *rig.media);
        // Declared after the rig, the search actions and the screens, so the window and the shell
        // inside it are destroyed before the things they were given.
        QWidget window;
        auto *l = new QVBoxLayout(&window);
        l->setContentsMargins(0, 0, 0, 0);
        auto *root = new shell::App(*rig.services, search, nullptr, bc::test::testAppHooks(*rig.services), screens);
        l->addWidget(root);
        root->start();
        window.resize(1024, 700);
        window.show();
        // The grabs need a window that is really on screen, so nothing is taken before it has been
        // exposed.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Two themes by two sizes make four rounds of five grabs, 20 images in all. The tag, such
        // as "1024x700-light", keeps their names apart.
        for (theme::Mode mode : {theme::Mode::Light, theme::Mode::Dark}) {
            shell::switchTheme(mode);
            const QString m = mode == theme::Mode::Light ? "light" : "dark";
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                window.resize(size);
                const QString tag = QStringLiteral("%1x%2-%3").arg(size.width()).arg(size.height()).arg(m);
                // The round before ended on np_locked, so the selection is cleared to get back to
                // the home.
                rig.services->structure.selectNotePage(std::nullopt);
                rig.services->nav.setActiveNav("notes");
                QApplication::processEvents();
                QVERIFY(root->findChild<NotesView *>());
                QVERIFY(root->findChild<NotesSidebarPanel *>()->isVisible());
                test::grabToPng(&window, "notes-home-" + tag);
                QTRY_VERIFY(!root->findChild<NotesHome *>()->filling());
                root->findChild<NotesHome *>()->searchBox()->setText("knee");
                // A search fills the cards again over several turns of the loop; without this wait
                // the grab could show only part of the result.
                QTRY_VERIFY(!root->findChild<NotesHome *>()->filling());
                QApplication::processEvents();
                test::grabToPng(&window, "notes-search-" + tag);
                // Clears the query so that the next round starts from the full home.
                root->findChild<NotesHome *>()->searchBox()->clear();
                rig.services->structure.selectNoteSection(QStringLiteral("ns_1"));
                rig.services->structure.selectNotePage(QStringLiteral("np_h1"));
                QApplication::processEvents();
                test::grabToPng(&window, "notes-page-" + tag);
                rig.services->structure.selectNotePage(QStringLiteral("np_locked"));
                QApplication::processEvents();
                test::grabToPng(&window, "notes-locked-" + tag);
                // No media folder is given and the path leads nowhere, so the preview ends on its
                // status text. The wait lasts until that text is no longer the loading one.
                auto *preview = new AttachmentPreview(root, {"att_9", "Implant brochure.docx", "", "/nowhere/brochure.docx", std::nullopt},
                                                      {}, nullptr, {});
                QTRY_VERIFY(preview->status()->text() != QStringLiteral("Loading…"));
                QApplication::processEvents();
                test::grabToPng(&window, "notes-preview-" + tag);
                // Closed before the next round, or it would cover the following grabs.
                preview->close();
            }
        }
        // The loop ends in the dark theme, so the light one is set again for whatever runs next.
        shell::switchTheme(theme::Mode::Light);
    }
};

// The moc file is included below because the Q_OBJECT class is defined in this .cpp and not in a
// header.
BC_QTEST_MAIN(NotesViewTest)
#include "notesViewTest.moc"
