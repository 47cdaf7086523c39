// The store at library sizes of 10,000 and 100,000 captures with realistic
// page texts (2-20 KB, see RealisticPages.h) and 384-value vectors, on a real
// SQLite file:
//   - Store.load (open, check, read, lay out the vectors), and how much of it
//     the main thread spends when the store loads in the background;
//   - the memory the published list takes;
//   - a one-capture change written by another component (as the ingest does):
//     how long after the 0.15 s window closes the new list is published, and
//     how much CPU time the main thread spends until then;
//   - refreshCapturesNow right after one posted capture (as the capture server
//     does), and addCapture, which re-reads at once and logs the state dump.
// Targets at 100,000: load under 2 s, list under 350 MB, a change published
// within 50 ms of the window with under 5 ms of main-thread work,
// refreshCapturesNow under 10 ms.
// QUENLO_BENCH_CACHE=<folder> keeps the seeded databases there for later runs.
#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"
#include "Models/Store.h"
#include "Platform/FileLogger.h"
#include "BenchLibrary.h"
#include "RealisticPages.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using BenchLibrary::median;
using BenchLibrary::residentMB;
using BenchLibrary::threadCpuMs;

FILE *report = stdout;

// Characters shared between captures (Qt's implicit sharing) are counted once.
QSet<const void *> countedData;

size_t stringBytes(const QString &s)
{
    if (s.isNull() || countedData.contains(s.constData()))
        return 0;
    countedData.insert(s.constData());
    return size_t(s.capacity()) * 2 + 24;
}

size_t stringBytes(const std::optional<QString> &s)
{
    return s ? stringBytes(*s) : 0;
}

// A date with a time zone object (not a UTC or local time spec) keeps its
// value on the heap: 48 bytes when it shares its zone, more when not.
size_t dateBytes(const QDateTime &date)
{
    return date.timeSpec() == Qt::TimeZone || date.timeSpec() == Qt::OffsetFromUTC ? 48 : 0;
}

// What the published list holds on the heap, counted field by field; a
// capture shared with an earlier list is counted once.
size_t snapshotBytes(const CaptureSnapshot &snapshot)
{
    countedData.clear();
    // make_shared: the capture and its control block in one allocation.
    size_t bytes = (snapshot.embeddings.rows() + CaptureSlots::chunkSlots) * sizeof(SharedCapture)
                   + snapshot.size() * (sizeof(Capture) + 16) + snapshot.facts.capacity() * sizeof(CaptureSnapshot::Facts)
                   + snapshot.positions.capacity() * sizeof(quint32) + snapshot.embeddings.memoryBytes();
    for (const SharedCapture &shared : CaptureList(snapshot)) {
        const Capture &c = *shared;
        bytes += stringBytes(c.raw) + stringBytes(c.tagsText) + dateBytes(c.createdAt);
        if (c.lastReferencedAt)
            bytes += sizeof(QDateTime) + 16 + dateBytes(*c.lastReferencedAt);
        for (const auto *s : {&c.sourceURL, &c.pageText, &c.pageTitle, &c.title, &c.principle, &c.question, &c.claim,
                              &c.thumbnailURL, &c.channelName, &c.themeColor, &c.contentType, &c.siteName,
                              &c.extractedBy, &c.extractionError, &c.localImagePath})
            bytes += stringBytes(*s);
        for (const QStringList *list : {&c.tags, &c.concepts}) {
            if (list->isEmpty() || countedData.contains(list->constData()))
                continue;
            countedData.insert(list->constData());
            bytes += size_t(list->capacity()) * sizeof(QString);
            for (const QString &s : *list)
                bytes += stringBytes(s);
        }
        if (c.embedding)
            bytes += c.embedding->capacity() * sizeof(float);
    }
    return bytes;
}

// Every figure at one library size, over a library seeded once (or reused from the cache).
void run(int count)
{
    QTemporaryDir root;
    const QString dataDir = root.filePath(QStringLiteral("data"));
    QDir().mkpath(dataDir);
    const QString dbPath = dataDir + QStringLiteral("/tovi.db");
    QElapsedTimer clock;
    clock.start();
    BenchLibrary::seedOrReuse(dbPath, count);
    std::fprintf(report, "\n== %d captures, pages of 2-20 KB (%.0f MB database, ready in %.1f s)\n", count,
                 double(QFileInfo(dbPath).size()) / 1e6, double(clock.elapsed()) / 1000);

    // What the database set-up alone takes (its integrity check reads the whole file).
    clock.restart();
    Database::setup(dbPath);
    const double setupMs = double(clock.nsecsElapsed()) / 1e6;
    Database::close();

    // Load as the application does: in the background, the main thread only swapping the list in.
    const double residentBefore = residentMB();
    clock.restart();
    const double cpuBeforeLoad = threadCpuMs();
    StoreOptions background;
    background.loadInBackground = true;
    auto store = std::make_unique<Store>(dataDir, background);
    if (!store->isLoaded()) {
        QEventLoop loop;
        QObject::connect(store.get(), &Store::loaded, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const double loadMs = double(clock.nsecsElapsed()) / 1e6;
    const double loadMainMs = threadCpuMs() - cpuBeforeLoad;
    std::fprintf(report,
                 "Store.load: %.0f ms until published (target at 100,000: under 2000 ms); main thread %.1f ms; "
                 "the database set-up alone %.0f ms\n",
                 loadMs, loadMainMs, setupMs);
    const CaptureSnapshot &list = *store->snapshot();
    std::fprintf(report,
                 "published list: %.1f MB (captures %.1f MB, vectors %.1f MB; target at 100,000: under 350 MB); "
                 "process grew %.0f MB\n",
                 double(snapshotBytes(list)) / 1e6, double(snapshotBytes(list) - list.embeddings.memoryBytes()) / 1e6,
                 double(list.embeddings.memoryBytes()) / 1e6, residentMB() - residentBefore);

    // Let the first observed publication pass.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 400)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    std::vector<double> afterWindow;
    std::vector<double> mainWork;
    QRandomGenerator random(7);
    for (int round = 0; round < 15; ++round) {
        const QUuid id = store->captures()[size_t(random.bounded(int(store->captures().size())))]->id;
        Capture changed = *store->fullCapture(id);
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

    // As the capture server does: one complete insert, then an immediate re-read.
    std::vector<double> refresh;
    for (int round = 0; round < 15; ++round) {
        Capture posted = BenchLibrary::linkCapture(random, count + round);
        posted.createdAt = Capture::nowMilliseconds();
        posted.embedding.reset();
        posted.status = Capture::Status::pending;
        Database::pool()->write([&](Connection &db) { CaptureRecord::insert(db, posted); });
        QElapsedTimer t;
        t.start();
        store->refreshCapturesNow();
        refresh.push_back(double(t.nsecsElapsed()) / 1e6);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    std::fprintf(report, "refreshCapturesNow after one posted capture: %.2f ms (median; worst %.2f ms; target under 10)\n",
                 median(refresh), *std::max_element(refresh.begin(), refresh.end()));

    clock.restart();
    store->addCapture(QStringLiteral("a new thought"), std::nullopt, Capture::Kind::rawText);
    std::fprintf(report, "addCapture with its immediate re-read and state dump: %.1f ms on the main thread\n",
                 double(clock.nsecsElapsed()) / 1e6);

    store.reset();
    Database::close();
}

} // namespace

int main(int argc, char **argv)
{
    return BenchLibrary::runAtSizes(argc, argv, report, run);
}
