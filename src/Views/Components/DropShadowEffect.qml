import QtQuick
import Qt5Compat.GraphicalEffects

// The shader half of DropShadowLayer.
DropShadow {
    readonly property Item shadowLayer: parent
    anchors.fill: parent
    source: shadowLayer.target
    color: shadowLayer.color
    radius: shadowLayer.radius
    samples: Math.ceil(shadowLayer.radius) * 2 + 1
    horizontalOffset: shadowLayer.horizontalOffset
    verticalOffset: shadowLayer.verticalOffset
}
