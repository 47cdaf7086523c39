#include "Services/PageFetcher.h"

#include "Platform/Console.h"
#include "Platform/Text.h"
#include "Platform/Wakeup.h"
#include "Services/HTMLReader.h"
#include "Services/Ingest.h"
#include "Platform/WorkerTask.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QNetworkInterface>
#include <QStringDecoder>
#include <QThreadPool>
#include <QUrl>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace {

// How one run of the child ended, and what it gave; for a whole fetch, how
// its last step ended. `failed` is a fetch ended before or between children
// (a host with no address, a redirect that leads to no http(s) link or one
// too many); `toThisComputer` and `toLinkLocal` a redirect that would have led
// onto this computer or onto a link-local address; `lookupRefused` a host the
// lookups had no room for (HostLookups).
struct ChildFetch {
    enum class End { failedToStart,
                     exited,
                     killed,
                     timedOut,
                     tooLarge,
                     failed,
                     toThisComputer,
                     toLinkLocal,
                     lookupRefused };
    End end = End::failedToStart;
    int exitCode = -1;
    QString startError;
    QByteArray output;
    // What curl reports after the transfer (its --write-out on standard error).
    QByteArray report;
    std::optional<FetchedPage> page;
};

// curl's report: the status, a blank, where a redirect would lead (empty for
// any other answer) and a line break (curl writes "\n" as one).
constexpr auto reportFormat = R"(%{stderr}%{response_code} %{redirect_url}\n)";
// A report longer than this cannot be curl's (a header line is at most 100 KB).
constexpr qint64 reportLimit = 256 * 1024;
// curl could not connect to the address: the host's next one is tried.
constexpr int couldNotConnect = 7;

// A pool of worker threads that is never destroyed: work still under way at
// exit must not hold up the end of the process until its time limit.
QThreadPool *newPool(int maxThreads, const QString &name)
{
    auto *pool = new QThreadPool;
    pool->setMaxThreadCount(maxThreads);
    pool->setObjectName(name);
    return pool;
}

// The threads that run children. Each waits on its child for at most the
// fetch's time limit, and the ingest bounds how many fetches run at once.
QThreadPool &childThreads()
{
    static QThreadPool *const threads = newPool(32, QStringLiteral("Page fetches"));
    return *threads;
}

int remainingMs(const QDeadlineTimer &deadline)
{
    return int(std::clamp<qint64>(deadline.remainingTime(), 0, 24 * 60 * 60 * 1000));
}

