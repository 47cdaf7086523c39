#pragma once

#include "Models/Capture.h"
#include "Models/EmbeddingMatrix.h"

#include <QHash>
#include <QtGlobal>

#include <compare>
#include <cstddef>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

// A capture as the published list holds it: shared, never copied, between
// snapshots, search results and the screens' models.
using SharedCapture = std::shared_ptr<const Capture>;

// Which captures one published snapshot inserted, removed and changed since
// the snapshot published before it (version `since`). `reset` means there is
// no earlier list to compare with (the first load): treat everything as new.
struct CaptureChanges {
    quint64 since = 0;
    bool reset = false;
    std::vector<QUuid> inserted;
    std::vector<QUuid> removed;
    std::vector<QUuid> changed; // visible fields, page text or vector

    bool isEmpty() const { return !reset && inserted.empty() && removed.empty() && changed.empty(); }
};

// How often each tag is used across a snapshot's captures, and the tags in
// the library's order: most used first, equal counts in plain code-unit
// order. Kept with the snapshot and carried from one re-read to the next, so
// asking for the library's tags never walks the list.
struct TagCounts {
    QHash<QString, int> counts; // only tags in use (count > 0)
    QStringList ordered;

    // Counts every tag of every capture; a capture that lists a tag twice counts it twice.
    template<typename Captures>
    static TagCounts of(const Captures &captures)
    {
        TagCounts out;
        for (const auto &capture : captures)
            out.add(capture->tags, 1);
        out.order();
        return out;
    }
    void add(const QStringList &tags, int by);
    void order();
};

// Shared captures by slot, in chunks that snapshots share; see CaptureSnapshot.
class CaptureSlots {
public:
    static constexpr size_t chunkSlots = 1024;
    const SharedCapture &at(size_t slot) const { return (*m_chunks[slot / chunkSlots])[slot % chunkSlots]; }
    class Editor;

private:
    std::vector<std::shared_ptr<const std::vector<SharedCapture>>> m_chunks;
};

class CaptureSlots::Editor {
public:
    explicit Editor(const CaptureSlots &base) : m_slots(base), m_owned(base.m_chunks.size(), false) {}
    void set(size_t slot, SharedCapture capture);
    CaptureSlots finish();

private:
    CaptureSlots m_slots;
    std::vector<bool> m_owned;
};

// One published state of the library. Never changed once built, so the main
// thread swaps it in whole and any thread may keep reading it.
//
// What it holds per capture is what the list and the search need, not more:
// - a capture's page text is held only for screenshots (their recognised text,
//   which the screenshot match reads); any other capture's page text stays in
//   the database: hasPageText tells whether there is one, and the store reads
//   it on demand;
// - a capture's vector is held once, in `embeddings`; listed captures carry no
//   `embedding` (hasEmbedding and vector tell what they have).
struct CaptureSnapshot {
    static constexpr size_t npos = std::numeric_limits<size_t>::max();

    // Per position: what the listed capture leaves out, and where it sits.
    struct Facts {
        qint64 createdAt = 0;       // milliseconds: the order, without touching the capture
        qint64 rowId = -1;          // the table's row id (also the full-text index's)
        quint64 pageTextDigest = 0; // of the page text; 0 when unknown
        quint32 matrixRow = 0;      // the row of `embeddings`, and the capture's slot
        bool hasPageText = false;
        bool hasEmbedding = false; // a non-empty vector, of any length
    };

    // Per position: every capture of the table, newest first; equal dates: the later row first.
    std::vector<Facts> facts;
    // Captures by slot (the same slots as the matrix rows), in chunks shared
    // between snapshots like the matrix's: a change copies one chunk of
    // pointers, never the whole list.
    CaptureSlots captureSlots;
    // Rows are slots that stay put from one snapshot to the next (see
    // EmbeddingMatrix); matrixRow and positionOfRow map between them.
    EmbeddingMatrix embeddings;
    std::vector<quint32> positions; // per matrix row; npos32 for a hole
    static constexpr quint32 npos32 = std::numeric_limits<quint32>::max();

