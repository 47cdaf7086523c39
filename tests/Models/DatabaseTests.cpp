#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"

#include "Platform/FileLogger.h"
#include "support/ChildTest.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QUrl>
#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <thread>

namespace {

QStringList column(DatabasePool &pool, const QString &sql)
{
    return pool.read([&](Connection &db) {
        QStringList out;
        Statement s = db.prepare(sql);
        while (s.step())
            out.append(s.text(0));
        return out;
    });
}

qint64 count(DatabasePool &pool, const QString &sql, const std::vector<SqlValue> &args = {})
{
    return pool.read([&](Connection &db) { return db.firstInteger(sql, args).value_or(-1); });
}

class DatabaseTest : public ::testing::Test {
protected:
    void TearDown() override { Database::close(); }
    QString path() const { return dir.filePath(QStringLiteral("data/tovi.db")); }
    QTemporaryDir dir;
};

} // namespace

TEST_F(DatabaseTest, FreshDatabaseHasTheFullSchema)
{
    Database::setup(path());
    auto pool = Database::pool();
    EXPECT_EQ(column(*pool, QStringLiteral("SELECT name FROM pragma_table_info('captures') ORDER BY cid")),
              QStringList({"id", "createdAt", "raw", "sourceURL", "pageText", "pageTitle", "title", "principle", "tags",
                           "embedding", "status", "kind", "thumbnailURL", "channelName", "timesReferenced",
                           "lastReferencedAt", "concepts", "question", "claim", "weight", "contentType", "siteName",
                           "themeColor", "isImported", "extractedBy", "tagsText", "extractionError", "localImagePath"}));
    EXPECT_EQ(column(*pool, QStringLiteral("SELECT identifier FROM quenlo_migrations ORDER BY rowid")),
              Database::migrationIdentifiers());
    EXPECT_EQ(Database::migrationIdentifiers().size(), 14);
    EXPECT_EQ(Database::migrationIdentifiers().last(), QStringLiteral("v14-fts5-prefix-index"));
    EXPECT_EQ(column(*pool, QStringLiteral("SELECT name FROM sqlite_master WHERE type IN ('index','trigger') "
                                           "AND name NOT LIKE 'sqlite_%' ORDER BY name")),
              QStringList({"captures_ad", "captures_ai", "captures_au", "captures_created_at", "drafts_created_at",
                           "writingSamples_created_at"}));
    EXPECT_EQ(count(*pool, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name = 'captures_fts' AND sql LIKE '%fts5%'")), 1);
    EXPECT_EQ(count(*pool, QStringLiteral("SELECT COUNT(*) FROM voice WHERE id = 1")), 1);

    // Connection pragmas, on the writer and on readers.
    const auto pragmas = [](Connection &db) {
        return QStringList{db.firstText(QStringLiteral("PRAGMA journal_mode")).value_or(QString()),
                           db.firstText(QStringLiteral("PRAGMA synchronous")).value_or(QString()),
                           db.firstText(QStringLiteral("PRAGMA foreign_keys")).value_or(QString()),
                           db.firstText(QStringLiteral("PRAGMA journal_size_limit")).value_or(QString())};
    };
    const QStringList expected = {"wal", "1", "1", "33554432"};
    EXPECT_EQ(pool->read(pragmas), expected);
    EXPECT_EQ(pool->writeWithoutTransaction(pragmas), expected);
    EXPECT_EQ(Database::quickCheck(*pool), QStringLiteral("ok"));
}

// The database and its journal files are the owner's alone, in a folder only
// the owner can enter; a data folder left open by an earlier version is closed.
TEST_F(DatabaseTest, TheDataFolderAndTheDatabaseFilesAreTheOwnersAlone)
{
    const auto mode = [](const QString &path) { return QFileInfo(path).permissions() & 0x0777; };
    const auto ownerOnly = QFile::ReadUser | QFile::WriteUser;
    Database::setup(path());
    Database::pool()->write([](Connection &db) { db.execute(QStringLiteral("CREATE TABLE t(x)")); });
    EXPECT_EQ(mode(dir.filePath(QStringLiteral("data"))), ownerOnly | QFile::ExeUser);
    for (const QString suffix : {"", "-wal", "-shm"}) {
        ASSERT_TRUE(QFileInfo::exists(path() + suffix)) << suffix.toStdString();
        EXPECT_EQ(mode(path() + suffix), ownerOnly) << suffix.toStdString();
    }
    Database::close();

    const QString earlier = dir.filePath(QStringLiteral("earlier"));
    ASSERT_TRUE(QDir().mkpath(earlier));
    QFile::setPermissions(earlier, QFile::ReadUser | QFile::WriteUser | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup
                                       | QFile::ReadOther | QFile::ExeOther);
    Database::setup(earlier + QStringLiteral("/tovi.db"));
    EXPECT_EQ(mode(earlier), ownerOnly | QFile::ExeUser);
}

TEST_F(DatabaseTest, SecondSetupRunsNoMigration)
{
    Database::setup(path());
    Database::pool()->write([](Connection &db) {
        db.execute(QStringLiteral("INSERT INTO captures(id, createdAt, raw) VALUES ('A', '2024-01-01 00:00:00.000', 'kept')"));
    });
    Database::close();
    Database::setup(path());
    auto pool = Database::pool();
    // Migration 8 would have cleared vectors; it did not run again, and the row is still there.
    EXPECT_EQ(count(*pool, QStringLiteral("SELECT COUNT(*) FROM quenlo_migrations")), 14);
    EXPECT_EQ(count(*pool, QStringLiteral("SELECT COUNT(*) FROM captures WHERE raw = 'kept'")), 1);
}

TEST_F(DatabaseTest, OlderDatabaseMigratesForwardWithItsData)
{
    QDir().mkpath(QFileInfo(path()).absolutePath());
    {
        DatabasePool::Configuration config;
        config.prepareConnection = &Database::prepareConnection;
        DatabasePool old(path(), config);
        Database::migrate(old, 10);
        old.write([](Connection &db) {
            db.execute(QStringLiteral("INSERT INTO captures(id, createdAt, raw, tags, principle) VALUES "
                                      "('A', '2024-01-01 00:00:00.000', 'alpha raw', '[\"deep\",\"work\"]', 'focus beats hours'),"
                                      "('B', '2024-01-02 00:00:00.000', 'bravo raw', '[]', NULL)"));
        });
        EXPECT_EQ(count(old, QStringLiteral("SELECT COUNT(*) FROM quenlo_migrations")), 10);
    }
    Database::setup(path());
    auto pool = Database::pool();
    EXPECT_EQ(column(*pool, QStringLiteral("SELECT tagsText FROM captures ORDER BY id")), QStringList({"deep work", "[]"}));
    EXPECT_EQ(column(*pool, QStringLiteral("SELECT c.id FROM captures_fts f JOIN captures c ON c.rowid = f.rowid "
                                           "WHERE captures_fts MATCH 'focus' ")),
              QStringList({"A"}));
    EXPECT_EQ(column(*pool, QStringLiteral("SELECT c.id FROM captures_fts f JOIN captures c ON c.rowid = f.rowid "
                                           "WHERE captures_fts MATCH 'bravo' ")),
              QStringList({"B"}));
    EXPECT_EQ(count(*pool, QStringLiteral("SELECT COUNT(*) FROM quenlo_migrations")), 14);
    // The index rebuilt with prefix indexes answers a word being typed, and
    // still follows the table through its triggers.
    EXPECT_EQ(count(*pool, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name = 'captures_fts' "
                                          "AND sql LIKE '%prefix=''2 3''%'")),
              1);
    EXPECT_EQ(column(*pool, QStringLiteral("SELECT c.id FROM captures_fts f JOIN captures c ON c.rowid = f.rowid "
                                           "WHERE captures_fts MATCH 'fo*' ")),
              QStringList({"A"}));
    pool->write([](Connection &db) {
        db.execute(QStringLiteral("UPDATE captures SET principle = 'bright focus' WHERE id = 'B'"));
        db.execute(QStringLiteral("DELETE FROM captures WHERE id = 'A'"));
        db.execute(QStringLiteral("INSERT INTO captures_fts(captures_fts, rank) VALUES ('integrity-check', 1)"));
    });
    EXPECT_EQ(column(*pool, QStringLiteral("SELECT c.id FROM captures_fts f JOIN captures c ON c.rowid = f.rowid "
                                           "WHERE captures_fts MATCH 'fo*' ")),
              QStringList({"B"}));
}

TEST_F(DatabaseTest, FullTextIndexFollowsInsertUpdateAndDelete)
{
    Database::setup(path());
    auto pool = Database::pool();
    auto matches = [&](const char *query) {
        return count(*pool, QStringLiteral("SELECT COUNT(*) FROM captures_fts WHERE captures_fts MATCH ?"), {QString::fromLatin1(query)});
    };
    pool->write([](Connection &db) {
        db.execute(QStringLiteral("INSERT INTO captures(id, createdAt, raw, pageTitle) VALUES ('A', '2024-01-01 00:00:00.000', 'zebra notes', NULL)"));
    });
    EXPECT_EQ(matches("zebra"), 1);
    pool->write([](Connection &db) { db.execute(QStringLiteral("UPDATE captures SET raw = 'giraffe notes' WHERE id = 'A'")); });
    EXPECT_EQ(matches("zebra"), 0);
    EXPECT_EQ(matches("giraffe"), 1);
    // An update of an unrelated column re-indexes the row without losing it.
    pool->write([](Connection &db) { db.execute(QStringLiteral("UPDATE captures SET timesReferenced = 3 WHERE id = 'A'")); });
    EXPECT_EQ(matches("giraffe"), 1);
    EXPECT_EQ(count(*pool, QStringLiteral("SELECT COUNT(*) FROM captures_fts")), 1);
    pool->write([](Connection &db) { db.execute(QStringLiteral("DELETE FROM captures WHERE id = 'A'")); });
    EXPECT_EQ(matches("giraffe"), 0);
    // The index is consistent with its content table.
    EXPECT_NO_THROW(pool->write([](Connection &db) {
        db.execute(QStringLiteral("INSERT INTO captures_fts(captures_fts, rank) VALUES ('integrity-check', 1)"));
    }));
}

TEST_F(DatabaseTest, GarbageFileIsQuarantinedAndReplaced)
{
    QDir().mkpath(QFileInfo(path()).absolutePath());
    writeFile(path(), QByteArray(8192, 'x'));
    // A leftover from an earlier repair in this same second must not stop the start-up.
    const QString seconds = QString::number(QDateTime::currentSecsSinceEpoch());
    writeFile(path() + QStringLiteral(".corrupt.") + seconds, "older");

    ASSERT_NO_THROW(Database::setup(path()));
    auto pool = Database::pool();
    EXPECT_EQ(count(*pool, QStringLiteral("SELECT COUNT(*) FROM quenlo_migrations")), 14);

    const QStringList moved = QDir(QFileInfo(path()).absolutePath()).entryList({QStringLiteral("*.corrupt.*")}, QDir::Files);
    ASSERT_EQ(moved.size(), 2) << moved.join(QLatin1Char(' ')).toStdString();
    QFile quarantined(QFileInfo(path()).absolutePath() + QLatin1Char('/') + moved.filter(QRegularExpression(QStringLiteral("\\.1$"))).value(0));
    ASSERT_TRUE(quarantined.open(QIODevice::ReadOnly));
    EXPECT_EQ(quarantined.readAll(), QByteArray(8192, 'x'));
}

TEST_F(DatabaseTest, QuarantineMovesTheFileAndItsCompanions)
{
    QDir().mkpath(QFileInfo(path()).absolutePath());
    writeFile(path(), "db");
    writeFile(path() + QStringLiteral("-wal"), "wal");
    writeFile(path() + QStringLiteral("-shm"), "shm");
    Database::quarantine(path());
    const QStringList names = QDir(QFileInfo(path()).absolutePath()).entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(names.size(), 3) << names.join(QLatin1Char(' ')).toStdString();
    const QRegularExpression pattern(QStringLiteral(R"(^tovi\.db(-wal|-shm)?\.corrupt\.\d+$)"));
    for (const QString &name : names)
        EXPECT_TRUE(pattern.match(name).hasMatch()) << name.toStdString();
    // Only the files that exist are moved.
    EXPECT_NO_THROW(Database::quarantine(path()));
}

TEST_F(DatabaseTest, UseWithoutSetupFailsWithAClearError)
{
    Database::close();
    try {
        Database::pool();
        FAIL() << "expected an error";
    } catch (const DatabaseError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Database not initialized. Call Database.setup() first."));
    }
}

// Close folds the log into the file and removes it: the writer, the one
// connection allowed to, closes after every reader (a reader that closed last
// would leave the log behind, emptied but there).
TEST_F(DatabaseTest, CloseFoldsTheWriteAheadLogIntoTheFileAndRemovesIt)
{
    Database::close(); // without a pool: nothing happens
    Database::setup(path());
    auto pool = Database::pool();
    pool->write([](Connection &db) {
        db.execute(QStringLiteral("INSERT INTO captures(id, createdAt, raw) VALUES ('A', '2024-01-01 00:00:00.000', 'x')"));
    });
    // Readers are open and idle when the pool closes.
    EXPECT_EQ(count(*pool, QStringLiteral("SELECT count(*) FROM captures")), 1);
    ASSERT_TRUE(QFileInfo(path() + QStringLiteral("-wal")).size() > 0);
    pool.reset();
    Database::close();
    EXPECT_FALSE(QFileInfo::exists(path() + QStringLiteral("-wal")));
    EXPECT_FALSE(QFileInfo::exists(path() + QStringLiteral("-shm")));
    Connection alone(QUrl::fromLocalFile(path()).toString() + QStringLiteral("?immutable=1"), true);
    EXPECT_EQ(alone.firstInteger(QStringLiteral("SELECT count(*) FROM captures")), 1);
}

// Checkpoints run away from the writer, but they run: a long stream of writes
// keeps reusing a log of about the checkpoint's size instead of growing it
// by everything written.
TEST_F(DatabaseTest, WriteAheadLogIsCheckpointedWhileWritesGoOn)
{
    Database::setup(path());
    auto pool = Database::pool();
    const QString text(100 * 1024, QLatin1Char('w')); // about 50 pages a row with its index
    constexpr int rows = 400;                         // some 20,000 pages, 80 MB in all
    for (int i = 0; i < rows; ++i) {
        pool->write([&](Connection &db) {
            db.execute(QStringLiteral("INSERT INTO captures(id, createdAt, raw, pageText) VALUES (?, ?, 'x', ?)"),
                       {QStringLiteral("id%1").arg(i), QStringLiteral("2024-01-01 00:00:00.000"), text});
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // room for the checkpoint to run
    }
    const QFileInfo wal(path() + QStringLiteral("-wal"));
    EXPECT_LT(wal.size(), 48 * 1024 * 1024) << "the log grew with every write";
    EXPECT_EQ(pool->read([](Connection &db) { return db.firstInteger(QStringLiteral("SELECT count(*) FROM captures")); }),
              rows);
    pool.reset();
    Database::close();
    EXPECT_TRUE(!wal.exists() || QFileInfo(wal.filePath()).size() == 0);
}

TEST_F(DatabaseTest, CommitObserversSeeChangedCaptureRowsOnly)
{
    Database::setup(path());
    auto pool = Database::pool();
    std::vector<CommitChanges> seen;
    const int token = pool->addCommitObserver([&](const CommitChanges &c) { seen.push_back(c); });
    pool->write([](Connection &db) {
        db.execute(QStringLiteral("INSERT INTO captures(id, createdAt, raw) VALUES ('A', '2024-01-01 00:00:00.000', 'x'), "
                                  "('B', '2024-01-01 00:00:00.000', 'y')"));
    });
    pool->write([](Connection &db) { db.execute(QStringLiteral("UPDATE voice SET userContext = 'z'")); });
    EXPECT_THROW(pool->write([](Connection &db) {
        db.execute(QStringLiteral("UPDATE captures SET raw = 'q'"));
        throw DatabaseError(0, QStringLiteral("abandon"));
    }),
                 DatabaseError);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].captureRowIds.size(), 2u);
    EXPECT_EQ(count(*pool, QStringLiteral("SELECT COUNT(*) FROM captures WHERE raw = 'q'")), 0);
    pool->removeCommitObserver(token);
}

TEST_F(DatabaseTest, ReadersCannotWrite)
{
    Database::setup(path());
    auto pool = Database::pool();
    try {
        pool->read([](Connection &db) {
            db.execute(QStringLiteral("INSERT INTO captures(id, createdAt, raw) VALUES ('A', '2024-01-01 00:00:00.000', 'x')"));
        });
        FAIL() << "a reader wrote";
    } catch (const DatabaseError &e) {
        EXPECT_EQ(e.primaryCode(), 8) << e.what(); // SQLITE_READONLY
    }
    EXPECT_THROW(pool->read([](Connection &db) { db.execute(QStringLiteral("CREATE TABLE t(x)")); }), DatabaseError);
    EXPECT_EQ(count(*pool, QStringLiteral("SELECT COUNT(*) FROM captures")), 0);
    // The writer still writes, and readers see what it committed.
    pool->write([](Connection &db) {
        db.execute(QStringLiteral("INSERT INTO captures(id, createdAt, raw) VALUES ('A', '2024-01-01 00:00:00.000', 'x')"));
    });
    EXPECT_EQ(count(*pool, QStringLiteral("SELECT COUNT(*) FROM captures")), 1);
}

TEST_F(DatabaseTest, CloseReleasesReadersWaitingForAConnection)
{
    DatabasePool::Configuration configuration;
    configuration.prepareConnection = &Database::prepareConnection;
    configuration.maximumReaders = 1;
    QDir().mkpath(QFileInfo(path()).absolutePath());
    auto pool = std::make_shared<DatabasePool>(path(), configuration);

    std::promise<void> holding;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread holder([&] {
        pool->read([&](Connection &) {
            holding.set_value();
            released.wait();
        });
    });
    holding.get_future().wait();
    // The only reader is taken: this one waits until the pool closes.
    std::future<bool> waiter = std::async(std::launch::async, [&] {
        try {
            pool->read([](Connection &) {});
            return false;
        } catch (const DatabaseError &) {
            return true;
        }
    });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    pool->close();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    release.set_value();
    holder.join();
    EXPECT_THROW(pool->read([](Connection &) {}), DatabaseError);
    EXPECT_THROW(pool->write([](Connection &) {}), DatabaseError);
}

TEST_F(DatabaseTest, TryReadTakesOnlyAReaderThatIsFreeNow)
{
    DatabasePool::Configuration configuration;
    configuration.prepareConnection = &Database::prepareConnection;
    configuration.maximumReaders = 2;
    QDir().mkpath(QFileInfo(path()).absolutePath());
    auto pool = std::make_shared<DatabasePool>(path(), configuration);

    // Both readers taken: it declines at once, without running its work.
    int ran = 0;
    bool declined = false;
    pool->read([&](Connection &) {
        EXPECT_TRUE(pool->tryRead([&](Connection &) { ++ran; })); // opens the second reader
        pool->read([&](Connection &) {
            std::async(std::launch::async, [&] {
                declined = !pool->tryRead([&](Connection &) { ++ran; });
            }).get();
        });
    });
    EXPECT_TRUE(declined);
    EXPECT_EQ(ran, 1);
    // Released readers are free again, and a reader taken this way cannot write.
    EXPECT_TRUE(pool->tryRead([&](Connection &c) {
        ++ran;
        EXPECT_THROW(c.execute(QStringLiteral("CREATE TABLE t(x)")), DatabaseError);
    }));
    EXPECT_EQ(ran, 2);
    pool->close();
    EXPECT_THROW(pool->tryRead([](Connection &) {}), DatabaseError);
}

TEST_F(DatabaseTest, DamagedFileGivesItsReadableRowsToTheNewDatabase)
{
    // 2,000 captures whose page texts span several pages each, as real pages do.
    Database::setup(path());
    std::vector<Capture> originals;
    for (int i = 0; i < 2000; ++i) {
        Capture c(QStringLiteral("note %1").arg(i), Capture::Kind::url, QStringLiteral("https://x.test/%1").arg(i));
        c.pageText = QStringLiteral("word%1 ").arg(i).repeated(300 + i % 200);
        c.createdAt = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC).addSecs(i);
        originals.push_back(c);
    }
    Database::pool()->write([&](Connection &db) {
        for (const Capture &c : originals)
            CaptureRecord::insert(db, c);
    });
    Database::close();

    // Garbage over a run of pages in the middle of the file.
    QByteArray bytes = readAll(path());
    constexpr qsizetype page = 4096;
    const qsizetype pages = bytes.size() / page;
    ASSERT_GT(pages, 400);
    for (qsizetype p = pages / 2; p < pages / 2 + 24; ++p)
        std::memset(bytes.data() + p * page, 0xA5, page);
    writeFile(path(), bytes);
    FileLogger::flush();
    const qsizetype logStart = readAll(FileLogger::logFilePath()).size();

    ASSERT_NO_THROW(Database::setup(path()));
    auto pool = Database::pool();
    EXPECT_EQ(Database::quickCheck(*pool), QStringLiteral("ok"));
    const std::vector<Capture> copied = pool->read([](Connection &db) {
        return CaptureRecord::fetchAll(db, CaptureRecord::selectAllColumns());
    });
    EXPECT_GE(copied.size(), 1600u);
    EXPECT_LT(copied.size(), 2000u);
    // Every copied row is whole, and in the full-text index.
    QHash<QUuid, const Capture *> byId;
    for (const Capture &c : originals)
        byId.insert(c.id, &c);
    for (const Capture &c : copied) {
        ASSERT_TRUE(byId.contains(c.id));
        EXPECT_EQ(c, *byId.value(c.id));
    }
    EXPECT_EQ(count(*pool, QStringLiteral("SELECT COUNT(*) FROM captures_fts WHERE captures_fts MATCH 'note'")),
              qint64(copied.size()));

    // The log file says where the damaged file went and what came back from it.
    const QStringList moved = QDir(QFileInfo(path()).absolutePath()).entryList({QStringLiteral("tovi.db.corrupt.*")}, QDir::Files);
    ASSERT_EQ(moved.size(), 1);
    FileLogger::flush();
    const QString log = QString::fromUtf8(readAll(FileLogger::logFilePath()).mid(logStart));
    EXPECT_TRUE(log.contains(QStringLiteral("⚠️ Quarantined %1 → ").arg(path()))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("♻️ Database.setup: copied %1 captures from ").arg(copied.size())
                             + QFileInfo(path()).absolutePath() + QLatin1Char('/') + moved.front()))
        << log.toStdString();
}

