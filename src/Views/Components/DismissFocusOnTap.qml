import QtQuick

// Put behind a window's content: a click on empty space ends text editing by taking
// keyboard focus from whatever holds it. Clicks on controls reach the controls.
Item {
    id: root
    TapHandler {
        onTapped: {
            // Focusing the window's root would hand focus straight back to the field (the
            // root is a focus scope that remembers it); clearing the field's own focus ends it.
            const window = root.Window.window
            if (window && window.activeFocusItem && window.activeFocusItem !== window.contentItem)
                window.activeFocusItem.focus = false
        }
    }
}
