import QtQuick
import QtQuick.Window
import Quenlo.Components
import Quenlo.Settings

// The first-run window; finishing the guide hands over to the capture panel.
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

    OnboardingView {
        anchors.fill: parent
        onDone: shell.onboardingDone()
    }
}
