/*
 * Stores embedding vectors in fixed-size chunks and scores a query against them by cosine
 * similarity. Within a chunk the rows lie in blocks of sixteen, interleaved by dimension, so that
 * one pass over a block yields sixteen dot products. Changes go through an Editor, which starts as
 * a copy sharing the base's chunks and id map and copies a chunk or the map before first writing
 * to it, so the base stays as it was. finish() has to follow the edits: it writes the screenshot
 * rows back and gives up the editor's ownership, since the matrix it returns shares the same
 * storage.
 */
#include "Models/EmbeddingMatrix.h"

#include <sys/mman.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <algorithm>
#include <atomic>
#include <future>
#include <system_error>

namespace {

// Big matrices ask for transparent huge pages: a scan over 150 MB otherwise
// spends a noticeable share of its time on TLB misses.
constexpr size_t hugePage = size_t(2) << 20;
// Threads beside the caller that score a large matrix, and the chunks that
// make a thread worth starting (a start costs about what scoring 100 rows does).
constexpr size_t scoringHelpers = 3;
constexpr size_t chunksPerScoringThread = 8;

// Returns zeroed floats, or an empty pointer for a count of 0. The custom deleter is needed
// because posix_memalign memory must go back through free(), not delete.
std::shared_ptr<float> allocateFloats(size_t count)
{
    size_t bytes = count * sizeof(float);
    if (bytes == 0)
        return {};
    const bool huge = bytes >= hugePage / 2;
    const size_t alignment = huge ? hugePage : 64;
    // Rounds up to whole alignment units: 25 floats are 100 bytes and become 128, while 1.5 MiB
    // becomes one full huge page of 2 MiB.
    bytes = (bytes + alignment - 1) / alignment * alignment;
    void *p = nullptr;
    if (posix_memalign(&p, alignment, bytes) != 0)
        throw std::bad_alloc();
    // The advice has to come before the memset, whose writes are what first touch the pages. It is
    // a hint, so its result is ignored and a refusal costs speed alone.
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
    // p is not reset between blocks: each dimension takes 16 floats, so after the last dimension
    // it already stands at the next block.
    const float *p = values;
    for (size_t b = 0; b < blocks; ++b) {
        Lanes8 a0 = {};
        Lanes8 a1 = {};
        for (size_t d = 0; d < dimension; ++d, p += 16) {
            const float q = query[d];
            Lanes8 v0;
            Lanes8 v1;
            std::memcpy(&v0, p, sizeof v0);
            std::memcpy(&v1, p + 8, sizeof v1);
            const Lanes8 m0 = v0 * q;
            const Lanes8 m1 = v1 * q;
            a0 = a0 + m0;
            a1 = a1 + m1;
        }
        // memcpy makes no demand on alignment, which matters because dots can point anywhere in
        // the caller's array.
        std::memcpy(dots + b * 16, &a0, sizeof a0);
        std::memcpy(dots + b * 16 + 8, &a1, sizeof a1);
    }
}

// The shared body is inlined here and so built with AVX2 instructions; calling this on a CPU
// without them would crash, hence the hasAvx2() test before it.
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

namespace {

// Rows per chunk: as many whole blocks as fill one huge page.
size_t rowsPerChunk(size_t dimension)
{
    // With dimension 512 a block takes 16 × 512 × 4 = 32768 bytes, so 64 blocks or 1024 rows fill
    // a chunk. The clamp keeps at least one block when a block exceeds a huge page, and at most
    // 4096 rows when vectors are tiny.
    const size_t blockBytes = EmbeddingMatrix::blockRows * std::max<size_t>(dimension, 1) * sizeof(float);
    const size_t blocks = std::clamp<size_t>(hugePage / blockBytes, 1, 256);
    return blocks * EmbeddingMatrix::blockRows;
}

} // namespace

// A new chunk has its full row count from the start, with each row unoccupied, without a vector
// and of length 0, so rows not yet written already read as holes.
std::shared_ptr<EmbeddingMatrix::Chunk> EmbeddingMatrix::newChunk(size_t rows, size_t dimension)
{
    auto c = std::make_shared<Chunk>();
    c->values = allocateFloats(rows * dimension);
    c->lengths.assign(rows, 0.0f);
    c->present.assign(rows, 0);
    c->screenshot.assign(rows, 0);
    c->occupied.assign(rows, 0);
    c->ids.assign(rows, QUuid());
    return c;
}

EmbeddingMatrix::EmbeddingMatrix(size_t dimension)
    : m_dimension(dimension), m_chunkRows(rowsPerChunk(dimension)), m_rowById(std::make_shared<QHash<QUuid, size_t>>())
{
}

// Row i holds captures[i]. The vector pointer in content refers into the capture and need last
// only until append() has copied the values.
EmbeddingMatrix::EmbeddingMatrix(const std::vector<Capture> &captures, size_t dimension)
    : EmbeddingMatrix(dimension)
{
    Editor editor(*this);
    for (const Capture &capture : captures) {
        RowContent content;
        content.id = capture.id;
        content.screenshot = capture.kind == Capture::Kind::screenshot;
        if (content.screenshot)
            content.screenshotText = capture.screenshotText().toUtf8();
        if (capture.embedding)
            content.vector = &*capture.embedding;
        editor.append(content);
    }
    *this = editor.finish();
}

// Takes constant time: it compares the row count, the absence of holes and the first and last ids,
// and does not look at the ids between them.
bool EmbeddingMatrix::matches(const std::vector<Capture> &captures) const
{
    return captures.size() == rows() && m_holes == 0
           && (captures.empty() || (captures.front().id == id(0) && captures.back().id == id(m_rows - 1)));
}

std::optional<size_t> EmbeddingMatrix::rowOf(const QUuid &id) const
{
    if (!m_rowById)
        return std::nullopt;
    const auto it = m_rowById->constFind(id);
    if (it == m_rowById->cend())
        return std::nullopt;
    return *it;
}

// Skips whole blocks, then whole dimensions, then picks the lane. With dimension 4, row 18 and d =
// 2 the index is 1 × 16 × 4 + 2 × 16 + 2 = 98.
float EmbeddingMatrix::value(size_t row, size_t d) const
{
    const size_t r = row % m_chunkRows;
    return chunk(row).values.get()[(r / blockRows) * blockRows * m_dimension + d * blockRows + r % blockRows];
}

std::optional<std::vector<float>> EmbeddingMatrix::vector(size_t row) const
{
    if (row >= m_rows || !has(row))
        return std::nullopt;
    std::vector<float> out(m_dimension);
    for (size_t d = 0; d < m_dimension; ++d)
        out[d] = value(row, d);
    return out;
}

// query must hold m_dimension floats and out one float per row. Rows without a vector, holes and
// zero-length vectors score 0, as does each row when the query itself has length 0.
void EmbeddingMatrix::cosineScores(const float *query, float *out, Kernel kernel) const
{
    if (m_rows == 0)
        return;
    const float queryLength = std::sqrt(sumOfSquares(query, m_dimension));
    const bool avx2 = kernel == Kernel::best && hasAvx2();
    const auto run = [&](const float *values, size_t blocks, float *dots) {
        if (avx2)
            blockDotsAvx2(values, blocks, m_dimension, query, dots);
        else
            blockDotsBaseline(values, blocks, m_dimension, query, dots);
    };
    // Writes just the part of out that belongs to chunk c, so threads scoring different chunks
    // need no lock.
    const auto score = [&](size_t c) {
        const Chunk &ch = *m_chunks[c];
        const size_t first = c * m_chunkRows;
        const size_t n = std::min(m_chunkRows, m_rows - first);
        // A last chunk with 1000 rows has 62 full blocks, written straight to out, and 8 rows left
        // over. Those go through a buffer, since the kernel writes 16 floats per block and would
        // run past the end of out.
        const size_t fullBlocks = n / blockRows;
        const size_t rest = n % blockRows;
        float *dots = out + first;
        run(ch.values.get(), fullBlocks, dots);
        if (rest != 0) {
            // The last block is padded with zero rows; their lanes land here.
            float last[blockRows];
            run(ch.values.get() + fullBlocks * blockRows * m_dimension, 1, last);
            std::memcpy(dots + fullBlocks * blockRows, last, rest * sizeof(float));
        }
        for (size_t i = 0; i < n; ++i) {
            const float denominator = queryLength * ch.lengths[i];
            dots[i] = (ch.present[i] && denominator > 0.0f) ? dots[i] / denominator : 0.0f;
        }
    };
    // One thread streams the vectors at the speed one core's loads allow; a
    // large library is shared out chunk by chunk, which each thread scores
    // exactly as the single pass would.
    const size_t helpers = std::min<size_t>(scoringHelpers, m_chunks.size() / chunksPerScoringThread);
    // Fewer than 8 chunks give no helper, 20 give two, and 24 or more give three.
    if (helpers == 0) {
        for (size_t c = 0; c < m_chunks.size(); ++c)
            score(c);
        return;
    }
    // Each index is handed out once, so a chunk is scored by one thread, and a slow thread simply
    // takes fewer chunks.
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t c = next++; c < m_chunks.size(); c = next++)
            score(c);
    };
    std::vector<std::future<void>> running;
    running.reserve(helpers);
    for (size_t h = 0; h < helpers; ++h) {
        try {
            running.push_back(std::async(std::launch::async, work));
        } catch (const std::system_error &) {
            break; // no thread to be had: the caller scores what is left
        }
    }
    work();
    // The helpers use locals of this call by reference, so they must end before it returns; get()
    // waits for that and rethrows what a helper threw.
    for (auto &helper : running)
        helper.get();
}

