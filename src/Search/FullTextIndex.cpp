#include "Search/FullTextIndex.h"

#include "Models/DatabasePool.h"
#include "Search/HybridSearch.h"

#include <QLocale>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <queue>

#include <sqlite3.h>

namespace FullTextIndex {

namespace {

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

} // namespace

std::optional<QString> matchExpression(const QString &query)
{
    const QStringList words = HybridSearch::queryTerms(query);
    if (words.isEmpty())
        return std::nullopt;
    QStringList prefixes;
    prefixes.reserve(words.size());
    for (const QString &word : words)
        prefixes.append(word + QLatin1Char('*'));
    return prefixes.join(QStringLiteral(" OR "));
}

namespace {

QString weightText()
{
    QStringList weights;
    for (double w : columnWeights)
        weights.append(decimalText(w));
    return weights.join(QStringLiteral(", "));
}

} // namespace

QString joinFirstLexicalStatement()
{
    return QStringLiteral("SELECT c.id FROM captures c\nJOIN captures_fts f ON f.rowid = c.rowid\n"
                          "WHERE captures_fts MATCH ?\nORDER BY bm25(captures_fts, ")
           + weightText() + QStringLiteral(")\nLIMIT ?");
}

QString lexicalStatement()
{
    // The index alone ranks every match and keeps the best `limit`; only those
    // are looked up in the table. Joined first, every match (half the library
    // for a prefix such as "so*") would first cost a visit to its row.
    // The inner scan and sorter see the matches in the same order with the same
    // scores as the joined form, so ties keep the same order; CROSS JOIN keeps
    // the ranked rows as the outer loop, so the result comes in their order.
    return QStringLiteral("SELECT c.id FROM (\n"
                          "    SELECT rowid AS ftsRow, bm25(captures_fts, ")
           + weightText()
           + QStringLiteral(") AS score\n"
                            "    FROM captures_fts WHERE captures_fts MATCH ?\n"
                            "    ORDER BY score\n"
                            "    LIMIT ?\n"
                            ") AS ranked\n"
                            "CROSS JOIN captures c ON c.rowid = ranked.ftsRow");
}

namespace {

// The lowest and highest row id of the captures table; both 0 when it is empty.
struct RowIdBounds {
    qint64 low = 0;
    qint64 high = 0;
    qint64 span() const { return qint64(std::min<__int128>(__int128(high) - low, std::numeric_limits<qint64>::max())); }
};

RowIdBounds rowIdBounds(Connection &connection)
{
    RowIdBounds bounds;
    // Apart, each is one descent of the table's tree (together, a scan).
    Statement statement = connection.prepare(
        QStringLiteral("SELECT (SELECT min(rowid) FROM captures), (SELECT max(rowid) FROM captures)"));
    if (statement.step() && !statement.isNull(0)) {
        bounds.low = statement.integer(0);
        bounds.high = statement.integer(1);
    }
    return bounds;
}

// SQLite's default 2 MB page cache cannot hold the index pages one query
// visits in a large library, so every keystroke would read them again from
// the file. 16 MB a reader holds what a part of a read visits; the readers
// together hold no more than four did at 32 MB. Below this many row ids the
// file's pages come back from the system's cache as fast, and a split read
// would only fill one cache per reader it takes.
constexpr qint64 largePageCacheFromRows = 20'000;

void growPageCache(Connection &connection)
{
    // Readers only grow to this as they use it.
    if (rowIdBounds(connection).span() >= largePageCacheFromRows)
        connection.execute(QStringLiteral("PRAGMA cache_size = -16384"));
}

std::vector<QUuid> readOnce(DatabasePool &pool, const QString &expression, qint64 limit, const QString &statementText)
{
    return pool.read([&](Connection &connection) {
        growPageCache(connection);
        Statement statement = connection.prepare(statementText);
        statement.bind(1, expression);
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
}

// In a small library every query reads quickly whole, and a split read would
// only add its threads and connections. From ten thousand captures on, a
// prefix that matches most of them (common in a library on one subject)
// costs its ranking per match: about 20 ms read whole, under half of that in
// parts. (Counting a query's matches first to decide would cost as much as a
// part of the read itself.)
constexpr qint64 splitFromRows = 5'000;
// Parts of a split read: the pool's readers, the calling thread's included.
// A question's read runs beside the vector pass, which takes four threads of
// its own; a single word, as it is typed, has the machine to itself, and each
// of its parts pays a fixed cost (the word's whole list is gathered first,
// whatever the range), so more parts shorten it while they have cores.
constexpr int splitParts = 4;
constexpr int oneTermSplitParts = 6;

// bm25 as FTS5 computes it (the same operations in the same order, so the
// same doubles), for a statement that keeps only its best `limit` rows: once
// it has seen `limit` rows, a row that cannot beat the worst of them is not
// looked up further. Rows arrive in ascending row id order, so a row that only
// ties with the worst kept row comes after it and is left out by the whole
// statement too; such a row scores notAmongTheBest, past every real score
// (bm25 scores are never positive), and the statement's LIMIT leaves it out.
//
// What a row costs is reading its matches and its length. A phrase adds at
// most idf × (k1 + 1) to a row's score whatever its matches, and at most what
// its own matches give with a document length of 0. So the phrases are read
// rarest first (highest idf), and a row stops being read as soon as what it
// has shown plus the most its unread phrases could add cannot beat the kept
// rows. A question's common words ("the*", "to*") match nearly every row but
// weigh almost nothing: most rows are dropped on their rare words alone,
// without their many matches of the common ones or their length ever being read.
// Arguments: the table, one weight per column, the limit, and optionally the
// rows of each phrase (PhraseRows, bound as a pointer).
constexpr double notAmongTheBest = 1e300;
constexpr int columnCount = int(columnWeights.size());
constexpr double k1 = 1.2;            // bm25's own constants
constexpr double lengthWeight = 0.75; // bm25's b

// bm25's weight of a phrase that `hits` of the index's `rows` rows hold.
double phraseIdf(sqlite3_int64 rows, sqlite3_int64 hits)
{
    // Phrases in more than half the rows would weigh negatively: FTS5 floors them.
    const double idf = std::log((double(rows) - double(hits) + 0.5) / (double(hits) + 0.5));
    return idf <= 0.0 ? 1e-6 : idf;
}

struct BestBm25 {
    std::vector<double> idf;
    std::vector<int> rarestFirst;   // the phrases some row holds, by descending idf
    std::vector<double> mostUnread; // mostUnread[j]: the most the phrases rarestFirst[j..] can add
    std::vector<double> frequency;  // the current row's, by phrase
    std::vector<int> phraseAt;      // where each phrase is in the statement's expression
    double averageLength = 0;
    std::priority_queue<double> kept; // the best scores so far (lowest); top() is the worst of them
};

int countHit(const Fts5ExtensionApi *, Fts5Context *, void *hits)
{
    ++*static_cast<sqlite3_int64 *>(hits);
    return SQLITE_OK;
}

// How many rows of the whole table hold each phrase of the expression, when
// the caller counted them already (a split read counts them range by range,
// each part a quarter, instead of each part all of them).
// With `at`, the statement's expression holds the query's phrases in
// another arrangement: phrase i of the query is phrase at[i] there.
struct PhraseRows {
    std::vector<sqlite3_int64> rows;
    std::vector<int> at;
};
constexpr char phraseRowsType[] = "quenlo_phrase_rows";

// A one-phrase read that weighs its phrase 1 instead of its idf: the rows it
// keeps come in the order of the real scores (idf is one positive factor of
// every score) and the rows it visits are the rows that hold the phrase, so
// one pass both ranks a range and counts it, and the real scores follow once
// every range is counted. Rows that could tie with the kept ones once scaled
// are kept as well, so the scaled order breaks their ties as the statement does.
struct OnePhrase {
    sqlite3_int64 visited = 0; // rows of the range that hold the phrase
};
constexpr char onePhraseType[] = "quenlo_one_phrase";
// How far below the worst kept row a scaled score must fall to be dropped;
// rounding of idf × score moves scores by far less.
constexpr double scaledTieMargin = 1e-9;

BestBm25 *bestBm25State(const Fts5ExtensionApi *api, Fts5Context *fts, const PhraseRows *given, bool onePhrase,
                        int &rc)
{
    if (auto *state = static_cast<BestBm25 *>(api->xGetAuxdata(fts, 0)))
        return state;
    auto state = std::make_unique<BestBm25>();
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK)
        rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc == SQLITE_OK)
        state->averageLength = double(tokens) / double(rows);
    const int expressionPhrases = api->xPhraseCount(fts);
    int phrases = expressionPhrases;
    if (onePhrase) {
        if (expressionPhrases != 1) {
            rc = SQLITE_ERROR;
            return nullptr;
        }
        state->idf = {1.0};
        state->rarestFirst = {0};
        state->phraseAt = {0};
        state->mostUnread = {k1 + 1.0, 0.0};
        BestBm25 *raw = state.release();
        rc = api->xSetAuxdata(fts, raw, [](void *p) { delete static_cast<BestBm25 *>(p); });
        return rc == SQLITE_OK ? raw : nullptr;
    }
    if (given && !given->at.empty()) {
        const bool fits = given->at.size() == given->rows.size()
                          && std::all_of(given->at.begin(), given->at.end(),
                                         [&](int at) { return at >= 0 && at < expressionPhrases; });
        if (!fits) {
            rc = SQLITE_ERROR;
            return nullptr;
        }
        phrases = int(given->rows.size());
        state->phraseAt = given->at;
    } else {
        if (given && given->rows.size() != size_t(phrases))
            given = nullptr;
        for (int i = 0; i < phrases; ++i)
            state->phraseAt.push_back(i);
    }
    for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
        sqlite3_int64 hits = 0;
        if (given)
            hits = given->rows[size_t(i)];
        else
            rc = api->xQueryPhrase(fts, i, &hits, &countHit);
        state->idf.push_back(phraseIdf(rows, hits));
        // A phrase no row holds adds nothing anywhere, however rare that makes it.
        if (hits > 0)
            state->rarestFirst.push_back(i);
    }
    if (rc != SQLITE_OK)
        return nullptr;
    std::stable_sort(state->rarestFirst.begin(), state->rarestFirst.end(),
                     [&](int x, int y) { return state->idf[size_t(x)] > state->idf[size_t(y)]; });
    const size_t read = state->rarestFirst.size();
    state->mostUnread.assign(read + 1, 0.0);
    for (size_t j = read; j-- > 0;)
        state->mostUnread[j] = state->mostUnread[j + 1] + state->idf[size_t(state->rarestFirst[j])] * (k1 + 1.0);
    BestBm25 *raw = state.release();
    rc = api->xSetAuxdata(fts, raw, [](void *p) { delete static_cast<BestBm25 *>(p); });
    return rc == SQLITE_OK ? raw : nullptr;
}

// The weighted number of matches of one phrase in the current row: each match
// adds its column's weight, in the order of the matches, as bm25 adds them.
// `lastOffset` keeps the furthest match seen in each column: a column holds
// at least that many tokens plus one.
double phraseFrequency(const Fts5ExtensionApi *api, Fts5Context *fts, int phrase, int argumentCount,
                       sqlite3_value **arguments, std::array<int, columnCount> &lastOffset, int &rc)
{
    Fts5PhraseIter iterator;
    int column = 0;
    int offset = 0;
    double frequency = 0.0;
    rc = api->xPhraseFirst(fts, phrase, &iterator, &column, &offset);
    for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &iterator, &column, &offset)) {
        frequency += column < std::min(argumentCount, columnCount) ? sqlite3_value_double(arguments[column]) : 1.0;
        if (column < columnCount)
            lastOffset[size_t(column)] = std::max(lastOffset[size_t(column)], offset);
    }
    return frequency;
}

