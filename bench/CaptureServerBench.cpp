// The capture server under sustained posting of links, from a second process
// (this program run again in client mode) as the browser does: several threads
// post as fast as the server answers, each on its own connection, while one
// more thread asks /health every 20 ms and times each answer.
//
// 1. The server alone on an empty database (its store only writes the posts:
//    no re-read, no ingest); then small posts timed before and after ten posts
//    near the 16 MiB body cap, with the server's resident memory.
// 2. As wired in the application, on libraries of 10,000 and 100,000 captures
//    with pages of 2-20 KB, each in a process of its own: the real Store
//    re-reads after inserts and answers the health count; first without the
//    ingest (the server and the store alone), then with every capture handed
//    to the real ingest, whose page fetches (curl) reach a loopback page
//    server that counts how many run at once, and whose extraction goes to a
//    loopback stand-in for a local model.
// 3. The same with 200 slow peers that trickle their heads and reconnect
//    whenever the server drops them.
// Targets: at least 500 link captures per second, none lost (every capture
// stored, every link fetched once), /health under 100 ms throughout.
#include "Models/DatabaseSetup.h"
#include "Models/Store.h"
#include "Platform/FileLogger.h"
#include "Platform/Settings.h"
#include "Server/CaptureServer.h"
#include "Services/Ingest.h"
#include "Services/PageFetcher.h"
#include "Services/Provider.h"
#include "BenchLibrary.h"
#include "RealisticPages.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int clientThreads = 8;
constexpr int capturesBare = 6000;
// Each of the three phases of a library run posts this many links into the same store, so with
// 2,000 per phase a library of 10,000 captures has grown to 14,000 when the third phase starts.
constexpr int capturesWired = 2000;
const int librarySizes[] = {10'000, 100'000};
constexpr int slowPeers = 200;
// Limits the posting, not a whole run: past it a client thread takes up no new link but still
// finishes the exchange it is in. A run cut short here can't meet the rate target, since even
// 6,000 posts in 60 s make 100 per second.
constexpr auto timeBound = std::chrono::seconds(60);
constexpr double targetPerSecond = 500.0;
constexpr double targetHealthMs = 100.0;
// The pause between one answer and the next question, so slow answers also thin out the samples:
// an answer of 100 ms makes the next question start 120 ms after the last.
constexpr auto healthInterval = 20ms;
constexpr int pageDelayMs = 20; // a fast site

// Where the server process writes its figures. It is the plain standard output until
// sendFiguresAlone() replaces it. The client modes don't use it: they print to stdout, which is
// the pipe their parent parses.
FILE *out = stdout;

// Seconds on a clock that doesn't jump when the system time is set. Its zero point is arbitrary,
// so use just the difference of two calls within one process.
double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of the calling thread alone. run() calls it on the main thread, so the work of the page
// server's threads and of the client process is not in the figure.
double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Returns a connected, blocking descriptor that the caller must close, or -1. A failed socket()
// needs no check of its own: connect() on -1 fails too and leads to the same return.
int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One whole exchange: connect, send, read until the server ends the stream.
QByteArray exchangeOnce(quint16 port, const QByteArray &request, int timeoutMs = 10000)
{
    const int fd = connectTo(port);
    if (fd < 0)
        return {};
    QByteArray reply;
    // MSG_NOSIGNAL turns a connection closed by the server into an error result; without it
    // SIGPIPE would end the client process. A short or failed send skips the reading, and the
    // caller gets an empty reply, which it counts as a failure.
    if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        char chunk[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // The timeout applies to each wait for data, not to the whole exchange. When it runs
            // out, whatever has arrived so far is returned, so callers have to check the content
            // of the reply.
            if (::poll(&p, 1, timeoutMs) <= 0)
                break;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            reply.append(chunk, n);
        }
    }
    ::close(fd);
    return reply;
}

QByteArray linkRequest(quint16 port, quint16 pagePort, const QByteArray &run, int index)
{
    // The path ties the parts of the benchmark together: index 7 of run "wired" becomes
    // /p/wired/7. The page server records that path, and run() and reportIngest() find the run's
    // rows by "/p/wired/" in sourceURL, so a change of the pattern has to be made in all of these
    // places.
    const QByteArray body = R"({"url":"http://127.0.0.1:)" + QByteArray::number(pagePort) + "/p/" + run + "/"
                            + QByteArray::number(index) + R"(","title":"Benchmark page )" + QByteArray::number(index) + R"("})";
    return "POST /capture HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
           + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Filled by one sampling thread without a lock, so read it after that thread has been joined. `ms`
// holds the times of good answers; the others just raise `failed` and don't enter the median or
// the percentile.
struct HealthFigures {
    std::vector<double> ms;
    int failed = 0;
};

