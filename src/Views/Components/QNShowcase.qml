import QtQuick
import QtQuick.Layouts
import Quenlo.Components

// The gallery of the QN family, with live chips and text field.
Rectangle {
    id: root
    property string searchText: ""
    property bool chip1: true
    property bool chip2: false
    property bool chip3: false

    implicitWidth: frame.implicitWidth + 48
    implicitHeight: frame.implicitHeight + 48
    radius: 16
    color: QNColors.canvas
    border.color: QNColors.line
    border.width: 1

    component Heading: Text {
        textFormat: Text.PlainText
        font.pixelSize: 14
        font.weight: Font.Bold
        font.letterSpacing: 0.8
        font.capitalization: Font.AllUppercase
        color: QNColors.textSecondary
    }
    component Caption: Text {
        textFormat: Text.PlainText
        font.pixelSize: 12
        color: QNColors.textSecondary
    }

    Column {
        id: frame
        x: 24
        y: 24
        width: root.width - 48
        spacing: 32

        Column {
            spacing: 8
            topPadding: 24
            Text {
                text: "QN Components"
                font.pixelSize: 32
                font.weight: Font.Black
                color: QNColors.primary
            }
            Text {
                text: "Token set under review: names and values may still change."
                font.pixelSize: 14
                color: QNColors.textSecondary
            }
        }
        Rectangle { width: frame.width; height: 1; color: QNColors.line }

        Column {
            spacing: 8
            Heading { text: "Colors" }
            Row {
                spacing: 8
                Repeater {
                    model: [
                        { name: "primary", color: QNColors.primary },
                        { name: "accent", color: QNColors.accent },
                        { name: "surface", color: QNColors.surface },
                        { name: "danger", color: QNColors.danger },
                        { name: "success", color: QNColors.success },
                        { name: "line", color: QNColors.line }
                    ]
                    Column {
                        required property var modelData
                        spacing: 8
                        Rectangle {
                            objectName: "qnSwatch:" + modelData.name
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 44
                            height: 44
                            radius: 8
                            color: modelData.color
                            border.width: 1
                            border.color: Qt.rgba(QNColors.line.r, QNColors.line.g, QNColors.line.b, 0.5)
                        }
                        Caption { anchors.horizontalCenter: parent.horizontalCenter; text: modelData.name }
                    }
                }
            }
        }
        Column {
            spacing: 8
            Heading { text: "Typography" }
            Column {
                spacing: 8
                Text { text: "Heading 3 — Bold 24pt"; font.pixelSize: 24; font.weight: Font.Bold; color: QNColors.textPrimary }
                Text { text: "Heading 4 — Bold 20pt"; font.pixelSize: 20; font.weight: Font.Bold; color: QNColors.textPrimary }
                Text { text: "Body Default — Regular 16pt"; font.pixelSize: 16; color: QNColors.textPrimary }
                Text { text: "Label 2 — Bold 14pt"; font.pixelSize: 14; font.weight: Font.Bold; color: QNColors.textPrimary }
                Text { text: "Footnote — Regular 14pt"; font.pixelSize: 14; color: QNColors.textSecondary }
                Text { text: "Caption — Regular 12pt"; font.pixelSize: 12; color: QNColors.textSecondary }
            }
        }
        Column {
            spacing: 8
            Heading { text: "Buttons" }
            Column {
                spacing: 8
                Row {
                    spacing: 8
                    QNButtonStyle { variant: "primary"; text: "Primary" }
                    QNButtonStyle { variant: "secondary"; text: "Secondary" }
                    QNButtonStyle { variant: "destructive"; text: "Destructive" }
                    QNButtonStyle { variant: "link"; text: "Link" }
                }
                QNButtonStyle { objectName: "disabledPrimary"; variant: "primary"; text: "Disabled Primary"; enabled: false }
            }
        }
        Column {
            spacing: 8
            Heading { text: "Chips / Filters" }
            Row {
                spacing: 8
                QNChip { id: businessChip; objectName: "chipBusiness"; label: "Business"; isSelected: root.chip1; onIsSelectedChanged: root.chip1 = isSelected }
                QNChip { id: technologyChip; objectName: "chipTechnology"; label: "Technology"; isSelected: root.chip2; onIsSelectedChanged: root.chip2 = isSelected }
                QNChip { id: designChip; objectName: "chipDesign"; label: "Design"; isSelected: root.chip3; onIsSelectedChanged: root.chip3 = isSelected }
            }
        }
        Column {
            spacing: 8
            Heading { text: "Text Input" }
            QNTextField {
                id: qnField
                objectName: "qnSearchField"
                width: Math.min(320, frame.width)
                placeholder: "Search articles…"
                label: "Search"
                onTextChanged: root.searchText = text
            }
            Binding { target: qnField; property: "text"; value: root.searchText }
        }
        Column {
            spacing: 8
            Heading { text: "Badges" }
            Row {
                spacing: 8
                QNBadge { text: "New"; style: "normal" }
                QNBadge { text: "Saved"; style: "success" }
                QNBadge { text: "Warning"; style: "warning" }
                QNBadge { text: "Error"; style: "danger" }
            }
        }
        Column {
            spacing: 8
            Heading { text: "Cards" }
            Row {
                spacing: 8
                Repeater {
                    model: [
                        { elevated: false, title: "Default card", subtitle: "Border only, no elevation" },
                        { elevated: true, title: "Elevated card", subtitle: "Shadow + raised surface" }
                    ]
                    QNCard {
                        required property var modelData
                        elevated: modelData.elevated
                        Column {
                            padding: 16
                            spacing: 8
                            Text { text: modelData.title; font.pixelSize: 16; font.weight: Font.Bold; color: QNColors.textPrimary }
                            Text { text: modelData.subtitle; font.pixelSize: 14; color: QNColors.textSecondary }
                        }
                    }
                }
            }
        }
        Column {
            spacing: 8
            Heading { text: "Spacing Scale" }
            RowLayout {
                spacing: 24
                Repeater {
                    model: [["sm·4", 4], ["md·8", 8], ["base·16", 16], ["lg·24", 24], ["xl·32", 32], ["xxl·40", 40]]
                    Column {
                        required property var modelData
                        Layout.alignment: Qt.AlignBottom
                        spacing: 8
                        Rectangle {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: modelData[1]
                            height: modelData[1]
                            color: Qt.rgba(QNColors.accent.r, QNColors.accent.g, QNColors.accent.b, 0.3)
                        }
                        Caption { anchors.horizontalCenter: parent.horizontalCenter; text: modelData[0] }
                    }
                }
            }
        }
    }
}
