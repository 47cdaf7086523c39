// The library window's content on screen (offscreen), over a real store on a
// SQLite file: search, cards and their menu, the Ask answer's rendering, the
// empty states, the canvas and the safety of links and texts.
#include "Models/StoreTestFixture.h"
#include "Platform/Settings.h"
#include "Services/AIService.h"
#include "Services/Ingest.h"
#include "Services/IngestQueue.h"
#include "Services/NotificationService.h"
#include "Services/Screenshots/ScreenshotStore.h"
#include "Views/AppEvents.h"
#include "Views/Components/ColorScheme.h"
#include "Views/Components/Palettes.h"
#include "Views/Components/DesignComponents.h"
#include "Views/Components/Icons.h"
#include "Views/Library/CaptureActions.h"
#include "Views/Library/LibraryViewModel.h"
#include "Views/Library/LibraryViews.h"
#include "Platform/FileLogger.h"
#include "Platform/Paths.h"
#include "support/AwaitTask.h"
#include "support/TestFiles.h"
#include "support/HttpTestServer.h"
#include "support/LibraryViewHarness.h"
#include "support/ColorsOnScreen.h"

#include <QBuffer>
#include <QClipboard>
#include <QTemporaryDir>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlContext>
#include <QScopeGuard>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickView>
#include <QRandomGenerator>
#include <QSGRendererInterface>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <optional>

namespace {

// Stands in for the desktop: every link handed to it is recorded, none opened.
class LinkRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

class LibraryViewsTest : public StoreTestBase {
protected:
    void SetUp() override
    {
        for (const char *scheme : {"http", "https", "file", "javascript", "data"})
            QDesktopServices::setUrlHandler(QLatin1String(scheme), &links, "open");
        // Cards load favicons: from a closed loopback port, never from the public service.
        Settings::setValue(QLatin1String(SettingKey::faviconServiceURL), QStringLiteral("http://127.0.0.1:9"));
        // The data folder is this test's own, the one its store reads: screenshot files
        // that another test of the same process saved are not in it.
        Settings::setValue(QLatin1String(SettingKey::basePath), root.path());
    }
    void TearDown() override
    {
        Settings::remove(QLatin1String(SettingKey::basePath));
        for (const char *scheme : {"http", "https", "file", "javascript", "data"})
            QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
        view.reset();
        CaptureActionsObject::shared().setStore(nullptr);
        StoreTestBase::TearDown();
    }

    static Capture link(const QString &title, const QString &url, qint64 secondsAgo)
    {
        Capture c = capture(url, secondsAgo, url);
        c.title = title;
        c.pageTitle = title;
        c.status = Capture::Status::extracted;
        return c;
    }
    static Capture taggedLink(const QString &title, const QString &url, const QString &tag, qint64 secondsAgo)
    {
        Capture c = link(title, url, secondsAgo);
        c.tags = {tag};
        c.tagsText = tag;
        return c;
    }
    static Capture screenshot(const QString &title, qint64 secondsAgo)
    {
        Capture c(QStringLiteral("screenshot"), Capture::Kind::screenshot);
        c.createdAt = Capture::nowMilliseconds().addSecs(-secondsAgo - 60);
        c.pageTitle = title;
        c.localImagePath = QStringLiteral("screenshots/") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
                           + QStringLiteral(".png");
        c.pageText = QStringLiteral("recognised words");
        c.status = Capture::Status::extracted;
        c.extractedBy = QStringLiteral("ocr");
        return c;
    }

    // With `cardsInView`, only that many cards are waited for (a long list shows its first ones).
    void show(const std::vector<Capture> &captures, int cardsInView = -1)
    {
        seed(captures);
        Store &s = open();
        settle();
        view = std::make_unique<QQuickView>();
        loadLibraryView(*view, s);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        vm = view->rootObject()->property("vm").value<LibraryViewModel *>();
        ASSERT_TRUE(vm);
        waitUntil([&] { return vm->resultsModel()->count() == int(captures.size()); });
        waitUntil([&] { return items(QStringLiteral("captureCard")).size() >= (cardsInView < 0 ? int(captures.size()) : cardsInView); });
    }

    // Shows the captures once the sidebar has their tags, with the keys on the view.
    void showTagged(const std::vector<Capture> &captures)
    {
        show(captures);
        waitUntil([&] { return !vm->cachedTags().isEmpty(); });
        view->rootObject()->forceActiveFocus();
    }

    static void waitUntil(const std::function<bool()> &done, int ms = 5000) { EXPECT_TRUE(QTest::qWaitFor(done, ms)) << "timed out"; }

    // Delegates hang in the visual tree only, so the walk follows child items.
    static void collect(QQuickItem *from, const QString &name, QList<QQuickItem *> &out)
    {
        for (QQuickItem *child : from->childItems()) {
            if (child->objectName() == name)
                out << child;
            collect(child, name, out);
        }
    }
    QList<QQuickItem *> all(const QString &name, QQuickItem *from = nullptr)
    {
        QList<QQuickItem *> out;
        collect(from ? from : view->rootObject(), name, out);
        return out;
    }
    QQuickItem *item(const QString &name) { return all(name).value(0); }
    // The visible item of that name (delegates share names).
    QList<QQuickItem *> items(const QString &name)
    {
        QList<QQuickItem *> out;
        for (QQuickItem *i : all(name))
            if (i->isVisible())
                out << i;
        return out;
    }
    QQuickItem *card(const QString &title)
    {
        for (QQuickItem *c : all(QStringLiteral("captureCard")))
            if (c->property("title").toString() == title)
                return c;
        return nullptr;
    }
    QQuickItem *inCard(QQuickItem *card, const QString &name)
    {
        return card ? all(name, card).value(0) : nullptr;
    }
    void click(QQuickItem *target, bool twice = false)
    {
        ASSERT_TRUE(target);
        const QPoint centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        if (twice)
            QTest::mouseDClick(view.get(), Qt::LeftButton, {}, centre);
        else
            QTest::mouseClick(view.get(), Qt::LeftButton, {}, centre);
    }

    // The canvas with its tiles made (they are made only while it shows).
    void showCanvas(int tileCount)
    {
        vm->setViewMode(LibraryViewModel::ViewMode::canvas);
        waitUntil([&] { return items(QStringLiteral("canvasTile")).size() == tileCount; });
        ASSERT_EQ(items(QStringLiteral("canvasTile")).size(), tileCount);
    }
    QQuickItem *tile(const QString &title)
    {
        for (QQuickItem *t : all(QStringLiteral("canvasTile")))
            if (t->property("title").toString() == title && t->isVisible())
                return t;
        return nullptr;
    }
    QQuickItem *inTile(const QString &title, const QString &name)
    {
        QQuickItem *t = tile(title);
        return t ? all(name, t).value(0) : nullptr;
    }
    QPoint centreOf(QQuickItem *target) const
    {
        return target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
    }
    void typeText(const QString &text)
    {
        for (const QChar ch : text)
            QTest::keyClick(view.get(), ch.toLatin1());
    }

    // The answer revealed as a provider's answer arrives: word by word, one update each,
    // after what `shown` already shows.
    void reveal(const QString &answer, const QString &shown = {})
    {
        AIService::RevealCallback show = [this, shown](QString text) -> QCoro::Task<void> {
            vm->ask()->setStreamedAnswer(shown + text);
            co_return;
        };
        awaitTask(AIService::revealAnswer(answer, show));
    }
    // The answer view once it has come to rest: laid out (a grab polishes the window)
    // and no longer scrolling, neither following the answer nor moved by the user.
    QQuickItem *answerAtRest()
    {
        QQuickItem *answerView = item("askAnswerView");
        if (!answerView)
            return nullptr;
        QObject *follow = answerView->findChild<QObject *>("askFollow");
        const auto atRest = [&] {
            view->grabWindow();
            return !follow->property("running").toBool() && !answerView->property("moving").toBool();
        };
        waitUntil(atRest);
        return answerView;
    }
    // One wheel event over `target` as the window system sends it: positive notches scroll
    // up, negative down. Its time stamp moves on (a flickable measures the wheel's speed).
    void wheel(QQuickItem *target, int notches)
    {
        const QPointF at = centreOf(target);
        QWheelEvent event(at, view->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        wheelTime += 100;
        event.setTimestamp(wheelTime);
        QGuiApplication::sendEvent(view.get(), &event);
    }
    ulong wheelTime = 0;
    // The Ask pane closed and opened again (made afresh) over the answer it showed, down to `lastLine`.
    void showThePaneAgain(const QString &lastLine)
    {
        vm->ask()->setShowAsk(false);
        waitUntil([&] { return item("askPane") == nullptr; });
        vm->ask()->setShowAsk(true);
        waitUntil([&] { return item(lastLine) != nullptr; });
    }
    // The answer's scroll bar is drawn (its handle shows) and has somewhere to go.
    bool answerScrollBarShown()
    {
        QQuickItem *bar = item("askAnswerScrollBar");
        QQuickItem *handle = bar ? bar->property("contentItem").value<QQuickItem *>() : nullptr;
        return handle && bar->isVisible() && handle->isVisible() && handle->opacity() > 0
               && bar->property("size").toReal() < 1;
    }
    // Where an answer line lies in the answer view's visible part (0 is its top edge).
    QRectF inAnswerView(const QString &line)
    {
        QQuickItem *l = item(line);
        return l ? l->mapRectToItem(item("askAnswerView"), QRectF(0, 0, l->width(), l->height())) : QRectF();
    }
    // Where the answer view is scrolled to, and the farthest it can go.
    qreal answerY() { return item("askAnswerView")->property("contentY").toReal(); }
    qreal answerEndY()
    {
        QQuickItem *answerView = item("askAnswerView");
        return answerView->property("contentHeight").toReal() - answerView->height();
    }
    // `count` lines of an answer; eight are more than the card holds.
    static QStringList answerPoints(int count)
    {
        QStringList lines;
        for (int i = 0; i < count; ++i)
            lines << QStringLiteral("Point %1: ownership moves the checks to compile time.").arg(i);
        return lines;
    }
    // The first eight of `lines` revealed; the view follows their end.
    void revealTheFirstEight(const QStringList &lines)
    {
        reveal(lines.mid(0, 8).join(QLatin1Char('\n')));
        ASSERT_TRUE(answerAtRest() && item("answerLine7"));
        ASSERT_GT(answerEndY(), 0) << "eight lines are more than the card holds";
        ASSERT_NEAR(answerY(), answerEndY(), 0.5) << "the view follows the end while the answer grows";
    }
    // The rest of `lines`, after the first eight.
    void revealTheRest(const QStringList &lines)
    {
        reveal(QStringLiteral("\n") + lines.mid(8).join(QLatin1Char('\n')), lines.mid(0, 8).join(QLatin1Char('\n')));
        answerAtRest();
    }
    // The wheel turned, a notch at a time, until the answer shows its first line (up) or its last.
    void wheelTheAnswer(bool up)
    {
        for (int i = 0; i < 100 && (up ? answerY() > 0 : answerY() < answerEndY()); ++i) {
            wheel(item("askAnswerView"), up ? 1 : -1);
            answerAtRest();
        }
    }

    LinkRecorder links;
    std::unique_ptr<QQuickView> view;
    LibraryViewModel *vm = nullptr;
};

TEST_F(LibraryViewsTest, TypingNarrowsTheListAndAnEmptySearchShowsNoMatches)
{
    show({link("Rust ownership explained", "https://example.org/rust", 10),
          link("Gardening in spring", "https://example.org/garden", 20)});
    EXPECT_EQ(items("captureCard").size(), 2);
    EXPECT_TRUE(item("askHint")->opacity() == 0);

    view->rootObject()->findChild<QObject *>("searchField")->setProperty("text", "gardening");
    EXPECT_EQ(vm->query(), "gardening");
    waitUntil([&] { return vm->resultsModel()->count() == 1; });
    ASSERT_EQ(vm->resultsModel()->count(), 1);
    EXPECT_EQ(card("Gardening in spring") != nullptr, true);
    waitUntil([&] { return item("askHint")->opacity() == 1; });
    EXPECT_EQ(item("askHint")->opacity(), 1);

    vm->setQuery("nothingmatchesthis");
    waitUntil([&] { return vm->resultsModel()->count() == 0; });
    QQuickItem *empty = item("emptyState");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->property("title").toString(), "No matches");
    EXPECT_EQ(empty->property("iconName").toString(), "magnifyingglass");
}

TEST_F(LibraryViewsTest, CardsMadeFromNothingComeAFewAFrameAndPooledOnesAllInTheFirstFrame)
{
    std::vector<Capture> captures;
    for (int i = 0; i < 40; ++i)
        captures.push_back(link(QStringLiteral("%1 note %2").arg(i % 2 ? QStringLiteral("Alpha") : QStringLiteral("Beta")).arg(i),
                                QStringLiteral("https://example.org/%1").arg(i), i * 10));
    seed(captures);
    Store &s = open();
    settle();
    view = std::make_unique<QQuickView>();
    // The cards each frame drew, from the window's first frame on.
    std::vector<int> drawn;
    QObject::connect(view.get(), &QQuickWindow::frameSwapped, view.get(),
                     [&] { drawn.push_back(int(items(QStringLiteral("captureCard")).size())); });
    loadLibraryView(*view, s);
    ASSERT_FALSE(HasFatalFailure());
    vm = view->rootObject()->property("vm").value<LibraryViewModel *>();
    ASSERT_TRUE(vm);
    QQuickItem *list = item(QStringLiteral("cardList"));
    ASSERT_TRUE(list);
    // Filled: a card at the list's bottom edge, and a frame drawn with every card.
    const auto filled = [&] {
        int bottom = -1;
        QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, bottom), Q_ARG(qreal, 1),
                                  Q_ARG(qreal, list->property("contentY").toReal() + list->height() - 1));
        return bottom >= 0 && !drawn.empty() && drawn.back() == int(items(QStringLiteral("captureCard")).size());
    };
    waitUntil(filled);
    const int full = int(items(QStringLiteral("captureCard")).size());
    ASSERT_GT(full, 4);

    // None to reuse: one card in the first frame that has any, then at most two more a frame.
    const auto first = std::find_if(drawn.begin(), drawn.end(), [](int cards) { return cards > 0; });
    ASSERT_NE(first, drawn.end());
    EXPECT_EQ(*first, 1);
    for (auto frame = first + 1; frame != drawn.end(); ++frame)
        EXPECT_LE(*frame - *(frame - 1), 2) << "frame " << frame - drawn.begin();

    // A search rebinds the pooled cards: the list is whole in the first frame after it is published.
    // (A slow machine may still publish the first load's results after this point.)
    std::optional<size_t> published;
    QObject::connect(vm, &LibraryViewModel::resultsPublished, view.get(), [&] {
        if (vm->resultsModel()->count() == 20 && !published)
            published = drawn.size();
    });
    vm->setQuery(QStringLiteral("alpha"));
    waitUntil([&] { return published && drawn.size() > *published; });
    ASSERT_TRUE(published && drawn.size() > *published);
    EXPECT_EQ(vm->resultsModel()->count(), 20);
    EXPECT_EQ(drawn[*published], full);
}

