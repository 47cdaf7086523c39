// The library re-runs the hybrid search on the main thread for every change of
// the query, so one search must stay well inside a frame: under 15 ms at
// 100,000 captures, with the vector pass within 2× of merely streaming every
// vector through memory once. Prints the median and the worst of 20 runs.
#include "Models/Database.h"
#include "Search/EmbeddingMatrix.h"
#include "Search/HybridSearch.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

namespace {

constexpr int runs = 20;
constexpr size_t vocabularySize = 40000;
constexpr size_t topics = 100;
const QString query = QStringLiteral("solar panel");

struct Timing {
    double median = 0;
    double worst = 0;
};

Timing measure(const std::function<void()> &work)
{
    work(); // warm the page cache and the statement paths once
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {(ms[runs / 2 - 1] + ms[runs / 2]) / 2, ms.back()};
}

// Pseudo-words drawn with Zipf frequencies, as words are in real text; the two
// query words sit at ranks that put them in a few per cent of the captures.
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
            if (w.startsWith(QLatin1String("solar")) || w.startsWith(QLatin1String("panel")) || seen.contains(w))
                continue;
            seen.insert(w);
            m_words.append(w);
        }
        m_words[1000] = QStringLiteral("solar");
        m_words[3000] = QStringLiteral("panel");
        double sum = 0;
        for (size_t r = 0; r < vocabularySize; ++r) {
            sum += 1.0 / double(r + 1);
            m_cumulative.push_back(sum);
        }
    }

    QString text(int count)
    {
        std::uniform_real_distribution<double> u(0.0, m_cumulative.back());
        QString out;
        for (int i = 0; i < count; ++i) {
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

std::vector<Capture> makeLibrary(size_t count, std::mt19937 &rng, const std::vector<std::vector<float>> &centres)
{
    Words words(rng);
    const QStringList tags = coreTags();
    std::vector<Capture> captures;
    captures.reserve(count);
    std::uniform_int_distribution<int> percent(0, 99);
    const QDateTime start = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
    for (size_t i = 0; i < count; ++i) {
        const int p = percent(rng);
        Capture c;
        std::array<quint32, 4> bits{quint32(rng()), quint32(rng()), quint32(rng()), quint32(rng())};
        c.id = QUuid::fromRfc4122(QByteArrayView(reinterpret_cast<const char *>(bits.data()), 16));
        if (p < 1) {
            c.kind = Capture::Kind::screenshot;
            c.pageText = words.text(20 + int(rng() % 80));
        } else if (p < 60) {
            c.kind = Capture::Kind::url;
            c.raw = QStringLiteral("https://example.com/%1").arg(i);
            c.sourceURL = c.raw;
            c.pageTitle = words.text(5 + int(rng() % 8));
            c.pageText = words.text(100 + int(rng() % 500));
        } else {
            c.kind = Capture::Kind::rawText;
            c.raw = words.text(8 + int(rng() % 50));
        }
        if (p >= 1 && percent(rng) < 50) {
            c.principle = words.text(30 + int(rng() % 30));
            c.tags = {tags[qsizetype(rng() % size_t(tags.size()))]};
            c.tagsText = c.tags.join(QLatin1Char(' '));
            c.status = Capture::Status::extracted;
        }
        c.createdAt = start.addSecs(qint64(i) * 60);
        c.embedding = nearTopic(centres[rng() % topics], rng);
        captures.push_back(std::move(c));
    }
    // Newest first, as the store publishes them.
    std::reverse(captures.begin(), captures.end());
    return captures;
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

void run(size_t count)
{
    std::mt19937 rng(20240501u + unsigned(count));
    std::vector<std::vector<float>> centres;
    for (size_t t = 0; t < topics; ++t)
        centres.push_back(nearTopic(std::vector<float>(EmbeddingMatrix::defaultDimension, 0.0f), rng));

    const auto buildStart = std::chrono::steady_clock::now();
    const std::vector<Capture> captures = makeLibrary(count, rng, centres);
    // QUENLO_BENCH_CACHE=<folder> keeps the database there and reuses it on
    // later runs (the library is generated the same way every time).
    QTemporaryDir temporary;
    const QString cache = qEnvironmentVariable("QUENLO_BENCH_CACHE");
    const QString path = cache.isEmpty() ? temporary.filePath(QStringLiteral("data/tovi.db"))
                                         : QStringLiteral("%1/hybrid-%2.db").arg(cache).arg(count);
    const bool reuse = !cache.isEmpty() && QFileInfo::exists(path);
    Database::setup(path);
    if (!reuse) {
        Database::pool()->write([&](Connection &c) {
            for (const Capture &capture : captures)
                CaptureRecord::insert(c, capture);
        });
    }
    const double setupSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - buildStart).count();

    const auto matrixStart = std::chrono::steady_clock::now();
    const EmbeddingMatrix matrix(captures);
    const double matrixMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - matrixStart).count();

    const std::vector<float> queryVector = nearTopic(centres[0], rng);
    size_t results = 0;
    size_t lexicalHits = 0;
    size_t vectorHits = 0;

    const Timing whole = measure([&] { results = HybridSearch::search(query, queryVector, captures, matrix).size(); });
    const Timing rowsOnly = measure([&] { results = HybridSearch::searchRows(query, queryVector, captures, matrix).size(); });
    const Timing lexical = measure([&] { lexicalHits = HybridSearch::lexicalSearch(query, 100).size(); });
    const Timing vector = measure([&] { vectorHits = HybridSearch::vectorSearch(queryVector, captures, matrix).size(); });
    volatile float sink = 0;
    const bool avx2 = std::strcmp(EmbeddingMatrix::kernelName(), "avx2") == 0;
    const Timing floor = measure([&] {
        float sum = 0;
        for (size_t c = 0; c < matrix.chunkCount(); ++c)
            sum += avx2 ? streamAvx2(matrix.chunkData(c), matrix.chunkFloatCount())
                        : streamBaseline(matrix.chunkData(c), matrix.chunkFloatCount());
        sink = sum;
    });
    const qint64 matching = Database::pool()->read([](Connection &c) {
        return c.firstInteger(QStringLiteral("SELECT count(*) FROM captures_fts WHERE captures_fts MATCH ?"),
                              {QStringLiteral("solar* OR panel*")})
            .value_or(0);
    });
    Database::close();

    std::printf("\n%zu captures (library built and stored or reused in %.1f s; matrix of %.0f MB built in %.0f ms, %s kernel)\n",
                count, setupSeconds, double(matrix.memoryBytes()) / 1e6, matrixMs, EmbeddingMatrix::kernelName());
    std::printf("  query \"%s\": %lld captures match in full text, %zu kept by the vector pass, %zu results\n",
                qPrintable(query), static_cast<long long>(matching), vectorHits, results);
    std::printf("  %-34s median %7.2f ms   worst %7.2f ms\n", "whole search", whole.median, whole.worst);
    std::printf("  %-34s median %7.2f ms   worst %7.2f ms\n", "  as positions (no copies)", rowsOnly.median, rowsOnly.worst);
    std::printf("  %-34s median %7.2f ms   worst %7.2f ms\n", "  full-text read (100 rows)", lexical.median, lexical.worst);
    std::printf("  %-34s median %7.2f ms   worst %7.2f ms\n", "  vector pass", vector.median, vector.worst);
    std::printf("  %-34s median %7.2f ms   worst %7.2f ms\n", "streaming every vector once (floor)", floor.median, floor.worst);
    std::printf("  vector pass / floor: %.2f× (target ≤ 2×)", vector.median / floor.median);
    if (count >= 100000)
        std::printf("; whole search %s the 15 ms target", whole.median < 15.0 ? "meets" : "MISSES");
    std::printf("\n");
    (void)sink;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::printf("Hybrid search, one thread, %d runs each after one warm-up run\n", runs);
    std::vector<size_t> counts{10000, 100000};
    if (argc > 1)
        counts = {size_t(std::atol(argv[1]))};
    for (size_t count : counts)
        run(count);
    return 0;
}
