#include "Services/KeyStore.h"

#include "Platform/FileLogger.h"

#include <QPromise>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

#include <QCoroFuture>

#include <deque>
#include <future>

#include <qt6keychain/keychain.h>

namespace {

using Result = KeyStoreBackend::Result;

// Ends the keychain thread as the application object goes, before the
// process's exit handlers take Qt's D-Bus apart: a job still answering then
// (a read's check that nothing is locked sends a call of its own) crashed the
// process on its way out. Jobs not yet answered are given up with it.
void stopKeychainThread();

// QtKeychain keeps process-wide state on the thread of its first job, so all
// jobs of every backend run on one thread that lives until the application
// object goes.
QThread *keychainThread()
{
    static QThread *thread = [] {
        // Qt's D-Bus keeps its connections on a thread of its own, which is
        // made by the first thread to ask for the session bus and ends with
        // the process. Made from here, a thread that is never stopped, its end
        // freed what this thread had allocated and the process died on exit
        // ("free(): invalid pointer"); the thread that makes the key store's
        // thread makes it instead.
        QDBusConnection::sessionBus();
        auto *t = new QThread;
        t->setObjectName(QStringLiteral("KeyStore"));
        t->start();
        qAddPostRoutine(stopKeychainThread);
        return t;
    }();
    return thread;
}

void stopKeychainThread()
{
    QThread *thread = keychainThread();
    thread->quit();
    // A job blocked inside the keyring library must not hold the exit up.
    if (!thread->wait(QDeadlineTimer(std::chrono::seconds(2))))
        FileLogger::log(QStringLiteral("🔑 Key store: its thread did not end in time at exit"));
}

QKeychain::Job *makeJob(KeyStoreBackend::Operation operation, const QString &account, const QString &value)
{
    const QString service = QString::fromLatin1(KeyStore::serviceName);
    QKeychain::Job *job = nullptr;
    switch (operation) {
    case KeyStoreBackend::Operation::read: job = new QKeychain::ReadPasswordJob(service); break;
    case KeyStoreBackend::Operation::write: {
        auto *writer = new QKeychain::WritePasswordJob(service);
        writer->setTextData(value);
        job = writer;
        break;
    }
    case KeyStoreBackend::Operation::remove: job = new QKeychain::DeletePasswordJob(service); break;
    }
    job->setKey(account);
    job->setAutoDelete(true);
    // Never store a key in clear text when the Secret Service is missing.
    job->setInsecureFallback(false);
    return job;
}

Result resultOf(QKeychain::Job *finished)
{
    Result result;
    if (finished->error() == QKeychain::NoError) {
        result.status = Result::ok;
        if (auto *reader = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
            result.value = reader->textData();
    } else if (finished->error() == QKeychain::EntryNotFound) {
        result.status = Result::notFound;
    } else {
        result.status = Result::failed;
        result.error = finished->errorString();
    }
    return result;
}

// Sends `call` on the session bus and gives `done` the reply, on the context's thread.
void callOnBus(const QDBusMessage &call, QObject *context, std::chrono::milliseconds timeout,
               const std::function<void(const QDBusMessage &)> &done)
{
    const QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, int(timeout.count()));
    auto *watcher = new QDBusPendingCallWatcher(pending, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, done] {
        watcher->deleteLater();
        done(watcher->reply());
    });
}

// Sends `call` to the Secret Service and gives `done`, on the context's thread,
// the reason `interpret` finds in the reply for failing, if any.
void askSecretService(const QDBusMessage &call, QObject *context, std::chrono::milliseconds timeout,
                      const std::function<std::optional<QString>(const QDBusMessage &)> &interpret,
                      const std::function<void(const std::optional<QString> &)> &done)
{
    callOnBus(call, context, timeout, [interpret, done](const QDBusMessage &reply) { done(interpret(reply)); });
}

