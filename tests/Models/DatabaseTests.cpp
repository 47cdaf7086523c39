#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"

#include "Platform/FileLogger.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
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

TEST_F(DatabaseTest, CloseLeavesTheWriteAheadLogEmpty)
{
    Database::close(); // without a pool: nothing happens
    Database::setup(path());
    auto pool = Database::pool();
    pool->write([](Connection &db) {
        db.execute(QStringLiteral("INSERT INTO captures(id, createdAt, raw) VALUES ('A', '2024-01-01 00:00:00.000', 'x')"));
    });
    pool.reset();
    Database::close();
    const QFileInfo wal(path() + QStringLiteral("-wal"));
    EXPECT_TRUE(!wal.exists() || wal.size() == 0);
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
};

CrashImage leaveCrashImage(const QString &path, const std::function<void(Connection &)> &lastWrite)
{
    CrashImage image;
    Database::setup(path);
    std::shared_ptr<DatabasePool> pool = Database::pool();
    const auto add = [&](int i, QSet<QUuid> &into) {
        Capture c(QStringLiteral("note %1 ").arg(i).repeated(20), Capture::Kind::rawText);
        c.createdAt = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC).addSecs(i);
        pool->write([&](Connection &db) { CaptureRecord::insert(db, c); });
        into.insert(c.id);
        image.newest = c.id;
    };
    for (int i = 0; i < 200; ++i)
        add(i, image.inFile);
    // A quit folds the log into the file; the next run writes the log anew.
    pool.reset();
    Database::close();
    Database::setup(path);
    pool = Database::pool();
    for (int i = 200; i < 220; ++i)
        add(i, image.inLog);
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
