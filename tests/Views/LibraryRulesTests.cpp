/*
 * Checks how the capture library reacts to keys, what its cards draw, and how its list model moves
 * from one set of rows to the next. The rule checks are mostly tables of inputs and expected
 * results run through a loop. The diff checks plan steps between two lists, apply them to a plain
 * vector and through the model, and watch the model's signals. Throughout, a capture's id tells
 * which row it is and the shared pointer tells which version, so a copied capture stands for the
 * same row rewritten.
 */
#include "Views/Library/CaptureListModel.h"
#include "Views/Library/LibraryRules.h"
#include "Platform/Settings.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QLocale>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QThread>
#include <QThreadPool>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <functional>

// g++ 12 warns that the optional members of the brace-built case tables below may be
// read uninitialised; they are all initialised (a known false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

using LibraryRules::NavKey;
using LibraryRules::NavState;

// The title doubles as the captured text. With a url the capture is of kind url, without one it is
// raw text, which gives Return nothing to open.
SharedCapture shared(const QString &title, std::optional<QString> url = std::nullopt)
{
    Capture c(title, url ? Capture::Kind::url : Capture::Kind::rawText, url);
    c.title = title;
    return std::make_shared<const Capture>(c);
}

std::vector<SharedCapture> cards(int n)
{
    std::vector<SharedCapture> out;
    for (int i = 0; i < n; ++i)
        out.push_back(shared(QStringLiteral("card %1").arg(i), QStringLiteral("https://example.com/%1").arg(i)));
    return out;
}

// Tags count from 1, so tagList(15) runs from t1 to t15 and the 12th tag is t12.
QStringList tagList(int n)
{
    QStringList out;
    for (int i = 1; i <= n; ++i)
        out << QStringLiteral("t%1").arg(i);
    return out;
}

// Each row gives a key and a state, and handleKey returns the new state, the symbol to flash and a
// link to open. Focus comes from the keyboard index or, without one, from the expanded card.
TEST(KeyNavigation, Table)
{
    // The case table points into these vectors, so they have to live until the loop below has
    // finished.
    const auto forty = cards(40);
    const auto three = cards(3);
    std::vector<SharedCapture> text{shared("plain note")};
    const QUuid fifth = forty[5]->id;
    const QUuid first = forty[0]->id;
    struct Case {
        const char *name;
        NavKey key;
        NavState state;
        const std::vector<SharedCapture> *results;
        QStringList tags;
        // When this is false the expected state below is not looked at: the loop checks that the
        // input state came back unchanged.
        bool consumed;
        NavState expected;
        std::optional<QString> hud;
        std::optional<QString> link = std::nullopt;
    };
    const std::optional<int> none;
    // Rows: down stops at the last card, and from index 20 in a three-card list it lands on 2,
    // while up just takes one off and gives 19. Up from card 0 leaves the list with no focus.
    // Tags: left and right walk a ring of "no filter" and the first 12 tags, so with 15 tags,
    // right from t12 clears the filter and left from no filter gives t12. A tag outside the ring,
    // such as t14, acts like no filter: right gives t1 and left gives t12.
    const QList<Case> cases{
        {"other key passes", NavKey::other, {}, &forty, {}, false, {}, std::nullopt},
        {"down, nothing focused", NavKey::down, {}, &forty, {}, true, {0, {}, {}}, "arrow.down"},
        {"up, nothing focused", NavKey::up, {}, &forty, {}, true, {39, {}, {}}, "arrow.up"},
        {"down from expanded 5", NavKey::down, {none, fifth, {}}, &forty, {}, true, {6, {}, {}}, "arrow.down"},
        {"up from expanded 5", NavKey::up, {none, fifth, {}}, &forty, {}, true, {4, {}, {}}, "arrow.up"},
        {"up from expanded 0", NavKey::up, {none, first, {}}, &forty, {}, true, {none, {}, {}}, "arrow.up"},
        {"up from card 0", NavKey::up, {0, {}, {}}, &forty, {}, true, {none, {}, {}}, "arrow.up"},
        {"down at the last card collapses", NavKey::down, {39, fifth, {}}, &forty, {}, true, {39, {}, {}}, "arrow.down"},
        {"down past a shrunk list", NavKey::down, {20, {}, {}}, &three, {}, true, {2, {}, {}}, "arrow.down"},
        {"up past a shrunk list", NavKey::up, {20, {}, {}}, &three, {}, true, {19, {}, {}}, "arrow.up"},
        // clang-format off
        {"return opens the focused link", NavKey::returnKey, {2, {}, {}}, &three, {}, true, {2, {}, {}}, "return",
         QStringLiteral("https://example.com/2")},
        // clang-format on
        {"return past the end opens nothing", NavKey::returnKey, {20, {}, {}}, &three, {}, true, {20, {}, {}}, "return"},
        {"return on text opens nothing", NavKey::returnKey, {0, {}, {}}, &text, {}, true, {0, {}, {}}, "return"},
        {"no tags: consumed, no HUD", NavKey::right, {}, &forty, {}, true, {}, std::nullopt},
        {"right from no filter", NavKey::right, {}, &forty, tagList(15), true, {{}, {}, "t1"}, "arrow.right"},
        {"left from no filter takes the 12th", NavKey::left, {}, &forty, tagList(15), true, {{}, {}, "t12"}, "arrow.left"},
        {"right on the 12th clears", NavKey::right, {{}, {}, "t12"}, &forty, tagList(15), true, {}, "arrow.right"},
        {"left on the first clears", NavKey::left, {{}, {}, "t1"}, &forty, tagList(15), true, {}, "arrow.left"},
        {"right walks on", NavKey::right, {{}, {}, "t3"}, &forty, tagList(15), true, {{}, {}, "t4"}, "arrow.right"},
        {"right from a tag beyond 12", NavKey::right, {{}, {}, "t14"}, &forty, tagList(15), true, {{}, {}, "t1"}, "arrow.right"},
        {"left from a tag beyond 12", NavKey::left, {{}, {}, "t14"}, &forty, tagList(15), true, {{}, {}, "t12"}, "arrow.left"},
    };
    // The trace adds the case's name to a failure, since every row shares the same expectation
    // lines.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LibraryRules::NavContext context;
        context.results = c.results;
        context.tags = c.tags;
        const auto out = LibraryRules::handleKey(c.key, c.state, context);
        EXPECT_EQ(out.consumed, c.consumed);
        if (c.consumed) {
            EXPECT_EQ(out.state.keyboardIndex, c.expected.keyboardIndex);
            EXPECT_EQ(out.state.expandedCaptureID, c.expected.expandedCaptureID);
            EXPECT_EQ(out.state.activeTag, c.expected.activeTag);
        } else {
            EXPECT_EQ(out.state, c.state);
        }
        EXPECT_EQ(out.hudSymbol, c.hud);
        // Both sides become optional strings, so "no link" and "a link with this text" are
        // compared in one go, and an unexpected link fails as well as a missing one.
        EXPECT_EQ(out.linkToOpen ? std::optional(out.linkToOpen->toString()) : std::nullopt, c.link);
    }
}

