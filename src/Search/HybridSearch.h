#pragma once

#include "Models/Capture.h"
#include "Models/DatabaseSetup.h"
#include "Models/StoreSnapshot.h"
#include "Search/FullTextIndex.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Finds the captures that answer a typed query: a full-text ranking from the
// FTS5 index, a vector ranking by cosine similarity fused with it by
// reciprocal rank fusion, and a term match over screenshots placed around
// the fused ranking, over one published snapshot of the library. Stateless
// and synchronous; any thread may call it. The only outside effect is one
// read of the full-text index per search.
namespace HybridSearch {

struct ScreenshotMatch {
    QUuid id;
    qint64 hits = 0;       // how many query terms the screenshot's text contains
    qint64 totalTerms = 0; // how many query terms there are

    bool operator==(const ScreenshotMatch &) const = default;
};

using QueryVector = std::optional<std::vector<float>>;
using PoolSource = FullTextIndex::PoolSource;
// The captures of a snapshot a search covers, by row of its matrix
// (snapshot.matrixRow(position)): row r when mask[r] != 0. Empty means every
// capture. Built once per snapshot and filter (a tag, say), it spares the
// search any copy of the list or rebuild of its matrix.
using RowMask = std::vector<unsigned char>;

// What a search read of the full-text index, kept by a caller that searches
// the same query again (the library's keyword results, then the same query
// with its vector): the later search takes the ids from here and reads
// nothing. One memo serves one query.
struct FullTextMemo {
    std::optional<std::vector<QUuid>> ids;
};

// Positions in `snapshot` (its list order) of the captures that answer the
// query, best first, each at most once; only captures of the mask take part.
// A blank query returns the position of every covered capture in list order,
// without any read.
//
// Reads only the immutable snapshot and, once, the full-text index through a
// reader connection of the pool, so it may run on any thread, several at once,
// while the main thread publishes newer snapshots.
std::vector<size_t> search(const QString &query, const QueryVector &queryVector, const CaptureSnapshot &snapshot,
                           const RowMask &mask = {}, const PoolSource &poolSource = PoolSource(&Database::pool),
                           FullTextMemo *memo = nullptr);

// The mask of the captures that carry this tag (exact text).
RowMask tagMask(const CaptureSnapshot &snapshot, const QString &tag);

// Ids of the captures whose cosine similarity with the query vector reaches
// max(0.35, 0.6 × best), highest first; equal scores keep the given order.
std::vector<QUuid> vectorSearch(const std::vector<float> &queryVector, const std::vector<Capture> &captures);

// Ids by the sum of 1 / (rank + 1 + k) over both lists, highest first; equal
// sums keep the order in which the ids first appear.
std::vector<QUuid> reciprocalRankFusion(const std::vector<QUuid> &lexical, const std::vector<QUuid> &vector, double k);

// Screenshots whose text contains at least one query term: more hits first,
// then newer first, then the given order.
std::vector<ScreenshotMatch> screenshotMatches(const QString &query, const std::vector<Capture> &screenshots);
std::optional<ScreenshotMatch> matchScreenshot(const Capture &capture, const QStringList &terms);

// The pieces of a text between the characters that are neither letters nor
// numbers, empty pieces dropped.
QStringList terms(const QString &text);
// The query terms: the query lowercased and cut by terms(), one-character
// pieces dropped.
QStringList queryTerms(const QString &query);
// Whether the query vector takes part for this (trimmed) query.
bool usesVectors(const QString &trimmedQuery, bool hasQueryVector);

} // namespace HybridSearch
