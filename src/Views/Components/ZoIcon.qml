import QtQuick
import Quenlo.Components

// An icon of the name map (Phosphor stand-ins for "ph-*" and platform symbol names),
// `size` pixels square, filled with `color`.
Image {
    id: root
    property string name
    property color color: ZoColors.onSurface
    property real size: 13

    function hex(c) {
        return ZoColors.hexString(c).substring(1)
    }

    width: size
    height: size
    opacity: color.a
    visible: name !== ""
    source: name === "" ? "" : "image://zoicon/" + name + "/" + hex(color)
    sourceSize.width: Math.ceil(size * Screen.devicePixelRatio)
    sourceSize.height: Math.ceil(size * Screen.devicePixelRatio)
    smooth: true
    cache: true
}