TEST(KeyNavigation, KeysElsewhereAreNeverTaken)
{
    const auto list = cards(3);
    const std::vector<SharedCapture> empty;
    LibraryRules::NavContext context;
    context.results = &list;
    // Card 1 of three is focused and no tags are given, a setting in which the table above shows
    // these keys being consumed. Each refusal below therefore comes from the one condition just
    // changed.
    const NavState state{1, {}, {}};
    for (NavKey key : {NavKey::returnKey, NavKey::left, NavKey::right, NavKey::down, NavKey::up}) {
        context.inLibraryWindow = false; // settings or onboarding window
        EXPECT_FALSE(LibraryRules::handleKey(key, state, context).consumed);
        // Each condition is put back before the next is tried, and the results at the end of the
        // loop, so that two never overlap and hide one another.
        context.inLibraryWindow = true;
        context.editingText = true; // a text field keeps its arrows and Return
        EXPECT_FALSE(LibraryRules::handleKey(key, state, context).consumed);
        context.editingText = false;
        context.results = &empty; // no list: nothing is taken
        EXPECT_FALSE(LibraryRules::handleKey(key, state, context).consumed);
        context.results = &list;
    }
    // Key_Enter is the keypad's key in Qt, separate from Key_Return, and has to act as Return too.
    EXPECT_EQ(LibraryRules::navKey(Qt::Key_Enter), NavKey::returnKey);
    EXPECT_EQ(LibraryRules::navKey(Qt::Key_Down), NavKey::down);
    EXPECT_EQ(LibraryRules::navKey(Qt::Key_A), NavKey::other);
}

// Return is consumed for every link here, opened or not, so a refused address does not pass the
// key on to something else. Only http and https addresses come back as a link to open.
TEST(KeyNavigation, ReturnOpensOnlyWebLinks)
{
    for (const auto &[link, opened] : std::vector<std::pair<QString, bool>>{
             // clang-format off
             {"https://example.com/a", true}, {"http://example.com", true}, {"file:///etc/passwd", false},
             {"javascript:alert(1)", false}, {"not a url", false}, {"smb://host/share", false}}) {
        // clang-format on
        const std::vector<SharedCapture> list{shared("x", link)};
        LibraryRules::NavContext context;
        context.results = &list;
        const auto out = LibraryRules::handleKey(NavKey::returnKey, {0, {}, {}}, context);
        EXPECT_TRUE(out.consumed);
        EXPECT_EQ(out.linkToOpen.has_value(), opened) << link.toStdString();
    }
}

// The first three providers never raise the banner, even with nothing passed beside them. For the
// others it depends on whether the second argument holds any visible text.
TEST(NoAIBanner, Condition)
{
    EXPECT_FALSE(LibraryRules::noAIBannerShown(Provider::ollama, std::nullopt));
    EXPECT_FALSE(LibraryRules::noAIBannerShown(Provider::apple, std::nullopt));
    EXPECT_FALSE(LibraryRules::noAIBannerShown(Provider::quenlo, std::nullopt));
    EXPECT_TRUE(LibraryRules::noAIBannerShown(Provider::openrouter, std::nullopt));
    // Text made of white space alone counts as missing, so a blank entry still shows the banner.
    EXPECT_TRUE(LibraryRules::noAIBannerShown(Provider::openrouter, QStringLiteral(" \n\t")));
    EXPECT_FALSE(LibraryRules::noAIBannerShown(Provider::anthropic, QStringLiteral("sk-ant")));
}

