#include "Search/HybridSearch.h"

#include "Search/FullTextIndex.h"
#include "Platform/Text.h"

#include <QHash>

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>

namespace HybridSearch {

namespace {

constexpr qint64 lexicalLimit = 100;
constexpr double fusionK = 60.0;
constexpr float thresholdFloor = 0.35f;
constexpr float thresholdShareOfBest = 0.6f;

char32_t firstScalar(const QString &text, qsizetype at)
{
    const QChar c = text.at(at);
    if (c.isHighSurrogate() && at + 1 < text.size() && text.at(at + 1).isLowSurrogate())
        return QChar::surrogateToUcs4(c, text.at(at + 1));
    return c.unicode();
}

// A character separates terms unless its first scalar is Alphabetic or has a
// numeric type.
bool isLetterOrNumber(char32_t c)
{
    return u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC)
           || u_getIntPropertyValue(UChar32(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Pieces with their lengths in user-perceived characters.
struct Piece {
    QString text;
    qsizetype characters = 0;
};

std::vector<Piece> pieces(const QString &text)
{
    std::vector<Piece> out;
    const QList<qsizetype> cuts = Text::graphemeBoundaries(text);
    qsizetype start = 0;
    qsizetype characters = 0;
    const auto flush = [&](qsizetype end) {
        if (characters > 0)
            out.push_back({text.mid(start, end - start), characters});
        characters = 0;
    };
    for (qsizetype i = 0; i + 1 < cuts.size(); ++i) {
        if (isLetterOrNumber(firstScalar(text, cuts[i]))) {
            if (characters == 0)
                start = cuts[i];
            ++characters;
        } else {
            flush(cuts[i]);
        }
    }
    flush(text.size());
    return out;
}

// The vector ranking as rows of the matrix: the rows `counts` lets through
// that hold a vector, scored against the query; equal scores in the order of
// `place(row)` (the list order of the captures).
template<typename Counts, typename Place>
std::vector<size_t> vectorRows(const std::vector<float> &queryVector, const EmbeddingMatrix &matrix, Counts counts,
                               Place place)
{
    // Stored vectors all have the matrix's length; against a query of another
    // length every one of them scores 0, under any threshold.
    if (queryVector.empty() || queryVector.size() != matrix.dimension())
        return {};
    const size_t n = matrix.rows();
    std::vector<float> scores(n);
    matrix.cosineScores(queryVector.data(), scores.data());

    bool scored = false;
    float best = 0.0f;
    for (size_t row = 0; row < n; ++row) {
        if (!matrix.has(row) || !counts(row) || std::isnan(scores[row]))
            continue;
        if (!scored || scores[row] > best)
            best = scores[row];
        scored = true;
    }
    const float threshold = scored ? std::max(thresholdFloor, thresholdShareOfBest * best) : thresholdFloor;

    std::vector<size_t> kept;
    for (size_t row = 0; row < n; ++row) {
        if (matrix.has(row) && counts(row) && scores[row] >= threshold)
            kept.push_back(row);
    }
    std::sort(kept.begin(), kept.end(), [&](size_t a, size_t b) {
        if (scores[a] != scores[b])
            return scores[a] > scores[b];
        return place(a) < place(b);
    });
    return kept;
}

// Terms and texts as UTF-8: a match of code units there is a match of
// characters, and memmem is several times faster than a UTF-16 search.
std::vector<QByteArray> utf8(const QStringList &terms)
{
    std::vector<QByteArray> out;
    out.reserve(size_t(terms.size()));
    for (const QString &t : terms)
        out.push_back(t.toUtf8());
    return out;
}

std::optional<ScreenshotMatch> matchText(const QUuid &id, const QByteArray &text, const std::vector<QByteArray> &terms)
{
    if (text.isEmpty())
        return std::nullopt;
    qint64 hits = 0;
    for (const QByteArray &term : terms) {
        if (memmem(text.constData(), size_t(text.size()), term.constData(), size_t(term.size())) != nullptr)
            ++hits;
    }
    if (hits == 0)
        return std::nullopt;
    return ScreenshotMatch{id, hits, qint64(terms.size())};
}

// One screenshot as the ranking sees it.
struct ScreenshotEntry {
    QUuid id;
    qint64 createdAt = 0; // milliseconds, for newer-first at equal hits
};

// `entry(i)` and `text(i)` describe the i-th of `count` screenshots, in the given order.
template<typename EntryOf, typename TextOf>
std::vector<ScreenshotMatch> rankScreenshots(const QStringList &terms, size_t count, EntryOf entry, TextOf text)
{
    if (terms.isEmpty())
        return {};
    const std::vector<QByteArray> needles = utf8(terms);
    struct Ranked {
        ScreenshotMatch match;
        qint64 createdAt;
    };
    std::vector<Ranked> ranked;
    for (size_t i = 0; i < count; ++i) {
        const ScreenshotEntry e = entry(i);
        if (auto match = matchText(e.id, text(i), needles))
            ranked.push_back({*match, e.createdAt});
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked &a, const Ranked &b) {
        if (a.match.hits != b.match.hits)
            return a.match.hits > b.match.hits;
        return a.createdAt > b.createdAt;
    });
    std::vector<ScreenshotMatch> out;
    out.reserve(ranked.size());
    for (const Ranked &r : ranked)
        out.push_back(r.match);
    return out;
}

// What the search reads of a published snapshot, in one place: its matrix
// (ids, kinds, vectors and screenshot texts by matrix row), where each row
// sits in the list, and the dates of its screenshots. Nothing else of the
// captures is touched, and nothing is copied.
const EmbeddingMatrix &matrixOf(const CaptureSnapshot &snapshot)
{
    return snapshot.embeddings;
}

size_t positionOfRow(const CaptureSnapshot &snapshot, size_t row)
{
    return snapshot.positionOfRow(row);
}

size_t rowOfPosition(const CaptureSnapshot &snapshot, size_t position)
{
    return snapshot.matrixRow(position);
}

size_t positionCount(const CaptureSnapshot &snapshot)
{
    return snapshot.size();
}

qint64 createdAtOf(const CaptureSnapshot &snapshot, size_t position)
{
    return snapshot.facts[position].createdAt;
}

} // namespace

QStringList terms(const QString &text)
{
    QStringList out;
    for (Piece &p : pieces(text))
        out.append(std::move(p.text));
    return out;
}

QStringList queryTerms(const QString &query)
{
    QStringList out;
    for (Piece &p : pieces(Text::fullLowercase(query))) {
        if (p.characters > 1)
            out.append(std::move(p.text));
    }
    return out;
}

bool usesVectors(const QString &trimmedQuery, bool hasQueryVector)
{
    if (!hasQueryVector || Text::graphemeCount(trimmedQuery) < 3)
        return false;
    const std::vector<Piece> cut = pieces(trimmedQuery);
    // A lone short word reads better by its letters than by its meaning.
    return !(cut.size() == 1 && cut.front().characters <= 4);
}

std::vector<QUuid> vectorSearch(const std::vector<float> &queryVector, const std::vector<Capture> &captures)
{
    if (queryVector.empty())
        return {};
    const EmbeddingMatrix matrix(captures, queryVector.size());
    std::vector<QUuid> ids;
    const auto all = [](size_t) { return true; };
    const auto listOrder = [](size_t row) { return row; };
    for (size_t row : vectorRows(queryVector, matrix, all, listOrder))
        ids.push_back(matrix.id(row));
    return ids;
}

std::vector<QUuid> reciprocalRankFusion(const std::vector<QUuid> &lexical, const std::vector<QUuid> &vector, double k)
{
    QHash<QUuid, size_t> slot;
    std::vector<QUuid> ids;
    std::vector<double> scores;
    slot.reserve(qsizetype(lexical.size() + vector.size()));
    for (const auto *list : {&lexical, &vector}) {
        for (size_t rank = 0; rank < list->size(); ++rank) {
            const QUuid &id = (*list)[rank];
            auto it = slot.find(id);
            if (it == slot.end()) {
                it = slot.insert(id, ids.size());
                ids.push_back(id);
                scores.push_back(0.0);
            }
            scores[*it] += 1.0 / ((double(rank) + 1.0) + k);
        }
    }
    std::vector<size_t> order(ids.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
    std::vector<QUuid> out;
    out.reserve(order.size());
    for (size_t i : order)
        out.push_back(ids[i]);
    return out;
}

std::optional<ScreenshotMatch> matchScreenshot(const Capture &capture, const QStringList &terms)
{
    if (capture.kind != Capture::Kind::screenshot)
        return std::nullopt;
    return matchText(capture.id, capture.screenshotText().toUtf8(), utf8(terms));
}

std::vector<ScreenshotMatch> screenshotMatches(const QString &query, const std::vector<Capture> &screenshots)
{
    // A capture of another kind never matches.
    std::vector<const Capture *> shots;
    for (const Capture &c : screenshots) {
        if (c.kind == Capture::Kind::screenshot)
            shots.push_back(&c);
    }
    return rankScreenshots(
        queryTerms(query), shots.size(),
        [&](size_t i) { return ScreenshotEntry{shots[i]->id, shots[i]->createdAt.toMSecsSinceEpoch()}; },
        [&](size_t i) { return shots[i]->screenshotText().toUtf8(); });
}

std::vector<size_t> search(const QString &query, const QueryVector &queryVector, const CaptureSnapshot &snapshot,
                           const RowMask &mask, const PoolSource &poolSource, FullTextMemo *memo)
{
    const EmbeddingMatrix &matrix = matrixOf(snapshot);
    // The matrix rows the caller searches: all, or those of the mask (a tag filter, say).
    const bool masked = !mask.empty();
    const auto allowed = [&](size_t row) { return !masked || (row < mask.size() && mask[row] != 0); };
    const auto place = [&](size_t row) { return positionOfRow(snapshot, row); };

    const QString trimmed = Text::trimmed(query);
    if (trimmed.isEmpty()) {
        std::vector<size_t> all;
        all.reserve(positionCount(snapshot));
        for (size_t position = 0; position < positionCount(snapshot); ++position) {
            if (allowed(rowOfPosition(snapshot, position)))
                all.push_back(position);
        }
        return all;
    }

    // The full-text read waits on SQLite, the vector pass and the screenshot
    // texts on memory: when there is more than the read to do, the rest runs
    // beside it.
    const bool withVectors = usesVectors(trimmed, queryVector.has_value());
    const std::vector<size_t> &shotRows = matrix.screenshotRows();
    const bool remembered = memo && memo->ids;
    std::future<std::vector<QUuid>> pendingLexical = std::async(
        (withVectors || !shotRows.empty()) && !remembered ? std::launch::async : std::launch::deferred, [&] {
            return remembered ? *memo->ids : FullTextIndex::lexicalSearch(trimmed, lexicalLimit, poolSource);
        });
    std::vector<QUuid> byVector;
    if (withVectors) {
        const auto counts = [&](size_t row) { return allowed(row) && !matrix.isScreenshot(row); };
        for (size_t row : vectorRows(*queryVector, matrix, counts, place))
            byVector.push_back(matrix.id(row));
    }

    // Screenshots are ranked by their own term match only; their recognised
    // text is in the full-text index but never competes in the fused ranking.
    // Screenshot texts are prepared once per capture; the i-th belongs to the
    // i-th screenshot row. The ranking keeps the list order at equal hits and dates.
    std::vector<size_t> shots; // indexes into shotRows
    for (size_t i = 0; i < shotRows.size(); ++i) {
        if (allowed(shotRows[i]) && place(shotRows[i]) != CaptureSnapshot::npos)
            shots.push_back(i);
    }
    std::sort(shots.begin(), shots.end(), [&](size_t a, size_t b) { return place(shotRows[a]) < place(shotRows[b]); });
    const std::vector<ScreenshotMatch> matches = rankScreenshots(
        queryTerms(trimmed), shots.size(),
        [&](size_t i) {
            const size_t row = shotRows[shots[i]];
            return ScreenshotEntry{matrix.id(row), createdAtOf(snapshot, place(row))};
        },
        [&](size_t i) -> const QByteArray & { return matrix.screenshotText(shots[i]); });

    // Ids outside the searched rows keep their ranks here and leave at the end.
    std::vector<QUuid> lexical = pendingLexical.get();
    // An empty ranking is cheap to read again, and may be a read that failed.
    if (memo && !remembered && !lexical.empty())
        memo->ids = lexical;
    std::erase_if(lexical, [&](const QUuid &id) {
        const auto row = matrix.rowOf(id);
        return row && allowed(*row) && matrix.isScreenshot(*row);
    });
    const std::vector<QUuid> ranked = withVectors ? reciprocalRankFusion(lexical, byVector, fusionK) : std::move(lexical);

    std::vector<QUuid> full;
    std::vector<QUuid> partial;
    for (const ScreenshotMatch &m : matches)
        (m.totalTerms > 0 && m.hits >= m.totalTerms ? full : partial).push_back(m.id);

    // Full screenshot matches, the ranked list, partial matches; first
    // occurrence wins, and ids outside the searched rows (found in the table,
    // outside a tag filter, say) are dropped.
    std::vector<size_t> positions;
    std::vector<bool> seen(matrix.rows(), false);
    for (const std::vector<QUuid> *list : std::array<const std::vector<QUuid> *, 3>{&full, &ranked, &partial}) {
        for (const QUuid &id : *list) {
            const auto row = matrix.rowOf(id);
            if (!row || !allowed(*row) || seen[*row])
                continue;
            const size_t position = place(*row);
            if (position == CaptureSnapshot::npos)
                continue;
            seen[*row] = true;
            positions.push_back(position);
        }
    }
    return positions;
}

RowMask tagMask(const CaptureSnapshot &snapshot, const QString &tag)
{
    RowMask mask(matrixOf(snapshot).rows(), 0);
    for (size_t position = 0; position < positionCount(snapshot); ++position) {
        if (snapshot.at(position).tags.contains(tag))
            mask[rowOfPosition(snapshot, position)] = 1;
    }
    return mask;
}

} // namespace HybridSearch
