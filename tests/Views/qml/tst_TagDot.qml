import QtQuick
import QtTest
import Quenlo.Components

Item {
    width: 300
    height: 200

    QuenloTagDot { id: dot; x: 100; y: 100; tag: "marketing"; size: 9 }

    TestCase {
        name: "TagDot"
        when: windowShown

        function cleanup() {
            mouseMove(parent, 5, 5)
            tryCompare(dot, "mouseOver", false)
            tryCompare(dot.popover, "shown", false)
        }

        function test_popoverOpensAfterAShortHoverAndClosesOnLeave() {
            compare(dot.children[0].color, QUColors.tagColor("marketing"))
            mouseMove(dot, 4, 4)
            tryCompare(dot, "mouseOver", true)
            compare(dot.showTooltip, false) // not before 0.12 s
            tryCompare(dot, "showTooltip", true, 1000)
            tryCompare(dot.popover, "shown", true)
            tryCompare(dot.children[0], "scale", 1.6)
            mouseMove(parent, 5, 5)
            tryCompare(dot, "showTooltip", false)
            compare(dot.popover.shown, false)
        }

        function test_briefHoverShowsNothing() {
            mouseMove(dot, 4, 4)
            tryCompare(dot, "mouseOver", true)
            mouseMove(parent, 5, 5)
            tryCompare(dot, "mouseOver", false)
            wait(200)
            compare(dot.showTooltip, false)
            compare(dot.popover.shown, false)
        }
    }
}
