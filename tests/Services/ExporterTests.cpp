/*
 * Exports a library as JSON, bookmark HTML and Markdown and checks the bytes written, the progress
 * published and what is left on disk after a failure. The fixture seeds a store, refreshes its
 * published list, which the exports work from, and records each progress step in `seen`, so a test
 * that exports twice clears it in between. Failures are real ones: file size limits, a full file
 * system, an exporter destroyed midway, a killed process. Tests whose limit, mount or kill would
 * hit the whole process run a disabled test of this executable as a child, told what to do through
 * an environment variable.
 */
#include "Models/DatabaseSetup.h"
#include "Models/Store.h"
#include "Platform/Text.h"
#include "Search/LocalEmbedder.h"
#include "Services/BookmarkImporter.h"
#include "Services/Exporter.h"
#include "Views/Data/DataSectionModel.h"

#include "support/AwaitTask.h"
#include "support/ChildTest.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <map>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The importer has to be given an embedder. This one reports not ready, and if it were asked all
// the same it would return an empty vector, which counts as none.
class NeverReady : public Embedder {
public:
    int dimensions() const override { return 384; }
    EmbedderState state() const override { return EmbedderState::notReady(); }
    QCoro::Task<std::vector<float>> embed(QString) override { co_return std::vector<float>{}; }
};

using Progress = Exporter::Progress;

class ExporterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        store = std::make_unique<Store>(dir.filePath(QStringLiteral("data")));
        exporter = std::make_unique<Exporter>(*store);
        // Collects every published step in order. The connection belongs to this exporter and ends
        // with it, so a test that makes a new exporter has to connect again.
        QObject::connect(exporter.get(), &Exporter::progressChanged, [this] { seen.push_back(*exporter->progress()); });
    }
    // The exporter was built on the store, so it goes first; the database is closed when both are
    // gone.
    void TearDown() override
    {
        exporter.reset();
        store.reset();
        Database::close();
    }

    // Three captures: an extracted article, a thought without a link, a link whose title needs escaping.
    void seedFixture()
    {
        Capture article(QStringLiteral("https://example.com/a?x=1&y=2"), Capture::Kind::url, QStringLiteral("https://example.com/a?x=1&y=2"));
        article.id = QUuid(QStringLiteral("{11111111-2222-3333-4444-555555555555}"));
        // The extra 900 ms show that times are cut to whole seconds, not rounded: the HTML must
        // say 1700000000, where rounding would give 1700000001.
        article.createdAt = QDateTime::fromMSecsSinceEpoch(1700000000900, Qt::UTC);
        article.pageTitle = QStringLiteral("Roadmaps <fail> & \"why\"");
        article.pageText = QStringLiteral("Full text of the page.");
        article.principle = QStringLiteral("Plans are guesses.");
        article.question = QStringLiteral("What is a roadmap for?");
        article.claim = QStringLiteral("Most roadmaps are wishes.");
        article.tags = {QStringLiteral("product"), QStringLiteral("tech")};
        article.concepts = {QStringLiteral("planning")};
        article.embedding = std::vector<float>(384, 0.25f);
        article.status = Capture::Status::extracted;
        // No link, so this one appears in the JSON and Markdown exports but not among the
        // bookmarks; its line break must become a blank in the title.
        Capture thought(QStringLiteral("Write less,\nthink more"), Capture::Kind::rawText);
        thought.id = QUuid(QStringLiteral("{AAAAAAAA-0000-0000-0000-000000000001}"));
        thought.createdAt = QDateTime::fromSecsSinceEpoch(1690000000, Qt::UTC);
        Capture odd(QStringLiteral("https://example.org/q"), Capture::Kind::url, QStringLiteral("https://example.org/q"));
        odd.id = QUuid(QStringLiteral("{BBBBBBBB-0000-0000-0000-000000000002}"));
        odd.createdAt = QDateTime::fromSecsSinceEpoch(1680000000, Qt::UTC);
        // Both characters are dropped from file names, which leaves nothing and brings in the
        // fallback name "capture".
        odd.pageTitle = QStringLiteral("?*");
        odd.tags = {QStringLiteral("line\nbreak")};
        // Held from newest to oldest, the order of the store's list, so that index i here is index
        // i in the export.
        fixture = {article, thought, odd};
        for (const Capture &c : fixture)
            store->insert(c);
        // The exports take the published list, so the inserted captures have to be in it before a
        // test starts one.
        store->refreshCapturesNow();
    }

    // `count` extracted link captures with page texts and vectors, a few with titles the formats escape.
    void seedMany(int count)
    {
        // A fixed seed gives the same vectors on every run, so a difference in the output can be
        // reproduced.
        std::mt19937 random(11);
        std::normal_distribution<float> normal;
        std::vector<Capture> many;
        for (int i = 0; i < count; ++i) {
            const QString link = QStringLiteral("https://many.example/%1?a=1&b=\"2\"").arg(i);
            Capture c(link, Capture::Kind::url, link);
            // One second apart, so the list order is settled: newest first, which is the reverse
            // of i.
            c.createdAt = QDateTime::fromSecsSinceEpoch(1650000000 + i, Qt::UTC);
            // Every seventh title (0, 7, 14 and so on) has markup, an ampersand, quotes and
            // slashes, which the HTML and the file names have to treat specially.
            c.pageTitle = i % 7 == 0 ? QStringLiteral("<b>Titled</b> & \"quoted\" /%1/").arg(i) : QStringLiteral("Article %1").arg(i);
            c.pageText = QStringLiteral("Paragraph %1 of a page, with a slash / and a quote \".\n").arg(i).repeated(20);
            c.principle = QStringLiteral("Principle %1").arg(i);
            c.tags = {QStringLiteral("product"), QStringLiteral("t%1").arg(i % 5)};
            c.status = Capture::Status::extracted;
            std::vector<float> v(384);
            for (float &x : v)
                x = normal(random);
            c.embedding = std::move(v);
            many.push_back(std::move(c));
        }
        ::testing::internal::CaptureStdout();
        store->bulkInsert(many);
        store->refreshCapturesNow();
        ::testing::internal::GetCapturedStdout();
    }

    // The library's captures, whole, in list order.
    std::vector<Capture> wholeLibrary() const
    {
        // The published list leaves out page texts and vectors. It supplies the order, and the
        // whole captures are then read by their ids in that same order.
        std::vector<QUuid> ids;
        for (const SharedCapture &c : store->captures())
            ids.push_back(c->id);
        return store->fullCaptures(ids);
    }

    QTemporaryDir dir;
    std::unique_ptr<Store> store;
    std::unique_ptr<Exporter> exporter;
    std::vector<Progress> seen;
    std::vector<Capture> fixture;
};

