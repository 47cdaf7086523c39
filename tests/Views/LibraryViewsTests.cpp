// The library window's content on screen (offscreen), over a real store on a
// SQLite file: search, cards and their menu, the Ask answer's rendering, the
// empty states, the canvas and the safety of links and texts.
#include "Models/StoreTestFixture.h"
#include "Platform/Settings.h"
#include "Services/IngestQueue.h"
#include "Services/NotificationService.h"
#include "Views/AppEvents.h"
#include "Views/Components/DesignComponents.h"
#include "Views/Library/CaptureActions.h"
#include "Views/Library/LibraryViewModel.h"
#include "Views/Library/LibraryViews.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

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
    }
    void TearDown() override
    {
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

    void show(const std::vector<Capture> &captures)
    {
        seed(captures);
        Store &s = open();
        settle();
        CaptureActionsObject::shared().setStore(&s);
        view = std::make_unique<QQuickView>();
        installDesignFonts();
        setUpDesignComponents(*view->engine());
        setUpLibraryViews(*view->engine());
        static bool events = false;
        if (!events) {
            events = true;
            qmlRegisterSingletonType<AppEvents>("Quenlo.Shell", 1, 0, "AppEvents", [](QQmlEngine *, QJSEngine *) -> QObject * {
                QQmlEngine::setObjectOwnership(&AppEvents::shared(), QQmlEngine::CppOwnership);
                return &AppEvents::shared();
            });
        }
        view->setInitialProperties({{QStringLiteral("store"), QVariant::fromValue<QObject *>(&s)}});
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->resize(980, 640);
        view->setSource(QUrl(QStringLiteral("qrc:/Quenlo/Library/src/Views/Library/LibraryView.qml")));
        ASSERT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
        QMetaObject::invokeMethod(view->rootObject(), "bind");
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        vm = view->rootObject()->property("vm").value<LibraryViewModel *>();
        ASSERT_TRUE(vm);
        waitUntil([&] { return vm->resultsModel()->count() == int(captures.size()); });
        waitUntil([&] { return items(QStringLiteral("captureCard")).size() == int(captures.size()); });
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

TEST_F(LibraryViewsTest, AnEmptyLibraryShowsNothingCapturedYet)
{
    show({});
    QQuickItem *empty = item("emptyState");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->property("title").toString(), "Nothing captured yet");
    EXPECT_EQ(empty->property("subtitle").toString(), "Press Alt+Space to save an idea.");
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
             {"http://example.org", true}, {"HTTPS://example.org/x", true}, {"javascript:alert(1)", false},
             {"file:///etc/passwd", false}, {"data:text/html,hi", false}, {"ftp://example.org", false},
             {"http://", false}, {"", false}})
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
    QMetaObject::invokeMethod(c, "performAction", Q_ARG(QVariant, 1), Q_ARG(QVariant, QStringLiteral("Copy URL")));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://example.org/a");
    EXPECT_EQ(c->property("copiedCount").toInt(), 1);
    QQuickItem *copied = inCard(c, "copiedParticle");
    waitUntil([&] { return copied->opacity() > 0.5; }, 1000);
    EXPECT_GT(copied->opacity(), 0.5);
    EXPECT_TRUE(links.opened.isEmpty());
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
    struct Case { Capture::Status status; std::optional<QString> by; Capture::Kind kind; QString icon; QString hint; };
    const std::vector<Case> cases = {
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
    QSignalSpy asked(vm, &LibraryViewModel::showAskChanged);
    QTest::keyClick(view.get(), Qt::Key_Return, Qt::ControlModifier);
    // Without a provider the ask fails at once and may close its pane again before a
    // poll could see it open: the change signal is what shows the pane was asked for.
    waitUntil([&] { return asked.size() >= 1; }, 2000);
    waitUntil([&] { return vm->runningAsks() == 0; }, 10000);

    vm->setShowAsk(true);
    vm->setStreamedAnswer(QStringLiteral("Ownership moves checks to compile time.\n\n  \n**No** pauses ![t](http://127.0.0.1:1/t.png)"));
    waitUntil([&] { return item("answerLine1") != nullptr; });
    ASSERT_TRUE(item("askPane"));
    ASSERT_TRUE(item("answerLine0"));
    ASSERT_TRUE(item("answerLine1"));
    EXPECT_FALSE(item("answerLine2"));
    EXPECT_FALSE(item("answerLine1")->property("text").toString().contains("<img"));
    EXPECT_TRUE(item("askAnswer")->isVisible());

    field->setProperty("text", "what is ownership?");
    EXPECT_FALSE(vm->showAsk());
    EXPECT_TRUE(vm->streamedAnswer().isEmpty());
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
    queued = queue.inFlight().contains(waiting.id) || std::any_of(queue.pending().begin(), queue.pending().end(),
                                                                   [&](const Capture &p) { return p.id == waiting.id; });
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
    QTest::qWait(100); // the banner's row is laid out on the next frame
    click(item("bannerClose"));
    waitUntil([&] { return !banner->isVisible(); });
    EXPECT_FALSE(banner->isVisible());
    EXPECT_FALSE(NotificationService::shared().current().has_value());
}

} // namespace

#include "LibraryViewsTests.moc"
