#include "Models/StoreTestFixture.h"
#include "support/AwaitTask.h"

#include "Platform/Paths.h"
#include "Platform/Settings.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>

#include <thread>

namespace {

// Another writer replacing a whole row, as the store itself never does.
void writeWholeRow(const Capture &capture)
{
    Database::pool()->write([&](Connection &db) { CaptureRecord::update(db, capture); });
}

class StoreTest : public StoreTestBase {};

} // namespace

TEST_F(StoreTest, FirstStartCreatesTheDatabaseAndReportsWhatItRestored)
{
    Store &empty = open();
    EXPECT_TRUE(QFileInfo::exists(dbPath()));
    EXPECT_TRUE(empty.captures().empty());
    EXPECT_TRUE(logText().contains(QStringLiteral("] [Store.cpp] Store.load → 0 captures, 0 with extractionError\n")));
    store.reset();
    Database::close();

    // Seven captures, six with an error: the first five of those, newest first, are logged.
    std::vector<Capture> seeded;
    for (int i = 0; i < 7; ++i) {
        Capture c = capture(QStringLiteral("c%1").arg(i), i);
        if (i != 3)
            c.extractionError = QStringLiteral("boom %1").arg(i);
        c.status = Capture::Status::failed;
        seeded.push_back(c);
    }
    seed(seeded);
    Store &loaded = open();
    EXPECT_EQ(raws(loaded.captures()), QStringList({"c0", "c1", "c2", "c3", "c4", "c5", "c6"}));
    EXPECT_EQ(loaded.snapshot()->embeddings.rows(), 7u);
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("Store.load → 7 captures, 6 with extractionError\n")));
    EXPECT_TRUE(log.contains(QStringLiteral("  restored extractionError id=%1 status=failed error=boom 5\n")
                                 .arg(CaptureRecord::idText(seeded[5].id))));
    EXPECT_FALSE(log.contains(QStringLiteral("error=boom 6")));
    EXPECT_EQ(log.count(QStringLiteral("restored extractionError")), 5);
}

TEST_F(StoreTest, TwoStoresEachReadAndWriteTheirOwnFile)
{
    const QString otherDir = root.filePath(QStringLiteral("other"));
    Store &first = open();
    first.insert(capture(QStringLiteral("first's")));
    first.refreshCapturesNow();
    // A second store, on another file, opened while the first lives.
    auto second = std::make_unique<Store>(otherDir);
    second->insert(capture(QStringLiteral("second's")));
    second->refreshCapturesNow();
    first.insert(capture(QStringLiteral("first's again"), 1));

    first.refreshCapturesNow();
    EXPECT_EQ(raws(first.captures()), QStringList({"first's", "first's again"}));
    EXPECT_EQ(raws(second->captures()), QStringList({"second's"}));
    const QUuid firstId = first.captures()[0]->id;
    EXPECT_TRUE(first.fullCapture(firstId).has_value());
    EXPECT_FALSE(second->fullCapture(firstId).has_value());
    EXPECT_EQ(first.pool()->path(), dbPath());
    EXPECT_EQ(second->pool()->path(), otherDir + QStringLiteral("/tovi.db"));

    // Each file holds its own store's rows, and the observation of each
    // follows its own file: a write to the second never reaches the first.
    const auto rawsIn = [](const QString &path) {
        Connection db(path, true);
        return raws(CaptureRecord::fetchAll(db, CaptureRecord::selectAllColumns() + QStringLiteral(" ORDER BY createdAt DESC")));
    };
    EXPECT_EQ(rawsIn(dbPath()), QStringList({"first's", "first's again"}));
    EXPECT_EQ(rawsIn(otherDir + QStringLiteral("/tovi.db")), QStringList({"second's"}));
    second->insert(capture(QStringLiteral("second's again"), 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return second->captures().size() == 2; }));
    EXPECT_EQ(raws(first.captures()), QStringList({"first's", "first's again"}));
    second.reset();
}

