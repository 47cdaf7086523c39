import QtQuick

// Quit and Settings from whichever of the application's windows is active.
QtObject {
    property list<QtObject> shortcuts: [
        Shortcut {
            sequence: "Ctrl+Q"
            context: Qt.ApplicationShortcut
            onActivated: shell.quit()
        },
        Shortcut {
            sequence: "Ctrl+,"
            context: Qt.ApplicationShortcut
            onActivated: shell.showSettings()
        }
    ]
}
