#include "Models/StoreSnapshotReader.h"

#include "Models/CaptureRecord.h"
#include "Models/DatabasePool.h"

#include <QHash>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <future>
#include <limits>
#include <numeric>

namespace {

// More bound arguments than this per statement would approach SQLite's limit.
constexpr size_t chunkSize = 500;

const char zeroUuidText[] = "00000000-0000-0000-0000-000000000000";

struct Keyed {
    qint64 createdAt; // milliseconds
    qint64 rowId;
};

// Newest first; equal dates by the later row first. The row id makes every key
// unique, so the order never depends on how the rows were read.
bool newerFirst(const Keyed &a, const Keyed &b)
{
    if (a.createdAt != b.createdAt)
        return a.createdAt > b.createdAt;
    return a.rowId > b.rowId;
}

QString placeholders(size_t count)
{
    QString marks;
    marks.reserve(qsizetype(count * 2));
    for (size_t i = 0; i < count; ++i)
        marks += i == 0 ? QStringLiteral("?") : QStringLiteral(",?");
    return marks;
}

// One row as the list holds it, with what the list leaves out of the capture.
struct Row {
    SharedCapture capture;
    CaptureSnapshot::Facts facts;
    std::optional<std::vector<float>> vector; // the stored vector, any length
    Keyed key() const { return {facts.createdAt, facts.rowId}; }
};

// The columns of a listed capture: page text only for screenshots (and any
// value that is not text, so that a row the full read refuses is refused here
// too), its presence for every row, and the row id. With `digest`, the page
// text itself too, to tell a changed text from an unchanged one.
QString lightSelect(bool digest)
{
    QStringList columns;
    for (const QString &key : Capture::codingKeys()) {
        if (key == QLatin1String("pageText"))
            columns.append(QStringLiteral("CASE WHEN kind = 'screenshot' OR typeof(pageText) NOT IN ('text', 'null') "
                                          "THEN pageText END AS pageText"));
        else
            columns.append(key);
    }
    return QStringLiteral("SELECT rowid AS _rowid, pageText IS NOT NULL AS _hasPageText, %1 AS _pageText, %2 "
                          "FROM captures")
        .arg(digest ? QStringLiteral("pageText") : QStringLiteral("NULL"), columns.join(QStringLiteral(", ")));
}
constexpr int rowIdColumn = 0;
constexpr int hasPageTextColumn = 1;
constexpr int pageTextColumn = 2;
constexpr int idColumn = 3;

quint64 digestOf(std::string_view text)
{
    const quint64 h = quint64(qHash(QByteArrayView(text.data(), qsizetype(text.size())), size_t(0x51e0c4a7)));
    return h == 0 ? 1 : h;
}

// Texts that many captures repeat (tag lists, the provider that extracted
// them, site names) are kept once per read and shared: a QString copy shares
// its characters, so a library of 100,000 holds each tag list once.
class Interner {
public:
    void intern(Capture &c)
    {
        if (!c.tags.isEmpty()) {
            auto it = m_lists.constFind(c.tagsText + QChar(0x1f) + c.tags.join(QChar(0x1f)));
            if (it == m_lists.cend())
                it = m_lists.insert(c.tagsText + QChar(0x1f) + c.tags.join(QChar(0x1f)), {c.tags, c.tagsText});
            c.tags = it->first;
            c.tagsText = it->second;
        }
        for (OptionalText *field : {&c.extractedBy, &c.siteName, &c.contentType, &c.channelName, &c.themeColor})
            if (*field)
                **field = text(**field);
        // A link's raw text is usually the link itself.
        if (c.sourceURL && c.raw == *c.sourceURL)
            c.raw = *c.sourceURL;
    }

private:
    const QString &text(const QString &value)
    {
        auto it = m_texts.constFind(value);
        if (it == m_texts.cend())
            it = m_texts.insert(value);
        return *it;
    }
    QHash<QString, std::pair<QStringList, QString>> m_lists;
    QSet<QString> m_texts;
};

// Reads rows; sets `exact` false when an id text is no UUID (such a row gets a
// new random id on every read and cannot be matched with its row id).
std::vector<Row> readRows(Connection &db, const QString &where, const std::vector<SqlValue> &arguments, bool digest,
                          bool &exact)
{
    std::vector<Row> rows;
    Interner interner;
    CaptureRecord::forEachRow(db, lightSelect(digest) + where, arguments, [&](Capture &&c, const Statement &s) {
        interner.intern(c);
        const std::string_view idText = s.textView(idColumn);
        if (QUuid::fromString(QUtf8StringView(idText.data(), qsizetype(idText.size()))).isNull()
            && idText != zeroUuidText)
            exact = false;
        Row row;
        row.facts.rowId = s.integer(rowIdColumn);
        row.facts.createdAt = c.createdAt.toMSecsSinceEpoch();
        row.facts.hasPageText = s.integer(hasPageTextColumn) != 0;
        if (digest && row.facts.hasPageText)
            row.facts.pageTextDigest = digestOf(s.textView(pageTextColumn));
        row.vector = std::move(c.embedding);
        c.embedding.reset();
        row.facts.hasEmbedding = row.vector && !row.vector->empty();
        row.capture = std::make_shared<const Capture>(std::move(c));
        rows.push_back(std::move(row));
    });
    return rows;
}

void sortNewestFirst(std::vector<Row> &rows)
{
    const auto byKey = [](const Row &a, const Row &b) { return newerFirst(a.key(), b.key()); };
    if (std::is_sorted(rows.begin(), rows.end(), byKey))
        return;
    // Rows written oldest last (an import of older captures) come out reversed.
    if (std::is_sorted(rows.rbegin(), rows.rend(), byKey)) {
        std::reverse(rows.begin(), rows.end());
        return;
    }
    std::stable_sort(rows.begin(), rows.end(), byKey);
}

EmbeddingMatrix::RowContent contentOf(const Row &row)
{
    EmbeddingMatrix::RowContent content;
    content.id = row.capture->id;
    content.screenshot = row.capture->kind == Capture::Kind::screenshot;
    if (content.screenshot)
        content.screenshotText = row.capture->screenshotText().toUtf8();
    if (row.vector)
        content.vector = &*row.vector;
    return content;
}

bool sameVector(const EmbeddingMatrix &matrix, size_t row, const std::optional<std::vector<float>> &vector)
{
    const bool inMatrix = vector && !vector->empty() && vector->size() == matrix.dimension();
    if (!inMatrix)
        // A vector of another length is not held: it cannot be compared, so it counts as changed.
        return !matrix.has(row) && !(vector && !vector->empty());
    if (!matrix.has(row))
        return false;
    for (size_t d = 0; d < matrix.dimension(); ++d)
        if (matrix.value(row, d) != (*vector)[d])
            return false;
    return true;
}

// Whether a freshly read row shows nothing new against a listed one.
bool unchanged(const CaptureSnapshot &base, size_t position, const Row &row)
{
    const CaptureSnapshot::Facts &old = base.facts[position];
    return old.rowId == row.facts.rowId && old.hasPageText == row.facts.hasPageText
           && old.hasEmbedding == row.facts.hasEmbedding
           && (!row.facts.hasPageText || (old.pageTextDigest != 0 && old.pageTextDigest == row.facts.pageTextDigest))
           && base.at(position) == *row.capture && sameVector(base.embeddings, old.matrixRow, row.vector);
}

void placePositions(CaptureSnapshot &snapshot)
{
    snapshot.positions.assign(snapshot.embeddings.rows(), CaptureSnapshot::npos32);
    for (size_t p = 0; p < snapshot.facts.size(); ++p)
        snapshot.positions[snapshot.facts[p].matrixRow] = quint32(p);
}

// Holes left by removed captures are given back once they are a quarter of the matrix.
void compactIfSparse(CaptureSnapshot &snapshot)
{
    const EmbeddingMatrix &m = snapshot.embeddings;
    if (m.holeCount() < 1024 || m.holeCount() * 4 < m.rows())
        return;
    EmbeddingMatrix::Editor editor{EmbeddingMatrix(m.dimension())};
    CaptureSlots::Editor slotEditor{CaptureSlots()};
    for (auto &facts : snapshot.facts) {
        const size_t row = editor.appendRowOf(m, facts.matrixRow);
        slotEditor.set(row, snapshot.captureSlots.at(facts.matrixRow));
        facts.matrixRow = quint32(row);
    }
    snapshot.embeddings = editor.finish();
    snapshot.captureSlots = slotEditor.finish();
}

// Whether a position of one snapshot shows the same as a position of another.
bool samePosition(const CaptureSnapshot &a, size_t p, const CaptureSnapshot &b, size_t j)
{
    const CaptureSnapshot::Facts &x = a.facts[p];
    const CaptureSnapshot::Facts &y = b.facts[j];
    if (x.rowId != y.rowId || x.hasPageText != y.hasPageText || x.hasEmbedding != y.hasEmbedding)
        return false;
    if (a.shared(p) == b.shared(j))
        return true; // the same object: nothing in between rewrote it
    if (x.hasPageText && (x.pageTextDigest == 0 || x.pageTextDigest != y.pageTextDigest))
        return false;
    return a.at(p) == b.at(j) && a.vector(p) == b.vector(j);
}

// The change set of `next` against `previous`, by id.
CaptureChanges diff(const CaptureSnapshot &next, const CaptureSnapshot &previous)
{
    CaptureChanges changes;
    changes.since = previous.version;
    std::vector<bool> seen(previous.size(), false);
    for (size_t p = 0; p < next.size(); ++p) {
        const QUuid &id = next.at(p).id;
        const auto j = previous.positionOf(id);
        if (!j) {
            changes.inserted.push_back(id);
            continue;
        }
        seen[*j] = true;
        if (!samePosition(next, p, previous, *j))
            changes.changed.push_back(id);
    }
    for (size_t j = 0; j < previous.size(); ++j)
        if (!seen[j])
            changes.removed.push_back(previous.at(j).id);
    return changes;
}

std::shared_ptr<CaptureSnapshot> build(std::vector<Row> rows, bool exact)
{
    auto snapshot = std::make_shared<CaptureSnapshot>();
    snapshot->exact = exact;
    snapshot->facts.reserve(rows.size());
    EmbeddingMatrix::Editor editor{EmbeddingMatrix(EmbeddingMatrix::defaultDimension)};
    CaptureSlots::Editor slotEditor{CaptureSlots()};
    for (Row &row : rows) {
        const size_t slot = editor.append(contentOf(row));
        row.facts.matrixRow = quint32(slot);
        slotEditor.set(slot, std::move(row.capture));
        snapshot->facts.push_back(row.facts);
    }
    snapshot->embeddings = editor.finish();
    snapshot->captureSlots = slotEditor.finish();
    placePositions(*snapshot);
    snapshot->tagCounts = std::make_shared<const TagCounts>(TagCounts::of(CaptureList(*snapshot)));
    return snapshot;
}

} // namespace

