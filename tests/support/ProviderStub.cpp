/*
 * Picks a scripted reply for each HTTP request by provider and kind, and builds the reply bodies
 * that tests script. Tests change the route table while the server's thread reads it during
 * dispatch, so both sides hold the same mutex. The lists of received requests are filtered from
 * the server's own record. The key-store part parks operations behind a gate and runs them when it
 * is released.
 */
#include "support/ProviderStub.h"

#include "Platform/Settings.h"
#include "Services/ProviderEvents.h"

#include <QJsonArray>
#include <QSettings>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <utility>

namespace {

QByteArray compact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

ProviderStub::ProviderStub()
{
    // Dispatch can be reached only through the lambda handed over after this loop, so the table is
    // filled without the lock.
    for (Provider p : Provider::allCases()) {
        m_routes.insert(routeKey(p, Kind::chat), Route{{}, answer(p, extractionJson()), {}});
        m_routes.insert(routeKey(p, Kind::keyCheck), Route{{}, HttpResponse::json(200, R"({"data":[]})"), {}});
    }
    m_server.setFallback([this](const HttpRequest &request) { return dispatch(request); });
}

QString ProviderStub::routeKey(Provider provider, Kind kind)
{
    // For the raw value "openai" the keys are "openai/chat" and "openai/key".
    return provider.rawValue() + (kind == Kind::chat ? QStringLiteral("/chat") : QStringLiteral("/key"));
}

void ProviderStub::install() const
{
    // Call this after resetProviderEnvironment(), which empties the settings file.
    for (Provider p : Provider::allCases())
        Settings::setValue(QString::fromLatin1(SettingKey::baseURLPrefix) + p.rawValue(), baseUrl(p));
    Settings::setValue(QString::fromLatin1(SettingKey::ollamaHost), baseUrl(Provider::ollama));
}

QString ProviderStub::baseUrl(Provider provider) const
{
    return m_server.baseUrl() + u'/' + provider.rawValue();
}

void ProviderStub::queue(Provider provider, Kind kind, const HttpResponse &response)
{
    std::lock_guard lock(m_mutex);
    // Each queued reply serves one request, oldest first. With two errors queued and no handler
    // set, the third request gets the default.
    m_routes[routeKey(provider, kind)].queued.push_back(response);
}

void ProviderStub::setDefault(Provider provider, Kind kind, const HttpResponse &response)
{
    std::lock_guard lock(m_mutex);
    // Used only while the route has no handler, because dispatch() looks for a handler first.
    m_routes[routeKey(provider, kind)].fallback = response;
}

void ProviderStub::setHandler(Provider provider, Kind kind, Handler handler)
{
    std::lock_guard lock(m_mutex);
    // An empty handler puts the route back on its default reply.
    m_routes[routeKey(provider, kind)].handler = std::move(handler);
}

QList<HttpRequest> ProviderStub::requests(Provider provider, Kind kind) const
{
    // The closing slash keeps one provider's raw value from matching a longer one that begins with
    // it.
    const QByteArray prefix = '/' + provider.rawValue().toLatin1() + '/';
    const QByteArray method = kind == Kind::chat ? "POST" : "GET";
    QList<HttpRequest> out;
    for (const HttpRequest &r : m_server.requests()) {
        if (r.path.startsWith(prefix) && r.method == method)
            out.append(r);
    }
    return out;
}

HttpResponse ProviderStub::dispatch(const HttpRequest &request)
{
    // The leading slash makes an empty first piece: "/openai/v1" splits into "", "openai" and
    // "v1", so the provider is at index 1. value() gives an empty array when that piece is absent,
    // where at() would assert.
    const QList<QByteArray> segments = request.path.split('/');
    const std::optional<Provider> provider = Provider::fromRawValue(QString::fromLatin1(segments.value(1)));
    if (!provider || (request.method != "GET" && request.method != "POST"))
        return HttpResponse::text(404, "not found");
    const Kind kind = request.method == "POST" ? Kind::chat : Kind::keyCheck;
    // The handler is copied under the lock but called after it is released. It may therefore call
    // queue() or setDefault() on this stub without deadlocking on the non-recursive mutex.
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        Route &route = m_routes[routeKey(*provider, kind)];
        if (!route.queued.empty()) {
            // Copied before the pop, since front() refers into the deque.
            HttpResponse next = route.queued.front();
            route.queued.pop_front();
            return next;
        }
        if (!route.handler)
            return route.fallback;
        handler = route.handler;
    }
    return handler(request);
}

