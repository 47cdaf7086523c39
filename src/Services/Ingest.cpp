/*
 * Carries a capture from its saved row to a stored extraction. process sends a link through
 * fetchMaterial and tagAndEmbed before extractCapture, and sends other text straight to
 * extractCapture; fetchAndPrepare covers just the stages before the extraction, and
 * completeScreenshot finishes a screenshot without a model call. The stages share no object: they
 * take a capture by value, work on it in a Draft and hand it on with the columns that no write has
 * stored yet. An extraction run ends complete, in deferralRoad when the provider check fails, in
 * failureRoad when the model call or the storing write fails, or silently once the row is known to
 * be deleted.
 */
#include "Services/Ingest.h"

#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"
#include "Models/Store.h"
#include "Platform/Console.h"
#include "Platform/Text.h"
#include "Platform/TimeLimit.h"
#include "Search/LocalEmbedder.h"
#include "Services/Analytics.h"
#include "Platform/FileLogger.h"
#include "Services/LocalTagger.h"
#include "Services/NotificationService.h"
#include "Services/PageFetcher.h"

#include <QElapsedTimer>
#include <QUuid>

namespace Ingest {

namespace {

using Status = Capture::Status;
using Kind = Capture::Kind;

void print(const QString &line)
{
    Console::print(line);
}

// ["a", "b"]
QString bracketList(const QStringList &items)
{
    QStringList quoted;
    for (const QString &item : items)
        quoted.append(QLatin1Char('"') + item + QLatin1Char('"'));
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// The match is case-sensitive and at the very start: a leading blank makes it an ordinary text.
bool startsWithNoSignal(const QString &text)
{
    return text.startsWith(QLatin1String(noSignalPrefix));
}

// The library's tags: counted with each published list, so this costs nothing here.
QStringList libraryTags()
{
    return Store::shared().allTags();
}

bool embedderReady()
{
    return embedder().state().is(EmbedderState::Case::ready);
}

// A capture the ingest is working on, with the columns it changed that no
// write has stored yet. Every write carries those along with its own.
struct Draft {
    Capture capture;
    Columns unsaved;
    // The row was deleted while the ingest worked on it: the road ends quietly.
    bool deleted = false;

    // Writes the step's columns; a failure keeps them for the next write.
    // The working copy becomes the row as stored, so later steps see what
    // other writers changed meanwhile. The write runs on the database's write
    // queue; the step waits for it before it goes on.
    QCoro::Task<std::optional<QString>> write(Columns columns)
    {
        // Columns left over from a failed write go along: with status unsaved, a write of kind
        // stores both, and a second failure keeps both for the next one.
        const Columns all = unsaved | columns;
        try {
            auto writing = writeColumnsQueued(capture, all);
            // The stored row replaces the working copy in place, so references into the draft stay
            // valid. A field changed in memory but not named in these columns is lost here; set
            // the field and its column together.
            capture = co_await writing;
            unsaved = {};
            co_return std::nullopt;
        } catch (const RecordNotFoundError &) {
            // A deletion also returns an error text, so a caller must test deleted before it
            // treats that text as a failed write.
            deleted = true;
            unsaved = all;
            co_return errorText(std::current_exception());
        } catch (...) {
            unsaved = all;
            co_return errorText(std::current_exception());
        }
    }
};

// The division drops the fraction: 1,999,999 ns count as 1 ms.
qint64 elapsedMs(const QElapsedTimer &clock)
{
    return clock.nsecsElapsed() / 1'000'000;
}

const QString separator = QStringLiteral("🔬 ") + QString(41, QChar(0x2501));

void finishStep(int number, const QString &name, const QElapsedTimer &clock, const std::optional<QString> &detail,
                const std::exception_ptr &error = {})
{
    // Read before anything is printed, so the time is the step's own. A failed step prints its
    // error instead of the time and the detail.
    const qint64 ms = elapsedMs(clock);
    if (error)
        print(QStringLiteral("🔬 [%1/7] %2: FAILED - %3").arg(number).arg(name, errorText(error)));
    else
        print(stepLine(number, name, ms, detail));
}

void showBanner(const QString &message, BannerTopic topic)
{
    NotificationService::shared().show(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), message, topic);
}

// Whether the capture's row is still stored. A failed read counts as stored:
// only a deletion the database confirms ends a road quietly.
bool stillStored(const QUuid &id)
{
    try {
        return Database::pool()->read([&](Connection &db) { return CaptureRecord::fetchOne(db, id).has_value(); });
    } catch (const std::exception &) {
        return true;
    }
}

// The model call, aborted as soon as the capture is deleted: every published
// list that no longer holds it is checked against the database, so a capture
// whose first list has not been published yet is not taken for deleted.
QCoro::Task<AIService::Extraction> extractUnlessDeleted(QString material, QStringList libraryTags, QUuid id,
                                                        AICancellation cancellation)
{
    // Lives in this coroutine's frame, so the connection ends with the call, whether it returns or
    // throws. The slot holds copies of the id and the cancellation handle and refers to nothing in
    // the frame.
    QObject watcher;
    QObject::connect(&Store::shared(), &Store::capturesChanged, &watcher, [id, cancellation] {
        // The published list is asked first; the database is read only when that list lacks the
        // capture.
        if (!Store::shared().snapshot()->positionOf(id) && !stillStored(id))
            cancellation.cancel();
    });
    auto call = AIService::extract(material, libraryTags, cancellation);
    co_return co_await call;
}

QCoro::Task<AIService::Extraction> extractWithTimeout(QString material, QStringList libraryTags, QUuid id)
{
    std::function<QCoro::Task<AIService::Extraction>(AICancellation)> operation =
        [material, libraryTags, id](AICancellation cancellation) {
            // The arguments are copied into the inner coroutine's own parameters, so that
            // coroutine does not depend on this lambda once it has been called.
            return extractUnlessDeleted(material, libraryTags, id, cancellation);
        };
    auto race = withTimeLimit<AIService::Extraction>(limits().extraction, std::move(operation));
    co_return co_await race;
}

QCoro::Task<std::vector<float>> embedWithTimeout(QString text)
{
    // The cancellation handle is left unnamed: embed takes none, so the embedder itself is not
    // told when the limit passes.
    std::function<QCoro::Task<std::vector<float>>(AICancellation)> operation = [text](AICancellation) {
        return embedder().embed(text);
    };
    auto race = withTimeLimit<std::vector<float>>(limits().embedding, std::move(operation));
    co_return co_await race;
}

// The working state of one extraction run.
struct Run {
    Draft draft;
    QElapsedTimer clock;

