#include "Server/CaptureServer.h"

#include "Models/CaptureRecord.h"
#include "Models/DatabaseSetup.h"
#include "Models/Store.h"
#include "Platform/WorkerTask.h"
#include "support/HttpTestServer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>
#include <QThreadPool>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The reply bytes as the extension expects them, written out independently of the server.
QByteArray expectedReply(const char *status, const QByteArray &body = {})
{
    return QByteArray("HTTP/1.1 ") + status
           + "\r\nAccess-Control-Allow-Origin: *"
             "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS"
             "\r\nAccess-Control-Allow-Headers: Content-Type"
             "\r\nContent-Type: application/json"
             "\r\nContent-Length: "
           + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

const QByteArray savedReply = expectedReply("200 OK", R"({"saved":true})");
const QByteArray invalidJSONReply = expectedReply("400 Bad Request", R"({"error":"invalid JSON"})");
const QByteArray textOrURLReply = expectedReply("400 Bad Request", R"({"error":"text or url required"})");
const QByteArray notFoundReply = expectedReply("404 Not Found", R"({"error":"not found"})");
const QByteArray forbiddenReply = expectedReply("403 Forbidden", R"({"error":"forbidden"})");
const QByteArray tooLargeReply = expectedReply("413 Payload Too Large", R"({"error":"too large"})");
const QByteArray couldNotSaveReply = expectedReply("500 Internal Server Error", R"({"error":"could not save"})");

// A raw TCP client on 127.0.0.1, used from a thread of its own while the test's
// main thread runs the server's event loop.
class RawClient {
public:
    explicit RawClient(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;
    ~RawClient() { ::close(m_fd); }

    bool connected() const { return m_connected; }

    void send(const QByteArray &bytes)
    {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += n;
        }
    }
    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }
    // What has arrived and not been read yet, left where it is; no waiting.
    QByteArray peek() const
    {
        char chunk[65536];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 ? QByteArray(chunk, n) : QByteArray();
    }
    // Ends the connection with a reset rather than an orderly close.
    void reset()
    {
        linger option{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        ::close(m_fd);
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0); // closed again, harmlessly, by the destructor
    }

    // Everything the server sends until it ends the stream (or the time runs out).
    QByteArray readToEnd(std::chrono::milliseconds limit = 5s, bool *ended = nullptr)
    {
        QByteArray received;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
                break;
            char chunk[65536];
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                if (ended)
                    *ended = true;
                return received;
            }
            received.append(chunk, n);
        }
        if (ended)
            *ended = false;
        return received;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

qsizetype openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size();
}

// Runs the client's part on its own thread and the event loop here until it is done.
template<typename Fn>
auto whileServing(Fn &&fn)
{
    auto future = std::async(std::launch::async, std::forward<Fn>(fn));
    waitUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, 30000);
    return future.get();
}

// Eight clients post the request posts / 8 times each, at once, while the
// server is served; how many were answered as saved.
int postFromEightClients(quint16 port, const QByteArray &request, int posts)
{
    return whileServing([&] {
        std::atomic<int> ok{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < 8; ++c) {
            clients.emplace_back([&] {
                for (int i = 0; i < posts / 8; ++i) {
                    RawClient client(port);
                    client.send(request);
                    if (client.readToEnd() == savedReply)
                        ++ok;
                }
            });
        }
        for (std::thread &client : clients)
            client.join();
        return ok.load();
    });
}

class CaptureServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The store writes the posts; the hooks below stand in for its list.
        m_store = std::make_unique<Store>(m_dir.filePath(QStringLiteral("data")));
        startServer(shortLimits());
    }

    void TearDown() override
    {
        m_server.reset();
        QCoreApplication::processEvents();
        m_store.reset();
        Database::close();
    }

    // Hooks that save posts through the store and do nothing else.
    CaptureServer::Hooks storeHooks()
    {
        CaptureServer::Hooks hooks;
        hooks.saveCapture = [this](Capture capture) { return m_store->insertQueued(std::move(capture)); };
        return hooks;
    }

    static CaptureServer::Limits shortLimits()
    {
        CaptureServer::Limits limits;
        limits.requestTimeout = 300ms;
        limits.lingerTimeout = 300ms;
        return limits;
    }

    // The store saves the posts; the rest stands in for its list, the
    // analytics and the ingest, and records what the server asked of them.
    CaptureServer::Hooks fixtureHooks()
    {
        CaptureServer::Hooks hooks = storeHooks();
        hooks.captureCount = [this] { return m_storeCount; };
        hooks.refreshCaptures = [this] {
            ++m_refreshes;
            m_storeCount = qsizetype(allCaptures().size());
        };
        hooks.captureCreated = [this](bool hasURL) { m_createdEvents.append(hasURL); };
        hooks.processCapture = [this](const Capture &capture) {
            m_processed.append(capture);
            m_storeCountAtHandOff.append(m_storeCount);
        };
        return hooks;
    }

    void startServer(const CaptureServer::Limits &limits)
    {
        m_server = std::make_unique<CaptureServer>(0, limits);
        m_server->setHooks(fixtureHooks());
        ASSERT_TRUE(m_server->start());
        ASSERT_NE(m_server->port(), 0);
    }

    QByteArray host() const { return "Host: 127.0.0.1:" + QByteArray::number(m_server->port()) + "\r\n"; }

    QByteArray post(const QByteArray &body, const QByteArray &extraFields = {}) const
    {
        return "POST /capture HTTP/1.1\r\n" + host() + extraFields + "Content-Type: application/json\r\nContent-Length: "
               + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

    // Sends the pieces with a pause between them and returns everything the server answered.
    QByteArray ask(const QList<QByteArray> &pieces, std::chrono::milliseconds pause = 0ms, bool endWriting = false)
    {
        const quint16 port = m_server->port();
        return whileServing([=] {
            RawClient client(port);
            for (qsizetype i = 0; i < pieces.size(); ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(pause);
                client.send(pieces.at(i));
            }
            if (endWriting)
                client.shutdownWrite();
            return client.readToEnd();
        });
    }
    QByteArray ask(const QByteArray &request) { return ask(QList<QByteArray>{request}); }

    // A slow read of the table, off the calling thread.
    static QCoro::Task<void> slowReRead(int &refreshes, qsizetype &storeCount)
    {
        ++refreshes;
        auto reading = runOnWorker(*QThreadPool::globalInstance(), [] {
            std::this_thread::sleep_for(150ms);
            return qsizetype(allCaptures().size());
        });
        storeCount = co_await reading;
    }

    static std::vector<Capture> allCaptures()
    {
        return Database::pool()->read([](Connection &connection) {
            return CaptureRecord::fetchAll(connection, CaptureRecord::selectAllColumns());
        });
    }

    QTemporaryDir m_dir;
    std::unique_ptr<Store> m_store;
    std::unique_ptr<CaptureServer> m_server;
    qsizetype m_storeCount = 0;
    int m_refreshes = 0;
    QList<qsizetype> m_storeCountAtHandOff;
    QList<bool> m_createdEvents;
    QList<Capture> m_processed;
};

