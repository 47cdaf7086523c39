import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components

// The data screens' linear progress bar, drawn from the palette so that a bar
// (a finished one too) looks the same in light and in dark.
ProgressBar {
    id: bar
    property color tint: ZoColors.accent
    from: 0
    to: 1
    implicitHeight: 6
    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 6
        radius: 3
        color: Qt.rgba(ZoColors.muted.r, ZoColors.muted.g, ZoColors.muted.b, 0.25)
    }
    contentItem: Item {
        implicitHeight: 6
        Rectangle {
            width: bar.visualPosition * parent.width
            height: parent.height
            radius: 3
            color: bar.tint
        }
    }
}
