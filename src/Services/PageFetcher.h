#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <optional>

// One fetched page: what the ingest keeps of it.
struct FetchedPage {
    std::optional<QString> title;      // og:title, else the title element; one line
    QString text;                      // readable text, always more than 200 characters
    std::optional<QString> themeColor; // as the page declares it; may be empty

    bool operator==(const FetchedPage &) const = default;
};

// Turns a link into a FetchedPage by running the system curl as a child process
// and reading the HTML it prints. The child does all network work, so no client
// state (cookies, connections) survives from one fetch to the next. The child
// is started, waited for and its page read on a thread of its own, so the
// caller's thread goes on meanwhile. Every failure ends in no result; a few
// print one line on standard output.
class PageFetcher {
public:
    struct Configuration {
        // A fixed file, never looked up on the search path.
        QString curlPath = QStringLiteral("/usr/bin/curl");
        // Pages larger than this are refused, by curl and by the reader.
        qint64 maximumBytes = 5 * 1024 * 1024;
    };

    static constexpr auto userAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 "
                                      "(KHTML, like Gecko) Version/17.0 Safari/605.1.15";
    // Readable text must be longer than this (user-perceived characters).
    static constexpr qsizetype minimumTextLength = 200;

    PageFetcher();
    explicit PageFetcher(Configuration configuration);

    // The page behind an http or https link, or no result. The deadline covers
    // the whole fetch: when it passes first the child is killed, and the call
    // returns only after it has ended, so a late page is never read.
    QCoro::Task<std::optional<FetchedPage>> fetchPage(QString link, double timeoutSeconds) const;

    // Whether the link is a URL whose scheme, as written, is "http" or "https".
    static bool isFetchableLink(const QString &link);
    // The form of a fetchable link that curl is handed: read as browsers read
    // links (a blank, "|", "{", "}", "^", "`" or a stray "%" is accepted) and
    // percent-encoded where a URL cannot hold a character as it stands.
    // Absent when the link is no URL or its scheme is not http(s).
    static std::optional<QString> fetchAddress(const QString &link);
    // curl's whole argument list; the link is the last one, after "--".
    static QStringList curlArguments(const QString &link, double timeoutSeconds, qint64 maximumBytes);
    // UTF-8 when the bytes are valid UTF-8, else ISO Latin 1; absent when empty.
    static std::optional<QString> decodePage(const QByteArray &bytes);
    // Title, text and theme colour of decoded HTML; absent when the text is too short.
    static std::optional<FetchedPage> readPage(const QString &html);

private:
    Configuration m_configuration;
};

namespace Ingest {
// The ingest's page fetch (20 s for a posted capture, 8 s in a queue batch).
// At most maxConcurrentFetches() run at once, whoever asks (the capture
// server's road, the queue's batches): a burst of posted links must not start
// one child process each. The others wait their turn in the order they asked;
// a fetch's time limit starts when it runs, not while it waits. Main thread only.
QCoro::Task<std::optional<FetchedPage>> fetchPage(QString link, double timeoutSeconds);

int maxConcurrentFetches();
// Tests only; a bound below 1 counts as 1. Fetches already running are not stopped.
void setMaxConcurrentFetches(int limit);
int runningFetches();
int waitingFetches();
} // namespace Ingest
