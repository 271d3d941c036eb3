// Tagged log lines ("[BrambleDB] ...", "[BrambleSync] ..."), written through Qt's message handler so
// tests can capture them.
#pragma once

#include <QString>

namespace bc::log {

void info(const char *tag, const QString &message);
void warn(const char *tag, const QString &message);
void error(const char *tag, const QString &message);

} // namespace bc::log
