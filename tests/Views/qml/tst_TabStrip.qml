import QtQuick
import QtTest
import Quenlo.Components

Item {
    width: 400
    height: 200

    QNTabStrip { id: strip; x: 20; y: 20; tabs: ["Library", "Canvas", "Design"] }
    QNTabStrip { id: single; x: 20; y: 100; tabs: ["Only"] }

    TestCase {
        name: "TabStrip"
        when: windowShown

        function test_pillSlidesToTheChosenTab() {
            const pill = strip.pill
            const library = findChild(strip, "tab:Library")
            const design = findChild(strip, "tab:Design")
            compare(strip.selection, "Library")
            compare(pill.x, 4 + library.x)
            compare(pill.width, library.width)
            mouseClick(design)
            compare(strip.selection, "Design")
            // It slides: part of the way after the first frames, then exactly under the tab.
            verify(pill.x < 4 + design.x)
            tryCompare(pill, "x", 4 + design.x)
            tryCompare(pill, "width", design.width)
            compare(design.contentItem.text, "Design")
            tryCompare(design.contentItem, "color", Qt.color("white"))
            // Choosing the selected tab again changes nothing.
            mouseClick(design)
            compare(strip.selection, "Design")
        }

        function test_selectionFromOutsideJumps() {
            strip.selection = "Canvas"
            const canvas = findChild(strip, "tab:Canvas")
            compare(strip.pill.x, 4 + canvas.x)
        }

        function test_singleCaseIsAlwaysSelected() {
            compare(single.selection, "Only")
            verify(single.pill.visible)
            compare(single.pill.width, findChild(single, "tab:Only").width)
        }
    }
}
