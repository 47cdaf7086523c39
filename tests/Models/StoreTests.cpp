#include "Models/StoreTestFixture.h"

#include "Platform/Paths.h"
#include "Platform/Settings.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>

#include <thread>

namespace {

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

// Whatever a writer does, the observed list is the one a full re-read gives.
TEST_F(StoreTest, ObservedListEqualsAFullRereadAfterEveryKindOfChange)
{
    std::vector<Capture> seeded;
    for (int i = 0; i < 40; ++i)
        seeded.push_back(capture(QStringLiteral("s%1").arg(i), i % 7)); // many equal dates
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
        {"insert with an existing date", [&] { Capture c = capture(QStringLiteral("new"), 3); s.insert(c); }},
        {"update that moves a capture to the front",
         [&] {
             Capture c = pick();
             c.createdAt = Capture::nowMilliseconds();
             c.title = QStringLiteral("moved");
             s.update(c);
         }},
        {"update of a vector",
         [&] {
             Capture c = pick();
             // A value not written before, so that the row really changes.
             c.embedding = std::vector<float>(384, 0.5f + float(++vectors) / 64.0f);
             s.update(c);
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
             Database::pool()->write([](Connection &db) {
                 db.execute(QStringLiteral("UPDATE captures SET status = ? WHERE rowid % 3 = 0"), {QStringLiteral("failed")});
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
    QTest::qWait(300);
    EXPECT_TRUE(matchesTable(*s.snapshot()));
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
    QTest::qWait(300);
    EXPECT_EQ(published.count(), 0);
    const QString printed = out.take();
    EXPECT_TRUE(printed.contains(
        QStringLiteral("⚠️ Store observation error: Database not initialized. Call Database.setup() first.\n")))
        << printed.toStdString();

    Database::setup(dbPath());
    ASSERT_TRUE(published.wait(2000));
    EXPECT_EQ(raws(s.captures()), QStringList({"before the error"}));

    // Live updates go on through the new pool, without any call to the store.
    Database::pool()->write([](Connection &db) { CaptureRecord::insert(db, capture(QStringLiteral("after"), 9)); });
    published.clear();
    ASSERT_TRUE(published.wait(2000));
    EXPECT_EQ(raws(s.captures()), QStringList({"before the error", "after"}));
}
