// The store's life: creation, loading, the observation of the captures table
// and the publication of snapshots. Its operations are in StoreOperations.cpp,
// the legacy import in StoreLegacyImport.cpp, the launch recovery in StoreRecovery.cpp.
#include "Models/Store.h"

#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"
#include "Models/StoreSnapshotReader.h"
#include "Platform/Console.h"
#include "Platform/Paths.h"
#include "Platform/FileLogger.h"
#include "Platform/WorkerTask.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QFile>
#include <QScopeGuard>
#include <QThread>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>

// What the pool's commit observer hands over: the row ids changed since the
// last re-read took them. Shared with the observer, which may still be running
// on a writing thread while the store goes away.
struct Store::ChangeFeed {
    std::mutex mutex;
    Store *store = nullptr; // cleared by ~Store, under mutex
    std::vector<qint64> rowIds;
    bool wholesale = false; // re-read everything
    bool noticePosted = false;
};

namespace {

constexpr std::chrono::milliseconds maximumRestartDelay{60'000};
// How many captures a summarised state dump still lists.
constexpr size_t stateDumpHead = 20;
// Connections a full read of the table spreads over: at launch, connections
// of its own; later, the pool's readers, one of which stays free for others
// (a search, a page text read on the main thread).
constexpr int launchReadParts = 8;
constexpr int fullReadParts = 3;

} // namespace

// Every line the store logs names Store.cpp, whichever of its files wrote it.
void storeLog(const QString &message)
{
    FileLogger::log(message);
}

namespace {
std::atomic<bool> sharedLoadsInBackground{false};
} // namespace

void Store::loadSharedInBackground()
{
    sharedLoadsInBackground = true;
}

Store &Store::shared()
{
    // Never destroyed: the store lives as long as the process.
    static Store *instance = [] {
        StoreOptions options;
        options.loadInBackground = sharedLoadsInBackground;
        return new Store(Paths::dataDirectory(), options);
    }();
    return *instance;
}

QString Store::baseDirectory()
{
    return Paths::baseDirectory();
}

Store::Store(const QString &dataDirectory, Options options)
    : m_dir(dataDirectory),
      m_options(options),
      m_snapshot(std::make_shared<const CaptureSnapshot>()),
      m_latest(m_snapshot),
      m_feed(std::make_shared<ChangeFeed>()),
      m_restartDelay(options.observationRestartDelay)
{
    m_feed->store = this;
    m_feed->wholesale = true;
    m_worker.setMaxThreadCount(1);
    m_worker.setObjectName(QStringLiteral("Store observation"));

    m_debounceTimer.setSingleShot(true);
    // A coarse timer may fire 5 % early, inside the window it is meant to close.
    m_debounceTimer.setTimerType(Qt::PreciseTimer);
    m_debounceTimer.setInterval(m_options.debounce);
    connect(&m_debounceTimer, &QTimer::timeout, this, &Store::debounceFired);
    m_dumpTimer.setSingleShot(true);
    connect(&m_dumpTimer, &QTimer::timeout, this, [this] {
        if (!std::exchange(m_dumpPending, false))
            return;
        writeStateDump();
        m_dumpTimer.start(m_options.stateDumpInterval);
    });
    m_restartTimer.setSingleShot(true);
    connect(&m_restartTimer, &QTimer::timeout, this, &Store::debounceFired);

    Paths::makePrivateDirectory(m_dir); // a failure shows in the database set-up that follows
    load();
}

std::shared_ptr<DatabasePool> Store::pool() const
{
    std::shared_ptr<DatabasePool> own;
    {
        std::lock_guard lock(m_poolMutex);
        own = m_pool;
    }
    if (own) {
        try {
            std::shared_ptr<DatabasePool> installed = Database::pool();
            if (installed->path() == own->path())
                return installed;
        } catch (const DatabaseError &) {
            // None installed: the store's own pool, unless that was closed too.
        }
        if (!own->isClosed())
            return own;
    }
    throw DatabaseError(0, QStringLiteral("Database not initialized. Call Database.setup() first."));
}

Store::~Store()
{
    m_debounceTimer.stop();
    m_restartTimer.stop();
    m_dumpTimer.stop();
    {
        std::lock_guard lock(m_feed->mutex);
        m_feed->store = nullptr;
    }
    if (auto pool = m_observedPool.lock())
        pool->removeCommitObserver(m_observerToken);
    m_worker.waitForDone();
}

namespace {

// What the library held before the database set-up, read while the set-up
// checks the file, and how to tell that the set-up left it as it was.
struct EarlyRead {
    std::shared_ptr<const CaptureSnapshot> snapshot;
    qint64 migrations = -1;
    qint64 schemaVersion = -1;
    quint64 inode = 0;
};

std::optional<quint64> inodeOf(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return quint64(info.st_ino);
}

// Only a database already in write-ahead-log mode: readers then never stand in
// the way of the set-up (switching a file to that mode would wait for them).
bool inWalMode(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray header = file.read(20);
    return header.size() == 20 && header.startsWith("SQLite format 3") && header[18] == 2 && header[19] == 2;
}

std::pair<qint64, qint64> schemaMarks(Connection &db)
{
    return {db.firstInteger(QStringLiteral("SELECT count(*) FROM quenlo_migrations")).value_or(-1),
            db.firstInteger(QStringLiteral("PRAGMA schema_version")).value_or(-1)};
}

EarlyRead readEarly(const QString &path, int parts)
{
    EarlyRead early;
    const auto inode = inodeOf(path);
    if (!inode)
        return early;
    early.inode = *inode;
    // Read-only like the pool's readers: the launch read only reads, and must
    // not be able to change a file the set-up is still checking.
    const StoreSnapshotReader::WithReader withReader = [&path](const std::function<void(Connection &)> &fn) {
        Connection db(path, true);
        sqlite3_busy_timeout(db.handle(), 5000);
        fn(db);
    };
    withReader([&](Connection &db) { std::tie(early.migrations, early.schemaVersion) = schemaMarks(db); });
    early.snapshot = StoreSnapshotReader::readAll(withReader, nullptr, parts);
    return early;
}

} // namespace

void Store::load()
{
    const auto open = [this]() -> ReadOutcome {
        const QString path = m_dir + QStringLiteral("/tovi.db");
        // The set-up's integrity check reads the whole file, and so does the
        // first read: on a large library they run side by side. The early read
        // is used only when the set-up changed nothing (same file, no
        // migration, same schema); otherwise the table is read again.
        std::future<EarlyRead> early;
        if (inWalMode(path))
            early = std::async(std::launch::async, [path] { return readEarly(path, launchReadParts); });
        const auto earlyResult = [&]() -> std::shared_ptr<const CaptureSnapshot> {
            if (!early.valid())
                return nullptr;
            try {
                EarlyRead read = early.get();
                if (!read.snapshot || inodeOf(path) != read.inode)
                    return nullptr;
                const auto marks = pool()->read([](Connection &db) { return schemaMarks(db); });
                if (marks != std::pair{read.migrations, read.schemaVersion})
                    return nullptr;
                return read.snapshot;
            } catch (const std::exception &) {
                return nullptr; // a damaged file: the set-up has dealt with it
            }
        };
        std::shared_ptr<const CaptureSnapshot> first;
        try {
            {
                std::shared_ptr<DatabasePool> opened = Database::setup(path);
                std::lock_guard lock(m_poolMutex);
                m_pool = std::move(opened);
            }
            first = earlyResult();
            // Changes are collected from here on, the legacy import's included,
            // so none falls between the first read and the observation.
            if (!attachToPool())
                throw DatabaseError(0, QStringLiteral("Database not initialized. Call Database.setup() first."));
            if (first) {
                std::lock_guard readLock(m_readMutex);
                std::lock_guard feedLock(m_feed->mutex);
                m_latest = first;
                m_feed->wholesale = false;
            }
            importLegacyJSON();
        } catch (const std::exception &error) {
            if (early.valid())
                early.wait();
            return {nullptr, QString::fromUtf8(error.what())};
        }
        return readChanges();
    };
    if (!m_options.loadInBackground) {
        // Read where every later snapshot is built: their memory then comes
        // from, and returns to, one allocator arena.
        std::promise<ReadOutcome> promise;
        std::future<ReadOutcome> result = promise.get_future();
        m_worker.start([&] { promise.set_value(open()); });
        finishLoad(result.get());
        return;
    }
    // The database set-up (its integrity check reads the whole file) and the
    // first read run on the worker; the main thread only swaps the list in.
    m_worker.start([this, open] {
        const ReadOutcome first = open();
        QMetaObject::invokeMethod(
            this, [this, first] { finishLoad(first); }, Qt::QueuedConnection);
    });
}

void Store::finishLoad(const ReadOutcome &first)
{
    const auto done = qScopeGuard([this] {
        m_loaded = true;
        emit loaded();
    });
    if (first.error) {
        Console::print(QStringLiteral("❌ Store.load() failed: ") + *first.error);
        if (auto pool = m_observedPool.lock())
            pool->removeCommitObserver(m_observerToken);
        m_observedPool.reset();
        return;
    }
    publish(first.snapshot);

    const CaptureSnapshot &list = *m_snapshot;
    std::vector<const Capture *> withError;
    for (const SharedCapture &c : CaptureList(list)) {
        if (c->extractionError)
            withError.push_back(c.get());
        if (c->status == Capture::Status::pending || c->status == Capture::Status::extracting)
            m_repairableAtLoad.insert(c->id);
    }
    storeLog(QStringLiteral("Store.load → %1 captures, %2 with extractionError").arg(list.size()).arg(withError.size()));
    for (size_t i = 0; i < std::min<size_t>(withError.size(), 5); ++i) {
        const Capture &c = *withError[i];
        storeLog(QStringLiteral("  restored extractionError id=%1 status=%2 error=%3")
                     .arg(CaptureRecord::idText(c.id), toString(c.status), *c.extractionError));
    }
    startObservation();
}

bool Store::attachToPool()
{
    std::shared_ptr<DatabasePool> pool;
    try {
        pool = this->pool();
    } catch (const DatabaseError &) {
        return false;
    }
    // Only this thread changes m_observedPool, so it may look without the lock
    // (a worker's read may hold it for a while).
    if (m_observedPool.lock() == pool)
        return true;
    std::lock_guard readLock(m_readMutex);
    if (auto old = m_observedPool.lock())
        old->removeCommitObserver(m_observerToken);
    {
        std::lock_guard lock(m_feed->mutex);
        m_feed->rowIds.clear();
        m_feed->wholesale = true;
    }
    std::weak_ptr<ChangeFeed> weakFeed = m_feed;
    m_observerToken = pool->addCommitObserver([weakFeed](const CommitChanges &changes) {
        const auto feed = weakFeed.lock();
        if (!feed)
            return;
        std::lock_guard lock(feed->mutex);
        if (!feed->store)
            return;
        feed->rowIds.insert(feed->rowIds.end(), changes.captureRowIds.begin(), changes.captureRowIds.end());
        feed->wholesale = feed->wholesale || changes.capturesChangedWholesale;
        // One notice per turn of the main loop is enough to restart the timer.
        if (feed->noticePosted)
            return;
        feed->noticePosted = true;
        Store *store = feed->store;
        QMetaObject::invokeMethod(
            store, [store] { store->changeObserved(); }, Qt::QueuedConnection);
    });
    m_observedPool = pool;
    return true;
}

void Store::startObservation()
{
    if (!attachToPool())
        return;
    m_observing = true;
    // The observation's first value: published after the same coalescing as every later one.
    m_debounceTimer.start();
}

void Store::changeObserved()
{
    {
        std::lock_guard lock(m_feed->mutex);
        m_feed->noticePosted = false;
    }
    ++m_changesNoticed;
    if (m_observing)
        m_debounceTimer.start();
}

void Store::debounceFired()
{
    {
        // Nothing changed since the latest read: publish that one (when it is
        // not out already) without a trip to a worker.
        std::unique_lock readLock(m_readMutex, std::try_to_lock);
        if (readLock.owns_lock()) {
            std::lock_guard feedLock(m_feed->mutex);
            if (m_feed->rowIds.empty() && !m_feed->wholesale) {
                const ReadOutcome unchanged{m_latest, std::nullopt};
                readLock.unlock();
                publishObserved(unchanged);
                return;
            }
        }
    }
    m_worker.start([this] {
        const ReadOutcome outcome = readChanges();
        QMetaObject::invokeMethod(
            this, [this, outcome] { publishObserved(outcome); }, Qt::QueuedConnection);
    });
}

Store::ReadOutcome Store::readChanges()
{
    std::lock_guard readLock(m_readMutex);
    std::shared_ptr<DatabasePool> pool;
    std::vector<qint64> rowIds;
    bool whole = false;
    try {
        pool = this->pool();
    } catch (const DatabaseError &error) {
        return {nullptr, error.message()};
    }
    {
        std::lock_guard feedLock(m_feed->mutex);
        // Without an observer on this pool nothing tells which rows changed.
        whole = m_feed->wholesale || m_observedPool.lock() != pool;
        rowIds.swap(m_feed->rowIds);
        m_feed->wholesale = false;
    }
    if (!whole && rowIds.empty())
        return {m_latest, std::nullopt};
    try {
        std::shared_ptr<const CaptureSnapshot> next;
        if (!whole)
            next = pool->read([&](Connection &db) { return StoreSnapshotReader::readChanged(db, *m_latest, rowIds); });
        // The first list has nothing to compare with.
        if (!next)
            next = StoreSnapshotReader::readAll(*pool, m_latest->version == 0 ? nullptr : m_latest.get(), fullReadParts);
        // Rows were written but the list would not change: keep the one there is.
        if (next->changes.isEmpty())
            return {m_latest, std::nullopt};
        m_latest = std::move(next);
        return {m_latest, std::nullopt};
    } catch (const std::exception &error) {
        // The changes taken are lost to this read: start over from the whole table.
        std::lock_guard feedLock(m_feed->mutex);
        m_feed->wholesale = true;
        return {nullptr, QString::fromUtf8(error.what())};
    }
}

Store::ReadOutcome Store::readOnWorker()
{
    // Synchronous for the caller, but read where every other snapshot is built:
    // their memory then comes from, and returns to, one allocator arena, so the
    // next re-read reuses it instead of faulting in fresh pages.
    std::promise<ReadOutcome> promise;
    std::future<ReadOutcome> result = promise.get_future();
    m_worker.start([this, &promise] { promise.set_value(readChanges()); });
    return result.get();
}

void Store::publishObserved(const ReadOutcome &outcome)
{
    if (outcome.error) {
        Console::print(QStringLiteral("⚠️ Store observation error: ") + *outcome.error);
        // The observation goes on: the next commit or this timer reads the whole table again.
        m_restartTimer.start(m_restartDelay);
        m_restartDelay = std::min(m_restartDelay * 2, maximumRestartDelay);
        return;
    }
    m_restartDelay = m_options.observationRestartDelay;
    // The database was set up again: follow its new pool.
    if (m_observing)
        attachToPool();
    if (publish(outcome.snapshot))
        Console::print(QStringLiteral("📚 Store.observation → %1 captures").arg(captures().size()));
}

bool Store::publish(std::shared_ptr<const CaptureSnapshot> snapshot)
{
    // Already out, or older than what a refresh published meanwhile.
    if (!snapshot || snapshot->version <= m_snapshot->version)
        return false;
    // A read published out of turn (a refresh overtook an observed read): its
    // change set must still be relative to the list the screens have.
    if (snapshot->changes.since != m_snapshot->version)
        snapshot = StoreSnapshotReader::rebased(*snapshot, *m_snapshot);
    std::shared_ptr<const CaptureSnapshot> old = std::exchange(m_snapshot, std::move(snapshot));
    emit capturesChanged();
    // Freeing a large list takes a while: let the worker drop the last reference.
    if (old)
        m_worker.start([old = std::move(old)]() mutable { old.reset(); });
    return true;
}

void Store::refreshCapturesNow()
{
    try {
        pool();
    } catch (const DatabaseError &) {
        return;
    }
    const ReadOutcome outcome = readOnWorker();
    if (!outcome.error)
        publish(outcome.snapshot);
    m_debounceTimer.stop();
    Console::print(QStringLiteral("📚 Store.refreshNow → %1 captures (debounce cancelled)").arg(captures().size()));
    dumpState();
}

QCoro::Task<void> Store::refreshCapturesInBackground()
{
    try {
        pool();
    } catch (const DatabaseError &) {
        co_return;
    }
    const QPointer<Store> alive(this);
    const quint64 noticedBefore = m_changesNoticed;
    auto reading = runOnWorker(m_worker, [this] { return readChanges(); });
    const ReadOutcome outcome = co_await reading;
    if (!alive)
        co_return;
    if (!outcome.error)
        publish(outcome.snapshot);
    // A commit noticed while the worker read may have come after the read
    // began: its publication stays due.
    if (m_changesNoticed == noticedBefore)
        m_debounceTimer.stop();
    Console::print(QStringLiteral("📚 Store.refreshNow → %1 captures (debounce cancelled)").arg(captures().size()));
    dumpState();
}

void Store::dumpState()
{
    // A large library is summarised, and its summary written at most once a
    // second: its whole list on every refresh (a browser may post hundreds a
    // second) would flood standard output and push every other line out of
    // the size-capped log file.
    if (m_snapshot->size() > m_options.stateDumpLimit) {
        if (m_dumpTimer.isActive()) {
            m_dumpPending = true;
            return;
        }
        m_dumpTimer.start(m_options.stateDumpInterval);
    }
    writeStateDump();
}

void Store::writeStateDump()
{
    // Built and written on the logger's thread from the immutable snapshot, so a
    // refresh costs the main thread nothing however large the library is.
    const size_t limit = m_options.stateDumpLimit;
    const size_t head = std::min(limit, stateDumpHead);
    FileLogger::logSuperseding(QStringLiteral("Store.stateDump"), [snapshot = m_snapshot, limit, head] {
        const CaptureList list(*snapshot);
        const size_t shown = list.size() > limit ? head : list.size();
        const auto orNil = [](const std::optional<QString> &v) { return v ? *v : QStringLiteral("nil"); };
        QStringList lines;
        lines.reserve(qsizetype(shown * 3 + 2));
        lines.append(QStringLiteral("📊 Store.refreshCapturesNow - Full state dump:"));
        for (size_t i = 0; i < shown; ++i) {
            const Capture &c = *list[i];
            lines.append(QStringLiteral("  [%1] id=%2 kind=%3").arg(i).arg(CaptureRecord::idText(c.id), toString(c.kind)));
            if (c.kind == Capture::Kind::screenshot)
                lines.append(QStringLiteral("       localImagePath: ") + orNil(c.localImagePath));
            else
                lines.append(QStringLiteral("       sourceURL: ") + orNil(c.sourceURL));
            lines.append(QStringLiteral("       title: ") + c.displayTitle());
        }
        if (shown < list.size())
            lines.append(QStringLiteral("  … %1 more captures, %2 in all (summarised past %3)")
                             .arg(list.size() - shown)
                             .arg(list.size())
                             .arg(limit));
        return lines;
    });
}

template<typename Fn>
auto Store::readNow(Fn &&fn) const
{
    return pool()->read(std::forward<Fn>(fn));
}

std::optional<Capture> Store::fullCapture(const QUuid &id) const
{
    try {
        return readNow([&](Connection &db) { return CaptureRecord::fetchOne(db, id); });
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::vector<Capture> Store::fullCaptures(const std::vector<QUuid> &ids) const
{
    std::vector<Capture> rows = readNow([&](Connection &db) {
        std::vector<Capture> out;
        for (size_t start = 0; start < ids.size(); start += 500) {
            const size_t n = std::min<size_t>(500, ids.size() - start);
            std::vector<SqlValue> arguments;
            QStringList marks;
            for (size_t i = start; i < start + n; ++i) {
                arguments.emplace_back(CaptureRecord::idText(ids[i]));
                marks.append(QStringLiteral("?"));
            }
            std::vector<Capture> part = CaptureRecord::fetchAll(
                db, CaptureRecord::selectAllColumns() + QStringLiteral(" WHERE id IN (") + marks.join(QLatin1Char(',')) + QLatin1Char(')'),
                arguments);
            std::move(part.begin(), part.end(), std::back_inserter(out));
        }
        return out;
    });
    QHash<QUuid, size_t> at;
    for (size_t i = 0; i < rows.size(); ++i)
        at.insert(rows[i].id, i);
    std::vector<Capture> ordered;
    ordered.reserve(rows.size());
    for (const QUuid &id : ids) {
        const auto it = at.constFind(id);
        if (it != at.cend())
            ordered.push_back(rows[*it]);
    }
    return ordered;
}

QHash<QUuid, QString> Store::pageTexts(const std::vector<QUuid> &ids) const
{
    return readNow([&](Connection &db) { return StoreSnapshotReader::readPageTexts(db, ids); });
}
