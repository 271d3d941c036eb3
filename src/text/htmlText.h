// Plain text of the rich text a card field holds: tags dropped (a block-level tag or a line break
// counts as a blank), character references decoded. For searching and comparing, not for display.
#pragma once

#include <QString>

namespace bc::text {

QString htmlToText(const QString &html);

} // namespace bc::text
