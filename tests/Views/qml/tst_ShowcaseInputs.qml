import QtQuick
import QtTest
import Quenlo.Components

Item {
    width: 980
    height: 900

    DesignSystemView { id: page; anchors.fill: parent; sampleText: "Sample text" }

    TestCase {
        name: "ShowcaseInputs"
        when: windowShown

        function test_bothFieldsEditOneText() {
            const search = findChild(page, "searchInput")
            const plain = findChild(page, "plainInput")
            verify(search && plain)
            compare(search.input.text, "Sample text")
            compare(plain.input.text, "Sample text")
            search.forceFocus()
            search.input.selectAll()
            keyClick(Qt.Key_Q)
            keyClick(Qt.Key_U)
            compare(page.sampleText, "qu")
            compare(plain.input.text, "qu")
            plain.forceFocus()
            plain.input.cursorPosition = plain.input.text.length
            keyClick(Qt.Key_E)
            compare(search.input.text, "que")
            compare(page.sampleText, "que")
        }

        function test_colourRowsShowTheirHexAndGreyForSurface() {
            const surface = findChild(page, "colorRow:surface")
            const accent = findChild(page, "colorRow:accent")
            compare(accent.hexText, "#356ae6")
            compare(surface.hexText, ZoColors.dark ? "#27272a" : "#f7f4ed")
        }
    }
}
