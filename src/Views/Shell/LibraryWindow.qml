import QtQuick
import QtQuick.Window
import Quenlo.Components
import Quenlo.Shell

// The library window. Its screen comes later; Escape that reaches the window
// itself becomes the escape notification.
Window {
    id: window
    title: "Quenlo"
    width: 980
    height: 640
    minimumWidth: 700
    minimumHeight: 560
    color: "#F7F4ED"

    Shortcut {
        sequence: "Escape"
        context: Qt.WindowShortcut
        onActivated: AppEvents.postEscapePressed()
    }

    Text {
        anchors.centerIn: parent
        text: "Library"
        font.family: ZoFonts.system
        font.pixelSize: 17
        color: ZoColors.muted
    }
}
