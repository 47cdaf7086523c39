#pragma once
// A seeded library of link captures with realistic pages and vectors, and the
// entry point of the benchmarks that run at several library sizes.
#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"
#include "Platform/FileLogger.h"
#include "RealisticPages.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace BenchLibrary {

// CPU time of the calling thread: what the main thread spends while it waits
// in its event loop for a publication is the store's own work.
inline double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The process's resident memory.
inline double residentMB()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.size() > 1 ? double(fields[1].toLongLong()) * double(sysconf(_SC_PAGESIZE)) / 1e6 : 0;
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The median, 95th percentile and worst of a set of timings.
struct Spread {
    double median = 0, p95 = 0, worst = 0;
};

inline Spread spread(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return {};
    return {values[values.size() / 2], values[std::min(values.size() - 1, size_t(double(values.size()) * 0.95))],
            values.back()};
}

// An extracted link capture: title, principle and two tags of the common words, a page, a vector.
inline Capture linkCapture(QRandomGenerator &random, int i)
{
    Capture c(BenchPages::text(random, 40), Capture::Kind::url,
              QStringLiteral("https://site%1.test/page/%2").arg(i % 500).arg(i));
    c.createdAt = QDateTime::currentDateTimeUtc().addSecs(-qint64(i) * 60);
    c.pageTitle = BenchPages::text(random, 50);
    c.pageText = BenchPages::page(random);
    c.title = BenchPages::text(random, 40);
    c.principle = BenchPages::text(random, 400);
    c.tags = {BenchPages::vocabulary()[random.bounded(20)], BenchPages::vocabulary()[random.bounded(20)]};
    c.tagsText = c.tags.join(QLatin1Char(' '));
    c.status = Capture::Status::extracted;
    c.embedding = BenchPages::unitVector(random);
    return c;
}

// A database file of `count` such captures, written in large transactions.
inline void seed(const QString &path, int count)
{
    Database::setup(path);
    QRandomGenerator random(42);
    constexpr int batch = 2000;
    for (int start = 0; start < count; start += batch) {
        Database::pool()->write([&](Connection &db) {
            for (int i = start; i < std::min(count, start + batch); ++i)
                CaptureRecord::insert(db, linkCapture(random, i));
        });
    }
    Database::close();
}

// seed(), or with QUENLO_BENCH_CACHE=<folder> a copy of the library seeded there
// by an earlier run (and kept there for later ones): a large library takes minutes to write.
inline void seedOrReuse(const QString &path, int count)
{
    const QString cache = qEnvironmentVariable("QUENLO_BENCH_CACHE");
    const QString cached = cache.isEmpty() ? QString() : QStringLiteral("%1/store-%2.db").arg(cache).arg(count);
    if (!cached.isEmpty() && QFile::exists(cached)) {
        QFile::copy(cached, path);
        return;
    }
    seed(path, count);
    if (!cached.isEmpty()) {
        QDir().mkpath(cache);
        QFile::copy(path, cached);
    }
}

// Runs `run` at the library sizes given on the command line, by default
// 10,000 and 100,000. The store's own lines (the state dump alone is three per
// capture) would drown the figures: standard output goes to /dev/null and the
// figures to `report`, the real output.
inline int runAtSizes(int argc, char **argv, FILE *&report, const std::function<void(int)> &run)
{
    const int out = dup(STDOUT_FILENO);
    report = fdopen(out, "w");
    setvbuf(report, nullptr, _IOLBF, 0);
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;

    QCoreApplication app(argc, argv);
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {10'000, 100'000};
    for (int size : sizes)
        run(size);
    // The log writer must be done before static objects go away at exit.
    FileLogger::flush();
    return 0;
}

} // namespace BenchLibrary
