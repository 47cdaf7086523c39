#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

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
