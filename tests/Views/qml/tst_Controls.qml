import QtQuick
import QtTest
import Quenlo.Components

Item {
    width: 600
    height: 500

    DismissFocusOnTap { anchors.fill: parent }
    ZoTextField { id: textField; x: 300; y: 300; width: 200; placeholder: "Name" }
    ZoTextField { id: sharedFocus; x: 300; y: 360; width: 200; placeholder: "Shared"; hasExternalFocus: true }
    QNTextField { id: qnField; x: 20; y: 400; width: 240; placeholder: "Search articles…" }
    QUSectionHeader { id: header; x: 300; y: 140; width: 200; title: "Recent questions" }
    ZoButton { id: disabledButton; x: 20; y: 20; label: "Retry"; variant: "secondary"; disabled: true }
    ZoButton { id: button; x: 20; y: 80; label: "Connect" }
    QuenloTag { id: plainTag; x: 300; y: 20; label: "tech" }
    QuenloTag { id: tappableTag; x: 300; y: 80; label: "recent"; tappable: true }
    VellPopoverPicker {
        id: picker
        x: 20; y: 160; width: 220
        options: [{ id: "openai", name: "OpenAI" }, { id: "ollama", name: "Ollama" }, { id: "gemini", name: "Gemini" }]
        label: function (option) { return option ? option.name : "" }
        selection: options[0]
    }
    SignalSpy { id: disabledSpy; target: disabledButton; signalName: "clicked" }
    SignalSpy { id: buttonSpy; target: button; signalName: "clicked" }
    SignalSpy { id: tagSpy; target: tappableTag; signalName: "clicked" }

    TestCase {
        name: "Controls"
        when: windowShown

        function test_disabledButtonScalesButDoesNotAct() {
            mouseMove(disabledButton, 10, 10)
            tryCompare(disabledButton, "scale", 0.97)
            mouseClick(disabledButton)
            compare(disabledSpy.count, 0)
            // It keeps its variant's stroke, with the disabled text.
            compare(disabledButton.strokeColor, ZoColors.border)
            compare(disabledButton.textColor, ZoColors.disabled)
            mouseClick(button)
            compare(buttonSpy.count, 1)
        }

        function test_clickOnEmptySpaceEndsEditing() {
            textField.forceFocus()
            tryCompare(textField, "focused", true)
            mouseClick(textField.parent, 550, 450)
            tryCompare(textField, "focused", false)
        }

        function test_externalFocusIsSharedBothWays() {
            sharedFocus.externalFocus = true
            tryCompare(sharedFocus, "focused", true)
            textField.forceFocus()
            tryCompare(sharedFocus, "externalFocus", false)
            sharedFocus.input.forceActiveFocus()
            tryCompare(sharedFocus, "externalFocus", true)
            // Without the shared flag nothing is written back.
            textField.externalFocus = false
            textField.forceFocus()
            compare(textField.externalFocus, false)
        }

        function test_qnFieldClearButtonEmptiesTheText() {
            const clear = findChild(qnField, "clearButton")
            compare(clear.visible, false)
            qnField.input.forceActiveFocus()
            keyClick(Qt.Key_X)
            compare(qnField.text, "x")
            verify(clear.visible)
            mouseClick(clear)
            compare(qnField.text, "")
            compare(qnField.input.text, "")
            compare(clear.visible, false)
        }

        function test_sectionHeaderIsUpperCaseWithoutAction() {
            compare(header.children[0].text, "RECENT QUESTIONS")
            compare(header.children[1].visible, false)
        }

        function test_tagsReactOnlyWithAnAction() {
            mouseClick(plainTag)
            mouseClick(tappableTag)
            compare(tagSpy.count, 1)
        }

        function test_pickerChoosesAndCloses() {
            const control = findChild(picker, "pickerControl")
            mouseClick(control)
            compare(picker.showPopover, true)
            const row = findChild(picker.list, "pickerRow:Ollama")
            verify(row)
            tryCompare(row, "visible", true)
            mouseClick(row)
            compare(picker.selection.id, "ollama")
            compare(picker.showPopover, false)
            compare(control.contentItem.children[0].text, "Ollama")
        }
    }
}
