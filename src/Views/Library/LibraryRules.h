#pragma once

#include "Models/Capture.h"
#include "Models/StoreSnapshot.h"
#include "Services/Provider.h"

#include <QColor>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <QCoroTask>

#include <optional>
#include <vector>

// The library screens' rules that need no window: key navigation of the card
// list, the no-AI banner, the canvas tile's pieces and the thumbnail loader.
namespace LibraryRules {

// ---- Key navigation of the editorial list ----

enum class NavKey { other,
                    returnKey,
                    left,
                    right,
                    down,
                    up };
// The navigation key of a Qt key code (Return and Enter are both Return); modifiers do not matter.
NavKey navKey(int qtKey);

struct NavState {
    std::optional<int> keyboardIndex;
    std::optional<QUuid> expandedCaptureID;
    std::optional<QString> activeTag;
    bool operator==(const NavState &) const = default;
};

struct NavContext {
    // The key went to the library window (keys of the settings or onboarding
    // window are never taken, even while the library lists captures).
    bool inLibraryWindow = true;
    // A text field or editor is being edited.
    bool editingText = false;
    const std::vector<SharedCapture> *results = nullptr;
    QStringList tags; // cachedTags
};

struct NavOutcome {
    bool consumed = false;
    NavState state;
    std::optional<QString> hudSymbol;
    std::optional<QUrl> linkToOpen;
};

inline constexpr int walkedTagCount = 12;

NavOutcome handleKey(NavKey key, const NavState &state, const NavContext &context);

// ---- No-AI banner ----

// Shown while the provider needs a key and none is stored (blank counts as none).
bool noAIBannerShown(Provider provider, const std::optional<QString> &apiKey);

// ---- Canvas tile ----

// 0.2126 R + 0.7152 G + 0.0722 B of a "#RRGGBB" text (hash signs anywhere
// ignored, either letter case); 0.5 when it is not six hexadecimal digits.
double themeLuminance(const QString &colorText);
// The theme colour when it is dark enough (below 0.5), else the colour of the content type.
QColor cardBackground(const Capture &capture);

enum class HeroKind { screenshot,
                      playBadge,
                      thumbnail,
                      favicon,
                      initial };
struct Hero {
    HeroKind kind = HeroKind::initial;
    // The thumbnail or favicon to fetch; empty when its address is not a web
    // address (file:, data:, qrc:, image: …), which then shows only the card
    // background, as a picture that failed to load does.
    QUrl url;
    QString initial; // the letter over the card background
};
// The tile's favicon is drawn large, so it asks the service for this size.
inline constexpr int tileFaviconPixels = 128;
// Whether a picture may be fetched from this address: http or https with a
// host. Pictures come from captured pages, so anything else could name a local
// file or resource.
bool isWebImage(const QUrl &url);
// What the tile's hero shows; `screenshotLoaded` tells whether its image is there.
Hero hero(const Capture &capture, bool screenshotLoaded);
// The upper-cased first character of the site name, else of the display host, else of the display title.
QString initialLetter(const Capture &capture);

struct MetaLine {
    QString text;            // date · meta
    bool notFetched = false; // followed by " · Not fetched" in the warning colour
};
MetaLine metaLine(const Capture &capture);
// The file name shown over a screenshot's hero while the pointer is on it; empty for other kinds.
QString heroCaption(const Capture &capture);
inline constexpr auto notFetchedSuffix = " · Not fetched";

// ---- Thumbnail ----

// Whether a thumbnail's load task reads the file: screenshots with a path,
// only while no image is loaded (a loaded image is never replaced, a failed
// load is tried again next time the thumbnail shows).
bool thumbnailNeedsLoad(const Capture &capture, bool imageLoaded);

enum class ThumbnailSource { placeholder,
                             screenshot,
                             remote };
struct Thumbnail {
    ThumbnailSource source = ThumbnailSource::placeholder;
    QString path; // screenshot: the relative path
    QUrl url;     // remote: the picture's web address
};
// Where a screenshot card's thumbnail comes from: its file when it has one,
// else a web thumbnail address, else the placeholder. Other kinds have none.
Thumbnail thumbnail(const Capture &capture);

} // namespace LibraryRules