// The text lands where each API's client looks for it: content[0].text for anthropic,
// candidates[0].content.parts[0].text for gemini, and choices[0].message.content for the rest.
HttpResponse ProviderStub::answer(Provider provider, const QString &text)
{
    QJsonObject body;
    switch (provider) {
    case Provider::anthropic: {
        QJsonObject block;
        block.insert(QStringLiteral("type"), QStringLiteral("text"));
        block.insert(QStringLiteral("text"), text);
        body.insert(QStringLiteral("content"), QJsonArray{block});
        break;
    }
    case Provider::gemini: {
        QJsonObject part;
        part.insert(QStringLiteral("text"), text);
        QJsonObject content;
        content.insert(QStringLiteral("parts"), QJsonArray{part});
        QJsonObject candidate;
        candidate.insert(QStringLiteral("content"), content);
        body.insert(QStringLiteral("candidates"), QJsonArray{candidate});
        break;
    }
    default: {
        QJsonObject message;
        message.insert(QStringLiteral("role"), QStringLiteral("assistant"));
        message.insert(QStringLiteral("content"), text);
        QJsonObject choice;
        choice.insert(QStringLiteral("message"), message);
        body.insert(QStringLiteral("choices"), QJsonArray{choice});
        break;
    }
    }
    return HttpResponse::json(200, compact(body));
}

// Only the title, principle and tags vary. The result is plain text to pass to answer(), which
// embeds it as a JSON string and so escapes its quotes again.
QString ProviderStub::extractionJson(const QString &title, const QString &principle, const QStringList &tags)
{
    QJsonObject o;
    o.insert(QStringLiteral("title"), title);
    o.insert(QStringLiteral("principle"), principle);
    o.insert(QStringLiteral("tags"), QJsonArray::fromStringList(tags));
    o.insert(QStringLiteral("concepts"), QJsonArray{QStringLiteral("decoy effect"), QStringLiteral("price anchoring")});
    o.insert(QStringLiteral("question"), QStringLiteral("Why do decoy tiers work?"));
    o.insert(QStringLiteral("claim"), QStringLiteral("A decoy tier raises conversions."));
    o.insert(QStringLiteral("weight"), 7);
    return QString::fromUtf8(compact(o));
}

HttpResponse ProviderStub::invalidKey()
{
    return HttpResponse::json(401, R"({"error":{"message":"invalid x-api-key"}})");
}

HttpResponse ProviderStub::expiredKey()
{
    return HttpResponse::json(401, R"({"error":{"message":"API key expired"}})");
}

HttpResponse ProviderStub::serverError()
{
    return HttpResponse::text(500, "upstream failure");
}

HttpResponse ProviderStub::slow(HttpResponse response, int delayMs)
{
    // Only recorded on this copy of the response; no time is spent here.
    response.delayMs = delayMs;
    return response;
}

HttpResponse ProviderStub::hang()
{
    HttpResponse r;
    r.hang = true;
    return r;
}

std::shared_ptr<MemoryKeyStoreBackend::Shared> resetProviderEnvironment()
{
    // The temporary is destroyed at the end of the statement, which writes the emptied settings to
    // disk.
    QSettings(Settings::filePath(), QSettings::IniFormat).clear();
    auto backend = std::make_unique<MemoryKeyStoreBackend>();
    // Taken before the move below, which leaves backend null.
    auto shared = backend->shared;
    KeyStore::shared().setBackend(std::move(backend));
    Provider::timeouts() = Provider::Timeouts{std::chrono::milliseconds(3000), std::chrono::milliseconds(1000)};
    return shared;
}

bool pickProvider(Provider provider)
{
    // `changed` comes last, whether the provider switched or not.
    QSignalSpy announced(&ProviderEvents::shared(), &ProviderEvents::changed);
    Provider::setCurrent(provider);
    // wait() counts only a signal that arrives while it runs the event loop, so this relies on the
    // announcement coming after setCurrent() has returned.
    return announced.wait(5000);
}

void HeldKeyStoreBackend::Gate::release()
{
    // Cleared first, so an operation started by a completion below runs at once instead of joining
    // the list.
    holding = false;
    // Emptying the list before the loop means a second release() cannot run the same operations
    // again.
    const std::vector<std::function<void()>> due = std::exchange(waiting, {});
    for (const std::function<void()> &operation : due)
        operation();
}

void HeldKeyStoreBackend::start(Operation operation, const QString &account, const QString &value, Completion done)
{
    if (!gate->holding) {
        MemoryKeyStoreBackend::start(operation, account, value, std::move(done));
        return;
    }
    // The arguments are captured by value because the caller's references may be gone by the
    // release. The backend itself is captured as a bare pointer and must still exist then.
    gate->waiting.push_back([this, operation, account, value, done] {
        MemoryKeyStoreBackend::start(operation, account, value, done);
    });
}
