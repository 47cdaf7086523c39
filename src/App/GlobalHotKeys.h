#pragma once

#include <QAbstractNativeEventFilter>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

// The system-wide key combinations, grabbed on the X11 root window. A key is
// found by its XKB position name ("SPCE", "AC01"), so the combination stays on
// the same physical key whatever the layout. Each grab is made four times
// (plain, with CapsLock, with NumLock, with both), or the combination would be
// lost whenever a lock is on. A held key fires once.
class GlobalHotKeys : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    enum class HotKey : quint32 { capture = 1,
                                  library = 2,
                                  ask = 3 };
    enum Modifier : quint32 { alt = 1,
                              shift = 2,
                              control = 4 };

    // The case of an id; none for anything but 1, 2 and 3.
    static std::optional<HotKey> fromId(quint32 id);
    static QString caseName(HotKey hotKey);

    explicit GlobalHotKeys(QObject *parent = nullptr);
    ~GlobalHotKeys() override;

    // Registers one combination. Gives 0, or the X error code of a refused grab
    // (10 when another client holds the combination), and writes the failure
    // line to standard error. -1 when there is no X11 connection or no such key.
    int registerHotKey(HotKey hotKey, const char *xkbKeyName, quint32 modifiers);
    // Stops delivering presses (the grabs stay until the process ends).
    void removeHandler();

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

    // When the last press arrived from the X server (for timing the panel).
    const QElapsedTimer &lastPress() const { return m_lastPress; }

signals:
    // One press of a registered combination; `time` is the X server's time stamp.
    void pressed(quint32 id, quint32 time);

private:
    struct Grab {
        HotKey hotKey;
        uint8_t keycode;
        uint16_t mask;
        bool down = false;
        uint32_t releasedAt = 0;
    };

    uint16_t modifierMaskOf(uint32_t keysym, uint16_t fallback) const;

    QList<Grab> m_grabs;
    uint16_t m_altMask = 0;
    uint16_t m_numLockMask = 0;
    bool m_filtering = false;
    QElapsedTimer m_lastPress;
};