namespace StoreSnapshotReader {

namespace {

std::shared_ptr<const CaptureSnapshot> finishAll(std::vector<Row> rows, bool exact, const CaptureSnapshot *previous)
{
    sortNewestFirst(rows);
    if (exact) {
        // Two spellings of one id cannot be told apart by id.
        QSet<QUuid> ids;
        ids.reserve(qsizetype(rows.size()));
        for (const Row &row : rows) {
            if (ids.contains(row.capture->id)) {
                exact = false;
                break;
            }
            ids.insert(row.capture->id);
        }
    }
    auto snapshot = build(std::move(rows), exact);
    if (previous) {
        snapshot->changes = diff(*snapshot, *previous);
        // What did not change stays the previous list's own object.
        CaptureSlots::Editor slotEditor(snapshot->captureSlots);
        for (size_t p = 0; p < snapshot->size(); ++p) {
            const auto j = previous->positionOf(snapshot->at(p).id);
            if (j && samePosition(*snapshot, p, *previous, *j))
                slotEditor.set(snapshot->facts[p].matrixRow, previous->shared(*j));
        }
        snapshot->captureSlots = slotEditor.finish();
        snapshot->version = previous->version + 1;
    } else {
        snapshot->changes.reset = true;
        snapshot->version = 1;
    }
    return snapshot;
}

} // namespace

std::shared_ptr<const CaptureSnapshot> readAll(Connection &db, const CaptureSnapshot *previous)
{
    bool exact = true;
    // Ordered by the date index already, so the sort usually only checks.
    std::vector<Row> rows = readRows(db, QStringLiteral(" ORDER BY createdAt DESC, rowid DESC"), {}, false, exact);
    return finishAll(std::move(rows), exact, previous);
}

std::shared_ptr<const CaptureSnapshot> readAll(DatabasePool &pool, const CaptureSnapshot *previous, int parts)
{
    return readAll([&pool](const std::function<void(Connection &)> &fn) { pool.read([&](Connection &db) { fn(db); }); },
                   previous, parts);
}

std::shared_ptr<const CaptureSnapshot> readAll(const WithReader &withReader, const CaptureSnapshot *previous, int parts)
{
    qint64 low = 0;
    qint64 high = -1;
    withReader([&](Connection &db) {
        Statement s = db.prepare(QStringLiteral("SELECT min(rowid), max(rowid) FROM captures"));
        s.step();
        low = s.isNull(0) ? 0 : s.integer(0);
        high = s.isNull(1) ? -1 : s.integer(1);
    });
    if (parts <= 1 || high - low < 4096) {
        std::shared_ptr<const CaptureSnapshot> whole;
        withReader([&](Connection &db) { whole = readAll(db, previous); });
        return whole;
    }
    const qint64 step = (high - low) / parts + 1;
    std::vector<std::future<std::pair<std::vector<Row>, bool>>> reads;
    for (int i = 0; i < parts; ++i) {
        const qint64 from = low + step * i;
        const qint64 to = i + 1 == parts ? std::numeric_limits<qint64>::max() : from + step - 1;
        reads.push_back(std::async(std::launch::async, [&withReader, from, to, i] {
            std::pair<std::vector<Row>, bool> result;
            withReader([&](Connection &db) {
                // Pages read straight from a mapping of the file rather than copied
                // in by the kernel: a full read passes over every page.
                db.execute(QStringLiteral("PRAGMA mmap_size = 2147418112"));
                bool exact = true;
                std::vector<Row> rows;
                try {
                    // Newest rows have the highest row ids as a rule: read backwards,
                    // the parts usually come out already in list order.
                    rows = readRows(db, QStringLiteral(" WHERE rowid BETWEEN ? AND ? ORDER BY rowid DESC"),
                                    {i == 0 ? std::numeric_limits<qint64>::min() : from, to}, false, exact);
                } catch (...) {
                    db.execute(QStringLiteral("PRAGMA mmap_size = 0"));
                    throw;
                }
                // The mapping is given back: later reads touch few pages.
                db.execute(QStringLiteral("PRAGMA mmap_size = 0"));
                result = std::pair{std::move(rows), exact};
            });
            return result;
        }));
    }
    std::vector<Row> rows;
    bool exact = true;
    std::exception_ptr failure;

    // The part of the highest row ids first.
    for (auto read = reads.rbegin(); read != reads.rend(); ++read) {
        try {
            auto [part, partExact] = read->get();
            exact = exact && partExact;
            if (rows.empty())
                rows = std::move(part);
            else
                std::move(part.begin(), part.end(), std::back_inserter(rows));
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    return finishAll(std::move(rows), exact, previous);
}

std::shared_ptr<const CaptureSnapshot> readChanged(Connection &db, const CaptureSnapshot &base,
                                                   const std::vector<qint64> &rowIds)
{
    if (!base.exact || rowIds.empty())
        return nullptr;
    std::vector<qint64> changed = rowIds;
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());

    bool exact = true;
    std::vector<Row> fresh;
    for (size_t start = 0; start < changed.size(); start += chunkSize) {
        const size_t n = std::min(chunkSize, changed.size() - start);
        std::vector<SqlValue> arguments(changed.begin() + qsizetype(start), changed.begin() + qsizetype(start + n));
        std::vector<Row> rows = readRows(
            db, QStringLiteral(" WHERE rowid IN (") + placeholders(n) + QLatin1Char(')'), arguments, true, exact);
        std::move(rows.begin(), rows.end(), std::back_inserter(fresh));
    }
    if (!exact)
        return nullptr;
    sortNewestFirst(fresh);

    QHash<QUuid, size_t> freshById;
    freshById.reserve(qsizetype(fresh.size()));
    for (size_t k = 0; k < fresh.size(); ++k) {
        if (freshById.contains(fresh[k].capture->id))
            return nullptr; // two rows spell one id
        freshById.insert(fresh[k].capture->id, k);
    }

    // Which listed captures the changes touch: their row was written, or a row
    // now carries their id (INSERT OR REPLACE gives a row a new row id). Only
    // the per-position facts are walked: the captures themselves stay untouched.
    std::vector<size_t> matchedBase(fresh.size(), CaptureSnapshot::npos);
    std::vector<bool> dropped(base.size(), false);
    std::vector<size_t> touched;
    for (size_t j = 0; j < base.size(); ++j) {
        const qint64 rowId = base.facts[j].rowId;
        if (rowId < changed.front() || rowId > changed.back())
            continue;
        const auto r = std::lower_bound(changed.begin(), changed.end(), rowId);
        if (r != changed.end() && *r == rowId) {
            dropped[j] = true;
            touched.push_back(j);
        }
    }
    for (size_t k = 0; k < fresh.size(); ++k) {
        const auto j = base.positionOf(fresh[k].capture->id);
        if (!j)
            continue;
        matchedBase[k] = *j;
        if (!dropped[*j]) {
            dropped[*j] = true;
            touched.push_back(*j);
        }
    }
    // A row id neither listed nor in the table now was inserted and deleted
    // within this window: nothing to do. That a row we never saw cannot have
    // stood for a listed one rests on the pool reporting every row a commit
    // deletes, those INSERT OR REPLACE removes included (see DatabasePool).

    auto next = std::make_shared<CaptureSnapshot>();
    CaptureChanges &changes = next->changes;
    changes.since = base.version;
    next->version = base.version + 1;

    EmbeddingMatrix::Editor editor(base.embeddings);
    CaptureSlots::Editor slotEditor(base.captureSlots);
    std::vector<bool> keptRow(base.size(), false); // a touched capture that lives on
    for (size_t k = 0; k < fresh.size(); ++k) {
        Row &row = fresh[k];
        const size_t j = matchedBase[k];
        if (j == CaptureSnapshot::npos) {
            changes.inserted.push_back(row.capture->id);
            row.facts.matrixRow = quint32(editor.append(contentOf(row)));
            slotEditor.set(row.facts.matrixRow, row.capture);
            continue;
        }
        keptRow[j] = true;
        row.facts.matrixRow = base.facts[j].matrixRow;
        if (unchanged(base, j, row))
            continue; // the slot keeps the listed object
        changes.changed.push_back(row.capture->id);
        editor.set(row.facts.matrixRow, contentOf(row));
        slotEditor.set(row.facts.matrixRow, row.capture);
    }
    for (size_t j : touched) {
        if (keptRow[j])
            continue;
        changes.removed.push_back(base.at(j).id);
        editor.clear(base.facts[j].matrixRow);
        slotEditor.set(base.facts[j].matrixRow, nullptr);
    }

    next->facts.reserve(base.size() + fresh.size());
    size_t f = 0;
    for (size_t i = 0; i < base.size(); ++i) {
        if (dropped[i])
            continue;
        const CaptureSnapshot::Facts &facts = base.facts[i];
        const Keyed key{facts.createdAt, facts.rowId};
        while (f < fresh.size() && newerFirst(fresh[f].key(), key))
            next->facts.push_back(fresh[f++].facts);
        next->facts.push_back(facts);
    }
    while (f < fresh.size())
        next->facts.push_back(fresh[f++].facts);
    next->embeddings = editor.finish();
    next->captureSlots = slotEditor.finish();
    compactIfSparse(*next);
    placePositions(*next);

    // The tag counts move by what the touched rows took away and brought:
    // every touched listed capture left its position, every fresh row has one.
    bool tagsMoved = false;
    for (size_t j : touched)
        tagsMoved = tagsMoved || !base.at(j).tags.isEmpty();
    for (const Row &row : fresh)
        tagsMoved = tagsMoved || !row.capture->tags.isEmpty();
    if (tagsMoved) {
        TagCounts counts = *base.tagCounts;
        for (size_t j : touched)
            counts.add(base.at(j).tags, -1);
        for (const Row &row : fresh)
            counts.add(row.capture->tags, 1);
        if (counts.counts == base.tagCounts->counts) {
            next->tagCounts = base.tagCounts;
        } else {
            counts.order();
            next->tagCounts = std::make_shared<const TagCounts>(std::move(counts));
        }
    } else {
        next->tagCounts = base.tagCounts;
    }
    return next;
}

std::shared_ptr<const CaptureSnapshot> rebased(const CaptureSnapshot &snapshot, const CaptureSnapshot &previous)
{
    auto copy = std::make_shared<CaptureSnapshot>(snapshot);
    if (previous.size() == 0 && previous.version == 0) {
        copy->changes = CaptureChanges();
        copy->changes.reset = true;
        return copy;
    }
    copy->changes = diff(*copy, previous);
    return copy;
}

QHash<QUuid, QString> readPageTexts(Connection &db, const std::vector<QUuid> &ids)
{
    QHash<QUuid, QString> out;
    for (size_t start = 0; start < ids.size(); start += chunkSize) {
        const size_t n = std::min(chunkSize, ids.size() - start);
        std::vector<SqlValue> arguments;
        arguments.reserve(n);
        for (size_t i = start; i < start + n; ++i)
            arguments.push_back(CaptureRecord::idText(ids[i]));
        Statement s = db.prepare(QStringLiteral("SELECT id, pageText FROM captures WHERE typeof(pageText) = 'text' "
                                                "AND id IN (")
                                 + placeholders(n) + QLatin1Char(')'));
        s.bindAll(arguments);
        while (s.step())
            out.insert(Capture::idFromText(s.text(0)), s.text(1));
    }
    return out;
}

Capture light(Capture full)
{
    if (full.kind != Capture::Kind::screenshot)
        full.pageText.reset();
    full.embedding.reset();
    return full;
}

} // namespace StoreSnapshotReader
