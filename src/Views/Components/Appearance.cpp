#include "Views/Components/Appearance.h"

#include "Platform/Settings.h"
#include "Views/Components/ColorScheme.h"

#include <QGuiApplication>
#include <QPalette>

namespace {

// The desktop's own palette, remembered before the first forced mode replaces it.
QPalette &systemPalette()
{
    static QPalette palette = QGuiApplication::palette();
    return palette;
}

AppearanceMode g_applied = AppearanceMode::system;

QPalette makePalette(bool dark)
{
    const QColor window = dark ? QColor(0x1e, 0x1e, 0x1e) : QColor(0xf5, 0xf5, 0xf5);
    const QColor base = dark ? QColor(0x2a, 0x2a, 0x2a) : QColor(0xff, 0xff, 0xff);
    const QColor text = dark ? QColor(0xf0, 0xf0, 0xf0) : QColor(0x1d, 0x1d, 0x1f);
    const QColor button = dark ? QColor(0x33, 0x33, 0x33) : QColor(0xec, 0xec, 0xec);
    const QColor highlight(0x3a, 0x7b, 0xd5);
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, dark ? QColor(0x32, 0x32, 0x32) : QColor(0xf0, 0xf0, 0xf0));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, dark ? QColor(0x8a, 0x8a, 0x8a) : QColor(0x8e, 0x8e, 0x93));
    p.setColor(QPalette::Highlight, highlight);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, highlight);
    return p;
}

} // namespace

QString toString(AppearanceMode mode)
{
    switch (mode) {
    case AppearanceMode::light: return QStringLiteral("light");
    case AppearanceMode::dark: return QStringLiteral("dark");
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
    systemPalette(); // capture the desktop's palette before replacing it
    g_applied = mode;
    switch (mode) {
    case AppearanceMode::system: QGuiApplication::setPalette(systemPalette()); break;
    case AppearanceMode::light: QGuiApplication::setPalette(makePalette(false)); break;
    case AppearanceMode::dark: QGuiApplication::setPalette(makePalette(true)); break;
    }
    // The design palettes follow at once, so every open window repaints.
    ColorScheme::instance().setMode(mode);
}

bool isDarkAppearance()
{
    switch (g_applied) {
    case AppearanceMode::light: return false;
    case AppearanceMode::dark: return true;
    case AppearanceMode::system: break;
    }
    const QPalette &p = systemPalette();
    return p.color(QPalette::Window).lightness() < p.color(QPalette::WindowText).lightness();
}