// Kills the child and reaps it: once this returns, nothing of the fetch runs on.
void killAndReap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Runs the program with the arguments on the calling thread, which it blocks:
// standard input on /dev/null, standard output and error collected (each up to
// its own limit). The child is started with posix_spawn, which does not copy
// the parent's memory map (a fork of a process holding a large library takes
// milliseconds and stalls every other thread's page faults meanwhile). No
// shell is involved.
ChildFetch runChild(const QString &program, const QStringList &arguments, qint64 maximumBytes,
                    const QDeadlineTimer &deadline)
{
    ChildFetch fetch;
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        fetch.startError = QStringLiteral("pipe: ") + QString::fromLocal8Bit(std::strerror(errno));
        return fetch;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        fetch.startError = QStringLiteral("pipe: ") + QString::fromLocal8Bit(std::strerror(errno));
        ::close(out[0]);
        ::close(out[1]);
        return fetch;
    }
    // Only these ends: curl's ends block, as a program's output expects (a
    // non-blocking one would make curl give up on a full pipe).
    for (const int end : {out[0], err[0]})
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with no blocked signals and a broken pipe or a file size
    // limit ending it, as a program started from a shell expects, whatever this
    // process has set (the application ignores the file size signal).
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> texts;
    texts.reserve(size_t(arguments.size()) + 1);
    texts.push_back(path);
    for (const QString &argument : arguments)
        texts.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.constData(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        fetch.startError = QStringLiteral("execve: ") + QString::fromLocal8Bit(std::strerror(spawned));
        return fetch;
    }

    // The child's end is watched through a descriptor of its own, so a child
    // that ends while something it started still holds its output is seen at once.
    const int exitFd = int(::syscall(SYS_pidfd_open, pid, 0));
    struct Stream {
        int fd;
        QByteArray &into;
        qint64 limit;
        bool open = true;
    };
    // curl's own cap needs a declared length; a streamed page is stopped here.
    Stream streams[] = {{out[0], fetch.output, maximumBytes}, {err[0], fetch.report, reportLimit}};
    std::optional<int> status;
    // Reads what is there; false when a stream passed its limit.
    const auto drain = [&] {
        for (Stream &stream : streams) {
            char chunk[65536];
            while (stream.open) {
                const ssize_t n = ::read(stream.fd, chunk, sizeof chunk);
                if (n > 0) {
                    stream.into.append(chunk, n);
                    if (stream.into.size() > stream.limit)
                        return false;
                    continue;
                }
                if (n == 0)
                    stream.open = false;
                else if (errno == EINTR)
                    continue;
                break;
            }
        }
        return true;
    };
    const auto reaped = [&] {
        int code = 0;
        const pid_t done = ::waitpid(pid, &code, WNOHANG);
        if (done == pid)
            status = code;
        return status.has_value();
    };
    while (!status) {
        if (deadline.hasExpired()) {
            // The deadline won the race: the child is stopped for real.
            killAndReap(pid);
            fetch.end = ChildFetch::End::timedOut;
            break;
        }
        pollfd watched[3];
        nfds_t count = 0;
        for (const Stream &stream : streams) {
            if (stream.open)
                watched[count++] = {stream.fd, POLLIN, 0};
        }
        if (exitFd >= 0)
            watched[count++] = {exitFd, POLLIN, 0};
        // Without an exit descriptor the child is looked at every few milliseconds.
        const int wait = exitFd >= 0 ? remainingMs(deadline) : std::min(remainingMs(deadline), 5);
        if (::poll(watched, count, wait) < 0 && errno != EINTR)
            break;
        if (!drain()) {
            killAndReap(pid);
            fetch.end = ChildFetch::End::tooLarge;
            fetch.output = QByteArray();
            break;
        }
        if (reaped() && !drain()) {
            fetch.end = ChildFetch::End::tooLarge;
            fetch.output = QByteArray();
        }
    }
    if (status && fetch.end == ChildFetch::End::failedToStart) {
        if (WIFEXITED(*status)) {
            fetch.end = ChildFetch::End::exited;
            fetch.exitCode = WEXITSTATUS(*status);
        } else {
            fetch.end = ChildFetch::End::killed;
        }
    }
    if (!status && fetch.end == ChildFetch::End::failedToStart) {
        // poll itself failed: never leave the child behind.
        killAndReap(pid);
        fetch.end = ChildFetch::End::timedOut;
    }
    if (exitFd >= 0)
        ::close(exitFd);
    ::close(out[0]);
    ::close(err[0]);
    return fetch;
}

qint64 wholeSeconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0)
        return 0;
    return qint64(std::trunc(seconds));
}

// The race's time limit; a limit that is not a positive finite number leaves no time at all.
std::chrono::milliseconds deadlineLength(double seconds)
{
    constexpr double longest = 24.0 * 60 * 60;
    if (!std::isfinite(seconds) || seconds <= 0)
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(qint64(std::min(seconds, longest) * 1000.0));
}

bool isAsciiHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// No text: a NUL, or more than one control character in a hundred bytes
// (tab, the line breaks, form feed and the escape of ISO-2022 pages aside).
// Compressed data and pictures have both; pages have neither.
bool isBinary(const QByteArray &bytes)
{
    qsizetype controls = 0;
    for (const char c : bytes) {
        const auto byte = uchar(c);
        if (byte == 0)
            return true;
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\v' && byte != '\f' && byte != '\r' && byte != 0x1b)
            ++controls;
    }
    return controls * 100 > bytes.size();
}

