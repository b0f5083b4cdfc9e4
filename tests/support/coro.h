#pragma once

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>

namespace balcor::test {

/// What a task ended with: its value, or the exception it raised.
template<class T>
struct Outcome
{
    std::optional<T> value;
    std::exception_ptr error;

    bool ok() const { return !error; }
    /// Raises the task's exception again (inside a try block of a test).
    void rethrow() const
    {
        if (error)
            std::rethrow_exception(error);
    }
};

/// Runs a task to its end in a local event loop. QCoro::waitFor alone never returns when the
/// task throws, so the task is wrapped in one that catches.
template<class T>
Outcome<T> run(QCoro::Task<T> task)
{
    auto wrapper = [](QCoro::Task<T> inner) -> QCoro::Task<Outcome<T>> {
        Outcome<T> outcome;
        try {
            outcome.value = co_await std::move(inner);
        } catch (...) {
            outcome.error = std::current_exception();
        }
        co_return outcome;
    };
    return QCoro::waitFor(wrapper(std::move(task)));
}

/// The same for a task without a value.
inline Outcome<bool> run(QCoro::Task<> task)
{
    auto wrapper = [](QCoro::Task<> inner) -> QCoro::Task<Outcome<bool>> {
        Outcome<bool> outcome;
        try {
            co_await std::move(inner);
            outcome.value = true;
        } catch (...) {
            outcome.error = std::current_exception();
        }
        co_return outcome;
    };
    return QCoro::waitFor(wrapper(std::move(task)));
}

/// The exception a task raised, as type E; nullptr when it succeeded or raised something else.
template<class E, class T>
const E *errorAs(const Outcome<T> &outcome, std::exception_ptr *keep)
{
    *keep = outcome.error;
    if (!outcome.error)
        return nullptr;
    try {
        std::rethrow_exception(outcome.error);
    } catch (const E &e) {
        return &e;
    } catch (...) {
        return nullptr;
    }
}

} // namespace balcor::test
