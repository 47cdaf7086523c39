#include "Models/EmbeddingMatrix.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

namespace {

// The one-capture-at-a-time computation the fast kernels must reproduce:
// every sum in 32-bit floats, in index order.
float plainCosine(const std::vector<float> &q, const std::vector<float> &v)
{
    if (q.empty() || q.size() != v.size())
        return 0.0f;
    float dot = 0.0f;
    float qq = 0.0f;
    float vv = 0.0f;
    for (size_t i = 0; i < q.size(); ++i) {
        dot += q[i] * v[i];
        qq += q[i] * q[i];
        vv += v[i] * v[i];
    }
    const float denominator = std::sqrt(qq) * std::sqrt(vv);
    return denominator > 0.0f ? dot / denominator : 0.0f;
}

// The same sums taken in another order (pairs of halves): a kernel that let
// the order slip would land here instead.
float reorderedCosine(const std::vector<float> &q, const std::vector<float> &v)
{
    float dotA = 0.0f, dotB = 0.0f, qqA = 0.0f, qqB = 0.0f, vvA = 0.0f, vvB = 0.0f;
    for (size_t i = 0; i < q.size(); i += 2) {
        dotA += q[i] * v[i];
        qqA += q[i] * q[i];
        vvA += v[i] * v[i];
        if (i + 1 < q.size()) {
            dotB += q[i + 1] * v[i + 1];
            qqB += q[i + 1] * q[i + 1];
            vvB += v[i + 1] * v[i + 1];
        }
    }
    const float denominator = std::sqrt(qqA + qqB) * std::sqrt(vvA + vvB);
    return denominator > 0.0f ? (dotA + dotB) / denominator : 0.0f;
}

// Values over several orders of magnitude and both signs, so rounding depends
// on the order of the additions.
std::vector<float> randomVector(std::mt19937 &rng, size_t n)
{
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-6, 6);
    std::vector<float> v(n);
    for (float &x : v)
        x = std::ldexp(mantissa(rng), exponent(rng));
    return v;
}

Capture captureWith(std::optional<std::vector<float>> embedding, Capture::Kind kind = Capture::Kind::rawText)
{
    Capture c(QStringLiteral("text"), kind);
    c.embedding = std::move(embedding);
    return c;
}

TEST(EmbeddingMatrixTests, ScoresEqualThePlainLoopBitForBit)
{
    struct Case {
        size_t rows;
        size_t dimension;
    };
    // The last case spans 25 chunks of 4096 short rows, enough for the scoring
    // to be shared out between threads.
    const Case cases[] = {{0, 384}, {1, 384}, {15, 384}, {16, 384}, {17, 384}, {1000, 384}, {33, 3}, {40, 17}, {4096 * 24 + 5, 3}};
    std::mt19937 rng(7);
    size_t orderSensitive = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows of " << c.dimension);
        std::vector<Capture> captures;
        for (size_t i = 0; i < c.rows; ++i) {
            switch (i % 7) {
            case 3: captures.push_back(captureWith(std::nullopt)); break;
            case 4: captures.push_back(captureWith(std::vector<float>{})); break;
            case 5: captures.push_back(captureWith(randomVector(rng, c.dimension + 1))); break;
            case 6: captures.push_back(captureWith(std::vector<float>(c.dimension, 0.0f))); break;
            default: captures.push_back(captureWith(randomVector(rng, c.dimension), i % 2 ? Capture::Kind::screenshot : Capture::Kind::url));
            }
        }
        const EmbeddingMatrix matrix(captures, c.dimension);
        ASSERT_EQ(matrix.rows(), c.rows);
        const std::vector<float> query = randomVector(rng, c.dimension);
        for (const auto kernel : {EmbeddingMatrix::Kernel::best, EmbeddingMatrix::Kernel::sse2}) {
            std::vector<float> scores(c.rows, -7.0f);
            matrix.cosineScores(query.data(), scores.data(), kernel);
            for (size_t i = 0; i < c.rows; ++i) {
                const auto &e = captures[i].embedding;
                const float expected = e ? plainCosine(query, *e) : 0.0f;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(scores[i]), std::bit_cast<std::uint32_t>(expected))
                    << "row " << i << ": " << scores[i] << " vs " << expected;
                if (e && e->size() == c.dimension && reorderedCosine(query, *e) != expected)
                    ++orderSensitive;
            }
        }
    }
    // The data must be able to tell the order of the sums apart.
    EXPECT_GT(orderSensitive, 100u);
}

