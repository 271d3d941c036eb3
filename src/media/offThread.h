// Running blocking work (file reads and writes, picture and video encoding) on the worker pool and
// awaiting it from the GUI thread: make the future in one statement and co_await it in the next, so
// that the work's lambda never lives in the awaiting coroutine's frame.
#pragma once

#include "core/error.h"

#include <QFuture>
#include <QString>
#include <QtConcurrent/QtConcurrentRun>
#include <optional>
#include <type_traits>

namespace bc::media {

template <class T> struct WorkerResult {
    std::optional<T> value; // none when the work threw
    QString error;          // the error's text then
};

// Runs work() on the worker pool; what it throws comes back as the error text.
template <class F> QFuture<WorkerResult<std::invoke_result_t<F>>> offThread(F work)
{
    using T = std::invoke_result_t<F>;
    return QtConcurrent::run([work = std::move(work)]() mutable {
        WorkerResult<T> out;
        try {
            out.value.emplace(work());
        } catch (...) {
            out.error = errorText(std::current_exception());
        }
        return out;
    });
}

} // namespace bc::media
