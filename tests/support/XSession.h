#pragma once

#include "support/XvfbDisplay.h"

#include <QImage>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

// A private X server for one test: Xvfb on a free display number (it picks
// one and tells us through -displayfd), with, when asked, xcompmgr for
// translucency and fades and trayer as the tray host. No window manager runs,
// so no key combination is taken by one. Everything stops with the object.
class XSession {
public:
    struct Options {
        bool compositor = true;
        bool tray = true;
        QSize screen{1280, 800};
    };

    XSession();
    explicit XSession(Options options);
    ~XSession();

    bool isRunning() const { return !m_display.isEmpty(); }
    // ":N"
    const QString &display() const { return m_display; }
    // The environment a client of this display needs (system environment plus DISPLAY, xcb platform).
    QProcessEnvironment environment() const;

    // Runs an X client (xdotool, xclip, xwininfo) to its end; its standard output.
    QString run(const QString &program, const QStringList &arguments, int *exitCode = nullptr) const;
    // Starts a client that keeps running (xclip serving the clipboard); stopped with the session.
    void startClient(const QString &program, const QStringList &arguments, const QByteArray &input = {});

    // The geometry of the mapped window with exactly this title, if one is mapped.
    std::optional<QRect> visibleWindow(const QString &title) const;
    // Waits until a window with the title is mapped (true) or gone (false wanted).
    bool waitForWindow(const QString &title, bool mapped, int timeoutMs = 10000) const;
    // The title of the window with the keyboard focus ("" when none has it).
    QString focusedWindowName() const;
    // Waits until the window with this title has the keyboard focus: keys sent
    // before it has go elsewhere.
    bool waitForFocus(const QString &title, int timeoutMs = 5000) const;
    // The tray icon docked by trayer for the given WM_CLASS, in root coordinates.
    std::optional<QRect> trayIcon(const QString &windowClass) const;
    // The screen's pixels within the rectangle (as the compositor drew them).
    QImage grab(const QRect &rect) const;

    // Keys, typing and clicks through XTEST.
    void key(const QString &keys) const;
    void type(const QString &text) const;
    void click(QPoint at, int times = 1) const;
    // Moves the pointer there without pressing anything (hovering).
    void moveMouse(QPoint at) const;

private:
    void start();
    std::unique_ptr<QProcess> launch(const QString &program, const QStringList &arguments) const;

    Options m_options;
    QString m_display;
    std::vector<std::unique_ptr<QProcess>> m_clients;
    // Last, so the clients stop before their display does.
    std::unique_ptr<XvfbDisplay> m_server;
};