// Closing the database (as the application does when it quits) while writes
// wait on the write queue: each of them lands whole before the file is closed,
// none is lost and none is left half written.
TEST_F(DatabaseTest, CloseLetsQueuedWritesLandWhole)
{
    Database::setup(path());
    constexpr int writes = 40;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    // The first job holds the writer, so every later one is still queued when close begins.
    Database::writeQueue().start([released, &holding] {
        Database::pool()->write([&](Connection &) {
            holding = true;
            released.wait();
        });
    });
    for (int i = 0; i < writes; ++i) {
        Database::writeQueue().start([i] {
            Database::pool()->write([i](Connection &db) {
                // Two statements in one transaction: a row without its text would be a torn write.
                const QString id = QStringLiteral("ROW-%1").arg(i);
                db.execute(QStringLiteral("INSERT INTO captures(id, createdAt, raw) VALUES (?, '2024-01-01 00:00:00.000', 'x')"),
                           {id});
                db.execute(QStringLiteral("UPDATE captures SET principle = ? WHERE id = ?"), {QStringLiteral("whole"), id});
            });
        });
    }
    while (!holding)
        std::this_thread::yield();
    std::thread releaser([&release] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        release.set_value();
    });
    Database::close();
    releaser.join();

    Database::setup(path());
    auto pool = Database::pool();
    EXPECT_EQ(count(*pool, QStringLiteral("SELECT count(*) FROM captures WHERE id LIKE 'ROW-%' AND principle = 'whole'")), writes);
    EXPECT_EQ(count(*pool, QStringLiteral("SELECT count(*) FROM captures")), writes);
}

