// The library window of the real application on Xvfb: keys, clicks and
// hovering through xdotool, the clipboard read back with xclip, the provider
// stub on 127.0.0.1 answering Ask, texts and places found in the view tree the
// application publishes for screen readers, and colours sampled from the
// window's own picture where they are fixed.
#include "App/ClipboardReader.h"
#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"
#include "Platform/Paths.h"
#include "Platform/Settings.h"
#include "Services/Screenshots/ScreenshotStore.h"
#include "Views/Components/CaretBlink.h"
#include "Views/Library/CaptureActions.h"
#include "support/AccessibleTree.h"
#include "support/AppProcess.h"
#include "support/HttpTestServer.h"
#include "support/ProviderStub.h"
#include "support/SilentClipboardOwner.h"
#include "support/XSession.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cmath>
#include <functional>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Node = AccessibleTree::Node;

Capture seeded(const QString &title, const QString &url, int minutesAgo, Capture::Kind kind = Capture::Kind::url,
               Capture::Status status = Capture::Status::extracted)
{
    Capture c(url.isEmpty() ? title : url, kind, url.isEmpty() ? std::optional<QString>() : std::optional<QString>(url));
    c.title = title;
    c.pageTitle = title;
    c.status = status;
    c.createdAt = Capture::nowMilliseconds().addSecs(-60 * minutesAgo);
    return c;
}

QImage screenshotPicture()
{
    QImage image(320, 200, QImage::Format_RGB32);
    image.fill(QColor(0x30, 0x80, 0x60));
    QPainter painter(&image);
    painter.fillRect(40, 40, 240, 120, Qt::white);
    return image;
}

// A library with a capture of every kind and every status. The first three
// (the newest, so the top of the list) are the ones the tests act on.
void seedLibrary()
{
    Database::setup(Paths::dataDirectory() + QStringLiteral("/tovi.db"));
    std::vector<Capture> rows;
    Capture pricing = seeded(QStringLiteral("Pricing pages that convert"), QStringLiteral("https://example.org/pricing"), 1);
    pricing.principle = QStringLiteral("A decoy tier makes the middle plan feel like the obvious choice.");
    pricing.tags = {QStringLiteral("pricing"), QStringLiteral("growth")};
    pricing.tagsText = pricing.tags.join(u' ');
    rows.push_back(pricing);
    rows.push_back(seeded(QStringLiteral("Run this script"), QStringLiteral("javascript:alert(document.cookie)"), 2));
    rows.push_back(seeded(QStringLiteral("Local passwords file"), QStringLiteral("file:///etc/passwd"), 3));
    Capture writing = seeded(QStringLiteral("Writing every morning"), QStringLiteral("https://example.org/habit"), 4);
    writing.principle = QStringLiteral("Small daily pages beat rare long sessions.");
    writing.tags = {QStringLiteral("writing")};
    writing.tagsText = QStringLiteral("writing");
    rows.push_back(writing);
    rows.push_back(seeded(QStringLiteral("A thought on focus"), {}, 5, Capture::Kind::rawText, Capture::Status::pending));
    rows.push_back(seeded(QStringLiteral("Talk on memory"), QStringLiteral("https://www.youtube.com/watch?v=abc123"), 6,
                          Capture::Kind::youtube, Capture::Status::noTranscript));
    rows.push_back(seeded(QStringLiteral("Gone page"), QStringLiteral("https://unreachable.test/x"), 7,
                          Capture::Kind::urlUnreachable, Capture::Status::fetchFailed));
    Capture shot = seeded(QStringLiteral("Whiteboard photo"), {}, 8, Capture::Kind::screenshot, Capture::Status::extracted);
    shot.localImagePath = ScreenshotStore::save(screenshotPicture());
    rows.push_back(shot);
    rows.push_back(seeded(QStringLiteral("Being transcribed"), QStringLiteral("https://www.youtube.com/watch?v=def456"), 9,
                          Capture::Kind::youtube, Capture::Status::transcribing));
    rows.push_back(seeded(QStringLiteral("Being read"), QStringLiteral("https://example.org/reading"), 10,
                          Capture::Kind::url, Capture::Status::extracting));
    rows.push_back(seeded(QStringLiteral("Model gave up"), QStringLiteral("https://example.org/failed"), 11,
                          Capture::Kind::url, Capture::Status::failed));
    rows.push_back(seeded(QStringLiteral("Nothing to keep"), QStringLiteral("https://example.org/empty"), 12,
                          Capture::Kind::url, Capture::Status::noSignal));
    rows.push_back(seeded(QStringLiteral("Saved for later"), QStringLiteral("https://example.org/later"), 13,
                          Capture::Kind::url, Capture::Status::deferred));
    Database::pool()->write([&](Connection &db) {
        for (const Capture &c : rows)
            CaptureRecord::insert(db, c);
    });
    Database::close();
}

// The desktop opener replaced by a script that only writes down what it was asked to open.
struct OpenerRecorder {
    QTemporaryDir folder;
    QString log() const { return folder.filePath(QStringLiteral("opened.txt")); }
    OpenerRecorder()
    {
        QFile script(folder.filePath(QStringLiteral("xdg-open")));
        script.open(QIODevice::WriteOnly);
        script.write("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log().toUtf8() + "'\n");
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QProcessEnvironment environment(QProcessEnvironment env) const
    {
        env.insert(QStringLiteral("PATH"), folder.path() + u':' + env.value(QStringLiteral("PATH")));
        return env;
    }
    QString opened() const
    {
        QFile file(log());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

void commonSettings(const QString &appearance, const QString &provider)
{
    Settings::setValue(QLatin1String(SettingKey::onboarded), true);
    Settings::setValue(QLatin1String(SettingKey::appearance), appearance);
    // Favicons from a closed loopback port, never from the public service.
    Settings::setValue(QLatin1String(SettingKey::faviconServiceURL), QStringLiteral("http://127.0.0.1:9"));
    Settings::setValue(QLatin1String(SettingKey::provider), provider);
    // The first launch's migration would move a provider without a key to OpenRouter.
    Settings::setValue(QLatin1String(SettingKey::providerMigratedV1), true);
    Settings::sync();
}

// One capture, "Kept from before", in a fresh library, for captures posted while the window is open.
void seedOneCapture()
{
    Database::setup(Paths::dataDirectory() + QStringLiteral("/tovi.db"));
    Database::pool()->write([](Connection &db) {
        CaptureRecord::insert(db, seeded(QStringLiteral("Kept from before"), QStringLiteral("https://example.org/before"), 600));
    });
    Database::close();
}

// Two captures in a fresh library and the onboarding done, so the application opens on the library.
void seedTwoCaptures(const QString &rustLink)
{
    Database::setup(Paths::dataDirectory() + QStringLiteral("/tovi.db"));
    Database::pool()->write([&](Connection &db) {
        CaptureRecord::insert(db, seeded(QStringLiteral("Gardening in spring"), QStringLiteral("https://example.org/garden"), 5));
        CaptureRecord::insert(db, seeded(QStringLiteral("Rust ownership"), rustLink, 9));
    });
    Database::close();
    Settings::setValue(QLatin1String(SettingKey::onboarded), true);
}

QRect frameOf(const XSession &x)
{
    std::optional<QRect> frame;
    waitUntil([&] { return (frame = x.visibleWindow(libraryTitle)).has_value(); }, 5000);
    return frame.value_or(QRect());
}

QColor pixelAt(const XSession &x, QPoint at)
{
    const QImage image = x.grab(QRect(at, QSize(1, 1)));
    return image.isNull() ? QColor() : QColor(image.pixel(0, 0));
}

bool near(const QColor &a, const QColor &b, int tolerance = 3)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance;
}

// `over` seen through `colour` drawn at `alpha`.
QColor blend(const QColor &over, const QColor &colour, double alpha)
{
    const auto mix = [&](int a, int b) { return int(std::lround(a * (1 - alpha) + b * alpha)); };
    return QColor(mix(over.red(), colour.red()), mix(over.green(), colour.green()), mix(over.blue(), colour.blue()));
}

double luminance(const QColor &c)
{
    return (0.2126 * c.red() + 0.7152 * c.green() + 0.0722 * c.blue()) / 255.0;
}

// The brightest and the darkest pixel luminance within the rectangle.
std::pair<double, double> luminanceRange(const QImage &image)
{
    double low = 1, high = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const double l = luminance(QColor(image.pixel(x, y)));
            low = std::min(low, l);
            high = std::max(high, l);
        }
    }
    return {low, high};
}

// Pixels of the rectangle that differ from its first pixel (the background).
int markedPixels(const QImage &image)
{
    if (image.isNull())
        return 0;
    const QColor background(image.pixel(0, 0));
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            count += near(QColor(image.pixel(x, y)), background, 24) ? 0 : 1;
    }
    return count;
}

