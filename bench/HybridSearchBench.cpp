// The library searches as the user types, off the main thread, over the
// published snapshot. What it must keep up with, at 100,000 captures whose
// pages are 2-20 KB: the keyword results of a finished two-word query under
// 15 ms, of every prefix as typed ("s", "so", "sol", … "solar pa") under 50 ms,
// and the hybrid results within those plus the query's own embedding (the real
// embedder on the MiniLM-shaped model of bench/prepare.sh). Also printed: the
// index-first full-text statement against the joined form it replaced, a tag
// filter as a row mask, a blank query, and the vector pass against the floor
// of streaming every vector once. A query that matches much of the library is
// read in row id ranges on several reader connections at once; the bench
// checks that this gives the one statement's ids in its order.
#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"
#include "Models/StoreSnapshot.h"
#include "Models/EmbeddingMatrix.h"
#include "Models/StoreSnapshotReader.h"
#include "Search/FullTextIndex.h"
#include "Search/HybridSearch.h"
#include "Search/LocalEmbedder.h"
#include "BenchLibrary.h"
#include "RealisticPages.h"
// Header-only: the tests' way of waiting for a coroutine.
#include "../tests/support/AwaitTask.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <random>

namespace {

constexpr int runs = 20;
constexpr size_t vocabularySize = 40000;
constexpr size_t topics = 100;
// Real two-word queries; their words sit in the vocabulary at ranks that put
// them in a few per cent of the captures, as topic words are.
const QStringList finishedQueries{QStringLiteral("solar panel"), QStringLiteral("compound interest"),
                                  QStringLiteral("pricing strategy")};
// Questions as the Ask pane and the search field get them: six to ten words,
// common ones among them. Every word is a prefix of the match expression, so
// the common ones match much of the library.
const QStringList questions{QStringLiteral("what is the best pricing strategy for a new product"),
                            QStringLiteral("how does compound interest grow my savings over time"),
                            QStringLiteral("why do solar panel prices keep falling every year"),
                            QStringLiteral("what did I read about the strategy of interest rates"),
                            QStringLiteral("how can a small team decide on pricing")};
const std::array<std::pair<const char *, size_t>, 6> placedWords{
    {{"solar", 1000}, {"panel", 3000}, {"compound", 1800}, {"interest", 400}, {"pricing", 2500}, {"strategy", 700}}};

struct Timing {
    double median = 0;
    double worst = 0;
};

double elapsedMs(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

Timing summarise(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    const size_t n = ms.size();
    return {n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2, ms.back()};
}

// Runs work on a worker thread, as the library does, one run after another.
Timing offMainThread(const std::function<void()> &work, int times = runs)
{
    return std::async(std::launch::async, [&] {
               work(); // warm the page cache and the statement paths once
               std::vector<double> ms;
               for (int i = 0; i < times; ++i) {
                   const auto start = std::chrono::steady_clock::now();
                   work();
                   ms.push_back(elapsedMs(start));
               }
               return summarise(ms);
           })
        .get();
}

// Every prefix of a query as the user types it: "s", "so", … "solar panel".
QStringList prefixes(const QString &query)
{
    QStringList out;
    for (qsizetype n = 1; n <= query.size(); ++n) {
        if (!query.at(n - 1).isSpace())
            out.append(query.left(n));
    }
    return out;
}

// Pseudo-words drawn with Zipf frequencies, as words are in real text, with
// the query words placed at chosen ranks.
class Words {
public:
    explicit Words(std::mt19937 &rng) : m_rng(rng)
    {
        static const char *onsets[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t",
                                       "v", "w", "z", "br", "ch", "st", "tr", "gr", "pl", "th"};
        static const char *vowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou"};
        std::uniform_int_distribution<int> syllables(1, 4);
        QSet<QString> seen;
        while (size_t(m_words.size()) < vocabularySize) {
            QString w;
            for (int s = syllables(rng); s > 0; --s)
                w += QLatin1String(onsets[rng() % std::size(onsets)]) + QLatin1String(vowels[rng() % std::size(vowels)]);
            const bool clashes = std::any_of(placedWords.begin(), placedWords.end(),
                                             [&](const auto &p) { return w.startsWith(QLatin1String(p.first)); });
            if (clashes || seen.contains(w))
                continue;
            seen.insert(w);
            m_words.append(w);
        }
        for (const auto &[word, rank] : placedWords)
            m_words[qsizetype(rank)] = QLatin1String(word);
        double sum = 0;
        for (size_t r = 0; r < vocabularySize; ++r) {
            sum += 1.0 / double(r + 1);
            m_cumulative.push_back(sum);
        }
    }

    // About `characters` characters of running text.
    QString text(int characters)
    {
        std::uniform_real_distribution<double> u(0.0, m_cumulative.back());
        QString out;
        out.reserve(characters + 32);
        for (int i = 0; out.size() < characters; ++i) {
            const size_t rank = size_t(std::lower_bound(m_cumulative.begin(), m_cumulative.end(), u(m_rng)) - m_cumulative.begin());
            if (i)
                out += (i % 17 == 0) ? QStringLiteral(". ") : QStringLiteral(" ");
            out += m_words[qsizetype(std::min(rank, vocabularySize - 1))];
        }
        return out;
    }

private:
    std::mt19937 &m_rng;
    QStringList m_words;
    std::vector<double> m_cumulative;
};

std::vector<float> unitVector(std::vector<float> v)
{
    float s = 0;
    for (float x : v)
        s += x * x;
    const float length = std::sqrt(s);
    for (float &x : v)
        x /= length;
    return v;
}

// Vectors gathered around topics, so a query has close neighbours (cosine
// about 0.5) and many distant captures, as sentence embeddings do.
std::vector<float> nearTopic(const std::vector<float> &centre, std::mt19937 &rng)
{
    std::normal_distribution<float> noise(0.0f, 1.0f / std::sqrt(float(EmbeddingMatrix::defaultDimension)));
    std::vector<float> v(centre);
    for (float &x : v)
        x += noise(rng);
    return unitVector(std::move(v));
}

// Stores `count` captures: 59 % links with a page of 2-20 KB (log-normal
// lengths from the shared page generator), 40 % notes, 1 % screenshots with
// recognised text; half of them extracted, each with a vector.
void storeLibrary(size_t count, std::mt19937 &rng, const std::vector<std::vector<float>> &centres)
{
    Words words(rng);
    QRandomGenerator lengths{quint32(count)};
    const QStringList tags = coreTags();
    std::uniform_int_distribution<int> percent(0, 99);
    const QDateTime start = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
    constexpr size_t batch = 5000;
    for (size_t first = 0; first < count; first += batch) {
        std::vector<Capture> captures;
        for (size_t i = first; i < std::min(count, first + batch); ++i) {
            const int p = percent(rng);
            Capture c;
            std::array<quint32, 4> bits{quint32(rng()), quint32(rng()), quint32(rng()), quint32(rng())};
            c.id = QUuid::fromRfc4122(QByteArrayView(reinterpret_cast<const char *>(bits.data()), 16));
            if (p < 1) {
                c.kind = Capture::Kind::screenshot;
                c.raw = QStringLiteral("screenshot");
                c.pageText = words.text(150 + int(rng() % 600));
            } else if (p < 60) {
                c.kind = Capture::Kind::url;
                c.raw = QStringLiteral("https://example.com/%1").arg(i);
                c.sourceURL = c.raw;
                c.pageTitle = words.text(30 + int(rng() % 50));
                c.pageText = words.text(BenchPages::pageLength(lengths));
            } else {
                c.kind = Capture::Kind::rawText;
                c.raw = words.text(40 + int(rng() % 300));
            }
            if (p >= 1 && percent(rng) < 50) {
                c.principle = words.text(150 + int(rng() % 150));
                c.tags = {tags[qsizetype(rng() % size_t(tags.size()))]};
                c.tagsText = c.tags.join(QLatin1Char(' '));
                c.status = Capture::Status::extracted;
            }
            c.createdAt = start.addSecs(qint64(i) * 60);
            c.embedding = nearTopic(centres[rng() % topics], rng);
            captures.push_back(std::move(c));
        }
        Database::pool()->write([&](Connection &c) {
            for (const Capture &capture : captures)
                CaptureRecord::insert(c, capture);
        });
    }
}

// The floor: every float of the matrix read once, with enough independent
// sums that only memory bandwidth limits it.
typedef float Lanes8 __attribute__((vector_size(32)));

__attribute__((target("avx2"))) float streamAvx2(const float *p, size_t n)
{
    Lanes8 a = {}, b = {}, c = {}, d = {};
    for (size_t i = 0; i + 32 <= n; i += 32) {
        Lanes8 x, y, z, w;
        std::memcpy(&x, p + i, 32);
        std::memcpy(&y, p + i + 8, 32);
        std::memcpy(&z, p + i + 16, 32);
        std::memcpy(&w, p + i + 24, 32);
        a += x;
        b += y;
        c += z;
        d += w;
    }
    const Lanes8 s = (a + b) + (c + d);
    return s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7];
}

float streamBaseline(const float *p, size_t n)
{
    float a = 0, b = 0, c = 0, d = 0;
    for (size_t i = 0; i + 4 <= n; i += 4) {
        a += p[i];
        b += p[i + 1];
        c += p[i + 2];
        d += p[i + 3];
    }
    return a + b + c + d;
}

void printTiming(const char *label, const Timing &t, const char *target = nullptr)
{
    std::printf("  %-46s median %7.2f ms   worst %7.2f ms%s%s\n", label, t.median, t.worst, target ? "   " : "",
                target ? target : "");
}

const char *verdict(double ms, double target)
{
    return ms < target ? "meets" : "MISSES";
}

// The questions' hybrid searches (each with its query vector, made
// beforehand), and their full-text reads alone, on a worker thread: one round
// of the five to warm the cache, then four measured rounds.
struct QuestionFigures {
    size_t count = 0;
    BenchLibrary::Spread search, read;
    bool same = true; // the same ids in the same order as the joined statement
};

QuestionFigures measureQuestions(size_t count, const CaptureSnapshot &snapshot, LocalEmbedder *embedder,
                                 const std::vector<float> &standInVector)
{
    QuestionFigures figures{count, {}, {}, true};
    std::vector<std::vector<float>> vectors;
    for (const QString &q : questions)
        vectors.push_back(embedder ? awaitTask(embedder->embed(q)) : standInVector);
    std::vector<double> searchMs, readMs;
    std::vector<std::vector<double>> perQuestion(size_t(questions.size()));
    // QUENLO_BENCH_QUESTION_ROUNDS=<n> measures more rounds (for a profile of the questions alone).
    const int rounds = qEnvironmentVariableIsSet("QUENLO_BENCH_QUESTION_ROUNDS")
                           ? std::max(1, qEnvironmentVariableIntValue("QUENLO_BENCH_QUESTION_ROUNDS"))
                           : 4;
    std::async(std::launch::async, [&] {
        for (int round = 0; round <= rounds; ++round) {
            for (qsizetype i = 0; i < questions.size(); ++i) {
                auto start = std::chrono::steady_clock::now();
                HybridSearch::search(questions[i], vectors[size_t(i)], snapshot);
                const double search = elapsedMs(start);
                start = std::chrono::steady_clock::now();
                FullTextIndex::lexicalSearch(questions[i], 100);
                const double read = elapsedMs(start);
                if (round > 0) {
                    searchMs.push_back(search);
                    readMs.push_back(read);
                    perQuestion[size_t(i)].push_back(read);
                }
            }
        }
    }).get();
    figures.search = BenchLibrary::spread(searchMs);
    figures.read = BenchLibrary::spread(readMs);

    const HybridSearch::PoolSource poolSource(&Database::pool);
    std::printf("  questions (5 x %d rounds), the whole hybrid search: median %.2f ms, p95 %.2f ms, worst %.2f ms; "
                "the full-text read alone: median %.2f ms, p95 %.2f ms\n",
                rounds, figures.search.median, figures.search.p95, figures.search.worst, figures.read.median, figures.read.p95);
    for (qsizetype i = 0; i < questions.size(); ++i) {
        const std::optional<QString> expression = FullTextIndex::matchExpression(questions[i]);
        const qint64 matching = Database::pool()->read([&](Connection &c) {
            return c.firstInteger(QStringLiteral("SELECT count(*) FROM captures_fts WHERE captures_fts MATCH ?"),
                                  {*expression})
                .value_or(0);
        });
        const bool same = FullTextIndex::lexicalSearch(questions[i], 100)
                          == FullTextIndex::lexicalSearch(questions[i], 100, poolSource,
                                                          FullTextIndex::joinFirstLexicalStatement());
        figures.same = figures.same && same;
        std::printf("    \"%s\" (%lld matches): full-text read median %.2f ms; the joined statement's ids in its order: %s\n",
                    qPrintable(questions[i]), static_cast<long long>(matching), summarise(perQuestion[size_t(i)]).median,
                    same ? "yes" : "NO");
    }
    return figures;
}

QuestionFigures run(size_t count, LocalEmbedder *embedder)
{
    std::mt19937 rng(20240501u + unsigned(count));
    std::vector<std::vector<float>> centres;
    for (size_t t = 0; t < topics; ++t)
        centres.push_back(nearTopic(std::vector<float>(EmbeddingMatrix::defaultDimension, 0.0f), rng));

    const auto buildStart = std::chrono::steady_clock::now();
    // QUENLO_BENCH_CACHE=<folder> keeps the database there and reuses it on
    // later runs (the library is generated the same way every time).
    QTemporaryDir temporary;
    const QString cache = qEnvironmentVariable("QUENLO_BENCH_CACHE");
    const QString path = cache.isEmpty() ? temporary.filePath(QStringLiteral("data/tovi.db"))
                                         : QStringLiteral("%1/search-%2.db").arg(cache).arg(count);
    const bool reuse = !cache.isEmpty() && QFileInfo::exists(path);
    Database::setup(path);
    if (!reuse)
        storeLibrary(count, rng, centres);
    const double setupSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - buildStart).count();
    const auto pool = Database::pool();
    const std::shared_ptr<const CaptureSnapshot> snapshot =
        pool->read([](Connection &c) { return StoreSnapshotReader::readAll(c); });
    const EmbeddingMatrix &matrix = snapshot->embeddings;
    const qint64 fileBytes = QFileInfo(path).size();

