#include "Platform/Wakeup.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <utility>

void Wakeup::fire()
{
    if (m_state->fired)
        return;
    m_state->fired = true;
    if (const std::coroutine_handle<> waiter = std::exchange(m_state->waiter, {})) {
        // Resumed from the event loop, never from inside the code that fired it.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }
}
