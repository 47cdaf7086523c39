#pragma once

#include "Models/Capture.h"
#include "Models/Connection.h"

#include <QString>
#include <QUuid>

#include <functional>
#include <optional>
#include <vector>

// Reading and writing captures as rows of the captures table. Every column is
// bound as an argument; nothing from a capture is ever spliced into SQL text.
namespace CaptureRecord {

// "SELECT id, createdAt, … FROM captures" (all 28 columns by name).
QString selectAllColumns();
// Decodes the current row of a statement that selected columns by name.
// Throws CaptureDecodingError when the row cannot be read.
Capture readRow(Statement &statement);
// Runs the statement and decodes every row. A row that cannot be decoded is
// skipped with a log line, so one damaged row never hides the whole library.
std::vector<Capture> fetchAll(Connection &connection, const QString &sql, const std::vector<SqlValue> &arguments = {});
// The same, handing each decoded row over with its statement (to read further columns).
void forEachRow(Connection &connection, const QString &sql, const std::vector<SqlValue> &arguments,
                const std::function<void(Capture &&, const Statement &)> &take);
std::optional<Capture> fetchOne(Connection &connection, const QUuid &id);

// Inserts all 28 columns; fails when a row with the same id exists.
void insert(Connection &connection, const Capture &capture);
// Writes all 28 columns of the row with the capture's id; RecordNotFoundError when there is none.
void update(Connection &connection, const Capture &capture);
// Deletes by id; returns whether a row was deleted.
bool remove(Connection &connection, const QUuid &id);

// The canonical id text: 36 upper-case hexadecimal characters with hyphens.
QString idText(const QUuid &id);

} // namespace CaptureRecord
