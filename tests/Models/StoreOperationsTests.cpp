/*
 * Runs the store's operations against a real SQLite file: adding, removing and bulk inserting
 * captures, changing their status and reference counts, and counting tags and vectors. Triggers
 * created before the store opens make chosen rows fail inside the database, so the error paths go
 * through real statements and transactions. Results are checked in two places, the published list
 * through count() and captures(), and the table through rowCount() or a direct read, because the
 * list follows the table only after a refresh or a publication.
 */
#include "Models/StoreSnapshotReader.h"
#include "Models/StoreTestFixture.h"
#include "support/AwaitTask.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Makes every insert of a capture with this raw text fail, as a full disk or a
// broken row would, through a real trigger in the database.
const QString poisonTrigger = QStringLiteral(
    "CREATE TRIGGER poison BEFORE INSERT ON captures WHEN new.raw = 'poison' "
    "BEGIN SELECT RAISE(ABORT, 'poisoned row'); END");
// Aborts the whole enclosing transaction, not only the statement.
const QString rollbackTrigger = QStringLiteral(
    "CREATE TRIGGER rollback_all BEFORE INSERT ON captures WHEN new.raw = 'rollback' "
    "BEGIN SELECT RAISE(ROLLBACK, 'transaction lost'); END");

// Both triggers react to the raw text alone, so a test picks its failure by the text it inserts:
// "poison" loses one statement, "rollback" the whole transaction.
class StoreOperationsTest : public StoreTestBase {
protected:
    Store &openWithTriggers()
    {
        // Must come before open(), because seed() sets up the database itself and closes it again
        // when done.
        seed({}, {poisonTrigger, rollbackTrigger});
        Store &s = open();
        settle();
        return s;
    }

    static qint64 rowCount()
    {
        // Reads the table past the store's list. The -1 keeps a query without a result from
        // looking like an empty table.
        return Database::pool()->read(
            [](Connection &db) { return db.firstInteger(QStringLiteral("SELECT COUNT(*) FROM captures")).value_or(-1); });
    }
};

} // namespace

TEST_F(StoreOperationsTest, AddCaptureTakesOnlyTheSameLinkTextForADuplicate)
{
    Store &s = openWithTriggers();
    const Store::SaveResult first = s.addCapture(QStringLiteral("a page"), QStringLiteral("https://x.test/a"), Capture::Kind::url);
    // The loop below compares duplicates with this capture, so the test cannot go on without it.
    ASSERT_TRUE(first.saved());
    EXPECT_FALSE(first.alreadyStored);
    ASSERT_EQ(s.count(), 1);
    EXPECT_EQ(*s.captures().front(), StoreSnapshotReader::light(first.capture)); // current on return, at the front
    EXPECT_EQ(first.capture.status, Capture::Status::pending);

    struct Case {
        const char *raw;
        std::optional<QString> url;
        bool duplicate;
    };
    // The cases run in order on one store, and what one adds is there for the next. The last two
    // show that a missing link does not match another missing link.
    const Case cases[] = {
        {"same link", QStringLiteral("https://x.test/a"), true},
        {"trailing slash", QStringLiteral("https://x.test/a/"), false},
        {"letter case", QStringLiteral("https://X.test/a"), false},
        {"other scheme", QStringLiteral("http://x.test/a"), false},
        {"no link", std::nullopt, false},
        {"no link again", std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raw);
        // Taken anew for each case, since each one that is no duplicate raises the count.
        const int before = s.count();
        const Store::SaveResult r = s.addCapture(QString::fromUtf8(c.raw), c.url, Capture::Kind::url);
        EXPECT_TRUE(r.saved());
        EXPECT_EQ(r.alreadyStored, c.duplicate);
        if (c.duplicate) {
            // A duplicate hands back the capture stored earlier, so its raw text is "a page" and
            // not "same link".
            EXPECT_EQ(r.capture, first.capture);
            EXPECT_EQ(s.count(), before);
        } else {
            EXPECT_EQ(s.count(), before + 1);
            EXPECT_EQ(s.captures().front()->id, r.capture.id);
        }
    }
    // Both should be 6 here: the first capture and the five cases that are no duplicates.
    EXPECT_EQ(rowCount(), s.count());
}

