/*
 * Runs ModelFiles against a local HTTP server and a temporary folder, and checks which requests go
 * out, what lands on disk and what progress is reported. The fixture points one Sources value at
 * the server's routes and at a models folder that SetUp does not create. ensure() awaits the
 * download and turns a ModelFileError into text, so an empty string means success. Server, folder
 * and progress list outlive a single ensure() call, so looping tests must reset what they compare
 * before each case. The settings test needs none of this: it writes settings and compares the
 * addresses and paths derived from them.
 */
#include "Search/ModelFiles.h"

#include "Platform/Paths.h"
#include "Platform/Settings.h"
#include "support/AwaitTask.h"
#include "support/HttpTestServer.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QCoroTask>

namespace {

class ModelFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sources.vocabularyURL = QUrl(server.url(QStringLiteral("/vocab.txt")));
        sources.modelURL = QUrl(server.url(QStringLiteral("/models/embed-mini")));
        sources.vocabularyPath = folder() + QStringLiteral("/vocab.txt");
        sources.modelPath = folder() + QStringLiteral("/minilm_quantized.onnx");
        sources.idleTimeoutMs = 2000;
        modelBytes.fill('m', 256 * 1024);
    }

    QString folder() const { return dir.path() + QStringLiteral("/models"); }
    QStringList entries() const
    {
        // Hidden entries are listed too, so a leftover temporary file with a leading dot would
        // show up. Sorting by name lets callers compare with a fixed list, and a folder that does
        // not exist gives an empty one.
        return QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
    QStringList requestedPaths() const
    {
        QStringList paths;
        for (const HttpRequest &request : server.requests())
            paths.append(QString::fromUtf8(request.method + ' ' + request.target));
        return paths;
    }
    // Runs ensureModelFiles; returns the error text, empty on success.
    QString ensure()
    {
        try {
            // Progress values are appended, never cleared here; a caller that runs ensure() more
            // than once must empty the list itself.
            awaitTask(ModelFiles::ensureModelFiles(sources, [this](double p) { progress.push_back(p); }));
            return {};
        } catch (const ModelFiles::ModelFileError &e) {
            // Only ModelFileError becomes text. Any other exception escapes and fails the test,
            // which also pins the type of error that callers may expect.
            return QString::fromUtf8(e.what());
        }
    }

    QTemporaryDir dir;
    HttpTestServer server;
    ModelFiles::Sources sources;
    QByteArray vocabBytes = "[PAD]\n[UNK]\nword\n";
    QByteArray modelBytes;
    std::vector<double> progress;
};

} // namespace

TEST_F(ModelFilesTest, DownloadsMissingFilesWithProgress)
{
    // The first two flags describe the disk before the call; requests is what the server must then
    // see, in that order, with the vocabulary ahead of the model.
    struct Case {
        const char *name;
        bool vocabularyPresent;
        bool modelPresent;
        bool announceSize;
        QStringList requests;
    };
    const QString vocab = QStringLiteral("GET /vocab.txt");
    const QString model = QStringLiteral("GET /models/embed-mini");
    const Case cases[] = {
        {"first launch, size announced", false, false, true, {vocab, model}},
        {"first launch, size not announced", false, false, false, {vocab, model}},
        {"vocabulary present", true, false, true, {model}},
        {"vocabulary present, size not announced", true, false, false, {model}},
        {"both present", true, true, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the files of the previous case, which would otherwise count as present and
        // suppress the downloads expected here.
        QDir(folder()).removeRecursively();
        server.clearRequests();
        progress.clear();
        HttpResponse modelResponse = HttpResponse::text(200, modelBytes, "application/octet-stream");
        modelResponse.announceLength = c.announceSize;
        modelResponse.chunkDelayMs = 20; // several progress events
        server.route("GET", "/models/embed-mini", modelResponse);
        server.route("GET", "/vocab.txt", HttpResponse::text(200, vocabBytes));
        // Differs from what the server offers, so a needless download that overwrites the file
        // would be noticed.
        const QByteArray oldVocab = "kept as it is\n";
        // The folder is made only when a file has to be in it. In the first-launch cases
        // ensureModelFiles must create it.
        if (c.vocabularyPresent || c.modelPresent) {
            QDir().mkpath(folder());
            if (c.vocabularyPresent)
                writeFile(sources.vocabularyPath, oldVocab);
            if (c.modelPresent)
                writeFile(sources.modelPath, "old model");
        }

        EXPECT_EQ(ensure(), QString());

        EXPECT_EQ(requestedPaths(), c.requests);
        EXPECT_EQ(entries(), (QStringList{"minilm_quantized.onnx", "vocab.txt"}));
        EXPECT_EQ(readAll(sources.vocabularyPath), c.vocabularyPresent ? oldVocab : vocabBytes);
        EXPECT_EQ(readAll(sources.modelPath), c.modelPresent ? QByteArray("old model") : modelBytes);

        // Has to stop the test on failure, because back() and end() - 1 below are undefined on an
        // empty vector.
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 1.0);
        // A downloaded vocabulary reports 0.0 and then 0.05. If it was already there the list
        // stays empty, and the comparison below is between two empty ranges.
        std::vector<double> expectedStart;
        if (!c.vocabularyPresent)
            expectedStart = {0.0, 0.05};
        EXPECT_EQ(std::vector<double>(progress.begin(), progress.begin() + qsizetype(expectedStart.size())), expectedStart);
        // What remains once the vocabulary's steps and the final value are cut off: {0.0, 0.05,
        // 0.4, 0.8, 1.0} leaves {0.4, 0.8}.
        const std::vector<double> modelSteps(progress.begin() + qsizetype(expectedStart.size()), progress.end() - 1);
        if (c.modelPresent || !c.announceSize) {
            // Nothing between the vocabulary's steps and the final 1.0.
            EXPECT_TRUE(modelSteps.empty());
        } else {
            EXPECT_FALSE(modelSteps.empty());
            // The model's steps lie above 0.05 even when no vocabulary was downloaded. They may
            // repeat a value or reach 1.0 before the final report, but must not go back.
            double previous = 0.05;
            for (const double p : modelSteps) {
                EXPECT_GT(p, 0.05);
                EXPECT_LE(p, 1.0);
                EXPECT_GE(p, previous);
                previous = p;
            }
        }
    }
}

