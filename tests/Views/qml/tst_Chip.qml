import QtQuick
import QtTest
import Quenlo.Components

Item {
    width: 900
    height: 2400

    QNShowcase { id: gallery; width: 860 }
    QNChip { id: chip; y: 2300; label: "Solo" }

    TestCase {
        name: "Chip"
        when: windowShown

        function test_clickTogglesOnlyItsOwnChip() {
            const business = findChild(gallery, "chipBusiness")
            const technology = findChild(gallery, "chipTechnology")
            const design = findChild(gallery, "chipDesign")
            verify(business && technology && design)
            // Only "Business" starts selected.
            compare(gallery.chip1, true)
            compare(gallery.chip2, false)
            compare(gallery.chip3, false)
            compare(business.isSelected, true)
            compare(technology.isSelected, false)
            mouseClick(technology)
            compare(gallery.chip2, true)
            compare(technology.isSelected, true)
            compare(gallery.chip1, true)
            compare(gallery.chip3, false)
            mouseClick(business)
            compare(gallery.chip1, false)
            mouseClick(technology)
            compare(gallery.chip2, false)
        }

        function test_selectedChipIsFilledWithoutBorder() {
            chip.isSelected = false
            mouseClick(chip)
            compare(chip.isSelected, true)
            tryCompare(chip.background, "color", QNColors.accent)
            compare(chip.background.border.color, Qt.rgba(0, 0, 0, 0))
            tryCompare(chip.contentItem, "color", Qt.color("white"))
            mouseClick(chip)
            compare(chip.isSelected, false)
            tryCompare(chip.background, "color", QNColors.surface)
        }
    }
}
