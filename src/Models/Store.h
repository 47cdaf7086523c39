#pragma once

#include "Models/Capture.h"
#include "Models/StoreSnapshot.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class Connection;
class DatabasePool;

struct StoreOptions {
    // Trailing-edge coalescing of observed changes.
    std::chrono::milliseconds debounce{150};
    // Open and read the database on the store's worker while the main thread
    // goes on; loaded() tells when the first list is published. Otherwise the
    // constructor returns with the list loaded.
    bool loadInBackground = false;
    // Past this many captures the state dump of refreshCapturesNow is summarised.
    size_t stateDumpLimit = 100;
    // ... and then written at most once in this interval (the latest state wins).
    std::chrono::milliseconds stateDumpInterval{1000};
    // After a failed observed re-read, the next attempt waits this long
    // (doubling up to a minute while the failures go on).
    std::chrono::milliseconds observationRestartDelay{1000};
};

// The one owner of the library as the screens see it: the captures table held
// in memory as an immutable snapshot (newest first, with its vectors laid out
// for search), kept equal to the table by observing every commit of the
// database pool, whoever wrote it, plus the operations that create, change,
// delete and query captures.
//
// Lives on the main thread. Re-reads run on a reader connection off the main
// thread and read back only the rows a commit changed; the main thread only
// swaps in the finished snapshot.
//
// The list holds captures without their page text (screenshots keep theirs)
// and without their vectors (held once, in the snapshot's matrix). Whatever
// reads those (the ingest, the embedding text, export, Ask) takes the whole
// capture from fullCapture / fullCaptures, or the texts from pageTexts.
class Store : public QObject {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY capturesChanged)

public:
    using Options = StoreOptions;

    // What adding a capture came to. A capture whose write failed is never
    // reported as saved: `error` then holds the database's message.
    struct SaveResult {
        Capture capture;
        bool alreadyStored = false; // the link was in the library: `capture` is the stored one
        std::optional<QString> error;
        bool saved() const { return !error; }
    };

    // The one instance, for the data folder of baseDirectory(); created (and
    // loaded) by the first call, which must be on the main thread.
    static Store &shared();
    // Makes the shared instance, when it is created, load in the background
    // (see StoreOptions::loadInBackground). For the application's launch.
    static void loadSharedInBackground();
    // The setting quenlo.basePath when it holds a non-empty path, else $XDG_DATA_HOME/Quenlo.
    static QString baseDirectory();

    // Creates the data folder, opens the database in it (tovi.db), imports legacy
    // files, reads the table and starts observing it. A failure leaves the store
    // empty and unobserved for good, as the shared instance would be.
    explicit Store(const QString &dataDirectory, Options options = {});
    ~Store() override;

    const QString &dir() const { return m_dir; }

    // Newest first, as the list holds them: without page text (but for
    // screenshots) and without vectors (see CaptureSnapshot). The reference stays
    // valid until the next capturesChanged; hold snapshot() to keep a list longer
    // or to use it on another thread.
    CaptureList captures() const { return CaptureList(*m_snapshot); }
    std::shared_ptr<const CaptureSnapshot> snapshot() const { return m_snapshot; }
    int count() const { return int(m_snapshot->size()); }

    // What the list leaves out, read from the database on a reader connection.
    // The whole stored capture (page text and vector included); absent when
    // there is no such row or the read fails.
    std::optional<Capture> fullCapture(const QUuid &id) const;
    // Whole captures by id, in the order given; missing rows are left out. Throws DatabaseError.
    std::vector<Capture> fullCaptures(const std::vector<QUuid> &ids) const;
    // Page texts by id; captures without one are left out. Throws DatabaseError.
    QHash<QUuid, QString> pageTexts(const std::vector<QUuid> &ids) const;

    // The pool on this store's own database file: the one installed when the
    // file was set up again after the store opened it (a repair, or a close
    // and a new set-up), else the one the store opened, however many other
    // databases were set up meanwhile. Throws DatabaseError when it is closed.
    std::shared_ptr<DatabasePool> pool() const;

    // Whether the first read of the table has been published (or has failed).
    bool isLoaded() const { return m_loaded; }

    // Re-reads now and publishes at once, dropping a pending observed publication.
    void refreshCapturesNow();
    // The same re-read and publication, awaited instead of waited for: the
    // calling (main) thread goes on while the worker reads. A publication
    // observed meanwhile is kept.
    QCoro::Task<void> refreshCapturesInBackground();
    void startObservation();

    // Creating and changing captures.
    SaveResult addCapture(const QString &raw, const std::optional<QString> &sourceURL, Capture::Kind kind);
    // Every change to a stored capture goes through one of these (or the
    // ingest's column writes), each writing only the columns it owns on the row
    // as it is at that moment, so a list's copy can never overwrite what
    // another writer stored meanwhile. There is no whole-row update.
    void insert(const Capture &capture); // throws DatabaseError
    // The same insert on the database's write queue, ahead of the writes
    // queued there at the usual priority (the ingest's column writes, which
    // may be many): the caller awaits it while its thread goes on. For
    // writers that answer someone once the row is in (the capture server).
    // Throws DatabaseError.
    QCoro::Task<void> insertQueued(Capture capture);
    // Sets the status of the given rows, or only of those whose status is
    // `onlyIf`; the number of rows changed. Throws DatabaseError.
    int setStatus(const QList<QUuid> &ids, Capture::Status status,
                  std::optional<Capture::Status> onlyIf = std::nullopt);
    // Deletes the capture's row, then the screenshot file the row named, on
    // the database's write queue, then re-reads the list off the calling
    // thread: when the task ends the list no longer holds the capture. A
    // delete that fails throws DatabaseError; the capture and its image stay.
    QCoro::Task<void> remove(QUuid id);
    // The title a user types: a screenshot's shown title is its pageTitle, any
    // other capture's its title. Trimmed; an empty or unchanged title writes
    // nothing. Runs on the database's write queue; true when the row changed.
    // Throws DatabaseError.
    QCoro::Task<bool> rename(QUuid id, QString title);
    SaveResult addScreenshot(const QString &localImagePath, const std::optional<QString> &filename,
                             const std::optional<QString> &ocrText);
    int bulkInsert(const std::vector<Capture> &captures);
    // Deletes every imported capture: the number deleted, none when the delete failed.
    std::optional<int> deleteImported();
    void markReferenced(const QList<QUuid> &ids); // throws DatabaseError

    // Writes a capture's vector, only while its row still has none (absent or
    // empty), and only that column: whatever else was written meanwhile
    // stays, and a vector a newer extraction stored wins. On the database's
    // write queue; whether a row changed (none when the capture was deleted
    // or embedded meanwhile). Throws DatabaseError.
    QCoro::Task<bool> storeEmbedding(QUuid id, std::vector<float> vector);

    // Queries.
    QSet<QString> existingSourceURLs(); // throws DatabaseError
    QStringList allTags() const;
    // The same over any snapshot (by number of captures descending, ties by tag text); any thread.
    static QStringList allTags(const CaptureSnapshot &snapshot);
    int embeddedCount() const;

    // Launch recovery: each returns the number of captures it repaired.
    int parkPendingURLCaptures();
    int resetStaleExtracting();

    // The steps inside a caller's write transaction.
    static int setStatus(Connection &db, const QList<QUuid> &ids, Capture::Status status,
                         std::optional<Capture::Status> onlyIf = std::nullopt);
    static void markReferenced(Connection &db, const QList<QUuid> &ids);
    // Deletes every imported capture; the number deleted. Throws DatabaseError.
    static int deleteImported(Connection &db);

    static std::optional<QString> bestOCRLine(const QString &text);
    // The path relative to the data folder, only when it has the form
    // screenshots/<UUID>.png: anything else is treated as no image at all.
    static std::optional<QString> safeImagePath(const std::optional<QString> &localImagePath);

