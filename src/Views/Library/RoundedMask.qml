import QtQuick
import Qt5Compat.GraphicalEffects

// A layer effect that keeps only the continuous rounded rectangle of the item
// it is set on (corner radius 14), so pictures drawn inside follow its corners;
// with `squareBottom`, only its top corners are rounded (a tile's hero, above
// its footer). Loaded only where the renderer runs shaders.
OpacityMask {
    id: mask
    property real cornerRadius: 14
    property bool squareBottom: false
    maskSource: Item {
        width: mask.width
        height: mask.height
        // Drawn past the bottom edge, where the mask ends, to keep its lower corners square.
        Rectangle {
            width: parent.width
            height: parent.height + (mask.squareBottom ? mask.cornerRadius : 0)
            radius: mask.cornerRadius
        }
    }
}
