#pragma once

#include "Models/Capture.h"

#include <QByteArray>
#include <QHash>
#include <QUuid>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

// The vectors of a published capture list, laid out for one fast pass over
// all of them per search, plus the small per-row facts the search needs
// without touching the captures themselves (id, kind, vector length).
//
// Layout: rows are grouped in blocks of blockRows captures; inside a block the
// values are interleaved by dimension (value d of row 0, of row 1, … of row 15,
// then value d + 1 …). A SIMD register then holds one value of several
// captures, and each lane sums its own capture's products in index order, so
// the scores are bit for bit those of the plain one-capture-at-a-time loop.
//
// Built once per published list (off the main thread); immutable afterwards,
// so any number of searches may read it at once.
class EmbeddingMatrix {
public:
    static constexpr size_t defaultDimension = 384;
    static constexpr size_t blockRows = 16;

    EmbeddingMatrix() = default;
    // Row i belongs to captures[i]. Only vectors of exactly `dimension` values
    // are stored; any other capture has an absent row.
    explicit EmbeddingMatrix(const std::vector<Capture> &captures, size_t dimension = defaultDimension);

    size_t rows() const { return m_ids.size(); }
    size_t dimension() const { return m_dimension; }
    size_t presentCount() const { return m_presentCount; }
    bool has(size_t row) const { return m_present[row] != 0; }
    bool isScreenshot(size_t row) const { return m_screenshot[row] != 0; }
    const QUuid &id(size_t row) const { return m_ids[row]; }
    // Whether this matrix was plausibly built from that list: same length, same
    // first and last ids (a cheap guard against a matrix of another list).
    bool matches(const std::vector<Capture> &captures) const;
    // The first row holding this id.
    std::optional<size_t> rowOf(const QUuid &id) const;
    // Rows of the screenshot captures, in list order, and for the i-th of them
    // the text the search matches (HybridSearch::screenshotText, in UTF-8),
    // made once per list rather than on every keystroke.
    const std::vector<size_t> &screenshotRows() const { return m_screenshotRows; }
    const QByteArray &screenshotText(size_t i) const { return m_screenshotTexts[i]; }

    float value(size_t row, size_t d) const;
    // Euclidean length of a present row: the square root of its sum of squares
    // taken in 32-bit floats in index order.
    float length(size_t row) const { return m_lengths[row]; }

    // The cosine similarity of the query with every row, written to out
    // (rows() entries): dot / (|query| × |row|), each sum in 32-bit floats in
    // index order, 0 when that product is not above 0. Absent rows get 0.
    // The query must have dimension() values. `sse2` forces the baseline kernel
    // (tests compare both with the plain loop).
    enum class Kernel { best, sse2 };
    void cosineScores(const float *query, float *out, Kernel kernel = Kernel::best) const;

    // The whole block storage, for measuring how fast it streams.
    const float *data() const { return m_values.get(); }
    size_t floatCount() const { return m_floatCount; }
    size_t memoryBytes() const;

    // Which kernel cosineScores uses on this machine ("avx2" or "sse2").
    static const char *kernelName();

private:
    size_t m_dimension = defaultDimension;
    std::shared_ptr<float> m_values; // immutable once built, so copies share it
    size_t m_floatCount = 0;
    std::vector<QUuid> m_ids;
    std::vector<float> m_lengths;
    std::vector<unsigned char> m_present;
    std::vector<unsigned char> m_screenshot;
    std::vector<size_t> m_screenshotRows;
    std::vector<QByteArray> m_screenshotTexts;
    QHash<QUuid, size_t> m_rowById;
    size_t m_presentCount = 0;
};
