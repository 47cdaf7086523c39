#pragma once

#include "Models/Capture.h"

#include <QByteArray>
#include <QHash>
#include <QUuid>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// The vectors of a published capture list, laid out for one fast pass over
// all of them per search, plus the small per-row facts the search needs
// without touching the captures themselves (id, kind, vector length).
//
// Layout: rows are grouped in blocks of blockRows; inside a block the values
// are interleaved by dimension (value d of row 0, of row 1, … of row 15, then
// value d + 1 …). A SIMD register then holds one value of several rows, and
// each lane sums its own row's products in index order, so the scores are bit
// for bit those of the plain one-row-at-a-time loop.
//
// Blocks are stored in chunks of about 2 MB (one huge page). Chunks are
// immutable once built and shared between matrices: an edited matrix copies
// only the chunks it writes to, so a library of 100,000 vectors is re-published
// after one change by copying one chunk, not 150 MB.
//
// A row is a slot, not necessarily a list position: a matrix edited with an
// Editor keeps every row where it was, appends new rows at the end and leaves
// a hole (an absent row with a null id) where a row was cleared. A matrix
// built from a list has row i for captures[i] and no holes.
//
// Immutable once built, so any number of searches may read it at once.
class EmbeddingMatrix {
public:
    static constexpr size_t defaultDimension = 384;
    static constexpr size_t blockRows = 16;

    EmbeddingMatrix() = default;
    explicit EmbeddingMatrix(size_t dimension);
    // Row i belongs to captures[i]. Only vectors of exactly `dimension` values
    // are stored; any other capture has an absent row.
    explicit EmbeddingMatrix(const std::vector<Capture> &captures, size_t dimension = defaultDimension);

    // Row count, holes included.
    size_t rows() const { return m_rows; }
    size_t dimension() const { return m_dimension; }
    size_t presentCount() const { return m_presentCount; }
    size_t holeCount() const { return m_holes; }
    bool has(size_t row) const { return chunk(row).present[row % m_chunkRows] != 0; }
    bool isScreenshot(size_t row) const { return chunk(row).screenshot[row % m_chunkRows] != 0; }
    // Whether the row belongs to a capture (false: a hole).
    bool occupied(size_t row) const { return chunk(row).occupied[row % m_chunkRows] != 0; }
    // Null for a hole.
    const QUuid &id(size_t row) const { return chunk(row).ids[row % m_chunkRows]; }
    // Whether this matrix was plausibly built from that list: same length, same
    // first and last ids (a cheap guard against a matrix of another list).
    bool matches(const std::vector<Capture> &captures) const;
    // The row holding this id.
    std::optional<size_t> rowOf(const QUuid &id) const;
    // Rows of the screenshot captures, ascending, and for the i-th of them the
    // text the search matches (Capture::screenshotText, in UTF-8), made
    // once per capture rather than on every keystroke.
    const std::vector<size_t> &screenshotRows() const { return m_screenshotRows; }
    const QByteArray &screenshotText(size_t i) const { return m_screenshotTexts[i]; }

    float value(size_t row, size_t d) const;
    // The row's vector (dimension() values); absent for an absent row.
    std::optional<std::vector<float>> vector(size_t row) const;
    // Euclidean length of a present row: the square root of its sum of squares
    // taken in 32-bit floats in index order.
    float length(size_t row) const { return chunk(row).lengths[row % m_chunkRows]; }

    // The cosine similarity of the query with every row, written to out
    // (rows() entries): dot / (|query| × |row|), each sum in 32-bit floats in
    // index order, 0 when that product is not above 0. Absent rows get 0.
    // The query must have dimension() values. `sse2` forces the baseline kernel
    // (tests compare both with the plain loop).
    enum class Kernel { best,
                        sse2 };
    void cosineScores(const float *query, float *out, Kernel kernel = Kernel::best) const;

    // The block storage chunk by chunk, for measuring how fast it streams.
    size_t chunkCount() const { return m_chunks.size(); }
    const float *chunkData(size_t i) const { return m_chunks[i]->values.get(); }
    size_t chunkFloatCount() const { return m_chunkRows * m_dimension; }
    size_t floatCount() const { return m_chunks.size() * chunkFloatCount(); }
    size_t memoryBytes() const;

    // Which kernel cosineScores uses on this machine ("avx2" or "sse2").
    static const char *kernelName();

    // What one row holds.
    struct RowContent {
        QUuid id;
        bool screenshot = false;
        QByteArray screenshotText;                  // only for a screenshot
        const std::vector<float> *vector = nullptr; // stored only with exactly dimension() values
    };

private:
    struct Chunk;

public:
    // Builds a new matrix from an old one, sharing every chunk it does not write.
    class Editor;

private:
    struct Chunk {
        std::shared_ptr<float> values;
        std::vector<float> lengths;
        std::vector<unsigned char> present;
        std::vector<unsigned char> screenshot;
        std::vector<unsigned char> occupied; // false: a hole
        std::vector<QUuid> ids;
    };
    const Chunk &chunk(size_t row) const { return *m_chunks[row / m_chunkRows]; }
    static std::shared_ptr<Chunk> newChunk(size_t rows, size_t dimension);

    size_t m_dimension = defaultDimension;
    size_t m_chunkRows = 0;
    size_t m_rows = 0;
    std::vector<std::shared_ptr<const Chunk>> m_chunks;
    std::vector<size_t> m_screenshotRows;
    std::vector<QByteArray> m_screenshotTexts;
    // Shared between matrices until one of them adds or removes an id.
    std::shared_ptr<const QHash<QUuid, size_t>> m_rowById;
    size_t m_presentCount = 0;
    size_t m_holes = 0;
};

// Builds a new matrix from an old one, sharing every chunk it does not write.
class EmbeddingMatrix::Editor {
public:
    explicit Editor(const EmbeddingMatrix &base);
    size_t append(const RowContent &content);
    void set(size_t row, const RowContent &content);
    // Copies a row of another matrix of the same dimension to the end.
    size_t appendRowOf(const EmbeddingMatrix &other, size_t row);
    void clear(size_t row);
    EmbeddingMatrix finish();

private:
    EmbeddingMatrix::Chunk &writable(size_t row);
    void place(size_t row, const QUuid *id, bool screenshot, const QByteArray *text, const float *values,
               float length, bool present);
    EmbeddingMatrix m_matrix;
    std::vector<bool> m_owned;
    bool m_idsOwned = false;
    std::map<size_t, QByteArray> m_screenshots;
    bool m_screenshotsEdited = false;
};
