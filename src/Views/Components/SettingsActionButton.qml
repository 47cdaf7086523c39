import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components

// A text button of the settings sections, outlined in its tint only while the pointer rests on it.
AbstractButton {
    id: root
    property string label
    property color tint: ZoColors.onSurface

    // The label is also the name a screen reader reads.
    text: label
    hoverEnabled: true
    leftPadding: 16
    rightPadding: 16
    topPadding: 8
    bottomPadding: 8
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    // A button that cannot be pressed now says so.
    opacity: enabled ? 1 : 0.4

    contentItem: Text {
        text: root.label
        textFormat: Text.PlainText
        font.family: ZoFonts.system
        font.pixelSize: 14
        color: root.hovered ? root.tint : ZoColors.muted
        Behavior on color { ColorAnimation { duration: 100; easing.type: Easing.OutQuad } }
    }
    background: Rectangle {
        radius: 12
        color: "transparent"
        border.width: 1
        border.color: Qt.rgba(root.tint.r, root.tint.g, root.tint.b, root.hovered ? 0.5 : 0)
        Behavior on border.color { ColorAnimation { duration: 100; easing.type: Easing.OutQuad } }
    }
}
