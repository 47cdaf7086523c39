#include "Search/HybridSearch.h"

#include "Models/Database.h"
#include "Platform/Text.h"

#include <QHash>
#include <QLocale>
#include <QSet>

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace HybridSearch {

namespace {

constexpr qint64 lexicalLimit = 100;
constexpr double fusionK = 60.0;
constexpr float thresholdFloor = 0.35f;
constexpr float thresholdShareOfBest = 0.6f;

// bm25 weights of the captures_fts columns, in their declared order:
// pageTitle, pageText, raw, principle, tagsText.
constexpr std::array<double, 5> columnWeights{5.0, 1.0, 3.0, 10.0, 4.0};

// Shortest decimal form with at least one fractional digit: 5.0, 10.0, 0.25.
QString decimalText(double value)
{
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    if (std::isfinite(value) && !text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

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

// The vector ranking as rows of the matrix, screenshots left out when asked.
std::vector<size_t> vectorRows(const std::vector<float> &queryVector, const std::vector<Capture> &captures,
                               const EmbeddingMatrix &matrix, bool withoutScreenshots)
{
    if (queryVector.empty())
        return {};
    if (queryVector.size() != matrix.dimension()) {
        // Every stored row scores 0 against a query of another length; only
        // captures whose vectors have the query's length can match.
        return vectorRows(queryVector, captures, EmbeddingMatrix(captures, queryVector.size()), withoutScreenshots);
    }
    const size_t n = matrix.rows();
    std::vector<float> scores(n);
    matrix.cosineScores(queryVector.data(), scores.data());
    const auto counts = [&](size_t row) { return matrix.has(row) && !(withoutScreenshots && matrix.isScreenshot(row)); };

    bool scored = false;
    float best = 0.0f;
    for (size_t row = 0; row < n; ++row) {
        if (!counts(row) || std::isnan(scores[row]))
            continue;
        if (!scored || scores[row] > best)
            best = scores[row];
        scored = true;
    }
    const float threshold = scored ? std::max(thresholdFloor, thresholdShareOfBest * best) : thresholdFloor;

    std::vector<size_t> kept;
    for (size_t row = 0; row < n; ++row) {
        if (counts(row) && scores[row] >= threshold)
            kept.push_back(row);
    }
    std::stable_sort(kept.begin(), kept.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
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

// `text(i)` is the lowercased text of screenshots[i].
template<typename TextOf>
std::vector<ScreenshotMatch> rankScreenshots(const QStringList &terms, const std::vector<const Capture *> &screenshots,
                                             TextOf text)
{
    if (terms.isEmpty())
        return {};
    const std::vector<QByteArray> needles = utf8(terms);
    struct Ranked {
        ScreenshotMatch match;
        QDateTime createdAt;
    };
    std::vector<Ranked> ranked;
    for (size_t i = 0; i < screenshots.size(); ++i) {
        const Capture *capture = screenshots[i];
        if (capture->kind != Capture::Kind::screenshot)
            continue;
        if (auto match = matchText(capture->id, text(i), needles))
            ranked.push_back({*match, capture->createdAt});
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

EmbeddingMatrix matrixFor(const std::vector<Capture> &captures, const QueryVector &queryVector)
{
    return EmbeddingMatrix(captures, queryVector && !queryVector->empty() ? queryVector->size()
                                                                          : EmbeddingMatrix::defaultDimension);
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

std::optional<QString> matchExpression(const QString &query)
{
    const QStringList words = queryTerms(query);
    if (words.isEmpty())
        return std::nullopt;
    QStringList prefixes;
    prefixes.reserve(words.size());
    for (const QString &word : words)
        prefixes.append(word + QLatin1Char('*'));
    return prefixes.join(QStringLiteral(" OR "));
}

QString lexicalStatement()
{
    QStringList weights;
    for (double w : columnWeights)
        weights.append(decimalText(w));
    return QStringLiteral("SELECT c.id FROM captures c\nJOIN captures_fts f ON f.rowid = c.rowid\n"
                          "WHERE captures_fts MATCH ?\nORDER BY bm25(captures_fts, ")
           + weights.join(QStringLiteral(", ")) + QStringLiteral(")\nLIMIT ?");
}

std::vector<QUuid> lexicalSearch(const QString &query, qint64 limit)
{
    return lexicalSearch(query, limit, PoolSource(&Database::pool));
}

std::vector<QUuid> lexicalSearch(const QString &query, qint64 limit, const PoolSource &poolSource)
{
    // The terms hold only lowercased letters and numbers, so nothing typed can
    // turn into FTS5 syntax; the expression still travels as an argument.
    const std::optional<QString> expression = matchExpression(query);
    if (!expression)
        return {};
    try {
        const std::shared_ptr<DatabasePool> pool = poolSource();
        if (!pool)
            return {};
        return pool->read([&](Connection &connection) {
            // SQLite's default 2 MB page cache cannot hold the index pages and
            // table rows one query visits in a large library, so every
            // keystroke would read them again from the file (about 3x slower
            // at 100,000 captures). Readers only grow to this as they use it.
            connection.execute(QStringLiteral("PRAGMA cache_size = -32768"));
            Statement statement = connection.prepare(lexicalStatement());
            statement.bind(1, *expression);
            statement.bind(2, limit);
            std::vector<QUuid> ids;
            while (statement.step()) {
                if (statement.isNull(0))
                    continue;
                if (const auto id = parseCanonicalUuid(statement.textView(0)))
                    ids.push_back(*id);
            }
            return ids;
        });
    } catch (...) {
        // A failed read (no database, busy, closed, bad statement) leaves the
        // full-text ranking empty; the vector and screenshot steps still answer.
        return {};
    }
}

std::vector<QUuid> vectorSearch(const std::vector<float> &queryVector, const std::vector<Capture> &captures)
{
    if (queryVector.empty())
        return {};
    return vectorSearch(queryVector, captures, EmbeddingMatrix(captures, queryVector.size()));
}

std::vector<QUuid> vectorSearch(const std::vector<float> &queryVector, const std::vector<Capture> &captures,
                                const EmbeddingMatrix &matrix)
{
    if (!matrix.matches(captures))
        return vectorSearch(queryVector, captures);
    std::vector<QUuid> ids;
    for (size_t row : vectorRows(queryVector, captures, matrix, false))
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

QString screenshotText(const Capture &capture)
{
    QString text = capture.pageText ? Text::fullLowercase(*capture.pageText) : QString();
    const QString title = Text::fullLowercase(capture.displayTitle());
    if (!title.isEmpty())
        text += QLatin1Char(' ') + title;
    return text;
}

std::optional<ScreenshotMatch> matchScreenshot(const Capture &capture, const QStringList &terms)
{
    if (capture.kind != Capture::Kind::screenshot)
        return std::nullopt;
    return matchText(capture.id, screenshotText(capture).toUtf8(), utf8(terms));
}

std::vector<ScreenshotMatch> screenshotMatches(const QString &query, const std::vector<Capture> &screenshots)
{
    std::vector<const Capture *> pointers;
    pointers.reserve(screenshots.size());
    for (const Capture &c : screenshots)
        pointers.push_back(&c);
    return rankScreenshots(queryTerms(query), pointers, [&](size_t i) { return screenshotText(*pointers[i]).toUtf8(); });
}

std::vector<size_t> searchRows(const QString &query, const QueryVector &queryVector,
                               const std::vector<Capture> &captures, const EmbeddingMatrix &matrix)
{
    const QString trimmed = Text::trimmed(query);
    if (trimmed.isEmpty()) {
        std::vector<size_t> all(captures.size());
        for (size_t i = 0; i < all.size(); ++i)
            all[i] = i;
        return all;
    }
    if (!matrix.matches(captures))
        return searchRows(trimmed, queryVector, captures, matrixFor(captures, queryVector));

    // Screenshots are ranked by their own term match only; their recognised
    // text is in the full-text index but never competes in the fused ranking.
    std::vector<QUuid> lexical = lexicalSearch(trimmed, lexicalLimit);
    std::erase_if(lexical, [&](const QUuid &id) {
        const auto row = matrix.rowOf(id);
        return row && matrix.isScreenshot(*row);
    });

    std::vector<QUuid> ranked;
    if (usesVectors(trimmed, queryVector.has_value())) {
        std::vector<QUuid> byVector;
        for (size_t row : vectorRows(*queryVector, captures, matrix, true))
            byVector.push_back(matrix.id(row));
        ranked = reciprocalRankFusion(lexical, byVector, fusionK);
    } else {
        ranked = std::move(lexical);
    }

    std::vector<const Capture *> screenshots;
    screenshots.reserve(matrix.screenshotRows().size());
    for (size_t row : matrix.screenshotRows())
        screenshots.push_back(&captures[row]);
    const std::vector<ScreenshotMatch> matches = rankScreenshots(
        queryTerms(trimmed), screenshots, [&](size_t i) -> const QByteArray & { return matrix.screenshotText(i); });

    std::vector<QUuid> full;
    std::vector<QUuid> partial;
    for (const ScreenshotMatch &m : matches)
        (m.totalTerms > 0 && m.hits >= m.totalTerms ? full : partial).push_back(m.id);

    // Full screenshot matches, the ranked list, partial matches; first
    // occurrence wins, and ids the caller did not pass (found in the table,
    // outside a tag filter, say) are dropped.
    std::vector<size_t> rows;
    QSet<size_t> seen;
    for (const auto *list : {&full, &ranked, &partial}) {
        for (const QUuid &id : *list) {
            const auto row = matrix.rowOf(id);
            if (row && !seen.contains(*row)) {
                seen.insert(*row);
                rows.push_back(*row);
            }
        }
    }
    return rows;
}

std::vector<Capture> search(const QString &query, const QueryVector &queryVector,
                            const std::vector<Capture> &captures, const EmbeddingMatrix &matrix)
{
    std::vector<Capture> out;
    const std::vector<size_t> rows = searchRows(query, queryVector, captures, matrix);
    out.reserve(rows.size());
    for (size_t row : rows)
        out.push_back(captures[row]);
    return out;
}

std::vector<Capture> search(const QString &query, const QueryVector &queryVector, const std::vector<Capture> &captures)
{
    if (Text::trimmed(query).isEmpty())
        return captures;
    return search(query, queryVector, captures, matrixFor(captures, queryVector));
}

} // namespace HybridSearch
