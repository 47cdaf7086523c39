// The settings window's and the onboarding's models without a window: the key
// check against the provider stub, the tag rules, the feedback road against a
// loopback backend, and the onboarding's steps and finish.
#include "Models/Capture.h"
#include "Platform/FileLogger.h"
#include "Platform/Settings.h"
#include "Services/AIService.h"
#include "Services/Analytics.h"
#include "Services/DeviceId.h"
#include "Services/NotificationService.h"
#include "Services/ProviderEvents.h"
#include "Views/AppEvents.h"
#include "Views/Settings/FeedbackSectionModel.h"
#include "Views/Settings/OnboardingModel.h"
#include "Views/Settings/ProviderSectionModel.h"
#include "Views/Settings/TagsSectionModel.h"
#include "support/ChildTest.h"
#include "support/PrivateSessionBus.h"
#include "support/ProviderStub.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>

namespace {

using Kind = ProviderStub::Kind;

QString key(const char *name) { return QString::fromLatin1(name); }

class ProviderSectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        keys = resetProviderEnvironment();
        stub.install();
        Provider::setCurrent(Provider::openrouter);
        NotificationService::shared().setCurrent(std::nullopt);
        settings = std::make_unique<SettingsViewModel>();
        section = std::make_unique<ProviderSectionModel>();
        section->setSettings(settings.get());
    }
    // A check outlives its section by design: the next test's provider stand-in
    // must not meet it.
    void TearDown() override
    {
        section.reset();
        settings.reset();
        EXPECT_TRUE(waitUntil([] { return ProviderSectionModel::checksRunning() == 0; }, 10000))
            << ProviderSectionModel::checksRunning() << " key checks still running";
    }

    // Waits until a check has shown its outcome.
    bool waitForStatus(const QString &status, int timeoutMs = 5000)
    {
        return waitUntil([&] { return section->keyStatus() == status; }, timeoutMs);
    }
    QString storedKey(Provider provider)
    {
        std::lock_guard lock(keys->mutex);
        return keys->items.value(provider.rawValue(), QStringLiteral("<none>"));
    }
    QString banner() const
    {
        const auto &current = NotificationService::shared().current();
        return current ? current->message : QString();
    }
    int reads() const
    {
        std::lock_guard lock(keys->mutex);
        return keys->reads;
    }
    // OpenRouter's key is stored, but its load failed (a locked keyring); the
    // keyring can be read again now.
    void leaveTheKeyUnread(ProviderForm &form)
    {
        {
            std::lock_guard lock(keys->mutex);
            keys->items.insert(QStringLiteral("openrouter"), QStringLiteral("sk-or-stored"));
            keys->failReads = true;
        }
        QSignalSpy loaded(&form, &ProviderForm::providerFieldsLoaded);
        if (auto *guide = qobject_cast<OnboardingModel *>(&form))
            guide->loadProviderFields();
        else
            static_cast<SettingsViewModel &>(form).loadProviderFields();
        ASSERT_TRUE(waitUntil([&] { return loaded.count() > 0; }));
        ASSERT_FALSE(form.keyReadError().isEmpty());
        std::lock_guard lock(keys->mutex);
        keys->failReads = false;
    }
    // From now on every key operation waits until the gate opens (the same keys).
    std::shared_ptr<HeldKeyStoreBackend::Gate> holdKeys()
    {
        auto backend = std::make_unique<HeldKeyStoreBackend>();
        backend->shared = keys;
        const auto gate = backend->gate;
        KeyStore::shared().setBackend(std::move(backend));
        return gate;
    }

    std::shared_ptr<MemoryKeyStoreBackend::Shared> keys;
    ProviderStub stub;
    std::unique_ptr<SettingsViewModel> settings;
    std::unique_ptr<ProviderSectionModel> section;
};

TEST_F(ProviderSectionTest, TypingStoresEveryTextAndChecksOnceAfterThePause)
{
    QElapsedTimer sinceLastKey;
    for (const char *text : {"s", "sk", "sk-o", "sk-or-1"}) {
        settings->setApiKey(QString::fromLatin1(text));
        sinceLastKey.start();
        QTest::qWait(60);
        EXPECT_EQ(section->keyStatus(), QString()) << "no status line while typing";
    }
    ASSERT_TRUE(waitForStatus(QStringLiteral("valid")));
    EXPECT_GE(sinceLastKey.elapsed(), 500);
    const auto checks = stub.requests(Provider::openrouter, Kind::keyCheck);
    ASSERT_EQ(checks.size(), 1);
    EXPECT_EQ(checks[0].header("authorization"), QByteArray("Bearer sk-or-1"));
    EXPECT_EQ(storedKey(Provider::openrouter), QStringLiteral("sk-or-1"));
    // Nothing of the key reaches the settings file.
    Settings::sync();
    QFile file(Settings::filePath());
    if (file.open(QIODevice::ReadOnly)) {
        EXPECT_FALSE(file.readAll().contains("sk-or"));
    }
}

TEST_F(ProviderSectionTest, AnOlderCheckStillInFlightIsDropped)
{
    stub.setHandler(Provider::openrouter, Kind::keyCheck, [](const HttpRequest &request) {
        if (request.header("authorization") == "Bearer old-key")
            return ProviderStub::slow(ProviderStub::invalidKey(), 900);
        return HttpResponse::json(200, "{}");
    });
    settings->setApiKey(QStringLiteral("old-key"));
    ASSERT_TRUE(waitUntil([&] { return stub.requests(Provider::openrouter, Kind::keyCheck).size() == 1; }));
    settings->setApiKey(QStringLiteral("new-key"));
    EXPECT_EQ(section->keyStatus(), QString());
    ASSERT_TRUE(waitForStatus(QStringLiteral("valid")));
    // The slow rejection of the old key arrives afterwards and changes nothing.
    QTest::qWait(700);
    EXPECT_EQ(section->keyStatus(), QStringLiteral("valid"));
    EXPECT_EQ(banner(), QString());
}

