#include "Platform/Settings.h"
#include "Services/AIError.h"
#include "Services/KeyStore.h"
#include "Services/Provider.h"
#include "support/ProviderStub.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

namespace {

using Kind = ProviderStub::Kind;

QString setting(const char *key) { return QString::fromLatin1(key); }
QString legacyKey(Provider p) { return setting(SettingKey::legacyKeyPrefix) + p.rawValue(); }

QJsonObject bodyOf(const HttpRequest &request)
{
    return QJsonDocument::fromJson(request.body).object();
}

// An address where nothing listens: a port that was free a moment ago.
QString closedAddress()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        keys = resetProviderEnvironment();
        stub.install();
    }

    // Sends one model request through the adapter of `provider`.
    QString call(Provider provider, const QString &model = QStringLiteral("m-1"))
    {
        switch (provider) {
        case Provider::anthropic:
            return awaitTask(Provider::callAnthropic(model, QStringLiteral("SYS"), QStringLiteral("USER"), 123));
        case Provider::gemini:
            return awaitTask(Provider::callGemini(model, QStringLiteral("SYS"), QStringLiteral("USER"), 123));
        default:
            return awaitTask(Provider::callOpenAIStyle(model, QStringLiteral("SYS"), QStringLiteral("USER"), 123, provider));
        }
    }

    // The AIError a call throws, as its payload text ("noAPIKey" for that case).
    QString failure(Provider provider)
    {
        try {
            call(provider);
        } catch (const AIError &e) {
            return e.errorCase() == AIError::Case::noAPIKey ? QStringLiteral("noAPIKey") : e.text();
        }
        return QStringLiteral("(no error)");
    }

    std::shared_ptr<MemoryKeyStoreBackend::Shared> keys;
    ProviderStub stub;
};

// ---- settings ----

TEST_F(ProviderTest, FreshInstallDefaults)
{
    EXPECT_EQ(Provider::current(), Provider::openrouter);
    EXPECT_FALSE(Provider(Provider::openrouter).apiKey());
    EXPECT_EQ(Provider(Provider::openrouter).qualityModel(), "anthropic/claude-sonnet-4.6");
    Settings::remove(setting(SettingKey::ollamaHost));
    EXPECT_EQ(Provider::ollamaHost(), "http://127.0.0.1:11434");
    Settings::remove(setting(SettingKey::baseURLPrefix) + "gemini");
    EXPECT_EQ(Provider(Provider::gemini).apiBaseURL(), "https://generativelanguage.googleapis.com");
}

TEST_F(ProviderTest, CurrentProviderReadsStoredText)
{
    const struct {
        const char *stored;
        Provider expected;
    } cases[] = {
        {"anthropic", Provider::anthropic},
        {"Anthropic", Provider::openrouter},
        {" gemini", Provider::openrouter},
        {"quenlo", Provider::openrouter},
        {"apple", Provider::apple},
        {"ollama", Provider::ollama},
    };
    for (const auto &c : cases) {
        Settings::setValue(setting(SettingKey::provider), QString::fromLatin1(c.stored));
        EXPECT_EQ(Provider::current(), c.expected) << c.stored;
        // Reading never rewrites the setting.
        EXPECT_EQ(Settings::string(setting(SettingKey::provider)), QString::fromLatin1(c.stored));
    }
    Provider::setCurrent(Provider::gemini);
    EXPECT_EQ(Settings::string(setting(SettingKey::provider)), "gemini");
}

TEST_F(ProviderTest, SelectableAndConstantColumns)
{
    QStringList raws;
    for (Provider p : Provider::selectable())
        raws << p.rawValue();
    EXPECT_EQ(raws, QStringList({"openrouter", "anthropic", "openai", "gemini", "ollama"}));
    for (Provider p : Provider::allCases()) {
        EXPECT_EQ(Provider::fromRawValue(p.rawValue()), std::optional<Provider>(p));
        const bool keyed = p == Provider::openrouter || p == Provider::anthropic || p == Provider::openai || p == Provider::gemini;
        EXPECT_EQ(p.needsKey(), keyed) << p.rawValue().toStdString();
    }
    EXPECT_EQ(Provider(Provider::gemini).displayName(), "Google Gemini");
    EXPECT_EQ(Provider(Provider::ollama).shortName(), "Ollama");
    EXPECT_EQ(Provider(Provider::apple).displayName(), "Apple Intelligence (on-device)");
}

