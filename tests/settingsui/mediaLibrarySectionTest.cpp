// The media library section over a real vault in a temporary data folder, shown alone in a window:
// rows newest first with sizes and filters, inline rename (Enter, Escape, blank, leaving the box),
// delete answered no and yes, the preview of each kind, the shrink with nothing to shrink, and grabs.
#include "support/storePorts.h"
#include "store/fakeHost.h"
#include "store/scriptedDialogs.h"
#include "media/testPictures.h"
#include "support/grab.h"
#include "support/qtestRegistry.h"
#include "support/testUtil.h"

#include "core/clock.h"
#include "core/theme.h"
#include "db/catalogueRepo.h"
#include "db/mediaRepo.h"
#include "db/query.h"
#include "db/vault.h"
#include "media/mediaStorage.h"
#include "media/ui/docxViewer.h"
#include "media/ui/pdfViewer.h"
#include "settings/formatBytes.h"
#include "settings/mediaLibrary.h"
#include "settings/mediaLibraryActions.h"
#include "settings/ui/mediaLibraryPreview.h"
#include "settings/ui/mediaLibrarySection.h"
#include "shell/ui/galleryArrows.h"
#include "store/services.h"
#include "widgets/themedStyle.h"

#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using namespace bc;
using namespace bc::settings;

namespace {

// Serves the temporary folder as the app's data folder. init() sets root before it installs this
// host, so code that asks the host for the data folder from then on is led to the test's own
// directory.
struct FolderHost : test::FakeHost {
    QString root;
    QString appDataDir() const override { return root; }
};

} // namespace

// QtTest calls init() and cleanup() around each test slot, so the vault, the six media rows and
// the services start afresh for every test. A test first makes the changes it needs in the vault,
// then calls build(), which shows the section and waits for its list, and then drives the widgets.
// Expected results are read both from the section's model and from the vault.
class MediaLibrarySectionTest : public QObject {
    Q_OBJECT

    FolderHost host;
    // Time stands still unless a test moves it. add() steps it on by 1000 after each row, so two
    // rows are not added at the same reading and "newest first" has a single right answer.
    FakeClock clock{1'700'000'000'000};
    std::unique_ptr<test::TempAppData> appData;
    std::unique_ptr<test::ScriptedDialogs> dialogs;
    std::unique_ptr<store::StoreServices> services;
    std::unique_ptr<QWidget> window;
    // Owned by the window through its layout, not by this pointer. It is valid from build() until
    // cleanup() resets the window, which is why cleanup() clears it straight afterwards.
    MediaLibrarySection *section = nullptr;
    // The key is the name passed to add(), without the number in front. It is not updated by a
    // rename or a delete: a renamed file is still found under its first name, and a deleted one
    // still gives its old id.
    QHash<QString, qint64> ids; // by cleaned name