void sampleHealth(quint16 port, const std::atomic<bool> &stop, HealthFigures &figures)
{
    const QByteArray request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n";
    while (!stop) {
        const double start = monotonicSeconds();
        const QByteArray reply = exchangeOnce(port, request);
        const double ms = (monotonicSeconds() - start) * 1000.0;
        // Both the status line and the body must be right. An empty reply, after a refused
        // connection or a timeout, fails the test as well.
        if (reply.startsWith("HTTP/1.1 200 OK") && reply.contains(R"("status":"ok")"))
            figures.ms.push_back(ms);
        else
            ++figures.failed;
        std::this_thread::sleep_for(healthInterval);
    }
}

// Peers that open a connection and send one byte of a head every 100 ms; a peer
// the server drops connects again at once.
void trickle(quint16 port, int count, const std::atomic<bool> &stop, std::atomic<int> &reconnects)
{
    // The head has no blank line at its end, so it never becomes a complete request. At one byte
    // per round of at least 100 ms, the 4,000 filler bytes alone would take 400 s, longer than a
    // client run lasts.
    const QByteArray head = "POST /capture HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
                            + "\r\nContent-Type: application/json\r\nX-Slow: " + QByteArray(4000, 's');
    struct Peer {
        int fd = -1;
        qsizetype sent = 0;
    };
    std::vector<Peer> peers(static_cast<size_t>(count), Peer{});
    // The connection is made in blocking mode and switched to non-blocking afterwards, because one
    // thread looks after all peers and must not stall on one of them. After a failed connect fd
    // stays -1, which the next round treats as dropped and tries again.
    const auto open = [&](Peer &peer) {
        peer.fd = connectTo(port);
        peer.sent = 0;
        if (peer.fd >= 0)
            ::fcntl(peer.fd, F_SETFL, O_NONBLOCK);
    };
    for (Peer &peer : peers)
        open(peer);
    while (!stop) {
        for (Peer &peer : peers) {
            char sink[256];
            bool dropped = peer.fd < 0;
            if (!dropped) {
                const ssize_t n = ::recv(peer.fd, sink, sizeof sink, MSG_DONTWAIT);
                // A result of 0 means the server closed the connection. EAGAIN or EWOULDBLOCK
                // means that it is open with nothing to read, the normal state of a peer that is
                // still sending its head.
                dropped = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            }
            if (!dropped) {
                // A full send buffer is no drop either: `sent` moves on when the byte was taken,
                // so the same byte is tried again in the next round.
                const ssize_t n = ::send(peer.fd, head.constData() + (peer.sent % head.size()), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                dropped = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
                if (n == 1)
                    ++peer.sent;
            }
            if (dropped) {
                if (peer.fd >= 0)
                    ::close(peer.fd);
                // Counts attempts, not successes: a peer whose connect fails is counted again in
                // the next round.
                ++reconnects;
                open(peer);
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    for (Peer &peer : peers) {
        if (peer.fd >= 0)
            ::close(peer.fd);
    }
}

// Takes a copy because it sorts the times. The line has eight fields separated by spaces: the word
// health, label, answers, median, 99th percentile, worst, number at or over the target, failures.
// report() reads them by position, so the label must not contain a space.
void printHealth(const char *label, HealthFigures figures)
{
    std::sort(figures.ms.begin(), figures.ms.end());
    // Picks a measured value without interpolating, rounding the position down: of 200 times, q =
    // 0.99 gives 0.99 * 199 = 197.01, so index 197, the 198th smallest.
    const auto at = [&](double q) { return figures.ms.empty() ? 0.0 : figures.ms[size_t(q * double(figures.ms.size() - 1))]; };
    const long over = std::count_if(figures.ms.begin(), figures.ms.end(), [](double ms) { return ms >= targetHealthMs; });
    std::printf("health %s %zu %.2f %.2f %.2f %ld %d\n", label, figures.ms.size(), at(0.5), at(0.99),
                figures.ms.empty() ? 0.0 : figures.ms.back(), over, figures.failed);
}

// Client mode: posts `count` links, samples /health meanwhile, optionally with
// slow peers open, then prints its figures, one line each.
int runClients(quint16 port, quint16 pagePort, int count, int slow, const QByteArray &run)
{
    // These variables and the ones below are captured by reference in the threads, so each thread
    // must be joined before the function returns.
    std::atomic<bool> stopSlow{false};
    std::atomic<int> reconnects{0};
    std::thread slowThread;
    if (slow > 0) {
        slowThread = std::thread([&] { trickle(port, slow, stopSlow, reconnects); });
        std::this_thread::sleep_for(1500ms); // every slow peer is in place before the first post
    }
    std::atomic<bool> stopHealth{false};
    HealthFigures health;
    std::thread healthThread([&] { sampleHealth(port, stopHealth, health); });

    std::atomic<int> next{0};
    std::atomic<int> saved{0};
    std::atomic<int> refused{0};
    const auto deadline = std::chrono::steady_clock::now() + timeBound;
    const double start = monotonicSeconds();
    std::vector<std::thread> clients;
    for (int c = 0; c < clientThreads; ++c) {
        clients.emplace_back([&] {
            // The shared counter hands an index to one thread alone, so no link is posted twice.
            // Each thread stops on the first index it can't use, so `next` ends above `count`. An
            // index taken after the deadline is dropped and counts neither as saved nor as
            // refused.
            for (int i = next++; i < count && std::chrono::steady_clock::now() < deadline; i = next++) {
                const QByteArray reply = exchangeOnce(port, linkRequest(port, pagePort, run, i));
                // The reply must end with exactly this body. Error answers, timeouts and failed
                // connections all land in `refused`, and a single one makes report() miss the
                // target.
                if (reply.endsWith(R"({"saved":true})"))
                    ++saved;
                else
                    ++refused;
            }
        });
    }
    for (std::thread &client : clients)
        client.join();
    // Taken after the joins, so the time covers the last exchange of the slowest thread. The start
    // of the slow peers lies before `start` and is not included.
    const double seconds = monotonicSeconds() - start;
    stopHealth = true;
    // The sampler must have ended before its figures are printed, as nothing else guards the
    // vector. It notices the flag between two samples, so this can take one exchange and one
    // pause.
    healthThread.join();
    std::printf("posted %d %d %.6f\n", saved.load(), refused.load(), seconds);
    printHealth("posting", health);

    // The ingest goes on behind the replies: keep asking for a while.
    HealthFigures after;
    // The flag can be lowered again because the first sampler has been joined. The second one
    // fills figures of its own, which keeps the quiet period out of the posting percentiles.
    stopHealth = false;
    std::thread tailThread([&] { sampleHealth(port, stopHealth, after); });
    std::this_thread::sleep_for(5s);
    stopHealth = true;
    tailThread.join();
    printHealth("after", after);

    // The slow peers are stopped last, so they also burden the server during the five seconds
    // after the posting.
    stopSlow = true;
    if (slowThread.joinable())
        slowThread.join();
    std::printf("slow %d %d\n", slow, reconnects.load());
    return 0;
}

// Client mode: the time of small posts before and after ten posts near the
// body cap (five with a huge text, five with a huge page text).
int runHugeClients(quint16 port)
{
    // Sends 200 posts one after another on a single thread and times those that were saved; the
    // count in the printed line shows how many that were. With 200 times the median is the one at
    // index 100 after sorting.
    const auto smallPosts = [&](const char *label) {
        std::vector<double> ms;
        const QByteArray body = R"({"text":"a small thought after huge ones"})";
        const QByteArray request = "POST /capture HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
                                   + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        for (int i = 0; i < 200; ++i) {
            const double start = monotonicSeconds();
            const QByteArray reply = exchangeOnce(port, request);
            if (reply.endsWith(R"({"saved":true})"))
                ms.push_back((monotonicSeconds() - start) * 1000.0);
        }
        std::sort(ms.begin(), ms.end());
        std::printf("small %s %zu %.2f %.2f\n", label, ms.size(), ms.empty() ? 0.0 : ms[ms.size() / 2],
                    ms.empty() ? 0.0 : ms.back());
    };
    smallPosts("before");
    int saved = 0;
    double seconds = 0;
    for (int i = 0; i < 10; ++i) {
        // The 200 bytes left free make room for the JSON around the filler. For the page text that
        // is 36 bytes, so the body has 16,777,016 + 36 = 16,777,052 bytes, just under the
        // 16,777,216 of the cap. Odd rounds fill the page text, even ones the text.
        const QByteArray filler(16 * 1024 * 1024 - 200, i % 2 ? 'p' : 't');
        const QByteArray body = i % 2 ? R"({"text":"huge page )" + QByteArray::number(i) + R"(","pageText":")" + filler + R"("})"
                                      : R"({"text":")" + filler + R"("})";
        const QByteArray request = "POST /capture HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
                                   + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        const double start = monotonicSeconds();
        if (exchangeOnce(port, request, 60000).endsWith(R"({"saved":true})"))
            ++saved;
        // Adds the time of failed posts as well, so the sum always covers ten posts, which is what
        // runHuge() divides by.
        seconds += monotonicSeconds() - start;
    }
    std::printf("huge %d %.3f\n", saved, seconds);
    smallPosts("after");
    return 0;
}

// The second field of statm is the number of resident pages: 25,600 pages of 4,096 bytes make 100
// MB here, where a megabyte is 1024 * 1024 bytes. Returns -1 when the file can't be read or is too
// short.
long residentMegabytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? long(fields[1].toLongLong() * ::sysconf(_SC_PAGESIZE) / (1024 * 1024)) : -1;
}

// Measures the memory of this process while runHugeClients() posts from another one, so the
// client's own 16 MiB buffers don't enter the figure. The hooks decide what happens to the posts.
// If the server doesn't start, nothing is printed.
void runHuge(const CaptureServer::Hooks &hooks)
{
    CaptureServer server(0);
    server.setHooks(hooks);
    if (!server.start())
        return;
    const long before = residentMegabytes();
    QProcess clients;
    clients.setProgram(QCoreApplication::applicationFilePath());
    clients.setArguments({QStringLiteral("--huge"), QString::number(server.port())});
    clients.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The client prints the seconds of ten posts together, so multiplying by 100 gives
    // milliseconds per post: 2.5 s in all is 250 ms each.
    clients.start();
    long most = before;
    while (clients.state() != QProcess::NotRunning) {
        // The server answers from this event loop, so it has to run for as long as the client
        // lives. Memory is read between two slices, so a short peak within one slice can be
        // missed.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        most = std::max(most, residentMegabytes());
    }
    QCoreApplication::processEvents();
    const long after = residentMegabytes();
    QStringList lines;
    for (const QByteArray &line : clients.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        // Lines are accepted by their first word and their number of fields, which must match the
        // printf calls in runHugeClients(). The empty piece after the last line break fits neither
        // case.
        if (f.first() == "small" && f.size() == 5)
            std::fprintf(out, "huge posts: 200 small posts %s: median %s ms, worst %s ms\n", f[1].constData(), f[3].constData(),
                         f[4].constData());
        else if (f.first() == "huge" && f.size() == 3)
            std::fprintf(out, "huge posts: %s of 10 posts near 16 MiB saved, %.0f ms each\n", f[1].constData(),
                         f[2].toDouble() * 100.0);
    }
    std::fprintf(out, "huge posts: server resident memory %ld MB before, %ld MB at most, %ld MB after\n", before, most, after);
    std::fflush(out);
}

// --- The loopback page server and model stand-in ---------------------------------

class PageServer {
public:
    // Binds to port 0, so the system picks a free port, which getsockname() then reads back. The
    // socket listens before the thread starts, so connections made right after construction wait
    // in the queue. One thread accepts, and each connection is served on a detached thread of its
    // own.
    PageServer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_fd, 512);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { acceptLoop(); });
    }
    ~PageServer()
    {
        // The order matters. The flag is set first, so that the accept loop, woken by the
        // shutdown, ends instead of accepting again. The socket is closed after the join, when no
        // thread uses the descriptor. The detached threads use the members, so the destructor
        // waits until the last has counted itself out.
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
        while (m_active > 0)
            std::this_thread::sleep_for(10ms);
    }

    quint16 port() const { return m_port; }
    int mostAtOnce() const { return m_most; }
    // Clears the maximum alone. m_running still counts the requests under way, so a page served
    // across the reset can enter the new maximum with the next request.
    void resetMost() { m_most = 0; }
    // Returns a copy made under the lock, so the caller can walk it while pages are still being
    // served. A multiset keeps repeats, which is how reportIngest() sees a link that was fetched
    // twice.
    std::multiset<std::string> pagesServed() const
    {
        std::lock_guard lock(m_mutex);
        return m_served;
    }
    int extractions() const { return m_extractions; }

private:
    void acceptLoop()
    {
        while (!m_stop) {
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0)
                continue;
            // Counted before the thread exists, not inside it; otherwise the destructor could read
            // zero while a connection is about to be served.
            ++m_active;
            std::thread([this, client] {
                serve(client);
                ::close(client);
                // The last access to the object on this thread: once the count is zero, the
                // destructor may finish.
                --m_active;
            }).detach();
        }
    }

    // Reads one whole request, answers it and leaves the closing to the caller. A peer that closes
    // before its request is complete gets no answer and isn't counted anywhere.
    void serve(int fd)
    {
        QByteArray request;
        char chunk[8192];
        qsizetype headEnd = -1;
        qint64 length = 0;
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            request.append(chunk, n);
            if (headEnd < 0) {
                headEnd = request.indexOf("\r\n\r\n");
                if (headEnd >= 0) {
                    // The head is examined once, when its end first shows up. Splitting at the
                    // line feed leaves a carriage return on each line, which trimmed() removes.
                    // Without a Content-Length the length stays 0 and the request ends with its
                    // head.
                    for (const QByteArray &line : request.left(headEnd).split('\n')) {
                        if (line.toLower().startsWith("content-length:"))
                            length = line.mid(15).trimmed().toLongLong();
                    }
                }
            }
            // The 4 stands for the blank line's bytes: with the head ending at 100 and a length of
            // 50, the request is complete at 154 bytes.
            if (headEnd >= 0 && request.size() >= headEnd + 4 + length)
                break;
        }
        const QByteArray target = request.left(request.indexOf("\r\n")).split(' ').value(1);
        QByteArray reply;
        if (request.startsWith("GET /p/")) {
            const int now = ++m_running;
            // Raises the maximum without a lock. With now = 5 and a maximum of 3 the exchange
            // stores 5; if another thread has written 6 meanwhile, the exchange fails, loads 6
            // into `most`, and the loop ends. A spurious failure just repeats it.
            for (int most = m_most; now > most && !m_most.compare_exchange_weak(most, now);) {
            }
            {
                std::lock_guard lock(m_mutex);
                // Recorded before the delay and the answer, so a fetch that the client abandons is
                // still counted.
                m_served.insert(target.toStdString());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pageDelayMs));
            QByteArray body = "<html><head><title>Page " + target + "</title></head><body><article><p>";
            for (int i = 0; i < 40; ++i)
                body += "Pricing tiers anchor what buyers expect to pay, and a decoy makes the real price feel cheap. ";
            body += "</p></article></body></html>";
            reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                    + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            --m_running;
        } else if (request.startsWith("POST /v1/chat/completions")) {
            ++m_extractions;
            QJsonObject extraction{{"title", "Decoy pricing"},
                                   {"principle", "A higher tier makes the real price feel cheap."},
                                   {"tags", QJsonArray{"pricing"}},
                                   {"concepts", QJsonArray{"decoy effect"}},
                                   {"question", "Why do decoys work?"},
                                   {"claim", "Decoys raise conversions."},
                                   {"weight", 7}};
            // The extraction is turned into text first, because a chat completion carries its
            // content as a string: the answer is JSON with another JSON document inside that
            // string.
            const QJsonObject message{{"role", "assistant"},
                                      {"content", QString::fromUtf8(QJsonDocument(extraction).toJson(QJsonDocument::Compact))}};
            const QJsonObject answer{{"choices", QJsonArray{QJsonObject{{"message", message}}}}};
            const QByteArray body = QJsonDocument(answer).toJson(QJsonDocument::Compact);
            reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
                    + "\r\nConnection: close\r\n\r\n" + body;
        } else {
            reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        ::send(fd, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL);
    }

    int m_fd = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    // m_active counts connections of every kind and is what the destructor waits for. m_running
    // counts page requests alone, from their arrival to the end of the delay, and feeds m_most.
    std::atomic<int> m_active{0};
    std::atomic<int> m_running{0};
    std::atomic<int> m_most{0};
    std::atomic<int> m_extractions{0};
    mutable std::mutex m_mutex;
    std::multiset<std::string> m_served;
};

