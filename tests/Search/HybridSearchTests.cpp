#include "Search/HybridSearch.h"
#include "Search/FullTextIndex.h"

#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <functional>
#include <future>
#include <random>
#include <set>

namespace {

using HybridSearch::ScreenshotMatch;
using Kind = Capture::Kind;

// A 2-D unit vector whose cosine with the query axis (1, 0) is c.
std::vector<float> atCosine(float c)
{
    return {c, std::sqrt(1.0f - c * c)};
}
const std::vector<float> queryAxis{1.0f, 0.0f};

Capture capture(QString raw, Kind kind = Kind::rawText, std::optional<std::vector<float>> embedding = std::nullopt)
{
    Capture c(std::move(raw), kind);
    c.embedding = std::move(embedding);
    return c;
}

Capture screenshot(QString pageText, int minutesOld = 0)
{
    Capture c(QString(), Kind::screenshot);
    c.pageText = std::move(pageText);
    c.createdAt = QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC).addSecs(-60 * minutesOld);
    return c;
}

std::vector<QUuid> idsOf(std::initializer_list<const Capture *> captures)
{
    std::vector<QUuid> ids;
    for (const Capture *c : captures)
        ids.push_back(c->id);
    return ids;
}

// The snapshot the store publishes for this list, its vectors laid out with
// the given length. With `reversedRows` the matrix holds the captures in the
// opposite order, as slots of a long-edited matrix need not follow the list.
CaptureSnapshot snapshotOf(const std::vector<Capture> &captures, size_t dimension = EmbeddingMatrix::defaultDimension,
                           bool reversedRows = false)
{
    CaptureSnapshot snapshot;
    const size_t n = captures.size();
    const auto rowOf = [&](size_t position) { return reversedRows ? n - 1 - position : position; };
    std::vector<Capture> byRow(n);
    snapshot.facts.resize(n);
    snapshot.positions.resize(n);
    CaptureSlots::Editor slotEditor(snapshot.captureSlots);
    for (size_t p = 0; p < n; ++p) {
        byRow[rowOf(p)] = captures[p];
        snapshot.facts[p].matrixRow = quint32(rowOf(p));
        snapshot.facts[p].createdAt = captures[p].createdAt.toMSecsSinceEpoch();
        snapshot.positions[rowOf(p)] = quint32(p);
        slotEditor.set(rowOf(p), std::make_shared<const Capture>(captures[p]));
    }
    snapshot.captureSlots = slotEditor.finish();
    snapshot.embeddings = EmbeddingMatrix(byRow, dimension);
    return snapshot;
}

std::vector<QUuid> idsAt(const CaptureSnapshot &snapshot, const std::vector<size_t> &positions)
{
    std::vector<QUuid> ids;
    for (size_t p : positions)
        ids.push_back(snapshot.at(p).id);
    return ids;
}

// Searches `given` as a whole snapshot, and again as the masked captures of a
// snapshot that also holds `others` between them (a tag filter over the
// library) with its matrix rows in another order: the two must agree.
// Returns the ids found.
std::vector<QUuid> searchIds(const QString &query, const HybridSearch::QueryVector &vector,
                             const std::vector<Capture> &given, const std::vector<Capture> &others = {})
{
    const size_t dimension = vector && !vector->empty() ? vector->size() : EmbeddingMatrix::defaultDimension;
    const CaptureSnapshot whole = snapshotOf(given, dimension);
    const std::vector<QUuid> ids = idsAt(whole, HybridSearch::search(query, vector, whole));

    std::vector<Capture> mixed;
    std::vector<bool> covered;
    for (size_t i = 0; i < std::max(given.size(), others.size()); ++i) {
        if (i < others.size()) {
            mixed.push_back(others[i]);
            covered.push_back(false);
        }
        if (i < given.size()) {
            mixed.push_back(given[i]);
            covered.push_back(true);
        }
    }
    const CaptureSnapshot library = snapshotOf(mixed, dimension, true);
    HybridSearch::RowMask mask(mixed.size(), 0);
    for (size_t p = 0; p < mixed.size(); ++p)
        mask[library.matrixRow(p)] = covered[p] ? 1 : 0;
    EXPECT_EQ(idsAt(library, HybridSearch::search(query, vector, library, mask)), ids) << "masked";
    return ids;
}

std::vector<Capture> without(const std::vector<Capture> &all, const std::vector<Capture> &given)
{
    std::set<QUuid> skip;
    for (const Capture &c : given)
        skip.insert(c.id);
    std::vector<Capture> out;
    for (const Capture &c : all) {
        if (!skip.count(c.id))
            out.push_back(c);
    }
    return out;
}

// A real database file set up as the application does, one per test.
class HybridSearchDatabaseTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        Database::setup(m_dir.filePath(QStringLiteral("data/tovi.db")));
    }
    void TearDown() override { Database::close(); }

    static void store(const std::vector<Capture> &captures)
    {
        Database::pool()->write([&](Connection &c) {
            for (const Capture &capture : captures)
                CaptureRecord::insert(c, capture);
        });
    }

private:
    QTemporaryDir m_dir;
};

