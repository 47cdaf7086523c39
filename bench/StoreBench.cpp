// The store at library sizes of 10,000 and 100,000 captures with realistic
// page texts and 384-value vectors, on a real SQLite file:
//   - Store.load (open, read, lay out the vectors);
//   - a one-capture change written by another component (as the ingest does):
//     how long after the 0.15 s window closes the new list is published, and
//     how much CPU time the main thread spends until then;
//   - addCapture, which re-reads at once and logs the full state dump;
//   - the memory the published list takes.
// Targets at 10,000: published within 50 ms of the window, under 5 ms of
// main-thread work; Store.load under 1 s.
#include "Models/Database.h"
#include "Models/Store.h"
#include "Platform/FileLogger.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QEventLoop>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

FILE *report = stdout;

const QStringList &vocabulary()
{
    static const QStringList words = QStringLiteral(
        "the of and to in a is that for it as was with be by on not he this are or his from at which but have an they "
        "you were her she there been one all we their has would when if so no will more about can out up them some "
        "could what into than other people time only new like just then also two after first way well because even "
        "market product growth pricing customer retention writing habit focus attention memory research design "
        "strategy capital interest compound leverage feedback system network platform learning model signal")
                                          .split(QLatin1Char(' '));
    return words;
}

QString pageText(QRandomGenerator &random, int characters)
{
    QString text;
    text.reserve(characters + 16);
    const QStringList &words = vocabulary();
    while (text.size() < characters) {
        text += words[random.bounded(int(words.size()))];
        text += random.bounded(12) == 0 ? QStringLiteral(". ") : QStringLiteral(" ");
    }
    return text;
}

std::vector<float> unitVector(QRandomGenerator &random)
{
    std::vector<float> v(384);
    float sum = 0;
    for (float &x : v) {
        x = float(random.generateDouble() * 2 - 1);
        sum += x * x;
    }
    const float length = std::sqrt(sum);
    for (float &x : v)
        x /= length;
    return v;
}

Capture makeCapture(QRandomGenerator &random, int i)
{
    Capture c(pageText(random, 40), Capture::Kind::url, QStringLiteral("https://site%1.test/page/%2").arg(i % 500).arg(i));
    c.createdAt = QDateTime::currentDateTimeUtc().addSecs(-qint64(i) * 60);
    c.pageTitle = pageText(random, 50);
    c.pageText = pageText(random, 300 + random.bounded(6000));
    c.title = pageText(random, 40);
    c.principle = pageText(random, 400);
    c.tags = {vocabulary()[random.bounded(20)], vocabulary()[random.bounded(20)]};
    c.tagsText = c.tags.join(QLatin1Char(' '));
    c.status = Capture::Status::extracted;
    c.embedding = unitVector(random);
    return c;
}

size_t stringBytes(const QString &s)
{
    return s.isNull() ? 0 : size_t(s.capacity()) * 2 + 24;
}

size_t stringBytes(const std::optional<QString> &s)
{
    return s ? stringBytes(*s) : 0;
}

