#pragma once

#include <QByteArray>
#include <QString>

#include <xcb/xcb.h>

#include <cstdlib>

// A clipboard owner that never answers: it takes CLIPBOARD (or another
// selection, such as PRIMARY) on a connection of its own and never reads the
// requests that then come to it.
class SilentClipboardOwner {
public:
    explicit SilentClipboardOwner(const QString &display, const QByteArray &selection = "CLIPBOARD")
    {
        m_c = xcb_connect(display.toLatin1().constData(), nullptr);
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        const xcb_window_t window = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          screen->root_visual, 0, nullptr);
        auto *atom = xcb_intern_atom_reply(
            m_c, xcb_intern_atom(m_c, 0, uint16_t(selection.size()), selection.constData()), nullptr);
        m_clipboard = atom->atom;
        std::free(atom);
        xcb_set_selection_owner(m_c, window, m_clipboard, XCB_CURRENT_TIME);
        auto *owner = xcb_get_selection_owner_reply(m_c, xcb_get_selection_owner(m_c, m_clipboard), nullptr);
        m_owns = owner && owner->owner == window;
        std::free(owner);
    }
    ~SilentClipboardOwner() { xcb_disconnect(m_c); }
    bool owns() const { return m_owns; }

private:
    xcb_connection_t *m_c = nullptr;
    xcb_atom_t m_clipboard = XCB_NONE;
    bool m_owns = false;
};