// A list whose model comes back with its rows (the canvas shown, then the list again)
// is filled as the model is set: a capture arriving next is added to the full list, and
// no frame after it draws fewer cards than the list held (pacing again would leave one).
TEST_F(LibraryViewsTest, ACaptureArrivingInAListShownAgainLeavesEveryCardDrawn)
{
    std::vector<Capture> captures;
    for (int i = 0; i < 20; ++i)
        captures.push_back(link(QStringLiteral("Note %1").arg(i), QStringLiteral("https://example.org/%1").arg(i), 100 + i * 10));
    show(captures, 5);
    QQuickItem *list = item(QStringLiteral("cardList"));
    ASSERT_TRUE(list);
    const auto cards = [&] { return int(items(QStringLiteral("captureCard")).size()); };
    // Filled: a card at the list's bottom edge.
    const auto filled = [&] {
        int bottom = -1;
        QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, bottom), Q_ARG(qreal, 1),
                                  Q_ARG(qreal, list->property("contentY").toReal() + list->height() - 1));
        return bottom >= 0;
    };
    waitUntil(filled);
    const int full = cards();
    ASSERT_GT(full, 4);

    vm->setViewMode(LibraryViewModel::ViewMode::canvas);
    waitUntil([&] { return !items(QStringLiteral("canvasTile")).isEmpty(); });
    vm->setViewMode(LibraryViewModel::ViewMode::editorial);
    waitUntil([&] { return filled() && cards() == full; });
    ASSERT_EQ(cards(), full);

    std::vector<int> drawn;
    QObject::connect(view.get(), &QQuickWindow::frameSwapped, view.get(), [&] { drawn.push_back(cards()); });
    store->bulkInsert({link(QStringLiteral("Arrived"), QStringLiteral("https://example.org/arrived"), 0)});
    // Until the new card has faded in.
    waitUntil([&] { return card(QStringLiteral("Arrived")) && card(QStringLiteral("Arrived"))->opacity() == 1 && !drawn.empty(); });
    ASSERT_FALSE(drawn.empty());
    EXPECT_GE(*std::min_element(drawn.begin(), drawn.end()), full - 1)
        << "a frame drew " << *std::min_element(drawn.begin(), drawn.end()) << " of " << full << " cards";
}

TEST_F(LibraryViewsTest, AnEmptyLibraryShowsNothingCapturedYet)
{
    show({});
    QQuickItem *empty = item("emptyState");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->property("title").toString(), "Nothing captured yet");
    EXPECT_EQ(empty->property("subtitle").toString(), "Press Alt+Space to save an idea.");

    vm->setViewMode(LibraryViewModel::ViewMode::canvas);
    QQuickItem *canvasEmpty = item("canvasEmptyState");
    ASSERT_TRUE(canvasEmpty);
    waitUntil([&] { return canvasEmpty->isVisible(); });
    EXPECT_EQ(canvasEmpty->property("title").toString(), "Nothing captured yet");
    EXPECT_EQ(canvasEmpty->property("iconName").toString(), "sparkles");
}

TEST_F(LibraryViewsTest, OnlyHttpLinksOpenFromTheTitleAndAHtmlTitleIsLiteralText)
{
    const QString html = QStringLiteral("<img src=\"http://127.0.0.1:1/x.png\"><b>bold</b>");
    show({link("Safe page", "https://example.org/a", 10), link("Script link", "javascript:alert(1)", 20),
          link("Local file", "file:///etc/passwd", 30), link(html, "https://example.org/html", 40)});

    click(inCard(card("Script link"), "cardTitle"));
    click(inCard(card("Local file"), "cardTitle"));
    QTest::qWait(50);
    EXPECT_TRUE(links.opened.isEmpty());
    click(inCard(card("Safe page"), "cardTitle"));
    ASSERT_EQ(links.opened.size(), 1);
    EXPECT_EQ(links.opened[0], QUrl("https://example.org/a"));

    QQuickItem *title = inCard(card(html), "cardTitle");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->property("textFormat").toInt(), 0); // Text.PlainText
    EXPECT_EQ(title->property("text").toString(), html);

    // The rule itself, for the other places links open from.
    for (const auto &[text, openable] : std::vector<std::pair<QString, bool>>{
             // clang-format off
             {"http://example.org", true}, {"HTTPS://example.org/x", true}, {"javascript:alert(1)", false},
             {"file:///etc/passwd", false}, {"data:text/html,hi", false}, {"ftp://example.org", false},
             {"http://", false}, {"", false}})
        // clang-format on
        EXPECT_EQ(CaptureCardRules::isOpenableLink(text), openable) << text.toStdString();
}

TEST_F(LibraryViewsTest, CopyUrlFromTheMenuFillsTheClipboardAndShowsCopied)
{
    show({link("Safe page", "https://example.org/a", 10)});
    QQuickItem *c = card("Safe page");
    ASSERT_TRUE(c);
    QMetaObject::invokeMethod(c, "openMenu");
    QObject *menu = c->findChild<QObject *>("cardMenu");
    if (!menu)
        menu = all("cardMenu", c).value(0);
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->property("titles").toStringList(), QStringList({"Open in Browser", "Copy URL", "Delete"}));
    QMetaObject::invokeMethod(c, "performAction", Q_ARG(QVariant, menu->property("items").toList().at(1)));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://example.org/a");
    EXPECT_EQ(c->property("copiedCount").toInt(), 1);
    QQuickItem *copied = inCard(c, "copiedParticle");
    waitUntil([&] { return copied->opacity() > 0.5; }, 1000);
    EXPECT_GT(copied->opacity(), 0.5);
    EXPECT_TRUE(links.opened.isEmpty());
}

TEST_F(LibraryViewsTest, AMenuRunsTheActionItShowedOnTheCaptureItWasOpenedFor)
{
    // Recognised text arrives while the menu is open, and adds "Copy Text" before "Delete".
    Capture shot = screenshot("Whiteboard", 10);
    shot.pageText = std::nullopt;
    show({shot, link("Other page", "https://example.org/other", 20)});
    QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
    QQuickItem *c = card("Whiteboard");
    ASSERT_TRUE(c);
    QTest::mouseMove(view.get(), centreOf(c));
    click(inCard(c, "menuButton"));
    QObject *menu = c->findChild<QObject *>("cardMenu");
    ASSERT_TRUE(menu);
    waitUntil([&] { return menu->property("visible").toBool(); });
    EXPECT_EQ(menu->property("titles").toStringList(), QStringList({"Open in Image Viewer", "Rename", "Delete"}));

    Database::pool()->write([&](Connection &db) {
        db.execute(QStringLiteral("UPDATE captures SET pageText = 'words arrived' WHERE id = ?"),
                   {SqlValue(CaptureRecord::idText(shot.id))});
    });
    const QString id = c->property("captureId").toString();
    waitUntil([&] { return CaptureActionsObject::shared().menuItems(id, true).size() == 4; });
    ASSERT_TRUE(menu->property("visible").toBool());

    // The third item as shown is Delete: it deletes that capture and copies nothing.
    QQuickItem *remove = all("menuItem:Delete", view->contentItem()).value(0);
    ASSERT_TRUE(remove);
    click(remove);
    waitUntil([&] { return vm->resultsModel()->count() == 1; });
    EXPECT_EQ(vm->cachedResults().front()->displayTitle(), "Other page");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "untouched");
    for (const Capture &stored : fullRead())
        EXPECT_NE(stored.id, shot.id);

    // An item picked after its capture left the list acts on nothing else.
    QQuickItem *other = card("Other page");
    QMetaObject::invokeMethod(other, "openMenu");
    QObject *otherMenu = other->findChild<QObject *>("cardMenu");
    ASSERT_TRUE(otherMenu);
    QVariantMap staleDelete = otherMenu->property("items").toList().last().toMap();
    ASSERT_EQ(staleDelete.value("title").toString(), "Delete");
    staleDelete.insert("captureId", shot.id.toString(QUuid::WithoutBraces));
    CaptureActionsObject::shared().performMenuItem(staleDelete);
    QTest::qWait(100);
    EXPECT_EQ(vm->resultsModel()->count(), 1);
}

TEST_F(LibraryViewsTest, MenuOrderFollowsTheCaptureKind)
{
    Capture text(QStringLiteral("a typed note"), Capture::Kind::rawText);
    Capture noLink(QStringLiteral("x"), Capture::Kind::url);
    Capture shot = screenshot("Shot", 0);
    Capture bare(QStringLiteral("x"), Capture::Kind::screenshot);
    using K = CaptureAction::Kind;
    auto kinds = [](const QList<CaptureAction> &list) {
        QList<K> out;
        for (const CaptureAction &a : list)
            out << a.kind;
        return out;
    };
    EXPECT_EQ(kinds(CaptureAction::actions(text, true, true)), QList<K>({K::copyText, K::delete_}));
    EXPECT_EQ(kinds(CaptureAction::actions(noLink, true, true)), QList<K>({K::delete_}));
    EXPECT_EQ(kinds(CaptureAction::actions(noLink, false, false)), QList<K>());
    EXPECT_EQ(kinds(CaptureAction::actions(shot, true, true)),
              QList<K>({K::openInPreview, K::rename, K::copyText, K::delete_}));
    EXPECT_EQ(kinds(CaptureAction::actions(bare, true, true)), QList<K>({K::rename, K::delete_}));
    EXPECT_EQ(CaptureAction::actions(shot, true, true)[2].payload, "recognised words");

    // A screenshot path of another form never reaches the desktop.
    LinkRecorder recorder;
    EXPECT_FALSE(CaptureCardRules::openScreenshot(QStringLiteral("../../etc/passwd")));
    EXPECT_FALSE(CaptureCardRules::openScreenshot(QStringLiteral("screenshots/notauuid.png")));
}

TEST_F(LibraryViewsTest, StatusOfTheCardFollowsStatusAndExtractor)
{
    struct Case {
        Capture::Status status;
        std::optional<QString> by;
        Capture::Kind kind;
        QString icon;
        QString hint;
        std::optional<QString> error = std::nullopt;
    };
    const std::vector<Case> cases = {
        {Capture::Status::deferred, "key_invalid", Capture::Kind::url, "key.slash",
         "Couldn't read the saved key · unlock your keyring · tap to retry", QString::fromUtf8(Ingest::keyUnreadableMessage)},
        // No keyring service is no locked keyring.
        {Capture::Status::deferred, "key_invalid", Capture::Kind::url, "key.slash",
         "No keyring service · start GNOME Keyring or KWallet · tap to retry", QString::fromUtf8(Ingest::noKeyringMessage)},
        {Capture::Status::deferred, std::nullopt, Capture::Kind::url, "wand.and.stars", "Tap to fetch & extract"},
        {Capture::Status::deferred, "no_ai", Capture::Kind::url, "cpu", "Page saved · no AI set up · tap when ready"},
        {Capture::Status::deferred, "key_invalid", Capture::Kind::url, "key.slash", "API key invalid · fix in Settings · tap to retry"},
        {Capture::Status::extracted, "ocr", Capture::Kind::screenshot, "checkmark.seal.fill", "Text recognized · OCR · local"},
        {Capture::Status::extracted, std::nullopt, Capture::Kind::url, "checkmark.seal.fill", "Extracted · AI · tap to redo"},
        {Capture::Status::extracted, "Gemini", Capture::Kind::url, "checkmark.seal.fill", "Extracted · Gemini · tap to redo"},
        {Capture::Status::fetchFailed, std::nullopt, Capture::Kind::url, "arrow.clockwise", "Can't reach page · tap to retry"},
        {Capture::Status::pending, std::nullopt, Capture::Kind::url, "wand.and.stars", "Processing…"},
    };
    for (const Case &c : cases) {
        Capture capture(QStringLiteral("x"), c.kind);
        capture.status = c.status;
        capture.extractedBy = c.by;
        capture.extractionError = c.error;
        const auto s = CaptureCardRules::status(capture);
        EXPECT_EQ(s.icon, c.icon) << c.hint.toStdString();
        EXPECT_EQ(s.hint, c.hint);
    }
}

