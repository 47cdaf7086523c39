import QtQuick
import Quenlo.Components

// An elevated card for standalone items; `selected` draws an accent gradient border.
Item {
    id: root
    property bool selected: false
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    DropShadowLayer {
        target: card
        color: Qt.rgba(0, 0, 0, 0.07)
        radius: 12
        horizontalOffset: 0
        verticalOffset: 3
    }
    Rectangle {
        id: card
        anchors.fill: parent
        radius: 12
        color: QUColors.card
    }
    GradientRing {
        anchors.fill: parent
        radius: 12
        lineWidth: root.selected ? 1.5 : 0
        startColor: root.selected ? QUColors.accent : Qt.rgba(1, 1, 1, 0.18)
        endColor: root.selected ? Qt.rgba(QUColors.accent.r, QUColors.accent.g, QUColors.accent.b, 0.6) : Qt.rgba(1, 1, 1, 0)
    }
    Item {
        id: holder
        anchors.fill: parent
    }
}
