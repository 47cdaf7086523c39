#pragma once

#include "Models/Connection.h"

#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// What one committed write changed in the captures table.
struct CommitChanges {
    // Row ids of captures inserted, updated or deleted by the transaction,
    // rows that INSERT OR REPLACE deleted included, and both row ids of an
    // update that moved a row: every row that changed, so that a re-read of
    // just these rows brings a list of the table up to date.
    std::vector<qint64> captureRowIds;
    // True when rows of captures changed without a known row id (treat as "everything").
    bool capturesChangedWholesale = false;
};

// A pool of connections on one database file in write-ahead-log mode: one
// serialised writer and several concurrent readers. Reads and writes run on
// the caller's thread, synchronously.
class DatabasePool {
public:
    struct Configuration {
        double busyTimeoutSeconds = 5.0;
        // Runs on every connection before its first use; a throw fails the opening.
        std::function<void(Connection &)> prepareConnection;
        // As many as the full-text search splits a typed word's read into.
        int maximumReaders = 6;
    };

    DatabasePool(const QString &path, Configuration configuration);
    ~DatabasePool();

    const QString &path() const { return m_path; }

    // Runs fn on a reader connection (inside a read transaction, so it sees one snapshot).
    template<typename Fn>
    auto read(Fn &&fn) -> decltype(fn(std::declval<Connection &>()))
    {
        ReaderLease lease(*this);
        TransactionGuard tx(lease.connection(), "BEGIN DEFERRED", false);
        if constexpr (std::is_void_v<decltype(fn(lease.connection()))>) {
            fn(lease.connection());
            tx.finish();
        } else {
            auto result = fn(lease.connection());
            tx.finish();
            return result;
        }
    }

    // Runs fn as read() does when a reader connection is free or may be
    // opened right now, and returns true; returns false at once, without
    // running fn, when every reader is taken. For work that helps a read
    // already under way and must never wait behind other readers.
    template<typename Fn>
    bool tryRead(Fn &&fn)
    {
        ReaderLease lease(*this, std::try_to_lock);
        if (!lease.held())
            return false;
        TransactionGuard tx(lease.connection(), "BEGIN DEFERRED", false);
        fn(lease.connection());
        tx.finish();
        return true;
    }

    // Runs fn on the writer inside one transaction; it commits when fn returns
    // and rolls back when fn throws (the error is rethrown).
    template<typename Fn>
    auto write(Fn &&fn) -> decltype(fn(std::declval<Connection &>()))
    {
        WriterLease lease(*this);
        TransactionGuard tx(lease.connection(), "BEGIN IMMEDIATE", true);
        if constexpr (std::is_void_v<decltype(fn(lease.connection()))>) {
            fn(lease.connection());
            tx.finish();
            lease.committed();
        } else {
            auto result = fn(lease.connection());
            tx.finish();
            lease.committed();
            return result;
        }
    }

    // Runs fn on the writer outside any transaction (checkpoints, pragmas).
    template<typename Fn>
    auto writeWithoutTransaction(Fn &&fn) -> decltype(fn(std::declval<Connection &>()))
    {
        WriterLease lease(*this);
        if constexpr (std::is_void_v<decltype(fn(lease.connection()))>) {
            fn(lease.connection());
            lease.committed();
        } else {
            auto result = fn(lease.connection());
            lease.committed();
            return result;
        }
    }

    // Called on the writing thread after every commit that changed captures.
    using CommitObserver = std::function<void(const CommitChanges &)>;
    int addCommitObserver(CommitObserver observer);
    void removeCommitObserver(int token);

    // Closes every connection; later uses fail.
    void close();
    bool isClosed() const;
    // Ends background checkpoints (one under way finishes first); the writer
    // checkpoints for itself from then on.
    void stopCheckpoints();

private:
    class WriterLease {
    public:
        explicit WriterLease(DatabasePool &pool);
        ~WriterLease();
        Connection &connection() { return *m_pool.m_writer; }
        void committed();

    private:
        DatabasePool &m_pool;
        std::unique_lock<std::mutex> m_lock;
    };
    class ReaderLease {
    public:
        explicit ReaderLease(DatabasePool &pool);
        // Takes a reader only when one is free or may be opened now; see held().
        ReaderLease(DatabasePool &pool, std::try_to_lock_t);
        ~ReaderLease();
        Connection &connection() { return *m_connection; }
        bool held() const { return m_connection != nullptr; }

    private:
        // An idle reader, else a new one while under the limit (the lock is let
        // go while it opens); false when every reader is busy and none may open.
        bool take(std::unique_lock<std::mutex> &lock);

        DatabasePool &m_pool;
        std::unique_ptr<Connection> m_connection;
    };
    class TransactionGuard {
    public:
        TransactionGuard(Connection &c, const char *begin, bool isWrite);
        ~TransactionGuard();
        void finish();

    private:
        Connection &m_connection;
        bool m_open = true;
    };

    std::unique_ptr<Connection> openConnection(bool readOnly);
    static int walHook(void *context, sqlite3 *db, const char *database, int frames);
    bool checkpointInBackground(); // false once stopped
    static void updateHook(void *context, sqlite3 *db, int operation, const char *database, const char *table,
                           long long oldRowId, long long newRowId);

    QString m_path;
    Configuration m_configuration;
    bool m_closed = false; // written under both mutexes, read under either

    std::mutex m_writerMutex;
    std::unique_ptr<Connection> m_writer;
    CommitChanges m_pending; // guarded by m_writerMutex

    mutable std::mutex m_readersMutex;
    std::condition_variable m_readerAvailable;
    std::vector<std::unique_ptr<Connection>> m_idleReaders;
    int m_openReaders = 0;

    // Checkpoints run on a thread of their own instead of inside whichever
    // commit happens to fill the write-ahead log: copying it back into the
    // file reads and syncs megabytes, which would stall that writer (often the
    // main thread) for tens of milliseconds.
    std::mutex m_checkpointMutex;
    std::condition_variable m_checkpointWanted;
    std::thread m_checkpointer;
    bool m_checkpointDue = false;
    bool m_checkpointsStopped = false;

    std::mutex m_observersMutex;
    std::vector<std::pair<int, CommitObserver>> m_observers;
    int m_nextObserverToken = 1;
};
