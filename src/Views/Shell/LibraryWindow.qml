import QtQuick
import QtQuick.Window
import Quenlo.Components
import Quenlo.Library
import Quenlo.Shell

// The library window: its content is the library view, built once and kept
// while the window is ordered out. Escape that reaches the window itself
// becomes the escape notification.
Window {
    id: window
    title: "Quenlo"
    width: 980
    height: 640
    minimumWidth: 780
    minimumHeight: 600
    color: ZoColors.dark ? ZoColors.backdrop : "#F7F4ED"

    Shortcut {
        sequence: "Escape"
        context: Qt.WindowShortcut
        onActivated: AppEvents.postEscapePressed()
    }

    LibraryView {
        id: library
        objectName: "libraryView"
        anchors.fill: parent
        onCloseRequested: shell.hideLibraryWindows()
    }

    // The search is wired when the window comes on screen, not when it is built
    // as well: that searched the whole library twice as the window first showed.
    onVisibleChanged: if (visible) library.shown(); else library.hidden()
}
