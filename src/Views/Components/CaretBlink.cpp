#include "Views/Components/CaretBlink.h"

#include <QEvent>
#include <QGuiApplication>
#include <QStyleHints>

CaretBlink::CaretBlink(std::chrono::milliseconds timeout, QObject *parent) : QObject(parent)
{
    m_idle.setSingleShot(true);
    m_idle.setInterval(timeout);
    connect(&m_idle, &QTimer::timeout, this, &CaretBlink::stop);
    QCoreApplication::instance()->installEventFilter(this);
    m_idle.start();
}

CaretBlink::~CaretBlink()
{
    if (QCoreApplication::instance()) {
        QCoreApplication::instance()->removeEventFilter(this);
        resume();
    }
}

bool CaretBlink::eventFilter(QObject *, QEvent *event)
{
    switch (event->type()) {
    // A key the window's shortcuts take never arrives as a key press: its
    // shortcut override, sent first, still counts as typing.
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    // A field focused by the program (a pane that opens, a window shown by the
    // global hot key) blinks to be found.
    case QEvent::FocusIn:
        resume();
        m_idle.start();
        break;
    default:
        break;
    }
    return false;
}

void CaretBlink::stop()
{
    QStyleHints *hints = QGuiApplication::styleHints();
    const int period = hints->cursorFlashTime();
    // A desktop that does not blink its carets has nothing to stop.
    if (period <= 0)
        return;
    m_stoppedPeriod = period;
    hints->setCursorFlashTime(0);
}

void CaretBlink::resume()
{
    if (m_stoppedPeriod == 0)
        return;
    QGuiApplication::styleHints()->setCursorFlashTime(m_stoppedPeriod);
    m_stoppedPeriod = 0;
}
