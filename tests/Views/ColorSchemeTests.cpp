// The "system" scheme follows the desktop portal's colour-scheme setting over the session
// bus; a stand-in portal answers on a private bus of this test's own, so tests running
// beside it on the shared test bus never see a desktop that turned dark. The scheme
// is one object per process that reads the portal once, on the first session bus
// Qt finds: each test runs in a process of its own.
#include "Views/Components/ColorScheme.h"
#include "Views/Components/Palettes.h"
#include "support/ChildTest.h"
#include "support/PrivateSessionBus.h"
#include "support/StandInPortal.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

TEST(ColorScheme, SystemModeFollowsTheDesktopPortal)
{
    if (handedToAProcessOfItsOwn())
        return;
    PrivateSessionBus privateBus;
    if (!StandInPortal::bus().isConnected())
        GTEST_SKIP() << "no session bus";
    StandInPortal portal;
    ASSERT_TRUE(portal.publish());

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
    portal.unpublish();
}

TEST(ColorScheme, WithoutAPortalTheDesktopReadsAsLight)
{
    if (handedToAProcessOfItsOwn())
        return;
    ColorScheme &scheme = ColorScheme::instance();
    scheme.setMode(AppearanceMode::system);
    EXPECT_EQ(scheme.mode(), AppearanceMode::system);
    QTest::qWait(200);
    EXPECT_FALSE(scheme.dark());
}
