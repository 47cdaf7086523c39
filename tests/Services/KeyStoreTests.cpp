#include "Platform/FileLogger.h"
#include "Platform/Settings.h"
#include "Services/KeyStore.h"
#include "Services/Provider.h"
#include "support/AwaitTask.h"
#include "support/ChildTest.h"
#include "support/PrivateSessionBus.h"
#include "support/ProviderStub.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>

namespace {

// These run against the real Secret Service: a gnome-keyring of the test's
// own, on a session bus of its own, so no test running beside meets its items
// (tests of several processes writing the same provider's item of one shared
// keyring failed now and then). Each still removes what it wrote.
class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const QString missing = ownKeyringMissing(); !missing.isEmpty())
            GTEST_SKIP() << "no keyring of the test's own: " << missing.toStdString();
        ASSERT_TRUE(useOwnKeyring());
        resetProviderEnvironment();
        KeyStore::shared().setBackend(makeSecretServiceBackend(std::chrono::seconds(10)));
    }
    void TearDown() override
    {
        for (Provider p : used)
            KeyStore::shared().remove(p.rawValue());
        for (const QString &account : usedAccounts)
            KeyStore::shared().remove(account);
    }

    QList<Provider> used;
    QStringList usedAccounts; // items of their own, for tests of the store itself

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

TEST_F(SecretServiceTest, AsynchronousWritesAndReadsRoundTrip)
{
    used = {Provider::openrouter};
    const Provider p = Provider::openrouter;
    ASSERT_TRUE(awaitTask(p.setAPIKeyAsync(QStringLiteral(" sk-or-async-1 "))));
    EXPECT_EQ(storedFromScratch(QStringLiteral("openrouter")), QStringLiteral(" sk-or-async-1 "));
    KeyStore::shared().clearCache();
    EXPECT_EQ(awaitTask(p.apiKeyAsync()), QStringLiteral("sk-or-async-1"));

    ASSERT_TRUE(awaitTask(p.setAPIKeyAsync(std::nullopt)));
    EXPECT_FALSE(storedFromScratch(QStringLiteral("openrouter")));
    KeyStore::shared().clearCache();
    EXPECT_EQ(awaitTask(p.apiKeyAsync()), std::nullopt);
}

TEST_F(SecretServiceTest, QuickSuccessiveWritesEndWithTheLastValue)
{
    // As a key field writes on every keystroke: nothing waits for the one before.
    const QString account = QStringLiteral("test-quick-writes");
    usedAccounts = {account};
    KeyStore &store = KeyStore::shared();
    const QStringList typed = {"s", "sk", "sk-", "sk-ant-", "sk-ant-final"};
    std::vector<QCoro::Task<KeyWrite>> writes;
    for (const QString &text : typed)
        writes.push_back(store.writeAsync(account, text));
    // A read started now comes after every write above.
    auto read = store.readAsync(account);
    for (auto &write : writes)
        EXPECT_TRUE(awaitTask(std::move(write)));
    EXPECT_EQ(awaitTask(std::move(read)).value(), QStringLiteral("sk-ant-final"));
    EXPECT_EQ(awaitTask(store.readAsync(account)).value(), QStringLiteral("sk-ant-final")); // the cache
    EXPECT_EQ(storedFromScratch(account), QStringLiteral("sk-ant-final"));
}

TEST_F(SecretServiceTest, EventLoopKeepsTurningWhileAReadIsPending)
{
    const QString account = QStringLiteral("test-event-loop");
    usedAccounts = {account};
    KeyStore &store = KeyStore::shared();
    ASSERT_TRUE(awaitTask(store.writeAsync(account, QStringLiteral("AIza-loop-key"))));
    store.clearCache();

    int ticksBeforeAnswer = -1;
    int ticks = 0;
    QTimer timer;
    timer.setInterval(0);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start();
    auto reading = [&]() -> QCoro::Task<std::optional<QString>> {
        auto read = store.readAsync(account);
        const KeyRead key = co_await read;
        ticksBeforeAnswer = ticks;
        co_return key.value();
    };
    EXPECT_EQ(awaitTask(reading()), QStringLiteral("AIza-loop-key"));
    // The timer ran while the Secret Service answered: the read did not block.
    EXPECT_GT(ticksBeforeAnswer, 0);
}

