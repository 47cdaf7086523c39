#pragma once

#include "Models/Capture.h"
#include "Services/AIService.h"
#include "Services/Provider.h"

#include <QCoroTask>
#include <QFlags>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

class Embedder;

// The ingest: turns one saved capture into an enriched one. It fetches the page
// of a link (or uses the text posted with it), tags it locally, gives it a first
// vector, asks the current provider for its core idea under a time limit,
// applies and stores the result, and records every outcome on the capture
// (status, extractedBy, extractionError), in a banner, in analytics and in a
// numbered trace. Stateless; main thread only (its writes run on the
// database's write queue, each awaited). No operation throws.
//
// Every write of the ingest changes only the columns its step owns, on the row
// as it is at that moment, inside one transaction: a rename, a reference count
// or a status set by another writer while the ingest waited is never undone.
namespace Ingest {

// The columns one step of a run changes. tags replaces the tag list (with
// tagsText); localTags fills it only while the row has no tags. pageTitle and
// themeColor are only ever filled, never replaced.
enum class Column : quint32 {
    status = 1u << 0,
    kind = 1u << 1,
    pageText = 1u << 2,
    pageTitle = 1u << 3,
    themeColor = 1u << 4,
    localTags = 1u << 5,
    tags = 1u << 6,
    embedding = 1u << 7,
    extractedBy = 1u << 8,
    extractionError = 1u << 9,
    title = 1u << 10,
    principle = 1u << 11,
    concepts = 1u << 12,
    question = 1u << 13,
    claim = 1u << 14,
    weight = 1u << 15,
};
Q_DECLARE_FLAGS(Columns, Column)

// The columns an applied extraction sets.
Columns extractionColumns();

// The capture as the fetch step left it and the text its extraction reads.
// `unsaved`: columns the step changed in memory that no write has stored yet
// (a link posted with its page text becomes kind url without a write); the
// next write of the same capture carries them.
struct FetchResult {
    Capture capture;
    QString material;
    Columns unsaved;
};

// One element of the queue's fetch phase: the capture after tagging and embedding.
using FetchedCapture = FetchResult;

// Time limits in seconds. Tests shorten them; nothing else changes them.
struct Limits {
    double serverFetch = 20.0; // a capture posted by the browser
    double queueFetch = 8.0;   // each fetch of a queue batch
    double extraction = 60.0;  // the whole model extraction
    double embedding = 30.0;   // the embedding after an extraction
};
Limits &limits();

// The embedder the ingest uses: LocalEmbedder::shared() unless one was set (tests).
Embedder &embedder();
void setEmbedder(Embedder *embedder);

inline constexpr auto noSignalPrefix = "NO_SIGNAL:";
inline constexpr auto noAIReason = "no_ai";
inline constexpr auto keyInvalidReason = "key_invalid";
// Said (stored in extractionError and shown in the banner) when a run is
// deferred because the saved key could not be read: the key may well be
// there, so nothing tells the user to add one.
inline constexpr auto keyUnreadableMessage = "Couldn't read the saved API key. Unlock your keyring, then tap to retry.";
// The same when no keyring service runs at all (the key store logs why it found none).
inline constexpr auto noKeyringMessage =
    "No keyring service is running. Start GNOME Keyring or KWallet to save your API key, then tap to retry.";
// Whether a capture's extraction error is one of those two.
bool isKeyUnreadableError(const std::optional<QString> &extractionError);

// --- The capture's road to an extraction -------------------------------------

// The capture server's road: a link is fetched, tagged and embedded first; text
// goes straight to the extraction run.
QCoro::Task<void> process(Capture capture);
QCoro::Task<void> processURLCapture(Capture capture);
// The material of a link: the posted page text, else the fetched page. A failed
// fetch stores kind urlUnreachable and status fetchFailed and gives none.
QCoro::Task<std::optional<FetchResult>> fetchMaterial(Capture capture, double limitSeconds);
// The queue's fetch phase for one link capture.
QCoro::Task<std::optional<FetchedCapture>> fetchAndPrepare(Capture capture);
// Local tags for an untagged capture, and a first vector; writes once, and only
// when something changed. Columns still unsaved are carried by that write.
QCoro::Task<FetchResult> tagAndEmbed(FetchResult result);
// A pasted screenshot whose text was recognised: a vector when the embedder is
// ready, then status extracted.
QCoro::Task<void> completeScreenshot(Capture capture);

// "TITLE: <title>" (when there is one) and the body, joined by a line break.
QString buildMaterial(const std::optional<QString> &title, const QString &body);
// The non-empty lines of the text, trimmed of blanks, joined with one blank.
QString cleanRawText(const QString &text);

// --- The extraction run ----------------------------------------------------------

// One extraction: checks the provider, extracts under the time limit, applies
// and writes the result, embeds it, and records the outcome. Never throws.
QCoro::Task<void> extractCapture(Capture capture, QString material, Columns unsaved = {});

struct ProviderCheck {
    bool ok = false;
    std::optional<QString> reason;
    std::optional<QString> keyReadError; // why the key could not be read, when that is the reason
};
// No key where one is needed gives "no_ai" without a request; a key that could
// not be read gives keyUnreadableMessage (noKeyringMessage when no keyring
// service runs), also without a request; a key the
// provider refuses gives the key check's message.
QCoro::Task<ProviderCheck> checkProvider(Provider provider);

// The extraction's fields on the capture. Tags are lower-cased; with 10 or more
// library tags only core tags are kept. A principle beginning "NO_SIGNAL:"
// makes the capture noSignal.
Capture applyExtraction(Capture capture, const AIService::Extraction &extraction, Provider provider,
                        const QStringList &libraryTags);

// The error's default textual form: an AIError case (badResponse("t")),
// "TimeoutError()", an embedder error's case name, else the error's description.
QString errorText(const std::exception_ptr &error);
// The text stored in extractionError: an AIError's description, else the
// default textual form; "Unknown error" when that is empty.
QString failureMessage(const std::exception_ptr &error);

// "🔬 [n/7] name: OK (ms)" with the detail after a step slower than 1000 ms.
QString stepLine(int number, const QString &name, qint64 ms, const std::optional<QString> &detail);

// --- Writes ----------------------------------------------------------------------

// Copies the given columns of `capture` onto its stored row, in one write
// transaction, and gives the row as written. Throws DatabaseError (a missing
// pool, a busy database) or RecordNotFoundError (the row was deleted).
Capture writeColumns(const Capture &capture, Columns columns);
// The same write made on the database's write queue, so the main thread goes
// on serving while it runs. Each step of a run awaits its write before it goes
// on, so the steps, their writes and their lines keep their order.
QCoro::Task<Capture> writeColumnsQueued(Capture capture, Columns columns);

} // namespace Ingest

Q_DECLARE_OPERATORS_FOR_FLAGS(Ingest::Columns)
