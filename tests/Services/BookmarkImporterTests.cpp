/*
 * Takes bookmark import through its whole path: bytes are read, decoded to text, parsed into
 * bookmarks, compared with the links already stored, given vectors if the embedder is ready, and
 * written in batches. The fixture tests run that coroutine against a real store in a temporary
 * directory and compare the printed lines, the sequence of progress states and the stored rows.
 * Other tests feed tables of small inputs straight to the static decoding and parsing functions.
 * Several tests share one database across runs, so their links are chosen to be new or repeated on
 * purpose.
 */
#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"
#include "Models/Store.h"
#include "Search/LocalEmbedder.h"
#include "Services/BookmarkImporter.h"

#include "support/AwaitTask.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QDir>
#include <QStringEncoder>
#include <QTemporaryDir>

#include <functional>
#include <random>
#include <stdexcept>

#include <sys/stat.h>

namespace {

QString bookmarkFile(const char *name)
{
    return QStringLiteral(QUENLO_TEST_DATA_DIR "/bookmarks/") + QLatin1String(name);
}

// An embedder whose readiness and answers the test decides.
class ScriptedEmbedder : public Embedder {
public:
    // Has to match the length of the vector that embed() returns.
    int dimensions() const override { return 384; }
    EmbedderState state() const override
    {
        // Tested before ready, so a broken embedder throws whatever ready says.
        if (broken)
            throw std::runtime_error("the embedder broke");
        return ready ? EmbedderState::ready() : EmbedderState::notReady();
    }
    // The text is recorded before the hook runs, so onEmbed receives the number of the current
    // call, counted from 1. Taking the text by value keeps it alive in the coroutine's frame while
    // the call is suspended.
    QCoro::Task<std::vector<float>> embed(QString text) override
    {
        texts.append(text);
        if (onEmbed)
            onEmbed(texts.size());
        if (suspends) {
            // A single-shot timer of 0 ms fires on the next pass of the event loop, so awaiting it
            // hands control back once for each text. The timer lives in the coroutine's frame and
            // so survives the wait.
            QTimer turn;
            turn.setSingleShot(true);
            turn.start(0);
            co_await turn;
        }
        co_return std::vector<float>(384, 0.5f);
    }
    bool ready = false;
    bool broken = false;   // state() throws
    bool suspends = false; // every embedding waits for a turn of the event loop
    std::function<void(qsizetype)> onEmbed;
    QStringList texts;
};

using Progress = BookmarkImporter::Progress;

// Gives each test its own data directory, store and importer. The embedder starts as not ready, so
// imports store no vectors unless a test changes that.
class BookmarkImporterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        store = std::make_unique<Store>(dir.filePath(QStringLiteral("data")));
        importer = std::make_unique<BookmarkImporter>(*store, embedder);
        // Copies the progress at every signal, so that seen holds the whole sequence of states and
        // not just the last. With no receiver object given, the lambda runs directly inside the
        // emit.
        QObject::connect(importer.get(), &BookmarkImporter::progressChanged, [this] { seen.push_back(*importer->progress()); });
    }
    void TearDown() override
    {
        // The importer works on the store by reference, so it goes first; the database is closed
        // once neither of them is left.
        importer.reset();
        store.reset();
        Database::close();
    }

    // Runs an import; returns the lines the importer printed (the store's own
    // reports come when its debounce says and may fall among them).
    std::string runImport(const QString &path)
    {
        // Without this the states of an earlier run in the same test would stand before the
        // opening {0, 0, 0, true}.
        seen.clear();
        ::testing::internal::CaptureStdout();
        awaitTask(importer->importFile(path));
        return importLines(::testing::internal::GetCapturedStdout());
    }

    // Keeps lines by their prefix and puts back the line break that the split removed, which is
    // why expected strings end in a newline. The first prefix matches both the completion line and
    // the note about replaced bytes.
    static std::string importLines(const std::string &printed)
    {
        std::string kept;
        for (const QString &line : QString::fromStdString(printed).split(u'\n', Qt::SkipEmptyParts))
            if (line.startsWith(QStringLiteral("📚 Import")) || line.startsWith(QStringLiteral("❌ Import")))
                kept += line.toStdString() + "\n";
        return kept;
    }

    // Rows come back in the order they were inserted, so a test can tell the latest run's rows by
    // their index.
    std::vector<Capture> stored()
    {
        return Database::pool()->read([](Connection &db) {
            return CaptureRecord::fetchAll(db, CaptureRecord::selectAllColumns() + QStringLiteral(" ORDER BY rowid"));
        });
    }

    // The query names no column, so it still works after a test has renamed sourceURL.
    static int rows()
    {
        return Database::pool()->read([](Connection &db) {
            Statement s = db.prepare(QStringLiteral("SELECT COUNT(*) FROM captures"));
            s.step();
            return int(s.integer(0));
        });
    }

    // Links are the prefix followed by 0 to count - 1. The file name holds the count alone, so a
    // second call with the same count overwrites the first file, and a new prefix is what makes
    // its bookmarks new to the library.
    QString writeBookmarks(int count, const QString &prefix = QStringLiteral("https://bulk.example.com/"))
    {
        QByteArray text = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n";
        for (int i = 0; i < count; ++i)
            text += "    <DT><A HREF=\"" + (prefix + QString::number(i)).toUtf8() + "\" ADD_DATE=\"1700000000\">Bookmark "
                    + QByteArray::number(i) + "</A>\n";
        text += "</DL><p>\n";
        const QString path = dir.filePath(QStringLiteral("bulk-%1.html").arg(count));
        writeFile(path, text);
        return path;
    }

    // Declared before the other members and so destroyed after them: the directory outlasts the
    // store whose files lie in it.
    QTemporaryDir dir;
    ScriptedEmbedder embedder;
    std::unique_ptr<Store> store;
    std::unique_ptr<BookmarkImporter> importer;
    std::vector<Progress> seen;
};

