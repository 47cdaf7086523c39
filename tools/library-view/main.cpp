// Draws the library window's content to a PNG over a seeded library of its own
// (a temporary data folder), for `make screenshots`: the sidebar expanded, a
// banner, and in the list view the Ask pane with an answer, revealed word by word
// as a provider's answer arrives, and its source; --long-answer reveals one longer
// than its card, which then scrolls; --menu opens the newest capture's action menu;
// --whole-list shows every capture's card (one spins, being extracted), without a search.
//   quenlo-library-view [--dark|--light] [--canvas] [--collapsed] [--tag TAG] [--key SYMBOL] [--long-answer]
//                       [--menu] [--whole-list] --grab FILE
#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"
#include "Models/Store.h"
#include "Platform/Settings.h"
#include "Services/AIService.h"
#include "Services/KeyStore.h"
#include "Services/NotificationService.h"
#include "Services/Screenshots/ScreenshotStore.h"
#include "Views/Components/ColorScheme.h"
#include "Views/Components/DesignComponents.h"
#include "Views/Library/LibraryViewModel.h"
#include "Views/Library/LibraryViews.h"
#include "Views/Shell/ShellViews.h"
#include "../GrabOnce.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

namespace {
Capture seeded(const QString &title, Capture::Kind kind, std::optional<QString> url, Capture::Status status,
               std::optional<QString> by, int minutesAgo, QStringList tags)
{
    Capture c(url.value_or(title), kind, url);
    c.title = title;
    c.pageTitle = title;
    c.status = status;
    c.extractedBy = by;
    c.tags = tags;
    c.createdAt = Capture::nowMilliseconds().addSecs(-60 * minutesAgo);
    return c;
}
} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    QGuiApplication app(argc, argv);
    DrawingToolOptions options;
    const QCommandLineOption canvas(QStringLiteral("canvas"), QStringLiteral("Show the canvas grid."));
    options.parser.addOption(canvas);
    const QCommandLineOption collapsed(QStringLiteral("collapsed"), QStringLiteral("Leave the sidebar collapsed."));
    const QCommandLineOption tag(QStringLiteral("tag"), QStringLiteral("Filter by this tag."), QStringLiteral("tag"));
    const QCommandLineOption key(QStringLiteral("key"), QStringLiteral("Show this symbol in the key HUD."), QStringLiteral("symbol"));
    const QCommandLineOption longAnswer(QStringLiteral("long-answer"), QStringLiteral("Reveal an answer longer than its card."));
    const QCommandLineOption menu(QStringLiteral("menu"), QStringLiteral("Open the first capture's action menu."));
    const QCommandLineOption wholeList(QStringLiteral("whole-list"), QStringLiteral("List every capture, without a search."));
    options.parser.addOptions({collapsed, tag, key, longAnswer, menu, wholeList});
    options.process(app);

    // No picture of the window reaches outside: favicons ask a closed loopback port.
    Settings::setValue(QLatin1String(SettingKey::faviconServiceURL), QStringLiteral("http://127.0.0.1:9"));
    // Keys in memory, none stored: the window as a user without a key sees it, whether or
    // not the machine drawing it has a keyring.
    KeyStore::shared().setBackend(std::make_unique<MemoryKeyStoreBackend>());

    using S = Capture::Status;
    using K = Capture::Kind;
    std::vector<Capture> captures = {
        seeded("Why ownership makes Rust fast", K::url, "https://blog.example.org/rust-ownership", S::extracted, "OpenRouter", 5, {"rust", "performance"}),
        seeded("The quiet power of small teams", K::url, "https://essays.example.com/small-teams", S::deferred, "no_ai", 30, {"work"}),
        seeded("Designing calm interfaces", K::youtube, "https://www.youtube.com/watch?v=abc123", S::extracting, std::nullopt, 90, {"design"}),
        seeded("A note on compounding habits", K::rawText, std::nullopt, S::extracted, std::nullopt, 200, {"habits"}),
        seeded("Server down page", K::urlUnreachable, "https://gone.example.net/post", S::fetchFailed, std::nullopt, 400, {}),
        seeded("<b>HTML</b> in a title stays text", K::url, "https://example.org/html", S::failed, std::nullopt, 600, {"design"}),
        seeded("Key rejected by provider", K::url, "https://news.example.org/a", S::deferred, "key_invalid", 900, {"work"}),
    };
    // The canvas's other heroes: a screenshot file, a page colour, content-type colours.
    captures[0].themeColor = QStringLiteral("#1F2A44");
    captures[0].siteName = QStringLiteral("Ferrous Notes");
    captures[1].contentType = QStringLiteral("essay");
    captures[5].contentType = QStringLiteral("news");
    captures[6].contentType = QStringLiteral("research");
    {
        QImage picture(1600, 900, QImage::Format_RGB32);
        picture.fill(QColor(0xE8, 0xEE, 0xF6));
        QPainter painter(&picture);
        painter.fillRect(QRect(0, 0, 1600, 90), QColor(0x35, 0x6A, 0xE6));
        for (int row = 0; row < 6; ++row)
            painter.fillRect(QRect(120, 180 + row * 110, 900 - row * 90, 40), QColor(0x9A, 0xA6, 0xB8));
        painter.fillRect(QRect(1120, 180, 360, 560), QColor(0xC0, 0x65, 0x4A));
        painter.end();
        Capture shot(QStringLiteral("screenshot"), K::screenshot);
        shot.pageTitle = QStringLiteral("Quarterly roadmap board");
        shot.localImagePath = ScreenshotStore::save(picture);
        shot.pageText = QStringLiteral("Roadmap Q3 milestones");
        shot.status = S::extracted;
        shot.extractedBy = QStringLiteral("ocr");
        shot.createdAt = Capture::nowMilliseconds().addSecs(-60 * 12);
        captures.push_back(shot);
    }
    {
        Store &store = Store::shared();
        Database::pool()->write([&](Connection &db) {
            for (const Capture &c : captures)
                CaptureRecord::insert(db, c);
        });
        store.refreshCapturesNow();
    }
    NotificationService::shared().show(QStringLiteral("A1B2"), QStringLiteral("Extraction failed for 1 capture · check your provider"));

    installDesignFonts();
    QQuickView view;
    setUpDesignComponents(*view.engine());
    setUpLibraryViews(*view.engine());
    setUpShellViews(*view.engine());
    view.setColor(ColorScheme::instance().dark() ? QColor(0x1C, 0x1C, 0x1E) : QColor(0xF7, 0xF4, 0xED));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(QUrl(QStringLiteral("qrc:/Quenlo/Library/src/Views/Library/LibraryView.qml")));
    if (view.status() != QQuickView::Ready)
        return 1;
    view.resize(1100, 720);
    QMetaObject::invokeMethod(view.rootObject(), "bind");
    auto *vm = view.rootObject()->property("vm").value<LibraryViewModel *>();
    vm->setSidebarExpanded(!options.parser.isSet(collapsed));
    vm->setActiveTagText(options.parser.value(tag));
    QString answer;
    if (options.parser.isSet(canvas)) {
        vm->setViewMode(LibraryViewModel::ViewMode::canvas);
    } else if (!options.parser.isSet(wholeList)) {
        vm->setQuery(QStringLiteral("what makes rust fast"));
        vm->ask()->setShowAsk(true);
        answer = QStringLiteral("Rust is fast because **ownership** moves checks to compile time.\n\n"
                                "- No garbage collector pauses\n- Zero-cost abstractions ![x](http://127.0.0.1:1/x.png)");
        if (options.parser.isSet(longAnswer)) {
            answer += QStringLiteral("\n\nWhere the time goes:");
            for (const char *point : {"Values live on the stack unless boxed", "Generics compile to specialised code",
                                      "Iterators fold into plain loops", "Bounds checks vanish when indices are proven",
                                      "No runtime scans the heap", "Threads share data only through checked types",
                                      "Moves are copies of a few bytes", "Drop runs at a known point"})
                answer += QStringLiteral("\n- ") + QLatin1String(point);
        }
        vm->ask()->askSourcesModel()->setRows({Store::shared().captures().front()});
    }
    view.show();
    // The answer comes in as a provider's answer does, one word after another.
    AIService::RevealCallback showRevealed = [vm](QString text) -> QCoro::Task<void> {
        vm->ask()->setStreamedAnswer(text);
        co_return;
    };
    std::optional<QCoro::Task<void>> revealing;
    if (!answer.isEmpty())
        revealing.emplace(AIService::revealAnswer(answer, showRevealed));
    if (options.parser.isSet(key))
        vm->flashKeyHUD(options.parser.value(key));
    if (options.parser.isSet(menu)) {
        // Once the cards or tiles are made: the newest capture's menu, as its "…" opens it.
        const QString kind = options.parser.isSet(canvas) ? QStringLiteral("canvasTile") : QStringLiteral("captureCard");
        QTimer::singleShot(500, &view, [&view, kind] {
            // Delegates hang in the visual tree only.
            const std::function<QQuickItem *(QQuickItem *)> newest = [&](QQuickItem *from) -> QQuickItem * {
                for (QQuickItem *child : from->childItems()) {
                    if (child->objectName() == kind && child->isVisible()
                        && child->property("title").toString() == QLatin1String("Why ownership makes Rust fast"))
                        return child;
                    if (QQuickItem *found = newest(child))
                        return found;
                }
                return nullptr;
            };
            if (QQuickItem *item = newest(view.rootObject()))
                QMetaObject::invokeMethod(item, "openMenu");
        });
    }
    if (!options.grabbing())
        return app.exec();
    return grabOnceAndQuit(app, view, options.grabPath(), 900);
}
