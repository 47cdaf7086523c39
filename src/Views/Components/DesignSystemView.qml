import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quenlo.Components

// The reference page of the design vocabulary, ending with the QN gallery. Both input
// samples edit `sampleText`.
ScrollView {
    id: root
    property string sampleText: ""
    readonly property Item page: page

    contentWidth: availableWidth
    contentHeight: page.height + 48
    ScrollBar.vertical.policy: ScrollBar.AlwaysOn
    background: Rectangle { objectName: "canvas"; color: ZoColors.surface }

    component Label12: Text {
        textFormat: Text.PlainText
        font.pixelSize: 12
        color: ZoColors.muted
    }
    component TextPair: Column {
        property string title
        property string subtitle
        padding: 16
        spacing: 4
        Text { text: parent.title; font.pixelSize: 24; font.weight: Font.DemiBold; color: ZoColors.onSurface }
        Label12 { text: parent.subtitle }
    }

    Column {
        id: page
        x: 24
        y: 24
        width: root.availableWidth - 48
        spacing: 32

        DSSection {
            objectName: "colors"
            width: page.width
            title: "Colors"
            Repeater {
                model: [
                    { name: "accent", color: ZoColors.accent, bordered: false },
                    { name: "connection", color: ZoColors.connection, bordered: false },
                    { name: "surface", color: ZoColors.surface, bordered: true },
                    { name: "raised", color: ZoColors.raised, bordered: true },
                    { name: "onSurface", color: ZoColors.onSurface, bordered: false },
                    { name: "muted", color: ZoColors.muted, bordered: false },
                    { name: "border", color: ZoColors.border, bordered: false },
                    { name: "success", color: ZoColors.success, bordered: false },
                    { name: "destructive", color: ZoColors.destructive, bordered: false },
                    { name: "accentText", color: ZoColors.accentText, bordered: false },
                    { name: "tooltipSurface", color: ZoColors.tooltipSurface, bordered: false }
                ]
                DSColorRow {
                    required property var modelData
                    objectName: "colorRow:" + modelData.name
                    width: page.width
                    name: modelData.name
                    color: modelData.color
                    on: ZoColors.surface
                    bordered: modelData.bordered
                }
            }
        }

        DSSection {
            width: page.width
            title: "Typography"
            Text { text: "display(28) — Semibold"; font.pixelSize: 28; font.weight: Font.DemiBold; color: ZoColors.onSurface }
            Text { text: "display(24) — Secondary heading"; font.pixelSize: 24; font.weight: Font.DemiBold; color: ZoColors.onSurface }
            Text { text: "heading(14) — Medium"; font.pixelSize: 24; font.weight: Font.DemiBold; color: ZoColors.onSurface }
            Text { text: "body(13) — Regular"; font.pixelSize: 16; color: ZoColors.onSurface }
            Text { text: "readableBody(15) — For long-form text"; font.pixelSize: 15; color: ZoColors.onSurface }
            Text { text: "caption(12) — Regular"; font.pixelSize: 12; color: ZoColors.muted }
            Text { text: "LABEL · 9pt MEDIUM TRACKING"; font.pixelSize: 9; font.weight: Font.Medium; font.letterSpacing: 0.6; color: ZoColors.muted }
            Text { text: "mono(13) — Monospaced"; font.family: ZoFonts.mono; font.pixelSize: 13; color: ZoColors.onSurface }
        }

        DSSection {
            width: page.width
            title: "Buttons"
            Row {
                spacing: 16
                VellButtonStyle { text: "Primary"; prominent: true }
                VellButtonStyle { text: "Secondary" }
                VellButtonStyle { text: "Destructive"; foreground: ZoColors.destructive }
            }
            VellButtonStyle { text: "Full-width Primary"; prominent: true; fillWidth: true; width: Math.min(320, page.width) }
        }

        DSSection {
            width: page.width
            title: "Tags"
            Row {
                spacing: 16
                QuenloTag { label: "business"; tagColor: ZoColors.accent }
                QuenloTag { label: "active"; isActive: true; tagColor: ZoColors.accent }
                QuenloTag { label: "tech"; tagColor: ZoColors.accent }
                QuenloTag { label: "life"; tagColor: ZoColors.accent }
            }
            Row {
                spacing: 16
                Label12 { text: "Tag dots:"; anchors.verticalCenter: parent.verticalCenter }
                Repeater {
                    model: ["business", "tech", "life", "marketing", "health"]
                    QuenloTagDot {
                        required property string modelData
                        objectName: "tagDot:" + modelData
                        anchors.verticalCenter: parent.verticalCenter
                        tag: modelData
                        size: 9
                    }
                }
            }
        }

        DSSection {
            width: page.width
            title: "Cards & Surfaces"
            Row {
                spacing: 16
                VellCard { TextPair { title: "VellCard"; subtitle: "Elevated, for standalone items" } }
                VellCard { selected: true; TextPair { title: "VellCard selected"; subtitle: "Accent border" } }
            }
            Row {
                spacing: 16
                VellFlatCard { TextPair { title: "VellFlatCard"; subtitle: "Border only, no shadow — list rows" } }
            }
            Row {
                spacing: 16
                VellWell {
                    Text { padding: 16; text: "Well (recessed input area)"; font.pixelSize: 16; color: ZoColors.onSurface }
                }
            }
        }

        DSSection {
            width: page.width
            title: "Inputs"
            ZoTextField {
                id: searchInput
                objectName: "searchInput"
                width: Math.min(320, page.width)
                placeholder: "Search…"
                iconName: "magnifyingglass"
                onTextChanged: root.sampleText = text
            }
            ZoTextField {
                id: plainInput
                objectName: "plainInput"
                width: Math.min(320, page.width)
                placeholder: "No icon field"
                onTextChanged: root.sampleText = text
            }
            // Binding elements survive the fields writing their own text as the user types.
            Binding { target: searchInput; property: "text"; value: root.sampleText }
            Binding { target: plainInput; property: "text"; value: root.sampleText }
        }

        DSSection {
            width: page.width
            title: "Spacing"
            RowLayout {
                spacing: 24
                Repeater {
                    model: [["xs · 4", 16], ["sm · 8", 16], ["md · 16", 16], ["lg · 24", 24], ["xl · 48", 32]]
                    DSSpacingRow {
                        required property var modelData
                        Layout.alignment: Qt.AlignBottom
                        label: modelData[0]
                        size: modelData[1]
                    }
                }
            }
        }

        DSSection {
            width: page.width
            title: "Radius"
            Row {
                spacing: 16
                Repeater {
                    model: [["xs · 4", 8], ["sm · 8", 12], ["md · 12", 16], ["lg · 16", 20]]
                    Column {
                        required property var modelData
                        spacing: 16
                        Rectangle {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 56
                            height: 56
                            radius: modelData[1]
                            color: Qt.rgba(ZoColors.accent.r, ZoColors.accent.g, ZoColors.accent.b, 0.15)
                            border.color: ZoColors.accent
                            border.width: 1
                        }
                        Label12 { anchors.horizontalCenter: parent.horizontalCenter; text: modelData[0] }
                    }
                }
            }
        }

        DSSection {
            width: page.width
            title: "Motion"
            Repeater {
                model: [
                    ["micro · 0.10s", "Hover, press states — easeOut"],
                    ["quick · 0.15s", "Tab pills, chip toggles — easeOut"],
                    ["smooth · 0.20s", "Row fades, card expand — easeInOut"],
                    ["spring · 0.28s", "Pane navigation — spring(dampingFraction: 0.70)"]
                ]
                Row {
                    required property var modelData
                    spacing: 16
                    Text { width: 140; text: modelData[0]; font.pixelSize: 12; font.weight: Font.Bold; color: ZoColors.onSurface }
                    Label12 { text: modelData[1] }
                }
            }
            Item {
                width: page.width
                height: 33
                ZoDivider { anchors.verticalCenter: parent.verticalCenter; width: parent.width; opacity: 0.4 }
            }
            Column {
                width: page.width
                spacing: 16
                Text { text: "Zo.Motion.paneSlide(forward:)"; font.pixelSize: 12; font.weight: Font.Bold; color: ZoColors.onSurface }
                Label12 {
                    width: parent.width
                    wrapMode: Text.WordWrap
                    text: "Directional tab transition for .id(mode)-keyed views. Forward (higher index) slides in from trailing; backward slides from leading. Always pair with Zo.Motion.spring."
                }
            }
        }

        DSSection {
            width: page.width
            title: "Canvas Card Colors"
            Label12 { text: "Content type backgrounds (CARD_TOKENS)" }
            Row {
                spacing: 16
                Repeater {
                    model: [["essay", "#6b7c6e"], ["research", "#4a5f7f"], ["news", "#c0654a"],
                            ["technical", "#3d4f5c"], ["discussion", "#7a5c7a"], ["default", "#7a6e65"]]
                    Column {
                        required property var modelData
                        spacing: 16
                        Rectangle {
                            objectName: "cardColor:" + modelData[0]
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 52
                            height: 52
                            radius: 12
                            color: ZoColors.cardColor(modelData[0])
                        }
                        Label12 { anchors.horizontalCenter: parent.horizontalCenter; text: modelData[0] }
                    }
                }
            }
        }

        QNShowcase {
            objectName: "qnShowcase"
            width: page.width
        }
    }
}
