#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// The addresses a host of a fetched link stands for.
//
// The system resolver (getaddrinfo) cannot be stopped: when the name server
// drops queries, one call holds its thread through the resolver's own retries
// and search domains, seconds at a time, whatever its caller's time limit.
// So a stuck name server must cost a bounded number of threads and hold up
// only the lookups that need it:
// - an address, also in the short forms the resolver reads as one ("127.1"),
//   and a name the hosts file answers (when the system reads it first) are
//   answered on the caller's thread, never behind another lookup;
// - every other name is looked up on one of at most `maxThreads` threads, and
//   lookups of one name at the same time share one resolver call;
// - a lookup that finds every thread in the resolver waits in a queue of at
//   most `maxQueued`; when that is full it is refused at once, so fetches fail
//   quickly instead of piling up behind a name server that does not answer;
// - a queued lookup whose every caller has stopped waiting leaves the queue
//   and never starts.
class HostLookups {
public:
    // The blocking resolver call: the addresses of a name, empty for none.
    using Resolve = std::function<QList<QHostAddress>(const QByteArray &name)>;

    struct Configuration {
        Resolve resolve = &HostLookups::systemResolve;
        // Read on each lookup, as the system's resolver reads them.
        QString hostsFile = QStringLiteral("/etc/hosts");
        QString nameServiceSwitch = QStringLiteral("/etc/nsswitch.conf");
        // Twice the ingest's fetches at once (each waits on one lookup at a
        // time): names stuck in the resolver for as many fetches still leave
        // as many threads for names that answer.
        int maxThreads = 16;
        // Fewer than the ingest's fetches at once: with every thread stuck,
        // most fetches are refused at once instead of each waiting its limit.
        int maxQueued = 4;
    };

    struct Answer {
        enum class End {
            answered, // the addresses, empty when the name has none
            timedOut, // the deadline passed first
            refused,  // every thread in the resolver and the queue full
        };
        End end = End::answered;
        QList<QHostAddress> addresses;

        Answer() = default;
        // An answer with these addresses (tests' resolvers give lists).
        Answer(QList<QHostAddress> found) : addresses(std::move(found)) {}
        Answer(End how) : end(how) {}
    };

    HostLookups();
    explicit HostLookups(Configuration configuration);
    // Lookups under way end on their threads, unheard.
    ~HostLookups();
    HostLookups(const HostLookups &) = delete;
    HostLookups &operator=(const HostLookups &) = delete;

    // Waits at most until the deadline (Forever waits for the answer).
    Answer lookUp(const QString &host, const QDeadlineTimer &deadline) const;

    // The one set of lookups of the page fetcher, never destroyed.
    static HostLookups &shared();
    // getaddrinfo, any family, de-duplicated in the resolver's order.
    static QList<QHostAddress> systemResolve(const QByteArray &name);
    // The address the text is to the resolver without asking a name server
    // (also "127.1", "2130706433", "0x7f.0.0.1").
    static std::optional<QHostAddress> numericAddress(const QString &host);
    // The hosts file's addresses for the name, in file order, when the
    // name-service switch reads the file first and it names the host.
    static std::optional<QList<QHostAddress>> fromHostsFile(const QString &host, const QString &hostsFile,
                                                            const QString &nameServiceSwitch);

    // For tests: threads alive, threads in the resolver, lookups queued, callers waiting.
    int threads() const;
    int resolving() const;
    int queued() const;
    int waiting() const;

private:
    struct State;
    // A thread of the lookups; it holds the state, so lookups that outlive
    // their HostLookups end unheard.
    static void work(const std::shared_ptr<State> &state);
    std::shared_ptr<State> m_state;
};
