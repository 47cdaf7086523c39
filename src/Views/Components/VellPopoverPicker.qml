import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components

// Shows the chosen option; a click opens the option list below it. Options are matched
// by their `id` (or by value when they have none); `label(option)` gives the text shown.
Hoverable {
    id: root
    property var options: []
    property var label: function (option) { return String(option) }
    property var selection
    property bool showPopover: false
    readonly property Item list: rows
    animation: QtObject {
        readonly property int duration: 120
        readonly property var easing: ZoMotion.easeOut
    }

    function idOf(option) {
        return option !== null && typeof option === "object" && option.id !== undefined ? option.id : option
    }
    function isSelected(option) { return idOf(option) === idOf(selection) }
    function choose(option) {
        selection = option
        showPopover = false
    }

    implicitWidth: control.implicitWidth
    implicitHeight: control.implicitHeight

    AbstractButton {
        id: control
        objectName: "pickerControl"
        leftPadding: 10
        rightPadding: 10
        topPadding: 10
        bottomPadding: 10
        width: root.width
        implicitWidth: implicitContentWidth + leftPadding + rightPadding
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        onClicked: root.showPopover = !root.showPopover
        contentItem: Row {
            spacing: 6
            Text {
                id: chosen
                anchors.verticalCenter: parent.verticalCenter
                text: root.label(root.selection)
                textFormat: Text.PlainText
                font.pixelSize: 13
                color: QUColors.textPrimary
            }
            Item {
                width: Math.max(32, control.availableWidth - chosen.implicitWidth - chevron.width - 12)
                height: 1
            }
            ZoIcon {
                id: chevron
                anchors.verticalCenter: parent.verticalCenter
                name: "chevron.up.chevron.down"
                size: 10
                color: QUColors.textSecondary
            }
        }
        background: Rectangle {
            radius: 8
            color: root.hovering ? Qt.rgba(QUColors.textSecondary.r, QUColors.textSecondary.g, QUColors.textSecondary.b, 0.06) : "transparent"
            border.color: QUColors.border
            border.width: 1
            Behavior on color { ColorAnimation { duration: 120; easing: ZoMotion.easeOut } }
        }
    }

    Popup {
        id: popup
        objectName: "pickerPopover"
        y: control.height + 6
        width: 220
        padding: 0
        topPadding: 4
        bottomPadding: 4
        visible: root.showPopover
        onClosed: root.showPopover = false
        closePolicy: Popup.CloseOnPressOutsideParent | Popup.CloseOnEscape
        background: Rectangle {
            radius: 10
            color: QUColors.dark ? "#2C2C30" : "#FFFFFF"
            border.color: QUColors.border
            border.width: 1
        }
        contentItem: Column {
            id: rows
            spacing: 0
            Repeater {
                model: root.options
                Column {
                    id: rowColumn
                    required property var modelData
                    required property int index
                    width: 220
                    AbstractButton {
                        objectName: "pickerRow:" + root.label(rowColumn.modelData)
                        width: parent.width
                        leftPadding: 16
                        rightPadding: 16
                        topPadding: 10
                        bottomPadding: 10
                        implicitHeight: implicitContentHeight + topPadding + bottomPadding
                        onClicked: root.choose(rowColumn.modelData)
                        contentItem: Item {
                            implicitHeight: Math.max(rowText.implicitHeight, check.height)
                            Text {
                                id: rowText
                                anchors.left: parent.left
                                anchors.verticalCenter: parent.verticalCenter
                                text: root.label(rowColumn.modelData)
                                textFormat: Text.PlainText
                                font.pixelSize: 13
                                color: root.isSelected(rowColumn.modelData) ? QUColors.accent
                                     : (QUColors.dark ? Qt.rgba(1, 1, 1, 0.85) : Qt.rgba(0, 0, 0, 0.85))
                            }
                            ZoIcon {
                                id: check
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                visible: root.isSelected(rowColumn.modelData)
                                name: "checkmark"
                                size: 11
                                color: QUColors.dark ? QUColors.accent : QUColors.accentDeep
                            }
                        }
                    }
                    Rectangle {
                        visible: rowColumn.index < root.options.length - 1
                        width: parent.width
                        height: 1
                        color: QUColors.border
                        opacity: 0.4
                    }
                }
            }
        }
    }
}