// Pixels that differ clearly between two pictures of one place.
int changedPixels(const QImage &before, const QImage &after)
{
    if (before.size() != after.size())
        return 0;
    int count = 0;
    for (int y = 0; y < before.height(); ++y) {
        for (int x = 0; x < before.width(); ++x)
            count += near(QColor(before.pixel(x, y)), QColor(after.pixel(x, y)), 24) ? 0 : 1;
    }
    return count;
}

QString clipboardText(const XSession &x)
{
    return x.run(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
}

// A started library window with its view tree published.
struct LibraryUnderTest {
    XSession x;
    AccessibleTree tree;
    OpenerRecorder opener;
    std::unique_ptr<AppProcess> app;
    QRect frame;

    // Started, and on screen once the card with `firstTitle` is in the tree.
    bool start(const QString &firstTitle = QStringLiteral("Pricing pages that convert"))
    {
        if (!x.isRunning() || !tree.isRunning())
            return false;
        app = std::make_unique<AppProcess>(tree.environment(opener.environment(x.environment())));
        if (!x.waitForWindow(libraryTitle, true, 20000))
            return false;
        frame = frameOf(x);
        // The first cards are in the tree once the store has published.
        return tree.waitFor(pid(), firstTitle, {}, 15000).has_value();
    }
    qint64 pid() const { return app->process().processId(); }
    std::optional<Node> find(const QString &name, const QString &role = {}) const { return tree.find(pid(), name, role); }
    // The first node on screen that matches.
    std::optional<Node> firstShowing(const std::function<bool(const Node &)> &match) const
    {
        const auto found = tree.showing(pid(), match);
        return found.empty() ? std::optional<Node>() : std::optional<Node>(found.front());
    }
    // Whether `probe` finds nothing while the pointer rests elsewhere and finds
    // its node once the pointer hovers `at`; that node, if so.
    std::optional<Node> appearsOnHover(QPoint at, const std::function<std::optional<Node>()> &probe)
    {
        x.moveMouse(frame.topLeft() + QPoint(frame.width() / 2, 30));
        QThread::msleep(400);
        if (probe())
            return std::nullopt;
        x.moveMouse(at);
        std::optional<Node> found;
        waitUntil([&] { return (found = probe()).has_value(); }, 3000);
        return found;
    }
    std::optional<Node> waitFor(const QString &name, const QString &role = {}, int timeoutMs = 5000) const
    {
        return tree.waitFor(pid(), name, role, timeoutMs);
    }
    std::string explain() { return (tree.dump(pid()) + app->output()).toStdString(); }
};

} // namespace

TEST(LibraryWindow, TypingNarrowsTheListAfterTheDebounceAndEscapeClosesTheWindow)
{
    XSession x;
    ASSERT_TRUE(x.isRunning());
    seedTwoCaptures(QStringLiteral("https://example.org/rust"));
    AppProcess app(x.environment());

    ASSERT_TRUE(x.waitForWindow(libraryTitle, true)) << app.output().toStdString();
    const QRect frame = frameOf(x);
    ASSERT_FALSE(frame.isNull());
    QThread::msleep(500);
    // The search field sits in the middle of the toolbar row.
    x.click(frame.topLeft() + QPoint(frame.width() / 2, 26));
    x.type(QStringLiteral("gardening"));
    EXPECT_TRUE(app.waitFor(QStringLiteral("q=\"gardening\" hits=1"), 5000)) << app.output().toStdString();

    // Escape ends editing first (the field keeps it), then closes the window.
    x.click(frame.topLeft() + QPoint(frame.width() / 2, frame.height() - 40));
    x.key(QStringLiteral("Escape"));
    EXPECT_TRUE(x.waitForWindow(libraryTitle, false, 3000));
}

// The search field with clipboard owners: one that never answers (for the
// clipboard and the primary selection) holds nothing up, neither when it takes
// them nor at Ctrl+V, Shift+Insert or the middle button, so what is typed next
// searches at once (Qt's own paste would stop the application for seconds at
// each); owners that answer paste into the field.
TEST(LibraryWindow, PastingIntoTheSearchFieldNeverWaitsForAClipboardOwner)
{
    using namespace std::chrono_literals;
    XSession x;
    ASSERT_TRUE(x.isRunning());
    seedTwoCaptures(QStringLiteral("https://example.org/rust"));
    AppProcess app(x.environment());

    ASSERT_TRUE(x.waitForWindow(libraryTitle, true)) << app.output().toStdString();
    const QRect frame = frameOf(x);
    ASSERT_FALSE(frame.isNull());
    QThread::msleep(500);
    const QPoint field = frame.topLeft() + QPoint(frame.width() / 2, 26);
    x.click(field);

    {
        auto silentClipboard = std::make_unique<SilentClipboardOwner>(x.display());
        SilentClipboardOwner silentPrimary(x.display(), "PRIMARY");
        ASSERT_TRUE(silentClipboard->owns() && silentPrimary.owns());
        x.key(QStringLiteral("ctrl+v"));
        x.key(QStringLiteral("shift+Insert"));
        x.moveMouse(field);
        x.run(QStringLiteral("xdotool"), {QStringLiteral("click"), QStringLiteral("2")});
        x.type(QStringLiteral("gardening"));
        // Well within the first of Qt's own waits for the owner.
        EXPECT_TRUE(app.waitFor(QStringLiteral("q=\"gardening\" hits=1"), 4000)) << app.output().toStdString();
    }

    // Owners that answer: the clipboard over the whole text, the primary selection where clicked.
    x.startClient(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard")},
                  QByteArray("rust"));
    ASSERT_TRUE(waitUntil([&] { return ClipboardReader::readTextFromX11(x.display().toLatin1(), QClipboard::Clipboard, 1s) == QStringLiteral("rust"); }));
    x.key(QStringLiteral("ctrl+a ctrl+v"));
    EXPECT_TRUE(app.waitFor(QStringLiteral("q=\"rust\" hits=1"), 5000)) << app.output().toStdString();
    x.startClient(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("primary")},
                  QByteArray("in spr"));
    ASSERT_TRUE(waitUntil([&] { return ClipboardReader::readTextFromX11(x.display().toLatin1(), QClipboard::Selection, 1s) == QStringLiteral("in spr"); }));
    x.key(QStringLiteral("ctrl+a BackSpace"));
    x.type(QStringLiteral("garden ing"));
    // The click puts the cursor at the end of the short text, where the selection goes.
    x.moveMouse(field);
    x.run(QStringLiteral("xdotool"), {QStringLiteral("click"), QStringLiteral("2")});
    EXPECT_TRUE(app.waitFor(QStringLiteral("q=\"garden ingin spr\""), 5000)) << app.output().toStdString();
}