TEST_F(LibraryViewsTest, TheAnswerKeepsMarkdownButLoadsNoImage)
{
    const QString html = CaptureActionsObject::answerLineHtml(
        QStringLiteral("See ![tracker](http://127.0.0.1:1/t.png) **bold** <img src=\"http://127.0.0.1:1/x.png\"> [a](javascript:x)"));
    EXPECT_FALSE(html.contains("<img", Qt::CaseInsensitive)) << html.toStdString();
    EXPECT_TRUE(html.contains("bold"));
    EXPECT_TRUE(html.contains("font-weight")) << html.toStdString();
}

TEST_F(LibraryViewsTest, RenamedScreenshotKeepsItsTitleAfterTheRepublish)
{
    show({screenshot("Old name", 10)});
    QQuickItem *c = card("Old name");
    ASSERT_TRUE(c);
    click(inCard(c, "cardTitle"), true);
    QTest::qWait(50);
    ASSERT_TRUE(c->property("isRenaming").toBool());
    QQuickItem *field = inCard(c, "renameField");
    ASSERT_TRUE(field && field->hasActiveFocus());
    QMetaObject::invokeMethod(field, "selectAll");
    for (const QChar ch : QStringLiteral("  New name  "))
        QTest::keyClick(view.get(), ch.toLatin1());
    QTest::keyClick(view.get(), Qt::Key_Return);
    waitUntil([&] { return card("New name") != nullptr; });
    ASSERT_TRUE(card("New name"));
    EXPECT_FALSE(card("New name")->property("isRenaming").toBool());
    EXPECT_TRUE(links.opened.isEmpty()); // the double click opened nothing
}

// A rename picked from a card's menu is that card's alone. Here a card waiting in the
// pool still shows the photo under the title it had before a search emptied the list;
// the photo, renamed meanwhile, comes back on another card, whose menu starts a rename
// that the user cancels: the photo keeps its new title (the pooled card once took the
// rename too and saved its old title).
TEST_F(LibraryViewsTest, ARenamePickedFromACardMenuIsThatCardsAlone)
{
    std::vector<Capture> shots;
    for (int i = 0; i < 12; ++i)
        shots.push_back(screenshot(i == 5 ? QStringLiteral("Board photo") : QStringLiteral("Shot %1").arg(i), i * 10));
    const Capture &photo = shots[5];
    show(shots, 6);
    const auto titleOf = [&](const QUuid &id) {
        const auto snapshot = store->snapshot();
        const auto position = snapshot->positionOf(id);
        return position ? snapshot->at(*position).pageTitle.value_or(QString()) : QString();
    };

    vm->setQuery(QStringLiteral("nothing matches this"));
    waitUntil([&] { return vm->resultsModel()->count() == 0; });
    const QString id = photo.id.toString(QUuid::WithoutBraces);
    ASSERT_TRUE(CaptureActionsObject::shared().rename(id, QStringLiteral("Whiteboard sketch")));
    waitUntil([&] { return titleOf(photo.id) == QStringLiteral("Whiteboard sketch"); });
    vm->setQuery(QStringLiteral("whiteboard"));
    waitUntil([&] { return card(QStringLiteral("Whiteboard sketch")) && card(QStringLiteral("Whiteboard sketch"))->isVisible(); });
    QQuickItem *shown = card(QStringLiteral("Whiteboard sketch"));
    ASSERT_TRUE(shown);
    const auto pooledHolders = [&] {
        int count = 0;
        for (QQuickItem *c : all(QStringLiteral("captureCard")))
            count += !c->isVisible() && c->property("captureId").toString().compare(id, Qt::CaseInsensitive) == 0 ? 1 : 0;
        return count;
    };
    ASSERT_GT(pooledHolders(), 0) << "no pooled card holds the photo: the case is not set up";

    QMetaObject::invokeMethod(shown, "openMenu");
    QObject *menu = shown->findChild<QObject *>("cardMenu");
    ASSERT_TRUE(menu);
    const QVariantList menuItems = menu->property("items").toList();
    const auto rename = std::find_if(menuItems.begin(), menuItems.end(), [](const QVariant &i) { return i.toMap().value("kind") == "rename"; });
    ASSERT_NE(rename, menuItems.end());
    QMetaObject::invokeMethod(shown, "performAction", Q_ARG(QVariant, *rename));
    QQuickItem *field = inCard(shown, "renameField");
    ASSERT_TRUE(field);
    waitUntil([&] { return field->hasActiveFocus(); });
    QTest::keyClick(view.get(), Qt::Key_Escape);
    EXPECT_FALSE(shown->property("isRenaming").toBool());

    // Writes are made in order: once a later one is in, anything the rename wrote is too.
    ASSERT_TRUE(CaptureActionsObject::shared().rename(shots[0].id.toString(QUuid::WithoutBraces), QStringLiteral("Marker")));
    waitUntil([&] { return titleOf(shots[0].id) == QStringLiteral("Marker"); });
    EXPECT_EQ(titleOf(photo.id).toStdString(), "Whiteboard sketch");
}

TEST_F(LibraryViewsTest, CanvasReflowsItsColumnsWhenResizedAndEscapeAsksToClose)
{
    show({link("One", "https://example.org/1", 10), link("Two", "https://example.org/2", 20)});
    vm->setViewMode(LibraryViewModel::ViewMode::canvas);
    QQuickItem *canvas = item("canvasView");
    ASSERT_TRUE(canvas && canvas->isVisible());
    const int narrow = canvas->property("columns").toInt();
    view->resize(1600, 700);
    waitUntil([&] { return canvas->property("columns").toInt() > narrow; });
    EXPECT_GT(canvas->property("columns").toInt(), narrow);
    EXPECT_LE(canvas->property("tileWidth").toDouble(), 400);
    EXPECT_GE(canvas->property("tileWidth").toDouble(), 200);

    QSignalSpy close(view->rootObject(), SIGNAL(closeRequested()));
    emit AppEvents::shared().escapePressed();
    EXPECT_EQ(close.size(), 1);
}

TEST_F(LibraryViewsTest, CtrlReturnAsksAndTheAnswerShowsLineByLineWithoutImagesUntilTheQueryChanges)
{
    show({link("Rust ownership explained", "https://example.org/rust", 10)});
    QObject *field = view->rootObject()->findChild<QObject *>("searchField");
    field->setProperty("text", "what is ownership");
    QQuickItem *input = qvariant_cast<QQuickItem *>(field->property("input"));
    ASSERT_TRUE(input);
    input->forceActiveFocus();
    QSignalSpy asked(vm->ask(), &AskViewModel::showAskChanged);
    QTest::keyClick(view.get(), Qt::Key_Return, Qt::ControlModifier);
    // Without a provider the ask fails at once and may close its pane again before a
    // poll could see it open: the change signal is what shows the pane was asked for.
    waitUntil([&] { return asked.size() >= 1; }, 2000);
    waitUntil([&] { return vm->ask()->runningAsks() == 0; }, 10000);

    vm->ask()->setShowAsk(true);
    vm->ask()->setStreamedAnswer(QStringLiteral("Ownership moves checks to compile time.\n\n  \n**No** pauses ![t](http://127.0.0.1:1/t.png)"));
    waitUntil([&] { return item("answerLine1") != nullptr; });
    ASSERT_TRUE(item("askPane"));
    ASSERT_TRUE(item("answerLine0"));
    ASSERT_TRUE(item("answerLine1"));
    EXPECT_FALSE(item("answerLine2"));
    EXPECT_FALSE(item("answerLine1")->property("text").toString().contains("<img"));
    EXPECT_TRUE(item("askAnswer")->isVisible());

    field->setProperty("text", "what is ownership?");
    EXPECT_FALSE(vm->ask()->showAsk());
    EXPECT_TRUE(vm->ask()->streamedAnswer().isEmpty());
}

// A long answer revealed step by step: the card stops growing at its limit, the view
// follows each new step to the answer's end, and the card's end stays on screen.
TEST_F(LibraryViewsTest, ALongAnswerStaysReadableToItsEndWhileItIsRevealed)
{
    show({link("Rust ownership explained", "https://example.org/rust", 10)});
    QStringList lines;
    for (int i = 0; i < 60; ++i)
        lines << QStringLiteral("Line %1 of the answer, long enough to say something about ownership.").arg(i);
    vm->ask()->setShowAsk(true);
    // The first text shows from its top, even when it is already long.
    vm->ask()->setStreamedAnswer(lines.mid(0, 30).join(QLatin1Char('\n')));
    waitUntil([&] { return item("answerLine29") != nullptr; });
    QQuickItem *answerView = answerAtRest();
    ASSERT_TRUE(answerView);
    EXPECT_EQ(answerView->property("contentY").toReal(), 0);

    for (int n = 31; n <= lines.size(); ++n) {
        vm->ask()->setStreamedAnswer(lines.mid(0, n).join(QLatin1Char('\n')));
        QTest::qWait(5);
    }
    ASSERT_TRUE(item("answerLine59"));
    const auto atEnd = [&] {
        const qreal end = answerView->property("contentHeight").toReal() - answerView->height();
        return end > 0 && std::abs(answerView->property("contentY").toReal() - end) < 1;
    };
    waitUntil(atEnd);
    ASSERT_TRUE(atEnd()) << "contentY " << answerView->property("contentY").toReal() << " of "
                         << answerView->property("contentHeight").toReal() << " in " << answerView->height();

    // The last line lies inside the visible part of the answer, and the whole card,
    // the copy row and the sources inside the editorial list's frame.
    QQuickItem *last = item("answerLine59");
    const QRectF lastInView = last->mapRectToItem(answerView, QRectF(0, 0, last->width(), last->height()));
    EXPECT_GE(lastInView.top(), 0);
    EXPECT_LE(lastInView.bottom(), answerView->height() + 1);
    QQuickItem *editorial = item("editorialView");
    const QRectF frame = editorial->mapRectToScene(QRectF(0, 0, editorial->width(), editorial->height()));
    for (const char *name : {"askAnswer", "copyAnswer"}) {
        QQuickItem *part = item(QLatin1String(name));
        ASSERT_TRUE(part) << name;
        const QRectF r = part->mapRectToScene(QRectF(0, 0, part->width(), part->height()));
        EXPECT_LE(r.bottom(), frame.bottom()) << name << " ends below the list's frame";
    }
}

// An answer that fits its card, revealed as a provider's answer arrives, shows whole: its
// first line at the card's top, no blank space under its last line, nothing to scroll. The
// pane coming back shows it the same way.
TEST_F(LibraryViewsTest, AnAnswerThatFitsItsCardShowsWholeFromItsFirstLine)
{
    show({link("Rust ownership explained", "https://example.org/rust", 10)});
    vm->ask()->setShowAsk(true);
    // Nor does a scroll bar come up while the answer grows.
    QQuickItem *bar = item("askAnswerScrollBar");
    ASSERT_TRUE(bar);
    QQuickItem *handle = bar->property("contentItem").value<QQuickItem *>();
    ASSERT_TRUE(handle);
    qreal barShown = handle->opacity();
    QObject::connect(handle, &QQuickItem::opacityChanged, handle, [&] { barShown = std::max(barShown, handle->opacity()); });
    reveal(QStringLiteral("Rust is fast because **ownership** moves checks to compile time.\n\n"
                          "- No garbage collector pauses\n- Zero-cost abstractions\n"
                          "The borrow checker proves every reference valid before the program runs."));
    answerAtRest();
    EXPECT_EQ(barShown, 0) << "a scroll bar came up over an answer that fits";
    const auto wholeFromItsFirstLine = [&](const char *when) {
        SCOPED_TRACE(when);
        QQuickItem *answerView = answerAtRest();
        ASSERT_TRUE(answerView && item("answerLine3"));
        EXPECT_EQ(answerView->property("contentY").toReal(), 0);
        EXPECT_EQ(answerView->height(), answerView->property("contentHeight").toReal());
        EXPECT_EQ(inAnswerView("answerLine0").top(), 0);
        EXPECT_LE(inAnswerView("answerLine3").bottom(), answerView->height());
        EXPECT_FALSE(answerScrollBarShown());
    };
    wholeFromItsFirstLine("revealed");
    showThePaneAgain("answerLine3");
    wholeFromItsFirstLine("shown again");
}

