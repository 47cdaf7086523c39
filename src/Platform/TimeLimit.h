#pragma once

#include "Platform/Cancellation.h"
#include "Platform/Wakeup.h"

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

// A time limit ran out. Its textual form is "TimeoutError()".
class TimeoutError : public std::runtime_error {
public:
    TimeoutError() : std::runtime_error("TimeoutError()") {}
};

namespace TimeLimitDetail {

template<typename T>
struct RaceState {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    Wakeup wakeup;
};

template<typename T>
QCoro::Task<void> runContender(std::function<QCoro::Task<T>(Cancellation)> operation, Cancellation token,
                               std::shared_ptr<RaceState<T>> state)
{
    try {
        auto work = operation(token);
        T value = co_await work;
        if (!state->done) {
            state->value = std::move(value);
            state->done = true;
        }
    } catch (...) {
        if (!state->done) {
            state->error = std::current_exception();
            state->done = true;
        }
    }
    state->wakeup.fire();
}

// Fires the race's wake-up once the time has passed, unless the race ended.
void armDeadline(double seconds, std::function<void()> expire, Cancellation token);

} // namespace TimeLimitDetail

// A race between the operation and a timer, on the main thread. The first to
// finish decides: the operation's value or error, or TimeoutError. The loser is
// stopped: a late operation is cancelled (its requests aborted) and whatever it
// would give is dropped; the timer of an operation that finished first is stopped.
template<typename T>
QCoro::Task<T> withTimeLimit(double seconds, std::function<QCoro::Task<T>(Cancellation)> operation)
{
    auto state = std::make_shared<TimeLimitDetail::RaceState<T>>();
    Cancellation token;
    TimeLimitDetail::armDeadline(
        seconds,
        [state] {
            if (state->done)
                return;
            state->error = std::make_exception_ptr(TimeoutError());
            state->done = true;
            state->wakeup.fire();
        },
        token);
    TimeLimitDetail::runContender<T>(std::move(operation), token, state);
    co_await state->wakeup;
    token.cancel();
    if (state->error)
        std::rethrow_exception(state->error);
    co_return std::move(*state->value);
}
