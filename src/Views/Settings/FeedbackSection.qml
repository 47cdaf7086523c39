import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components
import Quenlo.SettingsModels

// The "Send feedback" section: one line of text sent to the managed backend, then a
// short thank-you after which the row closes itself.
Column {
    id: root
    objectName: "feedbackSection"
    property SettingsViewModel settings
    readonly property FeedbackSectionModel model: feedback

    spacing: 8

    FeedbackSectionModel {
        id: feedback
        settings: root.settings
    }

    Row {
        objectName: "feedbackThanks"
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8
        visible: opacity > 0
        opacity: feedback.showThanks ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
        ZoIcon {
            anchors.verticalCenter: parent.verticalCenter
            name: "checkmark.circle.fill"
            size: 16
            color: "#34C759"
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: "Got it — thanks!"
            font.family: ZoFonts.system
            font.pixelSize: 14
            color: ZoColors.onSurface
        }
    }

    // Without a server to send to, the section says so instead of offering a send
    // that could only fail.
    Text {
        objectName: "feedbackNoBackend"
        width: parent.width
        visible: !feedback.hasBackend
        textFormat: Text.PlainText
        text: feedback.noBackendText
        wrapMode: Text.WordWrap
        font.family: ZoFonts.system
        font.pixelSize: 12
        color: ZoColors.muted
    }

    Column {
        width: parent.width
        spacing: 8
        visible: feedback.hasBackend && !feedback.showThanks
        ZoTextField {
            id: feedbackField
            objectName: "feedbackField"
            width: parent.width
            placeholder: "Describe the bug or share an idea…"
            font: Qt.font({ family: ZoFonts.system, pixelSize: 16 })
            onTextChanged: if (text !== feedback.feedbackText) feedback.feedbackText = text
        }
        Binding { target: feedbackField; property: "text"; value: feedback.feedbackText }
        Row {
            spacing: 8
            VellButtonStyle {
                objectName: "feedbackSend"
                anchors.verticalCenter: parent.verticalCenter
                text: feedback.feedbackSending ? "Sending…" : "Send"
                prominent: true
                fillWidth: false
                enabled: feedback.canSend
                onClicked: feedback.send()
            }
            Text {
                textFormat: Text.PlainText
                objectName: "feedbackError"
                anchors.verticalCenter: parent.verticalCenter
                visible: feedback.feedbackError !== ""
                text: feedback.feedbackError
                font.family: ZoFonts.system
                font.pixelSize: 12
                color: ZoColors.accent
            }
        }
    }
}
