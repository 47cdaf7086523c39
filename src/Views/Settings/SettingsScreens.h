#pragma once

class QQmlEngine;

// Registers the settings and onboarding models for QML (module Quenlo.SettingsModels)
// and the screens' folder; once per engine, after setUpDesignComponents.
void setUpSettingsScreens(QQmlEngine &engine);