// A long answer follows its end while it is revealed and shows a scroll bar; the wheel
// scrolls it back to its first line and down to its last, with no blank space under it.
// A window tall enough for all of it shows it whole; the pane coming back shows it from
// its first line.
TEST_F(LibraryViewsTest, ALongAnswerFollowsItsEndAndTheWheelScrollsItFromItsFirstLineToItsLast)
{
    show({link("Rust ownership explained", "https://example.org/rust", 10)});
    const QStringList lines = answerPoints(12);
    vm->ask()->setShowAsk(true);
    // Under the last line only the stack's spacing and the end marker.
    const auto lastLineAtTheBottom = [&] {
        const qreal below = item("askAnswerView")->height() - inAnswerView("answerLine11").bottom();
        EXPECT_GE(below, 0);
        EXPECT_LE(below, 8 + 1 + 0.5);
    };
    const auto atTheFirstLine = [&] {
        EXPECT_NEAR(answerY(), 0, 0.5);
        EXPECT_NEAR(inAnswerView("answerLine0").top(), 0, 0.5);
    };

    revealTheFirstEight(lines);
    ASSERT_FALSE(HasFatalFailure());
    revealTheRest(lines);
    ASSERT_TRUE(item("answerLine11"));
    EXPECT_NEAR(answerY(), answerEndY(), 0.5);
    lastLineAtTheBottom();
    EXPECT_TRUE(answerScrollBarShown());

    wheelTheAnswer(true);
    atTheFirstLine();
    wheelTheAnswer(false);
    EXPECT_NEAR(answerY(), answerEndY(), 0.5);
    lastLineAtTheBottom();

    {
        SCOPED_TRACE("a window tall enough for the whole answer");
        view->resize(980, 1400);
        waitUntil([&] { return answerEndY() == 0; });
        answerAtRest();
        atTheFirstLine();
        EXPECT_FALSE(answerScrollBarShown());
    }
    {
        SCOPED_TRACE("the window small again");
        view->resize(980, 640);
        waitUntil([&] { return answerEndY() > 0; });
        answerAtRest();
        EXPECT_GE(answerY(), 0);
        EXPECT_LE(answerY(), answerEndY());
        EXPECT_TRUE(answerScrollBarShown());
    }
    {
        SCOPED_TRACE("the pane shown again");
        showThePaneAgain("answerLine11");
        QQuickItem *answerView = answerAtRest();
        atTheFirstLine();
        EXPECT_TRUE(answerScrollBarShown());
        wheel(answerView, -1);
        answerAtRest();
        EXPECT_GT(answerY(), 0);
    }
}

// A reader who scrolls back while the answer is revealed, with the wheel or by dragging
// the scroll bar, keeps the place they scrolled to as the rest of it arrives; the next
// answer is followed to its end again.
TEST_F(LibraryViewsTest, AReaderWhoScrollsBackDuringTheRevealKeepsThePlaceUntilTheNextAnswer)
{
    show({link("Rust ownership explained", "https://example.org/rust", 10)});
    const QStringList lines = answerPoints(16);
    const auto wheelToTheTop = [&] { wheelTheAnswer(true); };
    // The handle pressed, moved up in steps to the bar's top, and let go.
    const auto dragTheBarToTheTop = [&] {
        QQuickItem *bar = item("askAnswerScrollBar");
        QQuickItem *handle = bar ? bar->property("contentItem").value<QQuickItem *>() : nullptr;
        ASSERT_TRUE(handle);
        const QPoint from = centreOf(handle);
        const int top = bar->mapToScene(QPointF(0, 0)).toPoint().y();
        QTest::mousePress(view.get(), Qt::LeftButton, {}, from);
        for (int y = from.y(); y > top - 20; y -= 10)
            QTest::mouseMove(view.get(), QPoint(from.x(), y));
        QTest::mouseRelease(view.get(), Qt::LeftButton, {}, QPoint(from.x(), top - 20));
    };
    const struct {
        const char *way;
        std::function<void()> scrollBack;
    } ways[] = {{"the wheel", wheelToTheTop}, {"a drag of the scroll bar", dragTheBarToTheTop}};
    vm->ask()->setShowAsk(true);
    for (const auto &way : ways) {
        SCOPED_TRACE(way.way);
        vm->ask()->setStreamedAnswer(QString());
        revealTheFirstEight(lines);
        ASSERT_FALSE(HasFatalFailure());

        way.scrollBack();
        answerAtRest();
        ASSERT_NEAR(answerY(), 0, 0.5);
        revealTheRest(lines);
        ASSERT_TRUE(item("answerLine15"));
        EXPECT_NEAR(answerY(), 0, 0.5) << "the rest of the answer pulled the reader back to its end";
        EXPECT_NEAR(inAnswerView("answerLine0").top(), 0, 0.5);

        // The next answer starts from nothing and is followed again.
        vm->ask()->setStreamedAnswer(QString());
        reveal(lines.join(QLatin1Char('\n')));
        answerAtRest();
        EXPECT_NEAR(answerY(), answerEndY(), 0.5) << "the next answer is not followed";
    }
}

// The idle pane offers the three newest questions as tags; one asks again and the pane
// goes back to thinking.
TEST_F(LibraryViewsTest, TheIdlePaneOffersTheThreeNewestQuestionsAsTags)
{
    Settings::setStringList(SettingKey::recentQuestions,
                            QStringList{"newest question", "second question", "third question", "oldest question"});
    show({link("Rust ownership explained", "https://example.org/rust", 10)});
    vm->ask()->setShowAsk(true);
    waitUntil([&] { return items("recentQuestion").size() == 3; });
    QStringList labels;
    for (QQuickItem *tag : items("recentQuestion"))
        labels << tag->property("label").toString();
    EXPECT_EQ(labels, (QStringList{"newest question", "second question", "third question"}));
    EXPECT_EQ(QString::fromLatin1(items("recentQuestion").first()->metaObject()->className()).section('_', 0, 0), "QuenloTag");
    QSignalSpy dots(vm->ask(), &AskViewModel::loadingDotsChanged);
    // The pane has come in (it slides from the top edge as it shows).
    waitUntil([&] { return item("askPane")->opacity() == 1.0; });
    click(items("recentQuestion").first());
    ASSERT_TRUE(QTest::qWaitFor([&] { return dots.size() > 0; }, 2000)) << "the question is asked again";
    waitUntil([&] { return vm->ask()->runningAsks() == 0; }, 10000);
    Settings::remove(QLatin1String(SettingKey::recentQuestions));
}

// Copying a source's link turns its icon into the accent check; a later copy of another
// source moves the check there at once. A source without a link has no copy icon.
TEST_F(LibraryViewsTest, ASourcesCopyIconTurnsIntoTheAccentCheck)
{
    show({link("Rust ownership explained", "https://example.org/rust", 10)});
    const Capture a = link("Source A", "https://example.org/a", 20);
    const Capture b = link("Source B", "https://example.org/b", 30);
    Capture typed = capture(QStringLiteral("a typed thought"), 40);
    typed.pageTitle = QStringLiteral("Typed source");
    vm->ask()->askSourcesModel()->setRows({std::make_shared<const Capture>(a), std::make_shared<const Capture>(b),
                                           std::make_shared<const Capture>(typed)});
    vm->ask()->setShowAsk(true);
    vm->ask()->setStreamedAnswer(QStringLiteral("An answer."));
    waitUntil([&] { return items("copySource").size() == 2; });
    ASSERT_EQ(items("copySource").size(), 2) << "only the sources with a link";
    waitUntil([&] { return item("askPane")->opacity() == 1.0; });
    const auto icon = [&](const QString &title) { return inCard(item("source:" + title), "copySource"); };
    click(icon("Source A"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://example.org/a");
    EXPECT_EQ(icon("Source A")->property("name").toString(), "ph-check");
    EXPECT_EQ(icon("Source A")->property("color").value<QColor>(), ZoColors().accent());
    click(icon("Source B"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://example.org/b");
    EXPECT_EQ(icon("Source A")->property("name").toString(), "ph-copy");
    EXPECT_EQ(icon("Source A")->property("color").value<QColor>(), ZoColors().muted());
    EXPECT_EQ(icon("Source B")->property("name").toString(), "ph-check");
    waitUntil([&] { return icon("Source B")->property("name").toString() == "ph-copy"; });
}

// Every key the list answers flashes a symbol the icon set can draw.
TEST_F(LibraryViewsTest, EveryNavigationKeyShowsItsSymbolInTheKeyHUD)
{
    showTagged({taggedLink("Tagged page", "https://example.org/t", "focus", 10), link("Other page", "https://example.org/o", 20)});
    QQuickItem *hud = item("keyHUD");
    ASSERT_TRUE(hud);
    // clang-format off
    const QList<QPair<Qt::Key, QString>> keys = {{Qt::Key_Down, "arrow.down"}, {Qt::Key_Up, "arrow.up"},
                                                 {Qt::Key_Right, "arrow.right"}, {Qt::Key_Left, "arrow.left"},
                                                 {Qt::Key_Return, "return"}};
    // clang-format on
    for (const auto &[key, symbol] : keys) {
        QTest::keyClick(view.get(), key);
        EXPECT_EQ(vm->keyHUDSymbolText(), symbol);
        EXPECT_FALSE(Icons::filePath(symbol).isEmpty()) << symbol.toStdString() << " has no icon";
        waitUntil([&] { return hud->isVisible() && hud->opacity() == 1.0; });
        EXPECT_EQ(item("keyHUDIcon")->property("name").toString(), symbol);
    }
    // Cleared by the view model, the HUD fades away.
    waitUntil([&] { return !hud->isVisible(); }, 4000);
}

// The sidebar collapsed: the monogram and icons only. Expanded: the name, the tags
// under their header, and the Settings row; both rows post the settings notifications.
TEST_F(LibraryViewsTest, TheSidebarShowsTagsOnlyExpandedAndItsRowsOpenTheSettings)
{
    showTagged({taggedLink("Tagged page", "https://example.org/t", "focus", 10)});
    QQuickItem *sidebar = item("librarySidebar");
    ASSERT_TRUE(sidebar);
    EXPECT_FALSE(vm->sidebarExpanded());
    waitUntil([&] { return sidebar->width() == 52; });
    // "QU": the rest of the name is hidden.
    EXPECT_EQ(item("brandU")->opacity(), 1.0);
    EXPECT_EQ(item("brandRest")->opacity(), 0.0);
    EXPECT_TRUE(items("tag:focus").isEmpty()) << "no tags while collapsed";
    EXPECT_FALSE(item("sidebarTagsSection")->isVisible());
    ASSERT_TRUE(item("settingsRow") && item("settingsRow")->isVisible());

    QSignalSpy settings(&AppEvents::shared(), &AppEvents::showSettings);
    QSignalSpy tagSettings(&AppEvents::shared(), &AppEvents::showTagSettings);
    click(item("settingsRow"));
    EXPECT_EQ(settings.size(), 1);

    click(item("sidebarToggle"));
    EXPECT_TRUE(vm->sidebarExpanded());
    waitUntil([&] { return sidebar->width() == 200 && items("tag:focus").size() == 1; });
    waitUntil([&] { return item("brandRest")->opacity() == 1.0 && item("brandU")->opacity() == 0.0; });
    ASSERT_EQ(items("tag:focus").size(), 1);
    QQuickItem *row = items("tag:focus").first();
    click(row);
    EXPECT_EQ(vm->activeTagText(), "focus");
    // The active row stands out from the sidebar's page in both schemes (the dark tooltip
    // surface alone would vanish into the dark page).
    for (AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
        ColorScheme::instance().setMode(mode);
        QTest::qWait(100);
        const QImage grab = view->grabWindow();
        const QColor fill = grab.pixelColor(row->mapToScene(QPointF(3, row->height() / 2)).toPoint());
        const QColor page = grab.pixelColor(sidebar->mapToScene(QPointF(3, sidebar->height() * 0.6)).toPoint());
        EXPECT_GT(std::abs(fill.lightnessF() - page.lightnessF()), 0.2)
            << fill.name().toStdString() << " on " << page.name().toStdString();
    }
    ColorScheme::instance().setMode(AppearanceMode::light);
    click(row);
    EXPECT_EQ(vm->activeTagText(), QString());

    click(item("manageTags"));
    EXPECT_EQ(settings.size(), 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tagSettings.size() == 1; }, 2000));
}

TEST_F(LibraryViewsTest, ArrowKeysWalkTheCardsAndReturnOpensOnlyAnHttpLink)
{
    show({link("Safe page", "https://example.org/a", 10), link("Script link", "javascript:alert(1)", 20)});
    view->rootObject()->forceActiveFocus();
    QTest::keyClick(view.get(), Qt::Key_Down);
    EXPECT_EQ(vm->keyboardIndexValue(), 0);
    QTest::keyClick(view.get(), Qt::Key_Down);
    EXPECT_EQ(vm->keyboardIndexValue(), 1);
    QTest::qWait(20);
    EXPECT_TRUE(card("Script link")->property("keyboardFocused").toBool());
    QTest::keyClick(view.get(), Qt::Key_Return);
    EXPECT_TRUE(links.opened.isEmpty());
    QTest::keyClick(view.get(), Qt::Key_Up);
    EXPECT_EQ(vm->keyboardIndexValue(), 0);
    QTest::keyClick(view.get(), Qt::Key_Return);
    ASSERT_EQ(links.opened.size(), 1);
    EXPECT_EQ(links.opened[0], QUrl("https://example.org/a"));

    // While the search field is edited the keys stay the field's.
    QObject *field = view->rootObject()->findChild<QObject *>("searchField");
    qvariant_cast<QQuickItem *>(field->property("input"))->forceActiveFocus();
    QTest::keyClick(view.get(), Qt::Key_Down);
    EXPECT_EQ(vm->keyboardIndexValue(), 0);
}

// Where the keys go as the user moves between the search field, the Ask pane
// and the cards: Alt+A's pane brings the keys to the search field; a click
// anywhere in the list, on a card's plain part or on its link, hands them to
// the cards; a key move brings the focused card to the top of the list.
TEST_F(LibraryViewsTest, TheKeysGoWhereTheUserIsAndAKeyMoveBringsItsCardToTheTop)
{
    std::vector<Capture> pages;
    for (int i = 0; i < 30; ++i)
        pages.push_back(link(QStringLiteral("Page %1").arg(i), QStringLiteral("https://example.org/page/%1").arg(i), i * 10));
    show(pages, 5);
    QQuickItem *root = view->rootObject();
    root->forceActiveFocus();
    auto *input = qvariant_cast<QQuickItem *>(root->findChild<QObject *>("searchField")->property("input"));
    ASSERT_TRUE(input);

    emit AppEvents::shared().openAsk();
    EXPECT_TRUE(vm->ask()->showAsk());
    EXPECT_TRUE(input->hasActiveFocus()) << "Alt+A leaves the keys nowhere";
    typeText(QStringLiteral("page"));
    EXPECT_EQ(vm->query(), QStringLiteral("page"));

    // A click on the plain part of a card (no control there): the arrows walk the cards.
    QQuickItem *second = card(QStringLiteral("Page 1"));
    ASSERT_TRUE(second);
    QTest::mouseClick(view.get(), Qt::LeftButton, {}, second->mapToScene(QPointF(second->width() * 0.55, second->height() / 2)).toPoint());
    QTest::keyClick(view.get(), Qt::Key_Down);
    EXPECT_EQ(vm->keyboardIndexValue(), 0);
    EXPECT_EQ(vm->query(), QStringLiteral("page"));
    EXPECT_FALSE(input->hasActiveFocus());

    // Back in the field, then a click on a card's link: it opens, and the keys come to the cards.
    input->forceActiveFocus();
    QTest::keyClick(view.get(), Qt::Key_Down);
    ASSERT_EQ(vm->keyboardIndexValue(), 0) << "the field keeps its keys while it is edited";
    click(inCard(card(QStringLiteral("Page 2")), QStringLiteral("titleLink")));
    EXPECT_EQ(links.opened.size(), 1);
    QTest::keyClick(view.get(), Qt::Key_Down);
    EXPECT_EQ(vm->keyboardIndexValue(), 1);

    // Key moves far down the list: each focused card comes to the top, with a smooth scroll.
    auto *list = root->findChild<QQuickItem *>(QStringLiteral("cardList"));
    ASSERT_TRUE(list);
    for (int i = 0; i < 11; ++i)
        QTest::keyClick(view.get(), Qt::Key_Down);
    ASSERT_EQ(vm->keyboardIndexValue(), 12);
    QTest::qWait(16);
    const qreal midway = list->property("contentY").toReal();
    const auto focusedCard = [&]() -> QQuickItem * {
        for (QQuickItem *c : items(QStringLiteral("captureCard")))
            if (c->property("keyboardFocused").toBool())
                return c;
        return nullptr;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] {
        QQuickItem *focused = focusedCard();
        return focused && std::abs(focused->y() - list->property("contentY").toReal()) < 1;
    },
                                2000))
        << "the focused card is at " << (focusedCard() ? focusedCard()->y() : -1) << ", the list's top at "
        << list->property("contentY").toReal();
    EXPECT_LT(midway, list->property("contentY").toReal()) << "the list jumped instead of scrolling";
}

