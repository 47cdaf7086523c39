import QtQuick
import Qt5Compat.GraphicalEffects
import Quenlo.Components

// The canvas tile's shadow: a glow of the tile's rounded shape, set off below
// it, that grows from the small shadow to the large one while the pointer is
// over the tile. One shader for every tile, its size and colour only values
// given to it. A blurred copy of each tile (DropShadow) builds new shaders as
// tiles are made and raised, and the memory it takes is not given back:
// several hundred megabytes over one scroll through a thousand tiles.
RectangularGlow {
    id: glow
    // The Loader that places it: the tile's size, its corner radius and whether it is raised.
    readonly property Item host: parent
    property real lift: host.raised ? 1 : 0
    Behavior on lift { NumberAnimation { duration: ZoMotion.micro.duration; easing: ZoMotion.micro.easing } }

    function between(low, high) { return low + (high - low) * lift }

    x: between(ZoShadow.small.x, ZoShadow.large.x)
    y: between(ZoShadow.small.y, ZoShadow.large.y)
    width: host.width
    height: host.height
    glowRadius: between(ZoShadow.small.radius, ZoShadow.large.radius) * 0.7
    cornerRadius: host.cornerRadius + glowRadius
    spread: 0.25
    color: Qt.rgba(ZoShadow.large.color.r, ZoShadow.large.color.g, ZoShadow.large.color.b,
                   between(ZoShadow.small.color.a, ZoShadow.large.color.a))
}