TEST(EmbeddingMatrixTests, KeepsRowFactsOfTheList)
{
    std::vector<Capture> captures{
        captureWith(std::vector<float>(384, 0.5f)),
        captureWith(std::nullopt, Capture::Kind::screenshot),
        captureWith(std::vector<float>(3, 1.0f)),
        captureWith(std::vector<float>(384, 1.0f), Capture::Kind::screenshot),
    };
    const EmbeddingMatrix matrix(captures);
    ASSERT_EQ(matrix.rows(), 4u);
    EXPECT_EQ(matrix.presentCount(), 2u);
    EXPECT_EQ((std::vector<bool>{matrix.has(0), matrix.has(1), matrix.has(2), matrix.has(3)}),
              (std::vector<bool>{true, false, false, true}));
    EXPECT_EQ(matrix.screenshotRows(), (std::vector<size_t>{1, 3}));
    for (size_t i = 0; i < captures.size(); ++i) {
        EXPECT_EQ(matrix.rowOf(captures[i].id), i);
        EXPECT_EQ(matrix.id(i), captures[i].id);
    }
    EXPECT_FALSE(matrix.rowOf(QUuid::createUuid()));
    EXPECT_EQ(matrix.value(3, 383), 1.0f);
    EXPECT_EQ(matrix.value(0, 0), 0.5f);
    EXPECT_FLOAT_EQ(matrix.length(3), std::sqrt(384.0f));
    // Copies share the one block storage.
    const EmbeddingMatrix copy = matrix;
    EXPECT_EQ(copy.chunkData(0), matrix.chunkData(0));
}

// An edited matrix keeps every row in place, shares the chunks it did not
// write with the matrix it came from, and scores exactly like a matrix built
// from scratch for the same rows.
TEST(EmbeddingMatrixTests, EditingCopiesOnlyTheChunksItWrites)
{
    std::mt19937 rng(7);
    std::vector<Capture> captures;
    for (int i = 0; i < 3000; ++i)
        captures.push_back(captureWith(randomVector(rng, 384), i % 50 == 0 ? Capture::Kind::screenshot : Capture::Kind::rawText));
    const EmbeddingMatrix base(captures);
    ASSERT_GE(base.chunkCount(), 3u);

    EmbeddingMatrix::Editor editor(base);
    const std::vector<float> changed = randomVector(rng, 384);
    EmbeddingMatrix::RowContent content;
    content.id = captures[5].id;
    content.vector = &changed;
    editor.set(5, content);
    editor.clear(50); // a screenshot row becomes a hole
    const Capture added = captureWith(randomVector(rng, 384));
    content = {};
    content.id = added.id;
    content.vector = &*added.embedding;
    const size_t addedRow = editor.append(content);
    const EmbeddingMatrix edited = editor.finish();

    EXPECT_EQ(addedRow, 3000u);
    EXPECT_EQ(edited.rows(), 3001u);
    EXPECT_EQ(edited.holeCount(), 1u);
    EXPECT_EQ(edited.presentCount(), 3000u);
    EXPECT_NE(edited.chunkData(0), base.chunkData(0));
    EXPECT_EQ(edited.chunkData(1), base.chunkData(1)); // untouched: shared
    EXPECT_FALSE(edited.occupied(50));
    EXPECT_FALSE(edited.rowOf(captures[50].id));
    EXPECT_EQ(edited.rowOf(added.id), 3000u);
    EXPECT_EQ(std::count(edited.screenshotRows().begin(), edited.screenshotRows().end(), 50u), 0);
    EXPECT_EQ(edited.screenshotRows().size(), base.screenshotRows().size() - 1);
    // The base is unchanged.
    EXPECT_EQ(base.vector(5), captures[5].embedding);
    EXPECT_TRUE(base.occupied(50));

    std::vector<Capture> same = captures;
    same[5].embedding = changed;
    same[50].embedding.reset();
    same[50].kind = Capture::Kind::rawText;
    same.push_back(added);
    const EmbeddingMatrix fresh(same);
    const std::vector<float> query = randomVector(rng, 384);
    std::vector<float> a(edited.rows()), b(fresh.rows());
    edited.cosineScores(query.data(), a.data());
    fresh.cosineScores(query.data(), b.data());
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(b[i])) << "row " << i;
}

} // namespace