TEST_F(BookmarkImporterTest, BrowserAndReadLaterExportsImportWithTheirProgressAndFinalLine)
{
    // The lists hold what ends up stored, so their length is parsed minus skipped: 5 - 1 = 4 for
    // chrome.html.
    struct Case {
        const char *file;
        int parsed;
        int skipped;
        QStringList titles; // of the stored captures, in file order
        QStringList links;
    };
    const std::vector<Case> cases = {
        // clang-format off
        {"chrome.html", 5, 1,
         {"How product roadmaps fail", "Tea & biscuits", "On writing well", "Markets today"},
         {"https://example.com/product-roadmaps", "https://example.org/search?q=tea&lang=en",
          "https://blog.example.net/writing-well", "http://news.example.com/finance/markets"}},
        {"firefox.html", 3, 0,
         {"Career growth, \"quietly\"", "The psychology of habits", ""},
         {"https://www.example.org/career/growth", "https://example.com/psychology-of-habits", "https://example.com/empty-title"}},
        {"safari.html", 3, 0,
         {"Compilers explained", "Slow mornings", "Long read: the marketing of nothing"},
         {"https://www.example.com/tech/compilers", "https://www.example.com/life/slow-mornings", "https://reader.example.com/article/42"}},
        {"edge.html", 2, 0,
         {"Business strategy 101", "Single <quoted> link"},
         {"https://learn.example.com/business/strategy", "https://learn.example.com/single-quoted"}},
        {"readlater.html", 3, 0,
         {"Productivity myths", "Notes on notes", "Finance basics"},
         {"https://essays.example.com/productivity-myths", "https://essays.example.com/notes?id=7&ref=rl",
          "https://essays.example.com/finance-basics"}},
        // clang-format on
    };
    // Index of the first row the current file adds; the rows of all the files pile up in one
    // library.
    size_t before = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const int fresh = c.parsed - c.skipped;
        const std::string printed = runImport(bookmarkFile(c.file));
        EXPECT_EQ(printed, QStringLiteral("📚 Import complete: %1 inserted, %2 skipped (of %3 parsed)\n")
                               .arg(fresh)
                               .arg(c.skipped)
                               .arg(c.parsed)
                               .toStdString());
        // A file that fits in one batch shows three states. For chrome.html they are {0, 0, 0,
        // true}, {5, 4, 1, true} and {5, 4, 1, false}: the counts appear with the batch, and the
        // last state merely turns the running flag off.
        const std::vector<Progress> expected = {{0, 0, 0, true}, {c.parsed, fresh, c.skipped, true}, {c.parsed, fresh, c.skipped, false}};
        EXPECT_EQ(seen, expected);
        const std::vector<Capture> all = stored();
        ASSERT_EQ(all.size(), before + size_t(fresh));
        QStringList titles, links;
        for (size_t i = before; i < all.size(); ++i) {
            const Capture &capture = all[i];
            // The placeholder keeps a missing title apart from an empty one, which is what the
            // third bookmark of firefox.html must have.
            titles << capture.title.value_or(QStringLiteral("<none>"));
            links << capture.sourceURL.value_or(QString());
            EXPECT_EQ(capture.pageTitle, capture.title);
            EXPECT_EQ(capture.raw, capture.sourceURL.value_or(QString()));
            EXPECT_TRUE(capture.isImported);
            EXPECT_EQ(capture.status, Capture::Status::deferred);
            EXPECT_EQ(capture.kind, Capture::Kind::url);
            EXPECT_FALSE(capture.embedding.has_value()) << "the embedder is not ready";
        }
        EXPECT_EQ(titles, c.titles);
        EXPECT_EQ(links, c.links);
        before = all.size();
    }

    // Dates and tags: ADD_DATE gives createdAt; the title picks tags from the vocabulary.
    const std::vector<Capture> all = stored();
    EXPECT_EQ(all[0].createdAt, QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC));
    EXPECT_EQ(all[0].tags, QStringList{QStringLiteral("product")});
    EXPECT_EQ(all[0].tagsText, QStringLiteral("product"));
    EXPECT_TRUE(all[1].tags.isEmpty());
    // Indexes run across files: chrome.html filled 0 to 3 and firefox.html starts at 4, so 5 is
    // "The psychology of habits".
    EXPECT_EQ(all[5].tags, QStringList{QStringLiteral("psychology")});

    // Every file again: nothing new, every bookmark reported as already present.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string printed = runImport(bookmarkFile(c.file));
        // arg() replaces every %1, so one argument fills both the skipped and the parsed count.
        EXPECT_EQ(printed, QStringLiteral("📚 Import complete: 0 inserted, %1 skipped (of %1 parsed)\n").arg(c.parsed).toStdString());
        EXPECT_EQ(seen.back(), (Progress{c.parsed, 0, c.parsed, false}));
    }
    EXPECT_EQ(stored().size(), before);
}

