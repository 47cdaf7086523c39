// Set-up of the application's one database: open the pool, check the file,
// move a damaged file aside, run the migrations; and close on terminate.
#include "Models/DatabaseSetup.h"

#include "Platform/Console.h"
#include "Platform/FileLogger.h"
#include "Platform/Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QUrl>

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::mutex g_poolMutex;
std::shared_ptr<DatabasePool> g_pool;

void install(std::shared_ptr<DatabasePool> pool)
{
    std::lock_guard lock(g_poolMutex);
    g_pool = std::move(pool);
}

DatabasePool::Configuration configuration()
{
    DatabasePool::Configuration config;
    config.busyTimeoutSeconds = 5.0;
    config.prepareConnection = &Database::prepareConnection;
    return config;
}

std::shared_ptr<DatabasePool> openPool(const QString &path)
{
    return std::make_shared<DatabasePool>(path, configuration());
}

struct Migration {
    const char *identifier;
    std::vector<const char *> statements;
};

const std::vector<Migration> &migrations()
{
    static const std::vector<Migration> list = {
        {"v1-captures",
         {"CREATE TABLE captures(\n    id TEXT PRIMARY KEY,\n    createdAt TEXT NOT NULL,\n    raw TEXT NOT NULL,\n"
          "    sourceURL TEXT,\n    pageText TEXT,\n    pageTitle TEXT,\n    title TEXT,\n    principle TEXT,\n"
          "    tags TEXT NOT NULL DEFAULT '[]',\n    embedding TEXT,\n    status TEXT NOT NULL DEFAULT 'pending',\n"
          "    kind TEXT NOT NULL DEFAULT 'rawText',\n    thumbnailURL TEXT,\n    channelName TEXT,\n"
          "    timesReferenced INTEGER NOT NULL DEFAULT 0,\n    lastReferencedAt TEXT\n)",
          "CREATE INDEX captures_created_at ON captures(createdAt DESC)"}},
        {"v2-voice",
         {"CREATE TABLE voice(\n    id INTEGER PRIMARY KEY,\n    userContext TEXT NOT NULL DEFAULT ''\n)",
          "INSERT OR IGNORE INTO voice(id, userContext) VALUES (1, '')"}},
        {"v3-extraction",
         {"ALTER TABLE captures ADD COLUMN concepts TEXT NOT NULL DEFAULT '[]'",
          "ALTER TABLE captures ADD COLUMN question TEXT", "ALTER TABLE captures ADD COLUMN claim TEXT",
          "ALTER TABLE captures ADD COLUMN weight INTEGER"}},
        {"v4-writing-samples",
         {"CREATE TABLE writingSamples(\n    id TEXT PRIMARY KEY,\n    createdAt TEXT NOT NULL,\n"
          "    text TEXT NOT NULL,\n    label TEXT NOT NULL DEFAULT '',\n    source TEXT NOT NULL DEFAULT 'pasted'\n)",
          "CREATE INDEX writingSamples_created_at ON writingSamples(createdAt DESC)"}},
        {"v5-drafts",
         {"CREATE TABLE drafts(\n    id TEXT PRIMARY KEY,\n    createdAt TEXT NOT NULL,\n    format TEXT NOT NULL,\n"
          "    body TEXT NOT NULL,\n    sourceCaptureIDs TEXT NOT NULL DEFAULT '[]',\n"
          "    published INTEGER NOT NULL DEFAULT 0,\n    publishedAt TEXT\n)",
          "CREATE INDEX drafts_created_at ON drafts(createdAt DESC)"}},
        {"v6-content-type-site-name",
         {"ALTER TABLE captures ADD COLUMN contentType TEXT", "ALTER TABLE captures ADD COLUMN siteName TEXT"}},
        {"v7-theme-color", {"ALTER TABLE captures ADD COLUMN themeColor TEXT"}},
        // Every stored vector is dropped once, so the back-fill embeds all captures with the local model.
        {"v8-clear-embeddings-for-local-minilm", {"UPDATE captures SET embedding = NULL"}},
        {"v9-is-imported",
         {"ALTER TABLE captures ADD COLUMN isImported INTEGER NOT NULL DEFAULT 0",
          "    UPDATE captures SET isImported = 1\n    WHERE status = 'pending' AND kind = 'url' AND sourceURL IS NOT NULL"}},
        {"v10-extracted-by", {"ALTER TABLE captures ADD COLUMN extractedBy TEXT"}},
        {"v11-fts5-search",
         {"ALTER TABLE captures ADD COLUMN tagsText TEXT NOT NULL DEFAULT ''",
          "UPDATE captures SET tagsText = REPLACE(REPLACE(REPLACE(tags, '[\"', ''), '\"]', ''), '\",\"', ' ')",
          "CREATE VIRTUAL TABLE captures_fts USING fts5(\n    pageTitle, pageText, raw, principle, tagsText,\n"
          "    content='captures', content_rowid='rowid'\n)",
          "INSERT INTO captures_fts(rowid, pageTitle, pageText, raw, principle, tagsText)\n"
          "SELECT rowid, COALESCE(pageTitle,''), COALESCE(pageText,''), raw, COALESCE(principle,''), tagsText\n"
          "FROM captures",
          "CREATE TRIGGER captures_ai AFTER INSERT ON captures BEGIN\n"
          "    INSERT INTO captures_fts(rowid, pageTitle, pageText, raw, principle, tagsText)\n"
          "    VALUES (new.rowid, COALESCE(new.pageTitle,''), COALESCE(new.pageText,''), new.raw, "
          "COALESCE(new.principle,''), new.tagsText);\nEND",
          "CREATE TRIGGER captures_ad AFTER DELETE ON captures BEGIN\n"
          "    INSERT INTO captures_fts(captures_fts, rowid, pageTitle, pageText, raw, principle, tagsText)\n"
          "    VALUES ('delete', old.rowid, COALESCE(old.pageTitle,''), COALESCE(old.pageText,''), old.raw, "
          "COALESCE(old.principle,''), old.tagsText);\nEND",
          "CREATE TRIGGER captures_au AFTER UPDATE ON captures BEGIN\n"
          "    INSERT INTO captures_fts(captures_fts, rowid, pageTitle, pageText, raw, principle, tagsText)\n"
          "    VALUES ('delete', old.rowid, COALESCE(old.pageTitle,''), COALESCE(old.pageText,''), old.raw, "
          "COALESCE(old.principle,''), old.tagsText);\n"
          "    INSERT INTO captures_fts(rowid, pageTitle, pageText, raw, principle, tagsText)\n"
          "    VALUES (new.rowid, COALESCE(new.pageTitle,''), COALESCE(new.pageText,''), new.raw, "
          "COALESCE(new.principle,''), new.tagsText);\nEND"}},
        {"v12-extraction-error", {"ALTER TABLE captures ADD COLUMN extractionError TEXT"}},
        {"v13-local-image-path", {"ALTER TABLE captures ADD COLUMN localImagePath TEXT"}},
        // The search runs a prefix query on every keystroke; a word being typed
        // ("so", "sol") otherwise expands to every indexed word it begins and
        // merges all their lists. Prefix indexes of 2 and 3 characters answer
        // those from one list each. Same columns, same content, same triggers.
        {"v14-fts5-prefix-index",
         {"DROP TABLE captures_fts",
          "CREATE VIRTUAL TABLE captures_fts USING fts5(\n    pageTitle, pageText, raw, principle, tagsText,\n"
          "    content='captures', content_rowid='rowid',\n    prefix='2 3'\n)",
          "INSERT INTO captures_fts(rowid, pageTitle, pageText, raw, principle, tagsText)\n"
          "SELECT rowid, COALESCE(pageTitle,''), COALESCE(pageText,''), raw, COALESCE(principle,''), tagsText\n"
          "FROM captures"}},
    };
    return list;
}