TEST_F(StoreTest, BaseDirectoryFollowsTheSetting)
{
    EXPECT_EQ(Store::baseDirectory(), qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Quenlo"));
    Settings::setValue(QLatin1String(SettingKey::basePath), QString());
    EXPECT_EQ(Store::baseDirectory(), qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Quenlo"));
    Settings::setValue(QLatin1String(SettingKey::basePath), root.filePath(QStringLiteral("elsewhere")));
    EXPECT_EQ(Store::baseDirectory(), root.filePath(QStringLiteral("elsewhere")));
    EXPECT_EQ(Paths::dataDirectory(), root.filePath(QStringLiteral("elsewhere/data")));
    Settings::remove(QLatin1String(SettingKey::basePath));
}

TEST_F(StoreTest, UnopenableDatabaseLeavesTheStoreEmptyAndQuiet)
{
    // A file where the data folder should be: nothing can be created under it.
    QFile blocker(dataDir());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    StdoutCapture out;
    Store &broken = open();
    broken.refreshCapturesNow();
    QTest::qWait(250);
    const QString printed = out.take();
    EXPECT_TRUE(printed.contains(QStringLiteral("❌ Store.load() failed: "))) << printed.toStdString();
    EXPECT_FALSE(printed.contains(QStringLiteral("Store.refreshNow")));
    EXPECT_FALSE(printed.contains(QStringLiteral("Store.observation")));
    EXPECT_TRUE(broken.captures().empty());
    EXPECT_FALSE(broken.addCapture(QStringLiteral("x"), std::nullopt, Capture::Kind::rawText).saved());
}

TEST_F(StoreTest, BurstOfWritesFromTwoThreadsPublishesOnceAfterTheWindow)
{
    Store &s = open();
    settle();
    QSignalSpy published(&s, &Store::capturesChanged);
    StdoutCapture out;

    // Ten writes within a few milliseconds: five on this thread through the store,
    // five on another thread straight through the pool.
    std::thread other([] {
        for (int i = 0; i < 5; ++i) {
            const Capture c = capture(QStringLiteral("t%1").arg(i), 10 + i);
            Database::pool()->write([&](Connection &db) { CaptureRecord::insert(db, c); });
        }
    });
    for (int i = 0; i < 5; ++i)
        s.insert(capture(QStringLiteral("m%1").arg(i), i));
    other.join();
    QElapsedTimer sinceLastWrite;
    sinceLastWrite.start();
    EXPECT_TRUE(s.captures().empty()) << "published before the window closed";

    ASSERT_TRUE(published.wait(2000));
    const qint64 delay = sinceLastWrite.elapsed();
    EXPECT_GE(delay, 140);
    EXPECT_LT(delay, 1000);
    QTest::qWait(400);
    EXPECT_EQ(published.count(), 1);
    EXPECT_TRUE(matchesTable(*s.snapshot()));
    EXPECT_EQ(s.count(), 10);
    EXPECT_EQ(out.take().count(QStringLiteral("📚 Store.observation → 10 captures\n")), 1);
}

TEST_F(StoreTest, RefreshPublishesAtOnceAndNoEarlierListGoesOverIt)
{
    Store &s = open();
    settle();
    std::vector<int> sizes;
    QObject::connect(&s, &Store::capturesChanged, [&] { sizes.push_back(s.count()); });

    s.insert(capture(QStringLiteral("first")));
    QTest::qWait(50); // its observed publication is now pending
    Database::pool()->write([](Connection &db) { CaptureRecord::insert(db, capture(QStringLiteral("second"), 5)); });
    StdoutCapture out;
    s.refreshCapturesNow();
    EXPECT_EQ(raws(s.captures()), QStringList({"first", "second"}));
    EXPECT_EQ(sizes, std::vector<int>({2}));
    const QString printed = out.take();
    EXPECT_TRUE(printed.contains(QStringLiteral("📚 Store.refreshNow → 2 captures (debounce cancelled)\n")));

    QTest::qWait(400);
    for (int size : sizes)
        EXPECT_EQ(size, 2);
    EXPECT_EQ(raws(s.captures()), QStringList({"first", "second"}));

    // The state dump: three lines per capture, screenshots by their image path.
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("[Store.cpp] 📊 Store.refreshCapturesNow - Full state dump:\n")));
    EXPECT_TRUE(log.contains(QStringLiteral("  [0] id=%1 kind=rawText\n").arg(CaptureRecord::idText(s.captures()[0]->id))));
    EXPECT_TRUE(log.contains(QStringLiteral("       sourceURL: nil\n")));
    EXPECT_TRUE(log.contains(QStringLiteral("       title: second\n")));
}