// --- The library -----------------------------------------------------------------

// The library is seeded once per size, in large transactions, and kept beside
// the benchmark models; each run works on a copy.
QString libraryFile(int captures)
{
    const QString kept = QStringLiteral(QUENLO_SOURCE_DIR "/bench/generated/capture-server-library-%1-v2.db").arg(captures);
    // The file is recognised by its name alone. A change to what seed() writes has no effect until
    // the kept file is deleted or the name is changed.
    if (QFileInfo::exists(kept))
        return kept;
    QDir().mkpath(QFileInfo(kept).absolutePath());
    // Built under another name and renamed when complete, so a run that is interrupted leaves no
    // half-filled library to be reused. The remains of such a run are removed first. seed() closes
    // the database before it returns, so the file is no longer open when it is renamed.
    const QString building = kept + QStringLiteral(".building");
    QFile::remove(building);
    std::fprintf(out, "building the library of %d captures once (bulk inserts) ...\n", captures);
    std::fflush(out);
    QElapsedTimer clock;
    clock.start();
    BenchLibrary::seed(building, captures);
    QFile::rename(building, kept);
    std::fprintf(out, "library built in %.1f s\n", double(clock.elapsed()) / 1000.0);
    return kept;
}

// --- Running and reporting ---------------------------------------------------------

