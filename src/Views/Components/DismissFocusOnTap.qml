import QtQuick

// Put behind a window's content: a click on empty space ends text editing by taking
// keyboard focus from whatever holds it. Clicks on controls reach the controls.
Item {
    id: root
    TapHandler {
        onTapped: {
            const window = root.Window.window
            if (window && window.activeFocusItem)
                window.contentItem.forceActiveFocus()
        }
    }
}
