import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components

// The application's text field: optional leading icon, the entry, an optional trailing
// `accessory` item; a focus ring in the accent colour. `externalFocus` mirrors the focus
// both ways when `hasExternalFocus` is set.
Item {
    id: root
    property string placeholder
    property string text
    property string iconName: ""
    property int axis: Qt.Horizontal
    property bool isSecure: false
    property font font: Qt.font({ family: ZoFonts.system, pixelSize: 16 })
    property bool hasExternalFocus: false
    property bool externalFocus: false
    property Component accessory: null
    readonly property bool focused: entry.item ? entry.item.activeFocus : false
    readonly property Item input: entry.item
    signal submitted()

    function forceFocus() { if (entry.item) entry.item.forceActiveFocus() }

    implicitWidth: 240
    implicitHeight: row.implicitHeight + 24

    onExternalFocusChanged: {
        if (!hasExternalFocus || externalFocus === focused)
            return
        if (externalFocus)
            forceFocus()
        else if (entry.item)
            entry.item.focus = false
    }
    onFocusedChanged: if (hasExternalFocus && externalFocus !== focused) externalFocus = focused

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: root.focused ? ZoColors.fieldFill : ZoColors.background
        border.color: root.focused ? ZoColors.accent : ZoColors.border
        border.width: root.focused ? 1.5 : 1
        Behavior on color { ColorAnimation { duration: ZoMotion.quick.duration; easing: ZoMotion.quick.easing } }
        Behavior on border.color { ColorAnimation { duration: ZoMotion.quick.duration; easing: ZoMotion.quick.easing } }
    }

    Row {
        id: row
        x: 10
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width - 20
        spacing: 8
        ZoIcon {
            id: icon
            anchors.verticalCenter: parent.verticalCenter
            name: root.iconName
            size: 13
            color: ZoColors.muted
        }
        Loader {
            id: entry
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - (icon.visible ? icon.width + row.spacing : 0)
                   - (trailing.item ? trailing.width + row.spacing : 0)
            sourceComponent: root.isSecure || root.axis === Qt.Horizontal ? lineEntry : areaEntry
        }
        Loader {
            id: trailing
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: root.accessory
        }
    }

    Component {
        id: lineEntry
        TextField {
            text: root.text
            placeholderText: root.placeholder
            placeholderTextColor: ZoColors.muted
            echoMode: root.isSecure ? TextInput.Password : TextInput.Normal
            font: root.font
            color: ZoColors.onSurface
            background: null
            padding: 0
            selectByMouse: true
            onTextEdited: root.text = text
            onAccepted: root.submitted()
        }
    }
    Component {
        id: areaEntry
        TextArea {
            text: root.text
            placeholderText: root.placeholder
            placeholderTextColor: ZoColors.muted
            font: root.font
            color: ZoColors.onSurface
            background: null
            padding: 0
            wrapMode: TextEdit.Wrap
            selectByMouse: true
            onTextChanged: if (root.text !== text) root.text = text
            Keys.onReturnPressed: (event) => {
                if (event.modifiers & Qt.ShiftModifier)
                    event.accepted = false
                else
                    root.submitted()
            }
        }
    }
}
