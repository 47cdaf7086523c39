#pragma once

#include "Models/Capture.h"

#include <cstddef>
#include <memory>
#include <vector>

// The vectors of a published capture list laid out contiguously, row i for
// capture i, so a scan over every vector streams through memory once.
// Captures without a vector of the embedder's dimension have an absent row.
class EmbeddingMatrix {
public:
    static constexpr size_t dimension = 384;

    EmbeddingMatrix() = default;
    explicit EmbeddingMatrix(const std::vector<Capture> &captures);

    size_t rows() const { return m_present.size(); }
    bool has(size_t row) const { return m_present[row] != 0; }
    // dimension floats; all zero for an absent row.
    const float *row(size_t i) const { return m_values.data() + i * dimension; }
    const float *data() const { return m_values.data(); }
    size_t presentCount() const { return m_presentCount; }
    size_t memoryBytes() const { return m_values.capacity() * sizeof(float) + m_present.capacity(); }

private:
    std::vector<float> m_values;
    std::vector<unsigned char> m_present;
    size_t m_presentCount = 0;
};
