import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components
import Quenlo.Library
import Quenlo.Shell

// The whole content of the library window: banner strip, sidebar, hairline,
// and the editorial list or the canvas; the toolbar row holds the search
// field (Ctrl+Return asks) and the view-mode tabs.
Item {
    id: root
    objectName: "libraryView"
    property LibraryViewModel vm: LibraryViewModel {}
    // The store searches run over; null: the shared store.
    property var store: null
    property int storeCount: CaptureActions.storeCount
    signal closeRequested()

    implicitWidth: 980
    implicitHeight: 640

    // Whether the window was brought for a question (Alt+A) since it last went away.
    property bool askOpened: false

    // Installs the search wiring afresh; called each time the window comes on screen.
    function bind() { vm.bindSearchTo(store) }
    // The window came on screen: the keys go to the cards, or to the search field when it
    // came for a question. On X11 a window's change of `visible` reaches QML only after the
    // call that showed it has returned, so after the question's request, which keeps the keys.
    function shown() {
        bind()
        takeKeys()
    }
    function hidden() { askOpened = false }
    function takeKeys() { (askOpened ? searchField.input : root).forceActiveFocus() }

    Connections {
        target: AppEvents
        function onEscapePressed() { root.closeRequested() }
        // The question is typed into the search field: it takes the keys with the pane.
        function onOpenAsk() {
            root.vm.ask.showAsk = true
            root.askOpened = true
            root.takeKeys()
        }
    }
    Keys.onEscapePressed: root.closeRequested()
    // Arrow keys and Return walk tags and cards, but never while a text field is edited.
    Keys.onPressed: function (event) {
        const editing = searchField.focused || (root.Window.activeFocusItem instanceof TextInput)
        if (vm.handleKeyPress(event.key, true, editing))
            event.accepted = true
    }
    focus: true

    BlobBackground { anchors.fill: parent }
    // A click on empty space ends text editing and hands the keys back to the view, so the
    // arrow keys and Return walk the cards again (clearing the field's focus alone left no
    // item with the keys).
    Item {
        anchors.fill: parent
        TapHandler { onTapped: root.forceActiveFocus() }
    }

    Column {
        anchors.fill: parent
        spacing: 0

        // Toolbar: the search field in the centre, the view-mode tabs after it.
        Item {
            id: toolbar
            objectName: "libraryToolbar"
            width: parent.width
            height: 52
            QNSearchField {
                id: searchField
                objectName: "searchField"
                anchors.centerIn: parent
                width: 400
                placeholder: "Search what you know…"
                askHint: root.vm.query.trim() !== ""
                onTextChanged: if (root.vm.query !== text) root.vm.query = text
                onAsked: root.vm.ask.askQuery()
            }
            Binding { target: searchField; property: "text"; value: root.vm.query }
            QNTabStrip {
                id: tabs
                objectName: "viewModeTabs"
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                tabs: ["Editorial", "Canvas"]
                animatePill: true
                onSelectionChanged: root.vm.viewMode = selection === "Canvas" ? 1 : 0
            }
            Binding { target: tabs; property: "selection"; value: root.vm.viewMode === 1 ? "Canvas" : "Editorial" }
        }

        // The current banner, under the toolbar. It keeps its last text while it fades
        // and folds away, so a dismissal animates instead of jumping.
        NotificationBanner {
            id: banner
            width: parent.width
            readonly property var current: Notifications.current
            readonly property bool showing: current !== undefined && current !== null && current.id !== undefined
            function take() {
                const c = Notifications.current
                if (c !== undefined && c !== null && c.id !== undefined) {
                    bannerID = c.id
                    message = c.message
                }
            }
            onCurrentChanged: take()
            Component.onCompleted: take()
            clip: true
            // 0 folded away, 1 open; the spring's overshoot never folds it below nothing.
            property real unfolded: showing ? 1 : 0
            Behavior on unfolded { NumberAnimation { duration: ZoMotion.spring.duration; easing: ZoMotion.spring.easing } }
            visible: showing || unfolded > 0
            height: Math.max(0, implicitHeight * unfolded)
            opacity: Math.min(1, unfolded)
            onDismissed: function (id) { Notifications.dismiss(id) }
        }

        Row {
            width: parent.width
            height: parent.height - toolbar.height - banner.height
            spacing: 0
            LibrarySidebar {
                id: sidebar
                vm: root.vm
                height: parent.height
            }
            Rectangle { width: 1; height: parent.height; color: ZoColors.border; opacity: 0.4 }
            Column {
                width: parent.width - sidebar.width - 1
                height: parent.height
                ZoDivider { width: parent.width; opacity: 0.4 }
                EditorialView {
                    id: editorial
                    width: parent.width
                    height: parent.height - 1
                    visible: root.vm.viewMode === 0
                    vm: root.vm
                    storeCount: root.storeCount
                    // A click in the list takes the keys from the search field, so the arrows walk the cards.
                    onKeysWanted: root.forceActiveFocus()
                }
                // The hidden layout holds no rows, so it builds and updates nothing while the other is shown.
                CanvasView {
                    width: parent.width
                    height: parent.height - 1
                    visible: root.vm.viewMode === 1
                    captures: visible ? root.vm.cachedResults : null
                }
            }
        }
    }
}
