#include "Views/Library/CaptureListModel.h"

#include "Views/Library/CaptureActions.h"
#include "Views/Library/LibraryRules.h"

#include <QHash>
#include <QSet>
#include <QThreadPool>
#include <QUrl>

#include <algorithm>
#include <iterator>
#include <utility>

namespace CaptureListDiff {

namespace {

// Indices (into `values`) of one longest strictly increasing subsequence.
std::vector<size_t> longestIncreasingRun(const std::vector<int> &values)
{
    std::vector<size_t> tails; // index of the smallest tail of each length
    std::vector<size_t> previous(values.size(), size_t(-1));
    for (size_t i = 0; i < values.size(); ++i) {
        auto it = std::lower_bound(tails.begin(), tails.end(), values[i],
                                   [&](size_t t, int v) { return values[t] < v; });
        if (it != tails.begin())
            previous[i] = *(it - 1);
        if (it == tails.end())
            tails.push_back(i);
        else
            *it = i;
    }
    std::vector<size_t> run(tails.size());
    size_t at = tails.empty() ? size_t(-1) : tails.back();
    for (size_t k = run.size(); k-- > 0;) {
        run[k] = at;
        at = previous[at];
    }
    return run;
}

// Each capture's id lives in memory of its own; reading a large list's ids
// one after the other waits on memory for each. Asking for the ids this many
// rows ahead overlaps those waits.
constexpr size_t prefetchDistance = 16;

// Whether no id comes twice in the list (read for the short list only).
bool distinctIds(const Rows &rows)
{
    QSet<QUuid> seen;
    seen.reserve(qsizetype(rows.size()));
    for (const SharedCapture &row : rows) {
        if (seen.contains(row->id))
            return false;
        seen.insert(row->id);
    }
    return true;
}

// Per row of `from`: its index in `to` by the very capture, when every row
// of the short list is a capture of the long one and the short list's ids are
// distinct (a search's results and the list they came from, read from one
// snapshot). Then matching captures is matching ids, as long as the long list
// holds each id once, which the lists of one snapshot do, and no id of the
// long list need be read: a hundred results against the whole library cost
// a hundred entries and no wait on memory per row. Empty otherwise.
std::vector<int> targetsByCapture(const Rows &from, const Rows &to)
{
    const bool toIsShort = to.size() <= from.size();
    const Rows &shortList = toIsShort ? to : from;
    if (!distinctIds(shortList))
        return {};
    QHash<const Capture *, int> shortAt;
    shortAt.reserve(qsizetype(shortList.size()));
    for (size_t i = 0; i < shortList.size(); ++i)
        shortAt.insert(shortList[i].get(), int(i));
    std::vector<int> targetOf(from.size(), -1);
    size_t found = 0;
    if (toIsShort) {
        std::vector<char> taken(to.size(), 0);
        for (size_t i = 0; i < from.size(); ++i) {
            const auto at = shortAt.constFind(from[i].get());
            if (at != shortAt.cend() && !taken[size_t(*at)]) {
                taken[size_t(*at)] = 1;
                targetOf[i] = *at;
                ++found;
            }
        }
    } else {
        for (size_t i = to.size(); i-- > 0;) { // from the end: the last index of a capture comes first
            const auto at = shortAt.constFind(to[i].get());
            if (at != shortAt.cend() && targetOf[size_t(*at)] < 0) {
                targetOf[size_t(*at)] = int(i);
                ++found;
            }
        }
    }
    if (found != shortList.size())
        return {};
    return targetOf;
}

void addChanges(std::vector<Step> &out, const std::vector<int> &changedIndices)
{
    for (size_t i = 0; i < changedIndices.size();) {
        size_t j = i;
        while (j + 1 < changedIndices.size() && changedIndices[j + 1] == changedIndices[j] + 1)
            ++j;
        out.push_back({Step::Kind::change, changedIndices[i], changedIndices[j], 0});
        i = j + 1;
    }
}

} // namespace

std::vector<Step> steps(const Rows &from, const Rows &to)
{
    std::vector<Step> out;
    if (from.empty() && to.empty())
        return out;
    if (to.empty()) {
        out.push_back({Step::Kind::remove, 0, int(from.size()) - 1, 0});
        return out;
    }
    if (from.empty()) {
        out.push_back({Step::Kind::insert, 0, int(to.size()) - 1, 0});
        return out;
    }

    // The usual republish: the same captures in the same order, a few rewritten.
    if (from.size() == to.size()) {
        bool sameOrder = true;
        std::vector<int> changed;
        for (size_t i = 0; i < from.size() && sameOrder; ++i) {
            if (from[i] == to[i])
                continue;
            if (from[i]->id != to[i]->id)
                sameOrder = false;
            else
                changed.push_back(int(i));
        }
        if (sameOrder) {
            addChanges(out, changed);
            return out;
        }
    }

    // Per row of `from`: its index in `to`, or -1 when it goes. A row is kept
    // at the last index of its id in `to`, and only its first copy in `from`
    // is (a second copy of one id goes). The smaller list is the one hashed:
    // a search's hundred results against the whole library cost a hundred
    // entries, not a hundred thousand.
    std::vector<int> targetOf = targetsByCapture(from, to);
    if (!targetOf.empty()) {
        // Matched by capture, without reading the long list's ids.
    } else if (to.size() <= from.size()) {
        targetOf.assign(from.size(), -1);
        QHash<QUuid, int> toIndex;
        toIndex.reserve(qsizetype(to.size()));
        for (size_t i = 0; i < to.size(); ++i)
            toIndex.insert(to[i]->id, int(i));
        std::vector<char> taken(to.size(), 0);
        for (size_t i = 0; i < from.size(); ++i) {
            if (i + prefetchDistance < from.size())
                __builtin_prefetch(from[i + prefetchDistance].get());
            const auto found = toIndex.constFind(from[i]->id);
            if (found != toIndex.cend() && !taken[size_t(*found)]) {
                taken[size_t(*found)] = 1;
                targetOf[i] = *found;
            }
        }
    } else {
        targetOf.assign(from.size(), -1);
        QHash<QUuid, int> fromIndex; // the first copy of each id
        fromIndex.reserve(qsizetype(from.size()));
        for (size_t i = from.size(); i-- > 0;)
            fromIndex.insert(from[i]->id, int(i));
        for (size_t i = to.size(); i-- > 0;) { // from the end: the last index of an id comes first
            if (i >= prefetchDistance)
                __builtin_prefetch(to[i - prefetchDistance].get());
            const auto found = fromIndex.constFind(to[i]->id);
            if (found != fromIndex.cend() && targetOf[size_t(*found)] < 0)
                targetOf[size_t(*found)] = int(i);
        }
    }

    // Removals, as ranges of the original list, applied from the end.
    std::vector<std::pair<int, int>> removedRanges;
    std::vector<int> keptTarget;   // per kept row, in old order: its index in `to`
    std::vector<int> keptOldIndex; // per kept row: its index in `from`
    std::vector<char> present(to.size(), 0);
    keptTarget.reserve(from.size());
    keptOldIndex.reserve(from.size());
    for (size_t i = 0; i < from.size(); ++i) {
        if (targetOf[i] < 0) { // gone (or a second copy of one id)
            if (!removedRanges.empty() && removedRanges.back().second == int(i) - 1)
                removedRanges.back().second = int(i);
            else
                removedRanges.emplace_back(int(i), int(i));
            continue;
        }
        present[size_t(targetOf[i])] = 1;
        keptTarget.push_back(targetOf[i]);
        keptOldIndex.push_back(int(i));
    }

    const std::vector<size_t> stay = longestIncreasingRun(keptTarget);
    std::vector<char> stays(keptTarget.size(), 0);
    for (size_t k : stay)
        stays[k] = 1;
    const size_t moverCount = keptTarget.size() - stay.size();

    size_t insertRuns = 0;
    for (size_t i = 0; i < to.size(); ++i) {
        if (!present[i] && (i == 0 || present[i - 1]))
            ++insertRuns;
    }
    if (removedRanges.size() + moverCount + insertRuns > wholesaleLimit) {
        out.push_back({Step::Kind::reset, 0, 0, 0});
        return out;
    }

    for (auto it = removedRanges.rbegin(); it != removedRanges.rend(); ++it)
        out.push_back({Step::Kind::remove, it->first, it->second, 0});

    if (moverCount > 0) {
        // The list as it stands after the removals, by target index.
        std::vector<int> current = keptTarget;
        // Kept rows in their final order: a mover goes right after the kept
        // row that precedes it there (or to the top), movers taken in final order.
        std::vector<size_t> byTarget(keptTarget.size());
        for (size_t k = 0; k < byTarget.size(); ++k)
            byTarget[k] = k;
        std::sort(byTarget.begin(), byTarget.end(), [&](size_t a, size_t b) { return keptTarget[a] < keptTarget[b]; });
        for (size_t r = 0; r < byTarget.size(); ++r) {
            const size_t k = byTarget[r];
            if (stays[k])
                continue;
            const int target = keptTarget[k];
            const int from = int(std::find(current.begin(), current.end(), target) - current.begin());
            int destination = 0;
            if (r > 0) {
                const int predecessor = keptTarget[byTarget[r - 1]];
                const int at = int(std::find(current.begin(), current.end(), predecessor) - current.begin());
                destination = from < at ? at : at + 1;
            }
            if (destination == from)
                continue;
            out.push_back({Step::Kind::move, from, from, destination});
            current.erase(current.begin() + from);
            current.insert(current.begin() + destination, target);
        }
    }

    for (size_t i = 0; i < to.size();) {
        if (present[i]) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j + 1 < to.size() && !present[j + 1])
            ++j;
        out.push_back({Step::Kind::insert, int(i), int(j), 0});
        i = j + 1;
    }

