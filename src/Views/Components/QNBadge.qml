import QtQuick
import Quenlo.Components

// A small status label: normal, success, warning or danger.
Rectangle {
    id: root
    property string text
    property string style: "normal"
    readonly property color styleColor: style === "success" ? QNColors.success
        : style === "warning" ? QNColors.warning
        : style === "danger" ? QNColors.danger : QNColors.accent

    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 8
    radius: 4
    color: Qt.rgba(styleColor.r, styleColor.g, styleColor.b, 0.15)

    Text {
        id: label
        anchors.centerIn: parent
        text: root.text
        textFormat: Text.PlainText
        font.pixelSize: 12
        font.weight: Font.Bold
        color: root.styleColor
    }
}
