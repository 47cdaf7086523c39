#pragma once
// The Quenlo.Library types whose classes live in a lower layer, which knows
// nothing of QML: these declarations name them to the module.
#include "Services/NotificationService.h"
#include "Views/Components/QmlRegistration.h"

#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

// The banner's notifications (singleton `Notifications`): the service's one
// process-wide object, handed to every engine that asks and never owned by one.
struct NotificationsForeign {
    Q_GADGET
    QML_FOREIGN(NotificationService)
    QML_NAMED_ELEMENT(Notifications)
    QML_SINGLETON

public:
    static NotificationService *create(QQmlEngine *, QJSEngine *) { return sharedWithQml(NotificationService::shared()); }
};
