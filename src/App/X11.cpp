/*
 * Talks to the X server over two separate connections. The free functions borrow Qt's own
 * connection, fetched through connection() on each call, and return early or with a neutral value
 * when there is none. X11PointerWatcher opens a connection of its own, and a notifier on its
 * socket drives readEvents(). There start() and stop() change both the event mask held by the
 * server and the m_watching flag, which filters events already on their way. Replies and events
 * that xcb hands over are released with std::free once their values are copied.
 */
#include "App/X11.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QWindow>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xinput.h>
// The XKB header names a field `explicit`, a C++ keyword.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>
#include <cstring>

namespace X11 {

namespace {

// Waits for the server's answer on every call. The 0 in the request has the server create an atom
// it does not know yet, so XCB_ATOM_NONE comes back only when the request itself fails.
xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

} // namespace

bool windowManagerRuns()
{
    xcb_connection_t *c = connection();
    if (!c)
        return false;
    // Asks for one 32-bit unit of type WINDOW. A property that is missing or has another type
    // comes back with no value, so its length is 0 and not 4.
    auto *reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, rootWindow(), atom(c, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1), nullptr);
    const bool runs = reply && xcb_get_property_value_length(reply) >= 4;
    std::free(reply);
    return runs;
}

xcb_connection_t *connection()
{
    // Callers may come before the application object exists; qApp is null then, and so is the
    // result.
    auto *x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // Under the offscreen platform the interface exists but has no connection.
    return x11 ? x11->connection() : nullptr;
}

uint32_t rootWindow()
{
    xcb_connection_t *c = connection();
    if (!c)
        return 0;
    const xcb_setup_t *setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    return it.rem ? it.data->root : 0;
}

bool available()
{
    return connection() != nullptr && QGuiApplication::platformName() == QLatin1String("xcb");
}

uint8_t keycodeOf(const char *xkbKeyName, uint32_t fallbackKeysym)
{
    xcb_connection_t *c = connection();
    if (!c)
        return 0;
    // The key's position name in the server's keymap.
    auto *use = xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr);
    // The server accepts other XKB requests only from a client that has announced its version, so
    // this reply decides whether the names can be asked for.
    const bool xkb = use && use->supported;
    std::free(use);
    if (xkb) {
        auto *names = xcb_xkb_get_names_reply(
            c, xcb_xkb_get_names(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_NAME_DETAIL_KEY_NAMES), nullptr);
        if (names) {
            // Zeroed because the unpacking sets only the lists the reply contains; without key
            // names, keyNames stays null and the loop below does not run. The pointers lead into
            // `names`, which must therefore live until the search is over.
            xcb_xkb_get_names_value_list_t list{};
            xcb_xkb_get_names_value_list_unpack(xcb_xkb_get_names_value_list(names), names->nTypes, names->indicators,
                                                names->virtualMods, names->groupNames, names->nKeys,
                                                names->nKeyAliases, names->nRadioGroups, names->which, &list);
            uint8_t found = 0;
            for (int i = 0; list.keyNames && i < names->nKeys; ++i) {
                // A name takes four bytes and has no terminator when it fills them, hence the
                // bounded compare. The index counts from the lowest key code: with firstKey 8, a
                // match at i = 47 gives key code 55.
                if (std::strncmp(list.keyNames[i].name, xkbKeyName, 4) == 0) {
                    found = uint8_t(names->firstKey + i);
                    break;
                }
            }
            std::free(names);
            if (found)
                return found;
        }
    }
    // Without XKB names: the key that carries the symbol in the current layout.
    xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(c);
    // Several keys may carry the symbol; the first one listed is taken. No list at all gives 0.
    xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, fallbackKeysym);
    const uint8_t code = codes ? codes[0] : 0;
    std::free(codes);
    xcb_key_symbols_free(symbols);
    return code;
}

// Writes the window manager hints straight into the window's properties. A window manager reads
// them there when the window is first shown; for one already on screen it expects messages
// instead, so this must run before show().
void setStickyToolWindow(QWindow *window)
{
    xcb_connection_t *c = connection();
    if (!c || !window)
        return;
    const auto id = xcb_window_t(window->winId());
    const xcb_atom_t state = atom(c, "_NET_WM_STATE");
    const xcb_atom_t wanted[] = {atom(c, "_NET_WM_STATE_STICKY"), atom(c, "_NET_WM_STATE_SKIP_TASKBAR"),
                                 atom(c, "_NET_WM_STATE_SKIP_PAGER")};
    // Appends, so that states already set on the window are kept.
    xcb_change_property(c, XCB_PROP_MODE_APPEND, id, state, XCB_ATOM_ATOM, 32, 3, wanted);
    // In the window manager convention this value in place of a desktop number means all desktops.
    const uint32_t allDesktops = 0xFFFFFFFF;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                        &allDesktops);
    xcb_flush(c);
}

