import QtQuick
import QtQuick.Controls.Basic
import Quenlo.Components
import Quenlo.SettingsModels

// The "AI provider" section: provider picker, key or Ollama address, quality model.
// It edits the window's fields (`settings`); every edit is written through at once.
Column {
    id: root
    objectName: "providerSection"
    property SettingsViewModel settings
    readonly property ProviderSectionModel model: sectionModel
    readonly property bool needsKey: settings ? ProviderInfo.needsKey(settings.provider) : false

    spacing: 16

    ProviderSectionModel {
        id: sectionModel
        settings: root.settings
    }
    Component.onCompleted: sectionModel.appeared()

    // Provider block
    Column {
        width: parent.width
        spacing: 16
        SettingsLabel { text: "Provider" }
        VellPopoverPicker {
            id: picker
            objectName: "providerPicker"
            width: parent.width
            options: ProviderInfo.options.map(function (o) { return o.value })
            label: function (option) { return ProviderInfo.displayName(option) }
            onSelectionChanged: if (root.settings && selection !== root.settings.provider) root.settings.provider = selection
        }
        Binding { target: picker; property: "selection"; value: root.settings ? root.settings.provider : "" }
    }

    // Key block
    Column {
        width: parent.width
        spacing: 16
        visible: root.needsKey
        SettingsLabel { text: "API key" }
        ZoTextField {
            id: keyField
            objectName: "apiKeyField"
            width: parent.width
            placeholder: root.settings ? ProviderInfo.keyPlaceholder(root.settings.provider) : ""
            isSecure: root.settings ? !root.settings.apiKeyVisible : true
            font: Qt.font({ family: ZoFonts.mono, pixelSize: 13 })
            accessory: Component {
                AbstractButton {
                    objectName: "keyVisibility"
                    width: 13
                    height: 13
                    onClicked: root.settings.apiKeyVisible = !root.settings.apiKeyVisible
                    contentItem: ZoIcon {
                        name: root.settings && root.settings.apiKeyVisible ? "ph-eye-slash" : "ph-eye"
                        size: 13
                        color: ZoColors.muted
                    }
                    background: null
                }
            }
            onTextChanged: if (root.settings && text !== root.settings.apiKey) root.settings.apiKey = text
        }
        Binding { target: keyField; property: "text"; value: root.settings ? root.settings.apiKey : "" }

        Row {
            objectName: "keyStatusLine"
            width: parent.width
            spacing: 4
            visible: sectionModel.keyStatus === "valid" || sectionModel.keyStatus === "invalid"
            readonly property color tone: sectionModel.keyStatus === "valid" ? ZoColors.success : ZoColors.destructive
            ZoIcon {
                anchors.verticalCenter: parent.verticalCenter
                name: sectionModel.keyStatus === "valid" ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
                size: 16
                color: parent.tone
            }
            Text {
                objectName: "keyStatusText"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 20
                text: sectionModel.keyStatus === "valid" ? "Key valid" : sectionModel.keyMessage
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.family: ZoFonts.system
                font.pixelSize: 12
                color: parent.tone
            }
        }
        Text {
            objectName: "keyReadErrorLine"
            visible: root.settings !== null && root.settings.keyReadError !== ""
            width: parent.width
            text: root.settings ? root.settings.keyReadError : ""
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.family: ZoFonts.system
            font.pixelSize: 12
            color: ZoColors.destructive
        }
        Text {
            objectName: "keyStorageLine"
            // With no keyring service both lines say so: once is enough.
            visible: root.settings !== null && root.settings.keyWriteError !== ""
                     && root.settings.keyWriteError !== root.settings.keyReadError
            width: parent.width
            text: root.settings ? root.settings.keyWriteError : ""
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.family: ZoFonts.system
            font.pixelSize: 12
            color: ZoColors.destructive
        }
    }

    // Host block (Ollama)
    Column {
        width: parent.width
        spacing: 16
        visible: root.settings !== null && !root.needsKey
        SettingsLabel { text: "Ollama host" }
        ZoTextField {
            id: hostField
            objectName: "ollamaHostField"
            width: parent.width
            placeholder: ProviderInfo.defaultOllamaHost
            font: Qt.font({ family: ZoFonts.system, pixelSize: 16 })
            onTextChanged: if (root.settings && text !== root.settings.ollamaHost) root.settings.ollamaHost = text
        }
        Binding { target: hostField; property: "text"; value: root.settings ? root.settings.ollamaHost : "" }
    }

    // Model block
    Column {
        width: parent.width
        spacing: 16
        Row {
            spacing: 16
            SettingsLabel {
                anchors.verticalCenter: parent.verticalCenter
                text: "Quality model"
            }
            AbstractButton {
                id: modelsLink
                objectName: "modelsLink"
                anchors.verticalCenter: parent.verticalCenter
                visible: root.settings !== null && root.settings.provider === "openrouter"
                width: 16
                height: 16
                hoverEnabled: true
                onClicked: Qt.openUrlExternally("https://openrouter.ai/models")
                ToolTip.visible: hovered
                ToolTip.delay: 500
                ToolTip.text: "Browse available models on OpenRouter"
                background: Rectangle {
                    radius: 8
                    color: Qt.rgba(ZoColors.muted.r, ZoColors.muted.g, ZoColors.muted.b, 0.12)
                }
                contentItem: Text {
                    text: "?"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.family: ZoFonts.system
                    font.pixelSize: 12
                    color: ZoColors.muted
                }
            }
        }
        ZoTextField {
            id: modelField
            objectName: "qualityModelField"
            width: parent.width
            placeholder: root.settings ? ProviderInfo.defaultModel(root.settings.provider) : ""
            font: Qt.font({ family: ZoFonts.system, pixelSize: 16 })
            onTextChanged: if (root.settings && text !== root.settings.qualityModel) root.settings.qualityModel = text
        }
        Binding { target: modelField; property: "text"; value: root.settings ? root.settings.qualityModel : "" }
    }
}