    std::printf("\n%zu captures (stored or reused in %.0f s; database %.0f MB; matrix %.0f MB, %s kernel)\n", count,
                setupSeconds, double(fileBytes) / 1e6, double(matrix.memoryBytes()) / 1e6, EmbeddingMatrix::kernelName());

    // Full-text statements alone: ranked inside the index first, or joined with
    // every matching row first.
    for (const QString &q : {finishedQueries.front(), QStringLiteral("so"), QStringLiteral("pricing st"),
                             QStringLiteral("quenlo")}) {
        const HybridSearch::PoolSource poolSource(&Database::pool);
        const auto split = offMainThread([&] { FullTextIndex::lexicalSearch(q, 100); });
        const auto fast = offMainThread(
            [&] { FullTextIndex::lexicalSearch(q, 100, poolSource, FullTextIndex::lexicalStatement()); });
        const auto joined = offMainThread(
            [&] { FullTextIndex::lexicalSearch(q, 100, poolSource, FullTextIndex::joinFirstLexicalStatement()); });
        const bool same = FullTextIndex::lexicalSearch(q, 100) == FullTextIndex::lexicalSearch(q, 100, poolSource, FullTextIndex::lexicalStatement())
                          && FullTextIndex::lexicalSearchInParts(q, 100, poolSource, 4)
                                 == FullTextIndex::lexicalSearch(q, 100, poolSource, FullTextIndex::lexicalStatement());
        const qint64 matching = pool->read([&](Connection &c) {
            return c.firstInteger(QStringLiteral("SELECT count(*) FROM captures_fts WHERE captures_fts MATCH ?"),
                                  {*FullTextIndex::matchExpression(q)})
                .value_or(0);
        });
        std::printf("  full-text read \"%s\" (%lld matches, 100 kept):\n", qPrintable(q), static_cast<long long>(matching));
        printTiming("    as the search reads it (split when large)", split);
        printTiming("    ranked in the index first, one statement", fast);
        printTiming("    joined with every match first", joined);
        std::printf("    the same ids in the same order from the split read: %s\n", same ? "yes" : "NO");
    }

