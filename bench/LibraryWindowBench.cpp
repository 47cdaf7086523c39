// The library window's speed on screen, with 10,000 captures (realistic page
// texts and vectors, BenchLibrary.h), drawn by the software renderer on a
// private Xvfb: the real window (the shell's LibraryWindow.qml over the shared
// store, built by the same engine set-up as the application's, in the order
// the application launches: the session bus settled, the engine set up and
// the window's QML loaded ahead while the store reads the library).
//   1. Window shown to its first frame swapped (target under 300 ms): the first
//      showing in the process (the window built, as the shell does on the first
//      request), then a hidden window shown again. The cards are on screen
//      with the first frame in which they fill the list. The main thread's CPU
//      time and page faults during the first showing are printed beside it:
//      machines differ most in what a page fault costs.
//      QUENLO_BENCH_FIRST_SHOW_ONLY=1 stops after this step (for a profile of it).
//   2. A keystroke in the search field to the updated list drawn: from the
//      debounce firing to the first frame swapped after the results were
//      published (target under 50 ms), split into the search, the layout (cards
//      rebound, and the wait for the frame) and the rendering. The query's
//      embedding is left out (a stand-in hands a vector over at once); the
//      embedder has its own figures. QUENLO_BENCH_KEYSTROKES=<n> sets the number
//      of rounds (more, for a profile of this step alone).
//   3. Scrolling the list by a page: each frame of a page scrolled in 8 steps,
//      and a whole page in one frame (target under 16 ms a frame).
//   4. The memory the window adds: resident size before it is built, after its
//      first frame, and after the scrolling.
//   5. The longest stall of the main thread (the longest gap between ticks of a
//      2 ms timer) while the window first shows and while words are typed.
//   6. The canvas's memory, in a process of its own that draws as the
//      application does (OpenGL where there is one: Mesa's llvmpipe on Xvfb;
//      what the renderer keeps is what grows): resident size while the
//      canvas's first 1,000 tiles are scrolled through and back, twice, each
//      page waiting for its pictures (page pictures for two tiles in three,
//      favicons for the others, served by a web server on 127.0.0.1, every
//      address its own picture), then in the list layout and with the window
//      hidden (target: what the window adds under 200 MB, nothing more after
//      the second pass than after the first).
// Without arguments it measures 10,000 and 100,000 captures, each in processes
// of its own (the store is one per process; steps 1 to 5, then step 6), and
// prints the figures beside those measured before the window was made fit for
// large libraries (and before the canvas's tiles stopped building shaders);
// `--library <n>` measures that size alone.
// QUENLO_BENCH_CACHE=<folder> keeps the seeded database there for later runs.
#include "BenchLibrary.h"
#include "InstantEmbedder.h"
#include "RealisticPages.h"
#include "support/HttpTestServer.h"
#include "support/XvfbDisplay.h"

#include "App/SessionBus.h"
#include "App/ShellEngine.h"
#include "Models/DatabaseSetup.h"
#include "Models/Store.h"
#include "Platform/Paths.h"
#include "Platform/Settings.h"
#include "Search/LocalEmbedder.h"
#include "Views/Library/CaptureActions.h"
#include "Views/Library/LibraryViewModel.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QKeyEvent>
#include <QProcess>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace {

using BenchLibrary::median;
using BenchLibrary::residentMB;

FILE *report = stdout;

using BenchLibrary::Spread;
using BenchLibrary::spread;

double ms(const QElapsedTimer &clock)
{
    return double(clock.nsecsElapsed()) / 1e6;
}

// What the calling thread has used so far: CPU time and page faults.
struct ThreadUsage {
    double cpuMs = 0;
    long faults = 0;

    static ThreadUsage now()
    {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return {BenchLibrary::threadCpuMs(), usage.ru_minflt + usage.ru_majflt};
    }
};

