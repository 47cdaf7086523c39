import QtQuick
import Quenlo.Components

// PLACEHOLDER until the data section (bookmark import, export, removal of imported
// captures) is on this branch: the settings window's Data row shows this instead.
Column {
    objectName: "dataSectionPlaceholder"
    spacing: 8
    SettingsLabel {
        width: parent.width
        wrapMode: Text.WordWrap
        text: "Import bookmarks, export everything."
    }
}
