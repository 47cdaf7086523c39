#pragma once

#include "Views/AppEvents.h"
#include "Views/Components/QmlRegistration.h"

#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

// Registers the Quenlo.Shell module's C++ type, AppEvents, for an engine.
void setUpShellViews(QQmlEngine &engine);

// AppEvents as QML sees it (singleton `AppEvents`): the one object C++ listens
// to, handed to every engine that asks and never owned by one. The class lives
// in quenlo_views, below the screens whose models post through it; this
// declaration names it to the module.
struct AppEventsForeign {
    Q_GADGET
    QML_FOREIGN(AppEvents)
    QML_NAMED_ELEMENT(AppEvents)
    QML_SINGLETON

public:
    static AppEvents *create(QQmlEngine *, QJSEngine *) { return sharedWithQml(AppEvents::shared()); }
};