// The longest gap between ticks of a 2 ms timer on the main thread: how long
// the thread was kept from its event loop.
class StallWatch {
public:
    StallWatch()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(2);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { m_longest = std::max(m_longest, ms(m_sinceTick)); m_sinceTick.restart(); });
    }
    void start()
    {
        m_longest = 0;
        m_sinceTick.start();
        m_timer.start();
    }
    double stop()
    {
        m_timer.stop();
        return std::max(m_longest, ms(m_sinceTick));
    }

private:
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    double m_longest = 0;
};

// One size's figures, handed from its process to the one that prints them all.
struct Figures {
    double firstFrame = -1, cardsShown = -1, showingStall = -1, keywordMedian = -1, keywordP95 = -1, typingStall = -1,
           memoryAfterSearching = -1, canvasMemory = -1, canvasSecondPass = -1;
};

// What LibraryWindow.qml asks of the shell.
class ShellStandIn : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void hideLibraryWindows() {}
    Q_INVOKABLE void quit() {}
    Q_INVOKABLE void showSettings() {}
    Q_INVOKABLE void onboardingDone() {}
};

// Waits in the event loop for the window's next swapped frame; false after `timeoutMs`.
bool nextFrame(QQuickWindow &window, int timeoutMs = 5000)
{
    QEventLoop loop;
    bool swapped = false;
    const auto c = QObject::connect(&window, &QQuickWindow::frameSwapped, &loop, [&] {
        swapped = true;
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(c);
    return swapped;
}

void settle(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

QQuickItem *findTextInput(QQuickItem *from)
{
    if (!from)
        return nullptr;
    for (QQuickItem *child : from->childItems()) {
        if (child->inherits("QQuickTextInput"))
            return child;
        if (QQuickItem *found = findTextInput(child))
            return found;
    }
    return nullptr;
}

// Key presses as the window system delivers them, to the window's focused item.
void typeInto(QQuickWindow &window, const QString &text)
{
    for (const QChar ch : text) {
        const int key = Qt::Key_A + (ch.toLower().unicode() - u'a');
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(ch));
        QCoreApplication::sendEvent(&window, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(ch));
        QCoreApplication::sendEvent(&window, &release);
    }
}

// Whether a list view's cards cover what it shows of its rows, down to the last.
bool listFilled(QQuickItem *list)
{
    if (list->property("count").toInt() == 0)
        return false;
    const qreal top = list->property("contentY").toReal();
    const qreal end = list->property("originY").toReal() + list->property("contentHeight").toReal();
    const qreal bottom = std::min(top + list->height(), end) - 1;
    int index = -1;
    QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, index), Q_ARG(qreal, 1), Q_ARG(qreal, bottom));
    return index >= 0;
}

QQuickItem *findItem(QQuickItem *from, const QString &name)
{
    if (!from)
        return nullptr;
    for (QQuickItem *child : from->childItems()) {
        if (child->objectName() == name)
            return child;
        if (QQuickItem *found = findItem(child, name))
            return found;
    }
    return nullptr;
}

// How many of the newest captures the canvas scrolls through, and how many
// more (a page or two below them) have pictures too.
constexpr int canvasTiles = 1000;
constexpr int picturedCaptures = 1200;

QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 85);
    return bytes;
}

// Page pictures as sites give them (1200 × 630 JPEG) and favicons as the
// favicon service gives them (128 × 128 PNG), from 127.0.0.1: each address is a
// picture of its own to the engine, as each page's is on the web.
class PictureServer {
public:
    PictureServer()
    {
        QImage page(1200, 630, QImage::Format_RGB32);
        QRandomGenerator random(7);
        QPainter painter(&page);
        for (int i = 0; i < 400; ++i)
            painter.fillRect(random.bounded(1200), random.bounded(630), 40 + random.bounded(200), 20 + random.bounded(120),
                             QColor::fromRgb(random.generate()));
        painter.end();
        QImage icon(128, 128, QImage::Format_ARGB32);
        icon.fill(QColor(40, 90, 160));
        const HttpResponse picture = HttpResponse::text(200, encoded(page, "jpg"), "image/jpeg");
        const HttpResponse favicon = HttpResponse::text(200, encoded(icon, "png"), "image/png");
        m_server.setFallback([picture, favicon](const HttpRequest &request) {
            if (request.path.startsWith("/pictures/"))
                return picture;
            if (request.path == "/s2/favicons")
                return favicon;
            return HttpResponse::text(404, "no such picture");
        });
    }
    QString baseUrl() const { return m_server.baseUrl(); }
    int served() const { return m_server.requestCount(); }

private:
    HttpTestServer m_server;
};

