#pragma once

#include <QHash>
#include <QString>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

// Where provider API keys are kept: the Secret Service, one item per provider
// under the service "Quenlo" with the provider's raw value as the account.
// There is no plain-text fallback.
class KeyStoreBackend {
public:
    struct Result {
        enum Status { ok, notFound, failed };
        Status status = failed;
        QString value; // the stored text, for a successful read
        QString error; // why it failed
    };

    virtual ~KeyStoreBackend() = default;
    virtual Result read(const QString &account) = 0;
    virtual Result write(const QString &account, const QString &value) = 0;
    virtual Result remove(const QString &account) = 0;
};

// The Secret Service through QtKeychain. Its jobs are asynchronous, so they run
// on a worker thread of their own while the caller waits, at most `timeout`;
// the caller's event loop is never re-entered.
std::unique_ptr<KeyStoreBackend> makeSecretServiceBackend(std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Keys in memory only: for tests of the logic above the store.
class MemoryKeyStoreBackend : public KeyStoreBackend {
public:
    Result read(const QString &account) override;
    Result write(const QString &account, const QString &value) override;
    Result remove(const QString &account) override;

    // Shared with the test that installed the backend.
    struct Shared {
        std::mutex mutex;
        QHash<QString, QString> items;
        bool failWrites = false;
        bool failReads = false;
        int reads = 0;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

// Callers read keys synchronously (`Provider.apiKey`), so reads go through a
// cache that every successful write keeps current. Safe from any thread.
class KeyStore {
public:
    static constexpr auto serviceName = "Quenlo";

    static KeyStore &shared();

    // Replaces the backend (tests) and forgets the cache.
    void setBackend(std::unique_ptr<KeyStoreBackend> backend);

    // The stored text, or none when there is no item or it cannot be read.
    std::optional<QString> read(const QString &account);
    // True once the backend confirmed the write; the cache changes only then.
    bool write(const QString &account, const QString &value);
    // True when the item is gone (also when there was none).
    bool remove(const QString &account);
    void clearCache();

    // The text with every key this process has seen replaced by "[redacted]",
    // and with the values of key-like query parameters and authorisation
    // headers masked too. Used on every error text built from network replies.
    QString redact(QString text) const;

private:
    KeyStore();
    KeyStoreBackend &backend();

    mutable std::mutex m_mutex;
    std::unique_ptr<KeyStoreBackend> m_backend;
    QHash<QString, std::optional<QString>> m_cache; // absent entry: not known yet
    QHash<QString, QString> m_seen;                  // account -> last key text seen, for redaction
};
