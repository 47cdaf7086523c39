/*
 * Turns captured text into structured extractions and answers questions about captures through the
 * configured model provider. Requests go through chat(), which picks the provider's call.
 * extract() sends short material in one request; longer material is cut into segments, condensed
 * in parallel and merged by a final synthesis request. askChecked() verifies the key, asks, then
 * reveals the finished answer word by word. The asynchronous functions pass a cancellation token
 * down, and their failures surface as exceptions at the caller's co_await.
 */
#include "Services/AIService.h"

#include "Platform/Json.h"
#include "Platform/Text.h"
#include "Services/AIError.h"
#include "Services/Provider.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <exception>
#include <vector>

namespace AIService {
namespace {

// Tolerates prose or code fences around the JSON, since just the slice between the braces is
// parsed. When no slice is found or a field is missing, the error quotes at most 300 characters of
// the reply, and what names the stage that failed.
Extraction readExtraction(const QString &reply, const char *what)
{
    const std::optional<QString> slice = jsonObjectSlice(reply);
    if (slice) {
        if (auto extraction = Extraction::fromJson(slice->toUtf8()))
            return *extraction;
    }
    throw AIError::badResponse(QStringLiteral("could not parse ") + QLatin1String(what) + QStringLiteral(" JSON: ")
                               + Text::graphemePrefix(reply, 300));
}

bool isSentenceEnd(const QString &text, qsizetype from, qsizetype to)
{
    if (to - from != 1)
        return false;
    const QChar c = text[from];
    return c == u'.' || c == u'!' || c == u'?';
}

} // namespace

std::optional<Extraction> Extraction::fromJson(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject o = document.object();
    const auto text = [&o](const char *name) -> std::optional<QString> {
        const QJsonValue v = o.value(QLatin1String(name));
        return v.isString() ? std::optional(v.toString()) : std::nullopt;
    };
    const auto title = text("title");
    const auto principle = text("principle");
    const auto question = text("question");
    const auto claim = text("claim");
    const auto tags = Json::stringArray(o.value(QLatin1String("tags")));
    const auto concepts = Json::stringArray(o.value(QLatin1String("concepts")));
    const auto weight = Json::integer(o.value(QLatin1String("weight")));
    // All or nothing: one absent field or one of the wrong type rejects the object, so an
    // Extraction is not left half filled. Unknown keys are ignored.
    if (!title || !principle || !question || !claim || !tags || !concepts || !weight)
        return std::nullopt;
    return Extraction{*title, *principle, *tags, *concepts, *question, *claim, *weight};
}

// Writes the same keys that fromJson() requires, so a rename must be made in both.
QJsonObject Extraction::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("title"), title);
    o.insert(QStringLiteral("principle"), principle);
    o.insert(QStringLiteral("tags"), QJsonArray::fromStringList(tags));
    o.insert(QStringLiteral("concepts"), QJsonArray::fromStringList(concepts));
    o.insert(QStringLiteral("question"), question);
    o.insert(QStringLiteral("claim"), claim);
    o.insert(QStringLiteral("weight"), weight);
    return o;
}

QCoro::Task<QString> chat(QString system, QString user, int maxTokens, AICancellation cancellation)
{
    const Provider provider = Provider::current();
    // Read before the refusals too: every model call leaves its model line in the log.
    const QString model = provider.qualityModel();
    // These two providers are refused before a request is made, so the second switch can send
    // whatever remains to the OpenAI-style call by default.
    switch (provider) {
    case Provider::apple:
        throw AIError::badResponse(QStringLiteral("Apple Intelligence is not yet implemented — pick another provider in Settings"));
    case Provider::quenlo:
        throw AIError::badResponse(QStringLiteral("Quenlo AI is backend-managed; use extract() or ask() instead of chat()"));
    default:
        break;
    }
    // Every awaited task is named first: g++ 12 can destroy temporaries built
    // inside a co_await expression (arguments included) twice.
    switch (provider) {
    case Provider::anthropic: {
        auto call = Provider::callAnthropic(model, system, user, maxTokens, cancellation);
        co_return co_await call;
    }
    case Provider::gemini: {
        auto call = Provider::callGemini(model, system, user, maxTokens, cancellation);
        co_return co_await call;
    }
    default: {
        auto call = Provider::callOpenAIStyle(model, system, user, maxTokens, provider, cancellation);
        co_return co_await call;
    }
    }
}