// Luminance decides whether a card may use its own theme colour as background. A colour that is
// too light, or cannot be read, gives way to a colour chosen by content type.
TEST(CanvasTile, LuminanceAndBackground)
{
    // Channels are weighted as they stand, with no gamma step: pure red gives 0.2126 and pure blue
    // 0.0722. Every "#" is dropped first, so "##00##00ff" reads as 0000ff. What is left must be
    // exactly six hex digits, otherwise the answer is 0.5; "+10000" has six characters, but a sign
    // is not a digit even though many number parsers accept it.
    const struct {
        QString color;
        double luminance;
    } cases[] = {
        {"#FFFFFF", 1.0},
        {"#000000", 0.0},
        {"ffffff", 1.0},
        {"#ff0000", 0.2126},
        {"#fffff", 0.5},
        {"#GG0000", 0.5},
        {"#+10000", 0.5},
        {"##00##00ff", 0.0722},
        {"", 0.5},
    };
    for (const auto &c : cases)
        EXPECT_NEAR(LibraryRules::themeLuminance(c.color), c.luminance, 1e-9) << c.color.toStdString();

    Capture c;
    c.themeColor = QStringLiteral("#FFFFFF");
    c.contentType = QStringLiteral("essay");
    EXPECT_EQ(LibraryRules::cardBackground(c).name(), "#6b7c6e"); // too light: the type's colour
    // Black without its "#" is still read, and as it is dark enough it is used as it stands,
    // although the content type has a colour of its own.
    c.themeColor = QStringLiteral("000000");
    EXPECT_EQ(LibraryRules::cardBackground(c).name(), "#000000");
    c.themeColor = QStringLiteral("#808080"); // exactly 0.5 counts as light
    c.contentType = QStringLiteral("Essay");
    // The three weights add up to 1, so a grey's luminance is simply its channel value over 255,
    // here about 0.502.
    EXPECT_NEAR(LibraryRules::themeLuminance(*c.themeColor), 128 / 255.0, 1e-9);
    c.themeColor = QStringLiteral("#GG0000");
    // The unreadable theme colour sends the choice to the content type. Types match by exact case:
    // "Essay" does not get the colour of "essay" above but the general one.
    EXPECT_EQ(LibraryRules::cardBackground(c).name(), "#7a6e65");
    c.contentType = QStringLiteral("discussion");
    EXPECT_EQ(LibraryRules::cardBackground(c).name(), "#7a5c7a");
}

TEST(CanvasTile, HeroInitialAndMeta)
{
    // This sets the default for the whole process, so text built through a default QLocale does
    // not depend on the language of the machine running the tests.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    Capture video("https://www.youtube.com/watch?v=x", Capture::Kind::youtube, QStringLiteral("https://www.youtube.com/watch?v=x"));
    video.thumbnailURL = QStringLiteral("https://img.example.com/t.jpg");
    // The picture address set just above does not change the outcome: a video shows its play badge
    // either way.
    EXPECT_EQ(LibraryRules::hero(video, false).kind, LibraryRules::HeroKind::playBadge);

    Capture link("https://www.example.com/a", Capture::Kind::url, QStringLiteral("https://www.example.com/a"));
    EXPECT_EQ(LibraryRules::hero(link, false).kind, LibraryRules::HeroKind::favicon);
    // The favicon is asked for at the tile's own pixel size, so the expected address is built with
    // the same constant and not with faviconURL's default.
    EXPECT_EQ(LibraryRules::hero(link, false).url, link.faviconURL(LibraryRules::tileFaviconPixels).value());
    EXPECT_TRUE(link.faviconURL()->toString().contains("example.com")) << link.faviconURL()->toString().toStdString();
    // From here on the link has a picture, which takes precedence over the favicon.
    link.thumbnailURL = QStringLiteral("https://img.example.com/t.jpg");
    EXPECT_EQ(LibraryRules::hero(link, false).kind, LibraryRules::HeroKind::thumbnail);
    EXPECT_EQ(LibraryRules::initialLetter(link), "E");
    link.siteName = QStringLiteral("");
    EXPECT_EQ(LibraryRules::initialLetter(link), ""); // an empty site name gives no letter
    // A site name wins over the host, and its first letter is raised to a capital beyond ASCII
    // too.
    link.siteName = QStringLiteral("ørsted");
    EXPECT_EQ(LibraryRules::initialLetter(link), "Ø");

    Capture note("über alles", Capture::Kind::rawText);
    const auto hero = LibraryRules::hero(note, false);
    EXPECT_EQ(hero.kind, LibraryRules::HeroKind::initial);
    EXPECT_EQ(hero.initial, "Ü");

    Capture shot("", Capture::Kind::screenshot);
    // No file is created under this random name. That hero still answers screenshot below shows
    // that it goes by the flag passed in and does not look on disk.
    shot.localImagePath = QStringLiteral("screenshots/%1.png").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    EXPECT_EQ(LibraryRules::hero(shot, true).kind, LibraryRules::HeroKind::screenshot);
    // With the flag false the same capture falls back to a letter, so a tile has something to draw
    // while its image is not there.
    EXPECT_EQ(LibraryRules::hero(shot, false).kind, LibraryRules::HeroKind::initial);
    EXPECT_EQ(LibraryRules::hero(shot, false).initial, "S"); // "Screenshot"

    Capture unreachable("https://a.example", Capture::Kind::urlUnreachable, QStringLiteral("https://a.example"));
    EXPECT_TRUE(LibraryRules::metaLine(unreachable).notFetched);
    EXPECT_EQ(LibraryRules::metaLine(unreachable).text, unreachable.dateLabel() + " · " + unreachable.metaLabel());
    EXPECT_FALSE(LibraryRules::metaLine(link).notFetched);

    // The thumbnail loads a screenshot's file only while it has no image.
    EXPECT_TRUE(LibraryRules::thumbnailNeedsLoad(shot, false));
    EXPECT_FALSE(LibraryRules::thumbnailNeedsLoad(shot, true));
    // Without a path there is nothing to load, whatever the flag says. The link on the last line
    // has no local image either, so it never asks for a load.
    shot.localImagePath.reset();
    EXPECT_FALSE(LibraryRules::thumbnailNeedsLoad(shot, false));
    EXPECT_FALSE(LibraryRules::thumbnailNeedsLoad(link, false));
}

