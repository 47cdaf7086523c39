import QtQuick
import Quenlo.Components

// A titled block of the design system page; its children stack below a faint rule.
Column {
    id: root
    property string title
    property real contentSpacing: 16
    default property alias content: body.data

    spacing: 16

    Text {
        text: root.title
        textFormat: Text.PlainText
        font.pixelSize: 18
        font.weight: Font.DemiBold
        color: ZoColors.onSurface
    }
    ZoDivider {
        width: root.width
        opacity: 0.4
    }
    Column {
        id: body
        width: root.width
        spacing: root.contentSpacing
    }
}
