import QtQuick
import Quenlo.Components

// A card around its children (which bring their own padding); `elevated` raises it.
Item {
    id: root
    property bool elevated: false
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    DropShadowLayer {
        target: card
        visible: root.elevated
        color: Qt.rgba(0, 0, 0, 0.08)
        radius: 12
        horizontalOffset: 0
        verticalOffset: 4
    }
    Rectangle {
        id: card
        anchors.fill: parent
        radius: 12
        color: root.elevated ? QNColors.surfaceElevated : QNColors.surface
        border.width: 1
        border.color: QNColors.line
    }
    Item {
        id: holder
        anchors.fill: parent
    }
}
