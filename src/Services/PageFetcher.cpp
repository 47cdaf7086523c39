#include "Services/PageFetcher.h"

#include "Platform/Console.h"
#include "Platform/Text.h"
#include "Services/HTMLReader.h"
#include "Services/Ingest.h"

#include <QCoroFuture>
#include <QCoroSignal>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStringDecoder>
#include <QUrl>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>

namespace {

// Pages larger than this are decoded and read on a worker thread: reading the
// text out of a large page takes milliseconds the main thread needs for the
// capture server and the list. Small pages cost less than the hand-over.
constexpr qsizetype readElsewhereBytes = 32 * 1024;

// A killed child ends at once; this only bounds the wait if the system does not reap it.
constexpr std::chrono::milliseconds reapLimit {5000};

// The coroutine may resume inside one of the process's own signals, so the
// process is deleted from the event loop, never under its own feet; its
// destructor kills a child that is somehow still running.
struct LaterDeleter {
    void operator()(QProcess *process) const
    {
        QObject::disconnect(process, nullptr, nullptr, nullptr);
        process->deleteLater();
    }
};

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

std::chrono::milliseconds remaining(const QDeadlineTimer &deadline)
{
    return std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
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
        const bool escape = link[i] == u'%' && i + 2 < link.size() && isAsciiHexDigit(link[i + 1]) &&
                            isAsciiHexDigit(link[i + 2]);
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
        QStringLiteral("-m"), QString::number(maxTime),
        QStringLiteral("-L"),
        QStringLiteral("-A"), QString::fromLatin1(userAgent),
        // Neither the link nor a redirect may lead to file://, ftp:// or any other scheme.
        QStringLiteral("--proto"), QStringLiteral("=http,https"),
        QStringLiteral("--proto-redir"), QStringLiteral("=http,https"),
        QStringLiteral("--max-filesize"), QString::number(maximumBytes),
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

    const Configuration configuration = m_configuration; // the fetcher may go before the fetch ends
    const QDeadlineTimer deadline(deadlineLength(timeoutSeconds));

    // Declared before the process, which may still deliver output until it is deleted.
    QByteArray output;
    bool tooLarge = false;

    const std::unique_ptr<QProcess, LaterDeleter> owner(new QProcess);
    QProcess &process = *owner;
    process.setProgram(configuration.curlPath);
    process.setArguments(curlArguments(*address, timeoutSeconds, configuration.maximumBytes));
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice()); // never read; a full pipe would stall curl

    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [&] {
        output += process.readAllStandardOutput();
        // curl's own cap needs a declared length; a streamed page is stopped here.
        if (!tooLarge && output.size() > configuration.maximumBytes) {
            tooLarge = true;
            output.clear();
            process.kill();
        }
    });

    process.start(QIODevice::ReadOnly);
    while (process.state() == QProcess::Starting && !deadline.hasExpired())
        co_await qCoro(&process, &QProcess::stateChanged, remaining(deadline));
    if (process.state() == QProcess::NotRunning && process.error() == QProcess::FailedToStart) {
        Console::print(QStringLiteral("📥 ✗ curl error: ") + process.errorString());
        co_return std::nullopt;
    }
    bool finished = process.state() == QProcess::NotRunning;
    if (!finished && process.state() == QProcess::Running)
        finished = (co_await qCoro(&process, &QProcess::finished, remaining(deadline))).has_value();
    if (!finished) {
        // The deadline won the race: the child is stopped for real and reaped
        // before returning, so nothing of this fetch runs on.
        process.kill();
        if (process.state() != QProcess::NotRunning)
            co_await qCoro(&process, &QProcess::finished, reapLimit);
        Console::print(QStringLiteral("📥 ⏱ withTimeout hard deadline exceeded for ") + link);
        co_return std::nullopt;
    }
    if (tooLarge)
        co_return std::nullopt;
    if (process.exitStatus() == QProcess::CrashExit) {
        Console::print(QStringLiteral("📥 ⏱ fetch timed out (%1s) — curl killed for ").arg(wholeSeconds(timeoutSeconds)) + link);
        co_return std::nullopt;
    }
    // curl's own time limit, unreachable hosts, refused schemes, oversized pages, HTTP errors.
    if (process.exitCode() != 0)
        co_return std::nullopt;
    output += process.readAllStandardOutput();
    const auto read = [](const QByteArray &bytes) -> std::optional<FetchedPage> {
        const std::optional<QString> html = decodePage(bytes);
        if (!html)
            return std::nullopt;
        return readPage(*html);
    };
    if (output.size() < readElsewhereBytes)
        co_return read(output);
    // The promise lives with the job, so this fetch may be abandoned while it runs.
    auto promise = std::make_shared<QPromise<std::optional<FetchedPage>>>();
    QFuture<std::optional<FetchedPage>> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, read, bytes = std::exchange(output, QByteArray())] {
        promise->addResult(read(bytes));
        promise->finish();
    });
    std::optional<FetchedPage> page = co_await future;
    co_return page;
}

namespace Ingest {

namespace {

constexpr int defaultFetchLimit = 8;

struct FetchSlots {
    int limit = defaultFetchLimit;
    int running = 0;
    std::deque<detail::Wakeup> waiting;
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
            detail::Wakeup next = std::move(places.waiting.front());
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
        detail::Wakeup turn;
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
