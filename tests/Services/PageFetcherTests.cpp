/*
 * Exercises the page fetcher from the link it is given to the page it returns: link checks, curl's
 * argument list, handling of the child process, name lookup, redirect rules, decoding and size
 * limits. Shell scripts take curl's place where the child's behaviour matters, and HTTP servers on
 * loopback addresses serve pages where the transfer matters. Many tests go through fetch, which
 * blocks until the coroutine ends, and then judge the returned optional together with captured
 * output or the servers' request records. The later fixtures replace the configuration's callbacks
 * for lookups and address rules, so that loopback servers can play remote ones.
 */
#include "Services/PageFetcher.h"

#include "Models/Capture.h"
#include "StuckNameServer.h"
#include "support/HttpTestServer.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QNetworkInterface>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <csignal>
#include <future>
#include <vector>

#include <sys/types.h>

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Readable text of exactly n characters, on one line.
QByteArray paragraphText(int n) { return QByteArray(n, 'w'); }

// Puts a nav with the word "menu" ahead of the article. Tests that compare the whole text, such as
// the one expecting exactly 201 letters, thereby also show that neither the navigation nor the
// title gets into it. The head argument is inserted as it stands, so callers pass complete meta
// tags.
QByteArray page(const QByteArray &title, const QByteArray &body, const QByteArray &head = {})
{
    // clang-format off
    return "<html><head><title>" + title + "</title>" + head + "</head><body><nav>menu</nav><article><p>" + body +
           "</p></article></body></html>";
    // clang-format on
}

// Runs the fetch to its end on the calling thread while waitFor keeps events flowing. The timeout
// is in seconds. The fetcher is held by reference and has to live until this returns, which a
// temporary written in the call does.
std::optional<FetchedPage> fetch(const PageFetcher &fetcher, const QString &link, double timeout = 10)
{
    return QCoro::waitFor(fetcher.fetchPage(link, timeout));
}

