#pragma once

#include "Models/StoreSnapshot.h"

#include <QHash>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <vector>

class Connection;
class DatabasePool;

// Reads snapshots from the captures table. Every value is a bound argument.
namespace StoreSnapshotReader {

// The whole table. `previous` (optional) is only compared with, to tell what changed.
std::shared_ptr<const CaptureSnapshot> readAll(Connection &db, const CaptureSnapshot *previous = nullptr);
// The same, read in `parts` ranges of row ids on as many reader connections
// at once (decoding a large library is most of its load). The ranges are read
// in separate transactions: a commit between them is among the changes the
// caller's observation collects, so the next re-read of those rows mends it.
std::shared_ptr<const CaptureSnapshot> readAll(DatabasePool &pool, const CaptureSnapshot *previous, int parts);
// The same on connections of the caller's: withReader runs its argument on one.
using WithReader = std::function<void(const std::function<void(Connection &)> &)>;
std::shared_ptr<const CaptureSnapshot> readAll(const WithReader &withReader, const CaptureSnapshot *previous, int parts);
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
