// The operations through which the rest of the system creates, changes,
// deletes and queries captures. Every value reaches SQL as a bound argument.
#include "Models/Store.h"

#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"
#include "Platform/Console.h"
#include "Platform/Json.h"
#include "Platform/Text.h"
#include "Platform/WorkerTask.h"

#include <QFile>
#include <QHash>
#include <QPointer>
#include <QRegularExpression>

#include <sqlite3.h>

#include <algorithm>

void storeLog(const QString &message); // Store.cpp

namespace {

// Ids per statement: well under SQLite's limit on bound arguments.
constexpr qsizetype idChunk = 500;

QString orNil(const std::optional<QString> &value)
{
    return value ? *value : QStringLiteral("nil");
}

// A failed statement normally undoes only itself; some failures (disk full,
// I/O) roll back the whole transaction. Going on then would write outside it.
void rethrowIfTransactionLost(Connection &db)
{
    // A non-zero autocommit state means no transaction is open any more. The bare throw passes on
    // the exception being handled, so this may only be called from inside a catch block; called
    // elsewhere it would end the program.
    if (sqlite3_get_autocommit(db.handle()))
        throw;
}

} // namespace

// Gives the path back unchanged when it has the one accepted form, and nothing for an absent path
// or any other text. addScreenshot() filters with it before storing and remove() before deleting a
// file.
std::optional<QString> Store::safeImagePath(const std::optional<QString> &localImagePath)
{
    // The pattern is compiled once, on first use. The anchors tie it to the whole string: with a
    // dollar sign in place of the last one, a path followed by a line feed would match too.
    static const QRegularExpression form(QStringLiteral(
        "\\Ascreenshots/[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\.png\\z"));
    if (!localImagePath || !form.match(*localImagePath).hasMatch())
        return std::nullopt;
    return localImagePath;
}

// Looks for a duplicate by exact link in the listed captures, not in the database, and only when a
// link is given; two captures of the same text without a link are both stored. A failed insert is
// not thrown but reported in the result's error.
Store::SaveResult Store::addCapture(const QString &raw, const std::optional<QString> &sourceURL, Capture::Kind kind)
{
    Capture capture(raw, kind, sourceURL);
    if (sourceURL) {
        const auto &list = captures();
        const auto same = std::find_if(list.begin(), list.end(), [&](const SharedCapture &c) {
            return c->sourceURL && *c->sourceURL == *sourceURL;
        });
        // The listed copy is the fallback for when the full capture cannot be fetched. Nothing is
        // written or refreshed on this path.
        if (same != list.end()) {
            // The whole stored capture, as the caller has always been given it.
            std::optional<Capture> stored = fullCapture((*same)->id);
            return {stored ? std::move(*stored) : **same, true, std::nullopt};
        }
    }
    SaveResult result{capture, false, std::nullopt};
    try {
        insert(capture);
    } catch (const std::exception &error) {
        result.error = QString::fromUtf8(error.what());
    }
    refreshCapturesNow();
    return result;
}

// Unlike addCapture(), this lets a failed write reach the caller as an exception and leaves the
// listed captures as they were until someone refreshes them.
void Store::insert(const Capture &capture)
{
    pool()->write([&](Connection &db) { CaptureRecord::insert(db, capture); });
}

QCoro::Task<void> Store::insertQueued(Capture capture)
{
    // Someone waits for this row (a browser for its reply); a queue of the
    // ingest's writes need not go first.
    constexpr int insertPriority = 1;
    // The worker gets its own pool handle and the moved capture, and never touches the store
    // itself, which may be gone by the time the job runs.
    auto writing = runOnWorker(
        Database::writeQueue(),
        [pool = pool(), capture = std::move(capture)] {
            pool->write([&](Connection &db) { CaptureRecord::insert(db, capture); });
        },
        insertPriority);
    co_await writing;
}