ChildFetch endedAs(ChildFetch::End end)
{
    ChildFetch fetch;
    fetch.end = end;
    return fetch;
}

// What curl's report says of an answer: where a redirect leads, or nothing
// for a page. A report that is not whole cannot be trusted with an address.
struct Report {
    bool readable = true;
    std::optional<QString> redirect;
};

Report readReport(const QByteArray &report)
{
    // Only curl writes one: a stand-in that writes none (tests) hands over a page.
    if (report.isEmpty())
        return {};
    const qsizetype blank = report.indexOf(' ');
    bool isNumber = false;
    const int status = blank > 0 ? report.left(blank).toInt(&isNumber) : 0;
    if (!isNumber || !report.endsWith('\n'))
        return {false, std::nullopt};
    const QByteArray target = report.mid(blank + 1).chopped(1);
    // The statuses curl's own following takes for redirects; 304 and 305 lead nowhere.
    constexpr int followed[] = {300, 301, 302, 303, 307, 308};
    if (target.isEmpty() || std::find(std::begin(followed), std::end(followed), status) == std::end(followed))
        return {};
    return {true, QString::fromUtf8(target)};
}

// Where a connection to an address leads, as far as a redirect may go there.
enum class Place { thisComputer,
                   linkLocal,
                   elsewhere };

Place placeOf(const PageFetcher::Configuration &configuration, const QHostAddress &address)
{
    // This computer's own link-local addresses are this computer.
    if (configuration.isThisComputer(address))
        return Place::thisComputer;
    if (configuration.isLinkLocal(address))
        return Place::linkLocal;
    return Place::elsewhere;
}

// Where the link itself is, by its host's addresses: elsewhere when any is,
// else on this computer when all are, else on the link.
Place placeOfLink(const QList<Place> &places)
{
    if (places.contains(Place::elsewhere))
        return Place::elsewhere;
    if (!places.contains(Place::linkLocal))
        return Place::thisComputer;
    return Place::linkLocal;
}

// One fetch: each step's host looked up once, its addresses checked, and curl
// sent to a checked one whatever name the link holds.
ChildFetch fetchFollowingRedirects(const PageFetcher::Configuration &configuration, QString address,
                                   double timeoutSeconds, const QDeadlineTimer &deadline)
{
    // Decided by the link itself: a link may lead elsewhere, and anywhere in
    // its own place (this computer, the local link), but into no other.
    std::optional<Place> linkPlace;
    for (int step = 0; step <= PageFetcher::maximumRedirects; ++step) {
        const QUrl url(address);
        const int port = url.port(url.scheme() == u"https" ? 443 : 80);
        const HostLookups::Answer answer = configuration.lookUp(url.host(QUrl::FullyEncoded), deadline);
        if (answer.end == HostLookups::Answer::End::refused)
            return endedAs(ChildFetch::End::lookupRefused);
        if (deadline.hasExpired() || answer.end == HostLookups::Answer::End::timedOut)
            return endedAs(ChildFetch::End::timedOut);
        const QList<QHostAddress> &addresses = answer.addresses;
        // A host that names nothing: silent, as curl's own failed lookup.
        if (addresses.isEmpty())
            return endedAs(ChildFetch::End::failed);
        QList<Place> places;
        for (const QHostAddress &candidate : addresses)
            places.append(placeOf(configuration, candidate));
        if (!linkPlace)
            linkPlace = placeOfLink(places);
        QList<QHostAddress> allowed;
        for (qsizetype i = 0; i < addresses.size(); ++i) {
            if (places[i] == Place::elsewhere || places[i] == *linkPlace)
                allowed.append(addresses[i]);
        }
        if (allowed.isEmpty()) {
            return endedAs(places.contains(Place::thisComputer) ? ChildFetch::End::toThisComputer
                                                                : ChildFetch::End::toLinkLocal);
        }
        // curl's own time limit: the fetch's for the link, what is left of it for a redirect.
        const double seconds = step == 0 ? timeoutSeconds : double(deadline.remainingTime()) / 1000.0;
        ChildFetch fetch;
        for (const QHostAddress &target : allowed) {
            const QStringList arguments = PageFetcher::curlArguments(address, seconds, configuration.maximumBytes,
                                                                     PageFetcher::connectTo(target, port));
            fetch = runChild(configuration.curlPath, arguments, configuration.maximumBytes, deadline);
            // As curl goes through a host's addresses: the next one only when this one refused.
            if (fetch.end != ChildFetch::End::exited || fetch.exitCode != couldNotConnect)
                break;
        }
        if (fetch.end != ChildFetch::End::exited || fetch.exitCode != 0)
            return fetch;
        const Report report = readReport(fetch.report);
        if (!report.readable)
            return endedAs(ChildFetch::End::failed);
        if (!report.redirect) {
            if (const std::optional<QString> html = PageFetcher::decodePage(fetch.output))
                fetch.page = PageFetcher::readPage(*html);
            return fetch;
        }
        // curl gives the target resolved against the step's link; only http(s) is followed.
        const std::optional<QString> next = PageFetcher::fetchAddress(*report.redirect);
        if (!next)
            return endedAs(ChildFetch::End::failed);
        address = *next;
    }
    return endedAs(ChildFetch::End::failed);
}

} // namespace