TEST_F(BookmarkImporterTest, ALinkTheLibraryHoldsIsSkippedButOneDifferingInCaseOrSlashIsNew)
{
    Capture mine(QStringLiteral("https://example.com/product-roadmaps"), Capture::Kind::url, QStringLiteral("https://example.com/product-roadmaps"));
    store->insert(mine);
    const QString path = dir.filePath(QStringLiteral("near.html"));
    writeFile(path, "<DT><A HREF=\"https://example.com/product-roadmaps\">same</A>\n"
                    "<DT><A HREF=\"https://example.com/Product-roadmaps\">case</A>\n"
                    "<DT><A HREF=\"https://example.com/product-roadmaps/\">slash</A>\n");
    // Links are compared character for character: the first line equals the stored link and is
    // skipped, while the capital P and the trailing slash each make a different link.
    EXPECT_EQ(runImport(path), "📚 Import complete: 2 inserted, 1 skipped (of 3 parsed)\n");
}

TEST_F(BookmarkImporterTest, VectorsOfTheTitlesWhenTheEmbedderIsReady)
{
    ModelFiles::Sources sources;
    sources.vocabularyPath = QStringLiteral(QUENLO_TEST_DATA_DIR "/embedder/vocab.txt");
    sources.modelPath = dir.filePath(QStringLiteral("model.onnx"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(QUENLO_TEST_DATA_DIR "/embedder/tiny_embedder.onnx"), sources.modelPath));
    LocalEmbedder local(sources);
    awaitTask(local.load());
    ASSERT_EQ(local.state(), EmbedderState::ready());
    // The fixture's importer is tied to the scripted embedder, so the real model needs an importer
    // of its own. Nothing is connected to its signal, and seen stays empty.
    BookmarkImporter withModel(*store, local);
    awaitTask(withModel.importFile(bookmarkFile("safari.html")));
    const std::vector<Capture> all = stored();
    ASSERT_EQ(all.size(), 3u);
    for (const Capture &capture : all) {
        ASSERT_TRUE(capture.hasEmbedding()) << capture.title->toStdString();
        // Embedding the stored title again must give the stored vector, which shows that the title
        // alone was embedded and that the numbers survive the trip through the database.
        EXPECT_EQ(*capture.embedding, awaitTask(local.embed(*capture.title)));
    }
}

TEST_F(BookmarkImporterTest, BatchesOf500AndACancelStopsBetweenThem)
{
    struct Case {
        int count;
        std::vector<int> writtenSteps;
    };
    // 1001 leaves a last batch of a single bookmark, 1200 one of 200; both go through three
    // writes.
    for (const Case &c : {Case{1001, {500, 1000, 1001}}, Case{1200, {500, 1000, 1200}}}) {
        SCOPED_TRACE(c.count);
        // The count is part of the host name, so the second run meets no link of the first and its
        // skipped count stays 0.
        const std::string printed = runImport(writeBookmarks(c.count, QStringLiteral("https://b%1.example.com/").arg(c.count)));
        std::vector<Progress> expected = {{0, 0, 0, true}};
        for (int written : c.writtenSteps)
            expected.push_back({c.count, written, 0, true});
        expected.push_back({c.count, c.count, 0, false});
        EXPECT_EQ(seen, expected);
    }

    // A cancel asked while the first batch is being made: that batch is written, no other starts.
    embedder.ready = true;
    // The flag goes up at the tenth of 500 embeddings. The importer looks at it between batches,
    // not within one, so the other 490 texts are still embedded.
    embedder.onEmbed = [this](qsizetype call) {
        if (call == 10)
            importer->setCancelFlag(true);
    };
    const std::string printed = runImport(writeBookmarks(1300, QStringLiteral("https://cancel.example.com/")));
    EXPECT_EQ(printed, "📚 Import complete: 500 inserted, 0 skipped (of 1300 parsed)\n");
    // The 800 bookmarks left over count neither as inserted nor as skipped; the total of 1300
    // shows that the run was cut short.
    EXPECT_EQ(seen, (std::vector<Progress>{{0, 0, 0, true}, {1300, 500, 0, true}, {1300, 500, 0, false}}));
    // The two runs above embedded nothing, as the embedder was not ready, so this number belongs
    // to the cancelled run alone.
    EXPECT_EQ(embedder.texts.size(), 500);
    // The next import starts with the flag cleared.
    embedder.onEmbed = nullptr;
    runImport(writeBookmarks(3, QStringLiteral("https://after.example.com/")));
    EXPECT_EQ(seen.back(), (Progress{3, 3, 0, false}));
}

TEST_F(BookmarkImporterTest, EmptyLatin1AndJunkFiles)
{
    const QString empty = dir.filePath(QStringLiteral("empty.html"));
    writeFile(empty, QByteArray());
    // An empty file prints no import line at all, yet it still passes through a running and a
    // finished state and leaves a reason in failure().
    EXPECT_EQ(runImport(empty), "");
    EXPECT_EQ(seen, (std::vector<Progress>{{0, 0, 0, true}, {0, 0, 0, false}}));
    // Nothing read is said as such, so no one is left with counts of nothing.
    EXPECT_EQ(importer->failure(), QStringLiteral("The file is empty."));

    // Unlike the empty file, one with content but no bookmarks gets its completion line, with zero
    // counts, and a failure text as well.
    EXPECT_EQ(runImport(bookmarkFile("junk.html")), "📚 Import complete: 0 inserted, 0 skipped (of 0 parsed)\n");
    EXPECT_EQ(*importer->progress(), (Progress{0, 0, 0, false}));
    EXPECT_EQ(importer->failure(), QStringLiteral("The file holds no bookmarks: choose the HTML file your browser exports them to."));
    EXPECT_TRUE(stored().empty());

    runImport(bookmarkFile("latin1.html"));
    const std::vector<Capture> all = stored();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(*all[0].title, QStringLiteral("Café crème"));
    // The link is stored as written, with neither the host nor the path turned into an ASCII form.
    EXPECT_EQ(*all[0].sourceURL, QStringLiteral("https://café.example.com/menü"));
}

