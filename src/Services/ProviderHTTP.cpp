// The network half of Provider: the key check and the model adapters.
#include "Services/Provider.h"

#include "Platform/Console.h"
#include "Platform/Text.h"
#include "Services/AIError.h"
#include "Services/KeyStore.h"

#include <QCoroNetworkReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>

namespace {

// What one HTTP exchange gave: a status and a body, or no reply at all.
struct HttpOutcome {
    // Set when no usable reply arrived. Status and body then keep their defaults, so callers test
    // this field first.
    std::optional<QString> transportError;
    int status = -1;
    QByteArray body;
};

// Deletion waits for the event loop because the coroutine can resume from inside the reply's own
// finished signal, where a direct delete would destroy an object that is still on the stack.
struct DeleteLater {
    void operator()(QNetworkReply *reply) const { reply->deleteLater(); }
};

// One request raced against its time limit and the caller's cancellation;
// whichever comes first aborts the reply, so nothing runs on past it.
QCoro::Task<HttpOutcome> exchange(QNetworkRequest request, QByteArray postBody, bool isPost,
                                  std::chrono::milliseconds limit, AICancellation cancellation)
{
    // Throws before anything is sent when the caller has already cancelled.
    cancellation.throwIfCancelled();
    QNetworkAccessManager &network = Provider::network();
    std::unique_ptr<QNetworkReply, DeleteLater> reply(isPost ? network.post(request, postBody) : network.get(request));
    QNetworkReply *raw = reply.get();
    // An aborted reply reports the same error whoever aborted it, so this flag is what tells the
    // time limit apart from a cancellation.
    bool timedOut = false;
    QTimer timer;
    timer.setSingleShot(true);
    // The abort is queued: it resumes this coroutine, which must not end (and
    // destroy the timer) while the timer or the canceller is still on the stack.
    const auto abortSoon = [raw] { QMetaObject::invokeMethod(raw, &QNetworkReply::abort, Qt::QueuedConnection); };
    // timedOut can be captured by reference because the timer is declared after it in the same
    // coroutine frame and is therefore destroyed first.
    QObject::connect(&timer, &QTimer::timeout, raw, [abortSoon, &timedOut] {
        timedOut = true;
        abortSoon();
    });
    timer.start(limit);
    auto subscription = cancellation.onCancel(abortSoon);
    // Named first (the wrapper must also outlive the wait): g++ 12 can destroy
    // temporaries built inside a co_await expression twice.
    auto replyWaiter = qCoro(raw);
    // Minus one switches off the waiter's own time limit. The timer above is the only limit, and
    // it ends the wait by aborting the reply, which then finishes.
    auto finished = replyWaiter.waitForFinished(std::chrono::milliseconds(-1));
    co_await finished;
    timer.stop();
    // Checked before the time limit and the reply are looked at, so a cancelled request throws
    // even when its reply arrived or its limit struck in the meantime.
    cancellation.throwIfCancelled();

    HttpOutcome outcome;
    if (timedOut) {
        outcome.transportError = QStringLiteral("The request timed out.");
        co_return outcome;
    }
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Qt groups these codes by layer. A refused connection is 1 and ends as a transport error;
    // HTTP 401 sets 204 and passes on with its status and body, so the caller can judge the
    // refusal itself.
    const int error = raw->error();
    // Codes below 200 are connection-level failures: no usable reply arrived,
    // even when a status line came before the connection broke.
    if (!status.isValid() || (error > 0 && error < 200)) {
        outcome.transportError = raw->errorString();
        co_return outcome;
    }
    outcome.status = status.toInt();
    outcome.body = raw->readAll();
    co_return outcome;
}

// Gives nothing if even one byte is wrong, instead of letting replacement characters through.
// Stateless makes a sequence cut off at the end of the bytes count as an error too.
std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder's call operator only returns a lazy proxy. Storing it as a QString runs the
    // decoding, which has to happen before hasError is asked.
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Header values must stay one line of printable ASCII; anything else could
// smuggle extra headers into the request.
bool fitsInHeader(const QString &key)
{
    // The bounds are the space (0x20) and the tilde (0x7e): a line feed (0x0a) and an é (0xe9)
    // both fail. An empty text passes, so callers rule out a missing key beforehand.
    for (const QChar c : key) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    }
    return true;
}

const QString rejectedKeyMessage = QStringLiteral("API key is invalid. Check it in Settings.");

