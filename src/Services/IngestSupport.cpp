// The ingest's plumbing: column-owned writes and error texts.
#include "Services/Ingest.h"

#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"
#include "Search/LocalEmbedder.h"
#include "Services/AIError.h"
#include "Platform/WorkerTask.h"

namespace Ingest {

namespace {

// Null means no override is set, and embedder() then falls back to the shared LocalEmbedder.
// Nothing here deletes the pointer.
Embedder *g_embedder = nullptr;

// Merges into `row` only the fields whose bit is set in `columns`; whatever else `from` holds is
// dropped, so a stale copy cannot undo changes to other columns.
void copyColumns(const Capture &from, Capture &row, Columns columns)
{
    const auto copy = [&](Column column, auto Capture::*field) {
        if (columns & column)
            row.*field = from.*field;
    };
    copy(Column::status, &Capture::status);
    copy(Column::kind, &Capture::kind);
    copy(Column::pageText, &Capture::pageText);
    copy(Column::embedding, &Capture::embedding);
    copy(Column::extractedBy, &Capture::extractedBy);
    copy(Column::extractionError, &Capture::extractionError);
    copy(Column::title, &Capture::title);
    copy(Column::principle, &Capture::principle);
    copy(Column::concepts, &Capture::concepts);
    copy(Column::question, &Capture::question);
    copy(Column::claim, &Capture::claim);
    copy(Column::weight, &Capture::weight);
    // Filled only: the page never replaces a title or colour the row already has.
    if (columns & Column::pageTitle && !row.pageTitle)
        row.pageTitle = from.pageTitle;
    if (columns & Column::themeColor && !row.themeColor)
        row.themeColor = from.themeColor;
    // `tags` replaces the row's tags even with an empty list, while `localTags` only fills a row
    // that has none: a row tagged "a" keeps it under `localTags` alone. Both fields move together
    // so that tagsText keeps matching tags.
    if (columns & Column::tags || (columns & Column::localTags && row.tags.isEmpty())) {
        row.tags = from.tags;
        row.tagsText = from.tagsText;
    }
}

} // namespace

Limits &limits()
{
    static Limits value;
    return value;
}

Embedder &embedder()
{
    return g_embedder ? *g_embedder : static_cast<Embedder &>(LocalEmbedder::shared());
}

// The caller keeps ownership, so the object must outlive its use here; passing null brings the
// local embedder back.
void setEmbedder(Embedder *embedder)
{
    g_embedder = embedder;
}

// Leaves out status, kind, page text and embedding, so a write with this set alone keeps the
// stored values of those.
Columns extractionColumns()
{
    return Column::extractedBy | Column::extractionError | Column::tags | Column::concepts | Column::question
           | Column::claim | Column::weight | Column::title | Column::principle;
}

// Returns the merged row, which may differ from `capture` in the columns not named. Throws when
// the row no longer exists, so a deleted capture is not created again.
Capture writeColumns(const Capture &capture, Columns columns)
{
    return Database::pool()->write([&](Connection &db) {
        // Read and update inside one transaction on the single writer, so no
        // other write can fall between them.
        std::optional<Capture> row = CaptureRecord::fetchOne(db, capture.id);
        if (!row)
            throw RecordNotFoundError(QStringLiteral("No capture with id %1 to update.")
                                          .arg(CaptureRecord::idText(capture.id)));
        copyColumns(capture, *row, columns);
        CaptureRecord::update(db, *row);
        return *row;
    });
}

QCoro::Task<Capture> writeColumnsQueued(Capture capture, Columns columns)
{
    // The lambda owns its capture, so the worker does not depend on the caller's copy.
    auto write = runOnWorker(Database::writeQueue(),
                             [capture = std::move(capture), columns] { return writeColumns(capture, columns); });
    co_return co_await write;
}

// `error` must not be null, since rethrowing a null pointer is undefined. Handlers are tried in
// order, so the specific types stand before std::exception.
QString errorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const LocalEmbedder::EmbedError &e) {
        return e.kind() == LocalEmbedder::EmbedError::Case::notReady ? QStringLiteral("notReady")
                                                                     : QStringLiteral("badOutputShape");
    } catch (const DatabaseError &e) {
        return e.message();
    } catch (const std::exception &e) {
        // AIError, TimeoutError and CancelledError carry their textual form as what().
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// Differs from errorText in giving an AIError's description instead of its what(), and in never
// returning an empty text.
QString failureMessage(const std::exception_ptr &error)
{
    QString message;
    try {
        std::rethrow_exception(error);
    } catch (const AIError &e) {
        message = e.description();
    } catch (...) {
        message = errorText(error);
    }
    return message.isEmpty() ? QStringLiteral("Unknown error") : message;
}

} // namespace Ingest