// Whether a score of at best `best` (lower is better) cannot beat the worst
// kept row. Lengths of 1 or more and unread phrases keep a real score above
// such a bound by far more than rounding; the margin only guards the
// comparison itself.
bool cannotBeat(double best, const BestBm25 &state)
{
    return best - std::fabs(best) * 1e-12 >= state.kept.top();
}

void bestBm25(const Fts5ExtensionApi *api, Fts5Context *fts, sqlite3_context *context, int argumentCount,
              sqlite3_value **arguments)
{
    int rc = SQLITE_OK;
    const auto *given = argumentCount > columnCount + 1
                            ? static_cast<const PhraseRows *>(sqlite3_value_pointer(arguments[columnCount + 1], phraseRowsType))
                            : nullptr;
    auto *onePhrase = argumentCount > columnCount + 2
                          ? static_cast<OnePhrase *>(sqlite3_value_pointer(arguments[columnCount + 2], onePhraseType))
                          : nullptr;
    BestBm25 *state = bestBm25State(api, fts, given, onePhrase != nullptr, rc);
    if (!state) {
        sqlite3_result_error_code(context, rc == SQLITE_OK ? SQLITE_ERROR : rc);
        return;
    }
    if (onePhrase)
        ++onePhrase->visited;
    const qint64 limit = argumentCount > columnCount ? sqlite3_value_int64(arguments[columnCount]) : 0;
    const bool full = limit > 0 && state->kept.size() >= size_t(limit);
    const size_t phrases = state->idf.size();
    std::vector<double> &frequency = state->frequency;
    frequency.assign(phrases, 0.0);
    std::array<int, columnCount> lastOffset;
    lastOffset.fill(-1);
    for (size_t j = 0; j < state->rarestFirst.size(); ++j) {
        const int phrase = state->rarestFirst[j];
        const double f =
            phraseFrequency(api, fts, state->phraseAt[size_t(phrase)], argumentCount, arguments, lastOffset, rc);
        if (rc != SQLITE_OK) {
            sqlite3_result_error_code(context, rc);
            return;
        }
        frequency[size_t(phrase)] = f;
        if (!full)
            continue;
        // What the phrases read so far give at the shortest length their
        // matches allow: a longer row only scores less.
        double lengthAtLeast = 0.0;
        for (const int last : lastOffset)
            lengthAtLeast += double(last + 1);
        double shown = 0.0;
        for (size_t k = 0; k <= j; ++k) {
            const size_t p = size_t(state->rarestFirst[k]);
            shown += state->idf[p]
                     * ((frequency[p] * (k1 + 1.0))
                        / (frequency[p] + k1 * (1 - lengthWeight + lengthWeight * lengthAtLeast / state->averageLength)));
        }
        const double best = -1.0 * (shown + state->mostUnread[j + 1]);
        if (onePhrase ? best > state->kept.top() * (1.0 - scaledTieMargin) : cannotBeat(best, *state)) {
            sqlite3_result_double(context, notAmongTheBest);
            return;
        }
    }
    int length = 0;
    rc = api->xColumnSize(fts, -1, &length);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    const double D = double(length);
    double score = 0.0;
    for (size_t i = 0; i < phrases; ++i)
        score += state->idf[i]
                 * ((frequency[i] * (k1 + 1.0)) / (frequency[i] + k1 * (1 - lengthWeight + lengthWeight * D / state->averageLength)));
    score = -1.0 * score;
    if (limit > 0) {
        if (state->kept.size() < size_t(limit)) {
            state->kept.push(score);
        } else if (score < state->kept.top()) {
            state->kept.pop();
            state->kept.push(score);
        }
    }
    sqlite3_result_double(context, score);
}