TEST_F(StoreOperationsTest, FailedInsertsAreReportedNotPassedOffAsSaved)
{
    Store &s = openWithTriggers();
    const Store::SaveResult text = s.addCapture(QStringLiteral("poison"), std::nullopt, Capture::Kind::rawText);
    EXPECT_FALSE(text.saved());
    // The text given to RAISE has to come through to the caller, not just the fact of a failure.
    EXPECT_TRUE(text.error->contains(QStringLiteral("poisoned row")));

    const QString path = QStringLiteral("screenshots/%1.png").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    Store::SaveResult shot;
    {
        // A screenshot capture's raw text is "screenshot"; poison that instead.
        Database::pool()->write([](Connection &db) {
            // Trigger names are unique within a database, so the old one must go before another
            // "poison" can be created.
            db.execute(QStringLiteral("DROP TRIGGER poison"));
            // Tests the kind instead of the raw text, so any screenshot is refused.
            db.execute(QStringLiteral("CREATE TRIGGER poison BEFORE INSERT ON captures WHEN new.kind = 'screenshot' "
                                      "BEGIN SELECT RAISE(ABORT, 'poisoned row'); END"));
        });
        shot = s.addScreenshot(path, std::nullopt, QStringLiteral("Some text here"));
    }
    EXPECT_FALSE(shot.saved());
    // Neither of the two refused captures may show up in the list.
    EXPECT_EQ(s.count(), 0);
    const QString log = logText();
    // The log is matched word for word, line break included, so rewording these messages in the
    // store breaks the test.
    EXPECT_TRUE(log.contains(QStringLiteral("[Store.cpp]   ✗ Failed to insert capture: poisoned row\n")));
    EXPECT_TRUE(log.contains(QStringLiteral("  ✗ Our capture NOT found in Store.captures after refresh!\n")));
}

