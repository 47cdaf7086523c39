import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt.labs.platform as Platform
import Quenlo.Components
import Quenlo.Data

// The body of the settings' "Data" row: bookmark import with its progress and the
// delete of imported captures, the extraction note, and the three exports.
Item {
    id: root
    property DataSectionModel model: DataSectionModel {}
    property bool confirmingWipe: false
    readonly property color destructiveTint: "#C23B29"

    implicitWidth: 480
    implicitHeight: column.implicitHeight + 32

    component Caption: Text {
        Accessible.name: text
        font.family: ZoFonts.system
        font.pixelSize: 12
        color: ZoColors.muted
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }
    ColumnLayout {
        id: column
        anchors { left: parent.left; right: parent.right; top: parent.top }
        anchors { leftMargin: 24; rightMargin: 24; topMargin: 16 }
        spacing: 16

        ColumnLayout {
            objectName: "importBlock"
            Layout.fillWidth: true
            spacing: 8
            SettingsLabel { text: "Import bookmarks" }
            Caption { text: "Chrome, Safari, Firefox, Arc, Edge, Brave — export bookmarks as HTML from your browser, then choose the file here." }
            ColumnLayout {
                visible: root.model.importer.hasProgress && root.model.importCountsLine !== ""
                Layout.fillWidth: true
                spacing: 4
                DataProgressBar { objectName: "importBar"; Layout.fillWidth: true; value: root.model.importFraction }
                Caption { objectName: "importCounts"; text: root.model.importCountsLine }
            }
            Caption {
                objectName: "importNotice"
                visible: text !== ""
                textFormat: Text.PlainText
                text: root.model.importNoticeLine
            }
            Caption {
                objectName: "importFailure"
                visible: text !== ""
                textFormat: Text.PlainText
                color: root.destructiveTint
                text: root.model.importFailureLine
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                SettingsActionButton { objectName: "chooseFile"; label: "Choose file…"; onClicked: bookmarksDialog.open() }
                SettingsActionButton {
                    objectName: "cancelImport"
                    visible: root.model.importer.isRunning
                    label: "Cancel"
                    tint: root.destructiveTint
                    onClicked: root.model.cancelImport()
                }
                Item { Layout.fillWidth: true }
                SettingsActionButton {
                    objectName: "deleteImported"
                    visible: root.model.importedCount >= 1
                    label: root.model.deleteButtonLabel
                    tint: root.destructiveTint
                    onClicked: root.confirmingWipe = true
                }
            }
            Caption { objectName: "wipeLine"; visible: text !== ""; text: root.model.wipeLine }
        }

        ZoDivider { Layout.fillWidth: true; opacity: 0.4 }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            SettingsLabel { text: "AI extractions" }
            Caption { objectName: "extractionNote"; text: root.model.extractionNote }
        }

        ZoDivider { Layout.fillWidth: true; opacity: 0.4 }

        ColumnLayout {
            objectName: "exportBlock"
            Layout.fillWidth: true
            spacing: 8
            SettingsLabel { text: "Export everything" }
            Caption { text: "Your data is yours. Export the full library at any time — JSON keeps every field, HTML round-trips into any browser, Markdown gives you one file per capture (Obsidian-friendly)." }
            DataProgressBar {
                visible: root.model.exporter.isRunning
                Layout.fillWidth: true
                value: root.model.exportFraction
            }
            Caption { objectName: "exportCounts"; visible: root.model.exporter.isRunning; text: root.model.exportCountsLine }
            Caption {
                objectName: "exportFailure"
                visible: text !== ""
                color: root.destructiveTint
                text: root.model.exportFailureLine
            }
            // One export at a time: while one runs the buttons rest (and look
            // it), so no second one is asked for and lost.
            RowLayout {
                spacing: 8
                enabled: !root.model.exporter.isRunning
                SettingsActionButton { objectName: "exportJSON"; label: "Export JSON"; onClicked: root.chooseExportFile(0) }
                SettingsActionButton { objectName: "exportHTML"; label: "Export HTML"; onClicked: root.chooseExportFile(1) }
                SettingsActionButton { objectName: "exportMarkdown"; label: "Export Markdown"; onClicked: root.chooseExportFolder() }
            }
        }
    }

    // The desktop's own dialogs where it offers them (a platform theme or the
    // portal); elsewhere Qt's widget dialog, in a window of its own and in the
    // application's palette. Qt Quick's drawn dialog would sit cramped inside
    // this window. Each is told the window it belongs to (and is modal to): it
    // looks for it only as it is made, before a screen placed in a window has one.
    Platform.FileDialog {
        id: bookmarksDialog
        objectName: "bookmarksDialog"
        parentWindow: root.Window.window
        title: "Choose bookmarks HTML"
        // Browsers save their exports under the home folder; the process's own folder means nothing to the user.
        folder: root.model.homeFolder
        fileMode: Platform.FileDialog.OpenFile
        nameFilters: ["HTML files (*.html *.htm)"]
        onAccepted: root.model.importFile(file)
    }
    Platform.FileDialog {
        id: saveDialog
        objectName: "saveDialog"
        parentWindow: root.Window.window
        property int format: 0
        title: "Save export as"
        folder: root.model.homeFolder
        fileMode: Platform.FileDialog.SaveFile
        acceptLabel: "Save"
        onAccepted: root.model.exportTo(format, file)
    }
    // The proposed name and place are given before the dialog opens, as the
    // desktop's dialogs take them, and again once it is open, as only then Qt's
    // widget dialog does.
    function chooseExportFile(format) {
        saveDialog.format = format
        saveDialog.currentFile = root.model.proposedFile(format)
        saveDialog.open()
        saveDialog.currentFile = root.model.proposedFile(format)
    }
    function chooseExportFolder() {
        folderDialog.currentFolder = root.model.homeFolder
        folderDialog.open()
        folderDialog.currentFolder = root.model.homeFolder
    }
    // The Markdown export goes into a new folder inside the chosen one.
    function folderChosen(folder) { root.model.exportTo(2, folder) }

    Platform.FolderDialog {
        id: folderDialog
        objectName: "folderDialog"
        parentWindow: root.Window.window
        title: "Choose export folder"
        options: Platform.FolderDialog.ShowDirsOnly
        onAccepted: root.folderChosen(folder)
    }
    Dialog {
        id: wipeDialog
        objectName: "wipeDialog"
        anchors.centerIn: parent
        modal: true
        width: 360
        visible: root.confirmingWipe
        title: root.model.confirmationTitle
        onClosed: root.confirmingWipe = false
        contentItem: Text {
            wrapMode: Text.WordWrap
            font.family: ZoFonts.system
            font.pixelSize: 13
            // The dialog's own text colour, as its title has: both stand on the dialog's background.
            color: wipeDialog.palette.windowText
            text: "Your Alt+Space captures won't be touched — only bookmarks brought in through import. This can't be undone."
        }
        footer: DialogButtonBox {
            Button { objectName: "wipeCancel"; text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button {
                objectName: "wipeConfirm"
                text: "Delete"
                // The scheme's red: the fixed one fades into the dark button.
                palette.buttonText: ZoColors.destructive
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: { root.model.wipeImported(); wipeDialog.close() }
            }
            onRejected: wipeDialog.close()
        }
    }
}
