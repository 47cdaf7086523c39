import QtQuick
import Quenlo.Components

// A flat bordered card for list rows, behind its children.
Item {
    id: root
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: QUColors.card
        border.color: QUColors.border
        border.width: 1
    }
    Item {
        id: holder
        anchors.fill: parent
    }
}
