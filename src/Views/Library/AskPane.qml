import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components
import Quenlo.Library

// The Ask pane: header, thinking dots, the answer line by line (Markdown with
// images removed), copy answer, the sources, and the recently asked questions.
Column {
    id: pane
    objectName: "askPane"
    property LibraryViewModel vm
    property string copiedSourceID: ""
    property bool answerCopied: false
    spacing: 16

    readonly property var answerLines: {
        const out = []
        const pieces = (vm ? vm.streamedAnswer : "").split("\n")
        for (let i = 0; i < pieces.length; ++i)
            if (pieces[i].trim() !== "")
                out.push(pieces[i])
        return out
    }

    Component.onCompleted: if (vm) vm.loadRecentQuestions()

    Row {
        width: pane.width
        Text {
            text: "Ask"
            font.family: ZoFonts.system
            font.pixelSize: 12
            font.weight: Font.Medium
            color: ZoColors.accent
        }
        Item { width: pane.width - 40 - 11; height: 1 }
        Item {
            objectName: "askClose"
            width: 20; height: 16
            ZoIcon { anchors.centerIn: parent; name: "ph-x"; size: 11; color: ZoColors.muted }
            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor
                        onClicked: { pane.vm.showAsk = false; pane.vm.streamedAnswer = "" } }
        }
    }

    // Thinking.
    Row {
        objectName: "askThinking"
        visible: pane.vm && pane.vm.streamedAnswer === "" && pane.vm.loadingDots > 0
        spacing: 8
        Row {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 3
            Repeater {
                model: 3
                Rectangle {
                    required property int index
                    width: 5; height: 5; radius: 2.5
                    color: ZoColors.muted
                    opacity: index < pane.vm.loadingDots ? 0.8 : 0.2
                    Behavior on opacity { NumberAnimation { duration: ZoMotion.fade.duration } }
                }
            }
        }
        Text {
            text: "Thinking…"
            font.family: ZoFonts.system
            font.pixelSize: 12
            color: ZoColors.muted
        }
    }

    // The answer.
    Column {
        objectName: "askAnswer"
        visible: pane.vm && pane.vm.streamedAnswer !== ""
        width: pane.width
        spacing: 8
        Flickable {
            width: parent.width
            height: Math.min(answerColumn.implicitHeight, 220)
            contentHeight: answerColumn.implicitHeight
            clip: true
            ScrollBar.vertical: ScrollBar {}
            Column {
                id: answerColumn
                width: parent.width
                spacing: 8
                Repeater {
                    model: pane.answerLines
                    Text {
                        required property string modelData
                        required property int index
                        objectName: "answerLine" + index
                        Accessible.role: Accessible.Paragraph
                        Accessible.name: modelData
                        width: answerColumn.width
                        wrapMode: Text.Wrap
                        textFormat: Text.RichText
                        text: CaptureActions.answerLineHtml(modelData)
                        font.family: ZoFonts.system
                        font.pixelSize: 14
                        color: ZoColors.onSurface
                        linkColor: ZoColors.accent
                        onLinkActivated: function (link) { CaptureActions.openLink(link) }
                    }
                }
            }
        }
        Row {
            spacing: 6
            ZoIcon { anchors.verticalCenter: parent.verticalCenter; name: pane.answerCopied ? "ph-check" : "ph-copy"; size: 12; color: ZoColors.accent }
            Text {
                objectName: "copyAnswer"
                text: "Copy answer"
                font.family: ZoFonts.system
                font.pixelSize: 12
                color: ZoColors.accent
                MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor
                            onClicked: { CaptureActions.copy(pane.vm.streamedAnswer); pane.answerCopied = true; copiedTimer.restart() } }
            }
            Timer { id: copiedTimer; interval: 1500; onTriggered: pane.answerCopied = false }
        }
    }

    // Sources.
    Column {
        objectName: "askSources"
        visible: pane.vm && pane.vm.askSources.count > 0 && pane.vm.streamedAnswer !== ""
        width: pane.width
        spacing: 8
        QUSectionHeader { title: "Sources used"; width: parent.width; Accessible.role: Accessible.Heading; Accessible.name: title }
        ListView {
            width: parent.width
            height: 30
            orientation: ListView.Horizontal
            spacing: 14
            clip: true
            model: pane.vm ? pane.vm.askSources : null
            delegate: Rectangle {
                required property string captureId
                required property string title
                required property string sourceURL
                objectName: "source:" + title
                height: 26
                width: chip.implicitWidth + 16
                radius: height / 2
                color: Qt.rgba(ZoColors.border.r, ZoColors.border.g, ZoColors.border.b, 0.3)
                Row {
                    id: chip
                    x: 8
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    Text {
                        text: title
                        textFormat: Text.PlainText
                        Accessible.role: Accessible.Link
                        Accessible.name: "Source " + text
                        elide: Text.ElideRight
                        width: Math.min(implicitWidth, 220)
                        font.family: ZoFonts.system
                        font.pixelSize: 12
                        color: ZoColors.onSurface
                        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor
                                    onClicked: CaptureActions.openLink(sourceURL) }
                    }
                    ZoIcon {
                        visible: sourceURL !== ""
                        anchors.verticalCenter: parent.verticalCenter
                        name: pane.copiedSourceID === captureId ? "ph-check" : "ph-copy"
                        size: 11
                        color: ZoColors.muted
                        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor
                                    onClicked: { CaptureActions.copy(sourceURL); pane.copiedSourceID = captureId; sourceTimer.restart() } }
                    }
                }
            }
            Timer { id: sourceTimer; interval: 1500; onTriggered: pane.copiedSourceID = "" }
        }
    }

    // Recently asked.
    Column {
        objectName: "recentQuestions"
        visible: pane.vm && pane.vm.recentQuestions.length > 0 && pane.vm.streamedAnswer === "" && pane.vm.loadingDots === 0
        width: pane.width
        spacing: 16
        Text { text: "Recently asked"; font.family: ZoFonts.system; font.pixelSize: 12; color: ZoColors.muted }
        Row {
            spacing: 8
            Repeater {
                model: pane.vm ? pane.vm.recentQuestions.slice(0, 3) : []
                QNChip {
                    required property string modelData
                    label: modelData
                    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor
                                onClicked: pane.vm.ask(modelData) }
                }
            }
        }
    }
}