TEST_F(ModelFilesTest, FailedDownloadStoresNothing)
{
    struct Case {
        const char *name;
        HttpResponse vocabulary;
        HttpResponse model;
        QStringList filesAfter;
        const char *message; // part of the error text, when it is known
    };
    HttpResponse stalled = HttpResponse::text(200, modelBytes, "application/octet-stream");
    stalled.hang = true;
    // The files are independent: a vocabulary already stored stays when the model fails. When the
    // vocabulary fails, no model may be on disk either, although the server would deliver it.
    const Case cases[] = {
        {"vocabulary not found", HttpResponse::text(404, "not here"), HttpResponse::text(200, modelBytes), {}, "HTTP 404"},
        {"model error page", HttpResponse::text(200, vocabBytes), HttpResponse::text(500, "oops"), {"vocab.txt"}, "HTTP 500"},
        {"model transfer stalls", HttpResponse::text(200, vocabBytes), stalled, {"vocab.txt"}, nullptr},
    };
    // Shorter than the fixture's 2000 ms, so the stalled transfer is given up sooner.
    sources.idleTimeoutMs = 300;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(folder()).removeRecursively();
        server.route("GET", "/vocab.txt", c.vocabulary);
        server.route("GET", "/models/embed-mini", c.model);
        sources.modelPath = folder() + QStringLiteral("/minilm_quantized.onnx");

        const QString error = ensure();

        EXPECT_FALSE(error.isEmpty());
        if (c.message) {
            EXPECT_TRUE(error.contains(QLatin1String(c.message))) << error.toStdString();
        }
        // No partial or temporary file is left behind.
        EXPECT_EQ(entries(), c.filesAfter);
    }
}

TEST_F(ModelFilesTest, RefusesAddressesOtherThanHttp)
{
    // Only the vocabulary address is changed. The model's is still a valid HTTP one, so the
    // request count of 0 below shows that the refusal comes before either download.
    sources.vocabularyURL = QUrl::fromLocalFile(QStringLiteral("/etc/hostname"));
    EXPECT_FALSE(ensure().isEmpty());
    EXPECT_TRUE(entries().isEmpty());
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(ModelFilesTest, MoveReplacingItemReplacesAnExistingFile)
{
    QDir().mkpath(folder());
    const QString from = folder() + QStringLiteral("/new");
    const QString to = folder() + QStringLiteral("/target");
    writeFile(from, "new bytes");
    writeFile(to, "old bytes");

    ModelFiles::moveReplacingItem(from, to);

    EXPECT_EQ(readAll(to), QByteArray("new bytes"));
    EXPECT_FALSE(QFile::exists(from));
    // The first move took the source away, so repeating it must throw instead of passing silently.
    EXPECT_THROW(ModelFiles::moveReplacingItem(from, to), ModelFiles::ModelFileError);
}

TEST(ModelFilesSources, AddressesComeFromSettings)
{
    struct Case {
        const char *name;
        QString backend, model, vocabulary;
        QString expectedModel, expectedVocabulary;
    };
    const QString hubModel = QLatin1String(ModelFiles::defaultModelURL);
    const QString hubVocabulary = QLatin1String(ModelFiles::defaultVocabularyURL);
    // The backend address supplies the model only, and its trailing slash must not be doubled in
    // the result. A model address set explicitly takes precedence over the backend.
    const Case cases[] = {
        {"nothing configured: the public model hub", {}, {}, {}, hubModel, hubVocabulary},
        {"managed backend", "http://127.0.0.1:9/", {}, {}, "http://127.0.0.1:9/models/embed-mini", hubVocabulary},
        {"model address wins", "http://127.0.0.1:9", "http://127.0.0.1:8/m.onnx", "http://127.0.0.1:8/v.txt",
         "http://127.0.0.1:8/m.onnx", "http://127.0.0.1:8/v.txt"},
    };
    const QString base = QDir::tempPath() + QStringLiteral("/quenlo-base-for-sources");
    Settings::setValue(QLatin1String(SettingKey::basePath), base);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cases without a value still write an empty string, so currentSources has to treat an
        // empty setting like one that is not configured.
        Settings::setValue(QLatin1String(SettingKey::backendURL), c.backend);
        Settings::setValue(QLatin1String(SettingKey::modelURL), c.model);
        Settings::setValue(QLatin1String(SettingKey::vocabularyURL), c.vocabulary);
        const ModelFiles::Sources sources = ModelFiles::currentSources();
        EXPECT_EQ(sources.modelURL.toString(), c.expectedModel);
        EXPECT_EQ(sources.vocabularyURL.toString(), c.expectedVocabulary);
        EXPECT_EQ(sources.modelPath, base + QStringLiteral("/models/minilm_quantized.onnx"));
        EXPECT_EQ(sources.vocabularyPath, base + QStringLiteral("/models/vocab.txt"));
    }
    Settings::remove(QLatin1String(SettingKey::basePath));
}