// What the published list holds on the heap, counted field by field.
size_t snapshotBytes(const CaptureSnapshot &snapshot)
{
    size_t bytes = snapshot.captures.capacity() * sizeof(Capture) + snapshot.rowIds.capacity() * sizeof(qint64)
        + snapshot.embeddings.memoryBytes();
    for (const Capture &c : snapshot.captures) {
        bytes += stringBytes(c.raw) + stringBytes(c.tagsText);
        for (const auto *s : {&c.sourceURL, &c.pageText, &c.pageTitle, &c.title, &c.principle, &c.question, &c.claim,
                              &c.thumbnailURL, &c.channelName, &c.themeColor, &c.contentType, &c.siteName,
                              &c.extractedBy, &c.extractionError, &c.localImagePath})
            bytes += stringBytes(*s);
        for (const QStringList *list : {&c.tags, &c.concepts}) {
            bytes += size_t(list->capacity()) * sizeof(QString);
            for (const QString &s : *list)
                bytes += stringBytes(s);
        }
        if (c.embedding)
            bytes += c.embedding->capacity() * sizeof(float);
    }
    return bytes;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void seed(const QString &dataDir, int count)
{
    Database::setup(dataDir + QStringLiteral("/tovi.db"));
    QRandomGenerator random(42);
    constexpr int batch = 2000;
    for (int start = 0; start < count; start += batch) {
        Database::pool()->write([&](Connection &db) {
            for (int i = start; i < std::min(count, start + batch); ++i)
                CaptureRecord::insert(db, makeCapture(random, i));
        });
    }
    Database::close();
}

// CPU time of the calling thread: what the main thread spends while it waits
// in its event loop for a publication is the store's own work.
double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

void run(int count)
{
    QTemporaryDir root;
    const QString dataDir = root.filePath(QStringLiteral("data"));
    QElapsedTimer clock;
    clock.start();
    seed(dataDir, count);
    std::fprintf(report, "\n== %d captures (seeded in %.1f s)\n", count, double(clock.elapsed()) / 1000);

    clock.restart();
    auto store = std::make_unique<Store>(dataDir);
    const double loadMs = double(clock.nsecsElapsed()) / 1e6;
    std::fprintf(report, "Store.load: %.0f ms (target at 10,000: under 1000 ms)\n", loadMs);
    std::fprintf(report, "published list: %.1f MB (captures and their vectors %.1f MB, vector layout %.1f MB)\n",
                 double(snapshotBytes(*store->snapshot())) / 1e6,
                 double(snapshotBytes(*store->snapshot()) - store->snapshot()->embeddings.memoryBytes()) / 1e6,
                 double(store->snapshot()->embeddings.memoryBytes()) / 1e6);

    // Let the first observed publication pass.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 400)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    std::vector<double> afterWindow;
    std::vector<double> mainWork;
    QRandomGenerator random(7);
    for (int round = 0; round < 15; ++round) {
        Capture changed = store->captures()[size_t(random.bounded(int(store->captures().size())))];
        changed.title = QStringLiteral("changed %1").arg(round);
        QEventLoop loop;
        const auto connection = QObject::connect(store.get(), &Store::capturesChanged, &loop, &QEventLoop::quit);
        // Written by another component, as the ingest does, not through the store.
        Database::pool()->write([&](Connection &db) { CaptureRecord::update(db, changed); });
        QElapsedTimer sinceWrite;
        sinceWrite.start();
        const double cpuBefore = threadCpuMs();
        loop.exec();
        mainWork.push_back(threadCpuMs() - cpuBefore);
        afterWindow.push_back(double(sinceWrite.nsecsElapsed()) / 1e6 - 150.0);
        QObject::disconnect(connection);
    }
    std::fprintf(report,
                 "one-capture change: published %.1f ms after the 0.15 s window (median; worst %.1f ms; target under 50)\n",
                 median(afterWindow), *std::max_element(afterWindow.begin(), afterWindow.end()));
    std::fprintf(report, "  main-thread work per change: %.2f ms (median; worst %.2f ms; target under 5)\n",
                 median(mainWork), *std::max_element(mainWork.begin(), mainWork.end()));

    clock.restart();
    store->addCapture(QStringLiteral("a new thought"), std::nullopt, Capture::Kind::rawText);
    std::fprintf(report, "addCapture with its immediate re-read and state dump: %.0f ms on the main thread\n",
                 double(clock.nsecsElapsed()) / 1e6);

    store.reset();
    Database::close();
}

} // namespace

int main(int argc, char **argv)
{
    // The store's own lines (the state dump alone is three per capture) would
    // drown the figures: they go to /dev/null, the figures to the real output.
    const int out = dup(STDOUT_FILENO);
    report = fdopen(out, "w");
    setvbuf(report, nullptr, _IOLBF, 0);
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;

    QCoreApplication app(argc, argv);
    // Sizes may be given on the command line; by default both of the targets' sizes.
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
