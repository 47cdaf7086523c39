// The library's logic against the real store on SQLite files, the real hybrid
// search, the generated embedding model and the provider stub on 127.0.0.1.
#include "Models/StoreTestFixture.h"
#include "Services/IngestTestEnvironment.h"
#include "Views/Library/LibraryViewModel.h"

#include "Platform/Settings.h"
#include "Services/AIError.h"
#include "Search/HybridSearch.h"
#include "Services/KeyStore.h"
#include "support/AwaitTask.h"
#include "support/ChildTest.h"
#include "support/PrivateSessionBus.h"

#include <QAbstractItemModelTester>
#include <QSemaphore>
#include <QCoroSignal>
#include <QLocale>

namespace {

using Kind = ProviderStub::Kind;

// An embedder that hands out the real model's vectors only when told to, so
// a test can start a second search while the first waits for its vector.
class GatedEmbedder : public Embedder {
public:
    int dimensions() const override { return LocalEmbedder::vectorDimensions; }
    EmbedderState state() const override { return EmbedderState::ready(); }
    QCoro::Task<std::vector<float>> embed(QString text) override
    {
        asked << text;
        QTimer gate;
        gate.setSingleShot(true);
        gates.append(&gate);
        gate.start(60000);
        co_await qCoro(&gate, &QTimer::timeout);
        auto real = ingest_test::readyEmbedder().embed(text);
        co_return co_await real;
    }
    void releaseAll()
    {
        for (QTimer *gate : std::as_const(gates))
            gate->start(0);
        gates.clear();
    }
    QStringList asked;
    QList<QTimer *> gates;
};

class LibraryTest : public StoreTestBase {
protected:
    void SetUp() override
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        resetProviderEnvironment();
        stub.install();
        Provider::setCurrent(Provider::ollama);
        analytics.route("POST", "/capture", HttpResponse::json(200, "{}"));
        AnalyticsClient::shared().configure(QStringLiteral("test-token"), analytics.url(QStringLiteral("/capture")));
        NotificationService::shared().clear();
    }
    void TearDown() override
    {
        if (vm)
            waitUntil([&] { return vm->ask()->runningAsks() == 0; });
        vm.reset();
        waitUntil([] { return AnalyticsClient::shared().pendingCount() == 0; });
        AnalyticsClient::shared().configure({}, {});
        StoreTestBase::TearDown();
    }

