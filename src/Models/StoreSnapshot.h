#pragma once

#include "Models/Capture.h"
#include "Search/EmbeddingMatrix.h"

#include <QHash>
#include <QtGlobal>

#include <limits>
#include <memory>
#include <optional>
#include <vector>

class Connection;

// A capture as the published list holds it: shared, never copied, between
// snapshots, search results and the screens' models.
using SharedCapture = std::shared_ptr<const Capture>;

// Which captures one published snapshot inserted, removed and changed since
// the snapshot published before it (version `since`). `reset` means there is
// no earlier list to compare with (the first load): treat everything as new.
struct CaptureChanges {
    quint64 since = 0;
    bool reset = false;
    std::vector<QUuid> inserted;
    std::vector<QUuid> removed;
    std::vector<QUuid> changed; // visible fields, page text or vector

    bool isEmpty() const { return !reset && inserted.empty() && removed.empty() && changed.empty(); }
};

// One published state of the library. Never changed once built, so the main
// thread swaps it in whole and any thread may keep reading it.
//
// What it holds per capture is what the list and the search need, not more:
// - a capture's page text is held only for screenshots (their recognised text,
//   which the screenshot match reads); any other capture's page text stays in
//   the database: hasPageText tells whether there is one, and the store reads
//   it on demand;
// - a capture's vector is held once, in `embeddings`; listed captures carry no
//   `embedding` (hasEmbedding and vector tell what they have).
struct CaptureSnapshot {
    static constexpr size_t npos = std::numeric_limits<size_t>::max();

    // Per position: what the listed capture leaves out, and where it sits.
    struct Facts {
        qint64 rowId = -1;           // the table's row id (also the full-text index's)
        quint64 pageTextDigest = 0;  // of the page text; 0 when unknown
        quint32 matrixRow = 0;       // the row of `embeddings`
        bool hasPageText = false;
        bool hasEmbedding = false;   // a non-empty vector, of any length
    };

    // Every capture of the table, newest first; equal dates: the later row first.
    std::vector<SharedCapture> captures;
    std::vector<Facts> facts;
    // Rows are slots that stay put from one snapshot to the next (see
    // EmbeddingMatrix); matrixRow and positionOfRow map between them.
    EmbeddingMatrix embeddings;
    std::vector<quint32> positions; // per matrix row; npos32 for a hole
    static constexpr quint32 npos32 = std::numeric_limits<quint32>::max();

    quint64 version = 0;
    CaptureChanges changes;
    // False when some row could not be matched with its row id (an id text that
    // is not a UUID, two spellings of one id); the next re-read is then a full one.
    bool exact = true;

    size_t size() const { return captures.size(); }
    bool empty() const { return captures.empty(); }
    const Capture &at(size_t position) const { return *captures[position]; }
    const SharedCapture &shared(size_t position) const { return captures[position]; }
    qint64 rowId(size_t position) const { return facts[position].rowId; }
    size_t matrixRow(size_t position) const { return facts[position].matrixRow; }
    size_t positionOfRow(size_t row) const
    {
        return row < positions.size() && positions[row] != npos32 ? size_t(positions[row]) : npos;
    }
    std::optional<size_t> positionOf(const QUuid &id) const;
    bool hasPageText(size_t position) const { return facts[position].hasPageText; }
    bool hasEmbedding(size_t position) const { return facts[position].hasEmbedding; }
    // The capture's vector from the matrix; absent when it has none of the
    // matrix's dimension (read such a vector with Store::fullCapture).
    std::optional<std::vector<float>> vector(size_t position) const;
    // Every listed capture, copied (for tests and small tools; the list itself never copies).
    std::vector<Capture> copies() const;
};

// Reads snapshots from the captures table. Every value is a bound argument.
namespace StoreSnapshotReader {

// The whole table. `previous` (optional) is only compared with, to tell what changed.
std::shared_ptr<const CaptureSnapshot> readAll(Connection &db, const CaptureSnapshot *previous = nullptr);
// `base` with the rows of the given row ids read again: changed rows replaced,
// new rows placed by date, rows no longer in the table dropped. The result is
// the list readAll would give when `base` was read before those changes and
// every change since is among the row ids. Absent when that cannot be shown
// (then read the whole table).
std::shared_ptr<const CaptureSnapshot> readChanged(Connection &db, const CaptureSnapshot &base,
                                                   const std::vector<qint64> &rowIds);
// The same snapshot with the change set it has relative to `previous`
// (which may be any earlier snapshot of the same chain).
std::shared_ptr<const CaptureSnapshot> rebased(const CaptureSnapshot &snapshot, const CaptureSnapshot &previous);

// The page texts of these captures, by id (absent ids and captures without page text are left out).
QHash<QUuid, QString> readPageTexts(Connection &db, const std::vector<QUuid> &ids);
// What a capture listed in a snapshot leaves out, put back.
Capture light(Capture full);

} // namespace StoreSnapshotReader
