/*
 * Both notifications queue their emission on one lazily created object, so connected slots do not
 * run within the notifying call.
 */
#include "Services/ProviderEvents.h"

#include <QCoreApplication>

ProviderEvents &ProviderEvents::shared()
{
    static ProviderEvents *instance = [] {
        auto *events = new ProviderEvents; // lives as long as the process
        // The first caller may be a worker thread; left there, queued calls would depend on that
        // thread's event loop.
        if (QCoreApplication *app = QCoreApplication::instance())
            events->moveToThread(app->thread());
        return events;
    }();
    return *instance;
}

void ProviderEvents::notify()
{
    ProviderEvents *events = &shared();
    QMetaObject::invokeMethod(
        events, [events] { emit events->changed(); }, Qt::QueuedConnection);
}

void ProviderEvents::notifyProviderSwitched()
{
    ProviderEvents *events = &shared();
    QMetaObject::invokeMethod(
        events,
        [events] {
            emit events->providerSwitched();
            emit events->changed();
        },
        Qt::QueuedConnection);
}