// A reply that says nobody on the bus answers for the name called, nor can be
// started for it; or that there is no bus at all.
bool nobodyAnswers(const QDBusMessage &reply)
{
    return reply.type() == QDBusMessage::ErrorMessage
           && (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
               || !QDBusConnection::sessionBus().isConnected());
}

const QString secretsName = QString::fromLatin1(KeyStore::secretServiceBusName);

// libsecret answers a read of an item in a locked keyring whose unlock prompt
// cannot be shown (or was dismissed) with no item at all, and a removal of it
// with success while the item stays. So "no item" and "removed" are believed
// only when the Secret Service holds no locked item of the account; `done`
// gets why they are not, on the context's thread.
void checkNothingLocked(const QString &account, QObject *context, std::chrono::milliseconds timeout,
                        const std::function<void(const std::optional<QString> &)> &done)
{
    using Attributes = QMap<QString, QString>;
    static const bool registered = [] {
        qDBusRegisterMetaType<Attributes>();
        return true;
    }();
    Q_UNUSED(registered);
    QDBusMessage search = QDBusMessage::createMethodCall(secretsName, QStringLiteral("/org/freedesktop/secrets"),
                                                         QStringLiteral("org.freedesktop.Secret.Service"),
                                                         QStringLiteral("SearchItems"));
    // The attributes QtKeychain gives every item it stores.
    const Attributes attributes{{QStringLiteral("server"), QString::fromLatin1(KeyStore::serviceName)},
                                {QStringLiteral("user"), account}};
    search << QVariant::fromValue(attributes);
    const auto lockedItems = [](const QDBusMessage &reply) -> std::optional<QString> {
        if (reply.type() != QDBusMessage::ReplyMessage) {
            // With no Secret Service on the bus QtKeychain answered from another
            // store (KWallet), whose answer stands.
            if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown"))
                return std::nullopt;
            return QStringLiteral("the Secret Service could not be searched: ") + reply.errorMessage();
        }
        const auto locked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().value(1));
        if (locked.isEmpty())
            return std::nullopt;
        return QString::fromLatin1(KeyStore::lockedError);
    };
    askSecretService(search, context, timeout, lockedItems, done);
}

// Whether QtKeychain has a keyring service to talk to: a session bus, and on
// it a Secret Service (running, or started on demand) or, on a KDE desktop,
// KWallet. `done` gets, on the context's thread, KeyStore::noServiceError when
// it has none.
void checkKeyringReachable(QObject *context, std::chrono::milliseconds timeout,
                           const std::function<void(const std::optional<QString> &)> &done)
{
    const auto reachable = [done](bool found) {
        done(found ? std::nullopt : std::optional<QString>(QString::fromLatin1(KeyStore::noServiceError)));
    };
    if (!QDBusConnection::sessionBus().isConnected()) {
        reachable(false);
        return;
    }
    const QDBusMessage ping = QDBusMessage::createMethodCall(secretsName, QStringLiteral("/org/freedesktop/secrets"),
                                                             QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    callOnBus(ping, context, timeout, [context, timeout, reachable](const QDBusMessage &reply) {
        if (!nobodyAnswers(reply)) {
            reachable(true);
            return;
        }
        const QDBusMessage names = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
            QStringLiteral("ListNames"));
        callOnBus(names, context, timeout, [reachable](const QDBusMessage &listed) {
            if (listed.type() != QDBusMessage::ReplyMessage) {
                reachable(QDBusConnection::sessionBus().isConnected());
                return;
            }
            reachable(KeyStore::keyringServiceAmong(listed.arguments().value(0).toStringList()));
        });
    });
}