// Captures arriving while a key move scrolls its card to the top (above the list's
// top, in view, or below the card, at a random moment of the scroll) leave the list
// on the card of the capture the move focused, not on whichever card has that row
// by then. Random rounds from a fixed seed, printed with every failure.
TEST_F(LibraryViewsTest, CapturesArrivingDuringAKeyMoveLeaveTheFocusedCaptureAtTheTop)
{
    std::vector<Capture> pages;
    for (int i = 0; i < 60; ++i)
        pages.push_back(link(QStringLiteral("Page %1").arg(i), QStringLiteral("https://example.org/page/%1").arg(i), i * 10));
    show(pages, 5);
    QQuickItem *list = item(QStringLiteral("cardList"));
    ASSERT_TRUE(list);
    QObject *scroll = list->findChild<QObject *>(QStringLiteral("focusScroll"));
    ASSERT_TRUE(scroll);
    const auto scrolling = [&] { return scroll->property("running").toBool(); };
    const auto cardOf = [&](const QString &id) -> QQuickItem * {
        for (QQuickItem *c : items(QStringLiteral("captureCard")))
            if (c->property("captureId").toString().compare(id, Qt::CaseInsensitive) == 0)
                return c;
        return nullptr;
    };
    // The card of the capture at the list's top, once the scroll has ended.
    const auto atTheTop = [&](const QString &id) {
        waitUntil([&] { return !scrolling(); });
        QQuickItem *card = cardOf(id);
        return card && std::abs(card->y() - list->property("contentY").toReal()) < 1;
    };
    view->rootObject()->forceActiveFocus();

    const quint32 seed = 20261218;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    QRandomGenerator random(seed);
    int arrived = 0;
    int duringTheScroll = 0;
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        CaptureListModel *rows = vm->resultsModel();
        // From a card at the top, one card down or up.
        const int start = 1 + int(random.bounded(rows->count() - 14));
        vm->setKeyboardIndexValue(-1);
        vm->setKeyboardIndexValue(start);
        ASSERT_TRUE(atTheTop(rows->idAt(start)));
        const bool down = random.bounded(2) == 0;
        const QString focused = rows->idAt(down ? start + 1 : start - 1);
        const qreal from = list->property("contentY").toReal();
        QTest::keyClick(view.get(), down ? Qt::Key_Down : Qt::Key_Up);
        ASSERT_TRUE(scrolling());
        const qreal to = scroll->property("to").toReal();

        // Some way into the scroll, one to four captures arrive at random rows.
        const double share = 0.1 + random.bounded(0.7);
        waitUntil([&] { return !scrolling() || std::abs(list->property("contentY").toReal() - from) >= share * std::abs(to - from); });
        if (!scrolling())
            continue;
        CaptureListModel::Rows next = rows->rows();
        const int count = 1 + int(random.bounded(4));
        for (int i = 0; i < count; ++i) {
            const int at = int(random.bounded(int(next.size()) + 1));
            next.insert(next.begin() + at, std::make_shared<const Capture>(link(QStringLiteral("Arrived %1").arg(arrived),
                                                                                QStringLiteral("https://example.org/new/%1").arg(arrived), 0)));
            ++arrived;
        }
        rows->setRows(std::move(next));
        ++duringTheScroll;
        EXPECT_TRUE(atTheTop(focused)) << (cardOf(focused) ? cardOf(focused)->y() : -1) << " against the list's top at "
                                       << list->property("contentY").toReal();
    }
    EXPECT_GT(duringTheScroll, 0) << "no capture arrived while a scroll ran";
}

// While a card's rename field has the keys, a press on another card's control (its
// status control, which takes the click itself) leaves them there: the rename goes on
// and takes what is typed next. A press on another card's plain part ends the rename,
// which saves it, and hands the keys to the cards.
TEST_F(LibraryViewsTest, APressOnACardControlLeavesTheKeysInARenameFieldAndOneOnACardEndsTheRename)
{
    Capture waiting = link("Waiting page", "http://127.0.0.1:1/page", 20);
    waiting.status = Capture::Status::deferred;
    waiting.extractedBy = QStringLiteral("no_ai");
    show({screenshot("Board photo", 10), waiting});
    QQuickItem *shot = card(QStringLiteral("Board photo"));
    ASSERT_TRUE(shot);
    QMetaObject::invokeMethod(shot, "beginRename");
    QQuickItem *field = inCard(shot, "renameField");
    ASSERT_TRUE(field);
    waitUntil([&] { return field->hasActiveFocus(); });

    QQuickItem *other = card(QStringLiteral("Waiting page"));
    ASSERT_TRUE(other);
    click(inCard(other, "statusButton"));
    EXPECT_TRUE(field->hasActiveFocus()) << "the press took the keys from the rename field";
    ASSERT_TRUE(shot->property("isRenaming").toBool());
    typeText(QStringLiteral(" x"));
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("Board photo x"));

    QTest::mouseClick(view.get(), Qt::LeftButton, {}, other->mapToScene(QPointF(other->width() * 0.55, other->height() / 2)).toPoint());
    EXPECT_FALSE(shot->property("isRenaming").toBool());
    waitUntil([&] { return card(QStringLiteral("Board photo x")) != nullptr; });
    QTest::keyClick(view.get(), Qt::Key_Down);
    EXPECT_EQ(vm->keyboardIndexValue(), 0) << "the arrows walk the cards";
    waitUntil([&] { return !IngestQueue::shared().isRunning(); }, 20000);
}

TEST_F(LibraryViewsTest, OnTheCanvasTheArrowKeysWalkNeitherCardsNorTags)
{
    showTagged({taggedLink("Tagged page", "https://example.org/t", "focus", 10), link("Other page", "https://example.org/o", 20)});
    QTest::keyClick(view.get(), Qt::Key_Down);
    ASSERT_EQ(vm->keyboardIndexValue(), 0);

    showCanvas(2);
    EXPECT_EQ(vm->keyboardIndexValue(), -1);
    view->rootObject()->forceActiveFocus();
    for (Qt::Key key : {Qt::Key_Right, Qt::Key_Left, Qt::Key_Down, Qt::Key_Up, Qt::Key_Return})
        QTest::keyClick(view.get(), key);
    QTest::qWait(50);
    EXPECT_EQ(vm->activeTagText(), QString());
    EXPECT_EQ(vm->keyboardIndexValue(), -1);
    EXPECT_EQ(items("canvasTile").size(), 2);
    EXPECT_TRUE(links.opened.isEmpty());
}

TEST_F(LibraryViewsTest, TheStatusControlQueuesTheCaptureForEnrichment)
{
    Capture waiting = link("Waiting page", "http://127.0.0.1:1/page", 10);
    waiting.status = Capture::Status::deferred;
    waiting.extractedBy = QStringLiteral("no_ai");
    show({waiting});
    QQuickItem *c = card("Waiting page");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->property("statusInfo").toMap().value("hint").toString(), "Page saved · no AI set up · tap when ready");
    bool queued = false;
    click(inCard(c, "statusButton"));
    IngestQueue &queue = IngestQueue::shared();
    queued = queue.inFlight().contains(waiting.id) || queue.pending().contains(waiting.id);
    EXPECT_TRUE(queued || queue.isRunning());
    waitUntil([&] { return !queue.isRunning(); }, 20000);
}

TEST_F(LibraryViewsTest, TheBannerShowsItsMessageAsTextAndItsCloseButtonDismissesIt)
{
    NotificationService::shared().clear();
    show({link("Safe page", "https://example.org/a", 10)});
    QQuickItem *banner = item("notificationBanner");
    ASSERT_TRUE(banner);
    EXPECT_FALSE(banner->isVisible());
    const QString message = QStringLiteral("<img src=\"http://127.0.0.1:1/b.png\"> failed");
    NotificationService::shared().show(QStringLiteral("ID-1"), message);
    waitUntil([&] { return banner->isVisible(); });
    ASSERT_TRUE(banner->isVisible());
    QQuickItem *text = item("bannerText");
    EXPECT_EQ(text->property("text").toString(), message);
    EXPECT_EQ(text->property("textFormat").toInt(), 0); // plain text
    QTest::qWait(100);                                  // the banner's row is laid out on the next frame
    QQuickItem *toolbar = item("libraryToolbar");
    EXPECT_GE(banner->mapToScene({0, 0}).y(), toolbar->mapToScene({0, toolbar->height()}).y()) << "under the toolbar";
    click(item("bannerClose"));
    // The service lets go at once; the banner keeps its text while it fades and folds away.
    EXPECT_FALSE(NotificationService::shared().current().has_value());
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(text->property("text").toString(), message);
    waitUntil([&] { return !banner->isVisible() && banner->height() == 0; });
    EXPECT_EQ(banner->height(), 0);
    EXPECT_FALSE(banner->isVisible());
    EXPECT_FALSE(NotificationService::shared().current().has_value());
}

