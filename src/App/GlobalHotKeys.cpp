/*
 * Turns key grabs on the X11 root window into a queued signal. The constructor looks up the
 * modifier bits for Alt and NumLock and joins the application's native event filter, so both are
 * in place before a combination is registered. Registration grabs a keycode and records it with
 * its modifier mask in m_grabs. The filter matches key events against that list and keeps there
 * whether a key is held. After removeHandler, a further registration gives -1.
 */
#include "App/GlobalHotKeys.h"

#include "App/X11.h"

#include <QCoreApplication>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t keysymSpace = 0x0020;
constexpr uint32_t keysymA = 0x0061;
constexpr uint32_t keysymAltL = 0xffe9;
constexpr uint32_t keysymNumLock = 0xff7f;

// Bits of a key event's state that are not modifiers (pointer buttons).
constexpr uint16_t modifierBits = 0x00ff;

} // namespace

std::optional<GlobalHotKeys::HotKey> GlobalHotKeys::fromId(quint32 id)
{
    if (id >= 1 && id <= 3)
        return HotKey(id);
    return std::nullopt;
}

QString GlobalHotKeys::caseName(HotKey hotKey)
{
    switch (hotKey) {
    case HotKey::capture:
        return QStringLiteral("capture");
    case HotKey::library:
        return QStringLiteral("library");
    case HotKey::ask:
        return QStringLiteral("ask");
    }
    return {};
}

GlobalHotKeys::GlobalHotKeys(QObject *parent) : QObject(parent)
{
    if (!X11::available())
        return;
    // The masks are looked up because a keymap may bind these keys to other bits; Mod1 and Mod2
    // stand in when the lookup finds none.
    m_altMask = modifierMaskOf(keysymAltL, XCB_MOD_MASK_1);
    m_numLockMask = modifierMaskOf(keysymNumLock, XCB_MOD_MASK_2);
    QCoreApplication::instance()->installNativeEventFilter(this);
    m_filtering = true;
}

GlobalHotKeys::~GlobalHotKeys()
{
    removeHandler();
}

void GlobalHotKeys::removeHandler()
{
    // The application object may already be gone when the destructor gets here, and a second call
    // finds m_filtering false and does nothing.
    if (m_filtering && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
    m_filtering = false;
}

// Searches the server's modifier map for a keycode that produces the keysym. The fallback is
// returned when the keysym has no key, the key is no modifier, or the map could not be fetched.
uint16_t GlobalHotKeys::modifierMaskOf(uint32_t keysym, uint16_t fallback) const
{
    xcb_connection_t *c = X11::connection();
    xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(c);
    xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, keysym);
    xcb_key_symbols_free(symbols);
    uint16_t mask = 0;
    auto *map = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    if (map && codes) {
        const xcb_keycode_t *keys = xcb_get_modifier_mapping_keycodes(map);
        for (int modifier = 0; modifier < 8 && !mask; ++modifier) {
            for (int k = 0; k < map->keycodes_per_modifier; ++k) {
                // The map holds eight rows of keycodes_per_modifier slots, with zero for an unused
                // slot. With four slots per row, a match at index 13 is in row 3 and gives 1 << 3
                // = 8, which is Mod1.
                const xcb_keycode_t key = keys[modifier * map->keycodes_per_modifier + k];
                for (const xcb_keycode_t *code = codes; key && *code; ++code) {
                    if (*code == key)
                        mask = uint16_t(1u << modifier);
                }
            }
        }
    }
    std::free(map);
    std::free(codes);
    return mask ? mask : fallback;
}

