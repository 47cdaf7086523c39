import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components

// A labelled one-line field with a clear button while it holds text.
Column {
    id: root
    property string placeholder
    property string text
    property string label: ""
    readonly property bool focused: field.activeFocus
    readonly property Item input: field

    spacing: 8

    Text {
        visible: root.label !== ""
        text: root.label
        textFormat: Text.PlainText
        font.pixelSize: 14
        font.weight: Font.Bold
        color: QNColors.textPrimary
    }
    Rectangle {
        id: box
        width: root.width > 0 ? root.width : implicitWidth
        implicitWidth: 320
        implicitHeight: Math.max(field.implicitHeight, clear.height) + 20
        radius: 8
        color: QNColors.surface
        border.color: root.focused ? QNColors.accent : QNColors.line
        border.width: root.focused ? 2 : 1

        TextField {
            id: field
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 32 - (clear.visible ? clear.width + 8 : 0)
            text: root.text
            placeholderText: root.placeholder
            placeholderTextColor: QNColors.textSecondary
            font.pixelSize: 16
            color: QNColors.textPrimary
            background: null
            padding: 0
            selectByMouse: true
            onTextEdited: root.text = text
        }
        AbstractButton {
            id: clear
            objectName: "clearButton"
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            visible: root.text !== ""
            width: 16
            height: 16
            contentItem: ZoIcon { name: "xmark.circle.fill"; size: 16; color: QNColors.textSecondary }
            onClicked: root.text = ""
        }
    }
}
