import QtQuick
import Quenlo.Components

// What the application is for; the version stands in the row's subtitle and the footer.
Column {
    spacing: 8
    Text {
        width: parent.width
        text: "Save ideas, articles, and notes. Ask questions across everything you've saved."
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.family: ZoFonts.system
        font.pixelSize: 14
        color: ZoColors.muted
    }
}