TEST_F(ProviderSectionTest, OutcomesShowTheirTextAndBanner)
{
    struct Case {
        HttpResponse reply;
        QString status;
        QString message;
    };
    const QList<Case> cases = {
        {ProviderStub::invalidKey(), QStringLiteral("invalid"), QStringLiteral("API key is invalid. Check it in Settings.")},
        {ProviderStub::expiredKey(), QStringLiteral("invalid"), QStringLiteral("API key expired. Update it in Settings.")},
        {ProviderStub::serverError(), QStringLiteral("invalid"),
         QStringLiteral("OpenRouter returned HTTP 500. Check your API key in Settings.")},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        NotificationService::shared().setCurrent(std::nullopt);
        stub.queue(Provider::openrouter, Kind::keyCheck, c.reply);
        settings->setApiKey(QStringLiteral("key-%1").arg(++n));
        ASSERT_TRUE(waitForStatus(c.status));
        EXPECT_EQ(section->keyMessage(), c.message);
        EXPECT_EQ(banner(), c.message);
        // The banner names no key.
        EXPECT_FALSE(banner().contains(QStringLiteral("key-")));
    }

    // An accepted key removes whatever banner shows, also one from elsewhere.
    NotificationService::shared().show(QStringLiteral("X"), QStringLiteral("Something else"));
    settings->setApiKey(QStringLiteral("good-key"));
    ASSERT_TRUE(waitForStatus(QStringLiteral("valid")));
    EXPECT_FALSE(NotificationService::shared().current().has_value());
}

TEST_F(ProviderSectionTest, EmptyOrBlankKeyMakesNoRequestAndIsStoredAsTyped)
{
    settings->setApiKey(QStringLiteral("x"));
    settings->setApiKey(QString());
    ASSERT_TRUE(waitForStatus(QStringLiteral("noKey")));
    EXPECT_EQ(storedKey(Provider::openrouter), QString());

    settings->setApiKey(QStringLiteral("   "));
    section->validateKey();
    ASSERT_TRUE(waitForStatus(QStringLiteral("noKey")));
    QTest::qWait(700);
    EXPECT_EQ(storedKey(Provider::openrouter), QStringLiteral("   "));
    EXPECT_TRUE(stub.requests(Provider::openrouter, Kind::keyCheck).isEmpty());
}

TEST_F(ProviderSectionTest, ProviderSwitchStoresItReloadsTheFieldsAndChecksTheNewKey)
{
    {
        std::lock_guard lock(keys->mutex);
        keys->items.insert(QStringLiteral("anthropic"), QStringLiteral("sk-ant-9"));
    }
    QSignalSpy loaded(settings.get(), &SettingsViewModel::providerFieldsLoaded);
    settings->setProvider(QStringLiteral("ollama"));
    EXPECT_EQ(Provider::current(), Provider::ollama);
    EXPECT_EQ(settings->providerSubtitle(), QStringLiteral("Ollama (local, no key)"));
    EXPECT_EQ(settings->qualityModel(), QStringLiteral("llama3.2"));
    // The reloaded default model is written back as an explicit setting.
    EXPECT_EQ(Settings::string(key(SettingKey::modelQualityPrefix) + QStringLiteral("ollama")), QStringLiteral("llama3.2"));
    QTest::qWait(700);
    EXPECT_EQ(section->keyStatus(), QString());

    settings->setProvider(QStringLiteral("anthropic"));
    ASSERT_TRUE(waitUntil([&] { return settings->apiKey() == QStringLiteral("sk-ant-9"); }));
    ASSERT_TRUE(waitForStatus(QStringLiteral("valid")));
    const auto checks = stub.requests(Provider::anthropic, Kind::keyCheck);
    ASSERT_EQ(checks.size(), 1) << "the provider change's check is replaced by the reloaded key's";
    EXPECT_EQ(checks[0].header("x-api-key"), QByteArray("sk-ant-9"));
    EXPECT_TRUE(stub.requests(Provider::ollama, Kind::keyCheck).isEmpty());

    settings->setOllamaHost(QString());
    EXPECT_TRUE(Settings::contains(key(SettingKey::ollamaHost)));
    EXPECT_EQ(Settings::string(key(SettingKey::ollamaHost), QStringLiteral("unset")), QString());
}

// "Could not reach OpenRouter…" is about OpenRouter: picking Ollama takes it away. A
// banner about anything else stays through a switch.
TEST_F(ProviderSectionTest, ABannerAboutTheProviderGoesWhenAnotherIsPicked)
{
    Settings::setValue(key(SettingKey::baseURLPrefix) + QStringLiteral("openrouter"), QStringLiteral("http://127.0.0.1:9"));
    settings->setApiKey(QStringLiteral("sk-or-1"));
    ASSERT_TRUE(waitForStatus(QStringLiteral("invalid")));
    EXPECT_EQ(banner(), QStringLiteral("Could not reach OpenRouter to validate key."));

    QSignalSpy announced(&ProviderEvents::shared(), &ProviderEvents::changed);
    settings->setProvider(QStringLiteral("ollama"));
    ASSERT_TRUE(announced.wait(5000));
    EXPECT_EQ(banner(), QString());

    NotificationService::shared().show(QStringLiteral("S"), QStringLiteral("Couldn't search the library. Please try again."));
    announced.clear();
    settings->setProvider(QStringLiteral("anthropic")); // no key stored: nothing to check
    ASSERT_TRUE(announced.wait(5000));
    EXPECT_EQ(banner(), QStringLiteral("Couldn't search the library. Please try again."));
}

TEST_F(ProviderSectionTest, ACheckOutlivesItsClosedSectionForTheBanner)
{
    stub.queue(Provider::openrouter, Kind::keyCheck, ProviderStub::slow(ProviderStub::invalidKey(), 300));
    settings->setApiKey(QStringLiteral("rejected"));
    section.reset(); // the row closes while the check waits
    ASSERT_TRUE(waitUntil([&] { return !banner().isEmpty(); }));
    EXPECT_EQ(banner(), QStringLiteral("API key is invalid. Check it in Settings."));
}