signals:
    void capturesChanged();
    // The first read is published (or the load failed): the store is ready for use.
    void loaded();

private:
    struct ChangeFeed;
    struct ReadOutcome {
        std::shared_ptr<const CaptureSnapshot> snapshot;
        std::optional<QString> error;
    };

    void load();
    void finishLoad(const ReadOutcome &first);
    void importLegacyJSON();
    bool attachToPool();
    void changeObserved();
    void debounceFired();
    void publishObserved(const ReadOutcome &outcome);
    bool publish(std::shared_ptr<const CaptureSnapshot> snapshot);
    ReadOutcome readChanges();
    ReadOutcome readOnWorker();
    void dumpState();
    void writeStateDump();
    std::vector<Capture> leftovers(bool (*test)(const Capture &)) const;
    template<typename Fn>
    auto readNow(Fn &&fn) const;

    QString m_dir;
    Options m_options;
    mutable std::mutex m_poolMutex;
    std::shared_ptr<DatabasePool> m_pool; // the one this store set up; guarded by m_poolMutex
    // Captures the table held when the store loaded that launch recovery may
    // repair (pending or extracting): only these are left over from a quit.
    QSet<QUuid> m_repairableAtLoad;

    std::shared_ptr<const CaptureSnapshot> m_snapshot;
    bool m_loaded = false;

    // Guards the re-read chain: each re-read builds on the latest one, and
    // snapshot versions count along that chain.
    std::mutex m_readMutex;
    std::shared_ptr<const CaptureSnapshot> m_latest;

    std::shared_ptr<ChangeFeed> m_feed;
    std::weak_ptr<DatabasePool> m_observedPool;
    int m_observerToken = 0;
    bool m_observing = false;
    // Counts the commits noticed on this thread, so a background refresh can
    // tell whether one arrived while it read.
    quint64 m_changesNoticed = 0;

    QTimer m_debounceTimer;
    QTimer m_restartTimer;
    // A summarised dump is written at most once per interval; the latest state
    // asked for meanwhile is written when it ends.
    QTimer m_dumpTimer;
    bool m_dumpPending = false;
    std::chrono::milliseconds m_restartDelay;
    QThreadPool m_worker;
};
