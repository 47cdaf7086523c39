import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components
import Quenlo.Library

// The canvas: picture-first tiles in as many columns as fit, each column
// between 200 and 400 wide, centred, with 16 around the grid and between
// rows; or an empty state that tells an empty library from a search that
// matched nothing.
Item {
    id: canvas
    objectName: "canvasView"
    property CaptureListModel captures
    property int storeCount: CaptureActions.storeCount
    readonly property bool hasResults: captures !== null && captures.count > 0

    readonly property real padding: 16
    readonly property real columnGap: 8
    readonly property real rowGap: 16
    readonly property real available: Math.max(0, width - 2 * padding)
    // As many columns as fit at the minimum width; each then shares the width, up to the maximum.
    readonly property int columns: Math.max(1, Math.floor((available + columnGap) / (200 + columnGap)))
    readonly property real tileWidth: Math.max(1, Math.min(400, (available - columnGap * (columns - 1)) / columns))
    readonly property real gridWidth: columns * tileWidth + (columns - 1) * columnGap

    // The footer keeps room for a two-line title and one meta line, so every tile of a row is as tall.
    FontMetrics { id: titleMetrics; font.family: ZoFonts.system; font.pixelSize: 16; font.bold: true }
    FontMetrics { id: metaMetrics; font.family: ZoFonts.system; font.pixelSize: 12 }
    readonly property real titleBoxHeight: Math.ceil(titleMetrics.lineSpacing * 2)
    readonly property real metaHeight: Math.ceil(metaMetrics.height)
    readonly property real footerHeight: 14 + 20 + 8 + titleBoxHeight + 8 + metaHeight + 14
    readonly property real tileHeight: Math.round(tileWidth * 3 / 4) + footerHeight
    // Page pictures are decoded at the hero's size, its width rounded up to a step of 100 (200,
    // 300 or 400): a picture holds little more memory than it shows, and a window resized
    // within a step keeps its tiles' pictures instead of fetching them again.
    readonly property real pictureWidth: Math.ceil(tileWidth / 100) * 100
    readonly property size pictureSize: Qt.size(pictureWidth * Screen.devicePixelRatio, pictureWidth * 3 / 4 * Screen.devicePixelRatio)

    GridView {
        id: grid
        objectName: "canvasGrid"
        x: Math.max(0, (canvas.width - canvas.gridWidth) / 2)
        width: canvas.columns * cellWidth
        height: parent.height
        visible: canvas.hasResults
        topMargin: canvas.padding
        cellWidth: canvas.tileWidth + canvas.columnGap
        cellHeight: canvas.tileHeight + canvas.rowGap
        // Tiles are made only while the canvas shows; the list layout pays nothing for them.
        model: canvas.visible ? canvas.captures : null
        boundsBehavior: Flickable.StopAtBounds
        // Only the tiles in view are made, each at once. Tiles made ahead for the rows below are
        // made over several frames, and the grid waits for each before making the next: when
        // that row is deleted before its tile is done, the tile never comes and the grid stops
        // filling, leaving a gap below the last tile it made.
        cacheBuffer: 0
        // Tiles scrolled above the grid's top are neither drawn over the toolbar nor
        // reached by clicks meant for it.
        clip: true
        // The arrow keys walk the library's cards, not the grid; and no tile is current: the
        // grid would keep a current tile alive and carry it along with every change of the
        // rows, where it could be left drawn at a stale place over other tiles.
        keyNavigationEnabled: false
        currentIndex: -1
        // Setting a model makes the first tile current again: undone at once, each time.
        onModelChanged: currentIndex = -1
        // A click between or below the tiles ends a rename in progress (which saves it).
        TapHandler { onTapped: canvas.forceActiveFocus() }
        ScrollBar.vertical: scrollBar
        ViewFillGuard { view: grid }
        delegate: CanvasTile {
            width: canvas.tileWidth
            height: canvas.tileHeight
            footerHeight: canvas.footerHeight
            titleBoxHeight: canvas.titleBoxHeight
            pictureSize: canvas.pictureSize
        }
    }
    ScrollBar {
        id: scrollBar
        anchors.right: parent.right
        height: parent.height
        orientation: Qt.Vertical
        policy: ScrollBar.AsNeeded
        visible: canvas.hasResults
    }

    ZoEmptyState {
        objectName: "canvasEmptyState"
        anchors.fill: parent
        visible: !canvas.hasResults
        iconName: canvas.storeCount === 0 ? "sparkles" : "magnifyingglass"
        title: canvas.storeCount === 0 ? "Nothing captured yet" : "No matches"
        subtitle: canvas.storeCount === 0 ? "Press Alt+Space to save an idea." : "Try fewer words, or clear the tag filter."
    }
}