// A Secret Service runs (the test session's) but refuses the write: the line
// under the field gives its reason, never claims there is no Secret Service,
// and goes once a key typed later is stored.
TEST_F(ProviderSectionTest, AKeyTheStoreRefusesIsSaidWithItsReasonUntilOneIsStored)
{
    if (!ProviderFields::secretServiceAvailable())
        GTEST_SKIP() << "no Secret Service on the session bus: run through scripts/run-tests.sh";
    OnboardingModel guide;
    EXPECT_EQ(settings->keyWriteError(), QString());
    EXPECT_EQ(guide.keyWriteError(), QString());
    {
        std::lock_guard lock(keys->mutex);
        keys->failWrites = true;
    }
    QSignalSpy settingsSaid(settings.get(), &ProviderForm::keyWriteErrorChanged);
    QSignalSpy guideSaid(&guide, &ProviderForm::keyWriteErrorChanged);
    const QString refused = QStringLiteral("Couldn't save the key: write refused");
    for (const char *typed : {"sk-or-unstorable", "sk-or-unstorable-2"}) {
        settings->setApiKey(QString::fromLatin1(typed));
        guide.setApiKey(QString::fromLatin1(typed) + QStringLiteral("-guide"));
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(keys->mutex);
        return keys->writes == 4;
    }));
    ASSERT_TRUE(waitUntil([&] { return settings->keyWriteError() == refused && guide.keyWriteError() == refused; }))
        << settings->keyWriteError().toStdString() << " / " << guide.keyWriteError().toStdString();
    EXPECT_EQ(settingsSaid.count(), 1);
    EXPECT_EQ(guideSaid.count(), 1);
    Settings::sync();
    QFile file(Settings::filePath());
    if (file.open(QIODevice::ReadOnly)) {
        EXPECT_FALSE(file.readAll().contains("unstorable"));
    }
    EXPECT_EQ(storedKey(Provider::openrouter), QStringLiteral("<none>"));

    // The store takes keys again: the next key typed is stored and the line goes.
    {
        std::lock_guard lock(keys->mutex);
        keys->failWrites = false;
    }
    settings->setApiKey(QStringLiteral("sk-or-stored"));
    ASSERT_TRUE(waitUntil([&] { return settings->keyWriteError().isEmpty(); }));
    EXPECT_EQ(guide.keyWriteError(), refused) << "the guide's own key was not stored";
    EXPECT_EQ(storedKey(Provider::openrouter), QStringLiteral("sk-or-stored"));
    guide.setApiKey(QStringLiteral("sk-or-stored-guide"));
    ASSERT_TRUE(waitUntil([&] { return guide.keyWriteError().isEmpty(); }));
    EXPECT_EQ(storedKey(Provider::openrouter), QStringLiteral("sk-or-stored-guide"));
}

// Both forms that load a key: the settings window (whose open provider
// section stores the edits) and the first-run guide.
struct KeyForm {
    const char *name;
    std::function<std::unique_ptr<ProviderForm>()> make;
    std::function<void(ProviderForm &)> load;
};

QList<KeyForm> keyForms(std::unique_ptr<ProviderSectionModel> &section)
{
    return {
        {"settings",
         [&section] {
             auto settings = std::make_unique<SettingsViewModel>();
             section = std::make_unique<ProviderSectionModel>();
             section->setSettings(settings.get());
             return std::unique_ptr<ProviderForm>(std::move(settings));
         },
         [](ProviderForm &form) { static_cast<SettingsViewModel &>(form).loadProviderFields(); }},
        {"onboarding", [] { return std::unique_ptr<ProviderForm>(std::make_unique<OnboardingModel>()); },
         [](ProviderForm &form) { static_cast<OnboardingModel &>(form).loadProviderFields(); }},
    };
}

// Each read of a locked keyring may ask the user to unlock it: the section
// coming back reads the unreadable key once, and the key check waits for that
// read instead of asking again; once the key reads, the check runs on it.
TEST_F(ProviderSectionTest, AnUnreadableKeyIsReadOncePerShowingOfTheSection)
{
    const auto reads = [&] {
        std::lock_guard lock(keys->mutex);
        return keys->reads;
    };
    {
        std::lock_guard lock(keys->mutex);
        keys->items.insert(QStringLiteral("openrouter"), QStringLiteral("sk-or-stored"));
        keys->failReads = true;
    }
    QSignalSpy loaded(settings.get(), &ProviderForm::providerFieldsLoaded);
    settings->loadProviderFields();
    ASSERT_TRUE(waitUntil([&] { return loaded.count() > 0; }));
    ASSERT_FALSE(settings->keyReadError().isEmpty());

    QSignalSpy checked(section.get(), &ProviderSectionModel::checkFinished);
    const int before = reads();
    section->appeared();
    ASSERT_TRUE(waitUntil([&] { return checked.count() > 0; }));
    QTest::qWait(50); // whatever a second read would have started
    EXPECT_EQ(reads() - before, 1);
    EXPECT_EQ(section->keyStatus(), QString()) << "no key is known to be missing";

    {
        std::lock_guard lock(keys->mutex);
        keys->failReads = false;
    }
    section->appeared();
    ASSERT_TRUE(waitUntil([&] { return settings->apiKey() == QStringLiteral("sk-or-stored"); }));
    EXPECT_EQ(settings->keyReadError(), QString());
    EXPECT_TRUE(waitForStatus(QStringLiteral("valid")));
}

// Each read of a locked keyring may ask the user to unlock it: a window that
// comes back (is active again) while the key's new load still waits starts no
// second load, in either form.
TEST_F(ProviderSectionTest, AWindowComingBackWhileTheKeyLoadsStartsNoSecondLoad)
{
    OnboardingModel guide;
    for (ProviderForm *form : {static_cast<ProviderForm *>(settings.get()), static_cast<ProviderForm *>(&guide)}) {
        SCOPED_TRACE(form == &guide ? "onboarding" : "settings");
        auto fresh = std::make_unique<MemoryKeyStoreBackend>(); // nothing read, nothing cached
        keys = fresh->shared;
        KeyStore::shared().setBackend(std::move(fresh));
        leaveTheKeyUnread(*form);
        const auto gate = holdKeys();
        QSignalSpy loaded(form, &ProviderForm::providerFieldsLoaded);
        const int before = reads();
        form->retryFailedKeyLoad(); // the window is active again
        EXPECT_TRUE(form->keyLoading());
        form->retryFailedKeyLoad(); // away and back while the read waits
        form->retryFailedKeyLoad();
        gate->release();
        ASSERT_TRUE(waitUntil([&] { return loaded.count() > 0; }));
        QTest::qWait(50); // whatever a second load would have brought
        EXPECT_EQ(reads() - before, 1);
        EXPECT_EQ(form->apiKey(), QStringLiteral("sk-or-stored"));
        EXPECT_EQ(form->keyReadError(), QString());
    }
}

// The section shown twice while the key it could not read loads again (the
// row closed and opened, or the window shown again): one check, once the load ends.
TEST_F(ProviderSectionTest, TwoShowingsDuringOneLoadCheckTheKeyOnce)
{
    leaveTheKeyUnread(*settings);
    const auto gate = holdKeys();
    const int before = reads();
    const int checks = section->checksStarted();
    section->appeared();
    section->appeared();
    EXPECT_EQ(section->checksStarted(), checks) << "the checks wait for the load";
    gate->release();
    ASSERT_TRUE(waitForStatus(QStringLiteral("valid")));
    QTest::qWait(700); // a second check would have asked the provider by now
    EXPECT_EQ(section->checksStarted() - checks, 1);
    EXPECT_EQ(stub.requests(Provider::openrouter, Kind::keyCheck).size(), 1);
    EXPECT_EQ(reads() - before, 1) << "the check reads the loaded key from the store's cache";
    EXPECT_EQ(section->keyStatus(), QStringLiteral("valid"));
}

