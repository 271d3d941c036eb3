// Small helpers shared by tests: temporary app data folders, running a coroutine to completion and
// picture bytes.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QCoreApplication>
#include <QEventLoop>
#include <QSize>
#include <QTemporaryDir>
#include <optional>
#include <type_traits>
#include <qcoro/qcorotask.h>

namespace bc::test {

// A temporary folder installed as the program's app data folder for the life of the object.
class TempAppData {
public:
    TempAppData();
    ~TempAppData();
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
};

// A PNG of one colour.
QByteArray pngBytes(QSize size, QColor colour);

// Runs the event loop until the task finishes and returns its value (rethrowing its error).
template <typename T> T runTask(QCoro::Task<T> task)
{
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    std::exception_ptr error;
    QEventLoop loop;
    bool done = false;
    auto wrapper = [&]() -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>)
                co_await task;
            else
                result = co_await task;
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = wrapper();
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

} // namespace bc::test
