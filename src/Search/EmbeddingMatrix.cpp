#include "Search/EmbeddingMatrix.h"

#include <algorithm>

EmbeddingMatrix::EmbeddingMatrix(const std::vector<Capture> &captures)
    : m_values(captures.size() * dimension, 0.0f), m_present(captures.size(), 0)
{
    for (size_t i = 0; i < captures.size(); ++i) {
        const auto &e = captures[i].embedding;
        if (!e || e->size() != dimension)
            continue;
        std::copy(e->begin(), e->end(), m_values.begin() + ptrdiff_t(i * dimension));
        m_present[i] = 1;
        ++m_presentCount;
    }
}