TEST(PageFetcherTest, LinksOtherThanHttpStartNoProcess)
{
    struct Case {
        QString link;
        bool fetchable;
    };
    const Case cases[] = {
        {"http://127.0.0.1/a", true},
        {"https://127.0.0.1/a", true},
        {"ftp://127.0.0.1/a", false},
        {"mailto:someone@example.org", false},
        {"about:blank", false},
        {"127.0.0.1/no-scheme", false},
        {"HTTP://127.0.0.1/a", false},
        {"file:///etc/passwd", false},
        {"http://bad host/", false},
        {"", false},
    };
    QTemporaryDir dir;
    const QString marker = dir.filePath("started");
    const QString stub = dir.filePath("curl");
    QFile script(stub);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The script leaves a file behind whenever it runs, so the absence of that file proves that no
    // process was started.
    script.write("#!/bin/sh\necho started >> '" + marker.toUtf8() + "'\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const PageFetcher fetcher({.curlPath = stub});
    for (const Case &c : cases) {
        EXPECT_EQ(PageFetcher::isFetchableLink(c.link), c.fetchable) << c.link.toStdString();
        // Fetchable links are only classified. Fetching one would run the script and create the
        // marker, and the checks in later rows would then fail.
        if (!c.fetchable) {
            EXPECT_EQ(fetch(fetcher, c.link), std::nullopt);
            EXPECT_FALSE(QFile::exists(marker)) << c.link.toStdString();
        }
    }
}

TEST(PageFetcherTest, CurlArgumentsKeepTheLinkLastAfterOptions)
{
    // Holds shell syntax and an escaped space. It has to come out unchanged as the last argument,
    // after the "--" that ends curl's options.
    const QString link = QStringLiteral("http://127.0.0.1/$(touch%20x);`id`");
    const struct {
        // Seconds are passed whole: 8.9 is cut to 8, and 0.4 is raised to 1 because curl takes a
        // maximum time of 0 as no limit at all.
        double timeout;
        const char *maxTime;
    } cases[] = {{8, "8"}, {20, "20"}, {8.9, "8"}, {0.4, "1"}};
    for (const auto &c : cases) {
        // curl honours -q just as the first argument, where it stops the user's configuration file
        // from being read. The -w format writes the status and redirect target to standard error,
        // which keeps standard output for the page's bytes.
        const QStringList expected{"-q", "-s", "-m", c.maxTime, "-A", QString::fromLatin1(PageFetcher::userAgent),
                                   "--proto", "=http,https", "--proto-redir", "=http,https",
                                   "--max-filesize", "4096", "--fail", "--compressed", "--noproxy", "*",
                                   "--connect-to", "::192.0.2.7:8080",
                                   "-w", R"(%{stderr}%{response_code} %{redirect_url}\n)", "--", link};
        EXPECT_EQ(PageFetcher::curlArguments(link, c.timeout, 4096, "::192.0.2.7:8080"), expected);
    }
    // Every connection of a step goes to the checked address, whatever host the link names.
    EXPECT_EQ(PageFetcher::connectTo(QHostAddress("127.0.0.1"), 80), "::127.0.0.1:80");
    // The two leading colons are an empty host and port, which curl matches to any connection. An
    // IPv6 address stands in brackets so that its own colons can be told from the one before the
    // port.
    EXPECT_EQ(PageFetcher::connectTo(QHostAddress("2001:db8::5"), 443), "::[2001:db8::5]:443");
    EXPECT_EQ(PageFetcher::connectTo(QHostAddress("::ffff:127.0.0.2"), 8080), "::[::ffff:127.0.0.2]:8080");
}

// A stand-in for curl: records its arguments and process id, then does what the test asks.
class StubCurl {
public:
    // Writes a script that first records its arguments, one per line, and its process id, and then
    // runs the given shell code. Both records exist before that code starts, so they can be read
    // even if it kills the shell or replaces it with exec. The directory's path is put between
    // single quotes, so it must not contain one.
    explicit StubCurl(const QByteArray &behaviour)
    {
        QFile script(path());
        script.open(QIODevice::WriteOnly);
        script.write("#!/bin/sh\n"
                     "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                     + argumentsFile().toUtf8() + "'\n"
                                                  "echo $$ > '"
                     + pidFile().toUtf8() + "'\n" + behaviour + "\n");
        // Writes out what is still buffered. Linux also refuses to run a file that is open for
        // writing.
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString path() const { return m_dir.filePath("curl"); }
    QString argumentsFile() const { return m_dir.filePath("arguments"); }
    QString pidFile() const { return m_dir.filePath("pid"); }
    // Skipping empty parts drops the piece after the last newline, but would also drop an argument
    // that is empty.
    QStringList arguments() const { return read(argumentsFile()).split(u'\n', Qt::SkipEmptyParts); }
    // Text that is no number gives 0. Callers must rule that out before using kill, which takes 0
    // to mean the caller's whole process group.
    pid_t pid() const { return pid_t(read(pidFile()).trimmed().toInt()); }

private:
    static QString read(const QString &file)
    {
        return QString::fromUtf8(readAll(file));
    }
    QTemporaryDir m_dir;
};

TEST(PageFetcherTest, ChildGetsTheArgumentListWithoutAShell)
{
    // The %0250d format prints 250 zeros: more than the 200 characters a page has to exceed, and
    // with the markup still below the cap of 1000 bytes set here.
    StubCurl curl("printf '<title>Stub</title><p>%0250d</p>' 0");
    const QString link = QStringLiteral("http://127.0.0.1/a;b$(id)?q='1'&r=2*");
    const auto result = fetch(PageFetcher({.curlPath = curl.path(), .maximumBytes = 1000}), link, 20);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->title, QStringLiteral("Stub"));
    // The link names no port, so the expected connection target shows that 80 was filled in from
    // the scheme. Equal lists also show that no shell split or expanded the link.
    EXPECT_EQ(curl.arguments(), PageFetcher::curlArguments(link, 20, 1000, "::127.0.0.1:80"));
    EXPECT_EQ(curl.arguments().constLast(), link);
}

// The application ignores SIGXFSZ (a write past a file size limit then fails
// and is reported); curl starts with it, and with SIGPIPE, as a shell starts a
// program: a signal that ends it.
TEST(PageFetcherTest, TheChildStartsWithTheSignalsTheApplicationIgnoresAtTheirDefaults)
{
    QTemporaryDir dir;
    const QString ignored = dir.filePath(QStringLiteral("ignored"));
    // $$ is the process id of the script's shell, so grep, itself a child, reads the signal state
    // of the process the fetcher started.
    const QByteArray record = "grep SigIgn /proc/$$/status > '" + ignored.toUtf8() + "'\n";
    StubCurl curl(record + "printf '<title>Stub</title><p>%0250d</p>' 0");
    // Signal handling belongs to the whole process, so the earlier handlers are kept and put back
    // right after the fetch, before an assertion can leave the test.
    const auto pipeBefore = std::signal(SIGPIPE, SIG_IGN);
    const auto sizeBefore = std::signal(SIGXFSZ, SIG_IGN);
    const auto result = fetch(PageFetcher({.curlPath = curl.path(), .maximumBytes = 1000}), QStringLiteral("http://127.0.0.1/s"), 20);
    std::signal(SIGPIPE, pipeBefore);
    std::signal(SIGXFSZ, sizeBefore);
    ASSERT_TRUE(result.has_value());
    const QByteArray line = readAll(ignored).trimmed();
    ASSERT_TRUE(line.startsWith("SigIgn:")) << line.toStdString();
    bool ok = false;
    // The seven characters of "SigIgn:" are skipped and the rest is a hexadecimal mask in which
    // signal n is bit n - 1. SIGPIPE, 13 on Linux, is bit 12, so an ignored SIGPIPE would show as
    // 0x1000.
    const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
    ASSERT_TRUE(ok) << line.toStdString();
    EXPECT_FALSE(mask & (1ull << (SIGPIPE - 1))) << line.toStdString();
    EXPECT_FALSE(mask & (1ull << (SIGXFSZ - 1))) << line.toStdString();
}

TEST(PageFetcherTest, DeadlineKillsAChildThatNeverAnswers)
{
    // exec turns the shell into sleep under the same process id, so the recorded id is that of the
    // process the deadline has to end.
    StubCurl curl("exec sleep 30");
    const QString link = QStringLiteral("http://127.0.0.1/slow");
    CaptureStdout();
    QElapsedTimer clock;
    clock.start();
    const auto result = fetch(PageFetcher({.curlPath = curl.path()}), link, 0.5);
    const qint64 elapsed = clock.elapsed();
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(result, std::nullopt);
    EXPECT_EQ(out, "📥 ⏱ withTimeout hard deadline exceeded for " + link.toStdString() + "\n");
    EXPECT_LT(elapsed, 10000);
    // The loser of the race is gone, and reaped: no process with its id is left.
    ASSERT_GT(curl.pid(), 0);
    // Signal 0 delivers nothing and just asks whether the process exists. A killed child that
    // nobody has waited for still exists, so this fails unless it was reaped.
    EXPECT_NE(::kill(curl.pid(), 0), 0);
}

// The fetch ends when curl ends: a process it left behind that still holds
// its output does not make a finished page wait for the time limit.
TEST(PageFetcherTest, FetchEndsWhenTheChildEnds)
{
    // The background sleep inherits the output pipe and keeps it open for three seconds, while the
    // fetch is allowed two. Waiting for the end of the output instead of the end of the child
    // would run into the limit.
    StubCurl curl("sleep 3 &\n"
                  "printf '<title>Done</title><p>%0250d</p>' 0");
    const auto result = fetch(PageFetcher({.curlPath = curl.path(), .maximumBytes = 1000}), QStringLiteral("http://127.0.0.1/done"), 2);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->title, QStringLiteral("Done"));
}

// A page far larger than a pipe holds reaches the reader whole, however fast
// curl writes it: curl's output blocks while the reader catches up.
TEST(PageFetcherTest, PageLargerThanThePipeArrivesWhole)
{
    // A Linux pipe holds 64 KiB by default, so two million letters fill it about thirty times. A
    // failed write becomes exit status 9, and a non-zero status gives no page, so a broken pipe
    // cannot pass unnoticed.
    StubCurl curl("printf '<title>Big</title><p>' || exit 9\n"
                  "head -c 2000000 /dev/zero | tr '\\0' a || exit 9\n"
                  "printf '</p>' || exit 9");
    // Repeated because the outcome depends on how writer and reader happen to be timed.
    for (int run = 0; run < 3; ++run) {
        const auto result = fetch(PageFetcher({.curlPath = curl.path()}), QStringLiteral("http://127.0.0.1/big"), 20);
        ASSERT_TRUE(result.has_value()) << "run " << run;
        EXPECT_EQ(result->text.count(u'a'), 2000000);
    }
}