namespace {

// What a process killed mid-run leaves on disk, with one damaged page: the
// older captures checkpointed into the database file, the newest committed
// one transaction each and only in the write-ahead log, and a page of an
// index that holds no capture overwritten. Built by copying the files while
// the pool still has them open, which is what a kill leaves.
struct CrashImage {
    QSet<QUuid> inFile;
    QSet<QUuid> inLog;
    QUuid newest; // the log's last transaction
    QSet<QUuid> all() const { return QSet<QUuid>(inFile).unite(inLog); }
};

// How large a crash image is: captures in the file and in the log, and bytes
// of free pages in the file (what deleted rows leave).
struct CrashShape {
    int inFile = 200;
    int inLog = 20;
    qint64 freeBytes = 0;
};

CrashImage leaveCrashImage(const QString &path, const std::function<void(Connection &)> &lastWrite,
                           const CrashShape &shape = {})
{
    CrashImage image;
    Database::setup(path);
    std::shared_ptr<DatabasePool> pool = Database::pool();
    if (shape.freeBytes > 0) {
        pool->write([&](Connection &db) {
            db.execute(QStringLiteral("INSERT INTO drafts(id, createdAt, format, body) VALUES ('big', '', '', zeroblob(?))"),
                       {shape.freeBytes});
        });
        pool->write([](Connection &db) { db.execute(QStringLiteral("DELETE FROM drafts")); });
    }
    const auto captureAt = [](int i) {
        Capture c(QStringLiteral("note %1 ").arg(i).repeated(20), Capture::Kind::rawText);
        c.createdAt = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC).addSecs(i);
        return c;
    };
    // The file's captures in a few large transactions; the log's one transaction each.
    for (int from = 0; from < shape.inFile; from += 1000) {
        pool->write([&](Connection &db) {
            for (int i = from; i < std::min(from + 1000, shape.inFile); ++i) {
                const Capture c = captureAt(i);
                CaptureRecord::insert(db, c);
                image.inFile.insert(c.id);
            }
        });
    }
    // A quit folds the log into the file; the next run writes the log anew.
    pool.reset();
    Database::close();
    Database::setup(path);
    pool = Database::pool();
    for (int i = shape.inFile; i < shape.inFile + shape.inLog; ++i) {
        const Capture c = captureAt(i);
        pool->write([&](Connection &db) { CaptureRecord::insert(db, c); });
        image.inLog.insert(c.id);
        image.newest = c.id;
    }
    if (lastWrite)
        pool->write(lastWrite);
    const qint64 pageSize = count(*pool, QStringLiteral("PRAGMA page_size"));
    const qint64 damaged = count(*pool, QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = 'drafts_created_at'"));
    std::map<QString, QByteArray> files;
    for (const QString suffix : {"", "-wal", "-shm"})
        files[suffix] = readAll(path + suffix);
    pool.reset();
    Database::close();

    EXPECT_GT(files[QStringLiteral("-wal")].size(), 32);
    std::memset(files[QString()].data() + (damaged - 1) * pageSize, 0xA5, size_t(pageSize));
    for (const auto &[suffix, bytes] : files)
        writeFile(path + suffix, bytes);
    return image;
}

} // namespace

