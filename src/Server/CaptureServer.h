#pragma once

#include "Models/Capture.h"
#include "Server/HTTPRequest.h"

#include <QObject>

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;

// The loopback HTTP/1.1 server that the browser extension posts captures to.
// One request per connection; everything runs on the thread that owns it (the
// main thread in the application) but the insert of a posted capture, which
// the store runs on the database's write queue ahead of the ingest's writes:
// the reply waits for it, the thread does not.
class CaptureServer : public QObject {
    Q_OBJECT

public:
    static constexpr quint16 defaultPort = 7434;

    // Bounds that keep a misbehaving or hostile peer from holding memory or
    // connections. Tests shorten the times.
    struct Limits {
        qsizetype maxHeadBytes = 64 * 1024;
        qint64 maxBodyBytes = 16 * 1024 * 1024;
        // A connection whose head has not arrived by then is closed without a
        // reply: the extension sends its head at once, a trickling peer is an attack.
        std::chrono::milliseconds headTimeout{3000};
        // A connection that has not completed its request by then is closed without a reply.
        std::chrono::milliseconds requestTimeout{15000};
        // After a reply the server stops sending and drains what the peer still
        // sends, so that unread bytes never turn the close into a reset that
        // could destroy the reply in flight; this bounds how long it waits.
        std::chrono::milliseconds lingerTimeout{2000};
        // At this many open connections a new one takes the place of the
        // oldest that has not yet sent its head (else the oldest already
        // answered, else the oldest still sending its body), so idle or slow
        // peers can never keep a request from being served.
        int maxConnections = 64;
    };

    // What the server needs of the rest of the application, wired by the
    // application delegate. An unset hook is skipped, but for saveCapture.
    struct Hooks {
        // Stores a posted capture, awaited (the store's queued insert); throws
        // when it was not stored. Unset, every post is answered "could not
        // save": a capture is never reported saved that was not.
        std::function<QCoro::Task<void>(Capture)> saveCapture;
        // The number of captures in the store's published list (health check).
        std::function<qsizetype()> captureCount;
        // Re-reads the store's list after captures were inserted. Posts handled
        // in the same turn of the event loop share one re-read, which runs
        // before anything else can look at the list: before the next health
        // answer and before the captures are handed to the ingest.
        std::function<void()> refreshCaptures;
        // The same re-read, awaited rather than waited for; used instead of
        // refreshCaptures when set. Health answers and hand-offs to the ingest
        // wait for the re-read that covers every capture saved before them,
        // while the thread goes on serving.
        std::function<QCoro::Task<void>()> refreshCapturesInBackground;
        // Sends the capture-created analytics event (source "browser_extension").
        std::function<void(bool hasURL)> captureCreated;
        // Hands the completed capture to the ingest; called after the reply has
        // been handed to the connection, and not waited for.
        std::function<void(const Capture &)> processCapture;
    };

    // port 0 picks a free port (tests); the Host check then uses the chosen one.
    explicit CaptureServer(quint16 port = defaultPort, QObject *parent = nullptr);
    CaptureServer(quint16 port, const Limits &limits, QObject *parent = nullptr);
    ~CaptureServer() override;

    void setHooks(Hooks hooks);

    // Starts listening on 127.0.0.1. A failure writes one line to standard
    // error and leaves the server without a listener; returns whether it listens.
    bool start();
    // Cancels the listener (termination). Connections already open finish.
    void stop();

    bool isListening() const;
    // The port being listened on (the configured one until started).
    quint16 port() const;
    int openConnectionCount() const { return m_openConnections; }

    // The refusal for a request whose head fails the safety checks (wrong Host,
    // a web page's Origin, a negative or too large Content-Length); absent when it passes.
    std::optional<QByteArray> refusal(const HTTPRequestHead &head) const;

    // "HTTP/1.1 <status>", the six header lines in order, the body without newline.
    static QByteArray httpResponse(const QString &status, const std::optional<QString> &body = std::nullopt);

private:
    struct Exchange;

    void acceptConnections();
    void receive(const std::shared_ptr<Exchange> &exchange);
    void respond(const std::shared_ptr<Exchange> &exchange, const QByteArray &reply);
    void finish(const std::shared_ptr<Exchange> &exchange);
    bool evictOne();
    // A posted capture as it will be stored, or the reply that refuses it.
    struct PostedCapture {
        std::optional<Capture> capture;
        QByteArray refusal;
    };
    PostedCapture readPost(QByteArray body);
    // The reply to a complete request that passed the safety checks and is
    // answered at once: a preflight, the health check, anything unknown. A
    // posted capture is answered by saveQueued, once its write is done.
    QByteArray route(const HTTPRequest &request);
    QCoro::Task<void> saveQueued(std::shared_ptr<Exchange> exchange, QByteArray body);
    // After the insert: the shared re-read, the event, the hand-off to the ingest.
    QByteArray captureSaved(Capture capture);
    QByteArray healthReply();
    void scheduleRefresh();
    void refreshIfPending();
    // Runs `then` once the store's list holds every capture saved so far.
    void afterRefresh(std::function<void()> then);
    void startBackgroundRefresh();
    QCoro::Task<void> refreshInBackground();

    quint16 m_port;
    Limits m_limits;
    Hooks m_hooks;
    std::unique_ptr<QTcpServer> m_listener;
    // Open connections, oldest first.
    std::list<std::shared_ptr<Exchange>> m_exchanges;
    int m_openConnections = 0;
    bool m_refreshPending = false;
    // With a background re-read: captures saved so far, how many of them the
    // latest finished re-read covers, and who waits for a later one.
    quint64 m_savedCaptures = 0;
    quint64 m_refreshedCaptures = 0;
    bool m_refreshRunning = false;
    struct RefreshWaiter {
        quint64 needs;
        std::function<void()> then;
    };
    std::list<RefreshWaiter> m_refreshWaiters;
};
