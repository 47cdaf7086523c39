import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components

// PLACEHOLDER until the import view is on this branch: the onboarding's last step
// shows this, with the import view's two ways out.
Item {
    id: root
    objectName: "importStepPlaceholder"
    signal importComplete()
    signal skip()

    Column {
        anchors.centerIn: parent
        width: parent.width
        spacing: 16
        Text {
            width: parent.width
            text: "Import your bookmarks"
            horizontalAlignment: Text.AlignHCenter
            font.family: ZoFonts.system
            font.pixelSize: 24
            font.weight: Font.DemiBold
            color: ZoColors.onSurface
        }
        AbstractButton {
            objectName: "importSkip"
            anchors.horizontalCenter: parent.horizontalCenter
            onClicked: root.skip()
            contentItem: Text {
                text: "Skip for now"
                font.family: ZoFonts.system
                font.pixelSize: 12
                color: ZoColors.muted
            }
        }
    }
}