void seedShared(int count, const QString &picturesBase)
{
    const QString dbPath = Paths::dataDirectory() + QStringLiteral("/tovi.db");
    QDir().mkpath(Paths::dataDirectory());
    BenchLibrary::seedOrReuse(dbPath, count);
    // Two in three of the newest captures get a page picture; the others show their site's favicon.
    Database::setup(dbPath);
    Database::pool()->write([&](Connection &db) {
        db.execute(QStringLiteral("UPDATE captures SET thumbnailURL = ?1 || '/pictures/' || rowid || '.jpg' WHERE rowid % 3 != 0 "
                                  "AND rowid IN (SELECT rowid FROM captures ORDER BY createdAt DESC LIMIT %1)")
                       .arg(picturedCaptures),
                   {picturesBase});
    });
    Database::close();
}

// Whether every picture of the tiles in the grid's view has arrived (or failed).
bool picturesSettled(QQuickItem *grid)
{
    enum { Loading = 2 }; // Image.status
    const qreal top = grid->property("contentY").toReal(), bottom = top + grid->height();
    for (QQuickItem *tile : grid->property("contentItem").value<QQuickItem *>()->childItems()) {
        if (tile->objectName() != QLatin1String("canvasTile") || !tile->isVisible() || tile->y() + tile->height() <= top
            || tile->y() >= bottom)
            continue;
        for (const QString &name : {QStringLiteral("heroThumbnail"), QStringLiteral("heroFavicon")}) {
            const QQuickItem *picture = findItem(tile, name);
            if (picture && picture->property("status").toInt() == Loading)
                return false;
        }
    }
    return true;
}