TEST_F(SecretServiceTest, ReadsTellAStoredKeyFromNoKey)
{
    const QString account = QStringLiteral("test-read-status");
    usedAccounts = {account};
    KeyStore &store = KeyStore::shared();
    ASSERT_TRUE(store.remove(account));
    store.clearCache();
    EXPECT_EQ(store.read(account).status, KeyRead::none);
    store.clearCache();
    EXPECT_EQ(awaitTask(store.readAsync(account)).status, KeyRead::none);

    ASSERT_TRUE(awaitTask(store.writeAsync(account, QStringLiteral(" AIza-status "))));
    store.clearCache();
    const KeyRead read = awaitTask(store.readAsync(account));
    EXPECT_EQ(read.status, KeyRead::key);
    EXPECT_EQ(read.text, QStringLiteral(" AIza-status "));
    EXPECT_EQ(read.error, QString());
    store.clearCache();
    EXPECT_EQ(store.read(account).value(), QStringLiteral(" AIza-status "));
}

QString logText()
{
    FileLogger::flush();
    QFile log(FileLogger::logFilePath());
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

// Without a keyring service every operation fails, on both roads, with the
// store's reason (the screens say it in words of their own), never with the
// keyring library's words, which go to the log: `logged` is a part of them.
void expectNoKeyringService(const QString &account, const QString &logged)
{
    KeyStore &store = KeyStore::shared();
    const QString none = QString::fromLatin1(KeyStore::noServiceError);
    const KeyRead read = awaitTask(store.readAsync(account));
    EXPECT_EQ(read.status, KeyRead::failed);
    EXPECT_EQ(read.error, none);
    EXPECT_TRUE(read.noKeyring());
    EXPECT_EQ(store.read(account).error, none);
    const KeyWrite written = awaitTask(store.writeAsync(account, QStringLiteral("sk-nowhere")));
    EXPECT_FALSE(written.done);
    EXPECT_EQ(written.error, none);
    EXPECT_TRUE(written.noKeyring());
    EXPECT_EQ(store.write(account, QStringLiteral("sk-nowhere")).error, none);
    EXPECT_EQ(awaitTask(store.removeAsync(account)).error, none);
    EXPECT_EQ(store.remove(account).error, none);

    const QString log = logText();
    for (const char *operation : {"read", "write", "removal"}) {
        const QString line = QStringLiteral("🔑 Key store: %1 of \"%2\" failed: %3 (").arg(QLatin1String(operation), account, none);
        EXPECT_TRUE(log.contains(line)) << operation << "\n"
                                        << log.toStdString();
    }
    EXPECT_TRUE(log.contains(logged)) << log.toStdString();
}

// A session bus of its own without a Secret Service, as on a desktop whose
// keyring is gone: reads fail and say that no keyring service runs, and a
// failed read is never taken for "no key" (which would let a clear-text copy
// be moved over the stored key). Writes and removals say the same, learnt by
// the key store on its own thread.
TEST(KeyStoreWithoutSecretService, ReadsFailWithAReasonAndMoveNothing)
{
    if (handedToAProcessOfItsOwn())
        return;
    // Kept until the process ends: GLib, under the key store, ends a process whose bus goes.
    ASSERT_TRUE((new PrivateSessionBus)->isRunning());
    resetProviderEnvironment();
    KeyStore::shared().setBackend(makeSecretServiceBackend(std::chrono::seconds(10)));

    const KeyRead read = awaitTask(KeyStore::shared().readAsync(QStringLiteral("openai")));
    EXPECT_EQ(read.status, KeyRead::failed);
    EXPECT_EQ(read.value(), std::nullopt);
    EXPECT_EQ(KeyStore::shared().read(QStringLiteral("openai")).status, KeyRead::failed);
    expectNoKeyringService(QStringLiteral("openai"), QStringLiteral("org.freedesktop.secrets"));

    const Provider openai = Provider::openai;
    EXPECT_EQ(awaitTask(openai.readAPIKeyAsync()).status, KeyRead::failed);
    EXPECT_EQ(openai.apiKey(), std::nullopt);

    // A clear-text copy from an older version is still the key, and stays where it is.
    const QString legacy = QString::fromLatin1(SettingKey::legacyKeyPrefix) + QStringLiteral("openai");
    Settings::setValue(legacy, QStringLiteral(" sk-legacy-copy "));
    const KeyRead withCopy = awaitTask(openai.readAPIKeyAsync());
    EXPECT_EQ(withCopy.status, KeyRead::key);
    EXPECT_EQ(withCopy.text, QStringLiteral("sk-legacy-copy"));
    EXPECT_EQ(openai.readAPIKey().text, QStringLiteral("sk-legacy-copy"));
    EXPECT_EQ(Settings::string(legacy), QStringLiteral(" sk-legacy-copy "));
    resetProviderEnvironment();
}

// No session bus at all: none found (no address, no bus in the runtime
// folder, no X display to look further), or the address the application
// gives when it found none. Neither is a keyring that could not be read.
class KeyStoreWithoutSessionBus : public ::testing::TestWithParam<const char *> {};

TEST_P(KeyStoreWithoutSessionBus, EveryOperationSaysNoKeyringServiceRuns)
{
    if (handedToAProcessOfItsOwn())
        return;
    useNoSessionBus();
    const char *address = GetParam();
    if (*address)
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    resetProviderEnvironment();
    KeyStore::shared().setBackend(makeSecretServiceBackend(std::chrono::seconds(10)));
    // D-Bus's words, for the log: it found no bus, or was told of none.
    expectNoKeyringService(QStringLiteral("anthropic"), *address ? QStringLiteral("no session bus: Could not parse server address")
                                                                 : QStringLiteral("no session bus: Unable to autolaunch"));
    resetProviderEnvironment();
}

INSTANTIATE_TEST_SUITE_P(NoneFoundOrNoneGiven, KeyStoreWithoutSessionBus, ::testing::Values("", "disabled:"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(*info.param ? "DisabledAddress" : "NoAddress");
                         });

// A process that ends while a key is being read: the key store's thread has
// ended once the application object is gone, before the exit handlers take
// Qt's D-Bus apart under a job still answering (which crashed the process on
// its way out now and then). The child checks from an exit handler, which
// runs after main has returned.
TEST(KeyStoreAtExit, ItsThreadHasEndedBeforeTheExitHandlersRun)
{
    if (const QString missing = ownKeyringMissing(); !missing.isEmpty())
        GTEST_SKIP() << "no keyring of the test's own: " << missing.toStdString();
    const auto [code, output] = runThisTestInChild(QStringLiteral("KeyStoreAtExitChild.*"), {});
    EXPECT_EQ(code, 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
}

namespace {

bool keyStoreThreadRuns()
{
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (name.open(QIODevice::ReadOnly) && name.readAll().trimmed() == "KeyStore")
            return true;
    }
    return false;
}

// Whether the key store's thread runs, once it does as `expected` or 3 s have
// passed: a thread takes its name once it runs, and Qt's threads are detached,
// so one told to end leaves /proc a moment later.
bool keyStoreThreadRunsSettled(bool expected)
{
    QElapsedTimer waited;
    waited.start();
    while (keyStoreThreadRuns() != expected && waited.elapsed() < 3000)
        QThread::msleep(10);
    return keyStoreThreadRuns();
}

} // namespace

TEST(KeyStoreAtExitChild, DISABLED_EndsWhileAKeyIsRead)
{
    ASSERT_TRUE(useOwnKeyring());
    // Kept to the end, as the application's own backend is.
    KeyStoreBackend *backend = makeSecretServiceBackend(std::chrono::seconds(10)).release();
    // A key never stored: its read is followed by the check that nothing is locked.
    backend->start(KeyStoreBackend::Operation::read, QStringLiteral("never-stored"), {}, [](const auto &) {});
    ASSERT_TRUE(keyStoreThreadRunsSettled(true));
    std::atexit([] {
        if (keyStoreThreadRunsSettled(false)) {
            std::fputs("the key store's thread still runs at exit\n", stderr);
            std::_Exit(3);
        }
    });
}

// A keyring locked while no unlock prompt can be shown (a private bus with no
// prompter): its items are there but cannot be read. That is a failed read,
// never "no key", and it is not kept: once the keyring is unlocked the key is
// read again. Removing an item it keeps locked fails too (libsecret reports
// such a removal done while the item stays), and so does a write, new item or
// not: each says the keyring is locked, in the store's words rather than the
// keyring's ("Cannot create an item in a locked collection").
TEST(KeyStoreWithLockedKeyring, ItemsItKeepsLockedAreUnreadableUntilItIsUnlocked)
{
    if (handedToAProcessOfItsOwn())
        return;
    // Both kept until the process ends: the keyring's client library ends it when its bus goes.
    ASSERT_TRUE((new PrivateSessionBus)->isRunning());
    const PrivateSecretService &secrets = *new PrivateSecretService;
    ASSERT_TRUE(secrets.isReady());
    resetProviderEnvironment();
    KeyStore &store = KeyStore::shared();
    store.setBackend(makeSecretServiceBackend(std::chrono::seconds(10)));
    ASSERT_TRUE(awaitTask(store.writeAsync(QStringLiteral("openai"), QStringLiteral("sk-locked-away"))));
    ASSERT_TRUE(secrets.lock());
    store.clearCache(); // as a process started after the lock

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round); // the second round: nothing of the first was kept
        const KeyRead read = awaitTask(store.readAsync(QStringLiteral("openai")));
        EXPECT_EQ(read.status, KeyRead::failed);
        EXPECT_EQ(read.error, QStringLiteral("the keyring is locked"));
        EXPECT_EQ(store.read(QStringLiteral("openai")).status, KeyRead::failed);
    }
    // An account with no item at all is still no key.
    EXPECT_EQ(awaitTask(store.readAsync(QStringLiteral("gemini"))).status, KeyRead::none);
    // Neither a removal nor a write gets through, and each says why; the item is kept.
    const QString locked = QStringLiteral("the keyring is locked");
    const struct {
        const char *what;
        std::function<KeyWrite()> change;
    } refused[] = {
        {"removal", [&] { return awaitTask(store.removeAsync(QStringLiteral("openai"))); }},
        {"blocking removal", [&] { return store.remove(QStringLiteral("openai")); }},
        {"write over the item", [&] { return awaitTask(store.writeAsync(QStringLiteral("openai"), QStringLiteral("sk-other"))); }},
        {"blocking write", [&] { return store.write(QStringLiteral("openai"), QStringLiteral("sk-other")); }},
        {"write of a new item", [&] { return awaitTask(store.writeAsync(QStringLiteral("gemini"), QStringLiteral("AIza-new"))); }},
        {"a provider's key", [] { return awaitTask(Provider(Provider::gemini).setAPIKeyAsync(QStringLiteral("AIza-typed"))); }},
    };
    for (const auto &change : refused) {
        SCOPED_TRACE(change.what);
        const KeyWrite result = change.change();
        EXPECT_FALSE(result.done);
        EXPECT_EQ(result.error, locked) << result.error.toStdString();
    }
    EXPECT_EQ(awaitTask(store.readAsync(QStringLiteral("openai"))).status, KeyRead::failed);

    ASSERT_TRUE(secrets.unlock());
    const KeyRead unlocked = awaitTask(store.readAsync(QStringLiteral("openai")));
    EXPECT_EQ(unlocked.status, KeyRead::key);
    EXPECT_EQ(unlocked.text, QStringLiteral("sk-locked-away"));
    EXPECT_EQ(awaitTask(store.readAsync(QStringLiteral("gemini"))).status, KeyRead::none) << "a refused write stored nothing";
    EXPECT_TRUE(awaitTask(store.removeAsync(QStringLiteral("openai"))));
    store.clearCache();
    EXPECT_EQ(awaitTask(store.readAsync(QStringLiteral("openai"))).status, KeyRead::none);
    resetProviderEnvironment();
}

