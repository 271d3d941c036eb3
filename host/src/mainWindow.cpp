#include "mainWindow.h"

#include "core/theme.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cmath>

namespace bc::host {

void applyInterfaceScale(double zoom)
{
    QString css = theme::styleSheet(theme::Mode::Light);
    static const QRegularExpression px(QStringLiteral("(\\d+)px"));
    QString scaled;
    qsizetype last = 0;
    auto it = px.globalMatch(css);
    while (it.hasNext()) {
        const auto m = it.next();
        scaled += QStringView(css).mid(last, m.capturedStart() - last);
        scaled += QString::number(std::max(1L, std::lround(m.captured(1).toDouble() * zoom))) + QStringLiteral("px");
        last = m.capturedEnd();
    }
    scaled += QStringView(css).mid(last);
    qApp->setStyleSheet(scaled);
}

MainWindow::MainWindow(const WindowConfig &cfg, QWidget *parent) : QMainWindow(parent), cfg_(cfg)
{
    setObjectName(cfg.label);
    setWindowTitle(cfg.title);
    resize(cfg.size);
    setMinimumSize(cfg.minimumSize);
    setAcceptDrops(cfg.dropEnabled);
    auto *placeholder = new QWidget;
    auto *layout = new QVBoxLayout(placeholder);
    auto *label = new QLabel(cfg.title);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    setCentralWidget(placeholder);
    qApp->installEventFilter(this);
}

void MainWindow::setZoom(double z)
{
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
        QMetaObject::invokeMethod(this, &MainWindow::firstPaint, Qt::QueuedConnection);
    }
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
            const int notches = w->angleDelta().y() / 120;
            if (notches != 0)
                zoomBy(cfg_.zoomStep * notches);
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
    for (const QUrl &u : e->mimeData()->urls())
        if (u.isLocalFile())
            paths << u.toLocalFile();
    if (!paths.isEmpty())
        emit filesDropped(paths);
}

} // namespace bc::host
