#pragma once

#include <QFuture>
#include <QHash>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// Where provider API keys are kept: the Secret Service, one item per provider
// under the service "Quenlo" with the provider's raw value as the account.
// There is no plain-text fallback.
class KeyStoreBackend {
public:
    struct Result {
        enum Status { ok,
                      notFound,
                      failed };
        Status status = failed;
        QString value; // the stored text, for a successful read
        QString error; // why it failed
    };

    enum class Operation { read,
                           write,
                           remove };
    using Completion = std::function<void(const Result &)>;

    virtual ~KeyStoreBackend() = default;
    // Blocking forms: the caller waits for the answer.
    virtual Result read(const QString &account) = 0;
    virtual Result write(const QString &account, const QString &value) = 0;
    virtual Result remove(const QString &account) = 0;
    // Starts one operation and calls `done` exactly once with its result, on
    // any thread. Operations are carried out in the order they were started.
    // The default runs the blocking form at once (for stores that answer at once).
    virtual void start(Operation operation, const QString &account, const QString &value, Completion done);
};

// The Secret Service through QtKeychain. Its jobs run one after the other, in
// the order they were started, on one worker thread of their own; each gets
// at most `timeout`. The blocking forms wait for their job without re-entering
// the caller's event loop; `start` never waits. An item the keyring keeps
// locked is never reported as absent: reading it, or removing it, fails with
// the reason KeyStore::lockedError, and so does a write the keyring refuses
// because it is locked. Without a keyring service (no session bus, or neither
// a Secret Service nor KWallet on it) every operation fails with the reason
// KeyStore::noServiceError. A failure is logged, with the keyring's own words
// (GLib's, D-Bus's) where the reason given replaces them.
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
        int writes = 0; // writes and removals asked for, refused ones too
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

// What reading a key found: the stored text, no key, or a store that could not
// be read. A failed read says nothing about the key: it may well be stored.
struct KeyRead {
    enum Status { key,
                  none,
                  failed };
    Status status = none;
    QString text;  // the key, when status is `key`
    QString error; // why the read failed, when status is `failed`
    // The account's changes started before the read: a write made because of
    // what it found (the move of an older clear-text key) waits for no change
    // made since, and is dropped when one was (KeyStore::writeUnlessChanged).
    quint64 changesBefore = 0;

    // The key when one was read; none both for no key and for a failed read.
    std::optional<QString> value() const { return status == key ? std::optional<QString>(text) : std::nullopt; }
    // Whether the read failed because no keyring service runs.
    bool noKeyring() const;
};

// What a write or removal of a key came to: done, or refused with the reason.
// Tests as a bool (done), so a caller that only asks whether it went through
// reads it as before.
struct KeyWrite {
    bool done = false;
    QString error; // why it was not done

    explicit operator bool() const { return done; }
    // Whether it was refused because no keyring service runs.
    bool noKeyring() const;
};

// Reads go through a cache that every successful write keeps current. The
// asynchronous forms keep the calling thread free while the Secret Service
// answers (it may take seconds); the main thread uses only those. Changes are
// carried out in the order they were made, so of several quick writes the last
// one is what stays stored and cached. Safe from any thread.
class KeyStore {
public:
    static constexpr auto serviceName = "Quenlo";
    // The reason given for a read, write or removal the keyring refuses because it is locked.
    static constexpr auto lockedError = "the keyring is locked";
    // The reason given for a read, write or removal that finds no keyring
    // service: no session bus, or none on it that runs or can be started.
    static constexpr auto noServiceError = "no keyring service is running";
    // The Secret Service's name on the session bus.
    static constexpr auto secretServiceBusName = "org.freedesktop.secrets";
    // Whether these names on the session bus include a keyring service the
    // store talks to: the Secret Service, or KWallet (used instead on KDE desktops).
    static bool keyringServiceAmong(const QStringList &busNames);

    static KeyStore &shared();

    // Replaces the backend (tests) and forgets the cache.
    void setBackend(std::unique_ptr<KeyStoreBackend> backend);

    // The stored text, no key, or why the store could not be read.
    // Blocks while the store answers: never on the main thread.
    KeyRead read(const QString &account);
    // Done once the backend confirmed the write; the cache holds the value only then.
    KeyWrite write(const QString &account, const QString &value);
    // The same, unless a change of the account started after `basis` was read:
    // not done then, with nothing written, so a key saved meanwhile stays.
    KeyWrite writeUnlessChanged(const QString &account, const QString &value, const KeyRead &basis);
    // Done when the item is gone (also when there was none).
    KeyWrite remove(const QString &account);

    // The same, waiting without blocking the calling thread's event loop. A read
    // that misses the cache runs after every change started before it.
    QCoro::Task<KeyRead> readAsync(QString account);
    QCoro::Task<KeyWrite> writeAsync(QString account, QString value);
    QCoro::Task<KeyWrite> writeUnlessChangedAsync(QString account, QString value, KeyRead basis);
    QCoro::Task<KeyWrite> removeAsync(QString account);

    void clearCache();

    // The text with every key this process has seen replaced by "[redacted]",
    // and with the values of key-like query parameters and authorisation
    // headers masked too. Used on every error text built from network replies.
    QString redact(QString text) const;

private:
    using Operation = KeyStoreBackend::Operation;
    using Result = KeyStoreBackend::Result;

    KeyStore();
    std::shared_ptr<KeyStoreBackend> backendLocked();
    // Starts an operation in order with every other (under the lock).
    QFuture<Result> startLocked(Operation operation, const QString &account, const QString &value);
    // Counts a write or removal as started and gives the account's change count
    // it makes; none, with nothing counted, when `onlyAt` is given and changes
    // have started since that count.
    std::optional<quint64> beginChangeLocked(const QString &account, Operation operation, const QString &value,
                                             std::optional<quint64> onlyAt);
    // What a write made on the strength of a read comes to once the account changed since.
    static KeyWrite changedMeanwhile();
    KeyWrite makeChange(Operation operation, const QString &account, const QString &value, std::optional<quint64> onlyAt);
    QCoro::Task<KeyWrite> makeChangeAsync(Operation operation, QString account, QString value, std::optional<quint64> onlyAt);
    // Records an answer in the cache unless a newer change started meanwhile.
    KeyRead finishRead(const QString &account, quint64 change, const Result &result);
    static KeyRead cached(const std::optional<QString> &entry, quint64 change);
    KeyWrite finishChange(const QString &account, quint64 change, Operation operation, const QString &value,
                          const Result &result);

    mutable std::mutex m_mutex;
    std::shared_ptr<KeyStoreBackend> m_backend;
    QHash<QString, std::optional<QString>> m_cache; // absent entry: not known yet
    QHash<QString, quint64> m_changes;              // account -> changes started so far
    QHash<QString, QString> m_seen;                 // account -> last key text seen, for redaction
};

inline bool KeyRead::noKeyring() const
{
    return status == failed && error == QLatin1String(KeyStore::noServiceError);
}

inline bool KeyWrite::noKeyring() const
{
    return !done && error == QLatin1String(KeyStore::noServiceError);
}
