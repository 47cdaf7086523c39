/*
 * Checks that the stored appearance is read into a mode, written back when applied and turned into
 * the application's palette. Both tests act on settings and a palette shared by the whole process,
 * so each sets the state it is about to check.
 */
#include "Platform/Settings.h"
#include "Views/Components/Appearance.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPalette>

TEST(Appearance, StoredValueIsReadStrictlyAndWrittenBack)
{
    struct Case {
        const char *stored; // nullptr: nothing stored
        AppearanceMode mode;
    };
    // clang-format off
    const Case cases[] = {{nullptr, AppearanceMode::system}, {"system", AppearanceMode::system},
                          {"light", AppearanceMode::light},  {"dark", AppearanceMode::dark},
                          {"Dark", AppearanceMode::system},  {"sepia", AppearanceMode::system}};
    // clang-format on
    for (const Case &c : cases) {
        // Removing the key keeps the first row independent of a value stored earlier.
        if (c.stored)
            Settings::setValue(QLatin1String(SettingKey::appearance), QString::fromLatin1(c.stored));
        else
            Settings::remove(QLatin1String(SettingKey::appearance));
        const AppearanceMode mode = loadAppearance();
        EXPECT_EQ(mode, c.mode) << (c.stored ? c.stored : "(none)");
        applyAppearance(mode);
        // Applying normalises the setting: "Dark" and "sepia" load as system, and "system" then
        // replaces them.
        EXPECT_EQ(Settings::string(QLatin1String(SettingKey::appearance)), toString(c.mode));
    }
}

TEST(Appearance, ForcedModesSetTheApplicationPalette)
{
    applyAppearance(AppearanceMode::dark);
    EXPECT_TRUE(isDarkAppearance());
    // Lightness runs from 0 to 255, so the bounds 64 and 192 mark roughly the darkest and lightest
    // quarters.
    EXPECT_LT(QGuiApplication::palette().color(QPalette::Window).lightness(), 64);
    applyAppearance(AppearanceMode::light);
    EXPECT_FALSE(isDarkAppearance());
    EXPECT_GT(QGuiApplication::palette().color(QPalette::Window).lightness(), 192);
    applyAppearance(AppearanceMode::system);
    EXPECT_EQ(QGuiApplication::palette().color(QPalette::Window), QPalette().color(QPalette::Window));
}