    // Keyword results (no query vector), on a worker thread.
    double worstFinished = 0;
    double worstPrefix = 0;
    QString worstPrefixText;
    for (const QString &q : finishedQueries) {
        size_t results = 0;
        const Timing finished = offMainThread([&] { results = HybridSearch::search(q, std::nullopt, *snapshot).size(); });
        worstFinished = std::max(worstFinished, finished.median);
        std::printf("  keyword search \"%s\" (%zu results)\n", qPrintable(q), results);
        printTiming("    finished query", finished);
        // As typed: each prefix searched in turn, the whole typing repeated.
        const QStringList typed = prefixes(q);
        std::vector<std::vector<double>> perPrefix(size_t(typed.size()));
        std::async(std::launch::async, [&] {
            for (int round = 0; round < 6; ++round) {
                for (qsizetype i = 0; i < typed.size(); ++i) {
                    const auto start = std::chrono::steady_clock::now();
                    HybridSearch::search(typed[i], std::nullopt, *snapshot);
                    if (round > 0) // the first round warms the cache
                        perPrefix[size_t(i)].push_back(elapsedMs(start));
                }
            }
        }).get();
        QStringList line;
        for (qsizetype i = 0; i < typed.size(); ++i) {
            const Timing t = summarise(perPrefix[size_t(i)]);
            line.append(QStringLiteral("\"%1\" %2").arg(typed[i]).arg(t.median, 0, 'f', 1));
            if (t.median > worstPrefix) {
                worstPrefix = t.median;
                worstPrefixText = typed[i];
            }
        }
        std::printf("    as typed (median ms): %s\n", qPrintable(line.join(QStringLiteral(", "))));
    }