// A start-up that finds a damaged page reads the set-aside file together with
// its write-ahead log, so captures committed only to the log come back; a log
// that is absent, or that SQLite cannot read, leaves the file's own captures,
// and the log line says which. The set-aside files stay as they were and the
// copies the repair reads are gone afterwards.
TEST_F(DatabaseTest, RepairCopiesTheCapturesOfTheWriteAheadLogToo)
{
    const QString folder = QFileInfo(path()).absolutePath();
    const QString log = path() + QStringLiteral("-wal");
    struct Case {
        const char *what;
        std::function<void(Connection &)> lastWrite; // the last transaction before the kill
        std::function<void(QByteArray &)> damageLog; // applied to the log after the kill
        bool removeLog;
        int fromLog;     // the log's captures that come back: all, all but the last, none
        const char *how; // the log line's words between the set-aside file's name and "into"
    };
    const auto damageHeader = [](QByteArray &wal) { std::memset(wal.data(), 0x5A, 32); };
    const auto tearLastFrame = [](QByteArray &wal) { std::memset(wal.data() + wal.size() - 64, 0x5A, 64); };
    // A transaction whose own pages are readable and whose content is not: a
    // schema SQLite refuses to parse, so nothing can be read through the log.
    const auto malformSchema = [](Connection &db) {
        db.execute(QStringLiteral("PRAGMA writable_schema = ON"));
        db.execute(QStringLiteral("UPDATE sqlite_master SET sql = 'CREATE TABLE drafts(' WHERE name = 'drafts'"));
    };
    const std::vector<Case> cases = {
        {"an intact log", {}, {}, false, 20, " and its write-ahead log"},
        {"no log", {}, {}, true, 0, ""},
        {"a log whose header is damaged", {}, damageHeader, false, 0, " alone"},
        {"a log torn in its last transaction", {}, tearLastFrame, false, 19, " and its write-ahead log"},
        {"a log whose last transaction malformed the schema", malformSchema, {}, false, 0, " alone"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(folder).removeRecursively();
        const CrashImage image = leaveCrashImage(path(), c.lastWrite);
        QByteArray wal = readAll(log);
        if (c.damageLog)
            c.damageLog(wal);
        if (c.removeLog)
            QFile::remove(log);
        else
            writeFile(log, wal);
        const QByteArray file = readAll(path());
        FileLogger::flush();
        const qsizetype logStart = readAll(FileLogger::logFilePath()).size();

        ASSERT_NO_THROW(Database::setup(path()));
        auto pool = Database::pool();
        QSet<QUuid> expected = image.inFile;
        if (c.fromLog > 0)
            expected.unite(image.inLog);
        if (c.fromLog == image.inLog.size() - 1)
            expected.remove(image.newest);
        const QStringList ids = column(*pool, QStringLiteral("SELECT id FROM captures"));
        QSet<QUuid> copied;
        for (const QString &id : ids)
            copied.insert(QUuid::fromString(id));
        EXPECT_EQ(copied.size(), expected.size());
        EXPECT_TRUE(copied == expected);
        pool.reset();
        Database::close();

        // The set-aside pair is byte for byte what the kill left; nothing else
        // is left beside it but the new database.
        const QStringList setAside = QDir(folder).entryList({QStringLiteral("*.corrupt.*")}, QDir::Files, QDir::Name);
        ASSERT_EQ(setAside.filter(QStringLiteral("tovi.db.corrupt.")).size(), 1) << setAside.join(QLatin1Char(' ')).toStdString();
        const QString movedFile = folder + QLatin1Char('/') + setAside.filter(QStringLiteral("tovi.db.corrupt.")).value(0);
        EXPECT_TRUE(readAll(movedFile) == file);
        if (!c.removeLog) {
            const QString movedLog = folder + QLatin1Char('/') + setAside.filter(QStringLiteral("tovi.db-wal.corrupt.")).value(0);
            EXPECT_TRUE(readAll(movedLog) == wal);
        }
        const QStringList all = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        const QStringList rest = QStringList(all).filter(QRegularExpression(QStringLiteral(R"(^tovi\.db(-wal|-shm)?$)")));
        EXPECT_EQ(all.size(), setAside.size() + rest.size()) << all.join(QLatin1Char(' ')).toStdString();

        FileLogger::flush();
        const QString logged = QString::fromUtf8(readAll(FileLogger::logFilePath()).mid(logStart));
        EXPECT_TRUE(logged.contains(QStringLiteral("♻️ Database.setup: copied %1 captures from %2%3 into the new database")
                                        .arg(expected.size())
                                        .arg(movedFile, QLatin1String(c.how))))
            << logged.toStdString();
        EXPECT_EQ(logged.contains(QStringLiteral("could not be read")), QByteArray(c.how) == " alone") << logged.toStdString();
    }
}

namespace {

QSet<QUuid> captureIds(DatabasePool &pool)
{
    QSet<QUuid> ids;
    for (const QString &id : column(pool, QStringLiteral("SELECT id FROM captures")))
        ids.insert(QUuid::fromString(id));
    return ids;
}

// What lies in the folder beside the database's own files and the damaged
// files a repair set aside.
QStringList leftovers(const QString &folder)
{
    const QRegularExpression kept(QStringLiteral(R"(^tovi\.db(-wal|-shm)?(\.corrupt\.\d+(\.\d+)?)?$)"));
    QStringList found;
    for (const QString &name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (!kept.match(name).hasMatch())
            found.append(name);
    }
    return found;
}

// The database's files (the file, its log and the log's index) by suffix.
using DatabaseFiles = std::map<QString, QByteArray>;

DatabaseFiles databaseFiles(const QString &path)
{
    DatabaseFiles files;
    for (const QString suffix : {"", "-wal", "-shm"}) {
        if (QFileInfo::exists(path + suffix))
            files[suffix] = readAll(path + suffix);
    }
    return files;
}

// A fresh data folder holding just these files.
void leaveOnly(const QString &path, const DatabaseFiles &files)
{
    const QString folder = QFileInfo(path).absolutePath();
    QDir(folder).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const auto &[suffix, bytes] : files)
        writeFile(path + suffix, bytes);
}

std::pair<int, QString> setUpInChild(const QString &path, const QString &fileSizeLimit = {})
{
    return runThisTestInChild(QStringLiteral("DatabaseRepairChild.*"),
                              {{QStringLiteral("QUENLO_REPAIR_DATABASE"), path}, {QStringLiteral("QUENLO_REPAIR_FILE_LIMIT"), fileSizeLimit}});
}

class DatabaseRepairTest : public DatabaseTest {
protected:
    QString folder() const { return QFileInfo(path()).absolutePath(); }
    // The set-up ends with a library of exactly these captures, nothing of a
    // repair left beside it, and the damaged file set aside once, as it was.
    void expectRepaired(const QSet<QUuid> &expected, const QByteArray &damaged)
    {
        ASSERT_NO_THROW(Database::setup(path()));
        const QSet<QUuid> ids = captureIds(*Database::pool());
        EXPECT_EQ(ids.size(), expected.size());
        EXPECT_TRUE(ids == expected);
        EXPECT_EQ(Database::quickCheck(*Database::pool()), QStringLiteral("ok"));
        Database::close();
        EXPECT_EQ(leftovers(folder()), QStringList());
        const QStringList setAside = QDir(folder()).entryList({QStringLiteral("tovi.db.corrupt.*")}, QDir::Files);
        ASSERT_EQ(setAside.size(), 1) << setAside.join(u' ').toStdString();
        EXPECT_TRUE(readAll(folder() + u'/' + setAside.front()) == damaged);
    }
};

} // namespace

