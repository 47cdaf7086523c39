import QtQuick

// Spreads the making of a list's cards over frames when it has none to reuse:
// its first rows, or the first rows of a model set while empty (the pool goes
// with the model). A list view makes every card in view at once, and making a card
// takes far longer than rebinding a pooled one: nine at once held the window's
// thread for up to a few hundred milliseconds on slower machines as the window
// first showed. Bound to the view's displayMarginEnd, `limit` keeps the end of
// what the view fills above its bottom edge: one card's worth at first, then
// `rowsPerFrame` more after each frame drawn, until the view is filled.
QtObject {
    id: pacer
    required property ListView view
    // Rows made between two frames, once the first card is there.
    property int rowsPerFrame: 2
    // 0 once the view is filled; below 0 while cards are still to come.
    property real limit: 0
    // No card to reuse: the next fill is paced.
    property bool fresh: true

    function start() {
        fresh = false
        limit = Math.min(0, 1 - view.height)
    }
    function step() {
        const first = view.itemAtIndex(Math.max(0, view.indexAt(1, view.contentY + 1)))
        const row = first && first.height > 0 ? first.height : 72
        limit = Math.min(0, limit + rowsPerFrame * row)
    }

    // The model's own signals come before the view lays the new rows out.
    property Connections model: Connections {
        target: pacer.view
        // A model that comes back with rows is filled as it is set, before this
        // signal: only an empty one leaves the next fill without cards to reuse.
        function onModelChanged() { pacer.fresh = pacer.view.count === 0; pacer.limit = 0 }
    }
    property Connections rows: Connections {
        target: pacer.view.model
        ignoreUnknownSignals: true
        function onRowsInserted() { if (pacer.fresh) pacer.start() }
        function onModelReset() { if (pacer.fresh) pacer.start() }
    }
    property Connections frames: Connections {
        target: pacer.limit < 0 && pacer.view.Window.window ? pacer.view.Window.window : null
        function onFrameSwapped() { pacer.step() }
    }
}