    LibraryViewModel &model(Embedder *embedder = &ingest_test::readyEmbedder())
    {
        vm = std::make_unique<LibraryViewModel>();
        vm->setEmbedder(embedder);
        tester = std::make_unique<QAbstractItemModelTester>(vm->resultsModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        return *vm;
    }

    static Capture item(const QString &title, qint64 secondsAgo, const QStringList &tags = {},
                        std::optional<QString> principle = std::nullopt, bool vector = false)
    {
        Capture c = capture(title, secondsAgo);
        c.title = title;
        c.tags = tags;
        c.principle = principle;
        if (vector)
            c.embedding = awaitTask(ingest_test::readyEmbedder().embed(c.embeddingText()));
        return c;
    }

    static QStringList titles(const std::vector<SharedCapture> &list)
    {
        QStringList out;
        for (const SharedCapture &c : list)
            out << c->displayTitle();
        return out;
    }

    // Waits for the published passes of one search ("BM25", then possibly the hybrid one).
    static QStringList passes(QSignalSpy &spy, int count, int timeoutMs = 5000)
    {
        waitUntil([&] { return spy.size() >= count; }, timeoutMs);
        QStringList out;
        for (const auto &args : spy)
            out << args.at(0).toString();
        return out;
    }

    QList<QPair<QString, QJsonObject>> events()
    {
        waitUntil([] { return AnalyticsClient::shared().pendingCount() == 0; });
        QList<QPair<QString, QJsonObject>> out;
        for (const HttpRequest &r : analytics.requests()) {
            const QJsonObject o = QJsonDocument::fromJson(r.body).object();
            if (o.value("event").toString().startsWith("qu_"))
                out.append({o.value("event").toString(), o.value("properties").toObject()});
        }
        return out;
    }

    // The user's text of the `index`th question the provider stub was asked.
    QString askedText(int index) const
    {
        return QJsonDocument::fromJson(stub.requests(Provider::ollama, Kind::chat).value(index).body)
            .object()
            .value("messages")
            .toArray()
            .at(1)
            .toObject()
            .value("content")
            .toString();
    }

    static std::optional<QString> banner()
    {
        const auto &current = NotificationService::shared().current();
        return current ? std::optional(current->message) : std::nullopt;
    }

    ProviderStub stub;
    HttpTestServer analytics;
    std::unique_ptr<LibraryViewModel> vm;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(LibraryTest, QueryIsDebouncedAndRepeatsAreDropped)
{
    seed({item("alpha", 10), item("beta", 20)});
    Store &s = open();
    LibraryViewModel &m = model();
    QSignalSpy debounced(&m, &LibraryViewModel::debouncedQueryChanged);
    m.bindSearch(s);
    EXPECT_EQ(m.searchCount(), 1);                       // at once, with the current (empty) query
    EXPECT_EQ(titles(m.cachedResults()), QStringList()); // published off the main thread, not yet
    waitUntil([&] { return m.cachedResults().size() == 2; });
    EXPECT_EQ(titles(m.cachedResults()), (QStringList{"alpha", "beta"}));
    // The current query comes through the debounce once more and searches again.
    QTest::qWait(300);
    EXPECT_EQ(debounced.size(), 1);
    EXPECT_EQ(m.searchCount(), 2);

    m.setQuery("a");
    QTest::qWait(80);
    m.setQuery("ab");
    QTest::qWait(80);
    m.setQuery("abc");
    QTest::qWait(150);
    EXPECT_EQ(m.searchCount(), 2); // still typing
    QTest::qWait(150);
    EXPECT_EQ(m.debouncedQuery(), "abc");
    EXPECT_EQ(m.searchCount(), 3);

    // Changed and changed back within the window: the settled value repeats, no search.
    m.setQuery("abcd");
    QTest::qWait(100);
    m.setQuery("abc");
    QTest::qWait(350);
    EXPECT_EQ(m.searchCount(), 3);
    EXPECT_EQ(debounced.size(), 2);

    // A tag or a store change searches at once with the settled query.
    m.setActiveTag(QStringLiteral("x"));
    EXPECT_EQ(m.searchCount(), 4);
    s.addCapture(QStringLiteral("gamma"), std::nullopt, Capture::Kind::rawText);
    waitUntil([&] { return m.searchCount() == 5; });
    EXPECT_EQ(m.searchCount(), 5);
}

TEST_F(LibraryTest, KeywordResultsComeFirstThenHybrid)
{
    seed({item("Decoy pricing anchors the real tier", 10, {}, std::nullopt, true),
          item("Gardening in small spaces", 20, {}, std::nullopt, true),
          item("Pricing pages that convert", 30, {}, std::nullopt, true)});
    Store &s = open();
    LibraryViewModel &m = model();
    m.bindSearch(s);
    waitUntil([&] { return m.cachedResults().size() == 3; });
    QTest::qWait(300);

    QSignalSpy published(&m, &LibraryViewModel::resultsPublished);
    QStringList atKeyword;
    bool watching = true;
    QObject::connect(&m, &LibraryViewModel::resultsPublished, &m, [&](const QString &method) {
        if (watching && method == "BM25") {
            atKeyword = titles(m.cachedResults());
            EXPECT_FALSE(m.hasQueryEmbedding()); // the vector comes with the hybrid results
        }
    });
    StdoutCapture out;
    m.runSearch(QStringLiteral("  pricing\n"), std::nullopt, s);
    EXPECT_EQ(passes(published, 2), (QStringList{"BM25", "RRF(BM25+dense)"}));
    const QString trace = out.take();
    EXPECT_EQ(atKeyword.size(), 2);
    EXPECT_TRUE(atKeyword.contains("Pricing pages that convert"));
    EXPECT_TRUE(m.hasQueryEmbedding());
    EXPECT_EQ(m.queryEmbedding()->size(), size_t(LocalEmbedder::vectorDimensions));
    EXPECT_TRUE(trace.contains("🔎 [BM25] q=\"pricing\" hits=2 took=")) << trace.toStdString();
    EXPECT_TRUE(trace.contains("🔎 [RRF(BM25+dense)] q=\"pricing\" hits=")) << trace.toStdString();
    EXPECT_TRUE(trace.contains("ms embed=")) << trace.toStdString();
    EXPECT_FALSE(trace.contains("(no embeddings)"));

    // A blank query: every capture in store order, no trace, no vector, no hybrid pass.
    watching = false;
    published.clear();
    StdoutCapture blank;
    m.runSearch(QStringLiteral(" \n\t"), std::nullopt, s);
    EXPECT_EQ(passes(published, 1), QStringList{"BM25"});
    QTest::qWait(200);
    EXPECT_EQ(published.size(), 1);
    EXPECT_EQ(blank.take(), QString());
    EXPECT_FALSE(m.hasQueryEmbedding());
    EXPECT_EQ(titles(m.cachedResults()),
              (QStringList{"Decoy pricing anchors the real tier", "Gardening in small spaces", "Pricing pages that convert"}));
}

TEST_F(LibraryTest, WithoutVectorsOnlyTheKeywordPassRuns)
{
    seed({item("Pricing pages that convert", 10), item("Gardening", 20)});
    Store &s = open();
    LibraryViewModel &m = model();
    m.setQueryEmbedding(std::vector<float>{1, 0});
    QSignalSpy published(&m, &LibraryViewModel::resultsPublished);
    StdoutCapture out;
    m.runSearch(QStringLiteral("pricing"), std::nullopt, s);
    EXPECT_EQ(passes(published, 1), QStringList{"BM25"});
    QTest::qWait(200);
    EXPECT_EQ(published.size(), 1);
    EXPECT_FALSE(m.hasQueryEmbedding());
    const QString trace = out.take();
    EXPECT_TRUE(trace.startsWith("🔎 [BM25] q=\"pricing\" hits=1 took=")) << trace.toStdString();
    EXPECT_TRUE(trace.section('\n', 0, 0).endsWith("ms (no embeddings)")) << trace.toStdString();
    EXPECT_TRUE(trace.contains("   1. [—] Pricing pages that convert")) << trace.toStdString();
}

TEST_F(LibraryTest, EmbedderNotReadyKeepsTheKeywordResults)
{
    struct NotReady : Embedder {
        int dimensions() const override { return LocalEmbedder::vectorDimensions; }
        EmbedderState state() const override { return EmbedderState::downloading(); }
        QCoro::Task<std::vector<float>> embed(QString) override
        {
            throw LocalEmbedder::EmbedError(LocalEmbedder::EmbedError::Case::notReady);
            co_return {};
        }
    } notReady;
    seed({item("Pricing pages", 10, {}, std::nullopt, true), item("Gardening", 20, {}, std::nullopt, true)});
    Store &s = open();
    LibraryViewModel &m = model(&notReady);
    m.setQueryEmbedding(std::vector<float>{0.5f});
    QSignalSpy published(&m, &LibraryViewModel::resultsPublished);
    m.runSearch(QStringLiteral("pricing"), std::nullopt, s);
    EXPECT_EQ(passes(published, 1), QStringList{"BM25"});
    QTest::qWait(200);
    EXPECT_EQ(published.size(), 1);
    EXPECT_EQ(titles(m.cachedResults()), QStringList{"Pricing pages"});
    EXPECT_EQ(m.queryEmbedding(), std::optional(std::vector<float>{0.5f})); // left as it was

    // The ask searches without a vector then, and still answers.
    m.ask()->askBrain(QStringLiteral("pricing"), s);
    waitUntil([&] { return m.ask()->runningAsks() == 0; });
    EXPECT_TRUE(logText().contains("askBrain embed done (0 dims)"));
    EXPECT_FALSE(m.ask()->streamedAnswer().isEmpty());
    EXPECT_EQ(banner(), std::nullopt);
}

TEST_F(LibraryTest, TagFilterIsExact)
{
    seed({item("One", 10, {"Design"}), item("Two", 20, {"design"}), item("Three", 30, {"Design", "ux"})});
    Store &s = open();
    LibraryViewModel &m = model();
    m.bindSearch(s);
    waitUntil([&] { return m.cachedResults().size() == 3; });
    m.setActiveTag(QStringLiteral("Design"));
    waitUntil([&] { return m.cachedResults().size() == 2; });
    EXPECT_EQ(titles(m.cachedResults()), (QStringList{"One", "Three"}));
    m.setActiveTag(QStringLiteral("desig"));
    waitUntil([&] { return m.cachedResults().empty(); });
    EXPECT_TRUE(m.cachedResults().empty());
    m.setActiveTag(std::nullopt);
    waitUntil([&] { return m.cachedResults().size() == 3; });
    EXPECT_EQ(m.cachedResults().size(), 3u);
}

TEST_F(LibraryTest, NewerSearchSupersedesOneWaitingForItsVector)
{
    seed({item("Decoy pricing", 10, {}, std::nullopt, true), item("Gardening tools", 20, {}, std::nullopt, true)});
    Store &s = open();
    GatedEmbedder gated;
    LibraryViewModel &m = model(&gated);
    QSignalSpy published(&m, &LibraryViewModel::resultsPublished);
    m.runSearch(QStringLiteral("pricing"), std::nullopt, s);
    waitUntil([&] { return gated.asked.size() == 1; });
    EXPECT_EQ(titles(m.cachedResults()), QStringList{"Decoy pricing"});
    m.runSearch(QStringLiteral("gardening"), std::nullopt, s);
    waitUntil([&] { return gated.asked.size() == 2; });
    EXPECT_EQ(titles(m.cachedResults()), QStringList{"Gardening tools"});
    gated.releaseAll();
    waitUntil([&] { return published.size() == 3; });
    QTest::qWait(200);
    EXPECT_EQ(passes(published, 3), (QStringList{"BM25", "BM25", "RRF(BM25+dense)"}));
    EXPECT_EQ(m.cachedResults().front()->displayTitle(), "Gardening tools");
    const auto expected = awaitTask(ingest_test::readyEmbedder().embed(QStringLiteral("gardening")));
    EXPECT_EQ(*m.queryEmbedding(), expected);
}

TEST_F(LibraryTest, SearchTraceLines)
{
    std::vector<SharedCapture> twelve;
    for (int i = 1; i <= 12; ++i) {
        Capture c(QStringLiteral("https://www.example.com/%1").arg(i), Capture::Kind::url, QStringLiteral("https://www.example.com/%1").arg(i));
        c.title = QString(90, QChar(u'a' + i));
        twelve.push_back(std::make_shared<const Capture>(c));
    }
    const QStringList lines = LibraryViewModel::searchTrace("RRF(BM25+dense)", "q", QStringLiteral("Design"), true, twelve, 7, 3);
    ASSERT_EQ(lines.size(), 11);
    EXPECT_EQ(lines[0], "🔎 [RRF(BM25+dense)] q=\"q\" tag=Design hits=12 took=7ms embed=3ms");
    EXPECT_EQ(lines[1], "   1. [" + twelve[0]->sourceLabel().value() + "] " + QString(80, u'b'));
    EXPECT_TRUE(lines[10].startsWith("   10. ["));
    EXPECT_EQ(LibraryViewModel::searchTrace("BM25", "none", std::nullopt, false, {}, 0, std::nullopt),
              (QStringList{"🔎 [BM25] q=\"none\" hits=0 took=0ms (no embeddings)", "   (no results)"}));
}

TEST_F(LibraryTest, TagListFollowsTheStore)
{
    seed({item("One", 10, {"b", "a"}), item("Two", 20, {"b"})});
    Store &s = open();
    LibraryViewModel &m = model();
    QSignalSpy tags(&m, &LibraryViewModel::cachedTagsChanged);
    m.bindSearch(s);
    QTest::qWait(50);
    EXPECT_TRUE(m.cachedTags().isEmpty()); // the first refresh comes 100 ms after binding
    waitUntil([&] { return !m.cachedTags().isEmpty(); });
    EXPECT_EQ(m.cachedTags(), (QStringList{"b", "a"}));
    Capture more = item("Three", 5, {"a", "c"});
    s.insert(more);
    Capture evenMore = item("Four", 4, {"a"});
    s.insert(evenMore);
    waitUntil([&] { return m.cachedTags() == QStringList{"a", "b", "c"}; });
    EXPECT_EQ(m.cachedTags(), (QStringList{"a", "b", "c"}));
    EXPECT_EQ(tags.size(), 2); // the burst made one refresh
}

TEST_F(LibraryTest, RecentQuestions)
{
    LibraryViewModel &m = model();
    // Nothing stored, one, many: each reads back as written.
    m.ask()->loadRecentQuestions();
    EXPECT_TRUE(m.ask()->recentQuestions().isEmpty());
    m.ask()->saveRecentQuestion("first");
    Settings::sync();
    LibraryViewModel fresh;
    fresh.ask()->loadRecentQuestions();
    EXPECT_EQ(fresh.ask()->recentQuestions(), QStringList{"first"});

    for (int i = 2; i <= 11; ++i)
        m.ask()->saveRecentQuestion(QStringLiteral("q%1").arg(i));
    m.ask()->saveRecentQuestion("q5"); // moves to the front, not duplicated
    m.ask()->saveRecentQuestion("Q5"); // a different question (case counts)
    const QStringList expected{"Q5", "q5", "q11", "q10", "q9", "q8", "q7", "q6", "q4", "q3"};
    EXPECT_EQ(m.ask()->recentQuestions(), expected);
    EXPECT_EQ(Settings::stringList(SettingKey::recentQuestions), expected);
    fresh.ask()->loadRecentQuestions();
    EXPECT_EQ(fresh.ask()->recentQuestions(), expected);
}

TEST_F(LibraryTest, AskEndToEnd)
{
    // Ten keyword hits of which three have a principle.
    std::vector<Capture> seeded{item("gardening", 50), item("cooking", 60)};
    for (int i = 0; i < 10; ++i)
        seeded.push_back(item(QStringLiteral("pricing note %1").arg(i), 100 + i, {},
                              i % 4 == 0 ? std::optional(QStringLiteral("Principle %1").arg(i)) : std::nullopt));
    seed(seeded);
    Store &s = open();
    LibraryViewModel &m = model();
    m.bindSearch(s);
    stub.queue(Provider::ollama, Kind::chat,
               ProviderStub::slow(ProviderStub::answer(Provider::ollama, QStringLiteral("Anchor with a decoy tier.")), 700));
    QStringList answers;
    QObject::connect(m.ask(), &AskViewModel::streamedAnswerChanged, &m, [&] { answers << m.ask()->streamedAnswer(); });
    NotificationService::shared().show("old", "An earlier problem");

    m.ask()->askBrain(QStringLiteral("  \tpricing\n"), s);
    EXPECT_EQ(m.query(), "pricing");
    EXPECT_TRUE(m.ask()->showAsk());
    EXPECT_EQ(m.ask()->loadingDots(), 1);
    EXPECT_EQ(Settings::stringList(SettingKey::recentQuestions), QStringList{"pricing"});
    // While the answer is pending, the sources are the ten top hits.
    waitUntil([&] { return m.ask()->askSources().size() == 10; });
    EXPECT_EQ(m.ask()->askSources().size(), 10u);
    waitUntil([&] { return m.ask()->loadingDots() == 2; }, 1000);
    EXPECT_EQ(m.ask()->loadingDots(), 2);
    waitUntil([&] { return m.ask()->runningAsks() == 0; });

    EXPECT_EQ(m.ask()->streamedAnswer(), "Anchor with a decoy tier.");
    EXPECT_EQ(answers, (QStringList{"Anchor", "Anchor with", "Anchor with a", "Anchor with a decoy", "Anchor with a decoy tier."}));
    EXPECT_TRUE(m.ask()->showAsk()); // the ask's own query change keeps its pane
    EXPECT_EQ(m.ask()->loadingDots(), 0);
    EXPECT_EQ(banner(), std::nullopt);
    QStringList sources = titles(m.ask()->askSources());
    EXPECT_EQ(sources.size(), 3);
    for (const QString &t : sources)
        EXPECT_TRUE(t == "pricing note 0" || t == "pricing note 4" || t == "pricing note 8") << t.toStdString();

    for (const Capture &c : fullRead())
        EXPECT_EQ(c.timesReferenced, c.principle ? 1 : 0) << c.displayTitle().toStdString();
    const auto sent = events();
    ASSERT_GE(sent.size(), 2);
    EXPECT_EQ(sent[0].first, "qu_ask_submitted");
    EXPECT_EQ(sent[0].second.value("context_count").toInt(), 3);
    EXPECT_EQ(sent[1].first, "qu_ask_answered");
    const QString user = askedText(0);
    EXPECT_TRUE(user.contains("Principle 0") && user.contains("Principle 8") && user.endsWith("QUESTION: pricing"));

    // A later change of the search closes the pane.
    m.setQuery("something else");
    EXPECT_FALSE(m.ask()->showAsk());
    EXPECT_EQ(m.ask()->streamedAnswer(), "");
}

TEST_F(LibraryTest, AskFailuresHideThePaneAndShowABanner)
{
    seed({item("pricing", 10, {}, QStringLiteral("p"))});
    Store &s = open();
    LibraryViewModel &m = model();
    struct Case {
        const char *name;
        std::function<void()> arrange;
        QString message;
    };
    const QList<Case> cases{
        {"no key", [] { Provider::setCurrent(Provider::openrouter); }, "Add an API key in Settings to use Ask."},
        {"invalid key",
         [&] {
             Provider::setCurrent(Provider::openai);
             Provider(Provider::openai).setAPIKey(QStringLiteral("sk-test"));
             stub.queue(Provider::openai, Kind::keyCheck, ProviderStub::invalidKey());
         },
         "API key is invalid. Check it in Settings."},
        {"server down",
         [] {
             Provider::setCurrent(Provider::ollama);
             Settings::setValue(QString::fromLatin1(SettingKey::ollamaHost), QStringLiteral("http://127.0.0.1:9"));
         },
         "Couldn't reach AI. Please try again."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NotificationService::shared().clear();
        c.arrange();
        m.ask()->askBrain(QStringLiteral("pricing"), s);
        waitUntil([&] { return m.ask()->runningAsks() == 0; });
        EXPECT_EQ(banner(), c.message);
        EXPECT_FALSE(m.ask()->showAsk());
        EXPECT_EQ(m.ask()->loadingDots(), 0);
        EXPECT_EQ(m.ask()->streamedAnswer(), "");
        EXPECT_EQ(m.ask()->askError(), "");
        EXPECT_TRUE(m.ask()->askSources().empty());
    }
    EXPECT_TRUE(logText().contains("askBrain ERROR: noAPIKey"));
}

TEST_F(LibraryTest, KeywordFallbackWithoutVectorOrHits)
{
    // Substrings inside words: the full-text index (prefix terms) finds none of these.
    std::vector<Capture> seeded{item("Drafts", 10, {}, QStringLiteral("Rewrites beat drafts")),
                                item("Notes", 20),
                                item("Rebetter", 30)};
    Capture rawOnly = capture("rewrite everything", 40);
    seeded.push_back(rawOnly);
    for (int i = 0; i < 12; ++i)
        seeded.push_back(item(QStringLiteral("Unbetterable %1").arg(i), 100 + i));
    seed(seeded);
    Store &s = open();
    LibraryViewModel &m = model();
    m.ask()->askBrain(QStringLiteral("How to Write better"), s);
    waitUntil([&] { return m.ask()->runningAsks() == 0; });
    EXPECT_TRUE(logText().contains("askBrain context=1 captures"));
    // Newest first, at most ten; the raw text is not searched. After success the cited one shows.
    EXPECT_EQ(titles(m.ask()->askSources()), QStringList{"Drafts"});

    EXPECT_EQ(AskViewModel::fallbackWords("How to  Write better"), (QStringList{"write", "better"}));
    Capture c;
    c.pageTitle = QStringLiteral("A BETTER way");
    EXPECT_TRUE(AskViewModel::keywordFallback(c, {"write", "better"}));
    EXPECT_FALSE(AskViewModel::keywordFallback(c, {}));
    c.raw = "write";
    c.pageTitle.reset();
    EXPECT_FALSE(AskViewModel::keywordFallback(c, {"write"}));
}

TEST_F(LibraryTest, KeywordFallbackTakesTheTenNewest)
{
    std::vector<Capture> seeded;
    for (int i = 0; i < 12; ++i)
        seeded.push_back(item(QStringLiteral("Unbetterable %1").arg(i), 100 + i, {}, QStringLiteral("Principle %1").arg(i)));
    seed(seeded);
    Store &s = open();
    LibraryViewModel &m = model();
    m.ask()->askBrain(QStringLiteral("better"), s);
    waitUntil([&] { return m.ask()->runningAsks() == 0; });
    QStringList expected;
    for (int i = 0; i < 10; ++i)
        expected << QStringLiteral("Unbetterable %1").arg(i);
    EXPECT_EQ(titles(m.ask()->askSources()), expected); // all ten sent, so all ten cited
}

// Captures that match but have no principle are not sent: the model is told none matched,
// and no capture is named as a source, neither while the answer is pending nor after it.
TEST_F(LibraryTest, AnAnswerGivenNoCapturesNamesNoSources)
{
    std::vector<Capture> seeded;
    for (int i = 0; i < 12; ++i)
        seeded.push_back(item(QStringLiteral("pricing note %1").arg(i), 100 + i));
    for (int i = 0; i < 3; ++i)
        seeded.push_back(item(QStringLiteral("Unbetterable %1").arg(i), 200 + i));
    seed(seeded);
    Store &s = open();
    LibraryViewModel &m = model();
    const struct {
        const char *name;
        QString question;
    } cases[] = {{"hits of the search", QStringLiteral("pricing")}, {"hits of the keyword fallback", QStringLiteral("better")}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int asked = int(stub.requests(Provider::ollama, Kind::chat).size());
        stub.queue(Provider::ollama, Kind::chat,
                   ProviderStub::slow(ProviderStub::answer(Provider::ollama, QStringLiteral("Nothing saved covers that.")), 700));
        m.ask()->askBrain(c.question, s);
        waitUntil([&] { return stub.requests(Provider::ollama, Kind::chat).size() == asked + 1; });
        const QString user = askedText(asked);
        EXPECT_TRUE(user.contains("(none matched)")) << user.toStdString();
        EXPECT_TRUE(m.ask()->askSources().empty()) << "while the answer is pending";
        waitUntil([&] { return m.ask()->runningAsks() == 0; });
        EXPECT_EQ(m.ask()->streamedAnswer(), "Nothing saved covers that.");
        EXPECT_EQ(titles(m.ask()->askSources()).join(", "), "") << "after the answer";
    }
    EXPECT_TRUE(logText().contains("askBrain context=0 captures"));
}

TEST_F(LibraryTest, NewerAskSupersedesAnOlderOne)
{
    seed({item("pricing", 10, {}, QStringLiteral("p")), item("gardening", 20, {}, QStringLiteral("g"))});
    Store &s = open();
    LibraryViewModel &m = model();
    stub.queue(Provider::ollama, Kind::chat, ProviderStub::slow(ProviderStub::answer(Provider::ollama, "old answer"), 400));
    stub.queue(Provider::ollama, Kind::chat, ProviderStub::answer(Provider::ollama, "new answer"));
    QStringList answers;
    QObject::connect(m.ask(), &AskViewModel::streamedAnswerChanged, &m, [&] { answers << m.ask()->streamedAnswer(); });
    m.ask()->askBrain(QStringLiteral("pricing"), s);
    waitUntil([&] { return stub.requests(Provider::ollama, Kind::chat).size() == 1; });
    m.ask()->askBrain(QStringLiteral("gardening"), s);
    waitUntil([&] { return m.ask()->runningAsks() == 0; });
    QTest::qWait(600);
    EXPECT_EQ(m.ask()->streamedAnswer(), "new answer");
    EXPECT_FALSE(answers.contains("old answer"));
    EXPECT_EQ(titles(m.ask()->askSources()), QStringList{"gardening"});
    EXPECT_EQ(m.ask()->loadingDots(), 0);
    EXPECT_TRUE(m.ask()->showAsk());
    EXPECT_EQ(banner(), std::nullopt); // the aborted older ask raises nothing
    EXPECT_EQ(m.ask()->recentQuestions(), (QStringList{"gardening", "pricing"}));
}

TEST_F(LibraryTest, AskKeepsItsOwnPane)
{
    seed({item("pricing", 10, {}, QStringLiteral("p"))});
    Store &s = open();
    LibraryViewModel &m = model();
    // A query with blanks at its ends, asked from the search field.
    m.setQuery(QStringLiteral("  pricing "));
    m.ask()->askBrain(std::nullopt, s);
    EXPECT_EQ(m.query(), "pricing");
    EXPECT_TRUE(m.ask()->showAsk());
    waitUntil([&] { return m.ask()->runningAsks() == 0; });
    EXPECT_TRUE(m.ask()->showAsk());
    EXPECT_FALSE(m.ask()->streamedAnswer().isEmpty());
    // A recent question asked while an answer shows: the new ask keeps the pane.
    m.ask()->askBrain(QStringLiteral("another question"), s);
    EXPECT_TRUE(m.ask()->showAsk());
    waitUntil([&] { return m.ask()->runningAsks() == 0; });
    EXPECT_TRUE(m.ask()->showAsk());
    // The search field changed by the user closes it.
    m.setQuery(QStringLiteral("another question!"));
    EXPECT_FALSE(m.ask()->showAsk());
    EXPECT_EQ(m.ask()->streamedAnswer(), "");
    // A blank question does nothing at all.
    QSignalSpy anything(&m, &LibraryViewModel::queryChanged);
    m.setQuery(QString());
    anything.clear();
    m.ask()->askBrain(std::nullopt, s);
    m.ask()->askBrain(QStringLiteral(" \n"), s);
    EXPECT_EQ(anything.size(), 0);
    EXPECT_FALSE(m.ask()->showAsk());
}

TEST_F(LibraryTest, RenameWritesTheTrimmedTitleToTheRightField)
{
    Capture shot("", Capture::Kind::screenshot);
    shot.pageTitle = QStringLiteral("Old shot");
    Capture link("https://example.com", Capture::Kind::url, QStringLiteral("https://example.com"));
    link.title = QStringLiteral("Old link");
    link.pageTitle = QStringLiteral("Page");
    Capture untitled("", Capture::Kind::screenshot);
    seed({shot, link, untitled});
    Store &s = open();
    const auto stored = [](const QUuid &id) {
        return Database::pool()->read([&](Connection &db) { return CaptureRecord::fetchOne(db, id); }).value();
    };
    struct Case {
        const char *name;
        Capture capture;
        QString typed;
        std::optional<QString> pageTitle;
        std::optional<QString> title;
    };
    const QList<Case> cases{
        {"blank", shot, " \n\t", "Old shot", std::nullopt},
        {"unchanged but for blanks", shot, "  Old shot\n", "Old shot", std::nullopt},
        {"letter case", shot, "old shot", "old shot", std::nullopt},
        {"trimmed, inner break kept", shot, " New\nshot \n", "New\nshot", std::nullopt},
        {"link: its title", link, " New link ", "Page", "New link"},
        {"no page title yet", untitled, "Screenshot", "Screenshot", std::nullopt},
        {"past a title's bound", link, QString(3'000'000, u'T'), "Page", QString(Capture::titleMaximum, u'T')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        awaitTask(s.rename(c.capture.id, c.typed));
        const Capture row = stored(c.capture.id);
        EXPECT_EQ(row.pageTitle, c.pageTitle);
        EXPECT_EQ(row.title, c.title);
    }
    // A capture deleted meanwhile: nothing, silently.
    Capture gone("", Capture::Kind::screenshot);
    EXPECT_FALSE(awaitTask(s.rename(gone.id, "Anything")));
    EXPECT_EQ(fullRead().size(), 3u);
}

TEST_F(LibraryTest, ListModelReportsRowChangesNotResets)
{
    seed({item("one", 10), item("two", 20), item("three", 30)});
    Store &s = open();
    LibraryViewModel &m = model();
    m.bindSearch(s);
    waitUntil([&] { return m.cachedResults().size() == 3; });
    QTest::qWait(300);
    CaptureListModel *rows = m.resultsModel();
    QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(rows, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(rows, &QAbstractItemModel::dataChanged);
    QSignalSpy moved(rows, &QAbstractItemModel::rowsMoved);
    QSignalSpy reset(rows, &QAbstractItemModel::modelReset);

    const auto added = s.addCapture(QStringLiteral("newest"), std::nullopt, Capture::Kind::rawText);
    waitUntil([&] { return inserted.size() == 1; });
    EXPECT_EQ(inserted.value(0).at(1).toInt(), 0);
    EXPECT_EQ(inserted.value(0).at(2).toInt(), 0);
    EXPECT_EQ(rows->data(rows->index(0), CaptureListModel::TitleRole).toString(), "newest");

    const Capture two = *m.cachedResults()[2];
    ASSERT_EQ(two.displayTitle(), "two");
    s.remove(two.id);
    waitUntil([&] { return removed.size() == 1; });
    EXPECT_EQ(removed.value(0).at(1).toInt(), 2);
    EXPECT_EQ(removed.value(0).at(2).toInt(), 2);

    const Capture renamed = *m.cachedResults()[1];
    ASSERT_TRUE(awaitTask(s.rename(renamed.id, QStringLiteral("one, renamed"))));
    waitUntil([&] { return changed.size() == 1; });
    EXPECT_EQ(changed.value(0).at(0).toModelIndex().row(), 1);
    EXPECT_EQ(rows->data(rows->index(1), CaptureListModel::TitleRole).toString(), "one, renamed");

    // A date change that reorders one row is a move.
    const Capture older = *m.cachedResults()[0];
    Database::pool()->write([&](Connection &db) {
        db.execute(QStringLiteral("UPDATE captures SET createdAt = ? WHERE id = ?"),
                   {databaseDateText(older.createdAt.addSecs(-3600)), CaptureRecord::idText(older.id)});
    });
    waitUntil([&] { return moved.size() == 1; });
    EXPECT_EQ(titles(m.cachedResults()), (QStringList{"one, renamed", "three", "newest"}));
    EXPECT_EQ(reset.size(), 0);
    EXPECT_EQ(inserted.size(), 1);
    EXPECT_EQ(removed.size(), 1);
}

TEST_F(LibraryTest, KeyHUDSelectionDotsAndKeys)
{
    seed({item("one", 10), item("two", 20)});
    Store &s = open();
    LibraryViewModel &m = model();
    EXPECT_EQ(LibraryViewModel::rawValue(LibraryViewModel::ViewMode::editorial), "Editorial");
    EXPECT_EQ(LibraryViewModel::rawValue(LibraryViewModel::ViewMode::canvas), "Canvas");

    // Each flash restarts the 1.2 s period.
    QElapsedTimer clock;
    clock.start();
    m.flashKeyHUD("arrow.down");
    QTest::qWait(1000);
    m.flashKeyHUD("arrow.up");
    QTest::qWait(900);
    EXPECT_EQ(m.keyHUDSymbol(), "arrow.up");
    waitUntil([&] { return !m.keyHUDSymbol(); }, 2000);
    EXPECT_GE(clock.elapsed(), 2150);
    EXPECT_FALSE(m.keyHUDSymbol());

    const QUuid id = QUuid::createUuid();
    m.toggleSelection(id);
    EXPECT_TRUE(m.selection().contains(id));
    m.toggleSelection(id);
    EXPECT_TRUE(m.selection().isEmpty());

    // The keys act on the listed cards of the library window only.
    m.bindSearch(s);
    waitUntil([&] { return m.cachedResults().size() == 2; });
    EXPECT_FALSE(m.handleKey(LibraryRules::NavKey::down, false, false)); // settings or onboarding window
    EXPECT_EQ(m.keyboardIndex(), std::nullopt);
    EXPECT_TRUE(m.handleKey(LibraryRules::NavKey::up, true, false));
    EXPECT_EQ(m.keyboardIndex(), 1);
    EXPECT_EQ(m.keyHUDSymbol(), "arrow.up");
    QList<QUrl> opened;
    EXPECT_TRUE(m.handleKey(LibraryRules::NavKey::returnKey, true, false, [&](const QUrl &u) { opened << u; }));
    EXPECT_TRUE(opened.isEmpty()); // a text capture has no link
    EXPECT_EQ(m.keyHUDSymbol(), "return");

    // The thinking dots step 1, 2, 3, 1 every 0.4 s until stopped.
    QList<int> phases;
    QObject::connect(m.ask(), &AskViewModel::loadingDotsChanged, &m, [&] { phases << m.ask()->loadingDots(); });
    stub.queue(Provider::ollama, Kind::chat, ProviderStub::slow(ProviderStub::answer(Provider::ollama, "ok"), 1500));
    m.ask()->askBrain(QStringLiteral("question"), s);
    waitUntil([&] { return m.ask()->runningAsks() == 0; });
    ASSERT_GE(phases.size(), 5);
    EXPECT_EQ(phases.mid(0, 4), (QList<int>{1, 2, 3, 1}));
    EXPECT_EQ(phases.last(), 0);
}

TEST_F(LibraryTest, TagFilterClearsItselfWhenItsTagLeavesTheLibrary)
{
    seed({item("One", 10, {"memory"}), item("Two", 20, {"focus"}), item("Three", 30, {"focus"})});
    Store &s = open();
    LibraryViewModel &m = model();
    m.bindSearch(s);
    waitUntil([&] { return m.cachedResults().size() == 3; });
    // No pass may publish an empty list while the library holds captures.
    bool publishedEmpty = false;
    QObject::connect(&m, &LibraryViewModel::resultsPublished, &m, [&] { publishedEmpty |= m.cachedResults().empty(); });

    // The tag's only capture deleted.
    m.setActiveTag(QStringLiteral("memory"));
    waitUntil([&] { return titles(m.cachedResults()) == QStringList{"One"}; });
    s.remove(m.cachedResults().front()->id);
    waitUntil([&] { return !m.activeTag() && m.cachedResults().size() == 2; });
    EXPECT_EQ(m.activeTag(), std::nullopt);
    EXPECT_EQ(titles(m.cachedResults()), (QStringList{"Two", "Three"}));

    // The window closed and opened again (the search is bound afresh), then the
    // tag's last two captures retagged one after the other.
    m.setActiveTag(QStringLiteral("focus"));
    waitUntil([&] { return m.cachedResults().size() == 2; });
    m.bindSearch(s);
    QTest::qWait(300);
    EXPECT_EQ(m.activeTag(), QStringLiteral("focus"));
    for (const QString &title : {QStringLiteral("Two"), QStringLiteral("Three")}) {
        const auto shown = std::find_if(m.cachedResults().begin(), m.cachedResults().end(),
                                        [&](const SharedCapture &c) { return c->displayTitle() == title; });
        ASSERT_NE(shown, m.cachedResults().end()) << title.toStdString();
        Database::pool()->write([&](Connection &db) {
            db.execute(QStringLiteral("UPDATE captures SET tags = '[\"other\"]', tagsText = 'other' WHERE id = ?"),
                       {SqlValue(CaptureRecord::idText((*shown)->id))});
        });
        waitUntil([&] { return m.cachedResults().size() == (title == "Two" ? 1u : 2u); });
    }
    EXPECT_EQ(m.activeTag(), std::nullopt);
    EXPECT_EQ(m.cachedResults().size(), 2u);
    EXPECT_FALSE(publishedEmpty);
}

// Gives every query the same vector, so a test can place captures at chosen similarities.
class FixedEmbedder : public Embedder {
public:
    explicit FixedEmbedder(std::vector<float> vector) : m_vector(std::move(vector)) {}
    int dimensions() const override { return int(m_vector.size()); }
    EmbedderState state() const override { return EmbedderState::ready(); }
    QCoro::Task<std::vector<float>> embed(QString) override
    {
        std::vector<float> copy = m_vector; // g++ 12 moves a member named in co_return
        co_return copy;
    }

private:
    std::vector<float> m_vector;
};

// A unit vector at the given cosine similarity with the first axis.
std::vector<float> atSimilarity(float similarity)
{
    std::vector<float> v(size_t(LocalEmbedder::vectorDimensions), 0.0f);
    v[0] = similarity;
    v[1] = std::sqrt(1.0f - similarity * similarity);
    return v;
}

TEST_F(LibraryTest, TagFilterKeepsTheTaggedResultsOfTheWholeSearch)
{
    // The best vector match is untagged; it sets the similarity cut-off for the
    // whole library, and the tagged capture under that cut-off stays out.
    Capture best = item("Alpha", 10);
    best.embedding = atSimilarity(1.0f);
    Capture above = item("Delta", 20, {"t"});
    above.embedding = atSimilarity(0.7f);
    Capture below = item("Bravo", 30, {"t"});
    below.embedding = atSimilarity(0.5f);
    seed({best, above, below});
    Store &s = open();
    FixedEmbedder embedder(atSimilarity(1.0f));
    LibraryViewModel &m = model(&embedder);
    QSignalSpy published(&m, &LibraryViewModel::resultsPublished);

    const QString query = QStringLiteral("zebra stripes"); // no word of any title
    m.runSearch(query, std::nullopt, s);
    waitUntil([&] { return published.size() == 2; });
    EXPECT_EQ(titles(m.cachedResults()), (QStringList{"Alpha", "Delta"}));

    m.runSearch(query, QStringLiteral("t"), s);
    waitUntil([&] { return published.size() == 4; });
    EXPECT_EQ(passes(published, 4).last(), "RRF(BM25+dense)");
    EXPECT_EQ(titles(m.cachedResults()), QStringList{"Delta"});

    // The same order as the untagged search, only narrowed; an empty query lists the tag's captures.
    m.runSearch(QString(), QStringLiteral("t"), s);
    waitUntil([&] { return published.size() == 5; });
    EXPECT_EQ(titles(m.cachedResults()), (QStringList{"Delta", "Bravo"}));
}

// A failed answer is the provider's: its banner goes when the user picks another
// provider. A failed retrieval is the library's own, and its banner stays.
TEST_F(LibraryTest, AnAskBannerGoesWithItsProviderUnlessTheRetrievalFailed)
{
    seed({item("pricing", 10, {}, QStringLiteral("p"))});
    Store &s = open();
    LibraryViewModel &m = model();
    std::atomic<bool> retrievalFails = false;
    m.setSearchFunction([&](const QString &query, const LibraryViewModel::QueryVector &vector, const CaptureSnapshot &snapshot,
                            HybridSearch::FullTextMemo &) {
        if (retrievalFails)
            throw std::runtime_error("the index went away");
        return HybridSearch::search(query, vector, snapshot);
    });
    const struct {
        const char *name;
        bool retrievalFails;
        bool stays;
    } cases[] = {{"the provider's answer", false, false}, {"the library's retrieval", true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pickProvider(Provider::ollama));
        Settings::setValue(QString::fromLatin1(SettingKey::ollamaHost), QStringLiteral("http://127.0.0.1:9"));
        NotificationService::shared().clear();
        retrievalFails = c.retrievalFails;
        m.ask()->askBrain(QStringLiteral("pricing"), s);
        waitUntil([&] { return m.ask()->runningAsks() == 0; });
        const std::optional<QString> raised = banner();
        ASSERT_TRUE(raised.has_value());

        ASSERT_TRUE(pickProvider(Provider::openrouter));
        EXPECT_EQ(banner(), c.stays ? raised : std::nullopt);
    }
}

TEST_F(LibraryTest, ASearchThatThrowsLeavesTheResultsAndSaysSo)
{
    seed({item("Pricing pages", 10, {}, QStringLiteral("p"), true), item("Gardening", 20, {}, std::nullopt, true)});
    Store &s = open();
    LibraryViewModel &m = model();
    std::atomic<bool> throwOnKeyword = false;
    std::atomic<bool> throwOnHybrid = false;
    m.setSearchFunction([&](const QString &query, const LibraryViewModel::QueryVector &vector, const CaptureSnapshot &snapshot,
                            HybridSearch::FullTextMemo &) {
        if (vector ? throwOnHybrid.load() : throwOnKeyword.load())
            throw std::runtime_error("the index went away");
        return HybridSearch::search(query, vector, snapshot);
    });
    QSignalSpy published(&m, &LibraryViewModel::resultsPublished);
    m.runSearch(QStringLiteral("pricing"), std::nullopt, s);
    waitUntil([&] { return published.size() == 2; });
    const QStringList shown = titles(m.cachedResults());
    ASSERT_EQ(shown.value(0), "Pricing pages");

    const struct {
        const char *name;
        bool keyword;
        bool hybrid;
        int passesPublished;
    } cases[] = {{"keyword pass", true, false, 0}, {"hybrid pass", false, true, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NotificationService::shared().clear();
        published.clear();
        throwOnKeyword = c.keyword;
        throwOnHybrid = c.hybrid;
        m.runSearch(QStringLiteral("pricing pages"), std::nullopt, s);
        waitUntil([&] { return banner().has_value(); });
        EXPECT_EQ(banner(), QStringLiteral("Couldn't search the library. Please try again."));
        QTest::qWait(100);
        EXPECT_EQ(published.size(), c.passesPublished);
        if (c.passesPublished == 0)
            EXPECT_EQ(titles(m.cachedResults()), shown);
        else
            EXPECT_EQ(titles(m.cachedResults()).value(0), "Pricing pages"); // the keyword results stay
    }
    EXPECT_TRUE(logText().contains("🔎 search failed: the index went away")) << logText().toStdString();

    // Ask's retrieval fails the ask, with its banner.
    NotificationService::shared().clear();
    throwOnKeyword = true;
    throwOnHybrid = true;
    m.ask()->askBrain(QStringLiteral("pricing"), s);
    waitUntil([&] { return m.ask()->runningAsks() == 0; });
    EXPECT_EQ(banner(), QStringLiteral("Couldn't reach AI. Please try again."));
    EXPECT_FALSE(m.ask()->showAsk());
    EXPECT_TRUE(logText().contains("askBrain ERROR: the index went away"));
    EXPECT_TRUE(stub.requests(Provider::ollama, Kind::chat).isEmpty());

    // The next search works again.
    throwOnKeyword = false;
    throwOnHybrid = false;
    published.clear();
    m.runSearch(QStringLiteral("gardening"), std::nullopt, s);
    waitUntil([&] { return published.size() == 2; });
    EXPECT_EQ(titles(m.cachedResults()).value(0), "Gardening");
}

TEST_F(LibraryTest, AskRetrievesOnASearchThreadInItsOrderOfSteps)
{
    seed({item("pricing", 10, {}, QStringLiteral("p"), true)});
    Store &s = open();
    LibraryViewModel &m = model();
    QThread *const mainThread = QThread::currentThread();
    // The search holds its thread until the main thread has turned its event
    // loop with the search under way; run on the main thread, it would wait in vain.
    QSemaphore mainTurned;
    std::atomic<int> onMainThread = 0;
    std::atomic<int> searches = 0;
    m.setSearchFunction([&](const QString &query, const LibraryViewModel::QueryVector &vector, const CaptureSnapshot &snapshot,
                            HybridSearch::FullTextMemo &) {
        if (QThread::currentThread() == mainThread)
            ++onMainThread;
        ++searches;
        mainTurned.tryAcquire(1, 5000);
        return HybridSearch::search(query, vector, snapshot);
    });
    m.ask()->askBrain(QStringLiteral("pricing"), s);
    waitUntil([&] { return searches.load() == 1; });
    EXPECT_EQ(m.ask()->runningAsks(), 1);
    mainTurned.release();
    waitUntil([&] { return m.ask()->runningAsks() == 0; });
    EXPECT_EQ(onMainThread.load(), 0);
    EXPECT_EQ(titles(m.ask()->askSources()), QStringList{"pricing"});
    EXPECT_EQ(m.ask()->streamedAnswer().isEmpty(), false);

    const QString log = logText();
    const QStringList steps{"askBrain START provider=ollama q=pricing", "askBrain embed step",
                            QStringLiteral("askBrain embed done (%1 dims)").arg(LocalEmbedder::vectorDimensions),
                            "askBrain context=1 captures", "askBrain SUCCESS citations=1"};
    qsizetype at = 0;
    for (const QString &step : steps) {
        const qsizetype found = log.indexOf(step, at);
        EXPECT_GE(found, 0) << step.toStdString() << "\n"
                            << log.toStdString();
        at = std::max(at, found);
    }
}

TEST_F(LibraryTest, KeysChangeNothingWhileTheCardListIsOffScreen)
{
    seed({item("one", 10, {"a"}), item("two", 20, {"b"})});
    Store &s = open();
    LibraryViewModel &m = model();
    m.bindSearch(s);
    waitUntil([&] { return m.cachedResults().size() == 2 && m.cachedTags().size() == 2; });
    EXPECT_TRUE(m.handleKey(LibraryRules::NavKey::down, true, false));
    EXPECT_EQ(m.keyboardIndex(), 0);

    // The canvas shows: the focus goes, and no key walks cards or tags unseen.
    m.setViewMode(LibraryViewModel::ViewMode::canvas);
    EXPECT_EQ(m.keyboardIndex(), std::nullopt);
    waitUntil([&] { return !m.keyHUDSymbol(); }, 2000);
    QList<QUrl> opened;
    for (LibraryRules::NavKey key : {LibraryRules::NavKey::right, LibraryRules::NavKey::left, LibraryRules::NavKey::down,
                                     LibraryRules::NavKey::up, LibraryRules::NavKey::returnKey})
        EXPECT_FALSE(m.handleKey(key, true, false, [&](const QUrl &u) { opened << u; }));
    EXPECT_EQ(m.activeTag(), std::nullopt);
    EXPECT_EQ(m.keyboardIndex(), std::nullopt);
    EXPECT_EQ(m.keyHUDSymbol(), std::nullopt);
    EXPECT_TRUE(opened.isEmpty());

    // Back on the list the keys walk again.
    m.setViewMode(LibraryViewModel::ViewMode::editorial);
    EXPECT_TRUE(m.handleKey(LibraryRules::NavKey::right, true, false));
    EXPECT_EQ(m.activeTag(), m.cachedTags().front());
}

TEST_F(LibraryTest, NoAIBannerFollowsTheProviderAndItsKeyInTheSecretService)
{
    if (handedToAProcessOfItsOwn())
        return;
    new PrivateSessionBus; // both kept until the process ends
    const PrivateSecretService *secrets = new PrivateSecretService;
    if (!secrets->isReady())
        GTEST_SKIP() << "no Secret Service could be started on a private bus";
    KeyStore::shared().setBackend(makeSecretServiceBackend(std::chrono::seconds(10)));
    LibraryViewModel &m = model();
    EXPECT_FALSE(m.noAIBanner()); // Ollama needs no key

    const struct {
        const char *step;
        std::function<void()> act;
        bool shown;
    } steps[] = {
        {"a provider that needs a key, none stored", [] { Provider::setCurrent(Provider::openrouter); }, true},
        {"its key saved", [] { EXPECT_TRUE(awaitTask(Provider(Provider::openrouter).setAPIKeyAsync(QStringLiteral("sk-or-v1-test")))); }, false},
        {"a key of blanks", [] { EXPECT_TRUE(awaitTask(Provider(Provider::openrouter).setAPIKeyAsync(QStringLiteral(" \n")))); }, true},
        {"another provider with a key", [] {
             EXPECT_TRUE(awaitTask(Provider(Provider::anthropic).setAPIKeyAsync(QStringLiteral("sk-ant-test"))));
             Provider::setCurrent(Provider::anthropic);
         },
         false},
        {"its key removed", [] { EXPECT_TRUE(awaitTask(Provider(Provider::anthropic).setAPIKeyAsync(std::nullopt))); }, true},
        {"back to Ollama", [] { Provider::setCurrent(Provider::ollama); }, false},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.step);
        step.act();
        waitUntil([&] { return m.noAIBanner() == step.shown; });
        EXPECT_EQ(m.noAIBanner(), step.shown);
    }
    // A window opened later reads the same.
    Provider::setCurrent(Provider::openrouter);
    LibraryViewModel later;
    waitUntil([&] { return later.noAIBanner(); });
    EXPECT_TRUE(later.noAIBanner());
}

TEST_F(LibraryTest, NoAIBannerWaitsForASilentKeyringWithoutHoldingTheMainThread)
{
    if (handedToAProcessOfItsOwn())
        return;
    new PrivateSessionBus; // kept until the process ends
    UnansweredSecretService silent;
    ASSERT_TRUE(silent.registerOn(QStringLiteral("stand-in-secrets")));
    KeyStore::shared().setBackend(makeSecretServiceBackend(std::chrono::milliseconds(1500)));

    int ticks = 0;
    QTimer timer;
    timer.setInterval(0);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start();
    Provider::setCurrent(Provider::openrouter);
    LibraryViewModel &m = model();
    waitUntil([&] { return silent.calls.load() > 0; });
    const int ticksAtCall = ticks;
    EXPECT_FALSE(m.noAIBanner()); // undecided while the keyring is silent
    EXPECT_EQ(m.keyReadError(), QString());
    // The read gives up, which says nothing about the key: the banner says the
    // key couldn't be read, not that there is none; the main thread ran meanwhile.
    waitUntil([&] { return !m.keyReadError().isEmpty(); }, 10000);
    EXPECT_TRUE(m.keyReadError().startsWith(QStringLiteral("Couldn't read the saved key: "))) << m.keyReadError().toStdString();
    EXPECT_FALSE(m.noAIBanner());
    EXPECT_GT(ticks, ticksAtCall);

    // Switching to Ollama while a read for another provider is pending: the
    // late answer of the older read does not bring the banner back.
    Provider::setCurrent(Provider::anthropic);
    QTest::qWait(50);
    Provider::setCurrent(Provider::ollama);
    waitUntil([&] { return !m.noAIBanner() && m.keyReadError().isEmpty(); });
    awaitTask(Provider(Provider::gemini).apiKeyAsync()); // answered after the pending reads, in order
    EXPECT_FALSE(m.noAIBanner());
    EXPECT_EQ(m.keyReadError(), QString());
}

TEST_F(LibraryTest, AKeyringThatCannotBeReadIsNotShownAsNoKey)
{
    auto backend = std::make_unique<MemoryKeyStoreBackend>();
    backend->shared->failReads = true;
    KeyStore::shared().setBackend(std::move(backend));
    Provider::setCurrent(Provider::openrouter);
    LibraryViewModel &m = model();
    waitUntil([&] { return !m.keyReadError().isEmpty(); });
    EXPECT_EQ(m.keyReadError(), QStringLiteral("Couldn't read the saved key: read refused"));
    EXPECT_FALSE(m.noKeyring());
    EXPECT_FALSE(m.noAIBanner());
    // A provider that needs no key: nothing to read, nothing to say.
    Provider::setCurrent(Provider::ollama);
    waitUntil([&] { return m.keyReadError().isEmpty(); });
    EXPECT_EQ(m.keyReadError(), QString());
    EXPECT_FALSE(m.noAIBanner());
}

// No keyring service at all, through the real key store: a session bus
// without a Secret Service, or no session bus. The banner says that one is
// needed, neither that there is no key nor the bus's words (those go to the log).
class LibraryWithoutKeyringService : public LibraryTest, public ::testing::WithParamInterface<NoKeyringService> {
protected:
    void SetUp() override
    {
        if (!hasThisProcessToItself())
            return; // the test hands itself to a process of its own
        ASSERT_TRUE(useNoKeyringService(GetParam()));
        LibraryTest::SetUp();
    }
};

TEST_P(LibraryWithoutKeyringService, TheBannerSaysAKeyringServiceIsNeeded)
{
    if (handedToAProcessOfItsOwn())
        return;
    KeyStore::shared().setBackend(makeSecretServiceBackend(std::chrono::seconds(10)));
    Provider::setCurrent(Provider::openrouter);
    LibraryViewModel &m = model();
    waitUntil([&] { return !m.keyReadError().isEmpty(); }, 15000);
    EXPECT_TRUE(m.noKeyring());
    EXPECT_EQ(m.keyReadError(), QStringLiteral("Saving an API key needs a keyring service: start GNOME Keyring or KWallet."));
    EXPECT_FALSE(m.noAIBanner());
    Provider::setCurrent(Provider::ollama);
    waitUntil([&] { return m.keyReadError().isEmpty(); });
    EXPECT_FALSE(m.noKeyring());
    EXPECT_FALSE(m.noAIBanner());
}

INSTANTIATE_TEST_SUITE_P(NoKeyring, LibraryWithoutKeyringService,
                         ::testing::Values(NoKeyringService::busWithoutOne, NoKeyringService::noSessionBus),
                         [](const auto &info) { return noKeyringServiceName(info.param); });

} // namespace
