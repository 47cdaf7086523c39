// The "system" scheme follows the desktop portal's colour-scheme setting over the session
// bus; a stand-in portal answers on a private bus of this test's own, so tests running
// beside it on the shared test bus never see a desktop that turned dark.
#include "Views/Components/ColorScheme.h"
#include "Views/Components/Palettes.h"
#include "support/PrivateSessionBus.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QTest>

namespace {

class StandInPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    uint scheme = 1;

    // A connection of its own, as a separate desktop process would have.
    static QDBusConnection bus()
    {
        return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stand-in-portal"));
    }

    void change(uint value)
    {
        scheme = value;
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                         QStringLiteral("org.freedesktop.portal.Settings"),
                                                         QStringLiteral("SettingChanged"));
        signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
               << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
        bus().send(signal);
    }

public slots:
    // The older Read wraps the value twice.
    Q_SCRIPTABLE QDBusVariant Read(const QString &nameSpace, const QString &key)
    {
        if (nameSpace != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme"))
            return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(0u))));
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme))));
    }
};

} // namespace

TEST(ColorScheme, SystemModeFollowsTheDesktopPortal)
{
    PrivateSessionBus privateBus;
    QDBusConnection bus = StandInPortal::bus();
    if (!bus.isConnected())
        GTEST_SKIP() << "no session bus";
    StandInPortal portal;
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                   QDBusConnection::ExportScriptableSlots));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    // Nothing stored: the scheme is the desktop's, which the portal says is dark.
    ColorScheme &scheme = ColorScheme::instance();
    ZoColors zo;
    EXPECT_EQ(scheme.mode(), AppearanceMode::system);
    QSignalSpy changed(&zo, &SchemePalette::changed);
    EXPECT_TRUE(changed.wait(5000));
    EXPECT_TRUE(zo.isDark());
    EXPECT_EQ(zo.surface().name(), QStringLiteral("#27272a"));

    // The desktop switches to light ("no preference" draws light), then back to dark.
    portal.change(0);
    EXPECT_TRUE(changed.wait(5000));
    EXPECT_FALSE(zo.isDark());
    portal.change(1);
    EXPECT_TRUE(changed.wait(5000));
    EXPECT_TRUE(zo.isDark());

    // A forced light scheme ignores the desktop.
    scheme.setMode(AppearanceMode::light);
    EXPECT_FALSE(zo.isDark());
    changed.clear();
    portal.change(0);
    portal.change(1);
    EXPECT_FALSE(changed.wait(300));
    EXPECT_FALSE(zo.isDark());
    bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
}

TEST(ColorScheme, WithoutAPortalTheDesktopReadsAsLight)
{
    ColorScheme &scheme = ColorScheme::instance();
    scheme.setMode(AppearanceMode::system);
    EXPECT_EQ(scheme.mode(), AppearanceMode::system);
    QTest::qWait(200);
    EXPECT_FALSE(scheme.dark());
}

#include "ColorSchemeTests.moc"