// An estimate: chunks and the id map count in full even when other matrices share them, so sums
// over several matrices can exceed the real use.
size_t EmbeddingMatrix::memoryBytes() const
{
    size_t textBytes = 0;
    for (const QByteArray &text : m_screenshotTexts)
        textBytes += size_t(text.capacity());
    const size_t perChunk = chunkFloatCount() * sizeof(float) + m_chunkRows * (sizeof(float) + 2 + sizeof(QUuid));
    return m_chunks.size() * perChunk + m_screenshotRows.capacity() * sizeof(size_t)
           + (m_rowById ? size_t(m_rowById->capacity()) * (sizeof(QUuid) + sizeof(size_t)) : 0) + textBytes;
}

const char *EmbeddingMatrix::kernelName()
{
    return hasAvx2() ? "avx2" : "sse2";
}

// Editing.

EmbeddingMatrix::Editor::Editor(const EmbeddingMatrix &base) : m_matrix(base), m_owned(base.m_chunks.size(), false)
{
    // A base with no chunk size would make writable() divide by zero, so an empty matrix of the
    // same dimension takes its place.
    if (m_matrix.m_chunkRows == 0)
        m_matrix = EmbeddingMatrix(m_matrix.m_dimension);
    if (!m_matrix.m_rowById)
        m_matrix.m_rowById = std::make_shared<QHash<QUuid, size_t>>();
}

