/*
 * Checks a local text embedder from download to vector, with a loopback server in place of the
 * real download hosts. The fixture points the model and vocabulary URLs at that server and the
 * file paths into a temporary folder, so each test controls both what is served and what is
 * already on disk. A load has to finish before embedding works. The tests then look at the
 * resulting vectors, the published states and the number of requests per path, the last showing
 * whether a load used the network or the files on disk.
 */
#include "Search/LocalEmbedder.h"

#include "support/AwaitTask.h"
#include "support/HttpTestServer.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QCoroTask>

#include <cmath>

namespace {

// Reads a test file as raw bytes, so the same helper serves the text vocabulary and the binary
// models.
QByteArray fixture(const char *name)
{
    return readAll(QStringLiteral(QUENLO_TEST_DATA_DIR "/embedder/") + QLatin1String(name));
}

// Euclidean length. The squares are summed in double so that rounding over 384 values stays well
// below the 1e-5 tolerance used by the caller.
float length(const std::vector<float> &vector)
{
    double sum = 0;
    for (const float v : vector)
        sum += double(v) * v;
    return float(std::sqrt(sum));
}

// Returns the message of the exception thrown by embed, or an empty string when it succeeds.
// Comparing the result with an expected message therefore also fails if no exception came.
QString embedError(LocalEmbedder &embedder, const QString &text)
{
    try {
        awaitTask(embedder.embed(text));
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

// An embedder whose model and vocabulary are served by a loopback server.
class LocalEmbedderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sources.vocabularyURL = QUrl(server.url(QStringLiteral("/vocab.txt")));
        sources.modelURL = QUrl(server.url(QStringLiteral("/models/embed-mini")));
        sources.vocabularyPath = dir.path() + QStringLiteral("/models/vocab.txt");
        // The file name on disk differs from the last part of the URL: requests are counted by
        // "/models/embed-mini", while presence on disk is checked through this path.
        sources.modelPath = dir.path() + QStringLiteral("/models/minilm_quantized.onnx");
        // Longer than the slowest delayed response in these tests, 400 ms, so a delay alone
        // doesn't end a download.
        sources.idleTimeoutMs = 2000;
        server.route("GET", "/vocab.txt", HttpResponse::text(200, fixture("vocab.txt")));
        serveModel("tiny_embedder.onnx");
    }

    void serveModel(const char *name) { serveModel(HttpResponse::text(200, fixture(name), "application/octet-stream")); }
    void serveModel(const HttpResponse &response) { server.route("GET", "/models/embed-mini", response); }
    // Counts exact path matches since the last clearRequests, which lets a test tell a repeated
    // model download from a repeated vocabulary download.
    int requestsFor(const QByteArray &path) const
    {
        int count = 0;
        for (const HttpRequest &request : server.requests())
            count += request.path == path ? 1 : 0;
        return count;
    }

    // A ready embedder on the given fixture model.
    std::unique_ptr<LocalEmbedder> readyEmbedder(const char *model = "tiny_embedder.onnx")
    {
        // Serving a model matters only if none is on disk yet. A test that wants a second model
        // must first remove the file at modelPath, or the load takes the old one.
        serveModel(model);
        auto embedder = std::make_unique<LocalEmbedder>(sources);
        awaitTask(embedder->load());
        EXPECT_EQ(embedder->state(), LocalEmbedder::State::ready()) << embedder->state().toString().toStdString();
        return embedder;
    }

    QTemporaryDir dir;
    HttpTestServer server;
    ModelFiles::Sources sources;
};

} // namespace

