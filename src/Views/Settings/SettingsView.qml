import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components
import Quenlo.Data
import Quenlo.SettingsModels

// The whole content of the settings window: a header, five collapsible rows of which
// at most one is open (its section is built only while open), and a version footer.
Item {
    id: root
    objectName: "settingsView"
    readonly property SettingsViewModel viewModel: vm

    implicitWidth: 460
    implicitHeight: 640

    SettingsViewModel { id: vm }
    Component.onCompleted: vm.loadProviderFields()
    // Back in front of the user, perhaps after unlocking the keyring elsewhere:
    // a key that could not be read is read again.
    Window.onActiveChanged: if (Window.active) vm.retryFailedKeyLoad()

    // The open/close spring of the rows (response 0.25 s, damping 0.9): every change
    // that follows from opening or closing a row moves with it.
    component RowSpring: NumberAnimation {
        duration: ZoMotion.settingsSpring.duration
        easing: ZoMotion.settingsSpring.easing
    }

    readonly property var rows: [
        { section: "provider", icon: "ph-cpu", title: "AI provider" },
        { section: "data", icon: "ph-database", title: "Data" },
        { section: "tags", icon: "ph-tag", title: "Tags" },
        { section: "feedback", icon: "bubble.left", title: "Send feedback" },
        { section: "about", icon: "ph-info", title: "About" }
    ]

    function subtitle(section) {
        switch (section) {
        case "provider": return vm.providerSubtitle
        case "data": return "Import bookmarks, export everything"
        case "tags": return vm.tagsSubtitle
        case "feedback": return "Report a bug or share an idea"
        default: return "Quenlo " + vm.versionText
        }
    }

    BlobBackground { anchors.fill: parent }

    Component { id: providerContent; ProviderSection { settings: vm } }
    Component { id: dataContent; DataSection {} }
    Component { id: tagsContent; TagsSection { settings: vm } }
    Component { id: feedbackContent; FeedbackSection { settings: vm } }
    Component { id: aboutContent; AboutSection {} }

    function contentFor(section) {
        switch (section) {
        case "provider": return providerContent
        case "data": return dataContent
        case "tags": return tagsContent
        case "feedback": return feedbackContent
        default: return aboutContent
        }
    }

    Column {
        anchors.fill: parent
        spacing: 0

        Column {
            id: header
            width: parent.width
            leftPadding: 24
            rightPadding: 24
            topPadding: 24
            bottomPadding: 16
            spacing: 16
            Text {
                textFormat: Text.PlainText
                text: "Settings"
                font.family: ZoFonts.system
                font.pixelSize: 24
                font.bold: true
                color: ZoColors.onSurface
            }
            Text {
                textFormat: Text.PlainText
                width: header.width - 48
                text: "Tell Quenlo who you are so it can think with you, not just for you."
                wrapMode: Text.WordWrap
                lineHeightMode: Text.FixedHeight
                lineHeight: 21
                font.family: ZoFonts.system
                font.pixelSize: 12
                color: ZoColors.muted
            }
        }
        ZoDivider { width: parent.width; opacity: 0.4 }

        ScrollView {
            id: scroller
            objectName: "settingsScroll"
            width: parent.width
            height: root.height - header.height - footer.height - 2
            contentWidth: availableWidth
            ScrollBar.vertical.policy: ScrollBar.AsNeeded
            clip: true

            Column {
                id: list
                width: scroller.availableWidth
                spacing: 0

                Repeater {
                    model: root.rows
                    Column {
                        id: row
                        required property var modelData
                        readonly property bool open: vm.expanded === modelData.section
                        objectName: "settingsRow:" + modelData.section
                        width: list.width

                        AbstractButton {
                            objectName: "rowHeader:" + row.modelData.section
                            // The row's name for screen readers; the label draws it.
                            text: row.modelData.title
                            width: parent.width
                            leftPadding: 24
                            rightPadding: 24
                            topPadding: 16
                            bottomPadding: 16
                            implicitHeight: implicitContentHeight + topPadding + bottomPadding
                            background: Rectangle { color: "transparent" }
                            onClicked: vm.toggle(row.modelData.section)
                            contentItem: Item {
                                implicitHeight: Math.max(titles.implicitHeight, 16)
                                Item {
                                    id: iconSlot
                                    width: 24
                                    height: parent.height
                                    ZoIcon {
                                        anchors.centerIn: parent
                                        name: row.modelData.icon
                                        size: 16
                                        color: row.open ? ZoColors.onSurface : ZoColors.muted
                                        Behavior on color {
                                            ColorAnimation {
                                                duration: ZoMotion.settingsSpring.duration
                                                easing: ZoMotion.settingsSpring.easing
                                            }
                                        }
                                    }
                                }
                                Column {
                                    id: titles
                                    anchors.left: iconSlot.right
                                    anchors.leftMargin: 16
                                    anchors.verticalCenter: parent.verticalCenter
                                    spacing: 1
                                    Text {
                                        textFormat: Text.PlainText
                                        text: row.modelData.title
                                        font.family: ZoFonts.system
                                        font.pixelSize: 17
                                        font.weight: Font.Medium
                                        color: ZoColors.onSurface
                                    }
                                    Text {
                                        textFormat: Text.PlainText
                                        objectName: "rowSubtitle:" + row.modelData.section
                                        visible: opacity > 0
                                        opacity: row.open ? 0 : 1
                                        height: row.open ? 0 : implicitHeight
                                        Behavior on opacity { RowSpring {} }
                                        Behavior on height { RowSpring {} }
                                        text: root.subtitle(row.modelData.section)
                                        elide: Text.ElideRight
                                        maximumLineCount: 1
                                        font.family: ZoFonts.system
                                        font.pixelSize: 12
                                        color: ZoColors.muted
                                    }
                                }
                                ZoIcon {
                                    anchors.right: parent.right
                                    anchors.verticalCenter: parent.verticalCenter
                                    name: "chevron.right"
                                    size: 14
                                    color: ZoColors.muted
                                    rotation: row.open ? 90 : 0
                                    Behavior on rotation { RowSpring {} }
                                }
                            }
                        }

                        // The open row's divider and section: the height grows and shrinks
                        // with the spring while the section fades in or out. A closing section
                        // is gone once its fade ends; opening the row again builds a fresh one.
                        Item {
                            id: body
                            // The data section brings its own 24/16 padding.
                            readonly property int inset: row.modelData.section === "data" ? 0 : 24
                            readonly property int insetTop: row.modelData.section === "data" ? 0 : 16
                            readonly property real openHeight: content.item ? 1 + content.item.height + 2 * insetTop : 1
                            width: parent.width
                            height: row.open ? openHeight : 0
                            visible: height > 0
                            clip: true
                            Behavior on height { RowSpring {} }
                            ZoDivider { width: parent.width; opacity: 0.4 }
                            Loader {
                                id: content
                                objectName: "sectionContent:" + row.modelData.section
                                x: body.inset
                                y: 1 + body.insetTop
                                width: parent.width - 2 * body.inset
                                active: false
                                opacity: 0
                                Behavior on opacity { RowSpring {} }
                                onOpacityChanged: if (opacity === 0 && !row.open) active = false
                                onLoaded: item.width = Qt.binding(function () { return content.width })
                            }
                        }
                        function applyOpen() {
                            if (open) {
                                // A section still fading out is not reused: its state stays behind.
                                content.active = false
                                content.active = true
                                content.opacity = 1
                            } else if (content.opacity === 0) {
                                content.active = false
                            } else {
                                content.opacity = 0
                            }
                        }
                        onOpenChanged: applyOpen()
                        Component.onCompleted: {
                            content.sourceComponent = root.contentFor(modelData.section)
                            if (open) applyOpen()
                        }
                        ZoDivider { width: parent.width; opacity: 0.4 }
                    }
                }
            }
        }

        ZoDivider { width: parent.width; opacity: 0.4 }
        Text {
            id: footer
            textFormat: Text.PlainText
            objectName: "versionFooter"
            width: parent.width
            topPadding: 16
            bottomPadding: 16
            horizontalAlignment: Text.AlignHCenter
            text: "Quenlo " + vm.versionText
            font.family: ZoFonts.system
            font.pixelSize: 12
            color: ZoColors.muted
            opacity: 0.5
        }
    }
}
