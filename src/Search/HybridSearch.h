#pragma once

#include "Models/Capture.h"
#include "Search/EmbeddingMatrix.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class DatabasePool;

// Finds the captures that answer a typed query: a full-text ranking from the
// FTS5 index, a vector ranking by cosine similarity fused with it by
// reciprocal rank fusion, and a term match over screenshots placed around
// the fused ranking. Stateless and synchronous; any thread may call it.
// The only outside effect is one read of the full-text index per search.
namespace HybridSearch {

struct ScreenshotMatch {
    QUuid id;
    qint64 hits = 0;       // how many query terms the screenshot's text contains
    qint64 totalTerms = 0; // how many query terms there are

    bool operator==(const ScreenshotMatch &) const = default;
};

using QueryVector = std::optional<std::vector<float>>;
// Where the full-text read gets its pool; throws when there is none.
using PoolSource = std::function<std::shared_ptr<DatabasePool>()>;

// The given captures that answer the query, best first, each at most once.
// A blank query returns the captures unchanged. `matrix` must have been built
// from this very list (the store publishes the two together); one that is
// plainly of another list is rebuilt here.
std::vector<Capture> search(const QString &query, const QueryVector &queryVector,
                            const std::vector<Capture> &captures, const EmbeddingMatrix &matrix);
// For callers holding only the captures: builds the matrix first.
std::vector<Capture> search(const QString &query, const QueryVector &queryVector,
                            const std::vector<Capture> &captures);
// The same search as positions in `captures`, so a caller can skip the copies.
std::vector<size_t> searchRows(const QString &query, const QueryVector &queryVector,
                               const std::vector<Capture> &captures, const EmbeddingMatrix &matrix);

// Capture ids from the whole captures table, best bm25 match first, at most
// `limit`. Empty, silently, when the query has no terms or the read fails.
std::vector<QUuid> lexicalSearch(const QString &query, qint64 limit);
std::vector<QUuid> lexicalSearch(const QString &query, qint64 limit, const PoolSource &poolSource);
// The FTS5 match expression of the query: each term as a prefix, joined by OR.
// Absent when the query has no terms.
std::optional<QString> matchExpression(const QString &query);
// The full-text statement: match expression and limit are its two arguments.
QString lexicalStatement();

// Ids of the captures whose cosine similarity with the query vector reaches
// max(0.35, 0.6 × best), highest first; equal scores keep the given order.
std::vector<QUuid> vectorSearch(const std::vector<float> &queryVector, const std::vector<Capture> &captures);
std::vector<QUuid> vectorSearch(const std::vector<float> &queryVector, const std::vector<Capture> &captures,
                                const EmbeddingMatrix &matrix);

// Ids by the sum of 1 / (rank + 1 + k) over both lists, highest first; equal
// sums keep the order in which the ids first appear.
std::vector<QUuid> reciprocalRankFusion(const std::vector<QUuid> &lexical, const std::vector<QUuid> &vector, double k);

// Screenshots whose text contains at least one query term: more hits first,
// then newer first, then the given order.
std::vector<ScreenshotMatch> screenshotMatches(const QString &query, const std::vector<Capture> &screenshots);
std::optional<ScreenshotMatch> matchScreenshot(const Capture &capture, const QStringList &terms);
// What the screenshot step searches: the lowercased page text, a blank and the
// lowercased display title.
QString screenshotText(const Capture &capture);

// The pieces of a text between the characters that are neither letters nor
// numbers, empty pieces dropped.
QStringList terms(const QString &text);
// The query terms: the query lowercased and cut by terms(), one-character
// pieces dropped.
QStringList queryTerms(const QString &query);
// Whether the query vector takes part for this (trimmed) query.
bool usesVectors(const QString &trimmedQuery, bool hasQueryVector);

} // namespace HybridSearch
