/*
 * Lets a widget accept dropped local files and paints a hint over it. An event filter on the
 * widget follows the drag, reports hover changes through a callback and passes the dropped paths
 * to a coroutine. That coroutine reads the files one after another, sorts them against the zone's
 * options, then reports refusals before handing over what was accepted. The overlay is a separate
 * child widget that follows its parent's size and is shown or hidden by its own setter.
 */
#include "media/ui/dropZone.h"

#include "core/appFiles.h"
#include "core/error.h"
#include "core/theme.h"

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>

namespace bc::media {

namespace {

// An empty result, from null data or from web links alone, is what makes the event filter refuse a
// drag.
QStringList localPaths(const QMimeData *mime)
{
    QStringList out;
    if (!mime)
        return out;
    for (const QUrl &url : mime->urls())
        if (url.isLocalFile())
            out << url.toLocalFile();
    return out;
}

bool insideWithEdges(const QWidget *zone, const QPoint &global) { return onZone(zone->size(), zone->mapFromGlobal(global)); }

// The parameters are taken by value because the coroutine outlives the call that started it; a
// reference could dangle after the first co_await.
QCoro::Task<> readAndTake(QPointer<DropZone> zone, QStringList paths, DropZoneOptions options)
{
    QList<DroppedFile> files;
    QStringList unreadable;
    for (const QString &path : paths) {
        try {
            QCoro::Task<QByteArray> reading = readDroppedFile(path);
            QByteArray bytes = co_await reading;
            files << DroppedFile{fileNameOf(path), std::move(bytes), path};
        } catch (const Error &e) {
            // One unreadable file adds its message and the loop goes on, so the others still
            // arrive.
            unreadable << (e.message().trimmed().isEmpty() ? UNREADABLE_DROP : e.message());
        } catch (...) {
            logCaught(QStringLiteral("A dropped file could not be read"));
            unreadable << UNREADABLE_DROP;
        }
    }
    // The zone may have been destroyed during a read; its callbacks are then not called.
    if (!zone)
        co_return;
    const DropSorting sorted = sortDroppedFiles(files, options.accept, options.multiple);
    if (!sorted.rejection.isEmpty())
        unreadable << sorted.rejection;
    // Three files failing with the same message give one sentence, not three.
    unreadable.removeDuplicates();
    if (!unreadable.isEmpty() && options.onReject)
        options.onReject(unreadable.join(u' '));
    if (!sorted.accepted.isEmpty() && options.onFiles)
        options.onFiles(sorted.accepted);
}

} // namespace

// The edges belong to the zone: a pointer on its last pixel row or column is still on it.
bool onZone(const QSize &zone, const QPoint &point)
{
    // For a 100 by 50 zone, (100, 50) is inside and (101, 50) is not.
    return point.x() >= 0 && point.y() >= 0 && point.x() <= zone.width() && point.y() <= zone.height();
}

DropZone::DropZone(QWidget *zone, DropZoneOptions options) : QObject(zone), zone_(zone), options_(std::move(options))
{
    zone_->setAcceptDrops(true);
    zone_->installEventFilter(this);
}

void DropZone::setDisabled(bool disabled)
{
    disabled_ = disabled;
    if (disabled_)
        setOver(false);
}

void DropZone::setOver(bool over)
{
    // Drag moves arrive repeatedly, so only a real change reaches the callback.
    if (over_ == over)
        return;
    over_ = over;
    if (options_.onOverChanged)
        options_.onOverChanged(over_);
}

void DropZone::dropPaths(const QStringList &paths)
{
    if (disabled_ || paths.isEmpty())
        return;
    // The read continues after the returned task is dropped, and disabling the zone later does not
    // cancel it.
    readAndTake(QPointer<DropZone>(this), paths, options_);
}

bool DropZone::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != zone_)
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both cases.
        auto *e = static_cast<QDragMoveEvent *>(event);
        if (disabled_ || localPaths(e->mimeData()).isEmpty()) {
            e->ignore();
            return true;
        }
        e->setDropAction(Qt::CopyAction);
        e->accept();
        setOver(true);
        return true;
    }
    case QEvent::DragLeave:
        // Qt reports a leave when the pointer reaches the zone's own border; only a pointer really
        // outside ends the hover, so the overlay does not flicker at the edges.
        if (!insideWithEdges(zone_, QCursor::pos()))
            setOver(false);
        return true;
    case QEvent::Drop: {
        auto *e = static_cast<QDropEvent *>(event);
        // A drop comes without a leave event, so the hover ends here, before any refusal can
        // return.
        setOver(false);
        if (disabled_) {
            e->ignore();
            return true;
        }
        const QStringList paths = localPaths(e->mimeData());
        if (paths.isEmpty() || !insideWithEdges(zone_, zone_->mapToGlobal(e->position().toPoint()))) {
            e->ignore();
            return true;
        }
        e->setDropAction(Qt::CopyAction);
        e->accept();
        dropPaths(paths);
        return true;
    }
    default:
        return QObject::eventFilter(watched, event);
    }
}

DropOverlay::DropOverlay(QWidget *zone, const QString &label) : QWidget(zone), label_(label)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(label_);
    zone->installEventFilter(this);
    setGeometry(zone->rect());
    hide();
}

void DropOverlay::setShown(bool shown)
{
    if (shown) {
        // Siblings created later would stack above the overlay, hence the raise.
        setGeometry(parentWidget()->rect());
        raise();
    }
    setVisible(shown);
}

bool DropOverlay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void DropOverlay::paintEvent(QPaintEvent *)
{
    const theme::Mode mode = theme::currentMode();
    const QColor accent = theme::color(QStringLiteral("--accent"), mode);
    QColor fill = theme::color(QStringLiteral("--accent-light"), mode);
    fill.setAlphaF(0.85);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The 2-pixel pen reaches 1 pixel beyond the path, so a 1.5 inset keeps the whole border
    // within the widget.
    const QRectF box = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    QPainterPath path;
    path.addRoundedRect(box, 8, 8);
    p.fillPath(path, fill);
    QPen pen(accent, 2, Qt::DashLine);
    p.setPen(pen);
    p.drawPath(path);
    // The download arrow over the label.
    QFont f = font();
    f.setPixelSize(28);
    p.setFont(f);
    p.setPen(accent);
    // At height 100 the arrow's box ends at 54 and the label's starts at 58, leaving a 4-pixel gap
    // around the middle.
    const QRect upper(0, 0, width(), height() / 2 + 4);
    p.drawText(upper, Qt::AlignHCenter | Qt::AlignBottom, QStringLiteral("⬇"));
    f.setPixelSize(14);
    f.setBold(true);
    p.setFont(f);
    p.setPen(theme::color(QStringLiteral("--accent-text"), mode));
    const QRect lower(0, height() / 2 + 8, width(), height() / 2 - 8);
    p.drawText(lower, Qt::AlignHCenter | Qt::AlignTop, label_);
}

} // namespace bc::media
