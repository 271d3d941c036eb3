// The one sanitiser every stored rich text passes through before it is shown or saved.
#pragma once

#include <QString>

namespace bc::shell {

// Safe HTML for the given HTML text (the empty text for empty input).
QString sanitizeHtml(const QString &html);

} // namespace bc::shell