std::optional<QString> jsonObjectSlice(const QString &text)
{
    // Whole user-perceived characters: a brace carrying a combining mark is not a brace.
    const QList<qsizetype> bounds = Text::graphemeBoundaries(text);
    qsizetype open = -1;
    qsizetype closeEnd = -1;
    // Keeps the first opening brace and moves the end on at each closing one, so nested objects
    // stay whole. In 'Sure: {"a":1} ok' open is 6 and closeEnd 13, which gives the 7 characters of
    // the object.
    for (qsizetype i = 0; i + 1 < bounds.size(); ++i) {
        if (bounds[i + 1] - bounds[i] != 1)
            continue;
        const QChar c = text[bounds[i]];
        if (c == u'{' && open < 0)
            open = bounds[i];
        else if (c == u'}')
            closeEnd = bounds[i + 1];
    }
    if (open < 0 || closeEnd < 0 || closeEnd <= open)
        return std::nullopt;
    return text.mid(open, closeEnd - open);
}

// size counts user-perceived characters and must be at least 1, otherwise start would not advance.
// The segments adjoin without overlap or loss, so joined they give the text back; empty text gives
// an empty list.
QStringList chunkTranscript(const QString &text, qsizetype size)
{
    QStringList segments;
    const QList<qsizetype> bounds = Text::graphemeBoundaries(text);
    const qsizetype count = bounds.size() - 1; // characters
    qsizetype start = 0;
    while (start < count) {
        qsizetype end = std::min(start + size, count);
        if (end < count) {
            // Looks back over at most 200 characters for a sentence end and cuts just after it.
            // With size 1000 and a full stop at index 949, the next segment starts at 950; with no
            // sentence end from 800 on, the cut stays at 1000.
            for (qsizetype k = end - 1; k >= std::max(start, end - 200); --k) {
                if (isSentenceEnd(text, bounds[k], bounds[k + 1])) {
                    end = k + 1;
                    break;
                }
            }
        }
        segments.append(text.mid(bounds[start], bounds[end] - bounds[start]));
        start = end;
    }
    return segments;
}

QString parseInsights(const QString &reply)
{
    if (const std::optional<QString> slice = jsonObjectSlice(reply)) {
        const QJsonDocument document = QJsonDocument::fromJson(slice->toUtf8());
        if (document.isObject()) {
            const QJsonObject o = document.object();
            // One value that is not a list disqualifies the whole object: {"insights":["a","b"]}
            // gives "a b", but with "note":1 added the raw reply is used.
            bool allLists = true;
            for (auto it = o.begin(); it != o.end() && allLists; ++it)
                allLists = Json::stringArray(it.value()).has_value();
            if (allLists && o.contains(QLatin1String("insights")))
                return Json::stringArray(o.value(QLatin1String("insights")))->join(u' ');
        }
    }
    // A reply in the wrong shape is still used, cut to 500 characters, so one untidy segment does
    // not fail the extraction.
    return Text::graphemePrefix(reply, 500);
}

QCoro::Task<Extraction> extract(QString material, QStringList libraryTags, AICancellation cancellation)
{
    const qsizetype tagCount = QSet<QString>(libraryTags.begin(), libraryTags.end()).size();
    if (Text::graphemeCount(material) <= singleCallLimit) {
        auto single = extractSingle(material, tagCount, cancellation);
        co_return co_await single;
    }
    auto segmented = extractFromSegments(material, tagCount, cancellation);
    co_return co_await segmented;
}

QCoro::Task<Extraction> extractSingle(QString material, qsizetype tagCount, AICancellation cancellation)
{
    auto call = chat(extractionSystemPrompt(tagCount), material, 1800, cancellation);
    const QString reply = co_await call;
    co_return readExtraction(reply, "extraction");
}

