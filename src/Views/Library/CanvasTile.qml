import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components
import Quenlo.Library

// One capture on the canvas: a 4:3 hero (the screenshot, the page's picture,
// the site's favicon, a play badge for videos or a large initial on the page's
// colour) over a footer with source, title and meta line. A click opens the
// capture; the ellipsis offers its actions; a screenshot is renamed in place.
// Everything from the capture is drawn as plain text.
Item {
    id: tile
    objectName: "canvasTile"
    required property int index
    required property string captureId
    required property string title
    required property string kind
    required property string sourceLabel
    required property string localImagePath
    required property string heroKind
    required property string heroURL
    required property string initial
    required property color cardColor
    required property string metaLine
    required property bool notFetched
    required property string heroCaption
    property real footerHeight: 120
    property real titleBoxHeight: 40
    // The size a page picture is decoded at (CanvasView).
    property size pictureSize: Qt.size(400, 300)

    property bool hovering: tileHover.hovered
    property bool heroHovering: heroHover.hovered
    property bool renameHovering: renameHover.hovered
    property alias isRenaming: acts.isRenaming
    property alias renameDraft: acts.renameDraft
    readonly property bool isScreenshot: kind === "screenshot"
    // The screenshot's picture once it is there; it then stays while the tile draws that capture.
    property string loadedFor: ""
    property url loadedSource: ""
    readonly property url shotSource: loadedFor !== "" && loadedFor === captureId ? loadedSource
                                      : isScreenshot && localImagePath !== "" ? "image://screenshot/" + localImagePath : ""
    // Kept outside the source's own change: a cached picture is ready while its source is still being set.
    function keepLoaded() {
        if (shot.status === Image.Ready && loadedFor !== captureId && String(shot.source) === String(shotSource)) {
            loadedSource = shot.source
            loadedFor = captureId
        }
    }
    readonly property bool screenshotLoaded: shot.status === Image.Ready
    // What the hero shows now: the screenshot once loaded, else the web hero's choice.
    readonly property string heroShown: isScreenshot && screenshotLoaded ? "screenshot" : heroKind
    readonly property bool gpu: GraphicsInfo.api !== GraphicsInfo.Unknown && GraphicsInfo.api !== GraphicsInfo.Software
    // A tile whose row is removed may outlive it for a moment (the grid lets it go later):
    // it is no longer any row's, so it is not drawn meanwhile.
    visible: index >= 0

    CaptureActs {
        id: acts
        captureId: tile.captureId
        title: tile.title
        renamable: tile.isScreenshot
        renameField: renameField
    }
    function openCapture() {
        if (!isRenaming)
            acts.open(false)
    }
    function beginRename() { acts.beginRename() }
    function commitRename() { acts.commitRename() }
    function cancelRename() { acts.cancelRename() }
    function openMenu() {
        menu.items = acts.menuItems(false)
        menu.popup(menuButton, 0, menuButton.height)
    }
    function performAction(item) { acts.perform(item) }

    // The shadow needs shaders: with the software renderer it is never made, which also keeps
    // the effect library out of the first frame there.
    Loader {
        readonly property bool raised: tile.hovering
        readonly property real cornerRadius: body.radius
        anchors.fill: parent
        active: tile.gpu
        source: Qt.resolvedUrl("TileShadow.qml")
    }

    Rectangle {
        id: body
        objectName: "tileBody"
        anchors.fill: parent
        radius: 14
        // The footer takes the dark surface in the dark scheme, so its light text stays readable.
        color: ZoColors.dark ? ZoColors.raised : "white"

        HandCursorArea { anchors.fill: parent }
        HoverHandler { id: tileHover }
        MouseArea {
            anchors.fill: parent
            // A MouseArea sets its own cursor: without one the hand of the area behind it would not show.
            cursorShape: Qt.PointingHandCursor
            onClicked: {
                // A click on another tile ends a rename in progress there (which saves it).
                if (!tile.isRenaming)
                    tile.forceActiveFocus()
                tile.openCapture()
            }
        }

        // Hero: base backdrop, the picture, and the file name while the pointer is over it.
        Item {
            id: hero
            objectName: "tileHero"
            width: parent.width
            height: parent.height - tile.footerHeight
            clip: true
            // The hero's top corners follow the tile's. Its backgrounds are drawn round; a picture
            // is masked round where effects draw (the software renderer draws it square), by a
            // layer of the hero alone and only while a picture shows: a layer costs a texture the
            // size of what it holds, for every tile on screen.
            layer.enabled: tile.gpu && (pagePicture.visible || shot.visible)
            layer.effect: layer.enabled ? roundedTop : null
            property Component roundedTop: tile.gpu ? Qt.createComponent("HeroMask.qml") : null
            HoverHandler { id: heroHover }

            Rectangle {
                anchors.fill: parent
                color: ZoColors.backdrop
                radius: body.radius
                Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: parent.radius; color: parent.color }
            }
            Rectangle {
                id: webHero
                objectName: "webHero"
                anchors.fill: parent
                visible: tile.heroShown !== "screenshot"
                color: tile.cardColor
                radius: body.radius
                Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: parent.radius; color: parent.color }

                ZoIcon {
                    objectName: "playBadge"
                    anchors.centerIn: parent
                    visible: tile.heroKind === "playBadge"
                    name: "ph-play-circle-fill"
                    size: 72
                    color: Qt.rgba(1, 1, 1, 0.9)
                }
                Image {
                    id: pagePicture
                    objectName: "heroThumbnail"
                    anchors.fill: parent
                    visible: status === Image.Ready
                    asynchronous: true
                    fillMode: Image.PreserveAspectCrop
                    // Decoded at the hero's size, never at the picture's own: a site's picture may be huge.
                    sourceSize: tile.pictureSize
                    source: tile.heroKind === "thumbnail" ? tile.heroURL : ""
                }
                Image {
                    id: favicon
                    objectName: "heroFavicon"
                    anchors.centerIn: parent
                    width: 88; height: 88
                    visible: status === Image.Ready
                    opacity: 0.9
                    asynchronous: true
                    fillMode: Image.PreserveAspectFit
                    sourceSize: Qt.size(88 * Screen.devicePixelRatio, 88 * Screen.devicePixelRatio)
                    source: tile.heroKind === "favicon" ? tile.heroURL : ""
                }
                Text {
                    objectName: "heroInitial"
                    anchors.centerIn: parent
                    visible: tile.heroKind === "initial"
                    text: tile.initial
                    textFormat: Text.PlainText
                    font.family: ZoFonts.system
                    font.pixelSize: 56
                    font.weight: Font.DemiBold
                    color: Qt.rgba(1, 1, 1, 0.9)
                }
            }
            Image {
                id: shot
                objectName: "heroScreenshot"
                anchors.fill: parent
                visible: tile.isScreenshot && status === Image.Ready
                asynchronous: true
                fillMode: Image.PreserveAspectFit
                // One decode size for the tile's life, so a resize never reads the file again.
                sourceSize: Qt.size(400 * Screen.devicePixelRatio, 300 * Screen.devicePixelRatio)
                // A loaded picture is kept even when the capture's path changes afterwards.
                source: tile.shotSource
                onStatusChanged: if (status === Image.Ready) Qt.callLater(tile.keepLoaded)
            }
            Rectangle {
                objectName: "heroCaption"
                anchors.bottom: parent.bottom
                width: parent.width
                height: captionText.implicitHeight + 8
                visible: opacity > 0
                opacity: tile.heroHovering && tile.heroCaption !== "" ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: ZoMotion.fade.duration; easing: ZoMotion.fade.easing } }
                // Always the dark tooltip surface: the scheme's text colour turns light in the
                // dark scheme, where the white file name would not be readable on it.
                color: Qt.rgba(ZoColors.tooltipSurface.r, ZoColors.tooltipSurface.g, ZoColors.tooltipSurface.b, 0.8)
                Text {
                    id: captionText
                    x: 8
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 16
                    text: tile.heroCaption
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                    font.family: ZoFonts.system
                    font.pixelSize: 12
                    color: "white"
                }
            }
        }

        // Footer: source and controls, title (or the rename field), meta line.
        Column {
            id: footer
            objectName: "tileFooter"
            x: 14
            y: hero.height + 14
            width: parent.width - 28
            spacing: 8

            Item {
                width: parent.width
                height: 20
                Text {
                    objectName: "tileSource"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - controls.width - 8
                    text: tile.sourceLabel.toUpperCase()
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.family: ZoFonts.mono
                    font.pixelSize: 10
                    font.weight: Font.Medium
                    font.letterSpacing: 1.2
                    color: ZoColors.muted
                }
                Row {
                    id: controls
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    Rectangle {
                        id: renameButton
                        objectName: "tileRenameButton"
                        Accessible.role: Accessible.Button
                        Accessible.name: "Rename"
                        visible: tile.isScreenshot && (tile.hovering || tile.isRenaming)
                        width: 20; height: 20; radius: 4
                        color: tile.renameHovering ? ZoColors.hoverFill : "transparent"
                        Behavior on color { ColorAnimation { duration: ZoMotion.quick.duration; easing: ZoMotion.quick.easing } }
                        HoverHandler { id: renameHover; cursorShape: Qt.PointingHandCursor }
                        ZoIcon { anchors.centerIn: parent; name: "pencil"; size: 16
                                 color: tile.renameHovering ? ZoColors.onSurface : ZoColors.muted }
                        MouseArea { anchors.fill: parent; onClicked: tile.beginRename() }
                        ToolTip.visible: tile.renameHovering
                        ToolTip.text: "Rename"
                    }
                    Item {
                        id: menuButton
                        objectName: "tileMenuButton"
                        Accessible.role: Accessible.ButtonMenu
                        Accessible.name: "Actions"
                        width: 20; height: 20
                        HoverHandler { cursorShape: Qt.PointingHandCursor }
                        ZoIcon { anchors.centerIn: parent; name: "ellipsis"; size: 16; color: ZoColors.muted }
                        MouseArea { anchors.fill: parent; onClicked: tile.openMenu() }
                        Menu {
                            id: menu
                            objectName: "tileMenu"
                            // Each item carries its action and the capture the menu was opened for.
                            property var items: []
                            readonly property var titles: items.map(function (item) { return item.title })
                            Repeater {
                                model: menu.items
                                MenuItem {
                                    required property var modelData
                                    objectName: "menuItem:" + modelData.title
                                    text: modelData.title
                                    onTriggered: tile.performAction(modelData)
                                }
                            }
                        }
                    }
                }
            }

            Item {
                width: parent.width
                height: tile.titleBoxHeight
                Text {
                    objectName: "tileTitle"
                    Accessible.name: text
                    visible: !tile.isRenaming
                    width: parent.width
                    text: tile.title
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    verticalAlignment: Text.AlignTop
                    font.family: ZoFonts.system
                    font.pixelSize: 16
                    font.bold: true
                    font.letterSpacing: -0.3
                    font.underline: tile.hovering
                    color: ZoColors.onSurface
                }
                TextInput {
                    id: renameField
                    objectName: "tileRenameField"
                    visible: tile.isRenaming
                    width: parent.width
                    height: parent.height
                    clip: true
                    wrapMode: TextInput.Wrap
                    font.family: ZoFonts.system
                    font.pixelSize: 16
                    font.bold: true
                    color: ZoColors.onSurface
                    selectByMouse: true
                    text: tile.renameDraft
                    onTextEdited: tile.renameDraft = text
                    onAccepted: tile.commitRename()
                    // A click elsewhere saves; the commit and the cancel clear isRenaming first, so they do not save twice.
                    onActiveFocusChanged: if (!activeFocus && tile.isRenaming) tile.commitRename()
                    // Escape belongs to the field while it is edited: the window's close shortcut
                    // would take it first, and the focus loss of closing would save the draft.
                    Keys.onShortcutOverride: function (event) { event.accepted = event.key === Qt.Key_Escape }
                    Keys.onEscapePressed: function (event) { tile.cancelRename(); event.accepted = true }
                    Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: ZoColors.border }
                }
            }

            // Meta line: date · meta, then " · Not fetched" in the warning colour; cut at the end as one line.
            Item {
                objectName: "tileMeta"
                width: parent.width
                height: metaText.implicitHeight
                Text {
                    id: metaText
                    objectName: "tileMetaText"
                    width: Math.min(implicitWidth, parent.width)
                    text: tile.metaLine
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.family: ZoFonts.system
                    font.pixelSize: 12
                    color: ZoColors.muted
                }
                Text {
                    objectName: "tileNotFetched"
                    x: metaText.width
                    width: Math.max(0, parent.width - metaText.width)
                    visible: tile.notFetched && width > 0
                    text: " · Not fetched"
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.family: ZoFonts.system
                    font.pixelSize: 12
                    color: ZoColors.warning
                }
            }
        }
    }
}
