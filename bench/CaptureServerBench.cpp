// Sustained POST /capture on loopback: a second process (this program run
// again in client mode) posts captures from several threads as fast as the
// server answers, each on its own connection as the extension does; the server
// runs on the main thread with the real database, as in the application, first
// alone and then wired to a real Store. Prints captures per second and how many
// rows the database holds afterwards. Target: at least 500 captures per
// second, none lost.
#include "Models/Database.h"
#include "Models/Store.h"
#include "Server/CaptureServer.h"
#include "Platform/FileLogger.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int clientThreads = 8;
constexpr int capturesToPost = 6000;
constexpr int capturesWithStore = 1000;
constexpr auto timeBound = std::chrono::seconds(30);
constexpr double targetPerSecond = 500.0;

// One whole exchange: connect, send, read until the server ends the stream.
QByteArray postOnce(quint16 port, const QByteArray &request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray reply;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        char chunk[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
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

QByteArray captureRequest(quint16 port, int client, int index)
{
    const QByteArray body = R"({"text":"benchmark capture )" + QByteArray::number(client) + "-" + QByteArray::number(index)
        + R"(","url":"https://example.com/)" + QByteArray::number(client) + "/" + QByteArray::number(index)
        + R"(","title":"A page","pageText":")" + QByteArray(600, 'w') + R"("})";
    return "POST /capture HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

struct Figures {
    int saved = 0;
    int refused = 0;
    double seconds = 0;
    qint64 stored = 0;
    int handedToIngest = 0;
};

// Client mode: posts up to `count` captures to the port from the client
// threads, then prints "<saved> <refused> <seconds>".
int runClients(quint16 port, int count)
{
    std::atomic<int> next{0};
    std::atomic<int> saved{0};
    std::atomic<int> refused{0};
    const auto deadline = std::chrono::steady_clock::now() + timeBound;
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> clients;
    for (int c = 0; c < clientThreads; ++c) {
        clients.emplace_back([&, c] {
            for (int i = next++; i < count && std::chrono::steady_clock::now() < deadline; i = next++) {
                const QByteArray reply = postOnce(port, captureRequest(port, c, i));
                if (reply.endsWith(R"({"saved":true})"))
                    ++saved;
                else
                    ++refused;
            }
        });
    }
    for (std::thread &client : clients)
        client.join();
    std::printf("%d %d %.6f\n", saved.load(), refused.load(), double(clock.nsecsElapsed()) / 1e9);
    return 0;
}

// Posts up to `count` captures from a client process against a server wired
// with the given hooks, on the database that is set up now.
Figures run(CaptureServer::Hooks hooks, int count)
{
    Figures figures;
    hooks.processCapture = [&](const Capture &) { ++figures.handedToIngest; };
    CaptureServer server(0);
    server.setHooks(hooks);
    if (!server.start())
        return figures;

    QProcess clients;
    clients.setProgram(QCoreApplication::applicationFilePath());
    clients.setArguments({QStringLiteral("--clients"), QString::number(server.port()), QString::number(count)});
    clients.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    clients.start();
    while (clients.state() != QProcess::NotRunning)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Let the queued ingest hand-offs run.
    QCoreApplication::processEvents();
    server.stop();

    const QList<QByteArray> numbers = clients.readAllStandardOutput().trimmed().split(' ');
    if (numbers.size() == 3) {
        figures.saved = numbers[0].toInt();
        figures.refused = numbers[1].toInt();
        figures.seconds = numbers[2].toDouble();
    } else {
        std::printf("client process failed (exit code %d)\n", clients.exitCode());
    }
    figures.stored = Database::pool()->read([](Connection &connection) {
        return connection.firstInteger(QStringLiteral("SELECT count(*) FROM captures")).value_or(0);
    });
    return figures;
}

void report(const char *name, const Figures &f)
{
    const double perSecond = f.seconds > 0 ? f.saved / f.seconds : 0;
    std::printf("%s: %d client threads in a second process, %d captures answered saved, %d not, in %.2f s\n", name, clientThreads, f.saved,
                f.refused, f.seconds);
    std::printf("%s: %.0f captures per second (target %.0f)\n", name, perSecond, targetPerSecond);
    std::printf("%s: %lld captures in the database afterwards, %d handed to the ingest\n", name,
                static_cast<long long>(f.stored), f.handedToIngest);
    const bool met = perSecond >= targetPerSecond && f.stored == f.saved && f.refused == 0;
    std::printf("%s: %s\n", name, met ? "target met, none lost" : "TARGET MISSED");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--clients") == 0)
        return runClients(quint16(std::atoi(argv[2])), std::atoi(argv[3]));

    QCoreApplication app(argc, argv);
    QTemporaryDir dir;

    // The server and its two database writes per capture.
    Database::setup(dir.filePath(QStringLiteral("bare/tovi.db")));
    report("CaptureServer", run({}, capturesToPost));
    Database::close();

    // As wired in the application: the store re-reads after every insert and
    // answers the health count. Its refresh logs the whole library each time, so
    // standard output goes to /dev/null meanwhile to keep these figures readable
    // (the lines still cost their time and still reach the log file).
    {
        std::fflush(stdout);
        const int savedStdout = ::dup(STDOUT_FILENO);
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDOUT_FILENO);
        Figures figures;
        {
            Store store(dir.filePath(QStringLiteral("store/data")));
            CaptureServer::Hooks hooks;
            hooks.captureCount = [&] { return qsizetype(store.captures().size()); };
            hooks.refreshCaptures = [&] { store.refreshCapturesNow(); };
            figures = run(hooks, capturesWithStore);
        }
        FileLogger::flush();
        std::fflush(stdout);
        ::dup2(savedStdout, STDOUT_FILENO);
        ::close(devNull);
        ::close(savedStdout);
        report("CaptureServer with Store", figures);
    }
    Database::close();
    return 0;
}
