// The top bar's Save button: its label, colours and hint from the save it runs, the 2500 ms "saved"
// flash, the card's dirty flag and the last save time.
#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

namespace bc::shell {

inline constexpr qint64 kSavedFlashMs = 2500;

enum class SaveTone { Plain, Warning, Success };

struct SaveButtonView {
    QString label;
    SaveTone tone = SaveTone::Plain;
    QString hint;
    bool operator==(const SaveButtonView &) const = default;
};

struct SaveButtonInputs {
    bool saving = false;   // the button's own save runs
    bool flashing = false; // within 2500 ms of its successful save
    bool isDirty = false;
    std::optional<qint64> lastSaved; // ms since the epoch
    bool narrow = false;
};

SaveButtonView saveButtonView(const SaveButtonInputs &in);
// "HH:MM" of a time in ms since the epoch, in local time.
QString savedClock(qint64 ms);

} // namespace bc::shell
