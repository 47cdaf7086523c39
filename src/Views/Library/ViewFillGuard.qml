import QtQuick

// Keeps a list or grid view drawing its rows, each at its place, through live
// changes. Qt's item views can be left in a state they never leave by
// themselves, and that scrolling does not mend: a list whose every card was
// taken by a change goes on filling from where its first card was, and once
// the rows end above that place makes no card at all; a grid, after a burst of
// changes, can keep tiles of later rows in the cells of earlier ones and stop
// filling there. After each change of the rows (and after each scroll), a view
// whose delegates do not cover what it shows of its content, one after
// another, drops them all and is filled afresh, as far down its rows as it was.
QtObject {
    id: guard
    required property Flickable view

    property Connections changes: Connections {
        target: guard.view && guard.view.model ? guard.view.model : null
        ignoreUnknownSignals: true
        function onRowsInserted() { Qt.callLater(guard.mendIfBroken) }
        function onRowsRemoved() { Qt.callLater(guard.mendIfBroken) }
        function onRowsMoved() { Qt.callLater(guard.mendIfBroken) }
        function onModelReset() { Qt.callLater(guard.mendIfBroken) }
    }
    property Connections scrolls: Connections {
        target: guard.view
        function onMovementEnded() { Qt.callLater(guard.mendIfBroken) }
    }

    // Whether the delegates in view stand for consecutive rows, a grid's each in its own cell.
    // (A list's cards are not checked for gaps: a card that changes height is moved up to
    // the one above at the list's next layout.)
    function coversView() {
        const v = view
        if (v.contentY > v.originY + v.contentHeight || v.contentY + v.height < v.originY)
            return false
        const top = Math.max(v.contentY, v.originY)
        // A view filling a few rows a frame (FillPacer) holds back the end of its fill.
        const bottom = Math.min(v.contentY + v.height + Math.min(0, v.displayMarginEnd), v.originY + v.contentHeight)
        if (bottom <= top)
            return true
        const first = v.indexAt(1, top + 0.5), last = v.indexAt(1, bottom - 0.5)
        if (first < 0 || last < first)
            return false
        const grid = v.cellHeight !== undefined
        const columns = grid ? Math.max(1, Math.floor(v.width / v.cellWidth + 0.001)) : 1
        const end = Math.min(v.count, (Math.floor(last / columns) + 1) * columns)
        const head = v.itemAtIndex(first)
        let previous = null
        for (let i = first; i < end; ++i) {
            const item = v.itemAtIndex(i)
            if (!item)
                return false
            if (grid) {
                const rows = Math.floor(i / columns) - Math.floor(first / columns)
                if (Math.abs(item.x - (i % columns) * v.cellWidth) > 0.5 || Math.abs(item.y - head.y - rows * v.cellHeight) > 0.5)
                    return false
            } else if (previous && item.y < previous.y) {
                return false
            }
            previous = item
        }
        return true
    }

    function mendIfBroken() {
        const v = view
        if (!v.visible || v.count === 0 || v.height <= 0 || v.moving)
            return
        v.forceLayout() // pending changes applied: what the view holds now is what it draws
        if (coversView())
            return
        const offset = Math.max(0, v.contentY - v.originY)
        // Past the end every delegate is let go; placing the first row then has the view lay
        // its rows out afresh from the top, and it fills as its content moves back.
        v.contentY = v.originY + v.contentHeight + 2 * v.height
        v.positionViewAtIndex(0, ListView.Beginning)
        const y = v.originY + offset
        if (v.contentY === y)
            v.contentY = y + 1
        v.contentY = y
        v.returnToBounds()
    }
}