TEST_F(ExporterTest, JsonHtmlAndMarkdownOfAFixtureLibrary)
{
    ::testing::internal::CaptureStdout();
    seedFixture();
    ::testing::internal::GetCapturedStdout();

    const QString json = dir.filePath(QStringLiteral("out.json"));
    awaitTask(exporter->exportLibrary(ExportFormat::json, json));
    // The fields are the total, the number done and whether the export is running. JSON publishes
    // just the start and the end, however large the library is.
    EXPECT_EQ(seen, (std::vector<Progress>{{3, 0, true}, {3, 3, false}}));
    const QJsonObject envelope = QJsonDocument::fromJson(readAll(json)).object();
    EXPECT_EQ(envelope.keys(), (QStringList{"captures", "exportedAt", "format", "version"}));
    EXPECT_EQ(envelope.value("format").toString(), QStringLiteral("quenlo-export"));
    EXPECT_EQ(envelope.value("version").toInt(), 1);
    EXPECT_TRUE(parseIso8601Seconds(envelope.value("exportedAt").toString()).has_value());
    const QJsonArray captures = envelope.value("captures").toArray();
    ASSERT_EQ(captures.size(), 3);
    for (int i = 0; i < 3; ++i) {
        Capture expected = fixture[size_t(i)];
        // The file holds whole seconds, so the article's 1700000000900 ms have to be brought down
        // to 1700000000 s before the two can be equal.
        expected.createdAt = QDateTime::fromSecsSinceEpoch(expected.createdAt.toSecsSinceEpoch(), Qt::UTC);
        EXPECT_EQ(captures[i].toObject(), expected.toJson()) << i; // page text and vector included
    }
    EXPECT_TRUE(captures[0].toObject().contains("pageText"));
    EXPECT_TRUE(captures[0].toObject().contains("embedding"));

    seen.clear();
    const QString html = dir.filePath(QStringLiteral("out.html"));
    awaitTask(exporter->exportLibrary(ExportFormat::html, html));
    EXPECT_EQ(seen, (std::vector<Progress>{{3, 0, true}, {3, 3, false}}));
    // Two entries for three captures: the thought has no link to bookmark, yet the progress above
    // still counts it. Links and titles are both escaped, the ampersand in the address included.
    EXPECT_EQ(QString::fromUtf8(readAll(html)),
              QStringLiteral("<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
                             "<!-- This is an automatically generated file. -->\n"
                             "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
                             "<TITLE>Quenlo</TITLE>\n"
                             "<H1>Quenlo</H1>\n"
                             "<DL><p>\n"
                             "    <DT><A HREF=\"https://example.com/a?x=1&amp;y=2\" ADD_DATE=\"1700000000\">Roadmaps &lt;fail&gt; &amp; &quot;why&quot;</A>\n"
                             "    <DT><A HREF=\"https://example.org/q\" ADD_DATE=\"1680000000\">?*</A>\n"
                             "</DL><p>\n"));

    const QString folder = dir.filePath(QStringLiteral("md/Quenlo Export 2026-03-05"));
    // Neither "md" nor the folder below it exists yet; the export makes both.
    awaitTask(exporter->exportLibrary(ExportFormat::markdown, folder));
    // Each name ends in the first eight characters of the id, which keeps captures with equal
    // titles apart. The sort goes by character code, so "capture" comes after the capitals.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name),
              (QStringList{"Roadmaps fail & why - 11111111.md", "Write less, think more - AAAAAAAA.md", "capture - BBBBBBBB.md"}));
    // The front matter lists just the fields that have a value. The heading keeps the title
    // unchanged, though the file name drops its angle brackets and quotes. With page text the
    // document ends right where that text ends; without it, in a line break.
    EXPECT_EQ(QString::fromUtf8(readAll(folder + "/Roadmaps fail & why - 11111111.md")),
              QStringLiteral("---\nid: 11111111-2222-3333-4444-555555555555\ncreated: 2023-11-14T22:13:20Z\n"
                             "source: https://example.com/a?x=1&y=2\ntags: [product, tech]\nconcepts: [planning]\n---\n\n"
                             "# Roadmaps <fail> & \"why\"\n\nPlans are guesses.\n\n**Q:** What is a roadmap for?\n\n"
                             "**Claim:** Most roadmaps are wishes.\n\n---\n\nFull text of the page."));
    EXPECT_EQ(QString::fromUtf8(readAll(folder + "/Write less, think more - AAAAAAAA.md")),
              QStringLiteral("---\nid: AAAAAAAA-0000-0000-0000-000000000001\ncreated: 2023-07-22T04:26:40Z\n---\n\n"
                             "# Write less, think more\n\n**Captured text:**\n\nWrite less,\nthink more\n"));
    // A tag with a line break stays on its front-matter line.
    EXPECT_EQ(QString::fromUtf8(readAll(folder + "/capture - BBBBBBBB.md")),
              QStringLiteral("---\nid: BBBBBBBB-0000-0000-0000-000000000002\ncreated: 2023-03-28T10:40:00Z\n"
                             "source: https://example.org/q\ntags: [line break]\n---\n\n# ?*\n"));
}

TEST_F(ExporterTest, AnHtmlExportImportedAgainAddsNothing)
{
    ::testing::internal::CaptureStdout();
    seedFixture();
    const QString html = dir.filePath(QStringLiteral("again.html"));
    awaitTask(exporter->exportLibrary(ExportFormat::html, html));
    NeverReady embedder;
    BookmarkImporter importer(*store, embedder);
    awaitTask(importer.importFile(html));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // Total, inserted, skipped, running. Both links are recognised as already present, which for
    // the article needs the importer to turn the escaped ampersand back into the stored one.
    EXPECT_EQ(*importer.progress(), (BookmarkImporter::Progress{2, 0, 2, false}));
    EXPECT_NE(printed.find("📚 Import complete: 0 inserted, 2 skipped (of 2 parsed)"), std::string::npos);
}

TEST_F(ExporterTest, ProgressStepsOfALargeHtmlAndMarkdownExport)
{
    std::vector<Capture> many;
    // The first 1000 items have links and the last 200 have none, so that captures counted and
    // bookmarks written differ in the HTML export.
    for (int i = 0; i < 1200; ++i) {
        Capture c(QStringLiteral("item %1").arg(i), i < 1000 ? Capture::Kind::url : Capture::Kind::rawText,
                  i < 1000 ? std::optional<QString>(QStringLiteral("https://e.example/%1").arg(i)) : std::nullopt);
        many.push_back(c);
    }
    ::testing::internal::CaptureStdout();
    store->bulkInsert(many);
    store->refreshCapturesNow();
    ::testing::internal::GetCapturedStdout();
    awaitTask(exporter->exportLibrary(ExportFormat::html, dir.filePath(QStringLiteral("big.html"))));
    // HTML reports after every 500 captures, with or without a link. The last 200 do not fill a
    // step and show up in the closing entry.
    EXPECT_EQ(seen, (std::vector<Progress>{{1200, 0, true}, {1200, 500, true}, {1200, 1000, true}, {1200, 1200, false}}));
    EXPECT_EQ(readAll(dir.filePath(QStringLiteral("big.html"))).count("<DT>"), 1000);
    seen.clear();
    awaitTask(exporter->exportLibrary(ExportFormat::markdown, dir.filePath(QStringLiteral("md"))));
    // One start, twelve steps from 100 to 1200 and one end make 14; the step at 1200 and the end
    // both appear, differing in the running flag.
    EXPECT_EQ(seen.size(), 14u); // start, every 100 files, end
    EXPECT_EQ(seen.back(), (Progress{1200, 1200, false}));
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("md"))).entryList(QDir::Files).size(), 1200);
}

