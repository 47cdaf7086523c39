import QtQuick
import Quenlo.Components

// One step of the spacing scale: a square of `size` above its label.
Column {
    id: root
    property string label
    property real size

    spacing: 16

    Rectangle {
        anchors.horizontalCenter: parent.horizontalCenter
        width: root.size
        height: root.size
        color: Qt.rgba(ZoColors.accent.r, ZoColors.accent.g, ZoColors.accent.b, 0.3)
    }
    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        text: root.label
        textFormat: Text.PlainText
        font.pixelSize: 12
        color: ZoColors.muted
    }
}
