import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components

// A segmented control over `tabs` (labels in order); `selection` is the chosen label.
// The dark pill slides to a newly chosen segment.
Rectangle {
    id: root
    property var tabs: []
    property string selection: tabs.length > 0 ? tabs[0] : ""
    readonly property Item pill: pill
    property bool animatePill: false

    implicitWidth: row.implicitWidth + 8
    implicitHeight: row.implicitHeight + 8
    radius: 8
    clip: true
    color: Qt.rgba(ZoColors.border.r, ZoColors.border.g, ZoColors.border.b, 0.5)

    readonly property Item selectedSegment: {
        for (let i = 0; i < repeater.count; ++i) {
            const item = repeater.itemAt(i)
            if (item && item.label === selection)
                return item
        }
        return null
    }

    Rectangle {
        id: pill
        objectName: "tabPill"
        visible: root.selectedSegment !== null
        x: root.selectedSegment ? row.x + root.selectedSegment.x : 0
        y: row.y
        width: root.selectedSegment ? root.selectedSegment.width : 0
        height: row.height
        radius: 8
        color: ZoColors.tooltipSurface
        Behavior on x { enabled: root.animatePill; NumberAnimation { duration: ZoMotion.quick.duration; easing: ZoMotion.quick.easing } }
        Behavior on width { enabled: root.animatePill; NumberAnimation { duration: ZoMotion.quick.duration; easing: ZoMotion.quick.easing } }
    }

    Row {
        id: row
        x: 4
        y: 4
        spacing: 0
        Repeater {
            id: repeater
            model: root.tabs
            AbstractButton {
                id: segment
                required property string modelData
                readonly property string label: modelData
                objectName: "tab:" + modelData
                text: modelData
                leftPadding: 8
                rightPadding: 8
                topPadding: 4
                bottomPadding: 4
                implicitWidth: implicitContentWidth + leftPadding + rightPadding
                implicitHeight: implicitContentHeight + topPadding + bottomPadding
                contentItem: Text {
                    text: segment.modelData
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: segment.label === root.selection ? "white" : ZoColors.muted
                    Behavior on color { ColorAnimation { duration: ZoMotion.quick.duration; easing: ZoMotion.quick.easing } }
                }
                onClicked: {
                    // A choice made here slides; one made from outside jumps.
                    root.animatePill = true
                    root.selection = segment.label
                    root.animatePill = false
                }
            }
        }
    }
}
