/*
 * Drives the analytics functions against a local HTTP server and checks the JSON bodies that
 * arrive there. A test calls one or more tracking functions, waits until the shared client has
 * nothing pending, then compares the recorded requests in their order. The client is one shared
 * object that outlives each test, so the fixture gives it a test token and the new server's
 * address every time. Setup also identifies the device, which is why it drains the queue and
 * clears the server before a test begins to count.
 */
#include "Platform/Settings.h"
#include "Services/Analytics.h"
#include "Services/DeviceId.h"
#include "Services/KeyStore.h"
#include "Services/Provider.h"
#include "support/ProviderStub.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

namespace {

class AnalyticsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetProviderEnvironment();
        server.route("POST", "/capture", HttpResponse::json(200, R"({"status":1})"));
        AnalyticsClient::shared().configure(QStringLiteral("phc_test_token"), server.url(QStringLiteral("/capture")));
        AnalyticsClient::shared().identify(deviceID());
        // Clearing before the queue is empty would let a late request from identify() land among a
        // test's own events and shift their indexes.
        settle();
        server.clearRequests();
    }

    // ASSERT_TRUE returns from this function alone: after a timeout the caller runs on, with the
    // failure already recorded.
    void settle()
    {
        ASSERT_TRUE(waitUntil([] { return AnalyticsClient::shared().pendingCount() == 0; }));
    }

    // The posted payloads, in order.
    QList<QJsonObject> payloads()
    {
        settle();
        QList<QJsonObject> out;
        // A body that is not a JSON object becomes an empty object, so it keeps its place in the
        // list and fails the field checks.
        for (const HttpRequest &r : server.requests())
            out << QJsonDocument::fromJson(r.body).object();
        return out;
    }

    HttpTestServer server;
};

TEST_F(AnalyticsTest, EventsCarryTheirNamesAndTypedProperties)
{
    Analytics::trackAppLaunched(42, QStringLiteral("openrouter"));
    Analytics::trackCaptureCreated(QStringLiteral("browser_extension"), true);
    Analytics::trackExtractionCompleted(QStringLiteral("anthropic"), 8412);
    Analytics::trackExtractionFailed(QStringLiteral("openai"), QStringLiteral("TimeoutError()"));
    Analytics::trackAskSubmitted(10);
    Analytics::trackAskAnswered(QStringLiteral("gemini"), false);
    Analytics::trackOnboardingCompleted(QStringLiteral("ollama"));

    // Rows stand in the order of the calls above, because the loop pairs them with the requests by
    // index.
    const struct {
        const char *event;
        QJsonObject properties;
    } expected[] = {
        {"qu_app_launched", {{"capture_count", 42}, {"provider", "openrouter"}}},
        {"qu_capture_created", {{"source", "browser_extension"}, {"has_url", true}}},
        {"qu_extraction_completed", {{"provider", "anthropic"}, {"duration_ms", 8412}}},
        {"qu_extraction_failed", {{"provider", "openai"}, {"reason", "TimeoutError()"}}},
        {"qu_ask_submitted", {{"context_count", 10}}},
        {"qu_ask_answered", {{"provider", "gemini"}, {"used_backend", false}}},
        {"qu_onboarding_completed", {{"provider", "ollama"}}},
    };
    const QList<QJsonObject> sent = payloads();
    // Must be fatal: with more requests than rows the loop would read past the end of the table.
    ASSERT_EQ(sent.size(), std::size(expected));
    for (qsizetype i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].value("event").toString(), QString::fromLatin1(expected[i].event));
        // Whole objects are compared, so an extra property fails just as a missing one does.
        EXPECT_EQ(sent[i].value("properties").toObject(), expected[i].properties) << expected[i].event;
        EXPECT_EQ(sent[i].value("distinct_id").toString(), deviceID());
        EXPECT_EQ(sent[i].value("api_key").toString(), "phc_test_token");
    }
    // Booleans stay booleans.
    EXPECT_TRUE(sent[5].value("properties").toObject().value("used_backend").isBool());
    for (const HttpRequest &r : server.requests())
        EXPECT_EQ(r.query, ""); // the token travels in the body only
}

TEST_F(AnalyticsTest, ProviderSwitchSetsThePersonProperty)
{
    Analytics::trackProviderSwitched(QStringLiteral("gemini"));
    const QList<QJsonObject> sent = payloads();
    // One switch makes two posts: the event, then an $identify that sets the provider on the
    // person under $set.
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].value("event").toString(), "qu_provider_switched");
    EXPECT_EQ(sent[0].value("properties").toObject(), (QJsonObject{{"provider", "gemini"}}));
    EXPECT_EQ(sent[1].value("event").toString(), "$identify");
    EXPECT_EQ(sent[1].value("distinct_id").toString(), deviceID());
    EXPECT_EQ(sent[1].value("$set").toObject(), (QJsonObject{{"qu_provider", "gemini"}}));
}

TEST_F(AnalyticsTest, EventsFromOtherThreadsAreSent)
{
    // The thread ends as soon as the lambda returns and runs no event loop, so the event has to be
    // delivered after its sender is gone.
    QThread *worker = QThread::create([] { Analytics::trackAskSubmitted(3); });
    worker->start();
    worker->wait();
    delete worker;
    // Waits for the arrival itself, since a pending count of zero would also hold if nothing had
    // been queued.
    ASSERT_TRUE(waitUntil([this] { return server.requestCount() == 1; }));
}

TEST_F(AnalyticsTest, NoKeyTravelsInAProperty)
{
    Provider(Provider::openai).setAPIKey(QStringLiteral("sk-live-0123456789"));
    Analytics::trackExtractionFailed(QStringLiteral("openai"), QStringLiteral("badResponse(\"bad key sk-live-0123456789\")"));
    const QList<QJsonObject> sent = payloads();
    ASSERT_EQ(sent.size(), 1);
    // Just the key is replaced; the error text around it, quotes and bracket included, arrives
    // unchanged.
    EXPECT_EQ(sent[0].value("properties").toObject().value("reason").toString(), "badResponse(\"bad key [redacted]\")");
}

TEST_F(AnalyticsTest, NothingIsSentWithoutTokenOrEndpoint)
{
    const struct {
        QString token;
        QString endpoint;
    } cases[] = {
        {QString(), server.url(QStringLiteral("/capture"))},
        {QStringLiteral("phc_test_token"), QString()},
        {QStringLiteral("phc_test_token"), QStringLiteral("file:///tmp/events")},
    };
    // Each pass replaces the shared client's configuration, then tracks an event that must leave
    // no request behind.
    for (const auto &c : cases) {
        AnalyticsClient::shared().configure(c.token, c.endpoint);
        EXPECT_FALSE(AnalyticsClient::shared().isEnabled());
        Analytics::trackAppLaunched(1, QStringLiteral("openrouter"));
    }
    EXPECT_EQ(payloads().size(), 0);
    // The build carries no token unless one is configured, and the endpoint setting is empty by default.
    EXPECT_EQ(AnalyticsClient::buildToken(), QString::fromLatin1(QUENLO_ANALYTICS_TOKEN));
    EXPECT_EQ(AnalyticsClient::configuredEndpoint(), "");
    Settings::setValue(QString::fromLatin1(SettingKey::analyticsURL), server.url(QStringLiteral("/capture")));
    AnalyticsClient::shared().configureForLaunch();
    // The result depends on the build: the endpoint is now set, so a compiled-in token enables the
    // client and an empty one leaves it disabled.
    EXPECT_EQ(AnalyticsClient::shared().isEnabled(), !AnalyticsClient::buildToken().isEmpty());
}

} // namespace
