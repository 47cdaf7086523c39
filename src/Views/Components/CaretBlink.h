#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>

// Stops the carets of every text field of the application blinking after a
// while without typing or clicking, as the desktop does (GNOME stops them after
// 10 s), and starts them again at the next key, click or change of focus. Each
// blink repaints the whole window: a field left focused (the search field after
// every Ask) would keep an open window busy for as long as it is open.
//
// Qt's text items (TextInput, TextEdit and the controls built on them) take the
// blink period from the style hints and follow its changes; a period of 0 holds
// the caret still and drawn. So one filter on the application serves every
// field, of every window, without a line in any of them.
class CaretBlink : public QObject {
public:
    static constexpr std::chrono::milliseconds desktopTimeout{10000};

    explicit CaretBlink(std::chrono::milliseconds timeout = desktopTimeout, QObject *parent = nullptr);
    ~CaretBlink() override;

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void stop();
    void resume();

    QTimer m_idle;
    // The desktop's blink period, given back when the user acts again; 0 while blinking.
    int m_stoppedPeriod = 0;
};
