import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components

// The toolkit's indeterminate spinner at the small control size, in the scheme's ink.
// Qt's Basic style draws the dots in the palette's `dark` role, a dark grey in both
// schemes (and the style's own, not the scheme's, in items a list makes later): on a
// dark card they all but vanish.
BusyIndicator {
    implicitWidth: 16
    implicitHeight: 16
    // The style keeps a margin inside the box: without it the dots fill the 16 points.
    padding: 0
    running: true
    palette.dark: ZoColors.onSurface
}
