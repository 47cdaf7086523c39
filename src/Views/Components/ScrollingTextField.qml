import QtQuick
import Quenlo.Components

// A bare one-line field whose text scrolls sideways under the caret instead of wrapping.
// It draws only its text; `isFocused` reports whether it is being edited (the owner draws
// the ring). Writing `text` from outside with the same value leaves caret and selection alone.
Item {
    id: root
    property string placeholder
    property string text
    property bool isFocused: false
    property color textColor: ZoColors.onSurface
    property color placeholderColor: ZoColors.muted
    property font font: Qt.font({ family: ZoFonts.system, pixelSize: 14 })
    readonly property Item input: input

    implicitWidth: 120
    implicitHeight: input.implicitHeight
    clip: true

    TextInput {
        id: input
        // A screen reader names the field by its placeholder and reads what it holds.
        Accessible.role: Accessible.EditableText
        Accessible.name: root.placeholder
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        text: root.text
        font: root.font
        color: root.textColor
        selectByMouse: true
        autoScroll: true
        onTextEdited: root.text = text
        onActiveFocusChanged: root.isFocused = activeFocus
    }
    Text {
        anchors.fill: input
        visible: input.text === ""
        text: root.placeholder
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font: root.font
        color: root.placeholderColor
    }
}
