import QtQuick
import QtQuick.Window
import Quenlo.Components

// The settings window: closable, neither minimised nor maximised. Its screen comes later.
Window {
    title: "Quenlo Settings"
    width: 460
    height: 640
    minimumWidth: 460
    minimumHeight: 640
    maximumWidth: 460
    maximumHeight: 640
    flags: Qt.Window | Qt.WindowTitleHint | Qt.WindowCloseButtonHint | Qt.CustomizeWindowHint
    color: ZoColors.background

    Text {
        anchors.centerIn: parent
        text: "Settings"
        font.family: ZoFonts.system
        font.pixelSize: 17
        color: ZoColors.muted
    }
}