// The background refresh publishes what was written before it, like the
// refresh that blocks; a commit that arrives while it reads is not lost with
// the observed publication it cancels.
TEST_F(StoreTest, BackgroundRefreshPublishesAndKeepsCommitsThatCameDuringItsRead)
{
    Store &s = open();
    settle();
    std::vector<int> sizes;
    QObject::connect(&s, &Store::capturesChanged, [&] { sizes.push_back(s.count()); });

    Database::pool()->write([](Connection &db) { CaptureRecord::insert(db, capture(QStringLiteral("first"))); });
    StdoutCapture out;
    bool done = false;
    const auto refreshed = [](Store &store, bool &finished) -> QCoro::Task<void> {
        auto refresh = store.refreshCapturesInBackground();
        co_await refresh;
        finished = true;
    };
    // A second commit while the first refresh's read may still run.
    refreshed(s, done);
    Database::pool()->write([](Connection &db) { CaptureRecord::insert(db, capture(QStringLiteral("second"), 5)); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }));
    EXPECT_TRUE(out.take().contains(QStringLiteral("📚 Store.refreshNow → ")));
    ASSERT_FALSE(sizes.empty());
    // The second row reaches the list through the observation in any case.
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.count() == 2; }, 2000));
    EXPECT_EQ(raws(s.captures()), QStringList({"first", "second"}));
    EXPECT_EQ(raws(s.captures()), raws(fullRead()));
}

