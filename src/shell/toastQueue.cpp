/*
 * Picks an undo notice's button from its action, derives the toast's time from whether that button
 * is empty, and holds the shared undo gate.
 */
#include "shell/toastQueue.h"

namespace bc::shell {

qint64 undoToastMs(const store::UndoNotice &n) { return undoToastButton(n).isEmpty() ? kUndoPlainToastMs : kUndoActionToastMs; }

QString undoToastButton(const store::UndoNotice &n)
{
    if (n.action == QLatin1String("undo"))
        return QStringLiteral("Undo");
    if (n.action == QLatin1String("redo"))
        return QStringLiteral("Redo");
    return {};
}

NoticeGate &undoNoticeGate()
{
    static NoticeGate gate;
    return gate;
}

} // namespace bc::shell