// Wraps the overload below in a write of its own. Code that already holds a connection inside a
// write calls that overload directly, so that its change belongs to the same transaction.
int Store::setStatus(const QList<QUuid> &ids, Capture::Status status, std::optional<Capture::Status> onlyIf)
{
    return pool()->write([&](Connection &db) { return setStatus(db, ids, status, onlyIf); });
}

int Store::setStatus(Connection &db, const QList<QUuid> &ids, Capture::Status status,
                     std::optional<Capture::Status> onlyIf)
{
    // Sums the rows changed over the chunks: 1200 ids run as three statements of 500, 500 and 200.
    // An empty list runs no SQL and gives 0, and an id without a row adds nothing.
    int changed = 0;
    for (qsizetype start = 0; start < ids.size(); start += idChunk) {
        const QList<QUuid> chunk = ids.mid(start, idChunk);
        // The order of the arguments must follow the question marks in the SQL: the new status
        // first, then the ids of this chunk, and last the status asked for by onlyIf.
        std::vector<SqlValue> arguments{toString(status)};
        QStringList marks;
        for (const QUuid &id : chunk) {
            arguments.emplace_back(CaptureRecord::idText(id));
            marks.append(QStringLiteral("?"));
        }
        QString sql = QStringLiteral("UPDATE captures SET status = ? WHERE id IN (") + marks.join(QLatin1Char(','))
                      + QLatin1Char(')');
        // The condition is part of the update itself, so a row whose status has moved on in the
        // meantime is neither overwritten nor counted.
        if (onlyIf) {
            sql += QStringLiteral(" AND status = ?");
            arguments.emplace_back(toString(*onlyIf));
        }
        db.execute(sql, arguments);
        changed += int(db.changes());
    }
    return changed;
}

QCoro::Task<void> Store::remove(QUuid id)
{
    // The store can be destroyed while this coroutine is suspended. The guarded pointer turns null
    // then, and the worker has copies of the pool and the folder, so no member is needed until the
    // check after the wait.
    const QPointer<Store> alive(this);
    auto deleting = runOnWorker(Database::writeQueue(), [pool = pool(), dir = m_dir, id] {
        // The row goes first: when its delete fails the capture stays in the
        // library, and it must keep its image. A file left behind by a delete
        // that did happen costs only disk space. The image is the one the
        // deleted row named, not whatever a caller's copy of the capture says.
        const std::optional<QString> imagePath = pool->write([&](Connection &db) -> std::optional<QString> {
            // Reading and deleting happen in one write, so the path belongs to exactly the row
            // that goes. An unknown id yields no path, and then no file is removed either.
            std::optional<Capture> row = CaptureRecord::fetchOne(db, id);
            if (!row)
                return std::nullopt;
            CaptureRecord::remove(db, id);
            return row->localImagePath;
        });
        // Only a path of the form the screenshot store writes is ever deleted, so a
        // crafted row cannot reach a file outside the screenshots folder.
        if (const auto path = safeImagePath(imagePath))
            QFile::remove(dir + QLatin1Char('/') + *path);
    });
    co_await deleting;
    if (!alive)
        co_return;
    auto refreshing = refreshCapturesInBackground();
    co_await refreshing;
}

// Gives true only when a row really changed. A title that is blank after trimming is refused
// before any work is queued.
QCoro::Task<bool> Store::rename(QUuid id, QString title)
{
    const QString trimmed = Capture::boundedTitle(Text::trimmed(title));
    if (trimmed.isEmpty())
        co_return false;
    // Screenshots show pageTitle and other kinds show title, so each CASE writes one column and
    // sets the other to itself. The numbered placeholders let two bound values serve every place.
    // IS NOT also compares against NULL: a screenshot without a pageTitle can be renamed, where a
    // plain inequality would yield NULL and skip the row.
    auto writing = runOnWorker(Database::writeQueue(), [pool = pool(), id, trimmed] {
        return pool->write([&](Connection &db) {
            // Only the shown title's column: a status, reference count or
            // extraction written meanwhile stays.
            db.execute(QStringLiteral("UPDATE captures SET "
                                      "pageTitle = CASE WHEN kind = 'screenshot' THEN ?1 ELSE pageTitle END, "
                                      "title = CASE WHEN kind = 'screenshot' THEN title ELSE ?1 END "
                                      "WHERE id = ?2 AND ?1 IS NOT (CASE WHEN kind = 'screenshot' "
                                      "THEN pageTitle ELSE title END)"),
                       {SqlValue(trimmed), SqlValue(CaptureRecord::idText(id))});
            // No row changes when the id is unknown or the shown title already equals the new one;
            // both come back as false.
            return db.changes() > 0;
        });
    });
    co_return co_await writing;
}

