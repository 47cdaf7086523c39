// The C++ types QML names, as a screen's QML meets them: each under its module
// and name, the shared objects as the very objects C++ uses in every engine and
// surviving the engines, the parts of a model refused as elements of their own.
#include "Services/NotificationService.h"
#include "Views/AppEvents.h"
#include "Views/Components/DesignComponents.h"
#include "Views/Library/CaptureActions.h"
#include "Views/Library/LibraryViews.h"
#include "Views/Settings/SettingsScreens.h"
#include "Views/Shell/ShellViews.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>

#include <memory>

namespace {

std::unique_ptr<QQmlEngine> engineWithEveryModule()
{
    auto engine = std::make_unique<QQmlEngine>();
    setUpDesignComponents(*engine);
    setUpSettingsScreens(*engine);
    setUpLibraryViews(*engine);
    setUpShellViews(*engine);
    return engine;
}

// The object `qml` (a QML document) builds in `engine`; null with the errors in `errors`.
std::unique_ptr<QObject> build(QQmlEngine &engine, const QString &qml, QString *errors = nullptr)
{
    QQmlComponent component(&engine);
    component.setData(qml.toUtf8(), QUrl());
    std::unique_ptr<QObject> object(component.create());
    if (errors)
        *errors = component.isReady() || component.isError() ? component.errorString()
                                                             : QStringLiteral("the component did not load at once");
    return object;
}

QString readingSingleton(const char *module, const char *name)
{
    return QStringLiteral("import QtQml\nimport %1\nQtObject { property QtObject value: %2 }")
        .arg(QLatin1String(module), QLatin1String(name));
}

} // namespace

TEST(QmlTypes, SharedSingletonsAreTheObjectsCppUsesInEveryEngineAndOutliveThem)
{
    const struct {
        const char *module;
        const char *name;
        QObject *shared;
    } cases[] = {
        {"Quenlo.Library", "CaptureActions", &CaptureActionsObject::shared()},
        {"Quenlo.Library", "Notifications", &NotificationService::shared()},
        {"Quenlo.Shell", "AppEvents", &AppEvents::shared()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.module) + " " + c.name);
        QPointer<QObject> shared = c.shared;
        // Two engines one after the other, as the tests and the tools build them.
        for (int round = 0; round < 2; ++round) {
            auto engine = engineWithEveryModule();
            QString errors;
            std::unique_ptr<QObject> probe = build(*engine, readingSingleton(c.module, c.name), &errors);
            ASSERT_TRUE(probe) << errors.toStdString();
            EXPECT_EQ(probe->property("value").value<QObject *>(), c.shared);
            EXPECT_EQ(QQmlEngine::objectOwnership(c.shared), QQmlEngine::CppOwnership);
            probe.reset();
            engine.reset();
            ASSERT_FALSE(shared.isNull()) << "the engine deleted the shared object";
        }
    }
}

TEST(QmlTypes, ModelsAreElementsOfTheirModulesAndPartsOfModelsAreRefused)
{
    auto engine = engineWithEveryModule();
    const struct {
        const char *module;
        const char *name;
        const char *className; // null: QML may not create one
        const char *refusal;
    } cases[] = {
        {"Quenlo.Library", "LibraryViewModel", "LibraryViewModel", nullptr},
        {"Quenlo.Library", "AskViewModel", nullptr, "Ask is part of the library's view model"},
        {"Quenlo.Library", "CaptureListModel", nullptr, "lists come from the view model"},
        {"Quenlo.SettingsModels", "SettingsViewModel", "SettingsViewModel", nullptr},
        {"Quenlo.SettingsModels", "ProviderSectionModel", "ProviderSectionModel", nullptr},
        {"Quenlo.SettingsModels", "TagsSectionModel", "TagsSectionModel", nullptr},
        {"Quenlo.SettingsModels", "FeedbackSectionModel", "FeedbackSectionModel", nullptr},
        {"Quenlo.SettingsModels", "OnboardingModel", "OnboardingModel", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.module) + " " + c.name);
        QString errors;
        std::unique_ptr<QObject> object =
            build(*engine, QStringLiteral("import %1\n%2 {}").arg(QLatin1String(c.module), QLatin1String(c.name)), &errors);
        if (c.className) {
            ASSERT_TRUE(object) << errors.toStdString();
            EXPECT_STREQ(object->metaObject()->className(), c.className);
        } else {
            EXPECT_FALSE(object);
            EXPECT_TRUE(errors.contains(QLatin1String(c.refusal))) << errors.toStdString();
        }
    }
    // ProviderInfo: one per engine, read by name.
    QString errors;
    std::unique_ptr<QObject> probe =
        build(*engine,
              QStringLiteral("import QtQml\nimport Quenlo.SettingsModels\n"
                             "QtObject { property string host: ProviderInfo.defaultOllamaHost }"),
              &errors);
    ASSERT_TRUE(probe) << errors.toStdString();
    EXPECT_FALSE(probe->property("host").toString().isEmpty());
}
