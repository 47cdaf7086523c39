#pragma once

#include "Models/Capture.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
class QThreadPool;

// A failed database operation, carrying SQLite's extended result code
// (0 for failures that did not come from SQLite, such as a missing pool).
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(int extendedCode, const QString &message);
    int extendedCode() const { return m_code; }
    int primaryCode() const { return m_code & 0xff; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    int m_code;
};

// An update or delete found no row with the given id.
class RecordNotFoundError : public DatabaseError {
public:
    explicit RecordNotFoundError(const QString &message) : DatabaseError(0, message) {}
};

// A value bound to or read from a statement.
using SqlValue = std::variant<std::monostate, qint64, double, QString, QByteArray>;

class Statement {
public:
    Statement(sqlite3 *db, const QString &sql);
    Statement(Statement &&other) noexcept;
    Statement &operator=(Statement &&) = delete;
    ~Statement();

    // Parameters are 1-based, as in SQLite.
    Statement &bind(int index, const SqlValue &value);
    Statement &bind(int index, const QString &value);
    Statement &bind(int index, const std::optional<QString> &value);
    Statement &bind(int index, qint64 value);
    Statement &bindAll(const std::vector<SqlValue> &values);

    // Steps once: true while a row is available, false when done. Throws on error.
    bool step();
    // Steps until done.
    void run();
    void reset();

    int columnCount() const;
    QString columnName(int i) const;
    int columnType(int i) const; // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
    bool isNull(int i) const;
    qint64 integer(int i) const;
    double real(int i) const;
    QString text(int i) const;
    // The column's UTF-8 text without a copy; valid until the next step.
    std::string_view textView(int i) const;
    SqlValue value(int i) const;

    sqlite3_stmt *handle() const { return m_stmt; }

private:
    sqlite3 *m_db;
    sqlite3_stmt *m_stmt = nullptr;
};

// One open SQLite connection.
class Connection {
public:
    Connection(const QString &path, bool readOnly);
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection();

    // Runs SQL text, which may hold several statements.
    void execute(const QString &sql);
    // Runs one statement with bound arguments.
    void execute(const QString &sql, const std::vector<SqlValue> &arguments);
    Statement prepare(const QString &sql);
    // The first value of the first row as text; absent when there is no row.
    std::optional<QString> firstText(const QString &sql, const std::vector<SqlValue> &arguments = {});
    std::optional<qint64> firstInteger(const QString &sql, const std::vector<SqlValue> &arguments = {});
    qint64 changes() const;
    qint64 lastInsertRowId() const;

    sqlite3 *handle() const { return m_db; }

    // Throws a DatabaseError for a failed SQLite call.
    [[noreturn]] void fail(int code) const;

private:
    sqlite3 *m_db = nullptr;
};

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
        int maximumReaders = 4;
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

// The application's one database: set-up with check, repair and migrations,
// the shared pool, and close.
namespace Database {

// Opens, checks, repairs and migrates the database file at path and installs
// the pool, which it returns.
std::shared_ptr<DatabasePool> setup(const QString &path);
// The pool installed last (the application's database, which its store,
// ingest and capture server share); throws DatabaseError "Database not
// initialized. Call Database.setup() first." A Store reads and writes through
// Store::pool(), the pool on its own file.
std::shared_ptr<DatabasePool> pool();
// Lets every write on the write queue finish, then checkpoints (TRUNCATE) and
// closes the installed pool and clears it. Never fails.
void close();
// One thread that runs writes in the order they were queued, for callers that
// must not wait on the writer themselves (the ingest's column writes, which
// the main thread would otherwise make between serving requests). A queued
// job takes pool() when it runs.
QThreadPool &writeQueue();

// The migration identifiers, in order.
QStringList migrationIdentifiers();
// Name of the table recording applied migrations.
inline constexpr auto migrationsTable = "quenlo_migrations";

// Internal steps, exposed for tests.
void prepareConnection(Connection &connection);
QString quickCheck(DatabasePool &pool);
// Moves the file and its companions aside; returns where the file itself went
// (empty when there was none).
QString quarantine(const QString &path);
// What copying the readable rows of a damaged file came to.
struct SalvageOutcome {
    qint64 copied = 0;
    qint64 unreadableRanges = 0; // row id ranges that had to be read row by row
};
// Copies every captures row that can still be read from the damaged file at
// damagedPath into the pool's database (rows whose id is already there are skipped).
SalvageOutcome salvageCaptures(const QString &damagedPath, DatabasePool &pool);
void migrate(DatabasePool &pool);
// Applies migrations up to and including the given count (tests build older databases with it).
void migrate(DatabasePool &pool, int upToCount);

} // namespace Database

// Reading and writing captures as rows of the captures table. Every column is
// bound as an argument; nothing from a capture is ever spliced into SQL text.
namespace CaptureRecord {

// "SELECT id, createdAt, … FROM captures" (all 28 columns by name).
QString selectAllColumns();
// Decodes the current row of a statement that selected columns by name.
// Throws CaptureDecodingError when the row cannot be read.
Capture readRow(Statement &statement);
// Runs the statement and decodes every row. A row that cannot be decoded is
// skipped with a log line, so one damaged row never hides the whole library.
std::vector<Capture> fetchAll(Connection &connection, const QString &sql, const std::vector<SqlValue> &arguments = {});
// The same, handing each decoded row over with its statement (to read further columns).
void forEachRow(Connection &connection, const QString &sql, const std::vector<SqlValue> &arguments,
                const std::function<void(Capture &&, const Statement &)> &take);
std::optional<Capture> fetchOne(Connection &connection, const QUuid &id);

// Inserts all 28 columns; fails when a row with the same id exists.
void insert(Connection &connection, const Capture &capture);
// Writes all 28 columns of the row with the capture's id; RecordNotFoundError when there is none.
void update(Connection &connection, const Capture &capture);
// Deletes by id; returns whether a row was deleted.
bool remove(Connection &connection, const QUuid &id);

// The canonical id text: 36 upper-case hexadecimal characters with hyphens.
QString idText(const QUuid &id);

} // namespace CaptureRecord
