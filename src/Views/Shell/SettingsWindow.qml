import QtQuick
import QtQuick.Window
import Quenlo.Components
import Quenlo.Settings

// The settings window: closable, neither minimised nor maximised.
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

    SettingsView { anchors.fill: parent }
}
