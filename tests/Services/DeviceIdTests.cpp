/*
 * Checks that the device identifier is made once, as an upper-case version 4 UUID, and then read
 * back from the settings, which also hold it in their file for the next start.
 */
#include "Platform/Settings.h"
#include "Services/DeviceId.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSettings>

namespace {

const QString key = QString::fromLatin1(SettingKey::deviceId);

TEST(DeviceIdTest, CreatedOnceAndKept)
{
    Settings::remove(key);
    const QString id = deviceID();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"))
                    .match(id)
                    .hasMatch())
        << id.toStdString();
    EXPECT_EQ(deviceID(), id);
    // What a restart reads: the settings file itself.
    Settings::sync();
    EXPECT_EQ(QSettings(Settings::filePath(), QSettings::IniFormat).value(key).toString(), id);
}

TEST(DeviceIdTest, StoredValueIsGivenBackAsStored)
{
    // Being present is what counts: even an empty stored string is returned, not replaced by a new
    // identifier.
    for (const QString &stored : {QStringLiteral("not-a-uuid"), QString()}) {
        Settings::setValue(key, stored);
        EXPECT_EQ(deviceID(), stored);
    }
}

} // namespace
