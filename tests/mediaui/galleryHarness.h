// A media gallery in a window over the store card fixture (procedures tka and uka, surgeons dr_a and
// dr_b, the fake clock), with the host's file bridge on the test's app data folder.
#pragma once

#include "media/offThread.h"
#include <QThreadPool>

#include "card/cardScreenHarness.h"
#include "media/folderHost.h"

#include "db/mediaRepo.h"
#include "media/mediaSource.h"
#include "media/ui/mediaGallery.h"
#include "support/testUtil.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFrame>
#include <QImage>

namespace bc::test {

class GalleryHarness {
public:
    explicit GalleryHarness(QSize windowSize = {1200, 900}, media::GalleryHooks hooks = {})
    {
        host.root = appData.path();
        Host::setInstance(&host);
        media::clearPictureCache();
        fixture.SetUp();
        fixture.open();
        actions = std::make_unique<media::SettingsMediaActions>(*fixture.services);
        actions->mediaRoots = [this] { return media::mediaFolders(appData.path()); };
        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        gallery = new media::MediaGallery({fixture.services->store, fixture.services->nav, *actions},
                                          {media::contexts::caseCart, QStringLiteral("Case Cart Photos"), media::MediaAccept::Image},
                                          std::move(hooks), window.get());
        layout->addWidget(gallery);
        layout->addStretch();
        window->resize(windowSize);
        window->show();
        (void)QTest::qWaitForWindowExposed(window.get());
        settle();
    }
    ~GalleryHarness()
    {
        window.reset();
        // Uploads and reads started by a test finish against the services before they go.
        QThreadPool::globalInstance()->waitForDone(10000);
        media::mediaWorkers().waitForDone(10000);
        CardScreenHarness::settle();
        CardScreenHarness::settle();
        actions.reset();
        fixture.TearDown();
        Host::setInstance(nullptr);
    }

    // Adds a picture row (a real local file) to the open card's case cart; answers its id.
    qint64 addPicture(const QString &name, int sortOrder, QColor colour = Qt::gray)
    {
        const QString path = QDir(appData.path()).filePath(QStringLiteral("procedure_media/tka/case_cart/") + name);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(pngBytes({60, 40}, colour));
        f.close();
        const qint64 id = db::addMedia({QStringLiteral("tka"), std::nullopt, QStringLiteral("dr_a"), path, name,
                                        media::contexts::caseCart, std::nullopt});
        db::updateMediaMeta(id, QJsonObject{{QStringLiteral("sort_order"), sortOrder}});
        actions->loadMedia(QStringLiteral("tka"), QStringLiteral("dr_a"));
        settle();
        return id;
    }
    QStringList shownNames() const
    {
        QStringList out;
        for (const db::MediaItem &m : gallery->items())
            out << m.file_name;
        return out;
    }
    // The stored rows of the case cart, by sort_order: "name:order".
    static QStringList storedOrder()
    {
        QStringList out;
        for (const db::MediaItem &m : db::getMediaForProcedure(QStringLiteral("tka"), media::contexts::caseCart))
            if (m.context == media::contexts::caseCart)
                out << QStringLiteral("%1:%2").arg(m.file_name).arg(m.sort_order);
        return out;
    }
    // The tile of a shown name.
    QFrame *tile(const QString &shownName) const
    {
        for (QFrame *f : gallery->findChildren<QFrame *>(QStringLiteral("galleryTile")))
            if (f->accessibleName() == shownName && f->isVisible())
                return f;
        return nullptr;
    }
    template <class T = QWidget> static T *child(QWidget *in, const QString &accessibleName)
    {
        for (T *w : in->findChildren<T *>())
            if (w->accessibleName() == accessibleName && w->isVisible())
                return w;
        return nullptr;
    }
    // Runs the event loop a little (pictures load on worker threads).
    static void settle(int ms = 50)
    {
        QElapsedTimer t;
        t.start();
        do {
            CardScreenHarness::settle();
        } while (t.elapsed() < ms);
    }

    TempAppData appData;
    FolderHost host;
    CardHarnessFixture fixture;
    ScriptedDialogs dialogs;
    std::unique_ptr<media::SettingsMediaActions> actions;
    std::unique_ptr<QWidget> window;
    media::MediaGallery *gallery = nullptr;
};

} // namespace bc::test