QString codeDescription(int extendedCode)
{
    const int primary = extendedCode & 0xff;
    return QStringLiteral("%1 (%2)").arg(primary).arg(QString::fromUtf8(sqlite3_errstr(primary)));
}

bool isDamage(const DatabaseError &error)
{
    return error.primaryCode() == SQLITE_CORRUPT || error.primaryCode() == SQLITE_NOTADB;
}

// A row whose values the table does not take, as opposed to a write that failed.
bool isRefusedRow(const DatabaseError &error)
{
    const int code = error.primaryCode();
    return code == SQLITE_CONSTRAINT || code == SQLITE_MISMATCH || code == SQLITE_TOOBIG;
}

// Copies a file, saying why when it cannot (a full disk, most often).
bool copyFile(const QString &from, const QString &to, QString &failure)
{
    QFile source(from);
    QFile target(to);
    if (!source.open(QIODevice::ReadOnly)) {
        failure = source.errorString();
        return false;
    }
    if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        failure = target.errorString();
        return false;
    }
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 read = source.read(block.data(), block.size());
        if (read < 0) {
            failure = source.errorString();
            return false;
        }
        if (read == 0)
            break;
        errno = 0;
        if (target.write(block.constData(), read) != read || !target.flush()) {
            failure = errno != 0 ? QString::fromLocal8Bit(std::strerror(errno)) : target.errorString();
            return false;
        }
    }
    return true;
}

} // namespace

