#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include "Services/HostLookups.h"

#include <functional>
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
//
// Redirects are followed here, one child per step, not by curl: each step's
// host is looked up once, and curl is told to connect to exactly the address
// that was checked, so no answer of a name server can change between the
// check and the connection. A link that is on this computer may lead anywhere
// on it; a link that is not may never lead onto it. Likewise a link on the
// local network link (169.254.0.0/16, fe80::/10: where cloud machines serve
// their credentials) may lead anywhere on it, and a link that is not may never
// lead onto it.
class PageFetcher {
public:
    using LookUp = std::function<HostLookups::Answer(const QString &host, const QDeadlineTimer &deadline)>;
    using AddressRule = std::function<bool(const QHostAddress &address)>;

    struct Configuration {
        // A fixed file, never looked up on the search path.
        QString curlPath = QStringLiteral("/usr/bin/curl");
        // Pages larger than this are refused, by curl and by the reader.
        qint64 maximumBytes = 5 * 1024 * 1024;
        // The addresses a host stands for. Tests give names of their own.
        LookUp lookUp = &PageFetcher::lookUp;
        // Whether a connection to the address reaches this computer. Tests
        // count one loopback address as elsewhere, as no server outside this
        // computer can be reached from a test.
        AddressRule isThisComputer = &PageFetcher::reachesThisComputer;
        // Whether the address is link-local. Tests count one loopback address
        // as link-local, as no link-local server can be reached from a test.
        AddressRule isLinkLocal = &PageFetcher::isLinkLocal;
    };

    static constexpr auto userAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 "
                                      "(KHTML, like Gecko) Version/17.0 Safari/605.1.15";
    // Readable text must be longer than this (user-perceived characters).
    static constexpr qsizetype minimumTextLength = 200;
    // Redirects followed before a fetch gives up (as browsers do).
    static constexpr int maximumRedirects = 20;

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
    // curl's whole argument list for one step of a fetch; the link is the last
    // one, after "--". `connectTo` is the "--connect-to" value that sends every
    // connection to the checked address (connectTo()).
    static QStringList curlArguments(const QString &link, double timeoutSeconds, qint64 maximumBytes,
                                     const QString &connectTo);
    // "::<address>:<port>": any host and port of the link, connected to there.
    static QString connectTo(const QHostAddress &address, int port);
    // UTF-8 when the bytes are valid UTF-8, else ISO Latin 1; absent when empty
    // or binary (a compressed body curl could not decode, a picture, a PDF).
    static std::optional<QString> decodePage(const QByteArray &bytes);
    // The system resolver's addresses for a host name or address text
    // (HostLookups::shared(): a name that needs the name server is looked up
    // on a thread of its own, and the caller waits at most until the deadline).
    static HostLookups::Answer lookUp(const QString &host, const QDeadlineTimer &deadline);
    // Loopback (127.0.0.0/8, ::1), this host (0.0.0.0/8, ::), those written as
    // IPv6 (::ffff:127.0.0.1, ::127.0.0.1), and every address of this
    // computer's own network interfaces.
    static bool reachesThisComputer(const QHostAddress &address);
    // 169.254.0.0/16 and fe80::/10, also IPv4 written as IPv6
    // (::ffff:169.254.169.254, ::169.254.169.254).
    static bool isLinkLocal(const QHostAddress &address);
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
// The configuration of the ingest's fetches. Tests change it; nothing else does.
PageFetcher::Configuration &fetchConfiguration();
int runningFetches();
int waitingFetches();
} // namespace Ingest