TEST_F(ExporterTest, AFailureIsReportedAndASecondRequestIsIgnored)
{
    ::testing::internal::CaptureStdout();
    seedFixture();
    awaitTask(exporter->exportLibrary(ExportFormat::html, dir.filePath(QStringLiteral("no/such/folder/out.html"))));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("❌ Export failed: "), std::string::npos);
    // A failed export keeps its total, falls back to 0 done and is no longer running.
    EXPECT_EQ(*exporter->progress(), (Progress{3, 0, false}));
    EXPECT_FALSE(exporter->failure().isEmpty());

    // A folder where the Markdown folder should go: the export fails, a later success clears the failure.
    writeFile(dir.filePath(QStringLiteral("taken")), "x");
    ::testing::internal::CaptureStdout();
    // "taken" is a plain file here, so no folder of that name can be made.
    awaitTask(exporter->exportLibrary(ExportFormat::markdown, dir.filePath(QStringLiteral("taken"))));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(*exporter->progress(), (Progress{3, 0, false}));

    // An earlier export is kept whole until a new one is complete; two at once run as one.
    const QString path = dir.filePath(QStringLiteral("one.html"));
    // A QCoro task starts running when it is called, not when it is awaited. So the first export
    // is already under way when the second call is made, and that one returns without doing
    // anything.
    auto first = exporter->exportLibrary(ExportFormat::html, path);
    auto second = exporter->exportLibrary(ExportFormat::json, path);
    awaitTask(second);
    awaitTask(first);
    // The HTML heading shows that the JSON request never reached the shared path.
    EXPECT_TRUE(readAll(path).startsWith("<!DOCTYPE NETSCAPE-Bookmark-file-1>"));
    EXPECT_TRUE(exporter->failure().isEmpty());
}

TEST_F(ExporterTest, AnHtmlExportThatFailsMidwayLeavesTheEarlierFileWhole)
{
    std::vector<Capture> many;
    // Each link is at least 83 characters long, so the addresses alone come to 166,000 bytes, well
    // past the limit of 65,536 set below. The failure therefore falls in the middle of the file.
    for (int i = 0; i < 2000; ++i)
        many.push_back(Capture(QStringLiteral("https://long.example/%1/").arg(i) + QString(60, u'x'), Capture::Kind::url,
                               QStringLiteral("https://long.example/%1/").arg(i) + QString(60, u'x')));
    ::testing::internal::CaptureStdout();
    store->bulkInsert(many);
    store->refreshCapturesNow();
    const QString path = dir.filePath(QStringLiteral("earlier.html"));
    writeFile(path, "the earlier export");

    // The disk fills up while the file is written: no write may pass 64 KB.
    std::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG; by default the signal would
    // end the test process.
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    rlimit small = previous;
    // Just the soft limit is lowered. A process without privileges could not raise a lowered hard
    // limit again.
    small.rlim_cur = 64 * 1024;
    setrlimit(RLIMIT_FSIZE, &small);
    awaitTask(exporter->exportLibrary(ExportFormat::html, path));
    // The limit holds for every file this process writes, so it is lifted before anything else is
    // done.
    setrlimit(RLIMIT_FSIZE, &previous);
    const std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_NE(printed.find("❌ Export failed: "), std::string::npos);
    EXPECT_EQ(*exporter->progress(), (Progress{2000, 0, false}));
    EXPECT_FALSE(exporter->failure().isEmpty());
    // The new export must not touch the destination until it is complete; writing into it directly
    // would have lost the earlier text.
    EXPECT_EQ(readAll(path), "the earlier export");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("earlier.html")}) << "no partial file is left";
}

// Every entry under `folder` and below it (hidden ones too) with its bytes;
// folders read "<folder>".
std::map<QString, QByteArray> treeOf(const QString &folder)
{
    std::map<QString, QByteArray> out;
    // QDir::System adds entries such as pipes and dangling links, which a plain listing would pass
    // over.
    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QFileInfo info(entries.next());
        // Keys are paths relative to the folder, and the map sorts them, so two trees compare
        // equal whatever order the file system lists them in.
        out[QDir(folder).relativeFilePath(info.filePath())] = info.isDir() ? QByteArray("<folder>") : readAll(info.filePath());
    }
    return out;
}