PageFetcher::PageFetcher() = default;

PageFetcher::PageFetcher(Configuration configuration) : m_configuration(std::move(configuration)) {}

bool PageFetcher::isFetchableLink(const QString &link)
{
    return fetchAddress(link).has_value();
}

std::optional<QString> PageFetcher::fetchAddress(const QString &link)
{
    // A "%" that starts no escape stands for itself. Encoding only those keeps
    // the escapes the link already holds (QUrl's own correction would encode
    // every "%" of the link once it meets a single stray one).
    QString escaped;
    escaped.reserve(link.size());
    for (qsizetype i = 0; i < link.size(); ++i) {
        const bool escape = link[i] == u'%' && i + 2 < link.size() && isAsciiHexDigit(link[i + 1]) && isAsciiHexDigit(link[i + 2]);
        escaped += link[i] == u'%' && !escape ? QStringLiteral("%25") : QString(link[i]);
    }
    const QUrl url(escaped, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    // QUrl lower-cases the scheme; the link's own spelling decides.
    const QString scheme = link.left(link.indexOf(u':'));
    if (scheme != u"http" && scheme != u"https")
        return std::nullopt;
    return QString::fromLatin1(url.toEncoded(QUrl::FullyEncoded));
}

QStringList PageFetcher::curlArguments(const QString &link, double timeoutSeconds, qint64 maximumBytes,
                                       const QString &connectTo)
{
    // "-m 0" would mean no limit at all to curl.
    const qint64 maxTime = std::max<qint64>(1, wholeSeconds(timeoutSeconds));
    return {
        // First, or curl ignores it: a user's ~/.curlrc must not change what a fetch does.
        QStringLiteral("-q"),
        QStringLiteral("-s"),
        QStringLiteral("-m"),
        QString::number(maxTime),
        QStringLiteral("-A"),
        QString::fromLatin1(userAgent),
        // Neither the link nor a redirect may lead to file://, ftp:// or any other scheme.
        // Redirects are followed by the fetcher, which holds to the same rule.
        QStringLiteral("--proto"),
        QStringLiteral("=http,https"),
        QStringLiteral("--proto-redir"),
        QStringLiteral("=http,https"),
        QStringLiteral("--max-filesize"),
        QString::number(maximumBytes),
        // An error page (4xx, 5xx) is a failed fetch, not the content of the link.
        QStringLiteral("--fail"),
        // A body sent compressed is decoded (gzip, deflate, br, zstd); one in
        // an encoding curl does not know fails instead of arriving as bytes.
        QStringLiteral("--compressed"),
        // A proxy would make the connection, to an address no check has seen.
        QStringLiteral("--noproxy"),
        QStringLiteral("*"),
        // Every connection goes to the address that was checked, whatever the
        // link's host is (a name, an address in any of its spellings).
        QStringLiteral("--connect-to"),
        connectTo,
        QStringLiteral("-w"),
        QString::fromLatin1(reportFormat),
        // The link can never be read as an option, whatever it starts with.
        QStringLiteral("--"),
        link,
    };
}

QString PageFetcher::connectTo(const QHostAddress &address, int port)
{
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                             : address.toString();
    return QStringLiteral("::") + host + QLatin1Char(':') + QString::number(port);
}

std::optional<QString> PageFetcher::decodePage(const QByteArray &bytes)
{
    if (bytes.isEmpty() || isBinary(bytes))
        return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(bytes);
    if (utf8.hasError())
        text = QString::fromLatin1(bytes); // every byte is a Latin-1 character
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

HostLookups::Answer PageFetcher::lookUp(const QString &host, const QDeadlineTimer &deadline)
{
    return HostLookups::shared().lookUp(host, deadline);
}

namespace {

// The IPv4 address, also as IPv6 writes it: mapped (::ffff:a.b.c.d) or
// compatible (::a.b.c.d, which also holds :: and ::1).
std::optional<quint32> ipv4Of(const QHostAddress &address)
{
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    if (isIPv4)
        return ipv4;
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    const Q_IPV6ADDR ipv6 = address.toIPv6Address();
    if (!std::all_of(ipv6.c, ipv6.c + 12, [](quint8 byte) { return byte == 0; }))
        return std::nullopt;
    return quint32(ipv6[12]) << 24 | quint32(ipv6[13]) << 16 | quint32(ipv6[14]) << 8 | ipv6[15];
}

} // namespace

bool PageFetcher::reachesThisComputer(const QHostAddress &address)
{
    // 127.0.0.0/8 is loopback; 0.0.0.0/8 is this host, and Linux connects 0.0.0.0 to it.
    if (const std::optional<quint32> ipv4 = ipv4Of(address); ipv4 && (*ipv4 >> 24 == 127 || *ipv4 >> 24 == 0))
        return true;
    // Services listening on every interface answer on the computer's own addresses too.
    QHostAddress bare = address;
    bare.setScopeId({});
    const QList<QHostAddress> own = QNetworkInterface::allAddresses();
    return std::any_of(own.begin(), own.end(), [&bare](QHostAddress mine) {
        mine.setScopeId({});
        return mine.isEqual(bare, QHostAddress::TolerantConversion);
    });
}

bool PageFetcher::isLinkLocal(const QHostAddress &address)
{
    if (const std::optional<quint32> ipv4 = ipv4Of(address))
        return *ipv4 >> 16 == (169u << 8 | 254u);
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    const Q_IPV6ADDR ipv6 = address.toIPv6Address();
    return ipv6[0] == 0xfe && (ipv6[1] & 0xc0) == 0x80;
}

std::optional<FetchedPage> PageFetcher::readPage(const QString &html)
{
    FetchedPage page;
    if (const std::optional<QString> title = HTMLReader::extractTitle(html))
        page.title = Capture::boundedTitle(*title);
    page.text = HTMLReader::htmlToText(html);
    page.themeColor = HTMLReader::extractThemeColor(html);
    // Only the length matters, so counting stops once it is certain.
    if (page.text.size() <= minimumTextLength || Text::graphemeCount(page.text) <= minimumTextLength)
        return std::nullopt;
    return page;
}

QCoro::Task<std::optional<FetchedPage>> PageFetcher::fetchPage(QString link, double timeoutSeconds) const
{
    const std::optional<QString> address = fetchAddress(link);
    if (!address)
        co_return std::nullopt;

    // The whole fetch, the child's start and the reading of its page included,
    // runs on a thread of its own: the caller's thread (the main thread in the
    // application) goes on serving meanwhile. The time limit starts now.
    const QDeadlineTimer deadline(deadlineLength(timeoutSeconds));
    auto running = runOnWorker(childThreads(), [configuration = m_configuration, address = *address, timeoutSeconds, deadline] {
        ChildFetch fetch = fetchFollowingRedirects(configuration, address, timeoutSeconds, deadline);
        fetch.output = QByteArray();
        return fetch;
    });
    const ChildFetch fetch = co_await running;
    switch (fetch.end) {
    case ChildFetch::End::failedToStart:
        Console::print(QStringLiteral("📥 ✗ curl error: ") + fetch.startError);
        co_return std::nullopt;
    case ChildFetch::End::timedOut:
        Console::print(QStringLiteral("📥 ⏱ withTimeout hard deadline exceeded for ") + link);
        co_return std::nullopt;
    case ChildFetch::End::tooLarge:
    case ChildFetch::End::failed:
        co_return std::nullopt;
    case ChildFetch::End::toThisComputer:
        Console::print(QStringLiteral("📥 ✗ redirect to this computer refused for ") + link);
        co_return std::nullopt;
    case ChildFetch::End::toLinkLocal:
        Console::print(QStringLiteral("📥 ✗ redirect to a link-local address refused for ") + link);
        co_return std::nullopt;
    case ChildFetch::End::lookupRefused:
        Console::print(QStringLiteral("📥 ✗ name lookup refused (too many waiting for the name server) for ") + link);
        co_return std::nullopt;
    case ChildFetch::End::killed:
        Console::print(QStringLiteral("📥 ⏱ fetch timed out (%1s) — curl killed for ").arg(wholeSeconds(timeoutSeconds)) + link);
        co_return std::nullopt;
    case ChildFetch::End::exited:
        // A non-zero code: curl's own time limit, unreachable hosts, refused
        // schemes, oversized pages, HTTP errors.
        co_return fetch.page;
    }
    co_return std::nullopt;
}

namespace Ingest {

namespace {

constexpr int defaultFetchLimit = 8;

struct FetchSlots {
    int limit = defaultFetchLimit;
    int running = 0;
    std::deque<Wakeup> waiting;
};

FetchSlots &fetchSlots()
{
    static FetchSlots places;
    return places;
}

// Ends one fetch's turn: its place goes to the longest waiting fetch, if any.
struct FetchTurn {
    FetchTurn() = default;
    FetchTurn(const FetchTurn &) = delete;
    FetchTurn &operator=(const FetchTurn &) = delete;
    ~FetchTurn()
    {
        FetchSlots &places = fetchSlots();
        if (!places.waiting.empty() && places.running <= places.limit) {
            Wakeup next = std::move(places.waiting.front());
            places.waiting.pop_front();
            next.fire(); // the place passes on: running stays as it is
        } else {
            --places.running;
        }
    }
};

} // namespace

QCoro::Task<std::optional<FetchedPage>> fetchPage(QString link, double timeoutSeconds)
{
    FetchSlots &places = fetchSlots();
    if (places.running < places.limit && places.waiting.empty()) {
        ++places.running;
    } else {
        Wakeup turn;
        places.waiting.push_back(turn);
        co_await turn;
    }
    const FetchTurn turn;
    // The fetcher outlives the awaited task; both are named because g++ 12 can
    // destroy temporaries built inside a co_await expression twice.
    const PageFetcher fetcher(fetchConfiguration());
    auto fetch = fetcher.fetchPage(std::move(link), timeoutSeconds);
    co_return co_await fetch;
}

PageFetcher::Configuration &fetchConfiguration()
{
    static PageFetcher::Configuration configuration;
    return configuration;
}

int maxConcurrentFetches()
{
    return fetchSlots().limit;
}

void setMaxConcurrentFetches(int limit)
{
    fetchSlots().limit = std::max(1, limit);
}

int runningFetches()
{
    return fetchSlots().running;
}

int waitingFetches()
{
    return int(fetchSlots().waiting.size());
}

} // namespace Ingest