// The machine is shared: the figures say how busy it was.
QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    const QList<QByteArray> fields = file.readAll().split(' ');
    return fields.size() >= 3 ? QString::fromLatin1(fields[0] + ' ' + fields[1] + ' ' + fields[2]) : QStringLiteral("unknown");
}

// Filled from three sides: the posting, health and slow-peer figures come from the client's
// output, `stored` from the database, and the CPU and re-read times from this process. When
// `seconds` is still 0, the client delivered no result.
struct Figures {
    int saved = 0;
    int refused = 0;
    double seconds = 0;
    QStringList healthLines;
    int slowReconnects = 0;
    qint64 stored = 0;
    double mainThreadSeconds = 0;
    double refreshSeconds = 0;
    int refreshes = 0;
};

// Background re-reads, timed from start to end though the main thread serves
// meanwhile. Kept outside any one run: a re-read may end after its server.
struct RefreshTimes {
    double seconds = 0;
    int count = 0;
};
RefreshTimes backgroundRefreshes;

// The function is taken by value so that it lives in the coroutine's frame for as long as the
// re-read is suspended. The time is added at the end, so a re-read still under way when run()
// collects its totals is missing from them.
QCoro::Task<void> timedRefresh(std::function<QCoro::Task<void>()> refresh)
{
    const double start = monotonicSeconds();
    auto refreshing = refresh();
    co_await refreshing;
    backgroundRefreshes.seconds += monotonicSeconds() - start;
    ++backgroundRefreshes.count;
}

