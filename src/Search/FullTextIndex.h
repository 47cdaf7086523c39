#pragma once

#include "Models/DatabaseSetup.h"

#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The full-text ranking of the search: the captures table's FTS5 index read
// with bm25 under the search's column weights, whole or split in row id ranges
// on several reader connections at once, and `bm25_best`, the ranking
// function that keeps only the best rows without reading the rest whole.
namespace FullTextIndex {

// Where the full-text read gets its pool; throws when there is none.
using PoolSource = std::function<std::shared_ptr<DatabasePool>()>;

// Capture ids from the whole captures table, best bm25 match first, at most
// `limit`. Empty, silently, when the query has no terms or the read fails.
std::vector<QUuid> lexicalSearch(const QString &query, qint64 limit,
                                 const PoolSource &poolSource = PoolSource(&Database::pool));
// The same ids in the same order, read as `parts` ranges of row ids on as
// many reader connections at once (a query that matches much of a large
// library costs its ranking per match) and merged. lexicalSearch reads
// this way in a large library. With `afterPart` (for tests), the ranges are read
// one after another, each in a read of its own, afterPart(i) running after
// range i; a commit between two reads makes it read the whole statement.
std::vector<QUuid> lexicalSearchInParts(const QString &query, qint64 limit, const PoolSource &poolSource, int parts,
                                        const std::function<void(int)> &afterPart = {});
// One read with the given statement text (its arguments: match expression, limit).
std::vector<QUuid> lexicalSearch(const QString &query, qint64 limit, const PoolSource &poolSource,
                                 const QString &statementText);
// The FTS5 match expression of the query: each term as a prefix, joined by OR.
// Absent when the query has no terms.
std::optional<QString> matchExpression(const QString &query);
// The full-text statement the search runs: the index ranks its matches and
// keeps the best; only those rows of the table are read.
QString lexicalStatement();
// The plain form, joining every match with its row before ranking; the one
// above gives the same ids in the same order, faster.
QString joinFirstLexicalStatement();

} // namespace FullTextIndex
