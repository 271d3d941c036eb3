/*
 * Runs the main window: it opens centred on the primary screen with a placeholder that
 * setContent() later replaces, and turns keys, wheel movement, drops and close requests into zoom
 * changes, signals or a guard's answer. An event filter on the whole application also sees input
 * meant for child widgets and leads to setZoom(), which rounds, clamps and stores the factor. Both
 * setZoom() and setThemeMode() end in applyInterfaceScale(), which starts from the theme's
 * unscaled style sheet, so zoom and theme can change in either order.
 */
#include "mainWindow.h"

#include "core/assets.h"
#include "core/config.h"
#include "core/host.h"
#include "core/theme.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QIcon>
#include <QPushButton>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QRegularExpression>
#include <QScreen>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cmath>

namespace bc::host {

QIcon appIcon()
{
    QPixmap pixmap;
    // Without the asset the pixmap stays null and the caller gets an empty icon, not an error.
    if (const std::optional<QByteArray> png = assets::read(QStringLiteral("/app-icon.png")))
        pixmap.loadFromData(*png, "PNG");
    return QIcon(pixmap);
}

void applyInterfaceScale(double zoom)
{
    // Scaling starts from the theme's own sheet on every call; scaling the sheet already applied
    // would multiply the zooms and pile up rounding.
    QString css = theme::styleSheet(theme::currentMode());
    static const QRegularExpression px(QStringLiteral("(\\d+)px"));
    QString scaled;
    qsizetype last = 0;
    auto it = px.globalMatch(css);
    while (it.hasNext()) {
        const auto m = it.next();
        scaled += QStringView(css).mid(last, m.capturedStart() - last);
        // At zoom 1.1, 13px becomes 14.3 and is written as 14px. The floor of 1 keeps thin lines
        // visible: 1px at zoom 0.4 would round to 0.
        scaled += QString::number(std::max(1L, std::lround(m.captured(1).toDouble() * zoom))) + QStringLiteral("px");
        last = m.capturedEnd();
    }
    scaled += QStringView(css).mid(last);
    qApp->setStyleSheet(scaled);
}

QRect firstFrame(QSize wanted, QSize minimum, const QRect &available)
{
    // A default-constructed QRect is invalid, which is how the constructor says that there is no
    // screen.
    if (!available.isValid())
        return QRect(QPoint(0, 0), wanted.expandedTo(minimum));
    // The minimum is applied last so that it wins over the screen: wanted 1200x800, minimum
    // 800x600 and a free area of 1000x500 give 1000x600.
    const QSize size = wanted.boundedTo(available.size()).expandedTo(minimum);
    QRect frame(QPoint(0, 0), size);
    frame.moveCenter(available.center());
    // A screen smaller than the minimum keeps the title bar reachable.
    frame.moveTopLeft(QPoint(std::max(frame.left(), available.left()), std::max(frame.top(), available.top())));
    return frame;
}

MainWindow::MainWindow(const WindowConfig &cfg, QWidget *parent) : QMainWindow(parent), cfg_(cfg)
{
    setObjectName(cfg.label);
    setWindowTitle(cfg.title);
    setWindowIcon(appIcon());
    setMinimumSize(cfg.minimumSize);
    const QScreen *screen = QGuiApplication::primaryScreen();
    setGeometry(firstFrame(cfg.size, cfg.minimumSize, screen ? screen->availableGeometry() : QRect()));
    setAcceptDrops(cfg.dropEnabled);
    auto *placeholder = new QWidget;
    auto *layout = new QVBoxLayout(placeholder);
    auto *label = new QLabel(cfg.title);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    setCentralWidget(placeholder);
    // Installed on the application, not on this window, so that Ctrl shortcuts work whichever
    // child has the focus.
    qApp->installEventFilter(this);
}

void MainWindow::setThemeMode(theme::Mode mode)
{
    // The mode must be stored first, because applyInterfaceScale() reads the current mode to pick
    // its style sheet.
    theme::setCurrentMode(mode);
    QApplication::setPalette(theme::palette(mode));
    applyInterfaceScale(zoom_);
}

void MainWindow::showErrorScreen()
{
    auto *page = new QWidget;
    auto *outer = new QVBoxLayout(page);
    auto *card = new QFrame;
    card->setObjectName(QStringLiteral("errorScreenCard"));
    card->setAccessibleName(QStringLiteral("Something went wrong"));
    card->setAccessibleDescription(QStringLiteral("alert"));
    card->setMaximumWidth(480);
    auto *column = new QVBoxLayout(card);
    auto *title = new QLabel(QStringLiteral("Something went wrong"));
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700;"));
    // The text is chosen when the screen is built; a later setCrashReportingOn() does not change a
    // screen already shown.
    auto *text = new QLabel(errorScreenText(crashReportingOn()));
    text->setWordWrap(true);
    auto *reload = new QPushButton(QStringLiteral("Reload"));
    connect(reload, &QPushButton::clicked, this, [] {
        if (Host *host = Host::instance())
            host->restart();
    });
    column->addWidget(title);
    column->addWidget(text);
    column->addWidget(reload, 0, Qt::AlignLeft);
    outer->addWidget(card, 0, Qt::AlignCenter);
    setCentralWidget(page);
}

// QMainWindow takes ownership of the widget and disposes of the previous central one, so pointers
// to the old content must not be kept.
void MainWindow::setContent(QWidget *content) { setCentralWidget(content); }

void MainWindow::closeEvent(QCloseEvent *e)
{
    // With no guard set the window closes at once. A guard that held the close is asked again on
    // the next request, so it must answer true by then.
    if (closeGuard_ && !closeGuard_()) {
        e->ignore();
        return;
    }
    QMainWindow::closeEvent(e);
}

QString errorScreenText(bool crashReportingOn)
{
    return crashReportingOn ? QStringLiteral("This screen hit an error. We were notified automatically. Reload to keep "
                                             "going; everything you already saved is safe.")
                            : QStringLiteral("This screen hit an error. Reload to keep going; everything you already "
                                             "saved is safe.");
}

namespace {
bool g_crashReportingOn = false;
}

bool crashReportingOn() { return g_crashReportingOn; }
void setCrashReportingOn(bool on) { g_crashReportingOn = on; }

void MainWindow::setZoom(double z)
{
    // Rounding to tenths stops drift from repeated steps: 1.1 + 0.1 gives slightly more than 1.2
    // and is brought back to 1.2. It also makes the equality test below dependable.
    z = std::clamp(std::round(z * 10.0) / 10.0, cfg_.zoomMin, cfg_.zoomMax);
    if (z == zoom_)
        return;
    zoom_ = z;
    applyInterfaceScale(zoom_);
    emit zoomChanged(zoom_);
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Paint && !painted_ && watched == this) {
        painted_ = true;
        // Queued, so that receivers run from the event loop after this paint and not in the middle
        // of it; painted_ keeps it to one emission.
        QMetaObject::invokeMethod(this, &MainWindow::firstPaint, Qt::QueuedConnection);
    }
    // The filter sees the events of other windows as well; those are left alone. The
    // isWidgetType() test must come before the cast, since watched can be any QObject.
    const bool inWindow = watched == this || (watched->isWidgetType() && static_cast<QWidget *>(watched)->window() == this);
    if (!inWindow)
        return false;
    if (event->type() == QEvent::KeyPress) {
        auto *k = static_cast<QKeyEvent *>(event);
        if (k->modifiers() & Qt::ControlModifier) {
            switch (k->key()) {
            case Qt::Key_Equal:
            case Qt::Key_Plus:
                zoomBy(cfg_.zoomStep);
                return true;
            case Qt::Key_Minus:
                zoomBy(-cfg_.zoomStep);
                return true;
            case Qt::Key_0:
                setZoom(1.0);
                return true;
            default:
                break;
            }
        }
    } else if (event->type() == QEvent::Wheel) {
        auto *w = static_cast<QWheelEvent *>(event);
        if (w->modifiers() & Qt::ControlModifier) {
            // Whole notches of 120 units each; what is left over counts towards the next one.
            wheelRemainder_ += w->angleDelta().y();
            // Division truncates towards zero, so both directions work alike: a total of 150 gives
            // one notch and leaves 30, and -150 gives -1 and leaves -30.
            const int notches = wheelRemainder_ / 120;
            wheelRemainder_ -= notches * 120;
            if (notches != 0)
                zoomBy(cfg_.zoomStep * notches);
            // Consumed even when no notch is complete, so that the content does not scroll during
            // a slow zoom.
            return true;
        }
    }
    return false;
}

void MainWindow::dragEnterEvent(QDragEnterEvent *e)
{
    if (e->mimeData()->hasUrls())
        e->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent *e)
{
    QStringList paths;
    // dragEnterEvent() accepts any URL, so web links can arrive here; they are skipped, and a drop
    // with no local file emits nothing.
    for (const QUrl &u : e->mimeData()->urls())
        if (u.isLocalFile())
            paths << u.toLocalFile();
    if (!paths.isEmpty())
        emit filesDropped(paths);
}

} // namespace bc::host