    std::vector<int> changed;
    for (size_t k = 0; k < keptTarget.size(); ++k) {
        if (from[size_t(keptOldIndex[k])] != to[size_t(keptTarget[k])])
            changed.push_back(keptTarget[k]);
    }
    std::sort(changed.begin(), changed.end());
    addChanges(out, changed);
    return out;
}

void apply(Rows &rows, const std::vector<Step> &steps, const Rows &target)
{
    for (const Step &step : steps) {
        switch (step.kind) {
        case Step::Kind::reset:
            rows = target;
            break;
        case Step::Kind::remove:
            rows.erase(rows.begin() + step.first, rows.begin() + step.last + 1);
            break;
        case Step::Kind::move: {
            SharedCapture moved = std::move(rows[size_t(step.first)]);
            rows.erase(rows.begin() + step.first);
            rows.insert(rows.begin() + step.destination, std::move(moved));
            break;
        }
        case Step::Kind::insert:
            rows.insert(rows.begin() + step.first, target.begin() + step.first, target.begin() + step.last + 1);
            break;
        case Step::Kind::change:
            std::copy(target.begin() + step.first, target.begin() + step.last + 1, rows.begin() + step.first);
            break;
        }
    }
}

} // namespace CaptureListDiff

CaptureListModel::CaptureListModel(QObject *parent) : QAbstractListModel(parent) {}

int CaptureListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows->size());
}

namespace {

QString orEmpty(const std::optional<QString> &text)
{
    return text.value_or(QString());
}

} // namespace

namespace {

QString heroKindName(LibraryRules::HeroKind kind)
{
    switch (kind) {
    case LibraryRules::HeroKind::screenshot: return QStringLiteral("screenshot");
    case LibraryRules::HeroKind::playBadge: return QStringLiteral("playBadge");
    case LibraryRules::HeroKind::thumbnail: return QStringLiteral("thumbnail");
    case LibraryRules::HeroKind::favicon: return QStringLiteral("favicon");
    case LibraryRules::HeroKind::initial: break;
    }
    return QStringLiteral("initial");
}

} // namespace

QVariant CaptureListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || size_t(index.row()) >= m_rows->size())
        return {};
    const Capture &c = *(*m_rows)[size_t(index.row())];
    switch (role) {
    case IdRole:
        return c.id.toString(QUuid::WithoutBraces);
    case Qt::DisplayRole:
    case TitleRole:
        return c.displayTitle();
    case SourceLabelRole:
        return orEmpty(c.sourceLabel());
    case DisplayHostRole:
        return orEmpty(c.displayHost());
    case DateLabelRole:
        return c.dateLabel();
    case MetaLabelRole:
        return c.metaLabel();
    case KindRole:
        return toString(c.kind);
    case StatusRole:
        return toString(c.status);
    case PrincipleRole:
        return orEmpty(c.principle);
    case TagsRole:
        return c.tags;
    case SourceURLRole:
        return orEmpty(c.sourceURL);
    case ThumbnailURLRole:
        return orEmpty(c.thumbnailURL);
    case FaviconURLRole: {
        const auto url = c.faviconURL();
        return url ? url->toString() : QString();
    }
    case LocalImagePathRole:
        return orEmpty(c.localImagePath);
    case ThemeColorRole:
        return orEmpty(c.themeColor);
    case ContentTypeRole:
        return orEmpty(c.contentType);
    case SiteNameRole:
        return orEmpty(c.siteName);
    case RawRole:
        return c.raw;
    case HeroKindRole:
        return heroKindName(LibraryRules::hero(c, false).kind);
    case HeroURLRole:
        return LibraryRules::hero(c, false).url.toString(QUrl::FullyEncoded);
    case InitialRole:
        return LibraryRules::initialLetter(c);
    case CardColorRole:
        return LibraryRules::cardBackground(c);
    case MetaLineRole:
        return LibraryRules::metaLine(c).text;
    case NotFetchedRole:
        return LibraryRules::metaLine(c).notFetched;
    case HeroCaptionRole:
        return LibraryRules::heroCaption(c);
    case RemoteThumbnailRole:
        return LibraryRules::thumbnail(c).url.toString(QUrl::FullyEncoded);
    case StatusInfoRole:
        return CaptureCardRules::statusInfo(c);
    default:
        return {};
    }
}

