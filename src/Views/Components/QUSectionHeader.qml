import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components

// A small upper-case section title with an optional text action at the trailing edge
// (set `actionLabel`; the button emits `action`).
Item {
    id: root
    property string title
    property string actionLabel: ""
    signal action()

    implicitWidth: titleText.implicitWidth + (button.visible ? button.implicitWidth + 8 : 0)
    implicitHeight: Math.max(titleText.implicitHeight, button.visible ? button.implicitHeight : 0)

    Text {
        id: titleText
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        text: root.title.toUpperCase()
        textFormat: Text.PlainText
        font.pixelSize: 10
        font.weight: Font.DemiBold
        font.letterSpacing: 0.8
        color: QUColors.textSecondary
    }
    AbstractButton {
        id: button
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        visible: root.actionLabel !== ""
        contentItem: Text {
            text: root.actionLabel
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: QUColors.accentDeep
        }
        onClicked: root.action()
    }
}