// The hero's choice, in the order a tile tries them, and the rule that a
// picture is fetched only from a web address.
TEST(CanvasTile, HeroChoiceFetchesOnlyWebPictures)
{
    using K = Capture::Kind;
    using H = LibraryRules::HeroKind;
    // The kind and the address are checked apart. A picture address with a scheme other than http
    // or https still gives the thumbnail kind, but with an empty url, so nothing is fetched and
    // the initial is there to draw. An address that does not parse counts as no picture at all and
    // leads to the favicon.
    const struct {
        const char *name;
        K kind;
        std::optional<QString> sourceURL;
        std::optional<QString> thumbnailURL;
        std::optional<QString> siteName;
        H hero;
        QString url; // "" when nothing may be fetched
        QString initial;
    } cases[] = {
        {"video: the badge even with a picture", K::youtube, "https://www.youtube.com/watch?v=x", "https://i.example.com/t.jpg",
         std::nullopt, H::playBadge, "", "Y"},
        {"page picture", K::url, "https://www.example.com/a", "https://img.example.com/t.jpg", std::nullopt, H::thumbnail,
         "https://img.example.com/t.jpg", "E"},
        {"page picture over plain http", K::urlUnreachable, "https://a.example", "http://img.example.com/t.png", std::nullopt,
         H::thumbnail, "http://img.example.com/t.png", "A"},
        {"a local file is never read", K::url, "https://example.com/a", "file:///etc/passwd", std::nullopt, H::thumbnail, "", "E"},
        {"nor a script", K::url, "https://example.com/a", "javascript:alert(1)", std::nullopt, H::thumbnail, "", "E"},
        {"nor an embedded resource", K::url, "https://example.com/a", "qrc:/quenlo/icons/regular/x.svg", std::nullopt,
         H::thumbnail, "", "E"},
        {"nor an image provider", K::url, "https://example.com/a", "image://screenshot/screenshots/x.png", std::nullopt,
         H::thumbnail, "", "E"},
        {"a picture address that does not parse: the favicon, www dropped", K::url, "https://www.example.com/a",
         "not an address", std::nullopt, H::favicon, "http://127.0.0.1:9/s2/favicons?domain=example.com&sz=128", "E"},
        {"no picture: the favicon", K::url, "https://news.example.org/a", std::nullopt, "Daily", H::favicon,
         "http://127.0.0.1:9/s2/favicons?domain=news.example.org&sz=128", "D"},
        {"text without a link: the title's letter", K::rawText, std::nullopt, std::nullopt, std::nullopt, H::initial, "",
         "Q"},
        {"a screenshot without its picture: the title's letter", K::screenshot, std::nullopt, std::nullopt, std::nullopt,
         H::initial, "", "S"},
    };
    // The service address is read from the settings when a favicon address is built, so it has to
    // be set before the loop. A fixed loopback address makes the expected strings the same on
    // every machine.
    Settings::setValue(QLatin1String(SettingKey::faviconServiceURL), QStringLiteral("http://127.0.0.1:9"));
    for (const auto &c : cases) {
        Capture capture(QStringLiteral("quiet ideas"), c.kind, c.sourceURL);
        capture.thumbnailURL = c.thumbnailURL;
        capture.siteName = c.siteName;
        // The flag is false for all cases, which is why the screenshot row ends with an initial.
        const LibraryRules::Hero hero = LibraryRules::hero(capture, false);
        EXPECT_EQ(hero.kind, c.hero) << c.name;
        EXPECT_EQ(hero.url.toString(), c.url) << c.name;
        EXPECT_EQ(LibraryRules::initialLetter(capture), c.initial) << c.name;
    }

    // A favicon service that is not a web address is never asked.
    Settings::setValue(QLatin1String(SettingKey::faviconServiceURL), QStringLiteral("file:///tmp"));
    Capture link(QStringLiteral("x"), Capture::Kind::url, QStringLiteral("https://example.com/a"));
    EXPECT_EQ(LibraryRules::hero(link, false).kind, H::favicon);
    EXPECT_TRUE(LibraryRules::hero(link, false).url.isEmpty());
    // Settings outlive this test, so a web address is put in place again for those that run after
    // it.
    Settings::setValue(QLatin1String(SettingKey::faviconServiceURL), QStringLiteral("http://127.0.0.1:9"));
}

