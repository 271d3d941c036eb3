// Tagged log lines ("[BrambleDB] ...", "[BrambleSync] ..."), written through Qt's message handler so
// tests can capture them.
#pragma once

#include <QString>

namespace bc::log {

void info(const char *tag, const QString &message);
void warn(const char *tag, const QString &message);
void error(const char *tag, const QString &message);

// A link as it may be written to the log: its scheme, host and path, with the value of every query
// item and fragment item replaced by "***" (sign-in codes, tokens and invites travel there). The
// names of the items stay, so the line still says what kind of link it was. Any user and password
// are left out. A text that does not read as a link is not written at all.
QString redactedLink(const QString &link);

} // namespace bc::log
