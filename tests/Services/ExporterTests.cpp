#include "Models/Database.h"
#include "Models/Store.h"
#include "Search/LocalEmbedder.h"
#include "Services/BookmarkImporter.h"
#include "Services/Exporter.h"

#include "support/AwaitTask.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QDir>

#include <csignal>
#include <sys/resource.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

namespace {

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
        QObject::connect(exporter.get(), &Exporter::progressChanged, [this] { seen.push_back(*exporter->progress()); });
    }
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
        Capture thought(QStringLiteral("Write less,\nthink more"), Capture::Kind::rawText);
        thought.id = QUuid(QStringLiteral("{AAAAAAAA-0000-0000-0000-000000000001}"));
        thought.createdAt = QDateTime::fromSecsSinceEpoch(1690000000, Qt::UTC);
        Capture odd(QStringLiteral("https://example.org/q"), Capture::Kind::url, QStringLiteral("https://example.org/q"));
        odd.id = QUuid(QStringLiteral("{BBBBBBBB-0000-0000-0000-000000000002}"));
        odd.createdAt = QDateTime::fromSecsSinceEpoch(1680000000, Qt::UTC);
        odd.pageTitle = QStringLiteral("?*");
        odd.tags = {QStringLiteral("line\nbreak")};
        fixture = {article, thought, odd};
        for (const Capture &c : fixture)
            store->insert(c);
        store->refreshCapturesNow();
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
        expected.createdAt = QDateTime::fromSecsSinceEpoch(expected.createdAt.toSecsSinceEpoch(), Qt::UTC);
        EXPECT_EQ(captures[i].toObject(), expected.toJson()) << i; // page text and vector included
    }
    EXPECT_TRUE(captures[0].toObject().contains("pageText"));
    EXPECT_TRUE(captures[0].toObject().contains("embedding"));

    seen.clear();
    const QString html = dir.filePath(QStringLiteral("out.html"));
    awaitTask(exporter->exportLibrary(ExportFormat::html, html));
    EXPECT_EQ(seen, (std::vector<Progress>{{3, 0, true}, {3, 3, false}}));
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
    awaitTask(exporter->exportLibrary(ExportFormat::markdown, folder));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name),
              (QStringList{"Roadmaps fail & why - 11111111.md", "Write less, think more - AAAAAAAA.md", "capture - BBBBBBBB.md"}));
    EXPECT_EQ(QString::fromUtf8(readAll(folder + "/Roadmaps fail & why - 11111111.md")),
              QStringLiteral("---\nid: 11111111-2222-3333-4444-555555555555\ncreated: 2023-11-14T22:13:20Z\n"
                             "source: https://example.com/a?x=1&y=2\ntags: [product, tech]\nconcepts: [planning]\n---\n\n"
                             "# Roadmaps <fail> & \"why\"\n\nPlans are guesses.\n\n**Q:** What is a roadmap for?\n\n"
                             "**Claim:** Most roadmaps are wishes.\n\n---\n\nFull text of the page."));
    EXPECT_EQ(QString::fromUtf8(readAll(folder + "/Write less, think more - AAAAAAAA.md")),
              QStringLiteral("---\nid: AAAAAAAA-0000-0000-0000-000000000001\ncreated: 2023-07-22T04:26:40Z\n---\n\n"
                             "# Write less, think more\n"));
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
    EXPECT_EQ(*importer.progress(), (BookmarkImporter::Progress{2, 0, 2, false}));
    EXPECT_NE(printed.find("📚 Import complete: 0 inserted, 2 skipped (of 2 parsed)"), std::string::npos);
}

TEST_F(ExporterTest, ProgressStepsOfALargeHtmlAndMarkdownExport)
{
    std::vector<Capture> many;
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
    EXPECT_EQ(seen, (std::vector<Progress>{{1200, 0, true}, {1200, 500, true}, {1200, 1000, true}, {1200, 1200, false}}));
    EXPECT_EQ(readAll(dir.filePath(QStringLiteral("big.html"))).count("<DT>"), 1000);
    seen.clear();
    awaitTask(exporter->exportLibrary(ExportFormat::markdown, dir.filePath(QStringLiteral("md"))));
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
    EXPECT_EQ(*exporter->progress(), (Progress{3, 0, false}));
    EXPECT_FALSE(exporter->failure().isEmpty());

    // A folder where the Markdown folder should go: the export fails, a later success clears the failure.
    writeFile(dir.filePath(QStringLiteral("taken")), "x");
    ::testing::internal::CaptureStdout();
    awaitTask(exporter->exportLibrary(ExportFormat::markdown, dir.filePath(QStringLiteral("taken"))));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(*exporter->progress(), (Progress{3, 0, false}));

    // An earlier export is kept whole until a new one is complete; two at once run as one.
    const QString path = dir.filePath(QStringLiteral("one.html"));
    auto first = exporter->exportLibrary(ExportFormat::html, path);
    auto second = exporter->exportLibrary(ExportFormat::json, path);
    awaitTask(second);
    awaitTask(first);
    EXPECT_TRUE(readAll(path).startsWith("<!DOCTYPE NETSCAPE-Bookmark-file-1>"));
    EXPECT_TRUE(exporter->failure().isEmpty());
}

TEST_F(ExporterTest, AnHtmlExportThatFailsMidwayLeavesTheEarlierFileWhole)
{
    std::vector<Capture> many;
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
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    rlimit small = previous;
    small.rlim_cur = 64 * 1024;
    setrlimit(RLIMIT_FSIZE, &small);
    awaitTask(exporter->exportLibrary(ExportFormat::html, path));
    setrlimit(RLIMIT_FSIZE, &previous);
    const std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_NE(printed.find("❌ Export failed: "), std::string::npos);
    EXPECT_EQ(*exporter->progress(), (Progress{2000, 0, false}));
    EXPECT_FALSE(exporter->failure().isEmpty());
    EXPECT_EQ(readAll(path), "the earlier export");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("earlier.html")}) << "no partial file is left";
}

TEST(ExporterNames, MarkdownFileNames)
{
    const QString id = QStringLiteral("ABCDEF12-0000-0000-0000-000000000000");
    struct Case {
        QString title;
        QString name;
    };
    const std::vector<Case> cases = {
        {"a/b:c\\d?e*f\"g<h>i|j", "a-b-c-defghi-j - ABCDEF12"},
        {"?*", "capture - ABCDEF12"},
        {"  padded  ", "padded - ABCDEF12"},
        {"tab\there\x01", "tabhere - ABCDEF12"},
        {QString(100, u'x'), QString(80, u'x') + " - ABCDEF12"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Exporter::markdownFileName(c.title, id), c.name) << c.title.toStdString();
    // Wide characters: the name and ".md" fit 255 bytes, cut between characters.
    const QString wide = Exporter::markdownFileName(QString(80, QChar(0x4E2D)), id);
    EXPECT_LE(wide.toUtf8().size() + 3, 255);
    EXPECT_TRUE(wide.endsWith(" - ABCDEF12"));
    const QString emoji = Exporter::markdownFileName(QString::fromUtf8("👩‍👩‍👧‍👦").repeated(30), id);
    EXPECT_LE(emoji.toUtf8().size() + 3, 255);
    EXPECT_EQ(QString::fromUtf8(emoji.toUtf8()), emoji) << "no half character";
}

} // namespace
