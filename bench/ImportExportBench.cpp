// Bookmark import and library export at library scale, as the application runs
// them: a 10,000-bookmark file into a library of 10,000 captures with the local
// embedder ready (MiniLM-shaped int8 model from bench/prepare.sh), then an export
// of 10,000 captures in each format. Prints each run's time and the longest stretch
// the main thread was kept from its event loop meanwhile (target: 50 ms).
#include "Models/Database.h"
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

template <typename Run>
void measure(const char *label, StallWatch &watch, Run run, QObject *done, const char *signal)
{
    QEventLoop loop;
    QObject::connect(done, signal, &loop, SLOT(quit()));
    QElapsedTimer clock;
    watch.start();
    clock.start();
    run();
    loop.exec();
    const qint64 elapsed = clock.elapsed();
    const qint64 stall = watch.stop();
    std::printf("%s: %lld ms; longest main-thread stall %lld ms (target 50 ms)\n", label, (long long)elapsed, (long long)stall);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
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
    std::printf("embedder: %s\n", qPrintable(embedder.state().toString()));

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
    measure("import of 10,000 bookmarks into 10,000 captures (embedder ready)", watch,
            [&] { importer.start(QUrl::fromLocalFile(bookmarksPath)); }, &importer, SIGNAL(finished()));
    std::printf("  progress: %d found, %d added, %d already present\n", importer.total(), importer.written(), importer.skipped());
    store.refreshCapturesNow();

    // Export 10,000 captures: the library as it was before the import.
    Exporter exporter(store);
    Database::pool()->write([](Connection &db) { Store::deleteImported(db); });
    store.refreshCapturesNow();
    std::printf("exporting %d captures\n", store.count());
    measure("export JSON", watch, [&] { exporter.start(int(ExportFormat::json), QUrl::fromLocalFile(dir.filePath("x.json"))); },
            &exporter, SIGNAL(finished()));
    measure("export HTML", watch, [&] { exporter.start(int(ExportFormat::html), QUrl::fromLocalFile(dir.filePath("x.html"))); },
            &exporter, SIGNAL(finished()));
    measure("export Markdown", watch, [&] { exporter.start(int(ExportFormat::markdown), QUrl::fromLocalFile(dir.filePath("md"))); },
            &exporter, SIGNAL(finished()));
    return 0;
}