constexpr char bestBm25Name[] = "bm25_best";

// Auxiliary functions of FTS5 belong to one connection.
void registerBestBm25(Connection &connection)
{
    fts5_api *api = nullptr;
    Statement statement = connection.prepare(QStringLiteral("SELECT fts5(?1)"));
    sqlite3_bind_pointer(statement.handle(), 1, &api, "fts5_api_ptr", nullptr);
    statement.step();
    if (!api || api->iVersion < 2)
        throw DatabaseError(SQLITE_ERROR, QStringLiteral("FTS5 offers no auxiliary functions"));
    const int rc = api->xCreateFunction(api, bestBm25Name, nullptr, &bestBm25, nullptr);
    if (rc != SQLITE_OK)
        throw DatabaseError(rc, QStringLiteral("could not add %1").arg(QLatin1String(bestBm25Name)));
}

// One part of a split read: the index-first statement over a range of row
// ids. Rows of the index without a row in the table come with a null id, as
// they are still counted against the limit of the whole statement.
QString partStatement()
{
    return QStringLiteral("SELECT ranked.ftsRow, ranked.score, c.id FROM (\n"
                          "    SELECT rowid AS ftsRow, %1(captures_fts, ")
               .arg(QLatin1String(bestBm25Name))
           + weightText()
           + QStringLiteral(", ?4, ?5, ?6) AS score\n"
                            "    FROM captures_fts WHERE captures_fts MATCH ?1 AND rowid BETWEEN ?2 AND ?3\n"
                            "    ORDER BY score\n"
                            "    LIMIT ?7\n"
                            ") AS ranked\n"
                            "LEFT JOIN captures c ON c.rowid = ranked.ftsRow");
}

