/*
 * Wraps SQLite's C interface so that handles are released by destructors and failures arrive as
 * DatabaseError with the extended code and message. A Connection opens the database and owns its
 * handle; each Statement borrows that handle and owns one compiled statement. Work runs in a fixed
 * order: prepare, bind, step, then read columns while step() has returned true. The one-shot
 * helpers execute(), firstText() and firstInteger() run that whole sequence on a local Statement.
 * Error details live in the connection and are overwritten by later calls, so they are read right
 * after a failure.
 */
#include "Models/Connection.h"

#include "Platform/Paths.h"

#include <QFile>

#include <sqlite3.h>

namespace {

// The connection's message is the more specific one. Without a handle, as when opening could not
// allocate one, the general text for the code is used.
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
    // Just the first statement in the text is compiled, since no tail pointer is passed;
    // Connection::execute(sql) is the one that runs several.
    const QByteArray utf8 = sql.toUtf8();
    const int rc = sqlite3_prepare_v2(db, utf8.constData(), int(utf8.size()), &m_stmt, nullptr);
    if (rc != SQLITE_OK) {
        const int code = sqlite3_extended_errcode(db);
        const QString message = sqliteMessage(db, rc);
        // A constructor that throws gets no destructor call, so cleanup happens here, after the
        // code and message have been read.
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        throw DatabaseError(code, message);
    }
}

Statement::Statement(Statement &&other) noexcept : m_db(other.m_db), m_stmt(other.m_stmt)
{
    // Leaves one owner; the moved-from destructor then finalizes a null pointer, which SQLite
    // ignores.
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
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call; utf8 is gone at the end of
        // this branch, long before step() reads the parameter.
        rc = sqlite3_bind_text64(m_stmt, index, utf8.constData(), sqlite3_uint64(utf8.size()), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    } else if (const auto *b = std::get_if<QByteArray>(&value)) {
        // Byte arrays carry text already encoded as UTF-8 (JSON columns).
        rc = sqlite3_bind_text64(m_stmt, index, b->constData(), sqlite3_uint64(b->size()), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    }
    // An index outside the statement's parameters ends up here, as does binding to a statement
    // that has been stepped and not reset.
    if (rc != SQLITE_OK)
        throw DatabaseError(sqlite3_extended_errcode(m_db), sqliteMessage(m_db, rc));
    return *this;
}

Statement &Statement::bind(int index, const QString &value)
{
    // The explicit SqlValue selects the variant overload; passing the QString itself would call
    // this function again without end.
    return bind(index, SqlValue(value));
}

Statement &Statement::bind(int index, const std::optional<QString> &value)
{
    // An absent text is bound as NULL, a present empty one as empty text.
    return value ? bind(index, SqlValue(*value)) : bind(index, SqlValue());
}

Statement &Statement::bind(int index, qint64 value)
{
    return bind(index, SqlValue(value));
}

Statement &Statement::bindAll(const std::vector<SqlValue> &values)
{
    // Shifts from 0-based to SQLite's 1-based positions: values[0] goes to parameter 1. More
    // values than parameters throws from bind().
    for (size_t i = 0; i < values.size(); ++i)
        bind(int(i + 1), values[i]);
    return *this;
}

bool Statement::step()
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    // Stop at false: stepping again after the end starts the statement over.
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
    // The result is not checked because it repeats an error that step() has already thrown.
    // Resetting alone keeps the old bindings, so they are cleared separately; a parameter not
    // bound again reads as NULL.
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
    // Ask for the type before reading the value: once a read has converted the column, SQLite no
    // longer defines what this returns.
    return sqlite3_column_type(m_stmt, i);
}

bool Statement::isNull(int i) const
{
    return columnType(i) == SQLITE_NULL;
}

qint64 Statement::integer(int i) const
{
    // NULL reads as 0, so use isNull() where the two must be told apart.
    return sqlite3_column_int64(m_stmt, i);
}

double Statement::real(int i) const
{
    return sqlite3_column_double(m_stmt, i);
}

std::string_view Statement::textView(int i) const
{
    // The text is fetched before its length because fetching may convert the column to UTF-8, and
    // the byte count must describe the converted form. A NULL column gives an empty view.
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
        // A zero-length blob comes back as a null pointer and becomes an empty array, distinct
        // from the monostate that stands for NULL.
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
    // The static initializer runs once even when several threads open connections together; later
    // calls do nothing.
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
    // SQLITE_OPEN_NOMUTEX turns off the connection's own lock, so one Connection must not be used
    // by two threads at the same time. A read-only open does not create a missing file and fails
    // instead.
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE))
                      | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually supplies a handle even when opening fails, and it must be closed here
        // because the destructor will not run.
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
    // The v2 close waits for unfinished statements, so a Statement destroyed after its Connection
    // can still finalize.
    sqlite3_close_v2(m_db);
}

void Connection::fail(int code) const
{
    // With an open handle the code comes from the connection's latest error, not from the
    // argument, so call this directly after the failed call.
    throw DatabaseError(m_db ? sqlite3_extended_errcode(m_db) : code, sqliteMessage(m_db, code));
}

void Connection::execute(const QString &sql)
{
    char *error = nullptr;
    // Runs the statements in order and stops at the first failure; earlier ones keep their effect
    // unless the text or the caller opened a transaction.
    const int rc = sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const QString message = error ? QString::fromUtf8(error) : sqliteMessage(m_db, rc);
        // The error text was allocated by SQLite and has to be released with its own function,
        // after the copy above.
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
    // No row gives an absent result, but a NULL in the first row gives a present, empty text.
    if (!s.step())
        return std::nullopt;
    return s.text(0);
}

std::optional<qint64> Connection::firstInteger(const QString &sql, const std::vector<SqlValue> &arguments)
{
    Statement s(m_db, sql);
    s.bindAll(arguments);
    // NULL counts as absent here: SELECT max(x) on an empty table returns one row holding NULL,
    // and the result is nullopt rather than 0.
    if (!s.step() || s.isNull(0))
        return std::nullopt;
    return s.integer(0);
}

qint64 Connection::changes() const
{
    // Counts rows of the latest completed INSERT, UPDATE or DELETE. A SELECT leaves the number
    // unchanged, so read it right after the write it is meant for.
    return sqlite3_changes64(m_db);
}

qint64 Connection::lastInsertRowId() const
{
    // Belongs to this connection alone and is 0 until it has inserted a row.
    return sqlite3_last_insert_rowid(m_db);
}
