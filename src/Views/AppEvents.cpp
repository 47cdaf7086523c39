#include "Views/AppEvents.h"

AppEvents &AppEvents::shared()
{
    // Never destroyed: QML engines and windows may still hold it during shutdown.
    static auto *events = new AppEvents;
    return *events;
}