// Expects a key that has passed fitsInHeader, so the Latin-1 conversion loses no character. A
// provider without a case here, such as Ollama, leaves the request unchanged.
void addKeyHeaders(QNetworkRequest &request, Provider provider, const QString &key)
{
    switch (provider) {
    case Provider::anthropic:
        request.setRawHeader("x-api-key", key.toLatin1());
        request.setRawHeader("anthropic-version", "2023-06-01");
        break;
    case Provider::gemini:
        // In a header, never in the address: addresses end up in logs and error texts.
        request.setRawHeader("x-goog-api-key", key.toLatin1());
        break;
    case Provider::openai:
    case Provider::openrouter:
        request.setRawHeader("Authorization", "Bearer " + key.toLatin1());
        break;
    default:
        break;
    }
}

// Gives the model adapters a key that is ready for a header, or throws. A key store that could not
// be read and a key that is not there raise different errors, so the user is not told to enter a
// key that may already be stored.
QCoro::Task<QString> requireKey(Provider provider)
{
    // Named before it is awaited for the reason given in exchange. The other awaits in these
    // functions keep to the same form, and a new one should too.
    auto reading = provider.readAPIKeyAsync();
    const KeyRead read = co_await reading;
    if (read.status == KeyRead::failed)
        throw AIError::unreadableKey(read.error);
    const std::optional<QString> key = read.value();
    if (!key)
        throw AIError::noAPIKey();
    if (!fitsInHeader(*key))
        throw AIError::badResponse(rejectedKeyMessage);
    co_return *key;
}

bool isNonEmptyText(const QJsonValue &value)
{
    return value.isString() && !value.toString().isEmpty();
}

// All or nothing: a single item that is not an object makes the whole array count as the wrong
// shape. An empty array gives an empty list, not nullopt, so a caller that takes first() has to
// check for emptiness itself.
std::optional<QList<QJsonObject>> arrayOfObjects(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    QList<QJsonObject> out;
    for (const QJsonValue &item : value.toArray()) {
        if (!item.isObject())
            return std::nullopt;
        out.append(item.toObject());
    }
    return out;
}

QJsonObject textPart(const QString &text)
{
    QJsonObject part;
    part.insert(QStringLiteral("text"), text);
    return part;
}

QJsonObject message(const char *role, const QString &content)
{
    QJsonObject m;
    m.insert(QStringLiteral("role"), QString::fromLatin1(role));
    m.insert(QStringLiteral("content"), content);
    return m;
}

} // namespace

QNetworkAccessManager &Provider::network()
{
    // The manager belongs to the thread that calls this first, and Qt allows its use only from
    // that thread.
    static QNetworkAccessManager *manager = new QNetworkAccessManager; // lives as long as the process
    return *manager;
}

QNetworkRequest Provider::jsonRequest(const QString &address)
{
    // Strict mode rejects a malformed address instead of repairing it. The host is tested as well
    // because an empty base would leave just "/v1/messages", which is a valid relative URL but
    // names no server.
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        throw AIError::badResponse(QStringLiteral("bad URL"));
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // Keys travel in headers: never follow a redirect to another host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    return request;
}

