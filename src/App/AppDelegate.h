#pragma once

#include <QObject>

#include <QCoroTask>

#include <chrono>
#include <memory>

class CaptureServer;
class CapturePanelController;
class GlobalHotKeys;
class QMenu;
class QQmlApplicationEngine;
class QQuickWindow;
class QSystemTrayIcon;
class WindowWarmUp;

// The delays of the launch tasks (shortened in tests).
struct AppTiming {
    std::chrono::milliseconds recoveryDelay{500};
    std::chrono::milliseconds embedderRetryDelay{60'000};
};

// The spine of the tray application: brings the subsystems up in a fixed
// order at launch and takes the capture server and the database down at quit.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    using Timing = AppTiming;

    explicit AppDelegate(Timing timing = Timing(), QObject *parent = nullptr);
    ~AppDelegate() override;

    // The launch sequence; it waits (without blocking the event loop) only for
    // the Secret Service during the one-time settings migration.
    QCoro::Task<void> applicationDidFinishLaunching();
    // The application entry's source file, named as the caller of the launch log
    // line; main() hands in its own.
    void setEntrySourceFile(const char *file) { m_entrySourceFile = file; }
    void applicationWillTerminate();

    CaptureServer &captureServer();

    // The two launch tasks; public so they can be awaited on their own.
    QCoro::Task<void> recoverStaleRows();
    QCoro::Task<void> warmUpEmbedder();

    // --- The shell: tray, hot keys, windows (AppDelegateShell.cpp) ---------------
    void setupStatusItem();
    void setupMainMenu();
    void registerHotKeys();
    void observeShowSettings();
    // Terminate: presses stop reaching the application (the grabs stay until exit).
    void removeHotKeyHandler();
    // While the store reads the library at launch: the engine, and the first
    // window's QML loaded ahead (see WindowWarmUp).
    void prepareFirstWindow();
    // The last launch step: onboarding on the first run, else the library.
    void presentFirstWindow();

    // The capture panel, created on first use and kept.
    CapturePanelController &capturePanel();
    QQmlApplicationEngine &engine();
    QQuickWindow *libraryWindow() const { return m_libraryWindow; }
    QQuickWindow *settingsWindow() const { return m_settingsWindow; }
    QQuickWindow *onboardingWindow() const { return m_onboardingWindow; }

    // A pressed global hot key, by id; `userTime` is the key's X time stamp.
    void handleHotKey(quint32 id, quint32 userTime = 0);

    Q_INVOKABLE void presentLibraryWindow(quint32 userTime = 0);
    Q_INVOKABLE void presentSettingsWindow(quint32 userTime = 0);
    Q_INVOKABLE void presentOnboardingWindow();
    Q_INVOKABLE void onboardingDone();
    Q_INVOKABLE void hideLibraryWindows();
    // Another start of the program asked this one to come forward.
    void reopen();

    // The menu actions.
    Q_INVOKABLE void showCapture(quint32 userTime = 0);
    Q_INVOKABLE void showLibrary() { presentLibraryWindow(); }
    Q_INVOKABLE void showAskPane();
    Q_INVOKABLE void showSettings() { presentSettingsWindow(); }
    Q_INVOKABLE void quit();

private:
    QQuickWindow *createWindow(const QString &file);

    std::unique_ptr<QQmlApplicationEngine> m_engine;
    std::unique_ptr<WindowWarmUp> m_warmUp; // until the first window is built
    std::unique_ptr<CapturePanelController> m_capturePanel;
    QQuickWindow *m_libraryWindow = nullptr;
    QQuickWindow *m_settingsWindow = nullptr;
    QQuickWindow *m_onboardingWindow = nullptr;
    QSystemTrayIcon *m_statusItem = nullptr;
    std::unique_ptr<QMenu> m_statusMenu;
    GlobalHotKeys *m_hotKeys = nullptr;
    QObject *m_shortcuts = nullptr;

    Timing m_timing;
    std::unique_ptr<CaptureServer> m_captureServer;
    bool m_terminated = false;
    const char *m_entrySourceFile = "main.cpp";
};

// Awaits the embedder's load and the back-fill of missing vectors.
QCoro::Task<void> loadEmbedderAndBackfill();
