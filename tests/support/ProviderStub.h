#pragma once

#include "Services/KeyStore.h"
#include "Services/Provider.h"
#include "support/AwaitTask.h"
#include "support/HttpTestServer.h"

#include <QCoroTask>

#include <QHash>
#include <QList>
#include <QString>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// Stands in for the five model APIs in tests: one real HTTP server on
// 127.0.0.1 where each provider lives under its own prefix ("/openai",
// "/anthropic", ...). GET requests are key checks, POST requests are model
// calls. Replies come from a per-provider queue, then from a default (a good
// answer, or 200 for a key check). Every request is recorded.
class ProviderStub {
public:
    enum class Kind { chat,
                      keyCheck };
    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    ProviderStub();

    // Points every provider's base address setting, and the Ollama host, here.
    void install() const;
    // "http://127.0.0.1:<port>/<raw value>"
    QString baseUrl(Provider provider) const;
    HttpTestServer &server() { return m_server; }

    void queue(Provider provider, Kind kind, const HttpResponse &response);
    void setDefault(Provider provider, Kind kind, const HttpResponse &response);
    // Answers every request of the kind (after the queue is empty); runs on the server's thread.
    void setHandler(Provider provider, Kind kind, Handler handler);

    QList<HttpRequest> requests(Provider provider, Kind kind) const;
    QList<HttpRequest> allRequests() const { return m_server.requests(); }

    // The provider's success shape around an answer text.
    static HttpResponse answer(Provider provider, const QString &text);
    // A complete extraction object as a model writes it.
    static QString extractionJson(const QString &title = QStringLiteral("Decoy pricing"),
                                  const QString &principle = QStringLiteral("A higher tier makes the real price feel cheap."),
                                  const QStringList &tags = {QStringLiteral("pricing")});
    static HttpResponse invalidKey();  // 401 whose body says "invalid"
    static HttpResponse expiredKey();  // 401 whose body says "expired"
    static HttpResponse serverError(); // 500
    static HttpResponse slow(HttpResponse response, int delayMs);
    static HttpResponse hang();

private:
    HttpResponse dispatch(const HttpRequest &request);

    struct Route {
        std::deque<HttpResponse> queued;
        HttpResponse fallback;
        Handler handler;
    };
    static QString routeKey(Provider provider, Kind kind);

    HttpTestServer m_server;
    mutable std::mutex m_mutex;
    QHash<QString, Route> m_routes;
};

// A clean slate for a provider test: no settings, keys held in memory only
// (the returned state), and time limits short enough for tests.
std::shared_ptr<MemoryKeyStoreBackend::Shared> resetProviderEnvironment();

// Makes `provider` the current one, as the settings do, and returns once the
// change has been announced on the main thread (false if it never was).
bool pickProvider(Provider provider);

// Keys in memory behind a slow Secret Service: while held, every operation
// waits, in the order started, until the test releases them all.
class HeldKeyStoreBackend : public MemoryKeyStoreBackend {
public:
    struct Gate {
        std::vector<std::function<void()>> waiting;
        bool holding = true;
        // Carries out every waiting operation in order; later ones run at once.
        void release();
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();

    void start(Operation operation, const QString &account, const QString &value, Completion done) override;
};