// Whatever a writer does, the observed list is the one a full re-read gives.
TEST_F(StoreTest, ObservedListEqualsAFullRereadAfterEveryKindOfChange)
{
    std::vector<Capture> seeded;
    for (int i = 0; i < 40; ++i) {
        seeded.push_back(capture(QStringLiteral("s%1").arg(i), i % 7)); // many equal dates
        // Tags shared by several captures, one listed twice, so the counts move with every change.
        seeded.back().tags = QStringList{QStringLiteral("t%1").arg(i % 5), QStringLiteral("T")};
        if (i % 6 == 0)
            seeded.back().tags.append(QStringLiteral("t%1").arg(i % 5));
    }
    seeded.back().id = QUuid(); // the all-zero id is an id like any other
    seed(seeded);
    Store &s = open();
    settle();
    ASSERT_TRUE(matchesTable(*s.snapshot()));
    // Every row was matched with its row id, so changes are read back row by row.
    EXPECT_TRUE(s.snapshot()->exact);

    auto *random = QRandomGenerator::global();
    // Whole rows: the list's captures leave out page text and vectors.
    const auto pick = [&]() -> Capture {
        const std::vector<Capture> table = fullRead();
        return table[size_t(random->bounded(int(table.size())))];
    };
    int vectors = 0;
    using Step = std::function<void()>;
    const std::vector<std::pair<const char *, Step>> steps = {
        {"insert with an existing date",
         [&] {
             Capture c = capture(QStringLiteral("new"), 3);
             c.tags = {QStringLiteral("t1"), QStringLiteral("fresh")};
             s.insert(c);
         }},
        {"update of tags",
         [&] {
             Capture c = pick();
             c.tags = {QStringLiteral("t%1").arg(++vectors % 7)};
             writeWholeRow(c);
         }},
        {"update that moves a capture to the front",
         [&] {
             Capture c = pick();
             c.createdAt = Capture::nowMilliseconds();
             c.title = QStringLiteral("moved");
             writeWholeRow(c);
         }},
        {"update of a vector",
         [&] {
             Capture c = pick();
             // A value not written before, so that the row really changes.
             c.embedding = std::vector<float>(384, 0.5f + float(++vectors) / 64.0f);
             writeWholeRow(c);
         }},
        {"delete", [&] { Capture c = pick(); Database::pool()->write([&](Connection &db) { CaptureRecord::remove(db, c.id); }); }},
        {"replace under a new row id",
         [&] {
             const Capture c = pick();
             Database::pool()->write([&](Connection &db) {
                 db.execute(QStringLiteral("INSERT OR REPLACE INTO captures (id, createdAt, raw) VALUES (?, ?, ?)"),
                            {CaptureRecord::idText(c.id), databaseDateText(c.createdAt), QStringLiteral("replaced")});
             });
         }},
        {"many rows in one statement",
         [&] {
             // A title not written before: setting a value the rows already hold would
             // change nothing, and an unchanged list is rightly not published again.
             Database::pool()->write([&](Connection &db) {
                 db.execute(QStringLiteral("UPDATE captures SET status = ?, title = ? WHERE rowid % 3 = 0"),
                            {QStringLiteral("failed"), QStringLiteral("bulk %1").arg(++vectors)});
             });
         }},
        {"insert and delete in one transaction",
         [&] {
             Database::pool()->write([](Connection &db) {
                 const Capture c = capture(QStringLiteral("ghost"));
                 CaptureRecord::insert(db, c);
                 CaptureRecord::remove(db, c.id);
                 CaptureRecord::insert(db, capture(QStringLiteral("kept"), 1));
             });
         }},
    };
    QSignalSpy published(&s, &Store::capturesChanged);
    for (int round = 0; round < 3; ++round) {
        for (const auto &[name, step] : steps) {
            SCOPED_TRACE(name);
            step();
            if (round == 1) {
                s.refreshCapturesNow();
                EXPECT_TRUE(matchesTable(*s.snapshot()));
                published.clear();
                published.wait(300); // the write's own observation finds the list current: nothing new is published
                EXPECT_EQ(published.count(), 0);
            } else {
                ASSERT_TRUE(published.wait(2000));
            }
            EXPECT_TRUE(matchesTable(*s.snapshot()));
            EXPECT_TRUE(s.snapshot()->exact);
        }
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return bool(matchesTable(*s.snapshot())); }, 10000)) << matchesTable(*s.snapshot()).message();
}

TEST_F(StoreTest, ObservationGoesOnAfterAReadError)
{
    StoreOptions options;
    options.observationRestartDelay = std::chrono::milliseconds(30);
    Store &s = open(options);
    settle();
    QSignalSpy published(&s, &Store::capturesChanged);
    StdoutCapture out;

    s.insert(capture(QStringLiteral("before the error")));
    Database::close(); // the observed re-read then finds no database
    const QString error = QStringLiteral("⚠️ Store observation error: Database not initialized. Call Database.setup() first.\n");
    EXPECT_TRUE(QTest::qWaitFor([&] { return out.peek().contains(error); }, 10000)) << out.peek().toStdString();
    EXPECT_EQ(published.count(), 0);
    out.take();

    Database::setup(dbPath());
    ASSERT_TRUE(published.wait(2000));
    EXPECT_EQ(raws(s.captures()), QStringList({"before the error"}));

    // Live updates go on through the new pool, without any call to the store.
    Database::pool()->write([](Connection &db) { CaptureRecord::insert(db, capture(QStringLiteral("after"), 9)); });
    published.clear();
    ASSERT_TRUE(published.wait(2000));
    EXPECT_EQ(raws(s.captures()), QStringList({"before the error", "after"}));
}

