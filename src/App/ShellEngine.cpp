/*
 * Equips a QML engine with what the shell's windows draw on, and can load one window's QML in the
 * background before it is shown. Windows find their images and the shell object through the
 * engine, so it is set up before they are built.
 */
#include "App/ShellEngine.h"

#include "Views/Components/DesignComponents.h"
#include "Views/Data/DataSectionModel.h"
#include "Views/Library/LibraryViews.h"
#include "Views/Settings/SettingsScreens.h"
#include "Views/Shell/ShellViews.h"
#include "Views/ShellIcons.h"

#include <QAccessible>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>

void setUpShellEngine(QQmlEngine &engine, QObject *shell)
{
    installDesignFonts();
    setUpDesignComponents(engine);
    setUpDataViews(engine);
    setUpSettingsScreens(engine);
    setUpLibraryViews(engine);
    setUpShellViews(engine);
    // The engine takes ownership of the provider.
    engine.addImageProvider(QStringLiteral("shellicon"), new ShellIcons);
    // The context does not own shell, which has to outlive its use by the windows.
    engine.rootContext()->setContextProperty(QStringLiteral("shell"), shell);
}

QUrl shellWindowUrl(const QString &file)
{
    return QUrl(QStringLiteral("qrc:/qt/qml/Quenlo/Shell/") + file);
}

WindowWarmUp::WindowWarmUp(QQmlEngine &engine, const QString &file)
    : m_component(std::make_unique<QQmlComponent>(&engine, shellWindowUrl(file), QQmlComponent::Asynchronous))
{
    // Asking whether assistive technology listens makes the platform start its bridge.
    QAccessible::isActive();
}

// Defined here because unique_ptr needs the complete QQmlComponent type to delete it.
WindowWarmUp::~WindowWarmUp() = default;

bool WindowWarmUp::isDone() const
{
    return !m_component->isLoading();
}
