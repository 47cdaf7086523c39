import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components

// The components that the showcase page does not draw, for looking at them side by side.
ScrollView {
    id: root
    contentWidth: availableWidth
    contentHeight: sheet.height + 48
    background: Rectangle { color: ZoColors.surface }

    component Caption: Text {
        font.pixelSize: 12
        color: ZoColors.muted
    }

    Column {
        id: sheet
        x: 24
        y: 24
        width: root.availableWidth - 48
        spacing: 24

        Caption { text: "BlobBackground 980 × 640 with ThreadGlyph 40, 24 and 10" }
        BlobBackground {
            width: 980 - 48
            height: 640
            Row {
                anchors.centerIn: parent
                spacing: 24
                ThreadGlyph { size: 40; color: QUColors.violet }
                ThreadGlyph { size: 24; color: QUColors.violet; anchors.verticalCenter: parent.verticalCenter }
                ThreadGlyph { size: 10; color: QUColors.violet; anchors.verticalCenter: parent.verticalCenter }
            }
        }

        Caption { text: "ZoButton: primary, secondary, ghost, destructive, disabled secondary, disabled ghost" }
        Row {
            spacing: 12
            ZoButton { label: "Primary"; iconName: "plus" }
            ZoButton { label: "Secondary"; variant: "secondary" }
            ZoButton { label: "Ghost"; variant: "ghost" }
            ZoButton { label: "Delete"; variant: "destructive"; iconName: "trash" }
            ZoButton { label: "Disabled"; variant: "secondary"; disabled: true }
            ZoButton { label: "Disabled"; variant: "ghost"; disabled: true }
        }
        Caption { text: "ZoButtonStyle: primary, secondary, destructive, link, disabled primary" }
        Row {
            spacing: 12
            ZoButtonStyle { text: "Connect"; variant: "primary" }
            ZoButtonStyle { text: "Cancel"; variant: "secondary" }
            ZoButtonStyle { text: "Delete"; variant: "destructive" }
            ZoButtonStyle { text: "Learn more"; variant: "link" }
            ZoButtonStyle { text: "Connect"; variant: "primary"; enabled: false }
        }
        Caption { text: "ZoBadge variants, then kind badges (screenshot, youtube, x.com link, dropbox.com link, idea)" }
        Row {
            spacing: 8
            Repeater {
                model: ["default_", "success", "warning", "error", "accent", "article", "video", "tweet", "idea", "screenshot"]
                ZoBadge { required property string modelData; label: modelData; variant: modelData }
            }
        }
        Row {
            spacing: 8
            ZoBadge { captureKind: "screenshot" }
            ZoBadge { captureKind: "youtube"; captureSourceURL: "https://youtube.com/watch?v=1" }
            ZoBadge { captureKind: "url"; captureSourceURL: "https://x.com/someone/status/1" }
            ZoBadge { captureKind: "url"; captureSourceURL: "https://www.dropbox.com/s/1" }
            ZoBadge { captureKind: "rawText" }
        }
        Caption { text: "ZoTextField: secure, vertical; ZoDivider" }
        Row {
            spacing: 12
            ZoTextField { width: 260; placeholder: "API key"; iconName: "ph-plugs"; isSecure: true; text: "secret" }
            ZoTextField { width: 260; placeholder: "Grows to four lines"; axis: Qt.Vertical }
        }
        ZoDivider { width: sheet.width }
        Caption { text: "ZoEmptyState with action" }
        ZoEmptyState {
            iconName: "tray"
            title: "Nothing here yet"
            subtitle: "Captures you save show up in this list."
            actionLabel: "Capture something"
        }
        Caption { text: "QNSearchField: empty, with text, with the Ask hint; QNTabStrip" }
        Row {
            spacing: 12
            QNSearchField { width: 260; placeholder: "Search your library" }
            QNSearchField { width: 260; placeholder: "Search"; text: "sleep research" }
            QNSearchField { width: 260; placeholder: "Search"; text: "what did I read"; askHint: true }
        }
        QNTabStrip { tabs: ["Library", "Canvas", "Threads"]; selection: "Canvas" }
        Caption { text: "QUCard, QUSectionHeader, QuenloTag in a FlowLayout 300 wide, VellPopoverPicker" }
        Row {
            spacing: 16
            QUCard {
                Column {
                    padding: 16
                    spacing: 8
                    QUSectionHeader { width: 268; title: "Recent questions"; actionLabel: "Clear" }
                    FlowLayout {
                        width: 268
                        spacing: 8
                        Repeater {
                            model: ["what is sleep debt", "tech", "product ideas", "marketing", "writing habits", "é"]
                            QuenloTag { required property string modelData; label: modelData; tagColor: QUColors.tagColor(modelData); tappable: true }
                        }
                    }
                }
            }
            QUCard {
                selected: true
                Column {
                    padding: 16
                    QUSectionHeader { width: 200; title: "Selected card" }
                }
            }
            VellPopoverPicker {
                width: 220
                options: ["OpenRouter", "OpenAI", "Anthropic", "Gemini", "Ollama"]
                selection: "OpenAI"
            }
        }
    }
}