// A start that repairs a damaged library can be cut short at any instant (a
// logout, a power cut, kill -9): the next start ends with every capture the
// damaged files hold, and nothing of the cut repair is left beside the library.
TEST_F(DatabaseRepairTest, ARepairCutShortAtAnyInstantLosesNoCapture)
{
    const CrashImage image = leaveCrashImage(path(), {}, {4000, 200, 0});
    const DatabaseFiles damaged = databaseFiles(path());

    // Uncut, in a process of its own, to learn how long a start that repairs takes.
    QElapsedTimer timer;
    timer.start();
    const auto [code, output] = setUpInChild(path());
    const qint64 whole = timer.elapsed();
    ASSERT_EQ(code, 0) << output.toStdString();
    ASSERT_TRUE(output.contains(QStringLiteral("♻️ Database.setup: copied 4200 captures from "))) << output.toStdString();
    expectRepaired(image.all(), damaged.at(QString()));

    // Killed at moments spread over that time.
    const unsigned seed = 20261218;
    std::cout << "seed " << seed << ", a start that repairs takes " << whole << " ms" << std::endl;
    std::mt19937 random(seed);
    for (int run = 0; run < 10; ++run) {
        leaveOnly(path(), damaged);
        const int delay = std::uniform_int_distribution<int>(0, int(whole))(random);
        SCOPED_TRACE(testing::Message() << "killed " << delay << " ms after it started");
        QProcess child;
        startThisTestInChild(child, QStringLiteral("DatabaseRepairChild.*"), {{QStringLiteral("QUENLO_REPAIR_DATABASE"), path()}});
        ASSERT_TRUE(child.waitForStarted(10000));
        QThread::msleep(delay);
        child.kill();
        ASSERT_TRUE(child.waitForFinished(10000));
        expectRepaired(image.all(), damaged.at(QString()));
    }

    // Cut between its last steps: the repaired database whole beside the
    // damaged files, with none, or only the file, of them moved aside yet.
    for (const bool fileMovedAside : {false, true}) {
        SCOPED_TRACE(fileMovedAside ? "the damaged file moved aside, its log not yet" : "the damaged files in place");
        leaveOnly(path(), damaged);
        ASSERT_EQ(setUpInChild(path()).first, 0);
        const QStringList setAside = QDir(folder()).entryList({QStringLiteral("*.corrupt.*")}, QDir::Files);
        ASSERT_TRUE(QFile::rename(path(), path() + QStringLiteral(".repaired")));
        for (const QString &name : setAside) {
            if (fileMovedAside && name.startsWith(QStringLiteral("tovi.db.corrupt.")))
                continue;
            ASSERT_TRUE(QFile::rename(folder() + u'/' + name, folder() + u'/' + name.section(QStringLiteral(".corrupt."), 0, 0)));
        }
        expectRepaired(image.all(), damaged.at(QString()));
    }
}

