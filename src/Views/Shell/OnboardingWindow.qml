import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Quenlo.Components

// The first-run window. Its screen comes later; finishing it hands over to the capture panel.
Window {
    title: "Welcome to Quenlo"
    width: 560
    height: 620
    minimumWidth: 560
    minimumHeight: 620
    maximumWidth: 560
    maximumHeight: 620
    flags: Qt.Window | Qt.WindowTitleHint | Qt.WindowCloseButtonHint | Qt.CustomizeWindowHint
    color: ZoColors.background

    Column {
        anchors.centerIn: parent
        spacing: 16
        Text {
            text: "Welcome to Quenlo"
            font.family: ZoFonts.system
            font.pixelSize: 22
            color: ZoColors.onSurface
        }
        Button {
            objectName: "onboardingDone"
            text: "Get started"
            onClicked: shell.onboardingDone()
        }
    }
}
