import QtQuick
import QtQuick.Window

// The capture panel's window. The controller sets its flags, place and size;
// its one child is the bar, whose height the window follows.
Window {
    id: window
    required property var bar
    width: 680
    height: 120
    color: "transparent"
    title: "Quenlo Capture"

    CaptureBar {
        bar: window.bar
    }
}
