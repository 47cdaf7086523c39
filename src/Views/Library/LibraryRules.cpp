/*
 * Decides what the library screens do and show, without touching a window, opening a link or
 * reading a file. A key press takes two steps: navKey reduces the Qt key code, then handleKey
 * combines it with the current state and context into an outcome. The caller has to adopt the
 * state in that outcome and open its link, since nothing is remembered between calls. The tile
 * functions pick what represents a capture, falling back from picture to icon to letter, and fill
 * in a picture address only after isWebImage accepts it.
 */
#include "Views/Library/LibraryRules.h"

#include "Platform/Text.h"

#include <QTextBoundaryFinder>

namespace LibraryRules {

NavKey navKey(int qtKey)
{
    switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return NavKey::returnKey;
    case Qt::Key_Left:
        return NavKey::left;
    case Qt::Key_Right:
        return NavKey::right;
    case Qt::Key_Down:
        return NavKey::down;
    case Qt::Key_Up:
        return NavKey::up;
    default:
        return NavKey::other;
    }
}

namespace {

// Gives no index both when nothing is expanded and when the expanded capture is missing from the
// results, so the arrow keys treat these two cases alike.
std::optional<int> indexOfExpanded(const NavState &state, const std::vector<SharedCapture> &results)
{
    if (!state.expandedCaptureID)
        return std::nullopt;
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i]->id == *state.expandedCaptureID)
            return int(i);
    }
    return std::nullopt;
}

} // namespace

NavOutcome handleKey(NavKey key, const NavState &state, const NavContext &context)
{
    NavOutcome out;
    out.state = state;
    // Gives the reference below something that outlives the statement when the context has no
    // results; the empty list then fails the next check.
    static const std::vector<SharedCapture> none;
    const std::vector<SharedCapture> &results = context.results ? *context.results : none;
    if (key == NavKey::other || !context.inLibraryWindow || context.editingText || results.empty())
        return out;
    // From here on the key counts as taken even if it changes nothing, such as Left without tags
    // or Return without a focused row.
    out.consumed = true;
    const int count = int(results.size());

    switch (key) {
    case NavKey::left:
    case NavKey::right: {
        const QStringList tags = context.tags.mid(0, walkedTagCount);
        if (tags.isEmpty())
            return out;
        // An active tag beyond the walked ones is not found and counts as no tag.
        const qsizetype p = state.activeTag ? tags.indexOf(*state.activeTag) : -1;
        // "No tag" is one stop on a ring. With tags A, B, C, Right goes none, A, B, C, none, and
        // Left goes none, C, B, A, none.
        if (p < 0)
            out.state.activeTag = key == NavKey::right ? tags.first() : tags.last();
        else if (key == NavKey::right)
            out.state.activeTag = p + 1 < tags.size() ? std::optional(tags[p + 1]) : std::nullopt;
        else
            out.state.activeTag = p > 0 ? std::optional(tags[p - 1]) : std::nullopt;
        out.hudSymbol = key == NavKey::right ? QStringLiteral("arrow.right") : QStringLiteral("arrow.left");
        return out;
    }
    case NavKey::returnKey:
        // The index may date from a longer result list, so its range is checked before it is used.
        if (state.keyboardIndex && *state.keyboardIndex >= 0 && *state.keyboardIndex < count) {
            const Capture &focused = *results[size_t(*state.keyboardIndex)];
            if (focused.sourceURL) {
                // The link came from outside (any page can be captured): only web
                // addresses go to the desktop's opener, never files or other handlers.
                const QUrl url(*focused.sourceURL, QUrl::StrictMode);
                const QString scheme = url.scheme().toLower();
                if (url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty())
                    out.linkToOpen = url;
            }
        }
        out.hudSymbol = QStringLiteral("return");
        return out;
    case NavKey::down: {
        // The keyboard row takes precedence over the expanded card. With five results and row 2
        // expanded, the focus goes to row 3; from row 4, start is 5 and is clamped back to 4.
        int start = 0;
        if (state.keyboardIndex)
            start = *state.keyboardIndex + 1;
        else if (const auto k = indexOfExpanded(state, results))
            start = *k + 1;
        out.state.keyboardIndex = std::min(start, count - 1);
        out.state.expandedCaptureID.reset();
        out.hudSymbol = QStringLiteral("arrow.down");
        return out;
    }
    case NavKey::up: {
        // Up from row 0 clears the focus, and Up without any starting row enters the list at its
        // last row.
        std::optional<int> from = state.keyboardIndex ? state.keyboardIndex : indexOfExpanded(state, results);
        if (from)
            out.state.keyboardIndex = *from > 0 ? std::optional(*from - 1) : std::nullopt;
        else
            out.state.keyboardIndex = count - 1;
        // Without this, Up from row 0 would leave the expanded card as the next starting point
        // instead of the last row.
        out.state.expandedCaptureID.reset();
        out.hudSymbol = QStringLiteral("arrow.up");
        return out;
    }
    case NavKey::other:
        break;
    }
    return out;
}

bool noAIBannerShown(Provider provider, const std::optional<QString> &apiKey)
{
    // These providers return before the key is looked at; a provider not listed here is treated as
    // needing one.
    if (provider == Provider::quenlo || provider == Provider::apple || provider == Provider::ollama)
        return false;
    return !apiKey || Text::trimmed(*apiKey).isEmpty();
}

