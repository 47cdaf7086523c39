#pragma once

#include <QPalette>

class ColorScheme;

// The palette Qt's own controls draw with: the menus, tool tips, dialogs and buttons
// of Qt Quick's styles, and the tray's widget menu. These stand for the desktop's own
// surfaces, so their colours approximate the desktop's in each scheme (labels black
// or white at 0.85, dimmed ones at about 0.25) with the design's accent for what is
// selected.
QPalette applicationPalette(bool dark);

// From now on Qt's palette is the scheme's: the application's (what widgets draw
// with), every Qt Quick window's from its first showing, and every popup's (menu,
// tool tip, dialog) as it opens and while it shows. Once per process, by the scheme
// itself; without a QGuiApplication nothing draws and nothing happens.
void followSchemeWithQtPalette(ColorScheme &scheme);
