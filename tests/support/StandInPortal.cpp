/*
 * Answers reads of one D-Bus setting, the colour scheme, and broadcasts its changes. Each method
 * asks for the connection by the same name, so all of them act as one bus client.
 */
#include "support/StandInPortal.h"

#include <QDBusMessage>

namespace {

const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString portalName = QStringLiteral("org.freedesktop.portal.Desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString colorScheme = QStringLiteral("color-scheme");

} // namespace

QDBusConnection StandInPortal::bus()
{
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stand-in-portal"));
}

bool StandInPortal::publish()
{
    QDBusConnection connection = bus();
    // The object is registered before the name is claimed, so a client that sees the name appear
    // can already call it.
    return connection.isConnected() && connection.registerObject(portalPath, this, QDBusConnection::ExportScriptableSlots)
           && connection.registerService(portalName);
}

void StandInPortal::unpublish()
{
    bus().unregisterService(portalName);
    bus().unregisterObject(portalPath);
}

void StandInPortal::change(uint value)
{
    // Stored before the signal goes out, so a Read prompted by it returns the new value.
    scheme = value;
    QDBusMessage signal = QDBusMessage::createSignal(portalPath, settingsInterface, QStringLiteral("SettingChanged"));
    signal << appearance << colorScheme << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
    bus().send(signal);
}

QDBusVariant StandInPortal::Read(const QString &nameSpace, const QString &key)
{
    // Other keys answer 0 instead of a D-Bus error.
    const uint value = nameSpace == appearance && key == colorScheme ? scheme : 0u;
    return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(value))));
}