namespace Database {

QStringList migrationIdentifiers()
{
    QStringList ids;
    for (const auto &m : migrations())
        ids.append(QLatin1String(m.identifier));
    return ids;
}

void prepareConnection(Connection &connection)
{
    // Closing the last connection would fold the write-ahead log into the
    // file and delete the log. Only close() may do that: a file found damaged
    // (even by the statements below) is set aside as it was, its log beside it.
    sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    connection.execute(QStringLiteral("PRAGMA foreign_keys = ON"));
    connection.execute(QStringLiteral("PRAGMA journal_mode = WAL"));
    connection.execute(QStringLiteral("PRAGMA synchronous = NORMAL"));
    connection.execute(QStringLiteral("PRAGMA journal_size_limit = 33554432"));
}

QString quickCheck(DatabasePool &pool)
{
    return pool.read([](Connection &c) {
        return c.firstText(QStringLiteral("PRAGMA quick_check")).value_or(QStringLiteral("unknown"));
    });
}

Quarantined quarantine(const QString &path)
{
    Quarantined moved;
    const QString seconds = QString::number(QDateTime::currentSecsSinceEpoch());
    for (const char *suffix : {"", "-wal", "-shm"}) {
        const QString source = path + QLatin1String(suffix);
        if (!QFileInfo::exists(source))
            continue;
        // Two repairs within one second would collide on the name; a counter keeps both.
        QString destination = source + QStringLiteral(".corrupt.") + seconds;
        for (int n = 1; QFileInfo::exists(destination); ++n)
            destination = source + QStringLiteral(".corrupt.") + seconds + QLatin1Char('.') + QString::number(n);
        if (std::rename(QFile::encodeName(source).constData(), QFile::encodeName(destination).constData()) != 0) {
            throw DatabaseError(0, QStringLiteral("Could not move %1 to %2: %3")
                                       .arg(source, destination, QString::fromLocal8Bit(std::strerror(errno))));
        }
        // In the log file too: the user's library just moved, and this line is
        // how anyone learns where it went.
        FileLogger::log(QStringLiteral("⚠️ Quarantined %1 → %2").arg(source, destination));
        if (*suffix == '\0')
            moved.database = destination;
        else if (qstrcmp(suffix, "-wal") == 0)
            moved.writeAheadLog = destination;
    }
    return moved;
}

void migrate(DatabasePool &pool, int upToCount)
{
    pool.write([](Connection &c) {
        c.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (identifier TEXT NOT NULL PRIMARY KEY)")
                      .arg(QLatin1String(migrationsTable)));
    });
    const QString applied = QStringLiteral("SELECT 1 FROM %1 WHERE identifier = ?").arg(QLatin1String(migrationsTable));
    const QString record = QStringLiteral("INSERT INTO %1 (identifier) VALUES (?)").arg(QLatin1String(migrationsTable));
    const auto &list = migrations();
    for (int i = 0; i < upToCount && i < int(list.size()); ++i) {
        const Migration &m = list[size_t(i)];
        const QString id = QLatin1String(m.identifier);
        pool.write([&](Connection &c) {
            if (c.firstInteger(applied, {id}))
                return;
            for (const char *statement : m.statements)
                c.execute(QString::fromUtf8(statement));
            c.execute(record, {id});
        });
    }
}