Figures run(CaptureServer::Hooks hooks, int count, quint16 pagePort, int slow, const QByteArray &runName)
{
    Figures figures;
    // The original hook is copied before it is replaced; the wrapper would otherwise call itself.
    // An empty hook stays empty, since a wrapper around it would look set to the server and throw
    // when called. `figures` is declared before the server and so outlives it.
    auto refresh = hooks.refreshCaptures;
    if (refresh) {
        hooks.refreshCaptures = [&figures, refresh] {
            const double start = monotonicSeconds();
            refresh();
            figures.refreshSeconds += monotonicSeconds() - start;
            ++figures.refreshes;
        };
    }
    auto background = hooks.refreshCapturesInBackground;
    backgroundRefreshes = {};
    if (background)
        hooks.refreshCapturesInBackground = [background] { return timedRefresh(background); };
    CaptureServer server(0);
    server.setHooks(hooks);
    if (!server.start())
        return figures;

    QProcess clients;
    clients.setProgram(QCoreApplication::applicationFilePath());
    // The order and number of these arguments must match main(), which recognises the client mode
    // by exactly seven entries, the program name included.
    clients.setArguments({QStringLiteral("--clients"), QString::number(server.port()), QString::number(pagePort),
                          QString::number(count), QString::number(slow), QString::fromLatin1(runName)});
    clients.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const double cpuStart = threadCpuSeconds();
    clients.start();
    while (clients.state() != QProcess::NotRunning)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Read as soon as the client has ended, before the server is stopped and the rows are counted,
    // so that neither adds to the figure.
    figures.mainThreadSeconds = threadCpuSeconds() - cpuStart;
    if (background) {
        figures.refreshSeconds += backgroundRefreshes.seconds;
        figures.refreshes += backgroundRefreshes.count;
    }
    QCoreApplication::processEvents();
    server.stop();

    for (const QByteArray &line : clients.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.first() == "posted" && f.size() == 4) {
            figures.saved = f[1].toInt();
            figures.refused = f[2].toInt();
            figures.seconds = f[3].toDouble();
        } else if (f.first() == "health") {
            figures.healthLines.append(QString::fromUtf8(line));
        } else if (f.first() == "slow" && f.size() == 3) {
            figures.slowReconnects = f[2].toInt();
        }
    }
    if (figures.seconds == 0)
        std::fprintf(out, "client process failed (exit code %d)\n", clients.exitCode());
    // Counts the rows of this run independently of what the client was told. The pattern, such as
    // "%/p/wired/%", doesn't match the seeded links, whose paths start with /page/.
    figures.stored = Database::pool()->read([&](Connection &connection) {
        return connection
            .firstInteger(QStringLiteral("SELECT count(*) FROM captures WHERE sourceURL LIKE ?"),
                          {QStringLiteral("%/p/") + QString::fromLatin1(runName) + QStringLiteral("/%")})
            .value_or(0);
    });
    return figures;
}

