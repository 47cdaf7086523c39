import QtQuick
import Quenlo.Components

// Tells its children whether the pointer is over it (`hovering`); children animate with
// `animation` (a ZoMotion token or any {duration, easing}).
Item {
    id: root
    property bool hovering: false
    property var animation: ZoMotion.quick
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
    }
    HoverHandler {
        onHoveredChanged: root.hovering = hovered
    }
}