namespace {

// One segment of a long extraction. A failure is recorded, not thrown, and
// cancels the group at once, so the other segment requests stop with it.
QCoro::Task<void> segmentInsights(QString segment, AICancellation group, std::shared_ptr<std::exception_ptr> firstError,
                                  std::shared_ptr<QString> insights)
{
    try {
        auto call = chat(segmentSystemPrompt(), segment, 400, group);
        const QString reply = co_await call;
        *insights = parseInsights(reply);
    } catch (...) {
        // Recorded before the cancel, which runs its actions synchronously and may make other
        // segments fail; the test keeps the original cause rather than those later failures.
        if (!*firstError)
            *firstError = std::current_exception();
        group.cancel();
    }
}

} // namespace

QCoro::Task<Extraction> extractFromSegments(QString material, qsizetype tagCount, AICancellation cancellation)
{
    const QStringList segments = chunkTranscript(material, segmentSize);
    const AICancellation group = cancellation.child();
    auto firstError = std::make_shared<std::exception_ptr>();
    std::vector<std::shared_ptr<QString>> insights;
    std::vector<QCoro::Task<void>> running;
    for (const QString &segment : segments) {
        // Each segment writes to its own slot, so the synthesis sees the insights in text order
        // whichever reply comes first.
        insights.push_back(std::make_shared<QString>());
        running.push_back(segmentInsights(segment, group, firstError, insights.back())); // starts at once
    }
    // Every child has ended (normally or through the group's cancellation)
    // before the group's outcome is decided.
    for (auto &task : running)
        co_await task;
    if (*firstError) {
        // When the caller cancelled, the segments failed only because of it.
        cancellation.throwIfCancelled();
        std::rethrow_exception(*firstError);
    }
    QStringList texts;
    for (const auto &text : insights)
        texts.append(*text);
    auto synthesis = chat(extractionSystemPrompt(tagCount), synthesisUserText(texts), 1800, cancellation);
    const QString reply = co_await synthesis;
    co_return readExtraction(reply, "synthesis");
}

QCoro::Task<QString> ask(QString question, QList<Capture> captures, AICancellation cancellation)
{
    auto call = chat(askSystemPrompt(), askUserPrompt(question, captures), 700, cancellation);
    co_return co_await call;
}

QCoro::Task<AskResult> askChecked(QString question, QList<Capture> captures, RevealCallback reveal,
                                  AICancellation cancellation)
{
    const Provider provider = Provider::current();
    if (provider.needsKey()) {
        auto reading = provider.readAPIKeyAsync();
        const KeyRead key = co_await reading;
        // Tested first so that a keyring failure is not reported as a missing key.
        if (key.status == KeyRead::failed)
            throw AIError::unreadableKey(key.error);
        if (key.status != KeyRead::key)
            throw AIError::noAPIKey();
    }
    auto validation = provider.validateKey(cancellation);
    const Provider::KeyStatus status = co_await validation;
    if (status.status == Provider::KeyStatus::invalid)
        throw AIError::badResponse(status.message);
    auto asking = ask(question, captures, cancellation);
    const QString answer = co_await asking;
    auto revealing = revealAnswer(answer, reveal, cancellation);
    co_await revealing;
    co_return AskResult{answer, captures, false};
}

QCoro::Task<void> revealAnswer(QString answer, RevealCallback reveal, AICancellation cancellation)
{
    // Blanks only: line breaks stay inside their words, and empty words keep
    // doubled blanks, so the last update is the answer exactly.
    const QStringList words = answer.split(u' ');
    // Updates carry the text so far, not the new word alone: "a  b" splits into "a", "" and "b"
    // and is shown as "a", "a " and "a  b". An empty answer still gives one update, with empty
    // text.
    QString revealed;
    for (qsizetype i = 0; i < words.size(); ++i) {
        if (i > 0)
            revealed += u' ';
        revealed += words[i];
        // Paces the reveal, so 200 words take at least a second, and throws once cancelled, which
        // ends the loop before another update.
        co_await cancellation.sleep(std::chrono::milliseconds(5));
        if (cancellation.isCancelled())
            continue;
        auto update = reveal(revealed);
        co_await update;
    }
}

} // namespace AIService
