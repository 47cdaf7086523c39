import QtQuick
import Quenlo.Library

// What a card or a tile does to the capture it shows, for both: its menu, opening,
// and the acts that end later than they begin: a rename, and a click that waits out
// the double-click time before it opens. Each keeps the id of the capture it was
// begun on and ends on that capture, whatever the view shows by then (a delegate is
// moved and reused for other captures).
QtObject {
    id: acts
    // The capture the view shows now.
    required property string captureId
    required property string title
    required property bool renamable
    // The field a rename is typed into.
    property Item renameField: null

    property bool isRenaming: false
    property string renameDraft: ""
    property string renameFor: ""
    property string openFor: ""

    function holds(id) { return id.toUpperCase() === captureId.toUpperCase() }

    function beginRename() {
        if (!renamable)
            return
        renameDraft = title
        renameFor = captureId
        isRenaming = true
        // The field exists once the title has been swapped for it.
        Qt.callLater(function () { if (acts.isRenaming && acts.renameField) acts.renameField.forceActiveFocus() })
    }
    // isRenaming goes first, so the focus loss that follows does not save twice.
    function commitRename() {
        if (!isRenaming)
            return
        isRenaming = false
        if (renameField)
            renameField.focus = false
        CaptureActions.rename(renameFor, renameDraft)
    }
    // Nothing is written; isRenaming goes first, so the focus loss that follows does not commit.
    function cancelRename() {
        isRenaming = false
        if (renameField)
            renameField.focus = false
    }

    // Opens the capture shown now: at once, or once the double-click time has passed
    // without a second click (`dropOpen`).
    function open(afterDoubleClickTime) {
        if (afterDoubleClickTime) {
            openFor = captureId
            openLater.restart()
        } else {
            CaptureActions.openCapture(captureId)
        }
    }
    function dropOpen() { openLater.stop() }
    property Timer openLater: Timer {
        interval: Qt.styleHints.mouseDoubleClickInterval
        onTriggered: CaptureActions.openCapture(acts.openFor)
    }

    function menuItems(canDelete) { return CaptureActions.menuItems(captureId, renamable, canDelete) }
    // `item` is one of menuItems: it runs on the capture it names. Renaming belongs to
    // this view, and only while it still shows the capture the menu was for.
    function perform(item) {
        if (item.kind === "rename") {
            if (holds(item.captureId))
                beginRename()
        } else {
            CaptureActions.performMenuItem(item)
        }
    }

    // The view is about to show another capture: nothing of this one's acts goes with it.
    // A click still waiting out the double-click time can get no second click now: it opens at once.
    function release() {
        isRenaming = false
        renameDraft = ""
        if (openLater.running) {
            openLater.stop()
            CaptureActions.openCapture(openFor)
        }
    }
}
