#include "Services/IngestQueue.h"

#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"
#include "Models/Store.h"
#include "Platform/Wakeup.h"

#include <QCoreApplication>

#include <memory>

namespace {

// Database writes of the queue are best effort: a failure (no pool, a busy
// database) leaves the rows as they were and the batch goes on.
template<typename Fn>
void writeIgnoringFailure(Fn &&fn)
{
    try {
        Database::pool()->write(std::forward<Fn>(fn));
    } catch (const std::exception &) {
    }
}

// The whole stored rows of the batch, in the order handed in; rows deleted
// since are left out. A failed read leaves the batch empty: its captures keep
// their status and can be tapped again.
QList<Capture> readBatch(const QList<QUuid> &ids)
{
    QList<Capture> rows;
    try {
        Database::pool()->read([&](Connection &db) {
            for (const QUuid &id : ids) {
                if (std::optional<Capture> row = CaptureRecord::fetchOne(db, id))
                    rows.append(std::move(*row));
            }
        });
    } catch (const std::exception &) {
        rows.clear();
    }
    return rows;
}

struct FetchPhase {
    std::vector<Ingest::FetchedCapture> fetched;
    QSet<QUuid> fetchedIds;
    int remaining = 0;
    Wakeup allDone;
};

QCoro::Task<void> fetchOne(Capture capture, std::shared_ptr<FetchPhase> phase)
{
    std::optional<Ingest::FetchedCapture> result;
    try {
        auto fetch = Ingest::fetchAndPrepare(std::move(capture));
        result = co_await fetch;
    } catch (...) {
        // fetchAndPrepare never throws; a capture that somehow fails counts as not fetched.
    }
    if (result) {
        phase->fetchedIds.insert(result->capture.id);
        phase->fetched.push_back(std::move(*result));
    }
    if (--phase->remaining == 0)
        phase->allDone.fire();
}

} // namespace

IngestQueue &IngestQueue::shared()
{
    static IngestQueue *queue = new IngestQueue; // lives as long as the process
    return *queue;
}

void IngestQueue::enqueue(const QUuid &id)
{
    if (m_inFlight.contains(id) || m_pending.contains(id))
        return;
    m_pending.append(id);
    if (m_isRunning)
        return;
    m_isRunning = true;
    // The drain starts as a task of its own on the next turn of the event loop,
    // so captures handed in one after another before then share its first batch.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [this] { run(); }, Qt::QueuedConnection);
}

QCoro::Task<void> IngestQueue::run()
{
    // Arguments are never built inside a co_await expression: g++ 12 can destroy
    // such temporaries twice.
    m_isRunning = true;
    while (!m_pending.isEmpty()) {
        const QList<QUuid> ids = std::exchange(m_pending, {});
        for (const QUuid &id : ids)
            m_inFlight.insert(id);
        const QList<Capture> batch = readBatch(ids);

        writeIgnoringFailure([&batch](Connection &db) { markExtracting(db, batch); });

        auto fetchPhase = processBatch(batch);
        std::vector<Ingest::FetchedCapture> fetched = co_await fetchPhase;
        for (Ingest::FetchedCapture &element : fetched) {
            const QUuid id = element.capture.id;
            auto extraction = Ingest::extractCapture(std::move(element.capture), std::move(element.material), element.unsaved);
            co_await extraction;
            writeIgnoringFailure([id](Connection &db) { resetExtracting(db, {id}); });
        }

        for (const Capture &capture : batch) {
            if (capture.sourceURL)
                continue;
            auto step = capture.kind == Capture::Kind::screenshot
                            ? Ingest::completeScreenshot(capture)
                            : Ingest::extractCapture(capture, Ingest::cleanRawText(capture.raw));
            co_await step;
        }

        for (const QUuid &id : ids)
            m_inFlight.remove(id);
    }
    m_isRunning = false;
}

QCoro::Task<std::vector<Ingest::FetchedCapture>> IngestQueue::processBatch(QList<Capture> batch)
{
    QList<Capture> links;
    for (const Capture &capture : batch) {
        if (capture.sourceURL)
            links.append(capture);
    }
    if (links.isEmpty())
        co_return {};

    // Every fetch starts at once; each child records its result as it finishes.
    auto phase = std::make_shared<FetchPhase>();
    phase->remaining = int(links.size());
    for (const Capture &capture : links)
        fetchOne(capture, phase);
    co_await phase->allDone;

    QList<QUuid> failed;
    for (const Capture &capture : links) {
        if (!phase->fetchedIds.contains(capture.id))
            failed.append(capture.id);
    }
    if (!failed.isEmpty())
        writeIgnoringFailure([&failed](Connection &db) { resetExtracting(db, failed); });
    co_return std::move(phase->fetched);
}

void IngestQueue::markExtracting(Connection &db, const QList<Capture> &batch)
{
    QList<QUuid> ids;
    for (const Capture &capture : batch) {
        if (capture.sourceURL)
            ids.append(capture.id);
    }
    // Only the status column changes: the rest of each row stays as stored.
    if (!ids.isEmpty())
        Store::setStatus(db, ids, Capture::Status::extracting);
}

void IngestQueue::resetExtracting(Connection &db, const QList<QUuid> &ids)
{
    for (const QUuid &id : ids) {
        try {
            Store::setStatus(db, {id}, Capture::Status::deferred, Capture::Status::extracting);
        } catch (const std::exception &) {
            // The next identifier is handled all the same.
        }
    }
}
