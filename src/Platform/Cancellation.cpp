/*
 * Keeps the actions to run when a token is cancelled. Copies of a token share one state: onCancel
 * adds an action to it, cancel empties the list and runs what was in it, and destroying a
 * Subscription takes its entry out. A child registers with its parent as one more action.
 */
#include "Platform/Cancellation.h"

#include "Platform/Sleep.h"

#include <vector>

struct Cancellation::Subscription::State {
    bool cancelled = false;
    quint64 nextId = 1;
    std::vector<std::pair<quint64, std::function<void()>>> actions;
    Subscription parentLink; // keeps a child cancelled together with its parent
};

Cancellation::Cancellation() : m_state(std::make_shared<Subscription::State>()) {}

void Cancellation::cancel() const
{
    if (m_state->cancelled)
        return;
    // Set before the actions run, so a cancel from inside one returns at once and an onCancel from
    // inside one runs its action immediately.
    m_state->cancelled = true;
    // Moved out first: an action may drop subscriptions of this very token.
    auto actions = std::move(m_state->actions);
    m_state->actions.clear();
    for (auto &[id, action] : actions)
        action();
}

bool Cancellation::isCancelled() const
{
    return m_state->cancelled;
}

void Cancellation::throwIfCancelled() const
{
    if (m_state->cancelled)
        throw CancelledError();
}

Cancellation Cancellation::child() const
{
    Cancellation token;
    std::weak_ptr<Subscription::State> weak = token.m_state;
    // The weak reference keeps the parent's list from holding an abandoned child alive. If the
    // parent is already cancelled, this runs at once and the child is returned cancelled.
    token.m_state->parentLink = onCancel([weak] {
        if (auto state = weak.lock()) {
            Cancellation alias;
            alias.m_state = state;
            alias.cancel();
        }
    });
    return token;
}

Cancellation::Subscription Cancellation::onCancel(std::function<void()> action) const
{
    Subscription subscription;
    if (m_state->cancelled) {
        action();
        return subscription;
    }
    subscription.m_state = m_state;
    subscription.m_id = m_state->nextId++;
    m_state->actions.emplace_back(subscription.m_id, std::move(action));
    return subscription;
}

Cancellation::Subscription::Subscription(Subscription &&other) noexcept
    : m_state(std::move(other.m_state)), m_id(other.m_id)
{
    other.m_id = 0;
}

Cancellation::Subscription &Cancellation::Subscription::operator=(Subscription &&other) noexcept
{
    if (this != &other) {
        // Unregisters the old action when it goes out of scope.
        Subscription dropped(std::move(*this));
        m_state = std::move(other.m_state);
        m_id = other.m_id;
        other.m_id = 0;
    }
    return *this;
}

Cancellation::Subscription::~Subscription()
{
    auto state = m_state.lock();
    // Id 0 means nothing is registered, as after a move; nextId starts at 1.
    if (!state || m_id == 0)
        return;
    std::erase_if(state->actions, [this](const auto &entry) { return entry.first == m_id; });
}

QCoro::Task<void> Cancellation::sleep(std::chrono::milliseconds duration) const
{
    return sleepFor(duration, *this);
}