// A key typed while the section waits for the key's load supersedes that
// load: the check is the typed key's, at once, not one left waiting for a
// load that brings nothing; and no later load of the fields (which is no
// showing of the section) starts the waiting check after all.
TEST_F(ProviderSectionTest, AKeyTypedWhileTheShowingWaitsForTheLoadIsCheckedInstead)
{
    leaveTheKeyUnread(*settings);
    const auto gate = holdKeys();
    QSignalSpy checked(section.get(), &ProviderSectionModel::checkFinished);
    section->appeared();
    settings->setApiKey(QStringLiteral("sk-or-typed"));
    gate->release();
    ASSERT_TRUE(waitForStatus(QStringLiteral("valid")));
    const auto firstChecks = stub.requests(Provider::openrouter, Kind::keyCheck);
    ASSERT_EQ(firstChecks.size(), 1);
    EXPECT_EQ(firstChecks[0].header("authorization"), QByteArray("Bearer sk-or-typed"));
    EXPECT_EQ(settings->apiKey(), QStringLiteral("sk-or-typed"));
    EXPECT_FALSE(settings->keyLoading());
    EXPECT_EQ(checked.count(), 1);

    const int checks = section->checksStarted();
    QSignalSpy loaded(settings.get(), &ProviderForm::providerFieldsLoaded);
    settings->loadProviderFields();
    ASSERT_TRUE(waitUntil([&] { return loaded.count() > 0; }));
    QTest::qWait(700);
    EXPECT_EQ(section->checksStarted(), checks);
    EXPECT_EQ(stub.requests(Provider::openrouter, Kind::keyCheck).size(), 1);
    EXPECT_EQ(section->keyStatus(), QStringLiteral("valid"));
}

// Whether a refused write found no keyring service is the key store's
// finding (made on its own thread): the form takes it as it comes, whatever
// a look at the bus from the interface's thread would find (here a keyring runs).
// The keyring's bus is the process's first: the forms look at the bus as they are made.
TEST(ProviderFormsWithAKeyring, AWriteTheStoreFoundNoKeyringForIsSaidSoWhateverTheBusShows)
{
    if (const QString missing = ownKeyringMissing(); !missing.isEmpty())
        GTEST_SKIP() << "no keyring of the test's own: " << missing.toStdString();
    if (handedToAProcessOfItsOwn())
        return;
    ASSERT_TRUE(useOwnKeyring());
    resetProviderEnvironment();
    Provider::setCurrent(Provider::openrouter);
    struct NoKeyringWrites : MemoryKeyStoreBackend {
        Result write(const QString &, const QString &) override
        {
            return {Result::failed, {}, QString::fromLatin1(KeyStore::noServiceError)};
        }
    };
    KeyStore::shared().setBackend(std::make_unique<NoKeyringWrites>());
    OnboardingModel guide;
    SettingsViewModel window;
    for (ProviderForm *form : {static_cast<ProviderForm *>(&window), static_cast<ProviderForm *>(&guide)}) {
        EXPECT_EQ(form->keyWriteError(), QString()) << "a keyring service runs";
        auto storing = form->storeKey(Provider::openrouter, QStringLiteral("sk-or-nowhere"));
        awaitTask(std::move(storing));
        EXPECT_EQ(form->keyWriteError(), ProviderFields::noKeyStorageMessage());
    }
}

TEST_F(ProviderSectionTest, LoadedKeysAreShownNotWrittenAndAFailedReadChangesNothingButSaysWhy)
{
    for (const KeyForm &kind : keyForms(section)) {
        SCOPED_TRACE(kind.name);
        keys = resetProviderEnvironment();
        Provider::setCurrent(Provider::openrouter);
        {
            std::lock_guard lock(keys->mutex);
            keys->items.insert(QStringLiteral("openrouter"), QStringLiteral("sk-or-stored"));
            keys->items.insert(QStringLiteral("anthropic"), QStringLiteral("sk-ant-stored"));
        }
        std::unique_ptr<ProviderForm> form = kind.make();
        kind.load(*form);
        ASSERT_TRUE(waitUntil([&] { return form->apiKey() == QStringLiteral("sk-or-stored"); }));
        EXPECT_EQ(form->keyReadError(), QString());

        // The keyring cannot be read while another provider is picked: the
        // field keeps its text, the stored keys stay, and the form says why.
        {
            std::lock_guard lock(keys->mutex);
            keys->failReads = true;
        }
        QSignalSpy loaded(form.get(), &ProviderForm::providerFieldsLoaded);
        form->setProvider(QStringLiteral("anthropic"));
        ASSERT_TRUE(waitUntil([&] { return loaded.count() > 0; }));
        EXPECT_EQ(form->apiKey(), QStringLiteral("sk-or-stored"));
        EXPECT_TRUE(form->keyReadError().startsWith(QStringLiteral("Couldn't read the saved key: read refused")))
            << form->keyReadError().toStdString();
        QTest::qWait(50); // whatever a write-back would have started
        {
            std::lock_guard lock(keys->mutex);
            EXPECT_EQ(keys->writes, 0) << "a load wrote a key";
            EXPECT_EQ(keys->items.value(QStringLiteral("anthropic")), QStringLiteral("sk-ant-stored"));
            EXPECT_EQ(keys->items.value(QStringLiteral("openrouter")), QStringLiteral("sk-or-stored"));
            keys->failReads = false;
        }

        // A key typed afterwards is stored, and the message goes.
        form->setApiKey(QStringLiteral("sk-ant-typed"));
        EXPECT_EQ(form->keyReadError(), QString());
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(keys->mutex);
            return keys->items.value(QStringLiteral("anthropic")) == QStringLiteral("sk-ant-typed");
        }));
        form.reset();
        section.reset();
    }
}

TEST_F(ProviderSectionTest, AKeyTypedWhileTheStoredOneLoadsIsKept)
{
    for (const KeyForm &kind : keyForms(section)) {
        SCOPED_TRACE(kind.name);
        resetProviderEnvironment();
        Provider::setCurrent(Provider::anthropic);
        auto backend = std::make_unique<HeldKeyStoreBackend>();
        const auto gate = backend->gate;
        const auto stored = backend->shared;
        stored->items.insert(QStringLiteral("anthropic"), QStringLiteral("sk-ant-old"));
        KeyStore::shared().setBackend(std::move(backend));

        std::unique_ptr<ProviderForm> form = kind.make();
        kind.load(*form); // the Secret Service takes its time to answer
        ASSERT_EQ(gate->waiting.size(), 1u);
        form->setApiKey(QStringLiteral("sk-ant-new"));
        gate->release(); // the late answer brings the old key
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(stored->mutex);
            return stored->items.value(QStringLiteral("anthropic")) == QStringLiteral("sk-ant-new");
        }));
        QTest::qWait(100); // a late load would show the old key and store it again
        EXPECT_EQ(form->apiKey(), QStringLiteral("sk-ant-new"));
        {
            std::lock_guard lock(stored->mutex);
            EXPECT_EQ(stored->items.value(QStringLiteral("anthropic")), QStringLiteral("sk-ant-new"));
            EXPECT_EQ(stored->writes, 1);
        }
        form.reset();
        section.reset();
    }
    resetProviderEnvironment();
}

