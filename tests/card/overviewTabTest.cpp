// The Overview tab on a real vault: the cards and their empty texts, the positioning card, the
// masonry's grip and stored sizes, the procedural images with the re-link of a missing file, and the
// picture viewer.
#include "cardScreenHarness.h"
#include "media/folderHost.h"
#include "support/grab.h"
#include "support/qtestRegistry.h"
#include "support/testUtil.h"

#include "card/ui/masonryContainer.h"
#include "card/ui/overviewTab.h"
#include "card/ui/pictureViewer.h"
#include "core/config.h"
#include "shell/ui/galleryArrows.h"
#include "core/localStorage.h"
#include "core/theme.h"
#include "db/mediaRepo.h"
#include "media/mediaSource.h"
#include "media/offThread.h"
#include "store/saveActions.h"
#include "widgets/themedStyle.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <QThreadPool>

using namespace bc;
using bc::test::CardScreenHarness;

namespace {

// QFile::open does not create folders, so the parent path is made first. The file is closed when f
// goes out of scope, so the bytes are on disk before the caller uses the returned path, which lets
// the call sit inside addPicture.
QString writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}

} // namespace

class OverviewTabTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CardScreenHarness> h;
    // Lives as long as the test object, while the harness is replaced for each test; init points
    // it at the current data folder and drops picks left by the test before.
    test::FolderHost host;

    // Looked up again on each call, because changing tabs changes the screen's body; the cast
    // gives null while a tab of another type is open.
    card::OverviewTab *tab() const { return qobject_cast<card::OverviewTab *>(h->screen->body()); }
    QString root() const { return bc::appDataDir(); }
    // Opens the tab again, so it reads what is stored now.
    void reopen()
    {
        // Stepping over to another tab makes the second call a real change, so the Overview does
        // not simply stay as it was.
        h->setTab(QStringLiteral("Steps"));
        h->setTab(QStringLiteral("Overview"));
        QVERIFY(tab());
    }
    // Collects the label texts a reader would see inside one widget. Tests compare whole entries
    // with contains, so "Dvt" does not match "DVT".
    QStringList texts(QWidget *in) const
    {
        QStringList out;
        // isVisibleTo asks whether the label would show if this widget were shown. Labels hidden
        // on purpose are left out, but the answer does not depend on the window being on screen.
        for (QLabel *l : in->findChildren<QLabel *>())
            if (l->isVisibleTo(in) && !l->text().isEmpty())
                out << l->text();
        return out;
    }
    void save(const QString &field, const QJsonValue &value)
    {
        // QVERIFY returns from this helper only: a refused save marks the test failed, and the
        // calling test still runs on.
        QVERIFY(h->services().save.saveOverrideField(field, value));
        h->settle();
    }
    // Writes only the database row, for procedure tka, and does not ask whether the file exists.
    // That is how the tests get a row whose picture is missing. The returned id finds the row
    // again.
    qint64 addPicture(const QString &context, const QString &path, const QString &surgeon)
    {
        return db::addMedia({QStringLiteral("tka"), std::nullopt, surgeon, path, QFileInfo(path).fileName(), context, std::nullopt});
    }
    // Keeps handling events for at least the given time, so results from worker threads can reach
    // the widgets between rounds. The do-while settles once even for 0 ms.
    static void wait(int ms = 30)
    {
        QElapsedTimer t;
        t.start();
        do
            CardScreenHarness::settle();
        while (t.elapsed() < ms);
    }

    // Fills the cards with content for the screen grabs. The second step picture gets a row but no
    // file, so showing index 1 brings up the not-found panel.
    void fillForGrabs()
    {
        save("tourniquet", 1);
        save("selected_position", "Beach Chair");
        save("setup", "<p>Head in a padded holder</p><p>Arm on a padded stand</p>");
        save("draping", "<p>U-drape around the shoulder</p>");
        save("pearls", QJsonArray{QJsonObject{{"type", "pearl"}, {"text", "Release the rotator interval early"}},
                                  QJsonObject{{"type", "pitfall"}, {"text", "Avoid traction on the axillary nerve"}}});
        save("postop", QJsonObject{{"weightbearing", "Non-weight bearing, sling 6 weeks"}, {"PT", "Pendulums day 1"}});
        for (const char *name : {"Beach-chair set", "Retractors", "Burr"})
            QVERIFY(h->services().list.addInstrument(name));
        for (const char *step : {"Deltopectoral approach", "Subscapularis peel", "Humeral head cut", "Glenoid exposure"})
            QVERIFY(h->services().list.addStep(QString::fromUtf8(step)));
        // Index 0 is the first step added above, so this has to come after the loop.
        QVERIFY(h->services().list.updateStep(0, QJsonObject{{"is_critical", true}}));
        const QString dir = root() + QStringLiteral("/procedure_media/tka/steps_reference/");
        addPicture("steps_reference", writeFile(dir + "a.png", test::pngBytes(QSize(80, 60), QColor(70, 120, 160))), "dr_a");
        addPicture("steps_reference", dir + "missing.png", "dr_a");
        h->settle();
    }

