import QtQuick
import QtQuick.Shapes

// A curved thread through two of three dots, `size` pixels square.
Item {
    id: root
    property real size: 40
    property color color: "#7B61FF"
    readonly property real lineWidth: Math.max(1, 0.09 * size)
    readonly property real dotRadius: 0.09 * width

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size

    Shape {
        anchors.fill: parent
        ShapePath {
            strokeColor: Qt.rgba(root.color.r, root.color.g, root.color.b, root.color.a * 0.55)
            strokeWidth: root.lineWidth
            fillColor: "transparent"
            capStyle: ShapePath.FlatCap
            joinStyle: ShapePath.MiterJoin
            startX: 0.14 * root.width; startY: 0.82 * root.height
            PathCubic {
                x: 0.88 * root.width; y: 0.58 * root.height
                control1X: 0.30 * root.width; control1Y: 0.15 * root.height
                control2X: 0.70 * root.width; control2Y: 0.85 * root.height
            }
        }
    }
    Repeater {
        model: [Qt.point(0.14, 0.82), Qt.point(0.52, 0.28), Qt.point(0.88, 0.58)]
        Rectangle {
            required property point modelData
            x: modelData.x * root.width - root.dotRadius
            y: modelData.y * root.height - root.dotRadius
            width: 2 * root.dotRadius
            height: 2 * root.dotRadius
            radius: root.dotRadius
            color: root.color
        }
    }
}
