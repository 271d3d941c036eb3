// The Implants tab: the row editor saves when focus leaves the row (not between its inputs) with only
// the changed fields, its conflict notice, an empty name, the technique guide size guard, and the
// guides' preview (paging, arrow keys, download, close; Word and PDF guides in their readers), and guide files that cannot be picked or copied
// told as notices.
#include "cardScreenHarness.h"
#include "support/qtestRegistry.h"

#include "card/ui/documentPreview.h"
#include "card/ui/implantsTab.h"
#include "media/documentFixtures.h"
#include "media/mediaStorage.h"
#include "media/mediaUrl.h"
#include "media/ui/docxViewer.h"
#include "media/ui/pdfViewer.h"
#include "card/ui/techniqueGuides.h"
#include "widgets/dialogShell.h"

#include <QImage>

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QUrl>
#include <QTemporaryDir>

using namespace bc;
using bc::test::CardScreenHarness;

// Each test starts on the Implants tab with one implant: Stem, size 12, cemented. The first tests
// cover the row editor and compare it with the database. The later ones cover the technique
// guides, where file picking, copying and cloud access are replaced by functions of the test, so
// no real dialog or network is needed.
class ImplantsTabTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CardScreenHarness> h;

    card::ImplantsTab *tab() const { return qobject_cast<card::ImplantsTab *>(h->screen->body()); }
    // Reads the database and not the store's state. With no implant saved it gives an empty
    // record, so a comparison fails and nothing crashes.
    db::Implant stored() const { return db::getImplants(QStringLiteral("tka"), QStringLiteral("dr_a")).value(0); }