// Carries the request of all three adapters. Failures surface in a fixed order: cancellation,
// transport, HTTP status, JSON syntax, then top-level shape. Each of them throws, so an object
// that is returned came from a 2xx reply and callers only have to check its fields.
QCoro::Task<QJsonObject> Provider::postJSON(QNetworkRequest request, QJsonObject body, Provider provider,
                                            AICancellation cancellation)
{
    const QByteArray data = QJsonDocument(body).toJson(QJsonDocument::Compact);
    auto posting = exchange(request, data, true, timeouts().request, cancellation);
    const HttpOutcome outcome = co_await posting;
    if (outcome.transportError)
        throw TransportError(*outcome.transportError);
    if (outcome.status < 200 || outcome.status > 299) {
        // An error body need not be text. Bytes that are not valid UTF-8 appear as "unknown" in
        // the message.
        const std::optional<QString> text = strictUtf8(outcome.body);
        // Masked before the cut, so no part of a key can survive at the edge.
        const QString shown = text ? Text::graphemePrefix(KeyStore::shared().redact(*text), 200) : QStringLiteral("unknown");
        throw AIError::badResponse(provider.displayName() + QStringLiteral(": ") + shown);
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(outcome.body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw JsonParseError(QStringLiteral("The reply is not valid JSON: ") + parseError.errorString()
                             + QStringLiteral(" at offset ") + QString::number(parseError.offset) + u'.');
    // Valid JSON can still have an array at the top, such as [], in which the adapters could not
    // look up their fields.
    if (!document.isObject())
        throw AIError::badResponse(provider.displayName() + QStringLiteral(": non-JSON response"));
    co_return document.object();
}

// Built from the inside out, because insert stores a copy: list and weight must be complete before
// they go into properties, and properties before it goes into schema. A later change to the local
// object would not reach the copy.
QJsonObject Provider::extractionSchema()
{
    auto typed = [](const char *type) {
        QJsonObject o;
        o.insert(QStringLiteral("type"), QString::fromLatin1(type));
        return o;
    };
    QJsonObject list = typed("array");
    list.insert(QStringLiteral("items"), typed("string"));
    QJsonObject weight = typed("integer");
    weight.insert(QStringLiteral("minimum"), 1);
    weight.insert(QStringLiteral("maximum"), 10);

    QJsonObject properties;
    properties.insert(QStringLiteral("title"), typed("string"));
    properties.insert(QStringLiteral("principle"), typed("string"));
    properties.insert(QStringLiteral("tags"), list);
    properties.insert(QStringLiteral("concepts"), list);
    properties.insert(QStringLiteral("question"), typed("string"));
    properties.insert(QStringLiteral("claim"), typed("string"));
    properties.insert(QStringLiteral("weight"), weight);

    QJsonObject schema = typed("object");
    schema.insert(QStringLiteral("properties"), properties);
    // Names each of the seven properties above, so none is optional. A new mandatory field has to
    // be added in both places.
    schema.insert(QStringLiteral("required"), QJsonArray{QStringLiteral("title"), QStringLiteral("principle"),
                                                         QStringLiteral("tags"), QStringLiteral("concepts"),
                                                         QStringLiteral("question"), QStringLiteral("claim"),
                                                         QStringLiteral("weight")});
    return schema;
}

// Reports its findings as a status instead of throwing. Checks that need no network come first,
// then a single GET carrying the key; the answer is judged by its HTTP status and, when refused,
// by words in its body.
QCoro::Task<Provider::KeyStatus> Provider::validateKey(AICancellation cancellation) const
{
    // Copied into the coroutine frame, since the object this was called on may be a temporary that
    // is gone when the coroutine resumes.
    const Provider provider = *this;
    if (!provider.needsKey())
        co_return KeyStatus{KeyStatus::notNeeded, {}};
    std::optional<QString> key;
    try {
        auto reading = provider.apiKeyAsync();
        key = co_await reading;
    } catch (...) {
        key.reset(); // an unreadable key is no key
    }
    if (!key)
        co_return KeyStatus{KeyStatus::noKey, {}};
    if (!fitsInHeader(*key))
        co_return KeyStatus::makeInvalid(rejectedKeyMessage);

    QString path;
    // Only Gemini reaches the default branch here, because quenlo, apple and ollama need no key
    // and have already returned. Another provider with a key would need a case of its own.
    switch (provider) {
    case anthropic:
    case openai: path = QStringLiteral("/v1/models"); break;
    case openrouter: path = QStringLiteral("/api/v1/auth/key"); break;
    default: path = QStringLiteral("/v1beta/models"); break;
    }
    const QString name = provider.displayName();
    // Built here and not through jsonRequest, so a bad address ends as a status and not as an
    // exception. The redirect rule therefore has to be set again below, as this request carries
    // the key too.
    const QUrl url(provider.apiBaseURL() + path, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        co_return KeyStatus::makeInvalid(QStringLiteral("Could not reach ") + name + QStringLiteral(" to validate key."));
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    addKeyHeaders(request, provider, *key);

    const KeyStatus unreachable =
        KeyStatus::makeInvalid(QStringLiteral("Could not reach ") + name + QStringLiteral(" to validate key."));
    HttpOutcome outcome;
    try {
        // Uses the key check's own limit, by default 10 seconds against 90 for a model request.
        // The empty body is ignored because this is a GET.
        auto checking = exchange(request, QByteArray(), false, timeouts().keyCheck, cancellation);
        outcome = co_await checking;
    } catch (...) {
        // A check that was cancelled (or failed in any other way before a reply
        // came) is a result like a lost connection: callers never see it throw.
        co_return unreachable;
    }
    if (outcome.transportError)
        co_return unreachable;
    if (outcome.status >= 200 && outcome.status <= 299)
        co_return KeyStatus{KeyStatus::valid, {}};
    // A body that is not valid UTF-8 becomes an empty text, which matches none of the words below
    // and so ends in the message with the HTTP status.
    const QString text = strictUtf8(outcome.body).value_or(QString());
    // Expiry is tested first, so a body such as "invalid key: expired" gets the more exact advice.
    // "not valid" needs its own test further down because it does not contain "invalid".
    if (text.contains(QLatin1String("expired")))
        co_return KeyStatus::makeInvalid(QStringLiteral("API key expired. Update it in Settings."));
    if (text.contains(QLatin1String("invalid")) || text.contains(QLatin1String("not valid")))
        co_return KeyStatus::makeInvalid(rejectedKeyMessage);
    co_return KeyStatus::makeInvalid(name + QStringLiteral(" returned HTTP ") + QString::number(outcome.status)
                                     + QStringLiteral(". Check your API key in Settings."));
}

// Reads the key first, so a missing key is reported before the address is looked at or anything is
// sent.
QCoro::Task<QString> Provider::callAnthropic(QString model, QString system, QString user, int maxTokens,
                                             AICancellation cancellation)
{
    const Provider provider = anthropic;
    auto keyReading = requireKey(provider);
    const QString key = co_await keyReading;
    QNetworkRequest request = jsonRequest(provider.apiBaseURL() + QStringLiteral("/v1/messages"));
    addKeyHeaders(request, provider, key);

    QJsonObject body;
    body.insert(QStringLiteral("model"), model);
    body.insert(QStringLiteral("max_tokens"), maxTokens);
    // Anthropic takes the system text as a field of its own, so the messages array holds just the
    // user's turn.
    body.insert(QStringLiteral("system"), system);
    const QJsonArray messages{message("user", user)};
    body.insert(QStringLiteral("messages"), messages);

    auto posting = postJSON(request, body, provider, cancellation);
    const QJsonObject reply = co_await posting;
    const auto content = arrayOfObjects(reply.value(QStringLiteral("content")));
    if (!content)
        throw AIError::badResponse(QStringLiteral("unexpected Anthropic response shape: missing content array"));
    // The first block with non-empty text is the whole answer. Blocks without a text string are
    // passed over, and later text blocks are not joined to it.
    for (const QJsonObject &block : *content) {
        if (isNonEmptyText(block.value(QStringLiteral("text"))))
            co_return Text::trimmed(block.value(QStringLiteral("text")).toString());
    }
    throw AIError::badResponse(QStringLiteral("no text found in Anthropic response"));
}

// Differs from the other adapters in naming the model in the address and not in the body. A model
// called "a/b" is escaped to "a%2Fb", so its slash cannot start a new path segment.
QCoro::Task<QString> Provider::callGemini(QString model, QString system, QString user, int maxTokens,
                                          AICancellation cancellation)
{
    const Provider provider = gemini;
    auto keyReading = requireKey(provider);
    const QString key = co_await keyReading;
    // The model is one path segment: anything that could change the path is escaped.
    const QString address = provider.apiBaseURL() + QStringLiteral("/v1beta/models/")
                            + QString::fromLatin1(QUrl::toPercentEncoding(model)) + QStringLiteral(":generateContent");
    QNetworkRequest request = jsonRequest(address);
    addKeyHeaders(request, provider, key);

    QJsonObject systemInstruction;
    systemInstruction.insert(QStringLiteral("parts"), QJsonArray{textPart(system)});
    QJsonObject content;
    content.insert(QStringLiteral("parts"), QJsonArray{textPart(user)});
    // The token limit goes inside this object under Gemini's own name, where the other two
    // adapters put max_tokens at the top of the body.
    QJsonObject generationConfig;
    generationConfig.insert(QStringLiteral("maxOutputTokens"), maxTokens);
    QJsonObject body;
    body.insert(QStringLiteral("system_instruction"), systemInstruction);
    body.insert(QStringLiteral("contents"), QJsonArray{content});
    body.insert(QStringLiteral("generationConfig"), generationConfig);

    auto posting = postJSON(request, body, provider, cancellation);
    const QJsonObject reply = co_await posting;
    const auto candidates = arrayOfObjects(reply.value(QStringLiteral("candidates")));
    // The emptiness test guards first() below, which needs at least one element.
    if (!candidates || candidates->isEmpty())
        throw AIError::badResponse(QStringLiteral("unexpected Gemini response: missing candidates"));
    // Only the first candidate is read. When its content or parts are missing or malformed, parts
    // stays empty and the call ends in the "no text found" error at the bottom, not in the one
    // above.
    const QJsonValue first = candidates->first().value(QStringLiteral("content"));
    const auto parts = first.isObject() ? arrayOfObjects(first.toObject().value(QStringLiteral("parts"))) : std::nullopt;
    if (parts) {
        for (const QJsonObject &part : *parts) {
            if (isNonEmptyText(part.value(QStringLiteral("text"))))
                co_return Text::trimmed(part.value(QStringLiteral("text")).toString());
        }
    }
    throw AIError::badResponse(QStringLiteral("no text found in Gemini response"));
}

// One body format serves OpenAI, OpenRouter and Ollama; the provider decides the address, whether
// a key is sent and which extra fields go along. A provider other than the first two is sent to
// the Ollama host without a key.
QCoro::Task<QString> Provider::callOpenAIStyle(QString model, QString system, QString user, int maxTokens,
                                               Provider provider, AICancellation cancellation)
{
    QString address;
    switch (provider) {
    case openai: address = provider.apiBaseURL() + QStringLiteral("/v1/chat/completions"); break;
    case openrouter: address = provider.apiBaseURL() + QStringLiteral("/api/v1/chat/completions"); break;
    default: address = ollamaHost() + QStringLiteral("/v1/chat/completions"); break;
    }
    QNetworkRequest request = jsonRequest(address);
    // The address has been checked by now, so a bad one is reported before a missing key, the
    // reverse of the other two adapters.
    if (provider == openai || provider == openrouter) {
        auto keyReading = requireKey(provider);
        const QString key = co_await keyReading;
        addKeyHeaders(request, provider, key);
    }

    QJsonObject body;
    body.insert(QStringLiteral("model"), model);
    body.insert(QStringLiteral("max_tokens"), maxTokens);
    const QJsonArray messages{message("system", system), message("user", user)};
    body.insert(QStringLiteral("messages"), messages);
    if (provider == openrouter) {
        // Asks OpenRouter to answer without reasoning. The reply's reasoning field is still read
        // further down in case content is empty.
        QJsonObject reasoning;
        reasoning.insert(QStringLiteral("enabled"), false);
        body.insert(QStringLiteral("reasoning"), reasoning);
    }
    if (provider == ollama) {
        // Temperature 0 cuts down the random variation between answers to the same prompt.
        body.insert(QStringLiteral("temperature"), 0);
        body.insert(QStringLiteral("format"), extractionSchema());
    }

    auto posting = postJSON(request, body, provider, cancellation);
    const QJsonObject reply = co_await posting;
    const auto choices = arrayOfObjects(reply.value(QStringLiteral("choices")));
    // A missing or malformed array, an empty one and a first choice without a message all give a
    // value that is not an object, so the single test below covers them.
    const QJsonValue messageValue = choices && !choices->isEmpty() ? choices->first().value(QStringLiteral("message")) : QJsonValue();
    if (!messageValue.isObject()) {
        // The reply is turned back into compact JSON so the error can show its shape. As in
        // postJSON, keys are masked in the full text before it is cut, here to 400 characters.
        const QString compact = QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
        throw AIError::badResponse(QStringLiteral("unexpected ") + provider.displayName() + QStringLiteral(" response shape: ")
                                   + Text::graphemePrefix(KeyStore::shared().redact(compact), 400));
    }
    const QJsonObject messageObject = messageValue.toObject();
    QString answer;
    // Content wins whenever it holds text. A null or missing content is not a string, so it falls
    // through to reasoning just as an empty one does.
    if (isNonEmptyText(messageObject.value(QStringLiteral("content"))))
        answer = Text::trimmed(messageObject.value(QStringLiteral("content")).toString());
    else if (isNonEmptyText(messageObject.value(QStringLiteral("reasoning"))))
        answer = Text::trimmed(messageObject.value(QStringLiteral("reasoning")).toString());
    else
        throw AIError::badResponse(QStringLiteral("no content or reasoning from ") + provider.displayName());
    if (provider == ollama)
        Console::print(QStringLiteral("📋 ollama response (first 400 chars): ") + Text::graphemePrefix(answer, 400));
    co_return answer;
}
