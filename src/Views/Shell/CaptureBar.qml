import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quenlo.Components

// The capture bar: status slot, growing text field and hint on one row, the
// caption line under it after a save. Colours are the application palette's
// roles (they follow the appearance); sizes are the bar's own.
Item {
    id: root
    property var bar
    readonly property bool dark: ZoColors.dark
    property alias text: field.text

    readonly property color onSurface: ZoColors.onSurface
    readonly property color muted: ZoColors.muted
    readonly property color border: ZoColors.border
    readonly property color accent: ZoColors.accent
    readonly property color success: ZoColors.success
    readonly property color destructive: ZoColors.destructive
    // No material blur here: the scheme's base colour, nearly opaque, stands in for it.
    readonly property color material: Qt.rgba(ZoColors.backdrop.r, ZoColors.backdrop.g, ZoColors.backdrop.b, 0.92)
    readonly property int lineHeight: Math.ceil(fieldMetrics.height)

    width: 680
    implicitWidth: 680
    implicitHeight: content.implicitHeight + 32

    FontMetrics {
        id: fieldMetrics
        font: field.font
    }

    Rectangle {
        id: background
        anchors.fill: parent
        radius: 16
        color: root.material
        Rectangle {
            anchors.fill: parent
            radius: 16
            color: Qt.rgba(1, 1, 1, 0.35)
        }
        // The hairline inside the shape: the border role in light; in dark a
        // white line fading from the top edge down.
        Rectangle {
            anchors.fill: parent
            radius: 16
            color: "transparent"
            border.width: 1
            border.color: root.border
            visible: !root.dark
        }
        Rectangle {
            anchors.fill: parent
            radius: 16
            visible: root.dark
            gradient: Gradient {
                GradientStop { position: 0; color: Qt.rgba(1, 1, 1, 0.45) }
                GradientStop { position: 1; color: Qt.rgba(1, 1, 1, 0.05) }
            }
            Rectangle {
                anchors.fill: parent
                anchors.margins: 1
                radius: 15
                // The material and its white tint, as drawn under the hairline.
                color: Qt.rgba(root.material.r * 0.65 + 0.35, root.material.g * 0.65 + 0.35, root.material.b * 0.65 + 0.35, 0.95)
            }
        }
    }

    // A click on the bar outside the field ends editing.
    DismissFocusOnTap {
        anchors.fill: parent
    }

    Column {
        id: content
        x: 16
        y: 16
        width: root.width - 32
        spacing: 16

        RowLayout {
            id: textRow
            width: parent.width
            spacing: 20

            Item {
                id: badge
                objectName: "savedBadge"
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
                Layout.alignment: Qt.AlignVCenter
                readonly property bool saved: root.bar ? root.bar.saved : false

                Image {
                    id: mark
                    anchors.fill: parent
                    source: "image://shellicon/quenlo-mark/" + root.accent
                    sourceSize: Qt.size(48, 48)
                    opacity: badge.saved ? 0 : 1
                    Behavior on opacity { NumberAnimation { duration: ZoMotion.spring.duration; easing: ZoMotion.spring.easing } }
                }
                ZoIcon {
                    id: check
                    anchors.fill: parent
                    name: "checkmark.circle.fill"
                    size: 24
                    color: root.success
                    opacity: badge.saved ? 1 : 0
                    scale: badge.saved ? 1 : 0.7
                    Behavior on opacity { NumberAnimation { duration: ZoMotion.spring.duration; easing: ZoMotion.spring.easing } }
                    Behavior on scale { NumberAnimation { duration: ZoMotion.spring.duration; easing: ZoMotion.spring.easing } }
                }
                // One checkmark rises from the slot's centre on every change of the saved state.
                Item {
                    id: particle
                    width: 16
                    height: 16
                    x: (badge.width - width) / 2
                    y: (badge.height - height) / 2
                    opacity: 0
                    CheckParticle {}
                    ParallelAnimation {
                        id: rise
                        NumberAnimation { target: particle; property: "y"; from: (badge.height - particle.height) / 2; to: -12; duration: 700; easing: ZoMotion.easeOut }
                        NumberAnimation { target: particle; property: "opacity"; from: 1; to: 0; duration: 700; easing.type: Easing.InQuad }
                    }
                }
                onSavedChanged: rise.restart()
            }

            Item {
                id: fieldBox
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                // One to four lines, then the field scrolls.
                implicitHeight: Math.max(root.lineHeight, Math.min(field.implicitHeight, root.lineHeight * 4))

                Flickable {
                    id: flick
                    anchors.fill: parent
                    contentWidth: width
                    contentHeight: field.implicitHeight
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    interactive: contentHeight > height

                    TextArea.flickable: TextArea {
                        id: field
                        objectName: "captureField"
                        padding: 0
                        leftPadding: 0
                        rightPadding: 0
                        background: null
                        wrapMode: TextEdit.Wrap
                        textFormat: TextEdit.PlainText
                        font.family: ZoFonts.system
                        font.pixelSize: 17
                        color: root.onSurface
                        selectionColor: Qt.rgba(ZoColors.accent.r, ZoColors.accent.g, ZoColors.accent.b, 0.3)
                        selectedTextColor: root.onSurface
                        focus: true

                        Keys.onPressed: (event) => {
                            if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
                                return
                            if (event.modifiers & Qt.ShiftModifier) {
                                field.insert(field.cursorPosition, "\n")
                            } else if (root.bar && root.bar.submit(field.text)) {
                                field.clear()
                            }
                            event.accepted = true
                        }
                    }
                }

                Text {
                    id: placeholder
                    objectName: "placeholder"
                    anchors.left: parent.left
                    anchors.top: parent.top
                    visible: field.length === 0
                    text: root.bar ? root.bar.placeholder : ""
                    font.family: ZoFonts.system
                    font.pixelSize: 17
                    color: root.muted
                    textFormat: Text.PlainText
                }
            }

            Rectangle {
                id: hint
                objectName: "hint"
                visible: field.length > 0
                Layout.alignment: Qt.AlignVCenter
                implicitWidth: hintText.implicitWidth + 16
                implicitHeight: hintText.implicitHeight + 8
                radius: height / 2
                color: Qt.rgba(root.muted.r, root.muted.g, root.muted.b, 0.12)
                Text {
                    id: hintText
                    objectName: "hintText"
                    anchors.centerIn: parent
                    text: "↩ save"
                    font.family: ZoFonts.system
                    font.pixelSize: 12
                    // The white tint lifts the dark panel to a mid grey, where the muted grey
                    // no longer reads; the scheme's text colour does.
                    color: root.dark ? root.onSurface : root.muted
                }
            }
        }

        Text {
            id: caption
            objectName: "caption"
            visible: root.bar ? root.bar.captionVisible : false
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: root.bar ? root.bar.caption : ""
            textFormat: Text.PlainText
            font.family: ZoFonts.system
            font.pixelSize: 12
            lineHeightMode: Text.FixedHeight
            lineHeight: 18
            color: root.bar && root.bar.failed ? root.destructive : root.muted
            onVisibleChanged: if (visible) enter.restart()
            ParallelAnimation {
                id: enter
                NumberAnimation { target: caption; property: "opacity"; from: 0; to: 1; duration: ZoMotion.spring.duration; easing: ZoMotion.spring.easing }
                NumberAnimation { target: captionShift; property: "y"; from: -8; to: 0; duration: ZoMotion.spring.duration; easing: ZoMotion.spring.easing }
            }
            transform: Translate { id: captionShift }
        }
    }

    // Each showing starts afresh with the keyboard focus in the field.
    Connections {
        target: root.bar
        function onGenerationChanged() {
            // A new showing is no change of the saved state: no particle rises.
            rise.stop()
            particle.opacity = 0
            field.clear()
            field.forceActiveFocus()
        }
        function onPasteText(text) {
            field.remove(field.selectionStart, field.selectionEnd)
            field.insert(field.cursorPosition, text)
        }
    }
}
