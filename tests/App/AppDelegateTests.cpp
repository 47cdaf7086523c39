#include "App/AppDelegate.h"

#include "Platform/Settings.h"
#include "Search/LocalEmbedder.h"
#include "support/AwaitTask.h"
#include "support/HttpTestServer.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

using namespace std::chrono_literals;

namespace {

QByteArray testFile(const char *name)
{
    return readAll(QStringLiteral(QUENLO_TEST_DATA_DIR "/embedder/") + QLatin1String(name));
}

} // namespace

// The shared embedder lives as long as the process, so its two launches are one test.
TEST(AppDelegate, WarmUpRetriesAFailedLoadExactlyOnceAfterItsDelay)
{
    HttpTestServer files; // no routes yet: every model file is missing
    Settings::setValue(QLatin1String(SettingKey::vocabularyURL), files.url(QStringLiteral("/vocab.txt")));
    Settings::setValue(QLatin1String(SettingKey::modelURL), files.url(QStringLiteral("/model.onnx")));

    AppDelegate::Timing timing;
    timing.embedderRetryDelay = 400ms;
    AppDelegate failing(timing);
    QElapsedTimer clock;
    clock.start();
    QCoro::Task<void> warmUp = failing.warmUpEmbedder();
    ASSERT_TRUE(waitUntil([] { return LocalEmbedder::shared().state().is(EmbedderState::Case::failed); }));
    EXPECT_EQ(files.requestCount(), 1);
    // Nothing more until the delay has passed.
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(files.requestCount(), 1);
    awaitTask(warmUp);
    EXPECT_GE(clock.elapsed(), 400);
    EXPECT_EQ(files.requestCount(), 2);
    // No third attempt, however long the process runs.
    waitUntil([] { return false; }, 800);
    EXPECT_EQ(files.requestCount(), 2);
    for (const HttpRequest &request : files.requests())
        EXPECT_EQ(request.target, QByteArray("/vocab.txt"));

    // A load that succeeds ends the task at once: no wait, no second load.
    files.route("GET", "/vocab.txt", HttpResponse::text(200, testFile("vocab.txt")));
    files.route("GET", "/model.onnx", HttpResponse::text(200, testFile("tiny_embedder.onnx"), "application/octet-stream"));
    timing.embedderRetryDelay = 60s;
    AppDelegate succeeding(timing);
    QCoro::Task<void> second = succeeding.warmUpEmbedder();
    EXPECT_TRUE(waitUntil([&] { return second.isReady(); }, 10000));
    EXPECT_TRUE(LocalEmbedder::shared().state().is(EmbedderState::Case::ready))
        << LocalEmbedder::shared().state().toString().toStdString();
    EXPECT_EQ(files.requestCount(), 4);
}
