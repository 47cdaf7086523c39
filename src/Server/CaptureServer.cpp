#include "Server/CaptureServer.h"

#include "Platform/FileLogger.h"
#include "Platform/Text.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QElapsedTimer>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace {

constexpr qsizetype headTerminatorLength = 4;
constexpr qsizetype pageTextMinimum = 201;
constexpr qsizetype pageTextMaximum = 20000;
constexpr qint64 largeBodyBytes = 1024 * 1024;
constexpr qint64 initialBodyBytes = 256 * 1024;

const QString statusOK = QStringLiteral("200 OK");
const QString statusBadRequest = QStringLiteral("400 Bad Request");

// The browser extension's background worker sends no Origin, or its own
// extension origin; a web page always sends its own. Refusing every other
// origin keeps pages from writing captures or reading the count.
bool isExtensionOrigin(const QString &origin)
{
    static const QStringList schemes = {
        QStringLiteral("chrome-extension://"),
        QStringLiteral("moz-extension://"),
        QStringLiteral("safari-web-extension://"),
    };
    for (const QString &scheme : schemes) {
        if (origin.size() > scheme.size() && origin.startsWith(scheme, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

std::optional<QString> stringMember(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

QByteArray forbidden()
{
    return CaptureServer::httpResponse(QStringLiteral("403 Forbidden"), QStringLiteral(R"({"error":"forbidden"})"));
}

QByteArray tooLarge()
{
    return CaptureServer::httpResponse(QStringLiteral("413 Payload Too Large"), QStringLiteral(R"({"error":"too large"})"));
}

QByteArray couldNotSave(const std::exception &error)
{
    FileLogger::log(QStringLiteral("❌ CaptureServer: could not save capture: ") + QString::fromUtf8(error.what()));
    return CaptureServer::httpResponse(QStringLiteral("500 Internal Server Error"), QStringLiteral(R"({"error":"could not save"})"));
}

// Whether the peer has sent bytes that neither the socket nor the kernel has
// handed over yet.
bool hasUnreadBytes(QTcpSocket &socket)
{
    if (socket.bytesAvailable() > 0)
        return true;
    int unread = 0;
    return ::ioctl(int(socket.socketDescriptor()), FIONREAD, &unread) == 0 && unread > 0;
}

// Writes the whole reply on a non-blocking descriptor, waiting a little while
// the peer's window is full.
void sendAll(int descriptor, const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(descriptor, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        pollfd writable{descriptor, POLLOUT, 0};
        if (n == 0 || (errno != EAGAIN && errno != EINTR) || ::poll(&writable, 1, 1000) <= 0)
            return;
    }
}

} // namespace

// One accepted connection: its socket, the bytes received so far and where it stands.
struct CaptureServer::Exchange {
    QTcpSocket *socket = nullptr;
    QTimer *requestTimer = nullptr;
    QElapsedTimer age;
    // The head as it arrives; released once it has been read.
    QByteArray buffer;
    std::optional<HTTPRequestHead> head;
    // The body, sized once its length is known, so a large post is held once.
    QByteArray body;
    // A head that never parses gets no reply; what follows is dropped until the peer stops or time runs out.
    bool malformed = false;
    // The request is complete and its reply waits for work elsewhere (the
    // capture's write, the store's re-read); nothing more is read.
    bool preparingReply = false;
    bool answered = false;
    bool halfClosed = false;
    bool closed = false;
    // While the reply is prepared: a second descriptor of the connection. A
    // peer that ends its sending side after the request (as `nc -N` does) still
    // reads the reply, but Qt takes that end for a closed connection and lets
    // go of its own descriptor.
    int replyDescriptor = -1;
    bool peerEnded = false;

    bool hasHead() const { return head.has_value(); }
};

CaptureServer::CaptureServer(quint16 port, QObject *parent)
    : CaptureServer(port, Limits{}, parent)
{
}

CaptureServer::CaptureServer(quint16 port, const Limits &limits, QObject *parent)
    : QObject(parent), m_port(port), m_limits(limits)
{
}

CaptureServer::~CaptureServer()
{
    // Sockets are children of this object; silence them first so that closing
    // them during destruction calls back into nothing.
    for (const auto &exchange : m_exchanges) {
        if (exchange->replyDescriptor >= 0)
            ::close(exchange->replyDescriptor);
    }
    const auto sockets = findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly);
    for (QTcpSocket *socket : sockets) {
        socket->disconnect();
        delete socket;
    }
}

void CaptureServer::setHooks(Hooks hooks)
{
    m_hooks = std::move(hooks);
}

bool CaptureServer::start()
{
    if (m_listener)
        return true;
    auto listener = std::make_unique<QTcpServer>();
    // Room in the kernel's queue for a crowd of connections arriving at once,
    // so that none of them is refused and left to retry a second later.
    listener->setListenBacklogSize(1024);
    if (!listener->listen(QHostAddress::LocalHost, m_port)) {
        std::fprintf(stderr, "CaptureServer failed to start: %s\n", qPrintable(listener->errorString()));
        std::fflush(stderr);
        return false;
    }
    m_port = listener->serverPort();
    connect(listener.get(), &QTcpServer::newConnection, this, &CaptureServer::acceptConnections);
    m_listener = std::move(listener);
    return true;
}

void CaptureServer::stop()
{
    if (!m_listener)
        return;
    m_listener->close();
    m_listener.reset();
}

bool CaptureServer::isListening() const
{
    return m_listener && m_listener->isListening();
}

quint16 CaptureServer::port() const
{
    return m_port;
}

void CaptureServer::acceptConnections()
{
    while (m_listener && m_listener->hasPendingConnections()) {
        if (m_openConnections >= m_limits.maxConnections && !evictOne())
            break;
        QTcpSocket *socket = m_listener->nextPendingConnection();
        // Owned by the server, not the listener: stopping the listener lets open exchanges finish.
        socket->setParent(this);
        ++m_openConnections;

        auto exchange = std::make_shared<Exchange>();
        exchange->socket = socket;
        exchange->age.start();
        m_exchanges.push_back(exchange);
        exchange->requestTimer = new QTimer(socket);
        exchange->requestTimer->setSingleShot(true);
        connect(exchange->requestTimer, &QTimer::timeout, socket, [this, exchange] { finish(exchange); });
        connect(socket, &QTcpSocket::readyRead, socket, [this, exchange] { receive(exchange); });
        const auto peerStopped = [this, exchange] {
            if (exchange->preparingReply && !exchange->answered && exchange->replyDescriptor >= 0)
                exchange->peerEnded = true; // answered through the kept descriptor
            else
                finish(exchange);
        };
        connect(socket, &QTcpSocket::disconnected, socket, peerStopped);
        connect(socket, &QTcpSocket::errorOccurred, socket, peerStopped);
        exchange->requestTimer->start(std::min(m_limits.headTimeout, m_limits.requestTimeout));
        if (socket->bytesAvailable() > 0)
            receive(exchange);
    }
}

bool CaptureServer::evictOne()
{
    const auto pick = [this](auto &&wanted) -> std::shared_ptr<Exchange> {
        for (const auto &exchange : m_exchanges) {
            if (!exchange->closed && wanted(*exchange))
                return exchange;
        }
        return nullptr;
    };
    // A peer that has not even sent its head is the cheapest to turn away and
    // the likeliest to be stalling on purpose; but one whose bytes wait unread
    // may hold a whole request that arrived just now, and is spared.
    bool spared = false;
    std::shared_ptr<Exchange> victim = pick([&spared](const Exchange &e) {
        if (e.answered || e.hasHead())
            return false;
        if (hasUnreadBytes(*e.socket)) {
            spared = true;
            return false;
        }
        return true;
    });
    // Then one already answered, which has had its reply.
    if (!victim)
        victim = pick([](const Exchange &e) { return e.answered; });
    if (!victim && spared) {
        // Every candidate has bytes waiting: read them first, then look again.
        QMetaObject::invokeMethod(this, &CaptureServer::acceptConnections, Qt::QueuedConnection);
        return false;
    }
    // A body still arriving is a real post and goes last.
    if (!victim)
        victim = pick([](const Exchange &) { return true; });
    if (!victim)
        return false;
    finish(victim);
    return true;
}

void CaptureServer::receive(const std::shared_ptr<Exchange> &exchange)
{
    QTcpSocket *socket = exchange->socket;
    if (exchange->closed || exchange->answered || exchange->malformed || exchange->preparingReply) {
        // A second request on the connection is never read.
        socket->skip(socket->bytesAvailable());
        return;
    }

    if (!exchange->head) {
        const QByteArray incoming = socket->read(m_limits.maxHeadBytes + headTerminatorLength - exchange->buffer.size());
        exchange->buffer.append(incoming);
        // Only the new bytes, and the three before them, can complete the end
        // of the head: a peer trickling bytes one by one costs no rescans.
        const qsizetype from = std::max<qsizetype>(0, exchange->buffer.size() - incoming.size() - (headTerminatorLength - 1));
        const qsizetype end = HTTPRequest::headEnd(exchange->buffer, from);
        if (end < 0) {
            if (exchange->buffer.size() >= m_limits.maxHeadBytes + headTerminatorLength)
                respond(exchange, tooLarge());
            return;
        }
        if (end > m_limits.maxHeadBytes) {
            respond(exchange, tooLarge());
            return;
        }
        exchange->head = HTTPRequestHead::parse(exchange->buffer.left(end));
        if (!exchange->head) {
            exchange->malformed = true;
            exchange->buffer = QByteArray();
            socket->skip(socket->bytesAvailable());
            return;
        }
        if (const auto reply = refusal(*exchange->head)) {
            respond(exchange, *reply);
            return;
        }
        // The head is in: what is left of the whole request's time applies to the body.
        const auto spent = std::chrono::milliseconds(exchange->age.elapsed());
        exchange->requestTimer->start(std::max(std::chrono::milliseconds(0), m_limits.requestTimeout - spent));
        const qint64 length = exchange->head->contentLength;
        const qsizetype bodyStart = end + headTerminatorLength;
        // Room for what the peer has sent, growing with it: a declared length
        // is no reason to set aside megabytes for a peer that sends nothing.
        exchange->body.reserve(qsizetype(std::min<qint64>(length, initialBodyBytes)));
        exchange->body.append(exchange->buffer.constData() + bodyStart,
                              std::min<qsizetype>(exchange->buffer.size() - bodyStart, qsizetype(length)));
        exchange->buffer = QByteArray();
    }

    // Straight from the socket into the body, never more than was declared.
    const qint64 length = exchange->head->contentLength;
    const qint64 missing = length - exchange->body.size();
    if (missing > 0 && socket->bytesAvailable() > 0) {
        const qsizetype had = exchange->body.size();
        const qint64 wanted = std::min(missing, socket->bytesAvailable());
        if (exchange->body.capacity() < had + wanted)
            exchange->body.reserve(qsizetype(std::min<qint64>(length, std::max<qint64>(2 * exchange->body.capacity(), had + wanted))));
        exchange->body.resize(had + qsizetype(wanted));
        const qint64 got = socket->read(exchange->body.data() + had, wanted);
        exchange->body.resize(had + qsizetype(std::max<qint64>(got, 0)));
    }
    if (exchange->body.size() < length)
        return; // the declared body has not fully arrived
    socket->skip(socket->bytesAvailable());
    HTTPRequest request{exchange->head->method, exchange->head->path, std::exchange(exchange->body, QByteArray())};
    // The request is complete: nothing more is read, and the reply waits for work elsewhere.
    const auto prepareReply = [exchange] {
        exchange->preparingReply = true;
        exchange->requestTimer->stop();
        exchange->replyDescriptor = ::fcntl(int(exchange->socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    };
    if (request.method == u"GET" && request.path == u"/health" && m_hooks.refreshCapturesInBackground) {
        prepareReply();
        afterRefresh([this, exchange] {
            if (!exchange->closed)
                respond(exchange, healthReply());
        });
    } else if (request.method == u"POST" && request.path == u"/capture") {
        // From here the capture's write decides when it is answered.
        prepareReply();
        saveQueued(exchange, std::move(request.body));
    } else {
        respond(exchange, route(request));
    }
    if (length >= largeBodyBytes) {
        // The body and what was parsed from it are gone by now, but the C
        // library keeps freed blocks of this size for itself: hand them back,
        // so that a few huge posts do not hold hundreds of megabytes for good.
        QMetaObject::invokeMethod(
            this, [] { ::malloc_trim(0); }, Qt::QueuedConnection);
    }
}

void CaptureServer::respond(const std::shared_ptr<Exchange> &exchange, const QByteArray &reply)
{
    exchange->answered = true;
    exchange->requestTimer->stop();
    if (exchange->peerEnded) {
        // Our side ends with the reply; the peer has nothing more to send.
        sendAll(exchange->replyDescriptor, reply);
        ::shutdown(exchange->replyDescriptor, SHUT_WR);
        finish(exchange);
        return;
    }
    QTcpSocket *socket = exchange->socket;
    socket->write(reply);
    socket->flush();

    // Once the reply is out, end our side only: the peer reads the reply and
    // then end of stream, while whatever it still sends is drained, not refused.
    auto halfClose = [this, exchange] {
        if (exchange->closed || exchange->halfClosed || exchange->socket->bytesToWrite() > 0)
            return;
        exchange->halfClosed = true;
        ::shutdown(int(exchange->socket->socketDescriptor()), SHUT_WR);
        auto *linger = new QTimer(exchange->socket);
        linger->setSingleShot(true);
        connect(linger, &QTimer::timeout, exchange->socket, [this, exchange] { finish(exchange); });
        linger->start(m_limits.lingerTimeout);
    };
    if (socket->bytesToWrite() > 0)
        connect(socket, &QTcpSocket::bytesWritten, socket, halfClose);
    else
        halfClose();
}

void CaptureServer::finish(const std::shared_ptr<Exchange> &exchange)
{
    if (exchange->closed)
        return;
    exchange->closed = true;
    if (exchange->replyDescriptor >= 0)
        ::close(std::exchange(exchange->replyDescriptor, -1));
    exchange->buffer = QByteArray();
    exchange->body = QByteArray();
    QTcpSocket *socket = exchange->socket;
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
    m_exchanges.remove(exchange);
    --m_openConnections;
    // Connections that waited while every place was taken, if any.
    if (m_listener && m_listener->hasPendingConnections())
        QMetaObject::invokeMethod(this, &CaptureServer::acceptConnections, Qt::QueuedConnection);
}

std::optional<QByteArray> CaptureServer::refusal(const HTTPRequestHead &head) const
{
    // Only names that resolve to this machine: a page served from another name
    // that rebinds to 127.0.0.1 carries its own name here.
    const QString port = QString::number(m_port);
    const QStringList hosts = head.values(QStringLiteral("host"));
    const bool hostAllowed = hosts.size() == 1
                             && (hosts.first() == QStringLiteral("127.0.0.1:") + port
                                 || hosts.first().compare(QStringLiteral("localhost:") + port, Qt::CaseInsensitive) == 0);
    if (!hostAllowed)
        return forbidden();
    const QStringList origins = head.values(QStringLiteral("origin"));
    for (const QString &origin : origins) {
        if (!isExtensionOrigin(origin))
            return forbidden();
    }
    // A page's <img> or <script> sends no Origin, but its browser says that
    // the request comes from another site; an extension's own requests say
    // "none" or nothing.
    const QStringList fetchSites = head.values(QStringLiteral("sec-fetch-site"));
    for (const QString &site : fetchSites) {
        const QString from = site.trimmed();
        if (from.compare(QLatin1String("cross-site"), Qt::CaseInsensitive) == 0
            || from.compare(QLatin1String("same-site"), Qt::CaseInsensitive) == 0)
            return forbidden();
    }
    if (head.contentLength < 0)
        return httpResponse(statusBadRequest, QStringLiteral(R"({"error":"invalid Content-Length"})"));
    if (head.contentLength > m_limits.maxBodyBytes)
        return tooLarge();
    return std::nullopt;
}

QByteArray CaptureServer::route(const HTTPRequest &request)
{
    if (request.method == u"OPTIONS")
        return httpResponse(QStringLiteral("204 No Content"));
    if (request.method == u"GET" && request.path == u"/health")
        return healthReply();
    return httpResponse(QStringLiteral("404 Not Found"), QStringLiteral(R"({"error":"not found"})"));
}

void CaptureServer::scheduleRefresh()
{
    if (m_hooks.refreshCapturesInBackground) {
        // Posted, so every post saved in this turn shares the re-read.
        QMetaObject::invokeMethod(this, &CaptureServer::startBackgroundRefresh, Qt::QueuedConnection);
        return;
    }
    if (m_refreshPending)
        return;
    m_refreshPending = true;
    // Posted, so every post that arrived in this turn of the event loop is in
    // the database before the one re-read; a re-read of a large library costs
    // the same for one new row as for ten.
    QMetaObject::invokeMethod(this, &CaptureServer::refreshIfPending, Qt::QueuedConnection);
}

void CaptureServer::refreshIfPending()
{
    if (!std::exchange(m_refreshPending, false))
        return;
    if (m_hooks.refreshCaptures)
        m_hooks.refreshCaptures();
}

void CaptureServer::afterRefresh(std::function<void()> then)
{
    if (!m_hooks.refreshCapturesInBackground) {
        refreshIfPending();
        then();
        return;
    }
    if (m_refreshedCaptures >= m_savedCaptures) {
        then();
        return;
    }
    m_refreshWaiters.push_back({m_savedCaptures, std::move(then)});
    startBackgroundRefresh();
}

void CaptureServer::startBackgroundRefresh()
{
    // One re-read at a time; the one running starts the next when it ends.
    if (m_refreshRunning || m_refreshedCaptures >= m_savedCaptures || !m_hooks.refreshCapturesInBackground)
        return;
    refreshInBackground();
}

QCoro::Task<void> CaptureServer::refreshInBackground()
{
    m_refreshRunning = true;
    const quint64 covers = m_savedCaptures;
    const QPointer<CaptureServer> alive(this);
    try {
        auto refresh = m_hooks.refreshCapturesInBackground();
        co_await refresh;
    } catch (...) {
        // The store reports its own failures; the waiters are answered with the list as it stands.
    }
    if (!alive)
        co_return;
    m_refreshRunning = false;
    m_refreshedCaptures = std::max(m_refreshedCaptures, covers);
    // In the order they came: health answers and hand-offs to the ingest.
    std::vector<std::function<void()>> ready;
    for (auto it = m_refreshWaiters.begin(); it != m_refreshWaiters.end();) {
        if (it->needs <= m_refreshedCaptures) {
            ready.push_back(std::move(it->then));
            it = m_refreshWaiters.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto &then : ready)
        then();
    if (alive)
        startBackgroundRefresh();
}

QByteArray CaptureServer::healthReply()
{
    // The count includes every capture already answered as saved.
    refreshIfPending();
    const qsizetype count = m_hooks.captureCount ? m_hooks.captureCount() : 0;
    return httpResponse(statusOK, QStringLiteral(R"({"status":"ok","app":"vorn","captures":%1})").arg(count));
}

CaptureServer::PostedCapture CaptureServer::readPost(QByteArray body)
{
    // Only the four members are kept; the body and the parsed document, which
    // may hold up to the body cap, are released before anything is written.
    std::optional<QString> textMember;
    std::optional<QString> url;
    std::optional<QString> title;
    std::optional<QString> pageText;
    {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(std::exchange(body, QByteArray()), &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject())
            return {std::nullopt, httpResponse(statusBadRequest, QStringLiteral(R"({"error":"invalid JSON"})"))};
        const QJsonObject object = document.object();
        textMember = stringMember(object, QStringLiteral("text"));
        url = stringMember(object, QStringLiteral("url"));
        title = stringMember(object, QStringLiteral("title"));
        pageText = stringMember(object, QStringLiteral("pageText"));
    }

    const QString text = textMember ? Text::trimmed(*textMember) : QString();
    textMember.reset();
    if (url)
        url = Text::trimmed(*url);
    if (text.isEmpty() && (!url || url->isEmpty()))
        return {std::nullopt, httpResponse(statusBadRequest, QStringLiteral(R"({"error":"text or url required"})"))};

    // The capture is complete before it is written: link, title and page text
    // go in with the row, so no crash or failed write can leave a row that
    // lacks them and stays pending for ever.
    Capture capture(text.isEmpty() ? *url : text, Capture::Kind::rawText);
    capture.status = Capture::Status::pending;
    if (url && !url->isEmpty())
        capture.sourceURL = *url;
    if (title && !title->isEmpty())
        capture.pageTitle = Capture::boundedTitle(*title);
    // Counting stops at the threshold and the cut reads only the characters it
    // keeps, so a page text of megabytes costs no more than a short one.
    if (pageText && Text::hasAtLeastGraphemes(*pageText, pageTextMinimum))
        capture.pageText = Text::graphemePrefix(*pageText, pageTextMaximum);
    return {std::move(capture), {}};
}

QCoro::Task<void> CaptureServer::saveQueued(std::shared_ptr<Exchange> exchange, QByteArray body)
{
    PostedCapture posted = readPost(std::move(body));
    if (!posted.capture) {
        respond(exchange, posted.refusal);
        co_return;
    }
    const QPointer<CaptureServer> alive(this);
    // A capture that is not in the database is never reported as saved: the
    // extension keeps it and the user can try again.
    std::optional<QByteArray> failure;
    if (!m_hooks.saveCapture) {
        failure = couldNotSave(std::runtime_error("no store to save into"));
    } else {
        try {
            auto writing = m_hooks.saveCapture(*posted.capture);
            co_await writing;
        } catch (const std::exception &error) {
            failure = couldNotSave(error);
        }
    }
    // The server went away while the write ran: its connections went with it.
    if (!alive)
        co_return;
    const QByteArray reply = failure ? *failure : captureSaved(std::move(*posted.capture));
    // A peer that left (or was dropped) meanwhile still has its capture saved.
    if (!exchange->closed)
        respond(exchange, reply);
}

QByteArray CaptureServer::captureSaved(Capture capture)
{
    ++m_savedCaptures;
    scheduleRefresh();

    if (m_hooks.captureCreated)
        m_hooks.captureCreated(capture.sourceURL.has_value());
    if (m_hooks.processCapture) {
        // Queued, so the ingest starts only after the reply has gone to the
        // connection, and only once the store holds the capture.
        QMetaObject::invokeMethod(
            this,
            [this, process = m_hooks.processCapture, capture = std::move(capture)]() mutable {
                afterRefresh([process, capture = std::move(capture)] { process(capture); });
            },
            Qt::QueuedConnection);
    }
    return httpResponse(statusOK, QStringLiteral(R"({"saved":true})"));
}

QByteArray CaptureServer::httpResponse(const QString &status, const std::optional<QString> &body)
{
    const QByteArray content = body ? body->toUtf8() : QByteArray();
    QByteArray reply;
    reply.reserve(220 + content.size());
    reply += "HTTP/1.1 " + status.toUtf8() + "\r\n";
    reply += "Access-Control-Allow-Origin: *\r\n";
    reply += "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n";
    reply += "Access-Control-Allow-Headers: Content-Type\r\n";
    reply += "Content-Type: application/json\r\n";
    reply += "Content-Length: " + QByteArray::number(content.size()) + "\r\n";
    reply += "Connection: close\r\n\r\n";
    reply += content;
    return reply;
}
