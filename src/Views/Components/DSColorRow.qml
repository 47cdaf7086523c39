import QtQuick
import Quenlo.Components

// One palette role: swatch, name (grey when the colour equals `on`) and hex text.
Item {
    id: root
    property string name
    property color color
    property color on
    property bool bordered: false
    readonly property string hexText: ZoColors.hexString(color)
    // The platform's standard grey.
    readonly property color grey: "#8E8E93"

    implicitWidth: 400
    implicitHeight: 32

    Rectangle {
        id: swatch
        objectName: "swatch"
        width: 32
        height: 32
        anchors.verticalCenter: parent.verticalCenter
        radius: 8
        color: root.color
        border.width: root.bordered ? 1 : 0
        border.color: Qt.rgba(root.grey.r, root.grey.g, root.grey.b, 0.3)
    }
    Text {
        anchors.left: swatch.right
        anchors.leftMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        text: root.name
        textFormat: Text.PlainText
        font.family: ZoFonts.mono
        font.pixelSize: 13
        color: Qt.colorEqual(root.color, root.on) ? root.grey : root.color
    }
    Text {
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        text: root.hexText
        textFormat: Text.PlainText
        font.pixelSize: 12
        color: Qt.rgba(root.grey.r, root.grey.g, root.grey.b, 0.6)
    }
}