// Returns the chunk of the row, ready for writing. It appends chunks until the row fits, keeping
// m_owned in step with m_chunks, and replaces a shared chunk by a private copy the first time it
// is written.
EmbeddingMatrix::Chunk &EmbeddingMatrix::Editor::writable(size_t row)
{
    const size_t c = row / m_matrix.m_chunkRows;
    while (m_matrix.m_chunks.size() <= c) {
        m_matrix.m_chunks.push_back(newChunk(m_matrix.m_chunkRows, m_matrix.m_dimension));
        m_owned.push_back(true);
    }
    if (!m_owned[c]) {
        const Chunk &old = *m_matrix.m_chunks[c];
        auto copy = newChunk(m_matrix.m_chunkRows, m_matrix.m_dimension);
        std::memcpy(copy->values.get(), old.values.get(), m_matrix.chunkFloatCount() * sizeof(float));
        copy->lengths = old.lengths;
        copy->present = old.present;
        copy->screenshot = old.screenshot;
        copy->occupied = old.occupied;
        copy->ids = old.ids;
        m_matrix.m_chunks[c] = copy;
        m_owned[c] = true;
    }
    // Only this editor holds an owned chunk, so writing it changes no other matrix.
    return const_cast<Chunk &>(*m_matrix.m_chunks[c]);
}

// The single step through which rows are written, keeping the id map, hole count, screenshot texts
// and vector count in agreement. A null id makes the row a hole; values is read only when present
// is true.
void EmbeddingMatrix::Editor::place(size_t row, const QUuid *id, bool screenshot, const QByteArray *text,
                                    const float *values, float length, bool present)
{
    EmbeddingMatrix &m = m_matrix;
    const bool existing = row < m.m_rows;
    Chunk &ch = writable(row);
    const size_t r = row % m.m_chunkRows;
    const bool wasOccupied = existing && ch.occupied[r];
    const bool occupied = id != nullptr;
    // Rewriting a row under its own id leaves the map alone, which spares copying the whole hash
    // for a mere change of vector.
    const bool sameId = wasOccupied && occupied && ch.ids[r] == *id;
    if (!sameId && (wasOccupied || occupied)) {
        if (!m_idsOwned) {
            m.m_rowById = std::make_shared<QHash<QUuid, size_t>>(*m.m_rowById);
            m_idsOwned = true;
        }
        // Only this editor holds the copy it made.
        auto &byId = const_cast<QHash<QUuid, size_t> &>(*m.m_rowById);
        if (wasOccupied) {
            // With duplicate ids the entry may name another row, and that one must stay. Below, an
            // id already in the map likewise keeps the row it has.
            const auto it = byId.constFind(ch.ids[r]);
            if (it != byId.cend() && *it == row)
                byId.remove(ch.ids[r]);
        }
        if (occupied && !byId.contains(*id))
            byId.insert(*id, row);
    }
    // Writing row 8 of a matrix with 5 rows adds rows 5, 6 and 7 as holes and raises m_rows to 9.
    if (!existing) {
        // Rows skipped on the way (none when appending) count as holes.
        m.m_holes += row - m.m_rows;
        m.m_rows = row + 1;
        if (!occupied)
            ++m.m_holes;
    } else if (wasOccupied != occupied) {
        m.m_holes = occupied ? m.m_holes - 1 : m.m_holes + 1;
    }
    // The sorted row and text lists are unpacked into a map on the first edit that touches a
    // screenshot; edits of other rows skip that cost.
    if (ch.screenshot[r] || screenshot) {
        if (!m_screenshotsEdited) {
            for (size_t i = 0; i < m.m_screenshotRows.size(); ++i)
                m_screenshots.emplace(m.m_screenshotRows[i], m.m_screenshotTexts[i]);
            m_screenshotsEdited = true;
        }
        // Erased first because emplace() would keep an old text already stored for the row.
        m_screenshots.erase(row);
        if (screenshot)
            m_screenshots.emplace(row, text ? *text : QByteArray());
    }
    // Read before the flag is overwritten, as the count below needs the old state.
    const bool wasPresent = ch.present[r] != 0;
    ch.ids[r] = occupied ? *id : QUuid();
    ch.occupied[r] = occupied ? 1 : 0;
    ch.screenshot[r] = screenshot ? 1 : 0;
    float *block = ch.values.get() + (r / blockRows) * blockRows * m.m_dimension;
    const size_t lane = r % blockRows;
    // Writes one lane, 16 floats apart. Zeros replace the old vector when the row no longer has
    // one.
    for (size_t d = 0; d < m.m_dimension; ++d)
        block[d * blockRows + lane] = present ? values[d] : 0.0f;
    ch.lengths[r] = present ? length : 0.0f;
    ch.present[r] = present ? 1 : 0;
    m.m_presentCount = m.m_presentCount - (wasPresent ? 1 : 0) + (present ? 1 : 0);
}

