#include "Services/KeyStore.h"

#include <QRegularExpression>
#include <QThread>

#include <future>

#include <qt6keychain/keychain.h>

namespace {

using Result = KeyStoreBackend::Result;

// QtKeychain keeps process-wide state on the thread of its first job, so all
// jobs of every backend run on one thread that lives as long as the process.
QThread *keychainThread()
{
    static QThread *thread = [] {
        auto *t = new QThread;
        t->setObjectName(QStringLiteral("KeyStore"));
        t->start();
        return t;
    }();
    return thread;
}

class SecretServiceBackend : public KeyStoreBackend {
public:
    explicit SecretServiceBackend(std::chrono::milliseconds timeout) : m_timeout(timeout)
    {
        m_context = new QObject;
        m_context->moveToThread(keychainThread());
    }

    ~SecretServiceBackend() override
    {
        m_context->deleteLater();
    }

    Result read(const QString &account) override
    {
        return run([account] {
            auto *job = new QKeychain::ReadPasswordJob(QString::fromLatin1(KeyStore::serviceName));
            job->setKey(account);
            return job;
        });
    }

    Result write(const QString &account, const QString &value) override
    {
        return run([account, value] {
            auto *job = new QKeychain::WritePasswordJob(QString::fromLatin1(KeyStore::serviceName));
            job->setKey(account);
            job->setTextData(value);
            return job;
        });
    }

    Result remove(const QString &account) override
    {
        return run([account] {
            auto *job = new QKeychain::DeletePasswordJob(QString::fromLatin1(KeyStore::serviceName));
            job->setKey(account);
            return job;
        });
    }

private:
    template<typename MakeJob>
    Result run(MakeJob makeJob)
    {
        auto promise = std::make_shared<std::promise<Result>>();
        std::future<Result> future = promise->get_future();
        QMetaObject::invokeMethod(m_context, [makeJob, promise] {
            QKeychain::Job *job = makeJob();
            job->setAutoDelete(true);
            // Never store a key in clear text when the Secret Service is missing.
            job->setInsecureFallback(false);
            QObject::connect(job, &QKeychain::Job::finished, job, [promise](QKeychain::Job *finished) {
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
                promise->set_value(result);
            });
            job->start();
        }, Qt::QueuedConnection);
        if (future.wait_for(m_timeout) != std::future_status::ready)
            return Result{Result::failed, {}, QStringLiteral("the Secret Service did not answer in time")};
        return future.get();
    }

    std::chrono::milliseconds m_timeout;
    QObject *m_context = nullptr;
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
    if (shared->failWrites)
        return {Result::failed, {}, QStringLiteral("write refused")};
    shared->items.insert(account, value);
    return {Result::ok, {}, {}};
}

Result MemoryKeyStoreBackend::remove(const QString &account)
{
    std::lock_guard lock(shared->mutex);
    if (shared->failWrites)
        return {Result::failed, {}, QStringLiteral("write refused")};
    shared->items.remove(account);
    return {Result::ok, {}, {}};
}

KeyStore::KeyStore() = default;

KeyStore &KeyStore::shared()
{
    static KeyStore *store = new KeyStore; // never destroyed: keys may be read during shutdown
    return *store;
}

KeyStoreBackend &KeyStore::backend()
{
    if (!m_backend)
        m_backend = makeSecretServiceBackend();
    return *m_backend;
}

void KeyStore::setBackend(std::unique_ptr<KeyStoreBackend> backend)
{
    std::lock_guard lock(m_mutex);
    m_backend = std::move(backend);
    m_cache.clear();
}

std::optional<QString> KeyStore::read(const QString &account)
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_cache.constFind(account); it != m_cache.cend())
        return *it;
    const Result result = backend().read(account);
    switch (result.status) {
    case Result::ok:
        m_cache.insert(account, result.value);
        m_seen.insert(account, result.value);
        return result.value;
    case Result::notFound:
        m_cache.insert(account, std::nullopt);
        return std::nullopt;
    case Result::failed:
        break; // not cached: the next read asks again
    }
    return std::nullopt;
}

bool KeyStore::write(const QString &account, const QString &value)
{
    std::lock_guard lock(m_mutex);
    m_seen.insert(account, value);
    if (backend().write(account, value).status != Result::ok) {
        m_cache.remove(account);
        return false;
    }
    m_cache.insert(account, value);
    return true;
}

bool KeyStore::remove(const QString &account)
{
    std::lock_guard lock(m_mutex);
    const Result result = backend().remove(account);
    if (result.status == Result::failed) {
        m_cache.remove(account);
        return false;
    }
    m_cache.insert(account, std::nullopt);
    return true;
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
