/*
 * Puts one window and one bar model through repeated showings: reset, placed, faded in, watched
 * for reasons to leave, then faded out or dropped at once. Each showing takes a new number from
 * m_generation, and work that finishes later (clipboard reads, focus checks, the end of a fade)
 * compares the number it captured before it acts. Ctrl+V is caught in the event filter and
 * answered when the clipboard has been read: an image goes round through AppEvents back to the
 * bar, text goes to the bar directly.
 */
#include "App/CapturePanelController.h"

#include "App/ClipboardReader.h"
#include "App/X11.h"
#include "Platform/Console.h"
#include "Platform/FileLogger.h"
#include "Services/Pasteboard/PasteboardImageReader.h"
#include "Views/AppEvents.h"
#include "Views/CaptureBarModel.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QPropertyAnimation>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

#include <cmath>

namespace {
constexpr const char *logSource = "CapturePanel";
// The position of the V key in the XKB keymap, and the symbol when there are no names.
constexpr char pasteKeyName[] = "AB04";
constexpr uint32_t keysymV = 0x0076;
} // namespace

// If the QML fails to build, m_panel, m_fade and m_pointer stay null. The public methods therefore
// test m_panel before they touch the others, and the application runs on without a panel.
CapturePanelController::CapturePanelController(QQmlEngine &engine, QObject *parent)
    : QObject(parent), m_bar(new CaptureBarModel(this))
{
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Quenlo/Shell/CapturePanel.qml")));
    QObject *object = component.createWithInitialProperties({{QStringLiteral("bar"), QVariant::fromValue(m_bar)}});
    m_panel = qobject_cast<QQuickWindow *>(object);
    if (!m_panel) {
        Console::print(QStringLiteral("⚠️ Capture panel could not be built: ") + component.errorString());
        delete object;
        return;
    }
    m_panel->setParent(nullptr);
    m_panel->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    m_panel->setColor(Qt::transparent);
    m_panel->resize(width, initialHeight);
    // Creates the native window without showing it, so the X11 properties can be set before the
    // first showing.
    m_panel->create();
    X11::setStickyToolWindow(m_panel);
    m_panel->installEventFilter(this);
    // Null when the QML has no child item; resizeToFit() then leaves the height alone.
    m_content = m_panel->contentItem()->childItems().value(0);
    if (m_content) {
        connect(m_content, &QQuickItem::implicitHeightChanged, this, [this] {
            // Queued: never from inside the bar's own change.
            QMetaObject::invokeMethod(this, &CapturePanelController::resizeToFit, Qt::QueuedConnection);
        });
    }

    if (X11::available())
        m_pasteKeycode = X11::keycodeOf(pasteKeyName, keysymV);

    m_fade = new QPropertyAnimation(m_panel, "opacity", this);
    m_fade->setDuration(fadeMs);

    m_pointer = new X11PointerWatcher(this);
    connect(m_pointer, &X11PointerWatcher::pressed, this, [this](QPoint at) {
        if (!isVisible())
            return;
        // The press is compared in device pixels, so the frame is scaled first. At ratio 2 a panel
        // of 680x120 at (620, 160) covers 1360x240 from (1240, 320); a press at (1300, 400) is
        // inside, though the unscaled frame would miss it and hide the panel.
        const QRect frame(m_panel->position() * m_panel->devicePixelRatio(), m_panel->size() * m_panel->devicePixelRatio());
        if (!frame.contains(at))
            hide();
    });
    connect(m_panel, &QWindow::activeChanged, this, [this] {
        if (m_panel && !m_panel->isActive() && isVisible()) {
            // Hidden on the next turn, once the focus has settled.
            const int generation = m_generation;
            QTimer::singleShot(0, this, [this, generation] {
                if (generation == m_generation && m_panel && !m_panel->isActive() && isVisible())
                    hide();
            });
        }
    });
    connect(m_panel, &QQuickWindow::frameSwapped, this, [this] {
        if (!m_timeNextFrame)
            return;
        m_timeNextFrame = false;
        Console::print(QStringLiteral("⏱ capture panel first frame %1 ms after the hot key")
                           .arg(double(m_timingStart.nsecsElapsed()) / 1e6, 0, 'f', 2));
    });
    connect(m_bar, &CaptureBarModel::dismissRequested, this, &CapturePanelController::hide);
    // The exchange empties m_pastedClipboard, so one read serves one save and the image data is
    // not held on to afterwards.
    connect(&AppEvents::shared(), &AppEvents::pasteImage, this, [this] {
        // The bar saves the clipboard's image only while it is on screen.
        if (isVisible())
            m_bar->saveImage(std::exchange(m_pastedClipboard, nullptr));
    });
}

CapturePanelController::~CapturePanelController()
{
    delete m_panel;
}

// Stays true during a fade-out, because the window is taken off the screen at the end of the fade.
bool CapturePanelController::isVisible() const
{
    return m_panel && m_panel->isVisible();
}