// A store that answers only when the test says so, in the order asked.
class DeferredBackend : public KeyStoreBackend {
public:
    struct Pending {
        Operation operation;
        QString account;
        QString value;
        Completion done;
    };
    std::shared_ptr<std::deque<Pending>> pending = std::make_shared<std::deque<Pending>>();

    Result read(const QString &) override { return {Result::failed, {}, QStringLiteral("blocking use")}; }
    Result write(const QString &, const QString &) override { return {Result::failed, {}, QStringLiteral("blocking use")}; }
    Result remove(const QString &) override { return {Result::failed, {}, QStringLiteral("blocking use")}; }
    void start(Operation operation, const QString &account, const QString &value, Completion done) override
    {
        pending->push_back({operation, account, value, std::move(done)});
    }
};

TEST(KeyStoreOrderTest, OnlyTheLatestChangeDecidesWhatIsCached)
{
    using Result = KeyStoreBackend::Result;
    using Operation = KeyStoreBackend::Operation;
    auto backend = std::make_unique<DeferredBackend>();
    const auto pending = backend->pending;
    KeyStore &store = KeyStore::shared();
    store.setBackend(std::move(backend));
    const auto answer = [&](Result::Status status, const QString &value = {}) {
        ASSERT_FALSE(pending->empty());
        const DeferredBackend::Pending next = pending->front();
        pending->pop_front();
        next.done(Result{status, value, {}});
    };

    // A read answered after a newer write started: its older value is not cached.
    auto read = store.readAsync(QStringLiteral("a"));
    auto write = store.writeAsync(QStringLiteral("a"), QStringLiteral("new"));
    ASSERT_EQ(pending->size(), 2u);
    EXPECT_EQ(pending->at(1).operation, Operation::write);
    answer(Result::ok, QStringLiteral("old"));
    answer(Result::ok);
    EXPECT_EQ(awaitTask(std::move(read)).value(), QStringLiteral("old"));
    EXPECT_TRUE(awaitTask(std::move(write)));
    EXPECT_EQ(awaitTask(store.readAsync(QStringLiteral("a"))).value(), QStringLiteral("new"));
    EXPECT_TRUE(pending->empty()); // served from the cache

    // Two writes: the first confirmed after the second started leaves the cache
    // to the second; a refused last write leaves nothing cached, so the next
    // read asks the store.
    auto first = store.writeAsync(QStringLiteral("a"), QStringLiteral("one"));
    auto second = store.writeAsync(QStringLiteral("a"), QStringLiteral("two"));
    answer(Result::ok);
    answer(Result::failed);
    EXPECT_TRUE(awaitTask(std::move(first)));
    EXPECT_FALSE(awaitTask(std::move(second)));
    auto reread = store.readAsync(QStringLiteral("a"));
    ASSERT_EQ(pending->size(), 1u);
    answer(Result::ok, QStringLiteral("one"));
    EXPECT_EQ(awaitTask(std::move(reread)).value(), QStringLiteral("one"));

    // A removal confirmed last makes the key absent without asking again.
    auto removal = store.removeAsync(QStringLiteral("a"));
    answer(Result::notFound);
    EXPECT_TRUE(awaitTask(std::move(removal)));
    EXPECT_EQ(awaitTask(store.readAsync(QStringLiteral("a"))).status, KeyRead::none);
    EXPECT_TRUE(pending->empty());
    resetProviderEnvironment();
}

