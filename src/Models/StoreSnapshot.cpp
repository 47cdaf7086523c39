#include "Models/StoreSnapshot.h"

#include "Models/Database.h"
#include "Search/HybridSearch.h"

#include <QHash>
#include <QSet>
#include <QUuid>

#include <algorithm>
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
    Keyed key() const { return {capture->createdAt.toMSecsSinceEpoch(), facts.rowId}; }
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

// Reads rows; sets `exact` false when an id text is no UUID (such a row gets a
// new random id on every read and cannot be matched with its row id).
std::vector<Row> readRows(Connection &db, const QString &where, const std::vector<SqlValue> &arguments, bool digest,
                          bool &exact)
{
    std::vector<Row> rows;
    CaptureRecord::forEachRow(db, lightSelect(digest) + where, arguments, [&](Capture &&c, const Statement &s) {
        const std::string_view idText = s.textView(idColumn);
        if (QUuid::fromString(QUtf8StringView(idText.data(), qsizetype(idText.size()))).isNull()
            && idText != zeroUuidText)
            exact = false;
        Row row;
        row.facts.rowId = s.integer(rowIdColumn);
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
    if (!std::is_sorted(rows.begin(), rows.end(), byKey))
        std::stable_sort(rows.begin(), rows.end(), byKey);
}

EmbeddingMatrix::RowContent contentOf(const Row &row)
{
    EmbeddingMatrix::RowContent content;
    content.id = row.capture->id;
    content.screenshot = row.capture->kind == Capture::Kind::screenshot;
    if (content.screenshot)
        content.screenshotText = HybridSearch::screenshotText(*row.capture).toUtf8();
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
    for (auto &facts : snapshot.facts)
        facts.matrixRow = quint32(editor.appendRowOf(m, facts.matrixRow));
    snapshot.embeddings = editor.finish();
}

// The change set of `next` against `previous`, by id. Captures found unchanged
// take over the previous list's shared object.
void compare(CaptureSnapshot &next, const CaptureSnapshot &previous)
{
    QHash<QUuid, size_t> before;
    before.reserve(qsizetype(previous.size()));
    for (size_t j = 0; j < previous.size(); ++j)
        before.insert(previous.at(j).id, j);
    std::vector<bool> seen(previous.size(), false);
    CaptureChanges changes;
    changes.since = previous.version;
    for (size_t p = 0; p < next.size(); ++p) {
        const Capture &c = next.at(p);
        const auto it = before.constFind(c.id);
        if (it == before.cend()) {
            changes.inserted.push_back(c.id);
            continue;
        }
        const size_t j = *it;
        seen[j] = true;
        if (next.captures[p] == previous.captures[j] && next.facts[p].rowId == previous.facts[j].rowId)
            continue; // the same object: nothing in between changed it
        const CaptureSnapshot::Facts &a = next.facts[p];
        const CaptureSnapshot::Facts &b = previous.facts[j];
        const bool same = a.rowId == b.rowId && a.hasPageText == b.hasPageText && a.hasEmbedding == b.hasEmbedding
                          && a.pageTextDigest != 0 && a.pageTextDigest == b.pageTextDigest && c == previous.at(j)
                          && next.vector(p) == previous.vector(j);
        const bool samePageTextUnknown = !a.hasPageText && !b.hasPageText && a.rowId == b.rowId
                                         && a.hasEmbedding == b.hasEmbedding && c == previous.at(j)
                                         && next.vector(p) == previous.vector(j);
        if (same || samePageTextUnknown)
            next.captures[p] = previous.captures[j];
        else
            changes.changed.push_back(c.id);
    }
    for (size_t j = 0; j < previous.size(); ++j)
        if (!seen[j])
            changes.removed.push_back(previous.at(j).id);
    next.changes = std::move(changes);
}

std::shared_ptr<CaptureSnapshot> build(std::vector<Row> rows, bool exact)
{
    auto snapshot = std::make_shared<CaptureSnapshot>();
    snapshot->exact = exact;
    snapshot->captures.reserve(rows.size());
    snapshot->facts.reserve(rows.size());
    EmbeddingMatrix::Editor editor{EmbeddingMatrix(EmbeddingMatrix::defaultDimension)};
    for (Row &row : rows) {
        row.facts.matrixRow = quint32(editor.append(contentOf(row)));
        snapshot->facts.push_back(row.facts);
        snapshot->captures.push_back(std::move(row.capture));
    }
    snapshot->embeddings = editor.finish();
    placePositions(*snapshot);
    return snapshot;
}

} // namespace

std::optional<size_t> CaptureSnapshot::positionOf(const QUuid &id) const
{
    const auto row = embeddings.rowOf(id);
    if (!row)
        return std::nullopt;
    const size_t p = positionOfRow(*row);
    if (p == npos)
        return std::nullopt;
    return p;
}

std::optional<std::vector<float>> CaptureSnapshot::vector(size_t position) const
{
    return embeddings.vector(facts[position].matrixRow);
}

std::vector<Capture> CaptureSnapshot::copies() const
{
    std::vector<Capture> out;
    out.reserve(captures.size());
    for (const SharedCapture &c : captures)
        out.push_back(*c);
    return out;
}

namespace StoreSnapshotReader {

std::shared_ptr<const CaptureSnapshot> readAll(Connection &db, const CaptureSnapshot *previous)
{
    bool exact = true;
    // Ordered by the date index already, so the sort below usually only checks.
    std::vector<Row> rows = readRows(db, QStringLiteral(" ORDER BY createdAt DESC, rowid DESC"), {}, false, exact);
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
        compare(*snapshot, *previous);
        snapshot->version = previous->version + 1;
    } else {
        snapshot->changes.reset = true;
        snapshot->version = 1;
    }
    return snapshot;
}

std::shared_ptr<const CaptureSnapshot> readChanged(Connection &db, const CaptureSnapshot &base,
                                                   const std::vector<qint64> &rowIds)
{
    if (!base.exact)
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
    // now carries their id (INSERT OR REPLACE gives a row a new row id).
    std::vector<bool> changedRowListed(changed.size(), false);
    std::vector<size_t> matchedBase(fresh.size(), CaptureSnapshot::npos);
    std::vector<size_t> touched;
    for (size_t j = 0; j < base.size(); ++j) {
        const auto r = std::lower_bound(changed.begin(), changed.end(), base.facts[j].rowId);
        const bool written = r != changed.end() && *r == base.facts[j].rowId;
        if (written)
            changedRowListed[size_t(r - changed.begin())] = true;
        const auto f = freshById.constFind(base.at(j).id);
        if (f != freshById.cend())
            matchedBase[*f] = j;
        if (written || f != freshById.cend())
            touched.push_back(j);
    }
    // A row id neither listed nor in the table now was inserted and deleted
    // within this window. Every deletion is reported (replaced rows included),
    // so this is harmless, but it is the one case where a row we never saw
    // may have stood for a listed one: read the whole table rather than guess.
    {
        std::vector<bool> inTable(changed.size(), false);
        for (const Row &row : fresh) {
            const auto r = std::lower_bound(changed.begin(), changed.end(), row.facts.rowId);
            if (r != changed.end() && *r == row.facts.rowId)
                inTable[size_t(r - changed.begin())] = true;
        }
        for (size_t i = 0; i < changed.size(); ++i)
            if (!inTable[i] && !changedRowListed[i])
                return nullptr;
    }

    auto next = std::make_shared<CaptureSnapshot>();
    CaptureChanges &changes = next->changes;
    changes.since = base.version;
    next->version = base.version + 1;

    EmbeddingMatrix::Editor editor(base.embeddings);
    std::vector<bool> dropped(base.size(), false);
    for (size_t j : touched)
        dropped[j] = true;
    std::vector<bool> keptRow(base.size(), false); // the row of a touched capture that lives on
    for (size_t k = 0; k < fresh.size(); ++k) {
        Row &row = fresh[k];
        const size_t j = matchedBase[k];
        if (j == CaptureSnapshot::npos) {
            changes.inserted.push_back(row.capture->id);
            row.facts.matrixRow = quint32(editor.append(contentOf(row)));
            continue;
        }
        keptRow[j] = true;
        row.facts.matrixRow = base.facts[j].matrixRow;
        if (unchanged(base, j, row)) {
            row.capture = base.captures[j];
            continue;
        }
        changes.changed.push_back(row.capture->id);
        editor.set(row.facts.matrixRow, contentOf(row));
    }
    for (size_t j : touched) {
        if (keptRow[j])
            continue;
        changes.removed.push_back(base.at(j).id);
        editor.clear(base.facts[j].matrixRow);
    }

    next->captures.reserve(base.size() + fresh.size());
    next->facts.reserve(base.size() + fresh.size());
    size_t f = 0;
    const auto takeFresh = [&] {
        next->captures.push_back(std::move(fresh[f].capture));
        next->facts.push_back(fresh[f].facts);
        ++f;
    };
    for (size_t i = 0; i < base.size(); ++i) {
        if (dropped[i])
            continue;
        const Keyed key{base.at(i).createdAt.toMSecsSinceEpoch(), base.facts[i].rowId};
        while (f < fresh.size() && newerFirst(fresh[f].key(), key))
            takeFresh();
        next->captures.push_back(base.captures[i]);
        next->facts.push_back(base.facts[i]);
    }
    while (f < fresh.size())
        takeFresh();
    next->embeddings = editor.finish();
    compactIfSparse(*next);
    placePositions(*next);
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
    compare(*copy, previous);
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