// A Markdown export the disk stops midway (one capture's file is larger than
// the disk takes; the files before it were written) removes what it wrote:
// a new folder is not left half full, an earlier export in the folder and the
// user's own files there stay as they were, and nothing is left beside it.
// Once the disk takes it, the export writes into the folder it names.
TEST_F(ExporterTest, AMarkdownExportThatFailsMidwayLeavesEverythingAsItWas)
{
    std::vector<Capture> many;
    for (int i = 0; i < 300; ++i) {
        const QString link = QStringLiteral("https://midway.example/%1").arg(i);
        Capture c(link, Capture::Kind::url, link);
        c.createdAt = QDateTime::fromSecsSinceEpoch(1650000000 + i, Qt::UTC);
        c.pageTitle = QStringLiteral("Article %1").arg(i);
        // Article 150 gets 200 KB of page text, over the 64 KB limit, while the others stay tiny.
        // The list is newest first, so 149 files, articles 299 down to 151, are written before the
        // failure.
        c.pageText = i == 150 ? QString(200 * 1024, u'x') : QStringLiteral("A short page %1.").arg(i);
        many.push_back(std::move(c));
    }
    ::testing::internal::CaptureStdout();
    store->bulkInsert(many);
    store->refreshCapturesNow();
    ::testing::internal::GetCapturedStdout();

    const QString parent = dir.filePath(QStringLiteral("exports"));
    ASSERT_TRUE(QDir().mkpath(parent));
    const QString earlier = parent + QStringLiteral("/Quenlo Export 2026-03-05");
    ASSERT_TRUE(QDir().mkpath(earlier + QStringLiteral("/attachments")));
    // Article 7 stands at index 299 - 7 = 292 of the list. With its id the name is exactly the one
    // a new export uses, so a failed export has to leave this file alone and a successful one has
    // to replace it.
    writeFile(earlier + QStringLiteral("/Article 7 - ") + Exporter::identifierString(store->captures()[292]->id).left(8) + ".md",
              "the earlier export of article 7");
    writeFile(earlier + QStringLiteral("/my notes.txt"), "the user's own");
    writeFile(earlier + QStringLiteral("/attachments/figure.png"), "a figure");
    // The leftover of an export killed midway, which the next export clears.
    ASSERT_TRUE(QDir().mkpath(parent + QStringLiteral("/.quenlo-export-7.partial")));
    writeFile(parent + QStringLiteral("/.quenlo-export-7.partial/Article 1 - 00000000.md"), "half an export");
    struct Case {
        const char *name;
        QString destination;
    };
    // In the second case the folders made on the way, "made" and "for it", have to go too, since
    // the whole tree under the parent is compared.
    const std::vector<Case> cases = {
        {"a new folder", parent + QStringLiteral("/Quenlo Export 2026-03-06")},
        {"a new folder in folders not made yet", parent + QStringLiteral("/made/for it/Quenlo Export 2026-03-06")},
        {"the folder of an earlier export", earlier},
    };
    std::signal(SIGXFSZ, SIG_IGN);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::map<QString, QByteArray> before = treeOf(parent);
        // The first export removes this leftover even though it fails, so it is not expected
        // afterwards. In the later rounds it is already gone and erasing changes nothing.
        before.erase(QStringLiteral(".quenlo-export-7.partial"));
        before.erase(QStringLiteral(".quenlo-export-7.partial/Article 1 - 00000000.md"));
        rlimit previous{};
        getrlimit(RLIMIT_FSIZE, &previous);
        rlimit small = previous;
        small.rlim_cur = 64 * 1024;
        setrlimit(RLIMIT_FSIZE, &small);
        seen.clear();
        awaitTask(exporter->exportLibrary(ExportFormat::markdown, c.destination));
        setrlimit(RLIMIT_FSIZE, &previous);
        ASSERT_FALSE(exporter->failure().isEmpty());
        // The count returns to 0 because the files written so far are taken away again.
        EXPECT_EQ(seen.back(), (Progress{300, 0, false}));
        // Makes sure the failure came after real writing; an export refused at the start would
        // also leave the tree as it was.
        EXPECT_TRUE(std::find(seen.begin(), seen.end(), Progress{300, 100, true}) != seen.end()) << "files were written before";
        EXPECT_TRUE(treeOf(parent) == before) << "as it was, with nothing beside it";
    }

    // With room on the disk: the new files in the earlier export's folder, the user's own kept.
    awaitTask(exporter->exportLibrary(ExportFormat::markdown, earlier));
    EXPECT_EQ(*exporter->progress(), (Progress{300, 300, false}));
    const std::map<QString, QByteArray> after = treeOf(earlier);
    // The 300 documents plus the notes, the attachments folder and the figure in it. Article 7 is
    // counted once, since its new file took the place of the old one.
    EXPECT_EQ(after.size(), 300u + 3u);
    EXPECT_EQ(after.at(QStringLiteral("my notes.txt")), "the user's own");
    EXPECT_EQ(after.at(QStringLiteral("attachments/figure.png")), "a figure");
    for (const auto &[name, bytes] : after)
        EXPECT_FALSE(bytes.startsWith("the earlier export")) << name.toStdString();
    // The failed cases left no folder behind, and no hidden partial folder remains after the
    // success.
    EXPECT_EQ(QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Quenlo Export 2026-03-05")});
}

// The exports of a library larger than every run the writers read and write
// at a time are, byte for byte, what encoding the whole library at once gives.
TEST_F(ExporterTest, ExportsWrittenInRunsAreTheWholeLibraryEncodedAtOnce)
{
    // An empty library still gives a complete envelope with an empty list, a case the streaming
    // writer has to close properly without a single capture.
    const QString emptyJson = dir.filePath(QStringLiteral("empty.json"));
    awaitTask(exporter->exportLibrary(ExportFormat::json, emptyJson));
    const QJsonObject emptyEnvelope = QJsonDocument::fromJson(readAll(emptyJson)).object();
    // The export time comes from the clock, so it is copied out of the written file; all the other
    // bytes are compared with values made here.
    QJsonObject expectedEmpty{{"format", "quenlo-export"},
                              {"version", 1},
                              {"exportedAt", emptyEnvelope.value("exportedAt")},
                              {"captures", QJsonArray()}};
    EXPECT_EQ(readAll(emptyJson), *encodeCapturesJSON(expectedEmpty));

    // 1234 is a multiple of neither 100 nor 500, the progress steps seen above, so the work ends
    // in a short remainder.
    seedMany(1234);
    const std::vector<Capture> whole = wholeLibrary();
    ASSERT_EQ(whole.size(), 1234u);

    const QString json = dir.filePath(QStringLiteral("all.json"));
    awaitTask(exporter->exportLibrary(ExportFormat::json, json));
    const QByteArray written = readAll(json);
    QJsonArray list;
    for (const Capture &c : whole)
        list.append(c.toJson());
    // Built in one piece, with page texts and vectors, to stand against the output the exporter
    // writes bit by bit.
    const QJsonObject envelope{{"format", "quenlo-export"},
                               {"version", 1},
                               {"exportedAt", QJsonDocument::fromJson(written).object().value("exportedAt")},
                               {"captures", list}};
    const QByteArray expected = *encodeCapturesJSON(envelope);
    EXPECT_EQ(written.size(), expected.size());
    // Compared as a boolean so that a failure does not print both texts: with 1234 vectors of 384
    // numbers each they are very large.
    EXPECT_TRUE(written == expected) << "the streamed JSON differs from the whole envelope's encoding";

    const QString html = dir.filePath(QStringLiteral("all.html"));
    awaitTask(exporter->exportLibrary(ExportFormat::html, html));
    QByteArray expectedHtml = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<!-- This is an automatically generated file. -->\n"
                              "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
                              "<TITLE>Quenlo</TITLE>\n<H1>Quenlo</H1>\n<DL><p>\n";
    // Every capture from seedMany() is a link, so sourceURL can be read without a check and none
    // is left out.
    for (const Capture &c : whole)
        expectedHtml += "    <DT><A HREF=\"" + Exporter::escapeHTML(*c.sourceURL).toUtf8() + "\" ADD_DATE=\""
                        + QByteArray::number(c.createdAt.toSecsSinceEpoch()) + "\">" + Exporter::escapeHTML(c.displayTitle()).toUtf8()
                        + "</A>\n";
    expectedHtml += "</DL><p>\n";
    EXPECT_TRUE(readAll(html) == expectedHtml);

    const QString folder = dir.filePath(QStringLiteral("all-md"));
    awaitTask(exporter->exportLibrary(ExportFormat::markdown, folder));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 1234);
    for (const Capture &c : whole) {
        const QString name = Exporter::markdownFileName(c.displayTitle(), Exporter::identifierString(c.id)) + ".md";
        // Stops at the first difference; otherwise one wrong rule could report 1234 failures.
        ASSERT_EQ(readAll(folder + u'/' + name), Exporter::markdownDocument(c).toUtf8()) << name.toStdString();
    }
}

