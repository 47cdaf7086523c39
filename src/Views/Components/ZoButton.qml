import QtQuick
import QtQuick.Layouts
import Quenlo.Components

// The button of empty states: label (and optional icon) on a rounded fill by variant.
// A disabled button keeps tracking the pointer (it still scales) but never emits clicked.
Item {
    id: root
    property string label
    property string iconName: ""
    property string variant: "primary" // primary, secondary, ghost, destructive
    property bool fullWidth: false
    property bool disabled: false
    property bool hovering: false
    signal clicked()

    readonly property color textColor: disabled ? ZoColors.disabled
        : variant === "secondary" ? ZoColors.onSurface
        : variant === "ghost" ? ZoColors.accentText : "white"
    readonly property color fillColor: {
        if (disabled)
            return Qt.rgba(ZoColors.disabled.r, ZoColors.disabled.g, ZoColors.disabled.b, ZoColors.disabled.a * 0.1)
        switch (variant) {
        case "secondary": return hovering ? ZoColors.hoverFill : ZoColors.raised
        case "ghost": return hovering ? ZoColors.accentTint : "transparent"
        case "destructive": return hovering ? Qt.rgba(0xC2 / 255, 0x3B / 255, 0x29 / 255, 0.85) : "#C23B29"
        default: return hovering ? ZoColors.accentActive : ZoColors.accent
        }
    }
    readonly property color strokeColor: variant === "secondary" ? ZoColors.border
        : variant === "ghost" ? Qt.rgba(ZoColors.accent.r, ZoColors.accent.g, ZoColors.accent.b, 0.5) : "transparent"

    implicitWidth: row.implicitWidth + 32
    Layout.fillWidth: fullWidth
    implicitHeight: row.implicitHeight + 18
    scale: hovering ? 0.97 : 1

    Behavior on scale { NumberAnimation { duration: ZoMotion.micro.duration; easing: ZoMotion.micro.easing } }

    Rectangle {
        id: background
        anchors.fill: parent
        radius: 8
        color: root.fillColor
        border.width: root.strokeColor.a > 0 ? 1 : 0
        border.color: root.strokeColor
        Behavior on color { ColorAnimation { duration: ZoMotion.quick.duration; easing: ZoMotion.quick.easing } }
    }

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        ZoIcon {
            anchors.verticalCenter: parent.verticalCenter
            name: root.iconName
            size: 13
            color: root.textColor
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: root.label
            textFormat: Text.PlainText
            font.pixelSize: 16
            font.weight: Font.Medium
            color: root.textColor
        }
    }

    HoverHandler {
        id: hover
        onHoveredChanged: root.hovering = hovered
    }
    TapHandler {
        onTapped: if (!root.disabled && root.enabled) root.clicked()
    }
}
