// Running a blocking piece of media work (file copies, reads, decodes) on the media worker threads and
// awaiting it from the GUI thread. An error thrown by the work is thrown again where it is awaited.
#pragma once

#include "core/error.h"

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <functional>
#include <optional>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <utility>

namespace bc::media {

// The threads of media work: few, so decoding a full gallery never takes every core.
QThreadPool &mediaWorkers();

// What a piece of work answered, or the text of its error.
template <class T> struct OffThreadOutcome {
    std::optional<T> value;
    QString error;
};

template <class T> QCoro::Task<T> offThread(std::function<T()> fn)
{
    QFuture<OffThreadOutcome<T>> running = QtConcurrent::run(&mediaWorkers(), [fn = std::move(fn)]() {
        try {
            return OffThreadOutcome<T>{std::optional<T>(fn()), QString()};
        } catch (const std::exception &e) {
            return OffThreadOutcome<T>{std::nullopt, errorText(e)};
        }
    });
    OffThreadOutcome<T> outcome = co_await running;
    if (!outcome.value)
        throw Error(outcome.error);
    co_return std::move(*outcome.value);
}

} // namespace bc::media