// A browser's UTF-8 export in which one title holds a stray byte: every
// accented title still reads as written, the stray byte as U+FFFD, and the
// result says one byte was replaced.
TEST_F(BookmarkImporterTest, AUtf8FileWithAStrayByteStaysUtf8AndCountsTheByte)
{
    QByteArray text = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n";
    for (int i = 0; i < 1000; ++i)
        text += "    <DT><A HREF=\"https://accents.example/" + QByteArray::number(i) + "\">Crème brûlée n°" + QByteArray::number(i)
                + "</A>\n";
    // In UTF-8 the byte E9 opens a sequence of three bytes; the space after it breaks that
    // sequence, so E9 alone is invalid and counts as one.
    text += "    <DT><A HREF=\"https://accents.example/stray\">Caf\xe9 au lait</A>\n</DL><p>\n";
    const QString path = dir.filePath(QStringLiteral("stray.html"));
    writeFile(path, text);

    const std::string printed = runImport(path);
    EXPECT_EQ(printed, "📚 Import: the file is UTF-8 but for 1 byte, each read as U+FFFD\n"
                       "📚 Import complete: 1001 inserted, 0 skipped (of 1001 parsed)\n");
    // The fifth field counts failed writes and the sixth replaced bytes; shorter initialisers in
    // other tests leave these two at their defaults.
    EXPECT_EQ(seen.back(), (Progress{1001, 1001, 0, false, 0, 1}));
    EXPECT_EQ(importer->replacedBytes(), 1);
    const std::vector<Capture> all = stored();
    ASSERT_EQ(all.size(), 1001u);
    EXPECT_EQ(*all[0].title, QStringLiteral("Crème brûlée n°0"));
    EXPECT_EQ(*all[999].title, QStringLiteral("Crème brûlée n°999"));
    EXPECT_EQ(*all[1000].title, QStringLiteral("Caf\uFFFD au lait"));

    // The next file starts its own count.
    runImport(bookmarkFile("safari.html"));
    EXPECT_EQ(importer->replacedBytes(), 0);
}

// Which reading a file gets: UTF-8 unless more of its bytes are not UTF-8 than
// it has UTF-8 characters beyond ASCII (each of which Latin-1 would garble).
TEST(BookmarkFileText, Utf8ButForAFewBytesOrLatin1)
{
    struct Case {
        const char *name;
        QByteArray bytes;
        QString text;
        int replaced;
    };
    // The choice weighs invalid bytes against characters beyond ASCII. C3 A9 FF has one of each,
    // and a tie stays UTF-8 with one byte replaced. C3 A9 FF FE has two invalid bytes against one
    // character and becomes Latin-1, which gives every byte a character, so nothing counts as
    // replaced.
    const std::vector<Case> cases = {
        {"ASCII", "plain", QStringLiteral("plain"), 0},
        {"UTF-8", "Caf\xc3\xa9", QStringLiteral("Café"), 0},
        {"Latin-1", "Caf\xe9 cr\xe8me", QStringLiteral("Café crème"), 0},
        {"UTF-8 and a stray byte", "Caf\xc3\xa9\xff cr\xc3\xa8me", QStringLiteral("Café\uFFFD crème"), 1},
        {"as many stray bytes as characters", "\xc3\xa9\xff", QStringLiteral("é\uFFFD"), 1},
        {"more stray bytes than characters", "\xc3\xa9\xff\xfe", QString::fromLatin1("\xc3\xa9\xff\xfe"), 0},
        {"a cut character at the end", "\xc3\xa9\xc3\xa8\xc3\xa0\xe2\x82", QStringLiteral("éèà\uFFFD\uFFFD"), 2},
        {"a character beyond the BMP counts once", "\xf0\x9f\x98\x80\xff\xfe", QString::fromLatin1("\xf0\x9f\x98\x80\xff\xfe"), 0},
        {"U+FFFD written in the file is a character", "\xef\xbf\xbd \xc3\xa9 \xff", QStringLiteral("\uFFFD é \uFFFD"), 1},
    };
    // E2 82 is the start of a character of three bytes: each of the two counts as invalid and
    // yields its own U+FFFD, and three whole characters outweigh them. F0 9F 98 80 fills two
    // UTF-16 units but counts as one character, so two invalid bytes beat it and the text is read
    // as Latin-1.
    for (const Case &c : cases) {
        const BookmarkImporter::FileText decoded = BookmarkImporter::decodeFileText(c.bytes);
        EXPECT_EQ(decoded.text, c.text) << c.name;
        EXPECT_EQ(decoded.replacedBytes, c.replaced) << c.name;
    }
}

