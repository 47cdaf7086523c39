import QtQuick

// The rising word of a copied link.
Text {
    textFormat: Text.PlainText
    text: qsTr("Copied")
    Accessible.name: text
    font.pixelSize: 12
    font.weight: Font.Medium
    color: "#5F5F5D"
}
