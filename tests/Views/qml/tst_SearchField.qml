import QtQuick
import QtTest
import Quenlo.Components

Item {
    width: 500
    height: 200

    QNSearchField { id: field; x: 20; y: 20; width: 300; placeholder: "Search" }
    QNSearchField { id: preset; x: 20; y: 100; width: 300; text: "preset" }
    SignalSpy { id: askSpy; target: field; signalName: "asked" }

    TestCase {
        name: "SearchField"
        when: windowShown

        function init() {
            field.text = ""
            field.askHint = false
            askSpy.clear()
        }

        function test_typingWritesBackAndClearEmpties() {
            const clear = findChild(field, "clearButton")
            field.input.forceActiveFocus()
            tryCompare(field, "focused", true)
            tryCompare(field.border, "width", 1.5)
            keyClick(Qt.Key_A)
            keyClick(Qt.Key_I)
            compare(field.text, "ai")
            tryCompare(clear, "opacity", 1)
            mouseClick(clear)
            compare(field.text, "")
            compare(field.input.text, "")
            tryCompare(clear, "visible", false)
        }

        function test_askHintReplacesTheClearButton() {
            const clear = findChild(field, "clearButton")
            const hint = findChild(field, "askHint")
            field.text = "what did I save"
            field.askHint = true
            tryCompare(hint, "opacity", 1)
            tryCompare(clear, "visible", false)
            compare(hint.contentItem.text, "Ask  Ctrl+Return")
            field.input.forceActiveFocus()
            keyClick(Qt.Key_Return, Qt.ControlModifier)
            compare(askSpy.count, 1)
            mouseClick(hint)
            compare(askSpy.count, 2)
        }

        function test_textGivenByTheOwnerIsShown() {
            compare(preset.input.text, "preset")
            preset.text = "changed"
            compare(preset.input.text, "changed")
        }

        function test_longTextScrollsOnOneLine() {
            field.input.forceActiveFocus()
            const lineHeight = field.input.height
            for (let i = 0; i < 60; ++i)
                keyClick(Qt.Key_W)
            compare(field.text.length, 60)
            compare(field.input.height, lineHeight)
            verify(field.input.contentWidth > field.input.width)
            // The caret stays in view at the end of the text.
            verify(field.input.cursorRectangle.x <= field.input.width)
            verify(field.input.cursorRectangle.x >= 0)
        }

        function test_noShortcutWithoutTheHint() {
            field.text = "x"
            field.input.forceActiveFocus()
            keyClick(Qt.Key_Return, Qt.ControlModifier)
            compare(askSpy.count, 0)
        }

        function test_outsideTextKeepsTheCaret() {
            field.input.forceActiveFocus()
            keyClick(Qt.Key_A)
            keyClick(Qt.Key_B)
            field.input.cursorPosition = 1
            field.text = "ab"
            compare(field.input.cursorPosition, 1)
        }
    }
}
