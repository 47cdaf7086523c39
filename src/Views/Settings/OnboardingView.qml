import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quenlo.Components
import Quenlo.Data
import Quenlo.SettingsModels

// The first-run guide: Welcome, Connect, Capture and Import under a row of progress
// capsules. Finishing or skipping the import ends it (`done`).
Item {
    id: root
    objectName: "onboardingView"
    signal done()
    readonly property OnboardingModel model: guide

    implicitWidth: 560
    implicitHeight: 620

    OnboardingModel {
        id: guide
        onDone: root.done()
    }
    // Back in front of the user, perhaps after unlocking the keyring elsewhere:
    // a key that could not be read is read again.
    Window.onActiveChanged: if (Window.active) guide.retryFailedKeyLoad()

    // Zo.Motion.spring (response 0.28 s, damping 0.7) as a settling curve.
    readonly property int springDuration: 280

    BlobBackground { anchors.fill: parent }

    Row {
        id: progress
        objectName: "progressCapsules"
        anchors.top: parent.top
        anchors.topMargin: 24
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 16
        Repeater {
            model: guide.steps.length
            Rectangle {
                required property int index
                objectName: "capsule:" + index
                height: 8
                radius: 4
                width: index === guide.step ? 24 : 8
                color: index <= guide.step ? ZoColors.accent
                                           : Qt.rgba(ZoColors.muted.r, ZoColors.muted.g, ZoColors.muted.b, 0.25)
                Behavior on width { NumberAnimation { duration: root.springDuration; easing.type: Easing.OutBack; easing.overshoot: 0.8 } }
                Behavior on color { ColorAnimation { duration: root.springDuration } }
            }
        }
    }

    Item {
        id: stage
        anchors.top: progress.bottom
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        clip: true

        Repeater {
            model: 4
            Loader {
                id: stepLoader
                required property int index
                objectName: "step:" + index
                // The shown step, and the one sliding out.
                active: index === guide.step || index === guide.step - 1
                width: stage.width - 64
                height: stage.height - 64
                y: 32
                x: 32 + (index === guide.step ? 0 : stage.width)
                opacity: index === guide.step ? 1 : 0
                visible: opacity > 0
                Behavior on x { NumberAnimation { duration: root.springDuration; easing.type: Easing.OutCubic } }
                Behavior on opacity { NumberAnimation { duration: root.springDuration; easing.type: Easing.InOutQuad } }
                sourceComponent: index === 0 ? welcomeStep : index === 1 ? connectStep : index === 2 ? captureStep : importStep
            }
        }
    }

    // --- Shared text blocks --------------------------------------------------------------

    component StepHeader: Column {
        property string title
        property string subtitle
        spacing: 16
        Text {
            textFormat: Text.PlainText
            width: parent.width
            text: parent.title
            wrapMode: Text.WordWrap
            font.family: ZoFonts.system
            font.pixelSize: 24
            font.weight: Font.DemiBold
            font.letterSpacing: -0.528
            lineHeightMode: Text.FixedHeight
            lineHeight: 34.6
            color: ZoColors.onSurface
        }
        Text {
            textFormat: Text.PlainText
            width: parent.width
            text: parent.subtitle
            wrapMode: Text.WordWrap
            font.family: ZoFonts.system
            font.pixelSize: 16
            lineHeightMode: Text.FixedHeight
            lineHeight: 25.9
            color: ZoColors.muted
        }
    }

    component TipText: Column {
        property string title
        property string detail
        spacing: 8
        Text {
            textFormat: Text.PlainText
            width: parent.width
            text: parent.title
            wrapMode: Text.WordWrap
            font.family: ZoFonts.system
            font.pixelSize: 16
            lineHeightMode: Text.FixedHeight
            lineHeight: 25.9
            color: ZoColors.onSurface
        }
        Text {
            textFormat: Text.PlainText
            width: parent.width
            text: parent.detail
            wrapMode: Text.WordWrap
            font.family: ZoFonts.system
            font.pixelSize: 12
            lineHeightMode: Text.FixedHeight
            lineHeight: 20.5
            color: ZoColors.muted
        }
    }

    component SkipButton: AbstractButton {
        Layout.fillWidth: true
        implicitHeight: 24
        background: null
        text: "Skip for now"
        contentItem: Text {
            text: parent.text
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            font.family: ZoFonts.system
            font.pixelSize: 12
            color: ZoColors.muted
        }
    }

    component Caption: Text {
        font.family: ZoFonts.system
        font.pixelSize: 12
        color: ZoColors.muted
    }

    component TipRow: VellFlatCard {
        id: tip
        property string title
        property string detail
        property Component icon
        Layout.fillWidth: true
        implicitHeight: tipContent.implicitHeight + 32
        RowLayout {
            id: tipContent
            x: 16
            y: 16
            width: tip.width - 32
            spacing: 16
            Item {
                Layout.alignment: Qt.AlignTop
                Layout.preferredWidth: 32
                Layout.preferredHeight: 28
                Loader { anchors.centerIn: parent; sourceComponent: tip.icon }
            }
            TipText {
                Layout.fillWidth: true
                title: tip.title
                detail: tip.detail
            }
        }
    }

    // --- Steps ------------------------------------------------------------------------

    Component {
        id: welcomeStep
        ColumnLayout {
            spacing: 16
            Item { Layout.fillHeight: true }
            Item {
                objectName: "welcomeMark"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 96
                implicitHeight: 96
                DropShadowLayer {
                    target: markTile
                    color: Qt.rgba(0, 0, 0, 0.15)
                    radius: 12
                    horizontalOffset: 0
                    verticalOffset: 4
                }
                Rectangle {
                    id: markTile
                    anchors.fill: parent
                    radius: 21.12
                    color: ZoColors.accent
                    Image {
                        anchors.fill: parent
                        source: "image://shellicon/quenlo-mark/#1C1C1C"
                        sourceSize: Qt.size(96, 96)
                        fillMode: Image.PreserveAspectFit
                    }
                }
            }
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: "Everything you save becomes knowledge you can instantly recall."
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                font.family: ZoFonts.system
                font.pixelSize: 28
                font.weight: Font.DemiBold
                font.letterSpacing: -0.616
                lineHeightMode: Text.FixedHeight
                lineHeight: 39.5
                color: ZoColors.onSurface
            }
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: "You consume constantly: articles, videos, tweets. Most of it disappears. Quenlo extracts the core principle from everything you save and makes it instantly retrievable from your keyboard."
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                font.family: ZoFonts.system
                font.pixelSize: 16
                lineHeightMode: Text.FixedHeight
                lineHeight: 25.9
                color: ZoColors.muted
            }
            Item { Layout.fillHeight: true }
            VellButtonStyle {
                objectName: "showMe"
                Layout.alignment: Qt.AlignHCenter
                text: "Show me"
                prominent: true
                fillWidth: true
                onClicked: guide.goNext()
            }
        }
    }

    Component {
        id: connectStep
        ColumnLayout {
            spacing: 0
            Component.onCompleted: guide.loadProviderFields()
            StepHeader {
                Layout.fillWidth: true
                title: "Connect your AI"
                subtitle: "Quenlo is local-first: your key stays on this computer, calls go straight to the provider. Nothing is stored remotely. Ollama works with no key at all."
            }
            Item { Layout.fillHeight: true }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 16
                ColumnLayout {
                    spacing: 16
                    Caption { text: "AI Provider" }
                    VellPopoverPicker {
                        id: picker
                        objectName: "onboardingProviderPicker"
                        Layout.fillWidth: true
                        options: ProviderInfo.options.map(function (o) { return o.value })
                        label: function (option) { return ProviderInfo.displayName(option) }
                        onSelectionChanged: if (selection !== guide.provider) guide.provider = selection
                    }
                    Binding { target: picker; property: "selection"; value: guide.provider }
                }
                ColumnLayout {
                    visible: guide.needsKey
                    spacing: 16
                    Caption { text: "API Key" }
                    ZoTextField {
                        id: keyField
                        objectName: "onboardingKeyField"
                        Layout.fillWidth: true
                        placeholder: ProviderInfo.keyPlaceholder(guide.provider)
                        isSecure: !guide.apiKeyVisible
                        font: Qt.font({ family: ZoFonts.mono, pixelSize: 13 })
                        accessory: Component {
                            AbstractButton {
                                width: 13
                                height: 13
                                background: null
                                onClicked: guide.apiKeyVisible = !guide.apiKeyVisible
                                contentItem: ZoIcon {
                                    name: guide.apiKeyVisible ? "ph-eye-slash" : "ph-eye"
                                    size: 13
                                    color: ZoColors.muted
                                }
                            }
                        }
                        onTextChanged: if (text !== guide.apiKey) guide.apiKey = text
                    }
                    Binding { target: keyField; property: "text"; value: guide.apiKey }
                    Text {
                        objectName: "onboardingKeyReadErrorLine"
                        Layout.fillWidth: true
                        visible: guide.keyReadError !== ""
                        text: guide.keyReadError
                        textFormat: Text.PlainText
                        wrapMode: Text.WordWrap
                        font.family: ZoFonts.system
                        font.pixelSize: 12
                        color: ZoColors.destructive
                    }
                    Text {
                        textFormat: Text.PlainText
                        objectName: "onboardingKeyStorageLine"
                        Layout.fillWidth: true
                        // With no keyring service both lines say so: once is enough.
                        visible: guide.keyWriteError !== "" && guide.keyWriteError !== guide.keyReadError
                        text: guide.keyWriteError
                        wrapMode: Text.WordWrap
                        font.family: ZoFonts.system
                        font.pixelSize: 12
                        color: ZoColors.destructive
                    }
                }
                ColumnLayout {
                    visible: !guide.needsKey
                    spacing: 16
                    Caption { text: "Ollama host" }
                    ZoTextField {
                        id: hostField
                        objectName: "onboardingHostField"
                        Layout.fillWidth: true
                        placeholder: guide.currentOllamaHost
                        font: Qt.font({ family: ZoFonts.system, pixelSize: 16 })
                        onTextChanged: if (text !== guide.ollamaHost) guide.ollamaHost = text
                    }
                    Binding { target: hostField; property: "text"; value: guide.ollamaHost }
                }
                ColumnLayout {
                    spacing: 16
                    Caption { text: "Quality model" }
                    ZoTextField {
                        id: modelField
                        objectName: "onboardingModelField"
                        Layout.fillWidth: true
                        placeholder: ProviderInfo.defaultModel(guide.provider)
                        font: Qt.font({ family: ZoFonts.system, pixelSize: 16 })
                        onTextChanged: if (text !== guide.qualityModel) guide.qualityModel = text
                    }
                    Binding { target: modelField; property: "text"; value: guide.qualityModel }
                }
            }
            Item { Layout.fillHeight: true }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 16
                VellButtonStyle {
                    objectName: "continue"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Continue"
                    prominent: true
                    fillWidth: true
                    enabled: guide.canContinue
                    opacity: enabled ? 1 : 0.55
                    onClicked: guide.goNext()
                }
                SkipButton {
                    objectName: "connectSkip"
                    onClicked: guide.goNext()
                }
            }
        }
    }

    Component {
        id: captureStep
        ColumnLayout {
            spacing: 16
            StepHeader {
                Layout.fillWidth: true
                title: "Save once, recall forever"
                subtitle: "Every save becomes knowledge you can ask about from anywhere on your computer."
            }
            // The tips take the room left above the buttons, and scroll when they need
            // more: a scroll bar stays shown and the last visible row fades out, so the
            // tip below it is seen to be there.
            Flickable {
                id: tips
                objectName: "captureTips"
                Layout.fillWidth: true
                Layout.fillHeight: true
                contentHeight: tipList.height
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                readonly property bool overflows: contentHeight > height + 1
                ScrollBar.vertical: ScrollBar {
                    policy: tips.overflows ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                }
                Column {
                    id: tipList
                    width: parent.width - (tips.overflows ? 12 : 0)
                    spacing: 16
                    TipRow {
                        width: tipList.width
                        title: "Alt+Space: capture anything, anywhere"
                        detail: "Paste a link or a thought. Quenlo extracts the core principle and stores it as searchable knowledge—so you can find it later by meaning, not just keywords."
                        icon: Component { ZoIcon { name: "ph-lightning-bold"; size: 28; color: ZoColors.accent } }
                    }
                    TipRow {
                        width: tipList.width
                        title: "Alt+Shift+Space: open your library"
                        detail: "Browse everything you've saved, search across it, and ask questions from your memory."
                        icon: Component { ZoIcon { name: "ph-books"; size: 28; color: ZoColors.accent } }
                    }
                    TipRow {
                        width: tipList.width
                        title: "Type in the search bar to ask"
                        detail: "Start typing a question in the search bar. Quenlo searches your captured notes by meaning, pulls the relevant ones, and uses AI to synthesize an answer with sources. The more you capture, the smarter it gets."
                        icon: Component { ThreadGlyph { size: 28; color: "#7B61FF" } }
                    }
                }
                Rectangle {
                    objectName: "captureTipsFade"
                    parent: tips
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    height: 48
                    visible: tips.overflows && !tips.atYEnd
                    gradient: Gradient {
                        GradientStop { position: 0; color: Qt.rgba(ZoColors.background.r, ZoColors.background.g, ZoColors.background.b, 0) }
                        GradientStop { position: 1; color: ZoColors.background }
                    }
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 16
                VellButtonStyle {
                    objectName: "nextImport"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: 300
                    text: "Next: Import bookmarks"
                    prominent: true
                    fillWidth: false
                    onClicked: guide.goNext()
                }
                SkipButton {
                    objectName: "captureSkip"
                    onClicked: guide.goNext()
                }
            }
        }
    }

    Component {
        id: importStep
        ImportView {
            onImportComplete: guide.finishOnboarding()
            onSkip: guide.finishOnboarding()
        }
    }
}