TEST_F(ProviderTest, QualityModelAndOllamaHostAreUsedAsStored)
{
    const Provider openai = Provider::openai;
    openai.setQualityModel(QStringLiteral("  "));
    EXPECT_EQ(openai.qualityModel(), "  ");
    openai.setQualityModel(QStringLiteral("gpt-4o-mini"));
    EXPECT_EQ(openai.qualityModel(), "gpt-4o-mini");
    openai.setQualityModel(QString());
    EXPECT_FALSE(Settings::contains(setting(SettingKey::modelQualityPrefix) + "openai"));
    EXPECT_EQ(openai.qualityModel(), "gpt-4o");

    Settings::setValue(setting(SettingKey::ollamaHost), QString());
    EXPECT_EQ(Provider::ollamaHost(), "");
}

// ---- keys ----

TEST_F(ProviderTest, KeysAreTrimmedAndBlankKeysAreNone)
{
    const Provider p = Provider::anthropic;
    ASSERT_TRUE(p.setAPIKey(QStringLiteral("  sk-ant-123 \n")));
    EXPECT_EQ(p.apiKey(), QStringLiteral("sk-ant-123"));
    EXPECT_EQ(keys->items.value("anthropic"), "  sk-ant-123 \n"); // stored unchanged
    ASSERT_TRUE(p.setAPIKey(QStringLiteral(" \n\t ")));
    EXPECT_FALSE(p.apiKey());
    ASSERT_TRUE(p.setAPIKey(std::nullopt));
    EXPECT_FALSE(keys->items.contains("anthropic"));
    EXPECT_FALSE(p.apiKey());
}

TEST_F(ProviderTest, KeyReadsComeFromTheCacheThatWritesKeepCurrent)
{
    const Provider p = Provider::openai;
    EXPECT_FALSE(p.apiKey());
    EXPECT_FALSE(p.apiKey());
    EXPECT_EQ(keys->reads, 1);
    ASSERT_TRUE(p.setAPIKey(QStringLiteral("sk-new-key-1")));
    EXPECT_EQ(p.apiKey(), QStringLiteral("sk-new-key-1"));
    EXPECT_EQ(keys->reads, 1);
    // A refused write leaves no stale key behind: the next read asks the store.
    keys->failWrites = true;
    EXPECT_FALSE(p.setAPIKey(QStringLiteral("sk-refused")));
    EXPECT_EQ(p.apiKey(), QStringLiteral("sk-new-key-1"));
    EXPECT_EQ(keys->reads, 2);
}

TEST_F(ProviderTest, LegacySettingsKeyMovesIntoTheSecretStore)
{
    const Provider p = Provider::gemini;
    Settings::setValue(legacyKey(p), QStringLiteral(" AIza-legacy-key "));
    EXPECT_EQ(p.apiKey(), QStringLiteral("AIza-legacy-key"));
    EXPECT_EQ(keys->items.value("gemini"), " AIza-legacy-key ");
    EXPECT_FALSE(Settings::contains(legacyKey(p)));

    // A blank legacy text is only removed.
    Settings::setValue(legacyKey(Provider::openai), QStringLiteral("  "));
    EXPECT_FALSE(Provider(Provider::openai).apiKey());
    EXPECT_FALSE(Settings::contains(legacyKey(Provider::openai)));
    EXPECT_FALSE(keys->items.contains("openai"));
}