// A screenshot card's thumbnail: its own file first, then a web picture, else the placeholder.
TEST(CaptureThumbnail, SourceOfTheThumbnail)
{
    using T = LibraryRules::ThumbnailSource;
    const QString file = QStringLiteral("screenshots/%1.png").arg(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    const struct {
        const char *name;
        Capture::Kind kind;
        std::optional<QString> localImagePath;
        std::optional<QString> thumbnailURL;
        T source;
        // The web address for a remote thumbnail, the file's path for a screenshot, and empty for
        // the placeholder.
        QString where;
    } cases[] = {
        {"the file", Capture::Kind::screenshot, file, "https://img.example.com/t.jpg", T::screenshot, file},
        {"a web picture without a file", Capture::Kind::screenshot, std::nullopt, "https://img.example.com/t.jpg", T::remote,
         "https://img.example.com/t.jpg"},
        {"neither", Capture::Kind::screenshot, std::nullopt, std::nullopt, T::placeholder, ""},
        {"an address that does not parse", Capture::Kind::screenshot, std::nullopt, "not an address", T::placeholder, ""},
        {"a local file address", Capture::Kind::screenshot, std::nullopt, "file:///home/me/secret.png", T::placeholder, ""},
        {"other kinds draw their own icon", Capture::Kind::url, file, "https://img.example.com/t.jpg", T::placeholder, ""},
    };
    for (const auto &c : cases) {
        Capture capture(QStringLiteral("x"), c.kind);
        capture.localImagePath = c.localImagePath;
        capture.thumbnailURL = c.thumbnailURL;
        const LibraryRules::Thumbnail thumbnail = LibraryRules::thumbnail(capture);
        EXPECT_EQ(thumbnail.source, c.source) << c.name;
        // For a placeholder this compares the path, which must be empty: the last case has both a
        // file and a picture, and neither may leak through for a capture that is not a screenshot.
        EXPECT_EQ(thumbnail.source == T::remote ? thumbnail.url.toString() : thumbnail.path, c.where) << c.name;
    }

    Capture shot(QStringLiteral("x"), Capture::Kind::screenshot);
    shot.localImagePath = file;
    // The caption is the part of the path after the first slash, so "screenshots/X.png" shows as
    // "X.png".
    EXPECT_EQ(LibraryRules::heroCaption(shot), file.section(u'/', 1));
    shot.localImagePath.reset();
    EXPECT_EQ(LibraryRules::heroCaption(shot), "");
}

// The steps from any list to any other, applied with the model's signals,
// end in the target list; a wholesale change is one reset.
TEST(CaptureListDiff, StepsReachTheTargetThroughRowSignals)
{
    // The fixed seed makes every run build the same 300 pairs of lists, so a failing round comes
    // back when the test is run again.
    QRandomGenerator random(42);
    std::vector<SharedCapture> pool = cards(60);
    for (int round = 0; round < 300; ++round) {
        std::vector<SharedCapture> from, to;
        for (const auto &c : pool) {
            // Each card has two chances in three of being in either list, independently, so a
            // round mixes removals, insertions and kept rows. About one kept card in ten is a
            // fresh copy with the same id.
            if (random.bounded(3) != 0)
                from.push_back(c);
            if (random.bounded(3) != 0)
                to.push_back(random.bounded(10) == 0 ? std::make_shared<const Capture>(*c) : c); // a rewritten row
        }
        // Only the starting list is shuffled. The target keeps the pool's order, so odd rounds
        // need many moves.
        std::shuffle(from.begin(), from.end(), std::mt19937(round));
        if (round % 2 == 0) { // small edits of `from`, as a republish makes
            to = from;
            if (!to.empty())
                to.erase(to.begin() + random.bounded(int(to.size())));
            // The added 1 lets the new row land after the last one. It also keeps the bound above
            // zero when the list is empty.
            to.insert(to.begin() + random.bounded(int(to.size()) + 1), shared("new"));
            // The rotated range holds two rows, so rows 1 and 2 change places.
            if (to.size() > 3)
                std::rotate(to.begin() + 1, to.begin() + 2, to.begin() + 3);
        }
        CaptureListModel model;
        // The first fill comes before the tester and the spy are attached, so any reset it causes
        // is not counted below.
        model.setRows(from);
        // In fatal mode the tester aborts the run as soon as the model's signals and its row count
        // disagree, even if the final rows are right.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        model.setRows(to);
        // Comparing shared pointers compares objects, not contents, so a rewritten row passes only
        // if the model now holds the new copy.
        ASSERT_EQ(model.rows(), to) << "round " << round;
        std::vector<SharedCapture> applied = from;
        // The same plan is checked without the model, to tell a wrong plan from a wrong signal.
        // The target is passed along because the steps name rows, while the captures to put there
        // come from the new list.
        CaptureListDiff::apply(applied, CaptureListDiff::steps(from, to), to);
        ASSERT_EQ(applied, to);
        EXPECT_EQ(reset.size(), 0); // never more than the wholesale limit here
    }
}

TEST(CaptureListDiff, SmallChangesAreFewStepsWholesaleIsAReset)
{
    using Kind = CaptureListDiff::Step::Kind;
    const auto list = cards(2000);
    auto moved = list;
    // Walking the list row by row could move 1999 rows up by one. The plan has to see that a
    // single row moved down.
    std::rotate(moved.begin(), moved.begin() + 1, moved.end()); // the first row goes to the end
    const auto steps = CaptureListDiff::steps(list, moved);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].kind, Kind::move);
    EXPECT_EQ(steps[0].first, 0);
    // The destination is the row's index after the move: 1999 is the last of 2000 rows. Qt's own
    // move signal would name 2000, the row it goes before.
    EXPECT_EQ(steps[0].destination, 1999);

    auto inserted = list;
    inserted.insert(inserted.begin(), shared("newest"));
    auto changed = list;
    // A copy keeps the id but is another object, so it has to show up as a change in place and not
    // as a removal and an insertion.
    changed[7] = std::make_shared<const Capture>(*list[7]);
    EXPECT_EQ(CaptureListDiff::steps(list, inserted).size(), 1u);
    EXPECT_EQ(CaptureListDiff::steps(list, changed).size(), 1u);
    EXPECT_EQ(CaptureListDiff::steps(list, changed)[0].kind, Kind::change);

    auto shuffled = list;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(1));
    // Once a plan would take too many steps it shrinks to a single reset, which is cheaper for a
    // view than thousands of row signals.
    const auto wholesale = CaptureListDiff::steps(list, shuffled);
    ASSERT_EQ(wholesale.size(), 1u);
    EXPECT_EQ(wholesale[0].kind, Kind::reset);
    CaptureListModel model;
    model.setRows(list);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    model.setRows(shuffled);
    EXPECT_EQ(reset.size(), 1);
    EXPECT_EQ(model.rows(), shuffled);
}