// Stores a finished screenshot capture and logs each step. The title is the file name if there is
// one, else the best line of the recognised text, else it stays unset. Database errors end up in
// the result's error, and the list is refreshed in either case.
Store::SaveResult Store::addScreenshot(const QString &localImagePath, const std::optional<QString> &filename,
                                       const std::optional<QString> &ocrText)
{
    storeLog(QStringLiteral("📸 Store.addScreenshot() called"));
    storeLog(QStringLiteral("  Input localImagePath: ") + localImagePath);
    storeLog(QStringLiteral("  Input filename: ") + orNil(filename));
    storeLog(QStringLiteral("  Input OCR text: ")
             + (ocrText ? Text::graphemePrefix(*ocrText, 100) : QStringLiteral("nil")));

    Capture capture(QStringLiteral("screenshot"), Capture::Kind::screenshot);
    // A path of any other form is dropped, not refused: the capture is still stored, but without
    // an image.
    capture.localImagePath = safeImagePath(localImagePath);

    if (filename && !filename->isEmpty()) {
        capture.pageTitle = *filename;
        storeLog(QStringLiteral("  Set pageTitle to filename: ") + *filename);
    } else if (ocrText && !ocrText->isEmpty()) {
        if (const auto line = bestOCRLine(*ocrText)) {
            capture.pageTitle = *line;
            storeLog(QStringLiteral("  Set pageTitle to OCR best line: ") + *line);
        }
    }
    storeLog(QStringLiteral("  Created capture object:"));
    storeLog(QStringLiteral("    id: ") + CaptureRecord::idText(capture.id));
    storeLog(QStringLiteral("    kind: screenshot"));
    storeLog(QStringLiteral("    pageTitle: ") + orNil(capture.pageTitle));
    storeLog(QStringLiteral("    localImagePath: ") + orNil(capture.localImagePath));

    if (ocrText && !ocrText->isEmpty()) {
        capture.pageText = *ocrText;
        storeLog(QStringLiteral("  Set pageText to OCR result: %1 chars").arg(Text::graphemeCount(*ocrText)));
    }
    // Set even when no text was recognised. Being neither pending nor extracting, the capture is
    // passed over by the launch recovery.
    capture.status = Capture::Status::extracted;
    capture.extractedBy = QStringLiteral("ocr");

    storeLog(QStringLiteral("  Before DB insert - capture state:"));
    storeLog(QStringLiteral("    id: ") + CaptureRecord::idText(capture.id));
    storeLog(QStringLiteral("    kind: screenshot"));
    storeLog(QStringLiteral("    localImagePath: ") + orNil(capture.localImagePath));
    storeLog(QStringLiteral("    status: extracted"));

    SaveResult result{capture, false, std::nullopt};
    try {
        // The read-back uses the same connection inside the same write, so it sees the row just
        // inserted. If it finds nothing, that is only logged; the result carries no error for it.
        pool()->write([&](Connection &db) {
            CaptureRecord::insert(db, capture);
            storeLog(QStringLiteral("  ✓ Successfully inserted into database"));
            const std::optional<Capture> back = CaptureRecord::fetchOne(db, capture.id);
            if (!back) {
                storeLog(QStringLiteral("  ✗ Could not read back inserted capture!"));
                return;
            }
            storeLog(QStringLiteral("  ✓ Verified read-back from DB:"));
            storeLog(QStringLiteral("    id: ") + CaptureRecord::idText(back->id));
            storeLog(QStringLiteral("    kind: ") + toString(back->kind));
            storeLog(QStringLiteral("    localImagePath: ") + orNil(back->localImagePath));
            storeLog(QStringLiteral("    status: ") + toString(back->status));
        });
    } catch (const std::exception &error) {
        result.error = QString::fromUtf8(error.what());
        storeLog(QStringLiteral("  ✗ Failed to insert capture: ") + *result.error);
    }

    storeLog(QStringLiteral("  Before refreshCapturesNow - Store.shared.captures.count: %1").arg(captures().size()));
    refreshCapturesNow();
    storeLog(QStringLiteral("  After refreshCapturesNow - Store.shared.captures.count: %1").arg(captures().size()));

    const auto &list = captures();
    // This search only feeds the log. The result returned is the same whether the capture is
    // listed or not.
    const auto found =
        std::find_if(list.begin(), list.end(), [&](const SharedCapture &c) { return c->id == capture.id; });
    if (found == list.end()) {
        storeLog(QStringLiteral("  ✗ Our capture NOT found in Store.captures after refresh!"));
    } else {
        storeLog(QStringLiteral("  ✓ Found our capture in Store.captures:"));
        storeLog(QStringLiteral("    localImagePath: ") + orNil((*found)->localImagePath));
    }
    return result;
}

