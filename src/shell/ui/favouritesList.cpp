/*
 * A list that runs its own drag and drop with the procedure tree's payload format, so rows can
 * pass between the two. A drop moves no row here: it is reported through the dropped signal with
 * both ends, and the receiver acts on it. dragged_ and hover_ hold the state of a drag, which
 * paintEvent draws over the finished rows.
 */
#include "shell/ui/favouritesList.h"

#include "core/theme.h"
#include "shell/ui/procedureTree.h"

#include <QDrag>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QPainter>

namespace bc::shell {

namespace {

const QString &mimeType()
{
    static const QString type = QString::fromLatin1(ProcedureTree::kMimeType);
    return type;
}

} // namespace

FavouritesList::FavouritesList(QWidget *parent) : QListWidget(parent)
{
    setDragEnabled(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDropIndicatorShown(false);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
}

void FavouritesList::startDrag(Qt::DropActions)
{
    QListWidgetItem *from = currentItem();
    if (!from)
        return;
    // The id is copied before the drag starts, since events are still handled during it and the
    // row may be deleted meanwhile.
    const QString procId = from->data(kProcedureRole).toString();
    auto *mime = new QMimeData;
    mime->setData(mimeType(), ProcedureTree::dragPayload(TreeRow{TreeRowKind::Procedure, procId, {}, {}, 0, false, false}));
    auto *drag = new QDrag(this);
    drag->setMimeData(mime);
    dragged_ = procId;
    viewport()->update();
    // Returns once the drag has ended, whether dropped or cancelled, so the clean-up below covers
    // both.
    drag->exec(Qt::MoveAction);
    dragged_.clear();
    setHover({});
    viewport()->update();
}

void FavouritesList::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasFormat(mimeType()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void FavouritesList::dragMoveEvent(QDragMoveEvent *event)
{
    if (!event->mimeData()->hasFormat(mimeType())) {
        event->ignore();
        return;
    }
    setHover(indexAt(event->position().toPoint()));
    event->acceptProposedAction();
}

void FavouritesList::dragLeaveEvent(QDragLeaveEvent *event)
{
    setHover({});
    event->accept();
}

void FavouritesList::dropEvent(QDropEvent *event)
{
    setHover({});
    const auto dragged = ProcedureTree::parsePayload(event->mimeData()->data(mimeType()));
    QListWidgetItem *onto = itemAt(event->position().toPoint());
    // A payload that does not parse, or a drop on the empty space below the rows, is refused and
    // emits nothing.
    if (!dragged || !onto) {
        event->ignore();
        return;
    }
    // Holds a copy of the id, so it stays valid if a slot on dropped clears the list.
    const DragItem target{DragKind::Procedure, onto->data(kProcedureRole).toString()};
    // The list is redrawn from the store; nothing for the source to remove.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    emit dropped(*dragged, target);
}

void FavouritesList::paintEvent(QPaintEvent *event)
{
    QListWidget::paintEvent(event);
    if (dragged_.isEmpty() && !hover_.isValid())
        return;
    QPainter p(viewport());
    for (int i = 0; i < count(); ++i) {
        QListWidgetItem *it = item(i);
        if (!dragged_.isEmpty() && it->data(kProcedureRole).toString() == dragged_) {
            QColor veil = palette().color(QPalette::Base);
            // 150 of 255 covers the row with about 59% of the base colour, so it looks faded but
            // can still be read.
            veil.setAlpha(150);
            p.fillRect(visualItemRect(it), veil);
        }
    }
    if (hover_.isValid()) {
        const QRect r = visualRect(hover_);
        p.setPen(QPen(theme::color(QStringLiteral("--sidebar-accent"), theme::currentMode()), 2));
        // For a row with left 0, right 199 and top 40, the line runs from x 8 to 191 at y 41.
        p.drawLine(r.left() + 8, r.top() + 1, r.right() - 8, r.top() + 1);
    }
}

void FavouritesList::setHover(const QModelIndex &index)
{
    // Pointer moves within one row stop here and cause no repaint.
    if (QPersistentModelIndex(index) == hover_)
        return;
    hover_ = index;
    viewport()->update();
}

} // namespace bc::shell
