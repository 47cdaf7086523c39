// Bookmark import and library export at library scale, as the application runs
// them. The import: a 10,000-bookmark file into a library of 10,000 captures
// with the local embedder ready (MiniLM-shaped int8 model from bench/prepare.sh).
// The export: the shared bench library at each size (by default 10,000 and
// 100,000; QUENLO_BENCH_CACHE keeps it between runs) in each format, with the
// time, the peak resident memory added while it runs and what stays resident
// afterwards, beside the figures of the writers that held the whole library.
// Each run also prints the longest stretch the main thread was kept from its
// event loop (target: 50 ms).
#include "BenchLibrary.h"
#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"
#include "Models/Store.h"
#include "Search/LocalEmbedder.h"
#include "Services/BookmarkImporter.h"
#include "Services/Exporter.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <malloc.h>
#include <random>

namespace {

constexpr int libraryCount = 10000;
constexpr int bookmarkCount = 10000;

// Measures the longest gap between ticks of a 2 ms timer on the main thread.
class StallWatch {
public:
    StallWatch()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(2);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_sinceTick.restart());
        });
    }
    void start()
    {
        m_longest = 0;
        m_sinceTick.start();
        m_timer.start();
    }
    qint64 stop()
    {
        m_timer.stop();
        return m_longest;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    qint64 m_longest = 0;
};

FILE *report = stdout;

// CPU time of the whole process: on a busy machine the wall time says more about the other work.
double processCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

template<typename Run>
qint64 measure(const char *label, StallWatch &watch, Run run, QObject *done, const char *signal)
{
    QEventLoop loop;
    QObject::connect(done, signal, &loop, SLOT(quit()));
    QElapsedTimer clock;
    watch.start();
    const double cpu = processCpuMs();
    clock.start();
    run();
    loop.exec();
    const qint64 elapsed = clock.elapsed();
    const qint64 stall = watch.stop();
    std::fprintf(report, "%s: %lld ms (CPU of all threads %.0f ms); longest main-thread stall %lld ms (target 50 ms)\n",
                 label, (long long)elapsed, processCpuMs() - cpu, (long long)stall);
    return elapsed;
}

// The process's peak resident memory since the last resetPeak(), in MB.
double peakResidentMB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

void importRun()
{
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));

    // The library: articles with page texts and vectors.
    {
        Database::setup(data + QStringLiteral("/tovi.db"));
        std::mt19937 random(7);
        std::normal_distribution<float> normal;
        std::vector<Capture> library;
        for (int i = 0; i < libraryCount; ++i) {
            const QString link = QStringLiteral("https://library.example.com/article/%1").arg(i);
            Capture c(link, Capture::Kind::url, link);
            c.createdAt = QDateTime::fromSecsSinceEpoch(1600000000 + i, Qt::UTC);
            c.pageTitle = QStringLiteral("Article %1 on product strategy & writing").arg(i);
            c.pageText = QStringLiteral("Body text of the article, a few paragraphs long. ").repeated(60);
            c.principle = QStringLiteral("A principle worth keeping.");
            c.tags = {QStringLiteral("product"), QStringLiteral("writing")};
            c.status = Capture::Status::extracted;
            std::vector<float> v(384);
            for (float &x : v)
                x = normal(random);
            c.embedding = std::move(v);
            library.push_back(std::move(c));
        }
        Database::pool()->write([&](Connection &db) {
            for (const Capture &c : library)
                CaptureRecord::insert(db, c);
        });
        Database::close();
    }
    Store store(data);

    const QString models = QStringLiteral(QUENLO_SOURCE_DIR "/bench/generated");
    ModelFiles::Sources sources;
    sources.vocabularyPath = models + QStringLiteral("/vocab.txt");
    sources.modelPath = dir.filePath(QStringLiteral("model.onnx"));
    QFile::copy(models + QStringLiteral("/minilm_int8.onnx"), sources.modelPath);
    LocalEmbedder embedder(sources);
    QCoro::waitFor(embedder.load());
    std::fprintf(report, "embedder: %s\n", qPrintable(embedder.state().toString()));

    // A browser's file: folders, half of the links new, a tenth repeated within the file.
    QByteArray file = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n";
    for (int i = 0; i < bookmarkCount; ++i) {
        if (i % 200 == 0)
            file += "    <DT><H3 ADD_DATE=\"1690000000\">Folder " + QByteArray::number(i / 200) + "</H3>\n    <DL><p>\n";
        const int n = i % 10 == 9 ? i - 1 : i;
        const QByteArray link = n % 2 == 0 ? "https://library.example.com/article/" + QByteArray::number(n)
                                           : "https://new.example.org/post/" + QByteArray::number(n);
        file += "        <DT><A HREF=\"" + link + "\" ADD_DATE=\"1700000000\">Post " + QByteArray::number(n)
                + " about marketing and the tech of finance</A>\n";
        if (i % 200 == 199)
            file += "    </DL><p>\n";
    }
    file += "</DL><p>\n";
    const QString bookmarksPath = dir.filePath(QStringLiteral("bookmarks.html"));
    QFile out(bookmarksPath);
    out.open(QIODevice::WriteOnly);
    out.write(file);
    out.close();

    StallWatch watch;
    BookmarkImporter importer(store, embedder);
    // Without the model (bench/prepare.sh makes it) each bookmark is stored unembedded.
    const bool embedderReady = embedder.state().is(EmbedderState::Case::ready);
    measure(
        embedderReady ? "import of 10,000 bookmarks into 10,000 captures (embedder ready)"
                      : "import of 10,000 bookmarks into 10,000 captures (NO embedder: nothing embedded)",
        watch,
        [&] { importer.start(QUrl::fromLocalFile(bookmarksPath)); }, &importer, SIGNAL(finished()));
    std::fprintf(report, "  progress: %d found, %d added, %d already present\n", importer.total(), importer.written(),
                 importer.skipped());
    Database::close();
}