QHash<int, QByteArray> CaptureListModel::roleNames() const
{
    return {
        {IdRole, "captureId"},
        {TitleRole, "title"},
        {SourceLabelRole, "sourceLabel"},
        {DisplayHostRole, "displayHost"},
        {DateLabelRole, "dateLabel"},
        {MetaLabelRole, "metaLabel"},
        {KindRole, "kind"},
        {StatusRole, "status"},
        {PrincipleRole, "principle"},
        {TagsRole, "tags"},
        {SourceURLRole, "sourceURL"},
        {ThumbnailURLRole, "thumbnailURL"},
        {FaviconURLRole, "faviconURL"},
        {LocalImagePathRole, "localImagePath"},
        {ThemeColorRole, "themeColor"},
        {ContentTypeRole, "contentType"},
        {SiteNameRole, "siteName"},
        {RawRole, "raw"},
        {HeroKindRole, "heroKind"},
        {HeroURLRole, "heroURL"},
        {InitialRole, "initial"},
        {CardColorRole, "cardColor"},
        {MetaLineRole, "metaLine"},
        {NotFetchedRole, "notFetched"},
        {HeroCaptionRole, "heroCaption"},
        {RemoteThumbnailRole, "remoteThumbnail"},
        {StatusInfoRole, "statusInfo"},
    };
}

QString CaptureListModel::idAt(int row) const
{
    return row >= 0 && size_t(row) < m_rows->size() ? (*m_rows)[size_t(row)]->id.toString(QUuid::WithoutBraces) : QString();
}