// A search's few results against the whole list, either way round, with ids
// listed twice on either side: the plan is worked out from whichever list is
// shorter, and still reaches the target through the model's signals.
TEST(CaptureListDiff, PlansBetweenAShortAndALongListReachTheTarget)
{
    QRandomGenerator random(7);
    const auto library = cards(500);
    for (int round = 0; round < 40; ++round) {
        std::vector<SharedCapture> results;
        // The short list grows with the round, from 1 draw in round 0 to 79 in round 39, out of
        // 500 library rows.
        for (int n = 0; n < 1 + round * 2; ++n)
            results.push_back(library[size_t(random.bounded(int(library.size())))]); // may repeat a capture
        // Repeats from the draw above share one object. This one has the same id but a different
        // object, so the id alone cannot tell which of the two belongs in a row.
        if (round % 4 == 1)
            results.push_back(std::make_shared<const Capture>(*results.front())); // the same id, rewritten
        auto whole = library;
        if (round % 4 == 2)
            whole.insert(whole.begin() + random.bounded(int(whole.size())), results.back()); // an id twice in the long list
        // One direction removes nearly everything and the other inserts nearly everything, so each
        // pair of lists tests both.
        for (const bool towardsTheWhole : {false, true}) {
            const auto &from = towardsTheWhole ? results : whole;
            const auto &to = towardsTheWhole ? whole : results;
            std::vector<SharedCapture> applied = from;
            CaptureListDiff::apply(applied, CaptureListDiff::steps(from, to), to);
            ASSERT_EQ(applied, to) << "round " << round << (towardsTheWhole ? ", back to the whole list" : "");
            CaptureListModel model;
            model.setRows(from);
            QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
            model.setRows(to);
            ASSERT_EQ(model.rows(), to) << "round " << round;
        }
    }
}

