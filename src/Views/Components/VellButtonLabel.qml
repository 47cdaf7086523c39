import QtQuick
import Quenlo.Components

// What a Vell button draws: its text on a tinted rounded fill, 0.97 while pressed.
// `foreground`, when set, replaces the platform label colour of a plain button.
Item {
    id: root
    property string text
    property bool pressed: false
    property bool prominent: false
    property bool fillWidth: false
    property color foreground: "transparent"

    // The platform's primary label colour.
    readonly property color labelColor: foreground.a > 0 ? foreground
        : QUColors.dark ? Qt.rgba(1, 1, 1, 0.85) : Qt.rgba(0, 0, 0, 0.85)
    function faded(c, a) { return Qt.rgba(c.r, c.g, c.b, c.a * a) }

    implicitWidth: fillWidth ? 320 : label.implicitWidth + 32
    implicitHeight: label.implicitHeight + 20
    scale: pressed ? 0.97 : 1
    Behavior on scale { NumberAnimation { duration: 100; easing: ZoMotion.easeOut } }

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: root.prominent ? root.faded(QUColors.accent, root.pressed ? 0.12 : 0.06)
                              : root.faded(root.labelColor, root.pressed ? 0.08 : 0.04)
        border.width: 1.5
        border.color: root.prominent ? root.faded(QUColors.accent, 0.7) : root.faded(root.labelColor, 0.2)
        Behavior on color { ColorAnimation { duration: 100; easing: ZoMotion.easeOut } }
    }
    Text {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 32)
        elide: Text.ElideRight
        text: root.text
        textFormat: Text.PlainText
        font.pixelSize: 14
        font.weight: Font.Medium
        color: root.prominent ? (QUColors.dark ? QUColors.accent : QUColors.accentDeep) : root.faded(root.labelColor, 0.6)
    }
}
