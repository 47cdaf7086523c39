// The library view model over the store at 10,000 and 100,000 captures with
// realistic page texts (2-20 KB, see RealisticPages.h) and 384-value vectors,
// on a real SQLite file:
//   - from the debounced query to the keyword results published, and to the
//     hybrid results published (the query's embedding left out: a stand-in
//     embedder hands over a vector at once), wall time and the main thread's
//     CPU time in that span (targets: under 16 ms at 10,000, under 40 ms at
//     100,000 on the main thread);
//   - a one-capture republish of the store to the list model's update, the
//     main thread's CPU time from the store's signal to the rows published
//     (target under 5 ms);
//   - the memory the list model adds with every capture listed.
// QUENLO_BENCH_CACHE=<folder> keeps the seeded databases there for later runs
// (the same files as the store's benchmark).
#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"
#include "Models/Store.h"
#include "Platform/FileLogger.h"
#include "BenchLibrary.h"
#include "InstantEmbedder.h"
#include "RealisticPages.h"
#include "Search/HybridSearch.h"
#include "Search/LocalEmbedder.h"
#include "Views/Library/LibraryViewModel.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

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

double worst(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

void runEvents(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void run(int count)
{
    QTemporaryDir root;
    const QString dataDir = root.filePath(QStringLiteral("data"));
    QDir().mkpath(dataDir);
    const QString dbPath = dataDir + QStringLiteral("/tovi.db");
    BenchLibrary::seedOrReuse(dbPath, count);
    std::fprintf(report, "\n== %d captures, pages of 2-20 KB\n", count);
    auto store = std::make_unique<Store>(dataDir);
    runEvents(400);

    InstantEmbedder embedder;
    // Connected before the model's own subscription, so it runs first: the
    // main thread's time from the store's signal is the model's own work.
    double signalCpu = 0;
    QObject::connect(store.get(), &Store::capturesChanged, store.get(), [&] { signalCpu = threadCpuMs(); });
    const double residentBefore = residentMB();
    auto vm = std::make_unique<LibraryViewModel>();
    vm->setEmbedder(&embedder);
    {
        QEventLoop loop;
        auto c = QObject::connect(vm.get(), &LibraryViewModel::resultsPublished, &loop, &QEventLoop::quit);
        vm->bindSearch(*store);
        loop.exec();
        QObject::disconnect(c);
    }
    runEvents(400); // the query's own pass through the debounce
    std::fprintf(report, "list model with all %zu captures listed: %.1f MB of rows (process grew %.1f MB)\n",
                 vm->cachedResults().size(), double(vm->cachedResults().capacity() * sizeof(SharedCapture)) / 1e6,
                 residentMB() - residentBefore);

    // Debounced query to published results: runSearch is what the settled query calls.
    std::vector<double> keywordWall, keywordMain, hybridWall, hybridMain;
    QRandomGenerator random(11);
    for (int round = 0; round < 15; ++round) {
        const QString query = BenchPages::vocabulary()[random.bounded(20)] + u' ' + BenchPages::vocabulary()[random.bounded(20)];
        QEventLoop loop;
        QElapsedTimer wall;
        double cpuStart = 0;
        auto c = QObject::connect(vm.get(), &LibraryViewModel::resultsPublished, &loop, [&](const QString &method) {
            const double cpu = threadCpuMs() - cpuStart;
            const double ms = double(wall.nsecsElapsed()) / 1e6;
            if (method == QLatin1String("BM25")) {
                keywordWall.push_back(ms);
                keywordMain.push_back(cpu);
            } else {
                hybridWall.push_back(ms);
                hybridMain.push_back(cpu);
                loop.quit();
            }
        });
        cpuStart = threadCpuMs();
        wall.start();
        vm->runSearch(query, std::nullopt, *store);
        loop.exec();
        QObject::disconnect(c);
    }
    std::fprintf(report, "debounced query -> keyword results published: %.2f ms (median; worst %.2f), main thread %.2f ms (worst %.2f)\n",
                 median(keywordWall), worst(keywordWall), median(keywordMain), worst(keywordMain));
    std::fprintf(report, "debounced query -> hybrid results published (no embedding time): %.2f ms (median; worst %.2f), "
                         "main thread %.2f ms (worst %.2f); target on the main thread under %d ms\n",
                 median(hybridWall), worst(hybridWall), median(hybridMain), worst(hybridMain), count <= 10'000 ? 16 : 40);

    // A one-capture republish with every capture listed: store signal to rows updated.
    vm->runSearch(QString(), std::nullopt, *store);
    runEvents(300);
    std::vector<double> republishMain, republishWall, republishModel;
    for (int round = 0; round < 15; ++round) {
        const QUuid id = store->captures()[size_t(random.bounded(int(store->captures().size())))]->id;
        Capture changed = *store->fullCapture(id);
        changed.title = QStringLiteral("changed %1").arg(round);
        QEventLoop loop;
        QElapsedTimer wall;
        double cpuStart = 0;
        auto started = QObject::connect(
            store.get(), &Store::capturesChanged, vm.get(), [&] { wall.start(); },
            Qt::DirectConnection);
        auto done = QObject::connect(vm->resultsModel(), &QAbstractItemModel::dataChanged, &loop, [&] {
            republishMain.push_back(threadCpuMs() - cpuStart);
            republishModel.push_back(threadCpuMs() - signalCpu);
            republishWall.push_back(double(wall.nsecsElapsed()) / 1e6);
            loop.quit();
        });
        // The main thread's time counts from the write, so the store's own
        // publication is included with the model's search and row update.
        cpuStart = threadCpuMs();
        Database::pool()->write([&](Connection &db) { CaptureRecord::update(db, changed); });
        loop.exec();
        QObject::disconnect(started);
        QObject::disconnect(done);
    }
    std::fprintf(report, "one-capture republish -> list model updated (one dataChanged): the model's main-thread work %.2f ms "
                         "(median; worst %.2f; target under 5); with the store's publication %.2f ms (worst %.2f); "
                         "%.1f ms wall from the store's signal\n",
                 median(republishModel), worst(republishModel), median(republishMain), worst(republishMain),
                 median(republishWall));

    // The search alone on the same thread, for comparison with the walls above.
    std::vector<double> searchOnly;
    const auto snapshot = store->snapshot();
    for (int round = 0; round < 15; ++round) {
        const QString query = BenchPages::vocabulary()[random.bounded(20)] + u' ' + BenchPages::vocabulary()[random.bounded(20)];
        QElapsedTimer t;
        t.start();
        const auto hits = HybridSearch::search(query, std::nullopt, *snapshot);
        searchOnly.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::fprintf(report, "  (the keyword search alone for such two-word queries, off the main thread: %.1f ms median)\n",
                 median(searchOnly));

    vm.reset();
    store.reset();
    Database::close();
}

} // namespace

int main(int argc, char **argv)
{
    return BenchLibrary::runAtSizes(argc, argv, report, run);
}
