// The shell's engine and what it prepares ahead of a window's first showing.
#include "App/ShellEngine.h"

#include <gtest/gtest.h>

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QTest>

#include <memory>

TEST(WindowWarmUp, TheWindowsQmlLoadsWhileTheMainThreadGoesOnAndTheWindowIsBuiltFromIt)
{
    QObject shell;
    QQmlApplicationEngine engine;
    setUpShellEngine(engine, &shell);
    const QString file = QStringLiteral("LibraryWindow.qml");
    {
        WindowWarmUp warmUp(engine, file);
        // Loading goes on on the engine's loader thread: the main thread is back at once.
        EXPECT_FALSE(warmUp.isDone());
        ASSERT_TRUE(QTest::qWaitFor([&] { return warmUp.isDone(); }, 20000));

        // Asked for afterwards, the window's QML is there at once, without loading anything.
        QQmlComponent loaded(&engine, shellWindowUrl(file), QQmlComponent::Asynchronous);
        EXPECT_TRUE(loaded.isReady()) << loaded.errorString().toStdString();
        std::unique_ptr<QObject> window(loaded.create());
        ASSERT_TRUE(qobject_cast<QQuickWindow *>(window.get())) << loaded.errorString().toStdString();
        EXPECT_EQ(window->property("title").toString(), QStringLiteral("Quenlo"));
    }
    // Without a warm-up, the same request has to wait for its own load.
    QQmlComponent settings(&engine, shellWindowUrl(QStringLiteral("SettingsWindow.qml")), QQmlComponent::Asynchronous);
    EXPECT_TRUE(settings.isLoading());
}
