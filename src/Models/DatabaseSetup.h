#pragma once

#include "Models/DatabasePool.h"

#include <QString>
#include <QStringList>

#include <memory>

class QThreadPool;

// The application's one database: set-up with check, repair and migrations,
// the shared pool, and close.
namespace Database {

// Opens, checks, repairs and migrates the database file at path and installs
// the pool, which it returns. A damaged file is repaired beside itself and
// replaced only once the repaired database is whole, so a repair cut short
// (a kill, a full disk) loses nothing: the next set-up finishes or redoes it.
// Throws when the repair cannot be finished; the damaged file then stays.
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
// Where quarantine() moved the file and its write-ahead log (each empty when
// there was none).
struct Quarantined {
    QString database;
    QString writeAheadLog;
};
// Moves the file and its companions aside.
Quarantined quarantine(const QString &path);
// What copying the readable rows of a damaged file came to.
struct SalvageOutcome {
    qint64 copied = 0;
    qint64 unreadableRanges = 0; // row id ranges that had to be read row by row
    // The damaged file's write-ahead log: none (or an empty one), read with
    // the file, unreadable, or not copied to be read (a full disk; why in
    // logCopyFailure), so that the file was read alone and captures committed
    // only to the log are not among those copied.
    enum class Log { none,
                     read,
                     unreadable,
                     uncopied };
    Log log = Log::none;
    QString logCopyFailure;
};
// Copies every captures row that can still be read from the damaged file at
// damagedPath, with the transactions of its write-ahead log at logPath, into
// the pool's database (rows whose id is already there are skipped). Neither
// file is changed. Throws when a write into the pool fails.
SalvageOutcome salvageCaptures(const QString &damagedPath, const QString &logPath, DatabasePool &pool);
void migrate(DatabasePool &pool);
// Applies migrations up to and including the given count (tests build older databases with it).
void migrate(DatabasePool &pool, int upToCount);

} // namespace Database
