import QtQuick
import Quenlo.Components

// A hairline in the palette's border colour, as wide as it is given; callers set opacity.
Rectangle {
    implicitWidth: 100
    implicitHeight: 1
    height: 1
    color: ZoColors.border
}