TEST_F(ProviderTest, LegacyKeyStaysWhenTheSecretStoreRefusesTheWrite)
{
    const Provider p = Provider::openrouter;
    keys->failWrites = true;
    Settings::setValue(legacyKey(p), QStringLiteral("sk-or-legacy"));
    EXPECT_EQ(p.apiKey(), QStringLiteral("sk-or-legacy"));
    EXPECT_TRUE(Settings::contains(legacyKey(p)));
    keys->failWrites = false;
    EXPECT_EQ(p.apiKey(), QStringLiteral("sk-or-legacy"));
    EXPECT_FALSE(Settings::contains(legacyKey(p)));
    // Removing or replacing the key also removes any older copy, so a key the
    // Secret Service cannot read for a moment is never replaced by that copy.
    for (const std::optional<QString> &replacement : {std::optional<QString>(), std::optional(QStringLiteral("sk-or-new"))}) {
        Settings::setValue(legacyKey(p), QStringLiteral("sk-or-again"));
        ASSERT_TRUE(p.setAPIKey(replacement));
        EXPECT_FALSE(Settings::contains(legacyKey(p)));
        keys->failReads = true;
        KeyStore::shared().clearCache();
        EXPECT_EQ(p.apiKey(), std::nullopt);
        keys->failReads = false;
        EXPECT_EQ(p.apiKey(), replacement);
        EXPECT_EQ(keys->items.value("openrouter", "(none)"), replacement.value_or("(none)"));
    }
    // A clear-text copy beside a key the Secret Service holds is dropped on reading.
    Settings::setValue(legacyKey(p), QStringLiteral("sk-or-stale"));
    EXPECT_EQ(p.apiKey(), QStringLiteral("sk-or-new"));
    EXPECT_FALSE(Settings::contains(legacyKey(p)));
    // Beside a blank item the older copy is the only real key, so it stays.
    ASSERT_TRUE(p.setAPIKey(QStringLiteral("  ")));
    Settings::setValue(legacyKey(p), QStringLiteral("sk-or-only-copy"));
    EXPECT_EQ(p.apiKey(), std::nullopt);
    EXPECT_TRUE(Settings::contains(legacyKey(p)));
}

// The move of an older clear-text key decides on a read; a key saved while that
// read was under way is the user's latest word and is never overwritten by it.
TEST_F(ProviderTest, LegacyKeyNeverMovesOverAKeySavedDuringItsRead)
{
    const Provider p = Provider::anthropic;
    auto backend = std::make_unique<HeldKeyStoreBackend>();
    const auto gate = backend->gate;
    const auto stored = backend->shared;
    KeyStore::shared().setBackend(std::move(backend));
    Settings::setValue(legacyKey(p), QStringLiteral("sk-ant-legacy"));

    auto reading = p.readAPIKeyAsync(); // will find no item, so the older copy is to move
    auto saving = p.setAPIKeyAsync(QStringLiteral("sk-ant-saved"));
    gate->release();
    EXPECT_TRUE(awaitTask(std::move(saving)));
    awaitTask(std::move(reading));

    EXPECT_EQ(stored->items.value(QStringLiteral("anthropic")), QStringLiteral("sk-ant-saved"));
    EXPECT_FALSE(Settings::contains(legacyKey(p)));
    KeyStore::shared().clearCache();
    EXPECT_EQ(awaitTask(p.apiKeyAsync()), QStringLiteral("sk-ant-saved"));
}

TEST_F(ProviderTest, MigrationOfOlderSettings)
{
    const struct {
        const char *stored; // nullptr: absent
        bool withKey;
        const char *expected;
    } cases[] = {
        {"ollama", false, "openrouter"},
        {"gemini", true, "gemini"},
        {"gemini", false, "openrouter"},
        {"apple", false, "openrouter"},
        {"quenlo", true, "openrouter"},
        {"Gemini", false, "openrouter"},
        {nullptr, false, "openrouter"},
        {"anthropic", true, "anthropic"},
    };
    for (const auto &c : cases) {
        resetProviderEnvironment();
        Settings::setValue(QStringLiteral("quenlo.use_quenlo_ai"), true);
        if (c.stored)
            Settings::setValue(setting(SettingKey::provider), QString::fromLatin1(c.stored));
        const std::optional<Provider> stored = c.stored ? Provider::fromRawValue(QString::fromLatin1(c.stored)) : std::nullopt;
        if (c.withKey && stored)
            stored->setAPIKey(QStringLiteral("key-for-") + stored->rawValue());
        awaitTask(Provider::migrateLegacyDefaults());
        EXPECT_EQ(Settings::string(setting(SettingKey::provider)), QString::fromLatin1(c.expected)) << (c.stored ? c.stored : "(absent)");
        EXPECT_TRUE(Settings::boolean(setting(SettingKey::providerMigratedV1)));
        EXPECT_FALSE(Settings::contains(QStringLiteral("quenlo.use_quenlo_ai")));
    }
    // A second launch changes nothing.
    Provider::setCurrent(Provider::apple);
    awaitTask(Provider::migrateLegacyDefaults());
    EXPECT_EQ(Provider::current(), Provider::apple);

    // A keyring that cannot be read leaves the provider and the migration to a
    // later launch; a failed read is not taken for "no key".
    auto keys = resetProviderEnvironment();
    Settings::setValue(setting(SettingKey::provider), QStringLiteral("anthropic"));
    Provider(Provider::anthropic).setAPIKey(QStringLiteral("key-for-anthropic"));
    KeyStore::shared().clearCache();
    {
        std::lock_guard lock(keys->mutex);
        keys->failReads = true;
    }
    awaitTask(Provider::migrateLegacyDefaults());
    EXPECT_EQ(Settings::string(setting(SettingKey::provider)), QStringLiteral("anthropic"));
    EXPECT_FALSE(Settings::boolean(setting(SettingKey::providerMigratedV1)));
    {
        std::lock_guard lock(keys->mutex);
        keys->failReads = false;
    }
    awaitTask(Provider::migrateLegacyDefaults());
    EXPECT_EQ(Settings::string(setting(SettingKey::provider)), QStringLiteral("anthropic"));
    EXPECT_TRUE(Settings::boolean(setting(SettingKey::providerMigratedV1)));
}

