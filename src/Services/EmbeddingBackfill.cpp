#include "Services/EmbeddingBackfill.h"

#include "Models/Store.h"
#include "Models/StoreSnapshot.h"
#include "Platform/Console.h"
#include "Search/LocalEmbedder.h"

namespace EmbeddingBackfill {

bool isCandidate(const Capture &capture)
{
    return isCandidate(capture, capture.hasEmbedding(), capture.pageText.has_value());
}

bool isCandidate(const Capture &capture, bool hasEmbedding, bool hasPageText)
{
    if (hasEmbedding)
        return false;
    switch (capture.status) {
    case Capture::Status::extracted:
    case Capture::Status::noSignal:
        return true;
    case Capture::Status::pending:
        return hasPageText;
    default:
        return false;
    }
}

std::vector<Capture> candidates(const std::vector<Capture> &captures)
{
    std::vector<Capture> result;
    std::copy_if(captures.begin(), captures.end(), std::back_inserter(result),
                 [](const Capture &c) { return isCandidate(c); });
    return result;
}

std::vector<Capture> candidates(const CaptureSnapshot &list)
{
    std::vector<Capture> result;
    for (size_t i = 0; i < list.size(); ++i) {
        if (isCandidate(list.at(i), list.hasEmbedding(i), list.hasPageText(i)))
            result.push_back(list.at(i));
    }
    return result;
}

QCoro::Task<void> run(std::vector<Capture> captures, Store &store, Embedder &embedder, Source source)
{
    const std::vector<Capture> pending = source == Source::given ? candidates(captures) : std::move(captures);
    if (pending.empty())
        co_return;
    if (!embedder.state().is(EmbedderState::Case::ready))
        co_return;

    Console::print(QStringLiteral("⚡ Backfilling embeddings for %1 captures").arg(pending.size()));
    for (const Capture &capture : pending) {
        std::vector<float> vector;
        QString text;
        if (source == Source::database) {
            const std::optional<Capture> stored = store.fullCapture(capture.id);
            if (!stored)
                continue; // deleted meanwhile (or unreadable): there is no row to give a vector to
            text = stored->embeddingText();
        } else {
            text = capture.embeddingText();
        }
        try {
            // Named first: g++ 12 can destroy temporaries built inside a co_await expression twice.
            auto embedding = embedder.embed(text);
            vector = co_await embedding;
        } catch (...) {
            continue;
        }
        if (vector.empty())
            continue;
        try {
            // On the write queue: the thread that awaits goes on meanwhile.
            auto writing = store.storeEmbedding(capture.id, std::move(vector));
            co_await writing;
        } catch (...) {
            // The next launch tries this capture again.
        }
    }
    Console::print(QStringLiteral("✅ Embedding backfill complete"));
}

QCoro::Task<void> run(std::vector<Capture> captures, Store &store, Source source)
{
    auto backfill = run(std::move(captures), store, LocalEmbedder::shared(), source);
    co_await backfill;
}

QCoro::Task<void> fillStore(Store &store)
{
    // The candidates as the list shows them now; each one's page text is read
    // from the database when its turn comes (the list does not hold it). A
    // store never set up lists nothing.
    auto filling = run(candidates(*store.snapshot()), store, Source::database);
    co_await filling;
}

} // namespace EmbeddingBackfill
