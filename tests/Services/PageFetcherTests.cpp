#include "Services/PageFetcher.h"

#include "support/HttpTestServer.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>

#include <sys/types.h>

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Readable text of exactly n characters, on one line.
QByteArray paragraphText(int n) { return QByteArray(n, 'w'); }

QByteArray page(const QByteArray &title, const QByteArray &body, const QByteArray &head = {})
{
    // clang-format off
    return "<html><head><title>" + title + "</title>" + head + "</head><body><nav>menu</nav><article><p>" + body +
           "</p></article></body></html>";
    // clang-format on
}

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
    script.write("#!/bin/sh\necho started >> '" + marker.toUtf8() + "'\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const PageFetcher fetcher({.curlPath = stub});
    for (const Case &c : cases) {
        EXPECT_EQ(PageFetcher::isFetchableLink(c.link), c.fetchable) << c.link.toStdString();
        if (!c.fetchable) {
            EXPECT_EQ(fetch(fetcher, c.link), std::nullopt);
            EXPECT_FALSE(QFile::exists(marker)) << c.link.toStdString();
        }
    }
}

TEST(PageFetcherTest, CurlArgumentsKeepTheLinkLastAfterOptions)
{
    const QString link = QStringLiteral("http://127.0.0.1/$(touch%20x);`id`");
    const struct {
        double timeout;
        const char *maxTime;
    } cases[] = {{8, "8"}, {20, "20"}, {8.9, "8"}, {0.4, "1"}};
    for (const auto &c : cases) {
        const QStringList expected{"-q", "-s", "-m", c.maxTime, "-L", "-A", QString::fromLatin1(PageFetcher::userAgent),
                                   "--proto", "=http,https", "--proto-redir", "=http,https",
                                   "--max-filesize", "4096", "--fail", "--", link};
        EXPECT_EQ(PageFetcher::curlArguments(link, c.timeout, 4096), expected);
    }
}

// A stand-in for curl: records its arguments and process id, then does what the test asks.
class StubCurl {
public:
    explicit StubCurl(const QByteArray &behaviour)
    {
        QFile script(path());
        script.open(QIODevice::WriteOnly);
        script.write("#!/bin/sh\n"
                     "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                     + argumentsFile().toUtf8() + "'\n"
                                                  "echo $$ > '"
                     + pidFile().toUtf8() + "'\n" + behaviour + "\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString path() const { return m_dir.filePath("curl"); }
    QString argumentsFile() const { return m_dir.filePath("arguments"); }
    QString pidFile() const { return m_dir.filePath("pid"); }
    QStringList arguments() const { return read(argumentsFile()).split(u'\n', Qt::SkipEmptyParts); }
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
    StubCurl curl("printf '<title>Stub</title><p>%0250d</p>' 0");
    const QString link = QStringLiteral("http://127.0.0.1/a;b$(id)?q='1'&r=2*");
    const auto result = fetch(PageFetcher({.curlPath = curl.path(), .maximumBytes = 1000}), link, 20);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->title, QStringLiteral("Stub"));
    EXPECT_EQ(curl.arguments(), PageFetcher::curlArguments(link, 20, 1000));
    EXPECT_EQ(curl.arguments().constLast(), link);
}

// The application ignores SIGXFSZ (a write past a file size limit then fails
// and is reported); curl starts with it, and with SIGPIPE, as a shell starts a
// program: a signal that ends it.
TEST(PageFetcherTest, TheChildStartsWithTheSignalsTheApplicationIgnoresAtTheirDefaults)
{
    QTemporaryDir dir;
    const QString ignored = dir.filePath(QStringLiteral("ignored"));
    const QByteArray record = "grep SigIgn /proc/$$/status > '" + ignored.toUtf8() + "'\n";
    StubCurl curl(record + "printf '<title>Stub</title><p>%0250d</p>' 0");
    const auto pipeBefore = std::signal(SIGPIPE, SIG_IGN);
    const auto sizeBefore = std::signal(SIGXFSZ, SIG_IGN);
    const auto result = fetch(PageFetcher({.curlPath = curl.path(), .maximumBytes = 1000}), QStringLiteral("http://127.0.0.1/s"), 20);
    std::signal(SIGPIPE, pipeBefore);
    std::signal(SIGXFSZ, sizeBefore);
    ASSERT_TRUE(result.has_value());
    const QByteArray line = readAll(ignored).trimmed();
    ASSERT_TRUE(line.startsWith("SigIgn:")) << line.toStdString();
    bool ok = false;
    const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
    ASSERT_TRUE(ok) << line.toStdString();
    EXPECT_FALSE(mask & (1ull << (SIGPIPE - 1))) << line.toStdString();
    EXPECT_FALSE(mask & (1ull << (SIGXFSZ - 1))) << line.toStdString();
}

TEST(PageFetcherTest, DeadlineKillsAChildThatNeverAnswers)
{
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
    EXPECT_NE(::kill(curl.pid(), 0), 0);
}

// The fetch ends when curl ends: a process it left behind that still holds
// its output does not make a finished page wait for the time limit.
TEST(PageFetcherTest, FetchEndsWhenTheChildEnds)
{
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
    StubCurl curl("printf '<title>Big</title><p>' || exit 9\n"
                  "head -c 2000000 /dev/zero | tr '\\0' a || exit 9\n"
                  "printf '</p>' || exit 9");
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
    EXPECT_EQ(GetCapturedStdout().rfind("📥 ✗ curl error: ", 0), 0u);
}

class PageFetcherServerTest : public ::testing::Test {
protected:
    HttpTestServer server;
    PageFetcher fetcher;
};

TEST_F(PageFetcherServerTest, ReadsUtf8AndLatin1Pages)
{
    const QByteArray accented = QString::fromUtf8("Crème brûlée à la française ").repeated(10).toUtf8();
    server.route("GET", "/utf8",
                 HttpResponse::text(200,
                                    page("Caf\xC3\xA9 &amp; more", accented,
                                         R"(<meta name="theme-color" content="#AA3300">)"),
                                    "text/html; charset=utf-8"));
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
    server.route("GET", "/200", HttpResponse::text(200, page("Title", paragraphText(200)), "text/html"));
    server.route("GET", "/201", HttpResponse::text(200, page("Title", paragraphText(201)), "text/html"));
    EXPECT_EQ(fetch(fetcher, server.url("/200")), std::nullopt);
    const auto longer = fetch(fetcher, server.url("/201"));
    ASSERT_TRUE(longer.has_value());
    EXPECT_EQ(longer->text, QString(201, u'w'));
}

TEST_F(PageFetcherServerTest, ErrorStatusesAndRefusedRedirectsAreFailedFetches)
{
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
