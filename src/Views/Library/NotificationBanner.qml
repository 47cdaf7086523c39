import QtQuick
import Quenlo.Components

// The one banner of the library window: bell, message, close button, on the raised
// surface with a hairline along its bottom edge.
Rectangle {
    id: banner
    objectName: "notificationBanner"
    property string bannerID
    property string message
    signal dismissed(string bannerID)

    implicitHeight: Math.max(20, text.implicitHeight) + 16
    color: ZoColors.raised

    Row {
        anchors.verticalCenter: parent.verticalCenter
        x: 16
        width: parent.width - 32
        spacing: 8
        ZoIcon { anchors.verticalCenter: parent.verticalCenter; name: "bell.fill"; size: 16; color: ZoColors.accent }
        Text {
            id: text
            objectName: "bannerText"
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 16 - 20 - 2 * parent.spacing
            text: banner.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font.family: ZoFonts.system
            font.pixelSize: 12
            color: ZoColors.onSurface
        }
        Item {
            objectName: "bannerClose"
            Accessible.role: Accessible.Button
            Accessible.name: "Dismiss"
            anchors.verticalCenter: parent.verticalCenter
            width: 20; height: 20
            ZoIcon { anchors.centerIn: parent; name: "xmark"; size: 16; color: ZoColors.muted }
            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor
                        onClicked: banner.dismissed(banner.bannerID) }
        }
    }
    ZoDivider { anchors.bottom: parent.bottom; width: parent.width; opacity: 0.4 }
}
