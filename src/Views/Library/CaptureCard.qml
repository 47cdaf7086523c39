import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components
import Quenlo.Library

// One capture of the editorial list: thumbnail or icon tile, title and source
// line, then the status control, kind badge, date and the actions menu.
// Everything from the capture is drawn as plain text.
Item {
    id: card
    objectName: "captureCard"
    required property int index
    required property string captureId
    required property string title
    required property string sourceLabel
    required property string dateLabel
    required property string kind
    required property string status
    required property string sourceURL
    required property string localImagePath
    required property string faviconURL
    required property string remoteThumbnail
    required property string heroCaption // a screenshot's file name
    property bool keyboardFocused: false
    // Any press on the card, its controls included (they take the click themselves).
    signal pressedInCard()

    property int copiedCount: 0
    property bool rowHovering: hover.hovered
    property alias isRenaming: acts.isRenaming
    property alias renameDraft: acts.renameDraft
    readonly property bool isScreenshotFile: kind === "screenshot" && localImagePath !== ""
    // Only a link the browser can be handed makes the title clickable; anything else shows the plain title.
    readonly property bool hasLink: CaptureActions.isOpenableLink(sourceURL)
    // The status control's look, from the row itself: {icon, colorRole, hint, spinner, …}.
    required property var statusInfo

    implicitHeight: row.implicitHeight + 24 + 1

    // Drawn only while it stands for a row: not while it waits in the pool (the view only
    // stops drawing a pooled card; hidden, it is also gone for assistive technology), nor
    // while the view still holds it after its row was removed, unless it is fading out.
    property bool pooled: false
    // Its row went with a change of the tag filter: the list keeps it (for no row) where it
    // was while it fades out.
    property bool leaving: false
    visible: !pooled && (index >= 0 || leaving)

    // A pooled card shows another capture next: nothing of this one's passing state goes with it.
    ListView.onPooled: {
        acts.release()
        if (menu !== null)
            menu.close()
        rise.stop()
        copied.opacity = 0
        fadeIn.stop()
        tagEnter.stop()
        leaving = false
        pooled = true
    }
    ListView.onReused: {
        opacity = 1
        scale = 1
        pooled = false
    }
    // A card brought in by an insertion fades in. The card runs the fade itself rather than
    // the view's add transition: the view cuts its transitions short when the next change
    // moves the card, and would leave it at whatever opacity it had reached. The cards a
    // change of the tag filter brings in come in together, started by the list (EditorialView).
    ListView.onAdd: if (!ListView.view.tagShift) fadeIn.restart()
    NumberAnimation { id: fadeIn; target: card; property: "opacity"; from: 0; to: 1; duration: ZoMotion.fade.duration }
    // A change of the tag filter scales the cards it brings in up from 0.97 as they fade in,
    // with the smooth curve (the list fades out those whose rows it took away).
    function enterForTagChange() {
        fadeIn.stop()
        tagEnter.restart()
    }
    ParallelAnimation {
        id: tagEnter
        NumberAnimation { target: card; property: "scale"; from: 0.97; to: 1; duration: ZoMotion.smooth.duration; easing: ZoMotion.smooth.easing }
        NumberAnimation { target: card; property: "opacity"; from: 0; to: 1; duration: ZoMotion.smooth.duration; easing: ZoMotion.smooth.easing }
    }
    width: ListView.view ? ListView.view.width : implicitWidth

    CaptureActs {
        id: acts
        captureId: card.captureId
        title: card.title
        renamable: card.kind === "screenshot"
        renameField: renameInput
    }
    function beginRename() { acts.beginRename() }
    function commitRename() { acts.commitRename() }
    function cancelRename() { acts.cancelRename() }

    Rectangle {
        anchors.fill: parent
        color: card.keyboardFocused ? ZoColors.hoverFill : "transparent"
    }
    HoverHandler { id: hover }
    TapHandler { onPressedChanged: if (pressed) card.pressedInCard() }

    Row {
        id: row
        x: 16
        y: 12
        width: card.width - 32
        spacing: 16

        // Thumbnail or icon tile.
        Item {
            width: 48; height: 48
            anchors.verticalCenter: parent.verticalCenter
            Rectangle {
                anchors.fill: parent
                radius: 14
                color: ZoColors.border
                visible: !shot.visible
            }
            CaptureThumbnail {
                id: shot
                anchors.fill: parent
                visible: card.kind === "screenshot"
                captureId: card.captureId
                localImagePath: card.localImagePath
                remoteURL: card.remoteThumbnail
            }
            ZoIcon {
                anchors.centerIn: parent
                visible: !shot.visible && (card.kind === "youtube" || card.faviconURL === "" || favicon.status !== Image.Ready)
                size: 24
                name: card.kind === "youtube" ? "play.circle.fill" : card.faviconURL === "" ? "ph-file-text" : "ph-globe"
                color: card.kind === "youtube" ? ZoColors.destructive : ZoColors.muted
            }
            Image {
                id: favicon
                objectName: "cardFavicon"
                anchors.centerIn: parent
                width: 24; height: 24
                visible: !shot.visible && card.kind !== "youtube" && status === Image.Ready
                asynchronous: true
                cache: true
                fillMode: Image.PreserveAspectFit
                // Decoded at the size it is drawn: a site may serve a tiny file of huge dimensions.
                sourceSize: Qt.size(24 * Screen.devicePixelRatio, 24 * Screen.devicePixelRatio)
                source: !shot.visible && card.kind !== "youtube" && /^https?:/i.test(card.faviconURL) ? card.faviconURL : ""
            }
        }

        // Title column.
        Column {
            id: header
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - 48 - meta.width - 2 * row.spacing - 16
            spacing: 4

            Item {
                width: parent.width
                height: titleRow.visible ? titleRow.height : renameInput.visible ? renameInput.height : plainTitle.height

                Row {
                    id: titleRow
                    visible: !card.isRenaming && (card.isScreenshotFile || card.hasLink)
                    spacing: 4
                    // The title and its arrow are one clickable area.
                    Item {
                        id: titleLink
                        objectName: "titleLink"
                        width: linkTitle.width + 4 + linkArrow.width
                        height: Math.max(linkTitle.height, linkArrow.height)
                        Text {
                            id: linkTitle
                            objectName: "cardTitle"
                            anchors.verticalCenter: parent.verticalCenter
                            // Only the title on show is laid out: shaping text is most of rebinding a card.
                            text: titleRow.visible ? card.title : ""
                            textFormat: Text.PlainText
                            Accessible.role: Accessible.Link
                            Accessible.name: text
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            width: Math.min(implicitWidth, header.width - 17 - (renameButton.visible ? 24 : 0))
                            font.family: ZoFonts.system
                            font.pixelSize: 14
                            font.bold: true
                            font.letterSpacing: -0.2
                            font.underline: titleArea.containsMouse
                            color: ZoColors.onSurface
                        }
                        ZoIcon {
                            id: linkArrow
                            objectName: "cardTitleArrow"
                            x: linkTitle.width + 4
                            anchors.verticalCenter: parent.verticalCenter
                            name: "ph-arrow-square-out"
                            size: 13
                            color: titleArea.containsMouse ? ZoColors.onSurface : ZoColors.muted
                        }
                        MouseArea {
                            id: titleArea
                            anchors.fill: parent
                            onPressed: card.pressedInCard()
                            cursorShape: Qt.PointingHandCursor
                            hoverEnabled: true
                            // A screenshot title waits out the double-click time: a double click renames, opening nothing.
                            onClicked: acts.open(card.isScreenshotFile)
                            onDoubleClicked: { acts.dropOpen(); card.beginRename() }
                        }
                        // A screenshot's title names its file on hover.
                        ToolTip.visible: titleArea.containsMouse && card.isScreenshotFile && card.heroCaption !== ""
                        ToolTip.text: card.heroCaption
                    }
                    Rectangle {
                        id: renameButton
                        objectName: "renameButton"
                        Accessible.role: Accessible.Button
                        Accessible.name: "Rename"
                        visible: card.isScreenshotFile
                        width: 20; height: 20; radius: 4
                        color: renameArea.containsMouse ? ZoColors.hoverFill : "transparent"
                        ZoIcon { anchors.centerIn: parent; name: "pencil"; size: 13
                                 color: renameArea.containsMouse ? ZoColors.onSurface : ZoColors.muted }
                        MouseArea { cursorShape: Qt.PointingHandCursor; id: renameArea; anchors.fill: parent; hoverEnabled: true
                                    onPressed: card.pressedInCard(); onClicked: card.beginRename() }
                        ToolTip.visible: renameArea.containsMouse
                        ToolTip.text: "Rename"
                    }
                }
                TextInput {
                    id: renameInput
                    objectName: "renameField"
                    visible: card.isRenaming && card.isScreenshotFile
                    width: header.width
                    text: card.renameDraft
                    onTextEdited: card.renameDraft = text
                    font.family: ZoFonts.system
                    font.pixelSize: 14
                    font.bold: true
                    color: ZoColors.onSurface
                    onAccepted: card.commitRename()
                    onActiveFocusChanged: if (!activeFocus && card.isRenaming) card.commitRename()
                    // Escape belongs to the field while it is edited: the window's close shortcut
                    // would take it first, and the focus loss of closing would save the draft.
                    Keys.onShortcutOverride: function (event) { event.accepted = event.key === Qt.Key_Escape }
                    Keys.onEscapePressed: function (event) { card.cancelRename(); event.accepted = true }
                    Rectangle { anchors.top: parent.bottom; width: parent.width; height: 1; color: ZoColors.border }
                }
                Text {
                    id: plainTitle
                    objectName: "cardPlainTitle"
                    visible: !titleRow.visible && !renameInput.visible
                    width: header.width
                    text: visible ? card.title : ""
                    textFormat: Text.PlainText
                    Accessible.name: text
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.family: ZoFonts.system
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    font.letterSpacing: -0.1
                    color: ZoColors.onSurface
                }
            }
            Text {
                visible: card.sourceLabel !== ""
                width: header.width
                text: card.sourceLabel
                textFormat: Text.PlainText
                Accessible.name: text
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: ZoFonts.system
                font.pixelSize: 12
                color: ZoColors.muted
            }
        }

        // Meta group.
        Row {
            id: meta
            anchors.verticalCenter: parent.verticalCenter
            spacing: 16

            Item {
                width: 20; height: 20
                anchors.verticalCenter: parent.verticalCenter
                // Built only while the capture is being extracted: most cards never spin. A running
                // spinner redraws the window every frame, so a card waiting in the pool has none.
                Loader {
                    objectName: "statusSpinner"
                    anchors.centerIn: parent
                    active: card.statusInfo.spinner === true && !card.pooled
                    sourceComponent: SmallSpinner { Accessible.name: "Extracting" }
                }
                Rectangle {
                    id: statusButton
                    objectName: "statusButton"
                    anchors.fill: parent
                    Accessible.role: Accessible.Button
                    Accessible.name: card.statusInfo.hint || ""
                    visible: card.statusInfo.spinner !== true
                    radius: 4
                    color: statusArea.containsMouse ? ZoColors.hoverFill : "transparent"
                    ZoIcon {
                        anchors.centerIn: parent
                        name: card.statusInfo.icon || ""
                        size: 13
                        color: statusArea.containsMouse ? ZoColors.onSurface : ZoColors[card.statusInfo.colorRole || "muted"]
                    }
                    MouseArea { cursorShape: Qt.PointingHandCursor;
                        id: statusArea
                        anchors.fill: parent
                        hoverEnabled: true
                        onPressed: card.pressedInCard()
                        onClicked: CaptureActions.enrich(card.captureId)
                    }
                    // A dark tip under the control after the pointer rests on it; it is made only
                    // while the pointer is there, so a card that is never hovered builds no popup.
                    Loader {
                        anchors.fill: parent
                        active: statusArea.containsMouse
                        sourceComponent: Item {
                            // The pointer has to rest on the control: passing over it shows nothing.
                            Timer { interval: 350; running: true; onTriggered: statusTip.open() }
                            ToolTip {
                                id: statusTip
                                objectName: "statusTooltip"
                                text: card.statusInfo.hint || ""
                                closePolicy: Popup.NoAutoClose
                                margins: 0
                                leftPadding: 8; rightPadding: 8; topPadding: 4; bottomPadding: 4
                                x: (statusButton.width - width) / 2
                                // Bottom edges aligned, then 24 down.
                                y: statusButton.height - height + 24
                                enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: ZoMotion.quick.duration } }
                                exit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: ZoMotion.quick.duration } }
                                contentItem: Text {
                                    text: statusTip.text
                                    textFormat: Text.PlainText
                                    wrapMode: Text.NoWrap
                                    font.family: ZoFonts.system
                                    font.pixelSize: 12
                                    color: "white"
                                }
                                background: Rectangle { radius: 4; color: Qt.rgba(0, 0, 0, 0.85) }
                            }
                        }
                    }
                }
            }
            ZoBadge {
                anchors.verticalCenter: parent.verticalCenter
                captureKind: card.kind
                captureSourceURL: card.sourceURL
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: card.dateLabel
                textFormat: Text.PlainText
                Accessible.name: text
                font.family: ZoFonts.system
                font.pixelSize: 12
                color: ZoColors.muted
            }
            Rectangle {
                id: menuButton
                objectName: "menuButton"
                anchors.verticalCenter: parent.verticalCenter
                Accessible.role: Accessible.ButtonMenu
                Accessible.name: "Actions"
                width: 20; height: 20; radius: 4
                opacity: card.rowHovering || (card.menu !== null && card.menu.visible) ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: ZoMotion.quick.duration } }
                color: menuArea.containsMouse ? ZoColors.hoverFill : "transparent"
                ZoIcon { anchors.centerIn: parent; name: "ellipsis"; size: 16
                         color: menuArea.containsMouse ? ZoColors.onSurface : ZoColors.muted }
                MouseArea {
                    id: menuArea
                    anchors.fill: parent
                    hoverEnabled: true
                    onPressed: card.pressedInCard()
                    onClicked: card.openMenu()
                }
                // The menu is built on its first opening: a popup per card would be built with every card.
                Component {
                    id: menuComponent
                    Menu {
                        id: builtMenu
                        objectName: "cardMenu"
                        y: menuButton.height
                        // Each item carries its action and the capture the menu was opened for.
                        property var items: []
                        readonly property var titles: items.map(function (item) { return item.title })
                        Repeater {
                            model: builtMenu.items
                            MenuItem {
                                required property var modelData
                                objectName: "menuItem:" + modelData.title
                                text: modelData.title
                                palette.windowText: modelData.kind === "delete" ? ZoColors.destructive : builtMenu.palette.windowText
                                onTriggered: card.performAction(modelData)
                            }
                        }
                    }
                }
            }
        }
    }

    CopiedParticle {
        id: copied
        objectName: "copiedParticle"
        x: meta.x + row.x + meta.width / 2 - width / 2
        property real baseY: row.y + meta.y
        y: baseY
        opacity: 0
        function trigger() { rise.restart() }
        ParallelAnimation {
            id: rise
            NumberAnimation { target: copied; property: "y"; from: copied.baseY; to: copied.baseY - 24; duration: 900; easing.type: Easing.OutCubic }
            SequentialAnimation {
                NumberAnimation { target: copied; property: "opacity"; from: 0; to: 1; duration: 150 }
                PauseAnimation { duration: 450 }
                NumberAnimation { target: copied; property: "opacity"; to: 0; duration: 300 }
            }
        }
    }

    property Menu menu: null
    function openMenu() {
        if (menu === null)
            menu = menuComponent.createObject(menuButton)
        menu.items = acts.menuItems(true)
        menu.popup(menuButton, 0, menuButton.height)
    }
    function performAction(item) {
        if (item.kind === "copyURL") {
            copiedCount += 1
            copied.trigger()
        }
        acts.perform(item)
    }

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: ZoColors.border
    }
}