int CaptureListModel::rowOf(const QString &id) const
{
    const QUuid uuid(id);
    if (uuid.isNull())
        return -1;
    const auto found = std::find_if(m_rows->begin(), m_rows->end(), [&](const SharedCapture &row) { return row->id == uuid; });
    return found == m_rows->end() ? -1 : int(found - m_rows->begin());
}

void CaptureListModel::setRows(Rows rows)
{
    const auto planned = CaptureListDiff::steps(*m_rows, rows);
    applySteps(m_version, planned, std::move(rows));
}

void CaptureListModel::applySteps(quint64 baseVersion, const std::vector<CaptureListDiff::Step> &planned, Rows finalRows)
{
    if (baseVersion != m_version) {
        setRows(std::move(finalRows));
        return;
    }
    using Kind = CaptureListDiff::Step::Kind;
    const int before = count();
    Rows &rows = ownRows();
    // Rows taken from the list. Dropping a shared capture touches its count,
    // in memory of its own: for 100,000 of them a few milliseconds, which the
    // main thread need not spend. They go with the target list's leftovers.
    Rows doomed;
    size_t removed = 0;
    for (const auto &step : planned)
        removed += step.kind == Kind::remove ? size_t(step.last - step.first + 1) : 0;
    if (removed < rows.size())
        doomed.reserve(removed);
    const auto drop = [&](int first, int last) {
        if (doomed.empty() && first == 0 && size_t(last) + 1 == rows.size()) {
            doomed.swap(rows);
            return;
        }
        const auto from = rows.begin() + first, to = rows.begin() + last + 1;
        doomed.insert(doomed.end(), std::make_move_iterator(from), std::make_move_iterator(to));
        rows.erase(from, to);
    };
    for (const auto &step : planned) {
        switch (step.kind) {
        case Kind::reset:
            beginResetModel();
            if (!rows.empty())
                drop(0, int(rows.size()) - 1);
            rows = std::move(finalRows);
            endResetModel();
            break;
        case Kind::remove:
            beginRemoveRows({}, step.first, step.last);
            drop(step.first, step.last);
            endRemoveRows();
            break;
        case Kind::move: {
            // Qt names the row before which the moved row lands, in the list before the move.
            const int qtBefore = step.destination > step.first ? step.destination + 1 : step.destination;
            beginMoveRows({}, step.first, step.first, {}, qtBefore);
            SharedCapture moved = std::move(rows[size_t(step.first)]);
            rows.erase(rows.begin() + step.first);
            rows.insert(rows.begin() + step.destination, std::move(moved));
            endMoveRows();
            break;
        }
        case Kind::insert:
            beginInsertRows({}, step.first, step.last);
            if (planned.size() == 1 && rows.empty() && size_t(step.last) + 1 == finalRows.size()) {
                rows = std::move(finalRows); // a first list: taken whole
            } else {
                if (rows.capacity() < finalRows.size())
                    rows.reserve(finalRows.size());
                // Each target row comes in by one insertion or change at most:
                // moved from the target list, not copied.
                rows.insert(rows.begin() + step.first, std::make_move_iterator(finalRows.begin() + step.first),
                            std::make_move_iterator(finalRows.begin() + step.last + 1));
            }
            endInsertRows();
            break;
        case Kind::change:
            // The replaced rows take the new ones' places in the target list, and leave with it.
            std::swap_ranges(rows.begin() + step.first, rows.begin() + step.last + 1, finalRows.begin() + step.first);
            emit dataChanged(index(step.first), index(step.last));
            break;
        }
    }
    ++m_version;
    if (count() != before)
        emit countChanged();
    if (!finalRows.empty() || !doomed.empty())
        QThreadPool::globalInstance()->start([doomed = std::move(doomed), leftovers = std::move(finalRows)] {});
}

CaptureListDiff::Rows &CaptureListModel::ownRows()
{
    // A worker may still be comparing with these rows: change a copy.
    if (m_rows.use_count() > 1)
        m_rows = std::make_shared<Rows>(*m_rows);
    return *m_rows;
}