// Deleting from a card's menu never waits on the main thread for the
// database: with another connection holding the write lock the call returns
// at once, and the capture leaves the list once the lock is let go. A delete
// the database refuses leaves the capture where it is and says so in the
// library's banner (and the log).
TEST_F(LibraryViewsTest, DeletingNeverWaitsOnTheWriterAndAFailedDeleteSaysSo)
{
    NotificationService::shared().clear();
    const Capture gone = link("Gone page", "https://example.org/gone", 10);
    const Capture kept = link("Kept page", "https://example.org/kept", 20);
    show({gone, kept, link("Other page", "https://example.org/other", 30)});
    Database::pool()->write([](Connection &db) {
        db.execute(QStringLiteral("CREATE TRIGGER keep BEFORE DELETE ON captures WHEN old.title = 'Kept page' "
                                  "BEGIN SELECT RAISE(ABORT, 'row kept'); END"));
    });
    QQuickItem *banner = item("notificationBanner");
    ASSERT_TRUE(banner);
    const auto idOf = [](const Capture &c) { return c.id.toString(QUuid::WithoutBraces).toUpper(); };

    {
        Connection other(dbPath(), false);
        other.execute(QStringLiteral("BEGIN IMMEDIATE"));
        CaptureActionsObject::shared().remove(idOf(gone));
        // Back at once: the delete waits for the lock elsewhere.
        EXPECT_EQ(vm->resultsModel()->count(), 3);
        other.execute(QStringLiteral("COMMIT"));
    }
    const auto titles = [&] {
        QStringList shown;
        for (const auto &c : vm->cachedResults())
            shown << c->displayTitle();
        return shown.join(QStringLiteral(", ")).toStdString();
    };
    waitUntil([&] { return vm->resultsModel()->count() == 2; });
    EXPECT_EQ(titles(), "Kept page, Other page");
    EXPECT_FALSE(NotificationService::shared().current().has_value());

    CaptureActionsObject::shared().remove(idOf(kept));
    waitUntil([&] { return banner->isVisible(); });
    EXPECT_EQ(item("bannerText")->property("text").toString().toStdString(), "Couldn't delete the capture. Please try again.");
    EXPECT_EQ(titles(), "Kept page, Other page");
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("⚠️ delete failed: ")) && log.contains(QStringLiteral("row kept"))) << log.toStdString();
    NotificationService::shared().clear();
}

QByteArray pngBytes(const QColor &colour)
{
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return bytes;
}

// A site may serve a small file of huge dimensions (5000 × 5000 pixels in a
// few kilobytes): every picture from outside, on the card and on the tile, is
// kept at the size it is drawn, never at its own (a tile's page picture at
// its hero's width rounded up to 100, so a window resized within that step
// keeps it without fetching it again).
TEST_F(LibraryViewsTest, PicturesFromOutsideAreDecodedAtTheSizeTheyAreDrawn)
{
    QImage huge(5000, 5000, QImage::Format_RGB32);
    huge.fill(QColor(0x20, 0x40, 0x90));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(huge.save(&buffer, "PNG"));
    HttpTestServer server;
    server.route("GET", "/s2/favicons", HttpResponse::text(200, bytes, "image/png"));
    server.route("GET", "/huge.png", HttpResponse::text(200, bytes, "image/png"));
    Settings::setValue(QLatin1String(SettingKey::faviconServiceURL), server.baseUrl());
    Capture favicon = link("Favicon page", "https://huge.example.org/a", 10);
    Capture picture = link("Picture page", "https://huge.example.org/b", 20);
    picture.thumbnailURL = server.url("/huge.png");
    show({favicon, picture});

    // What an image item holds is its implicit size: the picture as decoded.
    const auto decodedWithin = [&](QQuickItem *image, qreal width, qreal height) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return image->property("status").toInt() == 1; }, 10000)) << "never loaded";
        EXPECT_LE(image->implicitWidth(), width);
        EXPECT_LE(image->implicitHeight(), height);
    };
    QQuickItem *cardIcon = inCard(card("Favicon page"), "cardFavicon");
    ASSERT_TRUE(cardIcon);
    decodedWithin(cardIcon, 24, 24);

    showCanvas(2);
    QQuickItem *tileIcon = inTile("Favicon page", "heroFavicon");
    QQuickItem *tilePicture = inTile("Picture page", "heroThumbnail");
    ASSERT_TRUE(tileIcon && tilePicture);
    decodedWithin(tileIcon, 88, 88);
    const qreal step = std::ceil(tilePicture->width() / 100) * 100;
    decodedWithin(tilePicture, step, step);
    EXPECT_LT(step, 400) << "the hero is as wide as the largest: nothing is shown";

    const auto fetched = [&] {
        const QList<HttpRequest> requests = server.requests();
        return std::count_if(requests.begin(), requests.end(), [](const HttpRequest &r) { return r.path == "/huge.png"; });
    };
    ASSERT_EQ(fetched(), 1);
    QQuickItem *canvas = item("canvasView");
    const qreal tileWidth = canvas->property("tileWidth").toReal();
    // A few points wider for each column, still within the step.
    const qreal more = std::min<qreal>(6, (step - tileWidth) / 2);
    ASSERT_GT(more, 0.5);
    view->resize(view->width() + int(std::ceil(more * canvas->property("columns").toInt())), view->height());
    waitUntil([&] { return canvas->property("tileWidth").toReal() > tileWidth; });
    ASSERT_EQ(std::ceil(canvas->property("tileWidth").toReal() / 100) * 100, step) << "resized past the step";
    QTest::qWait(200);
    EXPECT_EQ(fetched(), 1) << "fetched again for a hero a few points wider";
    EXPECT_EQ(tilePicture->property("status").toInt(), 1);
}

TEST_F(LibraryViewsTest, TilesPickTheirHeroAndFetchPicturesOnlyFromTheWeb)
{
    HttpTestServer server;
    server.route("GET", "/page.png", HttpResponse::text(200, pngBytes(Qt::darkGreen), "image/png"));
    server.route("GET", "/video.png", HttpResponse::text(200, pngBytes(Qt::darkRed), "image/png"));
    // A picture on disk that a file address would load if it were followed.
    QTemporaryDir dir;
    const QString localPicture = dir.filePath(QStringLiteral("local.png"));
    {
        QFile file(localPicture);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(pngBytes(Qt::yellow));
    }
    QImage board(1600, 900, QImage::Format_RGB32);
    board.fill(Qt::blue);
    const std::optional<QString> boardPath = ScreenshotStore::save(board);
    ASSERT_TRUE(boardPath);

    Capture page = link("Picture page", "https://www.example.org/page", 10);
    page.thumbnailURL = server.url("/page.png");
    Capture video = link("Video talk", "https://www.youtube.com/watch?v=abc", 20);
    video.kind = Capture::Kind::youtube;
    video.thumbnailURL = server.url("/video.png");
    Capture local = link("Local picture", "https://example.org/local", 30);
    local.thumbnailURL = QUrl::fromLocalFile(localPicture).toString();
    Capture note = capture("zebra crossings and other ideas", 40);
    Capture gone = link("Gone page", "https://gone.example.net/post", 50);
    gone.kind = Capture::Kind::urlUnreachable;
    Capture shot = screenshot("Board", 60);
    shot.localImagePath = boardPath;
    Capture missing = screenshot("Missing file", 70);
    show({page, video, local, note, gone, shot, missing});
    showCanvas(7);

    QQuickItem *picture = inTile("Picture page", "heroThumbnail");
    ASSERT_TRUE(picture);
    waitUntil([&] { return picture->isVisible(); });
    EXPECT_EQ(picture->property("status").toInt(), 1); // Image.Ready

    EXPECT_TRUE(inTile("Video talk", "playBadge")->isVisible());
    EXPECT_EQ(inTile("Video talk", "heroThumbnail")->property("source").toUrl(), QUrl());

    EXPECT_EQ(inTile("Local picture", "heroThumbnail")->property("source").toUrl(), QUrl());
    EXPECT_FALSE(inTile("Local picture", "heroThumbnail")->isVisible());
    EXPECT_FALSE(inTile("Local picture", "heroInitial")->isVisible()); // a failed picture: the background alone

    EXPECT_TRUE(inTile("zebra crossings and other ideas", "heroInitial")->isVisible());
    EXPECT_EQ(inTile("zebra crossings and other ideas", "heroInitial")->property("text").toString(), "Z");

    QQuickItem *notFetched = inTile("Gone page", "tileNotFetched");
    ASSERT_TRUE(notFetched);
    EXPECT_TRUE(notFetched->isVisible());
    EXPECT_EQ(notFetched->property("color").value<QColor>(), ZoColors().warning());
    EXPECT_FALSE(inTile("Picture page", "tileNotFetched")->isVisible());

    // The screenshot replaces its initial once loaded; the missing one keeps its letter.
    QQuickItem *shotHero = inTile("Board", "heroScreenshot");
    waitUntil([&] { return shotHero->isVisible(); });
    EXPECT_FALSE(inTile("Board", "webHero")->isVisible());
    EXPECT_TRUE(inTile("Missing file", "heroInitial")->isVisible());
    EXPECT_EQ(inTile("Missing file", "heroInitial")->property("text").toString(), "M");
    // A loaded screenshot is kept even when the capture's path changes afterwards.
    waitUntil([&] { return !tile("Board")->property("loadedFor").toString().isEmpty(); });
    tile("Board")->setProperty("localImagePath", *missing.localImagePath);
    QTest::qWait(200);
    EXPECT_TRUE(shotHero->isVisible());

    // Over a screenshot's hero, its file name; also when the file is missing.
    for (const auto &[title, path] : {std::pair{QStringLiteral("Board"), *boardPath},
                                      std::pair{QStringLiteral("Missing file"), *missing.localImagePath}}) {
        QQuickItem *caption = inTile(title, "heroCaption");
        QTest::mouseMove(view.get(), centreOf(inTile(title, "tileHero")));
        waitUntil([&] { return caption->opacity() == 1; }, 2000);
        EXPECT_EQ(caption->childItems().value(0)->property("text").toString(), path.section(u'/', -1))
            << title.toStdString();
    }

    QStringList asked;
    for (const HttpRequest &request : server.requests())
        asked << QString::fromLatin1(request.path);
    EXPECT_EQ(asked, QStringList({"/page.png"}));
}

TEST_F(LibraryViewsTest, TileMenusOfferTheCardActionsWithoutDeleteAndScreenshotsRenameInPlace)
{
    show({link("Plain link", "https://example.org/a", 10), screenshot("Old name", 20)});
    showCanvas(2);

    const struct {
        const char *title;
        QStringList items;
        bool pencil;
    } cases[] = {
        {"Plain link", {"Open in Browser", "Copy URL"}, false},
        {"Old name", {"Open in Image Viewer", "Rename", "Copy Text"}, true},
    };
    for (const auto &c : cases) {
        QQuickItem *t = tile(QString::fromLatin1(c.title));
        ASSERT_TRUE(t) << c.title;
        QTest::mouseMove(view.get(), centreOf(t));
        waitUntil([&] { return t->property("hovering").toBool(); });
        EXPECT_EQ(inTile(QString::fromLatin1(c.title), "tileRenameButton")->isVisible(), c.pencil) << c.title;
        click(inTile(QString::fromLatin1(c.title), "tileMenuButton"));
        QObject *menu = t->findChild<QObject *>("tileMenu");
        ASSERT_TRUE(menu) << c.title;
        waitUntil([&] { return menu->property("visible").toBool(); });
        EXPECT_EQ(menu->property("titles").toStringList(), c.items) << c.title;
        QTest::keyClick(view.get(), Qt::Key_Escape);
        waitUntil([&] { return !menu->property("visible").toBool(); });
    }

    // The menu's Rename opens the field with the title; Escape leaves it unchanged.
    QQuickItem *shot = tile("Old name");
    const QVariant renameItem = shot->findChild<QObject *>("tileMenu")->property("items").toList().at(1);
    ASSERT_EQ(renameItem.toMap().value("title").toString(), "Rename");
    QMetaObject::invokeMethod(shot, "performAction", Q_ARG(QVariant, renameItem));
    QQuickItem *field = inTile("Old name", "tileRenameField");
    waitUntil([&] { return field->hasActiveFocus(); });
    EXPECT_EQ(field->property("text").toString(), "Old name");
    typeText(QStringLiteral("xyz"));
    QTest::keyClick(view.get(), Qt::Key_Escape);
    EXPECT_FALSE(shot->property("isRenaming").toBool());
    QTest::qWait(300);
    EXPECT_TRUE(tile("Old name"));

    // The pencil opens it too; a click on the tile while renaming opens nothing and keeps the field.
    QTest::mouseMove(view.get(), centreOf(shot));
    waitUntil([&] { return inTile("Old name", "tileRenameButton")->isVisible(); });
    click(inTile("Old name", "tileRenameButton"));
    waitUntil([&] { return field->hasActiveFocus(); });
    click(inTile("Old name", "tileHero"));
    QTest::qWait(50);
    EXPECT_TRUE(links.opened.isEmpty());
    EXPECT_TRUE(shot->property("isRenaming").toBool());

    // A blank title saves nothing.
    QMetaObject::invokeMethod(field, "selectAll");
    QTest::keyClick(view.get(), Qt::Key_Delete);
    typeText(QStringLiteral("   "));
    QTest::keyClick(view.get(), Qt::Key_Return);
    EXPECT_FALSE(shot->property("isRenaming").toBool());
    QTest::qWait(300);
    EXPECT_TRUE(tile("Old name"));

    // A click elsewhere saves the field's text, trimmed, once the store republishes.
    QMetaObject::invokeMethod(shot, "beginRename");
    waitUntil([&] { return field->hasActiveFocus(); });
    QMetaObject::invokeMethod(field, "selectAll");
    typeText(QStringLiteral("  New name  "));
    QQuickItem *grid = item("canvasGrid");
    QTest::mouseClick(view.get(), Qt::LeftButton, {}, grid->mapToScene(QPointF(grid->width() / 2, grid->height() - 10)).toPoint());
    waitUntil([&] { return tile("New name") != nullptr; });
    EXPECT_TRUE(tile("New name"));
    EXPECT_TRUE(links.opened.isEmpty());

    // Clicking a tile opens its link.
    click(inTile("Plain link", "tileHero"));
    ASSERT_EQ(links.opened.size(), 1);
    EXPECT_EQ(links.opened[0], QUrl("https://example.org/a"));
}

