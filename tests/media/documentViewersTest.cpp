// The document viewers on files made in the test: a PDF opened through the check process with its
// layouts, zoom, rotation, find and markup with undo; hostile files refused with their reason; the
// Word viewer's pages, marks, notes and find; grabs in both themes.
#include "support/storePorts.h"
#include "documentFixtures.h"
#include "support/grab.h"
#include "support/qtestRegistry.h"
#include "support/testUtil.h"

#include "core/clock.h"
#include "core/localStorage.h"
#include "core/theme.h"
#include "db/annotationRepo.h"
#include "db/vault.h"
#include "db/mediaRepo.h"
#include "media/documentAnnotations.h"
#include "media/ui/documentViewerParts.h"
#include "media/ui/pdfFindBar.h"
#include "media/ui/docxViewer.h"
#include "media/ui/pdfViewer.h"
#include "store/fakeHost.h"
#include "store/scriptedDialogs.h"
#include "media/ui/mediaPreviewModal.h"
#include "store/services.h"

#include <QAccessible>
#include <QApplication>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTextBrowser>
#include <QTextFrame>

using namespace bc;
using namespace bc::media;

namespace {

// Drives the PDF and Word viewers as a user would, on files built in memory, and checks what they
// show, store and refuse. Each test starts from a new vault with one media row, a signed-in user
// and a window that holds the viewers. A viewer gets its limits and check program first, then the
// bytes; opening finishes later with an opened or failed signal, which the tests wait for. Marks
// and notes go through the annotation actions into the vault, so a second viewer on the same media
// id finds them again.
const QString kUser = QStringLiteral("user-1");

// Gives 30 copies of the word on a page, a number the find test relies on for its match count.
QString longText(const QString &word) { return (word + QLatin1Char(' ')).repeated(30); }

// A .docx of paragraphs of 200 characters each, with a heading first.
QByteArray longDocx(int paragraphs)
{
    QString body = test::para(QStringLiteral("Distal radius fixation"), QStringLiteral("Heading1"));
    // The number is padded to two digits, so paragraphs read P00, P01 and so on. A search for "P2"
    // then hits P20 to P29 but not P02.
    for (int i = 0; i < paragraphs; ++i)
        body += test::para(QStringLiteral("P%1 ").arg(i, 2, 10, QLatin1Char('0')) + QStringLiteral("volar plate ").repeated(16).left(196));
    return test::makeDocx(body);
}

// How deep frames (tables among them) nest in a laid-out document.
int frameNesting(QTextFrame *root)
{
    // Walks the frames with a list used as a stack instead of recursion. The root counts as 0, so
    // a table directly in the body gives 1 and a table inside that one gives 2.
    int deepest = 0;
    QList<std::pair<QTextFrame *, int>> open = {{root, 0}};
    while (!open.isEmpty()) {
        const auto [frame, depth] = open.takeLast();
        deepest = std::max(deepest, depth);
        for (QTextFrame *child : frame->childFrames())
            open.append({child, depth + 1});
    }
    return deepest;
}

} // namespace

class DocumentViewersTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempAppData> appData;
    FakeClock clock{1'700'000'000'000};
    std::unique_ptr<store::StoreServices> services;
    std::unique_ptr<DocumentAnnotationActions> actions;
    std::unique_ptr<QWidget> window;
    qint64 mediaId = 0;

    // Opens the bytes and returns once the viewer reports them open. With markup false the media
    // id passed is 0, so the document is not tied to the stored media row.
    PdfViewer *openPdf(const QByteArray &bytes, bool markup = true)
    {
        auto *viewer = new PdfViewer(actions.get(), window.get());
        // The checking program's path comes from the build. It has to be set before openBytes,
        // which starts the opening.
        viewer->setCheckProgram(QStringLiteral(BC_PDFCHECK_BIN));
        viewer->setGeometry(window->rect());
        viewer->show();
        QSignalSpy opened(viewer, &PdfViewer::opened);
        viewer->openBytes(bytes, markup ? mediaId : 0, QStringLiteral("auto"));
        // QVERIFY expands to a plain return, which would not compile in a function that returns a
        // pointer, so it sits in a lambda. A timeout marks the test as failed, but the viewer is
        // still returned and the caller goes on.
        [&] { QVERIFY(opened.wait(30000)); }();
        return viewer;
    }