Statement preparePart(Connection &connection)
{
    try {
        return connection.prepare(partStatement());
    } catch (const DatabaseError &) {
        // Not yet added on this connection.
        registerBestBm25(connection);
        return connection.prepare(partStatement());
    }
}

struct RankedRow {
    double score = 0;
    qint64 rowId = 0;
    std::optional<QUuid> id;
};

// The index's structure record lists every segment and counts every segment
// ever written, so any commit that touched the index (every write of the
// captures table does, through its triggers) changes it. Parts that read
// equal records read the same index and the same table.
QByteArray indexState(Connection &connection)
{
    Statement statement = connection.prepare(QStringLiteral("SELECT block FROM captures_fts_data WHERE id = 10"));
    if (!statement.step())
        return {};
    const void *bytes = sqlite3_column_blob(statement.handle(), 0);
    return QByteArray(static_cast<const char *>(bytes), sqlite3_column_bytes(statement.handle(), 0));
}

void readPart(Connection &connection, const QString &expression, qint64 from, qint64 to, qint64 limit,
              const PhraseRows *phraseRows, std::vector<RankedRow> &out)
{
    Statement statement = preparePart(connection);
    statement.bind(1, expression);
    statement.bind(2, from);
    statement.bind(3, to);
    statement.bind(4, limit);
    if (phraseRows)
        sqlite3_bind_pointer(statement.handle(), 5, const_cast<PhraseRows *>(phraseRows), phraseRowsType, nullptr);
    statement.bind(7, limit);
    while (statement.step()) {
        RankedRow row{statement.real(1), statement.integer(0), std::nullopt};
        if (!statement.isNull(2))
            row.id = parseCanonicalUuid(statement.textView(2));
        out.push_back(row);
    }
}

// A range of a one-phrase read, its phrase weighed 1 (see OnePhrase): the
// rows that could be among the best `limit` once scaled, with their scaled
// scores, and how many rows of the range hold the phrase. Absent when more
// rows tie with the best `limit` than the statement returned (then only the
// real scores can order them).
struct OnePhraseRange {
    std::vector<RankedRow> rows;
    sqlite3_int64 visited = 0;
};

std::optional<OnePhraseRange> readOnePhraseRange(Connection &connection, const QString &expression, qint64 from,
                                                 qint64 to, qint64 limit)
{
    // Room for rows that tie with the worst kept one.
    const qint64 returned = limit * 2 + 16;
    OnePhrase counter;
    Statement statement = preparePart(connection);
    statement.bind(1, expression);
    statement.bind(2, from);
    statement.bind(3, to);
    statement.bind(4, limit);
    sqlite3_bind_pointer(statement.handle(), 6, &counter, onePhraseType, nullptr);
    statement.bind(7, returned);
    OnePhraseRange range;
    while (statement.step()) {
        const double score = statement.real(1);
        if (score >= notAmongTheBest)
            continue;
        RankedRow row{score, statement.integer(0), std::nullopt};
        if (!statement.isNull(2))
            row.id = parseCanonicalUuid(statement.textView(2));
        range.rows.push_back(row);
    }
    range.visited = counter.visited;
    // Rows come best first. When the statement kept as many as it could, rows
    // past its limit may tie with the worst of the best `limit`.
    if (qint64(range.rows.size()) == returned
        && range.rows.back().score <= range.rows[size_t(limit - 1)].score * (1.0 - scaledTieMargin))
        return std::nullopt;
    return range;
}

