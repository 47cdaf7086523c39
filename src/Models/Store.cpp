// The store's life: creation, loading, the observation of the captures table
// and the publication of snapshots. Its operations are in StoreOperations.cpp,
// the legacy import in StoreLegacyImport.cpp, the launch recovery in StoreRecovery.cpp.
#include "Models/Store.h"

#include "Models/Database.h"
#include "Platform/Console.h"
#include "Platform/Paths.h"
#include "Platform/FileLogger.h"

#include <QCoreApplication>
#include <QDir>
#include <QThread>

#include <algorithm>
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

} // namespace

// Every line the store logs names Store.cpp, whichever of its files wrote it.
void storeLog(const QString &message)
{
    FileLogger::log(message);
}

Store &Store::shared()
{
    // Never destroyed: the store lives as long as the process.
    static Store *instance = new Store(Paths::dataDirectory());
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
    m_restartTimer.setSingleShot(true);
    connect(&m_restartTimer, &QTimer::timeout, this, &Store::debounceFired);

    QDir().mkpath(m_dir); // a failure shows in the database set-up that follows
    load();
}

Store::~Store()
{
    m_debounceTimer.stop();
    m_restartTimer.stop();
    {
        std::lock_guard lock(m_feed->mutex);
        m_feed->store = nullptr;
    }
    if (auto pool = m_observedPool.lock())
        pool->removeCommitObserver(m_observerToken);
    m_worker.waitForDone();
}

void Store::load()
{
    try {
        Database::setup(m_dir + QStringLiteral("/tovi.db"));
        importLegacyJSON();
        // Changes are collected from here on, so none falls between this read and the observation.
        attachToPool();
        const ReadOutcome first = readOnWorker();
        if (first.error)
            throw DatabaseError(0, *first.error);
        publish(first.snapshot, first.generation);
    } catch (const std::exception &error) {
        Console::print(QStringLiteral("❌ Store.load() failed: ") + QString::fromUtf8(error.what()));
        if (auto pool = m_observedPool.lock())
            pool->removeCommitObserver(m_observerToken);
        m_observedPool.reset();
        return;
    }

    const auto &list = captures();
    std::vector<const Capture *> withError;
    for (const Capture &c : list) {
        if (c.extractionError)
            withError.push_back(&c);
        if (c.status == Capture::Status::pending || c.status == Capture::Status::extracting)
            m_repairableAtLoad.insert(c.id);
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
        pool = Database::pool();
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
        QMetaObject::invokeMethod(store, [store] { store->changeObserved(); }, Qt::QueuedConnection);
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
    if (m_observing)
        m_debounceTimer.start();
}

void Store::debounceFired()
{
    std::optional<ReadOutcome> unchanged;
    {
        // Nothing changed since the latest read: publish it again without a trip to a worker.
        std::unique_lock readLock(m_readMutex, std::try_to_lock);
        if (readLock.owns_lock()) {
            std::lock_guard feedLock(m_feed->mutex);
            if (m_feed->rowIds.empty() && !m_feed->wholesale)
                unchanged = ReadOutcome{m_latest, m_latestGeneration, std::nullopt};
        }
    }
    if (unchanged) {
        publishObserved(*unchanged);
        return;
    }
    m_worker.start([this] {
        const ReadOutcome outcome = readChanges();
        QMetaObject::invokeMethod(this, [this, outcome] { publishObserved(outcome); }, Qt::QueuedConnection);
    });
}

Store::ReadOutcome Store::readChanges()
{
    std::lock_guard readLock(m_readMutex);
    std::shared_ptr<DatabasePool> pool;
    std::vector<qint64> rowIds;
    bool whole = false;
    try {
        pool = Database::pool();
    } catch (const DatabaseError &error) {
        return {nullptr, 0, error.message()};
    }
    {
        std::lock_guard feedLock(m_feed->mutex);
        // Without an observer on this pool nothing tells which rows changed.
        whole = m_feed->wholesale || m_observedPool.lock() != pool;
        rowIds.swap(m_feed->rowIds);
        m_feed->wholesale = false;
    }
    if (!whole && rowIds.empty())
        return {m_latest, m_latestGeneration, std::nullopt};
    try {
        std::shared_ptr<const CaptureSnapshot> next = pool->read([&](Connection &db) {
            std::shared_ptr<const CaptureSnapshot> changed;
            if (!whole)
                changed = StoreSnapshotReader::readChanged(db, *m_latest, rowIds);
            return changed ? changed : StoreSnapshotReader::readAll(db);
        });
        m_latest = std::move(next);
        return {m_latest, ++m_latestGeneration, std::nullopt};
    } catch (const std::exception &error) {
        // The changes taken are lost to this read: start over from the whole table.
        std::lock_guard feedLock(m_feed->mutex);
        m_feed->wholesale = true;
        return {nullptr, 0, QString::fromUtf8(error.what())};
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
    // A refresh published a later read meanwhile: this one must not go over it.
    if (outcome.generation < m_publishedGeneration)
        return;
    publish(outcome.snapshot, outcome.generation);
    Console::print(QStringLiteral("📚 Store.observation → %1 captures").arg(captures().size()));
}

void Store::publish(std::shared_ptr<const CaptureSnapshot> snapshot, quint64 generation)
{
    std::shared_ptr<const CaptureSnapshot> old = std::exchange(m_snapshot, std::move(snapshot));
    m_publishedGeneration = generation;
    emit capturesChanged();
    // Freeing a large list takes a while: let the worker drop the last reference.
    if (old && old != m_snapshot)
        m_worker.start([old = std::move(old)]() mutable { old.reset(); });
}

void Store::refreshCapturesNow()
{
    try {
        Database::pool();
    } catch (const DatabaseError &) {
        return;
    }
    const ReadOutcome outcome = readOnWorker();
    if (!outcome.error)
        publish(outcome.snapshot, outcome.generation);
    m_debounceTimer.stop();
    Console::print(QStringLiteral("📚 Store.refreshNow → %1 captures (debounce cancelled)").arg(captures().size()));
    dumpState();
}

void Store::dumpState()
{
    // Built and written on the logger's thread from the immutable snapshot, so a
    // refresh costs the main thread nothing however large the library is.
    FileLogger::logSuperseding(QStringLiteral("Store.stateDump"), [snapshot = m_snapshot] {
        const auto &list = snapshot->captures;
        const auto orNil = [](const std::optional<QString> &v) { return v ? *v : QStringLiteral("nil"); };
        QStringList lines;
        lines.reserve(qsizetype(list.size() * 3 + 1));
        lines.append(QStringLiteral("📊 Store.refreshCapturesNow - Full state dump:"));
        for (size_t i = 0; i < list.size(); ++i) {
            const Capture &c = list[i];
            lines.append(QStringLiteral("  [%1] id=%2 kind=%3").arg(i).arg(CaptureRecord::idText(c.id), toString(c.kind)));
            if (c.kind == Capture::Kind::screenshot)
                lines.append(QStringLiteral("       localImagePath: ") + orNil(c.localImagePath));
            else
                lines.append(QStringLiteral("       sourceURL: ") + orNil(c.sourceURL));
            lines.append(QStringLiteral("       title: ") + c.displayTitle());
        }
        return lines;
    });
}
