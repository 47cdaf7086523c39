#pragma once

class QQmlEngine;

// Registers the settings and onboarding models for QML (module Quenlo.SettingsModels)
// for an engine, after setUpDesignComponents.
void setUpSettingsScreens(QQmlEngine &engine);
