// The per-user settings the store shows (the AI keys and the op-note e-mail): a slice of the store's
// state (store/slice.h), set by the settings actions and cleared on sign-out.
#pragma once

#include "store/slice.h"

#include <QString>

namespace bc::media {

struct SettingsState {
    QString apiKey;
    QString geminiKey;
    QString oeEmail;
    bool operator==(const SettingsState &) const = default;
};

} // namespace bc::media
