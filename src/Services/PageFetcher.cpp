#include "Services/PageFetcher.h"

#include "Platform/Console.h"
#include "Platform/Text.h"
#include "Platform/Wakeup.h"
#include "Services/HTMLReader.h"
#include "Services/Ingest.h"
#include "Platform/WorkerTask.h"

#include <QDeadlineTimer>
#include <QFile>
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

// How one run of the child ended, and what it gave.
struct ChildFetch {
    enum class End { failedToStart,
                     exited,
                     killed,
                     timedOut,
                     tooLarge };
    End end = End::failedToStart;
    int exitCode = -1;
    QString startError;
    QByteArray output;
    std::optional<FetchedPage> page;
};

// The threads that run children. Each waits on its child for at most the
// fetch's time limit, and the ingest bounds how many fetches run at once.
// Never destroyed: a fetch still under way at exit must not hold up the end of
// the process until its time limit.
QThreadPool &childThreads()
{
    static QThreadPool *const threads = [] {
        auto *pool = new QThreadPool;
        pool->setMaxThreadCount(32);
        pool->setObjectName(QStringLiteral("Page fetches"));
        return pool;
    }();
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
// standard input and error on /dev/null, standard output collected. The child
// is started with posix_spawn, which does not copy the parent's memory map (a
// fork of a process holding a large library takes milliseconds and stalls
// every other thread's page faults meanwhile). No shell is involved.
ChildFetch runChild(const QString &program, const QStringList &arguments, qint64 maximumBytes,
                    const QDeadlineTimer &deadline)
{
    ChildFetch fetch;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        fetch.startError = QStringLiteral("pipe: ") + QString::fromLocal8Bit(std::strerror(errno));
        return fetch;
    }
    // Only this end: curl's end blocks, as a program's output expects (a
    // non-blocking one would make curl give up on a full pipe).
    ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Never read; a full pipe would stall curl.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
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
    if (spawned != 0) {
        ::close(out[0]);
        fetch.startError = QStringLiteral("execve: ") + QString::fromLocal8Bit(std::strerror(spawned));
        return fetch;
    }

    // The child's end is watched through a descriptor of its own, so a child
    // that ends while something it started still holds its output is seen at once.
    const int exitFd = int(::syscall(SYS_pidfd_open, pid, 0));
    bool reading = true;
    std::optional<int> status;
    const auto drain = [&] {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(out[0], chunk, sizeof chunk);
            if (n > 0) {
                fetch.output.append(chunk, n);
                // curl's own cap needs a declared length; a streamed page is stopped here.
                if (fetch.output.size() > maximumBytes)
                    return false;
                continue;
            }
            if (n == 0)
                reading = false;
            else if (errno == EINTR)
                continue;
            return true;
        }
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
        pollfd watched[2];
        nfds_t count = 0;
        if (reading)
            watched[count++] = {out[0], POLLIN, 0};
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

QStringList PageFetcher::curlArguments(const QString &link, double timeoutSeconds, qint64 maximumBytes)
{
    // "-m 0" would mean no limit at all to curl.
    const qint64 maxTime = std::max<qint64>(1, wholeSeconds(timeoutSeconds));
    return {
        // First, or curl ignores it: a user's ~/.curlrc must not change what a fetch does.
        QStringLiteral("-q"),
        QStringLiteral("-s"),
        QStringLiteral("-m"),
        QString::number(maxTime),
        QStringLiteral("-L"),
        QStringLiteral("-A"),
        QString::fromLatin1(userAgent),
        // Neither the link nor a redirect may lead to file://, ftp:// or any other scheme.
        QStringLiteral("--proto"),
        QStringLiteral("=http,https"),
        QStringLiteral("--proto-redir"),
        QStringLiteral("=http,https"),
        QStringLiteral("--max-filesize"),
        QString::number(maximumBytes),
        // An error page (4xx, 5xx) is a failed fetch, not the content of the link.
        QStringLiteral("--fail"),
        // The link can never be read as an option, whatever it starts with.
        QStringLiteral("--"),
        link,
    };
}

std::optional<QString> PageFetcher::decodePage(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(bytes);
    if (utf8.hasError())
        text = QString::fromLatin1(bytes); // every byte is a Latin-1 character
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

std::optional<FetchedPage> PageFetcher::readPage(const QString &html)
{
    FetchedPage page;
    page.title = HTMLReader::extractTitle(html);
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
    auto running = runOnWorker(childThreads(), [program = m_configuration.curlPath,
                                                arguments = curlArguments(*address, timeoutSeconds, m_configuration.maximumBytes),
                                                maximumBytes = m_configuration.maximumBytes, deadline] {
        ChildFetch fetch = runChild(program, arguments, maximumBytes, deadline);
        if (fetch.end == ChildFetch::End::exited && fetch.exitCode == 0) {
            if (const std::optional<QString> html = decodePage(fetch.output))
                fetch.page = readPage(*html);
        }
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
    const PageFetcher fetcher;
    auto fetch = fetcher.fetchPage(std::move(link), timeoutSeconds);
    co_return co_await fetch;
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
