#include "Platform/Settings.h"
#include "Services/KeyStore.h"
#include "Services/Provider.h"
#include "support/ProviderStub.h"

#include <gtest/gtest.h>

namespace {

// These run against the real Secret Service (gnome-keyring inside a private
// D-Bus session, as scripts/run-tests.sh starts it). Test processes share that
// keyring, so each test uses providers of its own and removes only those.
class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no D-Bus session: run through scripts/run-tests.sh";
        resetProviderEnvironment();
        KeyStore::shared().setBackend(makeSecretServiceBackend(std::chrono::seconds(10)));
    }
    void TearDown() override
    {
        for (Provider p : used)
            KeyStore::shared().remove(p.rawValue());
    }

    QList<Provider> used;

    // What a fresh process would read: a new backend, nothing cached.
    static std::optional<QString> storedFromScratch(const QString &account)
    {
        auto backend = makeSecretServiceBackend(std::chrono::seconds(10));
        const auto result = backend->read(account);
        if (result.status == KeyStoreBackend::Result::ok)
            return result.value;
        return std::nullopt;
    }
};

TEST_F(SecretServiceTest, KeysRoundTripThroughTheSecretService)
{
    used = {Provider::openai, Provider::gemini};
    const Provider openai = Provider::openai;
    ASSERT_TRUE(openai.setAPIKey(QStringLiteral(" sk-real-store-1 ")));
    EXPECT_EQ(storedFromScratch(QStringLiteral("openai")), QStringLiteral(" sk-real-store-1 "));
    KeyStore::shared().clearCache();
    EXPECT_EQ(openai.apiKey(), QStringLiteral("sk-real-store-1"));

    // One item per provider: another provider's key is separate.
    ASSERT_TRUE(Provider(Provider::gemini).setAPIKey(QStringLiteral("AIza-other")));
    EXPECT_EQ(openai.apiKey(), QStringLiteral("sk-real-store-1"));

    ASSERT_TRUE(openai.setAPIKey(std::nullopt));
    EXPECT_FALSE(storedFromScratch(QStringLiteral("openai")));
    KeyStore::shared().clearCache();
    EXPECT_FALSE(openai.apiKey());
    // Removing what is not there is no failure.
    EXPECT_TRUE(openai.setAPIKey(std::nullopt));
}

TEST_F(SecretServiceTest, LegacyKeyMovesAndLeavesTheSettings)
{
    used = {Provider::anthropic};
    const QString legacy = QString::fromLatin1(SettingKey::legacyKeyPrefix) + QStringLiteral("anthropic");
    Settings::setValue(legacy, QStringLiteral("sk-ant-legacy"));
    EXPECT_EQ(Provider(Provider::anthropic).apiKey(), QStringLiteral("sk-ant-legacy"));
    EXPECT_FALSE(Settings::contains(legacy));
    EXPECT_EQ(storedFromScratch(QStringLiteral("anthropic")), QStringLiteral("sk-ant-legacy"));
}

} // namespace
