// Captures the program's log lines while alive (and still forwards nothing to the terminal), so a
// test can assert that a tagged line was written.
#pragma once

#include <QStringList>
#include <QtGlobal>

namespace bc::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    // Lines that start with the tag, e.g. "[BrambleDB]".
    QStringList tagged(const QString &tag) const;
    bool contains(const QString &fragment) const;
    void clear();

private:
    QtMessageHandler previous_ = nullptr;
};

} // namespace bc::test