// A byte-order mark names the file's encoding, whatever the bytes after it
// would look like read another way.
TEST(BookmarkFileText, TheByteOrderMarkNamesTheEncoding)
{
    // The emoji needs a surrogate pair in UTF-16, so the text is not limited to characters of a
    // single unit.
    const QString text = QStringLiteral("<A HREF=\"https://x.example/\">Café 😀</A>");
    // The encoder writes the mark in front of the text by itself; the decoded result must equal
    // the text without it.
    const auto encoded = [&](QStringConverter::Encoding encoding) {
        QStringEncoder encoder(encoding, QStringEncoder::Flag::WriteBom);
        return QByteArray(encoder.encode(text));
    };
    struct Case {
        const char *name;
        QByteArray bytes;
        QString text;
        int replaced;
    };
    // The UTF-32 LE mark FF FE 00 00 begins with the UTF-16 LE mark FF FE, so the longer one has
    // to be recognised first. In the marked UTF-8 row the two invalid bytes outnumber the one
    // character, but the mark settles the encoding, and they are replaced and counted.
    const std::vector<Case> cases = {
        {"UTF-16 LE", encoded(QStringConverter::Utf16LE), text, 0},
        {"UTF-16 BE", encoded(QStringConverter::Utf16BE), text, 0},
        {"UTF-32 LE", encoded(QStringConverter::Utf32LE), text, 0},
        {"UTF-8", encoded(QStringConverter::Utf8), text, 0},
        // Unmarked, these bytes would be read as Latin-1.
        {"UTF-8 with more stray bytes than characters", "\xef\xbb\xbf\xc3\xa9\xff\xfe", QStringLiteral("é\uFFFD\uFFFD"), 2},
        {"only the mark", "\xff\xfe", QString(), 0},
    };
    for (const Case &c : cases) {
        const BookmarkImporter::FileText decoded = BookmarkImporter::decodeFileText(c.bytes);
        EXPECT_EQ(decoded.text, c.text) << c.name;
        EXPECT_EQ(decoded.replacedBytes, c.replaced) << c.name;
    }
}

// A bookmarks file saved as UTF-16 (either byte order) or as UTF-8 with a
// byte-order mark imports every one of its bookmarks, titles as written.
TEST_F(BookmarkImporterTest, AFileWithAByteOrderMarkImportsEveryBookmark)
{
    // The names serve as file name and as host name, so the three files share no link and each
    // must insert all 20 bookmarks.
    const std::pair<const char *, QStringConverter::Encoding> encodings[] = {
        {"utf16le", QStringConverter::Utf16LE}, {"utf16be", QStringConverter::Utf16BE}, {"utf8", QStringConverter::Utf8}};
    size_t before = 0;
    for (const auto &[name, encoding] : encodings) {
        SCOPED_TRACE(name);
        QString text = QStringLiteral("<!DOCTYPE NETSCAPE-Bookmark-file-1>\r\n<DL><p>\r\n");
        for (int i = 0; i < 20; ++i)
            text += QStringLiteral("    <DT><A HREF=\"https://%1.example/%2\" ADD_DATE=\"1700000000\">Crème brûlée n°%2 ✓</A>\r\n")
                        .arg(QLatin1String(name))
                        .arg(i);
        text += QStringLiteral("</DL><p>\r\n");
        // A new encoder for each file, because the mark is written just once, at the start of an
        // encoder's output.
        QStringEncoder encoder(encoding, QStringEncoder::Flag::WriteBom);
        const QString path = dir.filePath(QLatin1String(name) + QStringLiteral(".html"));
        writeFile(path, encoder.encode(text));

        EXPECT_EQ(runImport(path), "📚 Import complete: 20 inserted, 0 skipped (of 20 parsed)\n");
        EXPECT_EQ(seen.back(), (Progress{20, 20, 0, false}));
        EXPECT_EQ(importer->failure(), QString());
        const std::vector<Capture> all = stored();
        ASSERT_EQ(all.size(), before + 20);
        EXPECT_EQ(*all[before].title, QStringLiteral("Crème brûlée n°0 ✓"));
        EXPECT_EQ(*all[before + 19].sourceURL, QStringLiteral("https://%1.example/19").arg(QLatin1String(name)));
        before = all.size();
    }
}

TEST_F(BookmarkImporterTest, ASecondRequestWhileOneRunsIsIgnored)
{
    const QString path = writeBookmarks(700);
    ::testing::internal::CaptureStdout();
    // A QCoro task starts running at the call, so the importer is already busy when the second
    // request comes in.
    auto first = importer->importFile(path);
    auto second = importer->importFile(path);
    awaitTask(second);
    awaitTask(first);
    const std::string printed = importLines(::testing::internal::GetCapturedStdout());
    // One completion line with 0 skipped shows that the second request did no work: a second full
    // import would have found all 700 links present.
    EXPECT_EQ(printed, "📚 Import complete: 700 inserted, 0 skipped (of 700 parsed)\n");
    EXPECT_EQ(stored().size(), 700u);
}

TEST_F(BookmarkImporterTest, AFailedReadOfTheLibrarysLinksWritesNothing)
{
    store->insert(Capture(QStringLiteral("https://example.com/product-roadmaps"), Capture::Kind::url,
                          QStringLiteral("https://example.com/product-roadmaps")));
    // The query for the stored links now fails on the missing column, while the table and its
    // single row remain.
    Database::pool()->write([](Connection &db) { db.execute(QStringLiteral("ALTER TABLE captures RENAME COLUMN sourceURL TO sourceLink")); });
    seen.clear();
    ::testing::internal::CaptureStdout();
    // Goes round runImport() because the whole output is searched here, including lines that
    // importLines() would drop. That is also why seen is cleared by hand.
    awaitTask(importer->importFile(bookmarkFile("chrome.html")));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("❌ Import failed"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("bulkInsert"), std::string::npos) << "no write is attempted";
    // Parsing was done, hence the 5, but without the stored links new bookmarks cannot be told
    // from known ones, so the run ends before its first write.
    EXPECT_EQ(seen.back(), (Progress{5, 0, 0, false}));
    EXPECT_EQ(rows(), 1);
}