TEST(PageFetcherTest, FailuresOfTheChildGiveNoResult)
{
    const QString link = QStringLiteral("http://127.0.0.1/x");
    struct Case {
        const char *name;
        QByteArray behaviour;
        std::string line;
    };
    // Each row has one reason to fail. The 300 zeros before "exit 6" would be long enough for a
    // page, so the exit status alone refuses them. The 2000 zeros come with status 0 but exceed
    // the cap of 1000 bytes. An empty line means that the failure prints nothing.
    const Case cases[] = {
        {"killedBySignal", "kill -9 $$", "📥 ⏱ fetch timed out (20s) — curl killed for " + link.toStdString() + "\n"},
        {"nonZeroExit", "printf '<p>%0300d</p>' 0; exit 6", ""},
        {"emptyOutput", "exit 0", ""},
        {"streamPastTheCap", "printf '<p>%02000d</p>' 0", ""},
    };
    for (const Case &c : cases) {
        StubCurl curl(c.behaviour);
        CaptureStdout();
        const auto result = fetch(PageFetcher({.curlPath = curl.path(), .maximumBytes = 1000}), link, 20);
        EXPECT_EQ(GetCapturedStdout(), c.line) << c.name;
        EXPECT_EQ(result, std::nullopt) << c.name;
    }

    CaptureStdout();
    EXPECT_EQ(fetch(PageFetcher({.curlPath = "/nonexistent/curl"}), link), std::nullopt);
    // Searching backwards from position 0 can match at the very start only, so this tests the
    // prefix and leaves the system's error text open.
    EXPECT_EQ(GetCapturedStdout().rfind("📥 ✗ curl error: ", 0), 0u);
}

class PageFetcherServerTest : public ::testing::Test {
protected:
    HttpTestServer server;
    PageFetcher fetcher;
};

TEST_F(PageFetcherServerTest, ReadsUtf8AndLatin1Pages)
{
    // The phrase has 28 characters, so ten of them make 280, past the minimum of 200. It ends in a
    // space, which is why the expected text is trimmed.
    const QByteArray accented = QString::fromUtf8("Crème brûlée à la française ").repeated(10).toUtf8();
    server.route("GET", "/utf8",
                 HttpResponse::text(200,
                                    page("Caf\xC3\xA9 &amp; more", accented,
                                         R"(<meta name="theme-color" content="#AA3300">)"),
                                    "text/html; charset=utf-8"));
    // Here é is the single byte 0xE9. The arguments given to curl ask for no headers, so the
    // declared charset does not reach the reader, and the encoding has to be told from the bytes:
    // 0xE9 followed by "<" is not valid UTF-8.
    server.route("GET", "/latin1",
                 HttpResponse::text(200, page("Caf\xE9", QString::fromUtf8("Crème brûlée ").repeated(20).toLatin1()),
                                    "text/html; charset=windows-1252"));

    const auto utf8 = fetch(fetcher, server.url("/utf8"));
    ASSERT_TRUE(utf8.has_value());
    EXPECT_EQ(utf8->title, QString::fromUtf8("Café & more"));
    EXPECT_EQ(utf8->text, QString::fromUtf8(accented).trimmed());
    EXPECT_EQ(utf8->themeColor, QStringLiteral("#AA3300"));

    const auto latin1 = fetch(fetcher, server.url("/latin1"));
    ASSERT_TRUE(latin1.has_value());
    EXPECT_EQ(latin1->title, QString::fromUtf8("Café"));
    EXPECT_TRUE(latin1->text.startsWith(QString::fromUtf8("Crème brûlée Crème")));
    EXPECT_EQ(latin1->themeColor, std::nullopt);

    // A large page is read on a worker thread, with the same result.
    const QByteArray large = QString::fromUtf8("Crème brûlée à la française ").repeated(3000).toUtf8();
    server.route("GET", "/large",
                 HttpResponse::text(200, page("Big", large, R"(<meta name="theme-color" content="#112233">)"),
                                    "text/html; charset=utf-8"));
    const auto big = fetch(fetcher, server.url("/large"));
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->title, QStringLiteral("Big"));
    EXPECT_EQ(big->text, QString::fromUtf8(large).trimmed());
    EXPECT_EQ(big->themeColor, QStringLiteral("#112233"));

    const QList<HttpRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests.first().header("user-agent"), QByteArray(PageFetcher::userAgent));
}

TEST_F(PageFetcherServerTest, TextMustBeLongerThan200Characters)
{
    // The body alone counts. If the title's five letters or the word in the nav were added, the
    // page with 200 letters would get over the bound too.
    server.route("GET", "/200", HttpResponse::text(200, page("Title", paragraphText(200)), "text/html"));
    server.route("GET", "/201", HttpResponse::text(200, page("Title", paragraphText(201)), "text/html"));
    EXPECT_EQ(fetch(fetcher, server.url("/200")), std::nullopt);
    const auto longer = fetch(fetcher, server.url("/201"));
    ASSERT_TRUE(longer.has_value());
    EXPECT_EQ(longer->text, QString(201, u'w'));
}

TEST_F(PageFetcherServerTest, ErrorStatusesAndRefusedRedirectsAreFailedFetches)
{
    // Long enough to pass as a page, so the error rows can fail through their status alone. The
    // redirect to /page serves the same body with status 200 and succeeds.
    const QByteArray body = page("Not here", paragraphText(400));
    for (const int status : {404, 500, 503})
        server.route("GET", "/status/" + QByteArray::number(status), HttpResponse::text(status, body, "text/html"));
    HttpResponse toFile;
    toFile.status = 302;
    toFile.headers = {{"Location", "file:///etc/hostname"}};
    server.route("GET", "/to-file", toFile);
    HttpResponse toPage;
    toPage.status = 302;
    toPage.headers = {{"Location", "/page"}};
    server.route("GET", "/to-page", toPage);
    server.route("GET", "/page", HttpResponse::text(200, body, "text/html"));

    for (const int status : {404, 500, 503})
        EXPECT_EQ(fetch(fetcher, server.url("/status/" + QString::number(status))), std::nullopt) << status;
    EXPECT_EQ(fetch(fetcher, server.url("/to-file")), std::nullopt);
    const auto followed = fetch(fetcher, server.url("/to-page"));
    ASSERT_TRUE(followed.has_value());
    EXPECT_EQ(followed->title, QStringLiteral("Not here"));
}

TEST_F(PageFetcherServerTest, PagesOverTheSizeCapAreRefused)
{
    const PageFetcher small({.maximumBytes = 2000});
    HttpResponse announced = HttpResponse::text(200, page("Big", paragraphText(5000)), "text/html");
    HttpResponse streamed = announced;
    // With no length announced, curl cannot refuse the page up front, and the cap has to be
    // applied to the bytes as they come in.
    streamed.announceLength = false;
    streamed.chunkDelayMs = 20;
    server.route("GET", "/announced", announced);
    server.route("GET", "/streamed", streamed);
    server.route("GET", "/fits", HttpResponse::text(200, page("Fits", paragraphText(1000)), "text/html"));

    EXPECT_EQ(fetch(small, server.url("/announced")), std::nullopt);
    EXPECT_EQ(fetch(small, server.url("/streamed")), std::nullopt);
    EXPECT_TRUE(fetch(small, server.url("/fits")).has_value());
}