// A disk too full for the repaired database: the start says why, the damaged
// files stay where they were, untouched, and nothing of the attempt is left;
// the next start with room repairs them whole. A disk with room for the
// repaired database but not for the copies that let the log be read: the
// file's own captures come back, and the log line says the log could not be
// copied, and why.
TEST_F(DatabaseRepairTest, ARepairWithoutRoomKeepsTheDamagedFilesForTheNextStart)
{
    // Free pages make the damaged file far larger than the repaired one.
    const CrashImage image = leaveCrashImage(path(), {}, {200, 20, 4 << 20});
    const DatabaseFiles damaged = databaseFiles(path());

    const auto [failed, failure] = setUpInChild(path(), QStringLiteral("65536"));
    EXPECT_EQ(failed, 0) << failure.toStdString();
    EXPECT_TRUE(failure.contains(QStringLiteral("set-up failed: Could not repair %1: ").arg(path()))) << failure.toStdString();
    // The file and its log as they were (the log's index is SQLite's to rewrite).
    EXPECT_TRUE(readAll(path()) == damaged.at(QString()));
    EXPECT_TRUE(readAll(path() + QStringLiteral("-wal")) == damaged.at(QStringLiteral("-wal")));
    EXPECT_EQ(leftovers(folder()), QStringList());
    expectRepaired(image.all(), damaged.at(QString()));

    leaveOnly(path(), damaged);
    const auto [code, output] = setUpInChild(path(), QString::number(1 << 20));
    EXPECT_EQ(code, 0) << output.toStdString();
    const QRegularExpression line(QStringLiteral("♻️ Database.setup: copied 200 captures from \\S+ alone into the new database "
                                                 "\\(0 unreadable row ranges skipped\\); its write-ahead log \\S+ could not be "
                                                 "copied to be read \\(File too large\\), so captures saved only there are not "
                                                 "among them"));
    EXPECT_TRUE(line.match(output).hasMatch()) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("could not be read"))) << output.toStdString();
    expectRepaired(image.inFile, damaged.at(QString()));
}