    // Puts the bytes in the media folder below the temporary data folder and returns the absolute
    // path, which add() stores in the row. The parent folder is created first, because opening a
    // file for writing does not create it. The file is closed when f goes out of scope.
    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = QDir(appData->path()).filePath(QStringLiteral("bramblecrest_media/") + name);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }

    // Adds one row to the vault, and the bytes decide its sort. With bytes it is a local file with
    // a path and no storage key; with empty bytes it is a cloud row with a storage key and no
    // path. cloud.png in context stepimg_cd_2 gets the key
    // "u/tka/stepimg_cd_2/1700000000000_cloud.png".
    qint64 add(const QString &name, const QString &context, const QByteArray &bytes, const QString &proc = QStringLiteral("tka"))
    {
        db::NewMedia m;
        m.procedureId = proc;
        // The stored name carries a number in front, as in "1700000000000_xray.png", while the
        // tests look for "xray.png" on screen. The rename test relies on this difference to tell
        // an untouched name from a saved one.
        m.fileName = QStringLiteral("1700000000000_") + name;
        m.filePath = bytes.isEmpty() ? QString() : writeFile(m.fileName, bytes);
        m.context = context;
        if (bytes.isEmpty())
            m.storagePath = QStringLiteral("u/tka/") + context + u'/' + m.fileName;
        const qint64 id = db::addMedia(m);
        clock.advance(1000);
        ids.insert(name, id);
        return id;
    }

    // Shows the section in a window and returns once its list has been read. Rows added to the
    // vault, or changed there, before this call are in that first list, so tests that need other
    // data prepare it first.
    void build()
    {
        window = std::make_unique<QWidget>();
        window->setObjectName(QStringLiteral("page"));
        widgets::setThemedStyle(window.get(), QStringLiteral("#page { background: {--bg-page}; }"
                                                             " QLabel#settingsSectionTitle { color: {--text-primary}; font-size: 18px; font-weight: 700; }"
                                                             " QLabel#settingsSectionText { color: {--text-secondary}; font-size: 13px; }"));
        auto *outer = new QVBoxLayout(window.get());
        outer->setContentsMargins(32, 24, 32, 24);
        section = new MediaLibrarySection(services->store, std::make_unique<MediaLibraryActions>(*services));
        outer->addWidget(section);
        outer->addStretch(1);
        window->resize(1024, 700);
        // The spy must exist before show(), since showing the section starts the read and an
        // earlier signal would be missed.
        QSignalSpy loaded(section, &MediaLibrarySection::loaded);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        window->activateWindow();
        // The window has to be active for keyboard focus to move between its widgets. Without
        // that, the rename case that saves on leaving the box would have no focus change to react
        // to.
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QTRY_VERIFY_WITH_TIMEOUT(loaded.count() >= 1, 20000);
    }

    // The row in the list as it is filtered now, or -1 when the file is filtered out or deleted.
    // Rows shift with filters and deletes, so tests ask again instead of keeping a number.
    int rowOf(const QString &name) const { return section->model()->shownIndexOf(ids.value(name)); }

    // Looks the box up anew at each call and gives null when there is none. Callers test for null
    // as well as for visibility, because a finished editor may be hidden first and destroyed
    // later.
    QLineEdit *renameBox() const { return section->list()->findChild<QLineEdit *>(QStringLiteral("mediaRenameBox")); }