// 6. The canvas's memory, scrolled through its first tiles and back, twice.
void measureCanvas(QQuickWindow &window, LibraryViewModel &vm, const PictureServer &pictures, double residentBefore,
                   Figures &figures)
{
    // The favicons come from the local server from here on (the list's steps above were measured without).
    Settings::setValue(QLatin1String(SettingKey::faviconServiceURL), pictures.baseUrl());
    vm.setQuery(QString());
    settle(600);
    const double atStart = residentMB();
    vm.setViewMode(LibraryViewModel::ViewMode::canvas);
    QQuickItem *grid = nullptr;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 5000 && !(grid && grid->isVisible() && grid->property("count").toInt() > 0)) {
        grid = findItem(window.contentItem(), QStringLiteral("canvasGrid"));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    if (!grid || !grid->isVisible()) {
        std::fprintf(report, "no canvas grid\n");
        return;
    }
    const qreal page = grid->height();
    const int columns = std::max(1, int(grid->width() / grid->property("cellWidth").toReal()));
    const qreal origin = grid->property("originY").toReal();
    const qreal end = origin + std::ceil(double(canvasTiles) / columns) * grid->property("cellHeight").toReal() - page;
    int pages = 0;
    const auto showAt = [&](qreal y) {
        grid->setProperty("contentY", y);
        nextFrame(window, 1000);
        QElapsedTimer wait;
        wait.start();
        while (!picturesSettled(grid) && wait.elapsed() < 3000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        nextFrame(window, 1000);
        ++pages;
    };
    const auto pass = [&] {
        for (qreal y = origin; y < end; y += page)
            showAt(y);
        for (qreal y = end; y > origin; y -= page)
            showAt(y);
        showAt(origin);
        settle(500);
        return residentMB();
    };
    const double afterFirst = pass();
    const double afterSecond = pass();
    vm.setViewMode(LibraryViewModel::ViewMode::editorial);
    settle(1500);
    const double inList = residentMB();
    window.hide();
    settle(1500);
    const double hidden = residentMB();
    std::fprintf(report, "canvas, its first %d tiles scrolled through and back twice (%d pages, %d pictures served from "
                         "127.0.0.1): resident %.1f MB before the window, %.1f MB as the canvas shows, %.1f MB after the "
                         "first pass, %.1f MB after the second, %.1f MB back in the list, %.1f MB with the window hidden\n",
                 canvasTiles, pages, pictures.served(), residentBefore, atStart, afterFirst, afterSecond, inList, hidden);
    std::fprintf(report, "canvas memory: the window adds %.1f MB after the second pass (target under 200 MB), %.1f MB of it "
                         "from the canvas; the second pass %+.1f MB over the first (target: no growth); hidden, the window "
                         "keeps %.1f MB\n",
                 afterSecond - residentBefore, afterSecond - atStart, afterSecond - afterFirst, hidden - residentBefore);
    figures.canvasMemory = afterSecond - residentBefore;
    figures.canvasSecondPass = afterSecond - afterFirst;
}

// What a process measures: the window's speed (steps 1 to 5), or the canvas's memory (step 6).
enum class Part { window, canvas };

Figures run(int count, Part part, const PictureServer &pictures)
{
    Figures figures;
    seedShared(count, pictures.baseUrl());
    // As the application launches: the engine is set up, and the window's QML
    // loaded, while the store reads the library on its own thread.
    ShellStandIn shell;
    QQmlApplicationEngine engine;
    setUpShellEngine(engine, &shell);
    auto warmUp = std::make_unique<WindowWarmUp>(engine, QStringLiteral("LibraryWindow.qml"));
    Store::loadSharedInBackground();
    Store &store = Store::shared();
    while (!store.isLoaded())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    store.refreshCapturesNow();
    settle(500);
    std::fprintf(report, "\n== library window, %d captures, on Xvfb%s\n", int(store.count()),
                 part == Part::canvas ? " (the canvas's memory, drawn as the application draws)" : "");

    // 1. First showing: built and shown, as the shell does it on the first request.
    const double residentBefore = residentMB();
    const ThreadUsage usageBefore = ThreadUsage::now();
    QElapsedTimer clock;
    clock.start();
    QQmlComponent component(&engine, shellWindowUrl(QStringLiteral("LibraryWindow.qml")));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(component.create()));
    warmUp.reset();
    if (!window) {
        std::fprintf(report, "the library window could not be built: %s\n", qPrintable(component.errorString()));
        return figures;
    }
    const double built = ms(clock);
    window->setPosition(150, 80);
    StallWatch stalls;
    stalls.start();
    window->show();
    const bool first = nextFrame(*window);
    const double firstFrame = ms(clock);
    const bool software = window->rendererInterface()
                          && window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software;
    std::fprintf(report, "drawn by the %s renderer\n", software ? "software" : "hardware-accelerated (not the software)");
    auto *view = window->findChild<QQuickItem *>(QStringLiteral("libraryView"));
    auto *vm = view ? view->property("vm").value<LibraryViewModel *>() : nullptr;
    if (!first || !vm) {
        std::fprintf(report, "the library window drew no frame\n");
        return figures;
    }
    // The cards arrive with the store's published list: the frame that shows them filling the list.
    QElapsedTimer cardsClock;
    cardsClock.start();
    QQuickItem *list = findItem(window->contentItem(), QStringLiteral("cardList"));
    while (list && !listFilled(list) && cardsClock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    nextFrame(*window, 1000);
    const double cardsShown = firstFrame + ms(cardsClock);
    const ThreadUsage usageShown = ThreadUsage::now();
    settle(600);
    const double showingStall = stalls.stop();
    const double residentShown = residentMB();

    std::vector<double> reshown;
    for (int i = 0; i < 15; ++i) {
        window->hide();
        settle(150);
        clock.restart();
        window->show();
        if (nextFrame(*window))
            reshown.push_back(ms(clock));
        settle(150);
    }
    const Spread again = spread(reshown);
    std::fprintf(report, "window shown to first frame: first showing %.1f ms (built %.1f ms, cards drawn at %.1f ms); "
                         "shown again: median %.1f ms, p95 %.1f ms, worst %.1f ms (target under 300 ms)\n",
                 firstFrame, built, cardsShown, again.median, again.p95, again.worst);
    std::fprintf(report, "longest main-thread stall from the first show() until the cards are drawn and settled: %.1f ms "
                         "(target: none over 50 ms)\n",
                 showingStall);
    std::fprintf(report, "the main thread from building the window until its cards were drawn: %.1f ms of CPU, %ld page faults\n",
                 usageShown.cpuMs - usageBefore.cpuMs, usageShown.faults - usageBefore.faults);
    figures.firstFrame = firstFrame;
    figures.cardsShown = cardsShown;
    figures.showingStall = showingStall;
    if (qEnvironmentVariableIsSet("QUENLO_BENCH_FIRST_SHOW_ONLY"))
        return figures;

    if (part == Part::canvas) {
        measureCanvas(*window, *vm, pictures, residentBefore, figures);
        window->hide();
        return figures;
    }
    // 2. A keystroke in the search field: debounce fired -> results published -> frame swapped.
    InstantEmbedder embedder;
    vm->setEmbedder(&embedder);
    QQuickItem *field = findItem(window->contentItem(), QStringLiteral("searchField"));
    QQuickItem *input = findTextInput(field);
    if (input)
        input->forceActiveFocus();
    else if (field)
        field->forceActiveFocus();
    window->requestActivate();
    settle(300);
    std::vector<double> toKeyword, toHybrid, keywordSearch, keywordDrawn, hybridSearch, hybridDrawn, keywordLaidOut, keywordRendered;
    QRandomGenerator random(5);
    const QStringList words = BenchPages::vocabulary();
    // Words a user looks for, not the common ones.
    const int topical = int(words.indexOf(QStringLiteral("market")));
    const int rounds = qEnvironmentVariableIsSet("QUENLO_BENCH_KEYSTROKES") ? qEnvironmentVariableIntValue("QUENLO_BENCH_KEYSTROKES") : 20;
    stalls.start();
    for (int round = 0; round < rounds; ++round) {
        // Each round types a word into the emptied field; the debounce fires after its last key.
        const QString word = words[topical + random.bounded(30)];
        // Back to every capture listed, and settled, before the word is typed.
        {
            QEventLoop loop;
            const auto c = QObject::connect(vm, &LibraryViewModel::resultsPublished, &loop, &QEventLoop::quit);
            QTimer::singleShot(3000, &loop, &QEventLoop::quit);
            vm->setQuery(QString());
            loop.exec();
            QObject::disconnect(c);
        }
        settle(300);
        QElapsedTimer fired;
        bool firedSeen = false;
        double keywordPublished = -1, hybridPublished = -1, keywordFrame = -1, hybridFrame = -1, keywordSync = -1;
        int publications = 0;
        QEventLoop loop;
        const auto onFire = QObject::connect(vm, &LibraryViewModel::debouncedQueryChanged, &loop, [&] {
            if (!firedSeen) {
                firedSeen = true;
                fired.start();
            }
        });
        const auto onPublish = QObject::connect(vm, &LibraryViewModel::resultsPublished, &loop, [&](const QString &) {
            if (firedSeen) {
                ++publications;
                (publications == 1 ? keywordPublished : hybridPublished) = ms(fired);
            }
        });
        // The scene is laid out (cards rebound, polished) when the frame's synchronisation starts.
        const auto onSync = QObject::connect(
            window.get(), &QQuickWindow::beforeSynchronizing, &loop, [&] {
                if (firedSeen && publications == 1 && keywordSync < 0)
                    keywordSync = ms(fired);
            },
            Qt::DirectConnection);
        const auto onFrame = QObject::connect(window.get(), &QQuickWindow::frameSwapped, &loop, [&] {
            if (!firedSeen || publications == 0)
                return;
            if (keywordFrame < 0)
                keywordFrame = ms(fired);
            if (publications >= 2 && hybridFrame < 0) {
                hybridFrame = ms(fired);
                loop.quit();
            }
        });
        QTimer::singleShot(3000, &loop, &QEventLoop::quit);
        // The keystroke itself, into the focused search field.
        typeInto(*window, word);
        loop.exec();
        QObject::disconnect(onFire);
        QObject::disconnect(onPublish);
        QObject::disconnect(onFrame);
        QObject::disconnect(onSync);
        if (keywordFrame >= 0) {
            toKeyword.push_back(keywordFrame);
            keywordSearch.push_back(keywordPublished);
            keywordDrawn.push_back(keywordFrame - keywordPublished);
            if (keywordSync >= 0) {
                keywordLaidOut.push_back(keywordSync - keywordPublished);
                keywordRendered.push_back(keywordFrame - keywordSync);
            }
        }
        if (hybridFrame >= 0) {
            toHybrid.push_back(hybridFrame);
            hybridSearch.push_back(hybridPublished);
            hybridDrawn.push_back(hybridFrame - hybridPublished);
        }
    }
    const double typingStall = stalls.stop();
    const double residentSearched = residentMB();
    const Spread k = spread(toKeyword), h = spread(toHybrid);
    std::fprintf(report, "keystroke, debounce fired -> list drawn (target under 50 ms): keyword results on screen median "
                         "%.1f ms, p95 %.1f ms, worst %.1f ms (%zu rounds; the search until published %.1f ms, then drawn in "
                         "%.1f ms, laid out after %.1f ms, then rendered and swapped in %.1f ms); final (hybrid) results on screen median %.1f ms, p95 %.1f ms, worst %.1f ms (%zu rounds; "
                         "published at %.1f ms, then drawn in %.1f ms)\n",
                 k.median, k.p95, k.worst, toKeyword.size(), median(keywordSearch), median(keywordDrawn), median(keywordLaidOut), median(keywordRendered), h.median, h.p95,
                 h.worst, toHybrid.size(), median(hybridSearch), median(hybridDrawn));
    std::fprintf(report, "while typing: longest main-thread stall %.1f ms (target: none over 50 ms); memory the window "
                         "adds after the searching %.1f MB\n",
                 typingStall, residentSearched - residentBefore);
    figures.keywordMedian = k.median;
    figures.keywordP95 = k.p95;
    figures.typingStall = typingStall;
    figures.memoryAfterSearching = residentSearched - residentBefore;

    // 3. Scrolling: back to every capture listed, then a page at a time.
    vm->setQuery(QString());
    settle(600);
    window->contentItem()->forceActiveFocus();
    list = findItem(window->contentItem(), QStringLiteral("cardList"));
    if (!list) {
        std::fprintf(report, "no card list\n");
        return figures;
    }
    const double page = list->height();
    std::vector<double> stepFrames, pageFrames;
    const auto scrollTo = [&](double y, std::vector<double> &into) {
        QElapsedTimer frame;
        frame.start();
        list->setProperty("contentY", y);
        if (nextFrame(*window, 1000))
            into.push_back(ms(frame));
    };
    double y = list->property("contentY").toDouble();
    for (int p = 0; p < 20; ++p) {
        for (int step = 1; step <= 8; ++step)
            scrollTo(y + page * step / 8, stepFrames);
        y += page;
    }
    for (int p = 0; p < 40; ++p) {
        y += page;
        scrollTo(y, pageFrames);
    }
    settle(300);
    const double residentScrolled = residentMB();
    const Spread st = spread(stepFrames), pg = spread(pageFrames);
    std::fprintf(report, "scrolling by a page in 8 frames: median %.2f ms, p95 %.2f ms, worst %.2f ms a frame (%zu frames); "
                         "a page in one frame: median %.2f ms, p95 %.2f ms, worst %.2f ms (target under 16 ms a frame)\n",
                 st.median, st.p95, st.worst, stepFrames.size(), pg.median, pg.p95, pg.worst);

    // 4. Memory.
    std::fprintf(report, "memory the window adds: %.1f MB after its first showing, %.1f MB after scrolling %d pages "
                         "(process at %.1f MB)\n",
                 residentShown - residentBefore, residentScrolled - residentBefore, 60, residentScrolled);

    window->hide();
    window.reset();
    settle(100);
    return figures;
}

// The figures as one line a parent process reads back.
constexpr char figuresTag[] = "figures:";
// Set for the process that measures one size: "window" or "canvas".
constexpr char measureOneVariable[] = "QUENLO_BENCH_WINDOW_ONE_SIZE";

void printFigures(const Figures &f)
{
    std::fprintf(report, "%s %f %f %f %f %f %f %f %f %f\n", figuresTag, f.firstFrame, f.cardsShown, f.showingStall,
                 f.keywordMedian, f.keywordP95, f.typingStall, f.memoryAfterSearching, f.canvasMemory, f.canvasSecondPass);
}

std::optional<Figures> readFigures(const QByteArray &line)
{
    Figures f;
    if (std::sscanf(line.constData() + sizeof(figuresTag) - 1, "%lf %lf %lf %lf %lf %lf %lf %lf %lf", &f.firstFrame,
                    &f.cardsShown, &f.showingStall, &f.keywordMedian, &f.keywordP95, &f.typingStall, &f.memoryAfterSearching,
                    &f.canvasMemory, &f.canvasSecondPass)
        != 9)
        return std::nullopt;
    return f;
}

// The figures of two processes as one: each measured what the other left at -1.
Figures merged(const Figures &a, const Figures &b)
{
    const auto pick = [](double x, double y) { return x >= 0 ? x : y; };
    return {pick(a.firstFrame, b.firstFrame),         pick(a.cardsShown, b.cardsShown),
            pick(a.showingStall, b.showingStall),     pick(a.keywordMedian, b.keywordMedian),
            pick(a.keywordP95, b.keywordP95),         pick(a.typingStall, b.typingStall),
            pick(a.memoryAfterSearching, b.memoryAfterSearching), pick(a.canvasMemory, b.canvasMemory),
            pick(a.canvasSecondPass, b.canvasSecondPass)};
}

int measureOneSize(int argc, char **argv, int count, Part part)
{
    // The figures go to the real standard output; the store's own lines to /dev/null.
    const int out = dup(STDOUT_FILENO);
    report = fdopen(out, "w");
    setvbuf(report, nullptr, _IOLBF, 0);
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;

    XvfbDisplay display;
    if (display.display().isEmpty()) {
        std::fprintf(report, "library window: Xvfb did not start, no figures\n");
        return 0;
    }
    QTemporaryDir home;
    qputenv("DISPLAY", display.display().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    // The window's speed is measured with the software renderer, the same on every machine; the
    // canvas's memory with the renderer the application gets, which is the one that keeps what it draws.
    if (part == Part::window)
        qputenv("QT_QUICK_BACKEND", "software");
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_STATE_HOME", (home.path() + QStringLiteral("/state")).toUtf8());
    // Favicon loads refused by the closed port below warn once per card: not figures.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    QGuiApplication app(argc, argv);
    SessionBus::settle();
    if (part == Part::window)
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // Favicons from a closed loopback port until the canvas's step; no model download.
    Settings::setValue(QLatin1String(SettingKey::faviconServiceURL), QStringLiteral("http://127.0.0.1:9"));
    Settings::setValue(QLatin1String(SettingKey::modelURL), QStringLiteral("http://127.0.0.1:9/model.onnx"));
    Settings::setValue(QLatin1String(SettingKey::vocabularyURL), QStringLiteral("http://127.0.0.1:9/vocab.txt"));
    Settings::setValue(QLatin1String(SettingKey::onboarded), true);
    const PictureServer pictures;
    printFigures(run(count, part, pictures));
    FileLogger::flush();
    return 0;
}

// What the window did at these sizes before it was made fit for large libraries.
struct Before {
    const char *firstFrame, *cardsShown, *showingStall, *keystroke, *memory, *canvasMemory, *canvasSecondPass;
};

Before before(int count)
{
    if (count == 10'000)
        return {"254-917 ms", "not measured", "195 ms", "median 23-37 ms, p95 50-118 ms", "+46-49 MB", "+507-592 MB", "+43-63 MB"};
    if (count == 100'000)
        return {"742-2,282 ms", "3.3-5.8 s", "1.4 s", "median 74-104 ms, p95 108-428 ms", "+189-214 MB", "+568 MB", "+59 MB"};
    return {"not measured", "not measured", "not measured", "not measured", "not measured", "not measured", "not measured"};
}

// Each size in a process of its own; their figures side by side at the end.
int measureSizes(int argc, char **argv, const std::vector<int> &sizes)
{
    QCoreApplication app(argc, argv);
    std::vector<std::pair<int, Figures>> measured;
    for (const int size : sizes) {
        Figures figures;
        for (const char *part : {"window", "canvas"}) {
            QProcess child;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QLatin1String(measureOneVariable), QLatin1String(part));
            child.setProcessEnvironment(environment);
            child.setProgram(QCoreApplication::applicationFilePath());
            child.setArguments({QStringLiteral("--library"), QString::number(size)});
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start();
            child.waitForFinished(-1);
            for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
                if (!line.startsWith(figuresTag)) {
                    if (!line.isEmpty())
                        std::printf("%s\n", line.constData());
                } else if (const std::optional<Figures> f = readFigures(line)) {
                    figures = merged(figures, *f);
                }
            }
            std::fflush(stdout);
        }
        measured.emplace_back(size, figures);
    }
    std::printf("\n");
    for (const auto &[size, f] : measured) {
        const Before b = before(size);
        std::printf("| Library window: shown -> first frame (target < 300 ms) | %d | %.0f ms | %s |\n", size, f.firstFrame,
                    b.firstFrame);
        std::printf("| Library window: shown -> cards on screen (target < 500 ms) | %d | %.0f ms | %s |\n", size,
                    f.cardsShown, b.cardsShown);
        std::printf("| Library window: longest main-thread stall while it first shows (target < 50 ms) | %d | %.0f ms | %s |\n",
                    size, f.showingStall, b.showingStall);
        std::printf("| Library window: keystroke -> keyword list drawn (target median < 50 ms, p95 < 80 ms) | %d | "
                    "median %.0f ms, p95 %.0f ms | %s |\n",
                    size, f.keywordMedian, f.keywordP95, b.keystroke);
        std::printf("| Library window: longest main-thread stall while typing (target < 50 ms) | %d | %.0f ms | not measured |\n",
                    size, f.typingStall);
        std::printf("| Library window: memory added after a session of searching | %d | %+.0f MB | %s |\n", size,
                    f.memoryAfterSearching, b.memory);
        std::printf("| Library window: memory added after 1,000 canvas tiles scrolled through and back twice (target < 200 MB) "
                    "| %d | %+.0f MB | %s |\n",
                    size, f.canvasMemory, b.canvasMemory);
        std::printf("| Library window: memory the canvas's second pass adds over its first (target: none) | %d | %+.0f MB | %s |\n",
                    size, f.canvasSecondPass, b.canvasSecondPass);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // `--library <n>` (or a bare <n>), once or more, measures those sizes; none measures both.
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        const QByteArray value = argument == "--library" && i + 1 < argc ? QByteArray(argv[++i]) : argument;
        bool ok = false;
        const int size = value.toInt(&ok);
        if (!ok || size <= 0) {
            std::fprintf(stderr, "usage: %s [--library <number of captures>]\n", argv[0]);
            return 2;
        }
        sizes.push_back(size);
    }
    if (qEnvironmentVariableIsSet(measureOneVariable) && sizes.size() == 1)
        return measureOneSize(argc, argv, sizes.front(),
                              qgetenv(measureOneVariable) == "canvas" ? Part::canvas : Part::window);
    return measureSizes(argc, argv, sizes.empty() ? std::vector<int>{10'000, 100'000} : sizes);
}

#include "LibraryWindowBench.moc"
