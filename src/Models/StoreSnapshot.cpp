/*
 * Supports an in-memory list of captures that can be edited without disturbing copies handed out
 * earlier. Tag counts are adjusted by add(), and order() then rebuilds the sorted tags, so it has
 * to run after the last adjustment. An id leads to its row in the embeddings and from there to a
 * list position. The slot editor copies a chunk before first writing to it.
 */
#include "Models/StoreSnapshot.h"

#include <algorithm>

void TagCounts::add(const QStringList &tags, int by)
{
    // A negative amount takes tags away: a tag at 1 with -1 reaches 0 and is erased, so order() no
    // longer lists it.
    for (const QString &tag : tags) {
        auto it = counts.find(tag);
        if (it == counts.end())
            it = counts.insert(tag, 0);
        *it += by;
        if (*it == 0)
            counts.erase(it);
    }
}

void TagCounts::order()
{
    std::vector<std::pair<QString, int>> entries;
    entries.reserve(size_t(counts.size()));
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        entries.emplace_back(it.key(), it.value());
    // Plain code-unit order for ties, not the locale's.
    std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
        if (a.second != b.second)
            return a.second > b.second;
        return QString::compare(a.first, b.first, Qt::CaseSensitive) < 0;
    });
    ordered.clear();
    ordered.reserve(qsizetype(entries.size()));
    for (const auto &entry : entries)
        ordered.append(entry.first);
}

std::shared_ptr<const TagCounts> CaptureSnapshot::emptyTagCounts()
{
    static const std::shared_ptr<const TagCounts> empty = std::make_shared<const TagCounts>();
    return empty;
}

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
    out.reserve(size());
    for (size_t i = 0; i < size(); ++i)
        out.push_back(at(i));
    return out;
}

void CaptureSlots::Editor::set(size_t slot, SharedCapture capture)
{
    const size_t c = slot / CaptureSlots::chunkSlots;
    while (m_slots.m_chunks.size() <= c) {
        m_slots.m_chunks.push_back(std::make_shared<std::vector<SharedCapture>>(CaptureSlots::chunkSlots));
        m_owned.push_back(true);
    }
    // The chunk may still be shared with other copies, so it is duplicated once; later writes go
    // straight into the duplicate.
    if (!m_owned[c]) {
        m_slots.m_chunks[c] = std::make_shared<std::vector<SharedCapture>>(*m_slots.m_chunks[c]);
        m_owned[c] = true;
    }
    // Only this editor holds an owned chunk.
    const_cast<std::vector<SharedCapture> &>(*m_slots.m_chunks[c])[slot % CaptureSlots::chunkSlots] = std::move(capture);
}

CaptureSlots CaptureSlots::Editor::finish()
{
    // The returned copy shares these chunks, so ownership ends here and a later set() has to copy
    // again.
    m_owned.assign(m_slots.m_chunks.size(), false);
    return m_slots;
}