// Both forms with no keyring service, through the real key store: a session
// bus without a Secret Service, or no session bus at all. A missing service is
// not a locked keyring: the field keeps its text and the form says that a
// keyring service is needed, in the one line that also says why a typed key
// is not saved; the bus's words go to the log, never to the screen.
class ProviderFormWithoutKeyringService : public ::testing::TestWithParam<NoKeyringService> {};

TEST_P(ProviderFormWithoutKeyringService, AFailedLoadKeepsTheFieldAndSaysAKeyringServiceIsNeeded)
{
    if (handedToAProcessOfItsOwn())
        return;
    ASSERT_TRUE(useNoKeyringService(GetParam()));
    resetProviderEnvironment();
    KeyStore::shared().setBackend(makeSecretServiceBackend(std::chrono::seconds(10)));
    Provider::setCurrent(Provider::anthropic);
    std::unique_ptr<ProviderSectionModel> section;
    for (const KeyForm &kind : keyForms(section)) {
        SCOPED_TRACE(kind.name);
        std::unique_ptr<ProviderForm> form = kind.make();
        QSignalSpy loaded(form.get(), &ProviderForm::providerFieldsLoaded);
        kind.load(*form);
        ASSERT_TRUE(waitUntil([&] { return loaded.count() > 0; }, 15000));
        EXPECT_EQ(form->apiKey(), QString());
        const QString noKeyring = QStringLiteral("No keyring service is running. Start GNOME Keyring or KWallet to save a key here.");
        EXPECT_EQ(ProviderFields::noKeyStorageMessage(), noKeyring);
        EXPECT_EQ(form->keyReadError(), noKeyring);
        // No key can be stored here, before a key is typed and after: the
        // line says that, not the bus's words for a missing service.
        EXPECT_EQ(form->keyWriteError(), noKeyring);
        QSignalSpy written(form.get(), &ProviderForm::keyWriteErrorChanged);
        form->setApiKey(QStringLiteral("sk-ant-nowhere"));
        // A read runs after every change started before it: once it is answered, so is the write.
        EXPECT_EQ(awaitTask(KeyStore::shared().readAsync(QStringLiteral("anthropic"))).status, KeyRead::failed);
        EXPECT_EQ(form->keyWriteError(), noKeyring);
        EXPECT_EQ(written.count(), 0);
        form.reset();
        section.reset();
    }
    resetProviderEnvironment();
}

INSTANTIATE_TEST_SUITE_P(NoKeyring, ProviderFormWithoutKeyringService,
                         ::testing::Values(NoKeyringService::busWithoutOne, NoKeyringService::noSessionBus),
                         [](const auto &info) { return noKeyringServiceName(info.param); });

// KWallet, which the keyring library uses on KDE desktops, is a keyring
// service too: with it on the bus (and no Secret Service) the form does not
// say that keys cannot be saved.
TEST(ProviderFormWithKWallet, DoesNotSayThatNoKeyringServiceRuns)
{
    if (handedToAProcessOfItsOwn())
        return;
    ASSERT_TRUE(useNoKeyringService(NoKeyringService::busWithoutOne));
    resetProviderEnvironment();
    EXPECT_EQ(SettingsViewModel().keyWriteError(), ProviderFields::noKeyStorageMessage());
    for (const char *kwallet : {"org.kde.kwalletd6", "org.kde.kwalletd5"}) {
        SCOPED_TRACE(kwallet);
        QDBusConnection bus = QDBusConnection::sessionBus();
        ASSERT_TRUE(bus.registerService(QLatin1String(kwallet)));
        EXPECT_EQ(SettingsViewModel().keyWriteError(), QString());
        EXPECT_EQ(OnboardingModel().keyWriteError(), QString());
        bus.unregisterService(QLatin1String(kwallet));
    }
    resetProviderEnvironment();
}

// A real keyring of the test's own, which it can lock while no unlock prompt
// can be shown, and Anthropic as the provider.
class ProviderFormWithLockedKeyring : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!hasThisProcessToItself())
            return; // the test hands itself to a process of its own
        new PrivateSessionBus; // both kept until the process ends: the keyring's client library outlives the test
        secrets = new PrivateSecretService;
        ASSERT_TRUE(secrets->isReady());
        resetProviderEnvironment();
        stub.install();
        KeyStore::shared().setBackend(makeSecretServiceBackend(std::chrono::seconds(10)));
        Provider::setCurrent(Provider::anthropic);
    }
    void TearDown() override { resetProviderEnvironment(); }

    const PrivateSecretService *secrets = nullptr;
    ProviderStub stub;
};

// The settings say the key could not be read (never an empty field that claims
// there is none), and once the user unlocks the keyring the key comes back when
// the section is opened again.
TEST_F(ProviderFormWithLockedKeyring, SaysTheKeyringIsLockedAndReadsAgainOnceUnlocked)
{
    if (handedToAProcessOfItsOwn())
        return;
    ASSERT_TRUE(awaitTask(Provider(Provider::anthropic).setAPIKeyAsync(QStringLiteral("sk-ant-kept"))));
    ASSERT_TRUE(secrets->lock());
    KeyStore::shared().clearCache(); // as a window opened after the lock

    SettingsViewModel settings;
    ProviderSectionModel section;
    section.setSettings(&settings);
    QSignalSpy loaded(&settings, &ProviderForm::providerFieldsLoaded);
    QSignalSpy checked(&section, &ProviderSectionModel::checkFinished);
    settings.loadProviderFields();
    section.appeared();
    ASSERT_TRUE(waitUntil([&] { return loaded.count() > 0 && checked.count() > 0; }, 15000));
    EXPECT_EQ(settings.apiKey(), QString());
    EXPECT_EQ(settings.keyReadError(), QStringLiteral("Couldn't read the saved key: the keyring is locked"));
    EXPECT_EQ(section.keyStatus(), QString()) << "no key is known to be missing";
    EXPECT_TRUE(stub.allRequests().isEmpty());

    ASSERT_TRUE(secrets->unlock());
    section.appeared(); // the row opened again
    ASSERT_TRUE(waitUntil([&] { return settings.apiKey() == QStringLiteral("sk-ant-kept"); }, 15000));
    EXPECT_EQ(settings.keyReadError(), QString());
    ASSERT_TRUE(waitUntil([&] { return section.keyStatus() == QStringLiteral("valid"); }, 15000));
}