TEST_F(CaptureServerTest, AnswersEveryRowOfTheProtocolByteExactly)
{
    m_storeCount = 42;
    const QByteArray h = host();
    struct Row {
        const char *name;
        QByteArray request;
        QByteArray reply;
    };
    const Row rows[] = {
        {"preflight", "OPTIONS /capture HTTP/1.1\r\n" + h + "\r\n", expectedReply("204 No Content")},
        {"preflight on any path", "OPTIONS /anything/else?x=1 HTTP/1.1\r\n" + h + "\r\n", expectedReply("204 No Content")},
        {"health", "GET /health HTTP/1.1\r\n" + h + "\r\n", expectedReply("200 OK", R"({"status":"ok","app":"vorn","captures":42})")},
        {"body not JSON", post("text=hello"), invalidJSONReply},
        {"JSON array", post(R"(["text","hello"])"), invalidJSONReply},
        {"JSON scalar", post(R"("hello")"), invalidJSONReply},
        {"no Content-Length", "POST /capture HTTP/1.1\r\n" + h + "\r\n" + R"({"text":"hi"})", invalidJSONReply},
        {"chunked without Content-Length",
         "POST /capture HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\nd\r\n{\"text\":\"hi\"}\r\n0\r\n\r\n", invalidJSONReply},
        {"neither text nor url", post(R"({"title":"T"})"), textOrURLReply},
        {"url of blanks only", post(R"({"url":"   ","text":" \n "})"), textOrURLReply},
        {"members that are not text", post(R"({"text":5,"url":["https://a.example"]})"), textOrURLReply},
        {"lower-case method", "get /health HTTP/1.1\r\n" + h + "\r\n", notFoundReply},
        {"trailing slash", "GET /health/ HTTP/1.1\r\n" + h + "\r\n", notFoundReply},
        {"query string", "GET /health?x=1 HTTP/1.1\r\n" + h + "\r\n", notFoundReply},
        {"GET on the capture path", "GET /capture HTTP/1.1\r\n" + h + "\r\n", notFoundReply},
        {"lower-case post", "post /capture HTTP/1.1\r\n" + h + "Content-Length: 12\r\n\r\n{\"text\":\"x\"}", notFoundReply},
        {"unknown path", "DELETE /captures/1 HTTP/1.1\r\n" + h + "\r\n", notFoundReply},
        {"accepted", post(R"({"text":"a thought"})"), savedReply},
        {"Content-Length in any case with blanks",
         "POST /capture HTTP/1.1\r\n" + h + "content-LENGTH: \t15 \r\n\r\n" + R"({"text":"case"})", savedReply},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ask(row.request), row.reply);
    }
    EXPECT_EQ(allCaptures().size(), 2u);
}

TEST_F(CaptureServerTest, WaitsForSplitHeadsAndBodiesAndReadsOneRequestOnly)
{
    const QByteArray request = post(R"({"text":"split over reads","url":"https://example.com/a"})");
    const qsizetype headEnd = request.indexOf("\r\n\r\n");
    // Cuts inside the request line, inside the CR LF CR LF, and inside the body.
    const QList<QByteArray> pieces = {request.left(3), request.mid(3, headEnd - 1), request.mid(headEnd + 2, 5),
                                      request.mid(headEnd + 7, 10), request.mid(headEnd + 17)};
    EXPECT_EQ(ask(pieces, 30ms), savedReply);

    // A second request on the same connection is never read; bytes past the body are ignored.
    const QByteArray twice = post(R"({"text":"first"})") + post(R"({"text":"second"})");
    EXPECT_EQ(ask(twice), savedReply);

    const auto captures = allCaptures();
    ASSERT_EQ(captures.size(), 2u);
    QStringList raws;
    for (const Capture &capture : captures)
        raws.append(capture.raw);
    raws.sort();
    EXPECT_EQ(raws, (QStringList{QStringLiteral("first"), QStringLiteral("split over reads")}));
}

TEST_F(CaptureServerTest, PeerThatStopsBeforeTheRequestIsCompleteGetsNoReply)
{
    const QByteArray request = post(R"({"text":"never finished"})");
    struct Row {
        const char *name;
        QByteArray sent;
    };
    const Row rows[] = {
        {"body short of its length", request.left(request.size() - 3)},
        {"head without its end", "GET /health HTTP/1.1\r\n" + host()},
        {"request line without blank", "GARBAGE\r\n" + host() + "\r\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ask({row.sent}, 0ms, /*endWriting=*/true), QByteArray());
    }
    EXPECT_TRUE(allCaptures().empty());
    EXPECT_TRUE(waitUntil([&] { return m_server->openConnectionCount() == 0; }));
}

// A client that ends its sending side once the request is out (`nc -N`, some
// scripts) still reads the whole reply, also one that waits for the capture's
// write or the store's re-read.
TEST_F(CaptureServerTest, AnswersAPeerThatEndsItsSendingSideAfterTheRequest)
{
    const QByteArray health = "GET /health HTTP/1.1\r\n" + host() + "\r\n";
    struct Row {
        const char *name;
        QByteArray request;
        QByteArray reply;
    };
    const Row rows[] = {
        {"post", post(R"({"text":"sent, then the sending side ended"})"), savedReply},
        {"post that is not JSON", post("text=hello"), invalidJSONReply},
        {"health", health, expectedReply("200 OK", R"({"status":"ok","app":"vorn","captures":1})")},
        {"preflight", "OPTIONS /capture HTTP/1.1\r\n" + host() + "\r\n", expectedReply("204 No Content")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ask({row.request}, 0ms, /*endWriting=*/true), row.reply);
    }
    // The same with the store's re-read in the background before the answers.
    CaptureServer::Hooks hooks = storeHooks();
    hooks.captureCount = [this] { return m_storeCount; };
    hooks.refreshCapturesInBackground = [this] { return slowReRead(m_refreshes, m_storeCount); };
    m_server->setHooks(hooks);
    EXPECT_EQ(ask({post(R"({"text":"second"})")}, 0ms, true), savedReply);
    EXPECT_EQ(ask({health}, 0ms, true), expectedReply("200 OK", R"({"status":"ok","app":"vorn","captures":2})"));
    EXPECT_EQ(allCaptures().size(), 2u);
    EXPECT_TRUE(waitUntil([&] { return m_server->openConnectionCount() == 0; }));
}

TEST_F(CaptureServerTest, StoresTheCaptureAsPosted)
{
    // Decomposed "é": two UTF-16 units, one user-perceived character.
    const QString e = QStringLiteral("e\u0301");
    const QString page200 = e.repeated(200);
    const QString page201 = e.repeated(201);
    const QString page30000 = e.repeated(30000);
    const QString pageHuge = e.repeated(3'000'000);
    struct Row {
        const char *name;
        QJsonObject posted;
        QString raw;
        std::optional<QString> sourceURL;
        std::optional<QString> pageTitle;
        std::optional<QString> pageText;
    };
    const Row rows[] = {
        {"thought with blanks around it", {{"text", "  a short thought \n"}}, "a short thought", std::nullopt, std::nullopt, std::nullopt},
        {"link only", {{"url", " https://example.com/x "}}, "https://example.com/x", "https://example.com/x", std::nullopt, std::nullopt},
        {"text and link", {{"text", "quote"}, {"url", "https://example.com/y"}, {"title", "Page"}}, "quote", "https://example.com/y", "Page", std::nullopt},
        {"empty title", {{"text", "t1"}, {"title", ""}}, "t1", std::nullopt, std::nullopt, std::nullopt},
        {"title of blanks kept as posted", {{"text", "t2"}, {"title", "   "}}, "t2", std::nullopt, "   ", std::nullopt},
        {"title not text", {{"text", "t3"}, {"title", 7}}, "t3", std::nullopt, std::nullopt, std::nullopt},
        {"page text of 200 characters dropped", {{"text", "p200"}, {"pageText", page200}}, "p200", std::nullopt, std::nullopt, std::nullopt},
        {"page text of 201 characters kept whole", {{"text", "p201"}, {"pageText", page201}}, "p201", std::nullopt, std::nullopt, page201},
        {"page text of 30000 characters cut", {{"text", "p30000"}, {"pageText", page30000}}, "p30000", std::nullopt, std::nullopt, e.repeated(20000)},
        {"page text of megabytes cut", {{"text", "huge"}, {"pageText", pageHuge}}, "huge", std::nullopt, std::nullopt, e.repeated(20000)},
        {"other members ignored", {{"text", "t4"}, {"tags", QJsonArray{"x"}}, {"status", "extracted"}}, "t4", std::nullopt, std::nullopt, std::nullopt},
        // The capture handed to the ingest is the one stored: cut where it was taken.
        {"title of megabytes cut", {{"text", "t5"}, {"title", QString(3'000'000, u'T')}}, "t5", std::nullopt, QString(Capture::titleMaximum, u'T'), std::nullopt},
        {"title of megabytes of characters of two units cut", {{"text", "t6"}, {"title", e.repeated(1'000'000)}}, "t6", std::nullopt, e.repeated(Capture::titleMaximum), std::nullopt},
        {"title of one character of endless marks cut", {{"text", "t7"}, {"title", "e" + QString(1'000'000, QChar(0x0301))}}, "t7", std::nullopt, "e" + QString(Capture::titleMaximumUnits - 1, QChar(0x0301)), std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const qsizetype processedBefore = m_processed.size();
        const qsizetype eventsBefore = m_createdEvents.size();
        ASSERT_EQ(ask(post(QJsonDocument(row.posted).toJson(QJsonDocument::Compact))), savedReply);

        ASSERT_TRUE(waitUntil([&] { return m_processed.size() == processedBefore + 1; }));
        const Capture handed = m_processed.last();
        const auto stored = Database::pool()->read([&](Connection &c) { return CaptureRecord::fetchOne(c, handed.id); });
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored, handed);
        EXPECT_EQ(stored->raw, row.raw);
        EXPECT_EQ(stored->sourceURL, row.sourceURL);
        EXPECT_EQ(stored->pageTitle, row.pageTitle);
        EXPECT_EQ(stored->pageText, row.pageText);
        EXPECT_EQ(stored->status, Capture::Status::pending);
        EXPECT_EQ(stored->kind, Capture::Kind::rawText);
        EXPECT_TRUE(stored->tags.isEmpty());
        EXPECT_FALSE(stored->title || stored->principle || stored->embedding || stored->extractedBy);
        EXPECT_EQ(stored->timesReferenced, 0);
        EXPECT_FALSE(stored->isImported);
        ASSERT_EQ(m_createdEvents.size(), eventsBefore + 1);
        EXPECT_EQ(m_createdEvents.last(), row.sourceURL.has_value());
    }
    // The store was re-read once per capture, right after its insert.
    EXPECT_EQ(m_refreshes, int(std::size(rows)));
    EXPECT_EQ(allCaptures().size(), std::size(rows));
}

TEST_F(CaptureServerTest, HandsTheCaptureToTheIngestOnlyAfterTheReplyWasSent)
{
    RawClient client(m_server->port());
    ASSERT_TRUE(client.connected());
    QByteArray arrivedAtHandOff;
    CaptureServer::Hooks hooks = fixtureHooks();
    hooks.processCapture = [&client, &arrivedAtHandOff, process = hooks.processCapture](const Capture &capture) {
        arrivedAtHandOff = client.peek();
        process(capture);
    };
    m_server->setHooks(hooks);

    client.send(post(R"({"text":"later"})"));
    ASSERT_TRUE(waitUntil([&] { return m_processed.size() == 1; }));
    EXPECT_EQ(arrivedAtHandOff, savedReply) << "the ingest got the capture before the reply went out";
    EXPECT_EQ(m_createdEvents, QList<bool>{false});
    EXPECT_EQ(m_processed.first().raw, QStringLiteral("later"));
    // The store had re-read the table before the ingest got the capture.
    EXPECT_EQ(m_refreshes, 1);
    EXPECT_EQ(m_storeCountAtHandOff, QList<qsizetype>{1});
}

// Posts that arrive together share the store's re-reads; still, a health
// answer counts every capture already answered as saved, and each capture
// reaches the ingest only once the store holds it.
TEST_F(CaptureServerTest, PostsArrivingTogetherShareReReadsAndAreAllCounted)
{
    const quint16 port = m_server->port();
    // Three clients at once, then the count.
    const int together = whileServing([&] {
        std::vector<std::future<QByteArray>> replies;
        for (int i = 0; i < 3; ++i) {
            const QByteArray request = post(R"({"text":"together )" + QByteArray::number(i) + R"("})");
            replies.push_back(std::async(std::launch::async, [port, request] {
                RawClient client(port);
                client.send(request);
                return client.readToEnd();
            }));
        }
        int saved = 0;
        for (auto &reply : replies)
            saved += reply.get() == savedReply ? 1 : 0;
        return saved;
    });
    EXPECT_EQ(together, 3);
    EXPECT_EQ(ask("GET /health HTTP/1.1\r\n" + host() + "\r\n"),
              expectedReply("200 OK", R"({"status":"ok","app":"vorn","captures":3})"));
    EXPECT_LE(m_refreshes, 3);
    EXPECT_TRUE(waitUntil([&] { return m_processed.size() == 3; }));
    const int refreshesBefore = m_refreshes;

    // From many clients at once over the network: never more re-reads than
    // posts, and the count right after the last answer includes them all.
    constexpr int posts = 24;
    const QByteArray request = post(R"({"text":"burst"})");
    const int saved = postFromEightClients(port, request, posts);
    EXPECT_EQ(saved, posts);
    EXPECT_EQ(ask("GET /health HTTP/1.1\r\n" + host() + "\r\n"),
              expectedReply("200 OK", R"({"status":"ok","app":"vorn","captures":)" + QByteArray::number(3 + posts) + "}"));
    EXPECT_LE(m_refreshes, refreshesBefore + posts);
    EXPECT_TRUE(waitUntil([&] { return m_processed.size() == 3 + posts; }));
    for (qsizetype i = 0; i < m_processed.size(); ++i)
        EXPECT_GE(m_storeCountAtHandOff.at(i), i + 1) << "hand-off " << i << " came before the store held its capture";
}

// A post's insert runs on the database's write queue: while the writer is busy
// the server goes on answering others, and the post's reply waits for its own
// write. A peer that leaves meanwhile still has its capture saved and handed on.
TEST_F(CaptureServerTest, AnswersOthersWhileAPostWaitsForTheWriter)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    Database::writeQueue().start([released, &holding] {
        Database::pool()->write([&](Connection &) {
            holding = true;
            // Let go by itself in the end, so a server that waits here cannot hang the test.
            released.wait_for(10s);
        });
    });
    while (!holding)
        std::this_thread::yield();

    const quint16 port = m_server->port();
    const QByteArray kept = post(R"({"text":"kept waiting"})");
    const QByteArray left = post(R"({"text":"left early"})");
    auto poster = std::async(std::launch::async, [port, kept] {
        RawClient client(port);
        client.send(kept);
        return client.readToEnd(15s);
    });
    std::promise<void> leave;
    auto leaver = std::async(std::launch::async, [port, left, leaving = leave.get_future()]() mutable {
        RawClient client(port);
        client.send(left);
        leaving.wait();
        client.reset();
    });
    // Whatever fails below, no helper thread is left waiting.
    const auto letGo = qScopeGuard([&] {
        for (std::promise<void> *promise : {&leave, &release}) {
            try {
                promise->set_value();
            } catch (const std::future_error &) {
            }
        }
    });
    // Both posts are in and waiting for the writer; one peer leaves, and
    // health and OPTIONS are answered meanwhile.
    ASSERT_TRUE(waitUntil([&] { return m_server->openConnectionCount() == 2; }));
    QTest::qWait(300);
    leave.set_value();
    EXPECT_EQ(ask("GET /health HTTP/1.1\r\n" + host() + "\r\n"),
              expectedReply("200 OK", R"({"status":"ok","app":"vorn","captures":0})"));
    EXPECT_EQ(ask("OPTIONS / HTTP/1.1\r\n" + host() + "\r\n"), expectedReply("204 No Content"));
    EXPECT_EQ(poster.wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(m_processed.isEmpty());

    leaver.get();
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return poster.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(poster.get(), savedReply);
    ASSERT_TRUE(waitUntil([&] { return m_processed.size() == 2; }));
    QStringList raws;
    for (const Capture &capture : allCaptures())
        raws.append(capture.raw);
    raws.sort();
    EXPECT_EQ(raws, (QStringList{QStringLiteral("kept waiting"), QStringLiteral("left early")}));
    EXPECT_EQ(m_createdEvents.size(), 2);
}

// With the store's re-read run in the background, a health answer still
// counts every capture answered as saved before it was asked, and each capture
// reaches the ingest only once the store holds it; the server answers other
// requests while a re-read runs, and posts arriving together share re-reads.
TEST_F(CaptureServerTest, BackgroundReReadsCoverEverySavedCaptureBeforeHealthAndHandOff)
{
    CaptureServer::Hooks hooks = storeHooks();
    hooks.captureCount = [this] { return m_storeCount; };
    hooks.refreshCapturesInBackground = [this] { return slowReRead(m_refreshes, m_storeCount); };
    hooks.processCapture = [this](const Capture &capture) {
        m_processed.append(capture);
        m_storeCountAtHandOff.append(m_storeCount);
    };
    m_server->setHooks(hooks);
    const QByteArray health = "GET /health HTTP/1.1\r\n" + host() + "\r\n";

    EXPECT_EQ(ask(post(R"({"text":"first"})")), savedReply);
    EXPECT_EQ(ask(health), expectedReply("200 OK", R"({"status":"ok","app":"vorn","captures":1})"));

    // A second post: while its re-read runs, OPTIONS is answered at once.
    EXPECT_EQ(ask(post(R"({"text":"second"})")), savedReply);
    const quint16 port = m_server->port();
    auto healthAfterSecond = std::async(std::launch::async, [port, health] {
        RawClient client(port);
        client.send(health);
        return client.readToEnd(10s);
    });
    EXPECT_EQ(ask("OPTIONS / HTTP/1.1\r\n" + host() + "\r\n"), expectedReply("204 No Content"));
    ASSERT_TRUE(waitUntil([&] { return healthAfterSecond.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(healthAfterSecond.get(), expectedReply("200 OK", R"({"status":"ok","app":"vorn","captures":2})"));

    // Many clients at once: every reply saved, far fewer re-reads than posts,
    // and every hand-off after the store held its capture.
    constexpr int posts = 24;
    const QByteArray burst = post(R"({"text":"burst"})");
    const int saved = postFromEightClients(port, burst, posts);
    EXPECT_EQ(saved, posts);
    EXPECT_EQ(ask(health), expectedReply("200 OK", R"({"status":"ok","app":"vorn","captures":)" + QByteArray::number(2 + posts) + "}"));
    EXPECT_LT(m_refreshes, 2 + posts);
    ASSERT_TRUE(waitUntil([&] { return m_processed.size() == 2 + posts; }, 10000));
    for (qsizetype i = 0; i < m_processed.size(); ++i)
        EXPECT_GE(m_storeCountAtHandOff.at(i), i + 1) << "hand-off " << i << " came before the store held its capture";
}

TEST_F(CaptureServerTest, ServesOnlyItsOwnHostAndExtensionOrigins)
{
    const QByteArray port = QByteArray::number(m_server->port());
    const QByteArray capture = R"({"text":"from somewhere"})";
    auto request = [&](const QByteArray &method, const QByteArray &fields) {
        const QByteArray body = method == "POST" ? capture : QByteArray();
        const QByteArray path = method == "GET" ? "/health" : "/capture";
        return method + " " + path + " HTTP/1.1\r\n" + fields + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    };
    struct Row {
        const char *name;
        QByteArray fields;
        bool served;
    };
    const Row rows[] = {
        {"no Host", "", false},
        {"another name", "Host: evil.example:" + port + "\r\n", false},
        {"rebinding name", "Host: 127.0.0.1.nip.example:" + port + "\r\n", false},
        {"another port", "Host: 127.0.0.1:" + QByteArray::number(m_server->port() + 1) + "\r\n", false},
        {"no port", "Host: localhost\r\n", false},
        {"two Host fields", "Host: localhost:" + port + "\r\nHost: evil.example\r\n", false},
        {"loopback address", "Host: 127.0.0.1:" + port + "\r\n", true},
        {"localhost", "Host: localhost:" + port + "\r\n", true},
        {"localhost in capitals", "HOST: LocalHost:" + port + "\r\n", true},
        {"web page origin", host() + "Origin: https://evil.example\r\n", false},
        {"opaque origin", host() + "Origin: null\r\n", false},
        {"loopback page origin", host() + "Origin: http://127.0.0.1:" + port + "\r\n", false},
        {"bare extension scheme", host() + "Origin: chrome-extension://\r\n", false},
        {"extension and page origins", host() + "Origin: chrome-extension://abc\r\nOrigin: https://evil.example\r\n", false},
        {"chrome extension", host() + "Origin: chrome-extension://abcdefghijklmnop\r\n", true},
        {"firefox extension", host() + "Origin: moz-extension://0f4c2b0e-1111-2222-3333-444455556666\r\n", true},
        {"safari extension", host() + "Origin: safari-web-extension://ABCDEF\r\n", true},
        // A page's <img src> sends no Origin; its browser names the request's site.
        {"page of another site", host() + "Sec-Fetch-Site: cross-site\r\n", false},
        {"page of a sibling name", host() + "Sec-Fetch-Site: same-site\r\n", false},
        {"another site in capitals", host() + "Sec-Fetch-Site: Cross-Site\r\n", false},
        {"extension and another site", host() + "Sec-Fetch-Site: none\r\nSec-Fetch-Site: cross-site\r\n", false},
        {"extension background request", host() + "Sec-Fetch-Site: none\r\n", true},
        {"extension with its origin", host() + "Origin: chrome-extension://abc\r\nSec-Fetch-Site: none\r\n", true},
    };
    int saved = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray health = expectedReply("200 OK", R"({"status":"ok","app":"vorn","captures":)" + QByteArray::number(m_storeCount) + "}");
        EXPECT_EQ(ask(request("OPTIONS", row.fields)), row.served ? expectedReply("204 No Content") : forbiddenReply);
        EXPECT_EQ(ask(request("GET", row.fields)), row.served ? health : forbiddenReply);
        EXPECT_EQ(ask(request("POST", row.fields)), row.served ? savedReply : forbiddenReply);
        saved += row.served ? 1 : 0;
        EXPECT_EQ(allCaptures().size(), size_t(saved));
    }
}

TEST_F(CaptureServerTest, RefusesOversizedAndNegativeRequests)
{
    // Time enough for 16 MiB on a loaded machine.
    CaptureServer::Limits limits = shortLimits();
    limits.requestTimeout = 20s;
    startServer(limits);
    const QByteArray port = QByteArray::number(m_server->port());
    const QByteArray longField = "X-Filler: " + QByteArray(70 * 1024, 'a') + "\r\n";
    struct Row {
        const char *name;
        QByteArray sent;
        QByteArray reply;
    };
    const Row rows[] = {
        {"head over 64 KiB, still open", "GET /health HTTP/1.1\r\n" + host() + longField, tooLargeReply},
        {"head over 64 KiB, complete", "GET /health HTTP/1.1\r\n" + host() + longField + "\r\n", tooLargeReply},
        {"head just under the bound",
         "GET /health HTTP/1.1\r\n" + host() + "X-Filler: " + QByteArray(60 * 1024, 'b') + "\r\n\r\n",
         expectedReply("200 OK", R"({"status":"ok","app":"vorn","captures":0})")},
        // Refused on the head alone: the client never has to send the 16 MiB.
        {"declared body over 16 MiB", "POST /capture HTTP/1.1\r\n" + host() + "Content-Length: 16777217\r\n\r\n{\"text\":", tooLargeReply},
        // The refusal must survive the peer still sending: the server drains instead of resetting.
        {"declared body over 16 MiB, body streaming",
         "POST /capture HTTP/1.1\r\n" + host() + "Content-Length: 20000000\r\n\r\n" + QByteArray(4 * 1024 * 1024, 'x'), tooLargeReply},
        {"negative Content-Length", "POST /capture HTTP/1.1\r\n" + host() + "Content-Length: -5\r\n\r\n{\"text\":\"x\"}",
         expectedReply("400 Bad Request", R"({"error":"invalid Content-Length"})")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ask(row.sent), row.reply);
    }

    // A body of exactly 16 MiB is taken (and, being no JSON, refused as such).
    QByteArray big = "POST /capture HTTP/1.1\r\n" + host() + "Content-Length: 16777216\r\n\r\n" + QByteArray(16 * 1024 * 1024, ' ');
    EXPECT_EQ(ask(big), invalidJSONReply);
    EXPECT_TRUE(allCaptures().empty());
}

TEST_F(CaptureServerTest, ClosesConnectionsThatDoNotCompleteInTime)
{
    const quint16 port = m_server->port();
    const QByteArray partial = "POST /capture HTTP/1.1\r\n" + host() + "Content-Length: 100\r\n\r\n{\"text\":";
    for (const QByteArray &sent : {QByteArray(), QByteArray("GET /hea"), partial}) {
        SCOPED_TRACE(sent.constData());
        bool ended = false;
        const QByteArray received = whileServing([&] {
            RawClient client(port);
            client.send(sent);
            // Well past the server's 300 ms limit, far short of this wait.
            return client.readToEnd(5s, &ended);
        });
        EXPECT_TRUE(ended);
        EXPECT_EQ(received, QByteArray());
    }
    EXPECT_TRUE(waitUntil([&] { return m_server->openConnectionCount() == 0; }));
}

TEST_F(CaptureServerTest, MakesRoomByDroppingTheOldestUnfinishedConnection)
{
    CaptureServer::Limits limits = shortLimits();
    limits.headTimeout = 20s;
    limits.requestTimeout = 20s;
    limits.maxConnections = 3;
    startServer(limits);
    const quint16 port = m_server->port();

    // A post whose body is still on its way, then two peers that sent nothing.
    const QByteArray body = R"({"text":"kept"})";
    const QByteArray request = post(body);
    RawClient posting(port);
    posting.send(request.left(request.size() - 4));
    ASSERT_TRUE(waitUntil([&] { return m_server->openConnectionCount() == 1; }));
    RawClient idleOlder(port);
    ASSERT_TRUE(waitUntil([&] { return m_server->openConnectionCount() == 2; }));
    RawClient idleNewer(port);
    ASSERT_TRUE(waitUntil([&] { return m_server->openConnectionCount() == 3; }));
    const qsizetype descriptorsBefore = openDescriptors();

    // A fourth peer is served at once: the oldest peer without a head makes room.
    RawClient health(port);
    health.send("GET /health HTTP/1.1\r\n" + host() + "\r\n");
    EXPECT_EQ(whileServing([&] { return health.readToEnd(); }), expectedReply("200 OK", R"({"status":"ok","app":"vorn","captures":0})"));
    bool ended = false;
    EXPECT_EQ(whileServing([&] { return idleOlder.readToEnd(2s, &ended); }), QByteArray());
    EXPECT_TRUE(ended);
    EXPECT_LE(m_server->openConnectionCount(), limits.maxConnections);
    EXPECT_LE(openDescriptors(), descriptorsBefore + 1);

    // The post in progress was kept and completes.
    posting.send(request.right(4));
    EXPECT_EQ(whileServing([&] { return posting.readToEnd(); }), savedReply);
    EXPECT_EQ(allCaptures().size(), 1u);
}

TEST_F(CaptureServerTest, ReadsWhatAPeerSentBeforeDroppingItForRoom)
{
    CaptureServer::Limits limits = shortLimits();
    limits.headTimeout = 20s;
    limits.requestTimeout = 20s;
    limits.maxConnections = 2;
    startServer(limits);
    const quint16 port = m_server->port();
    const QByteArray health = "GET /health HTTP/1.1\r\n" + host() + "\r\n";
    const QByteArray healthReply = expectedReply("200 OK", R"({"status":"ok","app":"vorn","captures":0})");

    // All three are connected and have sent what they will before the server
    // takes in any of them: the first has a whole request, the second nothing.
    RawClient early(port);
    early.send(health);
    RawClient idle(port);
    RawClient late(port);
    late.send(health);

    // Room for the third is made by dropping the idle peer, not the first,
    // whose request had arrived though the server had not read it yet.
    EXPECT_EQ(whileServing([&] { return early.readToEnd(); }), healthReply);
    EXPECT_EQ(whileServing([&] { return late.readToEnd(); }), healthReply);
    bool ended = false;
    EXPECT_EQ(whileServing([&] { return idle.readToEnd(2s, &ended); }), QByteArray());
    EXPECT_TRUE(ended);
}

TEST_F(CaptureServerTest, DropsAPeerThatDoesNotSendItsHeadInTime)
{
    CaptureServer::Limits limits = shortLimits();
    limits.headTimeout = 300ms;
    limits.requestTimeout = 20s;
    startServer(limits);
    const quint16 port = m_server->port();

    // One byte of head every 50 ms: never finished, dropped at the head's deadline.
    bool ended = false;
    const QByteArray trickled = whileServing([&] {
        RawClient client(port);
        const QByteArray head = "GET /health HTTP/1.1\r\n" + host() + "X-Padding: " + QByteArray(200, 'x') + "\r\n\r\n";
        const auto start = std::chrono::steady_clock::now();
        for (qsizetype i = 0; i < head.size() && std::chrono::steady_clock::now() - start < 1500ms; ++i) {
            client.send(head.mid(i, 1));
            pollfd p{-1, 0, 0};
            ::poll(&p, 0, 50);
        }
        return client.readToEnd(100ms, &ended);
    });
    EXPECT_EQ(trickled, QByteArray());
    EXPECT_TRUE(ended);

    // A head that arrives in time leaves the whole request's time for the body.
    const QByteArray request = post(R"({"text":"slow body"})");
    const qsizetype bodyStart = request.indexOf("\r\n\r\n") + 4;
    EXPECT_EQ(ask({request.left(bodyStart), request.mid(bodyStart, 5), request.mid(bodyStart + 5)}, 400ms), savedReply);
}

// Many peers trickling their heads as slowly as they can: the health check and
// a post are still answered while all of them are open.
TEST_F(CaptureServerTest, AnswersWhileTwoHundredSlowPeersAreConnected)
{
    startServer(CaptureServer::Limits{});
    const quint16 port = m_server->port();
    constexpr int slowPeers = 200;

    std::atomic<bool> stop{false};
    std::atomic<int> connected{0};
    auto trickling = std::async(std::launch::async, [&] {
        std::vector<std::unique_ptr<RawClient>> peers;
        for (int i = 0; i < slowPeers; ++i) {
            peers.push_back(std::make_unique<RawClient>(port));
            if (peers.back()->connected())
                ++connected;
        }
        const QByteArray head = "POST /capture HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
        for (qsizetype i = 0; !stop; i = (i + 1) % head.size()) {
            for (auto &peer : peers)
                peer->send(head.mid(i, 1));
            std::this_thread::sleep_for(100ms);
        }
    });
    ASSERT_TRUE(waitUntil([&] { return connected == slowPeers; }, 10000));
    // Let the server take in every slow peer it will.
    waitUntil([] { return false; }, 300);

    const QByteArray healthReply = expectedReply("200 OK", R"({"status":"ok","app":"vorn","captures":0})");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ask("GET /health HTTP/1.1\r\n" + host() + "\r\n"), healthReply) << "health check " << i;
    EXPECT_EQ(ask(post(R"({"text":"still heard"})")), savedReply);
    EXPECT_EQ(allCaptures().size(), 1u);
    EXPECT_LE(m_server->openConnectionCount(), CaptureServer::Limits{}.maxConnections);

    stop = true;
    whileServing([&] { trickling.get(); return 0; });
}

// A crowd at the connection limit: peers that post, that stall, that vanish
// without a word or reset the connection, all at once, so that room is made
// while sockets close, error and finish in every order. Nothing may be read or
// dropped twice (the address sanitizer build catches what this alone would
// not), no post that was answered is lost, and the server still answers.
TEST_F(CaptureServerTest, StaysSoundWhenACrowdComesAndGoesAtTheLimit)
{
    CaptureServer::Limits limits = shortLimits();
    limits.headTimeout = 200ms;
    limits.requestTimeout = 400ms;
    limits.lingerTimeout = 100ms;
    limits.maxConnections = 4;
    startServer(limits);
    const quint16 port = m_server->port();
    const QByteArray health = "GET /health HTTP/1.1\r\n" + host() + "\r\n";

    std::atomic<bool> stop{false};
    std::atomic<int> saved{0};
    std::vector<std::future<void>> crowd;
    for (int w = 0; w < 6; ++w) {
        crowd.push_back(std::async(std::launch::async, [&, w] {
            for (int n = 0; !stop; ++n) {
                RawClient client(port);
                switch ((w + n) % 6) {
                case 0: { // a whole post, read to the end
                    client.send(post(QStringLiteral(R"({"text":"crowd %1-%2"})").arg(w).arg(n).toUtf8()));
                    if (client.readToEnd(2s) == savedReply)
                        ++saved;
                    break;
                }
                case 1: // a health check, closed before its reply is read
                    client.send(health);
                    break;
                case 2: // half a head, then gone
                    client.send(health.left(10));
                    break;
                case 3: { // a reset instead of a close, with unread bytes on the way
                    client.send(post(R"({"text":"reset"})").left(30));
                    client.reset();
                    break;
                }
                case 4: // connects and says nothing
                    std::this_thread::sleep_for(5ms);
                    break;
                case 5: // the request, and our side ended at once
                    client.send(health);
                    client.shutdownWrite();
                    client.readToEnd(50ms);
                    break;
                }
            }
        }));
    }
    waitUntil([] { return false; }, 1500);
    stop = true;
    whileServing([&] {
        for (auto &peer : crowd)
            peer.get();
        return 0;
    });

    // Every post answered as saved is in the table, and the server is still itself.
    EXPECT_GT(saved.load(), 0);
    EXPECT_GE(qsizetype(allCaptures().size()), qsizetype(saved.load()));
    EXPECT_TRUE(waitUntil([&] { return m_server->openConnectionCount() == 0; }));
    m_storeCount = qsizetype(allCaptures().size());
    EXPECT_EQ(ask(health), expectedReply("200 OK", QStringLiteral(R"({"status":"ok","app":"vorn","captures":%1})")
                                                       .arg(m_storeCount)
                                                       .toUtf8()));
}

TEST_F(CaptureServerTest, NeverReportsAFailedWriteAsSaved)
{
    struct Row {
        const char *name;
        QString trigger; // run on the database before posting
    };
    // The capture goes in with one statement in one transaction: whichever step
    // of that write fails, no row is left, least of all one without its link.
    const Row rows[] = {
        {"insert refused", QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON captures BEGIN SELECT RAISE(ABORT, 'disk says no'); END")},
        {"failure after the row was written", QStringLiteral("CREATE TRIGGER refuse AFTER INSERT ON captures BEGIN SELECT RAISE(ABORT, 'disk full'); END")},
    };
    const QByteArray posted = post(R"({"text":"lost?","url":"https://example.com","title":"T","pageText":")" + QByteArray(300, 'p') + R"("})");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Database::pool()->write([&](Connection &c) { c.execute(row.trigger); });
        EXPECT_EQ(ask(posted), couldNotSaveReply);
        // No half capture is left behind, and nothing downstream hears of it.
        EXPECT_TRUE(allCaptures().empty());
        Database::pool()->write([&](Connection &c) { c.execute(QStringLiteral("DROP TRIGGER refuse")); });
    }

    // No second write completes the row: with updates refused, a post is still stored whole.
    Database::pool()->write([&](Connection &c) {
        c.execute(QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON captures BEGIN SELECT RAISE(ABORT, 'no'); END"));
    });
    EXPECT_EQ(ask(posted), savedReply);
    const std::vector<Capture> stored = allCaptures();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().sourceURL, QStringLiteral("https://example.com"));
    EXPECT_EQ(stored.front().pageTitle, QStringLiteral("T"));
    EXPECT_EQ(stored.front().pageText, QString(300, u'p'));
    Database::pool()->write([&](Connection &c) {
        c.execute(QStringLiteral("DROP TRIGGER refuse"));
        c.execute(QStringLiteral("DELETE FROM captures"));
    });
    QCoreApplication::processEvents();
    m_createdEvents.clear();
    m_processed.clear();

    Database::close();
    EXPECT_EQ(ask(post(R"({"text":"no database"})")), couldNotSaveReply);
    // The server runs on for everything that does not need the database.
    EXPECT_EQ(ask("OPTIONS / HTTP/1.1\r\n" + host() + "\r\n"), expectedReply("204 No Content"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(m_createdEvents.isEmpty());
    EXPECT_TRUE(m_processed.isEmpty());
}

TEST_F(CaptureServerTest, StartFailureIsReportedAndStopEndsListening)
{
    CaptureServer second(m_server->port());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(second.start());
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.rfind("CaptureServer failed to start: ", 0), 0u) << errors;
    EXPECT_EQ(errors.back(), '\n');
    EXPECT_FALSE(second.isListening());

    // A connection accepted before the stop is still answered; new ones are refused.
    const quint16 port = m_server->port();
    RawClient open(port);
    ASSERT_TRUE(waitUntil([&] { return m_server->openConnectionCount() == 1; }));
    m_server->stop();
    EXPECT_FALSE(m_server->isListening());
    EXPECT_FALSE(whileServing([&] { return RawClient(port).connected(); }));
    open.send("OPTIONS / HTTP/1.1\r\n" + host() + "\r\n");
    EXPECT_EQ(whileServing([&] { return open.readToEnd(); }), expectedReply("204 No Content"));
}

} // namespace