double themeLuminance(const QString &colorText)
{
    QString hex = colorText;
    hex.remove(u'#');
    if (hex.size() != 6)
        return 0.5;
    bool okR = false, okG = false, okB = false;
    const int r = hex.mid(0, 2).toInt(&okR, 16);
    const int g = hex.mid(2, 2).toInt(&okG, 16);
    const int b = hex.mid(4, 2).toInt(&okB, 16);
    // toInt takes a sign or "0x"; only two hexadecimal digits make a channel.
    const auto digits = [&](qsizetype at) { return std::isxdigit(hex[at].unicode() < 128 ? char(hex[at].unicode()) : 'g') != 0; };
    // Characters outside ASCII were mapped to 'g', so they fail here and isxdigit gets no value
    // outside its range.
    for (qsizetype i = 0; i < 6; ++i) {
        if (!digits(i))
            return 0.5;
    }
    if (!okR || !okG || !okB)
        return 0.5;
    // The weights add up to 1, so the result runs from 0 for black to 1 for white; "#6b7c6e" gives
    // about 0.47.
    return 0.2126 * r / 255.0 + 0.7152 * g / 255.0 + 0.0722 * b / 255.0;
}

QColor cardBackground(const Capture &capture)
{
    // Unreadable text has luminance 0.5, which is not below the limit, so a malformed theme colour
    // never reaches colorFromHex here.
    if (capture.themeColor && themeLuminance(*capture.themeColor) < 0.5)
        return colorFromHex(*capture.themeColor);
    static const QHash<QString, QString> byType = {
        {QStringLiteral("essay"), QStringLiteral("#6b7c6e")},
        {QStringLiteral("research"), QStringLiteral("#4a5f7f")},
        {QStringLiteral("news"), QStringLiteral("#c0654a")},
        {QStringLiteral("technical"), QStringLiteral("#3d4f5c")},
        {QStringLiteral("discussion"), QStringLiteral("#7a5c7a")},
    };
    return colorFromHex(byType.value(capture.contentType.value_or(QString()), QStringLiteral("#7a6e65")));
}

namespace {

// An address that parses: a scheme and no syntax errors.
std::optional<QUrl> parsedURL(const std::optional<QString> &text)
{
    if (!text || text->isEmpty())
        return std::nullopt;
    const QUrl url(*text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    return url;
}

QString firstCharacterUpper(const QString &text)
{
    if (text.isEmpty())
        return {};
    // Taking a whole grapheme keeps a letter together with its combining marks. Upper-casing can
    // still lengthen it, as "ß" becomes "SS".
    return Text::graphemePrefix(text, 1).toUpper();
}

} // namespace

QString initialLetter(const Capture &capture)
{
    if (capture.siteName)
        return firstCharacterUpper(*capture.siteName);
    if (const auto host = capture.displayHost())
        return firstCharacterUpper(*host);
    return firstCharacterUpper(capture.displayTitle());
}

Hero hero(const Capture &capture, bool screenshotLoaded)
{
    Hero out;
    // A screenshot whose image is not loaded falls through to the web thumbnail, favicon and
    // letter below.
    if (capture.kind == Capture::Kind::screenshot && screenshotLoaded) {
        out.kind = HeroKind::screenshot;
        return out;
    }
    if (capture.kind == Capture::Kind::youtube) {
        out.kind = HeroKind::playBadge;
        return out;
    }
    if (const auto url = parsedURL(capture.thumbnailURL)) {
        out.kind = HeroKind::thumbnail;
        // The kind is already settled, so an address that parses but is not a web one leaves the
        // url empty and does not fall back to the favicon.
        if (isWebImage(*url))
            out.url = *url;
        return out;
    }
    if (const auto favicon = capture.faviconURL(tileFaviconPixels)) {
        out.kind = HeroKind::favicon;
        if (isWebImage(*favicon))
            out.url = *favicon;
        return out;
    }
    out.kind = HeroKind::initial;
    out.initial = initialLetter(capture);
    return out;
}

MetaLine metaLine(const Capture &capture)
{
    return {capture.dateLabel() + QStringLiteral(" · ") + capture.metaLabel(), capture.kind == Capture::Kind::urlUnreachable};
}

bool isWebImage(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

QString heroCaption(const Capture &capture)
{
    if (capture.kind != Capture::Kind::screenshot || !capture.localImagePath)
        return {};
    // "shots/a.png" gives "a.png"; a path without a slash is returned whole.
    return capture.localImagePath->section(QLatin1Char('/'), -1);
}

Thumbnail thumbnail(const Capture &capture)
{
    Thumbnail out;
    if (capture.kind != Capture::Kind::screenshot)
        return out;
    if (capture.localImagePath) {
        out.source = ThumbnailSource::screenshot;
        out.path = *capture.localImagePath;
        return out;
    }
    // Unlike in hero, an address that is not a web one changes nothing here and the placeholder
    // stays.
    if (const auto url = parsedURL(capture.thumbnailURL); url && isWebImage(*url)) {
        out.source = ThumbnailSource::remote;
        out.url = *url;
    }
    return out;
}

bool thumbnailNeedsLoad(const Capture &capture, bool imageLoaded)
{
    // Holds only for captures whose thumbnail source is the screenshot file, and checks that a
    // path is present, not that the file exists.
    return capture.kind == Capture::Kind::screenshot && capture.localImagePath && !imageLoaded;
}

} // namespace LibraryRules