// A symbolic link planted in the export folder under an export file's name is
// replaced, its target left alone; a title starting with a dot shows as a plain file.
TEST_F(ExporterTest, MarkdownReplacesAPlantedLinkAndNeverMakesAHiddenFile)
{
    ::testing::internal::CaptureStdout();
    seedFixture();
    // The title starts with a dot, which on this platform would make the exported file hidden.
    Capture dotted(QStringLiteral(".bashrc"), Capture::Kind::rawText);
    dotted.id = QUuid(QStringLiteral("{CCCCCCCC-0000-0000-0000-000000000003}"));
    store->insert(dotted);
    store->refreshCapturesNow();
    ::testing::internal::GetCapturedStdout();

    const QString victim = dir.filePath(QStringLiteral("victim.txt"));
    writeFile(victim, "not yours to write");
    const QString folder = dir.filePath(QStringLiteral("export"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // The name the article's document will get, so the export meets the link at the very place it
    // wants to write.
    const QString planted = folder + QStringLiteral("/Roadmaps fail & why - 11111111.md");
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(planted).constData()), 0);
    // A dangling link named like an export file: following it would create its target.
    const QString absent = dir.filePath(QStringLiteral("created-through-a-link.txt"));
    ASSERT_EQ(::symlink(QFile::encodeName(absent).constData(), QFile::encodeName(folder + "/capture - BBBBBBBB.md").constData()), 0);

    awaitTask(exporter->exportLibrary(ExportFormat::markdown, folder));
    // Links in the way are not a failure: all four captures are exported.
    EXPECT_EQ(*exporter->progress(), (Progress{4, 4, false}));
    EXPECT_EQ(readAll(victim), "not yours to write");
    // Had the export opened the dangling link for writing, this file would now exist.
    EXPECT_FALSE(QFileInfo::exists(absent));
    for (const QString &name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        // Holds for temporary files as well, whose names start with a dot: none may remain.
        EXPECT_FALSE(name.startsWith(u'.')) << name.toStdString();
        EXPECT_FALSE(QFileInfo(folder + u'/' + name).isSymLink()) << name.toStdString();
    }
    // Read through the same path, now a plain file with the article's document.
    EXPECT_TRUE(readAll(planted).startsWith("---\nid: 11111111-2222-3333-4444-555555555555\n"));
    EXPECT_EQ(readAll(folder + "/bashrc - CCCCCCCC.md").left(4), "---\n");
}

// An exporter that goes away while its export runs: the writer stops, the
// coroutine ends without touching it, nothing is written afterwards and no
// partial file stays. Formats and moments are drawn from a fixed seed.
TEST_F(ExporterTest, AnExporterDestroyedMidExportStopsAndIsNeverTouchedAgain)
{
    // Enough for several HTML and Markdown steps, so that the exporter can be destroyed while much
    // is still to be written.
    seedMany(1500);
    const unsigned seed = 20261217;
    std::mt19937 random(seed);
    for (int round = 0; round < 12; ++round) {
        // One of the three formats; the scoped trace names seed, round, format and step count, so
        // a failing round can be identified.
        const auto format = ExportFormat(random() % 3);
        // How many progress steps to let pass first (JSON publishes none between start and end).
        const size_t steps = format == ExportFormat::json ? 1 : 1 + random() % 3;
        const QString folder = dir.filePath(QStringLiteral("round%1").arg(round));
        ASSERT_TRUE(QDir().mkpath(folder));
        // Markdown gets a folder that does not exist yet, the other two a file that already holds
        // an earlier export.
        const QString target = format == ExportFormat::markdown ? folder + QStringLiteral("/md") : folder + QStringLiteral("/out");
        if (format != ExportFormat::markdown)
            writeFile(target, "the earlier export");
        SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round << " format " << int(format) << " after "
                                        << steps << " steps");

        seen.clear();
        ::testing::internal::CaptureStdout();
        auto running = exporter->exportLibrary(format, target);
        // Waiting runs the event loop, which lets the export publish its steps. The start counts
        // as one, so three steps mean the start and two more.
        ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() >= steps; }, 10000));
        exporter.reset();
        // Name and size together also reveal a file that keeps its name but goes on growing. For
        // Markdown the names inside the target folder are added.
        const auto listing = [&] {
            QStringList entries;
            for (const QFileInfo &info : QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
                entries << info.fileName() + u':' + QString::number(info.size());
            if (format == ExportFormat::markdown)
                entries << QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
            return entries;
        };
        // Taken right after the destructor returns. As the listing must not change any more, the
        // writer has to have stopped and removed its partial files by then, not some time later.
        const QStringList atDestruction = listing();
        // The coroutine outlives its exporter and still has to reach its end; if it did not, this
        // wait would not return.
        awaitTask(running);
        // Delivers events still queued from the writer, which now have no exporter to go to.
        QCoreApplication::processEvents();
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(listing(), atDestruction) << "nothing is written after the exporter is gone";
        for (const QString &entry : atDestruction)
            EXPECT_FALSE(entry.startsWith(u'.')) << "a partial file stays: " << entry.toStdString();
        if (format != ExportFormat::markdown) {
            const QByteArray kept = readAll(target);
            // The writer may have finished just before the exporter went, so either outcome is
            // right: the earlier text untouched or a new file with its proper ending. Anything
            // between would be a cut file.
            EXPECT_TRUE(kept == "the earlier export" || kept.endsWith(format == ExportFormat::json ? "}" : "</DL><p>\n"));
        }

        // A fresh exporter for the next round, with its own connection, as the previous one ended
        // with its sender.
        exporter = std::make_unique<Exporter>(*store);
        QObject::connect(exporter.get(), &Exporter::progressChanged, [this] { seen.push_back(*exporter->progress()); });
    }
}

// Looks at the entry itself, not at what a link points to. If the entry cannot be read the result
// is 07777, which none of the tests expects, so the comparison fails.
mode_t permissionsOf(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : mode_t(07777);
}

