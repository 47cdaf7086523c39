// The library window's list and grid under a long random run of live changes:
// captures arriving, deleted, rewritten and republished, searches, tag
// filters, layout switches and scrolling, with the event loop turning only
// briefly between them so transitions are cut short by the next change.
// After every step each drawn card or tile shows the capture of its row; once
// things settle every card is fully drawn, in order, with no gap and no
// overlap, and the rows are those a fresh search gives.
//
// QUENLO_LIST_STEPS sets the number of steps (a few thousand by hand),
// QUENLO_LIST_SEED the seed; the seed is printed with every failure.
#include "Models/StoreTestFixture.h"
#include "Platform/Settings.h"
#include "Search/HybridSearch.h"
#include "Services/Screenshots/ScreenshotStore.h"
#include "Views/AppEvents.h"
#include "Views/Components/DesignComponents.h"
#include "Views/Library/CaptureActions.h"
#include "Views/Library/LibraryViewModel.h"
#include "Views/Library/LibraryViews.h"
#include "support/AwaitTask.h"
#include "support/LibraryViewHarness.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QScopeGuard>
#include <QStyleHints>
#include <QJSValue>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <cmath>

namespace {

// Another writer (the ingest, say) rewriting a row.
void writeWholeRow(Store &store, const Capture &capture)
{
    store.pool()->write([&](Connection &db) { CaptureRecord::update(db, capture); });
}

// Stands in for the desktop: every link handed to it is recorded, none opened.
class LinkRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

// A random run: its seed and its number of steps, unless QUENLO_LIST_SEED or
// QUENLO_LIST_STEPS says otherwise; and where in it a check failed.
struct RandomRun {
    quint32 seed;
    int steps;

    RandomRun(quint32 defaultSeed, int defaultSteps)
        : seed(qEnvironmentVariableIsSet("QUENLO_LIST_SEED") ? quint32(qEnvironmentVariableIntValue("QUENLO_LIST_SEED")) : defaultSeed),
          steps(qEnvironmentVariableIsSet("QUENLO_LIST_STEPS") ? qEnvironmentVariableIntValue("QUENLO_LIST_STEPS") : defaultSteps)
    {
    }
    std::string at(int step, const QString &action) const
    {
        return QStringLiteral("seed %1, step %2 (%3)").arg(seed).arg(step).arg(action).toStdString();
    }
};

class LibraryListConsistencyTest : public StoreTestBase {
protected:
    void TearDown() override
    {
        view.reset();
        CaptureActionsObject::shared().setStore(nullptr);
        StoreTestBase::TearDown();
    }

    void show()
    {
        Settings::setValue(QLatin1String(SettingKey::faviconServiceURL), QStringLiteral("http://127.0.0.1:9"));
        seed({});
        StoreOptions options;
        options.debounce = std::chrono::milliseconds(20);
        Store &s = open(options);
        settle();
        view = std::make_unique<QQuickView>();
        loadLibraryView(*view, s);
        ASSERT_FALSE(HasFatalFailure());
        vm = view->rootObject()->property("vm").value<LibraryViewModel *>();
        ASSERT_TRUE(vm);
        list = view->rootObject()->findChild<QQuickItem *>(QStringLiteral("cardList"));
        grid = view->rootObject()->findChild<QQuickItem *>(QStringLiteral("canvasGrid"));
        ASSERT_TRUE(list && grid);
    }

    // A screenshot file of one colour, as the screenshot store saves it.
    static std::optional<QString> savedPicture(const QColor &colour)
    {
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(colour);
        return ScreenshotStore::save(picture);
    }

    // The delegates a view holds now (a pooled card is hidden); with `inView`,
    // only those within its viewport (the view also keeps its current item and
    // a margin of others made ahead). A card fading out after a change of the tag
    // filter stands for no row: it is left out (leavingCards() counts them).
    static std::vector<QQuickItem *> drawn(QQuickItem *itemView, const QString &name, bool inView = false)
    {
        std::vector<QQuickItem *> out;
        auto *content = itemView->property("contentItem").value<QQuickItem *>();
        const qreal top = itemView->property("contentY").toReal(), bottom = top + itemView->height();
        for (QQuickItem *child : content->childItems())
            if (child->objectName() == name && child->isVisible() && !child->property("leaving").toBool()
                && (!inView || (child->y() + child->height() > top && child->y() < bottom)))
                out.push_back(child);
        std::sort(out.begin(), out.end(),
                  [](QQuickItem *a, QQuickItem *b) { return a->property("index").toInt() < b->property("index").toInt(); });
        return out;
    }
    static QQuickItem *named(QQuickItem *from, const QString &name)
    {
        for (QQuickItem *child : from->childItems()) {
            if (child->objectName() == name)
                return child;
            if (QQuickItem *found = named(child, name))
                return found;
        }
        return nullptr;
    }

    // Every delegate the view holds, for failure messages.
    static std::string describe(QQuickItem *itemView, const QString &name)
    {
        QString out = QStringLiteral("\nviewport %1..%2 of %3 (origin %4):")
                          .arg(itemView->property("contentY").toReal())
                          .arg(itemView->property("contentY").toReal() + itemView->height())
                          .arg(itemView->property("contentHeight").toReal())
                          .arg(itemView->property("originY").toReal());
        std::vector<QQuickItem *> all;
        for (QQuickItem *child : itemView->property("contentItem").value<QQuickItem *>()->childItems())
            if (child->objectName() == name)
                all.push_back(child);
        std::sort(all.begin(), all.end(), [](QQuickItem *a, QQuickItem *b) { return a->y() < b->y(); });
        for (QQuickItem *d : all)
            out += QStringLiteral("\n  row %1 at %7,%2+%3 %4 opacity %5 \"%6\"")
                       .arg(d->property("index").toInt())
                       .arg(d->y())
                       .arg(d->height())
                       .arg(d->isVisible() ? QStringLiteral("shown") : QStringLiteral("hidden"))
                       .arg(d->opacity())
                       .arg(d->property("title").toString())
                       .arg(d->x());
        return out.toStdString();
    }