// A row replaced (INSERT OR REPLACE gives it a new row id) and then deleted or
// given another id, all within one window, must not stay in the list.
TEST_F(StoreTest, ReplacedRowsChangedAgainWithinOneWindowLeaveNoTrace)
{
    std::vector<Capture> seeded;
    for (int i = 0; i < 6; ++i)
        seeded.push_back(capture(QStringLiteral("s%1").arg(i), i));
    seed(seeded);
    Store &s = open();
    settle();
    ASSERT_TRUE(matchesTable(*s.snapshot()));
    const auto replace = [](Connection &db, const Capture &c, const QString &raw) {
        db.execute(QStringLiteral("INSERT OR REPLACE INTO captures (id, createdAt, raw) VALUES (?, ?, ?)"),
                   {CaptureRecord::idText(c.id), databaseDateText(c.createdAt), raw});
    };
    const QUuid fresh = QUuid::createUuid();
    using Step = std::function<void()>;
    const std::vector<std::pair<const char *, Step>> cases = {
        {"replaced, then deleted, in two transactions",
         [&] {
             Database::pool()->write([&](Connection &db) { replace(db, seeded[0], QStringLiteral("r")); });
             Database::pool()->write([&](Connection &db) { CaptureRecord::remove(db, seeded[0].id); });
         }},
        {"replaced, then deleted, in one transaction",
         [&] {
             Database::pool()->write([&](Connection &db) {
                 replace(db, seeded[1], QStringLiteral("r"));
                 CaptureRecord::remove(db, seeded[1].id);
             });
         }},
        {"replaced, then given another id",
         [&] {
             Database::pool()->write([&](Connection &db) { replace(db, seeded[2], QStringLiteral("r")); });
             Database::pool()->write([&](Connection &db) {
                 db.execute(QStringLiteral("UPDATE captures SET id = ? WHERE id = ?"),
                            {CaptureRecord::idText(fresh), CaptureRecord::idText(seeded[2].id)});
             });
         }},
        {"replaced twice",
         [&] {
             Database::pool()->write([&](Connection &db) { replace(db, seeded[3], QStringLiteral("r1")); });
             Database::pool()->write([&](Connection &db) { replace(db, seeded[3], QStringLiteral("r2")); });
         }},
    };
    for (const auto &[name, step] : cases) {
        SCOPED_TRACE(name);
        QSignalSpy published(&s, &Store::capturesChanged);
        step();
        ASSERT_TRUE(published.wait(2000));
        EXPECT_TRUE(matchesTable(*s.snapshot()));
    }
    EXPECT_FALSE(s.snapshot()->positionOf(seeded[0].id));
    EXPECT_FALSE(s.snapshot()->positionOf(seeded[2].id));
    EXPECT_EQ(s.snapshot()->positionOf(fresh), std::optional<size_t>(0u)) << "the newest row: it took the date of s2";
}