TEST_F(BookmarkImporterTest, InputsThatAreNotBookmarkFilesEndAtOnceWithAReason)
{
    const QString pipe = dir.filePath(QStringLiteral("pipe.html"));
    // Opening a pipe for reading blocks until a writer appears, and there is none: the importer
    // has to refuse it by its type or the test would hang.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const QString folder = dir.filePath(QStringLiteral("folder.html"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // Sparse: no disk is filled to make it.
    const QString huge = dir.filePath(QStringLiteral("huge.html"));
    {
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // One byte over the limit, the smallest size that must be refused.
        ASSERT_TRUE(file.resize(BookmarkImporter::maxFileBytes + 1));
    }
    const QString locked = dir.filePath(QStringLiteral("locked.html"));
    writeFile(locked, "<DT><A HREF=\"https://locked.example/\">locked</A>\n");
    QFile::setPermissions(locked, QFileDevice::Permissions());
    // Root can read a file without any permissions, so the case is tried out first and left out
    // where the open succeeds.
    const bool runsAsRoot = QFile(locked).open(QIODevice::ReadOnly);

    struct Case {
        QString path;
        QString failure;
    };
    // /dev/zero reports no useful size and has no end, so it too must be turned away before any
    // reading.
    std::vector<Case> cases = {
        {pipe, QStringLiteral("Only a file can be imported, not a pipe, socket or device.")},
        {QStringLiteral("/dev/zero"), QStringLiteral("Only a file can be imported, not a pipe, socket or device.")},
        {folder, QStringLiteral("A folder is not a bookmarks file: choose the HTML file inside it.")},
        {huge, QStringLiteral("The file is larger than 64 MB, more than any bookmarks file holds.")},
        {dir.filePath(QStringLiteral("missing.html")), QStringLiteral("The file could not be read: No such file or directory.")},
    };
    if (!runsAsRoot)
        cases.push_back({locked, QStringLiteral("The file could not be read: Permission denied.")});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const std::string printed = runImport(c.path);
        EXPECT_EQ(printed, "❌ Import failed: " + c.failure.toStdString() + "\n");
        EXPECT_EQ(seen.back(), (Progress{0, 0, 0, false}));
        EXPECT_EQ(importer->failure(), c.failure);
        // Ready for the next file, which clears the failure.
        runImport(bookmarkFile("safari.html"));
        EXPECT_EQ(importer->failure(), QString());
        EXPECT_FALSE(importer->isRunning());
    }
    // safari.html was imported after each case, but just the first of those runs added its three
    // bookmarks; the later ones skipped them.
    EXPECT_EQ(stored().size(), 3u);
}

TEST_F(BookmarkImporterTest, AnErrorThrownMidRunEndsTheRunAsFailedAndTheNextImportRuns)
{
    embedder.broken = true;
    const std::string printed = runImport(writeBookmarks(3));
    EXPECT_EQ(printed, "❌ Import failed: the embedder broke\n");
    // The exception came before a parsed total was published, so the counts are still those of the
    // start, and the finished state is sent all the same.
    EXPECT_EQ(seen.back(), (Progress{0, 0, 0, false}));
    EXPECT_EQ(importer->failure(), QStringLiteral("the embedder broke"));

    embedder.broken = false;
    // The same three links go in with 0 skipped, which shows that the failed run had written none
    // of them.
    EXPECT_EQ(runImport(writeBookmarks(3)), "📚 Import complete: 3 inserted, 0 skipped (of 3 parsed)\n");
    EXPECT_EQ(importer->failure(), QString());
}