// A capture whose last share the list model drops, in whichever step, is
// destroyed on a pool thread: a search replacing 100,000 rows would
// otherwise spend the main thread's time on their counts.
TEST(CaptureListDiff, RowsTheModelDropsAreReleasedOffTheMainThread)
{
    // Atomic because the captures' deleters can run on several pool threads at once. The deleters
    // hold references to these counters, so no capture may outlive them.
    std::atomic<int> onMain = 0, elsewhere = 0;
    QThread *const mainThread = QThread::currentThread();
    // The custom deleter runs when the last share goes, on whichever thread let go of it, and
    // counts that thread before freeing the capture.
    const auto tracked = [&](int i) {
        Capture c(QStringLiteral("capture %1").arg(i), Capture::Kind::rawText);
        return SharedCapture(new Capture(c), [&, mainThread](const Capture *capture) {
            ++(QThread::currentThread() == mainThread ? onMain : elsewhere);
            delete capture;
        });
    };
    // The copy has an ordinary deleter and is never counted, so a rewritten row adds to the
    // counters only when its old version goes.
    const auto rewritten = [](const SharedCapture &c) { return std::make_shared<const Capture>(*c); };
    const struct {
        const char *name;
        int rows;
        std::function<std::vector<SharedCapture>(std::vector<SharedCapture>)> next;
        // How many tracked captures lose their last share in the update: keeping 3 of 2000 rows
        // drops 1997, and cutting 600 down to 300 drops 300.
        int dropped;
    } cases[] = {
        {"rows removed", 50, [](auto rows) { rows.erase(rows.begin() + 10, rows.begin() + 30); return rows; }, 20},
        {"every row removed", 50, [](auto) { return std::vector<SharedCapture>{}; }, 50},
        {"a search keeps a few", 2000, [](auto rows) { return std::vector<SharedCapture>{rows[1500], rows[3], rows[700]}; }, 1997},
        {"rows rewritten", 50, [&](auto rows) { rows[5] = rewritten(rows[5]); rows[6] = rewritten(rows[6]); return rows; }, 2},
        {"replaced wholesale", 600, [&](auto rows) {
             std::reverse(rows.begin(), rows.end());
             rows.resize(300);
             return rows;
         },
         300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        onMain = 0;
        elsewhere = 0;
        {
            std::vector<SharedCapture> rows;
            for (int i = 0; i < c.rows; ++i)
                rows.push_back(tracked(i));
            CaptureListModel model;
            model.setRows(rows);
            std::vector<SharedCapture> next = c.next(std::move(rows)); // the model holds the dropped rows' last shares
            model.setRows(std::move(next));
            // The releases run on the global pool, so the counts are settled only once it is idle.
            QThreadPool::globalInstance()->waitForDone();
            // Checked while the model is still alive: when the block ends the surviving rows go as
            // well, and they are not part of the expected number.
            EXPECT_EQ(onMain.load(), 0);
            EXPECT_EQ(elsewhere.load(), c.dropped);
        }
        // Any release still running after the model has gone must finish before the counters are
        // zeroed for the next case or go out of scope.
        QThreadPool::globalInstance()->waitForDone();
    }
}

// What a view sees of a model: the rows it learns of through the signals alone.
class SignalMirror {
public:
    // The mirror starts empty and does not read rows already present, so it has to be attached to
    // an empty model. The handlers keep a pointer to this object with no receiver to disconnect
    // them, so the model must not signal after the mirror is gone.
    explicit SignalMirror(CaptureListModel &model) : m_model(model)
    {
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, [this](const QModelIndex &, int first, int last) {
            // Going upwards puts each id at its final index. The ids are read during the signal,
            // so the model must already hold the new rows when it sends it.
            for (int row = first; row <= last; ++row)
                ids.insert(row, idAt(row));
        });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex &, int first, int last) {
            ids.remove(first, last - first + 1);
        });
        QObject::connect(&model, &QAbstractItemModel::rowsMoved,
                         [this](const QModelIndex &, int first, int last, const QModelIndex &, int before) {
                             const QStringList moved = ids.mid(first, last - first + 1);
                             ids.remove(first, last - first + 1);
                             // Qt gives the destination as the row to insert before, counted while
                             // the moved rows are still in place. Moving rows 2 to 3 before row 6
                             // takes two rows out first, so they go in at 6 - 2 = 4. A move
                             // upwards needs no correction.
                             const int at = before > last ? before - (last - first + 1) : before;
                             for (qsizetype i = 0; i < moved.size(); ++i)
                                 ids.insert(at + i, moved[i]);
                         });
        // A change may alter a row's contents but not whose row it is, so the ids held here must
        // already agree with the model.
        QObject::connect(&model, &QAbstractItemModel::dataChanged, [this](const QModelIndex &from, const QModelIndex &to) {
            for (int row = from.row(); row <= to.row(); ++row)
                EXPECT_EQ(ids[row], idAt(row)) << "a change names another capture's row";
        });
        // A reset says nothing about single rows, so everything is read again.
        QObject::connect(&model, &QAbstractItemModel::modelReset, [this] {
            ids.clear();
            for (int row = 0; row < m_model.rowCount(); ++row)
                ids << idAt(row);
        });
    }
    QStringList ids;

private:
    // Reads through data() as a view would, not through the model's row vector.
    QString idAt(int row) const { return m_model.data(m_model.index(row), CaptureListModel::IdRole).toString(); }
    CaptureListModel &m_model;
};

// Writes ids without braces, the same text the model gives for IdRole, so the result can be
// compared directly with the mirror.
QStringList idsOf(const std::vector<SharedCapture> &rows)
{
    QStringList out;
    for (const SharedCapture &c : rows)
        out << c->id.toString(QUuid::WithoutBraces);
    return out;
}

