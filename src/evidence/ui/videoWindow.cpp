#include "evidence/ui/videoWindow.h"

#include "core/config.h"
#include "core/idStamp.h"
#include "core/log.h"
#include "core/network.h"
#include "evidence/videoLinks.h"
#include "store/dialogs.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <QWidget>
#include <unistd.h>

namespace bc::evidence {

namespace {

// Every request of a video page, of its frames and of its workers: one to an origin the video sites
// do not serve from is stopped before it leaves the machine. Read per request, as the setting is.
class VideoRequestFilter : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        if (videoPageRequestAllowed(info.requestUrl(), videoPageOrigins()))
            return;
        info.block(true);
        log::info("Videos", QStringLiteral("a video page's request to %1 was blocked").arg(originOf(info.requestUrl())));
    }
};

// The profile of every video window, with the filter on it.
QWebEngineProfile *videoProfile()
{
    QWebEngineProfile *profile = QWebEngineProfile::defaultProfile();
    static VideoRequestFilter *filter = [profile] {
        auto *f = new VideoRequestFilter(profile);
        profile->setUrlRequestInterceptor(f);
        return f;
    }();
    Q_UNUSED(filter);
    return profile;
}

// Hands a web address to the system's browser; anything else is dropped (logged).
void openOutside(const QUrl &url)
{
    if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
        store::openExternalLink(url.toString());
    else
        qWarning("[Videos] the video window did not open a link that is not a web address");
}

// A page the video page asks for as a new window: its first address goes to the browser, then it goes.
class HandOffPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool) override
    {
        openOutside(url);
        deleteLater();
        return false;
    }
};

class VideoPage : public QWebEnginePage {
public:
    VideoPage(QWebEngineProfile *profile, QObject *parent) : QWebEnginePage(profile, parent), origins_(videoOrigins()) {}

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override
    {
        if (!isMainFrame || isVideoOrigin(url, origins_))
            return true;
        openOutside(url);
        return false;
    }
    QWebEnginePage *createWindow(WebWindowType) override { return new HandOffPage(profile(), this); }

private:
    QStringList origins_;
};

} // namespace

void prepareVideoWindows()
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

QStringList videoOrigins() { return originList(config(cfg::videoOrigins)); }

bool isVideoOrigin(const QUrl &url, const QStringList &origins) { return outboundAllowed(url, origins); }

QWidget *openVideoWindow(const QString &url, const QString &title)
{
    auto *window = new QWidget(nullptr, Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setObjectName(QStringLiteral("yt_") + QString::number(bc::nextIdStamp()));
    window->setWindowTitle(title.trimmed().isEmpty() ? QStringLiteral("YouTube") : title.trimmed());
    window->setAccessibleName(window->windowTitle());
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *view = new QWebEngineView(window);
    auto *page = new VideoPage(videoProfile(), view);
    page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    view->setPage(page);
    view->setContextMenuPolicy(Qt::NoContextMenu);
    layout->addWidget(view);
    window->resize(1024, 640);
    QScreen *screen = QApplication::activeWindow() ? QApplication::activeWindow()->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        QRect frame(QPoint(), window->size());
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    const QUrl address(url.trimmed());
    if (isVideoOrigin(address, videoOrigins()))
        view->load(address);
    else
        openOutside(address);
    window->show();
    return window;
}

} // namespace bc::evidence
