#pragma once

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace balcor {

/// What work done on a worker thread ended with: its result, or the exception it threw.
/// The result travels behind a pointer: a future hands out copies of its value, and copying a
/// large result would cost the awaiting thread what the worker saved.
template<class Result>
using OffThread = std::variant<std::exception_ptr, std::shared_ptr<Result>>;

/// Starts `work` on `pool` (the global pool by default). Await the future, then hand its value
/// to takeResult(). Keep the future in a named local before awaiting it: g++ 12 destroys a
/// lambda that is a temporary inside a co_await expression twice.
template<class Work>
QFuture<OffThread<std::invoke_result_t<Work>>>
startOffThread(Work work, QThreadPool *pool = QThreadPool::globalInstance())
{
    using Result = std::invoke_result_t<Work>;
    using Outcome = OffThread<Result>;
    return QtConcurrent::run(pool, [work = std::move(work)]() -> Outcome {
        try {
            return Outcome(std::in_place_index<1>, std::make_shared<Result>(work()));
        } catch (...) {
            return Outcome(std::in_place_index<0>, std::current_exception());
        }
    });
}

/// The result of the work, or its exception raised here as it was thrown there.
template<class Result>
Result takeResult(const OffThread<Result> &outcome)
{
    if (outcome.index() == 0)
        std::rethrow_exception(std::get<0>(outcome));
    return std::move(*std::get<1>(outcome));
}

} // namespace balcor
