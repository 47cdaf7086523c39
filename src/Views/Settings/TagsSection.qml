import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components
import Quenlo.SettingsModels

// The "Tags" section: the core tags as removable chips, an add field with its
// counter, and a reset to the built-in list. Every change is stored at once.
Column {
    id: root
    objectName: "tagsSection"
    property SettingsViewModel settings
    readonly property TagsSectionModel model: tagsModel

    spacing: 16

    TagsSectionModel {
        id: tagsModel
        onTagsChanged: if (root.settings) root.settings.notifyTagsChanged()
    }

    SettingsLabel {
        width: parent.width
        wrapMode: Text.WordWrap
        text: "Tags are matched against new saves automatically. AI extraction refines them later."
    }

    FlowLayout {
        objectName: "tagChips"
        width: parent.width
        spacing: 8
        Repeater {
            model: tagsModel.tags
            Rectangle {
                id: chip
                required property string modelData
                objectName: "tagChip:" + modelData
                width: chipRow.implicitWidth + 16
                height: chipRow.implicitHeight + 8
                implicitWidth: width
                implicitHeight: height
                radius: height / 2
                color: Qt.rgba(ZoColors.border.r, ZoColors.border.g, ZoColors.border.b, 0.3)
                Row {
                    id: chipRow
                    anchors.centerIn: parent
                    spacing: 4
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: chip.modelData
                        textFormat: Text.PlainText
                        font.family: ZoFonts.system
                        font.pixelSize: 12
                        color: ZoColors.onSurface
                    }
                    AbstractButton {
                        objectName: "removeTag:" + chip.modelData
                        anchors.verticalCenter: parent.verticalCenter
                        width: 8
                        height: 8
                        onClicked: tagsModel.removeTag(chip.modelData)
                        background: null
                        contentItem: ZoIcon { name: "ph-x"; size: 8; color: ZoColors.muted }
                    }
                }
            }
        }
    }

    Row {
        objectName: "addRow"
        spacing: 8
        TextField {
            id: addField
            objectName: "addTagField"
            anchors.verticalCenter: parent.verticalCenter
            width: 120
            placeholderText: "Add tag"
            placeholderTextColor: ZoColors.muted
            font.family: ZoFonts.system
            font.pixelSize: 12
            color: ZoColors.onSurface
            background: null
            padding: 0
            selectByMouse: true
            onTextEdited: tagsModel.newTag = text
            onAccepted: tagsModel.submit()
        }
        Binding { target: addField; property: "text"; value: tagsModel.newTag }
        Text {
            objectName: "tagCounter"
            anchors.verticalCenter: parent.verticalCenter
            text: tagsModel.counterText
            font.family: ZoFonts.system
            font.pixelSize: 12
            color: tagsModel.isFull ? ZoColors.onSurface : ZoColors.muted
        }
        AbstractButton {
            objectName: "addTagButton"
            anchors.verticalCenter: parent.verticalCenter
            width: 16
            height: 16
            enabled: tagsModel.canAdd
            opacity: enabled ? 1 : 0.4
            onClicked: tagsModel.addTag()
            background: null
            contentItem: ZoIcon { name: "ph-plus"; size: 16; color: ZoColors.muted }
        }
    }

    SettingsActionButton {
        objectName: "resetTags"
        label: "Reset to defaults"
        tint: ZoColors.onSurface
        onClicked: tagsModel.resetToDefaults()
    }
}