// The move of an older key writes on the strength of a read: once the account
// changed after that read, the write is dropped, on both roads.
TEST(KeyStoreOrderTest, AWriteBasedOnAnOlderReadIsDroppedOnceTheAccountChanged)
{
    const auto keys = resetProviderEnvironment();
    KeyStore &store = KeyStore::shared();
    const KeyRead before = store.read(QStringLiteral("a"));
    ASSERT_EQ(before.status, KeyRead::none);
    ASSERT_TRUE(store.write(QStringLiteral("a"), QStringLiteral("typed")));
    EXPECT_FALSE(store.writeUnlessChanged(QStringLiteral("a"), QStringLiteral("moved"), before));
    EXPECT_FALSE(awaitTask(store.writeUnlessChangedAsync(QStringLiteral("a"), QStringLiteral("moved"), before)));
    EXPECT_EQ(keys->items.value(QStringLiteral("a")), QStringLiteral("typed"));
    EXPECT_EQ(keys->writes, 1);

    const KeyRead now = store.read(QStringLiteral("a")); // from the cache, just as current
    EXPECT_TRUE(awaitTask(store.writeUnlessChangedAsync(QStringLiteral("a"), QStringLiteral("moved"), now)));
    EXPECT_EQ(keys->items.value(QStringLiteral("a")), QStringLiteral("moved"));
    resetProviderEnvironment();
}

} // namespace