bool report(const char *name, const Figures &f)
{
    // A run without a result gives 0 instead of a division by zero, and so misses the target.
    const double perSecond = f.seconds > 0 ? f.saved / f.seconds : 0;
    std::fprintf(out, "%s: %d link captures answered saved, %d not, in %.2f s: %.0f captures/s (target %.0f)\n", name,
                 f.saved, f.refused, f.seconds, perSecond, targetPerSecond);
    std::fprintf(out, "%s: %lld stored; main thread CPU %.2f s while the client ran (posting, then 5 s more)", name,
                 static_cast<long long>(f.stored), f.mainThreadSeconds);
    if (f.refreshes > 0)
        std::fprintf(out, "; %d store re-reads took %.2f s (%.2f ms each)", f.refreshes, f.refreshSeconds,
                     1000.0 * f.refreshSeconds / f.refreshes);
    std::fprintf(out, "\n");
    bool healthMet = true;
    for (const QString &line : f.healthLines) {
        const QStringList h = line.split(u' ');
        if (h.size() != 8)
            continue;
        // Met when no answer reached the limit, none failed and there was at least one. Without
        // the last condition, a sampler that recorded nothing would pass.
        const bool met = h[6] == u"0" && h[7] == u"0" && h[2].toInt() > 0;
        healthMet = healthMet && met;
        std::fprintf(out, "%s: /health %s: %s answers, median %s ms, 99th %s ms, worst %s ms, %s at or over %.0f ms, %s unanswered%s\n",
                     name, qPrintable(h[1] == u"posting" ? QStringLiteral("while posting") : QStringLiteral("5 s after posting")),
                     qPrintable(h[2]), qPrintable(h[3]), qPrintable(h[4]), qPrintable(h[5]), qPrintable(h[6]),
                     targetHealthMs, qPrintable(h[7]), met ? "" : "  (TARGET MISSED)");
    }
    if (f.slowReconnects > 0)
        std::fprintf(out, "%s: slow peers dropped by the server and reconnected: %d\n", name, f.slowReconnects);
    // Comparing for equality catches rows in excess as well as lost ones.
    const bool met = perSecond >= targetPerSecond && f.stored == f.saved && f.refused == 0 && healthMet;
    std::fprintf(out, "%s: %s\n", name, met ? "targets met, none lost" : "TARGET MISSED");
    std::fflush(out);
    return met;
}

