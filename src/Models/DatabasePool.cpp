#include "Models/DatabasePool.h"

// The pre-update hook also reports rows that INSERT OR REPLACE deletes, which
// the plain update hook leaves out; Debian's SQLite is built with it.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

namespace {
[[noreturn]] void poolClosed()
{
    throw DatabaseError(SQLITE_MISUSE, QStringLiteral("The database pool is closed."));
}
} // namespace

DatabasePool::DatabasePool(const QString &path, Configuration configuration)
    : m_path(path), m_configuration(std::move(configuration))
{
    m_writer = openConnection(false);
    sqlite3_preupdate_hook(m_writer->handle(), &DatabasePool::updateHook, this);
    // Replaces the writer's automatic checkpoint (same threshold).
    sqlite3_wal_hook(m_writer->handle(), &DatabasePool::walHook, this);
}

int DatabasePool::walHook(void *context, sqlite3 *db, const char *database, int frames)
{
    constexpr int checkpointFrames = 1000; // SQLite's own automatic threshold
    // A background checkpoint cannot end the log while writes keep coming
    // faster than it copies them; past this, the writer checkpoints itself,
    // as SQLite would, so the log never grows without bound.
    constexpr int writerCheckpointFrames = 8 * checkpointFrames;
    if (qstrcmp(database, "main") != 0)
        return SQLITE_OK;
    if (frames < checkpointFrames)
        return SQLITE_OK;
    if (frames >= writerCheckpointFrames || !static_cast<DatabasePool *>(context)->checkpointInBackground())
        sqlite3_wal_checkpoint_v2(db, database, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

bool DatabasePool::checkpointInBackground()
{
    std::lock_guard lock(m_checkpointMutex);
    if (m_checkpointsStopped)
        return false;
    m_checkpointDue = true;
    if (m_checkpointer.joinable()) {
        m_checkpointWanted.notify_one();
        return true;
    }
    m_checkpointer = std::thread([this] {
        std::unique_ptr<Connection> connection;
        std::unique_lock lock(m_checkpointMutex);
        for (;;) {
            m_checkpointWanted.wait(lock, [this] { return m_checkpointDue || m_checkpointsStopped; });
            if (m_checkpointsStopped)
                break;
            m_checkpointDue = false;
            lock.unlock();
            try {
                if (!connection)
                    connection = openConnection(false);
                // Passive: copies what no reader still needs and never waits
                // for writers or readers; the next full log asks again.
                sqlite3_wal_checkpoint_v2(connection->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            } catch (const std::exception &) {
                // The file could not be opened now; the next full log tries again.
            }
            lock.lock();
        }
        lock.unlock();
        connection.reset();
    });
    return true;
}

void DatabasePool::stopCheckpoints()
{
    {
        std::lock_guard lock(m_checkpointMutex);
        m_checkpointsStopped = true;
        m_checkpointWanted.notify_all();
    }
    if (m_checkpointer.joinable() && m_checkpointer.get_id() != std::this_thread::get_id())
        m_checkpointer.join();
}

DatabasePool::~DatabasePool()
{
    close();
}

std::unique_ptr<Connection> DatabasePool::openConnection(bool readOnly)
{
    auto connection = std::make_unique<Connection>(m_path, readOnly);
    sqlite3_busy_timeout(connection->handle(), int(m_configuration.busyTimeoutSeconds * 1000));
    if (m_configuration.prepareConnection)
        m_configuration.prepareConnection(*connection);
    return connection;
}

void DatabasePool::updateHook(void *context, sqlite3 *, int operation, const char *database, const char *table,
                              long long oldRowId, long long newRowId)
{
    auto *pool = static_cast<DatabasePool *>(context);
    if (qstrcmp(database, "main") != 0 || qstrcmp(table, "captures") != 0)
        return;
    // An update may move a row to another row id: both are changes.
    if (operation != SQLITE_INSERT)
        pool->m_pending.captureRowIds.push_back(oldRowId);
    if (operation != SQLITE_DELETE && (operation == SQLITE_INSERT || newRowId != oldRowId))
        pool->m_pending.captureRowIds.push_back(newRowId);
}

int DatabasePool::addCommitObserver(CommitObserver observer)
{
    std::lock_guard lock(m_observersMutex);
    const int token = m_nextObserverToken++;
    m_observers.emplace_back(token, std::move(observer));
    return token;
}

void DatabasePool::removeCommitObserver(int token)
{
    std::lock_guard lock(m_observersMutex);
    std::erase_if(m_observers, [token](const auto &entry) { return entry.first == token; });
}

bool DatabasePool::isClosed() const
{
    std::lock_guard lock(m_readersMutex);
    return m_closed;
}

void DatabasePool::close()
{
    // The flag is read by writer leases under the writer's lock and by reader
    // leases under the readers' lock, so it is written under both (always in
    // this order; a read inside a write takes them in the same order).
    stopCheckpoints();
    std::lock_guard writerLock(m_writerMutex);
    if (m_writer) {
        sqlite3_preupdate_hook(m_writer->handle(), nullptr, nullptr);
        sqlite3_wal_hook(m_writer->handle(), nullptr, nullptr);
    }
    std::lock_guard readersLock(m_readersMutex);
    m_closed = true;
    m_idleReaders.clear();
    // The writer goes last: of all connections only it may fold the log into
    // the file and delete it as it closes, and SQLite does that only for the
    // last connection to close.
    m_writer.reset();
    m_readerAvailable.notify_all();
}

DatabasePool::WriterLease::WriterLease(DatabasePool &pool) : m_pool(pool), m_lock(pool.m_writerMutex)
{
    if (m_pool.m_closed || !m_pool.m_writer)
        poolClosed();
    m_pool.m_pending = {};
}

DatabasePool::WriterLease::~WriterLease()
{
    m_pool.m_pending = {};
}

void DatabasePool::WriterLease::committed()
{
    CommitChanges changes = std::move(m_pool.m_pending);
    m_pool.m_pending = {};
    if (changes.captureRowIds.empty() && !changes.capturesChangedWholesale)
        return;
    std::vector<CommitObserver> observers;
    {
        std::lock_guard lock(m_pool.m_observersMutex);
        for (const auto &entry : m_pool.m_observers)
            observers.push_back(entry.second);
    }
    // Called while the writer is still held, so observers see commits in order.
    for (const auto &observer : observers)
        observer(changes);
}

DatabasePool::ReaderLease::ReaderLease(DatabasePool &pool) : m_pool(pool)
{
    std::unique_lock lock(pool.m_readersMutex);
    while (!take(lock))
        pool.m_readerAvailable.wait(lock);
}

DatabasePool::ReaderLease::ReaderLease(DatabasePool &pool, std::try_to_lock_t) : m_pool(pool)
{
    std::unique_lock lock(pool.m_readersMutex);
    take(lock);
}

bool DatabasePool::ReaderLease::take(std::unique_lock<std::mutex> &lock)
{
    DatabasePool &pool = m_pool;
    if (pool.m_closed)
        poolClosed();
    if (!pool.m_idleReaders.empty()) {
        m_connection = std::move(pool.m_idleReaders.back());
        pool.m_idleReaders.pop_back();
        return true;
    }
    if (pool.m_openReaders >= pool.m_configuration.maximumReaders)
        return false;
    ++pool.m_openReaders;
    lock.unlock();
    try {
        // Readers cannot write, whatever a closure handed to read() tries.
        m_connection = pool.openConnection(true);
    } catch (...) {
        lock.lock();
        --pool.m_openReaders;
        throw;
    }
    return true;
}

DatabasePool::ReaderLease::~ReaderLease()
{
    if (!m_connection)
        return;
    std::lock_guard lock(m_pool.m_readersMutex);
    if (m_pool.m_closed) {
        m_connection.reset();
        --m_pool.m_openReaders;
    } else {
        m_pool.m_idleReaders.push_back(std::move(m_connection));
    }
    m_pool.m_readerAvailable.notify_one();
}

DatabasePool::TransactionGuard::TransactionGuard(Connection &c, const char *begin, bool) : m_connection(c)
{
    m_connection.execute(QLatin1String(begin));
}

DatabasePool::TransactionGuard::~TransactionGuard()
{
    if (m_open) {
        try {
            m_connection.execute(QStringLiteral("ROLLBACK"));
        } catch (...) {
        }
    }
}

void DatabasePool::TransactionGuard::finish()
{
    m_connection.execute(QStringLiteral("COMMIT"));
    m_open = false;
}