namespace {

// The titles of the cards drawn in the list, top to bottom.
std::vector<Node> drawnCardTitles(const LibraryUnderTest &lib)
{
    auto titles = lib.tree.showing(lib.pid(), [](const Node &n) { return n.role == QStringLiteral("link"); });
    std::sort(titles.begin(), titles.end(), [](const Node &a, const Node &b) { return a.extents.top() < b.extents.top(); });
    return titles;
}

// Every capture, newest first, as the list shows them without a query.
std::vector<Capture> storedNewestFirst()
{
    Connection db(Paths::dataDirectory() + QStringLiteral("/tovi.db"), true);
    return CaptureRecord::fetchAll(db, CaptureRecord::selectAllColumns() + QStringLiteral(" ORDER BY createdAt DESC, rowid DESC"));
}
QStringList storedTitlesNewestFirst()
{
    QStringList titles;
    for (const Capture &c : storedNewestFirst())
        titles << c.displayTitle();
    return titles;
}

// The drawn cards show consecutive captures of `expected` (starting wherever
// the list is scrolled to), each once, one card height apart with nothing
// between, and every title that is wholly on screen drawn at full strength.
::testing::AssertionResult cardsDrawnTrue(const LibraryUnderTest &lib, const QStringList &expected)
{
    const std::vector<Node> cards = drawnCardTitles(lib);
    if (cards.size() < 2)
        return ::testing::AssertionFailure() << cards.size() << " cards drawn";
    const qsizetype first = expected.indexOf(cards.front().name);
    if (first < 0)
        return ::testing::AssertionFailure() << "the top card \"" << cards.front().name.toStdString() << "\" is no stored capture";
    const int pitch = cards[1].extents.top() - cards[0].extents.top();
    for (size_t i = 0; i < cards.size(); ++i) {
        const Node &card = cards[i];
        if (expected.value(first + qsizetype(i)) != card.name)
            return ::testing::AssertionFailure() << "card " << i << " reads \"" << card.name.toStdString() << "\", expected \""
                                                 << expected.value(first + qsizetype(i)).toStdString() << "\"";
        if (i > 0 && std::abs(card.extents.top() - cards[i - 1].extents.top() - pitch) > 1)
            return ::testing::AssertionFailure() << "card " << i << " is " << card.extents.top() - cards[i - 1].extents.top()
                                                 << " below the one above, the others " << pitch;
        if (lib.frame.contains(card.extents)) {
            const auto [low, high] = luminanceRange(lib.x.grab(card.extents));
            if (low > 0.3)
                return ::testing::AssertionFailure() << "the title of \"" << card.name.toStdString() << "\" is faint (darkest "
                                                     << low << ")";
        }
    }
    if (pitch <= 0)
        return ::testing::AssertionFailure() << "cards drawn over each other";
    return ::testing::AssertionSuccess();
}

// Each drawn card's status control (or its spinner, while the capture is being
// extracted) says what the stored capture's status says.
::testing::AssertionResult cardStatusesTrue(const LibraryUnderTest &lib, const std::vector<Capture> &stored)
{
    const auto nodes = lib.tree.showing(lib.pid(), [](const Node &n) {
        return (n.role == QStringLiteral("push button") && n.name != QStringLiteral("Actions") && n.name != QStringLiteral("Rename"))
               || n.name == QStringLiteral("Extracting");
    });
    for (const Node &title : drawnCardTitles(lib)) {
        if (!lib.frame.contains(title.extents))
            continue;
        const auto capture = std::find_if(stored.begin(), stored.end(), [&](const Capture &c) { return c.displayTitle() == title.name; });
        if (capture == stored.end())
            return ::testing::AssertionFailure() << "the card \"" << title.name.toStdString() << "\" is no stored capture";
        const QString expected = capture->status == Capture::Status::extracting ? QStringLiteral("Extracting")
                                                                                : CaptureCardRules::status(*capture).hint;
        QStringList shown;
        for (const Node &n : nodes)
            if (std::abs(n.centre().y() - title.centre().y()) <= 16 && n.extents.left() > title.extents.left())
                shown << n.name;
        if (shown != QStringList{expected})
            return ::testing::AssertionFailure() << "the card \"" << title.name.toStdString() << "\" (" << toString(capture->status).toStdString()
                                                 << ") shows [" << shown.join(QStringLiteral(", ")).toStdString() << "], not \""
                                                 << expected.toStdString() << "\"";
    }
    return ::testing::AssertionSuccess();
}

// The processor time the process has used so far, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // Fields after the command's closing parenthesis: state is the 3rd, utime the 14th, stime the 15th.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return fields.size() > 12 ? (fields[11].toDouble() + fields[12].toDouble()) / ticks : -1;
}

} // namespace

