import QtQuick
import Quenlo.Components

// The one banner of the library window: bell, message, close button.
Rectangle {
    id: banner
    objectName: "notificationBanner"
    property string bannerID
    property string message
    signal dismissed(string bannerID)

    implicitHeight: Math.max(36, text.implicitHeight + 16)
    color: ZoColors.dark ? Qt.rgba(0.85, 0.55, 0.2, 0.22) : Qt.rgba(0.95, 0.7, 0.3, 0.22)

    Row {
        anchors.verticalCenter: parent.verticalCenter
        x: 16
        width: parent.width - 32
        spacing: 8
        ZoIcon { anchors.verticalCenter: parent.verticalCenter; name: "bell.fill"; size: 12; color: ZoColors.warning }
        Text {
            id: text
            objectName: "bannerText"
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 12 - 20 - 2 * parent.spacing
            text: banner.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font.family: ZoFonts.system
            font.pixelSize: 12
            color: ZoColors.onSurface
        }
        Rectangle {
            objectName: "bannerClose"
            anchors.verticalCenter: parent.verticalCenter
            width: 20; height: 20; radius: 4
            color: closeArea.containsMouse ? ZoColors.hoverFill : "transparent"
            ZoIcon { anchors.centerIn: parent; name: "xmark"; size: 10; color: ZoColors.muted }
            MouseArea { id: closeArea; anchors.fill: parent; hoverEnabled: true; cursorShape: Qt.PointingHandCursor
                        onClicked: banner.dismissed(banner.bannerID) }
        }
    }
}
