import QtQuick

// The canvas tile's hero mask: its top corners follow the tile's, its bottom ones meet the footer square.
RoundedMask {
    squareBottom: true
}
