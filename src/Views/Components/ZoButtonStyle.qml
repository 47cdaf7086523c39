import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components

// A button dressed in the application style: `text`, `variant` and the usual
// enabled flag; it shrinks to 0.97 while pressed.
AbstractButton {
    id: root
    property string variant: "primary" // primary, secondary, destructive, link

    readonly property bool active: enabled
    readonly property color textColor: !active ? ZoColors.disabled
        : variant === "secondary" ? ZoColors.onSurface
        : variant === "link" ? ZoColors.accent : "white"
    readonly property color fillColor: {
        if (!active)
            return Qt.rgba(ZoColors.disabled.r, ZoColors.disabled.g, ZoColors.disabled.b, ZoColors.disabled.a * 0.1)
        switch (variant) {
        case "secondary": return pressed ? ZoColors.hoverFill : ZoColors.raised
        case "destructive": return pressed ? Qt.rgba(0xC2 / 255, 0x3B / 255, 0x29 / 255, 0.85) : "#C23B29"
        case "link": return "transparent"
        default: return pressed ? ZoColors.accentActive : ZoColors.accent
        }
    }
    readonly property color strokeColor: active && variant === "secondary" ? ZoColors.border : "transparent"

    leftPadding: 16
    rightPadding: 16
    topPadding: 9
    bottomPadding: 9
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    scale: pressed ? 0.97 : 1
    hoverEnabled: true

    Behavior on scale { NumberAnimation { duration: ZoMotion.micro.duration; easing: ZoMotion.micro.easing } }

    HoverHandler { cursorShape: Qt.PointingHandCursor }

    contentItem: Text {
        text: root.text
        textFormat: Text.PlainText
        font.pixelSize: 16
        font.weight: Font.Medium
        color: root.textColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    background: Item {
        DropShadowLayer {
            target: fill
            visible: root.variant === "primary"
            color: Qt.rgba(0, 0, 0, 0.05)
            radius: 1
            horizontalOffset: 0
            verticalOffset: 1
        }
        Rectangle {
            id: fill
            anchors.fill: parent
            radius: 8
            color: root.fillColor
            border.width: root.strokeColor.a > 0 ? 1 : 0
            border.color: root.strokeColor
        }
        // The highlight line along the top edge of an enabled primary button.
        Rectangle {
            visible: root.variant === "primary" && root.active
            x: 1
            y: 1
            width: parent.width - 2
            height: 1
            radius: 0.5
            color: Qt.rgba(1, 1, 1, 0.15)
        }
    }
}
