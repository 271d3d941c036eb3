// Reading the position box of a step row.
#pragma once

#include <QString>
#include <optional>

namespace bc::card {

// The 0-based index a typed position moves a step to in a list of count steps: the whole number
// minus one, clamped to the list. None when the text is not a whole number (the box shows its number
// again).
std::optional<int> stepPositionTarget(const QString &typed, int count);

} // namespace bc::card