// An export killed midway (a crash, kill -9) leaves its temporary file behind:
// readable by its owner alone, and removed by the next export into that folder,
// as is every leftover of ours that no running export holds. Files that only
// look like one (another name, kind or owner, a link) are left alone.
TEST_F(ExporterTest, TheLeftoverOfAKilledExportIsPrivateAndTheNextExportRemovesIt)
{
    ::testing::internal::CaptureStdout();
    seedFixture();
    ::testing::internal::GetCapturedStdout();
    // A fixed umask makes the expected permissions independent of the environment: 0666 without
    // 022 is 0644.
    const mode_t previousUmask = ::umask(022);
    const QString folder = dir.filePath(QStringLiteral("exports"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString target = folder + QStringLiteral("/library.html");
    const auto [code, output] = runThisTestInChild(QStringLiteral("ExporterKilledChild.*"), {{QStringLiteral("QUENLO_KILLED_EXPORT"), target}});
    // The helper's code for a child that was ended by a signal; any other code means the kill did
    // not happen as planned.
    ASSERT_EQ(code, -2) << "the child is killed while it writes: " << output.toStdString();
    const QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    // One file also means that the destination itself was never made.
    ASSERT_EQ(left.size(), 1) << left.join(u' ').toStdString();
    EXPECT_TRUE(left[0].startsWith(QStringLiteral(".quenlo-export-")) && left[0].endsWith(QStringLiteral(".tmp")));
    EXPECT_EQ(permissionsOf(folder + u'/' + left[0]), mode_t(0600)) << "the library's text, readable by its owner alone";

    // Another leftover, and one that an export in another process still writes (it holds its lock).
    writeFile(folder + QStringLiteral("/.quenlo-export-0.tmp"), "an older leftover");
    const QString held = folder + QStringLiteral("/.quenlo-export-held.tmp");
    writeFile(held, "being written");
    // A lock taken with flock() belongs to the open file, not to the process. The exporter opens
    // the file anew, so this lock stops it even though both run in one process.
    const int heldFd = ::open(QFile::encodeName(held).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(heldFd, LOCK_EX), 0);
    // Not ours to remove: names of another pattern, a folder, a pipe, a link (and what it points to).
    const QString victim = dir.filePath(QStringLiteral("victim.txt"));
    writeFile(victim, "not a leftover");
    // Each name misses the pattern in one way: capitals, something after ".tmp", no leading dot,
    // nothing in the middle, and a middle part of fourteen characters.
    QStringList others = {QStringLiteral(".quenlo-export-ABC.tmp"), QStringLiteral(".quenlo-export-1.tmp.keep"),
                          QStringLiteral("quenlo-export-1.tmp"), QStringLiteral(".quenlo-export-.tmp"),
                          QStringLiteral(".quenlo-export-12345678901234.tmp")};
    for (const QString &name : others)
        writeFile(folder + u'/' + name, name.toUtf8());
    ASSERT_TRUE(QDir().mkdir(folder + QStringLiteral("/.quenlo-export-folder.tmp")));
    // A plain open for reading would wait here until some writer came, so the clearing must not
    // treat a pipe like a file.
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder + QStringLiteral("/.quenlo-export-pipe.tmp")).constData(), 0600), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(folder + QStringLiteral("/.quenlo-export-link.tmp")).constData()), 0);
    others << QStringLiteral(".quenlo-export-folder.tmp") << QStringLiteral(".quenlo-export-pipe.tmp")
           << QStringLiteral(".quenlo-export-link.tmp");
    // Another user's file, where the test may give one away.
    const QString foreign = folder + QStringLiteral("/.quenlo-export-foreign.tmp");
    writeFile(foreign, "someone else's");
    // Giving a file away needs privileges. Where that fails the file still belongs to this user
    // and would be a real leftover, so it is taken out of the test.
    if (::chown(QFile::encodeName(foreign).constData(), 65534, 65534) == 0)
        others << QStringLiteral(".quenlo-export-foreign.tmp");
    else
        QFile::remove(foreign);

    awaitTask(exporter->exportLibrary(ExportFormat::html, target));
    EXPECT_EQ(*exporter->progress(), (Progress{3, 3, false}));
    QStringList expected = others;
    // The child's file and ".quenlo-export-0.tmp" are missing from this list on purpose: both had
    // no lock on them and are to be cleared.
    expected << QStringLiteral("library.html") << QStringLiteral(".quenlo-export-held.tmp");
    expected.sort();
    QStringList after = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    after.sort();
    EXPECT_EQ(after, expected);
    EXPECT_EQ(readAll(victim), "not a leftover");
    EXPECT_EQ(readAll(held), "being written");
    // The export itself is made like any file of the user's, and keeps the permissions given to it.
    EXPECT_EQ(permissionsOf(target), mode_t(0644));
    // 0640 is not what the umask gives, so finding it after the next export shows that it was
    // carried over from the file being replaced.
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0640), 0);

    // Once its writer is gone, the held one goes with the next export (of any format).
    ::close(heldFd);
    // A JSON export into the same folder is enough to clear the released file, as the clearing
    // does not depend on the format.
    awaitTask(exporter->exportLibrary(ExportFormat::json, folder + QStringLiteral("/library.json")));
    awaitTask(exporter->exportLibrary(ExportFormat::html, target));
    EXPECT_FALSE(QFileInfo::exists(held));
    EXPECT_EQ(permissionsOf(target), mode_t(0640));
    EXPECT_EQ(permissionsOf(folder + QStringLiteral("/library.json")), mode_t(0644));

    // A Markdown export writes its temporary files in its own folder: it clears that one.
    const QString markdown = dir.filePath(QStringLiteral("md"));
    ASSERT_TRUE(QDir().mkpath(markdown));
    writeFile(markdown + QStringLiteral("/.quenlo-export-5.tmp"), "a leftover");
    awaitTask(exporter->exportLibrary(ExportFormat::markdown, markdown));
    EXPECT_EQ(QDir(markdown).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral(".tmp")), QStringList());
    // The three documents of the fixture and nothing else, hidden files included.
    EXPECT_EQ(QDir(markdown).entryList(QDir::Files | QDir::Hidden).size(), 3);
    ::umask(previousUmask);
}

// Run by the test above in a child process, which is killed, as a crash or a
// kill -9 would end it, while its HTML export is written (at its first
// progress step). QUENLO_KILLED_EXPORT names the file.
TEST(ExporterKilledChild, DISABLED_IsKilledWhileItWrites)
{
    const QString target = qEnvironmentVariable("QUENLO_KILLED_EXPORT");
    // Without the variable there is no destination, so running this test by hand stops here before
    // anything is written.
    ASSERT_FALSE(target.isEmpty()) << "run by TheLeftoverOfAKilledExportIsPrivateAndTheNextExportRemovesIt";
    ::umask(022);
    std::vector<SharedCapture> captures;
    // HTML reports after 500 captures, so with 600 the kill comes while 100 are still to be
    // written.
    for (int i = 0; i < 600; ++i) {
        const QString link = QStringLiteral("https://killed.example/%1").arg(i);
        captures.push_back(std::make_shared<const Capture>(link, Capture::Kind::url, link));
    }
    Exporter::Steps steps;
    // SIGKILL cannot be caught, so no destructor or clean-up code runs and the temporary file
    // stays as a crash would leave it.
    steps.report = [](int) { ::raise(SIGKILL); };
    // Called directly, without store or exporter: the writer needs just the captures, the
    // destination and its steps.
    Exporter::writeHTML(captures, target, steps);
    FAIL() << "the export went on after its kill";
}

