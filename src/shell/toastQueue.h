// When the three toasts show and for how long: the upload notice, the undo / save notice and the
// offline read-only notice. Each notice carries its time ("at"); a toast shows a notice only when it is
// newer than the last one it showed, so no notice is ever shown twice.
#pragma once

#include "store/state.h"

namespace bc::shell {

inline constexpr qint64 kUploadToastMs = 6000;
inline constexpr qint64 kUndoActionToastMs = 6000;
inline constexpr qint64 kUndoPlainToastMs = 2500;
inline constexpr qint64 kOfflineToastMs = 4000;

inline const QString kOfflineToastText =
    QStringLiteral("Offline — shared program content is read-only until you reconnect.");

// 6000 ms with an "undo" or "redo" button, 2500 ms otherwise.
qint64 undoToastMs(const store::UndoNotice &notice);
// The button an undo notice carries ("Undo", "Redo"), or the empty text.
QString undoToastButton(const store::UndoNotice &notice);

// Admits a time only when it is newer than every one admitted before.
class NoticeGate {
public:
    bool admit(qint64 at)
    {
        if (at <= last_)
            return false;
        last_ = at;
        return true;
    }
    qint64 last() const { return last_; }

private:
    qint64 last_ = 0;
};

// The undo toast's gate lives as long as the program, so a rebuilt toast never repeats a notice.
NoticeGate &undoNoticeGate();

} // namespace bc::shell
