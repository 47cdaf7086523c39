import QtQuick
import Quenlo.Components

// An outlined pill for a tag or a short phrase. With `tappable` it emits `clicked`;
// without, it takes no clicks.
Rectangle {
    id: root
    property string label
    property bool isActive: false
    property color tagColor: QUColors.accent
    property bool tappable: false
    signal clicked()

    implicitWidth: text.implicitWidth + 20
    implicitHeight: text.implicitHeight + 12
    radius: 8
    color: "transparent"
    border.color: tagColor
    border.width: isActive ? 2 : 1

    Text {
        id: text
        anchors.centerIn: parent
        text: root.label
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: root.isActive ? Font.DemiBold : Font.Normal
        color: root.tagColor
    }
    TapHandler {
        enabled: root.tappable
        onTapped: root.clicked()
    }
}
