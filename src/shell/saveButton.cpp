/*
 * Turns the save state into the button's label, tone and hint, with no timer or clock of its own:
 * the caller decides when flashing ends. The label checks run by priority, so a running save hides
 * every other state.
 */
#include "shell/saveButton.h"

#include <QDateTime>

namespace bc::shell {

QString savedClock(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("HH:mm")); }

SaveButtonView saveButtonView(const SaveButtonInputs &in)
{
    SaveButtonView v;
    v.hint = in.narrow ? QStringLiteral("Save all changes") : QStringLiteral("Save all changes (Ctrl+S)");
    if (in.saving)
        v.label = QStringLiteral("Saving…");
    else if (in.flashing)
        v.label = QStringLiteral("✓ Saved");
    else if (in.isDirty)
        v.label = QStringLiteral("Save");
    else if (in.lastSaved)
        v.label = in.narrow ? QStringLiteral("Saved") : QStringLiteral("Saved ") + savedClock(*in.lastSaved);
    else
        v.label = QStringLiteral("Save");
    // Warning needs unsaved changes with neither a save nor a flash in progress.
    v.tone = in.isDirty && !in.saving && !in.flashing ? SaveTone::Warning : in.flashing ? SaveTone::Success : SaveTone::Plain;
    return v;
}

} // namespace bc::shell
