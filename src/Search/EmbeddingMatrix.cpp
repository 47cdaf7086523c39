/*
 * Stores embeddings in blocks of sixteen rows, interleaved by dimension, and scores a query
 * against them by cosine similarity. The constructor copies the captures in order, so a row number
 * is the capture's position; a row without a usable embedding stays zero and scores 0.
 * cosineScores first has a kernel write raw dot products, then divides them by the lengths
 * computed at construction.
 */
#include "Search/EmbeddingMatrix.h"

#include "Search/HybridSearch.h"

#include <sys/mman.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Big matrices ask for transparent huge pages: a scan over 150 MB otherwise
// spends a noticeable share of its time on TLB misses.
constexpr size_t hugePage = size_t(2) << 20;

// Returns zeroed memory, or an empty pointer for a count of 0. The size is rounded up to a
// multiple of the alignment: 100 bytes become 128 at 64-byte alignment. The deleter calls free
// because the memory comes from posix_memalign.
std::shared_ptr<float> allocateFloats(size_t count)
{
    size_t bytes = count * sizeof(float);
    if (bytes == 0)
        return {};
    const bool huge = bytes >= hugePage;
    const size_t alignment = huge ? hugePage : 64;
    bytes = (bytes + alignment - 1) / alignment * alignment;
    void *p = nullptr;
    if (posix_memalign(&p, alignment, bytes) != 0)
        throw std::bad_alloc();
    // The advice precedes the memset, whose writes are the first to touch the pages. It is only a
    // hint, so its result is ignored.
    if (huge)
        madvise(p, bytes, MADV_HUGEPAGE);
    std::memset(p, 0, bytes);
    return std::shared_ptr<float>(static_cast<float *>(p), [](float *q) { std::free(q); });
}

// Sixteen captures side by side: two registers of eight lanes on AVX2, split
// into four SSE2 registers by the compiler elsewhere.
typedef float Lanes8 __attribute__((vector_size(32)));

// Dot products of the query with every row of every block, one lane per row.
// Each lane adds q[d] × v[d] for d = 0, 1, … in that order, starting at 0, with
// a separate multiply and add (the build keeps floating-point contraction off),
// exactly as the one-row loop does.
__attribute__((always_inline)) inline void blockDots(const float *values, size_t blocks, size_t dimension,
                                                     const float *query, float *dots)
{
    static_assert(EmbeddingMatrix::blockRows == 16);
    const float *p = values;
    for (size_t b = 0; b < blocks; ++b) {
        Lanes8 a0 = {};
        Lanes8 a1 = {};
        // The pointer runs on across blocks: each dimension takes 16 consecutive floats, one per
        // row, and the next block follows directly.
        for (size_t d = 0; d < dimension; ++d, p += 16) {
            const float q = query[d];
            Lanes8 v0;
            Lanes8 v1;
            // Copying through memcpy puts no alignment demand on the source and keeps within the
            // aliasing rules.
            std::memcpy(&v0, p, sizeof v0);
            std::memcpy(&v1, p + 8, sizeof v1);
            const Lanes8 m0 = v0 * q;
            const Lanes8 m1 = v1 * q;
            a0 = a0 + m0;
            a1 = a1 + m1;
        }
        std::memcpy(dots + b * 16, &a0, sizeof a0);
        std::memcpy(dots + b * 16 + 8, &a1, sizeof a1);
    }
}

// The inlined loop is compiled here with AVX2 instructions, so call this only after hasAvx2 has
// returned true.
__attribute__((target("avx2"))) void blockDotsAvx2(const float *values, size_t blocks, size_t dimension,
                                                   const float *query, float *dots)
{
    blockDots(values, blocks, dimension, query, dots);
}

void blockDotsBaseline(const float *values, size_t blocks, size_t dimension, const float *query, float *dots)
{
    blockDots(values, blocks, dimension, query, dots);
}

bool hasAvx2()
{
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

float sumOfSquares(const float *v, size_t n)
{
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i)
        s += v[i] * v[i];
    return s;
}

} // namespace