    // Each drawn delegate shows its row's capture, and its picture is that capture's.
    ::testing::AssertionResult rowsMatch(QQuickItem *itemView, const QString &name, bool pictures = false) const
    {
        if (!itemView->isVisible())
            return ::testing::AssertionSuccess();
        CaptureListModel *model = vm->resultsModel();
        QSet<int> seen;
        for (QQuickItem *d : drawn(itemView, name)) {
            const int row = d->property("index").toInt();
            if (row < 0 || row >= model->count())
                return ::testing::AssertionFailure() << name.toStdString() << " drawn for row " << row << " of " << model->count();
            if (seen.contains(row))
                return ::testing::AssertionFailure() << "two " << name.toStdString() << "s drawn for row " << row;
            seen.insert(row);
            const Capture &c = *model->rows()[size_t(row)];
            if (d->property("captureId").toString() != model->idAt(row) || d->property("title").toString() != c.displayTitle())
                return ::testing::AssertionFailure()
                       << name.toStdString() << " at row " << row << " shows \"" << d->property("title").toString().toStdString()
                       << "\", the row holds \"" << c.displayTitle().toStdString() << "\"";
            // Every field the delegate takes from its row is the row's as it is now.
            const QModelIndex at = model->index(row);
            const auto roles = model->roleNames();
            for (auto role = roles.cbegin(); role != roles.cend(); ++role) {
                QVariant shown = d->property(role.value().constData());
                if (!shown.isValid())
                    continue; // a role this delegate does not take
                QVariant held = model->data(at, role.key());
                if (shown.metaType() == QMetaType::fromType<QJSValue>())
                    shown = shown.value<QJSValue>().toVariant();
                if (shown.metaType() != held.metaType() && held.canConvert(shown.metaType()))
                    held.convert(shown.metaType());
                if (shown != held)
                    return ::testing::AssertionFailure() << name.toStdString() << " at row " << row << " (\""
                                                         << c.displayTitle().toStdString() << "\") shows " << role.value().constData()
                                                         << " = " << shown.toString().toStdString() << ", the row holds "
                                                         << held.toString().toStdString();
            }
            const QVariant statusInfo = d->property("statusInfo");
            if (statusInfo.isValid()) {
                const QVariantMap info = statusInfo.toMap();
                const auto expected = CaptureCardRules::status(c);
                if (info.value(QStringLiteral("hint")).toString() != expected.hint
                    || info.value(QStringLiteral("spinner")).toBool() != (c.status == Capture::Status::extracting))
                    return ::testing::AssertionFailure()
                           << "card at row " << row << " (\"" << c.displayTitle().toStdString() << "\", " << toString(c.status).toStdString()
                           << ") says \"" << info.value(QStringLiteral("hint")).toString().toStdString() << "\", the row's status says \""
                           << expected.hint.toStdString() << "\"";
            }
            // Pictures once settled: a delegate may still be being made, its bindings not all evaluated.
            const qreal top = itemView->property("contentY").toReal();
            const bool inView = d->y() + d->height() > top && d->y() < top + itemView->height();
            if (pictures && inView && c.kind == Capture::Kind::screenshot && c.localImagePath) {
                QQuickItem *picture = named(d, name == QStringLiteral("captureCard") ? QStringLiteral("thumbnailImage")
                                                                                     : QStringLiteral("heroScreenshot"));
                const QString source = picture ? picture->property("source").toUrl().toString() : QString();
                if (!source.endsWith(*c.localImagePath))
                    return ::testing::AssertionFailure() << name.toStdString() << " at row " << row << " shows the picture "
                                                         << source.toStdString() << ", not " << c.localImagePath->toStdString();
            }
        }
        return ::testing::AssertionSuccess();
    }

    // The cards still fading out after a change of the tag filter.
    int leavingCards() const
    {
        int leaving = 0;
        for (QQuickItem *child : list->property("contentItem").value<QQuickItem *>()->childItems())
            leaving += child->isVisible() && child->property("leaving").toBool();
        return leaving;
    }