TEST_F(PageFetcherServerTest, UnreachableHostIsSilent)
{
    CaptureStdout();
    EXPECT_EQ(fetch(fetcher, QStringLiteral("http://127.0.0.1:1/")), std::nullopt);
    EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(PageFetcherServerTest, HangingServerIsCutAtTheDeadline)
{
    HttpResponse hang;
    hang.hang = true;
    server.route("GET", "/hang", hang);
    const QString link = server.url("/hang");
    CaptureStdout();
    QElapsedTimer clock;
    clock.start();
    // Goes through the free function instead of the fixture's fetcher, so the default
    // configuration is shown to keep the same deadline and print the same line.
    EXPECT_EQ(QCoro::waitFor(Ingest::fetchPage(link, 0.3)), std::nullopt);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(GetCapturedStdout(), "📥 ⏱ withTimeout hard deadline exceeded for " + link.toStdString() + "\n");
}

TEST_F(PageFetcherServerTest, LinksBrowsersAcceptReachCurlPercentEncoded)
{
    // Links as pages and font services write them: characters a strict URL
    // refuses are sent encoded, escapes already in the link are kept.
    server.setFallback([](const HttpRequest &) {
        return HttpResponse::text(200, page("Fonts", paragraphText(300)), "text/html");
    });
    // A percent sign without two hexadecimal digits after it is text and gets encoded: "50%"
    // becomes "50%25" and "%zz" becomes "%25zz". "%2F" is already an escape and stays, because
    // encoding it again would ask the server for something else.
    const struct {
        const char *pathAndQuery;
        QByteArray sent;
    } cases[] = {
        {"/css2?family=Inter:wght@400;700|Roboto&display=swap", "/css2?family=Inter:wght@400;700%7CRoboto&display=swap"},
        {"/q?a={1}&b=x^y&c=`id`", "/q?a=%7B1%7D&b=x%5Ey&c=%60id%60"},
        {"/search?q=solar panels", "/search?q=solar%20panels"},
        {"/p?rate=50%&x=%zz&y=%2F%3D%26", "/p?rate=50%25&x=%25zz&y=%2F%3D%26"},
        {"/path with|pipe/", "/path%20with%7Cpipe/"},
        {"/caf\xC3\xA9?q=\xC3\xBC", "/caf%C3%A9?q=%C3%BC"},
        {"/plain?x=1&y=2", "/plain?x=1&y=2"},
    };
    for (const auto &c : cases) {
        // Emptied before each fetch, so that the single request expected below belongs to this
        // row.
        server.clearRequests();
        const QString link = server.baseUrl() + QString::fromUtf8(c.pathAndQuery);
        const auto result = fetch(fetcher, link);
        EXPECT_TRUE(result.has_value()) << c.pathAndQuery;
        const QList<HttpRequest> requests = server.requests();
        ASSERT_EQ(requests.size(), 1) << c.pathAndQuery;
        EXPECT_EQ(requests.first().target, c.sent) << c.pathAndQuery;
    }
}

TEST(PageFetcherTest, OnlyTextThatIsNoHttpUrlIsRefused)
{
    const struct {
        const char *link;
        std::optional<QString> address;
    } cases[] = {
        {"https://fonts.example/css?family=A|B", QStringLiteral("https://fonts.example/css?family=A%7CB")},
        {"http://127.0.0.1/a b", QStringLiteral("http://127.0.0.1/a%20b")},
        {"http://127.0.0.1/100%", QStringLiteral("http://127.0.0.1/100%25")},
        {"http://bad host/", std::nullopt},
        {"http://[::1/", std::nullopt},
        {"HTTP://127.0.0.1/", std::nullopt},
        {"ftp://127.0.0.1/a|b", std::nullopt},
        {"no url at all", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PageFetcher::fetchAddress(QString::fromUtf8(c.link)), c.address) << c.link;
}

} // namespace

namespace {

TEST(PageFetcherTest, AddressesOfThisComputerAreToldFromOthers)
{
    // The blocks starting with 0 and 127 count as a whole, and the rows at 126, 128 and 1 lie just
    // outside them. An IPv4 address inside an IPv6 one is judged by its embedded part: 7f01:203
    // spells the bytes 127, 1, 2 and 3.
    const struct {
        const char *address;
        bool thisComputer;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.2", true},
        {"127.255.255.254", true},
        {"0.0.0.0", true},
        {"0.1.2.3", true},
        {"::1", true},
        {"::", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:7f01:203", true},
        {"::127.0.0.1", true},
        {"::ffff:0.0.0.0", true},
        {"126.255.255.255", false},
        {"128.0.0.1", false},
        {"1.0.0.0", false},
        {"8.8.8.8", false},
        {"10.0.0.1", false},
        {"2001:db8::1", false},
        {"::ffff:8.8.8.8", false},
        {"::ffff:10.0.0.1", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PageFetcher::reachesThisComputer(QHostAddress(QString::fromLatin1(c.address))), c.thisComputer) << c.address;
    // A service listening on every interface answers on each of the computer's own addresses.
    for (const QHostAddress &own : QNetworkInterface::allAddresses()) {
        EXPECT_TRUE(PageFetcher::reachesThisComputer(own)) << own.toString().toStdString();
        QHostAddress bare = own;
        // The system lists a link-local IPv6 address with its interface as scope id. The same
        // address can arrive from a link or a lookup without one and must be recognised all the
        // same.
        bare.setScopeId({});
        EXPECT_TRUE(PageFetcher::reachesThisComputer(bare)) << bare.toString().toStdString();
    }
}

TEST(PageFetcherTest, LookUpGivesTheSystemsAnswerOrNone)
{
    // A fixed point in time, not an allowance per call: the lookups that use it share the ten
    // seconds.
    const QDeadlineTimer deadline(10000);
    EXPECT_TRUE(PageFetcher::lookUp("localhost", deadline).addresses.contains(QHostAddress("127.0.0.1")));
    EXPECT_EQ(PageFetcher::lookUp("::1", deadline).addresses, QList<QHostAddress>{QHostAddress("::1")});
    // Written the short way, as the system resolver (and curl) read it.
    EXPECT_EQ(PageFetcher::lookUp("127.1", deadline).addresses, QList<QHostAddress>{QHostAddress("127.0.0.1")});
    const HostLookups::Answer none = PageFetcher::lookUp("no-such-host.invalid", deadline);
    // The .invalid domain is reserved and never resolves. "No such name" counts as an answer with
    // an empty list, which callers can tell from a lookup that ran out of time.
    EXPECT_EQ(none.end, HostLookups::Answer::End::answered);
    EXPECT_TRUE(none.addresses.isEmpty());
    // A deadline already past gives no answer from the name server, whatever it would say.
    const HostLookups::Answer late = PageFetcher::lookUp("no-such-host.invalid", QDeadlineTimer(0));
    EXPECT_EQ(late.end, HostLookups::Answer::End::timedOut);
    EXPECT_TRUE(late.addresses.isEmpty());
}

TEST(PageFetcherTest, AddressesOnTheLocalLinkAreToldFromOthers)
{
    // fe80::/10 fixes the first ten bits, so it runs from fe80 to febf, and the rows with fe7f and
    // fec0 lie directly below and above it. The IPv4 rows test the edges of their block in the
    // same way.
    const struct {
        const char *address;
        bool linkLocal;
    } cases[] = {
        {"169.254.169.254", true},
        {"169.254.0.0", true},
        {"169.254.255.255", true},
        {"::ffff:169.254.169.254", true},
        {"::169.254.1.1", true},
        {"fe80::1", true},
        {"fe80::1%1", true},
        {"febf:ffff::1", true},
        {"169.253.255.255", false},
        {"169.255.0.0", false},
        {"170.254.0.1", false},
        {"127.0.0.1", false},
        {"10.0.0.1", false},
        {"fe7f::1", false},
        {"fec0::1", false},
        {"fd00:ec2::254", false},
        {"::1", false},
        {"2001:db8::1", false},
        {"::ffff:8.8.8.8", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PageFetcher::isLinkLocal(QHostAddress(QString::fromLatin1(c.address))), c.linkLocal) << c.address;
}

// Compressed data, pictures and UTF-16 hold NULs or control characters no page
// holds: never page text. Text in any single-byte encoding passes.
TEST(PageFetcherTest, BinaryBytesAreNoPage)
{
    // Eleven control characters in 1000 bytes are just over one in a hundred and are refused,
    // while ten are exactly that share and pass. With a step of 90 the eleventh lands at index
    // 900, inside the array.
    QByteArray controls(1000, 'a');
    for (int i = 0; i < 11; ++i)
        controls[i * 90] = '\x01';
    QByteArray fewControls(1000, 'a');
    for (int i = 0; i < 10; ++i)
        fewControls[i * 90] = '\x01';
    // Rows with zero bytes give their length, as a literal without one would end at the first
    // zero. The ISO-2022-JP row has two escape bytes among 29, far more than one in a hundred, and
    // must still pass, since that encoding switches character sets with them.
    const struct {
        const char *name;
        QByteArray bytes;
        bool page;
    } cases[] = {
        {"utf8", QString::fromUtf8("<p>Crème brûlée\tà\r\nla\fcarte</p>").toUtf8(), true},
        {"windows1252", QByteArray("<p>\x93quoted\x94 caf\xE9</p>"), true},
        {"iso2022jp", QByteArray("<p>\x1b$B$3$s$K$A$O\x1b(B hello</p>"), true},
        {"nul", QByteArray("<p>text\0more</p>", 16), false},
        {"gzip", QByteArray("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + QByteArray(300, 'x'), false},
        {"utf16", QByteArray("<\0p\0>\0h\0i\0", 10), false},
        {"manyControls", controls, false},
        {"oneInAHundred", fewControls, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PageFetcher::decodePage(c.bytes).has_value(), c.page) << c.name;
}

// Two real servers: one on 127.0.0.1 holding a page only this computer should
// see, and one standing for a site elsewhere. No server outside this computer
// can be reached from a test, so the second listens on 127.0.0.2 and the
// fetcher is told that this one address is elsewhere; every other address is
// judged by the real rule (AddressesOfThisComputerAreToldFromOthers checks it).
//
// A third server, on 127.0.0.3, stands for one on the local network link
// (169.254.0.0/16, fe80::/10): the fetcher is told that this one address is
// link-local, and every other address is judged by the real rule.
class PageFetcherRedirectTest : public ::testing::Test {
protected:
    // On Linux the whole 127 block belongs to the loopback interface, so servers can listen on
    // both addresses without any setup.
    static constexpr auto elsewhereAddress = "127.0.0.2";
    static constexpr auto onTheLinkAddress = "127.0.0.3";

    void SetUp() override
    {
        local.route("GET", "/secret", HttpResponse::text(200, page("Local", "secret " + paragraphText(300)), "text/html"));
        outside.route("GET", "/page", HttpResponse::text(200, page("Outside", paragraphText(300)), "text/html"));
        // /to?<address>: a redirect to the address; /step/<n>: n redirects before the page.
        outside.setFallback([](const HttpRequest &request) {
            HttpResponse redirect;
            redirect.status = 302;
            // /step/1 answers with /step/0, which answers with /page, so the number falls by one
            // with each hop. A path outside /step/ gives -1, and the decoded query then becomes
            // the target.
            const int steps = request.path.startsWith("/step/") ? request.path.mid(6).toInt() : -1;
            const QByteArray next = steps > 0 ? "/step/" + QByteArray::number(steps - 1) : QByteArray("/page");
            redirect.headers = {{"Location", steps < 0 ? QByteArray::fromPercentEncoding(request.query) : next}};
            return redirect;
        });
        const auto redirectToQuery = [](const HttpRequest &request) {
            HttpResponse redirect;
            redirect.status = 301;
            redirect.headers = {{"Location", QByteArray::fromPercentEncoding(request.query)}};
            return redirect;
        };
        local.setFallback(redirectToQuery);
        onTheLink.route("GET", "/page", HttpResponse::text(200, page("On the link", paragraphText(300)), "text/html"));
        onTheLink.setFallback(redirectToQuery);
    }

    PageFetcher::Configuration configuration()
    {
        PageFetcher::Configuration c;
        c.isThisComputer = [](const QHostAddress &address) {
            // The address on the link is excluded too. It is a loopback address, so the real rule
            // would report it as this computer, and the tests could not tell the two kinds of
            // refusal apart.
            return address != QHostAddress(QString::fromLatin1(elsewhereAddress))
                   && address != QHostAddress(QString::fromLatin1(onTheLinkAddress)) && PageFetcher::reachesThisComputer(address);
        };
        c.isLinkLocal = [](const QHostAddress &address) {
            return address == QHostAddress(QString::fromLatin1(onTheLinkAddress)) || PageFetcher::isLinkLocal(address);
        };
        // Records each host asked for, then answers from the test's own names before turning to
        // the real lookup. The lambda keeps a pointer to the fixture, so the fixture has to
        // outlive the fetcher.
        c.lookUp = [this](const QString &host, const QDeadlineTimer &deadline) -> HostLookups::Answer {
            lookups.append(host);
            if (names.contains(host))
                return names.value(host);
            return PageFetcher::lookUp(host, deadline);
        };
        return c;
    }

    // Encoding keeps the target's own "?" and "&" from being read as part of the outer link. A
    // target that is itself a redirect ends up encoded twice, and each hop removes one layer.
    static QString redirect(const HttpTestServer &from, const QString &to)
    {
        return from.url("/to?") + QString::fromLatin1(QUrl::toPercentEncoding(to));
    }

    HttpTestServer local;
    HttpTestServer outside{QString::fromLatin1(elsewhereAddress)};
    HttpTestServer onTheLink{QString::fromLatin1(onTheLinkAddress)};
    // Names only the test's resolver knows (the system's knows no .test name).
    QHash<QString, QList<QHostAddress>> names;
    QStringList lookups;
};

TEST_F(PageFetcherRedirectTest, ALinkElsewhereNeverLeadsOntoThisComputer)
{
    const QString port = QString::number(local.port());
    names.insert("here.test", {QHostAddress("127.0.0.1"), QHostAddress("::1")});
    // One destination in many spellings, so a check on the text of the link would not do.
    // 2130706433 is 127 × 16777216 + 1, the loopback address written as a single number.
    const QString targets[] = {
        "http://127.0.0.1:" + port + "/secret",
        "http://localhost:" + port + "/secret",
        "http://127.1:" + port + "/secret",
        "http://2130706433:" + port + "/secret",
        "http://0x7f.0.0.1:" + port + "/secret",
        "http://0.0.0.0:" + port + "/secret",
        "http://[::ffff:127.0.0.1]:" + port + "/secret",
        "http://here.test:" + port + "/secret",
        // Through a second redirect on the outside server.
        outside.url("/to?") + QString::fromLatin1(QUrl::toPercentEncoding("http://127.0.0.1:" + port + "/secret")),
    };
    const PageFetcher fetcher(configuration());
    for (const QString &target : targets) {
        const QString link = redirect(outside, target);
        CaptureStdout();
        const auto result = fetch(fetcher, link);
        EXPECT_EQ(GetCapturedStdout(), "📥 ✗ redirect to this computer refused for " + link.toStdString() + "\n")
            << target.toStdString();
        EXPECT_EQ(result, std::nullopt) << target.toStdString();
    }
    // No request arrived at all, which shows that the refusal comes before a connection is made
    // and not after an answer was read.
    EXPECT_EQ(local.requestCount(), 0);
}

TEST_F(PageFetcherRedirectTest, OtherRedirectsAreFollowedToTheAddressThatWasChecked)
{
    // A name with an address here and one elsewhere is reached elsewhere only;
    // a name the system cannot resolve is reached at the test resolver's answer,
    // so curl connected where the check looked and did not look the name up again.
    names.insert("outside.test", {QHostAddress(elsewhereAddress)});
    names.insert("mixed.test", {QHostAddress("127.0.0.1"), QHostAddress(elsewhereAddress)});
    local.route("GET", "/page", HttpResponse::text(200, page("Wrong", paragraphText(300)), "text/html"));
    const PageFetcher fetcher(configuration());
    const QString outsidePort = QString::number(outside.port());
    const struct {
        QString link;
        const char *title;
    } cases[] = {
        {redirect(outside, "/page"), "Outside"},
        {redirect(outside, "http://outside.test:" + outsidePort + "/page"), "Outside"},
        {"http://outside.test:" + outsidePort + "/page", "Outside"},
        {redirect(outside, "http://mixed.test:" + outsidePort + "/page"), "Outside"},
        // A link on this computer may lead anywhere, this computer included.
        {redirect(local, "/secret"), "Local"},
        {redirect(local, outside.url("/page")), "Outside"},
    };
    for (const auto &c : cases) {
        lookups.clear();
        const auto result = fetch(fetcher, c.link);
        ASSERT_TRUE(result.has_value()) << c.link.toStdString();
        EXPECT_EQ(result->title, QString::fromLatin1(c.title)) << c.link.toStdString();
        // Percent-encoding leaves letters and dots alone, so ".test" is found in redirect links as
        // well as in direct ones. Rows without such a name expect no lookup of either.
        EXPECT_EQ(lookups.count("outside.test") + lookups.count("mixed.test"), c.link.contains(".test") ? 1 : 0)
            << c.link.toStdString();
    }
    for (const HttpRequest &request : local.requests())
        EXPECT_NE(request.path, "/page") << "a link elsewhere was followed onto this computer";
    const QList<HttpRequest> requests = outside.requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const HttpRequest &r) {
        // Connecting to a checked address must not change what the server is told: the Host header
        // still carries the name from the link.
        return r.header("host") == "outside.test:" + outsidePort.toLatin1();
    }));
}

// Where cloud machines serve their credentials (169.254.169.254, and names that
// lead there): a page elsewhere can never send the fetch there. No connection
// leaves this computer even were the check to fail: the fetch's curl stands
// behind a guard that lets it connect to loopback addresses only and records
// any other address it was sent to.
TEST_F(PageFetcherRedirectTest, ALinkElsewhereNeverLeadsOntoALinkLocalAddress)
{
    QTemporaryDir dir;
    const QString sentElsewhere = dir.filePath("sent-elsewhere");
    const QString guard = dir.filePath("curl");
    // The variable "previous" holds the argument before the current one, so the pattern is applied
    // just to the value after --connect-to. Status 7 is curl's own for a failed connection, so a
    // blocked attempt looks like an ordinary failure. Otherwise exec passes the arguments on
    // unchanged.
    writeFile(guard, "#!/bin/sh\n"
                     "previous=\n"
                     "for a in \"$@\"; do\n"
                     "  if [ \"$previous\" = --connect-to ]; then\n"
                     "    case \"$a\" in\n"
                     "      ::127.*|'::[::1]:'*|'::[::ffff:127.'*) ;;\n"
                     "      *) printf '%s\\n' \"$a\" >> '" + sentElsewhere.toUtf8() + "'; exit 7 ;;\n"
                     "    esac\n"
                     "  fi\n"
                     "  previous=$a\n"
                     "done\n"
                     "exec /usr/bin/curl \"$@\"\n");
    QFile::setPermissions(guard, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    names.insert("metadata.test", {QHostAddress("169.254.169.254")});
    names.insert("link6.test", {QHostAddress("fe80::a00:27ff:fe4e:66a1")});
    // 2852039166 is 169 × 2^24 + 254 × 2^16 + 169 × 2^8 + 254, and 0xa9 and 0xfe are 169 and 254,
    // so those rows name the address of the first row in other notations.
    const QString targets[] = {
        "http://169.254.169.254/latest/meta-data/iam/security-credentials/",
        "http://169.254.0.1:" + QString::number(local.port()) + "/secret",
        "http://2852039166/latest/meta-data/",
        "http://0xa9.0xfe.0xa9.0xfe/latest/meta-data/",
        "http://[::ffff:169.254.169.254]/latest/meta-data/",
        "http://metadata.test/computeMetadata/v1/",
        "http://[fe80::1]/",
        "http://[febf::ffff]:8080/",
        "http://link6.test/",
        // Through a second redirect on the outside server.
        outside.url("/to?") + QString::fromLatin1(QUrl::toPercentEncoding("http://169.254.169.254/latest/")),
    };
    PageFetcher::Configuration c = configuration();
    c.curlPath = guard;
    const PageFetcher fetcher(c);
    for (const QString &target : targets) {
        const QString link = redirect(outside, target);
        CaptureStdout();
        const auto result = fetch(fetcher, link);
        EXPECT_EQ(GetCapturedStdout(), "📥 ✗ redirect to a link-local address refused for " + link.toStdString() + "\n")
            << target.toStdString();
        EXPECT_EQ(result, std::nullopt) << target.toStdString();
    }
    EXPECT_FALSE(QFile::exists(sentElsewhere)) << readAll(sentElsewhere).toStdString();
    // The guard lets the outside server be reached.
    EXPECT_TRUE(fetch(fetcher, redirect(outside, "/page")).has_value());
}

TEST_F(PageFetcherRedirectTest, OnlyALinkOnTheLocalLinkLeadsOntoIt)
{
    const PageFetcher fetcher(configuration());
    const QString toTheLink = onTheLink.url("/page");
    const std::string refusedOntoTheLink = "📥 ✗ redirect to a link-local address refused for ";
    const std::string refusedOntoThisComputer = "📥 ✗ redirect to this computer refused for ";
    const struct {
        QString link;
        const char *title; // none: refused
        std::string line;
    } cases[] = {
        {redirect(outside, toTheLink), nullptr, refusedOntoTheLink},
        // A link on this computer may lead elsewhere and on it, but not onto the link.
        {redirect(local, toTheLink), nullptr, refusedOntoTheLink},
        {toTheLink, "On the link", ""},
        {redirect(onTheLink, "/page"), "On the link", ""},
        {redirect(onTheLink, outside.url("/page")), "Outside", ""},
        {redirect(onTheLink, local.url("/secret")), nullptr, refusedOntoThisComputer},
    };
    for (const auto &c : cases) {
        CaptureStdout();
        const auto result = fetch(fetcher, c.link);
        // Capturing ends before the assertions, because a failed ASSERT returns at once and would
        // leave standard output redirected.
        const std::string out = GetCapturedStdout();
        if (c.title) {
            ASSERT_TRUE(result.has_value()) << c.link.toStdString();
            EXPECT_EQ(result->title, QString::fromLatin1(c.title)) << c.link.toStdString();
            EXPECT_EQ(out, "") << c.link.toStdString();
        } else {
            EXPECT_EQ(result, std::nullopt) << c.link.toStdString();
            EXPECT_EQ(out, c.line + c.link.toStdString() + "\n") << c.link.toStdString();
        }
    }
    for (const HttpRequest &request : local.requests())
        EXPECT_NE(request.path, "/secret") << "a link on the local link was followed onto this computer";
    const QList<HttpRequest> onTheLinkRequests = onTheLink.requests();
    // The direct link and the server's redirect to its own page make one request each. A redirect
    // wrongly followed from one of the other servers would raise the count.
    EXPECT_EQ(std::count_if(onTheLinkRequests.begin(), onTheLinkRequests.end(),
                            [](const HttpRequest &r) { return r.path == "/page"; }),
              2);
}

TEST_F(PageFetcherRedirectTest, RedirectsEndWithinTheirBound)
{
    // /step/n is n redirects away from the page.
    const auto steps = [this](int n) { return outside.url("/step/" + QString::number(n - 1)); };
    const PageFetcher fetcher(configuration());
    EXPECT_TRUE(fetch(fetcher, steps(PageFetcher::maximumRedirects)).has_value());
    EXPECT_EQ(fetch(fetcher, steps(PageFetcher::maximumRedirects + 1)), std::nullopt);
}

// Fetches while the name server drops every query: the fetcher's lookups
// (two threads, one queued) have a stand-in resolver (StuckNameServer) that
// holds every name it is asked, and a hosts file that names the test server.
class PageFetcherLookupTest : public ::testing::Test {
protected:
    // Members are built before SetUp runs, so the lookups hold just the paths at first, and the
    // files are in place before a test asks for a name. "files dns" puts the hosts file ahead of
    // the name server.
    void SetUp() override
    {
        writeFile(dir.filePath("hosts"), "127.0.0.1 listed.test\n");
        writeFile(dir.filePath("nsswitch.conf"), "hosts: files dns\n");
        server.route("GET", "/page", HttpResponse::text(200, page("Listed", paragraphText(300)), "text/html"));
    }

    // The order matters. Releasing the names lets the held resolvers return, which lets the
    // callers finish, and then the lookup threads can wind down. Waiting for the callers first
    // could last until their deadline of 20 seconds. The final wait keeps threads from outliving
    // the fixture's members.
    void TearDown() override
    {
        names->release();
        for (auto &caller : callers)
            caller.wait();
        EXPECT_TRUE(waitUntil([this] { return lookups.threads() == 0; }));
    }

    // Each call builds a new fetcher on the same lookups, so its names compete for room with those
    // that are held up.
    PageFetcher fetcher()
    {
        PageFetcher::Configuration c;
        c.lookUp = [this](const QString &host, const QDeadlineTimer &deadline) { return lookups.lookUp(host, deadline); };
        return PageFetcher(c);
    }

    // Lookups of names that never answer, each for a caller of its own.
    void holdUp(const QStringList &hosts)
    {
        for (const QString &host : hosts) {
            // lookUp blocks, so each call needs a thread at once, which launch::async guarantees.
            // The host is copied because the loop's reference may be gone when the thread reads
            // it. The future is stored because the destructor of a discarded one would wait for
            // the lookup to end.
            callers.push_back(std::async(std::launch::async, [this, host] {
                return lookups.lookUp(host, QDeadlineTimer(20000));
            }));
        }
    }

    QTemporaryDir dir;
    HttpTestServer server;
    // Declared ahead of the lookups, whose initialiser uses it: members are initialised in order
    // of declaration.
    std::shared_ptr<StuckNameServer> names = std::make_shared<StuckNameServer>();
    HostLookups lookups{{.resolve = resolverOf(names),
                         .hostsFile = dir.filePath("hosts"),
                         .nameServiceSwitch = dir.filePath("nsswitch.conf"),
                         .maxThreads = 2,
                         .maxQueued = 1}};
    std::vector<std::future<HostLookups::Answer>> callers;
};

TEST_F(PageFetcherLookupTest, StuckNamesHoldUpNoFetchOfAnAddressOrANameTheHostsFileAnswers)
{
    holdUp({"dead1.test", "dead2.test", "dead3.test"});
    // The lookups start on other threads, so the test waits until two are being resolved and the
    // third is queued. From then on there is no room for another name that needs the name server.
    ASSERT_TRUE(waitUntil([this] { return lookups.resolving() == 2 && lookups.queued() == 1; }));
    for (const QString &host : {QStringLiteral("listed.test"), QStringLiteral("127.0.0.1"), QStringLiteral("127.1")}) {
        QElapsedTimer clock;
        clock.start();
        const auto result = fetch(fetcher(), "http://" + host + ":" + QString::number(server.port()) + "/page", 10);
        EXPECT_LT(clock.elapsed(), 3000) << host.toStdString();
        ASSERT_TRUE(result.has_value()) << host.toStdString();
        EXPECT_EQ(result->title, QStringLiteral("Listed"));
    }
}

TEST_F(PageFetcherLookupTest, ALookupWhoseFetchGaveUpNeverRuns)
{
    // Two names, not three: both threads are taken but the place in the queue stays free. The
    // fetch's own lookup is therefore queued instead of refused, and is still waiting when its 0.3
    // seconds are over.
    holdUp({"dead1.test", "dead2.test"});
    ASSERT_TRUE(waitUntil([this] { return lookups.resolving() == 2; }));
    const QString link = QStringLiteral("http://late.test/page");
    CaptureStdout();
    EXPECT_EQ(fetch(fetcher(), link, 0.3), std::nullopt);
    EXPECT_EQ(GetCapturedStdout(), "📥 ⏱ withTimeout hard deadline exceeded for " + link.toStdString() + "\n");
    EXPECT_EQ(lookups.queued(), 0);

    names->release();
    // Once no thread is left, a lookup still in the queue would have had its turn, so the list of
    // calls is final when it is checked.
    ASSERT_TRUE(waitUntil([this] { return lookups.threads() == 0; }));
    EXPECT_FALSE(names->calls().contains("late.test"));
}

TEST_F(PageFetcherLookupTest, AFetchTheLookupsHaveNoRoomForFailsAtOnce)
{
    holdUp({"dead1.test", "dead2.test", "dead3.test"});
    ASSERT_TRUE(waitUntil([this] { return lookups.resolving() == 2 && lookups.queued() == 1; }));
    const QString link = QStringLiteral("http://unlisted.test/page");
    CaptureStdout();
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(fetch(fetcher(), link, 20), std::nullopt);
    // Far below the 20 seconds the fetch was given, so a pass means that it was turned away and
    // did not wait for a place.
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_EQ(GetCapturedStdout(),
              "📥 ✗ name lookup refused (too many waiting for the name server) for " + link.toStdString() + "\n");
    EXPECT_FALSE(names->calls().contains("unlisted.test"));
}

// Compresses through the gzip program. It reads until its input ends, so the write channel has to
// be closed before waiting, or the wait would run into its timeout. With -n no name or time is
// stored, and equal input gives equal bytes. If the program cannot be started, the result is
// empty.
QByteArray gzipped(const QByteArray &bytes)
{
    QProcess gzip;
    gzip.start("gzip", {"-c", "-n"});
    gzip.write(bytes);
    gzip.closeWriteChannel();
    gzip.waitForFinished();
    return gzip.readAllStandardOutput();
}

TEST_F(PageFetcherServerTest, CompressedBodiesAreDecodedAndEncodedOnesNeverBecomeText)
{
    const QByteArray html = page("Packed", paragraphText(400));
    const auto encoded = [](const QByteArray &body, const QByteArray &encoding) {
        HttpResponse response = HttpResponse::text(200, body, "text/html");
        if (!encoding.isEmpty())
            response.headers.append({"Content-Encoding", encoding});
        return response;
    };
    server.route("GET", "/gzip", encoded(gzipped(html), "gzip"));
    // qCompress gives the zlib stream after four bytes of length: HTTP's deflate.
    server.route("GET", "/deflate", encoded(qCompress(html).mid(4), "deflate"));
    server.route("GET", "/unknown", encoded(gzipped(html), "x-squeeze"));
    server.route("GET", "/undeclared", encoded(gzipped(html.repeated(20)), {}));
    // The explicit length of 16 keeps the three zero bytes in the middle. Forty copies make 640
    // bytes, so the body is not turned down merely for being short.
    server.route("GET", "/picture", HttpResponse::text(200, QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16).repeated(40), "image/png"));

    for (const char *path : {"/gzip", "/deflate"}) {
        const auto result = fetch(fetcher, server.url(path));
        ASSERT_TRUE(result.has_value()) << path;
        EXPECT_EQ(result->title, QStringLiteral("Packed")) << path;
        EXPECT_EQ(result->text, QString(400, u'w')) << path;
    }
    for (const char *path : {"/unknown", "/undeclared", "/picture"})
        EXPECT_EQ(fetch(fetcher, server.url(path)), std::nullopt) << path;
    EXPECT_TRUE(server.requests().first().header("accept-encoding").contains("gzip"));
}

TEST_F(PageFetcherServerTest, AHugeTitleIsCutToTheTitleBound)
{
    // Within the page size cap: megabytes of title, or one character of endless marks.
    const QByteArray letters(3'000'000, 'T');
    // One letter under a million combining accents is a single character to a reader, so a bound
    // in characters would let it through whole. Each accent takes two bytes in UTF-8, which makes
    // about two megabytes.
    const QByteArray marks = "e" + QString(1'000'000, QChar(0x0301)).toUtf8();
    server.route("GET", "/title", HttpResponse::text(200, page(letters, paragraphText(300)), "text/html"));
    // The title element says "Short", yet the test expects the letters, so og:title takes
    // precedence and has to be cut as well.
    server.route("GET", "/og", HttpResponse::text(200, page("Short", paragraphText(300), R"(<meta property="og:title" content=")" + letters + R"(">)"), "text/html"));
    server.route("GET", "/marks", HttpResponse::text(200, page(marks, paragraphText(300)), "text/html; charset=utf-8"));

    for (const char *path : {"/title", "/og"}) {
        const auto result = fetch(fetcher, server.url(path));
        ASSERT_TRUE(result.has_value()) << path;
        EXPECT_EQ(result->title, QString(Capture::titleMaximum, u'T')) << path;
    }
    const auto marked = fetch(fetcher, server.url("/marks"));
    ASSERT_TRUE(marked.has_value());
    ASSERT_TRUE(marked->title.has_value());
    // size() counts UTF-16 units, the second bound on a title. The cut keeps the start, so the
    // base letter is still there.
    EXPECT_EQ(marked->title->size(), Capture::titleMaximumUnits);
    EXPECT_TRUE(marked->title->startsWith(u'e'));
}

} // namespace
