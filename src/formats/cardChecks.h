// The checks a card from a file passes before any of it is written: every field has the type the
// card stores and is no longer than the editors allow (core/fieldLimits.h), and each list holds at
// most as many rows as a card may. A value that does not fit is refused by name, never cut or turned
// into something else (a list in a text box is not stored as its text, a text flag is not read as 0).
#pragma once

#include "formats/json.h"

namespace bc::formats {

// Checks one card: its override object (null or undefined: none), its step, instrument and implant
// rows (arrays of objects, as read). Throws bc::Error naming the first field that does not fit, e.g.
// "Step 2 has no text." or "The card's \"general_notes\" is longer than 100,000 characters.".
void checkCardContent(const Json &override_, const Json &steps, const Json &instruments, const Json &implants);

// Checks a procedure's shared content the same way: its rich-text boxes and its evidence and video
// link lists.
void checkSharedContent(const Json &shared);

// "is longer than 4,000 characters" as the checks word it.
QString longerThanText(int chars);

} // namespace bc::formats