// A key typed while the keyring is locked is not saved: both forms say so with
// the reason, never that no Secret Service runs, and once the keyring is
// unlocked the next key typed is saved and the line goes.
TEST_F(ProviderFormWithLockedKeyring, AKeyTypedWhileItIsLockedIsSaidNotSavedUntilOneIs)
{
    if (handedToAProcessOfItsOwn())
        return;
    const auto stored = [] {
        KeyStore::shared().clearCache();
        return KeyStore::shared().read(QStringLiteral("anthropic"));
    };
    std::unique_ptr<ProviderSectionModel> section;
    for (const KeyForm &kind : keyForms(section)) {
        SCOPED_TRACE(kind.name);
        ASSERT_TRUE(awaitTask(Provider(Provider::anthropic).setAPIKeyAsync(QStringLiteral("sk-ant-kept"))));
        ASSERT_TRUE(secrets->lock());
        std::unique_ptr<ProviderForm> form = kind.make();
        EXPECT_EQ(form->keyWriteError(), QString());

        form->setApiKey(QStringLiteral("sk-ant-typed"));
        ASSERT_TRUE(waitUntil([&] { return !form->keyWriteError().isEmpty(); }, 15000));
        EXPECT_EQ(form->keyWriteError(),
                  QStringLiteral("Couldn't save the key: the keyring is locked. Unlock it, then type the key again."));

        ASSERT_TRUE(secrets->unlock());
        EXPECT_EQ(stored().text, QStringLiteral("sk-ant-kept")) << "the refused key was saved after all";
        form->setApiKey(QStringLiteral("sk-ant-typed-again"));
        ASSERT_TRUE(waitUntil([&] { return form->keyWriteError().isEmpty(); }, 15000));
        EXPECT_EQ(stored().text, QStringLiteral("sk-ant-typed-again"));
        form.reset();
        section.reset();
    }
}

TEST(SettingsView, RowsOpenOneAtATimeAndTheTagsRequestOpensTags)
{
    resetProviderEnvironment();
    SettingsViewModel view;
    EXPECT_EQ(view.expanded(), QString());
    view.toggle(QStringLiteral("provider"));
    EXPECT_EQ(view.expanded(), QStringLiteral("provider"));
    view.toggle(QStringLiteral("data"));
    EXPECT_EQ(view.expanded(), QStringLiteral("data"));
    view.toggle(QStringLiteral("data"));
    EXPECT_EQ(view.expanded(), QString());

    view.toggle(QStringLiteral("provider"));
    emit AppEvents::shared().showTagSettings();
    EXPECT_EQ(view.expanded(), QStringLiteral("tags"));
    emit AppEvents::shared().showTagSettings();
    EXPECT_EQ(view.expanded(), QStringLiteral("tags")) << "never closes the tags row";

    EXPECT_EQ(view.tagsSubtitle(), QStringLiteral("10 tags"));
    Settings::setStringList(key(SettingKey::coreTags), {QStringLiteral("solo")});
    EXPECT_EQ(view.tagsSubtitle(), QStringLiteral("1 tags"));
    EXPECT_FALSE(SettingsViewModel::versionText().isEmpty());
}

// --- Tags -----------------------------------------------------------------------------

class TagsSectionTest : public ::testing::Test {
protected:
    void SetUp() override { resetProviderEnvironment(); }
    static QStringList stored() { return Settings::stringList(key(SettingKey::coreTags)).value_or(QStringList{"<absent>"}); }
    static QStringList numbered(int count)
    {
        QStringList tags;
        for (int i = 0; i < count; ++i)
            tags << QStringLiteral("t%1").arg(i);
        return tags;
    }
};

TEST_F(TagsSectionTest, AddTrimsLowerCasesAndRefusesDuplicatesAndBlanks)
{
    TagsSectionModel tags;
    const QStringList builtIn = tags.tags();
    ASSERT_EQ(builtIn.size(), 10);

    struct Case {
        QString typed;
        bool added;
        QString expected; // the tag added, or the text left in the field
    };
    const QList<Case> cases = {
        {QStringLiteral("  Design "), true, QStringLiteral("design")},
        {QStringLiteral("Tech"), false, QStringLiteral("Tech")},
        {QStringLiteral("   "), false, QStringLiteral("   ")},
        {QStringLiteral("\u00A0\tMachine Learning\u2003"), true, QStringLiteral("machine learning")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        tags.setNewTag(c.typed);
        EXPECT_EQ(tags.canAdd(), !c.typed.trimmed().isEmpty());
        const qsizetype before = tags.tags().size();
        tags.submit();
        if (c.added) {
            EXPECT_EQ(tags.tags().size(), before + 1);
            EXPECT_EQ(tags.tags().last(), c.expected);
            EXPECT_EQ(tags.newTag(), QString());
            EXPECT_EQ(stored(), tags.tags());
        } else {
            EXPECT_EQ(tags.tags().size(), before);
            EXPECT_EQ(tags.newTag(), c.expected);
        }
    }
    EXPECT_EQ(tags.tags().mid(0, 10), builtIn);
}

TEST_F(TagsSectionTest, FifteenIsTheLimitOfAddingButLongerListsShowWhole)
{
    Settings::setStringList(key(SettingKey::coreTags), numbered(14));
    TagsSectionModel tags;
    EXPECT_EQ(tags.counterText(), QStringLiteral("14/15"));
    EXPECT_FALSE(tags.isFull());
    tags.setNewTag(QStringLiteral("fifteenth"));
    tags.submit();
    EXPECT_EQ(tags.counterText(), QStringLiteral("15/15"));
    EXPECT_TRUE(tags.isFull());
    tags.setNewTag(QStringLiteral("sixteenth"));
    EXPECT_FALSE(tags.canAdd());
    tags.submit();
    EXPECT_EQ(tags.tags().size(), 15);

    Settings::setStringList(key(SettingKey::coreTags), numbered(20));
    TagsSectionModel longer;
    EXPECT_EQ(longer.tags(), numbered(20));
    EXPECT_EQ(longer.counterText(), QStringLiteral("20/15"));
}

TEST_F(TagsSectionTest, RemoveTakesEveryCopyAndResetRemovesTheSetting)
{
    Settings::setStringList(key(SettingKey::coreTags), {"a", "b", "a", "c"});
    TagsSectionModel tags;
    tags.removeTag(QStringLiteral("a"));
    EXPECT_EQ(tags.tags(), (QStringList{"b", "c"}));
    EXPECT_EQ(stored(), (QStringList{"b", "c"}));

    tags.removeTag(QStringLiteral("b"));
    tags.removeTag(QStringLiteral("c"));
    EXPECT_TRUE(tags.tags().isEmpty());
    EXPECT_EQ(tags.counterText(), QStringLiteral("0/15"));
    EXPECT_EQ(stored(), QStringList()) << "an empty list is stored";
    EXPECT_EQ(TagsSectionModel().tags().size(), 10) << "a fresh section reads the built-in list";

    tags.setNewTag(QStringLiteral("kept"));
    tags.resetToDefaults();
    EXPECT_FALSE(Settings::contains(key(SettingKey::coreTags)));
    EXPECT_EQ(tags.tags(), coreTags());
    EXPECT_EQ(tags.tags().first(), QStringLiteral("product"));
    EXPECT_EQ(tags.newTag(), QStringLiteral("kept"));
}

TEST_F(TagsSectionTest, ListSettingsSurviveNoneOneAndManyEntries)
{
    for (const char *name : {SettingKey::coreTags, SettingKey::recentQuestions}) {
        for (const QStringList &list : {QStringList{}, QStringList{"only one"}, QStringList{"a", "b, c", "d \"e\""}}) {
            Settings::setStringList(key(name), list);
            Settings::sync();
            EXPECT_EQ(Settings::stringList(key(name)), list) << name << " with " << list.size();
        }
    }
}

// --- Feedback ---------------------------------------------------------------------------

class FeedbackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetProviderEnvironment();
        Settings::setValue(key(SettingKey::backendURL), server.baseUrl() + QStringLiteral("/"));
        settings.setExpanded(QStringLiteral("feedback"));
        form.setSettings(&settings);
    }
    bool sendAndWait(const QString &text)
    {
        QSignalSpy finished(&form, &FeedbackSectionModel::sendFinished);
        form.setFeedbackText(text);
        form.send();
        return !finished.isEmpty() || finished.wait(5000);
    }

    HttpTestServer server;
    SettingsViewModel settings;
    FeedbackSectionModel form;
};

