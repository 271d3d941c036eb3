/*
 * Passes the drag events of a widget-built row to its host with the row's index, and shows the
 * drop outline.
 */
#include "card/ui/stepRowFrame.h"
#include "card/ui/stepRowHost.h"

#include <QStyle>

namespace bc::card {

StepRowFrame::StepRowFrame(StepRowHost *host, int index, QWidget *parent) : QFrame(parent), host_(host), index_(index)
{
    setAcceptDrops(true);
}

void StepRowFrame::dragEnterEvent(QDragEnterEvent *e)
{
    host_->rowDragEnter(index_, e, [this](bool on) { outline(on); });
}

void StepRowFrame::dragMoveEvent(QDragMoveEvent *e) { host_->rowDragMove(e); }

void StepRowFrame::dragLeaveEvent(QDragLeaveEvent *) { outline(false); }

void StepRowFrame::dropEvent(QDropEvent *e)
{
    host_->rowDrop(index_, e, [this](bool on) { outline(on); });
}

void StepRowFrame::outline(bool on)
{
    // Changing a property does not make the style sheet match its rules again, so the style is
    // reapplied by hand.
    setProperty("dropTarget", on);
    style()->unpolish(this);
    style()->polish(this);
}

} // namespace bc::card