// A tag picked on the canvas, then back to the list: the one card left shows
// the tagged capture, and its actions reach that capture and no other; with the
// filter cleared the cards lie one under another again.
TEST(LibraryWindow, AfterATagPickedOnTheCanvasTheListCardShowsAndActsOnItsOwnCapture)
{
    commonSettings(QStringLiteral("light"), QStringLiteral("ollama"));
    Database::setup(Paths::dataDirectory() + QStringLiteral("/tovi.db"));
    Database::pool()->write([](Connection &db) {
        for (int n = 1; n <= 80; ++n)
            CaptureRecord::insert(db, seeded(QStringLiteral("Bulk article number %1").arg(n),
                                             QStringLiteral("https://example.org/bulk/%1").arg(n), n));
        Capture tagged = seeded(QStringLiteral("Talk on memory"), QStringLiteral("https://example.org/memory"), 500);
        tagged.tags = {QStringLiteral("memory")};
        tagged.tagsText = QStringLiteral("memory");
        CaptureRecord::insert(db, tagged);
    });
    Database::close();
    LibraryUnderTest lib;
    ASSERT_TRUE(lib.start(QStringLiteral("Bulk article number 1"))) << lib.explain();
    XSession &x = lib.x;
    QThread::msleep(400);

    const auto canvas = lib.find(QStringLiteral("Canvas"));
    ASSERT_TRUE(canvas) << lib.explain();
    x.click(canvas->centre());
    ASSERT_TRUE(waitUntil([&] { return drawnCardTitles(lib).empty(); }, 5000)) << lib.explain();
    const auto toggle = lib.find(QStringLiteral("Toggle sidebar"));
    ASSERT_TRUE(toggle) << lib.explain();
    x.click(toggle->centre());
    const auto tag = lib.waitFor(QStringLiteral("memory"), QStringLiteral("label"));
    ASSERT_TRUE(tag) << lib.explain();
    x.click(tag->centre());
    ASSERT_TRUE(waitUntil([&] { return !lib.find(QStringLiteral("Bulk article number 1")); }, 5000)) << lib.explain();
    const auto editorial = lib.find(QStringLiteral("Editorial"));
    ASSERT_TRUE(editorial) << lib.explain();
    x.click(editorial->centre());

    std::vector<Node> cards;
    ASSERT_TRUE(waitUntil([&] { return (cards = drawnCardTitles(lib)).size() == 1; }, 5000)) << lib.explain();
    EXPECT_EQ(cards.front().name, QStringLiteral("Talk on memory")) << lib.explain();
    QThread::msleep(400);
    EXPECT_TRUE(drawnCardTitles(lib).size() == 1) << lib.explain();

    // Its title opens its own link.
    x.click(cards.front().centre());
    ASSERT_TRUE(waitUntil([&] { return !lib.opener.opened().isEmpty(); }, 5000)) << lib.app->output().toStdString();
    EXPECT_EQ(lib.opener.opened().trimmed(), QStringLiteral("https://example.org/memory"));

    // With the filter cleared, every card is its own capture, one under another.
    x.click(tag->centre());
    ASSERT_TRUE(waitUntil([&] { return drawnCardTitles(lib).size() > 3; }, 5000)) << lib.explain();
    QThread::msleep(600);
    const QStringList stored = storedTitlesNewestFirst();
    EXPECT_TRUE(cardsDrawnTrue(lib, stored)) << lib.explain();

    // The same round again, then Delete from the card's menu removes the tagged capture only.
    x.click(canvas->centre());
    ASSERT_TRUE(waitUntil([&] { return drawnCardTitles(lib).empty(); }, 5000)) << lib.explain();
    x.click(tag->centre());
    ASSERT_TRUE(waitUntil([&] { return !lib.find(QStringLiteral("Bulk article number 1")); }, 5000)) << lib.explain();
    x.click(editorial->centre());
    ASSERT_TRUE(waitUntil([&] { return (cards = drawnCardTitles(lib)).size() == 1; }, 5000)) << lib.explain();
    EXPECT_EQ(cards.front().name, QStringLiteral("Talk on memory")) << lib.explain();
    const auto menuButton = lib.appearsOnHover(cards.front().centre(), [&] {
        return lib.firstShowing([&](const Node &n) {
            return n.name == QStringLiteral("Actions") && std::abs(n.centre().y() - cards.front().centre().y()) < 30;
        });
    });
    ASSERT_TRUE(menuButton) << lib.explain();
    x.click(menuButton->centre());
    const auto remove = lib.waitFor(QStringLiteral("Delete"), QStringLiteral("menu item"), 3000);
    ASSERT_TRUE(remove) << lib.explain();
    x.click(remove->centre());
    ASSERT_TRUE(waitUntil([&] { return storedTitlesNewestFirst().size() == 80; }, 5000)) << lib.explain();
    EXPECT_FALSE(storedTitlesNewestFirst().contains(QStringLiteral("Talk on memory")));
}

// 300 links posted to the capture server while the window is open, about 50 a
// second, enriched by the provider stub: once the ingest is done every card
// shows its own capture, fully drawn, in order and without gaps, and a search
// afterwards shows its results from the top of the list.
TEST(LibraryWindow, ThreeHundredCapturesArrivingLeaveEveryCardTrueAndASearchStartsAtTheTop)
{
    ProviderStub stub;
    stub.install();
    stub.setHandler(Provider::ollama, ProviderStub::Kind::chat, [](const HttpRequest &request) {
        static const QRegularExpression posted(QStringLiteral("Posted page \\d+( harbour)?"));
        const auto match = posted.match(QString::fromUtf8(request.body));
        return ProviderStub::answer(Provider::ollama, ProviderStub::extractionJson(match.captured(0)));
    });
    commonSettings(QStringLiteral("light"), QStringLiteral("ollama"));
    seedOneCapture();
    LibraryUnderTest lib;
    ASSERT_TRUE(lib.start(QStringLiteral("Kept from before"))) << lib.explain();
    QThread::msleep(400);
    const auto before = drawnCardTitles(lib);
    ASSERT_EQ(before.size(), 1u) << lib.explain();
    const int listTop = before.front().extents.top();

    const auto title = [](int n) { return QStringLiteral("Posted page %1").arg(n) + (n % 10 == 0 ? QStringLiteral(" harbour") : QString()); };
    QElapsedTimer clock;
    clock.start();
    for (int n = 1; n <= 300; ++n) {
        const QString text = title(n) + QStringLiteral(". ") + QString(40, QLatin1Char('w')) + u' ' + QString(300, QLatin1Char('x'));
        const QByteArray reply = postCapture({{"url", QStringLiteral("https://example.org/posted/%1").arg(n)},
                                              {"title", title(n)},
                                              {"pageText", text}});
        ASSERT_TRUE(reply.endsWith("{\"saved\":true}")) << n << ": " << reply.toStdString() << lib.app->output().right(3000).toStdString();
        // 50 a second; the wait turns the event loop, which reads the application's output
        // (left unread, its pipe fills and the application stops at its next log line).
        const qint64 due = n * 20;
        QTest::qWait(int(std::max<qint64>(1, due - clock.elapsed())));
    }
    // The ingest is done once every posted capture is extracted.
    const auto extracted = [&] {
        const std::vector<Capture> all = storedNewestFirst();
        return all.size() == 301
               && std::all_of(all.begin(), all.end(), [](const Capture &c) { return c.status == Capture::Status::extracted; });
    };
    ASSERT_TRUE(waitUntil(extracted, 120000)) << lib.app->output().toStdString();
    const QStringList stored = storedTitlesNewestFirst();
    EXPECT_TRUE(waitUntil([&] { return cardsDrawnTrue(lib, stored); }, 5000)) << lib.explain();
    EXPECT_TRUE(cardsDrawnTrue(lib, stored)) << lib.explain();
    EXPECT_TRUE(waitUntil([&] { return cardStatusesTrue(lib, storedNewestFirst()); }, 5000)) << lib.explain();
    EXPECT_TRUE(cardStatusesTrue(lib, storedNewestFirst())) << lib.explain();
    keepPicture(lib.x.grab(lib.frame), QStringLiteral("library-after-300-posts-live"));

    // A search afterwards: its results from the top, each drawn whole.
    const auto field = lib.find(QStringLiteral("Search what you know…"));
    lib.x.click(field ? field->centre() : lib.frame.topLeft() + QPoint(lib.frame.width() / 2, 26));
    lib.x.type(QStringLiteral("harbour"));
    ASSERT_TRUE(waitUntil([&] {
        const auto cards = drawnCardTitles(lib);
        return !cards.empty() && std::all_of(cards.begin(), cards.end(), [](const Node &n) { return n.name.endsWith(QStringLiteral("harbour")); });
    },
                          5000))
        << lib.explain();
    QThread::msleep(600);
    const auto results = drawnCardTitles(lib);
    ASSERT_GT(results.size(), 3u) << lib.explain();
    EXPECT_NEAR(results.front().extents.top(), listTop, 2) << "the results start at the top of the list";
    QStringList harbour;
    for (const QString &t : stored)
        if (t.endsWith(QStringLiteral("harbour")))
            harbour << t;
    QStringList shown;
    for (const Node &n : results)
        shown << n.name;
    EXPECT_EQ(QSet<QString>(shown.begin(), shown.end()).size(), shown.size()) << "each result once";
    for (const QString &t : shown)
        EXPECT_TRUE(harbour.contains(t)) << t.toStdString();
    const int pitch = results[1].extents.top() - results[0].extents.top();
    for (size_t i = 1; i < results.size(); ++i)
        EXPECT_NEAR(results[i].extents.top() - results[i - 1].extents.top(), pitch, 1) << "card " << i;
    for (const Node &n : results) {
        if (lib.frame.contains(n.extents)) {
            EXPECT_LT(luminanceRange(lib.x.grab(n.extents)).first, 0.3) << n.name.toStdString() << " is faint";
        }
    }
}

