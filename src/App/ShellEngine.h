#pragma once

#include <QString>
#include <QUrl>

#include <memory>

class QObject;
class QQmlComponent;
class QQmlEngine;

// The engine every window of the shell is built by: the design fonts, each
// screen module, the shell's icons, and `shell`, the object the windows call.
void setUpShellEngine(QQmlEngine &engine, QObject *shell);

// A window of the Quenlo.Shell module by its file name ("LibraryWindow.qml").
QUrl shellWindowUrl(const QString &file);

// Readies a window's first showing while the main thread has nothing else to
// do (at launch, while the store reads the library), so that showing only
// builds the window's objects and draws them:
// - the window's QML and every module it imports are loaded on the engine's
//   loader thread, and the main thread goes on meanwhile; a window built
//   before they are done waits for the rest, as it would have anyway;
// - the accessibility bridge connects to its bus now: it does so, waiting for
//   the bus's answers, when the first item of a window is laid out.
// Keep it until the window is built, and destroy it before the engine.
class WindowWarmUp {
public:
    WindowWarmUp(QQmlEngine &engine, const QString &file);
    ~WindowWarmUp();
    WindowWarmUp(const WindowWarmUp &) = delete;
    WindowWarmUp &operator=(const WindowWarmUp &) = delete;

    // Whether the window's QML is loaded (or failed to load).
    bool isDone() const;

private:
    std::unique_ptr<QQmlComponent> m_component;
};