// The disk fills up between two exports. Runs in a child process (the test
// executable again, running the disabled test below), since a file size limit
// or a private mount applies to the whole process.
class ExporterFullDisk : public ::testing::Test {
protected:
    // The wrapper is the command the child is started through, empty for a direct start; the mode
    // reaches the child in its environment.
    std::pair<int, QString> runChild(const QStringList &wrapper, const QString &mode)
    {
        return runThisTestInChild(QStringLiteral("ExporterFullDiskChild.*"), {{QStringLiteral("QUENLO_FULL_DISK"), mode}}, wrapper);
    }
};

TEST_F(ExporterFullDisk, UnderAFileSizeLimitEveryFormatFailsAndKeepsTheEarlierExport)
{
    const auto [code, output] = runChild({}, QStringLiteral("limit"));
    EXPECT_EQ(code, 0) << output.toStdString();
    // The exit code alone is not enough: a filter that matches no test ends with 0 as well.
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
    // Each limit makes each format print one failure line, 3 x 3 = 9, so no combination was passed
    // over.
    EXPECT_EQ(output.count(QStringLiteral("❌ Export failed: ")), 9) << "three formats, three limits";
}

TEST_F(ExporterFullDisk, OnAFullSmallFileSystemEveryFormatFailsAndKeepsTheEarlierExport)
{
    QTemporaryDir mount;
    // After "sh -c" the next word becomes $0 and the mount folder $1. The shift removes that
    // folder, and exec then runs the rest, the test executable with its arguments. Exit code 77
    // marks a mount that was refused.
    const QString script = QStringLiteral("mount -t tmpfs -o size=2m quenlo-full-disk \"$1\" || exit 77; shift; exec \"$@\"");
    const auto [code, output] = runChild({QStringLiteral("unshare"), QStringLiteral("--mount"), QStringLiteral("--propagation"),
                                          QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"), script,
                                          QStringLiteral("sh"), mount.path()},
                                         QStringLiteral("tmpfs:") + mount.path());
    // Without the right to make such a mount the test is skipped, not failed; this covers the
    // script's own code, a command that could not be started and an error printed by unshare.
    if (code == 77 || code == -1 || (code != 0 && output.contains(QStringLiteral("unshare: "))))
        GTEST_SKIP() << "no private mount of a small file system here: " << output.toStdString();
    EXPECT_EQ(code, 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
}

// Run by the tests above in a child process; QUENLO_FULL_DISK says how the disk
// fills: "limit" (a file size limit: writes past it fail with EFBIG) or
// "tmpfs:<folder>" (a 2 MB file system mounted there, filled to the last byte).
class ExporterFullDiskChild : public ExporterTest {
protected:
    // Every entry under `folder` (hidden ones too) with its bytes.
    static std::map<QString, QByteArray> contents(const QString &folder)
    {
        std::map<QString, QByteArray> out;
        // Goes one level deep, unlike treeOf(); a folder inside is noted by name and its content
        // is not read.
        for (const QFileInfo &info : QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
            out[info.fileName()] = info.isDir() ? QByteArray("<folder>") : readAll(info.filePath());
        return out;
    }
};

TEST_F(ExporterFullDiskChild, DISABLED_EveryFormatFailsAndKeepsTheEarlierExport)
{
    const QString mode = qEnvironmentVariable("QUENLO_FULL_DISK");
    ASSERT_FALSE(mode.isEmpty()) << "run by the ExporterFullDisk tests";
    const bool tmpfs = mode.startsWith(QStringLiteral("tmpfs:"));
    // "tmpfs:" has six characters; what follows is the folder where the small file system is
    // mounted.
    const QString target = tmpfs ? mode.mid(6) : dir.filePath(QStringLiteral("exports"));
    ASSERT_TRUE(QDir().mkpath(target));
    // Lets a write past the limit fail with an error instead of ending the child.
    std::signal(SIGXFSZ, SIG_IGN);
    seedMany(40);
    NeverReady embedder;
    BookmarkImporter importer(*store, embedder);
    DataSectionModel section(*store, importer, *exporter, [] { return QDate(2026, 3, 5); });

    for (const ExportFormat format : allExportFormats()) {
        const bool markdown = format == ExportFormat::markdown;
        const QString destination = target + (format == ExportFormat::json ? "/x.json" : format == ExportFormat::html ? "/x.html"
                                                                                                                      : "/md");
        // Where the files of this format lie: Markdown has a folder to itself, while the two
        // others share the target folder.
        const QString folder = markdown ? destination : target;
        awaitTask(exporter->exportLibrary(format, destination));
        // The first export has to succeed, as there would otherwise be no earlier one to keep.
        ASSERT_EQ(*exporter->progress(), (Progress{40, 40, false})) << exporter->failure().toStdString();
        qint64 largest = 0;
        for (const auto &[name, bytes] : contents(folder)) {
            // JSON and HTML share a folder, so just the file of the current format may set the
            // limit: a larger file of another format would make the limits too generous for it.
            if (markdown || folder + u'/' + name == destination)
                largest = std::max(largest, qint64(bytes.size()));
            if (markdown) // told apart from what a new export writes
                writeFile(folder + u'/' + name, "earlier " + name.toUtf8());
        }
        // Two pictures are kept, of the export's own folder and of the target around it. For
        // Markdown the second one shows whether anything was left beside the folder.
        const std::map<QString, QByteArray> earlier = contents(folder);
        const std::map<QString, QByteArray> around = contents(target);

        // Under a limit: nothing fits, half of the largest file, all of it but its last byte.
        const std::vector<qint64> limits = tmpfs ? std::vector<qint64>{-1} : std::vector<qint64>{0, largest / 2, largest - 1};
        for (const qint64 limit : limits) {
            SCOPED_TRACE(testing::Message() << "format " << int(format) << " limit " << limit);
            const QString filler = target + QStringLiteral("/filler");
            rlimit unlimited{};
            getrlimit(RLIMIT_FSIZE, &unlimited);
            if (tmpfs) {
                const int fd = ::open(QFile::encodeName(filler).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                ASSERT_GE(fd, 0);
                // Large blocks fill most of the space quickly; the single bytes after them use up
                // the rest a whole block no longer fits into.
                const QByteArray block(64 * 1024, 'f');
                while (::write(fd, block.constData(), size_t(block.size())) > 0) {
                }
                while (::write(fd, block.constData(), 1) > 0) {
                }
                ::close(fd);
            } else {
                rlimit small = unlimited;
                small.rlim_cur = rlim_t(limit);
                ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
            }
            // Standard output is captured through a file, which the limit would stop: under a
            // limit the failure line goes to the parent, which counts it.
            if (tmpfs)
                ::testing::internal::CaptureStdout();
            awaitTask(exporter->exportLibrary(format, destination));
            if (tmpfs) {
                const std::string printed = ::testing::internal::GetCapturedStdout();
                // Removed before the folders are compared, since it was made after the pictures
                // were taken. This also gives the next format room for its first export.
                QFile::remove(filler);
                EXPECT_NE(printed.find("❌ Export failed: "), std::string::npos) << printed;
            } else {
                // Lifted before the checks, which may themselves need to write.
                setrlimit(RLIMIT_FSIZE, &unlimited);
            }
            EXPECT_EQ(*exporter->progress(), (Progress{40, 0, false}));
            // The same failure also has to reach the line shown in the data section.
            EXPECT_TRUE(section.exportFailureLine().startsWith(QStringLiteral("Export failed: ")))
                << section.exportFailureLine().toStdString();
            // Every file of the earlier export as it was (a Markdown one too:
            // none replaced, none cut, none added), and nothing left beside it.
            EXPECT_TRUE(contents(folder) == earlier) << "the earlier export is kept whole";
            // Catches temporary files and folders made beside a Markdown destination, which the
            // comparison of the export's own folder would not show.
            EXPECT_TRUE(contents(target) == around) << "nothing is left beside it";
        }
    }
}

// A typed or pasted text's title is only its first 80 characters: the document
// keeps the whole text, after the lines it had before and ahead of the page
// text. A link's raw text that is the link, and a screenshot's, add nothing.
TEST(ExporterDocuments, TheRawTextIsKeptWhereItIsNotTheLink)
{
    // The part of the front matter that all cases share. It is left open, because a link adds its
    // source line before the closing dashes.
    const QString head = QStringLiteral("---\nid: ABCDEF12-0000-0000-0000-000000000000\ncreated: 2023-11-14T22:13:20Z\n");
    const auto capture = [](const QString &raw, Capture::Kind kind, std::optional<QString> link = std::nullopt) {
        Capture c(raw, kind, link);
        c.id = QUuid(QStringLiteral("{ABCDEF12-0000-0000-0000-000000000000}"));
        c.createdAt = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        return c;
    };
    // The first sentence with its blank has 24 characters, so eight of them make 192: the title's
    // 80 end long before the second paragraph.
    const QString longThought = QStringLiteral("A thought that runs on. ").repeated(8) + QStringLiteral("\n\nIts second paragraph.");
    // The raw text starts with the link but goes on with a note. It is therefore not the link
    // itself and is kept whole, link included.
    Capture extracted = capture(QStringLiteral("https://example.com/a\nRead this before the meeting."), Capture::Kind::url,
                                QStringLiteral("https://example.com/a"));
    extracted.pageTitle = QStringLiteral("Roadmaps");
    extracted.principle = QStringLiteral("Plans are guesses.");
    extracted.question = QStringLiteral("What is a roadmap for?");
    extracted.claim = QStringLiteral("Most roadmaps are wishes.");
    extracted.pageText = QStringLiteral("Full text of the page.");
    // Differs from the link by blanks and a line break alone, which does not count as text of its
    // own.
    Capture padded = capture(QStringLiteral("  https://example.com/b\n"), Capture::Kind::url, QStringLiteral("https://example.com/b"));
    padded.pageText = QStringLiteral("Page b.");
    Capture screenshot = capture(QStringLiteral("screenshot"), Capture::Kind::screenshot);
    screenshot.pageText = QStringLiteral("Text read from the picture.");

    struct Case {
        const char *name;
        Capture capture;
        QString document;
    };
    // The expected documents show the order: heading, principle, question, claim, captured text,
    // and the page text last, behind a rule. Parts without content leave no empty heading.
    const std::vector<Case> cases = {
        {"a typed thought longer than its title", capture(longThought, Capture::Kind::rawText),
         head + QStringLiteral("---\n\n# ") + Text::collapseWhitespace(Text::graphemePrefix(longThought, 80))
             + QStringLiteral("\n\n**Captured text:**\n\n") + longThought + QStringLiteral("\n")},
        {"a link with a note, extracted, with its page",
         extracted,
         head + QStringLiteral("source: https://example.com/a\n---\n\n# Roadmaps\n\nPlans are guesses.\n\n"
                               "**Q:** What is a roadmap for?\n\n**Claim:** Most roadmaps are wishes.\n\n"
                               "**Captured text:**\n\nhttps://example.com/a\nRead this before the meeting.\n\n"
                               "---\n\nFull text of the page.")},
        {"a link that is its raw text", capture(QStringLiteral("https://example.com/c"), Capture::Kind::url, QStringLiteral("https://example.com/c")),
         head + QStringLiteral("source: https://example.com/c\n---\n\n# https://example.com/c\n")},
        {"a link typed with blanks around it", padded,
         head + QStringLiteral("source: https://example.com/b\n---\n\n# https://example.com/b\n\n---\n\nPage b.")},
        {"a screenshot", screenshot, head + QStringLiteral("---\n\n# Screenshot\n\n---\n\nText read from the picture.")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Exporter::markdownDocument(c.capture), c.document) << c.name;
}

TEST(ExporterNames, MarkdownFileNames)
{
    const QString id = QStringLiteral("ABCDEF12-0000-0000-0000-000000000000");
    struct Case {
        QString title;
        QString name;
    };
    // Slash, colon, backslash and bar become dashes; question mark, asterisk, quotes and angle
    // brackets are dropped, as are tabs and control characters. Leading dots and blanks go, while
    // a dot at the end stays. A title that ends up empty becomes "capture".
    const std::vector<Case> cases = {
        {"a/b:c\\d?e*f\"g<h>i|j", "a-b-c-defghi-j - ABCDEF12"},
        {"?*", "capture - ABCDEF12"},
        {"  padded  ", "padded - ABCDEF12"},
        {"tab\there\x01", "tabhere - ABCDEF12"},
        {QString(100, u'x'), QString(80, u'x') + " - ABCDEF12"},
        // A leading dot would hide the file.
        {".hidden plan", "hidden plan - ABCDEF12"},
        {" . .x", "x - ABCDEF12"},
        {"...", "capture - ABCDEF12"},
        {"a.b.", "a.b. - ABCDEF12"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Exporter::markdownFileName(c.title, id), c.name) << c.title.toStdString();
    // Wide characters: the name and ".md" fit 255 bytes, cut between characters.
    const QString wide = Exporter::markdownFileName(QString(80, QChar(0x4E2D)), id);
    // Each of these characters takes 3 bytes: 80 of them make 240, the ending " - ABCDEF12" adds
    // 11 and ".md" 3, which comes to 254.
    EXPECT_LE(wide.toUtf8().size() + 3, 255);
    EXPECT_TRUE(wide.endsWith(" - ABCDEF12"));
    // One family is a single visible character of 25 bytes, four emoji of 4 bytes and three
    // joiners of 3. Thirty of them stay below 80 characters but take 750 bytes, so here the byte
    // limit does the cutting.
    const QString emoji = Exporter::markdownFileName(QString::fromUtf8("👩‍👩‍👧‍👦").repeated(30), id);
    EXPECT_LE(emoji.toUtf8().size() + 3, 255);
    // A cut through a surrogate pair would come back from UTF-8 as a replacement character, and
    // the two strings would differ.
    EXPECT_EQ(QString::fromUtf8(emoji.toUtf8()), emoji) << "no half character";
}

} // namespace
