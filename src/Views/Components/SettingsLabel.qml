import QtQuick
import Quenlo.Components

// The caption line above a group of settings controls; the text is shown as given.
Text {
    textFormat: Text.PlainText
    font.family: ZoFonts.system
    font.pixelSize: 12
    color: ZoColors.muted
}
