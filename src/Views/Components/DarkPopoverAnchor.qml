import QtQuick
import QtQuick.Controls.Basic

// A short text in a small dark popover above this item while `isPresented` is true.
// A click elsewhere closes it without clearing `isPresented`, so it shows again only
// after `isPresented` went false and true again.
Item {
    id: root
    property string tag
    property bool isPresented: false
    readonly property bool shown: popup.visible

    onIsPresentedChanged: {
        if (isPresented)
            popup.open()
        else
            popup.close()
    }

    Popup {
        id: popup
        objectName: "darkPopover"
        x: (root.width - width) / 2
        y: -height - 4
        padding: 0
        closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
        enter: null
        exit: null
        background: Rectangle {
            radius: 6
            color: "#2A2A2D"
            border.color: Qt.rgba(1, 1, 1, 0.12)
            border.width: 1
        }
        contentItem: Text {
            leftPadding: 8
            rightPadding: 8
            topPadding: 4
            bottomPadding: 4
            text: root.tag
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: "white"
        }
    }
}