TEST_F(LibraryViewsTest, TheTileFooterIsWhiteInTheLightSchemeAndTheDarkSurfaceInTheDark)
{
    show({link("Plain link", "https://example.org/a", 10), screenshot("Shot", 20)});
    showCanvas(2);
    QQuickItem *t = tile("Plain link");
    ASSERT_TRUE(t);
    const struct {
        AppearanceMode mode;
        QString footer;
    } cases[] = {{AppearanceMode::light, "#ffffff"}, {AppearanceMode::dark, "#3f3f46"}};
    for (const auto &c : cases) {
        ColorScheme::instance().setMode(c.mode);
        QTest::qWait(100);
        const QImage grab = view->grabWindow();
        // The footer's bottom padding, clear of its text and of the rounded corners.
        const QPoint inFooter = t->mapToScene(QPointF(t->width() - 30, t->height() - 5)).toPoint();
        EXPECT_EQ(grab.pixelColor(inFooter).name(), c.footer);
        // The title keeps the scheme's own text colour, readable on that footer.
        EXPECT_EQ(inTile("Plain link", "tileTitle")->property("color").value<QColor>(), ZoColors().onSurface()) << c.footer.toStdString();
        // The screenshot's white file name stays on a dark backdrop in both schemes.
        const QColor caption = inTile("Shot", "heroCaption")->property("color").value<QColor>();
        EXPECT_LT(caption.lightnessF(), 0.2) << c.footer.toStdString();
        EXPECT_NEAR(caption.alphaF(), 0.8, 0.01);
    }
    ColorScheme::instance().setMode(AppearanceMode::light);
}

// WCAG contrast of two opaque colours.
double contrast(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The capture panel's "↩ save" hint reads on the panel's tinted surface in both schemes.
TEST(CaptureBarLook, TheSaveHintIsReadableInBothSchemes)
{
    for (AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
        ColorScheme::instance().setMode(mode);
        QQuickView view;
        installDesignFonts();
        setUpDesignComponents(*view.engine());
        view.setColor(ColorScheme::instance().dark() ? QColor(0x18, 0x18, 0x1B) : QColor(0xF7, 0xF4, 0xED));
        view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Quenlo/Shell/CaptureBar.qml")));
        ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
        view.rootObject()->setProperty("text", QStringLiteral("a thought"));
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        QQuickItem *hint = view.rootObject()->findChild<QQuickItem *>(QStringLiteral("hint"));
        ASSERT_TRUE(hint && hint->isVisible());
        QTest::qWait(100);
        const QImage grab = view.grabWindow();
        // The capsule just inside its top edge, clear of the text.
        const QColor capsule = grab.pixelColor(hint->mapToScene(QPointF(hint->width() / 2, 2)).toPoint());
        QColor text = hint->findChild<QQuickItem *>(QStringLiteral("hintText"))->property("color").value<QColor>();
        EXPECT_GE(contrast(text, capsule), 4.5) << (mode == AppearanceMode::dark ? "dark " : "light ")
                                                << text.name().toStdString() << " on " << capsule.name().toStdString();
    }
    ColorScheme::instance().setMode(AppearanceMode::light);
}

// A card whose capture is being extracted spins in place of its status control,
// standing out from the card as much in the dark scheme as in the light.
TEST_F(LibraryViewsTest, TheExtractionSpinnerStandsOutFromItsCardInBothSchemes)
{
    Capture reading = link("Being read", "https://example.org/reading", 10);
    reading.status = Capture::Status::extracting;
    show({reading});
    const auto lightAgain = qScopeGuard([] { ColorScheme::instance().setMode(AppearanceMode::light); });
    QQuickItem *spinner = inCard(card("Being read"), "statusSpinner");
    ASSERT_TRUE(spinner);
    double standsOut[2] = {};
    for (const bool dark : {false, true}) {
        ColorScheme::instance().setMode(dark ? AppearanceMode::dark : AppearanceMode::light);
        const QRect box = spinner->mapRectToScene(QRectF(0, 0, spinner->width(), spinner->height())).toAlignedRect();
        // The card beside the spinner, once the scheme's fill has settled there.
        const QPoint beside(box.left() - 8, box.center().y());
        QColor fill;
        waitUntil([&] {
            const QColor now = view->grabWindow().pixelColor(beside);
            const bool settled = now == fill && (luminance(now) < 0.5) == dark;
            fill = now;
            return settled;
        });
        // Its dots fill one by one and empty again: the most any pixel stands
        // out over a turn, in grabs enough to see each dot (a loaded machine
        // grabs slowly).
        QElapsedTimer turn;
        turn.start();
        double &most = standsOut[dark];
        for (int grabs = 0; (turn.elapsed() < 2500 || grabs < 40) && turn.elapsed() < 20000; ++grabs) {
            const QImage grab = view->grabWindow();
            for (int y = box.top(); y <= box.bottom(); ++y)
                for (int x = box.left(); x <= box.right(); ++x)
                    most = std::max(most, contrast(grab.pixelColor(x, y), fill));
            QTest::qWait(40);
        }
        EXPECT_GE(most, 4.5) << (dark ? "dark: " : "light: ") << "the spinner stands out " << most << ":1 from " << fill.name().toStdString();
    }
    EXPECT_GT(standsOut[true], standsOut[false] * 0.7) << "dark " << standsOut[true] << ":1, light " << standsOut[false] << ":1";
}

TEST_F(LibraryViewsTest, TheCanvasShowsNoMatchesForASearchWithoutResults)
{
    show({link("Plain link", "https://example.org/a", 10)});
    showCanvas(1);
    QQuickItem *empty = item("canvasEmptyState");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->isVisible());
    vm->setQuery("nothingmatchesthis");
    waitUntil([&] { return empty->isVisible(); });
    EXPECT_EQ(empty->property("title").toString(), "No matches");
    EXPECT_EQ(empty->property("subtitle").toString(), "Try fewer words, or clear the tag filter.");
    EXPECT_EQ(empty->property("iconName").toString(), "magnifyingglass");
}

TEST_F(LibraryViewsTest, CardThumbnailsShowTheFileOrAWebPictureElseTheCameraPlaceholder)
{
    HttpTestServer server;
    server.route("GET", "/shot.png", HttpResponse::text(200, pngBytes(Qt::darkCyan), "image/png"));
    QImage wide(1600, 900, QImage::Format_RGB32);
    wide.fill(Qt::green);
    const std::optional<QString> saved = ScreenshotStore::save(wide);
    ASSERT_TRUE(saved);

    Capture withFile = screenshot("With file", 10);
    withFile.localImagePath = saved;
    Capture remote = screenshot("From the web", 20);
    remote.localImagePath.reset();
    remote.thumbnailURL = server.url("/shot.png");
    Capture missing = screenshot("File gone", 30);
    Capture nothing = screenshot("No picture", 40);
    nothing.localImagePath.reset();
    show({withFile, remote, missing, nothing});

    const struct {
        const char *title;
        bool picture;
    } cases[] = {{"With file", true}, {"From the web", true}, {"File gone", false}, {"No picture", false}};
    for (const auto &c : cases) {
        QQuickItem *image = inCard(card(QString::fromLatin1(c.title)), "thumbnailImage");
        QQuickItem *placeholder = inCard(card(QString::fromLatin1(c.title)), "thumbnailPlaceholder");
        ASSERT_TRUE(image && placeholder) << c.title;
        if (c.picture)
            waitUntil([&] { return image->isVisible(); });
        else
            QTest::qWait(200);
        EXPECT_EQ(image->isVisible(), c.picture) << c.title;
        EXPECT_EQ(placeholder->isVisible(), !c.picture) << c.title;
    }
    EXPECT_EQ(server.requestCount(), 1);
    // The file's picture is the card's square, cut from the middle of the wide picture.
    QQuickItem *image = inCard(card("With file"), "thumbnailImage");
    EXPECT_EQ(image->property("sourceSize").toSize().width(), image->property("sourceSize").toSize().height());

    // A loaded picture stays when the path changes afterwards; one not yet loaded follows the path.
    const QUrl loaded = image->property("source").toUrl();
    waitUntil([&] { return !inCard(card("With file"), "captureThumbnail")->property("loadedFor").toString().isEmpty(); });
    inCard(card("With file"), "captureThumbnail")->setProperty("localImagePath", *missing.localImagePath);
    QTest::qWait(200);
    EXPECT_EQ(image->property("source").toUrl(), loaded);
    EXPECT_TRUE(image->isVisible());
    QQuickItem *gone = inCard(card("File gone"), "thumbnailImage");
    inCard(card("File gone"), "captureThumbnail")->setProperty("localImagePath", *saved);
    waitUntil([&] { return gone->isVisible(); });
    EXPECT_TRUE(gone->isVisible());
}

TEST_F(LibraryViewsTest, TheTitleWithItsArrowIsOneHandCursorAreaAndALinkThatDoesNotParseShowsThePlainTitle)
{
    Capture spaced = link("Spaced link", "https://exa mple.org/a", 20);
    Capture word = link("Not a link", "just words", 30);
    show({link("Safe page", "https://example.org/a", 10), spaced, word});

    // A source that is no web address gives the plain title: nothing to click, nothing to open.
    for (const QString &title : {QStringLiteral("Spaced link"), QStringLiteral("Not a link")}) {
        QQuickItem *c = card(title);
        ASSERT_TRUE(c) << title.toStdString();
        EXPECT_TRUE(inCard(c, "cardPlainTitle")->isVisible()) << title.toStdString();
        EXPECT_FALSE(inCard(c, "titleLink")->isVisible()) << title.toStdString();
        click(inCard(c, "cardPlainTitle"));
    }
    QTest::qWait(50);
    EXPECT_TRUE(links.opened.isEmpty());

    // The arrow belongs to the title: the hand shows over it and a click there opens the link.
    QQuickItem *safe = card("Safe page");
    QQuickItem *arrow = inCard(safe, "cardTitleArrow");
    ASSERT_TRUE(arrow);
    QTest::mouseMove(view.get(), centreOf(arrow));
    waitUntil([&] { return view->cursor().shape() == Qt::PointingHandCursor; }, 2000);
    EXPECT_EQ(view->cursor().shape(), Qt::PointingHandCursor);
    click(arrow);
    ASSERT_EQ(links.opened.size(), 1);
    EXPECT_EQ(links.opened[0], QUrl("https://example.org/a"));
}

TEST_F(LibraryViewsTest, TheStatusTipIsDarkAndUnderTheControlAndAScreenshotTitleNamesItsFile)
{
    Capture shot = screenshot("A shot", 20);
    show({link("Safe page", "https://example.org/a", 10), shot});

    // The status hint: white 12-pt text on black, its top 24 under the control's bottom
    // less its own height (bottom edges aligned, then moved down).
    QQuickItem *c = card("Safe page");
    QQuickItem *status = inCard(c, "statusButton");
    ASSERT_TRUE(status);
    // The card can still settle (its picture, the list's layout) after it is found: the
    // pointer follows the control, as a resting hand would, until the tip opens.
    QPoint at = centreOf(status);
    QTest::mouseMove(view.get(), at);
    QObject *tip = nullptr;
    waitUntil([&] {
        if (const QPoint now = centreOf(status); now != at)
            QTest::mouseMove(view.get(), at = now);
        tip = c->findChild<QObject *>("statusTooltip");
        return tip && tip->property("opened").toBool();
    });
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->property("text").toString(), "Extracted · AI · tap to redo");
    const double height = tip->property("height").toDouble();
    EXPECT_DOUBLE_EQ(tip->property("y").toDouble(), status->height() - height + 24);
    auto *background = tip->property("background").value<QQuickItem *>();
    auto *content = tip->property("contentItem").value<QQuickItem *>();
    ASSERT_TRUE(background && content);
    EXPECT_EQ(background->property("color").value<QColor>(), QColor::fromRgbF(0, 0, 0, 0.85f));
    EXPECT_EQ(background->property("radius").toDouble(), 4);
    EXPECT_EQ(content->property("color").value<QColor>(), QColor(Qt::white));
    EXPECT_EQ(content->property("font").value<QFont>().pixelSize(), 12);
    QTest::mouseMove(view.get(), centreOf(inCard(c, "titleLink")));
    waitUntil([&] { return !c->findChild<QObject *>("statusTooltip"); });

    // A screenshot's title names its file while the pointer is on it.
    QQuickItem *titleLink = inCard(card("A shot"), "titleLink");
    ASSERT_TRUE(titleLink);
    QTest::mouseMove(view.get(), centreOf(titleLink));
    const QQmlProperty tipShown(titleLink, QStringLiteral("ToolTip.visible"), qmlContext(titleLink));
    waitUntil([&] { return tipShown.read().toBool(); });
    EXPECT_EQ(QQmlProperty::read(titleLink, QStringLiteral("ToolTip.text"), qmlContext(titleLink)).toString(),
              shot.localImagePath->section(u'/', -1));
}

