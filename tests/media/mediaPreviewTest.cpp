// The preview over a window: pictures decoded off the GUI thread, the arrows and keys walking the
// gallery, files that cannot be shown, and closing.
#include "support/grab.h"
#include "support/qtestRegistry.h"
#include "support/testUtil.h"
#include "store/fakeHost.h"

#include "core/theme.h"
#include "media/ui/mediaPreviewModal.h"
#include "shell/ui/galleryArrows.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace bc;

namespace {

// The file bridge over a temporary app data folder.
struct FolderHost : test::FakeHost {
    // Must be filled before the host is installed, since appDataDir() returns whatever is here.
    QString root;
    QString appDataDir() const override { return root; }
};

} // namespace

class MediaPreviewTest : public QObject {
    Q_OBJECT

    FolderHost host;
    // Held by pointer so that each test gets a new folder, made in init() and dropped in cleanup()
    // after the window that may still use it.
    std::unique_ptr<test::TempAppData> appData;
    std::unique_ptr<QWidget> window;

    // Builds a row and, on request, a real picture file behind it. Without writePicture the path
    // is left unset, which is how "gone.jpg" comes to have neither a local nor a cloud copy.
    db::MediaItem file(const QString &name, const QString &type, bool writePicture)
    {
        // Static, so ids keep rising across the tests and no two rows made here share one.
        static qint64 next = 1;
        db::MediaItem m;
        m.id = next++;
        m.file_name = name;
        m.media_type = type;
        if (writePicture) {
            // A new QImage has undefined pixels, so the first fill covers all of it. The picture
            // is larger than the 1024 x 700 window.
            QImage img(1600, 1000, QImage::Format_RGB32);
            QPainter p(&img);
            p.fillRect(img.rect(), QColor(40, 90, 160));
            p.fillRect(QRect(200, 150, 900, 600), QColor(230, 200, 120));
            // The painter has to let go of the image before it is saved.
            p.end();
            m.file_path = QDir(appData->path()).filePath(name);
            img.save(m.file_path);
        }
        return m;
    }