void activate(QWindow *window, uint32_t userTime)
{
    if (!window)
        return;
    window->show();
    window->raise();
    window->requestActivate();
    xcb_connection_t *c = connection();
    if (!c)
        return;
    // Source 2: a pager-like request made on the user's behalf, which window
    // managers honour even when they would refuse an application's own raise.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(window->winId());
    event.type = atom(c, "_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2;
    event.data.data32[1] = userTime;
    event.data.data32[2] = 0;
    // Sent to the root window with these two masks, the event reaches the client that manages
    // top-level windows, which is the window manager.
    xcb_send_event(c, 0, rootWindow(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&event));
    if (!windowManagerRuns()) {
        // Nobody answers that request: focus the window ourselves. Qt's own
        // attempt carries the time of the last event it saw, which the server
        // ignores when the focus moved later (a hidden panel gave it back).
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, xcb_window_t(window->winId()),
                            userTime ? userTime : XCB_CURRENT_TIME);
    }
    xcb_flush(c);
}

bool hasFocus(QWindow *window)
{
    if (!window || !window->isVisible())
        return false;
    xcb_connection_t *c = connection();
    if (!c)
        return window->isActive();
    auto *reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    // Only the window's own id counts: focus on another window, or a failed request, gives false.
    const bool focused = reply && reply->focus == xcb_window_t(window->winId());
    std::free(reply);
    return focused;
}

} // namespace X11

// Each check that fails leaves m_connection null and creates no notifier, which turns start() and
// stop() into calls without effect.
X11PointerWatcher::X11PointerWatcher(QObject *parent) : QObject(parent)
{
    if (!X11::available())
        return;
    int screenNumber = 0;
    m_connection = xcb_connect(nullptr, &screenNumber);
    // xcb_connect() returns an object even when it fails, and that object still has to be
    // released.
    if (xcb_connection_has_error(m_connection)) {
        xcb_disconnect(m_connection);
        m_connection = nullptr;
        return;
    }
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(m_connection, &xcb_input_id);
    if (!ext || !ext->present) {
        xcb_disconnect(m_connection);
        m_connection = nullptr;
        return;
    }
    // Events of extensions share one event type; this code tells readEvents() which of them come
    // from XInput.
    m_xinputOpcode = ext->major_opcode;
    auto *version = xcb_input_xi_query_version_reply(m_connection, xcb_input_xi_query_version(m_connection, 2, 0), nullptr);
    const bool xi2 = version && version->major_version >= 2;
    std::free(version);
    if (!xi2) {
        xcb_disconnect(m_connection);
        m_connection = nullptr;
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    // Steps to the screen the display name chose: screenNumber 1 moves on once from the first
    // screen.
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    m_root = it.rem ? it.data->root : 0;
    m_notifier = new QSocketNotifier(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &X11PointerWatcher::readEvents);
}

X11PointerWatcher::~X11PointerWatcher()
{
    if (m_connection)
        xcb_disconnect(m_connection);
}

void X11PointerWatcher::select(bool on)
{
    if (!m_connection)
        return;
    // The request expects the mask bits directly behind the header, and mask_len counts them in
    // units of four bytes.
    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } mask{};
    mask.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
    mask.head.mask_len = 1;
    // An empty mask withdraws the selection.
    mask.mask = on ? XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS : 0;
    xcb_input_xi_select_events(m_connection, m_root, 1, &mask.head);
    xcb_flush(m_connection);
}

void X11PointerWatcher::start()
{
    if (m_watching || !m_connection)
        return;
    m_watching = true;
    select(true);
}

void X11PointerWatcher::stop()
{
    if (!m_watching)
        return;
    // The server may have sent presses before it sees the new mask; with the flag already off,
    // readEvents() drops them.
    m_watching = false;
    select(false);
}

void X11PointerWatcher::readEvents()
{
    // Runs until the queue is empty: waiting for a reply inside the loop can move further events
    // from the socket into xcb's queue, and the notifier would not fire for those.
    while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
        // The top bit only marks events sent by another client.
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_GE_GENERIC) {
            auto *generic = reinterpret_cast<xcb_ge_generic_event_t *>(event);
            auto *raw = reinterpret_cast<xcb_input_raw_button_press_event_t *>(event);
            if (m_watching && generic->extension == m_xinputOpcode && generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS
                && raw->detail == 1) {
                // A raw event carries no position on the screen, so the server is asked where the
                // pointer is now. Without an answer the press is not reported.
                auto *pointer = xcb_query_pointer_reply(m_connection, xcb_query_pointer(m_connection, m_root), nullptr);
                if (pointer) {
                    const QPoint at(pointer->root_x, pointer->root_y);
                    std::free(pointer);
                    // Freed before the signal, and `continue` then skips the common free below,
                    // which would free it a second time.
                    std::free(event);
                    emit pressed(at);
                    continue;
                }
            }
        }
        std::free(event);
    }
    if (xcb_connection_has_error(m_connection)) {
        // The socket of a broken connection can stay readable, which would wake the event loop
        // again and again.
        m_notifier->setEnabled(false);
        m_watching = false;
    }
}