// Links posted while the library is open, each worked through by the ingest
// with a model that takes a moment to answer (and fails for some): a card
// spins, visibly, while its capture is extracted; once the database says every
// capture is done, every card says what its capture's status says, and the
// open window, with nothing left to change, costs no processor time, nor with
// the search field focused once its caret has stopped blinking.
TEST(LibraryWindow, PostedLinksEndWithEveryCardSayingWhatTheStoreSaysAndTheWindowAtRest)
{
    ProviderStub stub;
    stub.install();
    stub.setHandler(Provider::ollama, ProviderStub::Kind::chat, [](const HttpRequest &request) {
        static const QRegularExpression posted(QStringLiteral("Arriving page \\d+( broken)?"));
        const QString title = posted.match(QString::fromUtf8(request.body)).captured(0);
        return ProviderStub::slow(title.endsWith(QStringLiteral("broken")) ? ProviderStub::serverError()
                                                                            : ProviderStub::answer(Provider::ollama, ProviderStub::extractionJson(title)),
                                  2500);
    });
    commonSettings(QStringLiteral("light"), QStringLiteral("ollama"));
    seedOneCapture();
    LibraryUnderTest lib;
    ASSERT_TRUE(lib.start(QStringLiteral("Kept from before"))) << lib.explain();

    for (int n = 1; n <= 8; ++n) {
        const QString title = QStringLiteral("Arriving page %1").arg(n) + (n % 3 == 0 ? QStringLiteral(" broken") : QString());
        const QByteArray reply = postCapture({{"url", QStringLiteral("https://example.org/arriving/%1").arg(n)},
                                              {"title", title},
                                              {"pageText", title + QStringLiteral(". ") + QString(300, QLatin1Char('x'))}});
        ASSERT_TRUE(reply.endsWith("{\"saved\":true}")) << n << ": " << reply.toStdString();
        QTest::qWait(60);
    }
    // While a capture is extracted its card shows the spinner, drawn, not an empty place.
    // (It fades in, and a short extraction may end before it shows: any spinner will do.)
    int spinnerPixels = 0;
    EXPECT_TRUE(waitUntil([&] {
        if (const auto spinner = lib.find(QStringLiteral("Extracting")))
            spinnerPixels = std::max(spinnerPixels, markedPixels(lib.x.grab(spinner->extents)));
        return spinnerPixels > 12;
    },
                          15000))
        << "the spinner draws " << spinnerPixels << " pixels\n"
        << lib.explain();
    keepPicture(lib.x.grab(lib.frame), QStringLiteral("library-while-extracting"));

    const auto done = [] {
        const std::vector<Capture> all = storedNewestFirst();
        return all.size() == 9 && std::none_of(all.begin(), all.end(), [](const Capture &c) {
                   return c.status == Capture::Status::pending || c.status == Capture::Status::extracting;
               });
    };
    ASSERT_TRUE(waitUntil(done, 60000)) << lib.app->output().toStdString();
    const std::vector<Capture> stored = storedNewestFirst();
    EXPECT_TRUE(waitUntil([&] { return cardStatusesTrue(lib, stored); }, 5000)) << lib.explain();
    EXPECT_TRUE(cardStatusesTrue(lib, stored)) << lib.explain();
    EXPECT_EQ(std::count_if(stored.begin(), stored.end(), [](const Capture &c) { return c.status == Capture::Status::failed; }), 2);

    // At rest: no spinner, no animation, nothing redrawn.
    using std::chrono::milliseconds;
    const auto usedAtRest = [&](milliseconds settle, milliseconds span) {
        QThread::msleep(settle.count());
        const double before = cpuSeconds(lib.pid());
        QThread::msleep(span.count());
        return before < 0 ? -1 : cpuSeconds(lib.pid()) - before;
    };
    const double used = usedAtRest(milliseconds(1500), milliseconds(3000));
    ASSERT_GE(used, 0);
    EXPECT_LT(used, 0.3) << "the window at rest used " << used << " s of processor time in 3 s";

    // The search field focused, nothing typed (as after an Ask): its caret blinks
    // a while, then stands still, and the window is at rest again. (A blinking
    // caret costs a few hundredths of a second a second: measured over a longer
    // time, against a lower bound.)
    // (The field sits in the middle of the toolbar row.)
    const QPoint field = lib.frame.topLeft() + QPoint(lib.frame.width() / 2, 26);
    lib.x.click(field);
    QThread::msleep(500);
    const QRect toolbar(lib.frame.left(), field.y() - 12, lib.frame.width(), 24);
    const QImage focused = lib.x.grab(toolbar);
    EXPECT_TRUE(waitUntil([&] { return changedPixels(focused, lib.x.grab(toolbar)) > 0; }, 3000)) << "the focused field's caret blinks";
    const double usedFocused = usedAtRest(CaretBlink::desktopTimeout + milliseconds(1500), milliseconds(6000));
    EXPECT_LT(usedFocused, 0.1) << "the window at rest with a focused field used " << usedFocused << " s of processor time in 6 s";
}