    // Every drawn card fully opaque, at its place: one after another with no
    // gap or overlap, covering the viewport from its top to its bottom (or
    // to the list's end); none left fading out.
    ::testing::AssertionResult settledList() const
    {
        if (!list->isVisible())
            return ::testing::AssertionSuccess();
        if (const int leaving = leavingCards())
            return ::testing::AssertionFailure() << leaving << " cards still drawn for rows that are gone";
        const auto cards = drawn(list, QStringLiteral("captureCard"), true);
        const int count = vm->resultsModel()->count();
        if (cards.empty())
            return count == 0 ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "no card drawn for " << count << " rows";
        const qreal top = list->property("contentY").toReal(), bottom = top + list->height();
        for (size_t i = 0; i < cards.size(); ++i) {
            QQuickItem *c = cards[i];
            const int row = c->property("index").toInt();
            if (c->opacity() != 1.0)
                return ::testing::AssertionFailure() << "card at row " << row << " drawn at opacity " << c->opacity();
            if (c->scale() != 1.0)
                return ::testing::AssertionFailure() << "card at row " << row << " drawn at scale " << c->scale();
            if (i > 0) {
                QQuickItem *p = cards[i - 1];
                if (p->property("index").toInt() + 1 != row)
                    return ::testing::AssertionFailure() << "rows " << p->property("index").toInt() << " and " << row << " drawn with none between";
                if (std::abs(p->y() + p->height() - c->y()) > 0.5)
                    return ::testing::AssertionFailure() << "card at row " << row << " at y " << c->y() << ", the one above ends at "
                                                         << p->y() + p->height();
            }
        }
        const qreal first = cards.front()->y(), last = cards.back()->y() + cards.back()->height();
        if (first > top + 0.5 && cards.front()->property("index").toInt() > 0)
            return ::testing::AssertionFailure() << "a gap above the first drawn card (" << first << " below " << top << ")";
        if (first > top + 0.5 && top >= list->property("originY").toReal() + 0.5)
            return ::testing::AssertionFailure() << "the first card starts at " << first << ", below the view's top " << top;
        if (last < bottom - 0.5 && cards.back()->property("index").toInt() < count - 1)
            return ::testing::AssertionFailure() << "a gap below the last drawn card (" << last << " above " << bottom << ")";
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult settledGrid() const
    {
        if (!grid->isVisible())
            return ::testing::AssertionSuccess();
        const int count = vm->resultsModel()->count();
        const qreal cellWidth = grid->property("cellWidth").toReal(), cellHeight = grid->property("cellHeight").toReal();
        const int columns = std::max(1, int(std::floor(grid->width() / cellWidth + 0.001)));
        const qreal origin = grid->property("originY").toReal();
        const qreal viewTop = grid->property("contentY").toReal(), viewBottom = viewTop + grid->height();
        // A tile whose row moved out of view may be kept by the grid, undrawn, until that
        // row comes into view again: only tiles whose own cell is in view count.
        std::vector<QQuickItem *> tiles;
        for (QQuickItem *t : drawn(grid, QStringLiteral("canvasTile"), true)) {
            const qreal cellTop = origin + (t->property("index").toInt() / columns) * cellHeight;
            if (cellTop + cellHeight > viewTop && cellTop < viewBottom)
                tiles.push_back(t);
        }
        if (tiles.empty())
            return count == 0 ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "no tile drawn for " << count << " rows";
        QQuickItem *anchor = tiles.front();
        for (size_t i = 0; i < tiles.size(); ++i) {
            QQuickItem *t = tiles[i];
            const int index = t->property("index").toInt();
            if (i > 0 && tiles[i - 1]->property("index").toInt() + 1 != index)
                return ::testing::AssertionFailure() << "tiles " << tiles[i - 1]->property("index").toInt() << " and " << index
                                                     << " drawn with none between";
            if (t->opacity() != 1.0)
                return ::testing::AssertionFailure() << "tile " << index << " drawn at opacity " << t->opacity();
            const qreal x = (index % columns) * cellWidth, y = origin + (index / columns) * cellHeight;
            if (std::abs(t->x() - x) > 0.5 || std::abs(t->y() - y) > 0.5)
                return ::testing::AssertionFailure() << "tile " << index << " at " << t->x() << "," << t->y() << ", its cell is at "
                                                     << x << "," << y;
        }
        const qreal top = grid->property("contentY").toReal(), bottom = top + grid->height();
        // Rows are a cell apart: a tile and the gap below it.
        const qreal rowGap = cellHeight - anchor->height();
        if (anchor->y() - rowGap > top + 0.5 && anchor->property("index").toInt() >= columns)
            return ::testing::AssertionFailure() << "a gap above the first drawn tile";
        if (tiles.back()->y() + cellHeight < bottom - 0.5 && tiles.back()->property("index").toInt() < count - 1)
            return ::testing::AssertionFailure() << "a gap below the last drawn tile";
        return ::testing::AssertionSuccess();
    }

    // The rows a fresh search of the store's whole list gives for the current
    // query, narrowed to the active tag's captures.
    std::vector<QString> freshRows() const
    {
        const auto snapshot = store->snapshot();
        const auto tag = vm->activeTag();
        const auto positions = HybridSearch::search(vm->query().trimmed(), std::nullopt, *snapshot);
        std::vector<QString> ids;
        for (size_t p : positions)
            if (!tag || snapshot->at(p).tags.contains(*tag))
                ids.push_back(snapshot->shared(p)->id.toString(QUuid::WithoutBraces));
        return ids;
    }
    std::vector<QString> modelRows() const
    {
        std::vector<QString> ids;
        for (int row = 0; row < vm->resultsModel()->count(); ++row)
            ids.push_back(vm->resultsModel()->idAt(row));
        return ids;
    }

    std::unique_ptr<QQuickView> view;
    LibraryViewModel *vm = nullptr;
    QQuickItem *list = nullptr;
    QQuickItem *grid = nullptr;
};

const QStringList words{QStringLiteral("river"), QStringLiteral("stone"), QStringLiteral("memory"), QStringLiteral("orbit"),
                        QStringLiteral("garden"), QStringLiteral("signal")};
// What the ingest writes as it works through a capture.
const Capture::Status statuses[] = {Capture::Status::pending, Capture::Status::extracting, Capture::Status::extracted,
                                    Capture::Status::deferred, Capture::Status::failed, Capture::Status::fetchFailed};
const std::optional<QString> extractors[] = {std::nullopt, QStringLiteral("no_ai"), QStringLiteral("key_invalid"),
                                             QStringLiteral("Ollama")};
const QStringList tags{QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("gamma"), QStringLiteral("solo")};

TEST_F(LibraryListConsistencyTest, CardsAndTilesStayTrueToTheirRowsThroughARandomRunOfLiveChanges)
{
    const RandomRun run(71217u, 300);
    const quint32 seed = run.seed;
    const int stepCount = run.steps;
    QRandomGenerator random(seed);
    show();
    ASSERT_FALSE(HasFatalFailure());

    // A few real pictures, so the cards' and tiles' screenshots can be told apart.
    QStringList pictures;
    for (const QColor &colour : {QColor(Qt::red), QColor(Qt::darkGreen), QColor(Qt::blue)}) {
        const auto saved = savedPicture(colour);
        ASSERT_TRUE(saved);
        pictures << *saved;
    }
    int made = 0;
    const auto newCapture = [&] {
        ++made;
        const QString title = words[random.bounded(words.size())] + QStringLiteral(" note %1 ").arg(made) + words[random.bounded(words.size())];
        Capture c = random.bounded(4) == 0 ? Capture(title, Capture::Kind::screenshot)
                                           : capture(title, 0, QStringLiteral("https://example.org/%1").arg(made));
        c.title = title;
        c.pageTitle = title;
        c.status = Capture::Status::extracted;
        c.createdAt = Capture::nowMilliseconds().addSecs(-random.bounded(100000));
        if (c.kind == Capture::Kind::screenshot)
            c.localImagePath = pictures[random.bounded(pictures.size())];
        if (random.bounded(3) == 0)
            c.tags = {tags[random.bounded(tags.size() - 1)]};
        c.tagsText = c.tags.join(u' ');
        return c;
    };
    // Enough to fill the view several times over.
    std::vector<Capture> first;
    for (int i = 0; i < 60; ++i)
        first.push_back(newCapture());
    store->bulkInsert(first);

    const auto fail = [&](int step, const QString &action) { return run.at(step, action); };
    QString action;
    for (int step = 0; step < stepCount; ++step) {
        const auto snapshot = store->snapshot();
        const int stored = int(snapshot->size());
        const auto any = [&]() -> std::optional<Capture> {
            if (stored == 0)
                return std::nullopt;
            return *snapshot->shared(size_t(random.bounded(stored)));
        };
        switch (random.bounded(13)) {
        case 0:
        case 1: {
            const int n = random.bounded(8) == 0 ? random.bounded(20, 60) : random.bounded(1, 4);
            std::vector<Capture> arriving;
            for (int i = 0; i < n && stored + i < 400; ++i)
                arriving.push_back(newCapture());
            action = QStringLiteral("%1 arrive").arg(arriving.size());
            store->bulkInsert(arriving);
            break;
        }
        case 2:
            if (const auto c = any()) {
                action = QStringLiteral("delete \"%1\"").arg(c->displayTitle());
                awaitTask(store->remove(c->id));
            }
            break;
        case 3:
            if (auto c = any()) {
                action = QStringLiteral("rewrite \"%1\"").arg(c->displayTitle());
                c->title = words[random.bounded(words.size())] + QStringLiteral(" rewritten %1").arg(step);
                c->status = statuses[random.bounded(int(std::size(statuses)))];
                c->extractedBy = extractors[random.bounded(int(std::size(extractors)))];
                if (random.bounded(2) == 0)
                    c->createdAt = Capture::nowMilliseconds().addSecs(-random.bounded(100000)); // moves it
                writeWholeRow(*store, *c);
            }
            break;
        case 4:
            if (auto c = any()) {
                c->tags = random.bounded(3) == 0 ? QStringList() : QStringList{tags[random.bounded(tags.size())]};
                c->tagsText = c->tags.join(u' ');
                action = QStringLiteral("tag \"%1\" with \"%2\"").arg(c->displayTitle(), c->tagsText);
                writeWholeRow(*store, *c);
            }
            break;
        case 5:
            action = QStringLiteral("republish");
            store->refreshCapturesNow();
            break;
        case 6: {
            const QString query = random.bounded(3) == 0 ? QString() : words[random.bounded(words.size())];
            action = QStringLiteral("query \"%1\"").arg(query);
            vm->setQuery(query);
            break;
        }
        case 7: {
            const QString tag = random.bounded(3) == 0 ? QString() : tags[random.bounded(tags.size())];
            action = QStringLiteral("tag filter \"%1\"").arg(tag);
            vm->setActiveTagText(tag);
            break;
        }
        case 9:
            // The ingest moving a capture along: only its status and who extracted it change.
            if (auto c = any()) {
                c->status = statuses[random.bounded(int(std::size(statuses)))];
                c->extractedBy = extractors[random.bounded(int(std::size(extractors)))];
                action = QStringLiteral("status of \"%1\" to %2").arg(c->displayTitle(), toString(c->status));
                writeWholeRow(*store, *c);
            }
            break;
        case 8:
            action = QStringLiteral("switch layout");
            vm->setViewMode(vm->viewMode() == LibraryViewModel::ViewMode::editorial ? LibraryViewModel::ViewMode::canvas
                                                                                    : LibraryViewModel::ViewMode::editorial);
            break;
        default: {
            QQuickItem *scrolled = list->isVisible() ? list : grid;
            const qreal range = std::max<qreal>(0, scrolled->property("contentHeight").toReal() - scrolled->height());
            const qreal to = scrolled->property("originY").toReal() + (random.bounded(4) == 0 ? 0 : random.bounded(range + 1));
            action = QStringLiteral("scroll to %1").arg(to);
            scrolled->setProperty("contentY", to);
            break;
        }
        }
        // A short turn of the event loop: transitions are cut by the next step.
        QTest::qWait(random.bounded(4) == 0 ? 0 : random.bounded(5, 60));
        ASSERT_TRUE(rowsMatch(list, QStringLiteral("captureCard"))) << fail(step, action);
        ASSERT_TRUE(rowsMatch(grid, QStringLiteral("canvasTile"))) << fail(step, action);
        // No card or tile is current: a current one would be carried along by every change of the rows.
        ASSERT_EQ(list->property("currentIndex").toInt(), -1) << fail(step, action);
        ASSERT_EQ(grid->property("currentIndex").toInt(), -1) << fail(step, action);

        if (random.bounded(6) == 0 || step == stepCount - 1) {
            // Settled: the rows are a fresh search's, drawn whole and in order.
            ASSERT_TRUE(QTest::qWaitFor([&] { return modelRows() == freshRows(); }, 5000))
                << fail(step, action) << ": " << modelRows().size() << " rows, a fresh search gives " << freshRows().size();
            // Settled: transitions done, and delegates still being made (the grid makes some
            // over several frames) complete; the checks after say what is not.
            (void)QTest::qWaitFor([&] {
                return settledList() && settledGrid() && rowsMatch(list, QStringLiteral("captureCard"), true)
                       && rowsMatch(grid, QStringLiteral("canvasTile"), true);
            },
                                  3000);
            ASSERT_TRUE(settledList()) << fail(step, action) << describe(list, QStringLiteral("captureCard"));
            ASSERT_TRUE(settledGrid()) << fail(step, action) << describe(grid, QStringLiteral("canvasTile"));
            ASSERT_TRUE(rowsMatch(list, QStringLiteral("captureCard"), true)) << fail(step, action);
            ASSERT_TRUE(rowsMatch(grid, QStringLiteral("canvasTile"), true)) << fail(step, action);
        }
    }
}

// Changes of the tag filter, with captures arriving, deleted and retagged and
// the list scrolled between them, the event loop turning only briefly so each
// change's cards are still coming in or fading out when the next comes: after
// every step each drawn card shows its row's capture, and once things settle
// every card is whole (opacity 1, scale 1), in order, and the rows are a fresh
// search's. Some filters take more rows away than a list change carries, and
// come as one reset of the rows. QUENLO_LIST_SEED sets the seed, QUENLO_LIST_STEPS
// the number of steps; the seed is printed with every failure.
TEST_F(LibraryListConsistencyTest, CardsComeAndGoWholeThroughARandomRunOfTagFilterChanges)
{
    const RandomRun run(40913u, 160);
    const quint32 seed = run.seed;
    const int stepCount = run.steps;
    QRandomGenerator random(seed);
    show();
    ASSERT_FALSE(HasFatalFailure());

    int made = 0;
    // Every other capture carries "alpha", older ones further down: filtering on it takes away
    // more rows than a change carries.
    const auto newCapture = [&] {
        ++made;
        const QString title = words[random.bounded(words.size())] + QStringLiteral(" item %1").arg(made);
        Capture c = capture(title, made * 60, QStringLiteral("https://example.org/tags/%1").arg(made));
        c.title = title;
        c.status = Capture::Status::extracted;
        if (made % 2 == 0)
            c.tags << QStringLiteral("alpha");
        if (random.bounded(4) == 0)
            c.tags << tags[1 + random.bounded(tags.size() - 1)];
        c.tagsText = c.tags.join(u' ');
        return c;
    };
    std::vector<Capture> first;
    for (int i = 0; i < 640; ++i)
        first.push_back(newCapture());
    store->bulkInsert(first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm->resultsModel()->count() == 640; }, 10000));