void migrate(DatabasePool &pool)
{
    migrate(pool, int(migrations().size()));
}

namespace {

// A handle on a damaged file, for reading its rows; null when it could not be opened.
class DamagedFile {
public:
    // The file alone, opened immutable: no lock, no journal, no companion
    // files created beside the damaged file. Immutable also means its
    // write-ahead log is never looked at.
    explicit DamagedFile(const QString &path)
    {
        open(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toEncoded() + "?immutable=1",
             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    }
    // The file with the transactions of its write-ahead log. SQLite reads a
    // log only beside its file under the file's name, and reading one writes
    // beside it (the log's index; a checkpoint when the connection closes), so
    // both are copied under matching names into a folder of their own and the
    // copies are read; the folder goes with this object. Null as well when
    // SQLite found no transaction in a log that holds more than its header,
    // and when the copies could not be made (copyFailure() says why).
    DamagedFile(const QString &path, const QString &logPath)
        : m_copies(std::make_unique<QTemporaryDir>(path + QStringLiteral(".reading-XXXXXX")))
    {
        if (!m_copies->isValid()) {
            m_copyFailure = m_copies->errorString();
            return;
        }
        const QString copy = m_copies->filePath(QStringLiteral("damaged.db"));
        if (!copyFile(path, copy, m_copyFailure) || !copyFile(logPath, copy + QStringLiteral("-wal"), m_copyFailure)) {
            // Whatever was copied goes at once: a disk that is full is what stops a copy.
            m_copies.reset();
            return;
        }
        open(QFile::encodeName(copy), SQLITE_OPEN_READWRITE);
        if (!m_db)
            return;
        // A log with a damaged header or first frame reads as an empty one;
        // the frame count of a checkpoint (into the copy, which is ours) is
        // how that shows.
        qint64 frames = -1;
        try {
            Statement checkpoint(m_db, QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
            if (checkpoint.step())
                frames = checkpoint.integer(1);
        } catch (const DatabaseError &) {
        }
        if (frames <= 0)
            close();
    }
    ~DamagedFile() { close(); }
    sqlite3 *handle() const { return m_db; }
    const QString &copyFailure() const { return m_copyFailure; }

private:
    void open(const QByteArray &name, int flags)
    {
        if (sqlite3_open_v2(name.constData(), &m_db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            close();
    }
    void close()
    {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }

    std::unique_ptr<QTemporaryDir> m_copies; // outlives the connection on its files
    sqlite3 *m_db = nullptr;
    QString m_copyFailure;
};

// A log of no more than its header holds no transaction.
constexpr qint64 writeAheadLogHeaderBytes = 32;

std::optional<qint64> firstInteger(sqlite3 *db, const QString &sql)
{
    try {
        Statement s(db, sql);
        if (s.step() && !s.isNull(0))
            return s.integer(0);
    } catch (const DatabaseError &) {
    }
    return std::nullopt;
}

QStringList columnsOf(sqlite3 *db)
{
    QStringList names;
    try {
        Statement s(db, QStringLiteral("SELECT name FROM pragma_table_info('captures') ORDER BY cid"));
        while (s.step())
            names.append(s.text(0));
    } catch (const DatabaseError &) {
        names.clear();
    }
    return names;
}

// The columns of the new table that the damaged file's table has as well,
// named as the new table names them: no text from the damaged file ever
// becomes part of a statement. Empty when the file's table cannot be read or
// has no id.
QStringList sharedColumns(sqlite3 *source, const QStringList &known)
{
    if (!source)
        return {};
    const QStringList names = columnsOf(source);
    const QSet<QString> present(names.begin(), names.end());
    QStringList columns;
    for (const QString &name : known) {
        if (present.contains(name))
            columns.append(name);
    }
    return columns.contains(QLatin1String("id")) ? columns : QStringList();
}

SalvageOutcome copyRows(sqlite3 *source, const QStringList &columns, DatabasePool &pool)
{
    SalvageOutcome outcome;
    if (columns.isEmpty())
        return outcome;

    QStringList quoted;
    QStringList marks;
    for (const QString &name : columns) {
        quoted.append(QLatin1Char('"') + name + QLatin1Char('"'));
        marks.append(QStringLiteral("?"));
    }
    const QString selectColumns = QStringLiteral("SELECT rowid, ") + quoted.join(QStringLiteral(", "))
                                  + QStringLiteral(" FROM captures ");
    const QString insert = QStringLiteral("INSERT OR IGNORE INTO captures(") + quoted.join(QStringLiteral(", "))
                           + QStringLiteral(") VALUES (") + marks.join(QStringLiteral(", ")) + QLatin1Char(')');

    // Rows are walked in row id order, a batch at a time; a batch that meets a
    // damaged page is read again row by row, and the rows of that page are lost.
    constexpr qint64 batch = 256;
    // Without a readable last row id the walk stops after this many batches in
    // a row that gave nothing.
    constexpr int emptyBatchesToGiveUp = 64;
    const std::optional<qint64> last = firstInteger(source, QStringLiteral("SELECT max(rowid) FROM captures"));
    qint64 cursor = firstInteger(source, QStringLiteral("SELECT min(rowid) FROM captures")).value_or(1);
    int emptyBatches = 0;

    using Row = std::vector<SqlValue>;
    const auto readRow = [&](Statement &s) {
        Row row;
        row.reserve(size_t(columns.size()));
        for (int i = 0; i < columns.size(); ++i)
            row.push_back(s.value(i + 1));
        return row;
    };
    // Rows go to the new database a thousand at a time, so a large library is
    // never held in memory whole.
    std::vector<Row> rows;
    const auto flush = [&] {
        if (rows.empty())
            return;
        // A write that fails (a full disk) fails the whole copy: a database
        // missing what could not be written must never pass for the repaired one.
        outcome.copied += pool.write([&](Connection &db) {
            qint64 copied = 0;
            Statement s = db.prepare(insert);
            for (const Row &row : rows) {
                s.reset();
                try {
                    s.bindAll(row);
                    s.run();
                    copied += db.changes();
                } catch (const DatabaseError &error) {
                    // A row the new schema refuses is left behind; the others still count.
                    if (!isRefusedRow(error))
                        throw;
                }
            }
            return copied;
        });
        rows.clear();
    };
    while (last ? cursor <= *last : emptyBatches < emptyBatchesToGiveUp) {
        size_t found = 0;
        try {
            Statement s(source, selectColumns + QStringLiteral("WHERE rowid >= ? ORDER BY rowid LIMIT ?"));
            s.bind(1, cursor).bind(2, batch);
            std::vector<Row> read;
            qint64 next = cursor;
            while (s.step()) {
                next = s.integer(0) + 1;
                read.push_back(readRow(s));
            }
            if (read.empty())
                break; // nothing past the cursor
            found = read.size();
            std::move(read.begin(), read.end(), std::back_inserter(rows));
            cursor = next;
        } catch (const DatabaseError &) {
            ++outcome.unreadableRanges;
            for (qint64 rowId = cursor; rowId < cursor + batch; ++rowId) {
                try {
                    Statement s(source, selectColumns + QStringLiteral("WHERE rowid = ?"));
                    s.bind(1, rowId);
                    if (s.step()) {
                        rows.push_back(readRow(s));
                        ++found;
                    }
                } catch (const DatabaseError &) {
                }
            }
            cursor += batch;
        }
        emptyBatches = found == 0 ? emptyBatches + 1 : 0;
        if (rows.size() >= 1000)
            flush();
    }
    flush();
    return outcome;
}

} // namespace

SalvageOutcome salvageCaptures(const QString &damagedPath, const QString &logPath, DatabasePool &pool)
{
    using Log = SalvageOutcome::Log;
    const QStringList known = pool.read([](Connection &db) { return columnsOf(db.handle()); });
    Log log = Log::none;
    QString logCopyFailure;
    if (QFileInfo(logPath).size() > writeAheadLogHeaderBytes) {
        // Transactions committed since the last checkpoint, every capture
        // saved in the last moments before a kill among them, are only in the log.
        const DamagedFile withLog(damagedPath, logPath);
        const QStringList columns = sharedColumns(withLog.handle(), known);
        if (!columns.isEmpty()) {
            SalvageOutcome outcome = copyRows(withLog.handle(), columns, pool);
            outcome.log = Log::read;
            return outcome;
        }
        logCopyFailure = withLog.copyFailure();
        log = logCopyFailure.isEmpty() ? Log::unreadable : Log::uncopied;
    }
    const DamagedFile alone(damagedPath);
    SalvageOutcome outcome = copyRows(alone.handle(), sharedColumns(alone.handle(), known), pool);
    outcome.log = log;
    outcome.logCopyFailure = logCopyFailure;
    return outcome;
}

namespace {

// A repair builds the new database beside the damaged one, under the first
// name, and renames it to the second once it is whole and on disk. Only then
// are the damaged files moved aside and the whole one renamed into their
// place, so a process killed at any instant leaves either the damaged files
// where they were (and the next start repairs them again) or a whole repaired
// database that the next start puts in place.
QString buildingPath(const QString &path)
{
    return path + QStringLiteral(".repairing");
}

QString repairedPath(const QString &path)
{
    return path + QStringLiteral(".repaired");
}

// The folders of copies a repair reads from: beside the damaged file, or
// (made by earlier versions, which moved the file aside first) beside the
// set-aside one, tovi.db.corrupt.<seconds>[.<n>].
QRegularExpression readingCopiesPattern(const QString &path)
{
    return QRegularExpression(QStringLiteral("^%1(\\.corrupt\\.\\d+(\\.\\d+)?)?\\.reading-[A-Za-z0-9]{6}$")
                                  .arg(QRegularExpression::escape(QFileInfo(path).fileName())));
}

QFileInfoList readingCopies(const QString &path)
{
    QFileInfoList found;
    const QRegularExpression pattern = readingCopiesPattern(path);
    const QDir folder = QFileInfo(path).absoluteDir();
    for (const QFileInfo &entry : folder.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        if (pattern.match(entry.fileName()).hasMatch())
            found.append(entry);
    }
    return found;
}

void removeBuildingFiles(const QString &path)
{
    for (const char *suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(buildingPath(path) + QLatin1String(suffix));
}

void syncPath(const QString &path, int flags)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0)
        throw DatabaseError(0, QStringLiteral("Could not open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0)
        throw DatabaseError(0, QStringLiteral("Could not write %1 to disk: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
}

// rename(2) is atomic within a folder, and lasts once the folder is on disk.
void renameDurably(const QString &from, const QString &to)
{
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        throw DatabaseError(0, QStringLiteral("Could not move %1 to %2: %3")
                                   .arg(from, to, QString::fromLocal8Bit(std::strerror(errno))));
    }
    syncPath(QFileInfo(to).absolutePath(), O_RDONLY | O_DIRECTORY);
}

// Puts a repaired database in the place of the damaged files: they move
// aside (and are kept), then it takes their name.
Quarantined putRepairedInPlace(const QString &path)
{
    const Quarantined moved = quarantine(path);
    renameDurably(repairedPath(path), path);
    return moved;
}

// Finishes what a start killed during a repair left: a whole repaired
// database goes in place of the damaged files; a half-built one and the
// copies a repair was reading are removed (the damaged files are still in
// place, and are repaired again).
void finishInterruptedRepair(const QString &path)
{
    if (QFileInfo::exists(repairedPath(path))) {
        FileLogger::log(QStringLiteral("♻️ Database.setup: a repair was cut short after %1 was whole; putting it in place")
                            .arg(repairedPath(path)));
        putRepairedInPlace(path);
    }
    removeBuildingFiles(path);
    const QRegularExpression besideSetAside(QStringLiteral("\\.corrupt\\.\\d+(\\.\\d+)?\\.reading-"));
    for (const QFileInfo &copies : readingCopies(path)) {
        // Copies beside a set-aside file are the sign of an earlier version's
        // repair cut short: they are removed once that file has been read again.
        if (!besideSetAside.match(copies.fileName()).hasMatch())
            QDir(copies.absoluteFilePath()).removeRecursively();
    }
}

// Earlier versions moved a damaged file aside first and copied its captures
// into a new database in its place; a start killed meanwhile left a library
// with part of them, which the next start took as whole, and the copies it
// was reading beside the set-aside file. The set-aside file is read again
// into the library (captures already there are skipped), then the copies go.
void resumeEarlierRepairs(const QString &path, DatabasePool &pool)
{
    const QRegularExpression readingSuffix(QStringLiteral("\\.reading-[A-Za-z0-9]{6}$"));
    const QString name = QFileInfo(path).fileName();
    for (const QFileInfo &copies : readingCopies(path)) {
        const QString setAsideName = copies.fileName().remove(readingSuffix);
        if (setAsideName == name)
            continue;
        const QString setAside = copies.absolutePath() + QLatin1Char('/') + setAsideName;
        const QString log = copies.absolutePath() + QLatin1Char('/') + name + QStringLiteral("-wal")
                            + setAsideName.mid(name.size());
        if (QFileInfo::exists(setAside)) {
            try {
                const SalvageOutcome outcome = salvageCaptures(setAside, log, pool);
                FileLogger::log(QStringLiteral("♻️ Database.setup: an earlier repair from %1 was cut short; "
                                               "copied the %2 captures it had not")
                                    .arg(setAside)
                                    .arg(outcome.copied));
            } catch (const std::exception &error) {
                // The copies stay, so the next start tries again.
                FileLogger::log(QStringLiteral("⚠️ Database.setup: could not finish the earlier repair from %1: %2")
                                    .arg(setAside, QString::fromUtf8(error.what())));
                continue;
            }
        }
        QDir(copies.absoluteFilePath()).removeRecursively();
    }
}

// Builds a new database beside the damaged one with every capture that can
// still be read from it (and from its write-ahead log), puts it in the damaged
// one's place once whole, and opens it. The damaged files are kept, moved aside.
std::shared_ptr<DatabasePool> repair(const QString &path)
{
    const QString building = buildingPath(path);
    removeBuildingFiles(path);
    SalvageOutcome outcome;
    try {
        auto fresh = openPool(building);
        migrate(*fresh);
        if (QFileInfo::exists(path))
            outcome = salvageCaptures(path, path + QStringLiteral("-wal"), *fresh);
        // The new database becomes one file, with no log beside it that a
        // rename could part it from, and reaches the disk before it is renamed.
        fresh->close();
        fresh.reset();
        {
            Connection whole(building, false);
            if (whole.firstText(QStringLiteral("PRAGMA journal_mode = DELETE")) != QLatin1String("delete"))
                throw DatabaseError(0, QStringLiteral("Could not fold the write-ahead log of %1 into it").arg(building));
        }
        syncPath(building, O_RDONLY);
        renameDurably(building, repairedPath(path));
    } catch (const std::exception &error) {
        // Most often a full disk. The damaged files stay where they are, and
        // the next start repairs them again.
        removeBuildingFiles(path);
        throw DatabaseError(0, QStringLiteral("Could not repair %1: %2; it stays as it is until the next start")
                                   .arg(path, QString::fromUtf8(error.what())));
    }
    const Quarantined moved = putRepairedInPlace(path);

    using Log = SalvageOutcome::Log;
    const QString source = outcome.log == Log::read ? moved.database + QStringLiteral(" and its write-ahead log")
                           : outcome.log == Log::none ? moved.database
                                                      : moved.database + QStringLiteral(" alone");
    QString line = QStringLiteral("♻️ Database.setup: copied %1 captures from %2 into the new database "
                                  "(%3 unreadable row ranges skipped)")
                       .arg(outcome.copied)
                       .arg(source)
                       .arg(outcome.unreadableRanges);
    // Those captures are not lost yet, and this line is how anyone learns where they are.
    if (outcome.log == Log::unreadable)
        line += QStringLiteral("; its write-ahead log %1 could not be read, so captures saved only there are not among them")
                    .arg(moved.writeAheadLog);
    else if (outcome.log == Log::uncopied)
        line += QStringLiteral("; its write-ahead log %1 could not be copied to be read (%2), so captures saved only "
                               "there are not among them")
                    .arg(moved.writeAheadLog, outcome.logCopyFailure);
    FileLogger::log(line);

    auto opened = openPool(path);
    install(opened);
    migrate(*opened);
    return opened;
}

} // namespace

std::shared_ptr<DatabasePool> setup(const QString &path)
{
    // Backups: Linux has no per-folder backup exclusion flag to set.
    Paths::makePrivateDirectory(QFileInfo(path).absolutePath());
    finishInterruptedRepair(path);
    std::shared_ptr<DatabasePool> opened;
    try {
        opened = openPool(path);
        const QString check = quickCheck(*opened);
        if (check == QLatin1String("ok")) {
            install(opened);
            migrate(*opened);
            resumeEarlierRepairs(path, *opened);
            return opened;
        }
        FileLogger::log(QStringLiteral("⚠️ Database.setup: quick_check returned '%1' — quarantining.").arg(check));
    } catch (const DatabaseError &error) {
        if (!isDamage(error))
            throw;
        FileLogger::log(QStringLiteral("⚠️ Database.setup: SQLite reports corruption (%1) — quarantining.")
                            .arg(codeDescription(error.extendedCode())));
    }
    // The damaged pool is given up; its files are released before they are read,
    // and nobody uses it meanwhile.
    if (opened)
        opened->close();
    opened.reset();
    install(nullptr);
    auto repaired = repair(path);
    resumeEarlierRepairs(path, *repaired);
    return repaired;
}

std::shared_ptr<DatabasePool> pool()
{
    std::lock_guard lock(g_poolMutex);
    if (!g_pool)
        throw DatabaseError(0, QStringLiteral("Database not initialized. Call Database.setup() first."));
    return g_pool;
}

QThreadPool &writeQueue()
{
    // Never destroyed: its one thread is idle once close() has drained it, and
    // a pool destroyed among static objects at exit could outlive Qt's own.
    static QThreadPool *const queue = [] {
        auto *threads = new QThreadPool;
        threads->setMaxThreadCount(1);
        threads->setExpiryTimeout(-1);
        threads->setObjectName(QStringLiteral("Database write queue"));
        return threads;
    }();
    return *queue;
}

void close()
{
    // A write already queued was promised to its caller: it lands (or fails
    // whole, in its own transaction) before the file is closed.
    writeQueue().waitForDone();
    std::shared_ptr<DatabasePool> current;
    {
        std::lock_guard lock(g_poolMutex);
        current = std::move(g_pool);
        g_pool.reset();
    }
    if (!current)
        return;
    // No background checkpoint may hold the log while it is emptied.
    current->stopCheckpoints();
    try {
        current->writeWithoutTransaction([](Connection &c) {
            sqlite3_db_config(c.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
            c.execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        });
    } catch (...) {
    }
    try {
        current->close();
    } catch (...) {
    }
}

} // namespace Database
