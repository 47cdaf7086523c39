import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt.labs.platform as Platform
import QtQuick.Shapes
import Quenlo.Components
import Quenlo.Data

// The onboarding's bookmark import: drop a browser's bookmarks file (or choose one),
// watch the shared importer's progress and result, then go on searching or skip.
Item {
    id: root
    property ImportViewModel model: ImportViewModel {}
    // Lit only by a drag that brings a file of this computer (a link dragged from a
    // page is refused, and so leaves the zone as it is).
    property bool isHovering: dropArea.containsDrag
    signal importComplete()
    signal skip()

    implicitWidth: 560
    implicitHeight: 520

    DropArea {
        id: dropArea
        objectName: "dropArea"
        anchors.fill: parent
        keys: ["text/uri-list"]
        onEntered: (drag) => { drag.accepted = drag.urls.length > 0 && String(drag.urls[0]).startsWith("file:") }
        onDropped: (drop) => {
            root.model.handleDrop(drop.urls)
            drop.accept()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 32
        spacing: 16

        Item { Layout.fillHeight: true }
        Text {
            textFormat: Text.PlainText
            Layout.alignment: Qt.AlignHCenter
            text: "Import your bookmarks"
            Accessible.name: text
            font.family: ZoFonts.system
            font.pixelSize: 28
            font.weight: Font.DemiBold
            font.letterSpacing: -0.616
            color: ZoColors.onSurface
        }
        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            lineHeight: 22.5
            lineHeightMode: Text.FixedHeight
            text: "Drag a Pocket export or Safari bookmarks file here. Or paste from any bookmark manager's HTML export."
            font.family: ZoFonts.system
            font.pixelSize: 16
            color: ZoColors.muted
        }

        // The state block: the drop zone, the progress or the result. They share one
        // place as tall as the tallest of them, so the drop zone fading out lies under
        // the block that replaces it and nothing around them moves.
        Item {
            id: stateArea
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(160, progressBlock.implicitHeight, resultBlock.implicitHeight)

            Item {
                objectName: "dropZone"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                height: 160
                visible: opacity > 0
                opacity: root.model.stateBlock === "dropZone" ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: ZoMotion.fade.duration; easing: ZoMotion.fade.easing } }
                Shape {
                    anchors.fill: parent
                    ShapePath {
                        strokeWidth: 2
                        strokeColor: root.isHovering ? ZoColors.accent : Qt.rgba(ZoColors.muted.r, ZoColors.muted.g, ZoColors.muted.b, 0.3)
                        strokeStyle: ShapePath.DashLine
                        dashPattern: [4, 4]
                        fillColor: "transparent"
                        capStyle: ShapePath.FlatCap
                        joinStyle: ShapePath.MiterJoin
                        startX: 17; startY: 1
                        PathLine { x: dropZoneWidth() - 17; y: 1 }
                        PathArc { x: dropZoneWidth() - 1; y: 17; radiusX: 16; radiusY: 16 }
                        PathLine { x: dropZoneWidth() - 1; y: 143 }
                        PathArc { x: dropZoneWidth() - 17; y: 159; radiusX: 16; radiusY: 16 }
                        PathLine { x: 17; y: 159 }
                        PathArc { x: 1; y: 143; radiusX: 16; radiusY: 16 }
                        PathLine { x: 1; y: 17 }
                        PathArc { x: 17; y: 1; radiusX: 16; radiusY: 16 }
                    }
                }
                ColumnLayout {
                    anchors.centerIn: parent
                    spacing: 16
                    ZoIcon {
                        Layout.alignment: Qt.AlignHCenter
                        name: "arrow.down.doc"
                        size: 32
                        color: root.isHovering ? ZoColors.accent : ZoColors.muted
                    }
                    ColumnLayout {
                        Layout.alignment: Qt.AlignHCenter
                        spacing: 4
                        Text { textFormat: Text.PlainText; Layout.alignment: Qt.AlignHCenter; text: "Drag file here"; font.family: ZoFonts.system; font.pixelSize: 16; color: ZoColors.onSurface }
                        Text { textFormat: Text.PlainText; Layout.alignment: Qt.AlignHCenter; text: "or choose file below"; font.family: ZoFonts.system; font.pixelSize: 12; color: ZoColors.muted }
                    }
                    Text {
                        textFormat: Text.PlainText
                        Layout.alignment: Qt.AlignHCenter
                        text: "Supports Pocket, Safari, Chrome, Firefox, Raindrop HTML exports"
                        font.family: ZoFonts.system
                        font.pixelSize: 12
                        color: ZoColors.muted
                        opacity: 0.7
                        maximumLineCount: 2
                        wrapMode: Text.WordWrap
                    }
                }
            }

            // The progress block.
            ColumnLayout {
                id: progressBlock
                objectName: "progressBlock"
                visible: root.model.stateBlock === "progress"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                spacing: 16
                DataProgressBar { Layout.fillWidth: true; value: root.model.fraction }
                ColumnLayout {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredHeight: 120
                    spacing: 4
                    Text { textFormat: Text.PlainText; Layout.alignment: Qt.AlignHCenter; text: "Importing bookmarks..."; Accessible.name: text; font.family: ZoFonts.system; font.pixelSize: 16; color: ZoColors.onSurface }
                    Text { textFormat: Text.PlainText; objectName: "importedLine"; Layout.alignment: Qt.AlignHCenter; text: root.model.importedLine; Accessible.name: text; font.family: ZoFonts.system; font.pixelSize: 12; color: ZoColors.muted }
                    Text { textFormat: Text.PlainText; objectName: "duplicateLine"; Layout.alignment: Qt.AlignHCenter; visible: text !== ""; text: root.model.duplicateLine; font.family: ZoFonts.system; font.pixelSize: 12; color: ZoColors.muted; opacity: 0.7 }
                    Item { Layout.fillHeight: true }
                }
            }

            // The result block.
            ColumnLayout {
                id: resultBlock
                objectName: "resultBlock"
                visible: root.model.stateBlock === "result"
                anchors.centerIn: parent
                spacing: 16
                ZoIcon { Layout.alignment: Qt.AlignHCenter; name: "checkmark.circle.fill"; size: 48; color: ZoColors.accent }
                ColumnLayout {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredHeight: 120
                    spacing: 4
                    Text { textFormat: Text.PlainText; objectName: "doneTitle"; Layout.alignment: Qt.AlignHCenter; text: root.model.doneTitle; Accessible.name: text; font.family: ZoFonts.system; font.pixelSize: 16; color: ZoColors.onSurface }
                    Text { textFormat: Text.PlainText; objectName: "readyLine"; Layout.alignment: Qt.AlignHCenter; text: root.model.readyLine; Accessible.name: text; font.family: ZoFonts.system; font.pixelSize: 12; color: ZoColors.muted }
                    Text { textFormat: Text.PlainText; objectName: "skippedLine"; Layout.alignment: Qt.AlignHCenter; visible: text !== ""; text: root.model.skippedLine; font.family: ZoFonts.system; font.pixelSize: 12; color: ZoColors.muted; opacity: 0.7 }
                    Item { Layout.fillHeight: true }
                }
            }
        }

        // What the import changed in the file's text (bytes that were not UTF-8).
        Text {
            objectName: "noticeLine"
            textFormat: Text.PlainText
            visible: text !== ""
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: root.model.noticeLine
            Accessible.name: text
            font.family: ZoFonts.system
            font.pixelSize: 12
            color: ZoColors.muted
        }
        // What went wrong: shown under whichever block is up.
        Text {
            objectName: "failureLine"
            textFormat: Text.PlainText
            visible: text !== ""
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: root.model.failureLine
            Accessible.name: text
            font.family: ZoFonts.system
            font.pixelSize: 12
            color: ZoColors.destructive
        }

        Item { Layout.fillHeight: true }

        RowLayout {
            // Two buttons share the width; "Start searching" alone sits in the middle.
            Layout.fillWidth: !root.model.showsStartSearching
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 16
            spacing: 16
            // "Skip for now": full width, outlined, dimmed while pressed.
            Rectangle {
                objectName: "skipButton"
                visible: !root.model.showsStartSearching
                Layout.fillWidth: true
                implicitHeight: skipLabel.implicitHeight + 16
                radius: 12
                color: ZoColors.raised
                border.color: ZoColors.border
                border.width: 1
                opacity: skipArea.pressed ? 0.7 : 1
                Accessible.role: Accessible.Button
                Accessible.name: skipLabel.text
                Accessible.onPressAction: root.skip()
                Text { id: skipLabel; textFormat: Text.PlainText; anchors.centerIn: parent; text: "Skip for now"; font.family: ZoFonts.system; font.pixelSize: 16; color: ZoColors.onSurface }
                MouseArea { id: skipArea; anchors.fill: parent; onClicked: root.skip() }
            }
            AccentButton {
                objectName: "chooseFileButton"
                visible: !root.model.showsStartSearching
                iconName: "arrow.up.doc"
                label: "Choose file"
                iconFirst: true
                onClicked: filePicker.open()
            }
            AccentButton {
                objectName: "startSearchingButton"
                visible: root.model.showsStartSearching
                Layout.alignment: Qt.AlignHCenter
                iconName: "arrow.right"
                label: "Start searching"
                iconFirst: false
                onClicked: root.importComplete()
            }
        }
    }

    function dropZoneWidth() { return Math.max(34, width - 64) }

    component AccentButton: Rectangle {
        id: button
        property string label
        property string iconName
        property bool iconFirst: true
        signal clicked()
        implicitWidth: buttonRow.implicitWidth + 32
        implicitHeight: buttonRow.implicitHeight + 16
        radius: 12
        color: ZoColors.accent
        opacity: buttonArea.pressed ? 0.85 : 1
        Accessible.role: Accessible.Button
        Accessible.name: label
        Accessible.onPressAction: button.clicked()
        RowLayout {
            id: buttonRow
            anchors.centerIn: parent
            spacing: 8
            layoutDirection: button.iconFirst ? Qt.LeftToRight : Qt.RightToLeft
            ZoIcon { name: button.iconName; size: 16; color: "white" }
            Text { textFormat: Text.PlainText; text: button.label; font.family: ZoFonts.system; font.pixelSize: 16; font.weight: Font.Medium; color: "white" }
        }
        MouseArea { id: buttonArea; anchors.fill: parent; onClicked: button.clicked() }
    }

    // The desktop's own open dialog, or Qt's widget one in a window of its own,
    // told the window it belongs to (as in the settings' data section).
    Platform.FileDialog {
        id: filePicker
        objectName: "filePicker"
        parentWindow: root.Window.window
        title: "Choose bookmarks HTML"
        // Browsers save their exports under the home folder; the process's own folder means nothing to the user.
        folder: root.model.homeFolder
        fileMode: Platform.FileDialog.OpenFile
        nameFilters: ["HTML files (*.html *.htm)"]
        onAccepted: root.model.importFile(file)
    }
}
