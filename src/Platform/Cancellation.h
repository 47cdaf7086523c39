#pragma once

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

// Cooperative cancellation: a caller that gives up (a time limit, an abandoned
// question) cancels the token, and every piece of work in flight under it (a
// request, a wait) is aborted at once rather than left to run on.
// Copies share one state. Main thread only.
class Cancellation {
public:
    Cancellation();

    void cancel() const;
    bool isCancelled() const;
    // Throws CancelledError once cancelled.
    void throwIfCancelled() const;

    // A token that is cancelled with this one, and can also be cancelled on its
    // own without touching this one (a group of calls that ends together).
    Cancellation child() const;

    // Runs `action` when the token is cancelled (at once when it already is),
    // for as long as the returned subscription lives.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription &&other) noexcept;
        Subscription &operator=(Subscription &&other) noexcept;
        Subscription(const Subscription &) = delete;
        Subscription &operator=(const Subscription &) = delete;
        ~Subscription();

    private:
        friend class Cancellation;
        struct State;
        std::weak_ptr<State> m_state;
        quint64 m_id = 0;
    };
    [[nodiscard]] Subscription onCancel(std::function<void()> action) const;

    // Waits on the event loop; throws CancelledError when cancelled before or during the wait.
    QCoro::Task<void> sleep(std::chrono::milliseconds duration) const;

private:
    std::shared_ptr<Subscription::State> m_state;
};

// The task was cancelled. Its textual form is "CancellationError()".
class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error("CancellationError()") {}
};
