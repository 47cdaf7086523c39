import QtQuick
import Quenlo.Components

// The square picture at the head of a screenshot's card: its file, cut to the
// square with rounded corners and decoded off the main thread by the
// thumbnail image provider (which reads only screenshots/<UUID>.png); for a
// screenshot without a file, its web thumbnail; the camera placeholder until
// the picture is there, and for good when there is none or it fails.
Item {
    id: thumb
    objectName: "captureThumbnail"
    property string localImagePath
    // A web address ("" for none): the list model hands only http(s) addresses.
    property string remoteURL
    implicitWidth: 48
    implicitHeight: 48

    // The capture drawn: a picture loaded for one capture is never shown for another.
    property string captureId
    // A picture, once there, stays while the thumbnail draws the same capture: a later
    // change of its path does not replace it.
    property string loadedFor: ""
    property url loadedSource: ""
    readonly property url wantedSource: localImagePath !== "" ? "image://screenshot-thumb/" + localImagePath : remoteURL
    readonly property url shownSource: loadedFor !== "" && loadedFor === captureId ? loadedSource : wantedSource
    // Kept once the loaded picture is there, outside the source's own change (a cached
    // picture is ready while its source is still being set).
    function keepLoaded() {
        if (image.status === Image.Ready && loadedFor !== captureId && String(image.source) === String(shownSource)) {
            loadedSource = image.source
            loadedFor = captureId
        }
    }
    readonly property bool loaded: image.status === Image.Ready

    Rectangle {
        objectName: "thumbnailPlaceholder"
        anchors.fill: parent
        radius: 14
        visible: !thumb.loaded
        color: Qt.rgba(ZoColors.muted.r, ZoColors.muted.g, ZoColors.muted.b, 0.15)
        ZoIcon {
            anchors.centerIn: parent
            name: "camera.fill"
            size: Math.max(8, Math.min(thumb.width, thumb.height) - 16)
            color: Qt.rgba(ZoColors.muted.r, ZoColors.muted.g, ZoColors.muted.b, 0.4)
        }
    }
    Image {
        id: image
        objectName: "thumbnailImage"
        anchors.fill: parent
        asynchronous: true
        clip: true
        fillMode: Image.PreserveAspectCrop
        sourceSize: Qt.size(thumb.implicitWidth * Screen.devicePixelRatio, thumb.implicitHeight * Screen.devicePixelRatio)
        source: thumb.shownSource
        visible: status === Image.Ready
        // A web picture is not pre-cut by the provider: where effects draw, the corners are masked round.
        readonly property bool gpu: GraphicsInfo.api !== GraphicsInfo.Unknown && GraphicsInfo.api !== GraphicsInfo.Software
        layer.enabled: gpu && thumb.localImagePath === "" && thumb.remoteURL !== ""
        layer.effect: layer.enabled ? Qt.createComponent("RoundedMask.qml") : null
        onStatusChanged: if (status === Image.Ready) Qt.callLater(thumb.keepLoaded)
    }
}