    int resets = 0;
    QObject::connect(vm->resultsModel(), &QAbstractItemModel::modelReset, list, [&] { ++resets; });
    const auto fail = [&](int step, const QString &action) { return run.at(step, action); };
    QString action;
    for (int step = 0; step < stepCount; ++step) {
        const auto snapshot = store->snapshot();
        const int stored = int(snapshot->size());
        const int choice = random.bounded(10);
        if (choice < 5) {
            const QString tag = random.bounded(4) == 0 ? QString() : tags[random.bounded(tags.size())];
            action = QStringLiteral("tag filter \"%1\"").arg(tag);
            vm->setActiveTagText(tag);
        } else if (choice < 7) {
            std::vector<Capture> arriving;
            for (int i = random.bounded(1, 4); i > 0; --i)
                arriving.push_back(newCapture());
            action = QStringLiteral("%1 arrive").arg(arriving.size());
            store->bulkInsert(arriving);
        } else if (choice == 7 && stored > 0) {
            Capture c = *snapshot->shared(size_t(random.bounded(stored)));
            c.tags = random.bounded(2) == 0 ? QStringList() : QStringList{tags[random.bounded(tags.size())]};
            c.tagsText = c.tags.join(u' ');
            action = QStringLiteral("tag \"%1\" with \"%2\"").arg(c.displayTitle(), c.tagsText);
            writeWholeRow(*store, c);
        } else if (choice == 8 && stored > 0) {
            const Capture c = *snapshot->shared(size_t(random.bounded(stored)));
            action = QStringLiteral("delete \"%1\"").arg(c.displayTitle());
            awaitTask(store->remove(c.id));
        } else {
            const qreal range = std::max<qreal>(0, list->property("contentHeight").toReal() - list->height());
            const qreal to = list->property("originY").toReal() + (random.bounded(3) == 0 ? 0 : random.bounded(std::min<qreal>(range, 3000) + 1));
            action = QStringLiteral("scroll to %1").arg(to);
            list->setProperty("contentY", to);
        }
        // Short turns: a change's cards are still coming in or fading out when the next comes.
        QTest::qWait(random.bounded(4) == 0 ? 0 : random.bounded(5, 120));
        ASSERT_TRUE(rowsMatch(list, QStringLiteral("captureCard"))) << fail(step, action);

        if (random.bounded(5) == 0 || step == stepCount - 1) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return modelRows() == freshRows(); }, 5000))
                << fail(step, action) << ": " << modelRows().size() << " rows, a fresh search gives " << freshRows().size();
            (void)QTest::qWaitFor([&] { return settledList() && rowsMatch(list, QStringLiteral("captureCard"), true); }, 3000);
            ASSERT_TRUE(settledList()) << fail(step, action) << describe(list, QStringLiteral("captureCard"));
            ASSERT_TRUE(rowsMatch(list, QStringLiteral("captureCard"), true)) << fail(step, action);
            // Every card the list draws, in view or made ahead of it, is whole.
            for (QQuickItem *card : drawn(list, QStringLiteral("captureCard")))
                ASSERT_TRUE(card->opacity() == 1.0 && card->scale() == 1.0)
                    << fail(step, action) << ": the card of row " << card->property("index").toInt() << " is drawn at opacity "
                    << card->opacity() << ", scale " << card->scale();
        }
    }
    EXPECT_GT(resets, 0) << "no filter change came as one reset of the rows (seed " << seed << ")";
}

