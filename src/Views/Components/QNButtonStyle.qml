import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components

// A pill button of the QN family: `text` and `variant`; drawn at 0.45 opacity when disabled.
AbstractButton {
    id: root
    property string variant: "primary" // primary, secondary, destructive, link

    readonly property color fillColor: {
        switch (variant) {
        case "secondary": return pressed ? Qt.rgba(QNColors.accent.r, QNColors.accent.g, QNColors.accent.b, 0.08) : "transparent"
        case "destructive": return pressed ? Qt.rgba(QNColors.danger.r, QNColors.danger.g, QNColors.danger.b, 0.85) : QNColors.danger
        case "link": return "transparent"
        default: return pressed ? Qt.rgba(QNColors.accent.r, QNColors.accent.g, QNColors.accent.b, 0.85) : QNColors.accent
        }
    }
    readonly property color textColor: variant === "secondary" || variant === "link" ? QNColors.accent : "white"

    leftPadding: 24
    rightPadding: 24
    topPadding: 10
    bottomPadding: 10
    implicitWidth: Math.max(80, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    scale: pressed ? 0.97 : 1
    opacity: enabled ? 1 : 0.45

    Behavior on scale { NumberAnimation { duration: 100; easing: ZoMotion.easeOut } }

    contentItem: Text {
        text: root.text
        textFormat: Text.PlainText
        font.pixelSize: 16
        font.weight: Font.Bold
        color: root.textColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        Behavior on color { ColorAnimation { duration: 100; easing: ZoMotion.easeOut } }
    }
    background: Rectangle {
        radius: Math.min(40, height / 2)
        color: root.fillColor
        border.width: root.variant === "secondary" ? 2 : 0
        border.color: QNColors.accent
        Behavior on color { ColorAnimation { duration: 100; easing: ZoMotion.easeOut } }
    }
}
