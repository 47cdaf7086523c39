import QtQuick
import Quenlo.Components

// What a list shows when it has nothing: icon, title, subtitle and an optional button
// (set `actionLabel`; the button emits `action`).
Item {
    id: root
    property string iconName
    property string title
    property string subtitle
    property string actionLabel: ""
    signal action()

    implicitWidth: Math.min(320, column.implicitWidth + 64)
    implicitHeight: column.implicitHeight + 64

    Column {
        id: column
        anchors.centerIn: parent
        width: Math.min(256, Math.max(titleText.implicitWidth, subtitleText.implicitWidth, button.visible ? button.implicitWidth : 0))
        spacing: 16
        ZoIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: root.iconName
            size: 36
            color: Qt.rgba(ZoColors.muted.r, ZoColors.muted.g, ZoColors.muted.b, 0.6)
        }
        Column {
            width: parent.width
            spacing: 4
            Text {
                id: titleText
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: root.title
                textFormat: Text.PlainText
                font.pixelSize: 17
                font.weight: Font.Medium
                color: ZoColors.onSurface
            }
            Text {
                id: subtitleText
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: root.subtitle
                textFormat: Text.PlainText
                font.pixelSize: 16
                color: ZoColors.muted
            }
        }
        ZoButton {
            id: button
            anchors.horizontalCenter: parent.horizontalCenter
            visible: root.actionLabel !== ""
            label: root.actionLabel
            variant: "secondary"
            onClicked: root.action()
        }
    }
}
