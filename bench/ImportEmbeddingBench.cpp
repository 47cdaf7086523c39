// What embedding costs a bookmark import: 4,000 new bookmarks imported into a
// library of 10,000 and of 100,000 captures (BenchLibrary.h) by the real
// importer, with the real embedder on the MiniLM-shaped int8 model of
// bench/prepare.sh. The same import without a ready embedder gives what the
// rest of the import costs; the difference, per new bookmark, is the
// embedding's share.
// QUENLO_BENCH_CACHE=<folder> keeps the seeded libraries there for later runs.
#include "BenchLibrary.h"

#include "Models/Store.h"
#include "Search/LocalEmbedder.h"
#include "Services/BookmarkImporter.h"
// Header-only: the tests' way of waiting for a coroutine.
#include "../tests/support/AwaitTask.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

namespace {

FILE *report = stdout;
constexpr int newBookmarks = 4000;

// An embedder that is never ready: the import without its embedding.
class NeverReady : public Embedder {
public:
    int dimensions() const override { return 384; }
    EmbedderState state() const override { return EmbedderState::notReady(); }
    QCoro::Task<std::vector<float>> embed(QString) override { throw LocalEmbedder::EmbedError(LocalEmbedder::EmbedError::Case::notReady); }
};

// A browser's bookmark file: `count` links none of the library holds, with titles of a few words.
QString writeBookmarks(const QString &folder, int count)
{
    QRandomGenerator random(17);
    QByteArray file = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n";
    for (int i = 0; i < count; ++i) {
        file += "    <DT><A HREF=\"https://new.example.org/post/" + QByteArray::number(i) + "\" ADD_DATE=\"1700000000\">"
                + BenchPages::text(random, 30 + int(random.bounded(50))).toUtf8() + "</A>\n";
    }
    file += "</DL><p>\n";
    const QString path = folder + QStringLiteral("/bookmarks.html");
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(file) != file.size())
        return {};
    return path;
}

// Milliseconds the import of the file takes with this embedder; the imported captures are removed afterwards.
double importOnce(Store &store, Embedder &embedder, const QString &bookmarks)
{
    BookmarkImporter importer(store, embedder);
    QElapsedTimer clock;
    clock.start();
    awaitTask(importer.importFile(bookmarks));
    const double elapsed = double(clock.nsecsElapsed()) / 1e6;
    if (importer.written() != newBookmarks)
        std::fprintf(report, "  (the import wrote %d captures, not %d)\n", importer.written(), newBookmarks);
    store.deleteImported();
    return elapsed;
}

struct Row {
    int count = 0;
    double perBookmark = 0; // the embedding's share
};

Row run(int count, LocalEmbedder &embedder)
{
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    QDir().mkpath(data);
    BenchLibrary::seedOrReuse(data + QStringLiteral("/tovi.db"), count);
    Store store(data);
    store.refreshCapturesNow();
    const QString bookmarks = writeBookmarks(dir.path(), newBookmarks);

    NeverReady without;
    const double bare = importOnce(store, without, bookmarks);
    const double embedded = importOnce(store, embedder, bookmarks);
    const Row row{count, (embedded - bare) / newBookmarks};
    std::fprintf(report, "\n%d new bookmarks into %d captures: the import without embedding %.0f ms, with it %.0f ms: "
                         "%.2f ms a bookmark for its embedding\n",
                 newBookmarks, int(store.count()), bare, embedded, row.perBookmark);
    Database::close();
    return row;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<Row> rows;
    // Never destroyed, as the application's own: its session's threads must not be torn down at exit.
    LocalEmbedder *embedder = nullptr;
    const int status = BenchLibrary::runAtSizes(argc, argv, report, [&](int count) {
        if (!embedder) {
            ModelFiles::Sources sources;
            const QString folder = QStringLiteral(QUENLO_SOURCE_DIR "/bench/generated");
            sources.vocabularyPath = folder + QStringLiteral("/vocab.txt");
            sources.modelPath = folder + QStringLiteral("/minilm_int8.onnx");
            embedder = new LocalEmbedder(sources);
            awaitTask(embedder->load());
        }
        if (!embedder->state().is(EmbedderState::Case::ready)) {
            std::fprintf(report, "import embedding: no model in bench/generated (run bench/prepare.sh): %s\n",
                         qPrintable(embedder->state().toString()));
            return;
        }
        rows.push_back(run(count, *embedder));
    });
    std::fprintf(report, "\n");
    for (const Row &r : rows) {
        std::fprintf(report, "| Import: embedding each new bookmark (%d new) | %d | %.2f ms a bookmark | %s |\n", newBookmarks,
                     r.count, r.perBookmark, r.count == 10'000 ? "7.4 ms a bookmark" : "not measured");
    }
    return status;
}
