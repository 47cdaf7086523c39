#pragma once

#include <coroutine>
#include <memory>

// A one-shot wake-up for a coroutine waiting on the main thread: awaited by one
// waiter, fired once by whoever decides it may go on. Copies share one state.
class Wakeup {
public:
    void fire();
    bool await_ready() const noexcept { return m_state->fired; }
    void await_suspend(std::coroutine_handle<> waiter) { m_state->waiter = waiter; }
    void await_resume() const noexcept {}

private:
    struct State {
        bool fired = false;
        std::coroutine_handle<> waiter;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};