private slots:
    void init()
    {
        // Emptied before the new harness exists, so that pictures loaded by an earlier test cannot
        // stand in for the files this one writes.
        media::clearPictureCache();
        h = std::make_unique<CardScreenHarness>();
        host.root = root();
        host.toOpen.clear();
        // The host is in place before the Overview opens, so the tab does not meet the null
        // instance that cleanup leaves behind.
        Host::setInstance(&host);
        h->setTab(QStringLiteral("Overview"));
        QVERIFY(tab());
    }
    void cleanup()
    {
        // The order matters. The window goes first, so its widgets can start no more work; then
        // both thread pools run dry, and settle handles what they posted while the harness still
        // exists. Only then are the harness and the host taken away.
        h->window.reset();
        QThreadPool::globalInstance()->waitForDone(10000);
        media::mediaWorkers().waitForDone(10000);
        CardScreenHarness::settle();
        h.reset();
        Host::setInstance(nullptr);
    }

    void emptyCardShowsEveryCardInOrderWithItsEmptyText()
    {
        QStringList titles;
        for (card::MasonryCard *c : tab()->masonry()->cards())
            titles << c->title();
        // Comparing the whole list checks the order and also that no further card appears.
        QCOMPARE(titles, (QStringList{"Procedure", "Case Cart", "Positioning", "Procedural Images", "Pearls & Pitfalls",
                                      "Post-Op Plan", "CPT Codes"}));
        // CPT Codes has no entry in this table; what is checked for that card is its title above
        // and the lack of a "View more..." button below.
        const QList<QPair<QString, QString>> empty = {{"Procedure", "No steps added yet."},
                                                      {"Case Cart", "No instruments added."},
                                                      {"Positioning", "No draping details added."},
                                                      {"Procedural Images", "No procedural images uploaded yet."},
                                                      {"Pearls & Pitfalls", "No pearls added yet."},
                                                      {"Post-Op Plan", "No post-op plan added."}};
        for (const auto &[title, text] : empty)
            QVERIFY2(texts(tab()->card(title)).contains(text), qPrintable(title));
        QCOMPARE(tab()->tourniquetChip()->text(), QStringLiteral("No Tourniquet"));
        QVERIFY(!tab()->card("CPT Codes")->viewMoreButton());

        // "View more..." goes to the tab that edits the card.
        tab()->card("Pearls & Pitfalls")->viewMoreButton()->click();
        h->settle();
        QCOMPARE(h->state().activeTab, QStringLiteral("Pearls"));
    }

    void cardsFollowTheStoreAndShowPlainText()
    {
        // Eight instruments, two more than the Case Cart card shows, so the cut after the sixth
        // can be seen.
        for (int i = 1; i <= 8; ++i)
            QVERIFY(h->services().list.addInstrument(QStringLiteral("Tool %1").arg(i)));
        QVERIFY(h->services().list.addStep(QStringLiteral("<p>Medial <b>parapatellar</b>&nbsp;arthrotomy</p>")));
        QVERIFY(h->services().list.updateStep(0, QJsonObject{{"is_critical", true}}));
        save("pearls", QJsonArray{QJsonObject{{"type", "pitfall"}, {"text", "<script>x</script>Guard the PCL"}},
                                  QJsonObject{{"type", "pearl"}, {"text", "Balance in flexion first"}}});
        // JSON keys differ by letter case, so "DVT" and "dvt" are two members of the record. The
        // card merges them: the empty first one takes the text of the second, and the row is
        // headed "Dvt".
        save("postop", QJsonObject{{"DVT", ""}, {"dvt", "Aspirin 81 mg BID"}, {"PT", "Day 0"}});

        // Step text is shown as text: markup it spells out stays visible and is never run.
        QVERIFY(h->services().list.addStep(QStringLiteral("Check &lt;b&gt;tension&lt;/b&gt; <img src=\"file:///etc/passwd\">")));
        h->settle();
        auto *list = tab()->card("Procedure")->findChild<QLabel *>("overviewSteps");
        QVERIFY(list);
        // Parsing the label's HTML gives the text a reader sees. The stored &lt;b&gt; must still
        // be escaped inside the label: if it were put there as a real tag, the document would make
        // the word bold and the plain text would read "Check tension".
        QTextDocument shown;
        shown.setHtml(list->text());
        QCOMPARE(shown.toPlainText(), QStringLiteral("1. Medial parapatellar arthrotomy\n2. Check <b>tension</b>"));
        // A rich-text label tries to load the images it names, so the tag must be gone from the
        // markup itself, not just from the visible text.
        QVERIFY(!list->text().contains("<img"));
        // The first step was flagged critical above; the heavy weight in the label's markup is
        // taken as its mark.
        QVERIFY(list->text().contains("font-weight: 700"));
        const QStringList cart = texts(tab()->card("Case Cart"));
        // Tool 6 present and Tool 7 absent pin the limit at exactly six lines.
        QVERIFY(cart.contains("• Tool 6"));
        QVERIFY(!cart.contains("• Tool 7"));
        const QStringList pearls = texts(tab()->card("Pearls & Pitfalls"));
        // Either form passes: the content of the script element may be dropped or kept as text, as
        // long as the tag itself is not shown.
        QVERIFY(pearls.contains("xGuard the PCL") || pearls.contains("Guard the PCL"));
        QVERIFY(pearls.contains("⚠️") && pearls.contains("💡"));
        // A QLabel left on automatic format guesses from its content whether to read it as HTML.
        // Plain format on each label of this card keeps stored markup from being rendered.
        for (QLabel *l : tab()->card("Pearls & Pitfalls")->findChildren<QLabel *>())
            QCOMPARE(l->textFormat(), Qt::PlainText);
        const QStringList postop = texts(tab()->card("Post-Op Plan"));
        QVERIFY2(postop.contains("Dvt") && postop.contains("Aspirin 81 mg BID") && postop.contains("PT"),
                 qPrintable(postop.join('|')));
        // The merge leaves one row, so the first spelling must not show up as a second heading.
        QVERIFY(!postop.contains("DVT"));
    }

    void tourniquetWithoutPositionShowsTheChipAlone()
    {
        save("tourniquet", 1);
        QCOMPARE(tab()->tourniquetChip()->text(), QStringLiteral("Tourniquet"));
        // With no position chosen there is no picture widget at all, so the accessor gives null
        // rather than a hidden widget.
        QVERIFY(!tab()->positionPicture());
        QVERIFY(texts(tab()->card("Positioning")).contains("No draping details added."));

        // A built-in position: its picture and label, then the setup as plain lines.
        save("selected_position", "Supine");
        // Three blocks give two lines: the empty paragraph adds none, the &nbsp; becomes an
        // ordinary space, and the italic tag does not split "Bump under hip".
        save("setup", "<p>Arm&nbsp;board</p><p></p><div>Bump under <i>hip</i></div>");
        QVERIFY(tab()->positionPicture());
        QCOMPARE(tab()->positionPicture()->height(), 90);
        const QStringList shown = texts(tab()->card("Positioning"));
        for (const char *line : {"Supine", "Arm board", "Bump under hip", "Draping"})
            QVERIFY2(shown.contains(line), line);

        // A custom position whose row is gone shows no picture.
        save("selected_position", "custom_12345");
        QVERIFY(!tab()->positionPicture());
    }

    void positionPictureOpensTheViewerAndEscapeClosesIt()
    {
        save("selected_position", "Prone");
        QTest::mouseClick(tab()->positionPicture(), Qt::LeftButton);
        auto *viewer = h->window->findChild<card::PictureViewer *>();
        QVERIFY(viewer);
        // The picture may take a moment to appear after the viewer opens, so the check is repeated
        // until it holds or times out.
        QTRY_VERIFY(viewer->picture()->isVisible());
        // A position has a single picture, so there is nothing to step through.
        QVERIFY(!viewer->arrows()->isVisible());
        QCOMPARE(viewer->closeButton()->accessibleName(), QStringLiteral("Close"));
        QTest::keyClick(viewer, Qt::Key_Escape);
        h->settle();
        // Closed means gone from the window's children, not just hidden; settle runs the pending
        // events before the search.
        QVERIFY(!h->window->findChild<card::PictureViewer *>());
    }

    void drapingShowsTheLowestIdPictureAndTheViewerWalksThemAll()
    {
        const QString dir = root() + QStringLiteral("/procedure_media/tka/draping/");
        const qint64 first = addPicture("draping", writeFile(dir + "a.png", test::pngBytes(QSize(80, 60), Qt::red)), "dr_a");
        addPicture("draping", writeFile(dir + "b.png", test::pngBytes(QSize(80, 60), Qt::blue)), "dr_a");
        // The rows were written straight to the database, so the media store has to load them
        // before the card can show them.
        h->media->loadMedia(QStringLiteral("tka"), QStringLiteral("dr_a"));
        h->settle();
        QVERIFY(tab()->drapingPicture());
        QCOMPARE(tab()->drapingPicture()->height(), 70);
        QVERIFY(!texts(tab()->card("Positioning")).contains("No draping details added."));
        QVERIFY(first > 0);

        QTest::mouseClick(tab()->drapingPicture(), Qt::LeftButton);
        auto *viewer = h->window->findChild<card::PictureViewer *>();
        QVERIFY(viewer);
        QTRY_VERIFY_WITH_TIMEOUT(viewer->picture()->isVisible(), 10000);
        // The viewer opens on the picture that was clicked, at index 0, and the counter counts
        // from one. The Right key then gives index 1 and "2 of 2".
        QCOMPARE(viewer->arrows()->counter()->text(), QStringLiteral("1 of 2"));
        QTest::keyClick(viewer, Qt::Key_Right);
        QCOMPARE(viewer->index(), 1);
        QCOMPARE(viewer->arrows()->counter()->text(), QStringLiteral("2 of 2"));
        // A click outside the picture closes it.
        QTest::mouseClick(viewer, Qt::LeftButton, {}, QPoint(3, 3));
        h->settle();
        QVERIFY(!h->window->findChild<card::PictureViewer *>());
    }

    void gripResizesLiveStoresTheSizeAndDoubleClickResets()
    {
        // Wide enough for at least two columns; with a single column the placed span could not
        // reach 2.
        h->window->resize(1100, 900);
        h->settle();
        card::MasonryCard *card = tab()->card("Procedure");
        card::MasonryContainer *box = tab()->masonry();
        QVERIFY(box->columnCount() >= 2);
        const int before = card->height();
        // Each move is measured from this press point, not from the previous move. That is why the
        // last one, 40 px below the start, gives before + 40 although the card had just been
        // squeezed to 220.
        const QPoint start = card->grip()->mapToGlobal(QPoint(8, 8));
        card->beginResize(start);
        // A pull of 0.6 of a column is more than half, so the span goes from 1 to 2, and 150 px
        // down adds 150 px of height.
        card->moveResize(start + QPoint(int(box->columnWidth() * 0.6), 150));
        QCOMPARE(card->height(), before + 150);
        QCOMPARE(box->placement().cards[0].span, 2);
        // Pulled up past the minimum: the card stays 220 px high.
        card->moveResize(start + QPoint(0, -2000));
        QCOMPARE(card->height(), 220);
        card->moveResize(start + QPoint(int(box->columnWidth()), 40));
        // The stored size is read only after the drag has ended, and must match the last move: one
        // column wider gives span 2.
        card->endResize();
        const std::optional<QString> stored = localStorage().getItem(QStringLiteral("bc_card_size_Procedure"));
        QVERIFY(stored);
        QCOMPARE(card::parseCardSize(stored), (card::CardSize{2, double(before + 40)}));

        // The size comes back when the tab opens again; a double-click gives the default back.
        reopen();
        QCOMPARE(tab()->card("Procedure")->height(), before + 40);
        QTest::mouseDClick(tab()->card("Procedure")->grip(), Qt::LeftButton);
        h->settle();
        // Compared after parsing, because a removed entry and a stored default both read as the
        // default size.
        QCOMPARE(card::parseCardSize(localStorage().getItem(QStringLiteral("bc_card_size_Procedure"))), card::CardSize{});
        QCOMPARE(tab()->masonry()->placement().cards[0].span, 1);
    }

    void badStoredSizeUsesTheDefaultAndWideSpanIsKept()
    {
        // The span here is valid, but the text in place of a height makes the whole record
        // unusable, so the card does not take the 2 either.
        localStorage().setItem(QStringLiteral("bc_card_size_Case Cart"), QStringLiteral(R"({"span":2,"height":"x"})"));
        localStorage().setItem(QStringLiteral("bc_card_size_Procedure"), QStringLiteral(R"({"span":4,"height":300})"));
        // Both sizes are put in storage while the tab is open, so it is opened again to read them.
        reopen();
        QCOMPARE(tab()->card("Case Cart")->cardSize(), card::CardSize{});
        h->window->resize(700, 900);
        h->settle();
        QCOMPARE(tab()->masonry()->columnCount(), 2);
        // Span 4 covers both columns and is still 4 for a wider window.
        QCOMPARE(tab()->masonry()->placement().cards[0].span, 2);
        // With both columns covered, the card is as wide as the whole masonry, gap included.
        QCOMPARE(tab()->card("Procedure")->width(), tab()->masonry()->width());
        QCOMPARE(tab()->card("Procedure")->cardSize().span, 4);
        h->window->resize(1150, 900);
        h->settle();
        QVERIFY(tab()->masonry()->columnCount() >= 3);
        // The stored 4 is cut to the columns there are at each layout. Columns are at least 300 px
        // with 16 px gaps, so four would need 1248 px; this window gives three, and the card fills
        // them.
        QCOMPARE(tab()->masonry()->placement().cards[0].span, tab()->masonry()->columnCount());
    }

    // One width is asked for throughout, so a height remembered from before a change would come
    // back and fail the comparison.
    void cardTextForgetsHeightsWhenTextOrStyleChanges()
    {
        card::CardText text(QStringLiteral("Short"));
        // The widget is not shown in this test, so the style has to be applied by hand before the
        // font can be measured; the same goes for the new style sheet below.
        text.ensurePolished();
        const int one = text.heightForWidth(120);
        QCOMPARE(text.heightForWidth(120), one);
        text.setText(QStringLiteral("A much longer line of text that has to wrap over several lines at this width"));
        const int several = text.heightForWidth(120);
        QVERIFY(several > one);
        text.setStyleSheet(QStringLiteral("QLabel { font-size: 30px; }"));
        text.ensurePolished();
        QVERIFY(text.heightForWidth(120) > several);
    }

    void proceduralImagesWalkAndRelinkAMissingFile()
    {
        // Two surgeons' step pictures, one whose file is gone.
        const QString dir = root() + QStringLiteral("/procedure_media/tka/steps_reference/");
        const qint64 present = addPicture("steps_reference", writeFile(dir + "one.png", test::pngBytes(QSize(80, 60), Qt::green)), "dr_b");
        const qint64 missing = addPicture("steps_reference", dir + "gone.png", "dr_a");
        // Gives the missing picture a place behind the other one, so that index 1 is the row
        // without a file.
        db::updateMediaMeta(missing, QJsonObject{{"sort_order", 1}});
        reopen();
        // Both rows are listed although they belong to different surgeons.
        QCOMPARE(tab()->stepPictures().size(), 2);
        QCOMPARE(tab()->stepPictures()[0].id, present);
        QCOMPARE(tab()->imageCounter()->text(), QStringLiteral("1 / 2"));
        QVERIFY(!tab()->previousImageButton()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!tab()->notFoundPanel()->isVisible(), 5000);

        tab()->nextImageButton()->click();
        QCOMPARE(tab()->imageCounter()->text(), QStringLiteral("2 / 2"));
        QVERIFY(!tab()->nextImageButton()->isEnabled());
        // Whether the file exists is found out away from this call, so the panel may appear some
        // time after the counter has changed.
        QTRY_VERIFY_WITH_TIMEOUT(tab()->notFoundPanel()->isVisible(), 10000);
        QVERIFY(texts(tab()->notFoundPanel()).contains("Image file not found"));

        // The pick is copied into the card's media folder; the row points at the copy.
        const QString picked = writeFile(root() + QStringLiteral("/elsewhere/new-pic.png"), test::pngBytes(QSize(80, 60), Qt::yellow));
        // The host hands this path out as the user's choice when the re-link asks for a file.
        host.toOpen = {picked};
        test::runTask(tab()->relink());
        QCOMPARE(host.openFilters.last().first().name, QStringLiteral("Images"));
        const std::optional<db::MediaItem> row = db::getMediaById(missing);
        QVERIFY(row);
        QVERIFY(row->file_path != picked);
        QVERIFY2(row->file_path.startsWith(dir), qPrintable(row->file_path));
        QVERIFY(QFile::exists(row->file_path));
        // Only the end of the name is checked, which leaves room for something in front of it in
        // the copy.
        QVERIFY(row->file_name.endsWith("new-pic.png"));
        QTRY_VERIFY_WITH_TIMEOUT(!tab()->notFoundPanel()->isVisible(), 10000);
        // The pick is copied, not moved: the user's own file stays where it was.
        QVERIFY(QFile::exists(picked));
    }

    void relinkFailureIsLoggedAndChangesNothing()
    {
        const QString dir = root() + QStringLiteral("/procedure_media/tka/steps_reference/");
        const qint64 missing = addPicture("steps_reference", dir + "gone.png", "dr_a");
        reopen();
        QTRY_VERIFY_WITH_TIMEOUT(tab()->notFoundPanel()->isVisible(), 10000);
        // A pick the file bridge refuses to copy (outside nothing is readable).
        host.toOpen = {QStringLiteral("/nonexistent/folder/pic.png")};
        test::runTask(tab()->relink());
        QCOMPARE(db::getMediaById(missing)->file_path, dir + "gone.png");
        // Checked before it is read, since QVERIFY leaves the test here when there is no notice.
        QVERIFY(h->state().uploadNotice);
        QVERIFY2(h->state().uploadNotice->message.startsWith("Re-link failed:"), qPrintable(h->state().uploadNotice->message));
        // The button is usable again after the failure, so the user can pick another file.
        QVERIFY(tab()->relinkButton()->isEnabled());
    }

    void grabs()
    {
        for (const auto mode : {theme::Mode::Light, theme::Mode::Dark}) {
            // A fresh screen per theme: colours are taken when widgets are built.
            cleanup();
            theme::setCurrentMode(mode);
            qApp->setPalette(theme::palette(mode));
            qApp->setStyleSheet(theme::styleSheet(mode));
            init();
            fillForGrabs();
            reopen();
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                h->window->resize(size);
                // Gives the layout and the pictures loaded by workers time to arrive before the
                // grab.
                wait(150);
                test::grabToPng(h->window.get(), QStringLiteral("overview_%1_%2x%3")
                                                     .arg(mode == theme::Mode::Dark ? "dark" : "light")
                                                     .arg(size.width())
                                                     .arg(size.height()));
            }
            // The second picture's file is gone.
            tab()->showImage(1);
            QTRY_VERIFY_WITH_TIMEOUT(tab()->notFoundPanel()->isVisible(), 10000);
            test::grabToPng(h->window.get(), QStringLiteral("overview_%1_notfound").arg(mode == theme::Mode::Dark ? "dark" : "light"));
        }
        // Theme, palette and style sheet belong to the whole application and would outlast this
        // test.
        theme::setCurrentMode(theme::Mode::Light);
        qApp->setPalette(theme::palette(theme::Mode::Light));
        qApp->setStyleSheet(QString());
    }
};

// The class with Q_OBJECT is declared in a .cpp file, so its generated .moc file is included
// below.
BC_QTEST_MAIN(OverviewTabTest)
#include "overviewTabTest.moc"
