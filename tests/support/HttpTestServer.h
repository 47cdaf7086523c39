#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

class QObject;
class QThread;
class QTcpServer;

// A real HTTP/1.1 server on 127.0.0.1 (or another loopback address) standing
// in for remote services in tests.
// It runs on its own thread, so code under test may block on it. Routes match
// the method and the path (the query is not part of the match); unmatched
// requests get 404. Every request is recorded.
struct HttpRequest {
    QByteArray method;
    QByteArray target;                    // as sent: path and query
    QByteArray path;                      // without the query
    QByteArray query;                     // without the "?"
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

struct HttpResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int delayMs = 0;            // wait this long before answering
    bool hang = false;          // never answer (the connection stays open until the server stops)
    bool announceLength = true; // send Content-Length (else the body ends when the connection closes)
    int chunkDelayMs = 0;       // when > 0, the body is sent in 4 pieces with this pause between them

    static HttpResponse json(int status, const QByteArray &body);
    static HttpResponse text(int status, const QByteArray &body, const QByteArray &contentType = "text/plain; charset=utf-8");
};

class HttpTestServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    // `address`: an IPv4 address of the loopback network (127.0.0.0/8).
    explicit HttpTestServer(const QString &address = QStringLiteral("127.0.0.1"));
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer &) = delete;
    HttpTestServer &operator=(const HttpTestServer &) = delete;

    quint16 port() const { return m_port; }
    QString address() const { return m_address; }
    // "http://<address>:<port>"
    QString baseUrl() const;
    QString url(const QString &path) const { return baseUrl() + path; }

    // Handlers run on the server's thread.
    void route(const QByteArray &method, const QByteArray &path, Handler handler);
    void route(const QByteArray &method, const QByteArray &path, const HttpResponse &response);
    void setFallback(Handler handler);

    QList<HttpRequest> requests() const;
    int requestCount() const;
    void clearRequests();

private:
    friend class HttpTestServerWorker;
    HttpResponse dispatch(const HttpRequest &request);

    mutable std::mutex m_mutex;
    QMap<QPair<QByteArray, QByteArray>, Handler> m_routes;
    Handler m_fallback;
    QList<HttpRequest> m_requests;
    QThread *m_thread = nullptr;
    QObject *m_worker = nullptr;
    QString m_address;
    quint16 m_port = 0;
};

// Runs the Qt event loop until the predicate holds or the time runs out.
bool waitUntil(const std::function<bool()> &predicate, int timeoutMs = 5000);
