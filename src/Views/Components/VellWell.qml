import QtQuick
import Quenlo.Components

// A recessed area behind inputs.
Item {
    id: root
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: Qt.rgba(QUColors.textSecondary.r, QUColors.textSecondary.g, QUColors.textSecondary.b, 0.08)
    }
    Item {
        id: holder
        anchors.fill: parent
    }
}
