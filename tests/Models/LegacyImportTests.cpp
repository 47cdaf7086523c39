/*
 * Checks how opening a Store takes JSON files of captures from the data folder into the database
 * and deletes them once their rows are stored. A test writes its files first, because open() is
 * what sets the import going, and then compares the rows, the list and the files left on disk.
 * Where a test needs a second start, it resets the store and closes the database before calling
 * open() again.
 */
#include "Models/StoreSnapshotReader.h"
#include "Models/StoreTestFixture.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

namespace {

class LegacyImportTest : public StoreTestBase {
protected:
    // writeFile() opens files in this folder but does not create it, and at this point neither
    // seed() nor open() has run to do so.
    void SetUp() override { QDir().mkpath(dataDir()); }

    void writeFile(const QString &name, const QByteArray &bytes) const
    {
        QFile f(QDir(dataDir()).filePath(name));
        // A failed ASSERT leaves only this helper; the calling test runs on, already marked as
        // failed.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // A legacy file holding one capture per raw text, in the JSON form older versions wrote.
    std::vector<Capture> writeCaptures(const QString &name, const QStringList &rawTexts)
    {
        std::vector<Capture> written;
        QJsonArray array;
        for (const QString &raw : rawTexts) {
            // Later texts in a file are older: the first is 100 seconds back and the second 101,
            // plus the 60 that capture() takes off.
            Capture c = capture(raw, 100 + written.size());
            // Cut to whole seconds in UTC, so 12:00:05.678 becomes 12:00:05.000 and the returned
            // copies compare equal to what is read back after the import.
            c.createdAt = QDateTime::fromSecsSinceEpoch(c.createdAt.toSecsSinceEpoch(), QTimeZone::utc());
            c.tags = {QStringLiteral("old")};
            array.append(c.toJson());
            written.push_back(c);
        }
        writeFile(name, QJsonDocument(array).toJson());
        return written;
    }

    bool exists(const QString &name) const { return QFileInfo::exists(QDir(dataDir()).filePath(name)); }

    // Raw texts in the order their rows were inserted.
    static QStringList insertionOrder()
    {
        // Rowids grow with each insert while nothing is deleted, so this shows which file and
        // element came first, whatever createdAt says.
        return Database::pool()->read([](Connection &db) {
            QStringList out;
            Statement s = db.prepare(QStringLiteral("SELECT raw FROM captures ORDER BY rowid"));
            while (s.step())
                out.append(s.text(0));
            return out;
        });
    }
};

} // namespace

TEST_F(LegacyImportTest, ChunkFilesAreImportedInNameOrderAndRemoved)
{
    // Written in the order 2, 10, 1, so that the order of creation cannot pass for the order of
    // names.
    writeCaptures(QStringLiteral("captures-2.json"), {"two-a", "two-b"});
    writeCaptures(QStringLiteral("captures-10.json"), {"ten"});
    const auto one = writeCaptures(QStringLiteral("captures-1.json"), {"one"});
    writeCaptures(QStringLiteral("captures-empty.json"), {});
    writeCaptures(QStringLiteral("captures.json"), {"single"});
    writeCaptures(QStringLiteral("captures-1.JSON"), {"upper"});
    writeFile(QStringLiteral("captures-notes.txt"), "[]");

    Store &s = open();
    // Names compare as text, not as numbers: "captures-1." comes before "captures-10" because the
    // dot sorts before 0, and "10" comes before "2".
    EXPECT_EQ(insertionOrder(), QStringList({"one", "ten", "two-a", "two-b"}));
    EXPECT_EQ(s.count(), 4); // part of the first list
    const auto stored = std::find_if(s.captures().begin(), s.captures().end(),
                                     [&](const SharedCapture &c) { return c->id == one[0].id; });
    // Has to stop the test here, since the next line dereferences the iterator.
    ASSERT_NE(stored, s.captures().end());
    EXPECT_EQ(**stored, StoreSnapshotReader::light(one[0]));
    EXPECT_EQ(s.fullCapture(one[0].id), one[0]);
    // The empty file goes too, because this import did store rows; alone in the folder it would
    // stay.
    for (const char *gone : {"captures-1.json", "captures-2.json", "captures-10.json", "captures-empty.json"})
        EXPECT_FALSE(exists(QString::fromUtf8(gone))) << gone;
    for (const char *kept : {"captures.json", "captures-1.JSON", "captures-notes.txt"})
        EXPECT_TRUE(exists(QString::fromUtf8(kept))) << kept;

    // The single file, unread beside chunk files, comes in at the next start.
    store.reset();
    // Closed so that the next open() starts from the files on disk, as a new process would.
    Database::close();
    Store &next = open();
    // The four earlier rows and "single". The remaining captures-1.JSON does not count as a chunk
    // file, or captures.json would again be passed over.
    EXPECT_EQ(next.count(), 5);
    EXPECT_FALSE(exists(QStringLiteral("captures.json")));
}

TEST_F(LegacyImportTest, AFileThatDoesNotDecodeStaysAndTheOthersGoOn)
{
    writeCaptures(QStringLiteral("captures-1.json"), {"good"});
    writeFile(QStringLiteral("captures-2.json"), "{ not json");
    // This one parses as JSON but its element has no date, so it fails a step later than the file
    // above.
    writeFile(QStringLiteral("captures-3.json"), R"([{"id":"x","raw":"no date"}])");
    Store &s = open();
    EXPECT_EQ(raws(s.captures()), QStringList({"good"}));
    EXPECT_FALSE(exists(QStringLiteral("captures-1.json")));
    EXPECT_TRUE(exists(QStringLiteral("captures-2.json")));
    EXPECT_TRUE(exists(QStringLiteral("captures-3.json")));
}

TEST_F(LegacyImportTest, NothingToImportWritesAndRemovesNothing)
{
    // A valid file with no captures: there is nothing to commit, and so no removal either.
    writeCaptures(QStringLiteral("captures-empty.json"), {});
    Store &s = open();
    EXPECT_EQ(s.count(), 0);
    EXPECT_TRUE(exists(QStringLiteral("captures-empty.json")));
}

TEST_F(LegacyImportTest, OneTransactionAndRemovalOnlyAfterItCommitted)
{
    // The second file holds a row the database refuses: the whole batch goes.
    seed({}, {QStringLiteral("CREATE TRIGGER poison BEFORE INSERT ON captures WHEN new.raw = 'poison' "
                             "BEGIN SELECT RAISE(ABORT, 'poisoned row'); END")});
    writeCaptures(QStringLiteral("captures-1.json"), {"fine"});
    writeCaptures(QStringLiteral("captures-2.json"), {"also fine", "poison"});
    Store &s = open();
    // "fine" and "also fine" would be accepted by themselves, so a count of 0 shows that one
    // transaction spans both files.
    EXPECT_EQ(s.count(), 0);
    EXPECT_TRUE(exists(QStringLiteral("captures-1.json")));
    EXPECT_TRUE(exists(QStringLiteral("captures-2.json")));

    // Once the row is accepted, the next start imports both files.
    store.reset();
    // The trigger is stored in the database file and would outlive the restart, so it is dropped
    // while the pool is still open.
    Database::pool()->write([](Connection &db) { db.execute(QStringLiteral("DROP TRIGGER poison")); });
    Database::close();
    Store &next = open();
    EXPECT_EQ(next.count(), 3);
    EXPECT_FALSE(exists(QStringLiteral("captures-1.json")));
    EXPECT_FALSE(exists(QStringLiteral("captures-2.json")));
}

TEST_F(LegacyImportTest, ARerunAfterACrashBeforeRemovalStoresNothingTwice)
{
    // As after a start that committed the import and stopped before removing the file.
    const auto written = writeCaptures(QStringLiteral("captures.json"), {"a", "b"});
    // The bytes are copied so that captures-1.json holds the very same captures, ids included.
    const QByteArray bytes = [&] {
        QFile f(QDir(dataDir()).filePath(QStringLiteral("captures.json")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    // Only "a" is stored beforehand, so the import must skip one capture of captures-1.json and
    // still insert the other.
    seed({written[0]});
    writeCaptures(QStringLiteral("captures-9.json"), {"c"});
    writeFile(QStringLiteral("captures-1.json"), bytes);

    Store &s = open();
    // "a" keeps its seeded row, "b" comes from captures-1.json and "c" from captures-9.json.
    EXPECT_EQ(insertionOrder(), QStringList({"a", "b", "c"}));
    EXPECT_EQ(s.count(), 3);
    EXPECT_FALSE(exists(QStringLiteral("captures-1.json")));
    EXPECT_FALSE(exists(QStringLiteral("captures-9.json")));
}