private slots:
    void init()
    {
        h = std::make_unique<CardScreenHarness>();
        QVERIFY(h->services().list.addImplant(QJsonObject{{"implant_name", "Stem"}, {"size", "12"}, {"detail", "cemented"}}));
        h->setTab(QStringLiteral("Implants"));
        QVERIFY(tab());
    }
    void cleanup() { h.reset(); }

    void savesOnLeavingTheRowNotBetweenItsInputs()
    {
        tab()->startEdit(0);
        // The inputs come in the order name, size, detail, which the indexes in these tests rely
        // on.
        QList<QLineEdit *> inputs = tab()->rowInputs();
        QCOMPARE(inputs.size(), 3);
        QVERIFY(inputs[0]->hasFocus());
        inputs[1]->setFocus();
        inputs[1]->selectAll();
        QTest::keyClicks(inputs[1], QStringLiteral("14"));
        inputs[2]->setFocus(); // still inside the row
        h->settle();
        // settle gives a save that waits for the focus change its chance to run, so the old 12
        // shows that moving within the row does not save.
        QCOMPARE(stored().size.value_or(QString()), QStringLiteral("12"));
        QCOMPARE(tab()->rowInputs().size(), 3);

        const int callsBefore = h->fixture.calls.value(QStringLiteral("getImplants"));
        // The inputs of the add row lie outside the edited row, so this focus change is the one
        // that ends the edit and saves.
        tab()->addInputs()[0]->setFocus(); // out of the row
        h->settle();
        QCOMPARE(stored().size.value_or(QString()), QStringLiteral("14"));
        QCOMPARE(stored().implant_name, QStringLiteral("Stem"));
        QCOMPARE(stored().detail.value_or(QString()), QStringLiteral("cemented"));
        QVERIFY(tab()->rowInputs().isEmpty());
        Q_UNUSED(callsBefore);
        // Only the size went to the store: its undo entry restores just that field.
        h->services().undo.undo();
        // Back to 12 after one undo, so the edit was stored as a single entry.
        QCOMPARE(stored().size.value_or(QString()), QStringLiteral("12"));
    }

    void emptyNameEndsWithoutSaveAndConflictKeepsText()
    {
        tab()->startEdit(0);
        auto *name = tab()->rowInputs()[0];
        name->selectAll();
        QTest::keyClick(name, Qt::Key_Backspace);
        // Enter on an emptied name ends the edit but saves nothing. The implant keeps its old
        // name.
        QTest::keyClick(name, Qt::Key_Return);
        h->settle();
        QVERIFY(tab()->rowInputs().isEmpty());
        QCOMPARE(stored().implant_name, QStringLiteral("Stem"));

        tab()->startEdit(0);
        auto *size = tab()->rowInputs()[1];
        size->setFocus();
        size->selectAll();
        QTest::keyClicks(size, QStringLiteral("16"));
        // Three sizes are now in play: the edit began at 12, the box holds 16 and the store has
        // 13. The save must notice that 12 is no longer what is stored.
        QVERIFY(h->services().list.updateImplant(stored().id, QJsonObject{{"size", "13"}}));
        h->settle();
        // The inputs are fetched again because the change in the store may have rebuilt the row.
        QTest::keyClick(tab()->rowInputs()[1], Qt::Key_Return);
        h->settle();
        QVERIFY(tab()->notice()->isVisible());
        QCOMPARE(tab()->notice()->text(), card::ImplantsTab::kChangedWhileTyping);
        // The refused text stays in its box and 13 stays in the database, so neither side's value
        // is lost.
        QCOMPARE(tab()->rowInputs()[1]->text(), QStringLiteral("16"));
        QCOMPARE(stored().size.value_or(QString()), QStringLiteral("13"));
    }

    void tooLargeGuideIsRefusedBeforeAnyCopy()
    {
        auto *guides = h->window->findChild<card::TechniqueGuides *>();
        QVERIFY(guides);
        // Counts the copies. It must stay at zero, because the size is to be checked before
        // anything is copied.
        int staged = 0;
        card::GuideFileOps ops;
        ops.pick = [] { return QStringLiteral("/picked/Huge guide.pdf"); };
        // 160 * 1048576 is 167772160 bytes, which the message gives as 160 MB. No such file
        // exists, as the size comes from this function.
        ops.size = [](const QString &) { return std::optional<qint64>(160 * 1048576LL); };
        ops.stage = [&](const QString &, const QString &) {
            ++staged;
            return QStringLiteral("/copied");
        };
        guides->setFileOps(ops);
        // Nothing is settled before the checks below, so the refusal and its message must come
        // before upload returns.
        guides->upload();
        QCOMPARE(staged, 0);
        QCOMPARE(h->dialogs.calls.size(), 1);
        QVERIFY(h->dialogs.calls[0].startsWith(QStringLiteral("message|File too large|“Huge guide.pdf” is 160 MB")));
        QVERIFY(h->state().media->empty());
        // A refusal has to give the button back, or no other file could be chosen.
        QVERIFY(guides->uploadButton()->isEnabled());
    }

    // A picker, size check or copy that fails is told as a notice, and the button comes back.
    void guideUploadFailuresBecomeNotices()
    {
        auto *guides = h->window->findChild<card::TechniqueGuides *>();
        QVERIFY(guides);
        const auto fail = [] { return bc::Error(QStringLiteral("disk unreadable")); };
        struct Case {
            const char *name;
            card::GuideFileOps ops;
        };
        // Each set of operations gets one step further than the one before it: picking fails, then
        // the size check, then the copy. Here size and stage are left unset, as the upload has to
        // stop before them.
        card::GuideFileOps pickFails;
        pickFails.pick = [&]() -> QString { throw fail(); };
        card::GuideFileOps sizeFails;
        sizeFails.pick = [] { return QStringLiteral("/picked/guide.pdf"); };
        sizeFails.size = [&](const QString &) -> std::optional<qint64> { throw fail(); };
        // Takes over the working pick from sizeFails and replaces its size check with one that
        // reports 1024 bytes, small enough for the upload to go on to the copy.
        card::GuideFileOps copyFails = sizeFails;
        copyFails.size = [](const QString &) { return std::optional<qint64>(1024); };
        copyFails.stage = [&](const QString &, const QString &) -> QString { throw fail(); };
        for (const Case &c : {Case{"pick", pickFails}, Case{"size", sizeFails}, Case{"copy", copyFails}}) {
            // Clears the notice of the case before, which has the same text and would otherwise
            // let this one pass.
            h->services().store.set([](store::StoreState &s) { s.uploadNotice = nullptr; });
            guides->setFileOps(c.ops);
            guides->uploadButton()->click();
            h->settle();
            QVERIFY2(h->state().uploadNotice, c.name);
            QCOMPARE(h->state().uploadNotice->message, QStringLiteral("That file could not be added: disk unreadable"));
            QVERIFY2(guides->uploadButton()->isEnabled(), c.name);
            QVERIFY(h->state().media->empty());
        }
        // These failures are told through the notice alone, so no message box may have been asked
        // for.
        QVERIFY(h->dialogs.calls.isEmpty());
    }

    // A save dialog or copy that fails while downloading is told as a notice; the preview stays open.
    void guideDownloadFailuresBecomeNotices()
    {
        QTemporaryDir dir;
        const QString picture = dir.filePath(QStringLiteral("11_knee.png"));
        // A real picture is written, so the preview has something to load.
        QVERIFY(QImage(8, 8, QImage::Format_RGB32).save(picture));
        db::MediaItem m;
        m.id = 1;
        m.procedure_id = h->state().selectedProcId.value_or(QString());
        // The stored name carries a number in front. The notice further down expects "knee.png",
        // without it.
        m.file_name = QStringLiteral("11_knee.png");
        m.file_path = picture;
        m.context = QStringLiteral("technique_guide");
        // The guide is put straight into the store's state, so no upload has to work for this
        // test.
        h->services().store.set([&](store::StoreState &s) { s.media = store::makeList<db::MediaItem>({store::makeRec(m)}); });
        auto *guides = h->window->findChild<card::TechniqueGuides *>();
        QVERIFY(guides);
        for (const bool dialogFails : {true, false}) {
            h->services().store.set([](store::StoreState &s) { s.uploadNotice = nullptr; });
            card::GuideFileOps ops;
            // In the first round the save dialog throws, so the copy is not reached. In the second
            // it returns a path and the copy throws "disk full".
            ops.saveAs = [dialogFails, &dir](const QString &) -> QString {
                if (dialogFails)
                    throw bc::Error(QStringLiteral("no file dialog"));
                return dir.filePath(QStringLiteral("copy.png"));
            };
            ops.copy = [](const QString &, const QString &) { throw bc::Error(QStringLiteral("disk full")); };
            guides->setFileOps(ops);
            guides->openPreview(0);
            // Held in a QPointer, so the check after the failed download can tell whether the
            // preview was closed.
            QPointer<widgets::DialogShell> shell = h->window->findChild<widgets::DialogShell *>();
            QVERIFY(shell);
            for (QPushButton *b : shell->findChildren<QPushButton *>())
                if (b->text() == QStringLiteral("⬇ Download"))
                    b->click();
            h->settle();
            QVERIFY(h->state().uploadNotice);
            QCOMPARE(h->state().uploadNotice->message,
                     QStringLiteral("\"knee.png\" could not be saved: ") +
                         (dialogFails ? QStringLiteral("no file dialog") : QStringLiteral("disk full")));
            QVERIFY(shell);
            // Deleted at once and not deferred, so the next round's findChild cannot come upon
            // this preview again.
            delete shell.data();
        }
    }

    // Word and PDF guides open in their readers, with markup, from the guide's copy (here only the
    // cloud copy, fetched through a signed address); a file of another type offers the download.
    void guideDocumentsOpenInTheirReaders()
    {
        // Stands for the cloud storage: object key to file contents. The third entry is of a type
        // that has no reader.
        QHash<QString, QByteArray> cloud = {
            {QStringLiteral("u1/tka/technique_guide/stem.docx"), test::makeDocx(test::para(QStringLiteral("Broach to the calcar")))},
            {QStringLiteral("u1/tka/technique_guide/stem.pdf"), test::makePdf({QStringLiteral("Trial reduction")})},
            {QStringLiteral("u1/tka/technique_guide/stem.pptx"), QByteArray("slides")},
        };
        // Two functions replace the network: one turns a key into an address, the other turns that
        // address back into the key and looks it up in the map above.
        media::StoragePorts ports;
        ports.signedUrl = [](QString key) -> QCoro::Task<QString> {
            co_return QStringLiteral("http://127.0.0.1:9/storage/v1/object/sign/%1?token=t").arg(key);
        };
        ports.fetch = [&cloud](QString url) -> QCoro::Task<std::optional<QByteArray>> {
            // path() leaves out the query with its token, and cutting the fixed prefix leaves the
            // key, such as "u1/tka/technique_guide/stem.pdf". The prefix must match the one used
            // in signedUrl, or no key is found.
            const QString key = QUrl(url).path().mid(QStringLiteral("/storage/v1/object/sign/").size());
            co_return cloud.contains(key) ? std::optional<QByteArray>(cloud.value(key)) : std::nullopt;
        };
        // Cleared first, so that an address or file kept from an earlier test cannot answer in
        // place of the functions set here.
        media::clearSignedUrlCache();
        media::clearMediaBytesCache();
        media::setStoragePorts(ports);
        // Runs also when a check ends the test early. It is declared after the map that fetch
        // refers to, so the ports are taken back before that map is destroyed.
        const auto restore = qScopeGuard([] {
            media::setStoragePorts({});
            media::clearSignedUrlCache();
            media::clearMediaBytesCache();
        });
        const QString proc = h->state().selectedProcId.value_or(QString());
        const auto guide = [&](qint64 id, const QString &name, const QString &key) {
            db::MediaItem m;
            m.id = id;
            m.procedure_id = proc;
            m.file_name = name;
            // The storage key is set and a local path is not, which makes the preview fetch the
            // file through the ports.
            m.storage_path = key;
            m.context = QStringLiteral("technique_guide");
            return store::makeRec(m);
        };
        h->services().store.set([&](store::StoreState &s) {
            s.media = store::makeList<db::MediaItem>({guide(1, QStringLiteral("11_stem.docx"), QStringLiteral("u1/tka/technique_guide/stem.docx")),
                                                      guide(2, QStringLiteral("12_stem.pdf"), QStringLiteral("u1/tka/technique_guide/stem.pdf")),
                                                      guide(3, QStringLiteral("13_stem.pptx"), QStringLiteral("u1/tka/technique_guide/stem.pptx"))});
        });
        auto *guides = h->window->findChild<card::TechniqueGuides *>();
        QVERIFY(guides);

        guides->openPreview(0);
        auto *preview = h->window->findChild<card::DocumentPreview *>();
        QVERIFY(preview);
        QVERIFY(preview->docxViewer());
        // The document arrives after openPreview has returned, so the page count is waited for.
        QTRY_VERIFY(preview->docxViewer()->pageCount() > 0);
        QVERIFY(preview->docxViewer()->documentText().contains(QStringLiteral("Broach to the calcar")));
        QVERIFY(preview->docxViewer()->markupEnabled());

        // Created after the Word guide has loaded and before the PDF is asked for, so the one
        // signal counted below is the PDF's.
        QSignalSpy loaded(preview, &card::DocumentPreview::loaded);
        preview->go(1);
        QVERIFY(preview->pdfViewer());
        QTRY_COMPARE(loaded.size(), 1);
        QVERIFY(preview->pdfViewer()->markupEnabled());

        // go takes a position in the list: 0 is the Word guide, 1 the PDF and 2 the slides, which
        // get the panel without a preview.
        preview->go(2);
        QVERIFY(preview->noPreview());
        // The PDF reader may be gone or just hidden. Either way it must not be left on show over
        // this panel.
        QVERIFY(!preview->pdfViewer() || !preview->pdfViewer()->isVisible());
        // The shell is noted before closing, to check afterwards that it was deleted and not just
        // hidden.
        QPointer<widgets::DialogShell> shell = preview->shell();
        preview->close();
        h->settle();
        QVERIFY(!shell);
    }

    void previewPagesThroughTheGuidesAndDownloadsTheShownOne()
    {
        QTemporaryDir dir;
        const QString picture = dir.filePath(QStringLiteral("11_knee.png"));
        QVERIFY(QImage(8, 8, QImage::Format_RGB32).save(picture));
        const QString proc = h->state().selectedProcId.value_or(QString());
        const auto guide = [&](qint64 id, const QString &name, const QString &path) {
            db::MediaItem m;
            m.id = id;
            m.procedure_id = proc;
            m.file_name = name;
            m.file_path = path;
            m.context = QStringLiteral("technique_guide");
            return store::makeRec(m);
        };
        h->services().store.set([&](store::StoreState &s) {
            // The second guide points to a file that was not written. Its name and place in the
            // count must show even so.
            s.media = store::makeList<db::MediaItem>({guide(1, QStringLiteral("11_knee.png"), picture),
                                                      guide(2, QStringLiteral("12_notes.docx"), dir.filePath(QStringLiteral("gone.docx")))});
        });
        auto *guides = h->window->findChild<card::TechniqueGuides *>();
        QVERIFY(guides);
        QStringList saved;
        card::GuideFileOps ops;
        // Both functions write to one list, so its order shows that the target is asked for before
        // the copy is made.
        ops.saveAs = [&](const QString &name) {
            saved << name;
            return dir.filePath(QStringLiteral("copy.png"));
        };
        ops.copy = [&](const QString &from, const QString &to) { saved << from + QStringLiteral(" > ") + to; };
        guides->setFileOps(ops);

        guides->openPreview(5); // past the end: the last one
        QPointer<widgets::DialogShell> shell = h->window->findChild<widgets::DialogShell *>();
        QVERIFY(shell);
        // Collects the counter and the file name by their form: a text ending in " of 2", or one
        // with a dot in it. Sorting makes the result independent of the order of the widgets, for
        // example "2 of 2|notes.docx".
        const auto shown = [&] {
            QStringList texts;
            for (QLabel *l : shell->findChildren<QLabel *>())
                if (l->text().endsWith(QStringLiteral(" of 2")) || l->text().contains(QLatin1Char('.')))
                    texts << l->text();
            texts.sort();
            return texts.join(QLatin1Char('|'));
        };
        const auto press = [&](Qt::Key key) { QTest::keyClick(shell.data(), key); };
        // Matches the accessible name or the text, and returns after the first click because
        // clicking may change the buttons being looped over. If nothing matches, nothing is
        // clicked, and the next comparison shows it.
        const auto click = [&](const QString &name) {
            for (QPushButton *b : shell->findChildren<QPushButton *>())
                if (b->accessibleName() == name || b->text() == name)
                    return b->click();
        };
        QCOMPARE(shown(), QStringLiteral("2 of 2|notes.docx"));
        press(Qt::Key_Left); // a document shown: the arrow keys stay with it
        QCOMPARE(shown(), QStringLiteral("2 of 2|notes.docx"));
        click(QStringLiteral("Next file")); // wraps round
        QCOMPARE(shown(), QStringLiteral("1 of 2|knee.png"));
        press(Qt::Key_Right); // a picture shown: the arrow keys page
        QCOMPARE(shown(), QStringLiteral("2 of 2|notes.docx"));
        click(QStringLiteral("Previous file"));
        QCOMPARE(shown(), QStringLiteral("1 of 2|knee.png"));
        click(QStringLiteral("⬇ Download"));
        // The name offered is the one shown, without its number, while the copy is made from the
        // full path of the stored file.
        QCOMPARE(saved, (QStringList{QStringLiteral("knee.png"), picture + QStringLiteral(" > ") + dir.filePath(QStringLiteral("copy.png"))}));
        click(QStringLiteral("Close"));
        h->settle();
        QVERIFY(!shell);
    }
};

BC_QTEST_MAIN(ImplantsTabTest)
#include "implantsTest.moc"