TEST_F(LocalEmbedderTest, EmbedBeforeLoadFailsAsNotReady)
{
    LocalEmbedder embedder(sources);
    EXPECT_EQ(embedder.state(), LocalEmbedder::State::notReady());
    EXPECT_EQ(embedder.downloadProgress(), 0.0);
    EXPECT_EQ(embedError(embedder, QStringLiteral("hello")), QStringLiteral("Local embedder not ready — model still downloading."));
    // Empty text gets no shortcut: readiness is checked for it too.
    EXPECT_THROW(awaitTask(embedder.embed(QString())), LocalEmbedder::EmbedError);
    // Neither construction nor a refused embed starts a download; only load does.
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(LocalEmbedderTest, VectorsAreUnitLengthAndFollowTheTokenizer)
{
    const auto embedder = readyEmbedder();
    const auto embed = [&](const QString &text) { return awaitTask(embedder->embed(text)); };

    // The empty string is included because it must still give a full vector of length 1, not an
    // empty or zero one.
    for (const QString &text : {QString(), QStringLiteral("the quick brown fox"), QStringLiteral("中文字 ünknown words")}) {
        const std::vector<float> vector = embed(text);
        ASSERT_EQ(vector.size(), 384u);
        EXPECT_NEAR(length(vector), 1.0f, 1e-5f) << text.toStdString();
    }

    struct Pair {
        const char *name;
        QString first, second;
        bool same;
    };
    // "hello" has 5 characters, so 507 blanks fill the text to exactly 512 and push "fox" out.
    // With 504 blanks "fox" takes characters 510 to 512 and still counts.
    const QString blanks(507, QLatin1Char(' '));
    const Pair pairs[] = {
        {"case", QStringLiteral("The Quick FOX"), QStringLiteral("the quick fox"), true},
        {"accents", QStringLiteral("Café naïve"), QStringLiteral("cafe naive"), true},
        // Only the first 512 characters count: "fox" is the 513th to 515th.
        {"cut at 512 characters", QStringLiteral("hello") + blanks + QStringLiteral("fox"), QStringLiteral("hello"), true},
        {"within 512 characters", QStringLiteral("hello") + blanks.left(504) + QStringLiteral("fox"), QStringLiteral("hello"), false},
        {"different words", QStringLiteral("quick fox"), QStringLiteral("lazy dog"), false},
    };
    for (const Pair &p : pairs) {
        SCOPED_TRACE(p.name);
        // Exact comparison is intended: texts that reduce to the same tokens must give identical
        // floats, not just close ones.
        EXPECT_EQ(embed(p.first) == embed(p.second), p.same);
    }

    // The rows of [CLS], "zero" and [SEP] add up to zero: the pooled vector is all zeros and stays so.
    EXPECT_EQ(embed(QStringLiteral("zero")), std::vector<float>(384, 0.0f));
}

TEST_F(LocalEmbedderTest, OutputIsJudgedByItsNumberOfValues)
{
    const auto reference = readyEmbedder();
    const std::vector<float> expected = awaitTask(reference->embed(QStringLiteral("quick fox")));

    // 49,152 values declared as one flat dimension are accepted.
    QFile::remove(sources.modelPath);
    // 49,152 is 128 × 384, the same count as the usual output, so the vector must equal the
    // reference exactly.
    const auto flat = readyEmbedder("tiny_embedder_flat.onnx");
    EXPECT_EQ(awaitTask(flat->embed(QStringLiteral("quick fox"))), expected);

    // 128 × 383 values are refused, every time, without leaving ready.
    QFile::remove(sources.modelPath);
    const auto narrow = readyEmbedder("tiny_embedder_383.onnx");
    // The second round shows that the first refusal left the embedder usable and that the error is
    // repeatable.
    for (int i = 0; i < 2; ++i) {
        try {
            awaitTask(narrow->embed(QStringLiteral("quick fox")));
            ADD_FAILURE() << "a 383-wide output was accepted";
        } catch (const LocalEmbedder::EmbedError &e) {
            EXPECT_EQ(e.kind(), LocalEmbedder::EmbedError::Case::badOutputShape);
            EXPECT_STREQ(e.what(), "Unexpected ORT output tensor shape.");
        }
        EXPECT_EQ(narrow->state(), LocalEmbedder::State::ready());
    }
}

TEST_F(LocalEmbedderTest, FailedLoadRecoversOnTheNextLoad)
{
    struct Case {
        const char *name;
        HttpResponse firstModel;
    };
    // The first case fails after a complete download, when the session is created; the second
    // fails during the download itself.
    const Case cases[] = {
        {"runtime refuses the model", HttpResponse::text(200, "this is not an ONNX model", "application/octet-stream")},
        {"model download answered 404", HttpResponse::text(404, "missing")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case without files, so that the request counts below cover exactly two loads
        // of one embedder.
        QDir(dir.path() + QStringLiteral("/models")).removeRecursively();
        server.clearRequests();
        serveModel(c.firstModel);
        LocalEmbedder embedder(sources);

        awaitTask(embedder.load());

        EXPECT_TRUE(embedder.state().is(LocalEmbedder::State::Case::failed));
        EXPECT_FALSE(embedder.state().message().isEmpty());
        EXPECT_FALSE(QFile::exists(sources.modelPath)) << "a refused or failed model must not stay in place";
        // A failed embedder gives the same message as one that was never loaded.
        EXPECT_EQ(embedError(embedder, QStringLiteral("hello")), QStringLiteral("Local embedder not ready — model still downloading."));

        serveModel("tiny_embedder.onnx");
        awaitTask(embedder.load());

        EXPECT_EQ(embedder.state(), LocalEmbedder::State::ready());
        EXPECT_EQ(awaitTask(embedder.embed(QStringLiteral("hello"))).size(), 384u);
        // The vocabulary fetched by the failed load is kept and reused, while the model is
        // requested once per load.
        EXPECT_EQ(requestsFor("/vocab.txt"), 1);
        EXPECT_EQ(requestsFor("/models/embed-mini"), 2);
    }
}

TEST_F(LocalEmbedderTest, UnreadableVocabularyFailsTheLoad)
{
    QDir().mkpath(sources.vocabularyPath); // a folder where the file should be counts as present
    LocalEmbedder embedder(sources);
    awaitTask(embedder.load());
    EXPECT_TRUE(embedder.state().is(LocalEmbedder::State::Case::failed));
    // With no request made, the failure must come from reading the path, not from downloading.
    EXPECT_EQ(requestsFor("/vocab.txt"), 0);
}

TEST_F(LocalEmbedderTest, OneLoadAtATime)
{
    HttpResponse slow = HttpResponse::text(200, fixture("tiny_embedder.onnx"), "application/octet-stream");
    // Keeps the first load in flight while the checks before awaiting it run.
    slow.delayMs = 300;
    serveModel(slow);
    LocalEmbedder embedder(sources);
    std::vector<LocalEmbedder::State> states;
    // Reads the state inside the signal handler, so the list holds what a listener would see at
    // each change.
    QObject::connect(&embedder, &LocalEmbedder::stateChanged, [&] { states.push_back(embedder.state()); });

    // The task runs up to its first wait as soon as load is called, which is why the state can be
    // checked before anything is awaited.
    auto first = embedder.load();
    ASSERT_EQ(embedder.state(), LocalEmbedder::State::downloading());
    awaitTask(embedder.load()); // returns at once
    EXPECT_EQ(embedder.state(), LocalEmbedder::State::downloading());
    EXPECT_EQ(embedError(embedder, QStringLiteral("hello")), QStringLiteral("Local embedder not ready — model still downloading."));
    awaitTask(first);
    EXPECT_EQ(embedder.state(), LocalEmbedder::State::ready());

    awaitTask(embedder.load()); // nothing to do once ready
    EXPECT_EQ(requestsFor("/models/embed-mini"), 1);
    // Exactly two changes: neither the overlapping load nor the one after ready announced a state
    // of its own.
    EXPECT_EQ(states, (std::vector<LocalEmbedder::State>{LocalEmbedder::State::downloading(), LocalEmbedder::State::ready()}));
    EXPECT_EQ(embedder.downloadProgress(), 1.0);
}

TEST_F(LocalEmbedderTest, DestroyedWhileALoadIsInFlight)
{
    // Each load is left suspended at a different wait when its embedder goes;
    // the load must end quietly without touching the destroyed object.
    enum class Stage { downloading,
                       refusedDownload,
                       sessionLoading };
    const struct {
        const char *name;
        Stage stage;
    } cases[] = {
        {"while the model downloads", Stage::downloading},
        {"while a refused download fails", Stage::refusedDownload},
        {"while the session loads from files on disk", Stage::sessionLoading},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        QDir(dir.path() + QStringLiteral("/models")).removeRecursively();
        HttpResponse model = HttpResponse::text(200, fixture("tiny_embedder.onnx"), "application/octet-stream");
        // Leaves time to destroy the embedder after the request has arrived but before the answer
        // does.
        model.delayMs = 400;
        if (c.stage == Stage::refusedDownload)
            model.status = 500;
        serveModel(model);
        if (c.stage == Stage::sessionLoading) {
            // The temporary embedder lives until the end of the full statement, so its load
            // completes before it is destroyed.
            awaitTask(LocalEmbedder(sources).load()); // leaves the files on disk
            ASSERT_TRUE(QFile::exists(sources.modelPath));
        }

        auto embedder = std::make_unique<LocalEmbedder>(sources);
        auto loading = embedder->load();
        // Waits until the download is really under way. With the files on disk no model request
        // would come, so that case goes straight on to the destruction.
        if (c.stage != Stage::sessionLoading) {
            ASSERT_TRUE(waitUntil([&] { return requestsFor("/models/embed-mini") == 1; }));
        }
        embedder.reset();
        // The task outlives its embedder and is run to its end here, so that any use of the
        // destroyed object after the wait would happen within this test.
        awaitTask(std::move(loading));

        // The process still works: a new embedder loads and embeds.
        auto next = readyEmbedder();
        EXPECT_EQ(awaitTask(next->embed(QStringLiteral("hello"))).size(), size_t(LocalEmbedder::vectorDimensions));
    }
}
