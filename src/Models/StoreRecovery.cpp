// Launch recovery: captures that an earlier run left half-way are parked or
// marked failed, so that none of them waits forever for an enrichment; and
// the back-fill that gives vectors to captures enriched without one.
#include "Models/Store.h"

std::vector<Capture> Store::leftovers(bool (*test)(const Capture &)) const
{
    // A capture added since the store loaded (say, posted by the browser in the
    // first half-second) is being enriched right now, not left over from a quit.
    // Judged by presence at load, not by date: a capture whose date lies ahead of
    // the clock (a clock set back since) is still repaired.
    std::vector<Capture> out;
    // Only status, link and id are looked at, which the listed captures hold.
    for (const SharedCapture &capture : captures()) {
        if (m_repairableAtLoad.contains(capture->id) && test(*capture))
            out.push_back(*capture);
    }
    return out;
}

namespace {

QList<QUuid> idsOf(const std::vector<Capture> &captures)
{
    QList<QUuid> ids;
    ids.reserve(qsizetype(captures.size()));
    for (const Capture &c : captures)
        ids.append(c.id);
    return ids;
}

} // namespace

int Store::parkPendingURLCaptures()
{
    const auto pending = leftovers([](const Capture &c) {
        return c.status == Capture::Status::pending && c.sourceURL.has_value();
    });
    if (pending.empty())
        return 0;
    try {
        setStatus(idsOf(pending), Capture::Status::deferred);
    } catch (const std::exception &) {
    }
    refreshCapturesNow();
    return int(pending.size());
}

int Store::resetStaleExtracting()
{
    const auto stale = leftovers([](const Capture &c) { return c.status == Capture::Status::extracting; });
    if (stale.empty())
        return 0;
    std::vector<Capture> withLink;
    std::vector<Capture> withoutLink;
    for (const Capture &c : stale)
        (c.sourceURL ? withLink : withoutLink).push_back(c);
    for (const auto &[group, status] : {std::pair{&withLink, Capture::Status::deferred},
                                        std::pair{&withoutLink, Capture::Status::failed}}) {
        if (group->empty())
            continue;
        try {
            setStatus(idsOf(*group), status);
        } catch (const std::exception &) {
        }
        refreshCapturesNow();
    }
    return int(stale.size());
}
