/*
 * Collects Qt's log messages in one global list, since the message handler is a plain function,
 * with a mutex because messages may come from different threads.
 */
#include "support/logCapture.h"

#include <QMutex>

namespace bc::test {

namespace {
QMutex g_mutex;
QStringList g_lines;
int g_depth = 0;

void handler(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    QMutexLocker lock(&g_mutex);
    g_lines.append(msg);
}
} // namespace

LogCapture::LogCapture()
{
    QMutexLocker lock(&g_mutex);
    // Nested captures share the list, so only the outermost clears it. They must end in reverse
    // order for each to restore the right handler.
    if (g_depth++ == 0)
        g_lines.clear();
    previous_ = qInstallMessageHandler(handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previous_);
    QMutexLocker lock(&g_mutex);
    --g_depth;
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&g_mutex);
    return g_lines;
}

QStringList LogCapture::tagged(const QString &tag) const
{
    QStringList out;
    for (const QString &l : lines())
        if (l.startsWith(tag))
            out << l;
    return out;
}

bool LogCapture::contains(const QString &fragment) const
{
    for (const QString &l : lines())
        if (l.contains(fragment))
            return true;
    return false;
}

void LogCapture::clear()
{
    QMutexLocker lock(&g_mutex);
    g_lines.clear();
}

} // namespace bc::test
