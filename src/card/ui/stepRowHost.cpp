/*
 * Gives both row forms the same drop rules: take a step drag, outline the row, and leave the move
 * for later.
 */
#include "card/ui/stepRowHost.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>

namespace bc::card {

const char *const StepRowHost::kStepMime = "application/x-bramblecrest-step";

bool StepRowHost::accepts(const QMimeData *mime) const
{
    return mime->hasFormat(QString::fromLatin1(kStepMime)) && stepDragged();
}

void StepRowHost::rowDragEnter(int index, QDragEnterEvent *e, const std::function<void(bool)> &outline)
{
    if (accepts(e->mimeData())) {
        e->acceptProposedAction();
        outline(true);
        dragEntered(index);
    }
}

void StepRowHost::rowDragMove(QDragMoveEvent *e)
{
    if (accepts(e->mimeData()))
        e->acceptProposedAction();
}

void StepRowHost::rowDrop(int index, QDropEvent *e, const std::function<void(bool)> &outline)
{
    // Cleared before the test, because a drop brings no leave event and the return below would
    // leave the outline standing.
    outline(false);
    if (!accepts(e->mimeData()))
        return;
    e->acceptProposedAction();
    dropLater(index);
}

} // namespace bc::card
