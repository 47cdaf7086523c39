/*
 * Makes the settings and onboarding models available to QML under one import URI, version 1.0.
 * Five become types that QML instantiates itself, while ProviderInfo becomes a singleton. The
 * registrations belong to the process rather than to an engine, so the argument goes unused.
 */
#include "Views/Settings/SettingsScreens.h"

#include "Views/Settings/FeedbackSectionModel.h"
#include "Views/Settings/OnboardingModel.h"
#include "Views/Settings/ProviderInfo.h"
#include "Views/Settings/ProviderSectionModel.h"
#include "Views/Settings/SettingsViewModel.h"
#include "Views/Settings/TagsSectionModel.h"

#include <QQmlEngine>

void setUpSettingsScreens(QQmlEngine &engine)
{
    Q_UNUSED(engine);
    // The static's initializer runs on the first call only, so later calls register nothing again.
    static const bool registered = [] {
        const char *uri = "Quenlo.SettingsModels";
        qmlRegisterType<SettingsViewModel>(uri, 1, 0, "SettingsViewModel");
        qmlRegisterType<ProviderSectionModel>(uri, 1, 0, "ProviderSectionModel");
        qmlRegisterType<TagsSectionModel>(uri, 1, 0, "TagsSectionModel");
        qmlRegisterType<FeedbackSectionModel>(uri, 1, 0, "FeedbackSectionModel");
        qmlRegisterType<OnboardingModel>(uri, 1, 0, "OnboardingModel");
        // The engine takes ownership of the object this callback returns.
        qmlRegisterSingletonType<ProviderInfo>(uri, 1, 0, "ProviderInfo",
                                               [](QQmlEngine *, QJSEngine *) -> QObject * { return new ProviderInfo; });
        return true;
    }();
    Q_UNUSED(registered);
}
