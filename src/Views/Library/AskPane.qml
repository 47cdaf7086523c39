import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components
import Quenlo.Library

// The Ask pane: header, thinking dots, the answer line by line (Markdown with
// images removed), copy answer, the sources, and the recently asked questions.
Column {
    id: pane
    objectName: "askPane"
    property AskViewModel vm
    property string copiedSourceID: ""
    property bool answerCopied: false
    // The answer card grows with the answer up to this height and scrolls beyond it,
    // so a long answer never pushes its end, the copy row or the sources off the window.
    property real maxAnswerHeight: Math.max(120, (Window.height > 0 ? Window.height : 640) * 0.4)
    spacing: 16

    readonly property bool thinking: vm !== null && vm.streamedAnswer === "" && vm.loadingDots > 0
    readonly property bool answered: vm !== null && vm.streamedAnswer !== ""
    readonly property var answerLines: {
        const out = []
        const pieces = (vm ? vm.streamedAnswer : "").split("\n")
        for (let i = 0; i < pieces.length; ++i)
            if (pieces[i].trim() !== "")
                out.push(pieces[i])
        return out
    }

    // The lines as a list model updated in place, so a revealed word rebinds one line
    // instead of rebuilding them all (which would reset a selection and the scroll).
    ListModel { id: lineModel }
    function syncLines() {
        const lines = answerLines
        for (let i = 0; i < lines.length; ++i) {
            if (i >= lineModel.count)
                lineModel.append({ line: lines[i] })
            else if (lineModel.get(i).line !== lines[i])
                lineModel.setProperty(i, "line", lines[i])
        }
        if (lineModel.count > lines.length)
            lineModel.remove(lines.length, lineModel.count - lines.length)
    }
    onAnswerLinesChanged: syncLines()

    // Each showing comes in from the top edge with a fade.
    Component.onCompleted: {
        syncLines()
        if (vm)
            vm.loadRecentQuestions()
        enter.restart()
    }
    transform: Translate { id: paneShift }
    ParallelAnimation {
        id: enter
        NumberAnimation { target: pane; property: "opacity"; from: 0; to: 1; duration: ZoMotion.spring.duration; easing: ZoMotion.spring.easing }
        NumberAnimation { target: paneShift; property: "y"; from: -16; to: 0; duration: ZoMotion.spring.duration; easing: ZoMotion.spring.easing }
    }
    SequentialAnimation {
        id: leave
        ParallelAnimation {
            NumberAnimation { target: pane; property: "opacity"; to: 0; duration: ZoMotion.spring.duration; easing: ZoMotion.spring.easing }
            NumberAnimation { target: paneShift; property: "y"; to: -16; duration: ZoMotion.spring.duration; easing: ZoMotion.spring.easing }
        }
        ScriptAction { script: { pane.vm.showAsk = false; pane.vm.streamedAnswer = "" } }
    }

    Item {
        width: pane.width
        height: askTitle.implicitHeight
        Text {
            id: askTitle
            text: "Ask"
            font.family: ZoFonts.system
            font.pixelSize: 12
            font.weight: Font.Medium
            color: ZoColors.accent
        }
        Item {
            objectName: "askClose"
            Accessible.role: Accessible.Button
            Accessible.name: "Close Ask"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: 20; height: 16
            ZoIcon { anchors.centerIn: parent; name: "ph-x"; size: 11; color: ZoColors.muted }
            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor
                        onClicked: if (!leave.running) leave.start() }
        }
    }

    // Thinking.
    QUCard {
        objectName: "askThinking"
        visible: pane.thinking
        width: pane.width
        height: thinkingRow.height + 32
        Row {
            id: thinkingRow
            x: 16
            y: 16
            width: parent.width - 32
            topPadding: 8
            bottomPadding: 8
            spacing: 8
            opacity: pane.vm && pane.vm.loadingDots > 0 ? 1 : 0.6
            Behavior on opacity { NumberAnimation { duration: ZoMotion.fade.duration; easing: ZoMotion.fade.easing } }
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 3
                Repeater {
                    model: 3
                    Rectangle {
                        required property int index
                        objectName: "thinkingDot" + index
                        width: 5; height: 5; radius: 2.5
                        color: ZoColors.muted
                        opacity: pane.vm && index < pane.vm.loadingDots ? 0.8 : 0.2
                        // Each dot answers a step 0.15 s after the one before it.
                        Behavior on opacity {
                            SequentialAnimation {
                                PauseAnimation { duration: 150 * index }
                                NumberAnimation { duration: ZoMotion.fade.duration; easing: ZoMotion.fade.easing }
                            }
                        }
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
    }

    // The answer: a card that grows with the answer and then scrolls, following its end.
    QUCard {
        id: answerCard
        objectName: "askAnswer"
        visible: pane.answered
        width: pane.width
        height: answerView.height + 32
        onVisibleChanged: if (visible) answerEnter.restart()
        transform: Translate { id: answerShift }
        ParallelAnimation {
            id: answerEnter
            NumberAnimation { target: answerCard; property: "opacity"; from: 0; to: 1; duration: ZoMotion.spring.duration; easing: ZoMotion.spring.easing }
            NumberAnimation { target: answerShift; property: "y"; from: 12; to: 0; duration: ZoMotion.spring.duration; easing: ZoMotion.spring.easing }
        }
        Flickable {
            id: answerView
            objectName: "askAnswerView"
            // The first text the card shows starts at its top. Each later change of the
            // answer brings its end into view and keeps it there while the new lines are
            // laid out, until the reader scrolls; then only the next answer is followed.
            property bool following: false
            property bool showing: false
            property bool readerScrolled: false
            readonly property string shownAnswer: pane.vm ? pane.vm.streamedAnswer : ""

            // Where the end lies, from the content and the card's limit rather than from
            // `height`: when the content grows, its handler runs before the height binding
            // has followed, and an end taken from the old height scrolls an answer that
            // fits away from its first line.
            function endY() {
                return Math.max(0, contentHeight - pane.maxAnswerHeight)
            }
            // Follows the end, or else keeps the view within its content, so a taller
            // window or a narrower reflow leaves no blank space under the last line.
            function fitView() {
                const end = endY()
                if (following) {
                    if (followAnimation.running ? followAnimation.to === end : contentY === end)
                        return
                    followAnimation.to = end
                    followAnimation.restart()
                } else if (contentY > end) {
                    contentY = end
                }
            }

            x: 16
            y: 16
            width: parent.width - 32
            height: Math.min(contentHeight, pane.maxAnswerHeight)
            contentWidth: width
            contentHeight: answerColumn.height
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            // Against the limit, not `height`, for the same reason: a bar switched on for
            // the moment the height lags behind would linger on an answer that fits.
            ScrollBar.vertical: ScrollBar {
                objectName: "askAnswerScrollBar"
                policy: answerView.contentHeight > pane.maxAnswerHeight ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                // A drag of the bar moves the answer without a flick: it is the reader's scroll too.
                onPressedChanged: if (pressed) answerView.stopFollowing()
            }
            Component.onCompleted: showing = shownAnswer !== ""
            onShownAnswerChanged: {
                // Every ask starts from no answer, so its first text is a new answer.
                const fresh = !showing || shownAnswer === ""
                if (fresh)
                    readerScrolled = false
                following = !fresh && !readerScrolled
                showing = shownAnswer !== ""
                if (fresh) {
                    followAnimation.stop()
                    contentY = 0
                }
                fitView()
            }
            onContentHeightChanged: fitView()
            onHeightChanged: fitView()
            onMovementStarted: stopFollowing()
            function stopFollowing() {
                following = false
                readerScrolled = true
                followAnimation.stop()
            }
            NumberAnimation { id: followAnimation; objectName: "askFollow"; target: answerView; property: "contentY"; duration: ZoMotion.fade.duration; easing: ZoMotion.fade.easing }
            Column {
                id: answerColumn
                width: answerView.width - 8
                spacing: 8
                Repeater {
                    model: lineModel
                    TextEdit {
                        required property string line
                        required property int index
                        objectName: "answerLine" + index
                        Accessible.role: Accessible.Paragraph
                        Accessible.name: line
                        width: answerColumn.width
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        textFormat: TextEdit.RichText
                        text: CaptureActions.answerLineHtml(line)
                        font.family: ZoFonts.system
                        font.pixelSize: 16
                        color: ZoColors.onSurface
                        selectionColor: Qt.rgba(ZoColors.accent.r, ZoColors.accent.g, ZoColors.accent.b, 0.3)
                        selectedTextColor: ZoColors.onSurface
                        onLinkActivated: function (link) { CaptureActions.openLink(link) }
                        HoverHandler { cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.IBeamCursor }
                    }
                }
                // The end marker the view follows.
                Item { objectName: "askBottom"; width: 1; height: 1 }
            }
        }
    }

    Row {
        id: copyRow
        visible: pane.answered
        spacing: 8
        onVisibleChanged: if (visible) copyEnter.restart()
        NumberAnimation { id: copyEnter; target: copyRow; property: "opacity"; from: 0; to: 1; duration: ZoMotion.fade.duration; easing: ZoMotion.fade.easing }
        ZoIcon { anchors.verticalCenter: parent.verticalCenter; name: pane.answerCopied ? "ph-check" : "ph-copy"; size: 10; color: ZoColors.accent }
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

    // Sources.
    Column {
        id: sources
        objectName: "askSources"
        visible: pane.vm && pane.vm.askSources.count > 0 && pane.answered
        width: pane.width
        spacing: 8
        onVisibleChanged: if (visible) sourcesEnter.restart()
        NumberAnimation { id: sourcesEnter; target: sources; property: "opacity"; from: 0; to: 1; duration: ZoMotion.fade.duration; easing: ZoMotion.fade.easing }
        QUSectionHeader { title: "Sources used"; width: parent.width; Accessible.role: Accessible.Heading; Accessible.name: title }
        ListView {
            width: parent.width
            height: 26
            orientation: ListView.Horizontal
            spacing: 14
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: pane.vm ? pane.vm.askSources : null
            delegate: Rectangle {
                required property string captureId
                required property string title
                required property string sourceURL
                readonly property bool copied: pane.copiedSourceID === captureId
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
                        objectName: "copySource"
                        visible: sourceURL !== ""
                        anchors.verticalCenter: parent.verticalCenter
                        name: parent.parent.copied ? "ph-check" : "ph-copy"
                        size: 10
                        color: parent.parent.copied ? ZoColors.accent : ZoColors.muted
                        MouseArea { anchors.fill: parent; anchors.margins: -4; cursorShape: Qt.PointingHandCursor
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
        visible: pane.vm && pane.vm.recentQuestions.length > 0 && !pane.answered && pane.vm.loadingDots === 0
        width: pane.width
        spacing: 16
        Text { text: "Recently asked"; font.family: ZoFonts.system; font.pixelSize: 12; color: ZoColors.muted }
        Flickable {
            width: parent.width
            height: recentRow.height
            contentWidth: recentRow.width
            contentHeight: recentRow.height
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            Row {
                id: recentRow
                leftPadding: 2
                rightPadding: 2
                spacing: 14
                Repeater {
                    model: pane.vm ? pane.vm.recentQuestions.slice(0, 3) : []
                    QuenloTag {
                        required property string modelData
                        objectName: "recentQuestion"
                        Accessible.role: Accessible.Button
                        Accessible.name: modelData
                        label: modelData
                        tagColor: ZoColors.muted
                        tappable: true
                        onClicked: pane.vm.ask(modelData)
                        HoverHandler { cursorShape: Qt.PointingHandCursor }
                    }
                }
            }
        }
    }
}
