// The one reading of an e-mail address that every auth path shares: trimmed, lower-cased and in
// Unicode NFC, so that the database, the limiters and the mail all see the same text. Control and
// invisible format characters (NUL included) are refused outright: PostgreSQL would read a text
// parameter only up to a NUL, and the limiters would key on a different text than the query.
#pragma once

#include <QString>

namespace bc::cloud {

struct EmailAddress {
    enum class Problem { None, ControlCharacter, Format };
    QString text;  // the normalised address (empty unless problem is None or Format)
    Problem problem = Problem::None;
    bool ok() const { return problem == Problem::None; }
};

// Normalises raw and checks it for control characters; with strictFormat, also for the shape a
// new account's address must have (one @, a dotted domain without a trailing dot, plain labels).
EmailAddress normaliseEmail(const QString &raw, bool strictFormat);

} // namespace bc::cloud