// A change of the tag filter, frame by frame: the cards it brings in are first
// drawn at scale 0.97 and fully transparent, then grow and fade in; the cards
// whose rows it takes away stay where they were, showing their captures, and
// fade out; at the end every card is whole. In both ways a list's rows change:
// a few insertions and removals, and a filter that changes so many rows that
// they come as one reset (then the cards go at once: the list holds none of
// them after a reset).
TEST_F(LibraryListConsistencyTest, ATagFilterChangeScalesItsNewCardsInAndFadesItsOldOnesOut)
{
    show();
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char *name;
        int captures;
        bool reset;
    };
    for (const Case &c : {Case{"a few rows change", 40, false}, Case{"the rows are replaced", 620, true}}) {
        SCOPED_TRACE(c.name);
        vm->setActiveTagText(QString());
        // Captures of a batch of their own: every third carries the batch's tag (the first does not).
        const QString tag = QStringLiteral("batch%1").arg(c.captures);
        std::vector<Capture> captures;
        for (int i = 0; i < c.captures; ++i) {
            Capture capture = LibraryListConsistencyTest::capture(QStringLiteral("%1 card %2").arg(tag).arg(i), i * 60,
                                                                  QStringLiteral("https://example.org/%1/%2").arg(tag).arg(i));
            capture.title = QStringLiteral("%1 card %2").arg(tag).arg(i);
            capture.createdAt = Capture::nowMilliseconds().addSecs(3600 * 24 * (c.captures + 1) - i * 60);
            // The replaced rows: every other one, so more ranges go than a change carries.
            if (c.reset ? i % 2 == 1 : i % 3 == 2)
                capture.tags = {tag};
            capture.tagsText = capture.tags.join(u' ');
            captures.push_back(capture);
        }
        store->bulkInsert(captures);
        ASSERT_TRUE(QTest::qWaitFor([&] { return vm->resultsModel()->idAt(0) == captures.front().id.toString(QUuid::WithoutBraces); }, 10000));
        list->setProperty("contentY", list->property("originY"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return settledList() && !drawn(list, QStringLiteral("captureCard"), true).empty(); }, 5000));
        // Every capture a card is drawn for, in view or made ahead of it.
        QSet<QString> before;
        for (QQuickItem *card : drawn(list, QStringLiteral("captureCard")))
            before << card->property("captureId").toString();

        // Each frame, every card drawn: its capture, scale and opacity, and whether it is fading out.
        struct Seen {
            qreal scale, opacity;
            bool leaving;
        };
        QHash<QString, std::vector<Seen>> frames;
        const auto record = QObject::connect(view.get(), &QQuickWindow::frameSwapped, list, [&] {
            for (QQuickItem *card : list->property("contentItem").value<QQuickItem *>()->childItems())
                if (card->objectName() == QLatin1String("captureCard") && card->isVisible())
                    frames[card->property("captureId").toString()].push_back(
                        {card->scale(), card->opacity(), card->property("leaving").toBool()});
        });
        int resets = 0;
        const auto counted = QObject::connect(vm->resultsModel(), &QAbstractItemModel::modelReset, list, [&] { ++resets; });
        vm->setActiveTagText(tag);
        ASSERT_TRUE(QTest::qWaitFor([&] { return modelRows() == freshRows(); }, 5000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return settledList() && rowsMatch(list, QStringLiteral("captureCard"), true); }, 3000))
            << describe(list, QStringLiteral("captureCard"));
        QTest::qWait(50);
        QObject::disconnect(record);
        QObject::disconnect(counted);
        EXPECT_EQ(resets > 0, c.reset) << "the rows changed in the other way";

        int entering = 0, leaving = 0;
        for (QQuickItem *card : drawn(list, QStringLiteral("captureCard"), true)) {
            const QString id = card->property("captureId").toString();
            EXPECT_EQ(card->opacity(), 1.0) << id.toStdString();
            EXPECT_EQ(card->scale(), 1.0) << id.toStdString();
            const std::vector<Seen> &seen = frames.value(id);
            if (before.contains(id) || seen.empty())
                continue;
            ++entering;
            EXPECT_NEAR(seen.front().scale, 0.97, 0.002) << "a new card first drawn at scale " << seen.front().scale;
            EXPECT_LT(seen.front().opacity, 0.05) << "a new card first drawn at opacity " << seen.front().opacity;
        }
        EXPECT_GT(entering, 0) << "no card came in";
        const std::vector<QString> rows = modelRows();
        const QSet<QString> after(rows.begin(), rows.end());
        for (const QString &id : before) {
            if (after.contains(id))
                continue;
            const std::vector<Seen> &seen = frames.value(id);
            const bool fading = std::any_of(seen.begin(), seen.end(), [](const Seen &s) { return s.leaving && s.opacity > 0 && s.opacity < 1; });
            leaving += fading;
        }
        if (c.reset)
            EXPECT_EQ(leaving, 0);
        else
            EXPECT_GT(leaving, 0) << "no card of a row taken away faded out";
    }
}