// Light scheme, a provider that needs a key with no keyring service to keep it: the banner,
// the sidebar's active tag, hovering a card, its menu's Copy URL, links that
// must not open, and the canvas footer.
TEST(LibraryWindow, WithoutAKeyTheBannerTagsHoverMenuAndLinksBehaveAsSeenOnScreen)
{
    // The application's private bus has no Secret Service: OpenRouter's key
    // cannot be read, and the banner says that a keyring service is needed (it
    // does not claim there is no key, nor that a keyring is locked, nor gives the bus's words).
    commonSettings(QStringLiteral("light"), QStringLiteral("openrouter"));
    seedLibrary();
    LibraryUnderTest lib;
    ASSERT_TRUE(lib.start()) << lib.explain();
    XSession &x = lib.x;
    QThread::msleep(400); // the list's fade-in

    // The banner: the accent at 0.1 over the page behind it.
    {
        const auto title = lib.find(QStringLiteral("Captures are being saved; no keyring service is running"));
        ASSERT_TRUE(title) << lib.explain();
        EXPECT_FALSE(lib.find(QStringLiteral("Connect an AI provider to unlock extraction and Ask. Search works without one.")));
        EXPECT_TRUE(lib.find(QStringLiteral("Saving an API key needs a keyring service: start GNOME Keyring or KWallet.")))
            << lib.explain();
        EXPECT_FALSE(lib.firstShowing([](const Node &n) { return n.name.contains(QStringLiteral("org.freedesktop")); }))
            << lib.explain();
        const auto banner = lib.find(QStringLiteral("No keyring service"));
        ASSERT_TRUE(banner) << lib.explain();
        const int y = banner->centre().y();
        const QColor page = pixelAt(x, {banner->extents.left() - 8, y});
        const QColor inside = pixelAt(x, {banner->extents.left() + 6, y});
        const QColor expected = blend(page, QColor(0x35, 0x6A, 0xE6), 0.1);
        EXPECT_TRUE(near(inside, expected)) << inside.name().toStdString() << " over " << page.name().toStdString()
                                            << ", expected " << expected.name().toStdString();
    }

    // The sidebar: expanded by its toggle, the active tag drawn white on the dark tooltip surface.
    {
        const auto toggle = lib.find(QStringLiteral("Toggle sidebar"));
        ASSERT_TRUE(toggle) << lib.explain();
        x.click(toggle->centre());
        const auto tag = lib.waitFor(QStringLiteral("pricing"), QStringLiteral("label"));
        const auto row = lib.find(QStringLiteral("Tag pricing"));
        const auto other = lib.find(QStringLiteral("Tag writing"));
        ASSERT_TRUE(tag && row && other) << lib.explain();
        const QPoint inRow(row->extents.left() + 4, row->centre().y());
        const QColor idle = pixelAt(x, inRow);
        x.click(tag->centre());
        x.moveMouse(lib.frame.topLeft() + QPoint(lib.frame.width() / 2, 30)); // off the row, so no hover fill
        ASSERT_TRUE(waitUntil([&] { return !lib.find(QStringLiteral("Writing every morning")); }, 5000))
            << "the tag filters the list\n"
            << lib.explain();
        QThread::msleep(300);
        EXPECT_TRUE(near(pixelAt(x, inRow), QColor(0x1C, 0x1C, 0x1C))) << pixelAt(x, inRow).name().toStdString();
        const auto [low, high] = luminanceRange(x.grab(tag->extents));
        EXPECT_GT(high, 0.95) << "white text on the active row";
        // Another row stays as it was: no fill.
        EXPECT_TRUE(near(pixelAt(x, {other->extents.left() + 4, other->centre().y()}), idle));
        keepPicture(x.grab(lib.frame), QStringLiteral("library-active-tag-live"));
        // A second click clears the filter.
        x.click(tag->centre());
        ASSERT_TRUE(lib.waitFor(QStringLiteral("Writing every morning"))) << lib.explain();
        x.click(toggle->centre()); // collapsed again
        QThread::msleep(500);
    }

    // Hovering a card shows its menu button; resting on its status control shows the hint.
    const auto card = lib.find(QStringLiteral("Pricing pages that convert"));
    ASSERT_TRUE(card) << lib.explain();
    const auto rowOf = [&](const QString &role, const std::function<bool(const Node &)> &match) {
        return lib.firstShowing([&](const Node &n) {
            return (role.isEmpty() || n.role == role) && std::abs(n.centre().y() - card->centre().y()) < 30 && match(n);
        });
    };
    // The meta group, right to left: menu button, date, badge, status control, 16 apart.
    const auto status = rowOf({}, [](const Node &n) { return n.name.startsWith(QStringLiteral("Extracted · ")); });
    ASSERT_TRUE(status) << lib.explain();
    const auto menuShown = [&] { return rowOf({}, [](const Node &n) { return n.name == QStringLiteral("Actions"); }); };
    QRect menuButton;
    {
        const auto menu = lib.appearsOnHover(card->centre(), menuShown);
        ASSERT_TRUE(menu) << "the menu button shows on hover, and only then\n"
                          << lib.explain();
        menuButton = menu->extents;
        EXPECT_TRUE(waitUntil([&] { return markedPixels(x.grab(menuButton)) > 6; }, 3000)) << "its ellipsis is drawn";

        x.moveMouse(status->centre());
        const auto tip = [&] {
            return lib.tree.showing(lib.pid(), [&](const Node &n) { return n.role == QStringLiteral("tool tip") && n.name == status->name; });
        };
        EXPECT_TRUE(waitUntil([&] { return !tip().empty(); }, 3000))
            << "the status hint shows after resting on the control\n"
            << lib.explain();
        keepPicture(x.grab(lib.frame), QStringLiteral("library-status-tooltip-live"));
    }

    // The menu's Copy URL: the link on the clipboard, and "Copied" rises.
    {
        x.moveMouse(card->centre());
        QThread::msleep(300);
        x.click(menuButton.center());
        const auto copy = lib.waitFor(QStringLiteral("Copy URL"), QStringLiteral("menu item"), 3000);
        ASSERT_TRUE(copy) << lib.explain();
        // The particle is invisible until a copy makes it rise, above the meta group and below the card's top.
        const auto copied = [&] { return rowOf({}, [](const Node &n) { return n.name == QStringLiteral("Copied"); }); };
        EXPECT_FALSE(copied()) << lib.explain();
        const QRect band(status->extents.left(), card->extents.top() - 18, menuButton.right() - status->extents.left(), 26);
        const QImage before = x.grab(band);
        x.click(copy->centre());
        // The word shows for well under a second, and one walk of the view tree can
        // take longer than that on a busy machine: the picture is watched on a
        // thread of its own (every grab has a connection of its own) meanwhile.
        QElapsedTimer clock;
        clock.start();
        auto drawnWatch = std::async(std::launch::async, [&] {
            while (clock.elapsed() < 2000) {
                if (changedPixels(before, x.grab(band)) > 10)
                    return true;
            }
            return false;
        });
        bool inTree = false;
        while (!inTree && clock.elapsed() < 2000)
            inTree = copied().has_value();
        const bool drawn = drawnWatch.get();
        EXPECT_TRUE(inTree) << "\"Copied\" shows";
        EXPECT_TRUE(drawn) << "\"Copied\" is drawn above the meta group";
        EXPECT_TRUE(waitUntil([&] { return clipboardText(x) == QStringLiteral("https://example.org/pricing"); }, 3000))
            << clipboardText(x).toStdString();
    }

    // Links: a javascript: or file: link is never handed to the opener, by a click on its
    // title or by Return on its card; an https one is.
    {
        for (const QString &title : {QStringLiteral("Run this script"), QStringLiteral("Local passwords file")}) {
            const auto node = lib.find(title);
            ASSERT_TRUE(node) << lib.explain();
            x.click(node->centre());
            QThread::msleep(300);
            x.moveMouse(lib.frame.topLeft() + QPoint(lib.frame.width() / 2, 30));
            QThread::msleep(300);
        }
        // The same by the keys: focus off the search field, Down to a card, Return opens it.
        x.click(lib.frame.topLeft() + QPoint(150, 26));
        for (const char *keys : {"Down Down Return", "Down Return", "Up Up Return"})
            x.key(QString::fromLatin1(keys));
        ASSERT_TRUE(waitUntil([&] { return lib.opener.opened().contains(QStringLiteral("https://example.org/pricing")); }, 5000))
            << "Return on the first card opens its web link\n"
            << lib.app->output().toStdString();
        // Each key move scrolled its card to the top: the click waits until the first card is back.
        ASSERT_TRUE(waitUntil([&] {
            const auto again = lib.find(QStringLiteral("Pricing pages that convert"));
            return again && again->extents == card->extents;
        },
                              5000))
            << lib.explain();
        x.click(card->centre());
        ASSERT_TRUE(waitUntil([&] { return lib.opener.opened().count(QStringLiteral("https://example.org/pricing")) == 2; }, 5000))
            << "and so does a click on its title\n"
            << lib.opener.opened().toStdString();
        const QString opened = lib.opener.opened();
        EXPECT_FALSE(opened.contains(QStringLiteral("javascript"), Qt::CaseInsensitive)) << opened.toStdString();
        EXPECT_FALSE(opened.contains(QStringLiteral("file:"), Qt::CaseInsensitive)) << opened.toStdString();
        EXPECT_FALSE(opened.contains(QStringLiteral("passwd"))) << opened.toStdString();
    }

    // The canvas in the light scheme: the tile footer is white under dark text.
    {
        const auto tab = lib.find(QStringLiteral("Canvas"));
        ASSERT_TRUE(tab) << lib.explain();
        x.click(tab->centre());
        ASSERT_TRUE(waitUntil([&] {
            return lib.tree.showing(lib.pid(), [](const Node &n) {
                               // clang-format off
                       return n.name == QStringLiteral("Pricing pages that convert") && n.extents.width() < 400 && n.role == QStringLiteral("label");
                   }).size() == 1;
        }, 5000)) << lib.explain();
        // clang-format on
        QThread::msleep(300);
        const auto tileTitle = lib.find(QStringLiteral("Pricing pages that convert"));
        ASSERT_TRUE(tileTitle);
        const QColor footer = pixelAt(x, {tileTitle->extents.left() - 6, tileTitle->extents.center().y()});
        EXPECT_TRUE(near(footer, Qt::white)) << footer.name().toStdString();
        keepPicture(x.grab(lib.frame), QStringLiteral("library-canvas-light-live"));
    }
}

