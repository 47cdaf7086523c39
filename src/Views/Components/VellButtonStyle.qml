import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quenlo.Components

// A button of the settings and onboarding screens. With `fillWidth` it takes the width
// it is offered, up to 320.
AbstractButton {
    id: root
    property bool prominent: false
    property bool fillWidth: false
    property color foreground: "transparent"

    padding: 0
    implicitWidth: labelView.implicitWidth
    implicitHeight: labelView.implicitHeight
    Layout.fillWidth: fillWidth
    Layout.maximumWidth: fillWidth ? 320 : -1
    background: null
    contentItem: VellButtonLabel {
        id: labelView
        text: root.text
        pressed: root.pressed
        prominent: root.prominent
        fillWidth: root.fillWidth
        foreground: root.foreground
    }
}