// ---- key check ----

TEST_F(ProviderTest, KeyCheckSendsEachProvidersRequest)
{
    const struct {
        Provider provider;
        QByteArray path;
        QByteArray header;
        QByteArray value;
    } cases[] = {
        {Provider::anthropic, "/anthropic/v1/models", "x-api-key", "k-anthropic-1"},
        {Provider::openai, "/openai/v1/models", "authorization", "Bearer k-openai-1"},
        {Provider::openrouter, "/openrouter/api/v1/auth/key", "authorization", "Bearer k-openrouter-1"},
        {Provider::gemini, "/gemini/v1beta/models", "x-goog-api-key", "k-gemini-1"},
    };
    for (const auto &c : cases) {
        c.provider.setAPIKey(QStringLiteral(" k-%1-1 ").arg(c.provider.rawValue()));
        const auto status = awaitTask(c.provider.validateKey());
        EXPECT_EQ(status.status, Provider::KeyStatus::valid);
        const auto requests = stub.requests(c.provider, Kind::keyCheck);
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].path, c.path);
        EXPECT_EQ(requests[0].query, ""); // the key never travels in the address
        EXPECT_EQ(requests[0].header(c.header), c.value);
        if (c.provider == Provider::anthropic) {
            EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
        }
    }
}

TEST_F(ProviderTest, KeyCheckMessages)
{
    const struct {
        Provider provider;
        int status;
        QByteArray body;
        Provider::KeyStatus::Case expectedCase;
        const char *message;
    } cases[] = {
        {Provider::anthropic, 401, "invalid x-api-key", Provider::KeyStatus::invalid, "API key is invalid. Check it in Settings."},
        {Provider::openai, 403, "key not valid here", Provider::KeyStatus::invalid, "API key is invalid. Check it in Settings."},
        {Provider::openai, 401, "", Provider::KeyStatus::invalid, "OpenAI returned HTTP 401. Check your API key in Settings."},
        {Provider::gemini, 400, "expired and invalid", Provider::KeyStatus::invalid, "API key expired. Update it in Settings."},
        {Provider::openrouter, 401, "Invalid", Provider::KeyStatus::invalid, "OpenRouter returned HTTP 401. Check your API key in Settings."},
        {Provider::openrouter, 200, "invalid expired", Provider::KeyStatus::valid, ""},
        {Provider::anthropic, 300, "", Provider::KeyStatus::invalid, "Anthropic returned HTTP 300. Check your API key in Settings."},
        {Provider::gemini, 500, "\xff\xfe invalid", Provider::KeyStatus::invalid, "Google Gemini returned HTTP 500. Check your API key in Settings."},
    };
    for (const auto &c : cases) {
        c.provider.setAPIKey(QStringLiteral("some-key-123"));
        stub.queue(c.provider, Kind::keyCheck, HttpResponse::text(c.status, c.body));
        const auto status = awaitTask(c.provider.validateKey());
        EXPECT_EQ(status.status, c.expectedCase) << c.status << " " << c.body.toStdString();
        EXPECT_EQ(status.message, QString::fromLatin1(c.message));
    }
}