    quint64 version = 0;
    CaptureChanges changes;
    // Never null; shared between snapshots whose captures use the same tags.
    std::shared_ptr<const TagCounts> tagCounts = emptyTagCounts();
    static std::shared_ptr<const TagCounts> emptyTagCounts();
    // False when some row could not be matched with its row id (an id text that
    // is not a UUID, two spellings of one id); the next re-read is then a full one.
    bool exact = true;

    size_t size() const { return facts.size(); }
    bool empty() const { return facts.empty(); }
    const Capture &at(size_t position) const { return *captureSlots.at(facts[position].matrixRow); }
    const SharedCapture &shared(size_t position) const { return captureSlots.at(facts[position].matrixRow); }
    qint64 rowId(size_t position) const { return facts[position].rowId; }
    size_t matrixRow(size_t position) const { return facts[position].matrixRow; }
    size_t positionOfRow(size_t row) const
    {
        return row < positions.size() && positions[row] != npos32 ? size_t(positions[row]) : npos;
    }
    std::optional<size_t> positionOf(const QUuid &id) const;
    bool hasPageText(size_t position) const { return facts[position].hasPageText; }
    bool hasEmbedding(size_t position) const { return facts[position].hasEmbedding; }
    // The capture's vector from the matrix; absent when it has none of the
    // matrix's dimension (read such a vector with Store::fullCapture).
    std::optional<std::vector<float>> vector(size_t position) const;
    // Every distinct tag, most used first (see TagCounts).
    const QStringList &tags() const { return tagCounts->ordered; }
    // Every listed capture, copied (for tests and small tools; the list itself never copies).
    std::vector<Capture> copies() const;
};

// The captures of a snapshot in list order, as shared captures: what
// Store::captures() gives. Valid while the snapshot lives.
class CaptureList {
public:
    class iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = SharedCapture;
        using difference_type = std::ptrdiff_t;
        using pointer = const SharedCapture *;
        using reference = const SharedCapture &;
        iterator() = default;
        iterator(const CaptureSnapshot *snapshot, size_t i) : m_snapshot(snapshot), m_i(i) {}
        reference operator*() const { return m_snapshot->shared(m_i); }
        pointer operator->() const { return &m_snapshot->shared(m_i); }
        reference operator[](difference_type n) const { return m_snapshot->shared(size_t(difference_type(m_i) + n)); }
        iterator &operator++()
        {
            ++m_i;
            return *this;
        }
        iterator operator++(int)
        {
            iterator old = *this;
            ++m_i;
            return old;
        }
        iterator &operator--()
        {
            --m_i;
            return *this;
        }
        iterator operator--(int)
        {
            iterator old = *this;
            --m_i;
            return old;
        }
        iterator &operator+=(difference_type n)
        {
            m_i = size_t(difference_type(m_i) + n);
            return *this;
        }
        iterator &operator-=(difference_type n)
        {
            m_i = size_t(difference_type(m_i) - n);
            return *this;
        }
        iterator operator+(difference_type n) const { return iterator(m_snapshot, size_t(difference_type(m_i) + n)); }
        friend iterator operator+(difference_type n, const iterator &it) { return it + n; }
        iterator operator-(difference_type n) const { return iterator(m_snapshot, size_t(difference_type(m_i) - n)); }
        difference_type operator-(const iterator &other) const { return difference_type(m_i) - difference_type(other.m_i); }
        bool operator==(const iterator &other) const { return m_i == other.m_i; }
        auto operator<=>(const iterator &other) const { return m_i <=> other.m_i; }

    private:
        const CaptureSnapshot *m_snapshot = nullptr;
        size_t m_i = 0;
    };
    using const_iterator = iterator;

    explicit CaptureList(const CaptureSnapshot &snapshot) : m_snapshot(&snapshot) {}
    iterator begin() const { return iterator(m_snapshot, 0); }
    iterator end() const { return iterator(m_snapshot, m_snapshot->size()); }
    size_t size() const { return m_snapshot->size(); }
    bool empty() const { return m_snapshot->empty(); }
    const SharedCapture &operator[](size_t i) const { return m_snapshot->shared(i); }
    const SharedCapture &front() const { return m_snapshot->shared(0); }
    const SharedCapture &back() const { return m_snapshot->shared(size() - 1); }

private:
    const CaptureSnapshot *m_snapshot;
};