// A list scrolled to its end; a search keeps only a few rows from its top, and
// the user scrolls back up as they arrive, before the view has laid them out.
// Every card the list held goes and the rows left end far above where those
// were: the list still draws a card for each row left, in either layout.
TEST_F(LibraryListConsistencyTest, AListScrolledFarDownDrawsTheFewRowsASearchLeaves)
{
    show();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<Capture> captures;
    for (int i = 0; i < 150; ++i) {
        // The newest five (at the top) are the only ones the search finds.
        const QString title = i < 5 ? QStringLiteral("orbit %1").arg(i) : QStringLiteral("river %1").arg(i);
        Capture c = capture(title, i * 60, QStringLiteral("https://example.org/far/%1").arg(i));
        c.title = title;
        captures.push_back(c);
    }
    store->bulkInsert(captures);
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm->resultsModel()->count() == 150; }, 5000));

    for (const auto mode : {LibraryViewModel::ViewMode::editorial, LibraryViewModel::ViewMode::canvas}) {
        SCOPED_TRACE(mode == LibraryViewModel::ViewMode::editorial ? "list" : "canvas");
        vm->setQuery(QString());
        vm->setViewMode(mode);
        ASSERT_TRUE(QTest::qWaitFor([&] { return vm->resultsModel()->count() == 150; }, 5000));
        QQuickItem *itemView = mode == LibraryViewModel::ViewMode::editorial ? list : grid;
        ASSERT_TRUE(QTest::qWaitFor([&] { return itemView->isVisible() && itemView->property("contentHeight").toReal() > 3000; }, 5000));
        const qreal end = itemView->property("originY").toReal() + itemView->property("contentHeight").toReal() - itemView->height();
        itemView->setProperty("contentY", end);
        QTest::qWait(50);
        // The user scrolls back up just as the rows change, before the view has laid them out.
        auto scrolling = QObject::connect(vm->resultsModel(), &CaptureListModel::countChanged, itemView,
                                          [&] { itemView->setProperty("contentY", end - 2000); });
        vm->setQuery(QStringLiteral("orbit"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return vm->resultsModel()->count() == 5; }, 5000));
        QObject::disconnect(scrolling);
        (void)QTest::qWaitFor([&] { return settledList() && settledGrid(); }, 2000);
        EXPECT_TRUE(settledList()) << describe(list, QStringLiteral("captureCard"));
        EXPECT_TRUE(settledGrid()) << describe(grid, QStringLiteral("canvasTile"));
        EXPECT_EQ(drawn(itemView, mode == LibraryViewModel::ViewMode::editorial ? QStringLiteral("captureCard") : QStringLiteral("canvasTile"), true).size(), 5u);
    }
}