TEST_F(ProviderTest, KeyCheckWithoutRequest)
{
    Provider(Provider::ollama).setAPIKey(QStringLiteral("ignored-key"));
    for (Provider p : {Provider::ollama, Provider::apple, Provider::quenlo})
        EXPECT_EQ(awaitTask(p.validateKey()).status, Provider::KeyStatus::notNeeded);
    EXPECT_EQ(awaitTask(Provider(Provider::anthropic).validateKey()).status, Provider::KeyStatus::noKey);
    EXPECT_EQ(stub.allRequests().size(), 0);
}

TEST_F(ProviderTest, KeyCheckThatCannotReachTheProvider)
{
    const Provider gemini = Provider::gemini;
    gemini.setAPIKey(QStringLiteral("AIza-test-key"));
    Settings::setValue(setting(SettingKey::baseURLPrefix) + "gemini", closedAddress());
    auto status = awaitTask(gemini.validateKey());
    EXPECT_EQ(status.status, Provider::KeyStatus::invalid);
    EXPECT_EQ(status.message, "Could not reach Google Gemini to validate key.");

    // A server that never answers: the check ends at its own time limit.
    stub.install();
    stub.queue(Provider::gemini, Kind::keyCheck, ProviderStub::hang());
    Provider::timeouts().keyCheck = std::chrono::milliseconds(200);
    status = awaitTask(gemini.validateKey());
    EXPECT_EQ(status.message, "Could not reach Google Gemini to validate key.");
}

TEST_F(ProviderTest, CancelledKeyCheckIsUnreachableNeverThrown)
{
    const Provider openai = Provider::openai;
    ASSERT_TRUE(openai.setAPIKey(QStringLiteral("sk-cancel-check")));
    stub.setDefault(Provider::openai, Kind::keyCheck, ProviderStub::hang());
    const Provider::KeyStatus expected{Provider::KeyStatus::invalid, QStringLiteral("Could not reach OpenAI to validate key.")};

    // Cancelled before the request is sent, and while it waits for the reply.
    AICancellation before;
    before.cancel();
    Provider::KeyStatus status{Provider::KeyStatus::valid, {}};
    EXPECT_NO_THROW(status = awaitTask(openai.validateKey(before)));
    EXPECT_EQ(status.status, expected.status);
    EXPECT_EQ(status.message, expected.message);

    AICancellation during;
    auto task = openai.validateKey(during);
    ASSERT_TRUE(waitUntil([&] { return stub.requests(Provider::openai, Kind::keyCheck).size() == 1; }));
    during.cancel();
    EXPECT_NO_THROW(status = awaitTask(std::move(task)));
    EXPECT_EQ(status.status, expected.status);
    EXPECT_EQ(status.message, expected.message);
}

TEST_F(ProviderTest, KeysThatCannotTravelInAHeaderAreRefusedUnsent)
{
    const Provider openai = Provider::openai;
    openai.setAPIKey(QStringLiteral("sk-abc\r\nX-Injected: 1"));
    EXPECT_EQ(awaitTask(openai.validateKey()).message, "API key is invalid. Check it in Settings.");
    EXPECT_EQ(failure(openai), "API key is invalid. Check it in Settings.");
    EXPECT_EQ(stub.allRequests().size(), 0);
}

// ---- adapters ----

