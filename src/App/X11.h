#pragma once

#include <QObject>
#include <QPoint>

#include <cstdint>

class QSocketNotifier;
class QWindow;
struct xcb_connection_t;

// The few X11 requests Qt does not make for us. Every function does nothing
// when the application does not run on X11 (offscreen, Wayland).
namespace X11 {

// Qt's own connection, or null.
xcb_connection_t *connection();
uint32_t rootWindow();
// Whether an EWMH window manager announces itself on the root window.
bool windowManagerRuns();
// Whether global key grabs and the rest of this namespace can work.
bool available();

// The key code of a key by its XKB position name ("SPCE", "AB04"), so a key
// stays the same physical key whatever the layout; without XKB names, the key
// that carries the fallback symbol. 0 when there is none.
uint8_t keycodeOf(const char *xkbKeyName, uint32_t fallbackKeysym);

// Keeps the (created, not yet shown) window on every desktop and out of the
// task bar and pager.
void setStickyToolWindow(QWindow *window);

// Shows, raises and focuses the window. With a window manager that guards
// against focus stealing, the request carries the time of the user's key or
// click that asked for it (0: the current time).
void activate(QWindow *window, uint32_t userTime = 0);

// Whether the window is the key window: it has the keyboard focus. On X11 the
// server's answer, since Qt's own idea lags behind while a hot key's grab is
// active (the grab takes the focus away from the window for its duration).
bool hasFocus(QWindow *window);

} // namespace X11

// Presses of the first pointer button anywhere on the screen, whichever
// client they go to (XInput 2 raw events on a connection of our own, so no
// grab is taken and no other client is disturbed). Delivers root coordinates.
class X11PointerWatcher : public QObject {
    Q_OBJECT

public:
    explicit X11PointerWatcher(QObject *parent = nullptr);
    ~X11PointerWatcher() override;

    bool isWatching() const { return m_watching; }
    void start();
    void stop();

signals:
    void pressed(QPoint rootPosition);

private:
    void readEvents();
    void select(bool on);

    xcb_connection_t *m_connection = nullptr;
    uint32_t m_root = 0;
    uint8_t m_xinputOpcode = 0;
    QSocketNotifier *m_notifier = nullptr;
    bool m_watching = false;
};