// Writers on several threads, all through the pool on a real file, changing
// the same rows in every way while windows close: each published change set
// turns the list before it into the list published, and when the writers
// stop the list is the table.
TEST_F(StoreTest, WritersOnSeveralThreadsEndInTheListAFullReadGives)
{
    std::vector<Capture> seeded;
    for (int i = 0; i < 60; ++i) {
        Capture c = capture(QStringLiteral("s%1").arg(i), i % 9);
        if (i % 3 == 0)
            c.embedding = std::vector<float>(384, float(i));
        if (i % 4 == 0)
            c.pageText = QStringLiteral("page %1").arg(i);
        c.tags = QStringList{QStringLiteral("t%1").arg(i % 4)};
        seeded.push_back(c);
    }
    seed(seeded);
    StoreOptions options;
    options.debounce = std::chrono::milliseconds(40); // many windows within the run
    Store &s = open(options);
    settle();

    std::shared_ptr<const CaptureSnapshot> previous = s.snapshot();
    int publications = 0;
    QObject::connect(&s, &Store::capturesChanged, [&] {
        const std::shared_ptr<const CaptureSnapshot> next = s.snapshot();
        ++publications;
        const CaptureChanges &changes = next->changes;
        EXPECT_EQ(changes.since, previous->version);
        EXPECT_GT(next->version, previous->version);
        EXPECT_FALSE(changes.isEmpty());
        const QSet<QUuid> inserted(changes.inserted.begin(), changes.inserted.end());
        const QSet<QUuid> changed(changes.changed.begin(), changes.changed.end());
        const QSet<QUuid> removed(changes.removed.begin(), changes.removed.end());
        for (size_t i = 0; i < next->size(); ++i) {
            const QUuid id = next->at(i).id;
            const auto before = previous->positionOf(id);
            EXPECT_EQ(inserted.contains(id), !before) << "position " << i;
            EXPECT_FALSE(removed.contains(id));
            // A capture not reported changed is the very object the previous list held.
            if (before && !changed.contains(id)) {
                EXPECT_EQ(next->shared(i), previous->shared(*before));
                EXPECT_EQ(next->vector(i), previous->vector(*before));
            }
        }
        for (size_t j = 0; j < previous->size(); ++j)
            EXPECT_EQ(removed.contains(previous->at(j).id), !next->positionOf(previous->at(j).id));
        previous = next;
    });

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([w, &stop, &seeded] {
            QRandomGenerator random(quint32(100 + w));
            std::vector<QUuid> mine;
            int n = 0;
            while (!stop) {
                const QUuid some = seeded[size_t(random.bounded(int(seeded.size())))].id;
                try {
                    Database::pool()->write([&](Connection &db) {
                        switch (random.bounded(7)) {
                        case 0: {
                            Capture c = capture(QStringLiteral("w%1-%2").arg(w).arg(n++), random.bounded(12));
                            c.tags = QStringList{QStringLiteral("t%1").arg(random.bounded(6)), QStringLiteral("w")};
                            if (random.bounded(2))
                                c.embedding = std::vector<float>(384, float(n));
                            CaptureRecord::insert(db, c);
                            mine.push_back(c.id);
                            break;
                        }
                        case 1:
                            db.execute(QStringLiteral("UPDATE captures SET status = ?, title = ?, tags = ? WHERE id = ?"),
                                       {QStringLiteral("extracted"), QStringLiteral("t%1").arg(n++),
                                        QStringLiteral("[\"t%1\"]").arg(n % 6), CaptureRecord::idText(some)});
                            break;
                        case 2:
                            db.execute(QStringLiteral("UPDATE captures SET embedding = ? WHERE id = ?"),
                                       {QStringLiteral("[%1]").arg(QStringList(384, QString::number(n++)).join(QLatin1Char(','))),
                                        CaptureRecord::idText(some)});
                            break;
                        case 3:
                            db.execute(QStringLiteral("UPDATE captures SET pageText = ? WHERE id = ?"),
                                       {QStringLiteral("text %1").arg(n++), CaptureRecord::idText(some)});
                            break;
                        case 4:
                            if (!mine.empty()) {
                                CaptureRecord::remove(db, mine.back());
                                mine.pop_back();
                            }
                            break;
                        case 5:
                            db.execute(QStringLiteral("INSERT OR REPLACE INTO captures (id, createdAt, raw) VALUES (?, ?, ?)"),
                                       {CaptureRecord::idText(some), databaseDateText(Capture::nowMilliseconds()),
                                        QStringLiteral("replaced %1").arg(n++)});
                            break;
                        case 6: {
                            // Inserted and gone again before the window closes.
                            const Capture ghost = capture(QStringLiteral("ghost"));
                            CaptureRecord::insert(db, ghost);
                            CaptureRecord::remove(db, ghost.id);
                            break;
                        }
                        }
                    });
                } catch (const DatabaseError &) {
                    // A replace may hit a row another writer removed: nothing to check.
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(random.bounded(1, 6)));
                // All writers pause together now and then, so windows close while they run.
                while (!stop && (QDateTime::currentMSecsSinceEpoch() / 100) % 2 == 1)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    QElapsedTimer running;
    running.start();
    while (running.elapsed() < 1500)
        QTest::qWait(20);
    stop = true;
    for (std::thread &t : writers)
        t.join();
    // The last writes' window closes whenever the machine gets to it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return matchesTable(*s.snapshot()) && s.snapshot()->exact; }, 10000))
        << matchesTable(*s.snapshot()).message();
    EXPECT_GT(publications, 5);
}

// What each publication says changed, and that a write that changes nothing
// the list shows publishes nothing.
TEST_F(StoreTest, EachSnapshotSaysWhatChangedAndAnUnchangedOneIsNotPublished)
{
    Store &s = open();
    settle();
    QSignalSpy published(&s, &Store::capturesChanged);
    const auto changes = [&] { return s.snapshot()->changes; };
    const auto ids = [](std::initializer_list<QUuid> list) { return std::vector<QUuid>(list); };

    Capture a = capture(QStringLiteral("a"), 1);
    a.pageText = QStringLiteral("the page");
    s.insert(a);
    ASSERT_TRUE(published.wait(2000));
    EXPECT_EQ(changes().inserted, ids({a.id}));
    EXPECT_TRUE(changes().changed.empty() && changes().removed.empty());
    EXPECT_FALSE(s.captures().front()->pageText) << "page text stays in the database";
    EXPECT_TRUE(s.snapshot()->hasPageText(0));
    EXPECT_EQ(s.pageTexts({a.id}).value(a.id), QStringLiteral("the page"));
    EXPECT_EQ(s.fullCapture(a.id), a);

    // The same row written again: the list would not change, so nothing is published.
    published.clear();
    writeWholeRow(a);
    writeWholeRow(a);
    QTest::qWait(400);
    EXPECT_EQ(published.count(), 0);

    // Only the page text: a change the list cannot show, but the search can.
    a.pageText = QStringLiteral("another page");
    writeWholeRow(a);
    ASSERT_TRUE(published.wait(2000));
    EXPECT_EQ(changes().changed, ids({a.id}));
    a.pageText = QStringLiteral("another page"); // written again, unchanged
    writeWholeRow(a);
    published.clear();
    QTest::qWait(400);
    EXPECT_EQ(published.count(), 0);

    // A refresh that overtakes a pending observation says everything since the list on screen.
    const quint64 shown = s.snapshot()->version;
    Capture b = capture(QStringLiteral("b"), 2);
    s.insert(b);
    QTest::qWait(50);
    a.status = Capture::Status::failed;
    writeWholeRow(a);
    published.clear();
    s.refreshCapturesNow();
    ASSERT_EQ(published.count(), 1);
    EXPECT_EQ(changes().since, shown);
    EXPECT_EQ(changes().inserted, ids({b.id}));
    EXPECT_EQ(changes().changed, ids({a.id}));
    QTest::qWait(400);
    EXPECT_EQ(published.count(), 1) << "the observed read of the same writes is not published again";

    awaitTask(s.remove(b.id));
    EXPECT_EQ(changes().removed, ids({b.id}));
    EXPECT_TRUE(matchesTable(*s.snapshot()));
}

TEST_F(StoreTest, StateDumpOfALargeLibraryIsSummarised)
{
    std::vector<Capture> seeded;
    for (int i = 0; i < 12; ++i)
        seeded.push_back(capture(QStringLiteral("c%1").arg(i), i));
    seed(seeded);
    StoreOptions options;
    options.stateDumpLimit = 5;
    Store &s = open(options);
    StdoutCapture out;
    s.refreshCapturesNow();
    const QString log = logText();
    FileLogger::flush();
    const QString printed = out.take();
    for (const QString &text : {log, printed}) {
        EXPECT_TRUE(text.contains(QStringLiteral("📊 Store.refreshCapturesNow - Full state dump:\n")));
        EXPECT_TRUE(text.contains(QStringLiteral("  [4] id=%1 kind=rawText\n").arg(CaptureRecord::idText(seeded[4].id))));
        EXPECT_FALSE(text.contains(QStringLiteral("  [5] id=")));
        EXPECT_TRUE(text.contains(QStringLiteral("  … 7 more captures, 12 in all (summarised past 5)\n")));
    }

    // A burst of refreshes writes one more summary, of the latest list, once the interval is over.
    const qsizetype before = logText().count(QStringLiteral("Full state dump:"));
    for (int i = 0; i < 20; ++i) {
        s.insert(capture(QStringLiteral("burst %1").arg(i)));
        s.refreshCapturesNow();
    }
    EXPECT_EQ(logText().count(QStringLiteral("Full state dump:")), before);
    ASSERT_TRUE(QTest::qWaitFor([&] { return logText().count(QStringLiteral("Full state dump:")) > before; }, 10000));
    const QString later = logText();
    EXPECT_EQ(later.count(QStringLiteral("Full state dump:")), before + 1);
    EXPECT_TRUE(later.contains(QStringLiteral("  … 27 more captures, 32 in all (summarised past 5)\n")));
}

TEST_F(StoreTest, LoadingInTheBackgroundPublishesTheFirstListWhenReady)
{
    seed({capture(QStringLiteral("one")), capture(QStringLiteral("two"), 5)});
    StoreOptions options;
    options.loadInBackground = true;
    Store &s = open(options);
    // The main thread has not swapped anything in yet: it returned at once.
    EXPECT_FALSE(s.isLoaded());
    EXPECT_EQ(s.count(), 0);
    QSignalSpy loaded(&s, &Store::loaded);
    ASSERT_TRUE(loaded.wait(5000));
    EXPECT_TRUE(s.isLoaded());
    EXPECT_EQ(raws(s.captures()), QStringList({"one", "two"}));
    EXPECT_TRUE(s.snapshot()->changes.reset);
    EXPECT_TRUE(logText().contains(QStringLiteral("Store.load → 2 captures, 0 with extractionError\n")));
    EXPECT_TRUE(matchesTable(*s.snapshot()));
}

// Removed captures leave holes in the vector matrix; once they are many the
// matrix is laid out again, and the list still matches the table row for row.
TEST_F(StoreTest, ManyRemovalsLayTheMatrixOutAgain)
{
    std::vector<Capture> seeded;
    for (int i = 0; i < 2000; ++i) {
        Capture c = capture(QStringLiteral("s%1").arg(i), i);
        c.embedding = std::vector<float>(384, float(i + 1));
        seeded.push_back(c);
    }
    seed(seeded);
    Store &s = open();
    settle();
    QSignalSpy published(&s, &Store::capturesChanged);
    Database::pool()->write([](Connection &db) { db.execute(QStringLiteral("DELETE FROM captures WHERE rowid % 5 != 0")); });
    ASSERT_TRUE(published.wait(2000));
    EXPECT_EQ(s.count(), 400);
    EXPECT_EQ(s.snapshot()->embeddings.holeCount(), 0u);
    EXPECT_EQ(s.snapshot()->changes.removed.size(), 1600u);
    EXPECT_TRUE(matchesTable(*s.snapshot()));

    // Fewer removals only leave holes.
    published.clear();
    Database::pool()->write([](Connection &db) { db.execute(QStringLiteral("DELETE FROM captures WHERE rowid % 10 = 0")); });
    ASSERT_TRUE(published.wait(2000));
    EXPECT_EQ(s.snapshot()->embeddings.holeCount(), 200u);
    EXPECT_TRUE(matchesTable(*s.snapshot()));
}

// The list read while the set-up checks the file is dropped when the set-up
// migrates it: here the early read cannot even find a column the migration adds.
TEST_F(StoreTest, ADatabaseTheSetUpMigratesIsReadAgainAfterwards)
{
    Capture c = capture(QStringLiteral("older file"));
    seed({c}, {QStringLiteral("ALTER TABLE captures DROP COLUMN localImagePath"),
               QStringLiteral("DELETE FROM quenlo_migrations WHERE identifier = 'v13-local-image-path'")});
    Store &s = open();
    EXPECT_EQ(raws(s.captures()), QStringList({"older file"}));
    EXPECT_TRUE(s.snapshot()->changes.reset);
    EXPECT_TRUE(matchesTable(*s.snapshot()));
    EXPECT_EQ(Database::pool()->read([](Connection &db) {
        return db.firstInteger(QStringLiteral("SELECT count(*) FROM quenlo_migrations"));
    }),
              std::optional<qint64>(Database::migrationIdentifiers().size()));
}
