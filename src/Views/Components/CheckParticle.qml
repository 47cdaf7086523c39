import QtQuick
import Quenlo.Components

// The rising mark of a saved capture.
ZoIcon {
    name: "checkmark"
    size: 16
    color: "#2E7C57"
}
