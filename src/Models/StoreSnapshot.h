#pragma once

#include "Models/Capture.h"
#include "Search/EmbeddingMatrix.h"

#include <QtGlobal>

#include <memory>
#include <vector>

class Connection;

// One published state of the library. Never changed once built, so the main
// thread swaps it in whole and any thread may keep reading it.
struct CaptureSnapshot {
    // Every capture of the table, newest first; equal dates: the later row first.
    std::vector<Capture> captures;
    // Row i holds the vector of captures[i], built off the main thread.
    EmbeddingMatrix embeddings;
    // The table's row id of captures[i]: commits report changes by row id.
    // (Row ids of this table stay put because nothing runs VACUUM on it.)
    std::vector<qint64> rowIds;
    // False when some row could not be matched with its row id (an id text that
    // is not a UUID, two spellings of one id); the next re-read is then a full one.
    bool exact = true;
};

// Reads snapshots from the captures table. Every value is a bound argument.
namespace StoreSnapshotReader {

// The whole table.
std::shared_ptr<const CaptureSnapshot> readAll(Connection &db);
// `base` with the rows of the given row ids read again: changed rows replaced,
// new rows placed by date, rows no longer in the table dropped. The result is
// the list readAll would give when `base` was read before those changes and
// every change since is among the row ids. Absent when `base` is not exact.
std::shared_ptr<const CaptureSnapshot> readChanged(Connection &db, const CaptureSnapshot &base,
                                                   const std::vector<qint64> &rowIds);

} // namespace StoreSnapshotReader
