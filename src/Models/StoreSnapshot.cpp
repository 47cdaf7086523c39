#include "Models/StoreSnapshot.h"

#include "Models/Database.h"

#include <QHash>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <numeric>

namespace {

// More bound arguments than this per statement would approach SQLite's limit.
constexpr size_t chunkSize = 500;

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

Keyed keyOf(const Capture &capture, qint64 rowId)
{
    return {capture.createdAt.toMSecsSinceEpoch(), rowId};
}

QString placeholders(size_t count)
{
    QString marks;
    marks.reserve(qsizetype(count * 2));
    for (size_t i = 0; i < count; ++i)
        marks += i == 0 ? QStringLiteral("?") : QStringLiteral(",?");
    return marks;
}

// The row id of every row, by the UUID its id text spells. Sets `exact` false
// when two rows spell one UUID or an id text is no UUID.
QHash<QUuid, qint64> rowIdsById(Connection &db, const QString &where, const std::vector<SqlValue> &arguments,
                                bool &exact)
{
    QHash<QUuid, qint64> out;
    Statement s = db.prepare(QStringLiteral("SELECT id, rowid FROM captures") + where);
    s.bindAll(arguments);
    while (s.step()) {
        const std::string_view text = s.textView(0);
        const QUuid id = QUuid::fromString(QUtf8StringView(text.data(), qsizetype(text.size())));
        // A text that is no UUID reads as a new random id each time: it cannot be matched.
        const bool readable = !id.isNull() || text == "00000000-0000-0000-0000-000000000000";
        if (!readable || out.contains(id)) {
            exact = false;
            continue;
        }
        out.insert(id, s.integer(1));
    }
    return out;
}

struct Rows {
    std::vector<Capture> captures;
    std::vector<qint64> rowIds;
};

// Pairs each decoded capture with its row id and sorts the pairs by newerFirst.
Rows ordered(std::vector<Capture> captures, const QHash<QUuid, qint64> &rowOf, bool &exact)
{
    std::vector<qint64> rowIds(captures.size(), -1);
    std::vector<Keyed> keys(captures.size());
    for (size_t i = 0; i < captures.size(); ++i) {
        const auto it = rowOf.constFind(captures[i].id);
        if (it == rowOf.cend())
            exact = false;
        else
            rowIds[i] = *it;
        keys[i] = keyOf(captures[i], rowIds[i]);
    }
    std::vector<size_t> order(captures.size());
    std::iota(order.begin(), order.end(), size_t(0));
    const auto byKey = [&](size_t a, size_t b) { return newerFirst(keys[a], keys[b]); };
    if (!std::is_sorted(order.begin(), order.end(), byKey))
        std::stable_sort(order.begin(), order.end(), byKey);

    Rows out;
    out.captures.reserve(captures.size());
    out.rowIds.reserve(captures.size());
    for (size_t i : order) {
        out.captures.push_back(std::move(captures[i]));
        out.rowIds.push_back(rowIds[i]);
    }
    return out;
}

std::shared_ptr<const CaptureSnapshot> finish(Rows rows, bool exact)
{
    auto snapshot = std::make_shared<CaptureSnapshot>();
    snapshot->captures = std::move(rows.captures);
    snapshot->rowIds = std::move(rows.rowIds);
    snapshot->exact = exact;
    snapshot->embeddings = EmbeddingMatrix(snapshot->captures);
    return snapshot;
}

} // namespace

namespace StoreSnapshotReader {

std::shared_ptr<const CaptureSnapshot> readAll(Connection &db)
{
    bool exact = true;
    // Ordered by the date index already, so the sort below usually only checks.
    std::vector<Capture> captures = CaptureRecord::fetchAll(
        db, CaptureRecord::selectAllColumns() + QStringLiteral(" ORDER BY createdAt DESC, rowid DESC"));
    const QHash<QUuid, qint64> rowOf = rowIdsById(db, QString(), {}, exact);
    return finish(ordered(std::move(captures), rowOf, exact), exact);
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
    std::vector<Capture> fetched;
    QHash<QUuid, qint64> rowOf;
    for (size_t start = 0; start < changed.size(); start += chunkSize) {
        const size_t n = std::min(chunkSize, changed.size() - start);
        std::vector<SqlValue> arguments(changed.begin() + qsizetype(start), changed.begin() + qsizetype(start + n));
        const QString where = QStringLiteral(" WHERE rowid IN (") + placeholders(n) + QLatin1Char(')');
        std::vector<Capture> rows = CaptureRecord::fetchAll(db, CaptureRecord::selectAllColumns() + where, arguments);
        std::move(rows.begin(), rows.end(), std::back_inserter(fetched));
        rowOf.insert(rowIdsById(db, where, arguments, exact));
    }
    if (!exact)
        return nullptr;
    Rows fresh = ordered(std::move(fetched), rowOf, exact);
    if (!exact)
        return nullptr;

    // A row written with INSERT OR REPLACE comes back under a new row id, and
    // SQLite reports no deletion of the old one: match such rows by id too.
    QSet<QUuid> freshIds;
    freshIds.reserve(qsizetype(fresh.captures.size()));
    for (const Capture &c : fresh.captures)
        freshIds.insert(c.id);

    Rows merged;
    merged.captures.reserve(base.captures.size() + fresh.captures.size());
    merged.rowIds.reserve(base.captures.size() + fresh.captures.size());
    size_t f = 0;
    const auto takeFresh = [&] {
        merged.captures.push_back(std::move(fresh.captures[f]));
        merged.rowIds.push_back(fresh.rowIds[f]);
        ++f;
    };
    for (size_t i = 0; i < base.captures.size(); ++i) {
        const Capture &old = base.captures[i];
        if (std::binary_search(changed.begin(), changed.end(), base.rowIds[i]) || freshIds.contains(old.id))
            continue;
        const Keyed key = keyOf(old, base.rowIds[i]);
        while (f < fresh.captures.size() && newerFirst(keyOf(fresh.captures[f], fresh.rowIds[f]), key))
            takeFresh();
        merged.captures.push_back(old);
        merged.rowIds.push_back(base.rowIds[i]);
    }
    while (f < fresh.captures.size())
        takeFresh();
    return finish(std::move(merged), true);
}

} // namespace StoreSnapshotReader
