/*
 * Runs a race's deadline on a one-shot timer owned by the application, which deletes itself after
 * firing or when the token is cancelled.
 */
#include "Platform/TimeLimit.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace TimeLimitDetail {

void armDeadline(double seconds, std::function<void()> expire, Cancellation token)
{
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // Cancellation may come after the timer has fired and been deleted; the guard is then null.
    QPointer<QTimer> guard(timer);
    // The race cancels the token when it ends: a deadline that lost is stopped there.
    auto subscription = std::make_shared<Cancellation::Subscription>(token.onCancel([guard] {
        if (guard) {
            guard->stop();
            guard->deleteLater();
        }
    }));
    QObject::connect(timer, &QTimer::timeout, timer, [timer, expire = std::move(expire), subscription] {
        expire();
        timer->deleteLater();
    });
    // Negative limits become 0, and fractions of a millisecond are dropped: 1.5 s gives 1500 ms.
    const auto ms = std::chrono::milliseconds(qint64(std::max(0.0, seconds) * 1000.0));
    timer->start(ms);
}

} // namespace TimeLimitDetail