// Waits until the ingest has finished every capture of the run, then reports
// how it went: every link fetched once, and how many fetches ran at once.
void reportIngest(const char *name, const QByteArray &runName, int posted, PageServer &pages, double startedAt)
{
    const QString pattern = QStringLiteral("%/p/") + QString::fromLatin1(runName) + QStringLiteral("/%");
    const auto unfinished = [&] {
        return Database::pool()->read([&](Connection &connection) {
            return connection
                .firstInteger(QStringLiteral("SELECT count(*) FROM captures WHERE sourceURL LIKE ? AND status IN ('pending','extracting')"),
                              {pattern})
                .value_or(-1);
        });
    };
    // After five minutes the wait is given up; the report then shows how many captures are
    // unfinished.
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (unfinished() != 0 && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // `startedAt` was taken before the client process started, so the time includes its five
    // seconds of sampling after the posts and, with slow peers, the 1.5 s before them.
    const double seconds = monotonicSeconds() - startedAt;
    const qint64 extracted = Database::pool()->read([&](Connection &connection) {
        return connection
            .firstInteger(QStringLiteral("SELECT count(*) FROM captures WHERE sourceURL LIKE ? AND status = 'extracted'"), {pattern})
            .value_or(0);
    });
    int fetched = 0;
    int twice = 0;
    const std::multiset<std::string> served = pages.pagesServed();
    const std::string prefix = "/p/" + runName.toStdString() + "/";
    // upper_bound jumps over equal entries, so each link is visited once: for a, a, b the loop
    // sees a and b, giving two fetched and one fetched more than once. The server remembers the
    // pages of earlier phases too, hence the test for the prefix.
    for (auto it = served.begin(); it != served.end(); it = served.upper_bound(*it)) {
        if (it->rfind(prefix, 0) != 0)
            continue;
        ++fetched;
        if (served.count(*it) > 1)
            ++twice;
    }
    std::fprintf(out, "%s: ingest: %d of %d links fetched (%d more than once), %lld extracted, %lld unfinished, %.1f s after the "
                      "first post; at most %d page fetches at once (bound %d)\n",
                 name, fetched, posted, twice, static_cast<long long>(extracted), static_cast<long long>(unfinished()), seconds,
                 pages.mostAtOnce(), Ingest::maxConcurrentFetches());
    std::fflush(out);
}

} // namespace

// The ingest prints a trace of every capture; the figures go to the real
// standard output (`out`), everything else to /dev/null.
void sendFiguresAlone()
{
    // Text still in the buffer must leave before descriptor 1 is redirected, or it would be lost.
    // `out` gets a duplicate of the original descriptor, which the redirection doesn't touch.
    // Child processes started through QProcess write to pipes of their own and aren't affected.
    std::fflush(stdout);
    out = ::fdopen(::dup(STDOUT_FILENO), "w");
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDOUT_FILENO);
    ::close(devNull);
}