// One model taken through a long run of lists, as a live library makes them:
// rows arriving, leaving, rewritten and reordered, searches replacing the
// list, and plans worked out against a list that has changed since. A view
// following the signals alone always holds the rows a fresh model would.
TEST(CaptureListDiff, AModelFollowedThroughItsSignalsMatchesAFreshOneAfterEveryChange)
{
    // Every failure message prints the seed, and setting this variable replays the same run or
    // tries another one.
    const quint32 seed = qEnvironmentVariableIsSet("QUENLO_LIST_SEED") ? quint32(qEnvironmentVariableIntValue("QUENLO_LIST_SEED"))
                                                                       : 20261217u;
    QRandomGenerator random(seed);
    std::vector<SharedCapture> pool = cards(400);
    CaptureListModel model;
    // The tester and the mirror are attached while the model is still empty, so they follow every
    // row from the first one on.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    SignalMirror mirror(model);
    std::vector<SharedCapture> current;
    // The version names the rows the steps were planned against. The target travels along because
    // steps that no longer fit the model's rows cannot lead to it by themselves.
    struct Plan {
        quint64 version;
        std::vector<CaptureListDiff::Step> steps;
        std::vector<SharedCapture> target;
    };
    std::vector<Plan> pending; // worked out by a "worker", published later
    for (int round = 0; round < 1500; ++round) {
        std::vector<SharedCapture> next = current;
        switch (random.bounded(7)) {
        case 0: // arrivals at the top
            // The upper bound is left out, so this adds one to five captures. One may already be
            // in the list; the clean-up below keeps its topmost place, which turns the arrival
            // into a move to the top.
            for (int n = random.bounded(1, 6); n > 0; --n)
                next.insert(next.begin(), pool[random.bounded(int(pool.size()))]);
            break;
        case 1: // deletions
            for (int n = random.bounded(1, 4); n > 0 && !next.empty(); --n)
                next.erase(next.begin() + random.bounded(int(next.size())));
            break;
        case 2: // rewritten captures, same ids
            for (int n = random.bounded(1, 4); n > 0 && !next.empty(); --n) {
                const int at = random.bounded(int(next.size()));
                Capture rewritten = *next[size_t(at)];
                // The new title makes an outdated row visible: the id is unchanged, so only the
                // title check at the end of the round can catch it.
                rewritten.title = QStringLiteral("rewritten %1").arg(round);
                next[size_t(at)] = std::make_shared<const Capture>(rewritten);
            }
            break;
        case 3: // a few rows reordered
            for (int n = random.bounded(1, 4); n > 0 && next.size() > 1; --n) {
                const int a = random.bounded(int(next.size())), b = random.bounded(int(next.size()));
                std::swap(next[size_t(a)], next[size_t(b)]);
            }
            break;
        // Each of the 400 pool captures has one chance in four, so about 100 rows replace whatever
        // was shown.
        case 4: { // a new search: any subset of the pool, in any order
            next.clear();
            for (const auto &c : pool)
                if (random.bounded(4) == 0)
                    next.push_back(c);
            std::shuffle(next.begin(), next.end(), std::mt19937(random.generate()));
            break;
        }
        case 5: // a narrow filter, or none
            // Leaves two rows at most. Taking the smaller size matters, since resize would
            // otherwise fill a shorter list up with null pointers.
            next.resize(std::min(next.size(), size_t(random.bounded(3))));
            break;
        default: // the whole pool back
            next = pool;
            break;
        }
        // No list holds one capture twice.
        QSet<QUuid> seen;
        // Keeps the first place of each id and drops later ones.
        next.erase(std::remove_if(next.begin(), next.end(), [&](const SharedCapture &c) {
                       const bool again = seen.contains(c->id);
                       seen.insert(c->id);
                       return again;
                   }),
                   next.end());

        if (random.bounded(3) == 0) {
            // Planned now against the list shown, published after later changes.
            pending.push_back({model.rowsVersion(), CaptureListDiff::steps(*model.sharedRows(), next), next});
            // Nothing is published at this point, so the rows expected go back to those the model
            // already shows.
            next = current;
        } else if (!pending.empty() && random.bounded(2) == 0) {
            Plan plan = std::move(pending.front());
            pending.erase(pending.begin());
            // The edits made to the list in this round are dropped, as the published plan decides
            // what is shown. The target is copied before the call below moves it away. The plan
            // may be out of date by now, and the model must still end on its target.
            next = plan.target;
            model.applySteps(plan.version, plan.steps, std::move(plan.target));
        } else {
            model.setRows(next);
        }
        // Here the version still matches, for instance when the plan was made a moment ago in this
        // round, so its steps fit the rows as they stand.
        if (!pending.empty() && pending.front().version == model.rowsVersion() && random.bounded(2) == 0) {
            Plan plan = std::move(pending.front());
            pending.erase(pending.begin());
            next = plan.target;
            model.applySteps(plan.version, plan.steps, std::move(plan.target));
        }
        // The next round builds on what the model really holds, not on the list it was given.
        current = model.rows();
        ASSERT_TRUE(idsOf(current) == idsOf(next)) << "seed " << seed << ", round " << round << ": the model's rows";
        // The model's own rows can be right while its signals are wrong, and only the mirror
        // notices that.
        ASSERT_TRUE(mirror.ids == idsOf(next)) << "seed " << seed << ", round " << round << ": the rows signalled";
        // Ids do not show whether a rewritten capture arrived, so each row's title is compared as
        // well.
        for (size_t row = 0; row < next.size(); ++row)
            ASSERT_EQ(model.data(model.index(int(row)), CaptureListModel::TitleRole).toString(), next[row]->displayTitle())
                << "seed " << seed << ", round " << round << ", row " << row;
    }
}

} // namespace