// Earlier versions moved a damaged file aside first and copied its captures
// into a new library in its place; a start killed meanwhile left part of them
// in the library, which later starts took as whole, and the copies it was
// reading beside the set-aside file. The next start reads the set-aside file
// (with its log) into the library again, keeping what was saved since, and
// removes those copies.
TEST_F(DatabaseRepairTest, ARepairThatAnEarlierVersionLeftCutShortIsFinished)
{
    const CrashImage image = leaveCrashImage(path(), {}, {300, 30, 0});
    const Database::Quarantined moved = Database::quarantine(path());
    ASSERT_FALSE(moved.writeAheadLog.isEmpty());
    // The part copied before the kill, and a capture saved since.
    Database::setup(path());
    Database::pool()->write([&](Connection &db) {
        db.execute(QStringLiteral("INSERT INTO captures(id, createdAt, raw) VALUES ('0B0E0E0E-0000-4000-8000-000000000001', '2025-01-01 00:00:00.000', 'since')"));
    });
    Database::close();
    const QString copies = moved.database + QStringLiteral(".reading-Ab12Cd");
    ASSERT_TRUE(QDir().mkpath(copies));
    writeFile(copies + QStringLiteral("/damaged.db"), readAll(moved.database).left(8192));

    FileLogger::flush();
    const qsizetype logStart = readAll(FileLogger::logFilePath()).size();
    ASSERT_NO_THROW(Database::setup(path()));
    QSet<QUuid> expected = image.all();
    expected.insert(QUuid::fromString(QStringLiteral("0B0E0E0E-0000-4000-8000-000000000001")));
    EXPECT_TRUE(captureIds(*Database::pool()) == expected);
    Database::close();
    EXPECT_FALSE(QFileInfo::exists(copies));
    EXPECT_EQ(leftovers(folder()), QStringList());
    FileLogger::flush();
    const QString logged = QString::fromUtf8(readAll(FileLogger::logFilePath()).mid(logStart));
    EXPECT_TRUE(logged.contains(QStringLiteral("♻️ Database.setup: an earlier repair from %1 was cut short; copied the 330 captures it had not")
                                    .arg(moved.database)))
        << logged.toStdString();
}

// Run by the tests above in a child process: the set-up of the database
// QUENLO_REPAIR_DATABASE names, under the file size limit
// QUENLO_REPAIR_FILE_LIMIT gives, if any (writes past it fail with EFBIG).
TEST(DatabaseRepairChild, DISABLED_SetsUpTheDatabase)
{
    const QString path = qEnvironmentVariable("QUENLO_REPAIR_DATABASE");
    ASSERT_FALSE(path.isEmpty()) << "run by the DatabaseRepairTest tests";
    const QString limit = qEnvironmentVariable("QUENLO_REPAIR_FILE_LIMIT");
    if (!limit.isEmpty()) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit small{};
        getrlimit(RLIMIT_FSIZE, &small);
        small.rlim_cur = rlim_t(limit.toLongLong());
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    try {
        Database::setup(path);
        Database::close();
    } catch (const std::exception &error) {
        std::cout << "set-up failed: " << error.what() << std::endl;
    }
    FileLogger::flush();
}
