#pragma once

#include "Models/Capture.h"

#include <QCoroTask>

#include <vector>

class Embedder;
class Store;
struct CaptureSnapshot;

// Gives a sentence vector to every capture that should have one and has none:
// captures enriched while the local model was not yet available, or all of
// them after the migration that cleared the vectors. Safe to run again: a
// second run embeds only what still lacks a vector.
namespace EmbeddingBackfill {

// No vector (absent or empty) and `extracted`, `noSignal`, or `pending` with
// page text (an empty page text counts).
bool isCandidate(const Capture &capture);
// The same for a capture as the published list holds it (without its page text
// and vector), given what the list knows of them.
bool isCandidate(const Capture &capture, bool hasEmbedding, bool hasPageText);

// Where the text to embed comes from: the captures given (whole captures), or
// the database row of each candidate, read when its turn comes (for captures
// as the list holds them, which are already the candidates).
enum class Source { given,
                    database };
// The candidates of a list, in list order (copies).
std::vector<Capture> candidates(const std::vector<Capture> &captures);
// The candidates of a published list, as it holds them (without page text and
// vector): run them with Source::database.
std::vector<Capture> candidates(const CaptureSnapshot &list);

// Embeds the candidates of `captures` one after another and has the store
// write each vector on its own (Store::storeEmbedding). Does nothing, silently,
// unless the embedder is ready. Never fails: a failed embedding or write skips
// that capture only.
QCoro::Task<void> run(std::vector<Capture> captures, Store &store, Embedder &embedder, Source source = Source::given);

// The same with LocalEmbedder::shared().
QCoro::Task<void> run(std::vector<Capture> captures, Store &store, Source source);

// Gives a vector to every capture of the store's list that lacks one and is due
// one, when the local embedder is ready; otherwise does nothing.
QCoro::Task<void> fillStore(Store &store);

} // namespace EmbeddingBackfill
