#include "Platform/Sleep.h"

#include <QTimer>

#include <QCoroSignal>

QCoro::Task<void> sleepFor(std::chrono::milliseconds duration, Cancellation cancellation)
{
    cancellation.throwIfCancelled();
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    // Cancelling fires the timer at once, so the wait ends without running to its end.
    auto subscription = cancellation.onCancel([&timer] { timer.start(0); });
    timer.start(duration);
    co_await qCoro(&timer, &QTimer::timeout);
    cancellation.throwIfCancelled();
}