// Alt+A over a hidden library, in both schemes and after each way of hiding it
// (Escape, Alt+A itself): the window comes back on its Ask pane with the keys in
// the search field, which shows the question as it is typed.
TEST(LibraryWindow, AltAOpensTheAskPaneWithTheKeysInTheSearchFieldWhereTheQuestionIsTyped)
{
    for (const QString &scheme : {QStringLiteral("light"), QStringLiteral("dark")}) {
        SCOPED_TRACE(scheme.toStdString());
        QDir(Paths::dataDirectory()).removeRecursively();
        commonSettings(scheme, QStringLiteral("ollama"));
        seedLibrary();
        LibraryUnderTest lib;
        ASSERT_TRUE(lib.start()) << lib.explain();
        XSession &x = lib.x;
        const struct {
            const char *hide;
            const char *question;
        } rounds[] = {{"Escape", "decoy"}, {"alt+a", "daily pages"}};
        for (const auto &round : rounds) {
            SCOPED_TRACE(round.hide);
            x.key(QString::fromLatin1(round.hide));
            ASSERT_TRUE(x.waitForWindow(libraryTitle, false, 5000)) << lib.explain();
            x.key(QStringLiteral("alt+a"));
            ASSERT_TRUE(x.waitForWindow(libraryTitle, true, 5000)) << lib.explain();
            ASSERT_TRUE(lib.waitFor(QStringLiteral("Close Ask"))) << "the Ask pane shows\n" << lib.explain();
            ASSERT_TRUE(x.waitForFocus(libraryTitle)) << x.focusedWindowName().toStdString();
            // What the last round typed is still there: the question replaces it.
            x.key(QStringLiteral("ctrl+a"));
            x.type(QString::fromLatin1(round.question));
            EXPECT_TRUE(waitUntil([&] {
                const auto field = lib.find(QStringLiteral("Search what you know…"), QStringLiteral("text"));
                return field && field->focused && field->text == QString::fromLatin1(round.question);
            },
                                  5000))
                << lib.explain();
        }
    }
}

// Dark scheme with a provider that needs no key (Ollama, here the stub): no
// banner, Ctrl+Return asks and the answer comes with its sources, and the
// canvas footer is dark under light text.
TEST(LibraryWindow, CtrlReturnAsksTheProviderAndTheDarkCanvasFooterStaysReadable)
{
    ProviderStub stub;
    stub.install();
    const QString answer = QStringLiteral("**Anchoring** sets the frame.\n\n- Show the dearest plan first\n- Keep a decoy tier");
    stub.setHandler(Provider::ollama, ProviderStub::Kind::chat, [answer](const HttpRequest &request) {
        if (request.body.contains("decoy pricing"))
            return ProviderStub::answer(Provider::ollama, answer);
        return ProviderStub::answer(Provider::ollama, ProviderStub::extractionJson());
    });
    commonSettings(QStringLiteral("dark"), QStringLiteral("ollama"));
    seedLibrary();
    LibraryUnderTest lib;
    ASSERT_TRUE(lib.start()) << lib.explain();
    XSession &x = lib.x;
    EXPECT_FALSE(lib.find(QStringLiteral("Captures are being saved, but not processed yet"))) << "a usable provider, no banner";

    const auto field = lib.find(QStringLiteral("Search what you know…"));
    x.click(field ? field->centre() : lib.frame.topLeft() + QPoint(lib.frame.width() / 2, 26));
    x.type(QStringLiteral("decoy pricing"));
    QThread::msleep(400);
    x.key(QStringLiteral("ctrl+Return"));
    const auto line = [&](const QString &words) {
        std::optional<Node> found;
        waitUntil([&] {
            const auto nodes = lib.tree.showing(lib.pid(), [&](const Node &n) { return n.name.contains(words); });
            if (!nodes.empty())
                found = nodes.front();
            return found.has_value();
        },
                  15000);
        return found;
    };
    EXPECT_TRUE(line(QStringLiteral("sets the frame"))) << lib.explain();
    EXPECT_TRUE(line(QStringLiteral("Keep a decoy tier"))) << "the answer revealed to its last line\n"
                                                           << lib.explain();
    EXPECT_TRUE(lib.waitFor(QStringLiteral("Sources used"))) << lib.explain();
    // The source chip names the capture the answer drew on.
    EXPECT_TRUE(lib.waitFor(QStringLiteral("Source Pricing pages that convert"))) << lib.explain();
    const auto asks = stub.requests(Provider::ollama, ProviderStub::Kind::chat);
    const auto question = std::find_if(asks.begin(), asks.end(), [](const HttpRequest &r) { return r.body.contains("decoy pricing"); });
    ASSERT_NE(question, asks.end());
    EXPECT_TRUE(question->body.contains("A decoy tier makes the middle plan feel like the obvious choice."))
        << "the capture's principle goes with the question";
    keepPicture(x.grab(lib.frame), QStringLiteral("library-ask-dark-live"));

    // The canvas in the dark scheme: a dark footer under light text.
    const auto tab = lib.find(QStringLiteral("Canvas"));
    ASSERT_TRUE(tab) << lib.explain();
    x.click(tab->centre());
    std::optional<Node> tileTitle;
    ASSERT_TRUE(waitUntil([&] {
        const auto tiles = lib.tree.showing(lib.pid(), [](const Node &n) {
            return n.name == QStringLiteral("Pricing pages that convert") && n.extents.width() < 400 && n.role == QStringLiteral("label");
        });
        if (!tiles.empty())
            tileTitle = tiles.front();
        return tileTitle.has_value();
    },
                          5000))
        << lib.explain();
    QThread::msleep(300);
    const QColor footer = pixelAt(x, {tileTitle->extents.left() - 6, tileTitle->extents.center().y()});
    EXPECT_LT(luminance(footer), 0.3) << footer.name().toStdString();
    const auto [low, high] = luminanceRange(x.grab(tileTitle->extents));
    EXPECT_GT(high - luminance(footer), 0.5) << "light title text on the dark footer";
    keepPicture(x.grab(lib.frame), QStringLiteral("library-canvas-dark-live"));
}