size_t EmbeddingMatrix::Editor::append(const RowContent &content)
{
    const size_t row = m_matrix.m_rows;
    set(row, content);
    return row;
}

// A vector that is empty or of another dimension counts as missing: the row is still stored with
// its id but scores 0. The length is kept for scoring, 5 for the vector (3, 4).
void EmbeddingMatrix::Editor::set(size_t row, const RowContent &content)
{
    const auto *v = content.vector;
    const bool present = v && !v->empty() && v->size() == m_matrix.m_dimension;
    const float length = present ? std::sqrt(sumOfSquares(v->data(), v->size())) : 0.0f;
    place(row, &content.id, content.screenshot, &content.screenshotText, present ? v->data() : nullptr, length,
          present);
}

// Both matrices need the same dimension. The interleaved values are first gathered into one run,
// the form place() reads, and the stored length is carried over instead of being computed again.
size_t EmbeddingMatrix::Editor::appendRowOf(const EmbeddingMatrix &other, size_t row)
{
    const size_t target = m_matrix.m_rows;
    const bool present = other.has(row);
    std::vector<float> values;
    if (present) {
        values.resize(other.m_dimension);
        for (size_t d = 0; d < other.m_dimension; ++d)
            values[d] = other.value(row, d);
    }
    const QByteArray *text = nullptr;
    if (other.isScreenshot(row)) {
        // Bisecting relies on the screenshot rows being in ascending order; the index found also
        // selects the text in the parallel list.
        const auto it = std::lower_bound(other.m_screenshotRows.begin(), other.m_screenshotRows.end(), row);
        if (it != other.m_screenshotRows.end() && *it == row)
            text = &other.m_screenshotTexts[size_t(it - other.m_screenshotRows.begin())];
    }
    const QUuid id = other.id(row);
    place(target, &id, other.isScreenshot(row), text, present ? values.data() : nullptr, other.length(row), present);
    return target;
}

// Leaves a hole, so the numbers of later rows do not shift and m_rows stays. Rows past the end are
// ignored, since place() would extend the matrix to reach them.
void EmbeddingMatrix::Editor::clear(size_t row)
{
    if (row >= m_matrix.m_rows)
        return;
    place(row, nullptr, false, nullptr, nullptr, 0.0f, false);
}

EmbeddingMatrix EmbeddingMatrix::Editor::finish()
{
    if (m_screenshotsEdited) {
        m_matrix.m_screenshotRows.clear();
        m_matrix.m_screenshotTexts.clear();
        m_matrix.m_screenshotRows.reserve(m_screenshots.size());
        m_matrix.m_screenshotTexts.reserve(m_screenshots.size());
        for (auto &[row, text] : m_screenshots) {
            m_matrix.m_screenshotRows.push_back(row);
            m_matrix.m_screenshotTexts.push_back(std::move(text));
        }
        m_screenshots.clear();
        m_screenshotsEdited = false;
    }
    // The returned copy shares the chunks and the id map with this editor, so both count as shared
    // again and a later edit copies them before writing.
    m_owned.assign(m_matrix.m_chunks.size(), false);
    m_idsOwned = false;
    return m_matrix;
}