// A refused write comes with the keyring's own words (gnome-keyring: "Cannot
// create an item in a locked collection"), which other keyrings put otherwise.
// libsecret stores into the default collection: when that is locked, the
// reason is KeyStore::lockedError; when no keyring service runs, nor can be
// started, KeyStore::noServiceError; otherwise the keyring's words stand.
void checkDefaultCollectionUnlocked(QObject *context, std::chrono::milliseconds timeout,
                                    const std::function<void(const std::optional<QString> &)> &done)
{
    QDBusMessage get = QDBusMessage::createMethodCall(secretsName, QStringLiteral("/org/freedesktop/secrets/aliases/default"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    callOnBus(get, context, timeout, [context, timeout, done](const QDBusMessage &reply) {
        if (nobodyAnswers(reply)) {
            checkKeyringReachable(context, timeout, done);
            return;
        }
        const bool locked = reply.type() == QDBusMessage::ReplyMessage
                            && qdbus_cast<QDBusVariant>(reply.arguments().value(0)).variant().toBool();
        done(locked ? std::optional<QString>(QString::fromLatin1(KeyStore::lockedError)) : std::nullopt);
    });
}

const char *operationName(KeyStoreBackend::Operation operation)
{
    switch (operation) {
    case KeyStoreBackend::Operation::read: return "read";
    case KeyStoreBackend::Operation::write: return "write";
    case KeyStoreBackend::Operation::remove: return "removal";
    }
    return "";
}

// The jobs of one backend, one at a time in the order they were started, so a
// later write can never be overtaken by an earlier one. Touched only on the
// keychain thread, apart from creation.
struct JobQueue {
    QObject *context = new QObject;
    std::deque<std::function<void()>> waiting;
    bool busy = false;

    JobQueue() { context->moveToThread(keychainThread()); }
    ~JobQueue() { context->deleteLater(); }
};

void startNext(const std::shared_ptr<JobQueue> &queue)
{
    if (queue->waiting.empty()) {
        queue->busy = false;
        return;
    }
    queue->busy = true;
    const std::function<void()> begin = std::move(queue->waiting.front());
    queue->waiting.pop_front();
    begin();
}

class SecretServiceBackend : public KeyStoreBackend {
public:
    explicit SecretServiceBackend(std::chrono::milliseconds timeout) : m_timeout(timeout) {}

    Result read(const QString &account) override { return wait(Operation::read, account, {}); }
    Result write(const QString &account, const QString &value) override { return wait(Operation::write, account, value); }
    Result remove(const QString &account) override { return wait(Operation::remove, account, {}); }

    void start(Operation operation, const QString &account, const QString &value, Completion done) override
    {
        if (keychainThread()->isFinished()) {
            done(Result{Result::failed, {}, QStringLiteral("the application is closing")});
            return;
        }
        const std::shared_ptr<JobQueue> queue = m_queue;
        const std::chrono::milliseconds timeout = m_timeout;
        QMetaObject::invokeMethod(
            queue->context, [=] {
                queue->waiting.push_back([=] { run(queue, operation, account, value, done, timeout); });
                if (!queue->busy)
                    startNext(queue);
            },
            Qt::QueuedConnection);
    }

private:
    // On the keychain thread: one job, answered once, by the job or by its time limit.
    static void run(const std::shared_ptr<JobQueue> &queue, Operation operation, const QString &account,
                    const QString &value, const Completion &done, std::chrono::milliseconds timeout)
    {
        auto answered = std::make_shared<bool>(false);
        // A failure is logged with the keyring's own words when the store's
        // reason replaces them: those are for the log, not for the screens.
        const auto answer = [queue, answered, done, operation, account](const Result &result, const QString &keyringSaid = {}) {
            if (*answered)
                return;
            *answered = true;
            if (result.status == Result::failed)
                FileLogger::log(QStringLiteral("🔑 Key store: %1 of \"%2\" failed: %3%4")
                                    .arg(QLatin1String(operationName(operation)), account, result.error,
                                         keyringSaid.isEmpty() || keyringSaid == result.error ? QString()
                                                                                              : QStringLiteral(" (") + keyringSaid + u')'));
            done(result);
            // The next job starts from the event loop, not inside this one's signal.
            QMetaObject::invokeMethod(
                queue->context, [queue] { startNext(queue); }, Qt::QueuedConnection);
        };
        // Without a session bus no keyring can be reached, and libsecret may
        // not even answer (its writes wait until the time limit): said at once.
        if (const QDBusConnection bus = QDBusConnection::sessionBus(); !bus.isConnected()) {
            answer(Result{Result::failed, {}, QString::fromLatin1(KeyStore::noServiceError)},
                   QStringLiteral("no session bus: ") + bus.lastError().message());
            return;
        }
        QKeychain::Job *job = makeJob(operation, account, value);
        QObject::connect(job, &QKeychain::Job::finished, queue->context,
                         [answer, operation, account, context = queue->context, timeout](QKeychain::Job *finished) {
                             const Result result = resultOf(finished);
                             const auto answerUnless = [answer, result](const std::optional<QString> &failure) {
                                 if (failure)
                                     answer(Result{Result::failed, {}, *failure}, result.error);
                                 else
                                     answer(result);
                             };
                             if (result.status == Result::failed) {
                                 // No keyring service: QtKeychain says so for KWallet; libsecret
                                 // gives GLib's words for a missing bus or service.
                                 if (finished->error() == QKeychain::NoBackendAvailable)
                                     answerUnless(QString::fromLatin1(KeyStore::noServiceError));
                                 else if (operation == Operation::write)
                                     checkDefaultCollectionUnlocked(context, timeout, answerUnless);
                                 else
                                     checkKeyringReachable(context, timeout, answerUnless);
                                 return;
                             }
                             const bool nothingLeft = operation == Operation::read ? result.status == Result::notFound
                                                                                   : operation == Operation::remove;
                             if (nothingLeft)
                                 checkNothingLocked(account, context, timeout, answerUnless);
                             else
                                 answer(result);
                         });
        QTimer::singleShot(timeout, queue->context, [answer] {
            answer(Result{Result::failed, {}, QStringLiteral("the Secret Service did not answer in time")});
        });
        job->start();
    }

    // The blocking forms wait on the caller's thread without running its event
    // loop; the margin only matters when the keychain thread itself stalls.
    Result wait(Operation operation, const QString &account, const QString &value)
    {
        auto promise = std::make_shared<std::promise<Result>>();
        std::future<Result> future = promise->get_future();
        start(operation, account, value, [promise](const Result &result) { promise->set_value(result); });
        if (future.wait_for(m_timeout + std::chrono::seconds(1)) != std::future_status::ready)
            return Result{Result::failed, {}, QStringLiteral("the Secret Service did not answer in time")};
        return future.get();
    }

    std::chrono::milliseconds m_timeout;
    std::shared_ptr<JobQueue> m_queue = std::make_shared<JobQueue>();
};

} // namespace

std::unique_ptr<KeyStoreBackend> makeSecretServiceBackend(std::chrono::milliseconds timeout)
{
    return std::make_unique<SecretServiceBackend>(timeout);
}

Result MemoryKeyStoreBackend::read(const QString &account)
{
    std::lock_guard lock(shared->mutex);
    ++shared->reads;
    if (shared->failReads)
        return {Result::failed, {}, QStringLiteral("read refused")};
    if (!shared->items.contains(account))
        return {Result::notFound, {}, {}};
    return {Result::ok, shared->items.value(account), {}};
}

Result MemoryKeyStoreBackend::write(const QString &account, const QString &value)
{
    std::lock_guard lock(shared->mutex);
    ++shared->writes;
    if (shared->failWrites)
        return {Result::failed, {}, QStringLiteral("write refused")};
    shared->items.insert(account, value);
    return {Result::ok, {}, {}};
}

Result MemoryKeyStoreBackend::remove(const QString &account)
{
    std::lock_guard lock(shared->mutex);
    ++shared->writes;
    if (shared->failWrites)
        return {Result::failed, {}, QStringLiteral("write refused")};
    shared->items.remove(account);
    return {Result::ok, {}, {}};
}

KeyStore::KeyStore() = default;

bool KeyStore::keyringServiceAmong(const QStringList &busNames)
{
    for (const char *name : {secretServiceBusName, "org.kde.kwalletd6", "org.kde.kwalletd5"}) {
        if (busNames.contains(QLatin1String(name)))
            return true;
    }
    return false;
}

KeyStore &KeyStore::shared()
{
    static KeyStore *store = new KeyStore; // never destroyed: keys may be read during shutdown
    return *store;
}

void KeyStoreBackend::start(Operation operation, const QString &account, const QString &value, Completion done)
{
    switch (operation) {
    case Operation::read: done(read(account)); return;
    case Operation::write: done(write(account, value)); return;
    case Operation::remove: done(remove(account)); return;
    }
}

std::shared_ptr<KeyStoreBackend> KeyStore::backendLocked()
{
    if (!m_backend)
        m_backend = makeSecretServiceBackend();
    return m_backend;
}

void KeyStore::setBackend(std::unique_ptr<KeyStoreBackend> backend)
{
    std::lock_guard lock(m_mutex);
    m_backend = std::move(backend);
    m_cache.clear();
}

QFuture<KeyStore::Result> KeyStore::startLocked(Operation operation, const QString &account, const QString &value)
{
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    backendLocked()->start(operation, account, value, [promise](const Result &result) {
        promise->addResult(result);
        promise->finish();
    });
    return future;
}

KeyRead KeyStore::cached(const std::optional<QString> &entry, quint64 change)
{
    return entry ? KeyRead{KeyRead::key, *entry, {}, change} : KeyRead{KeyRead::none, {}, {}, change};
}

KeyRead KeyStore::finishRead(const QString &account, quint64 change, const Result &result)
{
    std::lock_guard lock(m_mutex);
    if (result.status == Result::ok)
        m_seen.insert(account, result.value);
    // A change started after this read makes its answer stale: it is not cached.
    if (m_changes.value(account) == change) {
        if (result.status == Result::ok)
            m_cache.insert(account, result.value);
        else if (result.status == Result::notFound)
            m_cache.insert(account, std::nullopt);
        // A failed read is not cached: the next read asks again.
    }
    switch (result.status) {
    case Result::ok: return {KeyRead::key, result.value, {}, change};
    case Result::notFound: return {KeyRead::none, {}, {}, change};
    case Result::failed: break;
    }
    return {KeyRead::failed, {}, result.error.isEmpty() ? QStringLiteral("the Secret Service gave no reason") : result.error, change};
}

std::optional<quint64> KeyStore::beginChangeLocked(const QString &account, Operation operation, const QString &value,
                                                   std::optional<quint64> onlyAt)
{
    quint64 &changes = m_changes[account];
    if (onlyAt && changes != *onlyAt)
        return std::nullopt;
    if (operation == Operation::write)
        m_seen.insert(account, value);
    m_cache.remove(account); // reads now wait for the store's answer
    return ++changes;
}

KeyWrite KeyStore::finishChange(const QString &account, quint64 change, Operation operation, const QString &value,
                                const Result &result)
{
    const bool done = operation == Operation::write ? result.status == Result::ok : result.status != Result::failed;
    std::lock_guard lock(m_mutex);
    // Only the latest change decides what the cache holds.
    if (m_changes.value(account) == change) {
        if (!done)
            m_cache.remove(account);
        else if (operation == Operation::write)
            m_cache.insert(account, value);
        else
            m_cache.insert(account, std::nullopt);
    }
    if (done)
        return {true, {}};
    return {false, result.error.isEmpty() ? QStringLiteral("the Secret Service gave no reason") : result.error};
}

KeyRead KeyStore::read(const QString &account)
{
    std::shared_ptr<KeyStoreBackend> backend;
    quint64 change = 0;
    {
        std::lock_guard lock(m_mutex);
        change = m_changes.value(account);
        if (auto it = m_cache.constFind(account); it != m_cache.cend())
            return cached(*it, change);
        backend = backendLocked();
    }
    return finishRead(account, change, backend->read(account));
}

KeyWrite KeyStore::changedMeanwhile()
{
    return {false, QStringLiteral("the key was changed after it was read")};
}

KeyWrite KeyStore::makeChange(Operation operation, const QString &account, const QString &value, std::optional<quint64> onlyAt)
{
    std::shared_ptr<KeyStoreBackend> backend;
    quint64 change = 0;
    {
        std::lock_guard lock(m_mutex);
        const std::optional<quint64> started = beginChangeLocked(account, operation, value, onlyAt);
        if (!started)
            return changedMeanwhile();
        change = *started;
        backend = backendLocked();
    }
    const Result result = operation == Operation::write ? backend->write(account, value) : backend->remove(account);
    return finishChange(account, change, operation, value, result);
}

KeyWrite KeyStore::write(const QString &account, const QString &value)
{
    return makeChange(Operation::write, account, value, std::nullopt);
}

KeyWrite KeyStore::writeUnlessChanged(const QString &account, const QString &value, const KeyRead &basis)
{
    return makeChange(Operation::write, account, value, basis.changesBefore);
}

KeyWrite KeyStore::remove(const QString &account)
{
    return makeChange(Operation::remove, account, QString(), std::nullopt);
}

QCoro::Task<KeyRead> KeyStore::readAsync(QString account)
{
    QFuture<Result> reading;
    quint64 change = 0;
    {
        std::lock_guard lock(m_mutex);
        change = m_changes.value(account);
        if (auto it = m_cache.constFind(account); it != m_cache.cend())
            co_return cached(*it, change);
        reading = startLocked(Operation::read, account, QString());
    }
    const Result result = co_await reading;
    co_return finishRead(account, change, result);
}

QCoro::Task<KeyWrite> KeyStore::makeChangeAsync(Operation operation, QString account, QString value, std::optional<quint64> onlyAt)
{
    QFuture<Result> changing;
    quint64 change = 0;
    {
        std::lock_guard lock(m_mutex);
        const std::optional<quint64> started = beginChangeLocked(account, operation, value, onlyAt);
        if (!started)
            co_return changedMeanwhile();
        change = *started;
        changing = startLocked(operation, account, value);
    }
    const Result result = co_await changing;
    co_return finishChange(account, change, operation, value, result);
}

QCoro::Task<KeyWrite> KeyStore::writeAsync(QString account, QString value)
{
    return makeChangeAsync(Operation::write, std::move(account), std::move(value), std::nullopt);
}

QCoro::Task<KeyWrite> KeyStore::writeUnlessChangedAsync(QString account, QString value, KeyRead basis)
{
    return makeChangeAsync(Operation::write, std::move(account), std::move(value), basis.changesBefore);
}

QCoro::Task<KeyWrite> KeyStore::removeAsync(QString account)
{
    return makeChangeAsync(Operation::remove, std::move(account), QString(), std::nullopt);
}

void KeyStore::clearCache()
{
    std::lock_guard lock(m_mutex);
    m_cache.clear();
}

QString KeyStore::redact(QString text) const
{
    static const QString mask = QStringLiteral("[redacted]");
    {
        std::lock_guard lock(m_mutex);
        for (const QString &key : m_seen) {
            for (const QString &form : {key, key.trimmed()}) {
                // Very short texts would mask ordinary words; real keys are long.
                if (form.size() >= 8)
                    text.replace(form, mask);
            }
        }
    }
    static const QRegularExpression queryKey(QStringLiteral("([?&](?:key|api_key|apikey|token)=)[^&#\\s\"']+"),
                                             QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression bearer(QStringLiteral("(Bearer\\s+)[^\\s\"',]+"), QRegularExpression::CaseInsensitiveOption);
    text.replace(queryKey, QStringLiteral("\\1") + mask);
    text.replace(bearer, QStringLiteral("\\1") + mask);
    return text;
}