TEST_F(ProviderTest, OpenAIStyleRequests)
{
    for (Provider p : {Provider::openai, Provider::openrouter, Provider::ollama})
        p.setAPIKey(QStringLiteral("key-%1-xyz").arg(p.rawValue()));
    const struct {
        Provider provider;
        QByteArray path;
        QByteArray authorization;
    } cases[] = {
        {Provider::openai, "/openai/v1/chat/completions", "Bearer key-openai-xyz"},
        {Provider::openrouter, "/openrouter/api/v1/chat/completions", "Bearer key-openrouter-xyz"},
        {Provider::ollama, "/ollama/v1/chat/completions", ""}, // no key is sent, even though one is stored
    };
    for (const auto &c : cases) {
        stub.queue(c.provider, Kind::chat, ProviderStub::answer(c.provider, QStringLiteral("  the answer \n")));
        EXPECT_EQ(call(c.provider), "the answer");
        const auto requests = stub.requests(c.provider, Kind::chat);
        ASSERT_EQ(requests.size(), 1);
        const HttpRequest &r = requests[0];
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.header("authorization"), c.authorization);
        EXPECT_EQ(r.header("content-type"), "application/json");
        const QJsonObject body = bodyOf(r);
        EXPECT_EQ(body.value("model").toString(), "m-1");
        EXPECT_EQ(body.value("max_tokens").toInt(), 123);
        const QJsonArray messages = body.value("messages").toArray();
        ASSERT_EQ(messages.size(), 2);
        EXPECT_EQ(messages[0].toObject(), (QJsonObject{{"role", "system"}, {"content", "SYS"}}));
        EXPECT_EQ(messages[1].toObject(), (QJsonObject{{"role", "user"}, {"content", "USER"}}));
        EXPECT_EQ(body.contains("reasoning"), c.provider == Provider::openrouter);
        EXPECT_EQ(body.contains("temperature"), c.provider == Provider::ollama);
        EXPECT_EQ(body.contains("format"), c.provider == Provider::ollama);
        if (c.provider == Provider::openrouter) {
            EXPECT_EQ(body.value("reasoning").toObject(), (QJsonObject{{"enabled", false}}));
        }
        if (c.provider == Provider::ollama) {
            EXPECT_TRUE(body.value("temperature").isDouble());
            EXPECT_EQ(body.value("temperature").toInt(-1), 0);
            EXPECT_EQ(body.value("format").toObject(), Provider::extractionSchema());
        }
    }
    const QJsonObject schema = Provider::extractionSchema();
    EXPECT_EQ(schema.value("required").toArray(),
              QJsonArray({"title", "principle", "tags", "concepts", "question", "claim", "weight"}));
    EXPECT_EQ(schema.value("properties").toObject().value("weight").toObject(),
              (QJsonObject{{"type", "integer"}, {"minimum", 1}, {"maximum", 10}}));
    EXPECT_EQ(schema.value("properties").toObject().value("tags").toObject(),
              (QJsonObject{{"type", "array"}, {"items", QJsonObject{{"type", "string"}}}}));
}

TEST_F(ProviderTest, AnthropicAndGeminiRequests)
{
    Provider(Provider::anthropic).setAPIKey(QStringLiteral("sk-ant-secret"));
    Provider(Provider::gemini).setAPIKey(QStringLiteral("AIza-secret"));
    stub.queue(Provider::anthropic, Kind::chat, ProviderStub::answer(Provider::anthropic, QStringLiteral("A")));
    stub.queue(Provider::gemini, Kind::chat, ProviderStub::answer(Provider::gemini, QStringLiteral("G")));
    EXPECT_EQ(call(Provider::anthropic), "A");
    EXPECT_EQ(call(Provider::gemini, QStringLiteral("gemini-2.5-pro")), "G");

    const HttpRequest a = stub.requests(Provider::anthropic, Kind::chat).value(0);
    EXPECT_EQ(a.path, "/anthropic/v1/messages");
    EXPECT_EQ(a.header("x-api-key"), "sk-ant-secret");
    EXPECT_EQ(a.header("anthropic-version"), "2023-06-01");
    const QJsonObject messages0{{"role", "user"}, {"content", "USER"}};
    EXPECT_EQ(bodyOf(a), (QJsonObject{{"model", "m-1"}, {"max_tokens", 123}, {"system", "SYS"}, {"messages", QJsonArray{messages0}}}));

    const HttpRequest g = stub.requests(Provider::gemini, Kind::chat).value(0);
    EXPECT_EQ(g.target, "/gemini/v1beta/models/gemini-2.5-pro:generateContent");
    EXPECT_EQ(g.header("x-goog-api-key"), "AIza-secret");
    const QJsonObject sys{{"parts", QJsonArray{QJsonObject{{"text", "SYS"}}}}};
    const QJsonObject contents{{"parts", QJsonArray{QJsonObject{{"text", "USER"}}}}};
    EXPECT_EQ(bodyOf(g), (QJsonObject{{"system_instruction", sys},
                                      {"contents", QJsonArray{contents}},
                                      {"generationConfig", QJsonObject{{"maxOutputTokens", 123}}}}));

    // A model name cannot change the path.
    call(Provider::gemini, QStringLiteral("../x?y"));
    EXPECT_EQ(stub.requests(Provider::gemini, Kind::chat).value(1).target, "/gemini/v1beta/models/..%2Fx%3Fy:generateContent");
}