// A screenshot renamed in place, on the list by a double click on its title
// and on the canvas by the pencil its tile shows on hover: the new title is
// written, survives the store's republishing, and the double click opens nothing.
TEST(LibraryWindow, AScreenshotRenamedInPlaceKeepsItsNewTitleOnTheListAndTheCanvas)
{
    ProviderStub stub;
    stub.install();
    stub.setHandler(Provider::ollama, ProviderStub::Kind::chat,
                    [](const HttpRequest &) { return ProviderStub::answer(Provider::ollama, ProviderStub::extractionJson()); });
    commonSettings(QStringLiteral("light"), QStringLiteral("ollama"));
    seedLibrary();
    LibraryUnderTest lib;
    ASSERT_TRUE(lib.start()) << lib.explain();
    XSession &x = lib.x;
    const auto searchFor = [&](const QString &words) {
        const auto field = lib.find(QStringLiteral("Search what you know…"));
        x.click(field ? field->centre() : lib.frame.topLeft() + QPoint(lib.frame.width() / 2, 26));
        x.key(QStringLiteral("ctrl+a BackSpace"));
        if (!words.isEmpty())
            x.type(words);
    };
    const auto replaceText = [&](const QString &text) {
        x.key(QStringLiteral("ctrl+a"));
        x.type(text);
        x.key(QStringLiteral("Return"));
    };

    // The list: a double click on the title renames, and opens nothing.
    searchFor(QStringLiteral("whiteboard"));
    ASSERT_TRUE(waitUntil([&] { return !lib.find(QStringLiteral("Pricing pages that convert")); }, 5000)) << lib.explain();
    const auto title = lib.waitFor(QStringLiteral("Whiteboard photo"));
    ASSERT_TRUE(title) << lib.explain();
    x.click(title->centre(), 2);
    ASSERT_TRUE(waitUntil([&] { return !lib.find(QStringLiteral("Whiteboard photo")); }, 3000))
        << "the title gives way to the rename field\n"
        << lib.explain();
    replaceText(QStringLiteral("Whiteboard plan"));
    ASSERT_TRUE(lib.waitFor(QStringLiteral("Whiteboard plan"))) << lib.explain();
    // Republished: the store reads the capture back, and a new search finds it by its new title.
    searchFor(QStringLiteral("plan"));
    ASSERT_TRUE(waitUntil([&] { return !lib.find(QStringLiteral("Writing every morning")) && lib.find(QStringLiteral("Whiteboard plan")); }, 5000))
        << lib.explain();
    EXPECT_FALSE(lib.find(QStringLiteral("Whiteboard photo")));
    QThread::msleep(600); // past the double-click time: a late single click would have opened by now
    EXPECT_TRUE(lib.opener.opened().isEmpty()) << lib.opener.opened().toStdString();

    // The canvas: hovering the tile brings its pencil, which starts the rename.
    searchFor({});
    const auto tab = lib.find(QStringLiteral("Canvas"));
    ASSERT_TRUE(tab) << lib.explain();
    x.click(tab->centre());
    const auto tileTitle = [&](const QString &text) {
        return lib.firstShowing([&](const Node &n) {
            return n.name == text && n.extents.width() < 400 && n.role == QStringLiteral("label");
        });
    };
    std::optional<Node> tile;
    ASSERT_TRUE(waitUntil([&] { return (tile = tileTitle(QStringLiteral("Whiteboard plan"))).has_value(); }, 5000)) << lib.explain();
    const auto pencil = [&] {
        return lib.firstShowing([&](const Node &n) {
            return n.name == QStringLiteral("Rename") && n.role == QStringLiteral("push button")
                   && std::abs(n.centre().x() - tile->centre().x()) < 200 && std::abs(n.centre().y() - tile->centre().y()) < 60;
        });
    };
    const auto button = lib.appearsOnHover(tile->centre(), pencil);
    ASSERT_TRUE(button) << "the pencil shows on hover, and only then\n"
                        << lib.explain();
    x.click(button->centre());
    ASSERT_TRUE(waitUntil([&] { return !tileTitle(QStringLiteral("Whiteboard plan")); }, 3000)) << lib.explain();
    replaceText(QStringLiteral("Board sketch"));
    EXPECT_TRUE(waitUntil([&] { return tileTitle(QStringLiteral("Board sketch")).has_value(); }, 5000)) << lib.explain();

    // Back on the list, the capture carries the canvas's name.
    const auto list = lib.find(QStringLiteral("Editorial"));
    ASSERT_TRUE(list) << lib.explain();
    x.click(list->centre());
    EXPECT_TRUE(lib.waitFor(QStringLiteral("Board sketch"))) << lib.explain();
    EXPECT_TRUE(lib.opener.opened().isEmpty()) << lib.opener.opened().toStdString();
}

// A favicon served as SVG whose picture points at a pipe on this machine: the
// picture fails without the pipe ever being opened, so the window's pictures
// go on and quitting is prompt (a reader stuck on the pipe would hold the
// quit, and with it the single-instance lock).
TEST(LibraryWindow, AFaviconServedAsSvgPointingAtAPipeLeavesPicturesAndQuittingFree)
{
    XSession x;
    ASSERT_TRUE(x.isRunning());
    QTemporaryDir dir;
    const QString pipe = dir.filePath(QStringLiteral("pipe.png"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    HttpTestServer favicons;
    favicons.setFallback([pipe](const HttpRequest &) {
        return HttpResponse::text(200,
                                  "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                                  "width=\"16\" height=\"16\"><image width=\"16\" height=\"16\" xlink:href=\""
                                      + pipe.toUtf8() + "\"/></svg>",
                                  "image/svg+xml");
    });
    seedTwoCaptures(QStringLiteral("https://example.net/rust"));
    Settings::setValue(QLatin1String(SettingKey::faviconServiceURL), favicons.baseUrl());
    AppProcess app(x.environment());
    // Should a reader wait on the pipe after all, a writer that comes and goes
    // ends its wait before the application is stopped.
    const auto unblock = qScopeGuard([&] {
        const int fd = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    });

    ASSERT_TRUE(x.waitForWindow(libraryTitle, true)) << app.output().toStdString();
    // Both favicons are refused as pictures: the second is decoded after the first.
    EXPECT_TRUE(waitUntil([&] { return app.output().count(QStringLiteral("Unsupported image format")) >= 2; }, 10000))
        << app.output().toStdString();
    EXPECT_EQ(app.terminate(), 0) << app.output().toStdString();
}