void CapturePanelController::show(uint32_t userTime)
{
    if (!m_panel)
        return;
    m_bar->reset();
    // The placeholder says whether an image waits on the clipboard, once its owner has said so.
    const int showing = m_generation + 1;
    // The answer is queued, so it arrives after m_generation has moved on to the number captured
    // here. From 3, this showing is 4; if Escape makes it 5 first, the answer is dropped.
    ClipboardReader::read(this, [this, showing](std::shared_ptr<const QMimeData> clipboard) {
        if (showing == m_generation)
            m_bar->setClipboardHasImage(clipboard && PasteboardImageReader::hasImage(*clipboard));
    });
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen && !QGuiApplication::screens().isEmpty())
        screen = QGuiApplication::screens().first();
    if (!screen)
        return;
    ++m_generation;
    const QRect available = screen->availableGeometry();
    const int w = m_panel->width();
    m_panel->setGeometry(available.x() + (available.width() - w) / 2, available.top() + topGap, w, initialHeight);
    // Transparent before it is mapped, so the panel does not flash at full opacity ahead of the
    // fade.
    m_panel->setOpacity(0);
    X11::activate(m_panel, userTime);
    fadeTo(1, false);
    setMonitors(true);
    // The bar may already be taller than the first height.
    QMetaObject::invokeMethod(this, &CapturePanelController::resizeToFit, Qt::QueuedConnection);
}

// The monitors stop even when nothing is visible. The generation stays as it is, since the end of
// the fade must still match it to take the window down.
void CapturePanelController::hide()
{
    if (!m_panel)
        return;
    setMonitors(false);
    if (!m_panel->isVisible())
        return;
    fadeTo(0, true);
}

// Leaves at once, without a fade. The new generation also discards clipboard reads still under
// way.
void CapturePanelController::orderOut()
{
    setMonitors(false);
    m_fade->stop();
    ++m_generation;
    if (m_panel)
        m_panel->hide();
}

void CapturePanelController::fadeTo(qreal opacity, bool orderOutAtEnd)
{
    m_fade->stop();
    // Drops the handler of an earlier fade-out, which would otherwise hide the panel at the end of
    // a fade-in or pile up with repeated hides.
    m_fade->disconnect(this);
    // Starts from the present opacity: a hide at 0.4 during the fade-in runs from 0.4 to 0 without
    // a jump.
    m_fade->setStartValue(m_panel->opacity());
    m_fade->setEndValue(opacity);
    if (orderOutAtEnd) {
        const int generation = m_generation;
        connect(m_fade, &QPropertyAnimation::finished, this, [this, generation] {
            if (generation == m_generation && m_panel)
                m_panel->hide();
        });
    }
    m_fade->start();
}

void CapturePanelController::setMonitors(bool on)
{
    if (on)
        m_pointer->start();
    else
        m_pointer->stop();
    m_keyMonitor = on;
}

void CapturePanelController::resizeToFit()
{
    if (!m_panel || !m_content)
        return;
    const qreal h = m_content->implicitHeight();
    // Differences up to half a pixel are ignored, so rounding up does not cause another resize:
    // 143.6 gives a height of 144, and the next call sees 0.4 and returns.
    if (h <= 0 || std::abs(h - m_panel->height()) <= 0.5)
        return;
    // The top edge, x and width stay; only the bottom moves.
    m_panel->setGeometry(m_panel->x(), m_panel->y(), m_panel->width(), int(std::ceil(h)));
}

bool CapturePanelController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_panel || event->type() != QEvent::KeyPress || !m_keyMonitor)
        return QObject::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() == Qt::Key_Escape) {
        orderOut();
        return true;
    }
    // Other keys go on to the window untouched.
    if (!isPasteKey(*key) || !(m_panel->isActive() || X11::hasFocus(m_panel)))
        return false;
    FileLogger::log(QStringLiteral("⌨️  Detected Ctrl+V key press, panel is key window"), logSource);
    // The field never pastes by itself: its paste would wait on the main
    // thread for the clipboard's owner. The text is put in when it has come.
    const int showing = m_generation;
    ClipboardReader::read(this, [this, showing](std::shared_ptr<const QMimeData> clipboard) {
        if (!clipboard) {
            FileLogger::log(QStringLiteral("✗ The clipboard's owner did not answer"), logSource);
            return;
        }
        if (showing != m_generation || !isVisible())
            return;
        // An image wins over text when the clipboard offers both.
        if (PasteboardImageReader::hasImage(*clipboard)) {
            FileLogger::log(QStringLiteral("✓ Image detected on pasteboard, posting notification"), logSource);
            // Stored before the signal goes out, because the handler connected in the constructor
            // takes it from here.
            m_pastedClipboard = clipboard;
            emit AppEvents::shared().pasteImage();
            return;
        }
        FileLogger::log(QStringLiteral("ℹ Ctrl+V pressed but no image on pasteboard, passing through"), logSource);
        if (clipboard->hasText())
            emit m_bar->pasteText(clipboard->text());
    });
    // The key is consumed before the clipboard has answered, whatever the answer turns out to be.
    return true;
}

bool CapturePanelController::isPasteKey(const QKeyEvent &key) const
{
    if (key.matches(QKeySequence::Paste))
        return true;
    if (!(key.modifiers() & Qt::ControlModifier))
        return false;
    // On X11 by the key's position, so Ctrl+V works in any layout (Cyrillic,
    // Greek, …); other modifiers may be held too (Ctrl+Shift+V counts).
    if (m_pasteKeycode)
        return key.nativeScanCode() == m_pasteKeycode;
    // Reached when no keycode was found, as without X11; the layout's own V decides then.
    return key.key() == Qt::Key_V;
}