// Picks a title from recognised text: among the usable pieces one with lower-case letters beats
// one without, and then the longer wins. From "INVOICE 2024", "Total due" and "Thank you all", the
// second replaces the first for its lower case, and the third, 13 long against 9, replaces the
// second.
std::optional<QString> Store::bestOCRLine(const QString &text)
{
    // Up to five non-empty pieces cut at line feeds, then the rest as one piece.
    QStringList pieces;
    qsizetype start = 0;
    qsizetype i = 0;
    // Blank lines do not count towards the five. Seven filled lines give five pieces and a sixth
    // that holds lines six and seven together.
    while (i < text.size() && pieces.size() < 5) {
        if (text[i] == QLatin1Char('\n')) {
            if (i > start)
                pieces.append(text.mid(start, i - start));
            start = i + 1;
        }
        ++i;
    }
    // After the fifth piece the rest stays whole, line feeds and all.
    if (start < text.size())
        pieces.append(text.mid(start));

    static const QStringList fileWords = {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("screenshot"),
                                          QStringLiteral("image")};
    std::optional<QString> best;
    qsizetype bestLength = 0;
    bool bestHasLower = false;
    for (const QString &raw : std::as_const(pieces)) {
        const QString piece = Text::trimBlanksAndTabs(raw);
        const qsizetype length = Text::graphemeCount(piece);
        // Lengths are counted in visible characters after trimming, and both 3 and 100 are
        // allowed. A file word disqualifies a piece only when it is the whole piece: "Screenshot"
        // is dropped, "Screenshot 12" stays.
        if (length < 3 || length > 100 || fileWords.contains(Text::fullLowercase(piece)))
            continue;
        // Text that upper-casing leaves alone, such as digits only, ranks with the all-capitals
        // pieces. On equal rank and length the earlier piece stays, because the comparison is
        // strict.
        const bool hasLower = piece != piece.toUpper();
        const bool better = !best || (hasLower && !bestHasLower) || (hasLower == bestHasLower && length > bestLength);
        if (better) {
            best = piece;
            bestLength = length;
            bestHasLower = hasLower;
        }
    }
    return best;
}

// Inserts what it can in one write and returns how many rows went in: three captures of which one
// is rejected give 2. An error that ends the whole write gives 0, whatever had been counted by
// then.
int Store::bulkInsert(const std::vector<Capture> &list)
{
    if (list.empty())
        return 0;
    try {
        return pool()->write([&](Connection &db) {
            int inserted = 0;
            for (const Capture &capture : list) {
                try {
                    CaptureRecord::insert(db, capture);
                    ++inserted;
                } catch (const DatabaseError &) {
                    // Returns normally while the transaction is still open, and the loop goes on
                    // with the next capture. Otherwise the error leaves the lambda and is caught
                    // below.
                    rethrowIfTransactionLost(db);
                }
            }
            return inserted;
        });
    } catch (const std::exception &error) {
        Console::print(QStringLiteral("❌ bulkInsert failed: ") + QString::fromUtf8(error.what()));
        return 0;
    }
}