// What the writers that held the whole library did, measured on this kind of machine.
struct Before {
    const char *time;
    const char *peak;
};

Before before(ExportFormat format, int size)
{
    const bool large = size >= 100'000;
    switch (format) {
    case ExportFormat::json: return large ? Before{"73 s", "+6.0 GB (4.4 GB held afterwards)"} : Before{"4.8 s", "+567 MB"};
    case ExportFormat::html: return large ? Before{"346 ms", "not measured"} : Before{"30 ms", "not measured"};
    case ExportFormat::markdown: return large ? Before{"63 s", "not measured"} : Before{"7.7 s", "not measured"};
    }
    return {"", ""};
}

void exportRun(int size)
{
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    QDir().mkpath(data);
    BenchLibrary::seedOrReuse(data + QStringLiteral("/tovi.db"), size);
    Store store(data);
    Exporter exporter(store);
    StallWatch watch;
    std::fprintf(report, "exporting %d captures (targets at 100,000: peak below +300 MB, JSON and Markdown under 20 s)\n",
                 store.count());
    struct Run {
        ExportFormat format;
        const char *label;
        QString destination;
    };
    const std::vector<Run> runs = {{ExportFormat::json, "export JSON", dir.filePath(QStringLiteral("x.json"))},
                                   {ExportFormat::html, "export HTML", dir.filePath(QStringLiteral("x.html"))},
                                   {ExportFormat::markdown, "export Markdown", dir.filePath(QStringLiteral("md"))}};
    for (const Run &run : runs) {
        malloc_trim(0);
        const double base = BenchLibrary::residentMB();
        resetPeak();
        measure(
            run.label, watch, [&] { exporter.start(int(run.format), QUrl::fromLocalFile(run.destination)); }, &exporter,
            SIGNAL(finished()));
        const double peak = peakResidentMB() - base;
        const double held = BenchLibrary::residentMB() - base;
        const Before was = before(run.format, size);
        std::fprintf(report, "  %s: peak resident %+.0f MB, held afterwards %+.0f MB; before: %s, peak %s\n",
                     exporter.failure().isEmpty() ? "written" : qPrintable(exporter.failure()), peak, held, was.time,
                     was.peak);
    }
}

} // namespace

int main(int argc, char **argv)
{
    bool imported = false;
    return BenchLibrary::runAtSizes(argc, argv, report, [&](int size) {
        if (!std::exchange(imported, true))
            importRun();
        exportRun(size);
    });
}