    // Both checks are needed: a visible label may still be empty, and a hidden one may still hold
    // an earlier pixmap.
    static bool isPictureShown(media::MediaPreviewModal *preview)
    {
        const QPixmap pm = preview->picture()->pixmap();
        return preview->picture()->isVisible() && !pm.isNull();
    }

private slots:
    void init()
    {
        appData = std::make_unique<test::TempAppData>();
        host.root = appData->path();
        Host::setInstance(&host);
        window = std::make_unique<QWidget>();
        window->resize(1024, 700);
        window->show();
        // Key and mouse events need a window that is really on screen, so no test starts before it
        // is exposed.
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    void cleanup()
    {
        // The order matters: the window and its children go first, then objects waiting for
        // deleteLater(), and only then the host and folder they might still use while being
        // destroyed.
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Host::setInstance(nullptr);
        appData.reset();
    }

    void walksTheGalleryAndShowsEachKind()
    {
        const QList<db::MediaItem> items{file("1712000000000_knee.png", "image", true),
                                         file("protocol.docx", "document", false),
                                         file("gone.jpg", "image", false)};
        // QPointer turns null when the widget is destroyed, which the end of the test relies on to
        // see that the preview is gone.
        QPointer<media::MediaPreviewModal> preview = media::showMediaPreview(window.get(), items, 0);
        QSignalSpy loaded(preview.data(), &media::MediaPreviewModal::loaded);
        // The event loop has not been run by the test since opening, so the loading text is still
        // there.
        QCOMPARE(preview->status()->text(), QStringLiteral("Loading…"));
        // Only visible labels count, so text left in a hidden part of the preview does not satisfy
        // a check.
        auto shows = [&](const QString &text) {
            for (QLabel *l : preview->findChildren<QLabel *>())
                if (l->isVisible() && l->text() == text)
                    return true;
            return false;
        };
        // The stored name's leading stamp, 1712000000000_, is not shown.
        QVERIFY(shows(QStringLiteral("knee.png")));
        QCOMPARE(preview->arrows()->counter()->text(), QStringLiteral("1 of 3"));
        // The gallery does not wrap: the first item has no way back, and the last one, checked
        // below, has no way on.
        QVERIFY(!preview->arrows()->previousButton()->isEnabled());
        QCOMPARE(preview->arrows()->nextButton()->accessibleName(), QStringLiteral("Next file"));

        // Moving on before the picture is decoded: it never lands over the next item.
        QTest::keyClick(preview.data(), Qt::Key_Right);
        QCOMPARE(preview->index(), 1);
        // Gives the abandoned decode time to finish. The count must stay 0, so neither that
        // picture nor the document may emit loaded.
        QTest::qWait(300);
        QCOMPARE(loaded.count(), 0);
        QCOMPARE(preview->arrows()->counter()->text(), QStringLiteral("2 of 3"));
        QVERIFY(shows(QStringLiteral("This file type cannot be previewed directly.")));
        QVERIFY(!isPictureShown(preview));

        // A picture with neither a local nor a cloud copy says so.
        QTest::mouseClick(preview->arrows()->nextButton(), Qt::LeftButton);
        // loaded also comes when a picture fails, so it means that loading has ended, not that
        // there is something to show.
        QVERIFY(QTest::qWaitFor([&] { return loaded.count() == 1; }, 5000));
        QCOMPARE(preview->status()->text(), QStringLiteral("This picture is not available."));
        QVERIFY(preview->status()->isVisible());
        QVERIFY(!preview->arrows()->nextButton()->isEnabled());

        // Two presses go from index 2 over the document to index 0, where the picture dropped
        // earlier has to load afresh.
        QTest::keyClick(preview.data(), Qt::Key_Left);
        QTest::keyClick(preview.data(), Qt::Key_Left);
        QCOMPARE(preview->index(), 0);
        // wait() sees only signals that arrive after it starts, so the picture must come through
        // the event loop and not during the key press.
        QVERIFY(loaded.wait(5000));
        QVERIFY(isPictureShown(preview));

        QTest::keyClick(preview.data(), Qt::Key_Escape);
        // Each poll delivers pending deferred deletions, and the pointer turns null only once the
        // widget has really been destroyed, not merely hidden.
        QVERIFY(QTest::qWaitFor([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return preview.isNull();
        }));
    }

    void aClickOnTheBackdropCloses()
    {
        QPointer<media::MediaPreviewModal> preview =
            media::showMediaPreview(window.get(), {file("op.pdf", "document", false)}, 0);
        QVERIFY(!preview->arrows()->isVisible()); // a single item has no arrows
        // The point is level with the panel's left part but only 5 pixels from the top, so it hits
        // the backdrop as long as the panel starts lower than that.
        QTest::mouseClick(preview.data(), Qt::LeftButton, {}, QPoint(preview->panel()->geometry().left() + 20, 5));
        QVERIFY(QTest::qWaitFor([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return preview.isNull();
        }));
    }

    // Saves eight pictures, from two themes, two window sizes and two items, with names such as
    // media-preview-picture-light-1024x700.
    void grabsInBothThemesAndSizes()
    {
        const QList<db::MediaItem> items{file("1712000000000_knee.png", "image", true), file("protocol.docx", "document", false)};
        for (const auto mode : {theme::Mode::Light, theme::Mode::Dark}) {
            theme::setCurrentMode(mode);
            qApp->setPalette(theme::palette(mode));
            qApp->setStyleSheet(theme::styleSheet(mode));
            for (const QSize size : {QSize(1024, 700), QSize(1920, 1080)}) {
                window->resize(size);
                for (int index : {0, 1}) {
                    QPointer<media::MediaPreviewModal> preview = media::showMediaPreview(window.get(), items, index);
                    // Only the picture is waited for: a document emits no loaded signal, so
                    // waiting on it would run into the timeout.
                    if (index == 0) {
                        QSignalSpy loaded(preview.data(), &media::MediaPreviewModal::loaded);
                        QVERIFY(loaded.wait(5000));
                    }
                    // Lets pending layout and paint events through before the window is grabbed.
                    QCoreApplication::processEvents();
                    const QString name = QStringLiteral("media-preview-%1-%2-%3x%4")
                                             .arg(index == 0 ? QStringLiteral("picture") : QStringLiteral("file"))
                                             .arg(mode == theme::Mode::Light ? QStringLiteral("light") : QStringLiteral("dark"))
                                             .arg(size.width())
                                             .arg(size.height());
                    QVERIFY(!test::grabToPng(window.get(), name).isEmpty());
                    preview->close();
                    // Destroys the closed preview now, so that it cannot appear in the next grab.
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                }
            }
        }
        // Theme, palette and style sheet belong to the whole application and would otherwise carry
        // over into tests that run later.
        theme::setCurrentMode(theme::Mode::Light);
        qApp->setPalette(theme::palette(theme::Mode::Light));
        qApp->setStyleSheet(QString());
    }
};

BC_QTEST_MAIN(MediaPreviewTest)
#include "mediaPreviewTest.moc"
