import QtQuick
import Qt5Compat.GraphicalEffects

// A layer effect that keeps only the continuous rounded rectangle of the item
// it is set on (corner radius 14), so pictures drawn inside follow its corners.
// Loaded only where the renderer runs shaders.
OpacityMask {
    id: mask
    property real cornerRadius: 14
    maskSource: Item {
        width: mask.width
        height: mask.height
        Rectangle {
            anchors.fill: parent
            radius: mask.cornerRadius
        }
    }
}
