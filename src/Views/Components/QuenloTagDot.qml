import QtQuick
import Quenlo.Components

// A small dot in the tag's colour; it grows under the pointer and names its tag in a
// dark popover after 0.12 s of hover.
Item {
    id: root
    property string tag
    property real size: 9
    property bool mouseOver: false
    property bool showTooltip: false
    readonly property alias popover: anchor

    implicitWidth: size
    implicitHeight: size

    Rectangle {
        id: dot
        anchors.fill: parent
        radius: width / 2
        color: QUColors.tagColor(root.tag)
        scale: root.mouseOver ? 1.6 : 1
        Behavior on scale { NumberAnimation { duration: ZoMotion.tagDotSpring.duration; easing: ZoMotion.tagDotSpring.easing } }
    }
    DarkPopoverAnchor {
        id: anchor
        anchors.fill: parent
        tag: root.tag
        isPresented: root.showTooltip
    }
    HoverHandler {
        onHoveredChanged: {
            root.mouseOver = hovered
            if (!hovered)
                root.showTooltip = false
            else
                delay.restart()
        }
    }
    Timer {
        id: delay
        interval: 120
        onTriggered: if (root.mouseOver) root.showTooltip = true
    }
}