TEST_F(FeedbackTest, SendsTheExactMessageThenThanksAndClosesTheRow)
{
    server.route("POST", "/feedback", HttpResponse::json(200, R"({"ok":true})"));
    form.setFeedbackText(QStringLiteral("  The list jumps  "));
    form.send();
    EXPECT_TRUE(form.feedbackSending());
    EXPECT_FALSE(form.canSend()) << "no second send while one is in flight";
    QSignalSpy finished(&form, &FeedbackSectionModel::sendFinished);
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_FALSE(form.feedbackSending());
    EXPECT_TRUE(form.showThanks());
    EXPECT_EQ(form.feedbackError(), QString());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].header("content-type"), QByteArray("application/json"));
    EXPECT_FALSE(requests[0].body.contains(' ') && requests[0].body.contains(": ")) << "compact JSON";
    const QJsonObject body = QJsonDocument::fromJson(requests[0].body).object();
    EXPECT_EQ(body, (QJsonObject{{"device_id", deviceID()}, {"message", "  The list jumps  "}, {"type", "feedback"}}));
    EXPECT_EQ(deviceID(), deviceID().toUpper());
    FileLogger::flush();
    QFile log(FileLogger::logFilePath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString logText = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(logText.contains(QStringLiteral("→ POST /feedback (%1 bytes)").arg(requests[0].body.size()))) << logText.toStdString();
    EXPECT_TRUE(logText.contains(QStringLiteral("← POST /feedback HTTP 200, 11 bytes"))) << logText.toStdString();

    // The thank-you shows for 1.4 s, then the row closes and the form is empty again.
    QTest::qWait(1000);
    EXPECT_EQ(settings.expanded(), QStringLiteral("feedback"));
    ASSERT_TRUE(waitUntil([&] { return settings.expanded().isEmpty(); }, 2000));
    EXPECT_FALSE(form.showThanks());
    EXPECT_EQ(form.feedbackText(), QString());
}