    // Hybrid: the query's embedding (main thread hands it to the embedder's
    // worker), then the search on a worker thread.
    double worstHybrid = 0;
    double worstEmbedding = 0;
    if (embedder) {
        for (const QString &q : finishedQueries) {
            std::vector<double> embedMs, searchMs, prefixTotalMs;
            for (int i = 0; i < 6; ++i) {
                const auto embedStart = std::chrono::steady_clock::now();
                const std::vector<float> vector = awaitTask(embedder->embed(q));
                const double e = elapsedMs(embedStart);
                const auto searchStart = std::chrono::steady_clock::now();
                std::async(std::launch::async, [&] { HybridSearch::search(q, vector, *snapshot); }).get();
                if (i > 0) {
                    embedMs.push_back(e);
                    searchMs.push_back(elapsedMs(searchStart));
                }
            }
            // Every prefix as typed, each with its own embedding.
            for (const QString &prefix : prefixes(q)) {
                const auto start = std::chrono::steady_clock::now();
                const std::vector<float> vector = awaitTask(embedder->embed(prefix));
                std::async(std::launch::async, [&] { HybridSearch::search(prefix, vector, *snapshot); }).get();
                prefixTotalMs.push_back(elapsedMs(start));
            }
            const size_t hybridResults = HybridSearch::search(q, awaitTask(embedder->embed(q)), *snapshot).size();
            const Timing e = summarise(embedMs), s = summarise(searchMs), p = summarise(prefixTotalMs);
            worstEmbedding = std::max(worstEmbedding, e.median);
            worstHybrid = std::max(worstHybrid, s.median);
            std::printf("  hybrid \"%s\" (%zu results): embedding median %.2f ms + search median %.2f ms (worst %.2f); "
                        "every prefix with its embedding: median %.2f ms, worst %.2f ms\n",
                        qPrintable(q), hybridResults, e.median, s.median, s.worst, p.median, p.worst);
        }
    }

