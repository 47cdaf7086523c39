import QtQuick
import QtQuick.Shapes
import Quenlo.Components

// The soft backdrop behind a window's content: the palette background with one large,
// heavily blurred accent circle 220 right of and 60 above the centre. The blur of a
// 600-wide disk by radius 160 is drawn as its radial profile, which every renderer draws
// and costs nothing per frame.
Rectangle {
    id: root
    readonly property real opacityFactor: ZoColors.dark ? 0.07 : 0.05
    readonly property real reach: 540 // disk radius plus three blur deviations

    color: ZoColors.background
    clip: true

    function tint(level) {
        return Qt.rgba(ZoColors.accent.r, ZoColors.accent.g, ZoColors.accent.b, root.opacityFactor * level)
    }

    Shape {
        id: blob
        width: 2 * root.reach
        height: 2 * root.reach
        x: root.width / 2 + 220 - root.reach
        y: root.height / 2 - 60 - root.reach
        ShapePath {
            strokeWidth: -1
            strokeColor: "transparent"
            fillGradient: RadialGradient {
                centerX: root.reach; centerY: root.reach; centerRadius: root.reach
                focalX: root.reach; focalY: root.reach
                GradientStop { position: 0.0; color: root.tint(1.0) }
                GradientStop { position: 150 / 540; color: root.tint(0.970) }
                GradientStop { position: 220 / 540; color: root.tint(0.841) }
                GradientStop { position: 260 / 540; color: root.tint(0.691) }
                GradientStop { position: 300 / 540; color: root.tint(0.5) }
                GradientStop { position: 340 / 540; color: root.tint(0.309) }
                GradientStop { position: 380 / 540; color: root.tint(0.159) }
                GradientStop { position: 450 / 540; color: root.tint(0.030) }
                GradientStop { position: 1.0; color: root.tint(0) }
            }
            PathAngleArc {
                centerX: root.reach; centerY: root.reach
                radiusX: root.reach; radiusY: root.reach
                startAngle: 0; sweepAngle: 360
            }
        }
    }
}