// The number of rows in the full-text index, as bm25 takes it: the first
// varint of the index's averages record.
sqlite3_int64 indexedRows(Connection &connection)
{
    Statement statement = connection.prepare(QStringLiteral("SELECT block FROM captures_fts_data WHERE id = 1"));
    if (!statement.step())
        return 0;
    const auto *bytes = static_cast<const unsigned char *>(sqlite3_column_blob(statement.handle(), 0));
    const int size = sqlite3_column_bytes(statement.handle(), 0);
    quint64 value = 0;
    for (int i = 0; i < size && i < 9; ++i) {
        if (i == 8)
            return sqlite3_int64((value << 8) | bytes[i]);
        value = (value << 7) | (bytes[i] & 0x7f);
        if (!(bytes[i] & 0x80))
            break;
    }
    return sqlite3_int64(value);
}

// A split read's expression, with the common phrases left to weigh only.
// A phrase that more than half the rows hold weighs 1e-6 (bm25 floors it) and
// adds at most 1e-6 × (k1 + 1) to a row, yet its list makes the statement
// visit nearly every row. Read as (rare) AND (common OR rare), the statement
// visits only the rows that hold a rare phrase and still reads every phrase
// of them, so their scores are the full expression's. The rows it leaves out
// hold common phrases only and score no better than -leftOutBound: when the
// best `limit` rows it found all score below that, they are the full
// expression's best `limit`, in the same order.
struct RareFirst {
    QString expression;
    PhraseRows phraseRows;
    double leftOutBound = 0; // 0: nothing left out, the expression as it was
};

RareFirst rareFirst(const QStringList &phrases, std::vector<sqlite3_int64> rows, sqlite3_int64 indexRows)
{
    RareFirst plan{phrases.join(QStringLiteral(" OR ")), PhraseRows{std::move(rows), {}}, 0.0};
    QStringList rare, common;
    std::vector<qsizetype> rareAt, commonAt;
    double bound = 0;
    for (qsizetype i = 0; i < phrases.size(); ++i) {
        const sqlite3_int64 hits = plan.phraseRows.rows[size_t(i)];
        if (indexRows > 0 && hits * 2 >= indexRows) {
            commonAt.push_back(i);
            common.append(phrases[i]);
            bound += 1e-6 * (k1 + 1.0);
        } else {
            rareAt.push_back(i);
            rare.append(phrases[i]);
        }
    }
    if (rare.isEmpty() || common.isEmpty())
        return plan;
    const QString rareText = rare.join(QStringLiteral(" OR "));
    plan.expression = QStringLiteral("(%1) AND (%2 OR %1)").arg(rareText, common.join(QStringLiteral(" OR ")));
    plan.phraseRows.at.assign(size_t(phrases.size()), 0);
    for (size_t j = 0; j < rareAt.size(); ++j)
        plan.phraseRows.at[size_t(rareAt[j])] = int(j);
    for (size_t j = 0; j < commonAt.size(); ++j)
        plan.phraseRows.at[size_t(commonAt[j])] = int(rareAt.size() + j);
    plan.leftOutBound = bound;
    return plan;
}

// Whether the match expression is a single phrase (one term of the query).
bool isOnePhrase(const QString &expression)
{
    return !expression.contains(QStringLiteral(" OR "));
}

// Row id ranges, first to last, as [from, to].
using RowRanges = std::vector<std::pair<qint64, qint64>>;

// How many rows in [from, to] hold the phrase (a term as a prefix).
sqlite3_int64 countPhraseRows(Connection &connection, const QString &phrase, qint64 from, qint64 to)
{
    Statement statement = connection.prepare(
        QStringLiteral("SELECT count(*) FROM captures_fts WHERE captures_fts MATCH ?1 AND rowid BETWEEN ?2 AND ?3"));
    statement.bind(1, phrase);
    statement.bind(2, from);
    statement.bind(3, to);
    return statement.step() ? statement.integer(0) : 0;
}

// One count of a split read: the rows of a range that hold a phrase.
struct CountTask {
    qsizetype phrase = 0;
    qint64 from = 0;
    qint64 to = 0;
};

// The index keeps its own lists of the terms' first two and three characters,
// which a count of a row id range reads only in that range. A longer prefix
// has its terms' lists gathered whole first, whatever the range: such a
// phrase is counted once over the whole table, not once a range.
constexpr qsizetype longestIndexedPrefix = 3;