TEST_F(StoreOperationsTest, AddScreenshotStoresAnExtractedCaptureTitledFromItsText)
{
    Store &s = openWithTriggers();
    struct Case {
        const char *name;
        std::optional<QString> filename;
        std::optional<QString> text;
        std::optional<QString> title;
    };
    // The expected titles show the order of choice: a given file name first, then a line with
    // mixed case, then one in capitals, and no title when just a word like "png" is left.
    const Case cases[] = {
        {"best OCR line", QString(), QStringLiteral("IMG\n\nMeeting notes for Monday\nSCREENSHOT"),
         QStringLiteral("Meeting notes for Monday")},
        {"capitals only", std::nullopt, QStringLiteral("PNG\nAB\nTOTAL DUE"), QStringLiteral("TOTAL DUE")},
        {"nothing usable", std::nullopt, QStringLiteral("png"), std::nullopt},
        {"file name wins", QStringLiteral("scan.png"), QStringLiteral("Meeting notes for Monday"), QStringLiteral("scan.png")},
        {"no text", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = QStringLiteral("screenshots/%1.png").arg(CaptureRecord::idText(QUuid::createUuid()));
        const Store::SaveResult r = s.addScreenshot(path, c.filename, c.text);
        ASSERT_TRUE(r.saved());
        // The captures pile up in one store, so this makes sure that the fields read below belong
        // to the newest one.
        ASSERT_EQ(s.captures().front()->id, r.capture.id);
        const Capture &stored = *s.captures().front(); // a screenshot keeps its recognised text in the list
        EXPECT_EQ(stored.pageTitle, c.title);
        EXPECT_EQ(stored.kind, Capture::Kind::screenshot);
        EXPECT_EQ(stored.raw, QStringLiteral("screenshot"));
        EXPECT_EQ(stored.status, Capture::Status::extracted);
        EXPECT_EQ(stored.extractedBy, QStringLiteral("ocr"));
        EXPECT_EQ(stored.localImagePath, path);
        EXPECT_EQ(stored.pageText, c.text);
    }
    const QString log = logText();
    // The lines come from different cases of the loop. The 24 characters are the length of
    // "Meeting notes for Monday", the whole text of the "file name wins" case.
    for (const char *line : {"[Store.cpp] 📸 Store.addScreenshot() called\n", "  Input filename: nil\n",
                             "  Set pageTitle to OCR best line: Meeting notes for Monday\n",
                             "  Set pageText to OCR result: 24 chars\n", "  ✓ Successfully inserted into database\n",
                             "  ✓ Verified read-back from DB:\n", "    status: extracted\n",
                             "  ✓ Found our capture in Store.captures:\n"})
        EXPECT_TRUE(log.contains(QString::fromUtf8(line))) << line;

    // Any other image path is no image at all: never stored, so never opened or deleted.
    const Store::SaveResult odd = s.addScreenshot(QStringLiteral("../../etc/passwd"), std::nullopt, std::nullopt);
    // The capture is stored all the same; only its path is dropped.
    EXPECT_EQ(s.captures().front()->id, odd.capture.id);
    EXPECT_EQ(s.captures().front()->localImagePath, std::nullopt);
}

TEST_F(StoreOperationsTest, BestOCRLineKeepsMixedCaseThenTheLongestPiece)
{
    // The text is cut at its first five line breaks at most, and the sixth piece keeps the rest:
    // after A to E that is "long first line\nlater", break included. Spaces and tabs around a
    // piece are trimmed, line breaks are not, hence "\nthe rest". Mixed case beats capitals of the
    // same length, and of two equal candidates the earlier wins. A word like "screenshot" is
    // dropped only when it is the whole piece, and two characters are too few.
    const std::pair<const char *, std::optional<QString>> cases[] = {
        {"A\nB\nC\nD\nE\nlong first line\nlater", QStringLiteral("long first line\nlater")},
        {"TOTAL DUE\nshort one", QStringLiteral("short one")},
        {"first line\nsame size!", QStringLiteral("first line")},
        {"  \tpadded line\t \n", QStringLiteral("padded line")},
        {"Screenshot\nimage\nJPG", std::nullopt},
        {"a screenshot of it", QStringLiteral("a screenshot of it")},
        {"ab\n\n\n", std::nullopt},
        {"", std::nullopt},
        {"a\nb\nc\nd\ne\n\nthe rest", QStringLiteral("\nthe rest")},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(Store::bestOCRLine(QString::fromUtf8(text)), expected) << text;
    // The upper limit is inclusive: 100 characters are still a title, 101 are not.
    EXPECT_EQ(Store::bestOCRLine(QString(101, QLatin1Char('x'))), std::nullopt);
    EXPECT_EQ(Store::bestOCRLine(QString(100, QLatin1Char('x'))), QString(100, QLatin1Char('x')));
}

TEST_F(StoreOperationsTest, RemoveDeletesTheRowAndOnlyAScreenshotFileOfTheExpectedForm)
{
    Store &s = openWithTriggers();
    // touch() creates files but no folders.
    QDir(dataDir()).mkpath(QStringLiteral("screenshots"));
    const auto touch = [](const QString &path) {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    };
    const QString name = QStringLiteral("screenshots/%1.png").arg(CaptureRecord::idText(QUuid::createUuid()));
    touch(dataDir() + QLatin1Char('/') + name);
    // Lies in the parent of the data folder, exactly where "../victim.png" leads from there.
    touch(root.filePath(QStringLiteral("victim.png")));

    Capture withFile = capture(QStringLiteral("shot"));
    withFile.kind = Capture::Kind::screenshot;
    withFile.localImagePath = name;
    Capture fileGone = withFile;
    // The copies need ids of their own, or all three would be one capture to the store.
    fileGone.id = QUuid::createUuid();
    fileGone.localImagePath = QStringLiteral("screenshots/%1.png").arg(CaptureRecord::idText(QUuid::createUuid()));
    Capture escaping = withFile;
    escaping.id = QUuid::createUuid();
    escaping.localImagePath = QStringLiteral("../victim.png");
    for (const Capture &c : {withFile, fileGone, escaping})
        s.insert(c);
    // Brings the list up to date at once, without waiting for the observation.
    s.refreshCapturesNow();
    ASSERT_EQ(s.count(), 3);

    // awaitTask() passes on an exception from the delete, so a missing image file or a refused
    // path must not make remove() fail.
    for (const Capture &c : {withFile, fileGone, escaping})
        awaitTask(s.remove(c.id));
    EXPECT_EQ(s.count(), 0); // current when the delete ends
    EXPECT_EQ(rowCount(), 0);
    EXPECT_FALSE(QFileInfo::exists(dataDir() + QLatin1Char('/') + name));
    // The row with the escaping path is gone, but the file it pointed to must survive.
    EXPECT_TRUE(QFileInfo::exists(root.filePath(QStringLiteral("victim.png"))));
}

TEST_F(StoreOperationsTest, RemoveKeepsTheImageWhenTheRowStays)
{
    // A delete the database refuses, as a full disk or a locked file would.
    seed({}, {QStringLiteral("CREATE TRIGGER keep BEFORE DELETE ON captures WHEN old.raw = 'kept' "
                             "BEGIN SELECT RAISE(ABORT, 'row kept'); END")});
    Store &s = open();
    settle();
    QDir(dataDir()).mkpath(QStringLiteral("screenshots"));
    Capture shot = capture(QStringLiteral("kept"));
    shot.kind = Capture::Kind::screenshot;
    shot.localImagePath = QStringLiteral("screenshots/%1.png").arg(CaptureRecord::idText(shot.id));
    const QString image = dataDir() + QLatin1Char('/') + *shot.localImagePath;
    {
        // The inner scope closes the file before the store gets to work with it.
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    s.insert(shot);
    s.refreshCapturesNow();

    // The delete says it failed.
    EXPECT_THROW(awaitTask(s.remove(shot.id)), DatabaseError);
    // The row has to go before the image does. The other way round, a refused delete would leave a
    // capture whose picture is lost.
    EXPECT_EQ(rowCount(), 1);
    EXPECT_EQ(s.count(), 1);
    EXPECT_TRUE(QFileInfo::exists(image)); // the capture that stays still shows its image
}

TEST_F(StoreOperationsTest, SafeImagePathAcceptsOnlyTheScreenshotStoreForm)
{
    const QString uuid = CaptureRecord::idText(QUuid::createUuid());
    // Accepted is the relative folder, a UUID in either letter case and ".png", with nothing
    // before or after. The trailing line break has its own case because a regular expression
    // ending in $ would still match in front of it.
    const std::pair<QString, bool> cases[] = {
        {QStringLiteral("screenshots/%1.png").arg(uuid), true},
        {QStringLiteral("screenshots/%1.png").arg(uuid.toLower()), true},
        {QStringLiteral("screenshots/%1.jpg").arg(uuid), false},
        {QStringLiteral("/tmp/screenshots/%1.png").arg(uuid), false},
        {QStringLiteral("screenshots/../%1.png").arg(uuid), false},
        {QStringLiteral("screenshots/%1.png\n").arg(uuid), false},
        {QStringLiteral("screenshots/x.png"), false},
        {QString(), false},
    };
    for (const auto &[path, safe] : cases)
        EXPECT_EQ(Store::safeImagePath(path).has_value(), safe) << path.toStdString();
    // A missing path is passed through as missing, not treated as an error.
    EXPECT_EQ(Store::safeImagePath(std::nullopt), std::nullopt);
}

TEST_F(StoreOperationsTest, BulkInsertSkipsFailingRowsButNotALostTransaction)
{
    Store &s = openWithTriggers();
    EXPECT_EQ(s.bulkInsert({}), 0);

    std::vector<Capture> batch;
    for (int i = 0; i < 10; ++i)
        batch.push_back(capture(QStringLiteral("b%1").arg(i), i));
    // Two captures of the batch are stored beforehand, under the same ids.
    s.insert(batch[3]);
    s.insert(batch[7]);
    // Only new rows count: 10 in the batch less the 2 already there. Those two neither fail the
    // batch nor appear twice.
    EXPECT_EQ(s.bulkInsert(batch), 8);
    EXPECT_EQ(rowCount(), 10);
    // No re-read of its own: the observation brings the rows.
    QSignalSpy published(&s, &Store::capturesChanged);
    // The spy is attached after the write, which is early enough because the publication arrives
    // through the event loop that wait() runs.
    ASSERT_TRUE(published.wait(2000));
    EXPECT_EQ(s.count(), 10);

    // A row that takes the whole transaction down fails the batch: nothing of it stays.
    std::vector<Capture> doomed = {capture(QStringLiteral("c1")), capture(QStringLiteral("rollback")),
                                   capture(QStringLiteral("c3"))};
    // Has to exist before the call, since the failure is printed to standard output while it runs.
    StdoutCapture out;
    // "c1" was already inserted when the transaction was lost, and "c3" comes after it. Neither
    // may stay, so the result is 0 and not 2.
    EXPECT_EQ(s.bulkInsert(doomed), 0);
    EXPECT_TRUE(out.take().contains(QStringLiteral("❌ bulkInsert failed: ")));
    EXPECT_EQ(rowCount(), 10);

    // A row failing on its own is skipped.
    EXPECT_EQ(s.bulkInsert({capture(QStringLiteral("ok")), capture(QStringLiteral("poison"))}), 1);
}

TEST_F(StoreOperationsTest, StatusesReferencesAndImportedCaptures)
{
    Store &s = openWithTriggers();
    std::vector<Capture> batch;
    for (int i = 0; i < 600; ++i) {
        Capture c = capture(QStringLiteral("r%1").arg(i), i, QStringLiteral("https://x.test/%1").arg(i));
        // Even numbers are marked as imported, which makes 300 of the 600.
        c.isImported = i % 2 == 0;
        batch.push_back(c);
    }
    ASSERT_EQ(s.bulkInsert(batch), 600);

    QList<QUuid> ids;
    for (const Capture &c : batch)
        ids.append(c.id);
    ids.append(QUuid::createUuid()); // no such row
    // The list holds 601 ids, but the result counts rows changed, so the unknown one adds nothing.
    EXPECT_EQ(s.setStatus(ids, Capture::Status::deferred), 600);

    EXPECT_EQ(s.existingSourceURLs().size(), 600);
    EXPECT_TRUE(s.existingSourceURLs().contains(QStringLiteral("https://x.test/599")));

    const QDateTime before = Capture::nowMilliseconds();
    // An id listed twice counts twice, and an unknown id is passed over without stopping the rest.
    s.markReferenced({batch[1].id, QUuid::createUuid(), batch[3].id, batch[1].id});
    const QDateTime after = Capture::nowMilliseconds();
    // Expects the row to exist, as the result is dereferenced unchecked.
    const auto row = [](const QUuid &id) {
        return Database::pool()->read([&](Connection &db) { return *CaptureRecord::fetchOne(db, id); });
    };
    EXPECT_EQ(row(batch[1].id).timesReferenced, 2);
    EXPECT_EQ(row(batch[3].id).timesReferenced, 1);
    EXPECT_EQ(row(batch[5].id).timesReferenced, 0);
    ASSERT_TRUE(row(batch[3].id).lastReferencedAt.has_value());
    // One call gives all its captures the same time, which the next two lines place between the
    // clock readings before and after it.
    EXPECT_EQ(row(batch[1].id).lastReferencedAt, row(batch[3].id).lastReferencedAt);
    EXPECT_GE(*row(batch[3].id).lastReferencedAt, before);
    EXPECT_LE(*row(batch[3].id).lastReferencedAt, after);
    // Marking a reference leaves the status set earlier as it was.
    EXPECT_EQ(row(batch[3].id).status, Capture::Status::deferred);

    EXPECT_EQ(s.deleteImported(), 300);
    EXPECT_EQ(s.count(), 300); // current on return
    EXPECT_EQ(s.deleteImported(), 0);
}

TEST_F(StoreOperationsTest, TagsAndVectorsAreCountedFromTheList)
{
    // Tags are told apart by letter case: the "B" in the third list does not raise "b" from 3 to
    // 4, which would put it ahead of "a".
    const std::vector<QStringList> tagLists = {
        {"z", "a"},
        {"z", "b"},
        {"z", "a", "B"},
        {"z", "b"},
        {"z", "a", "b"},
        {"c", "c"},
        {},
    };
    std::vector<Capture> seeded;
    for (size_t i = 0; i < tagLists.size(); ++i) {
        Capture c = capture(QStringLiteral("t%1").arg(i), qint64(i));
        c.tags = tagLists[i];
        // Three kinds of vector: a full one of 384 numbers, one that is present but empty, and one
        // of a different length.
        if (i == 0)
            c.embedding = std::vector<float>(384, 0.1f);
        if (i == 1)
            c.embedding = std::vector<float>{};
        if (i == 2)
            c.embedding = std::vector<float>{1.0f, 2.0f};
        seeded.push_back(c);
    }
    // Seeded before the store opens, so the counts come from its first read and not from later
    // changes.
    seed(seeded);
    Store &s = open();
    // z: 5; a, b: 3 each (a first); c: 2 (listed twice by one capture); B: 1.
    EXPECT_EQ(s.allTags(), QStringList({"z", "a", "b", "c", "B"}));
    // The first and third captures. An empty vector counts as none, while one of another length
    // still counts.
    EXPECT_EQ(s.embeddedCount(), 2);
}
