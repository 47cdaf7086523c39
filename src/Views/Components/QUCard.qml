import QtQuick
import Quenlo.Components

// A rounded card behind its children (which bring their own padding); `selected`
// draws the accent border.
Item {
    id: root
    property bool selected: false
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    DropShadowLayer {
        target: card
        color: Qt.rgba(0, 0, 0, 0.06)
        radius: 8
        horizontalOffset: 0
        verticalOffset: 2
    }
    Rectangle {
        id: card
        anchors.fill: parent
        radius: 12
        color: QUColors.card
        border.color: root.selected ? Qt.rgba(QUColors.accent.r, QUColors.accent.g, QUColors.accent.b, 0.8) : QUColors.border
        border.width: root.selected ? 1.5 : 1
    }
    Item {
        id: holder
        anchors.fill: parent
    }
}