std::vector<CountTask> countingTasks(const QStringList &phrases, const RowRanges &ranges)
{
    std::vector<CountTask> tasks;
    // Whole counts first: each is one long task for one reader.
    for (qsizetype p = 0; p < phrases.size(); ++p) {
        if (phrases[p].size() - 1 > longestIndexedPrefix)
            tasks.push_back({p, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()});
    }
    for (qsizetype p = 0; p < phrases.size(); ++p) {
        if (phrases[p].size() - 1 <= longestIndexedPrefix) {
            for (const auto &[from, to] : ranges)
                tasks.push_back({p, from, to});
        }
    }
    return tasks;
}

// What one reader connection read of a split read, inside its one transaction.
struct PartsRead {
    QByteArray state;
    std::vector<RankedRow> rows;
    bool readAny = false;
    double leftOutBound = 0;
};

// The rows of a split read, and the bound of the rows it left out (0: none).
struct SplitRows {
    std::vector<RankedRow> rows;
    double leftOutBound = 0;
};

// The ranked ids from the parts: FTS5's bm25 takes its statistics from the
// whole index whatever the row id range, so a row scores the same in its part
// as in the whole statement. The whole statement keeps the best `limit` by
// score and, at equal scores, in the order the index yields them (ascending
// row id); each part keeps its best `limit` the same way, so the best `limit`
// of all parts by (score, row id) are the whole statement's rows in its order.
std::vector<QUuid> mergeParts(std::vector<RankedRow> rows, qint64 limit)
{
    std::sort(rows.begin(), rows.end(), [](const RankedRow &a, const RankedRow &b) {
        if (a.score != b.score)
            return a.score < b.score;
        return a.rowId < b.rowId;
    });
    if (qint64(rows.size()) > limit)
        rows.resize(size_t(std::max<qint64>(limit, 0)));
    std::vector<QUuid> ids;
    ids.reserve(rows.size());
    for (const RankedRow &row : rows) {
        if (row.id)
            ids.push_back(*row.id);
    }
    return ids;
}

// Equal spans between the lowest and highest row id; the first and last are
// open, so every row falls in exactly one range.
RowRanges rowRanges(qint64 lowRow, qint64 highRow, int parts)
{
    RowRanges ranges;
    const __int128 span = std::max<__int128>(__int128(highRow) - lowRow + 1, 1);
    const auto boundary = [&](int i) { return qint64(__int128(lowRow) + span * i / parts); };
    for (int i = 0; i < parts; ++i) {
        const qint64 from = i == 0 ? std::numeric_limits<qint64>::min() : boundary(i);
        const qint64 to = i + 1 == parts ? std::numeric_limits<qint64>::max() : boundary(i + 1) - 1;
        ranges.emplace_back(from, to);
    }
    return ranges;
}

