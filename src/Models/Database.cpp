#include "Models/Database.h"

#include "Platform/Console.h"
#include "Platform/Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

// The pre-update hook also reports rows that INSERT OR REPLACE deletes, which
// the plain update hook leaves out; Debian's SQLite is built with it.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

namespace {

QString sqliteMessage(sqlite3 *db, int code)
{
    if (db)
        return QString::fromUtf8(sqlite3_errmsg(db));
    return QString::fromUtf8(sqlite3_errstr(code));
}

} // namespace

DatabaseError::DatabaseError(int extendedCode, const QString &message)
    : std::runtime_error(message.toStdString()), m_code(extendedCode)
{
}

// MARK: Statement

Statement::Statement(sqlite3 *db, const QString &sql) : m_db(db)
{
    const QByteArray utf8 = sql.toUtf8();
    const int rc = sqlite3_prepare_v2(db, utf8.constData(), int(utf8.size()), &m_stmt, nullptr);
    if (rc != SQLITE_OK) {
        const int code = sqlite3_extended_errcode(db);
        const QString message = sqliteMessage(db, rc);
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        throw DatabaseError(code, message);
    }
}

Statement::Statement(Statement &&other) noexcept : m_db(other.m_db), m_stmt(other.m_stmt)
{
    other.m_stmt = nullptr;
}

Statement::~Statement()
{
    sqlite3_finalize(m_stmt);
}

Statement &Statement::bind(int index, const SqlValue &value)
{
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(value)) {
        rc = sqlite3_bind_null(m_stmt, index);
    } else if (const auto *i = std::get_if<qint64>(&value)) {
        rc = sqlite3_bind_int64(m_stmt, index, *i);
    } else if (const auto *d = std::get_if<double>(&value)) {
        rc = sqlite3_bind_double(m_stmt, index, *d);
    } else if (const auto *s = std::get_if<QString>(&value)) {
        const QByteArray utf8 = s->toUtf8();
        rc = sqlite3_bind_text64(m_stmt, index, utf8.constData(), sqlite3_uint64(utf8.size()), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    } else if (const auto *b = std::get_if<QByteArray>(&value)) {
        // Byte arrays carry text already encoded as UTF-8 (JSON columns).
        rc = sqlite3_bind_text64(m_stmt, index, b->constData(), sqlite3_uint64(b->size()), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    }
    if (rc != SQLITE_OK)
        throw DatabaseError(sqlite3_extended_errcode(m_db), sqliteMessage(m_db, rc));
    return *this;
}

Statement &Statement::bind(int index, const QString &value)
{
    return bind(index, SqlValue(value));
}

Statement &Statement::bind(int index, const std::optional<QString> &value)
{
    return value ? bind(index, SqlValue(*value)) : bind(index, SqlValue());
}

Statement &Statement::bind(int index, qint64 value)
{
    return bind(index, SqlValue(value));
}

Statement &Statement::bindAll(const std::vector<SqlValue> &values)
{
    for (size_t i = 0; i < values.size(); ++i)
        bind(int(i + 1), values[i]);
    return *this;
}

bool Statement::step()
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    throw DatabaseError(sqlite3_extended_errcode(m_db), sqliteMessage(m_db, rc));
}

void Statement::run()
{
    while (step()) {
    }
}

void Statement::reset()
{
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

int Statement::columnCount() const
{
    return sqlite3_column_count(m_stmt);
}

QString Statement::columnName(int i) const
{
    return QString::fromUtf8(sqlite3_column_name(m_stmt, i));
}

int Statement::columnType(int i) const
{
    return sqlite3_column_type(m_stmt, i);
}

bool Statement::isNull(int i) const
{
    return columnType(i) == SQLITE_NULL;
}

qint64 Statement::integer(int i) const
{
    return sqlite3_column_int64(m_stmt, i);
}

double Statement::real(int i) const
{
    return sqlite3_column_double(m_stmt, i);
}

std::string_view Statement::textView(int i) const
{
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, i));
    const int n = sqlite3_column_bytes(m_stmt, i);
    return p ? std::string_view(p, size_t(n)) : std::string_view();
}

QString Statement::text(int i) const
{
    const std::string_view v = textView(i);
    return QString::fromUtf8(v.data(), qsizetype(v.size()));
}

SqlValue Statement::value(int i) const
{
    switch (columnType(i)) {
    case SQLITE_INTEGER: return integer(i);
    case SQLITE_FLOAT: return real(i);
    case SQLITE_TEXT: return text(i);
    case SQLITE_BLOB: {
        const auto *p = static_cast<const char *>(sqlite3_column_blob(m_stmt, i));
        return QByteArray(p, sqlite3_column_bytes(m_stmt, i));
    }
    default: return std::monostate();
    }
}

// MARK: Connection

namespace {
// SQLite counts every allocation under one process-wide lock unless told not
// to, which makes readers on several threads (a search read in parts, say)
// wait on each other for every page and buffer. Nothing here reads those
// counts. The setting must come before SQLite's first use; if something
// already used it, the call fails harmlessly and the counts stay on.
void configureSqliteOnce()
{
    static const bool configured = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
    (void)configured;
}
} // namespace

Connection::Connection(const QString &path, bool readOnly)
{
    configureSqliteOnce();
    // The library is its owner's alone: a new database file is made owner-only
    // first, and SQLite gives its journal files the database's permissions.
    if (!readOnly)
        Paths::makePrivateFile(path);
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE))
        | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const int code = m_db ? sqlite3_extended_errcode(m_db) : rc;
        const QString message = sqliteMessage(m_db, rc);
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw DatabaseError(code, message);
    }
    sqlite3_extended_result_codes(m_db, 1);
}

Connection::~Connection()
{
    sqlite3_close_v2(m_db);
}

void Connection::fail(int code) const
{
    throw DatabaseError(m_db ? sqlite3_extended_errcode(m_db) : code, sqliteMessage(m_db, code));
}

void Connection::execute(const QString &sql)
{
    char *error = nullptr;
    const int rc = sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const QString message = error ? QString::fromUtf8(error) : sqliteMessage(m_db, rc);
        sqlite3_free(error);
        throw DatabaseError(sqlite3_extended_errcode(m_db), message);
    }
}

void Connection::execute(const QString &sql, const std::vector<SqlValue> &arguments)
{
    Statement s(m_db, sql);
    s.bindAll(arguments);
    s.run();
}

Statement Connection::prepare(const QString &sql)
{
    return Statement(m_db, sql);
}

std::optional<QString> Connection::firstText(const QString &sql, const std::vector<SqlValue> &arguments)
{
    Statement s(m_db, sql);
    s.bindAll(arguments);
    if (!s.step())
        return std::nullopt;
    return s.text(0);
}

std::optional<qint64> Connection::firstInteger(const QString &sql, const std::vector<SqlValue> &arguments)
{
    Statement s(m_db, sql);
    s.bindAll(arguments);
    if (!s.step() || s.isNull(0))
        return std::nullopt;
    return s.integer(0);
}

qint64 Connection::changes() const
{
    return sqlite3_changes64(m_db);
}

qint64 Connection::lastInsertRowId() const
{
    return sqlite3_last_insert_rowid(m_db);
}

// MARK: DatabasePool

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
    m_writer.reset();
    std::lock_guard readersLock(m_readersMutex);
    m_closed = true;
    m_idleReaders.clear();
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