TEST_F(BookmarkImporterTest, ABatchWhoseWriteFailsCountsAsFailedNotAsPresent)
{
    // The second batch takes its whole transaction down; one row of the third fails alone.
    Database::pool()->write([](Connection &db) {
        // Bookmark 700 lies in the second batch, 500 to 999. RAISE(ROLLBACK) ends the transaction
        // and undoes the 200 rows already in it, so the batch has to stop there: later inserts
        // would no longer belong to a transaction and would stay in the table.
        db.execute(QStringLiteral("CREATE TRIGGER lose_batch BEFORE INSERT ON captures WHEN new.raw = 'https://w.example/700' "
                                  "BEGIN SELECT RAISE(ROLLBACK, 'disk full'); END"));
        // RAISE(ABORT) undoes its own statement and leaves the transaction open, so the third
        // batch, 1000 to 1299, loses bookmark 1100 and keeps the other 299.
        db.execute(QStringLiteral("CREATE TRIGGER lose_row BEFORE INSERT ON captures WHEN new.raw = 'https://w.example/1100' "
                                  "BEGIN SELECT RAISE(ABORT, 'bad row'); END"));
    });
    const std::string printed = runImport(writeBookmarks(1300, QStringLiteral("https://w.example/")));
    // 500 + 0 + 299 = 799 inserted and 0 + 500 + 1 = 501 failed, together the 1300 parsed.
    EXPECT_EQ(printed, "📚 Import complete: 799 inserted, 0 skipped (of 1300 parsed)\n"
                       "❌ Import: 501 bookmarks could not be written to the library\n");
    // The last field is the running total of failures. The lost second batch still reports a
    // state, in which the inserted count stays at 500.
    const std::vector<Progress> expected = {
        {0, 0, 0, true}, {1300, 500, 0, true, 0}, {1300, 500, 0, true, 500}, {1300, 799, 0, true, 501}, {1300, 799, 0, false, 501}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(stored().size(), 799u);
    EXPECT_EQ(importer->failure(), QString()) << "the run itself went to its end";
}

TEST_F(BookmarkImporterTest, ACancelWhileTheFileIsReadWritesNothing)
{
    // Read and parse look at the cancel as they go.
    std::atomic_bool cancelled = true;
    const QString path = writeBookmarks(20000);
    const BookmarkImporter::FileRead read = BookmarkImporter::readFile(path, &cancelled);
    // A cancelled read gives neither bytes nor a reason, so a caller has to look at its own flag
    // to tell it from an empty file.
    EXPECT_TRUE(read.bytes.isEmpty());
    EXPECT_TRUE(read.failure.isEmpty());
    const QString text = BookmarkImporter::decodeFileText(BookmarkImporter::readFile(path).bytes).text;
    // Asks for fewer than all and no exact number, since how often the parser looks at the flag is
    // left open.
    EXPECT_LT(BookmarkImporter::parse(text, &cancelled).size(), 20000u);
    EXPECT_EQ(BookmarkImporter::parse(text).size(), 20000u);

    // A cancel right after the start: whether it lands in the read or before the
    // first batch, nothing is written and the run ends.
    ::testing::internal::CaptureStdout();
    auto running = importer->importFile(path);
    // Set after the call because a run clears the flag when it starts; raised earlier, the cancel
    // would be lost.
    importer->setCancelFlag(true);
    awaitTask(running);
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(importer->isRunning());
    EXPECT_EQ(importer->written(), 0);
    EXPECT_TRUE(stored().empty());
}

TEST_F(BookmarkImporterTest, AnImporterDestroyedMidRunStopsThereAndWritesNothingMore)
{
    // Every embedding is a point where the run waits, as are the worker steps.
    embedder.ready = true;
    // Each of the 1100 embeddings now suspends the run, which gives that many points at which the
    // importer can be destroyed.
    embedder.suspends = true;
    const unsigned seed = 20261217;
    // The fixed seed repeats the same sequence of generator values, and the trace below names the
    // round and its number of turns.
    std::mt19937 random(seed);
    for (int round = 0; round < 12; ++round) {
        // The range goes beyond the 1100 embeddings, so a round may also destroy the importer late
        // in the run or after its end.
        const int turns = std::uniform_int_distribution<int>(0, 1300)(random);
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", round " << round << ", destroyed after " << turns << " turns");
        const QString path = writeBookmarks(1100, QStringLiteral("https://doomed%1.example/").arg(round));
        const int earlier = rows();
        auto doomed = std::make_unique<BookmarkImporter>(*store, embedder);
        bool done = false;
        // The lambda captures nothing and takes both values as parameters, because the lambda
        // object is gone after this statement while the coroutine goes on. The task is held in the
        // coroutine's frame, and done refers to a local that outlives the wait below.
        auto watching = [](QCoro::Task<void> run, bool &done) -> QCoro::Task<void> {
            co_await run;
            done = true;
        }(doomed->importFile(path), done);
        // Each turn blocks until there is an event. Testing done keeps the loop from waiting for
        // one after the run has ended.
        for (int turn = 0; turn < turns && !done; ++turn)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        ::testing::internal::CaptureStdout();
        doomed.reset(); // waits for a write in flight
        const int before = rows();
        // The run must come to its end although its importer is gone; one that stayed suspended
        // would leave this wait unfinished.
        awaitTask(watching);
        // Gives events still queued a chance to run before the rows are counted again.
        QCoreApplication::processEvents();
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(rows(), before);
        // May be 0, 500, 1000 or 1100; a number in between would mean that a batch was written in
        // part.
        const int written = before - earlier;
        EXPECT_TRUE(written % BookmarkImporter::batchSize == 0 || written == 1100) << "whole batches only: " << written;
    }
}

