#pragma once
// Stands in for the desktop portal's colour-scheme setting on a test's own session
// bus (PrivateSessionBus), so a "system" scheme can be made dark or light at will
// without any other test seeing a desktop that turned dark.
#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>

class StandInPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    // 1 prefers dark; 0 (no preference) and 2 draw light.
    uint scheme = 1;

    // A connection of its own, as a separate desktop process would have.
    static QDBusConnection bus();
    // Serves the portal's path and name on that connection; false when the bus is not there.
    bool publish();
    void unpublish();
    // The desktop changes its scheme: the portal says so with SettingChanged.
    void change(uint value);

public slots:
    // The older Read wraps the value twice.
    Q_SCRIPTABLE QDBusVariant Read(const QString &nameSpace, const QString &key);
};