// A click on a screenshot's title waits out the double-click time before it
// opens the file. The list is scrolled meanwhile, and the clicked card is
// reused for a link far below: the click still opens the screenshot it was
// made on, and never that link.
TEST_F(LibraryListConsistencyTest, AScreenshotTitleClickOpensItsOwnCaptureThoughItsCardIsReusedBeforeItIsDue)
{
    LinkRecorder links;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &links, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &links, "open");
    const auto handlers = qScopeGuard([] {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    });
    show();
    ASSERT_FALSE(HasFatalFailure());
    const auto saved = savedPicture(Qt::darkCyan);
    ASSERT_TRUE(saved);
    std::vector<Capture> captures;
    Capture shot(QStringLiteral("Whiteboard"), Capture::Kind::screenshot);
    shot.localImagePath = *saved;
    shot.status = Capture::Status::extracted;
    captures.push_back(shot);
    for (int i = 0; i < 80; ++i) {
        Capture c = capture(QStringLiteral("Link %1").arg(i), i + 1, QStringLiteral("https://example.org/reused/%1").arg(i));
        c.title = QStringLiteral("Link %1").arg(i);
        captures.push_back(c);
    }
    store->bulkInsert(captures);
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm->resultsModel()->count() == 81; }, 5000));
    QQuickItem *card = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto cards = drawn(list, QStringLiteral("captureCard"), true);
        card = cards.empty() || cards.front()->property("index").toInt() != 0 ? nullptr : cards.front();
        return card != nullptr;
    },
                                5000));
    QQuickItem *title = named(card, QStringLiteral("titleLink"));
    ASSERT_TRUE(title && title->isVisible());
    QTest::mouseClick(view.get(), Qt::LeftButton, {}, title->mapToScene(QPointF(title->width() / 2, title->height() / 2)).toPoint());
    // Before the click is due: the card goes to the pool and comes back for a row far below.
    list->setProperty("contentY", list->property("originY").toReal() + 3000);
    QTest::qWait(50);
    ASSERT_NE(card->property("captureId").toString(), shot.id.toString(QUuid::WithoutBraces)) << "the card was not reused";
    QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 300);
    ASSERT_EQ(links.opened.size(), 1) << (links.opened.isEmpty() ? std::string() : links.opened.front().toString().toStdString());
    EXPECT_TRUE(links.opened.front().isLocalFile());
    EXPECT_TRUE(links.opened.front().toLocalFile().endsWith(*saved)) << links.opened.front().toString().toStdString();
}

