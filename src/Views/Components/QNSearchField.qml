import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components

// The library's search capsule: magnifying glass, one-line field, then either the Ask
// hint (Ctrl+Return emits `asked`) or, with text, a clear button.
Rectangle {
    id: root
    property string placeholder
    property string text
    property bool askHint: false
    property bool focused: false
    readonly property Item input: field.input
    signal asked()

    implicitWidth: 280
    implicitHeight: row.implicitHeight + 16
    radius: height / 2
    color: ZoColors.fieldFill
    border.color: focused ? ZoColors.accent : ZoColors.border
    border.width: focused ? 1.5 : 1

    Behavior on border.color { ColorAnimation { duration: ZoMotion.quick.duration; easing: ZoMotion.quick.easing } }
    Behavior on border.width { NumberAnimation { duration: ZoMotion.quick.duration; easing: ZoMotion.quick.easing } }

    Row {
        id: row
        x: 16
        width: parent.width - 32
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        ZoIcon {
            id: glass
            anchors.verticalCenter: parent.verticalCenter
            name: "magnifyingglass"
            size: 13
            color: ZoColors.muted
        }
        ScrollingTextField {
            id: field
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - glass.width - row.spacing - (trailing.width > 0 ? trailing.width + row.spacing : 0)
            placeholder: root.placeholder
            onTextChanged: if (root.text !== text) root.text = text
            onIsFocusedChanged: root.focused = isFocused
            // The platform's primary and tertiary label colours.
            textColor: ZoColors.dark ? Qt.rgba(1, 1, 1, 0.85) : Qt.rgba(0, 0, 0, 0.85)
            placeholderColor: ZoColors.dark ? Qt.rgba(1, 1, 1, 0.25) : Qt.rgba(0, 0, 0, 0.26)
            font: Qt.font({ family: ZoFonts.system, pixelSize: 14 })
        }
        Item {
            id: trailing
            anchors.verticalCenter: parent.verticalCenter
            width: hint.opacity > 0 ? hint.implicitWidth : clear.opacity > 0 ? clear.implicitWidth : 0
            height: Math.max(hint.implicitHeight, clear.implicitHeight)
            AbstractButton {
                id: hint
                objectName: "askHint"
                anchors.verticalCenter: parent.verticalCenter
                opacity: root.askHint ? 1 : 0
                visible: opacity > 0
                enabled: root.askHint
                contentItem: Text {
                    text: "Ask  Ctrl+Return"
                    font.pixelSize: 12
                    color: ZoColors.accent
                }
                onClicked: root.asked()
                Behavior on opacity { NumberAnimation { duration: ZoMotion.quick.duration; easing: ZoMotion.quick.easing } }
            }
            AbstractButton {
                id: clear
                objectName: "clearButton"
                anchors.verticalCenter: parent.verticalCenter
                opacity: !root.askHint && root.text !== "" ? 1 : 0
                visible: opacity > 0
                enabled: !root.askHint && root.text !== ""
                implicitWidth: 14
                implicitHeight: 14
                contentItem: ZoIcon { name: "xmark.circle.fill"; size: 14; color: ZoColors.muted }
                onClicked: root.text = ""
                Behavior on opacity { NumberAnimation { duration: ZoMotion.quick.duration; easing: ZoMotion.quick.easing } }
            }
        }
    }

    // The field writes its own text as the user types; a Binding element (unlike a plain
    // binding) survives that, so text set from outside keeps reaching the field.
    Binding { target: field; property: "text"; value: root.text }

    Shortcut {
        sequences: ["Ctrl+Return", "Ctrl+Enter"]
        enabled: root.askHint
        onActivated: root.asked()
    }
}