    const QuestionFigures questionFigures = measureQuestions(count, *snapshot, embedder, nearTopic(centres[1], rng));

    // A tag filter as a row mask over the same matrix, and a blank query.
    const HybridSearch::RowMask mask = HybridSearch::tagMask(*snapshot, coreTags().front());
    size_t covered = 0;
    const Timing maskTime = offMainThread([&] { covered = HybridSearch::tagMask(*snapshot, coreTags().front()).size(); });
    const std::vector<float> queryVector = nearTopic(centres[0], rng);
    size_t filtered = 0;
    const Timing filteredSearch =
        offMainThread([&] { filtered = HybridSearch::search(finishedQueries.front(), queryVector, *snapshot, mask).size(); });
    const Timing blank = offMainThread([&] { HybridSearch::search(QString(), queryVector, *snapshot); });
    printTiming("tag mask built (once per snapshot and tag)", maskTime);
    std::printf("  hybrid search within the tag \"%s\" (%zu results):\n", qPrintable(coreTags().front()), filtered);
    printTiming("    with a precomputed query vector", filteredSearch);
    printTiming("blank query (positions of the whole list)", blank);
    (void)covered;

    // The vector pass against streaming every vector once.
    std::vector<float> scores(matrix.rows());
    const Timing vectorPass = offMainThread([&] { matrix.cosineScores(queryVector.data(), scores.data()); });
    volatile float sink = 0;
    const bool avx2 = std::strcmp(EmbeddingMatrix::kernelName(), "avx2") == 0;
    const Timing floor = offMainThread([&] {
        float sum = 0;
        for (size_t c = 0; c < matrix.chunkCount(); ++c)
            sum += avx2 ? streamAvx2(matrix.chunkData(c), matrix.chunkFloatCount())
                        : streamBaseline(matrix.chunkData(c), matrix.chunkFloatCount());
        sink = sum;
    });
    printTiming("vector scores of every capture", vectorPass);
    printTiming("streaming every vector once (floor)", floor);
    (void)sink;

