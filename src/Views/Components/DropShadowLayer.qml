import QtQuick

// A drop shadow behind `target` (declare it before the target). The effect needs shaders:
// with the software renderer it is never created, which also keeps the effect library out
// of the first frame there.
Loader {
    id: root
    property Item target
    property color color: "transparent"
    property real radius: 0
    property real horizontalOffset: 0
    property real verticalOffset: 0

    anchors.fill: target
    // The back end is known once the window has a scene graph; until then nothing is made.
    active: target !== null && color.a > 0 && GraphicsInfo.api !== GraphicsInfo.Unknown
            && GraphicsInfo.api !== GraphicsInfo.Software
    // Resolved against this file, so screens of other modules find the effect too.
    source: Qt.resolvedUrl("DropShadowEffect.qml")
}
