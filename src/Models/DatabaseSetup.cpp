// Set-up of the application's one database: open the pool, check the file,
// move a damaged file aside, run the migrations; and close on terminate.
#include "Models/Database.h"

#include "Platform/Console.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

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

void quarantine(const QString &path)
{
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
        Console::print(QStringLiteral("⚠️ Quarantined %1 → %2").arg(source, destination));
    }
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

void setup(const QString &path)
{
    // Backups: Linux has no per-folder backup exclusion flag to set.
    QDir().mkpath(QFileInfo(path).absolutePath());
    std::shared_ptr<DatabasePool> opened;
    try {
        opened = openPool(path);
        const QString check = quickCheck(*opened);
        if (check == QLatin1String("ok")) {
            install(opened);
            migrate(*opened);
            return;
        }
        Console::print(QStringLiteral("⚠️ Database.setup: quick_check returned '%1' — quarantining.").arg(check));
        opened->close();
        quarantine(path);
        auto fresh = openPool(path);
        install(fresh);
        migrate(*fresh);
    } catch (const DatabaseError &error) {
        if (!isDamage(error))
            throw;
        Console::print(QStringLiteral("⚠️ Database.setup: SQLite reports corruption (%1) — quarantining.")
                           .arg(codeDescription(error.extendedCode())));
        // The damaged pool is given up; its files are released before they move.
        if (opened)
            opened->close();
        quarantine(path);
        auto fresh = openPool(path);
        install(fresh);
        migrate(*fresh);
    }
}

std::shared_ptr<DatabasePool> pool()
{
    std::lock_guard lock(g_poolMutex);
    if (!g_pool)
        throw DatabaseError(0, QStringLiteral("Database not initialized. Call Database.setup() first."));
    return g_pool;
}

void close()
{
    std::shared_ptr<DatabasePool> current;
    {
        std::lock_guard lock(g_poolMutex);
        current = std::move(g_pool);
        g_pool.reset();
    }
    if (!current)
        return;
    try {
        current->writeWithoutTransaction(
            [](Connection &c) { c.execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")); });
    } catch (...) {
    }
    try {
        current->close();
    } catch (...) {
    }
}

} // namespace Database
