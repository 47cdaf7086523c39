/*
 * Lets one party cancel work that others are waiting on. Copies of a token share one state, which
 * holds the flag and the registered actions; cancel() sets the flag once and runs the actions
 * synchronously. A Subscription refers to that state weakly and removes its action when destroyed,
 * so whoever registers one must keep it for as long as the action should stay armed. child() and
 * sleep() are both built on onCancel().
 */
#include "Services/AICancellation.h"

#include <QCoroSignal>
#include <QTimer>

#include <vector>

struct AICancellation::Subscription::State {
    bool cancelled = false;
    // Starts at 1 because id 0 marks a subscription that holds nothing.
    quint64 nextId = 1;
    std::vector<std::pair<quint64, std::function<void()>>> actions;
    Subscription parentLink; // keeps a child cancelled together with its parent
};

AICancellation::AICancellation() : m_state(std::make_shared<Subscription::State>()) {}

void AICancellation::cancel() const
{
    if (m_state->cancelled)
        return;
    m_state->cancelled = true;
    // Moved out first: an action may drop subscriptions of this very token.
    auto actions = std::move(m_state->actions);
    m_state->actions.clear();
    for (auto &[id, action] : actions)
        action();
}

bool AICancellation::isCancelled() const
{
    return m_state->cancelled;
}

void AICancellation::throwIfCancelled() const
{
    if (m_state->cancelled)
        throw CancelledError();
}

AICancellation AICancellation::child() const
{
    AICancellation token;
    std::weak_ptr<Subscription::State> weak = token.m_state;
    // The action holds the child weakly, so a parent does not keep finished children alive; when
    // the child's state goes, parentLink goes with it and unregisters. Under an already cancelled
    // parent the action runs here at once and the child is returned cancelled.
    token.m_state->parentLink = onCancel([weak] {
        if (auto state = weak.lock()) {
            AICancellation alias;
            alias.m_state = state;
            alias.cancel();
        }
    });
    return token;
}

AICancellation::Subscription AICancellation::onCancel(std::function<void()> action) const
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

AICancellation::Subscription::Subscription(Subscription &&other) noexcept
    : m_state(std::move(other.m_state)), m_id(other.m_id)
{
    other.m_id = 0;
}

AICancellation::Subscription &AICancellation::Subscription::operator=(Subscription &&other) noexcept
{
    if (this != &other) {
        // Takes over the old registration, which is removed when this local goes out of scope.
        Subscription dropped(std::move(*this));
        m_state = std::move(other.m_state);
        m_id = other.m_id;
        other.m_id = 0;
    }
    return *this;
}

AICancellation::Subscription::~Subscription()
{
    auto state = m_state.lock();
    if (!state || m_id == 0)
        return;
    std::erase_if(state->actions, [this](const auto &entry) { return entry.first == m_id; });
}

QCoro::Task<void> AICancellation::sleep(std::chrono::milliseconds duration) const
{
    throwIfCancelled();
    const AICancellation self = *this; // the frame keeps the state alive
    // Declared before the subscription, so destroyed after it: the action refers to this timer and
    // must be unregistered first.
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    // Cancelling fires the timer at once, so the wait ends without running to its end.
    auto subscription = self.onCancel([&timer] { timer.start(0); });
    timer.start(duration);
    co_await qCoro(&timer, &QTimer::timeout);
    self.throwIfCancelled();
}