    std::printf("  summary at %zu: finished two-word query %.2f ms (target 15: %s); slowest prefix \"%s\" %.2f ms "
                "(target 50: %s)",
                count, worstFinished, verdict(worstFinished, 15.0), qPrintable(worstPrefixText), worstPrefix,
                verdict(worstPrefix, 50.0));
    if (embedder)
        std::printf("; hybrid search %.2f ms (target 15: %s) plus the embedding %.2f ms", worstHybrid,
                    verdict(worstHybrid, 15.0), worstEmbedding);
    std::printf("; vector pass / floor %.2f×\n", vectorPass.median / floor.median);
    Database::close();
    return questionFigures;
}

// What a question's search cost before its full-text ranking was reworked, as measured then.
const char *questionsBefore(size_t count)
{
    if (count == 10000)
        return "median 19 ms, p95 100 ms";
    if (count == 100000)
        return "median 88-112 ms, p95 861-926 ms";
    return "not measured";
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::printf("Hybrid search over the published snapshot, on a worker thread; %d runs after one warm-up run\n", runs);

    ModelFiles::Sources sources;
    const QString folder = QStringLiteral(QUENLO_SOURCE_DIR "/bench/generated");
    sources.vocabularyPath = folder + QStringLiteral("/vocab.txt");
    sources.modelPath = folder + QStringLiteral("/minilm_int8.onnx");
    std::unique_ptr<LocalEmbedder> embedder;
    if (QFile::exists(sources.modelPath) && QFile::exists(sources.vocabularyPath)) {
        embedder = std::make_unique<LocalEmbedder>(sources);
        awaitTask(embedder->load());
        if (!embedder->state().is(EmbedderState::Case::ready))
            embedder.reset();
    }
    if (!embedder)
        std::printf("(no embedding model in bench/generated: run bench/prepare.sh; hybrid timings left out)\n");

    std::vector<size_t> counts{10000, 100000};
    if (argc > 1)
        counts = {size_t(std::atol(argv[1]))};
    std::vector<QuestionFigures> figures;
    for (size_t count : counts)
        figures.push_back(run(count, embedder.get()));
    std::printf("\n");
    for (const QuestionFigures &f : figures)
        std::printf("| Ask: the hybrid search for a natural-language question (5 questions x 4 rounds; target at "
                    "100,000: median < 15 ms, p95 < 50 ms) | %zu | median %.1f ms, p95 %.1f ms%s | %s |\n",
                    f.count, f.search.median, f.search.p95, f.same ? "" : " (NOT the joined statement's results)",
                    questionsBefore(f.count));
    return 0;
}
