import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components
import Quenlo.Library
import Quenlo.Shell

// The library's sidebar: the brand mark and the toggle, then the tags; a tag
// is active when it equals the view model's tag filter exactly.
Rectangle {
    id: sidebar
    objectName: "librarySidebar"
    property LibraryViewModel vm
    readonly property bool expanded: vm ? vm.sidebarExpanded : false
    width: expanded ? 200 : 52
    color: "transparent"
    Behavior on width { NumberAnimation { duration: ZoMotion.smooth.duration; easing: ZoMotion.smooth.easing } }
    clip: true

    Column {
        anchors.fill: parent
        anchors.topMargin: 12
        spacing: 8

        Row {
            x: 14
            spacing: 8
            Rectangle {
                objectName: "sidebarToggle"
                Accessible.role: Accessible.Button
                Accessible.name: "Toggle sidebar"
                width: 24; height: 24; radius: 6
                color: toggleArea.containsMouse ? ZoColors.hoverFill : "transparent"
                ZoIcon { anchors.centerIn: parent; name: "sidebar.left"; size: 14; color: ZoColors.muted }
                MouseArea { id: toggleArea; anchors.fill: parent; hoverEnabled: true; cursorShape: Qt.PointingHandCursor
                            onClicked: sidebar.vm.sidebarExpanded = !sidebar.vm.sidebarExpanded }
            }
            Text {
                visible: sidebar.expanded
                anchors.verticalCenter: parent.verticalCenter
                text: "Quenlo"
                font.family: ZoFonts.system
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: ZoColors.onSurface
            }
        }

        Text {
            visible: sidebar.expanded
            x: 16
            text: "Tags"
            font.family: ZoFonts.system
            font.pixelSize: 11
            font.weight: Font.Medium
            color: ZoColors.muted
        }

        ListView {
            id: tags
            objectName: "sidebarTags"
            width: parent.width
            height: parent.height - 140
            clip: true
            spacing: 2
            model: sidebar.vm ? sidebar.vm.cachedTags : []
            delegate: Rectangle {
                required property string modelData
                required property int index
                readonly property bool active: sidebar.vm.activeTag === modelData
                objectName: "tag:" + modelData
                Accessible.role: Accessible.Button
                Accessible.name: "Tag " + modelData
                x: 8
                width: tags.width - 16
                height: 26
                radius: 6
                color: active ? ZoColors.tooltipSurface : tagArea.containsMouse ? ZoColors.hoverFill : "transparent"
                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    x: sidebar.expanded ? 8 : (parent.width - 8) / 2
                    spacing: 8
                    QuenloTagDot { anchors.verticalCenter: parent.verticalCenter; tag: modelData; size: 8 }
                    Text {
                        visible: sidebar.expanded
                        text: modelData
                        textFormat: Text.PlainText
                        Accessible.name: text
                        elide: Text.ElideRight
                        width: 140
                        font.family: ZoFonts.system
                        font.pixelSize: 13
                        font.weight: active ? Font.DemiBold : Font.Normal
                        color: active ? "white" : ZoColors.onSurface
                    }
                }
                MouseArea {
                    id: tagArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: sidebar.vm.activeTag = parent.active ? "" : modelData
                }
            }
        }

        Text {
            objectName: "manageTags"
            visible: sidebar.expanded
            x: 16
            text: "Manage tags"
            font.family: ZoFonts.system
            font.pixelSize: 12
            color: manageArea.containsMouse ? ZoColors.accent : ZoColors.muted
            MouseArea {
                id: manageArea
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: { AppEvents.postShowSettings(); tagTimer.start() }
            }
            Timer { id: tagTimer; interval: 300; onTriggered: AppEvents.postShowTagSettings() }
        }
    }
}
