// Running blocking media work (file reads and writes, picture decoding, picture and video encoding)
// off the GUI thread and awaiting it there.
#pragma once

#include "core/error.h"

#include <QFuture>
#include <QString>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <functional>
#include <optional>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <type_traits>
#include <utility>

namespace bc::media {

template <class T> struct WorkerResult {
    std::optional<T> value; // none when the work threw
    QString error;          // the error's text then
};

// Runs work() on the global worker pool; what it throws comes back as the error text. Make the future
// in one statement and co_await it in the next, so that the work's lambda never lives in the awaiting
// coroutine's frame.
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

// The threads of picture loading: few, so decoding a full gallery never takes every core.
QThreadPool &mediaWorkers();

// Runs fn on the picture threads and answers its value; an error it throws is thrown again where the
// task is awaited.
template <class T> QCoro::Task<T> awaitOffThread(std::function<T()> fn)
{
    QFuture<WorkerResult<T>> running = QtConcurrent::run(&mediaWorkers(), [fn = std::move(fn)]() {
        try {
            return WorkerResult<T>{std::optional<T>(fn()), QString()};
        } catch (const std::exception &e) {
            return WorkerResult<T>{std::nullopt, errorText(e)};
        }
    });
    WorkerResult<T> outcome = co_await running;
    if (!outcome.value)
        throw Error(outcome.error);
    co_return std::move(*outcome.value);
}

} // namespace bc::media
