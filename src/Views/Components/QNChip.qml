import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components

// A filter chip that toggles `isSelected` on click.
AbstractButton {
    id: root
    property string label
    property bool isSelected: false

    leftPadding: 16
    rightPadding: 16
    topPadding: 6
    bottomPadding: 6
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    onClicked: isSelected = !isSelected

    contentItem: Text {
        text: root.label
        textFormat: Text.PlainText
        font.pixelSize: 14
        font.weight: Font.Bold
        color: root.isSelected ? "white" : QNColors.textPrimary
        horizontalAlignment: Text.AlignHCenter
        Behavior on color { ColorAnimation { duration: 100; easing: ZoMotion.easeOut } }
    }
    background: Rectangle {
        radius: Math.min(40, height / 2)
        color: root.isSelected ? QNColors.accent : QNColors.surface
        border.width: 1
        border.color: root.isSelected ? "transparent" : QNColors.line
        Behavior on color { ColorAnimation { duration: 100; easing: ZoMotion.easeOut } }
        Behavior on border.color { ColorAnimation { duration: 100; easing: ZoMotion.easeOut } }
    }
}