EmbeddingMatrix::EmbeddingMatrix(const std::vector<Capture> &captures, size_t dimension)
    : m_dimension(dimension),
      m_ids(captures.size()),
      m_lengths(captures.size(), 0.0f),
      m_present(captures.size(), 0),
      m_screenshot(captures.size(), 0)
{
    // Rounds up to whole blocks: 20 captures need 2 blocks, 32 row slots, of which the last 12
    // stay zero.
    const size_t blocks = (captures.size() + blockRows - 1) / blockRows;
    m_floatCount = blocks * blockRows * m_dimension;
    m_values = allocateFloats(m_floatCount);
    m_rowById.reserve(qsizetype(captures.size()));
    for (size_t i = 0; i < captures.size(); ++i) {
        const Capture &capture = captures[i];
        m_ids[i] = capture.id;
        // When an id occurs twice, the first row keeps it.
        if (!m_rowById.contains(capture.id))
            m_rowById.insert(capture.id, i);
        if (capture.kind == Capture::Kind::screenshot) {
            m_screenshot[i] = 1;
            // Rows and texts are appended together, so the same index in both lists refers to the
            // same screenshot.
            m_screenshotRows.push_back(i);
            m_screenshotTexts.push_back(HybridSearch::screenshotText(capture).toUtf8());
        }
        const auto &e = capture.embedding;
        // A missing embedding or one of another dimension leaves length and presence at 0, but the
        // id and any screenshot text are already recorded.
        if (!e || e->empty() || e->size() != m_dimension)
            continue;
        // Row 18 falls in block 1, lane 2, so its value for dimension d goes to block[d * 16 + 2].
        float *block = m_values.get() + (i / blockRows) * blockRows * m_dimension;
        const size_t lane = i % blockRows;
        for (size_t d = 0; d < m_dimension; ++d)
            block[d * blockRows + lane] = (*e)[d];
        m_lengths[i] = std::sqrt(sumOfSquares(e->data(), e->size()));
        m_present[i] = 1;
        ++m_presentCount;
    }
}

// A constant-time check of the count and the first and last ids; ids in between and embeddings are
// not compared. The count comes first, so the front and back of m_ids are read only when it has
// rows.
bool EmbeddingMatrix::matches(const std::vector<Capture> &captures) const
{
    return captures.size() == rows()
           && (captures.empty() || (captures.front().id == m_ids.front() && captures.back().id == m_ids.back()));
}

std::optional<size_t> EmbeddingMatrix::rowOf(const QUuid &id) const
{
    const auto it = m_rowById.constFind(id);
    if (it == m_rowById.cend())
        return std::nullopt;
    return *it;
}

float EmbeddingMatrix::value(size_t row, size_t d) const
{
    // With dimension 384, row 18 and d = 3 give 1 * 16 * 384 + 3 * 16 + 2 = 6194.
    return m_values.get()[(row / blockRows) * blockRows * m_dimension + d * blockRows + row % blockRows];
}

// The query must hold m_dimension floats and out must have room for rows() floats.
void EmbeddingMatrix::cosineScores(const float *query, float *out, Kernel kernel) const
{
    const size_t n = rows();
    if (n == 0)
        return;
    const float queryLength = std::sqrt(sumOfSquares(query, m_dimension));
    const size_t fullBlocks = n / blockRows;
    const size_t rest = n % blockRows;
    const bool avx2 = kernel == Kernel::best && hasAvx2();
    const auto run = [&](const float *values, size_t blocks, float *dots) {
        if (avx2)
            blockDotsAvx2(values, blocks, m_dimension, query, dots);
        else
            blockDotsBaseline(values, blocks, m_dimension, query, dots);
    };
    run(m_values.get(), fullBlocks, out);
    if (rest != 0) {
        // The last block is padded with zero rows; their lanes land here.
        float last[blockRows];
        // A kernel writes 16 dots per block, more than out has left here, so they go to a local
        // array first. With 20 rows, 4 of them are copied to out[16] onwards.
        run(m_values.get() + fullBlocks * blockRows * m_dimension, 1, last);
        std::memcpy(out + fullBlocks * blockRows, last, rest * sizeof(float));
    }
    for (size_t i = 0; i < n; ++i) {
        const float denominator = queryLength * m_lengths[i];
        // The test also keeps a zero-length query or embedding from dividing by zero; such rows
        // score 0.
        out[i] = (m_present[i] && denominator > 0.0f) ? out[i] / denominator : 0.0f;
    }
}

size_t EmbeddingMatrix::memoryBytes() const
{
    size_t textBytes = 0;
    for (const QByteArray &text : m_screenshotTexts)
        textBytes += size_t(text.capacity());
    // An estimate: the hash is counted as its keys and values only, and the rounding added by
    // allocateFloats is left out.
    return m_floatCount * sizeof(float) + m_ids.capacity() * sizeof(QUuid) + m_lengths.capacity() * sizeof(float)
           + m_present.capacity() + m_screenshot.capacity() + m_screenshotRows.capacity() * sizeof(size_t)
           + size_t(m_rowById.capacity()) * (sizeof(QUuid) + sizeof(size_t)) + textBytes;
}

const char *EmbeddingMatrix::kernelName()
{
    return hasAvx2() ? "avx2" : "sse2";
}