// Library mode: the server as wired in the application, on a library of `size` captures.
int runLibrary(int size)
{
    QTemporaryDir dir;
    sendFiguresAlone();

    PageServer pages;
    const QString source = libraryFile(size);
    const QString base = dir.filePath(QStringLiteral("library"));
    QDir().mkpath(base + QStringLiteral("/data"));
    QFile::copy(source, base + QStringLiteral("/data/tovi.db"));
    Settings::setValue(QString::fromLatin1(SettingKey::basePath), base);
    // The page server also plays the model, so both the page fetches and the extraction requests
    // go to this one port.
    Settings::setValue(QString::fromLatin1(SettingKey::ollamaHost), QStringLiteral("http://127.0.0.1:%1").arg(pages.port()));
    Provider::setCurrent(Provider::ollama);

    QElapsedTimer loadClock;
    loadClock.start();
    Store &store = Store::shared();
    std::fprintf(out, "library: %d captures, Store load %.2f s; load average %s\n", store.count(),
                 double(loadClock.elapsed()) / 1000.0, qPrintable(loadAverage()));
    std::fflush(out);

    CaptureServer::Hooks hooks;
    hooks.saveCapture = [&store](Capture capture) { return store.insertQueued(std::move(capture)); };
    hooks.captureCount = [&store] { return qsizetype(store.count()); };
    hooks.refreshCaptures = [&store] { store.refreshCapturesNow(); };
    hooks.refreshCapturesInBackground = [&store] { return store.refreshCapturesInBackground(); };
    hooks.processCapture = [](const Capture &capture) { Ingest::process(capture); };

    struct Phase {
        const char *name;
        // Has to differ between phases: it keeps their links distinct and their counts apart, as
        // they share one store and one page server.
        const char *runName;
        int slow;
        bool ingest;
    };
    const QByteArray label = QByteArray::number(size / 1000) + "k library";
    for (const Phase &phase : {Phase{", no ingest", "store", 0, false},
                               Phase{" + ingest", "wired", 0, true},
                               Phase{" + ingest, 200 slow peers", "slow", slowPeers, true}}) {
        pages.resetMost();
        const QByteArray name = label + phase.name;
        const double start = monotonicSeconds();
        CaptureServer::Hooks phaseHooks = hooks;
        if (!phase.ingest)
            phaseHooks.processCapture = nullptr;
        const Figures figures = run(phaseHooks, capturesWired, pages.port(), phase.slow, phase.runName);
        report(name.constData(), figures);
        // Waits for the ingest of this phase, up to its time limit, before the next one resets the
        // maximum and starts posting.
        if (phase.ingest)
            reportIngest(name.constData(), phase.runName, figures.saved, pages, start);
        std::fprintf(out, "%s: load average %s\n", name.constData(), qPrintable(loadAverage()));
        std::fflush(out);
    }

    FileLogger::flush();
    // Buffered traces must be written while descriptor 1 still points to /dev/null; after the next
    // line they would come out among the figures at exit.
    std::fflush(stdout);
    ::dup2(::fileno(out), STDOUT_FILENO);
    return 0;
}

int main(int argc, char **argv)
{
    // The client modes return before a QCoreApplication is created, as they work with plain
    // sockets and threads and need no event loop.
    if (argc == 3 && std::strcmp(argv[1], "--huge") == 0)
        return runHugeClients(quint16(std::atoi(argv[2])));
    if (argc == 7 && std::strcmp(argv[1], "--clients") == 0)
        return runClients(quint16(std::atoi(argv[2])), quint16(std::atoi(argv[3])), std::atoi(argv[4]), std::atoi(argv[5]),
                          QByteArray(argv[6]));

    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--library") == 0)
        return runLibrary(std::atoi(argv[2]));
    QTemporaryDir dir;

    sendFiguresAlone();

    PageServer pages;

    // 1. The server and its one database write per capture.
    {
        // The store only writes the posts: its list, which would hold every
        // posted text, is never re-read here, so the figures are the server's.
        StoreOptions writesOnly;
        writesOnly.debounce = std::chrono::hours(1);
        Store store(dir.filePath(QStringLiteral("bare")), writesOnly);
        CaptureServer::Hooks hooks;
        hooks.saveCapture = [&store](Capture capture) { return store.insertQueued(std::move(capture)); };
        // The hooks for the count, the re-reads and the ingest are left unset, so the links are
        // stored but no page is fetched, and the report has no part about re-reads.
        report("CaptureServer alone", run(hooks, capturesBare, pages.port(), 0, "bare"));
        std::fprintf(out, "CaptureServer alone: load average %s\n", qPrintable(loadAverage()));
        runHuge(hooks);
    }
    Database::close();

    // 2. and 3. As wired in the application, at each library size, each in a
    // process of its own (the store is one per process).
    for (const int size : librarySizes) {
        QProcess library;
        library.setProgram(QCoreApplication::applicationFilePath());
        library.setArguments({QStringLiteral("--library"), QString::number(size)});
        library.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        library.start();
        // -1 removes the time limit. The default of 30 s would be too short, as waiting for the
        // ingest of one phase alone may take 300 s. The output is passed on in one piece when the
        // process has ended.
        library.waitForFinished(-1);
        std::fputs(library.readAllStandardOutput().constData(), out);
        std::fflush(out);
    }

    FileLogger::flush();
    std::fflush(stdout);
    ::dup2(::fileno(out), STDOUT_FILENO);
    return 0;
}
