#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>

#include <cstdint>
#include <memory>

class CaptureBarModel;
class QKeyEvent;
class QMimeData;
class QPropertyAnimation;
class QQmlEngine;
class QQuickItem;
class QQuickWindow;
class X11PointerWatcher;

// The floating capture panel: a frameless tool window above the others, on
// every desktop and out of the task bar, that fades in 160 px below the top of
// the screen's available area, follows the bar's height while its top edge
// stays put, and hides on Escape, on a click anywhere outside it and when it
// loses the focus. Created once; the same window and bar model serve every showing.
class CapturePanelController : public QObject {
    Q_OBJECT

public:
    static constexpr int width = 680;
    static constexpr int initialHeight = 120;
    static constexpr int topGap = 160;
    static constexpr int fadeMs = 200;

    CapturePanelController(QQmlEngine &engine, QObject *parent = nullptr);
    ~CapturePanelController() override;

    QQuickWindow *panel() const { return m_panel; }
    CaptureBarModel &bar() const { return *m_bar; }
    bool isVisible() const;

    // `userTime`: the X time of the key or click that asked for the panel.
    void show(uint32_t userTime = 0);
    void hide();
    void resizeToFit();

    // When set, the first frame drawn after a showing prints its delay from this timer.
    void timeNextShowingFrom(const QElapsedTimer &start)
    {
        m_timingStart = start;
        m_timeNextFrame = true;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void orderOut();
    void fadeTo(qreal opacity, bool orderOutAtEnd);
    void setMonitors(bool on);
    bool isPasteKey(const QKeyEvent &key) const;

    CaptureBarModel *m_bar = nullptr;
    QPointer<QQuickWindow> m_panel;
    QQuickItem *m_content = nullptr;
    QPropertyAnimation *m_fade = nullptr;
    X11PointerWatcher *m_pointer = nullptr;
    bool m_keyMonitor = false;
    uint8_t m_pasteKeycode = 0;
    // The clipboard as read for the last Ctrl+V with an image, for the bar's save.
    std::shared_ptr<const QMimeData> m_pastedClipboard;
    // Counts showings: a fade-out that ends after the panel was shown again
    // must not order out the new showing.
    int m_generation = 0;
    QElapsedTimer m_timingStart;
    bool m_timeNextFrame = false;
};
