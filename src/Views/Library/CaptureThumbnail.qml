import QtQuick
import Quenlo.Components

// A screenshot's picture, decoded off the main thread by the screenshot image
// provider (which reads only screenshots/<UUID>.png); the photo icon until it is there.
Item {
    id: thumb
    property string localImagePath
    property real cornerRadius: 14
    implicitWidth: 48
    implicitHeight: 48

    Rectangle {
        anchors.fill: parent
        radius: thumb.cornerRadius
        color: ZoColors.border
        visible: image.status !== Image.Ready
        ZoIcon { anchors.centerIn: parent; name: "photo"; size: Math.min(24, thumb.width / 2); color: ZoColors.muted }
    }
    Image {
        id: image
        objectName: "thumbnailImage"
        anchors.fill: parent
        asynchronous: true
        fillMode: Image.PreserveAspectCrop
        sourceSize: Qt.size(thumb.width * 2, thumb.height * 2)
        source: thumb.localImagePath !== "" ? "image://screenshot/" + thumb.localImagePath : ""
        visible: status === Image.Ready
        clip: true
    }
}
