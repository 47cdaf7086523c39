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
        onTagsChanged: {
            if (root.settings)
                root.settings.notifyTagsChanged()
            root.syncChips()
        }
    }

    // The chips follow the tag list by their text, so a tag that comes fades in and
    // one that goes fades out while the others stay as they are.
    ListModel { id: chips }
    property bool chipsReady: false
    function syncChips() {
        const tags = tagsModel.tags
        let at = 0
        for (let t = 0; t < tags.length; ++t) {
            while (at < chips.count && chips.get(at).leaving)
                ++at
            let found = -1
            for (let k = at; k < chips.count; ++k) {
                if (!chips.get(k).leaving && chips.get(k).tag === tags[t]) {
                    found = k
                    break
                }
            }
            if (found < 0) {
                chips.insert(at, { tag: tags[t], leaving: false })
            } else {
                for (let k = at; k < found; ++k)
                    chips.setProperty(k, "leaving", true)
                at = found
            }
            ++at
        }
        for (let k = at; k < chips.count; ++k)
            chips.setProperty(k, "leaving", true)
    }
    Component.onCompleted: {
        syncChips()
        chipsReady = true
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
            model: chips
            Rectangle {
                id: chip
                required property int index
                required property string tag
                required property bool leaving
                readonly property string modelData: tag
                // Chips there when the section opens come with it; later ones fade in.
                property bool entered: !root.chipsReady
                objectName: leaving ? "" : "tagChip:" + modelData
                opacity: entered && !leaving ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: ZoMotion.fade.duration; easing: ZoMotion.fade.easing } }
                Component.onCompleted: entered = true
                onOpacityChanged: if (leaving && opacity === 0) chips.remove(index)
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
                        objectName: chip.leaving ? "" : "removeTag:" + chip.modelData
                        enabled: !chip.leaving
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
