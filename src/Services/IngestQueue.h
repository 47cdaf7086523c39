#pragma once

#include "Models/Capture.h"
#include "Services/Ingest.h"

#include <QCoroTask>
#include <QList>
#include <QSet>
#include <QUuid>

#include <vector>

class Connection;

// Enriches the captures the user asks for (a tap on a card's status icon), in
// batches, one drain at a time. The queue holds identifiers only: each batch
// reads its whole rows when it starts, so page text posted with a link and
// vectors come along (the list's copies leave both out), every change made
// while a capture waited is seen, and a capture deleted meanwhile drops out.
// Each batch marks its links `extracting`,
// fetches all their pages at once, extracts them in the order their fetches
// finished, then extracts the typed captures and finishes the screenshots of
// the batch in the order they were handed in. Captures handed in while a batch
// runs form the next batch. Main thread only: the main thread's serial event
// loop is what keeps the fields below from being touched by two operations at once.
class IngestQueue {
public:
    IngestQueue() = default;
    IngestQueue(const IngestQueue &) = delete;
    IngestQueue &operator=(const IngestQueue &) = delete;

    // The application's one queue, created on first use.
    static IngestQueue &shared();

    // Ignores a capture that is already waiting or in flight; starts the drain
    // when none runs. Never waits for the work.
    void enqueue(const QUuid &id);

    // The drain: batch after batch until nothing waits.
    QCoro::Task<void> run();
    // The fetch phase of one batch: the link captures whose fetch succeeded,
    // in the order their fetches finished.
    QCoro::Task<std::vector<Ingest::FetchedCapture>> processBatch(QList<Capture> batch);

    // Inside one write transaction: the stored rows of the batch's links become
    // `extracting` (rows read afresh, so a rename made meanwhile stays).
    static void markExtracting(Connection &db, const QList<Capture> &batch);
    // Inside one write transaction: each row still `extracting` becomes `deferred`.
    static void resetExtracting(Connection &db, const QList<QUuid> &ids);

    bool isRunning() const { return m_isRunning; }
    const QList<QUuid> &pending() const { return m_pending; }
    const QSet<QUuid> &inFlight() const { return m_inFlight; }

private:
    QList<QUuid> m_pending;
    QSet<QUuid> m_inFlight;
    bool m_isRunning = false;
};