TEST_F(ProviderTest, ReplyShapes)
{
    for (Provider p : {Provider::openai, Provider::openrouter, Provider::anthropic, Provider::gemini})
        p.setAPIKey(QStringLiteral("key-123456"));
    const struct {
        Provider provider;
        QByteArray reply;
        const char *answer; // nullptr: an error with `error`
        const char *error;
    } cases[] = {
        {Provider::openrouter, R"({"choices":[{"message":{"content":null,"reasoning":"  thought \n"}}]})", "thought", nullptr},
        {Provider::openai, R"({"choices":[{"message":{"content":"   "}}]})", "", nullptr},
        {Provider::openai, R"({"choices":[{"message":{"content":""}}]})", nullptr, "no content or reasoning from OpenAI"},
        {Provider::openai, R"({"choices":[],"id":"x"})", nullptr, R"(unexpected OpenAI response shape: {"choices":[],"id":"x"})"},
        {Provider::openrouter, R"({"choices":[{"message":"hi"}]})", nullptr, R"(unexpected OpenRouter response shape: {"choices":[{"message":"hi"}]})"},
        {Provider::anthropic, R"({"content":[{"type":"thinking"},{"type":"text","text":"second"}]})", "second", nullptr},
        {Provider::anthropic, R"({"content":"text"})", nullptr, "unexpected Anthropic response shape: missing content array"},
        {Provider::anthropic, R"({"content":[{"text":""}]})", nullptr, "no text found in Anthropic response"},
        {Provider::gemini, R"({"candidates":[{"finishReason":"STOP"}]})", nullptr, "no text found in Gemini response"},
        {Provider::gemini, R"({"candidates":[]})", nullptr, "unexpected Gemini response: missing candidates"},
        {Provider::gemini, R"({"candidates":[{"content":{"parts":[{"x":1},{"text":"g"}]}}]})", "g", nullptr},
        {Provider::openai, "[]", nullptr, "OpenAI: non-JSON response"},
    };
    for (const auto &c : cases) {
        stub.queue(c.provider, Kind::chat, HttpResponse::json(200, c.reply));
        if (c.answer) {
            EXPECT_EQ(call(c.provider), QString::fromLatin1(c.answer)) << c.reply.toStdString();
        } else {
            EXPECT_EQ(failure(c.provider), QString::fromLatin1(c.error)) << c.reply.toStdString();
        }
    }
    // The shape error quotes at most 400 characters of the reply.
    const QByteArray longReply = R"({"id":")" + QByteArray(1000, 'z') + R"("})";
    stub.queue(Provider::openai, Kind::chat, HttpResponse::json(200, longReply));
    EXPECT_EQ(failure(Provider::openai), "unexpected OpenAI response shape: " + QString::fromLatin1(longReply.left(400)));
}

TEST_F(ProviderTest, ErrorStatusesAndUnreadableBodies)
{
    Provider(Provider::openai).setAPIKey(QStringLiteral("sk-test-000"));
    const QByteArray longBody(1000, 'x');
    stub.queue(Provider::openai, Kind::chat, HttpResponse::text(429, longBody));
    EXPECT_EQ(failure(Provider::openai), "OpenAI: " + QString(200, u'x'));
    stub.queue(Provider::openai, Kind::chat, HttpResponse::text(500, "\xff\xfe\xfd"));
    EXPECT_EQ(failure(Provider::openai), "OpenAI: unknown");
    stub.queue(Provider::openai, Kind::chat, ProviderStub::invalidKey());
    EXPECT_EQ(failure(Provider::openai), R"(OpenAI: {"error":{"message":"invalid x-api-key"}})");

    // A success reply that is not JSON is the parser's own error, not an AIError.
    stub.queue(Provider::openai, Kind::chat, HttpResponse::text(200, "hello"));
    EXPECT_THROW(call(Provider::openai), JsonParseError);
}

