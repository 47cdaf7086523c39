import QtQuick

// The pointing-hand cursor over exactly this item's frame; put it behind a clickable
// control (anchors.fill). It takes no clicks itself.
Item {
    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }
}