private slots:
    // Qt Test calls this before each test slot and cleanup() after it. The order matters: the app
    // data comes before the vault, the vault before the media row, and the services before the
    // actions that refer to them.
    void init()
    {
        appData = std::make_unique<test::TempAppData>();
        // The clock is handed over by address, so cleanup() takes it back with a null pointer.
        setClock(&clock);
        db::initDB({db::kScopePersonal, {}, kUser});
        store::StoreState initial;
        initial.authUser = store::makeRec(store::AuthUser{kUser, QStringLiteral("a@b.c"), QStringLiteral("A"), {}});
        initial.isAuthenticated = true;
        services = std::make_unique<store::StoreServices>(bc::test::testStorePorts(), initial);
        actions = std::make_unique<DocumentAnnotationActions>(*services);
        db::NewMedia m;
        m.filePath = QStringLiteral("/x/paper.pdf");
        m.fileName = QStringLiteral("paper.pdf");
        mediaId = db::addMedia(m);
        window = std::make_unique<QWidget>();
        window->resize(1024, 700);
        window->show();
    }
    void cleanup()
    {
        // Teardown runs against the order of init(). The window goes first because the viewers
        // inside it were given a raw pointer to the actions, and the actions in turn refer to the
        // services.
        window.reset();
        actions.reset();
        services.reset();
        // The vaults are closed while their folder still exists; the temporary app data is dropped
        // last.
        db::closeAllVaults();
        setClock(nullptr);
        appData.reset();
    }

    void olderPreferencesOpenConvertedAndSpreadsStepByTwo()
    {
        // Stored without a zoomUnit, which marks the value as one in the older unit. Conversion
        // doubles it, 0.8 to 1.6, and writes the unit beside it so that a later read does not
        // double it again.
        localStorage().setItem(kPdfViewerPrefsKey, QStringLiteral(R"({"layoutMode":"twoPage","zoom":0.8})"));
        QStringList pages;
        for (int i = 1; i <= 5; ++i)
            pages << longText(QStringLiteral("page%1").arg(i));
        PdfViewer *viewer = openPdf(test::makePdf(pages), false);
        QCOMPARE(viewer->pageCount(), 5);
        QCOMPARE(viewer->layoutMode(), QStringLiteral("twoPage"));
        // Opening stores them back converted.
        QCOMPARE(*localStorage().getItem(kPdfViewerPrefsKey), QStringLiteral(R"({"layoutMode":"twoPage","zoom":1.6,"zoomUnit":"pt"})"));
        // Two-page mode pairs from the first page: 1–2, 3–4, then 5. Book mode below leaves page 1
        // alone like a cover and pairs 2–3 and 4–5, so the same document steps differently.
        QCOMPARE(viewer->shownPages(), (QList<int>{1, 2}));
        viewer->goNext();
        QCOMPARE(viewer->shownPages(), (QList<int>{3, 4}));
        viewer->setLayoutMode(QStringLiteral("book"));
        viewer->goToPage(1);
        QCOMPARE(viewer->shownPages(), QList<int>{1});
        viewer->goNext();
        QCOMPARE(viewer->shownPages(), (QList<int>{2, 3}));
        viewer->goNext();
        QCOMPARE(viewer->shownPages(), (QList<int>{4, 5}));
        viewer->goNext(); // past the end nothing moves
        QCOMPARE(viewer->shownPages(), (QList<int>{4, 5}));
        viewer->goPrevious();
        viewer->goPrevious();
        QCOMPARE(viewer->shownPages(), QList<int>{1});
        viewer->goToPage(99);
        // A page number past the end is held to the last page, here 5.
        QCOMPARE(viewer->currentPage(), 5);
        // Leaving the fit mode uses the stored zoom, converted from the older unit.
        viewer->setFitMode(QString());
        QVERIFY(qAbs(viewer->effectiveZoom() - 1.6) < 1e-9);
        const PdfViewerPrefs stored = readPdfViewerPrefs(localStorage().getItem(kPdfViewerPrefsKey));
        QCOMPARE(stored.layoutMode, QStringLiteral("book"));
        QVERIFY(localStorage().getItem(kPdfViewerPrefsKey)->contains(QStringLiteral("\"zoomUnit\":\"pt\"")));
        viewer->zoomIn();
        // One zoom step multiplies by 1.2: 1.6 becomes 1.92, and the new value is stored at once.
        QVERIFY(qAbs(viewer->effectiveZoom() - 1.92) < 1e-9);
        QVERIFY(qAbs(readPdfViewerPrefs(localStorage().getItem(kPdfViewerPrefsKey)).zoom - 1.92) < 1e-9);
    }

    void pagesRenderAroundTheCurrentOneAndFindSkipsPagesWithoutText()
    {
        // Three pages, with the middle one blank. The blank page must still get a preview although
        // it has no text layer.
        PdfViewer *viewer = openPdf(test::makePdf({longText(QStringLiteral("femoral")), QString(), longText(QStringLiteral("neck femoral"))}), false);
        QTRY_VERIFY_WITH_TIMEOUT(viewer->hasPreview(3), 30000);
        QVERIFY(viewer->hasPreview(1) && viewer->hasPreview(2) && viewer->hasPreview(3));
        QVERIFY(viewer->hasTextLayer(1));
        QVERIFY(!viewer->hasTextLayer(2)); // a blank page, like a scan
        QTRY_VERIFY_WITH_TIMEOUT(viewer->hasFullRender(1), 30000);
        // Full renders are capped, unlike the small previews that all three pages keep here.
        QVERIFY(viewer->fullRenderCount() <= 6);

        viewer->openFind();
        viewer->findBar()->setQuery(QStringLiteral("  FEMORAL "));
        // The query is trimmed and its case ignored, so it finds "femoral" 30 times on page 1 and
        // 30 times on page 3.
        QCOMPARE(viewer->matchCount(), 60);
        QCOMPARE(viewer->activeMatch(), 0);
        QCOMPARE(viewer->findBar()->counter()->text(), QStringLiteral("1/60"));
        // Matches 0 to 29 are on page 1, so 30 steps from match 0 land on match 30, the first one
        // on page 3.
        for (int i = 0; i < 30; ++i)
            emit viewer->findBar()->next();
        QCOMPARE(viewer->currentPage(), 3); // page 2 had no text to find
        // A query of blanks counts as empty: the matches are cleared rather than every space being
        // found.
        viewer->findBar()->setQuery(QStringLiteral("   "));
        QCOMPARE(viewer->matchCount(), 0);
        QCOMPARE(viewer->findBar()->counter()->text(), QStringLiteral("0/0"));

        // The thumbnails rail jumps to a page; a file without an outline says so.
        auto buttonNamed = [viewer](const QString &name) {
            // Buttons are looked up by accessible name at each use, because the name can change
            // with the state: the fullscreen button is found as "Exit fullscreen" once it is on.
            for (QPushButton *b : viewer->findChildren<QPushButton *>())
                if (b->accessibleName() == name)
                    return b;
            // The cast gives both returns the same type, which the lambda needs to deduce its
            // result.
            return static_cast<QPushButton *>(nullptr);
        };
        buttonNamed(QStringLiteral("Thumbnails"))->click();
        auto *rail = qobject_cast<QListWidget *>(viewer->thumbnails());
        QVERIFY(rail && rail->isVisible());
        QCOMPARE(rail->count(), 3);
        // The rail's signal is emitted by hand in place of a mouse click. Rows count from 0, so
        // row 1 is page 2.
        emit rail->itemClicked(rail->item(1));
        QCOMPARE(viewer->currentPage(), 2);
        buttonNamed(QStringLiteral("Table of contents"))->click();
        QVERIFY(viewer->contents()->isVisible());
        QTRY_VERIFY(viewer->contents()->findChild<QLabel *>()->isVisible());
        QCOMPARE(viewer->contents()->findChild<QLabel *>()->text(), QStringLiteral("This document has no table of contents"));

        // Fullscreen, left with Escape.
        buttonNamed(QStringLiteral("Fullscreen"))->click();
        QVERIFY(viewer->isFullscreen());
        QVERIFY(buttonNamed(QStringLiteral("Exit fullscreen")));
        QTest::keyClick(viewer, Qt::Key_Escape);
        QVERIFY(!viewer->isFullscreen());
        QVERIFY(!window->isFullScreen());

        // In one column every page is placed, and a jump scrolls the page into view.
        viewer->setLayoutMode(QStringLiteral("continuous"));
        viewer->goToPage(3);
        QCOMPARE(viewer->currentPage(), 3);
        QCOMPARE(viewer->shownPages(), QList<int>{3});
    }

    void aPageOverItsBudgetShowsATileWhileTheOthersRenderAndTakeMarks()
    {
        // The forms need their object numbers in advance. The catalogue and page tree take 1 and
        // 2, and three pages with their contents take 3 to 8, so the first form is object 9. The
        // extra objects passed to makeRawPdfPages must be these same forms, in this order.
        auto [bomb, forms] = test::bombPdfPage(3 + 2 * 3);
        const QByteArray pdf = test::makeRawPdfPages({test::RawPdfPage{}, bomb, test::RawPdfPage{}}, forms);
        auto *viewer = new PdfViewer(actions.get(), window.get());
        viewer->setCheckProgram(QStringLiteral(BC_PDFCHECK_BIN));
        PdfRenderBudget budget;
        budget.wallMs = 60'000; // the bomb runs out of memory long before
        budget.memoryBytes = 768LL * 1024 * 1024;
        // The budget is set before opening so that it already holds when the first page is drawn.
        viewer->setRenderBudget(budget);
        viewer->setGeometry(window->rect());
        viewer->show();
        QSignalSpy opened(viewer, &PdfViewer::opened);
        QSignalSpy failed(viewer, &PdfViewer::pageFailed);
        viewer->openBytes(pdf, mediaId, QStringLiteral("auto"));
        QVERIFY(opened.wait(30000));
        QCOMPARE(viewer->pageCount(), 3);
        QTRY_VERIFY_WITH_TIMEOUT(viewer->isPageFailed(2), 150000); // past the time budget, were memory slow to run out
        QTRY_VERIFY_WITH_TIMEOUT(viewer->hasFullRender(1) && viewer->hasFullRender(3), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(viewer->hasPreview(3), 60000);
        QVERIFY(!viewer->hasFullRender(2));
        QVERIFY(!viewer->hasPreview(2));
        QVERIFY(!viewer->isPageFailed(1) && !viewer->isPageFailed(3));
        // One signal for page 2 although both a preview and a full render would be wanted of it;
        // the failure is remembered and the page is not tried again.
        QCOMPARE(failed.count(), 1); // asked for no more once it ran over

        // Page two shows the tile (its grey, not the white of paper), the others their pictures.
        viewer->goToPage(2);
        QCOMPARE(viewer->shownPages(), QList<int>{2});
        const QImage shot = viewer->grab().toImage();
        // Samples the middle column at three tenths of the height, for instance pixel (512, 210)
        // in a shot of 1024 by 700. The exact colour tells the tile from a page that was merely
        // left white.
        QCOMPARE(shot.pixelColor(shot.width() / 2, shot.height() / 2 - shot.height() / 5), QColor(241, 245, 249));
        viewer->goToPage(3);
        QTRY_VERIFY_WITH_TIMEOUT(viewer->hasFullRender(3), 30000);

        // Marks still work, on the failed page (a box: it has no text) and on its neighbours.
        viewer->setTool(QStringLiteral("highlight"));
        viewer->dragMark(2, QPointF(0.1, 0.1), QPointF(0.3, 0.2));
        viewer->dragMark(3, QPointF(0.5, 0.5), QPointF(0.7, 0.6));
        // The marks may arrive after dragMark returns, hence the retrying compare.
        QTRY_COMPARE(viewer->annotations().size(), 2);
        // Showing page 2 again and marking it did not start another attempt at drawing it.
        QCOMPARE(failed.count(), 1);
    }

    void previewsOfALongDocumentOfHugePagesStayWithinTheirBytes()
    {
        // These pages are as large as the one that fails in the test above, but their content is
        // simple. Size alone must not make a page fail, which the loop at the end checks.
        QList<test::RawPdfPage> pages(30, test::RawPdfPage{14400, 14400, {}, {}});
        // No actions and a media id of 0: this viewer takes no part in markup.
        auto *viewer = new PdfViewer(nullptr, window.get());
        viewer->setCheckProgram(QStringLiteral(BC_PDFCHECK_BIN));
        constexpr qint64 cap = 2 * 1024 * 1024; // a few previews of a huge page
        viewer->setPreviewBudget(cap);
        viewer->setGeometry(window->rect());
        viewer->show();
        QSignalSpy opened(viewer, &PdfViewer::opened);
        // Both spies are attached before the bytes are handed over, so neither signal can pass
        // unseen.
        QSignalSpy prepared(viewer, &PdfViewer::pagesPrepared);
        viewer->openBytes(test::makeRawPdfPages(pages), 0, QStringLiteral("auto"));
        QVERIFY(opened.wait(30000));
        QVERIFY(prepared.wait(120000));
        QVERIFY(viewer->previewBytes() > 0);
        QVERIFY(viewer->previewBytes() <= cap);
        // Previews are kept by bytes and not by count. The last page prepared must be among those
        // kept, while an earlier one such as page 10 has made room.
        QVERIFY(viewer->hasPreview(30));
        QVERIFY(!viewer->hasPreview(10)); // let go for the later ones
        QVERIFY(viewer->fullRenderCount() <= 6);

        // A page far back is drawn again in full when it is shown.
        viewer->goToPage(10);
        QTRY_VERIFY_WITH_TIMEOUT(viewer->hasFullRender(10), 60000);
        viewer->repaint();
        // Going back to page 10 and painting it must not push the previews over their cap.
        QVERIFY(viewer->previewBytes() <= cap);
        for (int page = 1; page <= 30; ++page)
            QVERIFY(!viewer->isPageFailed(page));
    }

    void marksNeedABigEnoughBoxAndNotesUndoUnderNewIds()
    {
        PdfViewer *viewer = openPdf(test::makePdf({longText(QStringLiteral("acetabulum")), longText(QStringLiteral("b"))}));
        QVERIFY(viewer->markupEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(viewer->hasTextLayer(1), 30000);
        viewer->setTool(QStringLiteral("highlight"));
        // Away from the text: a tiny drag makes nothing, a big enough one a box.
        viewer->dragMark(1, {0.5, 0.8}, {0.505, 0.803});
        // A mark can turn up after the drag has returned, so a count of 0 read at once would prove
        // nothing. The wait gives a wrong mark time to appear.
        QTest::qWait(200);
        QCOMPARE(viewer->annotations().size(), 0);
        // Points are fractions of the page. The refused drag covers 0.005 by 0.003, this one 0.02
        // by 0.01; the smallest accepted box lies between the two.
        viewer->dragMark(1, {0.5, 0.8}, {0.52, 0.81});
        QTRY_COMPARE_WITH_TIMEOUT(viewer->annotations().size(), 1, 10000);
        QCOMPARE(viewer->annotations()[0].type, QStringLiteral("highlight"));
        // A mark drawn over blank paper is stored as one box, without the "rects" list that a text
        // mark has.
        QVERIFY(!parseAnchor(viewer->annotations()[0].anchor).contains(QStringLiteral("rects")));
        // Over the text: the selected text's rectangles.
        viewer->setTool(QStringLiteral("strikethrough"));
        // Only 0.004 high but half a page wide, this drag runs along a line of text, so it takes
        // the text branch instead of making a box.
        viewer->dragMark(1, {0.1, 0.068}, {0.6, 0.072});
        QTRY_COMPARE_WITH_TIMEOUT(viewer->annotations().size(), 2, 10000);
        const QList<QRectF> rects = anchorRects(parseAnchor(viewer->annotations()[1].anchor));
        QVERIFY(parseAnchor(viewer->annotations()[1].anchor).contains(QStringLiteral("rects")));
        QVERIFY(!rects.isEmpty());
        // The rectangles must stay in the band at the top of the page where the fixture draws its
        // text, which shows they follow the text and not the whole page.
        for (const QRectF &r : rects)
            QVERIFY(r.top() >= 0.03 && r.bottom() <= 0.2);
        // Ctrl+Z is the viewer's own undo, except while a text field is typed in.
        QTest::keyClick(viewer, Qt::Key_Z, Qt::ControlModifier);
        // The strikethrough was the latest step, so it goes and the highlight stays.
        QCOMPARE(viewer->annotations().size(), 1);
        viewer->openFind();
        // The redo key pressed in the find field must leave the marks alone. The same key pressed
        // on the viewer just below does bring the strikethrough back.
        QTest::keyClick(viewer->findBar()->field(), Qt::Key_R, Qt::ControlModifier);
        QCOMPARE(viewer->annotations().size(), 1);
        viewer->setFocus();
        QTest::keyClick(viewer, Qt::Key_R, Qt::ControlModifier);
        QCOMPARE(viewer->annotations().size(), 2);
        viewer->undo();
        QCOMPARE(viewer->annotations().size(), 1);
        emit viewer->findBar()->closed();

        // A screen reader chooses a tool by toggling its button.
        QPushButton *noteTool = nullptr;
        for (QPushButton *b : viewer->findChildren<QPushButton *>())
            if (b->accessibleName() == QStringLiteral("Add note — click to place"))
                noteTool = b;
        QVERIFY(noteTool);
        QAccessibleActionInterface *toggle = QAccessible::queryAccessibleInterface(noteTool)->actionInterface();
        QVERIFY(toggle);
        // Goes through the accessibility interface and not click(), since a toggle from there must
        // also change the viewer's tool and not just the button's look.
        toggle->doAction(QAccessibleActionInterface::toggleAction());
        QCOMPARE(viewer->tool(), QStringLiteral("note"));
        QVERIFY(noteTool->isChecked());
        viewer->placeNote(1, {0.3, 0.3});
        QVERIFY(viewer->notePopover()->isVisible());
        auto *popover = static_cast<NotePopover *>(viewer->notePopover());
        popover->field()->setPlainText(QStringLiteral("check the cut"));
        popover->saveButton()->click();
        // The highlight comes first and the note second, which is why the note is read at index 1
        // from here on.
        QCOMPARE(viewer->annotations().size(), 2);
        const qint64 noteId = viewer->annotations()[1].id;
        QCOMPARE(viewer->annotations()[1].text, QStringLiteral("check the cut"));

        // Deleting the note through its popover, then undo: it returns under a new id.
        popover->openFor(noteId, QStringLiteral("check the cut"), {10, 10});
        popover->deleteButton()->click();
        QCOMPARE(viewer->annotations().size(), 1);
        // The deleted row is not revived; a new one is written with the same text. The redo after
        // it has to delete this new id, not the one held in noteId.
        viewer->undo();
        QCOMPARE(viewer->annotations().size(), 2);
        const db::DocumentAnnotation restored = viewer->annotations()[1];
        QVERIFY(restored.id != noteId);
        QCOMPARE(restored.text, QStringLiteral("check the cut"));
        viewer->redo();
        QCOMPARE(viewer->annotations().size(), 1);

        // A new pin cancelled while empty goes away.
        viewer->placeNote(2, {0.6, 0.6});
        // The pin counts as an annotation as soon as it is placed, before any text is typed.
        // Cancelling must therefore take it away again and not just close the popover.
        QCOMPARE(viewer->annotations().size(), 2);
        popover->cancelButton()->click();
        QCOMPARE(viewer->annotations().size(), 1);

        // Markup works upright only: a rotation sends the tool back to the cursor.
        viewer->setTool(QStringLiteral("highlight"));
        viewer->rotate();
        QCOMPARE(viewer->rotation(), 90);
        QCOMPARE(viewer->tool(), QStringLiteral("cursor"));
        viewer->setTool(QStringLiteral("underline"));
        // While the page is turned, choosing a markup tool has no effect and the cursor stays.
        QCOMPARE(viewer->tool(), QStringLiteral("cursor"));
        // Three more quarter turns complete the circle from 90, and the angle wraps to 0 instead
        // of reaching 360.
        for (int i = 0; i < 3; ++i)
            viewer->rotate();
        QCOMPARE(viewer->rotation(), 0);
    }

    void hostileFilesShowWhyTheyCannotOpen()
    {
        const QByteArray good = test::makePdf({QStringLiteral("x")});
        const QList<QPair<const char *, QByteArray>> cases = {
            {"truncated", good.left(good.size() / 3)},
            {"not a PDF", QByteArray("just text")},
        };
        for (const auto &[what, bytes] : cases) {
            auto *viewer = new PdfViewer(actions.get(), window.get());
            viewer->setCheckProgram(QStringLiteral(BC_PDFCHECK_BIN));
            viewer->show();
            QSignalSpy failed(viewer, &PdfViewer::failed);
            viewer->openBytes(bytes, mediaId);
            // Read before the event loop runs: the waiting text must be up as soon as openBytes
            // returns, and failure replaces it later.
            QCOMPARE(viewer->status()->title(), QStringLiteral("Rendering PDF…"));
            QVERIFY2(failed.wait(30000), what);
            QCOMPARE(viewer->status()->title(), QStringLiteral("Could not render PDF"));
            QVERIFY2(!viewer->status()->reason().isEmpty(), what);
            delete viewer;
        }
    }

    // The Word counterpart of openPdf, using the same lambda around QVERIFY. The document is tied
    // to the media row, so annotations stored for that row earlier are shown too.
    DocxViewer *openWord(const QByteArray &bytes, const QString &name = QStringLiteral("guide.docx"))
    {
        auto *viewer = new DocxViewer(actions.get(), window.get());
        viewer->setGeometry(window->rect());
        viewer->show();
        QSignalSpy opened(viewer, &DocxViewer::opened);
        viewer->openBytes(bytes, name, mediaId);
        [&] { QVERIFY(opened.wait(30000)); }();
        return viewer;
    }

    void wordMarksSpanPagesAndNotesBelongToTheirPage()
    {
        DocxViewer *viewer = openWord(longDocx(40));
        QVERIFY(viewer->pageCount() >= 3);
        const qint64 page2 = viewer->pageStart(2);
        // Guards the numbers used below: the mark from 100 to 2500 has to cross the start of page
        // 2, or the clipping checks would test nothing.
        QVERIFY(page2 > 100 && page2 < 2500);
        // A highlight from 100 to 2500 and a note at the very start of page 2, stored before opening.
        const qint64 mark = actions->add({mediaId, QStringLiteral("highlight"), std::nullopt, rangeAnchor(100, 2500), ANNOTATION_COLORS[0], {}});
        const qint64 note = actions->add({mediaId, QStringLiteral("note"), std::nullopt, offsetAnchor(page2), ANNOTATION_COLORS[2], {}});
        // The first viewer served to learn where page 2 starts. A second one is opened so that the
        // annotations are read from the vault.
        delete viewer;
        viewer = openWord(longDocx(40));
        // Page 1 shows its share of the mark, cut off at the start of page 2. A page runs up to
        // but not including the next page's start, so the note at exactly that offset belongs to
        // page 2.
        QCOMPARE(viewer->shownMarks(), (QList<std::pair<qint64, qint64>>{{100, page2}}));
        QVERIFY(viewer->shownNotes().isEmpty());
        viewer->goToPage(2);
        // The other end is cut at 2500 or at the start of page 3, whichever comes first.
        QCOMPARE(viewer->shownMarks(), (QList<std::pair<qint64, qint64>>{{page2, std::min<qint64>(2500, viewer->pageStart(3))}}));
        QCOMPARE(viewer->shownNotes(), QList<qint64>{note});

        // Deleting the mark from page 2 removes the whole annotation.
        test::ScriptedDialogs dialogs;
        // The scripted answer agrees to the confirmation that clickMark raises; without it the
        // deletion has no reply to go on.
        dialogs.answers = {true};
        viewer->clickMark(mark);
        QCOMPARE(dialogs.calls, QStringList{QStringLiteral("confirm|Confirm|Delete this annotation?")});
        // The note is what remains. The mark was one annotation drawn in parts, so page 1 must
        // lose its part as well.
        QCOMPARE(viewer->annotations().size(), 1);
        viewer->goToPage(1);
        QVERIFY(viewer->shownMarks().isEmpty());
        viewer->undo();
        QCOMPARE(viewer->shownMarks().size(), 1);
    }

    void wordSelectionsMarkByDocumentOffsetAndFindFlashes()
    {
        DocxViewer *viewer = openWord(longDocx(30));
        viewer->goToPage(2);
        viewer->setTool(QStringLiteral("underline"));
        viewer->markPageRange(4, 4); // an empty selection makes nothing
        QVERIFY(viewer->annotations().isEmpty());
        // The positions count from the start of the shown page. On page 2 they are stored as
        // pageStart(2) + 4 to pageStart(2) + 9, which covers five characters.
        viewer->markPageRange(4, 9);
        QCOMPARE(viewer->annotations().size(), 1);
        const db::DocumentAnnotation a = viewer->annotations().first();
        QCOMPARE(a.type, QStringLiteral("underline"));
        // The page stays unset because the offset alone says where the mark is.
        QVERIFY(!a.page.has_value());
        QCOMPARE(anchorRange(parseAnchor(a.anchor)), (std::pair<qint64, qint64>(viewer->pageStart(2) + 4, viewer->pageStart(2) + 9)));
        QCOMPARE(viewer->documentText().mid(viewer->pageStart(2) + 4, 5), viewer->documentText().mid(anchorRange(parseAnchor(a.anchor))->first, 5));

        viewer->goToPage(1);
        viewer->openFind();
        viewer->findBar()->setQuery(QStringLiteral("P2"));
        QCOMPARE(viewer->matchCount(), 10); // P20 … P29
        QCOMPARE(viewer->flashText(), QStringLiteral("P2"));
        // Works out the page of the first match from the offsets: start at 1 and add one for each
        // of pages 2 and 3 that begins at or before "P20". If both do, the result is 3. This keeps
        // the check free of a fixed page number, which would depend on fonts.
        QCOMPARE(viewer->currentPage(), 1 + int(viewer->pageStart(2) <= viewer->documentText().indexOf(QStringLiteral("P20"))) +
                                            int(viewer->pageCount() > 2 && viewer->pageStart(3) <= viewer->documentText().indexOf(QStringLiteral("P20"))));
        // Closing the bar also removes the flash from the page.
        emit viewer->findBar()->closed();
        QCOMPARE(viewer->flashText(), QString());
    }

    void legacyWordFilesOpenAsParagraphs()
    {
        // Old .doc files are read with the help of the antiword program, so the test is skipped on
        // machines without it.
        if (QStandardPaths::findExecutable(QStringLiteral("antiword")).isEmpty())
            QSKIP("antiword is not installed");
        // An empty paragraph separates blocks, while a single \r stays within one. The capital
        // .DOC ending must be recognised, and "<b>" has to come out as literal text and not as
        // markup.
        DocxViewer *viewer = openWord(test::makeLegacyDoc("First block\r\rSecond <b>\rsame block\r\rThird\r"), QStringLiteral("report.DOC"));
        QCOMPARE(viewer->pageCount(), 1);
        // Neither block ends nor line ends leave a character in documentText, which matters to
        // anyone working with its offsets.
        QCOMPARE(viewer->documentText(), QStringLiteral("First blockSecond <b>same blockThird"));
    }

    void brokenWordFilesShowWhy()
    {
        // Four ways to fail: an entry of 64 MiB of blanks that packs very small, a ZIP cut to 200
        // bytes and so without its directory at the end, a .DOC with just the first four bytes of
        // its signature, and a document of 31,000 paragraphs.
        const QList<QPair<QString, QByteArray>> cases = {
            {QStringLiteral("bomb.docx"), test::makeZip({{QStringLiteral("word/document.xml"), QByteArray(64 * 1024 * 1024, ' ')}})},
            {QStringLiteral("cut.docx"), longDocx(3).left(200)},
            {QStringLiteral("old.DOC"), QByteArray("\xd0\xcf\x11\xe0")},
            {QStringLiteral("endless.docx"), test::makeDocx(test::para(QStringLiteral("x")).repeated(31000))},
        };
        for (const auto &[name, bytes] : cases) {
            auto *viewer = new DocxViewer(actions.get(), window.get());
            viewer->show();
            QSignalSpy failed(viewer, &DocxViewer::failed);
            viewer->openBytes(bytes, name, mediaId);
            // The waiting text is set by openBytes itself, before any result can arrive.
            QCOMPARE(viewer->status()->title(), QStringLiteral("Rendering document…"));
            QVERIFY(failed.wait(30000));
            QCOMPARE(viewer->status()->title(), QStringLiteral("Could not render document"));
            QVERIFY(!viewer->status()->reason().isEmpty());
            delete viewer;
        }
    }

    void nestedWordTablesOpenFlatPastTheLimitAndOverBudgetOnesFail()
    {
        // Twenty levels open: the page laid out on this thread holds only eight.
        DocxViewer *viewer = openWord(test::makeDocx(test::nestedTables(20)));
        QCOMPARE(viewer->pageCount(), 1);
        QVERIFY(viewer->documentText().startsWith(QStringLiteral("L1L2L3")));
        QVERIFY(viewer->documentText().endsWith(QStringLiteral("L19L20")));
        // Tables past the eighth level are opened flat: their frames are gone, but the text checks
        // above show that L1 to L20 are still there in order.
        QCOMPARE(frameNesting(viewer->page()->document()->rootFrame()), 8);
        delete viewer;

        struct Case {
            const char *what;
            QByteArray bytes;
            std::chrono::milliseconds layoutTime;
            QString reason;
        };
        // Each case isolates one limit. The nested tables get 30 seconds, so time is not what
        // stops them, and the three plain paragraphs get none, so nesting is not to blame.
        // Comparing the exact reason tells the two apart.
        const QList<Case> cases = {
            {"20,000 nested tables", test::makeDocx(test::nestedTables(20000)), std::chrono::milliseconds(30000),
             QStringLiteral("The document is nested too deeply to open.")},
            {"no time to lay out", longDocx(3), std::chrono::milliseconds(0), QStringLiteral("The document takes too long to lay out.")},
        };
        for (const Case &c : cases) {
            auto *failing = new DocxViewer(actions.get(), window.get());
            failing->show();
            // Has to come before openBytes, since the layout started there works against this
            // limit.
            failing->setLayoutTime(c.layoutTime);
            QSignalSpy failed(failing, &DocxViewer::failed);
            failing->openBytes(c.bytes, QStringLiteral("guide.docx"), mediaId);
            QVERIFY2(failed.wait(30000), c.what);
            QCOMPARE(failing->status()->title(), QStringLiteral("Could not render document"));
            QCOMPARE(failing->status()->reason(), c.reason);
            delete failing;
        }
    }

    void thePreviewOpensPdfsInTheViewerAndSaysWhenNoCopyIsLeft()
    {
        // The host is a local object registered by address, so it must be unregistered before the
        // test returns.
        test::FakeHost host;
        Host::setInstance(&host);
        db::MediaItem gone;
        gone.id = mediaId;
        gone.file_name = QStringLiteral("protocol.pdf");
        // The path does not exist and the item has no cloud copy set, which leaves the viewer
        // nothing to open.
        gone.file_path = QStringLiteral("/nowhere/protocol.pdf");
        // The empty pointer means a preview without annotation actions. QPointer turns null by
        // itself if the modal is deleted.
        QPointer<MediaPreviewModal> preview = showMediaPreview(window.get(), {gone}, 0, std::shared_ptr<DocumentAnnotationActions>());
        auto *viewer = preview->findChild<PdfViewer *>();
        QVERIFY(viewer);
        QTRY_COMPARE_WITH_TIMEOUT(viewer->status()->title(), QStringLiteral("Could not render PDF"), 10000);
        QVERIFY(viewer->isVisible());
        QCOMPARE(viewer->status()->reason(), QStringLiteral("No local or cloud copy of this file is available."));
        preview->close();
        // Deferred deletes normally wait for an event loop. Sending them here destroys what
        // closing left behind while the fake host is still registered.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Host::setInstance(nullptr);
    }

    void grabsInBothThemesAndSizes()
    {
        QStringList pages;
        for (int i = 1; i <= 4; ++i)
            pages << longText(QStringLiteral("Tibial plateau fixation step %1.").arg(i));
        const QByteArray pdf = test::makePdf(pages);
        for (const auto mode : {theme::Mode::Light, theme::Mode::Dark}) {
            // Mode, palette and style sheet are set together, before any viewer is made, so that
            // its widgets are built in the theme being grabbed.
            theme::setCurrentMode(mode);
            qApp->setPalette(theme::palette(mode));
            qApp->setStyleSheet(theme::styleSheet(mode));
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                window->resize(size);
                PdfViewer *viewer = openPdf(pdf);
                QTRY_VERIFY_WITH_TIMEOUT(viewer->hasPreview(4), 30000);
                viewer->setGeometry(window->rect());
                viewer->setTool(QStringLiteral("highlight"));
                viewer->dragMark(1, {0.07, 0.1}, {0.6, 0.12});
                const int marks = int(viewer->annotations().size());
                // The marks of earlier rounds stay in the vault under the same media id, so the
                // test waits for growth over the present count and not for a fixed number.
                QTRY_VERIFY_WITH_TIMEOUT(viewer->annotations().size() > marks, 10000);
                viewer->setTool(QStringLiteral("cursor"));
                for (QPushButton *b : viewer->findChildren<QPushButton *>())
                    if (b->accessibleName() == (size.width() == 1920 ? QStringLiteral("Thumbnails") : QStringLiteral("Magnifier")))
                        b->click();
                if (size.width() == 1024)
                    for (QWidget *w : viewer->findChildren<QWidget *>())
                        if (w->accessibleName() == QStringLiteral("PDF pages"))
                            QTest::mouseMove(w, QPoint(w->width() / 2 - 60, 140));
                viewer->openFind();
                viewer->findBar()->setQuery(QStringLiteral("plateau"));
                // Without this wait the picture could show the coarse preview instead of the sharp
                // page.
                QTRY_VERIFY_WITH_TIMEOUT(viewer->hasFullRender(1), 30000);
                QTest::qWait(50);
                const QString name = QStringLiteral("pdf-viewer-%1-%2x%3")
                                         .arg(mode == theme::Mode::Light ? QStringLiteral("light") : QStringLiteral("dark"))
                                         .arg(size.width())
                                         .arg(size.height());
                // The file name is built from theme and size, such as pdf-viewer-light-1024x700,
                // so the four rounds do not overwrite one another.
                QVERIFY(!test::grabToPng(window.get(), name).isEmpty());
                auto *broken = new PdfViewer(actions.get(), window.get());
                broken->setGeometry(window->rect());
                broken->show();
                // The failure is shown directly, with no bytes opened, to get its picture without
                // going through the check process.
                broken->showFailure(QStringLiteral("The file is not a PDF or is damaged."));
                QVERIFY(!test::grabToPng(window.get(), name + QStringLiteral("-failed")).isEmpty());
                delete broken;
                delete viewer;
                DocxViewer *word = openWord(longDocx(12));
                word->setTool(QStringLiteral("highlight"));
                word->markPageRange(30, 80);
                // A note is placed beside the highlight, so that the picture has both kinds of
                // annotation together with the find bar.
                word->placeNoteAt(120);
                word->setTool(QStringLiteral("highlight"));
                word->openFind();
                word->findBar()->setQuery(QStringLiteral("P03"));
                QTest::qWait(30);
                QVERIFY(!test::grabToPng(window.get(), QStringLiteral("word-viewer-%1-%2x%3")
                                                           .arg(mode == theme::Mode::Light ? QStringLiteral("light") : QStringLiteral("dark"))
                                                           .arg(size.width())
                                                           .arg(size.height()))
                             .isEmpty());
                delete word;
            }
        }
        // The palette and style sheet belong to the whole application, so they are put back for
        // whatever runs after this test.
        theme::setCurrentMode(theme::Mode::Light);
        qApp->setPalette(theme::palette(theme::Mode::Light));
        qApp->setStyleSheet(QString());
    }
};

BC_QTEST_MAIN(DocumentViewersTest)
#include "documentViewersTest.moc"
