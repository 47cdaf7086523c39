import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components
import Quenlo.Library
import Quenlo.Shell

// The library's sidebar: the brand mark and the toggle, then the tags, and at the
// bottom the Settings row. Collapsed it shows only the monogram and the icons; a tag
// is active when it equals the view model's tag filter exactly.
Rectangle {
    id: sidebar
    objectName: "librarySidebar"
    property LibraryViewModel vm
    readonly property bool expanded: vm ? vm.sidebarExpanded : false
    readonly property bool tagsShown: expanded && vm && vm.cachedTags.length > 0
    width: expanded ? 200 : 52
    color: "transparent"
    Behavior on width { NumberAnimation { duration: ZoMotion.spring.duration; easing: ZoMotion.spring.easing } }
    clip: true

    Column {
        id: column
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        anchors.topMargin: 8
        spacing: 8

        // The brand mark: "QU" collapsed; "Quenlo" expanded, its first letter kept in
        // place while the rest of the name slides in from the leading edge.
        Item {
            id: brandRow
            objectName: "sidebarBrand"
            width: parent.width
            height: brandFirst.implicitHeight + 12
            clip: true
            Row {
                x: 4
                y: 8
                Text {
                    id: brandFirst
                    text: "Q"
                    font.family: ZoFonts.system
                    font.pixelSize: 22
                    font.bold: true
                    color: ZoColors.onSurface
                }
                Item {
                    width: sidebar.expanded ? brandRest.implicitWidth : brandU.implicitWidth
                    height: brandFirst.implicitHeight
                    Behavior on width { NumberAnimation { duration: ZoMotion.spring.duration; easing: ZoMotion.spring.easing } }
                    Text {
                        id: brandU
                        objectName: "brandU"
                        text: "U"
                        opacity: sidebar.expanded ? 0 : 1
                        Behavior on opacity { NumberAnimation { duration: ZoMotion.spring.duration; easing: ZoMotion.spring.easing } }
                        font: brandFirst.font
                        color: ZoColors.onSurface
                    }
                    Text {
                        id: brandRest
                        objectName: "brandRest"
                        text: "uenlo"
                        opacity: sidebar.expanded ? 1 : 0
                        x: sidebar.expanded ? 0 : -brandRest.implicitWidth / 2
                        Behavior on opacity { NumberAnimation { duration: ZoMotion.spring.duration; easing: ZoMotion.spring.easing } }
                        Behavior on x { NumberAnimation { duration: ZoMotion.spring.duration; easing: ZoMotion.spring.easing } }
                        font: brandFirst.font
                        color: ZoColors.onSurface
                    }
                }
            }
            Accessible.role: Accessible.StaticText
            Accessible.name: sidebar.expanded ? "Quenlo" : "QU"
        }

        // The toggle, with 8 points of space below it.
        Item {
            width: parent.width
            height: toggle.height + 8
            Rectangle {
                id: toggle
                objectName: "sidebarToggle"
                Accessible.role: Accessible.Button
                Accessible.name: "Toggle sidebar"
                width: parent.width
                height: 32
                radius: 8
                color: toggleArea.containsMouse ? ZoColors.hoverFill : "transparent"
                ZoIcon { x: 8; anchors.verticalCenter: parent.verticalCenter; name: "ph-sidebar-simple"; size: 16; color: ZoColors.muted }
                MouseArea { id: toggleArea; anchors.fill: parent; hoverEnabled: true; cursorShape: Qt.PointingHandCursor
                            onClicked: sidebar.vm.sidebarExpanded = !sidebar.vm.sidebarExpanded }
            }
        }

        Column {
            id: tagsSection
            objectName: "sidebarTagsSection"
            width: parent.width
            spacing: 2
            visible: opacity > 0
            opacity: sidebar.tagsShown ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: ZoMotion.fade.duration; easing: ZoMotion.fade.easing } }
            height: visible ? implicitHeight : 0

            Item {
                objectName: "tagsHeader"
                width: parent.width
                height: 20
                Text {
                    x: 8
                    anchors.verticalCenter: parent.verticalCenter
                    text: "TAGS"
                    font.family: ZoFonts.mono
                    font.pixelSize: 9
                    font.weight: Font.Medium
                    font.letterSpacing: 1.2
                    color: ZoColors.muted
                    opacity: 0.7
                }
                Item {
                    objectName: "manageTags"
                    Accessible.role: Accessible.Button
                    Accessible.name: "Manage tags"
                    anchors.right: parent.right
                    anchors.rightMargin: 4
                    anchors.verticalCenter: parent.verticalCenter
                    width: 18; height: 18
                    ZoIcon { anchors.centerIn: parent; name: "ph-plus"; size: 10; color: ZoColors.muted; opacity: 0.7 }
                    MouseArea {
                        id: manageArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: { AppEvents.postShowSettings(); tagTimer.start() }
                    }
                    ToolTip.visible: manageArea.containsMouse
                    ToolTip.delay: 500
                    ToolTip.text: "Manage tags"
                    Timer { id: tagTimer; interval: 300; onTriggered: AppEvents.postShowTagSettings() }
                }
            }

            ListView {
                id: tags
                objectName: "sidebarTags"
                width: parent.width
                // Whatever the column leaves between the header and the Settings row.
                height: Math.max(0, Math.min(contentHeight, sidebar.height - tagsSection.y - 20 - 2 - bottom.height - 8))
                clip: true
                spacing: 1
                boundsBehavior: Flickable.StopAtBounds
                model: sidebar.tagsShown ? sidebar.vm.cachedTags : []
                delegate: Rectangle {
                    required property string modelData
                    required property int index
                    readonly property bool active: sidebar.vm.activeTag === modelData
                    objectName: "tag:" + modelData
                    Accessible.role: Accessible.Button
                    Accessible.name: "Tag " + modelData
                    width: tags.width
                    height: tagText.implicitHeight + 12
                    radius: 8
                    color: active ? sidebar.activeTagFill : "transparent"
                    Text {
                        id: tagText
                        x: 8
                        width: parent.width - 16
                        anchors.verticalCenter: parent.verticalCenter
                        text: modelData
                        textFormat: Text.PlainText
                        Accessible.name: text
                        maximumLineCount: 1
                        elide: Text.ElideRight
                        font.family: ZoFonts.system
                        font.pixelSize: 14
                        color: parent.active ? "white" : ZoColors.onSurface
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: sidebar.vm.activeTag = parent.active ? "" : modelData
                    }
                }
            }
        }
    }

    // The divider and the Settings row, at the bottom.
    Column {
        id: bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        anchors.bottomMargin: 8
        topPadding: 8
        spacing: 8
        ZoDivider { width: parent.width; opacity: 0.3 }
        Rectangle {
            objectName: "settingsRow"
            Accessible.role: Accessible.Button
            Accessible.name: "Settings"
            width: sidebar.expanded ? parent.width : settingsContent.implicitWidth + 16
            height: settingsContent.implicitHeight + 16
            radius: 8
            color: settingsArea.containsMouse ? ZoColors.hoverFill : "transparent"
            Row {
                id: settingsContent
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 16
                ZoIcon { anchors.verticalCenter: parent.verticalCenter; name: "ph-gear-six"; size: 16; color: ZoColors.muted }
                Text {
                    visible: sidebar.expanded
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Settings"
                    maximumLineCount: 1
                    font.family: ZoFonts.system
                    font.pixelSize: 14
                    color: ZoColors.muted
                }
            }
            MouseArea { id: settingsArea; anchors.fill: parent; hoverEnabled: true; cursorShape: Qt.PointingHandCursor
                        onClicked: AppEvents.postShowSettings() }
        }
    }

    // The active tag's fill: the dark tooltip surface, which in the dark scheme sits almost
    // on the window's own near-black, so there the row takes the accent to stay visible.
    readonly property color activeTagFill: ZoColors.dark ? ZoColors.accent : ZoColors.tooltipSurface
}
