/*
 * Answers HTTP requests from a thread of its own, so that a test can block while it waits for a
 * reply. The constructor starts the thread and has a worker object listen there; the worker
 * collects each request, passes it to HttpTestServer::dispatch and writes the answer it gets back.
 * Routes, fallback and recorded requests are shared between the test's thread and the server's,
 * and are touched only under m_mutex. The destructor first deletes the worker on its own thread
 * and then stops that thread.
 */
#include "support/HttpTestServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <future>

namespace {

// The phrase is for people reading the traffic; clients go by the number. A status not listed
// still gives a well-formed line, such as "HTTP/1.1 418 Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

HttpResponse HttpResponse::json(int status, const QByteArray &body)
{
    HttpResponse r;
    r.status = status;
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    r.body = body;
    return r;
}

HttpResponse HttpResponse::text(int status, const QByteArray &body, const QByteArray &contentType)
{
    HttpResponse r;
    r.status = status;
    r.headers.append(qMakePair(QByteArray("Content-Type"), contentType));
    r.body = body;
    return r;
}

class HttpTestServerWorker : public QObject {
public:
    explicit HttpTestServerWorker(HttpTestServer *owner) : m_owner(owner) {}

    // Has to run on the server's thread: the QTcpServer made here, and the sockets it hands out,
    // belong to the thread that creates them and get their events from its loop. Port 0 lets the
    // system pick a free port, so servers of parallel tests do not collide; the chosen one is
    // returned.
    quint16 listen(const QHostAddress &address)
    {
        m_server = new QTcpServer(this);
        m_server->listen(address, 0);
        QObject::connect(m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server->nextPendingConnection())
                serve(socket);
        });
        return m_server->serverPort();
    }

private:
    void serve(QTcpSocket *socket)
    {
        // A request may arrive in several pieces. The buffer is shared with the lambda and grows
        // over its calls; each call parses again from the start and returns early until head and
        // body are both complete.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            HttpRequest request;
            // Splitting at '\n' leaves a '\r' on the lines, which trimmed() takes off. "GET /a?b=1
            // HTTP/1.1" gives the method "GET", the target "/a?b=1", the path "/a" and the query
            // "b=1".
            const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.target = first.value(1);
            const qsizetype q = request.target.indexOf('?');
            request.path = q < 0 ? request.target : request.target.left(q);
            request.query = q < 0 ? QByteArray() : request.target.mid(q + 1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                // Lines without a colon, or with nothing before it, are passed over. When a name
                // comes twice, the later value replaces the earlier one.
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0)
                    request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
            }
            // The 4 is the blank line "\r\n\r\n": with headEnd at 100 and a length of 20, the
            // buffer must hold 124 bytes. Without a Content-Length the request counts as having no
            // body.
            const qsizetype length = request.headers.value("content-length", "0").toLongLong();
            if (buffer->size() - (headEnd + 4) < length)
                return;
            request.body = buffer->mid(headEnd + 4, length);
            // One request is served per connection; bytes that come later must not dispatch it a
            // second time.
            QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
            respond(socket, m_owner->dispatch(request));
        });
    }

    void respond(QTcpSocket *socket, const HttpResponse &response)
    {
        if (response.hang)
            return;
        // The client may hang up during a delay, and the socket then deletes itself; the guard
        // turns null and nothing more is written.
        QPointer<QTcpSocket> guard(socket);
        auto send = [guard, response] {
            if (!guard)
                return;
            QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
            for (const auto &[name, value] : response.headers)
                head += name + ": " + value + "\r\n";
            // Without this header the client can tell the end of the body only by the connection
            // closing, which disconnectFromHost() does once the pending bytes are written.
            if (response.announceLength)
                head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
            head += "Connection: close\r\n\r\n";
            guard->write(head);
            if (response.chunkDelayMs <= 0) {
                guard->write(response.body);
                guard->disconnectFromHost();
                return;
            }
            // Rounded up, so that four pieces always cover the body: 10 bytes go as 3, 3, 3 and 1.
            // A short body may leave the last pieces empty (5 bytes: 2, 2, 1, 0), but the fourth
            // timer still runs, as it closes the connection.
            const qsizetype piece = (response.body.size() + 3) / 4;
            for (int i = 0; i < 4; ++i) {
                QTimer::singleShot(response.chunkDelayMs * i, guard.data(), [guard, response, piece, i] {
                    if (!guard)
                        return;
                    guard->write(response.body.mid(piece * i, piece));
                    if (i == 3)
                        guard->disconnectFromHost();
                });
            }
        };
        if (response.delayMs > 0)
            QTimer::singleShot(response.delayMs, socket, send);
        else
            send();
    }

    HttpTestServer *m_owner;
    QTcpServer *m_server = nullptr;
};

HttpTestServer::HttpTestServer(const QString &address) : m_address(address)
{
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("HttpTestServer"));
    auto *worker = new HttpTestServerWorker(this);
    worker->moveToThread(m_thread);
    m_worker = worker;
    m_thread->start();
    std::promise<quint16> port;
    QMetaObject::invokeMethod(
        worker, [worker, &port, address] { port.set_value(worker->listen(QHostAddress(address))); }, Qt::QueuedConnection);
    // Blocks until listen() has run on the other thread, so the port is known before the
    // constructor returns and does not change afterwards.
    m_port = port.get_future().get();
}

HttpTestServer::~HttpTestServer()
{
    // The worker's server and sockets must be destroyed on the thread they live on, while its
    // event loop still runs, hence before quit(). The call waits for that thread, so destroying
    // the server from within a handler would deadlock.
    QMetaObject::invokeMethod(
        m_worker, [this] { delete m_worker; }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

QString HttpTestServer::baseUrl() const
{
    return QStringLiteral("http://%1:%2").arg(m_address).arg(m_port);
}

void HttpTestServer::route(const QByteArray &method, const QByteArray &path, Handler handler)
{
    // A second route for the same method and path replaces the first, so a test can change an
    // answer midway.
    std::lock_guard lock(m_mutex);
    m_routes.insert({method, path}, std::move(handler));
}

void HttpTestServer::route(const QByteArray &method, const QByteArray &path, const HttpResponse &response)
{
    route(method, path, [response](const HttpRequest &) { return response; });
}

void HttpTestServer::setFallback(Handler handler)
{
    std::lock_guard lock(m_mutex);
    m_fallback = std::move(handler);
}

QList<HttpRequest> HttpTestServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

int HttpTestServer::requestCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_requests.size());
}

void HttpTestServer::clearRequests()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

HttpResponse HttpTestServer::dispatch(const HttpRequest &request)
{
    // The handler is copied under the lock but called after its release: the mutex is not
    // recursive, and a handler may itself call route() or requests(). The request is recorded
    // before the handler runs, so a test can see it while the handler is still busy.
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        m_requests.append(request);
        handler = m_routes.value({request.method, request.path}, m_fallback);
    }
    if (!handler)
        return HttpResponse::text(404, "not found");
    return handler(request);
}

bool waitUntil(const std::function<bool()> &predicate, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The predicate is tested before the clock, so a condition that already holds succeeds
    // whatever the timeout. Events are processed on the calling thread between tests, and the
    // short sleep keeps the loop from taking a whole core.
    while (!predicate()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}