// A rename begun on a card or a tile is saved to the capture it was begun on,
// though the rows change before it is committed and another capture comes to
// the row it began on.
TEST_F(LibraryListConsistencyTest, ARenameIsSavedToTheCaptureItWasBegunOnWhateverTheRowShowsThen)
{
    show();
    ASSERT_FALSE(HasFatalFailure());
    const auto saved = savedPicture(Qt::darkMagenta);
    ASSERT_TRUE(saved);
    std::vector<Capture> shots;
    for (int i = 0; i < 2; ++i) {
        Capture shot(QStringLiteral("Shot %1").arg(i), Capture::Kind::screenshot);
        shot.localImagePath = *saved;
        shot.pageTitle = QStringLiteral("Shot %1").arg(i);
        shot.createdAt = Capture::nowMilliseconds().addSecs(-600 - i);
        shots.push_back(shot);
    }
    store->bulkInsert(shots);
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm->resultsModel()->count() == 2; }, 5000));
    const auto pageTitleOf = [&](const QUuid &id) {
        const auto snapshot = store->snapshot();
        const auto position = snapshot->positionOf(id);
        return position ? snapshot->at(*position).pageTitle.value_or(QString()) : QString();
    };

    for (const auto mode : {LibraryViewModel::ViewMode::editorial, LibraryViewModel::ViewMode::canvas}) {
        const bool onList = mode == LibraryViewModel::ViewMode::editorial;
        SCOPED_TRACE(onList ? "card" : "tile");
        vm->setViewMode(mode);
        QQuickItem *itemView = onList ? list : grid;
        const QString name = onList ? QStringLiteral("captureCard") : QStringLiteral("canvasTile");
        QQuickItem *first = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            const auto items = drawn(itemView, name, true);
            first = items.empty() || items.front()->property("index").toInt() != 0 ? nullptr : items.front();
            return first != nullptr;
        },
                                    5000));
        const QUuid begunOn(first->property("captureId").toString());
        QMetaObject::invokeMethod(first, "beginRename");
        first->setProperty("renameDraft", onList ? QStringLiteral("Renamed on the card") : QStringLiteral("Renamed on the tile"));
        // The capture the rename was begun on leaves the top row: a newer one takes it.
        Capture newer(QStringLiteral("Newer shot"), Capture::Kind::screenshot);
        newer.localImagePath = *saved;
        newer.pageTitle = QStringLiteral("Newer shot %1").arg(int(mode));
        store->bulkInsert({newer});
        ASSERT_TRUE(QTest::qWaitFor([&] { return vm->resultsModel()->idAt(0) == newer.id.toString(QUuid::WithoutBraces); }, 5000));
        QQuickItem *renaming = nullptr;
        for (QQuickItem *item : drawn(itemView, name))
            if (item->property("isRenaming").toBool())
                renaming = item;
        ASSERT_TRUE(renaming) << "the rename in progress was dropped";
        QMetaObject::invokeMethod(renaming, "commitRename");
        const QString expected = onList ? QStringLiteral("Renamed on the card") : QStringLiteral("Renamed on the tile");
        EXPECT_TRUE(QTest::qWaitFor([&] { return pageTitleOf(begunOn) == expected; }, 5000)) << pageTitleOf(begunOn).toStdString();
        EXPECT_EQ(pageTitleOf(newer.id), newer.pageTitle.value());
    }
}

// A canvas scrolled down: its tiles are drawn only below the toolbar, and a
// click on the toolbar's tabs reaches the tabs, never a tile beneath them.
TEST_F(LibraryListConsistencyTest, ScrolledCanvasTilesStayBelowTheToolbarAndLeaveItsClicksAlone)
{
    LinkRecorder links;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &links, "open");
    show();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<Capture> captures;
    for (int i = 0; i < 40; ++i) {
        Capture c = capture(QStringLiteral("Tile %1").arg(i), i, QStringLiteral("https://example.org/tile/%1").arg(i));
        c.title = QStringLiteral("Tile %1").arg(i);
        captures.push_back(c);
    }
    store->bulkInsert(captures);
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm->resultsModel()->count() == 40; }, 5000));
    QQuickItem *toolbar = view->rootObject()->findChild<QQuickItem *>(QStringLiteral("libraryToolbar"));
    ASSERT_TRUE(toolbar);
    const QRect band = toolbar->mapRectToScene(QRectF(0, 0, toolbar->width(), toolbar->height())).toRect();
    vm->setViewMode(LibraryViewModel::ViewMode::canvas);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !drawn(grid, QStringLiteral("canvasTile"), true).empty(); }, 5000));
    QTest::qWait(300); // the tab pill's slide
    const QImage before = view->grabWindow().copy(band);

    grid->setProperty("contentY", grid->property("originY").toReal() + 500);
    QTest::qWait(100);
    EXPECT_TRUE(view->grabWindow().copy(band) == before) << "tiles are drawn over the toolbar";

    QQuickItem *listTab = named(toolbar, QStringLiteral("tab:Editorial"));
    ASSERT_TRUE(listTab);
    QTest::mouseClick(view.get(), Qt::LeftButton, {}, listTab->mapToScene(QPointF(listTab->width() / 2, listTab->height() / 2)).toPoint());
    EXPECT_TRUE(QTest::qWaitFor([&] { return vm->viewMode() == LibraryViewModel::ViewMode::editorial; }, 2000));
    QTest::qWait(300); // past the double-click time
    EXPECT_TRUE(links.opened.isEmpty()) << links.opened.value(0).toString().toStdString();
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

} // namespace

#include "LibraryListConsistencyTests.moc"