TEST(BookmarkParser, ReferencesDecodeInOnePass)
{
    struct Case {
        const char *text;
        const char *decoded;
    };
    // What is not a valid reference stays as written: zero, the surrogate D800, 110000, which is
    // one past the last code point, unknown names, and names without a semicolon. Decoded text is
    // not read again, so &amp;amp; yields &amp; and not a bare ampersand.
    const Case cases[] = {
        {"&amp; &lt;&gt; &quot;&apos;&#39;", "& <> \"''"},
        {"&#65;&#x42;&#X43;&#00000068;", "ABCD"}, // the last: 8 digits, the longest read
        {"&#000000069;", "&#000000069;"},         // 9 digits: not a reference
        {"&#x1F600;", "\U0001F600"},
        {"&#0; &#xD800; &#x110000; &#xZZ; &#;", "&#0; &#xD800; &#x110000; &#xZZ; &#;"},
        {"&amp &bogus; &; & b; c", "&amp &bogus; &; & b; c"},
        {"&&amp;&&", "&&&&"},
        {"&amp;amp;", "&amp;"},
        {"tail &", "tail &"},
        {"&verylongname; &amp;", "&verylongname; &"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(BookmarkImporter::decodeReferences(QString::fromUtf8(c.text)), QString::fromUtf8(c.decoded)) << c.text;

    // Two million "&" with no ";" near them: read once, the text kept.
    const QString ampersands(2'000'000, u'&');
    // Searching from each ampersand to the end of the text would take about 2,000,000 x 1,000,000
    // steps, so the search for a semicolon has to be bounded.
    EXPECT_EQ(BookmarkImporter::decodeReferences(ampersands), ampersands);
    const std::vector<ParsedBookmark> parsed =
        BookmarkImporter::parse(QStringLiteral("<DT><A HREF=\"https://amp.example/\">") + ampersands + QStringLiteral("&amp;</A>"));
    ASSERT_EQ(parsed.size(), 1u);
    // The extra ampersand is the &amp; that stands just before the closing tag.
    EXPECT_EQ(parsed[0].title, ampersands + u'&');
}

TEST(BookmarkParser, LinesAnchorsAndAttributes)
{
    // An empty bookmark means that the line must yield nothing.
    struct Case {
        const char *line;
        std::optional<ParsedBookmark> bookmark;
    };
    const QDateTime date = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    // A date that cannot be used (a leading space, letters, a negative, huge or non-finite number)
    // costs the bookmark its date but not its place. Fractions count to the millisecond:
    // 1700000000.9 becomes 1700000000900. An anchor that is not closed takes its link as title,
    // and titles are trimmed.
    const std::vector<Case> cases = {
        {R"(<DT><A HREF="https://a.example/" ADD_DATE="1700000000">A</A>)", ParsedBookmark{"https://a.example/", "A", date}},
        {R"(<dt><a href='https://a.example/x'>  spaced  </a>)", ParsedBookmark{"https://a.example/x", "spaced", std::nullopt}},
        {R"(<DT><A HREF="https://a.example/" ADD_DATE="1700000000">open ended)", ParsedBookmark{"https://a.example/", "https://a.example/", date}},
        {R"(<DT><A HREF="https://a.example/?a=1&amp;b=2">x &amp;lt; y</A>)", ParsedBookmark{"https://a.example/?a=1&b=2", "x &lt; y", std::nullopt}},
        {R"(<DT><A HREF="https://a.example/" ADD_DATE=" 1700000000">A</A>)", ParsedBookmark{"https://a.example/", "A", std::nullopt}},
        {R"(<DT><A HREF="https://a.example/" ADD_DATE="abc">A</A>)", ParsedBookmark{"https://a.example/", "A", std::nullopt}},
        {R"(<DT><A HREF="https://a.example/" ADD_DATE="-5">A</A>)", ParsedBookmark{"https://a.example/", "A", std::nullopt}},
        {R"(<DT><A HREF="https://a.example/" ADD_DATE="1e300">A</A>)", ParsedBookmark{"https://a.example/", "A", std::nullopt}},
        {R"(<DT><A HREF="https://a.example/" ADD_DATE="inf">A</A>)", ParsedBookmark{"https://a.example/", "A", std::nullopt}},
        {R"(<DT><A HREF="https://a.example/" ADD_DATE="nan">A</A>)", ParsedBookmark{"https://a.example/", "A", std::nullopt}},
        {R"(<DT><A HREF="https://a.example/" ADD_DATE="1700000000.9">A</A>)",
         ParsedBookmark{"https://a.example/", "A", QDateTime::fromMSecsSinceEpoch(1700000000900, Qt::UTC)}},
        {R"(<DT><H3>Folder</H3><A HREF="https://a.example/">A</A>)", std::nullopt},
        {R"(</DL><p><DT><A HREF="https://a.example/">A</A>)", std::nullopt},
        {R"(<DT><A HREF="HTTP://a.example/">A</A>)", std::nullopt},
        {R"(<DT><A HREF="ftp://a.example/">A</A>)", std::nullopt},
        {R"(<DT><A HREF = "https://a.example/">A</A>)", std::nullopt},
        {R"(<DT><A HREF="https://a.example/>A</A>)", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const std::vector<ParsedBookmark> parsed = BookmarkImporter::parse(QString::fromUtf8(c.line));
        // The rejected lines have something other than <DT> before the anchor, a scheme that is
        // not lower-case http or https, spaces around the equals sign, or a link without its
        // closing quote.
        if (!c.bookmark) {
            EXPECT_TRUE(parsed.empty());
            continue;
        }
        // Fatal, because the checks below read the first element.
        ASSERT_EQ(parsed.size(), 1u);
        EXPECT_EQ(parsed[0].url, c.bookmark->url);
        EXPECT_EQ(parsed[0].title, c.bookmark->title);
        EXPECT_EQ(parsed[0].addDate, c.bookmark->addDate);
    }
    // Every line-break character ends a line.
    EXPECT_EQ(BookmarkImporter::parse(QStringLiteral("<a href=\"https://1.example/\">1</a>\r<a href=\"https://2.example/\">2</a>\u2028"
                                                     "<a href=\"https://3.example/\">3</a>"))
                  .size(),
              3u);
    EXPECT_EQ(BookmarkImporter::decodeReferences(QStringLiteral("&amp;lt; &#39;&#x41;&quot; &bogus; &")), QStringLiteral("&lt; 'A\" &bogus; &"));
}

} // namespace
