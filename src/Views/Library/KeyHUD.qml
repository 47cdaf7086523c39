import QtQuick
import Quenlo.Components

// The small floating echo of a navigation key: the key's symbol on a translucent
// rounded square with a hairline border and the small shadow. A new symbol fades in
// over the old one; when the view model clears the symbol the square fades out.
Item {
    id: hud
    objectName: "keyHUD"
    // The symbol to show; empty hides the HUD.
    property string symbol
    readonly property int iconSize: 18
    // The symbol on show, kept while the square fades out.
    property string shown

    width: iconSize + 32
    height: iconSize + 32
    visible: opacity > 0
    opacity: symbol !== "" ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: ZoMotion.fade.duration; easing: ZoMotion.fade.easing } }
    onSymbolChanged: if (symbol !== "") { shown = symbol; iconFade.restart() }
    Component.onCompleted: shown = symbol

    DropShadowLayer {
        target: surface
        color: ZoShadow.small.color
        radius: ZoShadow.small.radius
        horizontalOffset: ZoShadow.small.x
        verticalOffset: ZoShadow.small.y
    }
    Rectangle {
        id: surface
        anchors.fill: parent
        radius: 8
        // Stands in for a thin translucent material: the page shows through.
        color: Qt.rgba(ZoColors.surface.r, ZoColors.surface.g, ZoColors.surface.b, 0.72)
        border.width: 1
        border.color: ZoColors.border
    }
    ZoIcon {
        id: icon
        objectName: "keyHUDIcon"
        anchors.centerIn: parent
        name: hud.shown
        size: hud.iconSize
        color: ZoColors.muted
        NumberAnimation on opacity { id: iconFade; from: 0; to: 1; duration: ZoMotion.fade.duration; easing: ZoMotion.fade.easing; running: false }
    }
}
