import QtQuick
import QtQuick.Shapes

// A rounded-rectangle border of `lineWidth` lying wholly inside the item, painted with
// a linear gradient from the top-left to the bottom-right corner. Filled as a ring (the
// inner outline runs the other way) because some renderers draw no even-odd fill.
Shape {
    id: root
    property real radius: 12
    property real lineWidth: 1.5
    property color startColor: "white"
    property color endColor: "transparent"

    function roundedRect(x, y, w, h, r, clockwise) {
        r = Math.max(0, Math.min(r, w / 2, h / 2))
        const s = clockwise ? 1 : 0
        if (clockwise)
            return "M" + (x + r) + "," + y + " H" + (x + w - r) + " A" + r + "," + r + " 0 0 " + s + " " + (x + w) + "," + (y + r)
                + " V" + (y + h - r) + " A" + r + "," + r + " 0 0 " + s + " " + (x + w - r) + "," + (y + h)
                + " H" + (x + r) + " A" + r + "," + r + " 0 0 " + s + " " + x + "," + (y + h - r)
                + " V" + (y + r) + " A" + r + "," + r + " 0 0 " + s + " " + (x + r) + "," + y + " Z"
        return "M" + (x + r) + "," + y + " A" + r + "," + r + " 0 0 " + s + " " + x + "," + (y + r)
            + " V" + (y + h - r) + " A" + r + "," + r + " 0 0 " + s + " " + (x + r) + "," + (y + h)
            + " H" + (x + w - r) + " A" + r + "," + r + " 0 0 " + s + " " + (x + w) + "," + (y + h - r)
            + " V" + (y + r) + " A" + r + "," + r + " 0 0 " + s + " " + (x + w - r) + "," + y + " Z"
    }

    visible: lineWidth > 0
    ShapePath {
        strokeWidth: -1
        strokeColor: "transparent"
        fillRule: ShapePath.WindingFill
        fillGradient: LinearGradient {
            x1: 0; y1: 0
            x2: root.width; y2: root.height
            GradientStop { position: 0; color: root.startColor }
            GradientStop { position: 1; color: root.endColor }
        }
        PathSvg {
            path: root.width <= 0 || root.height <= 0 ? ""
                : root.roundedRect(0, 0, root.width, root.height, root.radius, true) + " "
                  + root.roundedRect(root.lineWidth, root.lineWidth, root.width - 2 * root.lineWidth,
                                     root.height - 2 * root.lineWidth, root.radius - root.lineWidth, false)
        }
    }
}
