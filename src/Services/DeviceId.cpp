/*
 * Keeps one identifier in the settings, made on first request.
 */
#include "Services/DeviceId.h"

#include "Platform/Settings.h"

#include <QUuid>

QString deviceID()
{
    const QString key = QString::fromLatin1(SettingKey::deviceId);
    const QVariant stored = Settings::value(key);
    // A stored empty string is valid too, so it is returned.
    if (stored.isValid())
        return stored.toString();
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    Settings::setValue(key, id);
    return id;
}