TEST_F(LibraryViewsTest, DeleteIsTheDestructiveItemOfTheCardMenu)
{
    show({link("Safe page", "https://example.org/a", 10)});
    QQuickItem *c = card("Safe page");
    QMetaObject::invokeMethod(c, "openMenu");
    QObject *menu = c->findChild<QObject *>("cardMenu");
    ASSERT_TRUE(menu);
    waitUntil([&] { return menu->property("visible").toBool(); });
    const QColor destructive = QQmlExpression(qmlContext(c), c, QStringLiteral("ZoColors.destructive")).evaluate().value<QColor>();
    const auto textColor = [&](const QString &title) {
        QObject *item = all(QStringLiteral("menuItem:") + title, view->contentItem()).value(0);
        return item ? item->property("palette").value<QObject *>()->property("windowText").value<QColor>() : QColor();
    };
    EXPECT_EQ(textColor("Delete"), destructive);
    EXPECT_NE(textColor("Copy URL"), destructive);
    EXPECT_TRUE(textColor("Copy URL").isValid());
}

// Qt's own menus and help tips open in the scheme of the moment, whichever way it last
// changed: the card's and the tile's action menus and the "Rename" tip are dark with
// light text in the dark scheme, light with dark text in the light one. One that is open
// when the scheme changes stays readable.
TEST_F(LibraryViewsTest, MenusAndHelpTipsOpenInTheScheme)
{
    show({link("Safe page", "https://example.org/a", 10), screenshot("Whiteboard", 20)});
    const auto lightAgain = qScopeGuard([] { ColorScheme::instance().setMode(AppearanceMode::light); });
    // `open` shows the popup and gives it; `close` takes it away again.
    const auto expectOpensInTheScheme = [&](const char *what, const std::function<QObject *()> &open,
                                            const std::function<void(QObject *)> &close) {
        for (AppearanceMode mode : {AppearanceMode::dark, AppearanceMode::light, AppearanceMode::dark}) {
            const bool dark = mode == AppearanceMode::dark;
            ColorScheme::instance().setMode(mode);
            QObject *popup = open();
            ASSERT_TRUE(popup) << what;
            waitUntil([&] { return popup->property("opened").toBool(); });
            QTest::qWait(50);
            PopupLook look = popupLook(view->grabWindow(), *popup);
            const std::string seen = std::string(what) + (dark ? " in dark: " : " in light: ") + look.fill.name().toStdString();
            EXPECT_EQ(luminance(look.fill) < 0.3, dark) << seen;
            EXPECT_GT(look.textStandOut, 0.5) << seen;
            ColorScheme::instance().setMode(dark ? AppearanceMode::light : AppearanceMode::dark);
            QTest::qWait(50);
            look = popupLook(view->grabWindow(), *popup);
            EXPECT_GT(look.textStandOut, 0.5) << seen << ", then the scheme changed";
            close(popup);
            waitUntil([&] { return !popup->property("visible").toBool(); });
        }
    };

    QQuickItem *c = card("Safe page");
    ASSERT_TRUE(c);
    const auto escape = [&](QObject *) { QTest::keyClick(view.get(), Qt::Key_Escape); };
    expectOpensInTheScheme(
        "the card's menu",
        [&] {
            QMetaObject::invokeMethod(c, "openMenu");
            return c->findChild<QObject *>("cardMenu");
        },
        escape);

    QQuickItem *rename = inCard(card("Whiteboard"), "renameButton");
    ASSERT_TRUE(rename);
    expectOpensInTheScheme(
        "the Rename tip",
        [&]() -> QObject * {
            QTest::mouseMove(view.get(), centreOf(rename));
            QObject *tip = nullptr;
            waitUntil([&] {
                tip = QQmlProperty::read(rename, QStringLiteral("ToolTip.toolTip"), qmlContext(rename)).value<QObject *>();
                return tip && tip->property("visible").toBool();
            });
            EXPECT_EQ(tip ? tip->property("text").toString() : QString(), QStringLiteral("Rename"));
            return tip;
        },
        [&](QObject *) { QTest::mouseMove(view.get(), centreOf(c)); });

    showCanvas(2);
    QQuickItem *t = tile("Safe page");
    ASSERT_TRUE(t);
    expectOpensInTheScheme(
        "the tile's menu",
        [&] {
            QTest::mouseMove(view.get(), centreOf(t));
            waitUntil([&] { return t->property("hovering").toBool(); });
            click(inTile("Safe page", "tileMenuButton"));
            return t->findChild<QObject *>("tileMenu");
        },
        escape);
}

TEST_F(LibraryViewsTest, TheCanvasTileShowsTheHandCursor)
{
    show({link("Safe page", "https://example.org/a", 10)});
    showCanvas(1);
    QTest::mouseMove(view.get(), centreOf(tile("Safe page")));
    waitUntil([&] { return view->cursor().shape() == Qt::PointingHandCursor; }, 2000);
    EXPECT_EQ(view->cursor().shape(), Qt::PointingHandCursor);
}

// Tiles made and let go as the canvas scrolls, and a tile whose shadow rises
// under the pointer, draw with the shaders the grid already holds: the renderer
// keeps every shader it is given for the rest of the process, so an effect that
// builds one of its own for each tile (or for each step of a rise) grows the
// process by hundreds of megabytes over a long scroll, and gives none of it back.
// Effects run only where the renderer runs shaders: run on Xvfb
// (LibraryViewsOnXvfb.*), skipped under the software renderer.
TEST_F(LibraryViewsTest, TilesMadeAsTheCanvasScrollsOrRaisedUnderThePointerBuildNoShaders)
{
    std::vector<Capture> captures;
    for (int i = 0; i < 90; ++i)
        captures.push_back(link(QStringLiteral("Tile %1").arg(i), QStringLiteral("https://example.org/tile/%1").arg(i), i * 60));
    show(captures, 3);
    ASSERT_FALSE(HasFatalFailure());
    if (view->rendererInterface()->graphicsApi() == QSGRendererInterface::Software)
        GTEST_SKIP() << "the software renderer runs no shaders: run on Xvfb (LibraryViewsOnXvfb)";
    vm->setViewMode(LibraryViewModel::ViewMode::canvas);
    QQuickItem *grid = item("canvasGrid");
    ASSERT_TRUE(grid);
    waitUntil([&] { return items(QStringLiteral("canvasTile")).size() >= 3; });

    // Every shader the tiles' effects draw with now.
    QSet<QString> shaders;
    const std::function<void(QQuickItem *)> gather = [&](QQuickItem *from) {
        for (QQuickItem *child : from->childItems()) {
            if (child->inherits("QQuickShaderEffect"))
                for (const char *stage : {"fragmentShader", "vertexShader"})
                    if (const QUrl url = child->property(stage).toUrl(); !url.isEmpty())
                        shaders.insert(url.toString());
            gather(child);
        }
    };
    const auto gatherTiles = [&] {
        for (QQuickItem *t : items(QStringLiteral("canvasTile")))
            gather(t);
    };
    // The first tiles' effects, made once the renderer is known.
    QTest::qWait(300);
    gatherTiles();
    const QSet<QString> first = shaders;
    ASSERT_FALSE(first.isEmpty()) << "the tiles draw no effect";

    // Rows of new tiles, page by page.
    for (int page = 1; page <= 8; ++page) {
        grid->setProperty("contentY", grid->property("originY").toReal() + page * grid->height());
        QTest::qWait(60);
        gatherTiles();
    }
    // A tile raised under the pointer and let down again, its shadow gathered as it moves.
    QQuickItem *raised = items(QStringLiteral("canvasTile")).value(0);
    ASSERT_TRUE(raised);
    for (const QPoint to : {centreOf(raised), QPoint(1, 1)}) {
        QTest::mouseMove(view.get(), to);
        for (int frame = 0; frame < 12; ++frame) {
            QTest::qWait(16);
            gather(raised);
        }
    }
    const QStringList added = QStringList((shaders - first).values());
    EXPECT_TRUE(added.isEmpty()) << added.size() << " shaders built after the first tiles', e.g. " << added.value(0).toStdString();
}

// Where effects draw, a tile's page picture follows the tile's rounded top
// corners and meets its footer square; a tile without a picture draws its
// background round as well. Run on Xvfb (LibraryViewsOnXvfb.*), skipped under
// the software renderer, which draws pictures square.
TEST_F(LibraryViewsTest, ATilePictureFollowsTheTilesTopCornersAndMeetsItsFooterSquare)
{
    HttpTestServer server;
    server.route("GET", "/red.png", HttpResponse::text(200, pngBytes(Qt::red), "image/png"));
    Capture pictured = link("Pictured page", "https://example.org/pictured", 10);
    pictured.thumbnailURL = server.url("/red.png");
    Capture plain = link("Plain page", "https://example.org/plain", 20);
    plain.contentType = QStringLiteral("news"); // a red background of its own (#c0654a)
    show({pictured, plain});
    ASSERT_FALSE(HasFatalFailure());
    if (view->rendererInterface()->graphicsApi() == QSGRendererInterface::Software)
        GTEST_SKIP() << "the software renderer draws pictures square: run on Xvfb (LibraryViewsOnXvfb)";
    showCanvas(2);
    QQuickItem *picture = inTile("Pictured page", "heroThumbnail");
    ASSERT_TRUE(picture);
    waitUntil([&] { return picture->isVisible(); });
    QTest::qWait(100);
    const QImage grab = view->grabWindow();
    const auto at = [&](const QString &title, qreal x, qreal y) {
        QQuickItem *hero = inTile(title, "tileHero");
        const QPointF point = hero->mapToScene(QPointF(x, y));
        return grab.pixelColor(int(point.x() * grab.devicePixelRatio()), int(point.y() * grab.devicePixelRatio()));
    };
    for (const QString &title : {QStringLiteral("Pictured page"), QStringLiteral("Plain page")}) {
        SCOPED_TRACE(title.toStdString());
        QQuickItem *hero = inTile(title, "tileHero");
        const qreal w = hero->width(), h = hero->height();
        // The hero itself, and its lower corners next to the footer: the picture's red.
        for (const QPointF p : {QPointF(w / 2, h / 2), QPointF(1, h - 2), QPointF(w - 2, h - 2)})
            EXPECT_GT(at(title, p.x(), p.y()).red() - at(title, p.x(), p.y()).blue(), 80) << p.x() << "," << p.y();
        // The very top corners lie outside the rounding: not red.
        for (const QPointF p : {QPointF(1, 1), QPointF(w - 2, 1)})
            EXPECT_LT(at(title, p.x(), p.y()).red() - at(title, p.x(), p.y()).blue(), 40)
                << p.x() << "," << p.y() << " " << at(title, p.x(), p.y()).name().toStdString();
    }
}

TEST_F(LibraryViewsTest, ClickingAScreenshotWhoseFileIsGoneLogsWhereItLookedAndStillOpens)
{
    Capture shot = screenshot("Lost shot", 10);
    shot.raw = QStringLiteral("the raw text");
    // Seven other files in the folder: the listing names five at most.
    const QString folder = Paths::screenshotsDirectory();
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto others = [&](int i) { return folder + QStringLiteral("/other-%1.png").arg(i); };
    const auto removeOthers = qScopeGuard([&] {
        for (int i = 0; i < 7; ++i)
            QFile::remove(others(i));
    });
    for (int i = 0; i < 7; ++i) {
        QFile other(others(i));
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    }
    show({shot});
    FileLogger::flush();
    const qsizetype logStart = readAll(FileLogger::logFilePath()).size();

    EXPECT_TRUE(CaptureActionsObject::shared().openCapture(shot.id.toString(QUuid::WithoutBraces)));
    ASSERT_EQ(links.opened.size(), 1);
    const QString file = Paths::dataDirectory() + u'/' + *shot.localImagePath;
    EXPECT_EQ(links.opened[0], QUrl::fromLocalFile(file));

    FileLogger::flush();
    const QString log = QString::fromUtf8(readAll(FileLogger::logFilePath()).mid(logStart));
    const QStringList expected = {
        QStringLiteral("🖱️ Screenshot button CLICKED"),
        QStringLiteral("  capture.id: ") + shot.id.toString(QUuid::WithoutBraces).toUpper(),
        QStringLiteral("  capture.raw: the raw text"),
        QStringLiteral("  localImagePath at click time: ") + *shot.localImagePath,
        QStringLiteral("  Resolved URL: ") + file,
        QStringLiteral("  File exists at path: false"),
        QStringLiteral("  ✗ FILE NOT FOUND - checking alternatives:"),
        QStringLiteral("    In regular Store.dataURL: ") + file + QStringLiteral(" — exists: false"),
        QStringLiteral("    Files in DEBUG screenshots dir (") + folder + QStringLiteral("):"),
        QStringLiteral("  Checking current Store.shared state:"),
        QStringLiteral("    Current in Store: localImagePath=") + *shot.localImagePath,
        QStringLiteral("  NSWorkspace.open result: true"),
    };
    qsizetype from = 0;
    for (const QString &line : expected) {
        const qsizetype at = log.indexOf(QStringLiteral("[CaptureCard.qml] ") + line + u'\n', from);
        EXPECT_GE(at, 0) << "missing or out of order: " << line.toStdString() << "\n"
                         << log.toStdString();
        if (at >= 0)
            from = at;
    }
    EXPECT_EQ(log.count(QStringLiteral("[CaptureCard.qml]       - other-")), 5) << log.toStdString();
}

} // namespace

#include "LibraryViewsTests.moc"