TEST_F(ProviderTest, MissingKeysAndBadAddresses)
{
    for (Provider p : {Provider::openai, Provider::openrouter, Provider::anthropic, Provider::gemini})
        EXPECT_EQ(failure(p), "noAPIKey") << p.rawValue().toStdString();
    // A keyring that cannot be read is no missing key: the call says so and why.
    keys->failReads = true;
    KeyStore::shared().clearCache();
    EXPECT_EQ(failure(Provider::openai), "Couldn't read the saved API key: read refused");
    keys->failReads = false;
    for (const char *host : {"", "not a url", "ftp://127.0.0.1:1", "file:///etc"}) {
        Settings::setValue(setting(SettingKey::ollamaHost), QString::fromLatin1(host));
        EXPECT_EQ(failure(Provider::ollama), "bad URL") << host;
    }
    EXPECT_EQ(stub.allRequests().size(), 0);

    // Nothing normalises a trailing slash.
    Settings::setValue(setting(SettingKey::ollamaHost), stub.baseUrl(Provider::ollama) + u'/');
    call(Provider::ollama);
    EXPECT_EQ(stub.requests(Provider::ollama, Kind::chat).value(0).path, "/ollama//v1/chat/completions");
}

TEST_F(ProviderTest, TransportFailuresAndTimeLimits)
{
    Provider(Provider::openai).setAPIKey(QStringLiteral("sk-test-000"));
    Provider::timeouts().request = std::chrono::milliseconds(200);
    stub.queue(Provider::openai, Kind::chat, ProviderStub::hang());
    try {
        call(Provider::openai);
        ADD_FAILURE() << "a hanging server must end in a time-out";
    } catch (const TransportError &e) {
        EXPECT_EQ(e.description(), "The request timed out.");
    }
    Settings::setValue(setting(SettingKey::baseURLPrefix) + "openai", closedAddress());
    EXPECT_THROW(call(Provider::openai), TransportError);
}

TEST_F(ProviderTest, CancellationAbortsTheRequestInFlight)
{
    Provider(Provider::anthropic).setAPIKey(QStringLiteral("sk-ant-secret"));
    stub.queue(Provider::anthropic, Kind::chat, ProviderStub::hang());
    AICancellation cancellation;
    auto task = Provider::callAnthropic(QStringLiteral("m"), QStringLiteral("s"), QStringLiteral("u"), 10, cancellation);
    ASSERT_TRUE(waitUntil([&] { return stub.requests(Provider::anthropic, Kind::chat).size() == 1; }));
    cancellation.cancel();
    EXPECT_THROW(awaitTask(std::move(task)), CancelledError);
}

TEST_F(ProviderTest, ErrorTextsNeverCarryAKey)
{
    const QString key = QStringLiteral("sk-live-0123456789abcdef");
    Provider(Provider::openai).setAPIKey(key);
    // A provider that echoes the key back in its error body.
    stub.queue(Provider::openai, Kind::chat, HttpResponse::text(401, "Incorrect API key provided: " + key.toLatin1()));
    try {
        call(Provider::openai);
        ADD_FAILURE();
    } catch (const AIError &e) {
        EXPECT_EQ(e.description(), "AI request failed: OpenAI: Incorrect API key provided: [redacted]");
        EXPECT_FALSE(QString::fromUtf8(e.what()).contains(key));
    }
    EXPECT_EQ(KeyStore::shared().redact(QStringLiteral("GET /v1?key=AIzaXYZ&alt=json, Bearer abc.def")),
              "GET /v1?key=[redacted]&alt=json, Bearer [redacted]");
}

TEST(AIErrorTest, DescriptionsAndTextualForms)
{
    const AIError noKey = AIError::noAPIKey();
    EXPECT_EQ(noKey.description(), "No API key set for the active provider. Add one in Settings.");
    EXPECT_STREQ(noKey.what(), "noAPIKey");
    const AIError bad = AIError::badResponse(QStringLiteral("say \"hi\"\n"));
    EXPECT_EQ(bad.description(), "AI request failed: say \"hi\"\n");
    EXPECT_STREQ(bad.what(), R"(badResponse("say \"hi\"\n"))");
}

} // namespace