int GlobalHotKeys::registerHotKey(HotKey hotKey, const char *xkbKeyName, quint32 modifiers)
{
    xcb_connection_t *c = X11::connection();
    int status = -1;
    uint8_t keycode = 0;
    uint16_t mask = 0;
    if (c && m_filtering) {
        const uint32_t fallback = std::strncmp(xkbKeyName, "SPCE", 4) == 0 ? keysymSpace : keysymA;
        keycode = X11::keycodeOf(xkbKeyName, fallback);
        if (modifiers & alt)
            mask |= m_altMask;
        if (modifiers & shift)
            mask |= XCB_MOD_MASK_SHIFT;
        if (modifiers & control)
            mask |= XCB_MOD_MASK_CONTROL;
    }
    if (keycode) {
        status = 0;
        // With Alt on 0x08 and NumLock on 0x10, the four masks grabbed are 0x08, 0x0a, 0x18 and
        // 0x1a.
        const uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, m_numLockMask, uint16_t(XCB_MOD_MASK_LOCK | m_numLockMask)};
        for (const uint16_t lock : locks) {
            // The checked form lets xcb_request_check wait for this grab's own error, which would
            // otherwise arrive later among the events.
            xcb_void_cookie_t cookie = xcb_grab_key_checked(c, 0, X11::rootWindow(), uint16_t(mask | lock), keycode,
                                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            if (xcb_generic_error_t *error = xcb_request_check(c, cookie)) {
                // The first error code is the one returned; later ones are only freed.
                if (!status)
                    status = error->error_code;
                std::free(error);
            }
        }
        if (status) {
            // Give back the variants that did succeed: the combination is not ours.
            for (const uint16_t lock : locks)
                xcb_ungrab_key(c, keycode, X11::rootWindow(), uint16_t(mask | lock));
        }
        xcb_flush(c);
    }
    if (status) {
        const QByteArray line = "Hotkey " + caseName(hotKey).toUtf8() + " registration failed: "
                                + QByteArray::number(status) + "\n";
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
    } else {
        m_grabs.append(Grab{hotKey, keycode, mask});
    }
    return status;
}

bool GlobalHotKeys::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t" || m_grabs.isEmpty())
        return false;
    auto *event = static_cast<xcb_generic_event_t *>(message);
    // The top bit marks events sent by another client and is masked off to leave the plain type.
    const uint8_t type = event->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
        return false;
    auto *key = reinterpret_cast<xcb_key_press_event_t *>(event);
    const bool atRoot = key->event == X11::rootWindow();
    if (type == XCB_KEY_RELEASE) {
        // A release ends a press wherever it is reported (the focus may have
        // moved to one of our windows while the key was held).
        for (Grab &grab : m_grabs) {
            // Matched by keycode alone, since the modifiers may have been let go before the key.
            if (grab.keycode == key->detail && grab.down) {
                grab.down = false;
                grab.releasedAt = key->time;
            }
        }
        return false;
    }
    if (!atRoot)
        return false;
    // Lock bits are dropped so that all four grabs compare equal to the one stored mask: Alt with
    // NumLock, 0x18, becomes 0x08.
    const auto state = uint16_t(key->state & modifierBits & ~(XCB_MOD_MASK_LOCK | m_numLockMask));
    for (Grab &grab : m_grabs) {
        if (grab.keycode != key->detail || state != grab.mask)
            continue;
        // Auto-repeat: either no release in between (detectable repeat) or a
        // release with the very same time stamp as this press.
        const bool repeat = grab.down || (grab.releasedAt != 0 && grab.releasedAt == key->time);
        // Set on a repeat too, because the release before it cleared the flag. After a release at
        // 5000, a press at 5000 is a repeat, while one at 5030 fires.
        grab.down = true;
        if (!repeat) {
            m_lastPress.start();
            // Copied out because the event does not outlive this call, while the queued task runs
            // later.
            const quint32 id = quint32(grab.hotKey);
            const quint32 time = key->time;
            // Dispatched after this event has been handled, as a main-thread task.
            QMetaObject::invokeMethod(
                this, [this, id, time] { emit pressed(id, time); }, Qt::QueuedConnection);
        }
        // Repeats are consumed as well, so Qt handles no press of a matched combination.
        return true;
    }
    return false;
}
