#pragma once

#include <QString>

// Light, dark, or whatever the desktop uses. Stored under quenlo.appearance and
// applied once at launch, before any window exists.
enum class AppearanceMode { system,
                            light,
                            dark };

QString toString(AppearanceMode mode);

// Exactly "light" or "dark" select those modes; anything else reads as system.
AppearanceMode loadAppearance();
// Stores the mode (always) and gives the application the matching scheme.
void applyAppearance(AppearanceMode mode);
// Whether the application currently draws dark (the forced mode, else the desktop's choice).
bool isDarkAppearance();