TEST_F(FeedbackTest, EveryFailureReadsCouldNotSendAndKeepsTheText)
{
    struct Case {
        const char *name;
        HttpResponse reply;
    };
    HttpResponse redirect = HttpResponse::json(302, "{}");
    redirect.headers.append(qMakePair(QByteArray("Location"), QByteArray("/elsewhere")));
    const QList<Case> cases = {
        {"server error", HttpResponse::json(500, R"({"ok":false})")},
        {"no content", HttpResponse::text(204, "")},
        {"string member", HttpResponse::json(200, R"({"ok":"yes"})")},
        {"not JSON", HttpResponse::text(200, "thanks")},
        {"array", HttpResponse::json(200, "[true]")},
        {"redirect not followed", redirect},
    };
    server.route("POST", "/elsewhere", HttpResponse::json(200, R"({"ok":true})"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        server.route("POST", "/feedback", c.reply);
        ASSERT_TRUE(sendAndWait(QStringLiteral("Idea %1").arg(c.name)));
        EXPECT_EQ(form.feedbackError(), QStringLiteral("Couldn't send. Try again."));
        EXPECT_EQ(form.feedbackText(), QStringLiteral("Idea %1").arg(c.name));
        EXPECT_FALSE(form.showThanks());
        EXPECT_TRUE(form.canSend());
        EXPECT_EQ(server.requestCount(), 1);
    }
    // The next send clears the line while it runs.
    server.route("POST", "/feedback", HttpResponse::json(200, R"({"ok":true})"));
    form.send();
    EXPECT_EQ(form.feedbackError(), QString());
}

TEST_F(FeedbackTest, ASendThatOutlivesItsRowStillClosesTheOpenRowAfterwards)
{
    server.route("POST", "/feedback", ProviderStub::slow(HttpResponse::json(200, R"({"ok":true})"), 300));
    auto closing = std::make_unique<FeedbackSectionModel>();
    closing->setSettings(&settings);
    closing->setFeedbackText(QStringLiteral("bye"));
    closing->send();
    settings.toggle(QStringLiteral("tags")); // another row opens; the form goes with its row
    closing.reset();
    ASSERT_TRUE(waitUntil([&] { return server.requestCount() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return settings.expanded().isEmpty(); }, 4000));
}

TEST_F(FeedbackTest, BlankTextSendsNothing)
{
    form.setFeedbackText(QStringLiteral(" \t "));
    EXPECT_FALSE(form.canSend());
    form.send();
    EXPECT_FALSE(form.feedbackSending());
    form.setFeedbackText(QStringLiteral("\n"));
    EXPECT_TRUE(form.canSend()) << "a line break is not blank";
    QTest::qWait(50);
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(FeedbackTest, TheDeviceIdentifierTravelsOnlyToHttpsOrTheLoopback)
{
    struct Case {
        const char *url;
        bool trusted;
    };
    const QList<Case> cases = {
        {"https://backend.example.com", true},
        {"http://127.0.0.1:8080", true},
        {"http://localhost:9", true},
        {"http://[::1]:9", true},
        {"http://10.1.2.3", false},
        {"http://backend.example.com", false},
        {"ftp://127.0.0.1", false},
        {"http://user@127.0.0.1", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AIService::isTrustedBackendURL(QUrl(QString::fromLatin1(c.url))), c.trusted) << c.url;

    // With no address, or one it must not use, sending fails without a request.
    for (const char *base : {"", "http://10.1.2.3", "not a url"}) {
        SCOPED_TRACE(base);
        Settings::setValue(key(SettingKey::backendURL), QString::fromLatin1(base));
        ASSERT_TRUE(sendAndWait(QStringLiteral("hello")));
        EXPECT_EQ(form.feedbackError(), QStringLiteral("Couldn't send. Try again."));
    }
    EXPECT_EQ(server.requestCount(), 0);
}

// --- Onboarding -------------------------------------------------------------------------

class OnboardingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        keys = resetProviderEnvironment();
        stub.install();
        Provider::setCurrent(Provider::openrouter);
    }
    std::shared_ptr<MemoryKeyStoreBackend::Shared> keys;
    ProviderStub stub;
};

TEST_F(OnboardingTest, StepsOnlyGrowAndContinueWantsAKeyForKeyProviders)
{
    OnboardingModel guide;
    EXPECT_EQ(guide.step(), 0);
    EXPECT_EQ(guide.steps(), (QStringList{"Welcome", "Connect", "Capture", "Import"}));
    for (int expected = 1; expected <= 3; ++expected) {
        guide.goNext();
        EXPECT_EQ(guide.step(), expected);
    }
    guide.goNext();
    EXPECT_EQ(guide.step(), 3);

    struct Case {
        const char *provider;
        QString key;
        bool canContinue;
    };
    const QList<Case> cases = {
        {"openrouter", QString(), false},
        {"openrouter", QStringLiteral(" \t "), false},
        {"openrouter", QStringLiteral("k"), true},
        {"anthropic", QStringLiteral("\n"), true},
        {"ollama", QString(), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " [" + c.key.toStdString() + "]");
        OnboardingModel form;
        form.setProvider(QString::fromLatin1(c.provider));
        QTest::qWait(30); // the picked provider's stored key arrives
        form.setApiKey(c.key);
        EXPECT_EQ(form.canContinue(), c.canContinue);
    }
}

TEST_F(OnboardingTest, PickingAProviderStoresItReloadsAndStoresKeysUntrimmedWithoutChecking)
{
    {
        std::lock_guard lock(keys->mutex);
        keys->items.insert(QStringLiteral("gemini"), QStringLiteral("AIza-1"));
    }
    OnboardingModel guide;
    guide.loadProviderFields();
    guide.setApiKeyVisible(true);
    guide.setProvider(QStringLiteral("gemini"));
    EXPECT_EQ(Provider::current(), Provider::gemini);
    EXPECT_FALSE(guide.apiKeyVisible());
    EXPECT_EQ(guide.qualityModel(), QStringLiteral("gemini-2.5-pro"));
    ASSERT_TRUE(waitUntil([&] { return guide.apiKey() == QStringLiteral("AIza-1"); }));

    guide.setApiKey(QStringLiteral("  AIza-typed \n"));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(keys->mutex);
        return keys->items.value(QStringLiteral("gemini")) == QStringLiteral("  AIza-typed \n");
    }));
    guide.setProvider(QStringLiteral("ollama"));
    guide.setOllamaHost(QStringLiteral("http://127.0.0.1:1"));
    EXPECT_EQ(Settings::string(key(SettingKey::ollamaHost)), QStringLiteral("http://127.0.0.1:1"));
    QTest::qWait(700);
    EXPECT_TRUE(stub.allRequests().isEmpty()) << "the guide never checks a key";
}

// The host field is on screen only for Ollama: loading the fields for a provider
// with a key leaves the stored address as it was (absent stays absent).
TEST_F(OnboardingTest, OpeningConnectForAKeyProviderWritesNoOllamaHost)
{
    Settings::remove(key(SettingKey::ollamaHost));
    OnboardingModel guide;
    guide.loadProviderFields();
    EXPECT_EQ(guide.ollamaHost(), Provider::defaultOllamaHost());
    for (const char *provider : {"anthropic", "openai", "gemini", "openrouter"}) {
        guide.setProvider(QString::fromLatin1(provider));
        EXPECT_FALSE(Settings::contains(key(SettingKey::ollamaHost))) << provider;
    }
    guide.setProvider(QStringLiteral("ollama"));
    guide.setOllamaHost(QStringLiteral("http://127.0.0.1:2"));
    EXPECT_EQ(Settings::string(key(SettingKey::ollamaHost)), QStringLiteral("http://127.0.0.1:2"));
    guide.setProvider(QStringLiteral("openai"));
    guide.loadProviderFields();
    EXPECT_EQ(Settings::string(key(SettingKey::ollamaHost)), QStringLiteral("http://127.0.0.1:2"));
}

TEST_F(OnboardingTest, FinishingMarksOnboardedSendsTheEventAndHandsBack)
{
    HttpTestServer analytics;
    analytics.route("POST", "/capture", HttpResponse::json(200, R"({"status":1})"));
    AnalyticsClient::shared().configure(QStringLiteral("phc_test"), analytics.url(QStringLiteral("/capture")));
    ASSERT_TRUE(waitUntil([] { return AnalyticsClient::shared().pendingCount() == 0; }));
    analytics.clearRequests();

    OnboardingModel guide;
    guide.setProvider(QStringLiteral("ollama"));
    QSignalSpy done(&guide, &OnboardingModel::done);
    guide.finishOnboarding();
    EXPECT_EQ(done.count(), 1);
    EXPECT_TRUE(Settings::boolean(key(SettingKey::onboarded)));
    ASSERT_TRUE(waitUntil([] { return AnalyticsClient::shared().pendingCount() == 0; }));
    QList<QJsonObject> events;
    for (const HttpRequest &r : analytics.requests())
        events << QJsonDocument::fromJson(r.body).object();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].value("event").toString(), QStringLiteral("qu_onboarding_completed"));
    EXPECT_EQ(events[0].value("properties").toObject().value("provider").toString(), QStringLiteral("ollama"));
    AnalyticsClient::shared().configure(QString(), QString());
}

} // namespace
