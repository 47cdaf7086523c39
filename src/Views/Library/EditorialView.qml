import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Quenlo.Components
import Quenlo.Library
import Quenlo.Shell

// The list layout: the top section (no-AI banner, Ask pane), then the cards
// or an empty state, with the key HUD at the bottom-trailing corner.
Item {
    id: view
    objectName: "editorialView"
    property LibraryViewModel vm
    property int storeCount: 0
    // Kept current by the view model from the key store, which answers off the main thread.
    readonly property bool noAI: vm ? vm.noAIBanner : false
    // A keyring that could not be read: the banner says so instead of claiming there is no key.
    readonly property string keyReadError: vm ? vm.keyReadError : ""
    readonly property bool noKeyring: vm ? vm.noKeyring : false
    readonly property bool bannerShown: noAI || keyReadError !== ""
    readonly property bool hasResults: vm && vm.cachedResults.count > 0
    readonly property bool topShown: bannerShown || (vm && vm.ask.showAsk)
    // A click somewhere in the list while the keys are elsewhere (the search field, say).
    signal keysWanted()

    // Brings the card of `index` to the top of the list (or as near as the list's end
    // allows) with the smooth curve.
    function scrollToFocused(index) {
        const from = list.contentY
        list.positionViewAtIndex(index, ListView.Beginning)
        const to = Math.max(list.originY, Math.min(list.contentY, list.originY + list.contentHeight - list.height))
        list.contentY = from
        focusScroll.captureId = view.vm.cachedResults.idAt(index)
        focusScroll.to = to
        focusScroll.restart()
    }

    onHasResultsChanged: if (!hasResults && vm) vm.keyboardIndex = -1

    Column {
        id: top
        width: parent.width
        visible: view.topShown
        Column {
            x: 16
            width: parent.width - 32
            topPadding: 16
            bottomPadding: 16
            spacing: 16
            // The banner and the 8 points of space below it.
            Item {
                visible: view.bannerShown
                width: parent.width
                height: banner.height + 8
                Rectangle {
                    id: banner
                    objectName: "noAIBanner"
                    Accessible.role: Accessible.Pane
                    Accessible.name: view.noKeyring ? "No keyring service"
                                     : view.keyReadError !== "" ? "Saved key unreadable" : "No AI provider"
                    width: parent.width
                    height: bannerRow.implicitHeight + 32
                    radius: 8
                    // A tint of the accent over the page, so the scheme's own text colours stay readable.
                    color: Qt.rgba(ZoColors.accent.r, ZoColors.accent.g, ZoColors.accent.b, 0.1)
                    border.width: 1
                    border.color: Qt.rgba(ZoColors.accent.r, ZoColors.accent.g, ZoColors.accent.b, 0.2)
                    RowLayout {
                        id: bannerRow
                        x: 16
                        y: 16
                        width: parent.width - 32
                        spacing: 16
                        ZoIcon { Layout.alignment: Qt.AlignTop; name: "ph-plugs"; size: 16; color: ZoColors.accent }
                        Column {
                            Layout.alignment: Qt.AlignTop
                            Layout.fillWidth: true
                            spacing: 4
                            Text {
                                width: parent.width
                                textFormat: Text.PlainText
                                text: view.noKeyring ? "Captures are being saved; no keyring service is running"
                                      : view.keyReadError !== "" ? "Captures are being saved; the saved API key couldn't be read"
                                                                 : "Captures are being saved, but not processed yet"
                                Accessible.name: text
                                elide: Text.ElideRight
                                font.family: ZoFonts.system
                                font.pixelSize: 12
                                font.weight: Font.Medium
                                color: ZoColors.onSurface
                            }
                            Text {
                                width: parent.width
                                textFormat: Text.PlainText
                                text: view.keyReadError !== "" ? view.keyReadError
                                                               : "Connect an AI provider to unlock extraction and Ask. Search works without one."
                                Accessible.name: text
                                wrapMode: Text.WordWrap
                                font.family: ZoFonts.system
                                font.pixelSize: 12
                                color: ZoColors.muted
                            }
                        }
                        ZoButton {
                            Layout.alignment: Qt.AlignTop
                            label: view.keyReadError !== "" ? "Settings" : "Connect"
                            variant: "primary"
                            onClicked: AppEvents.postShowSettings()
                        }
                    }
                }
            }
            Loader {
                active: view.vm && view.vm.ask.showAsk
                visible: active
                width: parent.width
                sourceComponent: AskPane { vm: view.vm.ask; width: parent ? parent.width : 0 }
            }
        }
        ZoDivider { width: parent.width; opacity: 0.4 }
    }

    ListView {
        id: list
        // A change of the tag filter scales the cards it brings in up from 0.97 as they fade
        // in, and fades out the cards whose rows it takes away, with the smooth curve. A card
        // runs its entrance itself (CaptureCard): the view cuts its own transitions short at
        // the next change and would leave a card half faded or scaled. The filter's results
        // are laid out as they are published, while `tagShift` says why cards come and go, so
        // none is drawn before its entrance begins.
        property bool tagShift: false
        property bool tagChangePending: false
        // The captures drawn when the filter changed, by id: the cards showing others after it come in.
        property var drawnBeforeTagChange: ({})
        objectName: "cardList"
        anchors.top: top.visible ? top.bottom : parent.top
        anchors.bottom: parent.bottom
        width: parent.width
        visible: view.hasResults
        clip: true
        model: view.visible && view.vm ? view.vm.cachedResults : null
        // The keyboard focus lives in the view model, not in the list: a current item would be
        // kept alive and carried along by every insertion, removal and move, and could be left
        // drawn at a stale place over other cards.
        currentIndex: -1
        // Setting a model makes the first row current again: undone at once, each time.
        onModelChanged: currentIndex = -1
        highlightFollowsCurrentItem: false
        // Cards leaving the view (scrolled away or replaced by a new search) wait in a pool to
        // show the next captures: rebinding a card costs far less than building one. The pool
        // is emptied while the list has no model: cards pooled under one binding of the model
        // would come back still showing the captures of the old one.
        reuseItems: model !== null
        // Only the cards in view are bound. A new search rebinds all of them in
        // one frame, and a buffer below would add a third as many again; scrolling
        // binds each card as it comes in, the same work, only later.
        cacheBuffer: 0
        // Cards it has none to reuse for come a few per frame (see FillPacer).
        displayMarginEnd: pacer.limit
        FillPacer { id: pacer; view: list }
        ViewFillGuard { view: list }
        Connections {
            target: view.vm
            function onKeyboardIndexChanged() {
                if (view.vm.keyboardIndex >= 0 && view.vm.keyboardIndex < list.count)
                    view.scrollToFocused(view.vm.keyboardIndex)
            }
        }

        // The filter's results come in with the smooth curve (see tagShift above).
        Connections {
            target: view.vm
            function onActiveTagChanged() {
                const drawn = {}
                const cards = list.contentItem.children
                for (let i = 0; i < cards.length; ++i)
                    if (cards[i].visible && cards[i].captureId !== undefined)
                        drawn[cards[i].captureId] = true
                list.drawnBeforeTagChange = drawn
                list.tagChangePending = true
            }
            function onResultsPublished() {
                if (!list.tagChangePending)
                    return
                list.tagChangePending = false
                list.tagShift = true
                list.forceLayout()
                const cards = list.contentItem.children
                for (let i = 0; i < cards.length; ++i)
                    if (cards[i].visible && !cards[i].leaving && cards[i].captureId !== undefined
                            && !list.drawnBeforeTagChange[cards[i].captureId])
                        cards[i].enterForTagChange()
                list.tagShift = false
                list.drawnBeforeTagChange = {}
            }
        }
        NumberAnimation {
            id: focusScroll
            objectName: "focusScroll"
            // The capture the move focused: rows that come or go meanwhile move its card.
            property string captureId: ""
            target: list
            property: "contentY"
            duration: ZoMotion.smooth.duration
            easing: ZoMotion.smooth.easing
            // Rows far away are placed by estimate until they are made: the card ends exactly at the top.
            onFinished: {
                const row = view.vm.cachedResults.rowOf(captureId)
                if (row >= 0)
                    list.positionViewAtIndex(row, ListView.Beginning)
            }
        }
        ScrollBar.vertical: ScrollBar {}
        delegate: CaptureCard {
            keyboardFocused: view.vm.keyboardIndex === index
            // A click on a card takes the keys to the cards, unless they are in the list already.
            onPressedInCard: if (!list.activeFocus) view.keysWanted() // keys in a card (a rename field) stay there
        }
        // Cards brought in by an insertion fade in by themselves (see CaptureCard). Cards
        // that make room move at once: this list view keeps a card whose displacement is cut
        // short by the next move or removal, and goes on drawing it at its old place, over
        // another card, until the list is rebuilt.
        // A card whose row a change of the tag filter took away fades out where it was, for
        // no row, while the others take their places. Should the next change cut the fade
        // short, the card goes to the pool as it is, and is made whole when reused.
        remove: Transition {
            enabled: list.tagShift
            PropertyAction { property: "leaving"; value: true }
            NumberAnimation { property: "opacity"; to: 0; duration: ZoMotion.smooth.duration; easing: ZoMotion.smooth.easing }
        }
    }

    ZoEmptyState {
        objectName: "emptyState"
        anchors.top: top.visible ? top.bottom : parent.top
        anchors.bottom: parent.bottom
        width: parent.width
        visible: !view.hasResults
        iconName: view.storeCount === 0 ? "sparkles" : "magnifyingglass"
        title: view.storeCount === 0 ? "Nothing captured yet" : "No matches"
        subtitle: view.storeCount === 0 ? "Press Alt+Space to save an idea." : "Try fewer words, or clear the tag filter."
    }

    // Key HUD.
    KeyHUD {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        symbol: view.vm ? view.vm.keyHUDSymbol : ""
    }
}