TEST(HybridSearchTests, CutsTextIntoTerms)
{
    struct Case {
        QString text;
        QStringList pieces;     // terms()
        QStringList queryTerms; // lowercased, one-character pieces dropped
    };
    const Case cases[] = {
        {"Solar panel-cost 2", {"Solar", "panel", "cost", "2"}, {"solar", "panel", "cost"}},
        {"", {}, {}},
        {"???  ...", {}, {}},
        {"a b c", {"a", "b", "c"}, {}},
        {"tea tea", {"tea", "tea"}, {"tea", "tea"}},
        // clang-format off
        {QString::fromUtf8("ÉCOLE d’été"), {QString::fromUtf8("ÉCOLE"), "d", QString::fromUtf8("été")},
         {QString::fromUtf8("école"), QString::fromUtf8("été")}},
        // clang-format on
        // A letter with a combining accent is one character, led by a letter.
        {QString::fromUtf8("cafe\u0301 x"), {QString::fromUtf8("cafe\u0301"), "x"}, {QString::fromUtf8("cafe\u0301")}},
        // Emoji and symbols separate; other scripts and numeric characters join.
        // clang-format off
        {QString::fromUtf8("tea☕time $5 東京 v2½"), {"tea", "time", "5", QString::fromUtf8("東京"), QString::fromUtf8("v2½")},
         {"tea", "time", QString::fromUtf8("東京"), QString::fromUtf8("v2½")}},
        // clang-format on
        // Full lower-case mapping may lengthen the text but not the count of characters.
        {QString::fromUtf8("İz"), {QString::fromUtf8("İz")}, {QString::fromUtf8("i\u0307z")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(HybridSearch::terms(c.text), c.pieces);
        EXPECT_EQ(HybridSearch::queryTerms(c.text), c.queryTerms);
    }
}

TEST(HybridSearchTests, GatesTheQueryVector)
{
    struct Case {
        const char *query;
        bool withVector;
        bool uses;
    };
    const Case cases[] = {
        {"tea", true, false},
        {"bike", true, false},
        {"bikes", true, true},
        {"red tea", true, true},
        {"ai", true, false},
        {"???", true, true},
        {"a b c", true, true},
        {"bike lane", true, true},
        {"bikes", false, false},
        {"Été", true, false},
        {"été!", true, false},
        {"a", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(HybridSearch::usesVectors(QString::fromUtf8(c.query), c.withVector), c.uses);
    }
}

TEST(HybridSearchTests, BuildsTheMatchExpressionFromTermsOnly)
{
    struct Case {
        const char *query;
        std::optional<QString> expression;
    };
    const Case cases[] = {
        {"Solar panel-cost 2", QStringLiteral("solar* OR panel* OR cost*")},
        {"a b", std::nullopt},
        {"   ", std::nullopt},
        {"\"quoted\" OR (NOT) pageTitle:x* NEAR", QStringLiteral("quoted* OR or* OR not* OR pagetitle* OR near*")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(FullTextIndex::matchExpression(QString::fromUtf8(c.query)), c.expression);
    }
}

TEST(HybridSearchTests, RanksByThresholdedCosine)
{
    struct Case {
        const char *name;
        std::vector<std::optional<std::vector<float>>> vectors;
        std::vector<float> query;
        std::vector<size_t> expected; // positions in vectors
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {"best 0.5: threshold 0.35", {atCosine(0.36f), atCosine(0.5f), atCosine(0.34f)}, queryAxis, {1, 0}},
        {"best 0.9: threshold about 0.54", {atCosine(0.53f), atCosine(0.9f), atCosine(0.55f)}, queryAxis, {1, 2}},
        {"nothing above 0.35", {atCosine(0.3f), atCosine(0.1f)}, queryAxis, {}},
        {"equal scores keep the given order", {atCosine(0.8f), atCosine(0.5f), atCosine(0.8f)}, queryAxis, {0, 2, 1}},
        {"absent, empty and other-length vectors never come",
         {std::nullopt, std::vector<float>{}, std::vector<float>{1.0f, 0.0f, 0.0f}, atCosine(0.7f)},
         queryAxis,
         {3}},
        {"not-a-number scores are dropped", {std::vector<float>{nan, 1.0f}, atCosine(0.7f)}, queryAxis, {1}},
        {"empty query vector", {atCosine(0.9f)}, {}, {}},
        {"zero query vector", {atCosine(0.9f)}, {0.0f, 0.0f}, {}},
        {"zero capture vector", {std::vector<float>{0.0f, 0.0f}, atCosine(0.9f)}, queryAxis, {1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Capture> captures;
        for (const auto &v : c.vectors)
            captures.push_back(capture(QStringLiteral("x"), Kind::url, v));
        std::vector<QUuid> expected;
        for (size_t i : c.expected)
            expected.push_back(captures[i].id);
        EXPECT_EQ(HybridSearch::vectorSearch(c.query, captures), expected);
    }
}

TEST(HybridSearchTests, FusesRanksReciprocally)
{
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), c = QUuid::createUuid(), d = QUuid::createUuid();
    struct Case {
        const char *name;
        std::vector<QUuid> lexical;
        std::vector<QUuid> vector;
        std::vector<QUuid> expected;
    };
    const Case cases[] = {
        {"first in both lists scores 2/61 and leads", {b, a, c}, {a, d}, {a, b, d, c}},
        {"no lexical hits: the vector order", {}, {c, a, d, b}, {c, a, d, b}},
        {"no vector hits: the lexical order", {d, c}, {}, {d, c}},
        {"equal sums keep first appearance", {a}, {b}, {a, b}},
        {"nothing", {}, {}, {}},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(HybridSearch::reciprocalRankFusion(t.lexical, t.vector, 60.0), t.expected);
    }

    // The shares are 1 / (rank + 1 + k): b at lexical rank 60 and vector rank
    // 61 collects 1/121 + 1/122, just above a's 1/61 at lexical rank 0 (with
    // 1 / (rank + k) it would fall just below).
    std::vector<QUuid> lexical{a}, vector;
    for (int i = 1; i < 60; ++i)
        lexical.push_back(QUuid::createUuid());
    lexical.push_back(b);
    for (int i = 0; i < 61; ++i)
        vector.push_back(QUuid::createUuid());
    vector.push_back(b);
    const auto fused = HybridSearch::reciprocalRankFusion(lexical, vector, 60.0);
    ASSERT_EQ(fused.size(), 122u);
    EXPECT_EQ(fused[0], b);
    EXPECT_EQ(fused[1], a);
}

TEST(HybridSearchTests, MatchesScreenshotsByTerms)
{
    Capture full = screenshot(QStringLiteral("Install the SOLAR panel"), 30);
    Capture olderPartial = screenshot(QStringLiteral("solar"), 20);
    Capture newerPartial = screenshot(QStringLiteral("Solar farm"), 10);
    Capture none = screenshot(QStringLiteral("grocery list"));
    Capture titled = screenshot(QString(), 40);
    titled.pageText.reset();
    titled.title = QStringLiteral("Panel   wiring");
    const std::vector<Capture> shots{olderPartial, none, full, newerPartial, titled};

    const std::vector<ScreenshotMatch> expected{
        {full.id, 2, 2}, {newerPartial.id, 1, 2}, {olderPartial.id, 1, 2}, {titled.id, 1, 2}};
    EXPECT_EQ(HybridSearch::screenshotMatches(QStringLiteral("solar panel"), shots), expected);

    struct Case {
        const char *name;
        Capture capture;
        QStringList terms;
        std::optional<ScreenshotMatch> expected;
    };
    Capture untitled = screenshot(QString());
    untitled.pageText.reset();
    Capture text = capture(QStringLiteral("solar"), Kind::rawText);
    Capture accented = screenshot(QString::fromUtf8("RÉSUMÉ d'ÉTÉ"));
    const Case cases[] = {
        {"a repeated term counts each time", full, {"solar", "solar", "wind"}, ScreenshotMatch{full.id, 2, 3}},
        {"accented text is lowercased fully", accented, {QString::fromUtf8("été"), "sum"}, ScreenshotMatch{accented.id, 2, 2}},
        {"an untitled screenshot answers to its title", untitled, {"screenshot"}, ScreenshotMatch{untitled.id, 1, 1}},
        {"no term found", none, {"solar"}, std::nullopt},
        {"not a screenshot", text, {"solar"}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HybridSearch::matchScreenshot(c.capture, c.terms), c.expected);
    }
    EXPECT_TRUE(HybridSearch::screenshotMatches(QStringLiteral("? !"), shots).empty());
}

TEST(HybridSearchTests, BlankQueryReturnsTheCoveredRowsUnchanged)
{
    // No database is open: a blank query must not need one.
    const CaptureSnapshot snapshot = snapshotOf({capture("one", Kind::rawText, atCosine(0.9f)), screenshot("two"),
                                                 capture("three"), capture("four")},
                                                2, true);
    int reads = 0;
    const HybridSearch::PoolSource counting = [&] {
        ++reads;
        return Database::pool();
    };
    for (const QString &query : {QString(), QStringLiteral("   "), QString::fromUtf8(" \t\n\r\u2028\u2029\u00a0\u0085")}) {
        EXPECT_EQ(HybridSearch::search(query, queryAxis, snapshot, {}, counting), (std::vector<size_t>{0, 1, 2, 3}));
        // Rows are reversed: the mask covers positions 1 and 3.
        EXPECT_EQ(HybridSearch::search(query, std::nullopt, snapshot, {1, 0, 1, 0}, counting),
                  (std::vector<size_t>{1, 3}));
    }
    EXPECT_EQ(reads, 0);
}

TEST(HybridSearchTests, TagMaskCoversTheCapturesWithTheTag)
{
    Capture a = capture("a"), b = capture("b"), c = capture("c");
    a.tags = {QStringLiteral("tech"), QStringLiteral("life")};
    c.tags = {QStringLiteral("Tech")};
    const CaptureSnapshot snapshot = snapshotOf({a, b, c}, EmbeddingMatrix::defaultDimension, true);
    EXPECT_EQ(HybridSearch::tagMask(snapshot, QStringLiteral("tech")), (HybridSearch::RowMask{0, 0, 1}));
    EXPECT_EQ(HybridSearch::tagMask(snapshot, QStringLiteral("none")), (HybridSearch::RowMask{0, 0, 0}));
}

TEST_F(HybridSearchDatabaseTest, ReadsTheIndexWithColumnWeights)
{
    // One capture per column holding the term: the same lengths, so only the
    // weight of the column decides.
    Capture inTitle = capture(QString()), inText = capture(QString()), inRaw = capture(QStringLiteral("zebra")),
            inPrinciple = capture(QString()), inTags = capture(QString());
    inTitle.pageTitle = QStringLiteral("zebra");
    inText.pageText = QStringLiteral("zebra");
    inPrinciple.principle = QStringLiteral("zebra");
    inTags.tags = {QStringLiteral("zebra")};
    inTags.tagsText = QStringLiteral("zebra");
    store({inText, inRaw, inTags, inTitle, inPrinciple});
    EXPECT_EQ(FullTextIndex::lexicalSearch(QStringLiteral("Zebra"), 100),
              idsOf({&inPrinciple, &inTitle, &inTags, &inRaw, &inText}));
    EXPECT_EQ(FullTextIndex::lexicalSearch(QStringLiteral("zeb"), 2), idsOf({&inPrinciple, &inTitle}));
}

TEST_F(HybridSearchDatabaseTest, ReadsNothingWithoutTermsAndSkipsBadIds)
{
    Capture good = capture(QStringLiteral("quoted near the end"));
    Capture badId = capture(QStringLiteral("quoted"));
    store({good, badId});
    Database::pool()->write([&](Connection &c) {
        c.execute(QStringLiteral("UPDATE captures SET id = 'not-a-uuid' WHERE id = ?"), {CaptureRecord::idText(badId.id)});
    });

    int reads = 0;
    const HybridSearch::PoolSource counting = [&] {
        ++reads;
        return Database::pool();
    };
    for (const char *query : {"a b", "", "?!", "x"}) {
        SCOPED_TRACE(query);
        EXPECT_TRUE(FullTextIndex::lexicalSearch(QString::fromUtf8(query), 100, counting).empty());
    }
    EXPECT_EQ(reads, 0);

    // FTS5 syntax typed by the user is only letters to the index.
    EXPECT_EQ(FullTextIndex::lexicalSearch(QStringLiteral("\"quoted\" (NEAR"), 100, counting), idsOf({&good}));
    EXPECT_EQ(reads, 1);
}

TEST_F(HybridSearchDatabaseTest, FailedReadsLeaveTheLexicalListEmpty)
{
    Capture text = capture(QStringLiteral("solar power notes"), Kind::rawText, atCosine(0.8f));
    Capture shot = screenshot(QStringLiteral("solar power"));
    store({text, shot});
    const std::vector<Capture> given{text, shot};
    ASSERT_EQ(searchIds(QStringLiteral("solar power"), std::nullopt, given), idsOf({&shot, &text}));

    struct Case {
        const char *name;
        std::function<void()> breakIt;
    };
    const Case cases[] = {
        {"index dropped", [] { Database::pool()->write([](Connection &c) { c.execute(QStringLiteral("DROP TABLE captures_fts")); }); }},
        {"database closed", [] { Database::close(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.breakIt();
        EXPECT_TRUE(FullTextIndex::lexicalSearch(QStringLiteral("solar"), 100).empty());
        // Only the vector and screenshot steps answer.
        EXPECT_EQ(searchIds(QStringLiteral("solar power"), std::nullopt, given), idsOf({&shot}));
        EXPECT_EQ(searchIds(QStringLiteral("solar power"), queryAxis, given), idsOf({&shot, &text}));
    }
}

TEST_F(HybridSearchDatabaseTest, UsesVectorsOnlyPastTheGate)
{
    // Found only by its vector; the others by their words, and lower by their vectors.
    Capture byMeaning = capture(QStringLiteral("cycling commute"), Kind::rawText, atCosine(0.9f));
    Capture teaNote = capture(QStringLiteral("red tea leaves"), Kind::rawText, atCosine(0.6f));
    Capture bikeNote = capture(QStringLiteral("bike bikes lane"), Kind::rawText, atCosine(0.6f));
    Capture aiNote = capture(QStringLiteral("ai models"));
    store({byMeaning, teaNote, bikeNote, aiNote});
    const std::vector<Capture> given{byMeaning, teaNote, bikeNote, aiNote};

    struct Case {
        const char *query;
        std::vector<QUuid> expected;
    };
    // The vector ranking is byMeaning, teaNote, bikeNote (equal scores keep the given order).
    const Case cases[] = {
        {"tea", idsOf({&teaNote})},
        {"bike", idsOf({&bikeNote})},
        {"bikes", idsOf({&bikeNote, &byMeaning, &teaNote})},   // 1/61 + 1/63, 1/61, 1/62
        {"red tea", idsOf({&teaNote, &byMeaning, &bikeNote})}, // 1/61 + 1/62, 1/61, 1/63
        {"ai", idsOf({&aiNote})},
        {"???", idsOf({&byMeaning, &teaNote, &bikeNote})},
        {"b c", idsOf({&byMeaning, &teaNote, &bikeNote})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(searchIds(QString::fromUtf8(c.query), queryAxis, given), c.expected);
    }
    // Without a query vector the one-letter words find nothing at all.
    EXPECT_TRUE(searchIds(QStringLiteral("b c"), std::nullopt, given).empty());
}

// The library searches a query by its words, then again with its vector:
// the second search takes the words' ranking from the memo and reads nothing,
// and ranks as a search that read the index itself.
TEST_F(HybridSearchDatabaseTest, TheMemoCarriesTheFullTextRankingToTheSameQuerysSearchWithItsVector)
{
    Capture byMeaning = capture(QStringLiteral("cycling commute"), Kind::rawText, atCosine(0.9f));
    Capture teaNote = capture(QStringLiteral("red tea leaves"), Kind::rawText, atCosine(0.6f));
    Capture bikeNote = capture(QStringLiteral("bike bikes lane"), Kind::rawText, atCosine(0.6f));
    store({byMeaning, teaNote, bikeNote});
    const CaptureSnapshot snapshot = snapshotOf({byMeaning, teaNote, bikeNote}, queryAxis.size());
    int reads = 0;
    const HybridSearch::PoolSource counting = [&] {
        ++reads;
        return Database::pool();
    };

    for (const char *query : {"bikes", "red tea", "nothing matches"}) {
        SCOPED_TRACE(query);
        const QString q = QString::fromUtf8(query);
        reads = 0;
        HybridSearch::FullTextMemo memo;
        const auto byWords = HybridSearch::search(q, std::nullopt, snapshot, {}, counting, &memo);
        EXPECT_EQ(reads, 1);
        const auto withVector = HybridSearch::search(q, queryAxis, snapshot, {}, counting, &memo);
        const bool matched = !byWords.empty();
        EXPECT_EQ(reads, matched ? 1 : 2) << "a ranking with no match is read again";
        EXPECT_EQ(withVector, HybridSearch::search(q, queryAxis, snapshot));
    }
}

TEST_F(HybridSearchDatabaseTest, OrdersScreenshotsAroundTheFusedRanking)
{
    Capture fullShot = screenshot(QStringLiteral("solar panel invoice"), 50);
    Capture olderPartial = screenshot(QStringLiteral("solar only"), 40);
    Capture newerPartial = screenshot(QStringLiteral("panel only"), 10);
    Capture missingShot = screenshot(QStringLiteral("grocery list"));
    // Its vector is the best of all, but a screenshot never enters the vector ranking.
    missingShot.embedding = atCosine(1.0f);
    Capture lexicalBest = capture(QStringLiteral("solar panel solar panel"), Kind::url, atCosine(0.2f));
    Capture both = capture(QStringLiteral("panel maintenance"), Kind::url, atCosine(0.95f));
    Capture lexicalLast = capture(QStringLiteral("a solar roof on an old barn"), Kind::url, atCosine(0.2f));
    Capture vectorOnly = capture(QStringLiteral("photovoltaics"), Kind::rawText, atCosine(0.9f));
    Capture unrelated = capture(QStringLiteral("gardening"), Kind::rawText, atCosine(0.1f));
    // In the table, best by full text, but not given (outside a tag filter, say).
    Capture elsewhere = capture(QStringLiteral("x"));
    elsewhere.principle = QStringLiteral("solar panel");
    Capture elsewhereToo = elsewhere;
    elsewhereToo.id = QUuid::createUuid();
    std::vector<Capture> table{fullShot, olderPartial, newerPartial, missingShot, lexicalBest, both,
                               lexicalLast, vectorOnly, unrelated, elsewhere, elsewhereToo};
    for (int i = 0; i < 12; ++i)
        table.push_back(capture(QStringLiteral("filler words %1").arg(i)));
    store(table);
    const std::vector<Capture> given{olderPartial, unrelated, lexicalLast, vectorOnly, fullShot,
                                     both, lexicalBest, newerPartial, missingShot};

    const auto lexical = FullTextIndex::lexicalSearch(QStringLiteral("solar panel"), 100);
    ASSERT_EQ(lexical.size(), 8u);
    ASSERT_EQ(std::set<QUuid>(lexical.begin(), lexical.begin() + 2), (std::set<QUuid>{elsewhere.id, elsewhereToo.id}));

    // Without a vector: full screenshots, the full-text order, partial screenshots newest first.
    EXPECT_EQ(searchIds(QStringLiteral("solar panel"), std::nullopt, given, without(table, given)),
              idsOf({&fullShot, &lexicalBest, &both, &lexicalLast, &newerPartial, &olderPartial}));

    // With one, the dropped captures still hold lexical ranks 0 and 1: both
    // scores 1/61 + 1/64, vectorOnly 1/62, lexicalBest 1/63, lexicalLast 1/65.
    EXPECT_EQ(searchIds(QStringLiteral("solar panel"), queryAxis, given, without(table, given)),
              idsOf({&fullShot, &both, &vectorOnly, &lexicalBest, &lexicalLast, &newerPartial, &olderPartial}));
}

TEST_F(HybridSearchDatabaseTest, AppliesTheRowLimitBeforeFiltering)
{
    // 150 captures of equal length; capture i holds the word i + 1 times, so
    // the full-text order is by i descending.
    std::vector<Capture> table;
    for (int i = 0; i < 150; ++i) {
        QStringList words;
        for (int w = 0; w < 150; ++w)
            words.append(w <= i ? QStringLiteral("zebra") : QStringLiteral("filler"));
        table.push_back(capture(words.join(QLatin1Char(' '))));
    }
    // The ten best are screenshots: their text is indexed but they leave the
    // ranking, and nothing moves up to fill their places.
    for (int i = 140; i < 150; ++i)
        table[size_t(i)].kind = Kind::screenshot;
    store(table);

    std::vector<Capture> given;
    for (int i = 0; i < 150; ++i) {
        if (i < 50 || i >= 100)
            given.push_back(table[size_t(i)]);
    }
    std::vector<QUuid> expected;
    for (int i = 139; i >= 100; --i)
        expected.push_back(table[size_t(i)].id);
    // The screenshots' own text (raw only) holds no term for the screenshot step.
    EXPECT_EQ(searchIds(QStringLiteral("zebra"), std::nullopt, given, without(table, given)), expected);
    EXPECT_EQ(FullTextIndex::lexicalSearch(QStringLiteral("zebra"), 100).size(), 100u);
}

TEST_F(HybridSearchDatabaseTest, SearchesOneSnapshotFromSeveralThreads)
{
    std::vector<Capture> captures;
    for (int i = 0; i < 40; ++i) {
        std::vector<float> v(EmbeddingMatrix::defaultDimension, 0.0f);
        v[0] = 1.0f;
        v[size_t(1 + i)] = float(i) / 10.0f;
        Capture c = i % 5 == 0 ? screenshot(QStringLiteral("harbour photo %1").arg(i))
                               : capture(QStringLiteral("harbour note %1").arg(i));
        c.embedding = v;
        captures.push_back(c);
    }
    store(captures);
    std::vector<float> query(EmbeddingMatrix::defaultDimension, 0.0f);
    query[0] = 1.0f;
    const auto snapshot = std::make_shared<const CaptureSnapshot>(snapshotOf(captures));
    const QStringList queries{"harbour notes", "harbour", "boats at sea", "ha", "note 1"};
    std::vector<std::vector<size_t>> expected;
    for (const QString &q : queries) {
        expected.push_back(HybridSearch::search(q, query, *snapshot));
        EXPECT_FALSE(expected.back().empty()) << q.toStdString();
    }
    // Readers of the pool on worker threads, all at once, while the main thread
    // goes on writing.
    std::vector<std::future<bool>> workers;
    for (int t = 0; t < 6; ++t) {
        workers.push_back(std::async(std::launch::async, [&, t] {
            bool same = true;
            for (int round = 0; round < 20; ++round) {
                const qsizetype i = (t + round) % queries.size();
                same = same && HybridSearch::search(queries[i], query, *snapshot) == expected[size_t(i)];
            }
            return same;
        }));
    }
    for (int i = 0; i < 20; ++i)
        store({capture(QStringLiteral("unrelated %1").arg(i))});
    for (auto &w : workers)
        EXPECT_TRUE(w.get());
}

TEST_F(HybridSearchDatabaseTest, IndexFirstStatementGivesTheJoinedStatementsIdsInOrder)
{
    // Many exact ties: groups of captures with the same texts, stored in a
    // shuffled order, with rows later updated and deleted so row ids have gaps
    // and no longer follow the insertion order.
    std::vector<Capture> table;
    const QStringList texts{"solar panel", "solar", "solaris software", "social solar panels", "sonnet",
                            "panel solar solar", "so so", "soap", "unrelated words"};
    for (int copy = 0; copy < 30; ++copy) {
        for (const QString &text : texts) {
            Capture c = capture(text);
            if (copy % 3 == 0)
                c.pageTitle = QStringLiteral("solar title");
            if (copy % 4 == 1)
                c.principle = QStringLiteral("panels of the solar kind");
            table.push_back(c);
        }
    }
    std::mt19937 shuffle(7);
    std::shuffle(table.begin(), table.end(), shuffle);
    store(table);
    Database::pool()->write([&](Connection &c) {
        for (size_t i = 0; i < table.size(); i += 7)
            CaptureRecord::remove(c, table[i].id);
        for (size_t i = 3; i < table.size(); i += 11) {
            Capture changed = table[i];
            changed.pageText = QStringLiteral("now about solar power");
            CaptureRecord::remove(c, changed.id);
            CaptureRecord::insert(c, changed); // a new row id
        }
    });
    const std::vector<double> scores = Database::pool()->read([](Connection &c) {
        std::vector<double> out;
        Statement s = c.prepare(QStringLiteral("SELECT bm25(captures_fts, 5.0, 1.0, 3.0, 10.0, 4.0) "
                                               "FROM captures_fts WHERE captures_fts MATCH 'so*'"));
        while (s.step())
            out.push_back(s.real(0));
        return out;
    });
    ASSERT_GT(scores.size(), 200u);
    ASSERT_LT(std::set<double>(scores.begin(), scores.end()).size(), 40u); // many ties

    const HybridSearch::PoolSource pool(&Database::pool);
    for (const char *q : {"so", "sol", "solar", "solar pa", "solar panel", "pa", "soc sonnet", "nothing here",
                          "what is the best solar panel of the kind", "are the panels of a solar title so good for soap"}) {
        for (qint64 limit : {1, 7, 100, 1000}) {
            SCOPED_TRACE(std::string(q) + " limit " + std::to_string(limit));
            const auto fast = FullTextIndex::lexicalSearch(QString::fromUtf8(q), limit, pool);
            const auto joined =
                FullTextIndex::lexicalSearch(QString::fromUtf8(q), limit, pool, FullTextIndex::joinFirstLexicalStatement());
            EXPECT_EQ(fast, joined);
            if (QByteArray(q) != "nothing here") {
                EXPECT_FALSE(fast.empty());
            }
            // Read in row id ranges and merged: on several connections at
            // once, and one range after another in reads of their own.
            for (int parts : {2, 3, 7}) {
                EXPECT_EQ(FullTextIndex::lexicalSearchInParts(QString::fromUtf8(q), limit, pool, parts), joined)
                    << parts << " parts";
                EXPECT_EQ(FullTextIndex::lexicalSearchInParts(QString::fromUtf8(q), limit, pool, parts, [](int) {}), joined)
                    << parts << " parts one after another";
            }
        }
    }

    // Row ids spread as in a library of tens of thousands: the search's own
    // read splits, and still gives the joined statement's ids in order.
    Database::pool()->write([&](Connection &c) {
        qint64 moved = 30'000;
        for (size_t i = 1; i < table.size(); i += 5)
            c.execute(QStringLiteral("UPDATE captures SET rowid = ? WHERE id = ?"),
                      {moved += 1 + qint64(i % 3) * 1000, CaptureRecord::idText(table[i].id)});
    });
    ASSERT_GT(Database::pool()->read([](Connection &c) {
        return c.firstInteger(QStringLiteral("SELECT max(rowid) - min(rowid) FROM captures")).value_or(0);
    }),
              20'000);
    for (const char *q : {"so", "solar pa", "panel", "what is the best solar panel of the kind"}) {
        for (qint64 limit : {1, 7, 100}) {
            SCOPED_TRACE(std::string(q) + " limit " + std::to_string(limit) + " spread");
            const auto joined =
                FullTextIndex::lexicalSearch(QString::fromUtf8(q), limit, pool, FullTextIndex::joinFirstLexicalStatement());
            EXPECT_FALSE(joined.empty());
            EXPECT_EQ(FullTextIndex::lexicalSearch(QString::fromUtf8(q), limit, pool), joined);
        }
    }
}

// Questions of six to ten words over texts with the word frequencies of real
// text: their common words match nearly every capture and weigh almost
// nothing, their rare words decide. The split read stops reading a row once
// it cannot reach the kept best; it must still give the joined statement's
// ids in its order, at every limit.
TEST_F(HybridSearchDatabaseTest, QuestionsGiveTheJoinedStatementsIdsInOrder)
{
    const unsigned seed = 20261217;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // By frequency: a word comes about 1 / (its rank + 1) as often as the first.
    const QStringList words = QStringLiteral(
                                  // clang-format off
        "the of and to in a is that for it as was with be by on not this are or from at what how why which can do "
        "does best way time new people more about solar panel compound interest pricing strategy product savings "
        "team founder market growth habit memory energy battery climate rates prices falling grow decide small")
                                  // clang-format on
                                  .split(QLatin1Char(' '));
    std::vector<double> cumulative;
    double sum = 0;
    for (qsizetype r = 0; r < words.size(); ++r)
        cumulative.push_back(sum += 1.0 / double(r + 1));
    const auto text = [&](int count) {
        QStringList out;
        std::uniform_real_distribution<double> u(0.0, sum);
        for (int i = 0; i < count; ++i) {
            const auto at = std::lower_bound(cumulative.begin(), cumulative.end(), u(random)) - cumulative.begin();
            out.append(words[std::min<qsizetype>(at, words.size() - 1)]);
        }
        return out.join(QLatin1Char(' '));
    };
    std::vector<Capture> table;
    for (int i = 0; i < 1500; ++i) {
        Capture c = capture(text(3 + int(random() % 30)));
        if (i % 3 == 0)
            c.pageTitle = text(2 + int(random() % 6));
        if (i % 2 == 0)
            c.pageText = text(20 + int(random() % 300));
        if (i % 4 == 1)
            c.principle = text(5 + int(random() % 25));
        if (i % 5 == 0)
            c.tagsText = text(1 + int(random() % 2));
        table.push_back(c);
    }
    store(table);
    // Row ids spread as in a library of tens of thousands: the search's own read splits.
    Database::pool()->write([&](Connection &c) {
        for (size_t i = 0; i < table.size(); i += 3)
            c.execute(QStringLiteral("UPDATE captures SET rowid = ? WHERE id = ?"),
                      {qint64(40'000 + i * 20), CaptureRecord::idText(table[i].id)});
    });
    const auto matching = [](const char *expression) {
        return Database::pool()->read([&](Connection &c) {
            return c.firstInteger(QStringLiteral("SELECT count(*) FROM captures_fts WHERE captures_fts MATCH ?"),
                                  {QString::fromUtf8(expression)})
                .value_or(0);
        });
    };
    ASSERT_GT(matching("the*"), 1200) << "a common word weighs nothing";
    ASSERT_LT(matching("founder*"), 750) << "a rarer word weighs";

    const HybridSearch::PoolSource pool(&Database::pool);
    const char *questions[] = {
        "what is the best pricing strategy for a new product",
        "how does compound interest grow my savings over time",
        "why do solar panel prices keep falling every year",
        "what can the team do about the market and its growth",
        "is it the habit or the memory that makes a founder decide",
        "the of and to in a is that", // common words only: every capture matches, none weighs
        "how can a small team decide on pricing",
    };
    for (const char *q : questions) {
        for (qint64 limit : {1, 10, 100}) {
            SCOPED_TRACE(std::string(q) + " limit " + std::to_string(limit));
            const QString question = QString::fromUtf8(q);
            const auto joined = FullTextIndex::lexicalSearch(question, limit, pool, FullTextIndex::joinFirstLexicalStatement());
            ASSERT_EQ(joined.size(), size_t(limit));
            EXPECT_EQ(FullTextIndex::lexicalSearch(question, limit, pool), joined);
            for (int parts : {2, 3, 7})
                EXPECT_EQ(FullTextIndex::lexicalSearchInParts(question, limit, pool, parts), joined) << parts << " parts";
        }
    }
}

// A one-word query ranks and counts each range in one pass and scales the
// scores after. Many rows scoring exactly alike (the same short note saved
// again and again) must still come in the joined statement's order: ties
// broken by row id, within a range's returned rows and past them.
TEST_F(HybridSearchDatabaseTest, OneWordOverManyEqualRowsGivesTheJoinedStatementsIdsInOrder)
{
    std::vector<Capture> table;
    for (int i = 0; i < 240; ++i) {
        Capture c = capture(i % 40 == 7 ? QStringLiteral("solar solar note") : QStringLiteral("solar note"));
        if (i % 60 == 11)
            c.pageTitle = QStringLiteral("solar");
        table.push_back(c);
    }
    for (int i = 0; i < 30; ++i)
        table.push_back(capture(QStringLiteral("unrelated words %1").arg(i)));
    std::mt19937 shuffle(11);
    std::shuffle(table.begin(), table.end(), shuffle);
    store(table);

    const HybridSearch::PoolSource pool(&Database::pool);
    for (const char *q : {"solar", "sol", "note"}) {
        for (qint64 limit : {1, 5, 7, 60, 150, 500}) {
            SCOPED_TRACE(std::string(q) + " limit " + std::to_string(limit));
            const auto joined =
                FullTextIndex::lexicalSearch(QString::fromUtf8(q), limit, pool, FullTextIndex::joinFirstLexicalStatement());
            ASSERT_EQ(joined.size(), size_t(std::min<qint64>(limit, 240)));
            for (int parts : {2, 3, 5}) {
                EXPECT_EQ(FullTextIndex::lexicalSearchInParts(QString::fromUtf8(q), limit, pool, parts), joined)
                    << parts << " parts";
                EXPECT_EQ(FullTextIndex::lexicalSearchInParts(QString::fromUtf8(q), limit, pool, parts, [](int) {}), joined)
                    << parts << " parts one after another";
            }
        }
    }
}

TEST_F(HybridSearchDatabaseTest, SplitReadSpanningACommitGivesTheStatementsResultAfterIt)
{
    // The best match has the lowest row id, so the first range holds it.
    Capture best = capture(QStringLiteral("solar solar solar"));
    best.pageTitle = QStringLiteral("solar");
    best.principle = QStringLiteral("solar");
    std::vector<Capture> table{best};
    for (int i = 0; i < 120; ++i)
        table.push_back(capture(QStringLiteral("solar notes %1 and more words").arg(i)));
    store(table);

    const HybridSearch::PoolSource pool(&Database::pool);
    ASSERT_EQ(FullTextIndex::lexicalSearch(QStringLiteral("solar"), 10, pool).front(), best.id);
    // Deleted after the first range was read: the later ranges see another
    // index (one capture fewer, other statistics), so the ranges cannot be
    // merged; the result is the statement's once the delete is in.
    int deletes = 0;
    const std::vector<QUuid> split = FullTextIndex::lexicalSearchInParts(QStringLiteral("solar"), 10, pool, 4, [&](int part) {
        if (part == 0 && deletes++ == 0)
            Database::pool()->write([&](Connection &c) { CaptureRecord::remove(c, best.id); });
    });
    EXPECT_EQ(deletes, 1);
    const std::vector<QUuid> whole =
        FullTextIndex::lexicalSearch(QStringLiteral("solar"), 10, pool, FullTextIndex::lexicalStatement());
    EXPECT_EQ(split, whole);
    EXPECT_EQ(std::count(split.begin(), split.end(), best.id), 0);
    EXPECT_EQ(split.size(), 10u);
}

} // namespace
