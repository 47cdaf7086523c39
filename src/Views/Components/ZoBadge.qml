import QtQuick
import Quenlo.Components

// A small capsule label. Set `label` and `variant`, or `captureKind` (and
// `captureSourceURL`) for the kind badge of a capture.
Rectangle {
    id: root
    property string label
    // default_, success, warning, error, accent, article, video, tweet, idea, screenshot
    property string variant: "default_"
    property string captureKind: ""
    property string captureSourceURL: ""

    readonly property var kindBadge: captureKind === "" ? null : ZoKindBadge.forCapture(captureKind, captureSourceURL)
    readonly property string shownLabel: kindBadge ? kindBadge.label : label
    readonly property string shownVariant: kindBadge ? kindBadge.variant : variant
    readonly property color textColor: {
        switch (shownVariant) {
        case "success": return ZoColors.success
        case "warning": return ZoColors.warning
        case "error": return ZoColors.destructive
        case "accent": return ZoColors.accentText
        case "article": return ZoColors.badgeArticle
        case "video": return ZoColors.badgeVideo
        case "tweet": return ZoColors.badgeTweet
        case "idea": return ZoColors.badgeIdea
        case "screenshot": return ZoColors.badgeScreenshot
        default: return ZoColors.muted
        }
    }
    readonly property color fillColor: {
        switch (shownVariant) {
        case "article": return ZoColors.badgeArticleFill
        case "video": return ZoColors.badgeVideoFill
        case "tweet": return ZoColors.badgeTweetFill
        case "idea": return ZoColors.badgeIdeaFill
        case "screenshot": return ZoColors.badgeScreenshotFill
        default: return Qt.rgba(textColor.r, textColor.g, textColor.b, 0.1)
        }
    }

    implicitWidth: text.implicitWidth + 16
    implicitHeight: text.implicitHeight + 6
    radius: height / 2
    color: fillColor

    Text {
        id: text
        anchors.centerIn: parent
        text: root.shownLabel
        textFormat: Text.PlainText
        Accessible.name: root.shownLabel
        font.pixelSize: 12
        font.weight: Font.Medium
        color: root.textColor
    }
}