std::optional<int> Store::deleteImported()
{
    std::optional<int> deleted;
    try {
        // The value is assigned only if the write succeeds, so an empty result means failure and 0
        // means there was nothing to delete.
        deleted = pool()->write([](Connection &db) { return deleteImported(db); });
    } catch (const std::exception &) {
        // Said as a failure by the caller: "0" would claim the library is clean.
    }
    refreshCapturesNow();
    return deleted;
}

int Store::deleteImported(Connection &db)
{
    db.execute(QStringLiteral("DELETE FROM captures WHERE isImported = ?"), {qint64(1)});
    return int(db.changes());
}

void Store::markReferenced(const QList<QUuid> &ids)
{
    pool()->write([&](Connection &db) { markReferenced(db, ids); });
}

// Reads each row afresh, raises its count and writes it back, all on the caller's connection. An
// id listed twice therefore counts twice, ids without a row are skipped, and all rows of one call
// share the same time.
void Store::markReferenced(Connection &db, const QList<QUuid> &ids)
{
    const QDateTime now = Capture::nowMilliseconds();
    for (const QUuid &id : ids) {
        std::optional<Capture> capture = CaptureRecord::fetchOne(db, id);
        if (!capture)
            continue;
        capture->timesReferenced += 1;
        capture->lastReferencedAt = now;
        CaptureRecord::update(db, *capture);
    }
}

// Gives true when the vector was stored, and false when the row is missing or already has one.
QCoro::Task<bool> Store::storeEmbedding(QUuid id, std::vector<float> vector)
{
    auto writing = runOnWorker(Database::writeQueue(), [pool = pool(), id, vector = std::move(vector)] {
        // The conversion to text runs on the worker, before the write begins. JSON has no form for
        // NaN or infinity, so such a vector is rejected as a whole and the row stays untouched.
        const std::optional<QByteArray> json = Json::compactFloatArray(vector);
        if (!json)
            throw DatabaseError(0, QStringLiteral("An embedding holds a value that is not finite."));
        const QString text = QString::fromUtf8(*json);
        return pool->write([&](Connection &db) {
            // Only where the row still has no vector: an extraction that
            // finished while this one was computed wrote a vector of the newer
            // text, which must stay.
            db.execute(QStringLiteral("UPDATE captures SET embedding = ? WHERE id = ? "
                                      "AND (embedding IS NULL OR trim(embedding) = '[]')"),
                       {text, CaptureRecord::idText(id)});
            return db.changes() > 0;
        });
    });
    co_return co_await writing;
}

// Asks the database, not the listed captures. The set folds repeated links into one, and captures
// without a link are left out by the query.
QSet<QString> Store::existingSourceURLs()
{
    return pool()->read([](Connection &db) {
        QSet<QString> urls;
        Statement s = db.prepare(QStringLiteral("SELECT sourceURL FROM captures WHERE sourceURL IS NOT NULL"));
        while (s.step())
            urls.insert(s.text(0));
        return urls;
    });
}

QStringList Store::allTags() const
{
    return allTags(*m_snapshot);
}

QStringList Store::allTags(const CaptureSnapshot &snapshot)
{
    // Counted when the snapshot was built, off the main thread.
    return snapshot.tags();
}

int Store::embeddedCount() const
{
    // The listed captures carry no vectors: the snapshot knows which have one.
    const CaptureSnapshot &list = *snapshot();
    int count = 0;
    for (size_t i = 0; i < list.size(); ++i)
        count += list.hasEmbedding(i) ? 1 : 0;
    return count;
}