    Capture &capture() { return draft.capture; }
};

QCoro::Task<void> deferralRoad(Run &run, ProviderCheck check)
{
    // The reason is either the code "no_ai" or a text meant for the user. Everything but "no_ai"
    // is recorded in extractedBy as "key_invalid", a locked keyring included; there
    // extractionError holds the message that tells the two apart.
    const QString reason = check.reason.value_or(QString());
    Capture &c = run.capture();
    c.status = Status::deferred;
    c.extractedBy = reason == QLatin1String(noAIReason) ? QString::fromLatin1(noAIReason)
                                                        : QString::fromLatin1(keyInvalidReason);
    // The capture keeps an earlier run's error, except the unreadable key's
    // message, which holds only while the key cannot be read.
    Columns columns = Column::status | Column::extractedBy;
    // keyReadError is set just for a key that could not be read. If an earlier run stored that
    // message and the key now reads but is refused, the second branch clears it; an error from a
    // failed model call stays in the row.
    if (check.keyReadError) {
        c.extractionError = reason;
        columns |= Column::extractionError;
    } else if (isKeyUnreadableError(c.extractionError)) {
        c.extractionError = std::nullopt;
        columns |= Column::extractionError;
    }
    auto writing = run.draft.write(columns);
    co_await writing;
    if (run.draft.deleted)
        co_return;
    print(QStringLiteral("⏸ Provider unavailable: ") + reason
          + (check.keyReadError ? QStringLiteral(" (") + *check.keyReadError + u')' : QString()));
    // "no_ai" is a code and not a sentence, so the banner puts its own text in its place; other
    // reasons are shown as they are.
    showBanner(reason == QLatin1String(noAIReason) ? QStringLiteral("Add an API key in Settings to extract.") : reason,
               BannerTopic::provider);
}

void showFailureBanner(const Capture &capture, BannerTopic topic)
{
    showBanner(QStringLiteral("Extraction failed: ")
                   + (capture.extractionError ? *capture.extractionError : QStringLiteral("Unknown error")),
               topic);
}

// `topic`: whether the failure was the provider's (its call) or the library's own (a write).
QCoro::Task<void> failureRoad(Run &run, std::exception_ptr error, BannerTopic topic)
{
    Capture &c = run.capture();
    c.status = Status::failed;
    c.extractedBy = std::nullopt;
    c.extractionError = failureMessage(error);
    // Copied before the write, because a successful write replaces c with the row as stored.
    const QString stored = *c.extractionError;
    const QString id = CaptureRecord::idText(c.id);
    auto writing = run.draft.write(Column::status | Column::extractedBy | Column::extractionError);
    const std::optional<QString> dbError = co_await writing;
    if (run.draft.deleted)
        co_return;
    if (dbError)
        FileLogger::log(QStringLiteral("extractionError PERSIST FAILED id=%1 dbError=%2").arg(id, *dbError));
    else
        FileLogger::log(QStringLiteral("extractionError PERSISTED id=%1 status=failed error=%2").arg(id, stored));
    // After a successful write c is the stored row; after a failed one it is still the working
    // copy, so the banner has the error text in both cases.
    showFailureBanner(c, topic);
    // Analytics gets the error's default textual form, while the capture and the banner carry the
    // text from failureMessage.
    Analytics::trackExtractionFailed(Provider::current().rawValue(), errorText(error));
}

} // namespace

// --- The capture's road to an extraction -------------------------------------

QString buildMaterial(const std::optional<QString> &title, const QString &body)
{
    // An empty title counts as none, so the material never starts with a bare "TITLE: " line.
    if (title && !title->isEmpty())
        return QStringLiteral("TITLE: ") + *title + QLatin1Char('\n') + body;
    return body;
}

QString cleanRawText(const QString &text)
{
    // Cuts at each line break and drops pieces that are empty after trimming: " a \n\n\tb" gives "
    // a ", "" and "\tb", and so "a b". Blanks inside a line are kept as they are.
    QStringList pieces;
    qsizetype start = 0;
    const auto take = [&](qsizetype end) {
        const QString piece = Text::trimBlanksAndTabs(text.mid(start, end - start));
        if (!piece.isEmpty())
            pieces.append(piece);
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Every line break is in the Basic Multilingual Plane, so code units suffice.
        if (Text::isNewline(text.at(i).unicode())) {
            take(i);
            start = i + 1;
        }
    }
    // The text after the last break has no break to end it, so it is taken here; without this a
    // text of one line would give nothing.
    take(text.size());
    return pieces.join(QLatin1Char(' '));
}

QCoro::Task<void> process(Capture capture)
{
    if (capture.sourceURL) {
        auto road = processURLCapture(std::move(capture));
        co_await road;
        co_return;
    }
    // Built before the next line moves the capture away.
    const QString material = cleanRawText(capture.raw);
    auto run = extractCapture(std::move(capture), material);
    co_await run;
}

QCoro::Task<void> processURLCapture(Capture capture)
{
    Draft draft{std::move(capture), {}};
    draft.capture.status = Status::extracting;
    auto marking = draft.write(Column::status);
    co_await marking;
    // The fetch gets a copy and opens a draft of its own with nothing unsaved. It returns nothing
    // when there is no page to work on; a failed fetch has then already been recorded, so the road
    // just ends.
    auto fetch = fetchMaterial(draft.capture, limits().serverFetch);
    std::optional<FetchResult> result = co_await fetch;
    if (!result)
        co_return;
    // If marking the status failed, that column is known only to this draft. Adding it here lets
    // the next write carry it.
    result->unsaved |= draft.unsaved;
    auto prepare = tagAndEmbed(std::move(*result));
    FetchResult prepared = co_await prepare;
    auto run = extractCapture(std::move(prepared.capture), std::move(prepared.material), prepared.unsaved);
    co_await run;
}

QCoro::Task<std::optional<FetchResult>> fetchMaterial(Capture capture, double limitSeconds)
{
    // Text already on the capture wins over a fetch, so no request is made and the time limit
    // plays no part. Nothing is written here either: a changed kind is handed on as unsaved.
    if (capture.pageText && !capture.pageText->isEmpty()) {
        Columns unsaved;
        if (capture.kind != Kind::url) {
            capture.kind = Kind::url;
            unsaved |= Column::kind;
        }
        // Must come before the return, which moves the capture that holds both texts.
        QString material = buildMaterial(capture.pageTitle, *capture.pageText);
        co_return FetchResult{std::move(capture), std::move(material), unsaved};
    }
    if (!capture.sourceURL)
        co_return std::nullopt;

    Draft draft{std::move(capture), {}};
    Capture &c = draft.capture;
    auto fetch = Ingest::fetchPage(*c.sourceURL, limitSeconds);
    const std::optional<FetchedPage> page = co_await fetch;
    if (!page) {
        c.kind = Kind::urlUnreachable;
        c.status = Status::fetchFailed;
        auto writing = draft.write(Column::kind | Column::status);
        co_await writing;
        co_return std::nullopt;
    }
    // The model's material takes the whole page text and the fetched title, while the row keeps at
    // most 20,000 graphemes and any title it already had. A text of 25,000 graphemes reaches the
    // extraction whole, but is stored shortened.
    QString material = buildMaterial(page->title, page->text);
    c.kind = Kind::url;
    c.pageText = Text::graphemePrefix(page->text, 20000);
    Columns columns = Column::kind | Column::pageText;
    if (!c.pageTitle) {
        c.pageTitle = page->title;
        columns |= Column::pageTitle;
    }
    if (!c.themeColor) {
        c.themeColor = page->themeColor;
        columns |= Column::themeColor;
    }
    auto writing = draft.write(columns);
    co_await writing;
    // A failed write does not stop the road: the material is still good, and draft.unsaved tells
    // the next stage which columns to store.
    co_return FetchResult{std::move(draft.capture), std::move(material), draft.unsaved};
}

QCoro::Task<std::optional<FetchedCapture>> fetchAndPrepare(Capture capture)
{
    // Uses the shorter queue limit and, unlike processURLCapture, does not mark the capture as
    // extracting; step 1 of extractCapture does that when a run is started with the result.
    auto fetch = fetchMaterial(std::move(capture), limits().queueFetch);
    std::optional<FetchResult> result = co_await fetch;
    if (!result)
        co_return std::nullopt;
    auto prepare = tagAndEmbed(std::move(*result));
    FetchResult prepared = co_await prepare;
    co_return prepared;
}

QCoro::Task<FetchResult> tagAndEmbed(FetchResult result)
{
    // Starts with the columns the fetch could not store, so the one write below carries them too.
    // When nothing changes here, they are handed on untouched.
    Draft draft{std::move(result.capture), result.unsaved};
    Capture &c = draft.capture;
    Columns changed;

    if (c.tags.isEmpty()) {
        const QStringList tags = autoTag(c, libraryTags());
        if (!tags.isEmpty()) {
            c.tags = tags;
            // tagsText holds the same tags joined by blanks; set both together, since the two are
            // stored under one column flag.
            c.tagsText = tags.join(QLatin1Char(' '));
            print(QStringLiteral("🏷️ Auto-tagged (free): ") + c.displayTitle() + QStringLiteral(" → ") + bracketList(tags));
            changed |= Column::localTags;
        }
    }

    // A vector the capture already has is kept, and an embedder that is not ready is skipped and
    // not waited for.
    if (!c.hasEmbedding() && embedderReady()) {
        const QString title = c.displayTitle();
        try {
            auto embedding = embedder().embed(c.sourceEmbeddingText());
            std::vector<float> vector = co_await embedding;
            if (!vector.empty()) {
                c.embedding = std::move(vector);
                print(QStringLiteral("🔍 Embedded (pre-extraction): ") + title);
                changed |= Column::embedding;
            }
        } catch (...) {
            // The error ends here, so tags found above are still written and the extraction still
            // follows.
            print(QStringLiteral("⚠️ Embed failed for ") + title + QStringLiteral(": ")
                  + errorText(std::current_exception()));
        }
    }

    if (changed) {
        auto writing = draft.write(changed);
        co_await writing;
    }
    co_return FetchResult{std::move(draft.capture), std::move(result.material), draft.unsaved};
}

QCoro::Task<void> completeScreenshot(Capture capture)
{
    if (capture.kind != Kind::screenshot)
        co_return;
    Draft draft{std::move(capture), {}};
    Capture &c = draft.capture;
    // Status is written in any case; the embedding joins the same write only when a vector was
    // made.
    Columns columns = Column::status;
    if (!c.hasEmbedding() && embedderReady()) {
        const QString text = c.sourceEmbeddingText();
        if (!text.isEmpty()) {
            try {
                auto embedding = embedder().embed(text);
                std::vector<float> vector = co_await embedding;
                if (!vector.empty()) {
                    c.embedding = std::move(vector);
                    columns |= Column::embedding;
                }
            } catch (...) {
                // The screenshot is finished without a vector; the back-fill gives it one later.
            }
        }
    }
    c.status = Status::extracted;
    auto writing = draft.write(columns);
    co_await writing;
}

// --- The extraction run ----------------------------------------------------------

QString stepLine(int number, const QString &name, qint64 ms, const std::optional<QString> &detail)
{
    QString line = QStringLiteral("🔬 [%1/7] %2: OK (%3ms)").arg(number).arg(name).arg(ms);
    // The limit is strict: 1000 ms prints no detail, 1001 ms does.
    if (ms > 1000)
        line += QLatin1Char(' ') + detail.value_or(QString());
    return line;
}

bool isKeyUnreadableError(const std::optional<QString> &extractionError)
{
    // Whole texts are compared with what earlier runs stored in the rows, so rewording either
    // constant leaves older rows unrecognised. The constants are read as Latin-1 here but as UTF-8
    // in checkProvider; they match only while they are plain ASCII.
    return extractionError
           && (*extractionError == QLatin1String(keyUnreadableMessage) || *extractionError == QLatin1String(noKeyringMessage));
}

QCoro::Task<ProviderCheck> checkProvider(Provider provider)
{
    if (provider.needsKey()) {
        auto reading = provider.readAPIKeyAsync();
        // A failed read is told apart from a missing key first. Otherwise a locked keyring would
        // fall into the next test and ask the user to add a key that may be there.
        const KeyRead key = co_await reading;
        // A keyring that is locked, does not answer or is not there says nothing about the key.
        if (key.status == KeyRead::failed)
            co_return ProviderCheck{false, QString::fromUtf8(key.noKeyring() ? noKeyringMessage : keyUnreadableMessage), key.error};
        if (key.status != KeyRead::key)
            co_return ProviderCheck{false, QString::fromLatin1(noAIReason), std::nullopt};
    }
    auto validation = provider.validateKey();
    const Provider::KeyStatus status = co_await validation;
    // Only a definite refusal stops the run; every other status lets it go on to the model call,
    // whose own failure is then recorded.
    if (status.status == Provider::KeyStatus::invalid)
        co_return ProviderCheck{false, status.message, std::nullopt};
    co_return ProviderCheck{true, std::nullopt, std::nullopt};
}

Capture applyExtraction(Capture capture, const AIService::Extraction &extraction, Provider provider,
                        const QStringList &libraryTags)
{
    // Changes the copy in memory only; the caller must write status and extractionColumns() to
    // keep the result.
    capture.extractedBy = provider.shortName();
    if (capture.extractionError) {
        FileLogger::log(QStringLiteral("extractionError CLEARED id=%1 after successful extract")
                            .arg(CaptureRecord::idText(capture.id)));
        capture.extractionError = std::nullopt;
    }

    QStringList tags;
    for (const QString &tag : extraction.tags)
        tags.append(Text::fullLowercase(tag));
    // Once the library has enough tags, the model can add no new ones. Tags are lower-cased before
    // this test, so a core tag matches only if it is itself in lower case.
    if (libraryTags.size() >= AIService::tagThreshold) {
        const QStringList core = coreTags();
        QStringList kept;
        for (const QString &tag : tags) {
            if (core.contains(tag))
                kept.append(tag);
        }
        tags = kept;
    }
    // Replaces the tags the capture had, local ones included, even when the filter above left
    // none.
    capture.tags = tags;
    capture.tagsText = tags.join(QLatin1Char(' '));
    capture.concepts = extraction.concepts;
    // An empty question or claim means the model gave none and is stored as no value, which also
    // clears one from an earlier run.
    capture.question = extraction.question.isEmpty() ? std::nullopt : std::optional(extraction.question);
    capture.claim = extraction.claim.isEmpty() ? std::nullopt : std::optional(extraction.claim);
    capture.weight = extraction.weight;
    // A title with the prefix is dropped and the capture keeps the one it had. The status depends
    // on the principle alone.
    if (!startsWithNoSignal(extraction.title))
        capture.title = Capture::boundedTitle(extraction.title);
    if (startsWithNoSignal(extraction.principle)) {
        // The prefix is cut off and the rest trimmed: "NO_SIGNAL: only a menu" is stored as "only
        // a menu".
        capture.principle = Text::trimBlanksAndTabs(extraction.principle.mid(QLatin1String(noSignalPrefix).size()));
        capture.status = Status::noSignal;
    } else {
        capture.principle = extraction.principle;
        capture.status = Status::extracted;
    }
    return capture;
}

QCoro::Task<void> extractCapture(Capture capture, QString material, Columns unsaved)
{
    Run run{Draft{std::move(capture), unsaved}, {}};
    run.clock.start();
    print(separator);
    print(QStringLiteral("🔬 EXTRACTION START: ") + run.capture().displayTitle());

    // Step 1: Mark Extracting. A link road has already written it.
    {
        QElapsedTimer clock;
        clock.start();
        // A failed write is not fatal here: the status stays in the draft's unsaved columns and
        // goes out with the run's next write.
        if (run.capture().status != Status::extracting) {
            run.capture().status = Status::extracting;
            auto marking = run.draft.write(Column::status);
            co_await marking;
        }
        finishStep(1, QStringLiteral("Mark Extracting"), clock, std::nullopt);
    }
    if (run.draft.deleted)
        co_return;

    // Step 2: Get Provider. Its key is checked, its name recorded and sent.
    QElapsedTimer providerClock;
    providerClock.start();
    const Provider provider = Provider::current();
    finishStep(2, QStringLiteral("Get Provider"), providerClock, provider.shortName());

    // Step 4: Check Provider.
    QElapsedTimer checkClock;
    checkClock.start();
    auto checking = checkProvider(provider);
    const ProviderCheck check = co_await checking;
    finishStep(4, QStringLiteral("Check Provider"), checkClock, std::nullopt);
    if (!check.ok) {
        auto deferring = deferralRoad(run, check);
        co_await deferring;
        co_return;
    }

    // Step 5: Call AI. A capture deleted while its provider was checked, or
    // while the model thinks, costs no call, or no more of one.
    const QUuid id = run.capture().id;
    if (!stillStored(id))
        co_return;
    // Read once, so the model call and the filter in applyExtraction work from the same list even
    // if the library changes during the call. The function needs its namespace here because the
    // local variable hides its name.
    const QStringList libraryTags = Ingest::libraryTags();
    std::optional<AIService::Extraction> extraction;
    // The error is carried out of the handler because co_await is not allowed inside a catch
    // block, and failureRoad has to be awaited.
    std::exception_ptr error;
    QElapsedTimer callClock;
    callClock.start();
    try {
        auto call = extractWithTimeout(material, libraryTags, id);
        extraction = co_await call;
    } catch (...) {
        error = std::current_exception();
    }
    // A deletion cancels the call, which then ends in an error. Asking for the row first keeps
    // that from being shown and counted as a failed extraction.
    if (error && !stillStored(id))
        co_return;
    finishStep(5, QStringLiteral("Call AI"), callClock, QStringLiteral("60s timeout"), error);
    if (error) {
        auto failing = failureRoad(run, error, BannerTopic::provider);
        co_await failing;
        co_return;
    }

    // Step 6: Process Extraction.
    QElapsedTimer applyClock;
    applyClock.start();
    run.capture() = applyExtraction(run.capture(), *extraction, provider, libraryTags);
    finishStep(6, QStringLiteral("Process Extraction"), applyClock, std::nullopt);

    // A result that could not be stored is a failure, not a completion.
    auto storing = run.draft.write(Column::status | extractionColumns());
    const std::optional<QString> dbError = co_await storing;
    if (run.draft.deleted)
        co_return;
    if (dbError) {
        print(QStringLiteral("❌ DB write failed after extraction: ") + *dbError);
        // The failed write left the extraction's columns unsaved, so the failure write tries them
        // again; if it succeeds, the row holds the extraction's fields under status failed. The
        // topic is general because the provider did its part.
        auto failing = failureRoad(run, std::make_exception_ptr(DatabaseError(0, *dbError)), BannerTopic::general);
        co_await failing;
        co_return;
    }
    NotificationService::shared().clear();

    // A capture without signal is stored and traced as complete, but gets no completion event and
    // no new vector.
    if (run.capture().status != Status::noSignal) {
        Analytics::trackExtractionCompleted(provider.rawValue(), elapsedMs(run.clock));

        // Step 7: Embed. A vector that cannot be made now is given by the
        // back-fill later; the extraction itself stands.
        QElapsedTimer embedClock;
        embedClock.start();
        std::exception_ptr embedError;
        if (embedderReady()) {
            try {
                auto embedding = embedWithTimeout(run.capture().embeddingText());
                std::vector<float> vector = co_await embedding;
                if (!vector.empty()) {
                    // Unlike tagAndEmbed this replaces a vector the capture already has, since the
                    // extraction has changed the capture's fields.
                    run.capture().embedding = std::move(vector);
                    auto writing = run.draft.write(Column::embedding);
                    co_await writing;
                }
            } catch (...) {
                // Kept for the step's trace line only: the extraction is already stored, so the
                // run still ends as complete.
                embedError = std::current_exception();
            }
        }
        finishStep(7, QStringLiteral("Embed"), embedClock, std::nullopt, embedError);
    }

    print(separator);
    print(QStringLiteral("✅ COMPLETE (%1ms) - %2").arg(elapsedMs(run.clock)).arg(toString(run.capture().status)));
}

} // namespace Ingest