private slots:
    void init()
    {
        appData = std::make_unique<test::TempAppData>();
        host.root = appData->path();
        // The host and the clock are installed before the vault is opened, so the vault and the
        // rows added below already work with the temporary folder and the fake time.
        Host::setInstance(&host);
        setClock(&clock);
        dialogs = std::make_unique<test::ScriptedDialogs>();
        db::initDB({db::kScopePersonal, {}, {}});
        // The subspecialty comes first because both procedures name it by its id, and the
        // procedures come before the media rows that name them.
        db::createSubspecialty({QStringLiteral("knee"), QStringLiteral("Knee"), 0});
        db::createProcedure({QStringLiteral("tka"), QStringLiteral("knee"), QStringLiteral("Total Knee"), {}});
        db::createProcedure({QStringLiteral("acl"), QStringLiteral("knee"), QStringLiteral("ACL Repair"), {}});
        services = std::make_unique<store::StoreServices>(bc::test::testStorePorts());
        ids.clear();
        // Oldest to newest, so with no filter xray.png is row 5 and cloud.png row 0. The PDF and
        // the DOCX hold filler bytes: the tests check which viewer is chosen, not what it draws.
        // xray.png is a real PNG, because the preview test wants a picture that decodes.
        add(QStringLiteral("xray.png"), QStringLiteral("xray_preop"), test::pngBytes(QSize(800, 600), QColor(40, 90, 160)));
        add(QStringLiteral("consent.pdf"), QStringLiteral("procedure"), QByteArray("%PDF-1.4 not really"));
        add(QStringLiteral("technique.docx"), QStringLiteral("technique_guide"), QByteArray("PK not really"), QStringLiteral("acl"));
        add(QStringLiteral("approach.mp4"), QStringLiteral("video"), QByteArray(2048, 'v'));
        add(QStringLiteral("notes.txt"), QStringLiteral("stepimg_ab_1"), QByteArray(10, 't'));
        add(QStringLiteral("cloud.png"), QStringLiteral("stepimg_cd_2"), QByteArray(), QStringLiteral("acl"));
    }

    // Takes things down in the reverse of their use. The window goes first because the section in
    // it refers to the store inside services. The vaults are closed before the temporary folder is
    // released, and the host and the clock are uninstalled while the objects they point to still
    // exist.
    void cleanup()
    {
        window.reset();
        section = nullptr;
        services.reset();
        dialogs.reset();
        db::closeAllVaults();
        setClock(nullptr);
        Host::setInstance(nullptr);
        appData.reset();
    }

    void loadsNewestFirstAndFilters()
    {
        build();
        MediaLibraryModel *model = section->model();
        QCOMPARE(model->rowCount(), 6);
        QCOMPARE(model->index(0).data(MediaLibraryModel::NameRole).toString(), QStringLiteral("cloud.png"));
        QCOMPARE(model->index(5).data(MediaLibraryModel::NameRole).toString(), QStringLiteral("xray.png"));
        // The detail line joins the procedure's name, the type and the size. rows() is the whole
        // list and index() the filtered one; with no filter both have xray.png at 5. A missing
        // size would become -1 here rather than stop the test on an empty optional.
        QCOMPARE(model->index(5).data(MediaLibraryModel::DetailRole).toString(), QStringLiteral("Total Knee · X-Ray (Pre-op) · ")
                 + formatBytes(model->rows()[5].localSize.value_or(-1)));
        QVERIFY(section->countLabel()->text().startsWith(QStringLiteral("6 files · ")));
        // The ellipsis belongs to the button's busy text, so its absence shows that the button is
        // back at rest after the load.
        QVERIFY(!section->refreshButton()->text().contains(QStringLiteral("…")));

        // One type entry per group present; per-step contexts are one group.
        QStringList types;
        for (int i = 0; i < section->typeBox()->count(); ++i)
            types << section->typeBox()->itemText(i);
        // Six files give five types: notes.txt and cloud.png have the contexts stepimg_ab_1 and
        // stepimg_cd_2, which both fall under "Step Pictures". The context "procedure" is shown as
        // "General".
        QCOMPARE(types, QStringList({"All types", "General", "Step Pictures", "Technique Guide", "Video", "X-Ray (Pre-op)"}));
        section->typeBox()->setCurrentIndex(types.indexOf(QStringLiteral("Step Pictures")));
        QCOMPARE(model->rowCount(), 2);
        // The search works on top of the type filter and also looks at the procedure. Of the two
        // step pictures only cloud.png belongs to "ACL Repair"; its file name does not contain the
        // typed text.
        QTest::keyClicks(section->searchBox(), QStringLiteral("ACL"));
        QCOMPARE(model->rowCount(), 1);
        QCOMPARE(model->index(0).data(MediaLibraryModel::NameRole).toString(), QStringLiteral("cloud.png"));
        // keyClicks adds to what is already in the box, so the search is now "ACLzzz".
        QTest::keyClicks(section->searchBox(), QStringLiteral("zzz"));
        QCOMPARE(model->rowCount(), 0);
        QVERIFY(section->emptyLabel()->isVisible());
        QCOMPARE(section->emptyLabel()->text(), QStringLiteral("No files match the current filter."));

        // Leaving the page drops the list; coming back reads it again.
        window->hide();
        QVERIFY(model->rows().isEmpty());
        // Made after the hide and before the show, so it counts just the read that coming back
        // causes, and that has to be one.
        QSignalSpy again(section, &MediaLibrarySection::loaded);
        window->show();
        QTRY_COMPARE(again.count(), 1);
        // Counts the whole list, not the shown one, because the search and the type from before
        // are still set. Clearing them below brings the shown count back to 6 as well.
        QCOMPARE(model->rows().size(), 6);
        section->searchBox()->clear();
        section->typeBox()->setCurrentIndex(0);
        QCOMPARE(model->rowCount(), 6);
    }

    // The cases run in order on the same file, and each starts from the name the one before left.
    // The first three must leave the stored name with its number in front. The fourth saves
    // "signed consent.pdf" without it, and the fifth replaces that with "final.pdf".
    void renameInline()
    {
        build();
        struct Case {
            const char *what;
            QString typed;
            int key; // 0: leave the box instead
            QString expected;
        };
        // In the third case "consent.pdf " trims to the name already on show, so nothing is
        // written. Had it been saved, the stored name would have lost its number and become plain
        // "consent.pdf".
        const Case cases[] = {
            {"escape cancels", QStringLiteral("changed.pdf"), Qt::Key_Escape, QStringLiteral("1700000000000_consent.pdf")},
            {"blank is not saved", QStringLiteral("   "), Qt::Key_Return, QStringLiteral("1700000000000_consent.pdf")},
            {"the same name is not saved", QStringLiteral("consent.pdf "), Qt::Key_Return, QStringLiteral("1700000000000_consent.pdf")},
            {"enter saves trimmed", QStringLiteral("  signed consent.pdf "), Qt::Key_Return, QStringLiteral("signed consent.pdf")},
            {"leaving the box saves", QStringLiteral("final.pdf"), 0, QStringLiteral("final.pdf")},
        };
        const qint64 id = ids.value(QStringLiteral("consent.pdf"));
        for (const Case &c : cases) {
            const int row = section->model()->shownIndexOf(id);
            QVERIFY2(row >= 0, c.what);
            section->startRename(row);
            QTRY_VERIFY(renameBox() && renameBox()->isVisible());
            QLineEdit *box = renameBox();
            // The box opens with the whole cleaned name selected, so typing replaces it. For the
            // first case that is "consent.pdf", not the stored "1700000000000_consent.pdf".
            QCOMPARE(box->selectedText(), cleanMediaName(section->model()->shownRow(row)->item.file_name));
            box->setText(c.typed);
            if (c.key)
                QTest::keyClick(box, Qt::Key(c.key));
            else
                section->searchBox()->setFocus(); // focus leaves the box
            // A box that is gone and a box that is hidden both count as closed. The vault and then
            // the model's row are checked after this, since both must end up with the same name.
            QTRY_VERIFY2(!renameBox() || !renameBox()->isVisible(), c.what);
            QTRY_COMPARE(db::getMediaById(id)->file_name, c.expected);
            QTRY_COMPARE(section->model()->shownRow(section->model()->shownIndexOf(id))->item.file_name, c.expected);
        }
    }

    void deleteAnsweredNoThenYes()
    {
        build();
        const qint64 id = ids.value(QStringLiteral("xray.png"));
        // The scripted dialog takes its answer from this list, so it has to be filled before the
        // click that brings up the question.
        dialogs->answers = {false};
        // This row is not the current one, so its buttons are drawn by the list and there is no
        // widget to press. The click is aimed at the middle of the drawn rectangle, in the
        // viewport's coordinates.
        const QRect button = section->buttonRect(rowOf(QStringLiteral("xray.png")), MediaLibrarySection::RowButton::Delete);
        QTest::mouseClick(section->list()->viewport(), Qt::LeftButton, {}, button.center());
        // The log holds kind, title and text joined by bars. The question names the file by its
        // cleaned name, without the number in front.
        QCOMPARE(dialogs->calls, QStringList({QStringLiteral("confirm|Delete File|Delete \"xray.png\"?\n\nThis removes the file permanently from the app.")}));
        QVERIFY(db::getMediaById(id));
        QCOMPARE(section->model()->rowCount(), 6);

        dialogs->answers = {true};
        QTest::keyClick(section->list(), Qt::Key_Home);
        section->list()->setCurrentIndex(section->model()->index(rowOf(QStringLiteral("xray.png"))));
        QTest::keyClick(section->list(), Qt::Key_Delete); // the key does what the button does
        QVERIFY(!db::getMediaById(id));
        QCOMPARE(section->model()->rowCount(), 5);
        // The id is still in ids, so -1 here means that the model no longer has the row.
        QCOMPARE(rowOf(QStringLiteral("xray.png")), -1);
        QVERIFY(section->countLabel()->text().startsWith(QStringLiteral("5 files")));
    }

    void theCurrentRowHasRealButtons()
    {
        build();
        // Finds a visible button by its accessible name. That name includes the file's, so a match
        // also proves which row the button belongs to; null means there is no such button on show.
        auto button = [this](const QString &name) {
            for (QPushButton *b : section->findChildren<QPushButton *>())
                if (b->accessibleName() == name && b->isVisible())
                    return b;
            return static_cast<QPushButton *>(nullptr);
        };
        QVERIFY(!button(QStringLiteral("Preview consent.pdf")));
        QTest::keyClick(section->list(), Qt::Key_Home);
        section->list()->setCurrentIndex(section->model()->index(rowOf(QStringLiteral("consent.pdf"))));
        QTRY_VERIFY(button(QStringLiteral("Preview consent.pdf")));
        QVERIFY(button(QStringLiteral("Download consent.pdf")));
        // Laid exactly over the row's drawn buttons.
        const QRect drawn = section->buttonRect(rowOf(QStringLiteral("consent.pdf")), MediaLibrarySection::RowButton::Delete);
        // geometry() is relative to the button's parent, while buttonRect() is relative to the
        // list's viewport. The drawn rectangle is therefore mapped from the viewport to the
        // section before the two are compared.
        QCOMPARE(button(QStringLiteral("Delete consent.pdf"))->geometry(),
                 QRect(section->list()->viewport()->mapTo(section, drawn.topLeft()), drawn.size()));
        button(QStringLiteral("Preview consent.pdf"))->click();
        QVERIFY(section->preview());
        QCOMPARE(section->preview()->kind(), MediaKind::Pdf);
        section->preview()->close();

        section->list()->setCurrentIndex(section->model()->index(rowOf(QStringLiteral("xray.png"))));
        QTRY_VERIFY(button(QStringLiteral("Delete xray.png")));
        QVERIFY(!button(QStringLiteral("Download xray.png"))); // pictures have no "⬇"
        dialogs->answers = {true};
        button(QStringLiteral("Delete xray.png"))->click();
        QCOMPARE(rowOf(QStringLiteral("xray.png")), -1);
        // A filter that hides the current row hides its buttons.
        section->list()->setCurrentIndex(section->model()->index(rowOf(QStringLiteral("consent.pdf"))));
        QTRY_VERIFY(button(QStringLiteral("Preview consent.pdf")));
        section->searchBox()->setText(QStringLiteral("zzz"));
        QTRY_VERIFY(!button(QStringLiteral("Preview consent.pdf")));
    }

    // With the scope read-only, the rename and the confirmed delete must each raise an error
    // notice and leave both the vault and the list as they were.
    void aRefusedRenameOrDeleteIsToldAndTheRowStays()
    {
        build();
        const qint64 id = ids.value(QStringLiteral("consent.pdf"));
        db::setScopeReadOnly(true); // a workspace vault gone read-only
        // Each refusal reaches the store's error notice.
        section->renameFile(id, QStringLiteral("new.pdf"));
        QVERIFY(services->state().undoNotice && services->state().undoNotice->error);
        QVERIFY(services->state().undoNotice->message.startsWith(QStringLiteral("Couldn't save")));
        // Clears the notice from the rename. Otherwise the check after the delete would pass on
        // the old notice even if the delete had raised none.
        services->store.set([](store::StoreState &s) { s.undoNotice = nullptr; });
        dialogs->answers = {true};
        section->deleteRow(rowOf(QStringLiteral("consent.pdf")));
        QVERIFY(services->state().undoNotice && services->state().undoNotice->error);
        db::setScopeReadOnly(false);
        QCOMPARE(db::getMediaById(id)->file_name, QStringLiteral("1700000000000_consent.pdf"));
        QCOMPARE(section->model()->shownRow(rowOf(QStringLiteral("consent.pdf")))->item.file_name, QStringLiteral("1700000000000_consent.pdf"));
        QCOMPARE(section->model()->rowCount(), 6);
    }

    // Opens each fixture file and checks the page its kind leads to, then closes it with Escape
    // before the next. After the loop it checks the row's own button, stepping with the arrows and
    // closing by a click on the backdrop.
    void previewOpensByKind()
    {
        build();
        struct Case {
            QString name;
            MediaKind kind;
            // Whether the preview offers a download. It is false for cloud.png alone, the one
            // fixture row without a local file.
            bool download;
        };
        const Case cases[] = {
            {QStringLiteral("xray.png"), MediaKind::Image, true},
            {QStringLiteral("consent.pdf"), MediaKind::Pdf, true},
            {QStringLiteral("technique.docx"), MediaKind::Docx, true},
            {QStringLiteral("approach.mp4"), MediaKind::Video, true},
            {QStringLiteral("notes.txt"), MediaKind::Other, true},
            {QStringLiteral("cloud.png"), MediaKind::Image, false},
        };
        for (const Case &c : cases) {
            section->openPreview(rowOf(c.name));
            MediaLibraryPreview *preview = section->preview();
            QVERIFY(preview);
            QCOMPARE(preview->kind(), c.kind);
            // isVisibleTo() asks whether the button would show when the preview does, so the
            // answer does not depend on the window system having put the preview on screen yet.
            QCOMPARE(preview->downloadButton()->isVisibleTo(preview), c.download);
            // Shown once the page is not the loading line any more.
            QTRY_VERIFY_WITH_TIMEOUT(preview->currentPage() != preview->status() || preview->status()->text() != QStringLiteral("Loading…"),
                                     20000);
            switch (c.kind) {
            case MediaKind::Image:
                if (c.download) {
                    QTRY_COMPARE(preview->currentPage(), static_cast<QWidget *>(preview->picture()));
                    QVERIFY(!preview->picture()->pixmap().isNull());
                } else { // no local copy and no cloud here: said plainly
                    QTRY_COMPARE(preview->status()->text(), QStringLiteral("This picture is not available."));
                }
                break;
            case MediaKind::Pdf:
                QTRY_COMPARE(preview->currentPage(), static_cast<QWidget *>(preview->pdfViewer()));
                break;
            case MediaKind::Docx:
                QTRY_COMPARE(preview->currentPage(), static_cast<QWidget *>(preview->docxViewer()));
                break;
            case MediaKind::Video:
                // The video page may not exist yet when the loading line goes away, so the test
                // waits for it before comparing.
                QTRY_VERIFY(preview->videoPage());
                QCOMPARE(preview->currentPage(), preview->videoPage());
                break;
            case MediaKind::Other:
                QCOMPARE(preview->currentPage(), preview->otherPage());
                QVERIFY(preview->otherPage()->findChild<QPushButton *>()->isVisibleTo(preview));
                break;
            }
            // The arrows walk the filtered list; the readers keep their own keys.
            QCOMPARE(preview->arrows()->counter()->isVisibleTo(preview), true);
            // The pointer turns null when the preview is destroyed. Waiting for that proves that
            // closing deletes the preview and does not merely hide it, and keeps one case from
            // running into the next.
            QPointer<MediaLibraryPreview> held(preview);
            QTest::keyClick(preview, Qt::Key_Escape);
            QTRY_VERIFY(!held);
        }

        // The row's own button opens it too.
        QTest::mouseClick(section->list()->viewport(), Qt::LeftButton, {},
                          section->buttonRect(rowOf(QStringLiteral("consent.pdf")), MediaLibrarySection::RowButton::Preview).center());
        QVERIFY(section->preview());
        QCOMPARE(section->preview()->kind(), MediaKind::Pdf);
        // An empty rectangle means the row has no such button. Pictures have no download in the
        // list, although the preview of xray.png does offer one.
        QVERIFY(section->buttonRect(rowOf(QStringLiteral("xray.png")), MediaLibrarySection::RowButton::Download).isNull());
        section->preview()->close();

        // The arrows step through the list the preview was opened from.
        section->searchBox()->setText(QStringLiteral(".png"));
        // The filter leaves cloud.png at 0 and xray.png at 1. One step forward reaches the last
        // row, where the next button is disabled rather than wrapping round to 0.
        QCOMPARE(section->model()->rowCount(), 2);
        section->openPreview(0);
        MediaLibraryPreview *preview = section->preview();
        QCOMPARE(preview->index(), 0);
        preview->arrows()->nextButton()->click();
        QCOMPARE(preview->index(), 1);
        QVERIFY(!preview->arrows()->nextButton()->isEnabled());
        // A click on the backdrop closes it.
        QPointer<MediaLibraryPreview> held(preview);
        // A point in the preview's top left corner, which falls on the backdrop and not on the
        // content.
        QTest::mouseClick(preview, Qt::LeftButton, {}, QPoint(3, 3));
        QTRY_VERIFY(!held);
    }

    void shrinkWithNothingToShrinkAsksNothing()
    {
        // Takes the storage key from cloud.png, the one row that had it, and does so before
        // build() reads the list. xray.png is still there, so this also shows that a picture with
        // only a local file is not counted.
        db::dbExecute(QStringLiteral("UPDATE media SET storage_path = NULL"));
        build();
        QCOMPARE(section->shrinkButton()->text(), QStringLiteral("Shrink pictures"));
        section->shrinkButton()->click();
        QCOMPARE(section->statusLabel()->text(), QStringLiteral("No pictures to shrink."));
        QVERIFY(dialogs->calls.isEmpty());
    }

    void shrinkAnsweredNoChangesNothing()
    {
        build();
        dialogs->answers = {false};
        section->shrinkButton()->click();
        QCOMPARE(dialogs->calls.size(), 1);
        // The one picture counted is cloud.png; xray.png has no storage key and is left out.
        QVERIFY(dialogs->calls[0].startsWith(QStringLiteral("confirm|Shrink Pictures|Shrink 1 pictures?\n\n")));
        QCOMPARE(section->shrinkButton()->text(), QStringLiteral("Shrink pictures"));
        QVERIFY(section->statusLabel()->text().isEmpty());
    }

    void shrinkRunsStopsAndReloads()
    {
        // Three cloud photos big enough for the compressor; the first upload presses "Stop".
        const QImage photo = test::noisyPhoto(1200, 900);
        QByteArray png;
        {
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            photo.save(&buffer, "PNG");
        }
        // Checks the fixture, not the section: a picture of 204800 bytes or less would not suit
        // the run below, and the failure would then show up far from its cause.
        QVERIFY(png.size() > 204800);
        // Takes cloud.png out of the count, so the three rows added next are the whole job and the
        // question says 3.
        db::dbExecute(QStringLiteral("UPDATE media SET storage_path = NULL"));
        for (const QString &name : {QStringLiteral("a.png"), QStringLiteral("b.png"), QStringLiteral("c.png")})
            add(name, QStringLiteral("procedure"), QByteArray());
        QStringList uploaded, removed;
        media::BucketPorts ports;
        ports.download = [png](QString) -> QCoro::Task<QByteArray> { co_return png; };
        // The first upload presses the button while it reads "Stop". The picture in hand is still
        // finished, its row updated and its old object removed, but no further one is begun, so
        // one key is recorded.
        ports.upload = [this, &uploaded](QString key, QByteArray, QString) -> QCoro::Task<void> {
            uploaded << key;
            if (uploaded.size() == 1)
                section->shrinkButton()->click(); // "Stop"
            co_return;
        };
        ports.remove = [&removed](QStringList keys) -> QCoro::Task<void> {
            removed << keys;
            co_return;
        };
        media::setBucketPorts(ports);
        build();
        dialogs->answers = {true};
        QSignalSpy finished(section, &MediaLibrarySection::shrinkFinished);
        section->shrinkButton()->click();
        QCOMPARE(dialogs->calls.size(), 1);
        QVERIFY(dialogs->calls[0].startsWith(QStringLiteral("confirm|Shrink Pictures|Shrink 3 pictures?")));
        QTRY_COMPARE(section->shrinkButton()->text(), QStringLiteral("Stop"));
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() == 1, 30000);
        // Taken out before the checks below, because a failing check returns from the test at once
        // and the fakes hold references to this function's own lists.
        media::setBucketPorts({});
        QVERIFY2(uploaded.size() == 1, qPrintable(section->statusLabel()->text()));
        QVERIFY(section->statusLabel()->text().startsWith(QStringLiteral("Stopped. 1 of 3 pictures made smaller, ")));
        QCOMPARE(section->shrinkButton()->text(), QStringLiteral("Shrink pictures"));
        // The newest picture was done first: its row names the new object and its old object is gone.
        const auto row = db::getMediaById(ids.value(QStringLiteral("c.png")));
        QCOMPARE(row->storage_path, uploaded[0]);
        QCOMPARE(removed, QStringList({QStringLiteral("u/tka/procedure/1700000000000_c.png")}));
        // a.png is the oldest of the three and was not reached, so its row keeps the key that
        // add() gave it.
        QCOMPARE(db::getMediaById(ids.value(QStringLiteral("a.png")))->storage_path, QStringLiteral("u/tka/procedure/1700000000000_a.png"));
        QTRY_VERIFY(!section->isLoading()); // the list was read again
    }

    void pictures()
    {
        build();
        section->list()->setCurrentIndex(section->model()->index(rowOf(QStringLiteral("consent.pdf")))); // its buttons are real
        for (const auto mode : {theme::Mode::Light, theme::Mode::Dark}) {
            theme::setCurrentMode(mode);
            qApp->setPalette(theme::palette(mode));
            qApp->setStyleSheet(theme::styleSheet(mode));
            // The window's own style sheet was filled in with the colours of the mode before, so
            // it has to be worked out again after the mode changes.
            widgets::restyleThemed(window.get());
            const QString suffix = mode == theme::Mode::Light ? QStringLiteral("light") : QStringLiteral("dark");
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                window->resize(size);
                QTest::qWait(50);
                QVERIFY(!test::grabToPng(window.get(), QStringLiteral("media-library-%1-%2").arg(suffix).arg(size.width())).isEmpty());
            }
            // Back to the smaller size, so the preview is grabbed at the same size in both modes.
            window->resize(1024, 700);
            section->openPreview(rowOf(QStringLiteral("notes.txt")));
            QTest::qWait(50);
            QVERIFY(!test::grabToPng(window.get(), QStringLiteral("media-library-preview-%1").arg(suffix)).isEmpty());
            section->preview()->close();
            QTest::qWait(20);
        }
        // The mode, palette and style sheet belong to the whole application and would otherwise
        // stay dark after this test.
        theme::setCurrentMode(theme::Mode::Light);
        qApp->setPalette(theme::palette(theme::Mode::Light));
        qApp->setStyleSheet(theme::styleSheet(theme::Mode::Light));
    }

};

BC_QTEST_MAIN(MediaLibrarySectionTest)
#include "mediaLibrarySectionTest.moc"