// Runs work(connection, h) for h in [0, readers): h = 0 on a reader of the
// calling thread, the others on helper threads that take a reader only when
// one is free at once (they never wait behind other readers, so some may not
// run). When the calling thread's work fails, `stop` lets the helpers finish
// early; the first failure is thrown once every helper is done.
template<typename Work, typename Stop>
void onReaders(DatabasePool &pool, int readers, const Work &work, const Stop &stop)
{
    std::vector<std::future<void>> helpers;
    for (int h = 1; h < readers; ++h)
        helpers.push_back(std::async(std::launch::async, [&, h] {
            pool.tryRead([&](Connection &connection) { work(connection, size_t(h)); });
        }));
    std::exception_ptr failure;
    try {
        pool.read([&](Connection &connection) { work(connection, size_t(0)); });
    } catch (...) {
        failure = std::current_exception();
        stop();
    }
    for (auto &helper : helpers) {
        try {
            helper.get();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

// A one-phrase expression read in ranges, ranked and counted in one pass
// (see OnePhrase), with the real scores set once every range is counted.
// Without rows when the ranges did not all see the same index; `tied` when
// rows tied past what a range returned (the counting read then decides).
struct OnePhraseRead {
    std::optional<SplitRows> split;
    bool tied = false;
};

OnePhraseRead readOnePhraseParts(DatabasePool &pool, const QString &expression, qint64 limit,
                                 const RowRanges &ranges, int parts, const std::function<void(int)> &afterPart)
{
    struct Read {
        QByteArray state;
        sqlite3_int64 indexRows = 0;
        std::vector<RankedRow> rows;
        sqlite3_int64 visited = 0;
        bool readAny = false;
        bool tied = false;
    };
    const auto begin = [](Connection &connection, Read &read) {
        growPageCache(connection);
        read.state = indexState(connection);
        read.indexRows = indexedRows(connection);
    };
    const auto readRange = [&](Connection &connection, Read &read, size_t i) {
        std::optional<OnePhraseRange> range = readOnePhraseRange(connection, expression, ranges[i].first, ranges[i].second, limit);
        read.readAny = true;
        if (!range) {
            read.tied = true;
            return;
        }
        read.rows.insert(read.rows.end(), range->rows.begin(), range->rows.end());
        read.visited += range->visited;
    };
    std::vector<Read> reads;
    if (afterPart) {
        reads.resize(ranges.size());
        for (size_t i = 0; i < ranges.size(); ++i) {
            pool.read([&](Connection &connection) {
                begin(connection, reads[i]);
                readRange(connection, reads[i], i);
            });
            afterPart(int(i));
        }
    } else {
        reads.resize(size_t(parts));
        std::atomic<size_t> next{0};
        onReaders(
            pool, parts,
            [&](Connection &connection, size_t h) {
                begin(connection, reads[h]);
                for (size_t i = next++; i < ranges.size(); i = next++)
                    readRange(connection, reads[h], i);
            },
            [&] { next = ranges.size(); });
        if (next.load() < ranges.size())
            return {};
    }

    SplitRows split;
    const Read *first = nullptr;
    sqlite3_int64 hits = 0;
    for (const Read &read : reads) {
        if (!read.readAny)
            continue;
        if (first && read.state != first->state)
            return {};
        if (read.tied)
            return {std::nullopt, true};
        first = first ? first : &read;
        hits += read.visited;
        split.rows.insert(split.rows.end(), read.rows.begin(), read.rows.end());
    }
    if (!first)
        return {split};
    // bm25's own operations on the scaled score, so the same doubles.
    const double idf = phraseIdf(first->indexRows, hits);
    for (RankedRow &row : split.rows) {
        double score = 0.0;
        score += idf * -row.score;
        row.score = -1.0 * score;
    }
    return {split};
}

// The rows of the statement read in `parts` row id ranges. Without
// `afterPart`, the calling thread and up to parts - 1 helper threads each take
// a reader connection (helpers only one that is free at once: they never wait
// behind other readers) and read ranges until none is left; with it, each
// range is read in a read of its own, one after another, and afterPart(i)
// runs after range i. Absent when the reads did not all see the same index
// (a commit came between them).
std::optional<SplitRows> readParts(DatabasePool &pool, const QString &expression, qint64 limit, int parts,
                                   qint64 lowRow, qint64 highRow, const std::function<void(int)> &afterPart,
                                   bool leaveOutCommon)
{
    const RowRanges ranges = rowRanges(lowRow, highRow, parts);
    // One phrase needs no counting round: its weight scales every score alike.
    if (limit > 0 && isOnePhrase(expression)) {
        OnePhraseRead read = readOnePhraseParts(pool, expression, limit, ranges, parts, afterPart);
        if (!read.tied)
            return std::move(read.split);
    }

    // Two rounds. First each phrase's rows are counted (bm25 weighs a phrase
    // by the rows of the whole table that hold it); then, once all are
    // counted, each range is ranked with the sums. A reader that takes no
    // task of a round waits for those taken.
    const QStringList phrases = expression.split(QStringLiteral(" OR "));
    const std::vector<CountTask> countTasks = countingTasks(phrases, ranges);
    std::vector<sqlite3_int64> taskRows(countTasks.size(), 0);
    std::atomic<size_t> nextCount{0};
    std::atomic<size_t> next{0};
    std::mutex countedMutex;
    std::condition_variable countedChanged;
    size_t counted = 0;
    bool countFailed = false;
    const auto work = [&](Connection &connection, PartsRead &read) {
        growPageCache(connection);
        read.state = indexState(connection);
        try {
            for (size_t i = nextCount++; i < countTasks.size(); i = nextCount++) {
                const CountTask &task = countTasks[i];
                taskRows[i] = countPhraseRows(connection, phrases[task.phrase], task.from, task.to);
                read.readAny = true; // its counts weigh every range: its index must be the others'
                const std::lock_guard lock(countedMutex);
                ++counted;
                countedChanged.notify_all();
            }
        } catch (...) {
            const std::lock_guard lock(countedMutex);
            countFailed = true;
            countedChanged.notify_all();
            throw;
        }
        {
            std::unique_lock lock(countedMutex);
            countedChanged.wait(lock, [&] { return counted == countTasks.size() || countFailed; });
            if (countFailed)
                return; // the reader that failed reports it
        }
        std::vector<sqlite3_int64> phraseRows(size_t(phrases.size()), 0);
        for (size_t i = 0; i < countTasks.size(); ++i)
            phraseRows[size_t(countTasks[i].phrase)] += taskRows[i];
        const RareFirst plan = rareFirst(phrases, std::move(phraseRows), leaveOutCommon ? indexedRows(connection) : 0);
        read.leftOutBound = plan.leftOutBound;
        for (size_t i = next++; i < ranges.size(); i = next++) {
            readPart(connection, plan.expression, ranges[i].first, ranges[i].second, limit, &plan.phraseRows, read.rows);
            read.readAny = true;
        }
    };

    std::vector<PartsRead> reads;
    if (afterPart) {
        reads.resize(ranges.size());
        for (size_t i = 0; i < ranges.size(); ++i) {
            pool.read([&](Connection &connection) {
                growPageCache(connection);
                reads[i].state = indexState(connection);
                readPart(connection, expression, ranges[i].first, ranges[i].second, limit, nullptr, reads[i].rows);
                reads[i].readAny = true;
            });
            afterPart(int(i));
        }
    } else {
        reads.resize(size_t(parts));
        onReaders(
            pool, parts, [&](Connection &connection, size_t h) { work(connection, reads[h]); },
            [&] {
                // Helpers stop taking ranges, and stop waiting for counts that will not come.
                nextCount = countTasks.size();
                next = ranges.size();
                const std::lock_guard lock(countedMutex);
                countFailed = true;
                countedChanged.notify_all();
            });
        if (next.load() < ranges.size())
            return std::nullopt; // cannot happen: the calling thread reads until none is left
    }

    SplitRows split;
    const PartsRead *first = nullptr;
    for (const PartsRead &read : reads) {
        if (!read.readAny)
            continue;
        if (first && read.state != first->state)
            return std::nullopt;
        first = first ? first : &read;
        split.rows.insert(split.rows.end(), read.rows.begin(), read.rows.end());
        split.leftOutBound = std::max(split.leftOutBound, read.leftOutBound);
    }
    return split;
}

// Whether the best `limit` of the rows all score below what a row that was
// left out can reach (then they are the whole expression's best).
bool beatLeftOut(std::vector<RankedRow> rows, qint64 limit, double leftOutBound)
{
    if (limit <= 0 || qint64(rows.size()) < limit)
        return false;
    std::nth_element(rows.begin(), rows.begin() + (limit - 1), rows.end(),
                     [](const RankedRow &a, const RankedRow &b) { return a.score < b.score; });
    // The margin covers rounding in the bound; real gaps are far wider.
    return rows[size_t(limit - 1)].score < -leftOutBound * (1.0 + 1e-9);
}

// With `whenLarge`, only a query with many matches is split.
std::vector<QUuid> readSplit(DatabasePool &pool, const QString &expression, qint64 limit, int parts,
                             const std::function<void(int)> &afterPart, bool whenLarge)
{
    const RowIdBounds plan = pool.read(rowIdBounds);
    if (parts <= 1 || (whenLarge && plan.span() < splitFromRows))
        return readOnce(pool, expression, limit, lexicalStatement());
    // A commit between the parts' reads: read them again once, then take the
    // whole statement, which reads in one transaction. So does a split read
    // that fails (a connection that cannot take the ranking function, say).
    // Common phrases are left to weigh only when their rows could not have
    // reached the best `limit`; otherwise the parts are read whole.
    try {
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::optional<SplitRows> split = readParts(pool, expression, limit, parts, plan.low, plan.high,
                                                       attempt == 0 ? afterPart : nullptr, true);
            if (split && split->leftOutBound > 0 && !beatLeftOut(split->rows, limit, split->leftOutBound))
                split = readParts(pool, expression, limit, parts, plan.low, plan.high, nullptr, false);
            if (split)
                return mergeParts(std::move(split->rows), limit);
        }
    } catch (const DatabaseError &) {
    }
    return readOnce(pool, expression, limit, lexicalStatement());
}

} // namespace

namespace {
std::vector<QUuid> rankedIds(const QString &query, qint64 limit, const PoolSource &poolSource, int parts,
                             const std::function<void(int)> &afterPart, bool whenLarge);
} // namespace

std::vector<QUuid> lexicalSearch(const QString &query, qint64 limit, const PoolSource &poolSource)
{
    return rankedIds(query, limit, poolSource, 0, {}, true);
}

std::vector<QUuid> lexicalSearchInParts(const QString &query, qint64 limit, const PoolSource &poolSource, int parts,
                                        const std::function<void(int)> &afterPart)
{
    return rankedIds(query, limit, poolSource, parts, afterPart, false);
}

namespace {

// The query's match expression read with `read` on the pool. The terms hold
// only lowercased letters and numbers, so nothing typed can turn into FTS5
// syntax; the expression still travels as an argument.
template<typename Read>
std::vector<QUuid> withExpression(const QString &query, const PoolSource &poolSource, Read read)
{
    const std::optional<QString> expression = matchExpression(query);
    if (!expression)
        return {};
    try {
        const std::shared_ptr<DatabasePool> pool = poolSource();
        if (!pool)
            return {};
        return read(*pool, *expression);
    } catch (...) {
        // A failed read (no database, busy, closed, bad statement) leaves the
        // full-text ranking empty; the vector and screenshot steps still answer.
        return {};
    }
}

// With parts 0, the search's own split: by whether the expression is one phrase.
std::vector<QUuid> rankedIds(const QString &query, qint64 limit, const PoolSource &poolSource, int parts,
                             const std::function<void(int)> &afterPart, bool whenLarge)
{
    return withExpression(query, poolSource, [&](DatabasePool &pool, const QString &expression) {
        const int split = parts > 0 ? parts : isOnePhrase(expression) ? oneTermSplitParts
                                                                      : splitParts;
        return readSplit(pool, expression, limit, split, afterPart, whenLarge);
    });
}

} // namespace

std::vector<QUuid> lexicalSearch(const QString &query, qint64 limit, const PoolSource &poolSource,
                                 const QString &statementText)
{
    return withExpression(query, poolSource, [&](DatabasePool &pool, const QString &expression) {
        return readOnce(pool, expression, limit, statementText);
    });
}

} // namespace FullTextIndex
