/*
 * Turns the appearance setting into an AppearanceMode and back, and passes a chosen mode to
 * ColorScheme, which answers whether the application draws dark. loadAppearance() only reads the
 * setting, while applyAppearance() writes it before switching the scheme.
 */
#include "Views/Components/Appearance.h"

#include "Platform/Settings.h"
#include "Views/Components/ColorScheme.h"

QString toString(AppearanceMode mode)
{
    switch (mode) {
    case AppearanceMode::light: return QStringLiteral("light");
    case AppearanceMode::dark: return QStringLiteral("dark");
    // Leaves the switch for the shared return, so a value outside the enum also reads as "system".
    case AppearanceMode::system: break;
    }
    return QStringLiteral("system");
}

AppearanceMode loadAppearance()
{
    const QString stored = Settings::text(SettingKey::appearance);
    if (stored == QLatin1String("light"))
        return AppearanceMode::light;
    if (stored == QLatin1String("dark"))
        return AppearanceMode::dark;
    return AppearanceMode::system;
}

void applyAppearance(AppearanceMode mode)
{
    Settings::setValue(QLatin1String(SettingKey::appearance), toString(mode));
    // The design palettes and Qt's own palette follow the scheme at once, so every
    // open window repaints.
    ColorScheme::instance().setMode(mode);
}

bool isDarkAppearance()
{
    return ColorScheme::instance().dark();
}
