import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components
import Quenlo.Library

// The canvas: tiles in as many columns as fit between 200 and 400 wide,
// each a hero over the page colour and a footer with title and meta line.
Item {
    id: canvas
    objectName: "canvasView"
    property CaptureListModel captures
    readonly property real spacing: 16
    // Adaptive columns: each at least 200 wide, at most 400.
    readonly property int columns: Math.max(1, Math.floor((width - spacing) / (200 + spacing)))
    readonly property real tileWidth: Math.min(400, (width - spacing * (columns + 1)) / columns)

    GridView {
        id: grid
        objectName: "canvasGrid"
        anchors.fill: parent
        anchors.leftMargin: canvas.spacing
        anchors.topMargin: canvas.spacing
        cellWidth: canvas.tileWidth + canvas.spacing
        cellHeight: canvas.tileWidth * 0.75 + 64 + canvas.spacing
        clip: true
        model: canvas.captures
        ScrollBar.vertical: ScrollBar {}
        delegate: Item {
            id: tile
            required property int index
            required property string title
            required property string kind
            required property string localImagePath
            required property string thumbnailURL
            required property string sourceURL
            objectName: "tile:" + title
            width: canvas.tileWidth
            height: canvas.tileWidth * 0.75 + 64
            Rectangle {
                anchors.fill: parent
                radius: 12
                clip: true
                color: CaptureActions.tileColor(canvas.captures, tile.index)
                border.color: ZoColors.border
                Text {
                    anchors.centerIn: hero
                    visible: !shot.visible && thumb.status !== Image.Ready
                    text: CaptureActions.initialLetter(canvas.captures, tile.index)
                    textFormat: Text.PlainText
                    font.family: ZoFonts.system
                    font.pixelSize: 44
                    font.weight: Font.Bold
                    color: Qt.rgba(1, 1, 1, 0.9)
                }
                Item {
                    id: hero
                    width: parent.width
                    height: parent.height - footer.height
                    clip: true
                    CaptureThumbnail {
                        id: shot
                        anchors.fill: parent
                        cornerRadius: 0
                        visible: tile.kind === "screenshot"
                        localImagePath: tile.localImagePath
                    }
                    Image {
                        id: thumb
                        anchors.fill: parent
                        asynchronous: true
                        fillMode: Image.PreserveAspectCrop
                        sourceSize.width: 400
                        source: !shot.visible && /^https?:/i.test(tile.thumbnailURL) ? tile.thumbnailURL : ""
                        visible: status === Image.Ready
                    }
                }
                // The footer takes the dark surface in the dark scheme, so its light text stays readable.
                Rectangle {
                    id: footer
                    objectName: "tileFooter"
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: 64
                    color: ZoColors.dark ? ZoColors.raised : "white"
                    Column {
                        x: 12
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 24
                        spacing: 4
                        Text {
                            objectName: "tileTitle"
                            width: parent.width
                            text: tile.title
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.family: ZoFonts.system
                            font.pixelSize: 13
                            font.weight: Font.DemiBold
                            color: ZoColors.onSurface
                        }
                        Text {
                            width: parent.width
                            text: CaptureActions.metaLine(canvas.captures, tile.index)
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.family: ZoFonts.system
                            font.pixelSize: 11
                            color: ZoColors.muted
                        }
                    }
                }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: CaptureActions.openCapture(canvas.captures, tile.index)
            }
        }
    }
}
